// The XML writer.  Its output is the exact file form of the system's XML
// files, and the reader takes it back: the declaration line, then one element
// per line start, no indentation, every line ended by a single line feed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/xml_utility.h"

namespace TolbeInternal {

void FindAndRepleace(std::string &text, const std::string &find, const std::string &replace) {
    if (find.empty())
        return;
    size_t pos = text.find(find);
    while (pos != std::string::npos) {
        text.replace(pos, find.size(), replace);
        pos = text.find(find, pos + replace.size());
    }
}

std::string TranscodeString(const std::string &text) {
    std::string result(text);
    FindAndRepleace(result, "&", "&amp;");
    FindAndRepleace(result, "<", "&lt;");
    FindAndRepleace(result, ">", "&gt;");
    FindAndRepleace(result, "\"", "&quot;");
    return result;
}

namespace {

// Line feeds and carriage returns are written as numeric references: the
// reader of a file takes it line by line and drops the line ends, so raw
// ones would be lost (or a carriage return before a line end taken for part
// of it).
void EscapeLineEnds(std::string &text) {
    FindAndRepleace(text, "\n", "&#10;");
    FindAndRepleace(text, "\r", "&#13;");
}

// Attribute values are escaped too, so that a value holding a quote, an
// ampersand or a less-than sign still reads back and stays well-formed XML.
std::string EscapeAttributeValue(const std::string &value) {
    std::string result(value);
    FindAndRepleace(result, "&", "&amp;");
    FindAndRepleace(result, "<", "&lt;");
    FindAndRepleace(result, "\"", "&quot;");
    EscapeLineEnds(result);
    return result;
}

// Element text whose first character would not start a data value when read
// back (a path's "/", "=", "?", "!", a blank, an apostrophe) has that character
// written as a numeric reference, so the text reads back as it was stored.
std::string EscapeElementText(const std::string &text) {
    std::string result = TranscodeString(text);
    EscapeLineEnds(result);
    if (!result.empty() && (result[0] == '\'' || !isNameOrDataChar(result[0])))
        result =
            "&#" + std::to_string(static_cast<unsigned char>(result[0])) + ";" + result.substr(1);
    return result;
}

void WriteElement(std::ostream &os, const cDOM_Node &node) {
    os << '<' << node.GetName();
    for (const auto &attribute : node.GetAttributes())
        os << ' ' << attribute.first << "=\"" << EscapeAttributeValue(attribute.second->GetValue())
           << '"';
    const cDOM_Node::ChildMap &children = node.GetChildren();
    if (children.empty() && node.GetText().empty()) {
        os << "/>\n";
        return;
    }
    os << '>';
    if (!children.empty()) {
        // An element with children does not write its own text.
        os << '\n';
        for (const auto &child : children)
            WriteElement(os, *child.second);
    } else {
        os << EscapeElementText(node.GetText());
    }
    os << "</" << node.GetName() << ">\n";
}

void WriteDocument(std::ostream &os, const cDOM_Document &document) {
    os << document.GetDeclaration() << '\n';
    WriteElement(os, *document.GetRoot());
}

// The mode a file created by open(2) with 0666 would get: the process umask
// is read from /proc, never changed (changing it would race other threads).
mode_t DefaultFileMode() {
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "Umask:") == 0) {
            mask = static_cast<mode_t>(strtoul(line.c_str() + 6, nullptr, 8));
            break;
        }
    }
    return 0666 & ~mask;
}

bool WriteAll(int fd, const std::string &data) {
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Writes data to path so that a crash leaves the old or the new file: a
// temporary in the same directory is written, synced and renamed over path.
// An existing file keeps its mode and owner.
bool ReplaceFile(const std::string &path, const std::string &data) {
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0)
        return false;

    struct stat old;
    bool ok;
    if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // Owner first: a change of owner may clear the set-id bits of the mode.
        if (old.st_uid != geteuid() || old.st_gid != getegid())
            (void)fchown(fd, old.st_uid, old.st_gid); // only root can; others keep theirs
        ok = fchmod(fd, old.st_mode & 07777) == 0;
    } else {
        ok = fchmod(fd, DefaultFileMode()) == 0;
    }
    ok = ok && WriteAll(fd, data) && fsync(fd) == 0;
    int savedErrno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = savedErrno;
        return false;
    }

    // Make the rename itself durable.
    std::string dir = path.substr(
        0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (dir.empty())
        dir = ".";
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)fsync(dirFd);
        close(dirFd);
    }
    return true;
}

} // namespace

} // namespace TolbeInternal

namespace Tolbe {

const TolbeInternal::cDOM_Document &cXML_Utility::DocumentToSave(const char *operation) const {
    if (!m_pData)
        throw cTextException("cXML_Utility::%s(): cannot save an empty class!", operation);
    if (!m_pData->document || !m_pData->document->GetRoot())
        throw cTextException("cXML_Utility::%s(): no document to save!", operation);
    return *m_pData->document;
}

bool cXML_Utility::SaveToFile(const std::string &path, unsigned) {
    const TolbeInternal::cDOM_Document &document = DocumentToSave("SaveToFile");
    zimostringstream os;
    TolbeInternal::WriteDocument(os, document);
    return TolbeInternal::ReplaceFile(path, os.str());
}

std::string &cXML_Utility::SaveToString(std::string &out) {
    const TolbeInternal::cDOM_Document &document = DocumentToSave("SaveToString");
    zimostringstream os;
    TolbeInternal::WriteDocument(os, document);
    out = os.str();
    return out;
}

std::ostream &cXML_Utility::SaveToStream(std::ostream &os) {
    const TolbeInternal::cDOM_Document &document = DocumentToSave("SaveToStream");
    TolbeInternal::WriteDocument(os, document);
    return os;
}

} // namespace Tolbe
