/*
 * Reads XML text into an ITCNode tree and writes such a tree back as indented XML. Both ways of
 * reading end in parse(), which builds the tree from a token stream and then picks out the wanted
 * element; failures come back as an empty node with the details in the results. Writing checks
 * itself by reading its own output and comparing the trees, so reader and writer must change
 * together.
 */
#include "IXMLDomParser.h"

#include <QFile>
#include <QSaveFile>
#include <QXmlStreamWriter>
#include <QXmlStreamReader>

#include <cstring>

ITCNode IXMLDomParser::parseFile(const QString& path, const char* tag, IXMLResults* results) const
{
    // Stands in when the caller passes no results, so the code below can write through r without
    // checks.
    IXMLResults local;
    IXMLResults& r = results ? *results : local;
    r = IXMLResults();
    r.file = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        r.error = FileNotFound;
        r.reason = file.errorString();
        return ITCNode();
    }
    return parse(file.readAll(), path, tag, &r);
}

ITCNode IXMLDomParser::parseString(const QByteArray& text, const char* tag, IXMLResults* results) const
{
    IXMLResults local;
    IXMLResults& r = results ? *results : local;
    // Clears what an earlier call left in a reused results object, since parse() fills in the
    // error fields only on failure.
    r = IXMLResults();
    return parse(text, QString(), tag, &r);
}

ITCNode IXMLDomParser::parse(const QByteArray& text, const QString& file, const char* tag, IXMLResults* r) const
{
    r->file = file;
    QXmlStreamReader reader(text);
    ITCNode root;
    // One entry per open element in both vectors, pushed and popped together. The text is
    // collected apart from the node because it may arrive in several pieces around child elements:
    // <a>x<b/>y</a> gives a the text "xy".
    std::vector<ITCNode> stack;
    std::vector<QByteArray> texts;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
                // Trees are released and compared recursively; refuse what
                // would exhaust the stack instead of crashing later.
                reader.raiseError(QStringLiteral("elements nested deeper than %1 levels").arg(kMaxDepth));
                break;
            }
            const QByteArray name = reader.name().toUtf8();
            ITCNode node = stack.empty() ? ITCNode::createRoot(name) : stack.back().addChild(name);
            if (stack.empty()) {
                root = node;
            }
            for (const auto& attribute : reader.attributes()) {
                node.addAttribute(attribute.qualifiedName().toUtf8(), attribute.value().toUtf8());
            }
            stack.push_back(node);
            texts.emplace_back();
        } else if (token == QXmlStreamReader::EndElement) {
            QByteArray content = texts.back();
            if (mSkipIgnorableSpaces) {
                content = content.trimmed();
            }
            stack.back().setText(content);
            stack.pop_back();
            // Characters outside the root element have no open element to belong to, which is why
            // the branch below tests for an empty vector.
            texts.pop_back();
        } else if (token == QXmlStreamReader::Characters && !texts.empty()) {
            if (!(mSkipIgnorableSpaces && reader.isWhitespace())) {
                texts.back() += reader.text().toUtf8();
            }
        }
    }
    // Malformed or cut-off text and the depth limit above all end here. The partly built tree is
    // dropped, so a caller gets a whole tree or none.
    if (reader.hasError()) {
        r->error = SyntaxError;
        r->line = static_cast<int>(reader.lineNumber());
        r->column = static_cast<int>(reader.columnNumber());
        r->reason = reader.errorString();
        return ITCNode();
    }
    if (root.isEmpty()) {
        r->error = SyntaxError;
        r->reason = QStringLiteral("document has no element");
        return ITCNode();
    }
    // A null or empty tag asks for the whole document.
    if (tag == nullptr || *tag == '\0') {
        return root;
    }
    ITCNode found = root.findElement(tag);
    if (found.isEmpty()) {
        r->error = TagNotFound;
        r->line = 1;
        r->reason = QStringLiteral("element '%1' not found").arg(QString::fromUtf8(tag));
    }
    return found;
}

// Gives file:line:column: reason, for example a.xml:3:7: followed by the reason. Text parsed from
// memory has no file name and shows <text> instead.
QString IXMLDomParser::getErrorMessage(const IXMLResults& results)
{
    if (results.error == NoError) {
        return QString();
    }
    return QStringLiteral("%1:%2:%3: %4")
        .arg(results.file.isEmpty() ? QStringLiteral("<text>") : results.file)
        .arg(results.line)
        .arg(results.column)
        .arg(results.reason);
}

// Sets *out only on success; on failure it keeps its old content and the reason goes to error, if
// given.
bool IXMLDomParser::writeString(const ITCNode& root, QByteArray* out, QString* error)
{
    QString local;
    QString& why = error ? *error : local;
    why.clear();
    if (root.isEmpty()) {
        why = QStringLiteral("no element to write");
        return false;
    }
    QByteArray buffer;
    QXmlStreamWriter writer(&buffer);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    writer.writeStartDocument();

    // Depth-first with an explicit stack: each entry is an open element and
    // the index of its next child to write.
    std::vector<std::pair<const ITCNode::Data*, size_t>> stack;
    auto open = [&](const ITCNode::Data* d) {
        // The read-back below trims text, so outer white space could not survive it. Refusing it
        // here gives a reason that names the element.
        if (d->text != d->text.trimmed()) {
            why = QStringLiteral("text of element '%1' has white space at its ends").arg(QString::fromUtf8(d->name));
            return false;
        }
        writer.writeStartElement(QString::fromUtf8(d->name));
        for (int i = 0; i < d->attributeNames.size(); ++i) {
            writer.writeAttribute(QString::fromUtf8(d->attributeNames[i]), QString::fromUtf8(d->attributeValues.value(i)));
        }
        if (!d->text.isEmpty()) {
            writer.writeCharacters(QString::fromUtf8(d->text));
        }
        stack.emplace_back(d, 0);
        return true;
    };
    if (!open(root.data())) {
        return false;
    }
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.second < top.first->children.size()) {
            // The index moves on before the child is opened, so the parent resumes at its next
            // child. open() may reallocate the stack and leave top dangling, so top must not be
            // used after that call.
            const ITCNode::Data* child = top.first->children[top.second++].get();
            if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
                why = QStringLiteral("elements nested deeper than %1 levels").arg(kMaxDepth);
                return false;
            }
            if (!open(child)) {
                return false;
            }
        } else {
            writer.writeEndElement();
            stack.pop_back();
        }
    }
    writer.writeEndDocument();

    // The writer escapes markup but does not refuse bad names or characters
    // XML forbids; reading the result back proves that it carries the tree.
    IXMLDomParser reader;
    // Indentation adds white space between elements that is not in the tree; kept as text, it
    // would make the comparison below fail.
    reader.setSkipIgnorableSpaces(true);
    IXMLResults results;
    const ITCNode again = reader.parseString(buffer, "", &results);
    if (results.error != NoError) {
        why = QStringLiteral("tree cannot be written as XML: %1").arg(results.reason);
        return false;
    }
    // Catches output that parses but has changed. Bytes that are not UTF-8, for instance, were
    // turned into replacement characters on the way out.
    if (!again.sameTree(root)) {
        why = QStringLiteral("tree cannot be written as XML unchanged");
        return false;
    }
    *out = buffer;
    return true;
}

bool IXMLDomParser::writeFile(const ITCNode& root, const QString& path, QString* error)
{
    QString local;
    QString& why = error ? *error : local;
    QByteArray data;
    // The data is complete before the file is opened, so a tree that cannot be written never
    // touches the path.
    if (!writeString(root, &data, &why)) {
        return false;
    }
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // open or a short write leaves an existing file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        why = file.errorString();
        return false;
    }
    return true;
}
