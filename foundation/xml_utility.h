// A small XML engine for the system's own files.  Callers work through a
// holder, Tolbe::cXML_Utility, which owns one document and a cursor (the
// current element and a stack of the elements it descended from), and through
// Tolbe::cXMLiterator, which walks the children of one name of the current
// element.  Every error is thrown as a cTextException.
//
// The reader (xml_reader.cpp) takes back exactly what the writer
// (xml_writer.cpp) produces; Base64 for raw bytes is in foundation/base64.h.
#pragma once

#include <deque>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>

#include "foundation/string_stream.h"
#include "foundation/text_exception.h"

namespace TolbeInternal {

class cDOM_Attribute {
public:
    cDOM_Attribute(const std::string &name, const std::string &value)
        : m_name(name), m_value(value) {}

    const std::string &GetName() const { return m_name; }
    const std::string &GetValue() const { return m_value; }

private:
    std::string m_name;
    std::string m_value; // unescaped
};

// One element.  Children are kept by name in byte order, children of equal
// name in the order they were added; the node owns its children and
// attributes.  An element that has text takes no children.
class cDOM_Node {
public:
    using ChildMap = std::multimap<std::string, cDOM_Node *>;
    using AttributeMap = std::map<std::string, cDOM_Attribute *>;

    explicit cDOM_Node(const std::string &name = std::string()) : m_name(name) {}
    ~cDOM_Node();
    cDOM_Node(const cDOM_Node &) = delete;
    cDOM_Node &operator=(const cDOM_Node &) = delete;

    // Makes a child of that name and links it under this node.
    cDOM_Node *CreateNewNode(const std::string &name);
    // Takes ownership of child; refused (child not taken) when this node has text.
    void LinkNode(cDOM_Node *child);
    void CreateNodeAttribute(const std::string &name, const std::string &value);
    // The first child of that name in the order added, or null.
    cDOM_Node *GetNodeByName(const std::string &name) const;
    bool GetNamedAttributeValue(const std::string &name, std::string &out) const;

    // Nodes compare by name only.
    bool operator==(const cDOM_Node &other) const { return m_name == other.m_name; }
    bool operator!=(const cDOM_Node &other) const { return !(*this == other); }

    const std::string &GetName() const { return m_name; }
    void SetName(const std::string &name) { m_name = name; }
    const std::string &GetText() const { return m_text; }
    void SetText(const std::string &text) { m_text = text; }
    const ChildMap &GetChildren() const { return m_children; }
    const AttributeMap &GetAttributes() const { return m_attributes; }

private:
    std::string m_name;
    std::string m_text; // unescaped
    ChildMap m_children;
    AttributeMap m_attributes;
};

class cDOM_Document {
public:
    cDOM_Document();
    ~cDOM_Document();
    cDOM_Document(const cDOM_Document &) = delete;
    cDOM_Document &operator=(const cDOM_Document &) = delete;

    const std::string &GetDeclaration() const { return m_declaration; }
    void SetDeclaration(const std::string &declaration) { m_declaration = declaration; }
    cDOM_Node *GetRoot() const { return m_root; }
    // Takes ownership of root; a root set before is freed.
    void SetRoot(cDOM_Node *root);

private:
    std::string m_declaration;
    cDOM_Node *m_root = nullptr;
};

// The declaration every document carries, whatever its input said.
extern const char *const kXmlDeclaration;

// Replaces every occurrence of find in text by replace, in one pass.
void FindAndRepleace(std::string &text, const std::string &find, const std::string &replace);
// Escapes element text for output: & first, then <, > and ".
std::string TranscodeString(const std::string &text);
// Whether a character may start an identifier or a data value in the reader.
bool isNameOrDataChar(char c);

} // namespace TolbeInternal

namespace Tolbe {

class cXMLiterator;

// The holder's record.  A view (made by GetNodeByName, CreateNewElement or
// an iterator) has no document: it shows a node of another holder.
struct cXML_UtilityData {
    explicit cXML_UtilityData(unsigned m) : mode(m) {}

    unsigned mode;     // 0 reading, 1 creating
    bool view = false; // made by an iterator: Parse starts from a fresh record
    TolbeInternal::cDOM_Document *document = nullptr; // owned
    TolbeInternal::cDOM_Node *current = nullptr;      // not owned
    std::deque<TolbeInternal::cDOM_Node *> parents;   // the cursor's stack
};

class cXML_Utility {
public:
    cXML_Utility();
    explicit cXML_Utility(unsigned mode);
    // Takes over a ready record (the way views are returned).  A template so
    // that cXML_Utility(0) still means mode 0, not a null record.
    template <typename P>
    requires std::is_same_v<P, cXML_UtilityData *>
    explicit cXML_Utility(P data) : m_pData(data) {}
    ~cXML_Utility();

    // A document has exactly one owning holder: holders move, never copy.
    cXML_Utility(const cXML_Utility &) = delete;
    cXML_Utility &operator=(const cXML_Utility &) = delete;
    cXML_Utility(cXML_Utility &&other) noexcept;
    cXML_Utility &operator=(cXML_Utility &&other) noexcept;

    // Frees the owned document (if any) and the record; the holder is empty after.
    void CleanUp();

    bool CreateDocument(const std::string &rootName);
    bool Parse(const std::string &path, bool unused = false);
    bool ParseString(const std::string &text, bool unused = false);
    bool ParseStream(const std::istream &in, bool unused = false);
    // Replaces the file through a temporary in the same directory; false
    // (errno set) when it cannot be written.
    bool SaveToFile(const std::string &path, unsigned unused = 0);
    std::string &SaveToString(std::string &out);
    std::ostream &SaveToStream(std::ostream &os);

    bool ActivateNode(const std::string &name);
    bool ActivateNode(const std::string &name) const;
    bool DeactivateNode();
    bool DeactivateNode() const;
    void CreateAndActivateNewElement(const std::string &name);
    cXML_Utility CreateNewElement(const std::string &name);
    cXML_Utility GetNodeByName(const std::string &name) const;
    cXMLiterator CreateIterator(const std::string &name);

    void SaveDataToNode(const std::string &text);
    void SaveNodeData(const std::string &name, const std::string &text);
    void SaveNodeAttribute(const std::string &name, const std::string &value);
    bool ReadNodeData(std::string &out, std::string deflt) const;
    bool ReadNodeDataFrom(const std::string &name, std::string &out, std::string deflt) const;
    bool ReadNodeAttribute(const std::string &name, std::string &out, std::string deflt) const;

    // True only when both holders are empty; the iterator's end test rests on it.
    bool operator==(const cXML_Utility &other) const { return !m_pData && !other.m_pData; }
    bool operator!=(const cXML_Utility &other) const { return !(*this == other); }

private:
    friend class cXMLiterator;

    bool ParseSource(const std::string &source, int mode);
    void AttachDocument(TolbeInternal::cDOM_Document *document);
    TolbeInternal::cDOM_Node *CurrentNode(const char *operation) const;
    const TolbeInternal::cDOM_Document &DocumentToSave(const char *operation) const;
    bool ActivateChild(const std::string &name) const;
    bool PopParent() const;

    cXML_UtilityData *m_pData;
};

struct cXMLiteratorData;

// Walks the children of one name of a holder's current node, in the order
// they were added.
class cXMLiterator {
public:
    cXMLiterator(); // an empty iterator
    cXMLiterator(const cXML_Utility &holder, const std::string &name);
    cXMLiterator(const cXMLiterator &other);
    cXMLiterator &operator=(const cXMLiterator &other);
    ~cXMLiterator();

    // True when the position is at or past the last child of the name.
    bool end() const;
    cXMLiterator &operator++();
    cXMLiterator operator++(int);
    // A view on the current child, or an empty holder past the last one.
    cXML_Utility operator*();
    bool operator==(const cXMLiterator &other) const;
    bool operator!=(const cXMLiterator &other) const;

private:
    void FindNextNode();

    cXMLiteratorData *m_pData;
};

// Free forms of the holder's operations.
void SaveDataToNode(cXML_Utility &holder, const std::string &text);
void SaveNodeData(cXML_Utility &holder, const std::string &name, const std::string &text);
void SaveNodeAttribute(cXML_Utility &holder, const std::string &name, const std::string &value);
bool ReadNodeData(const cXML_Utility &holder, std::string &out, const char *deflt);
bool ReadNodeData(const cXML_Utility &holder, std::string &out, std::string deflt);
bool ReadNodeData(const cXML_Utility &holder, const std::string &name, std::string &out,
                  const char *deflt);
bool ReadNodeData(const cXML_Utility &holder, const std::string &name, std::string &out,
                  std::string deflt);
bool ReadNodeAttribute(cXML_Utility &holder, const std::string &name, std::string &out,
                       const char *deflt);
bool ReadNodeAttribute(cXML_Utility &holder, const std::string &name, std::string &out,
                       std::string deflt);

// Typed forms: values are formatted and read with default stream flags, so
// numbers are decimal.
template <typename T> void SaveDataToNode(cXML_Utility &holder, T value) {
    zimostringstream os;
    os << value;
    holder.SaveDataToNode(os.str());
}

template <typename T>
void SaveNodeAttribute(cXML_Utility &holder, const std::string &name, T value) {
    zimostringstream os;
    os << value;
    holder.SaveNodeAttribute(name, os.str());
}

// Text targets take the whole text through the string forms above; stream
// extraction would stop at the first blank.
template <typename T, typename D>
requires(!std::is_same_v<T, std::string>) bool ReadNodeData(const cXML_Utility &holder, T &out,
                                                            D deflt) {
    std::string text;
    holder.ReadNodeData(text, std::string());
    zimistringstream is(text);
    is >> out;
    if (is.fail()) {
        out = deflt;
        return false;
    }
    return true;
}

template <typename T, typename D>
requires(!std::is_same_v<T, std::string>) bool ReadNodeData(const cXML_Utility &holder,
                                                            const std::string &name, T &out,
                                                            D deflt) {
    std::string text;
    if (!holder.ReadNodeDataFrom(name, text, std::string())) {
        out = deflt;
        return false;
    }
    zimistringstream is(text);
    is >> out;
    if (is.fail()) {
        out = deflt;
        return false;
    }
    return true;
}

} // namespace Tolbe
