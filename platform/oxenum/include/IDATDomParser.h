#pragma once
// Reader and writer of the DAT form: a compact binary encoding of the same
// element tree that IXMLDomParser reads from XML (docs/dat-format.md gives
// the byte layout).
//
// The reader validates every length, offset, count and string of the file
// before it builds a node, so a truncated, corrupted or hostile file yields
// an error result, never an over-read.

#include "ITCNode.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

struct IDATResults
{
    int error = 0; // 0 on success, an IDATDomParser::Error otherwise
    qint64 offset = -1; // byte offset the error refers to, -1 when none
    QString file;
    QString reason;
};

class IDATDomParser
{
public:
    enum Error {
        NoError = 0,
        FileNotFound = 1, // cannot be opened or read
        TooLarge = 2, // larger than kMaxFileSize
        Truncated = 3, // shorter than its header or its declared size
        BadMagic = 4, // not a DAT file
        BadVersion = 5, // a version or header size this reader does not know
        BadChecksum = 6, // the CRC-32 of the contents does not match
        BadLayout = 7, // a section lies outside the file or overlaps another
        BadString = 8, // a string outside the string data, with a NUL or not UTF-8
        BadElement = 9, // a reference, parent or nesting depth out of range
        BadAttribute = 10, // an attribute reference out of range or a duplicate name
        TagNotFound = 11, // the document has no element of the requested name
        CannotWrite = 12, // the tree cannot be encoded, or the file cannot be written
    };

    static constexpr char kMagic[8] = {'\x89', 'O', 'X', 'D', 'A', 'T', '\r', '\n'};
    static constexpr quint16 kVersion = 1;
    static constexpr quint32 kHeaderSize = 48;
    static constexpr quint32 kTrailerSize = 4;
    static constexpr quint32 kStringRecordSize = 8;
    static constexpr quint32 kElementRecordSize = 20;
    static constexpr quint32 kAttributeRecordSize = 8;
    static constexpr quint32 kNone = 0xFFFFFFFFu;
    static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;
    static constexpr int kMaxDepth = 256; // the root has depth 1

    // Parses the file and returns the element named tag: the root when it has
    // that name, otherwise the first element of that name in document order.
    // With an empty tag the root is returned. On failure the empty node is
    // returned and results->error is not 0.
    ITCNode parseFile(const QString& path, const char* tag, IDATResults* results) const;
    ITCNode parseData(const QByteArray& data, const char* tag, IDATResults* results) const;

    // Encodes the tree below root (root included). Fails, with the reason in
    // results, for a tree the reader would refuse: an empty or NUL-holding
    // name, a text that is not UTF-8, nesting deeper than kMaxDepth or a
    // result larger than kMaxFileSize.
    static bool writeData(const ITCNode& root, QByteArray* out, IDATResults* results);
    // The same into a file, replaced atomically.
    static bool writeFile(const ITCNode& root, const QString& path, IDATResults* results);

    // "<file>: <reason>" (with " at offset <n>" when known) for a failure, "" otherwise.
    static QString getErrorMessage(const IDATResults& results);

    // CRC-32 as used by zlib and PNG (reflected polynomial 0xEDB88320).
    static quint32 crc32(const char* data, qint64 size);
    // Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
    static bool isValidUtf8(const char* data, qint64 size);

private:
    ITCNode parse(const QByteArray& data, const char* tag, IDATResults* results) const;
};
