#include "IXMLDomParser.h"

#include <QFile>
#include <QXmlStreamReader>

#include <cstring>

namespace {

ITCNode findElement(const ITCNode& node, const char* tag)
{
    if (std::strcmp(node.getName(), tag) == 0) {
        return node;
    }
    for (int i = 0; i < node.nChildNode(); ++i) {
        ITCNode found = findElement(node.getChildNode(i), tag);
        if (!found.isEmpty()) {
            return found;
        }
    }
    return ITCNode();
}

} // namespace

ITCNode IXMLDomParser::parseFile(const QString& path, const char* tag, IXMLResults* results) const
{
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
    r = IXMLResults();
    return parse(text, QString(), tag, &r);
}

ITCNode IXMLDomParser::parse(const QByteArray& text, const QString& file, const char* tag, IXMLResults* r) const
{
    r->file = file;
    QXmlStreamReader reader(text);
    ITCNode root;
    std::vector<ITCNode> stack;
    std::vector<QByteArray> texts;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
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
            texts.pop_back();
        } else if (token == QXmlStreamReader::Characters && !texts.empty()) {
            if (!(mSkipIgnorableSpaces && reader.isWhitespace())) {
                texts.back() += reader.text().toUtf8();
            }
        }
    }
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
    if (tag == nullptr || *tag == '\0') {
        return root;
    }
    ITCNode found = findElement(root, tag);
    if (found.isEmpty()) {
        r->error = TagNotFound;
        r->line = 1;
        r->reason = QStringLiteral("element '%1' not found").arg(QString::fromUtf8(tag));
    }
    return found;
}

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
