/*
 * Converts between an element tree and its DAT bytes: a header, tables of strings, elements and
 * attributes that refer to each other by index, the string data and a checksum. parseFile and
 * parseData both end in parse, which checks the file as a whole, then the sections, the strings
 * and the elements, each stage relying on the ones before. writeData walks a tree into the same
 * tables and writeFile stores the result. Errors are left in an IDATResults, which each entry
 * point clears first.
 */
#include "IDATDomParser.h"

#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

// Header fields, by byte offset (docs/dat-format.md).
namespace {

// The magic fills bytes 0 to 7. Two 16-bit fields follow, then nine 32-bit ones from byte 12,
// which ends the header at 12 + 36 = 48, the value of kHeaderSize.
constexpr int kOffVersion = 8;
constexpr int kOffHeaderSize = 10;
constexpr int kOffFileSize = 12;
constexpr int kOffStringCount = 16;
constexpr int kOffStringTable = 20;
constexpr int kOffStringData = 24;
constexpr int kOffStringDataSize = 28;
constexpr int kOffElementCount = 32;
constexpr int kOffElementTable = 36;
constexpr int kOffAttributeCount = 40;
constexpr int kOffAttributeTable = 44;

// The get and put helpers work byte by byte, low byte first, so they need no alignment and give
// the same result on a host of either byte order.
quint16 get16(const uchar* p)
{
    return static_cast<quint16>(p[0] | (p[1] << 8));
}

quint32 get32(const uchar* p)
{
    // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<quint32>(p[0]) | (static_cast<quint32>(p[1]) << 8) | (static_cast<quint32>(p[2]) << 16) |
           (static_cast<quint32>(p[3]) << 24);
}

void put16(uchar* p, quint16 v)
{
    p[0] = static_cast<uchar>(v);
    p[1] = static_cast<uchar>(v >> 8);
}

void put32(uchar* p, quint32 v)
{
    p[0] = static_cast<uchar>(v);
    p[1] = static_cast<uchar>(v >> 8);
    p[2] = static_cast<uchar>(v >> 16);
    p[3] = static_cast<uchar>(v >> 24);
}

// Returns false so that the writers can end with "return fail(...)". parse ignores the result and
// returns an empty node itself. The file field is left alone; the callers set it.
bool fail(IDATResults* r, int error, qint64 offset, const QString& reason)
{
    r->error = error;
    r->offset = offset;
    r->reason = reason;
    return false;
}

// Offset and size are 64 bits wide, so the sum of a 32-bit offset and a 32-bit count times a
// record size cannot wrap.
struct Section
{
    const char* what;
    quint64 offset;
    quint64 size;
};

} // namespace

// Before C++17 a static constexpr array whose address is used, as memcmp and memcpy do here, needs
// this definition outside the class.
constexpr char IDATDomParser::kMagic[8];

quint32 IDATDomParser::crc32(const char* data, qint64 size)
{
    // Built once, on the first call; C++ makes the initialisation of a local static thread-safe.
    // Entry n is what eight single-bit steps make of the byte n.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    const auto* p = reinterpret_cast<const uchar*>(data);
    for (qint64 i = 0; i < size; ++i) {
        // The low byte of the running value, combined with the next input byte, picks the entry,
        // which replaces eight single-bit steps. With no input the two inversions cancel out and
        // the result is 0.
        crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

bool IDATDomParser::isValidUtf8(const char* data, qint64 size)
{
    const auto* p = reinterpret_cast<const uchar*>(data);
    qint64 i = 0;
    while (i < size) {
        const uchar c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Range of the second byte and number of continuation bytes after the lead byte.
        uchar lo = 0x80;
        // lo and hi narrow the second byte only; that is enough to shut out overlong forms,
        // surrogates and values beyond Unicode. Later bytes have the full range 0x80 to 0xBF.
        uchar hi = 0xBF;
        int more = 0;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. They
        // end in the last branch, like a continuation byte without a lead byte.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c == 0xE0) {
            // E0 A0 80 is U+0800, the first character that needs three bytes; a smaller second
            // byte would be an overlong form.
            lo = 0xA0;
            more = 2;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            more = 2;
        } else if (c == 0xED) {
            // ED A0 80 would be U+D800, the first surrogate.
            hi = 0x9F;
            more = 2;
        } else if (c == 0xF0) {
            // F0 90 80 80 is U+10000, the first character that needs four bytes.
            lo = 0x90;
            more = 3;
        } else if (c >= 0xF1 && c <= 0xF3) {
            more = 3;
        } else if (c == 0xF4) {
            // F4 8F BF BF is U+10FFFF, the last Unicode character.
            hi = 0x8F;
            more = 3;
        } else {
            return false;
        }
        // size - i counts the lead byte too, so more + 1 bytes must be left. For the cut-off
        // sequence E2 82 that is 2 <= 2, and it is refused before a third byte is read.
        if (size - i <= more) {
            return false;
        }
        if (p[i + 1] < lo || p[i + 1] > hi) {
            return false;
        }
        for (int k = 2; k <= more; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) {
                return false;
            }
        }
        i += more + 1;
    }
    return true;
}

ITCNode IDATDomParser::parseFile(const QString& path, const char* tag, IDATResults* results) const
{
    IDATResults local;
    // A caller may pass no results; the errors then go to a local that is dropped, and an empty
    // node is the only sign of failure.
    IDATResults& r = results ? *results : local;
    r = IDATResults();
    r.file = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(&r, FileNotFound, -1, file.errorString());
        return ITCNode();
    }
    // Read one byte more than allowed so that an oversized file is told apart
    // without reading all of it; in pieces, since one read of the whole
    // allowance would take its 16 MiB for every file, however small.
    QByteArray data;
    char piece[64 * 1024];
    // While the loop runs, at least one byte of the allowance is left, so the read size is never 0
    // and n == 0 means end of file. An oversized file stops at kMaxFileSize + 1 bytes, which parse
    // reports as TooLarge.
    while (data.size() <= kMaxFileSize) {
        const qint64 n = file.read(piece, std::min<qint64>(sizeof piece, kMaxFileSize + 1 - data.size()));
        if (n < 0) {
            fail(&r, FileNotFound, -1, file.errorString());
            return ITCNode();
        }
        if (n == 0) {
            break;
        }
        data.append(piece, static_cast<int>(n));
    }
    ITCNode node = parse(data, tag, &r);
    return node;
}

ITCNode IDATDomParser::parseData(const QByteArray& data, const char* tag, IDATResults* results) const
{
    IDATResults local;
    IDATResults& r = results ? *results : local;
    // The file name stays empty, and getErrorMessage then shows "<data>" in its place.
    r = IDATResults();
    return parse(data, tag, &r);
}

ITCNode IDATDomParser::parse(const QByteArray& data, const char* tag, IDATResults* r) const
{
    const qint64 size = data.size();
    const auto* p = reinterpret_cast<const uchar*>(data.constData());

    if (size > kMaxFileSize) {
        fail(r, TooLarge, -1, QStringLiteral("file larger than %1 bytes").arg(kMaxFileSize));
        return ITCNode();
    }
    // Only the bytes present are compared, so a file cut off inside the magic, or an empty one, is
    // reported as truncated and not as some other format.
    const qint64 magicBytes = std::min<qint64>(size, sizeof(kMagic));
    if (std::memcmp(p, kMagic, static_cast<size_t>(magicBytes)) != 0) {
        fail(r, BadMagic, 0, QStringLiteral("not a DAT file (bad magic)"));
        return ITCNode();
    }
    // At least 48 + 4 = 52 bytes are needed. From here on the header fields and the checksum can
    // be read without further bounds checks.
    if (size < kHeaderSize + kTrailerSize) {
        fail(r, Truncated, size, QStringLiteral("file truncated: %1 bytes, header and checksum need %2").arg(size).arg(kHeaderSize + kTrailerSize));
        return ITCNode();
    }
    const quint16 version = get16(p + kOffVersion);
    if (version != kVersion) {
        fail(r, BadVersion, kOffVersion, QStringLiteral("unsupported version %1").arg(version));
        return ITCNode();
    }
    const quint16 headerSize = get16(p + kOffHeaderSize);
    if (headerSize != kHeaderSize) {
        fail(r, BadVersion, kOffHeaderSize, QStringLiteral("unsupported header size %1").arg(headerSize));
        return ITCNode();
    }
    // A declared size above the real one means the end is missing; a smaller one means extra bytes
    // follow. They give different errors, and both are settled before the checksum is looked for
    // in the last four bytes.
    const quint32 fileSize = get32(p + kOffFileSize);
    if (fileSize > static_cast<quint64>(size)) {
        fail(r, Truncated, size, QStringLiteral("file truncated: %1 of %2 bytes").arg(size).arg(fileSize));
        return ITCNode();
    }
    if (fileSize != static_cast<quint64>(size)) {
        fail(r, BadLayout, kOffFileSize, QStringLiteral("declared size %1 differs from the file's %2 bytes").arg(fileSize).arg(size));
        return ITCNode();
    }
    // The checksum covers everything before itself, header included. bodyEnd is also the limit
    // that no section may cross.
    const qint64 bodyEnd = size - kTrailerSize;
    const quint32 storedCrc = get32(p + bodyEnd);
    const quint32 crc = crc32(data.constData(), bodyEnd);
    if (storedCrc != crc) {
        fail(r, BadChecksum, bodyEnd, QStringLiteral("checksum mismatch (stored %1, computed %2)")
                                          .arg(storedCrc, 8, 16, QLatin1Char('0'))
                                          .arg(crc, 8, 16, QLatin1Char('0')));
        return ITCNode();
    }

    const quint32 stringCount = get32(p + kOffStringCount);
    const quint32 stringTable = get32(p + kOffStringTable);
    const quint32 stringData = get32(p + kOffStringData);
    const quint32 stringDataSize = get32(p + kOffStringDataSize);
    const quint32 elementCount = get32(p + kOffElementCount);
    const quint32 elementTable = get32(p + kOffElementTable);
    const quint32 attributeCount = get32(p + kOffAttributeCount);
    const quint32 attributeTable = get32(p + kOffAttributeTable);

    // Every section must lie between the header and the checksum, and no two
    // may share a byte. Sizes are computed in 64 bits so huge counts cannot wrap.
    std::array<Section, 4> sections = {{
        {"string table", stringTable, quint64(stringCount) * kStringRecordSize},
        {"element table", elementTable, quint64(elementCount) * kElementRecordSize},
        {"attribute table", attributeTable, quint64(attributeCount) * kAttributeRecordSize},
        {"string data", stringData, stringDataSize},
    }};
    for (const Section& s : sections) {
        // The offset of an empty section is not checked, so nothing may be read through it later.
        if (s.size != 0 && (s.offset < kHeaderSize || s.offset + s.size > static_cast<quint64>(bodyEnd))) {
            fail(r, BadLayout, -1, QStringLiteral("%1 (offset %2, %3 bytes) lies outside the file body")
                                       .arg(QLatin1String(s.what))
                                       .arg(s.offset)
                                       .arg(s.size));
            return ITCNode();
        }
    }
    // Once sorted by offset, each section needs comparing only with the last non-empty one before
    // it. Sections that merely touch are allowed.
    std::sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) { return a.offset < b.offset; });
    const Section* previous = nullptr;
    for (const Section& s : sections) {
        if (s.size == 0) {
            continue;
        }
        if (previous && previous->offset + previous->size > s.offset) {
            fail(r, BadLayout, static_cast<qint64>(s.offset), QStringLiteral("%1 overlaps %2")
                                                                    .arg(QLatin1String(s.what))
                                                                    .arg(QLatin1String(previous->what)));
            return ITCNode();
        }
        previous = &s;
    }
    // The return of nodes.front() at the end relies on there being a root.
    if (elementCount == 0) {
        fail(r, BadElement, kOffElementCount, QStringLiteral("document has no element"));
        return ITCNode();
    }

    // Strings. Their lengths may not add up to more than the string data, so a
    // small file cannot make the reader copy the same bytes many times.
    std::vector<QByteArray> strings;
    // The count is bounded by now: its table of 8-byte records fits into a file of at most 16 MiB,
    // so it is below 2,097,152. The same reasoning covers the reserve calls for the elements.
    strings.reserve(stringCount);
    quint64 totalLength = 0;
    for (quint32 i = 0; i < stringCount; ++i) {
        const qint64 at = qint64(stringTable) + qint64(i) * kStringRecordSize;
        const quint32 offset = get32(p + at);
        const quint32 length = get32(p + at + 4);
        if (quint64(offset) + length > stringDataSize) {
            fail(r, BadString, at, QStringLiteral("string %1 (offset %2, length %3) lies outside the string data").arg(i).arg(offset).arg(length));
            return ITCNode();
        }
        totalLength += length;
        // With 10 bytes of string data, two records that both name offset 0 and length 6 each fit,
        // but their total of 12 is refused.
        if (totalLength > stringDataSize) {
            fail(r, BadString, at, QStringLiteral("string lengths exceed the string data"));
            return ITCNode();
        }
        // Handled before the pointer is formed: when there is no string data at all, stringData is
        // an offset that was never checked.
        if (length == 0) {
            strings.emplace_back("");
            continue;
        }
        const char* text = data.constData() + stringData + offset;
        // ITCNode hands out names and values as C strings, which a NUL inside would cut short.
        if (std::memchr(text, '\0', length) != nullptr) {
            fail(r, BadString, at, QStringLiteral("string %1 holds a NUL byte").arg(i));
            return ITCNode();
        }
        if (!isValidUtf8(text, length)) {
            fail(r, BadString, at, QStringLiteral("string %1 is not UTF-8").arg(i));
            return ITCNode();
        }
        // This constructor copies the bytes, so the tree does not depend on data once parse
        // returns.
        strings.emplace_back(text, static_cast<int>(length));
    }

    // Elements: element 0 is the root; every other names an earlier element as
    // its parent, and children of one parent appear in document order.
    std::vector<ITCNode> nodes;
    // Runs parallel to nodes, so an element's depth comes from its parent's entry without climbing
    // the tree.
    std::vector<int> depth;
    nodes.reserve(elementCount);
    depth.reserve(elementCount);
    quint32 attributesUsed = 0;
    QSet<QByteArray> attributeNames;
    for (quint32 i = 0; i < elementCount; ++i) {
        const qint64 at = qint64(elementTable) + qint64(i) * kElementRecordSize;
        const quint32 name = get32(p + at);
        const quint32 text = get32(p + at + 4);
        const quint32 parent = get32(p + at + 8);
        const quint32 firstAttribute = get32(p + at + 12);
        const quint32 nAttributes = get32(p + at + 16);
        // The range test stands first, so strings is not indexed with a bad reference. An empty
        // text is allowed, an empty name is not.
        if (name >= stringCount || strings[name].isEmpty()) {
            fail(r, BadElement, at, QStringLiteral("element %1 has an invalid name reference %2").arg(i).arg(name));
            return ITCNode();
        }
        if (text >= stringCount) {
            fail(r, BadElement, at + 4, QStringLiteral("element %1 has an invalid text reference %2").arg(i).arg(text));
            return ITCNode();
        }
        // Element 0 must have kNone as its parent. For the others kNone fails too, being larger
        // than any i, so there is one root, no cycle is possible and nodes[parent] already exists.
        if (i == 0 ? parent != kNone : parent >= i) {
            fail(r, BadElement, at + 8, QStringLiteral("element %1 has an invalid parent %2").arg(i).arg(parent));
            return ITCNode();
        }
        const int d = i == 0 ? 1 : depth[parent] + 1;
        if (d > kMaxDepth) {
            fail(r, BadElement, at + 8, QStringLiteral("element %1 is nested deeper than %2 levels").arg(i).arg(kMaxDepth));
            return ITCNode();
        }
        // Ranges must follow on without gap or overlap, so no attribute is used twice. With 5
        // attributes and 3 used, the next element must start at 3 and may take at most 2; an
        // element without attributes must still name 3. As attributesUsed never exceeds
        // attributeCount, the subtraction cannot wrap.
        if (firstAttribute != attributesUsed || nAttributes > attributeCount - attributesUsed) {
            fail(r, BadAttribute, at + 12, QStringLiteral("element %1 has an invalid attribute range (%2, %3)").arg(i).arg(firstAttribute).arg(nAttributes));
            return ITCNode();
        }

        ITCNode node = i == 0 ? ITCNode::createRoot(strings[name]) : nodes[parent].addChild(strings[name]);
        node.setText(strings[text]);
        attributeNames.clear();
        for (quint32 k = 0; k < nAttributes; ++k) {
            const qint64 aat = qint64(attributeTable) + qint64(firstAttribute + k) * kAttributeRecordSize;
            const quint32 aname = get32(p + aat);
            const quint32 avalue = get32(p + aat + 4);
            if (aname >= stringCount || strings[aname].isEmpty() || avalue >= stringCount) {
                fail(r, BadAttribute, aat, QStringLiteral("attribute %1 has an invalid reference").arg(firstAttribute + k));
                return ITCNode();
            }
            // A single attribute cannot be a duplicate, so the set is left out of the common small
            // case.
            if (nAttributes > 1) {
                if (attributeNames.contains(strings[aname])) {
                    fail(r, BadAttribute, aat, QStringLiteral("element %1 carries the attribute '%2' twice").arg(i).arg(QString::fromUtf8(strings[aname])));
                    return ITCNode();
                }
                attributeNames.insert(strings[aname]);
            }
            node.addAttribute(strings[aname], strings[avalue]);
        }
        attributesUsed += nAttributes;
        nodes.push_back(node);
        depth.push_back(d);
    }
    // The ranges started at 0 and had no gaps, so a smaller total means that records are left over
    // at the end of the table.
    if (attributesUsed != attributeCount) {
        fail(r, BadAttribute, kOffAttributeCount, QStringLiteral("%1 attributes belong to no element").arg(attributeCount - attributesUsed));
        return ITCNode();
    }

    // This handle keeps the whole tree alive after the nodes vector is gone.
    const ITCNode root = nodes.front();
    if (tag == nullptr || *tag == '\0') {
        return root;
    }
    ITCNode found = root.findElement(tag);
    if (found.isEmpty()) {
        fail(r, TagNotFound, -1, QStringLiteral("element '%1' not found").arg(QString::fromUtf8(tag)));
    }
    return found;
}

bool IDATDomParser::writeData(const ITCNode& root, QByteArray* out, IDATResults* results)
{
    IDATResults local;
    IDATResults& r = results ? *results : local;
    r = IDATResults();
    if (root.isEmpty()) {
        return fail(&r, CannotWrite, -1, QStringLiteral("no element to write"));
    }

    // strings holds each distinct string once and index gives its position there, which is the
    // number the records store.
    QHash<QByteArray, quint32> index;
    std::vector<QByteArray> strings;
    qint64 stringBytes = 0;
    QString badString;
    // Gives the number of a string, adding it on first sight; on failure it returns false and puts
    // the reason in badString. An element "a" with no text and a child also named "a" gives the
    // strings "a" and "", and the child's name is number 0.
    auto intern = [&](const QByteArray& s, bool isName, quint32* id) {
        // Tested before the lookup, because an empty text may already have put the empty string
        // into index.
        if (isName && s.isEmpty()) {
            badString = QStringLiteral("an element or attribute without name");
            return false;
        }
        auto it = index.constFind(s);
        if (it != index.constEnd()) {
            *id = it.value();
            return true;
        }
        if (s.contains('\0')) {
            badString = QStringLiteral("a string with a NUL byte: '%1'").arg(QString::fromUtf8(s.left(s.indexOf('\0'))));
            return false;
        }
        if (!isValidUtf8(s.constData(), s.size())) {
            badString = QStringLiteral("a string that is not UTF-8");
            return false;
        }
        *id = static_cast<quint32>(strings.size());
        index.insert(s, *id);
        strings.push_back(s);
        stringBytes += s.size();
        return true;
    };

    // Five 32-bit fields, in the order in which they are stored, make up the 20 bytes of
    // kElementRecordSize.
    struct Element
    {
        quint32 name, text, parent, firstAttribute, nAttributes;
    };
    std::vector<Element> elements;
    std::vector<std::pair<quint32, quint32>> attributes;

    // Preorder walk with an explicit stack; children are pushed in reverse so
    // that they come out in document order.
    struct Pending
    {
        const ITCNode::Data* data;
        quint32 parent;
        int depth;
    };
    // The root starts with kNone as its parent and depth 1, as parse expects. An explicit stack
    // keeps a deeply nested tree from using up the call stack.
    std::vector<Pending> stack{{root.data(), kNone, 1}};
    while (!stack.empty()) {
        const Pending item = stack.back();
        stack.pop_back();
        if (item.depth > kMaxDepth) {
            return fail(&r, CannotWrite, -1, QStringLiteral("elements nested deeper than %1 levels").arg(kMaxDepth));
        }
        const ITCNode::Data& d = *item.data;
        Element e{};
        if (!intern(d.name, true, &e.name) || !intern(d.text, false, &e.text)) {
            return fail(&r, CannotWrite, -1, QStringLiteral("cannot encode %1").arg(badString));
        }
        e.parent = item.parent;
        // An element's attributes are appended together and in element order, so this running size
        // is exactly the start that parse demands.
        e.firstAttribute = static_cast<quint32>(attributes.size());
        e.nAttributes = static_cast<quint32>(d.attributeNames.size());
        QSet<QByteArray> seen;
        for (int k = 0; k < d.attributeNames.size(); ++k) {
            quint32 n = 0;
            quint32 v = 0;
            // value(k) gives an empty array when there are fewer values than names, where an index
            // would be out of range.
            if (!intern(d.attributeNames[k], true, &n) || !intern(d.attributeValues.value(k), false, &v)) {
                return fail(&r, CannotWrite, -1, QStringLiteral("cannot encode %1").arg(badString));
            }
            if (seen.contains(d.attributeNames[k])) {
                return fail(&r, CannotWrite, -1, QStringLiteral("element '%1' carries the attribute '%2' twice")
                                                     .arg(QString::fromUtf8(d.name))
                                                     .arg(QString::fromUtf8(d.attributeNames[k])));
            }
            seen.insert(d.attributeNames[k]);
            attributes.emplace_back(n, v);
        }
        // Taken before the push, so it is this element's own number. Children are added later and
        // so always name a smaller number as their parent.
        const auto self = static_cast<quint32>(elements.size());
        elements.push_back(e);
        // For the children A and B, B is pushed first; A and all that lies below it are then
        // numbered before B.
        for (auto it = d.children.rbegin(); it != d.children.rend(); ++it) {
            stack.push_back({it->get(), self, item.depth + 1});
        }
        // The exact size of the file as collected so far, counted in 64 bits. Testing it after
        // each element ends the walk soon after the limit is passed, and makes the 32-bit casts
        // below lossless.
        const qint64 estimate = kHeaderSize + kTrailerSize + qint64(elements.size()) * kElementRecordSize +
                                qint64(attributes.size()) * kAttributeRecordSize + qint64(strings.size()) * kStringRecordSize +
                                stringBytes;
        if (estimate > kMaxFileSize) {
            return fail(&r, CannotWrite, -1, QStringLiteral("document larger than %1 bytes").arg(kMaxFileSize));
        }
    }

    // The sections follow each other without gaps. One element "a" without text or attributes has
    // two strings: string table at 48, element table at 64, attribute table at 84, string data
    // also at 84 and a file size of 84 + 1 + 4 = 89. The empty attribute table may share its
    // offset, since parse skips empty sections.
    const auto stringTable = static_cast<quint32>(kHeaderSize);
    const auto elementTable = static_cast<quint32>(stringTable + strings.size() * kStringRecordSize);
    const auto attributeTable = static_cast<quint32>(elementTable + elements.size() * kElementRecordSize);
    const auto stringData = static_cast<quint32>(attributeTable + attributes.size() * kAttributeRecordSize);
    const auto fileSize = static_cast<quint32>(stringData + stringBytes + kTrailerSize);

    // Assembled in a plain byte vector: the compiler cannot follow a
    // QByteArray's size through its shared header and warns on every store.
    std::vector<uchar> bytes(fileSize, 0);
    uchar* p = bytes.data();
    std::memcpy(p, kMagic, sizeof(kMagic));
    put16(p + kOffVersion, kVersion);
    put16(p + kOffHeaderSize, static_cast<quint16>(kHeaderSize));
    put32(p + kOffFileSize, fileSize);
    put32(p + kOffStringCount, static_cast<quint32>(strings.size()));
    put32(p + kOffStringTable, stringTable);
    put32(p + kOffStringData, stringData);
    put32(p + kOffStringDataSize, static_cast<quint32>(stringBytes));
    put32(p + kOffElementCount, static_cast<quint32>(elements.size()));
    put32(p + kOffElementTable, elementTable);
    put32(p + kOffAttributeCount, static_cast<quint32>(attributes.size()));
    put32(p + kOffAttributeTable, attributeTable);

    // Strings are laid end to end in number order, so their lengths add up to exactly the size in
    // the header and pass the total check in parse.
    quint32 offset = 0;
    for (size_t i = 0; i < strings.size(); ++i) {
        uchar* rec = p + stringTable + i * kStringRecordSize;
        const auto length = static_cast<quint32>(strings[i].size());
        put32(rec, offset);
        put32(rec + 4, length);
        std::memcpy(p + stringData + offset, strings[i].constData(), length);
        offset += length;
    }
    for (size_t i = 0; i < elements.size(); ++i) {
        uchar* rec = p + elementTable + i * kElementRecordSize;
        put32(rec, elements[i].name);
        put32(rec + 4, elements[i].text);
        put32(rec + 8, elements[i].parent);
        put32(rec + 12, elements[i].firstAttribute);
        put32(rec + 16, elements[i].nAttributes);
    }
    for (size_t i = 0; i < attributes.size(); ++i) {
        uchar* rec = p + attributeTable + i * kAttributeRecordSize;
        put32(rec, attributes[i].first);
        put32(rec + 4, attributes[i].second);
    }
    // Must come last, as the checksum covers the header and all the tables written above.
    put32(p + fileSize - kTrailerSize, crc32(reinterpret_cast<const char*>(p), fileSize - kTrailerSize));
    *out = QByteArray(reinterpret_cast<const char*>(p), static_cast<int>(fileSize));
    return true;
}

bool IDATDomParser::writeFile(const ITCNode& root, const QString& path, IDATResults* results)
{
    IDATResults local;
    IDATResults& r = results ? *results : local;
    QByteArray data;
    if (!writeData(root, &data, &r)) {
        r.file = path;
        return false;
    }
    // Set only after writeData, which clears the results when it starts.
    r.file = path;
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and puts it in place on commit. When a step fails, a
    // short write included, the commit is not made and an existing file keeps its content.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        return fail(&r, CannotWrite, -1, file.errorString());
    }
    return true;
}

QString IDATDomParser::getErrorMessage(const IDATResults& results)
{
    if (results.error == NoError) {
        return QString();
    }
    // Both texts are filled in by one arg call, so a "%2" inside the file name is not replaced by
    // the reason.
    QString message = QStringLiteral("%1: %2").arg(results.file.isEmpty() ? QStringLiteral("<data>") : results.file, results.reason);
    // Offset 0 is a real position, reported for a bad magic; only a negative one means that there
    // is none.
    if (results.offset >= 0) {
        message += QStringLiteral(" at offset %1").arg(results.offset);
    }
    return message;
}
