#pragma once
// Element tree of a parsed document, shared by the XML and the DAT reader.
//
// A node is a cheap handle: copies refer to the same element, and every
// handle keeps the whole document alive. An absent element is an empty node;
// an absent attribute is a null pointer, distinct from an empty text.

#include <QByteArray>
#include <QVector>

#include <memory>

class ITCNode
{
public:
    ITCNode(); // the empty node

    bool isEmpty() const { return !mNode; }

    // Element name ("" for the empty node).
    const char* getName() const;
    // Text directly inside the element, white space at both ends removed.
    const char* getText() const;

    int nChildNode() const;
    int nChildNode(const char* name) const;
    // The i-th child, or the i-th child of that name; the empty node when there is none.
    ITCNode getChildNode(int i) const;
    ITCNode getChildNode(const char* name, int i = 0) const;

    int nAttribute() const;
    // Value of the attribute, or nullptr when the element does not carry it.
    const char* getAttribute(const char* name) const;
    bool isAttributeSet(const char* name) const { return getAttribute(name) != nullptr; }
    const char* getAttributeName(int i) const;
    const char* getAttributeValue(int i) const;

    // This element when it has the name, otherwise the first element of that
    // name below it in document order; the empty node when there is none.
    ITCNode findElement(const char* tag) const;

    bool operator==(const ITCNode& other) const { return mNode == other.mNode; }

    struct Data;
    // The element itself (nullptr for the empty node), for the writers of the
    // document forms, which need the exact bytes of names and texts.
    const Data* data() const { return mNode; }

    // Building a tree (used by the readers and by tests).
    static ITCNode createRoot(const QByteArray& name);
    ITCNode addChild(const QByteArray& name) const;
    void addAttribute(const QByteArray& name, const QByteArray& value) const;
    void setText(const QByteArray& text) const;

    // Structural equality: names, attributes in order, texts and children.
    bool sameTree(const ITCNode& other) const;

private:
    ITCNode(std::shared_ptr<Data> root, Data* node) : mRoot(std::move(root)), mNode(node) {}
    std::shared_ptr<Data> mRoot;
    Data* mNode = nullptr;
};

struct ITCNode::Data
{
    QByteArray name;
    QByteArray text;
    QVector<QByteArray> attributeNames;
    QVector<QByteArray> attributeValues;
    std::vector<std::unique_ptr<Data>> children;
};
