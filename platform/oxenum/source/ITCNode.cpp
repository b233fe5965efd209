/*
 * Gives access to a tree of elements through small handles, each pairing one element with shared
 * ownership of the root, so a handle to a deep element keeps the whole tree alive. Elements own
 * their children, and the adding methods change the tree itself, so other handles to the same
 * element see the change. An empty handle stands for no element: lookups that fail return one,
 * which lets calls be chained without checks in between.
 */
#include "ITCNode.h"

#include <cstring>

ITCNode::ITCNode() = default;

const char* ITCNode::getName() const
{
    return mNode ? mNode->name.constData() : "";
}

const char* ITCNode::getText() const
{
    return mNode ? mNode->text.constData() : "";
}

int ITCNode::nChildNode() const
{
    return mNode ? static_cast<int>(mNode->children.size()) : 0;
}

int ITCNode::nChildNode(const char* name) const
{
    if (!mNode || name == nullptr) {
        return 0;
    }
    int n = 0;
    for (const auto& child : mNode->children) {
        n += child->name == name ? 1 : 0;
    }
    return n;
}

ITCNode ITCNode::getChildNode(int i) const
{
    if (!mNode || i < 0 || i >= static_cast<int>(mNode->children.size())) {
        return ITCNode();
    }
    return ITCNode(mRoot, mNode->children[static_cast<size_t>(i)].get());
}

ITCNode ITCNode::getChildNode(const char* name, int i) const
{
    if (!mNode || name == nullptr || i < 0) {
        return ITCNode();
    }
    for (const auto& child : mNode->children) {
        // The index counts down only on a name match, because && skips the decrement otherwise.
        // With children item, other, item and i = 1, the first item lowers i to 0, other leaves it
        // alone, and the second item is returned.
        if (child->name == name && i-- == 0) {
            return ITCNode(mRoot, child.get());
        }
    }
    return ITCNode();
}

int ITCNode::nAttribute() const
{
    return mNode ? mNode->attributeNames.size() : 0;
}

// Null means the attribute is absent, while a present attribute with an empty value gives "". If a
// name was added twice, the first value wins.
const char* ITCNode::getAttribute(const char* name) const
{
    if (!mNode || name == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < mNode->attributeNames.size(); ++i) {
        if (mNode->attributeNames[i] == name) {
            return mNode->attributeValues[i].constData();
        }
    }
    return nullptr;
}

const char* ITCNode::getAttributeName(int i) const
{
    if (!mNode || i < 0 || i >= mNode->attributeNames.size()) {
        return nullptr;
    }
    return mNode->attributeNames[i].constData();
}

const char* ITCNode::getAttributeValue(int i) const
{
    if (!mNode || i < 0 || i >= mNode->attributeValues.size()) {
        return nullptr;
    }
    return mNode->attributeValues[i].constData();
}

ITCNode ITCNode::createRoot(const QByteArray& name)
{
    auto root = std::make_shared<Data>();
    root->name = name;
    // Taken before the move below, which leaves root null.
    Data* raw = root.get();
    return ITCNode(std::move(root), raw);
}

ITCNode ITCNode::addChild(const QByteArray& name) const
{
    if (!mNode) {
        return ITCNode();
    }
    // Children are held by pointer, so growth of this vector moves the pointers but not the
    // elements, and handles given out earlier stay valid.
    mNode->children.push_back(std::make_unique<Data>());
    Data* child = mNode->children.back().get();
    child->name = name;
    return ITCNode(mRoot, child);
}

void ITCNode::addAttribute(const QByteArray& name, const QByteArray& value) const
{
    // Both lists grow together, since a name and its value are matched by index alone.
    if (mNode) {
        mNode->attributeNames.append(name);
        mNode->attributeValues.append(value);
    }
}

void ITCNode::setText(const QByteArray& text) const
{
    if (mNode) {
        mNode->text = text;
    }
}

namespace {

// Compares in order, so the same attributes or children in another sequence count as different.
// The size check comes first so that the loop cannot index past the end of b.
bool sameData(const ITCNode::Data* a, const ITCNode::Data* b)
{
    if (a->name != b->name || a->text != b->text || a->attributeNames != b->attributeNames ||
        a->attributeValues != b->attributeValues || a->children.size() != b->children.size()) {
        return false;
    }
    for (size_t i = 0; i < a->children.size(); ++i) {
        if (!sameData(a->children[i].get(), b->children[i].get())) {
            return false;
        }
    }
    return true;
}

} // namespace

bool ITCNode::sameTree(const ITCNode& other) const
{
    if (isEmpty() || other.isEmpty()) {
        return isEmpty() == other.isEmpty();
    }
    return sameData(mNode, other.mNode);
}

// Searches depth first in document order, starting with this element itself, and returns the first
// match.
ITCNode ITCNode::findElement(const char* tag) const
{
    // Trees are at most kMaxDepth deep (both readers refuse deeper ones), so
    // the recursion is bounded.
    if (!mNode || tag == nullptr) {
        return ITCNode();
    }
    if (mNode->name == tag) {
        return *this;
    }
    for (int i = 0; i < nChildNode(); ++i) {
        ITCNode found = getChildNode(i).findElement(tag);
        if (!found.isEmpty()) {
            return found;
        }
    }
    return ITCNode();
}
