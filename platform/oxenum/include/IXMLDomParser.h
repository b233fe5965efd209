#pragma once
// XML document reader.

#include "ITCNode.h"

#include <QString>

struct IXMLResults
{
    int error = 0; // 0 on success
    int line = 0;
    int column = 0;
    QString file;
    QString reason;
};

class IXMLDomParser
{
public:
    enum Error { NoError = 0, FileNotFound = 1, SyntaxError = 2, TagNotFound = 3 };

    // When set, text that consists of white space only is dropped.
    void setSkipIgnorableSpaces(bool skip) { mSkipIgnorableSpaces = skip; }
    bool getSkipIgnorableSpaces() const { return mSkipIgnorableSpaces; }

    // Parses the file and returns the element named tag: the document's root
    // when it has that name, otherwise the first element of that name in
    // document order. With an empty tag the root is returned. On failure the
    // empty node is returned and results->error is not 0.
    ITCNode parseFile(const QString& path, const char* tag, IXMLResults* results) const;
    ITCNode parseString(const QByteArray& text, const char* tag, IXMLResults* results) const;

    // "<file>:<line>:<column>: <reason>" for a failed parse, "" otherwise.
    static QString getErrorMessage(const IXMLResults& results);

    // Elements nested deeper than this are refused (the root has depth 1).
    static constexpr int kMaxDepth = 256;

    // Writes the tree below root as an indented UTF-8 XML document. Fails, with
    // a reason in error, when the tree cannot be carried by XML unchanged: a
    // name that is no XML name, a character XML forbids, or a text with white
    // space at its ends (which reading with skipped spaces would drop).
    static bool writeString(const ITCNode& root, QByteArray* out, QString* error);
    // The same into a file, replaced atomically.
    static bool writeFile(const ITCNode& root, const QString& path, QString* error);

private:
    ITCNode parse(const QByteArray& text, const QString& file, const char* tag, IXMLResults* results) const;
    bool mSkipIgnorableSpaces = true;
};
