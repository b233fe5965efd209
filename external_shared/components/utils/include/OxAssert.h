#pragma once
// Precondition checks for programming errors. They stay active in every build
// type (unlike assert, which NDEBUG removes): a violated precondition prints
// the condition text with file and line and aborts the program. Outside input
// must be validated before it reaches a checked operation.

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void oxPreconditionFailed(const char* condition, const char* file, int line, const char* function)
{
    std::fprintf(stderr, "%s:%d: %s: Precondition `%s' failed.\n", file, line, function, condition);
    std::fflush(stderr);
    std::abort();
}

#define OX_REQUIRE(condition)                                                   \
    do {                                                                        \
        if (!(condition)) {                                                     \
            oxPreconditionFailed(#condition, __FILE__, __LINE__, __func__);      \
        }                                                                       \
    } while (0)
