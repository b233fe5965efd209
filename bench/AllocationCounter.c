/* Counts the heap allocations of a running program by thread, for the
 * whole-instrument benchmark (loaded with LD_PRELOAD into ox-hx7400).
 *
 * OX_ALLOC_COUNT_FILE names a file that receives a table of counters
 * (mapped shared, so the benchmark reads it while the program runs); a
 * "%p" in it stands for the process id, so that the programs the counted
 * one starts (and that inherit the variable) count into files of their own:
 *
 *   uint32 magic "OXAC", uint32 slots in use, then per slot
 *   int32 thread id, uint32 zero, uint64 allocations, uint64 bytes.
 *
 * A thread takes a slot at its first allocation. Every malloc, calloc,
 * realloc, memalign, aligned_alloc, posix_memalign, valloc and pvalloc is
 * counted, then handed to the C library's own allocator. Without the file
 * (or when it cannot be made) nothing is counted. An exec starts the table
 * again (the launcher's allocations are not the program's). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* p);

#define OX_AC_SLOTS 1024

struct Slot
{
    int32_t tid;
    uint32_t zero;
    uint64_t allocations;
    uint64_t bytes;
};

struct Table
{
    uint32_t magic;
    uint32_t used;
    struct Slot slots[OX_AC_SLOTS];
};

static struct Table* table;
/* Static TLS: read without calling the allocator. */
static __thread struct Slot* mySlot __attribute__((tls_model("initial-exec")));
static __thread int noSlot __attribute__((tls_model("initial-exec")));

__attribute__((constructor)) static void openTable(void)
{
    const char* name = getenv("OX_ALLOC_COUNT_FILE");
    if (name == NULL || name[0] == '\0') {
        return;
    }
    char path[4096];
    size_t n = 0;
    for (const char* c = name; *c != '\0' && n + 24 < sizeof(path); ++c) {
        if (c[0] == '%' && c[1] == 'p') {
            char digits[24];
            int k = 0;
            for (unsigned long pid = (unsigned long)getpid(); pid > 0 || k == 0; pid /= 10) {
                digits[k++] = (char)('0' + pid % 10);
            }
            while (k > 0) {
                path[n++] = digits[--k];
            }
            ++c;
        } else {
            path[n++] = *c;
        }
    }
    path[n] = '\0';
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    if (ftruncate(fd, (off_t)sizeof(struct Table)) == 0) {
        void* p = mmap(NULL, sizeof(struct Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            table = (struct Table*)p;
            __atomic_store_n(&table->magic, 0x4341584fu, __ATOMIC_RELEASE);
        }
    }
    close(fd);
}

static void count(size_t size)
{
    struct Table* t = table;
    if (t == NULL || noSlot) {
        return;
    }
    struct Slot* s = mySlot;
    if (s == NULL) {
        const uint32_t index = __atomic_fetch_add(&t->used, 1u, __ATOMIC_ACQ_REL);
        if (index >= OX_AC_SLOTS) {
            noSlot = 1;
            return;
        }
        s = &t->slots[index];
        __atomic_store_n(&s->tid, (int32_t)syscall(SYS_gettid), __ATOMIC_RELEASE);
        mySlot = s;
    }
    __atomic_fetch_add(&s->allocations, 1u, __ATOMIC_RELAXED);
    __atomic_fetch_add(&s->bytes, (uint64_t)size, __ATOMIC_RELAXED);
}

void* malloc(size_t size)
{
    count(size);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size)
{
    count(size);
    return __libc_realloc(p, size);
}

void free(void* p)
{
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    count(size);
    void* p = __libc_memalign(alignment, size);
    if (p == NULL && size != 0) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void* valloc(size_t size)
{
    count(size);
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void* pvalloc(size_t size)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    count(size);
    return __libc_memalign(page, (size + page - 1) / page * page);
}
