// The XML reader: a character scanner feeding a recursive-descent parser.
// It takes the subset the writer produces: a declaration, one root element
// whose content is text or child elements, quoted attribute values, the
// four named entities and decimal character references.
//
// Positions: in file mode the scanner reads line by line and never delivers
// line ends (the first line of a file is reported as line 2); in string mode
// it delivers every character and the line stays 1.  A column is the one just
// after the current character.
#include <cstring>
#include <fstream>

#include "foundation/xml_utility.h"

namespace TolbeInternal {

namespace {

enum Token { End, Less, Greater, Question, Equal, Slash, Data, Identifier, Comment };

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isIdentChar(char c) {
    return isLetter(c) || isDigit(c) || c == '_' || c == ':' || c == '.' || c == '-';
}

} // namespace

// Characters that may start an identifier or a data value.
bool isNameOrDataChar(char c) {
    if (isLetter(c) || isDigit(c))
        return true;
    static const char kOthers[] = ".-_:\"'&;,#%()@`\\";
    return (c != 0 && strchr(kOthers, c) != nullptr) || static_cast<unsigned char>(c) == 0xB4;
}

class cScanner {
public:
    // mode 0 reads the file named source, mode 1 takes source as the text.
    cScanner(const std::string &source, int mode);

    Token GetSym();
    std::string GetPos() const;
    const std::string &GetText() const { return m_text; }
    // Set when the last GetSym returned the previous token again without
    // consuming input.
    bool Repeated() const { return m_repeated; }

private:
    void GetChar();
    void ReadIdent();
    void ReadData();
    std::string TranscodeString(const std::string &value) const;

    std::string m_source;
    std::ifstream m_file;
    int m_line = 1;
    int m_column = 1;
    std::string m_buffer;
    Token m_previous = End;
    char m_char = 0;
    std::string m_text;
    int m_mode;
    bool m_repeated = false;
    bool m_atEnd = false;
};

cScanner::cScanner(const std::string &source, int mode) : m_source(source), m_mode(mode) {
    if (m_mode == 0) {
        m_file.open(source.c_str(), std::ios_base::in | std::ios_base::binary);
        if (!m_file.is_open())
            throw cTextException("Could not open file \"%s\" eof(%d), fail(%d), bad(%d)\n",
                                 source.c_str(), m_file.eof() ? 1 : 0, m_file.fail() ? 1 : 0,
                                 m_file.bad() ? 1 : 0);
    } else {
        m_buffer = source;
    }
    GetChar();
}

void cScanner::GetChar() {
    if (m_atEnd) {
        m_char = 0;
        return;
    }
    if (m_mode == 0) {
        while (m_column > static_cast<int>(m_buffer.size())) {
            // A last line without a line end is read like any other; the
            // carriage return of a CR LF line end is part of the line end.
            std::string line;
            if (!std::getline(m_file, line)) {
                m_atEnd = true;
                m_char = 0;
                return;
            }
            if (!m_file.eof() && !line.empty() && line.back() == '\r')
                line.pop_back();
            m_buffer.swap(line);
            m_column = 1;
            ++m_line;
        }
    } else if (m_column > static_cast<int>(m_buffer.size())) {
        m_atEnd = true;
        m_char = 0;
        return;
    }
    m_char = m_buffer[m_column - 1];
    ++m_column;
}

std::string cScanner::GetPos() const {
    zimostringstream os;
    if (m_mode == 0)
        os << m_source << ':' << m_line << ':' << m_column;
    else
        os << "STRINGMODE: " << m_column;
    return os.str();
}

Token cScanner::GetSym() {
    m_repeated = false;
    for (;;) {
        if (m_char == ' ' || m_char == '\t' || m_char == '\n') {
            GetChar();
        } else if (m_char == '\r' && m_mode == 1 && m_column <= static_cast<int>(m_buffer.size()) &&
                   m_buffer[m_column - 1] == '\n') {
            GetChar(); // the CR of a CR LF line end in a string
        } else {
            break;
        }
    }

    Token token;
    switch (m_char) {
    case 0:
        token = End;
        break;
    case '<':
        token = Less;
        GetChar();
        break;
    case '>':
        token = Greater;
        GetChar();
        break;
    case '?':
        token = Question;
        GetChar();
        break;
    case '=':
        token = Equal;
        GetChar();
        break;
    case '/':
        token = Slash;
        GetChar();
        break;
    case '!':
        if (m_previous != Greater) {
            m_repeated = true;
            return m_previous;
        }
        GetChar();
        GetChar();
        if (m_char != '-')
            throw cTextException("%d:%d - Should be comment!\n", m_line, m_column);
        token = Comment;
        break;
    default:
        if (!isNameOrDataChar(m_char))
            throw cTextException("%d:%d - Unknown charakter \"%c\"\n", m_line, m_column, m_char);
        switch (m_previous) {
        case Less:
        case Question:
        case Slash:
        case Data:
        case Identifier:
            ReadIdent();
            token = Identifier;
            break;
        case Greater:
        case Equal:
            ReadData();
            token = Data;
            break;
        default: // End, Comment
            m_repeated = true;
            return m_previous;
        }
        break;
    }
    m_previous = token;
    return token;
}

void cScanner::ReadIdent() {
    int startLine = m_line;
    int startColumn = m_column;
    if (!isLetter(m_char) && m_char != '_' && m_char != ':')
        throw cTextException("%d:%d - Idents must start with [a-zA-Z_:]\n", m_line, m_column);
    m_text.clear();
    while (isIdentChar(m_char)) {
        m_text += m_char;
        GetChar();
    }
    if (m_char == 0)
        throw cTextException("%d:%d - Unexpected end of File! - Ident starts at %d:%d\n", m_line,
                             m_column, startLine, startColumn);
    if (m_char != '>' && m_char != ' ' && m_char != '=' && m_char != '/')
        throw cTextException("%d:%d - Error in identifier\n", m_line, m_column);
}

void cScanner::ReadData() {
    char delimiter = '<';
    if (m_char == '"' || m_char == '\'') {
        delimiter = m_char;
        GetChar();
    }
    int startLine = m_line;
    int startColumn = m_column;
    m_text.clear();
    while (m_char != delimiter) {
        if (m_char == 0)
            throw cTextException("%d:%d - Unexpected end of File! - Attribute starts at %d:%d\n",
                                 m_line, m_column, startLine, startColumn);
        m_text += m_char;
        GetChar();
    }
    if (delimiter != '<')
        GetChar();
    if (m_text.find('&') != std::string::npos)
        m_text = TranscodeString(m_text);
}

// Replaces the named and decimal character references of a value.
std::string cScanner::TranscodeString(const std::string &value) const {
    std::string result;
    size_t pos = 0;
    for (;;) {
        size_t amp = value.find('&', pos);
        if (amp == std::string::npos)
            break;
        result.append(value, pos, amp - pos);
        size_t semicolon = value.find(';', amp);
        if (amp + 1 < value.size() && value[amp + 1] == '#') {
            if (semicolon == std::string::npos)
                throw cTextException("%d:%d - Unknown code \"%s\"\n", m_line, m_column,
                                     value.substr(amp).c_str());
            // The number is read as a stream extraction reads it; its low
            // 8 bits are the character.  No number, or a code whose low bits
            // are 0, would put a zero byte into the value, which ends a text
            // and so could never be written back: such a reference is refused.
            zimistringstream is(value.substr(amp + 2));
            unsigned int code = 0;
            is >> code;
            if ((code & 0xFF) == 0)
                throw cTextException("%d:%d - Unknown code \"%s\"\n", m_line, m_column,
                                     value.substr(amp, semicolon - amp + 1).c_str());
            result += static_cast<char>(code & 0xFF);
        } else {
            std::string reference = semicolon == std::string::npos
                                        ? value.substr(amp)
                                        : value.substr(amp, semicolon - amp + 1);
            if (reference == "&amp;")
                result += '&';
            else if (reference == "&lt;")
                result += '<';
            else if (reference == "&gt;")
                result += '>';
            else if (reference == "&quot;")
                result += '"';
            else
                throw cTextException("%d:%d - Unknown code \"%s\"\n", m_line, m_column,
                                     reference.c_str());
        }
        pos = semicolon + 1;
    }
    result.append(value, pos, std::string::npos);
    return result;
}

class cParser {
public:
    cParser() = default;
    ~cParser() { delete m_scanner; }
    cParser(const cParser &) = delete;
    cParser &operator=(const cParser &) = delete;

    void Parse(const std::string &source, cDOM_Document *doc, int mode);
    void ParseElement(cDOM_Node *node);

private:
    [[noreturn]] void Fail(const char *what) const;
    void Expect(Token token, const char *what);

    cScanner *m_scanner = nullptr;
    Token m_token = End;
};

void cParser::Fail(const char *what) const {
    throw cTextException("%s - %s", m_scanner->GetPos().c_str(), what);
}

void cParser::Expect(Token token, const char *what) {
    m_token = m_scanner->GetSym();
    if (m_token != token)
        Fail(what);
}

void cParser::Parse(const std::string &source, cDOM_Document *doc, int mode) {
    delete m_scanner;
    m_scanner = nullptr;
    m_scanner = new cScanner(source, mode);

    m_token = m_scanner->GetSym();
    if (m_token == Less) {
        Expect(Question, "Versioninfo required!");
        Expect(Identifier, "Versioninfo required!");
        if (m_scanner->GetText() != "xml")
            Fail("Versioninfo required!");
        // The rest of the declaration is passed over up to its ">".  Input
        // that ends there, or a token given back without progress, stops.
        do {
            m_token = m_scanner->GetSym();
            if (m_token == End || m_scanner->Repeated())
                Fail("Greater expected!");
        } while (m_token != Greater);
    }
    doc->SetDeclaration(kXmlDeclaration);

    m_token = m_scanner->GetSym();
    if (m_token == Less) {
        m_token = m_scanner->GetSym();
        cDOM_Node *root = new cDOM_Node();
        doc->SetRoot(root);
        ParseElement(root);
    }
}

void cParser::ParseElement(cDOM_Node *node) {
    if (m_token != Identifier)
        Fail("Identifier expected!");
    if (m_scanner->GetText().empty())
        Fail("Not empty string expected!");
    node->SetName(m_scanner->GetText());

    m_token = m_scanner->GetSym();
    while (m_token == Identifier) {
        std::string name = m_scanner->GetText();
        Expect(Equal, "Equal expected!");
        Expect(Data, "String expected!");
        node->CreateNodeAttribute(name, m_scanner->GetText());
        m_token = m_scanner->GetSym();
    }

    if (m_token == Slash) {
        Expect(Greater, "Greater expected!");
        return;
    }
    if (m_token != Greater)
        Fail("Greater expected!");

    m_token = m_scanner->GetSym();
    if (m_token == Less) {
        m_token = m_scanner->GetSym();
        do {
            // A child is linked only once it and the "<" after it were read;
            // a child that fails is freed.
            cDOM_Node *child = new cDOM_Node();
            try {
                ParseElement(child);
                Expect(Less, "Less expected!");
                node->LinkNode(child);
            } catch (...) {
                delete child;
                throw;
            }
            m_token = m_scanner->GetSym();
        } while (m_token != Slash);
    } else if (m_token == Data) {
        node->SetText(m_scanner->GetText());
        Expect(Less, "Less expected!");
        Expect(Slash, "Slash expected!");
    } else {
        Fail("New element or data expected!");
    }

    m_token = m_scanner->GetSym();
    if (m_token != Identifier)
        Fail("Identifier expected!");
    if (m_scanner->GetText() != node->GetName())
        throw cTextException("%s - Element closing \"%s\" expected found \"%s\"!",
                             m_scanner->GetPos().c_str(), node->GetName().c_str(),
                             m_scanner->GetText().c_str());
    Expect(Greater, "Greater expected!");
}

} // namespace TolbeInternal

namespace Tolbe {

bool cXML_Utility::Parse(const std::string &path, bool) {
    return ParseSource(path, 0);
}

bool cXML_Utility::ParseString(const std::string &text, bool) {
    return ParseSource(text, 1);
}

bool cXML_Utility::ParseSource(const std::string &source, int mode) {
    if (!m_pData || m_pData->mode != 0)
        return false;
    if (m_pData->view) {
        CleanUp();
        m_pData = new cXML_UtilityData(0);
    }
    TolbeInternal::cDOM_Document *document = new TolbeInternal::cDOM_Document();
    AttachDocument(document);

    TolbeInternal::cParser parser;
    parser.Parse(source, document, mode);
    if (!document->GetRoot())
        throw cTextException("cXML_Utility::Parse(): File is empty!");
    m_pData->current = document->GetRoot();
    return true;
}

} // namespace Tolbe
