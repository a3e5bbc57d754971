// Document model, holder cursor and iterator of the XML utility.
#include "foundation/xml_utility.h"

using TolbeInternal::cDOM_Document;
using TolbeInternal::cDOM_Node;

namespace TolbeInternal {

// The parser skips the declaration it reads and sets this text instead, and a new document starts
// with it, so the declaration of the input is not kept.
const char *const kXmlDeclaration = "<?xml version='1.0' encoding='ISO-8859-1' ?>";

// A node owns its children and attributes, so deleting one frees the whole subtree by recursion,
// as deep as the elements nest. Cursors, parent stacks and iterators that point into it dangle
// afterwards.
cDOM_Node::~cDOM_Node() {
    for (auto &child : m_children)
        delete child.second;
    for (auto &attribute : m_attributes)
        delete attribute.second;
}

// The returned child belongs to this node; the caller must not delete it. If linking fails, for
// example because this node already holds text, the child is freed here and the exception goes on.
cDOM_Node *cDOM_Node::CreateNewNode(const std::string &name) {
    if (name.empty())
        throw cTextException("cDOM_Node::CreateNewNode(): Need an real Nodename\n");
    cDOM_Node *child = new cDOM_Node(name);
    try {
        LinkNode(child);
    } catch (...) {
        delete child;
        throw;
    }
    return child;
}

// Ownership passes only when the insertion succeeds. After an exception the caller still has to
// free the child, which CreateNewNode and the parser both do. The child is filed under the name it
// has now, so it must be named before it is linked. An empty text counts as no text.
void cDOM_Node::LinkNode(cDOM_Node *child) {
    if (!m_text.empty())
        throw cTextException("Node has Data!");
    // A multimap inserts after the elements of equal key: insertion order is kept.
    m_children.insert(ChildMap::value_type(child->GetName(), child));
}

// A second attribute of the same name is refused, not overwritten. The check comes before the
// allocation, so that path has nothing to free.
void cDOM_Node::CreateNodeAttribute(const std::string &name, const std::string &value) {
    if (m_attributes.count(name) != 0)
        throw cTextException("Cannot create same Attribute!");
    cDOM_Attribute *attribute = new cDOM_Attribute(name, value);
    try {
        // The insertion can run out of memory; until it succeeds nothing else owns the attribute.
        m_attributes.insert(AttributeMap::value_type(name, attribute));
    } catch (...) {
        delete attribute;
        throw;
    }
}

// Looks at direct children only. With children a, b, a it returns the first a; null means there is
// none, and callers test for that.
cDOM_Node *cDOM_Node::GetNodeByName(const std::string &name) const {
    auto it = m_children.find(name);
    // find() may land on any of several equal keys; the first added is the
    // lower bound.
    if (it == m_children.end())
        return nullptr;
    return m_children.lower_bound(name)->second;
}

// A missing attribute and one with an empty value both leave out empty; only the result tells them
// apart.
bool cDOM_Node::GetNamedAttributeValue(const std::string &name, std::string &out) const {
    auto it = m_attributes.find(name);
    if (it == m_attributes.end()) {
        out.clear();
        return false;
    }
    out = it->second->GetValue();
    return true;
}

cDOM_Document::cDOM_Document() : m_declaration(kXmlDeclaration) {}

cDOM_Document::~cDOM_Document() {
    delete m_root;
}

// The document takes ownership of the root. Setting the same root again must do nothing, or the
// tree just handed in would be deleted. The parser sets the root before filling it, so a tree left
// half built by an error is still freed with the document.
void cDOM_Document::SetRoot(cDOM_Node *root) {
    if (root == m_root)
        return;
    delete m_root;
    m_root = root;
}

} // namespace TolbeInternal

namespace Tolbe {

// ---- construction and ownership -------------------------------------------

cXML_Utility::cXML_Utility() : m_pData(nullptr) {}

// ParseSource accepts mode 0 only and CreateDocument mode 1 only; with another mode they return
// false and change nothing.
cXML_Utility::cXML_Utility(unsigned mode) : m_pData(new cXML_UtilityData(mode)) {}

cXML_Utility::~cXML_Utility() {
    CleanUp();
}

// Only the data pointer changes hands and the nodes stay where they are, so views and iterators
// into the tree remain valid. The source becomes an empty holder, like a default-constructed one.
cXML_Utility::cXML_Utility(cXML_Utility &&other) noexcept : m_pData(other.m_pData) {
    other.m_pData = nullptr;
}

cXML_Utility &cXML_Utility::operator=(cXML_Utility &&other) noexcept {
    // Without this test a self-move would free the data it is about to take over.
    if (this != &other) {
        CleanUp();
        m_pData = other.m_pData;
        other.m_pData = nullptr;
    }
    return *this;
}

void cXML_Utility::CleanUp() {
    if (!m_pData)
        return;
    delete m_pData->document; // views own none
    delete m_pData;
    // The null pointer makes a repeated call harmless, such as the destructor running after an
    // explicit clean-up.
    m_pData = nullptr;
}

// Attaches a new document in place of any earlier one.  The cursor and the
// stack point into the earlier document's nodes, which are freed with it, so
// they are reset then; a holder that owned no document keeps its cursor.
void cXML_Utility::AttachDocument(cDOM_Document *document) {
    if (m_pData->document) {
        delete m_pData->document;
        m_pData->current = nullptr;
        m_pData->parents.clear();
    }
    // The holder owns the document from here on. Both callers set the cursor afterwards;
    // ParseSource does so only once parsing succeeded, so a failed parse that replaced a document
    // leaves no current node.
    m_pData->document = document;
}

// Precondition: m_pData is not null, which callers test first for their own message. The operation
// is the method name put into the error text.
cDOM_Node *cXML_Utility::CurrentNode(const char *operation) const {
    if (!m_pData->current)
        throw cTextException("cXML_Utility::%s(): no current node!", operation);
    return m_pData->current;
}

bool cXML_Utility::CreateDocument(const std::string &rootName) {
    if (!m_pData || m_pData->mode != 1)
        return false;
    cDOM_Document *document = new cDOM_Document();
    cDOM_Node *root = new cDOM_Node(rootName);
    document->SetRoot(root);
    // The new tree is complete before it replaces the old one, whose nodes are freed in this call.
    AttachDocument(document);
    m_pData->current = root;
    return true;
}

bool cXML_Utility::ParseStream(const std::istream &, bool) {
    return false;
}

// ---- cursor ----------------------------------------------------------------

bool cXML_Utility::ActivateChild(const std::string &name) const {
    if (!m_pData || !m_pData->current)
        return false;
    // The parent is pushed before the lookup and taken off again on a miss, so a failed activation
    // leaves cursor and stack as they were. The method can be const because the position lives
    // behind m_pData.
    m_pData->parents.push_back(m_pData->current);
    cDOM_Node *child = m_pData->current->GetNodeByName(name);
    if (!child) {
        m_pData->current = m_pData->parents.back();
        m_pData->parents.pop_back();
        return false;
    }
    m_pData->current = child;
    return true;
}

// Undoes one successful activation. From root, activating a and then b leaves the stack as root,
// a; two pops return to root, and a third returns false without moving the cursor.
bool cXML_Utility::PopParent() const {
    if (!m_pData || m_pData->parents.empty())
        return false;
    m_pData->current = m_pData->parents.back();
    m_pData->parents.pop_back();
    return true;
}

bool cXML_Utility::ActivateNode(const std::string &name) {
    return ActivateChild(name);
}
bool cXML_Utility::ActivateNode(const std::string &name) const {
    return ActivateChild(name);
}
bool cXML_Utility::DeactivateNode() {
    return PopParent();
}
bool cXML_Utility::DeactivateNode() const {
    return PopParent();
}

void cXML_Utility::CreateAndActivateNewElement(const std::string &name) {
    if (!m_pData)
        throw cTextException("cXML_Utility::CreateAndActivateNewElement(): cannot create a new "
                             "element in empty class!");
    if (!m_pData->current)
        throw cTextException(
            "cXML_Utility::CreateAndActivateNewElement(): m_pRootNode is undefined!");
    // This comes before the stack is touched because it throws on an empty name or on a node with
    // text; the cursor then stays where it was.
    cDOM_Node *child = m_pData->current->CreateNewNode(name);
    m_pData->parents.push_back(m_pData->current);
    m_pData->current = child;
}

cXML_Utility cXML_Utility::CreateNewElement(const std::string &name) {
    if (!m_pData)
        throw cTextException("cXML_Utility::CreateNewElement(): m_pData is undefined!");
    if (!m_pData->current)
        throw cTextException("cXML_Utility::CreateNewElement(): m_pRootNode is undefined!");
    cDOM_Node *child = m_pData->current->CreateNewNode(name);
    // The new holder gets a cursor on the child but no document, so it must not be used after the
    // holder owning the tree is gone. Its parent stack is empty, so it cannot climb above the
    // child, and this holder's cursor does not move.
    cXML_UtilityData *data = new cXML_UtilityData(m_pData->mode);
    data->view = m_pData->view;
    data->current = child;
    return cXML_Utility(data);
}

cXML_Utility cXML_Utility::GetNodeByName(const std::string &name) const {
    if (!m_pData)
        throw cTextException("cXML_Utility::GetNodeByName(): cannot read a node from empty class!");
    cDOM_Node *current = CurrentNode("GetNodeByName");
    cXML_UtilityData *data = new cXML_UtilityData(m_pData->mode);
    data->view = m_pData->view;
    // A missing child does not throw here: the cursor becomes null, and reading or writing through
    // the returned holder throws later.
    data->current = current->GetNodeByName(name);
    // With the searched node on the stack, DeactivateNode on the result leads back to it, even
    // when no child was found.
    data->parents.push_back(current);
    return cXML_Utility(data);
}

cXMLiterator cXML_Utility::CreateIterator(const std::string &name) {
    if (!m_pData)
        throw cTextException(
            "cXML_Utility::CreateIterator(): cannot create iterator for empty class!");
    // The iterator takes the node that is current now; moving this holder's cursor later does not
    // affect it.
    return cXMLiterator(*this, name);
}

// ---- text and attributes ---------------------------------------------------

void cXML_Utility::SaveDataToNode(const std::string &text) {
    if (!m_pData)
        throw cTextException("cXML_Utility::SaveDataToNode(): cannot save data to an empty class!");
    CurrentNode("SaveDataToNode")->SetText(text);
}

void cXML_Utility::SaveNodeData(const std::string &name, const std::string &text) {
    if (!m_pData)
        throw cTextException("cXML_Utility::SaveNodeData(): cannot save data to an empty class!");
    // Each call adds another child. Saving the same name twice gives two elements, and
    // ReadNodeDataFrom then reads the first.
    CurrentNode("SaveNodeData")->CreateNewNode(name)->SetText(text);
}

void cXML_Utility::SaveNodeAttribute(const std::string &name, const std::string &value) {
    if (!m_pData)
        throw cTextException(
            "cXML_Utility::SaveNodeAttribute(): cannot set an attribute to an empty class!");
    CurrentNode("SaveNodeAttribute")->CreateNodeAttribute(name, value);
}

// The default is ignored, since a current node has a text even if it is empty; without a current
// node this throws.
bool cXML_Utility::ReadNodeData(std::string &out, std::string) const {
    if (!m_pData)
        throw cTextException("cXML_Utility::ReadNodeData(): cannot read from empty class!");
    out = CurrentNode("ReadNodeData")->GetText();
    return true;
}

bool cXML_Utility::ReadNodeDataFrom(const std::string &name, std::string &out,
                                    std::string deflt) const {
    if (!m_pData)
        throw cTextException("cXML_Utility::ReadNodeData(): cannot read from empty class!");
    cDOM_Node *child = CurrentNode("ReadNodeDataFrom")->GetNodeByName(name);
    // The default stands in only for a missing child. A child that exists but is empty gives an
    // empty text and true.
    if (!child) {
        out = deflt;
        return false;
    }
    out = child->GetText();
    return true;
}

bool cXML_Utility::ReadNodeAttribute(const std::string &name, std::string &out,
                                     std::string deflt) const {
    if (!m_pData)
        throw cTextException("cXML_Utility::ReadNodeAttribute(): cannot read from empty class!");
    if (!CurrentNode("ReadNodeAttribute")->GetNamedAttributeValue(name, out)) {
        // The lookup has already cleared out. The default was passed by value, so a caller may
        // give the same string as both out and default.
        out = deflt;
        return false;
    }
    return true;
}

// ---- free forms ------------------------------------------------------------

void SaveDataToNode(cXML_Utility &holder, const std::string &text) {
    holder.SaveDataToNode(text);
}

void SaveNodeData(cXML_Utility &holder, const std::string &name, const std::string &text) {
    holder.SaveNodeData(name, text);
}

void SaveNodeAttribute(cXML_Utility &holder, const std::string &name, const std::string &value) {
    holder.SaveNodeAttribute(name, value);
}

bool ReadNodeData(const cXML_Utility &holder, std::string &out, const char *deflt) {
    // A null default is turned into an empty text because a std::string must not be built from a
    // null pointer.
    return holder.ReadNodeData(out, deflt ? deflt : "");
}

bool ReadNodeData(const cXML_Utility &holder, std::string &out, std::string deflt) {
    return holder.ReadNodeData(out, deflt);
}

bool ReadNodeData(const cXML_Utility &holder, const std::string &name, std::string &out,
                  const char *deflt) {
    return holder.ReadNodeDataFrom(name, out, deflt ? deflt : "");
}

bool ReadNodeData(const cXML_Utility &holder, const std::string &name, std::string &out,
                  std::string deflt) {
    return holder.ReadNodeDataFrom(name, out, deflt);
}

bool ReadNodeAttribute(cXML_Utility &holder, const std::string &name, std::string &out,
                       const char *deflt) {
    return holder.ReadNodeAttribute(name, out, deflt ? deflt : "");
}

bool ReadNodeAttribute(cXML_Utility &holder, const std::string &name, std::string &out,
                       std::string deflt) {
    return holder.ReadNodeAttribute(name, out, deflt);
}

// ---- iterator --------------------------------------------------------------

struct cXMLiteratorData {
    // Counts from 0 among the children with this name only, not among all children. Both node
    // pointers lead into the holder's tree, so the iterator must not outlive it.
    int index = 0;
    std::string name;
    cDOM_Node *parent = nullptr;  // not owned
    cDOM_Node *current = nullptr; // the child at index, null past the last one
};

cXMLiterator::cXMLiterator() : m_pData(nullptr) {}

cXMLiterator::cXMLiterator(const cXML_Utility &holder, const std::string &name) : m_pData(nullptr) {
    if (!holder.m_pData)
        throw cTextException(
            "cXMLiterator::cXMLiterator(...): cannot create iterator from empty class!");
    if (name.empty())
        throw cTextException("cXMLiterator::cXMLiterator(...): need real node name!");
    m_pData = new cXMLiteratorData;
    m_pData->name = name;
    // A holder without a current node gives a null parent, for which FindNextNode throws. The
    // destructor does not run when a constructor throws, so the data is freed in the handler.
    m_pData->parent = holder.m_pData->current;
    try {
        FindNextNode();
    } catch (...) {
        delete m_pData;
        m_pData = nullptr;
        throw;
    }
}

// The copy has its own position but points to the same nodes.
cXMLiterator::cXMLiterator(const cXMLiterator &other) : m_pData(nullptr) {
    if (other.m_pData)
        m_pData = new cXMLiteratorData(*other.m_pData);
}

cXMLiterator &cXMLiterator::operator=(const cXMLiterator &other) {
    // Tested before self-assignment, so assigning an empty iterator to itself throws as well.
    if (!other.m_pData)
        throw cTextException("cXMLiterator::operator= : failed to copy empty iterator!");
    if (this == &other)
        return *this;
    if (m_pData)
        *m_pData = *other.m_pData;
    else
        m_pData = new cXMLiteratorData(*other.m_pData);
    return *this;
}

cXMLiterator::~cXMLiterator() {
    delete m_pData;
}

// Recounts from the first child of the name on every step, so a walk over n of them takes time in
// the order of n squared. For children a, b, a and the name a, index 0 gives the first, index 1
// the last, and index 2 leaves current null.
void cXMLiterator::FindNextNode() {
    if (!m_pData->parent)
        throw cTextException("void cXMLiterator::FindNextNode(): cannot iterate to an empty Node!");
    const cDOM_Node::ChildMap &children = m_pData->parent->GetChildren();
    auto range = children.equal_range(m_pData->name);
    m_pData->current = nullptr;
    int position = 0;
    for (auto it = range.first; it != range.second; ++it, ++position) {
        if (position == m_pData->index) {
            m_pData->current = it->second;
            break;
        }
    }
}

bool cXMLiterator::end() const {
    if (!m_pData || !m_pData->parent)
        return true;
    // Counts the children as they are now, whereas dereferencing and comparing use the node found
    // at the last step.
    size_t count = m_pData->parent->GetChildren().count(m_pData->name);
    return m_pData->index < 0 || static_cast<size_t>(m_pData->index) >= count;
}

cXMLiterator &cXMLiterator::operator++() {
    if (!m_pData)
        throw cTextException("cXMLiterator::operator++(): failed to increment empty class!");
    // Stepping past the last child is allowed: the index keeps growing and current stays null.
    ++m_pData->index;
    FindNextNode();
    return *this;
}

cXMLiterator cXMLiterator::operator++(int) {
    if (!m_pData)
        throw cTextException("cXMLiterator::operator++(int): failed to increment empty class!");
    // The copy must be taken before the step, as it carries the old position to the caller.
    cXMLiterator before(*this);
    ++m_pData->index;
    FindNextNode();
    return before;
}

cXML_Utility cXMLiterator::operator*() {
    if (!m_pData)
        throw cTextException("cXMLiterator::operator*(): failed to get data from empty class!");
    // Past the last child the result is an empty holder, whose read and save methods throw.
    if (!m_pData->current)
        return cXML_Utility();
    cXML_UtilityData *data = new cXML_UtilityData(0);
    // Marks a holder that only looks into another one's tree. If it is later used for parsing,
    // ParseSource drops this data and starts afresh instead of touching the tree. Moving its
    // cursor does not move the iterator.
    data->view = true;
    data->current = m_pData->current;
    return cXML_Utility(data);
}

// Two iterators are equal when both views are empty holders, that is when
// both stand past their last child (an empty iterator counts as past it).
bool cXMLiterator::operator==(const cXMLiterator &other) const {
    if (!m_pData)
        throw cTextException("cXMLiterator::operator== : failed to compare empty classes!");
    // Two iterators on the same child compare unequal, so this serves only as a test for the end.
    bool otherPast = !other.m_pData || !other.m_pData->current;
    return !m_pData->current && otherPast;
}

bool cXMLiterator::operator!=(const cXMLiterator &other) const {
    if (!m_pData)
        throw cTextException("cXMLiterator::operator!= : failed to compare empty classes!");
    // With one matching child and a default-constructed iterator on the right, this is true at
    // index 0 and false after one increment. The left side must have data, or the comparison
    // throws.
    bool otherPast = !other.m_pData || !other.m_pData->current;
    return !(!m_pData->current && otherPast);
}

} // namespace Tolbe
