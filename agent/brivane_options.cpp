// The agent's option file.
#include "agent/brivane_options.h"

#include <cstdlib>

#include "foundation/text_exception.h"
#include "foundation/xml_utility.h"
#include "messages/trace.h"
#include "foundation/environment.h"

// Fills an options object from the agent's XML option file, on top of the defaults the constructor
// has set. Values are read into local variables first and reach the fields only after the last one
// that can be refused, so a failed read leaves the object unchanged. An unreadable number falls
// back to its default, while an unknown flag word raises cTextException. File names are stored as
// written; InstallPath adds the directory when a caller asks for the full path.
static const char trSrcFile[] = __FILE_NAME__;

cBrivaneOptions::cBrivaneOptions()
    : PortNumber(1555), AgentTimeOut(2000), SessionTimeOut(3600), DebugStop(false), NoDetach(false),
      EnableDistributedMigrate(false), SessionKey(BRIVANE_NO_SESSION_KEY), PlainHttp(false),
      TlsCertificateFile("brivane.crt"), TlsKeyFile("brivane.key") {
    // A null answer selects the built-in directory. An empty VUD_DIR stays empty and gets no
    // slash, so names remain relative to the working directory instead of moving to the root.
    const char *dir = euGetEnv("VUD_DIR");
    InstallDir = dir ? dir : BRIVANE_DEFAULT_INSTALL_DIR;
    if (!InstallDir.empty() && InstallDir.back() != '/')
        InstallDir += '/';
}

std::string cBrivaneOptions::InstallPath(const std::string &name) const {
    // A slash anywhere counts, not only a leading one: "tls/a.crt" comes back unchanged and is
    // then relative to the working directory, while "a.crt" is placed under InstallDir.
    if (name.find('/') != std::string::npos)
        return name;
    return InstallDir + name;
}

namespace {

// The first whitespace-separated word of the cursor element's text.
bool readWord(const Tolbe::cXML_Utility &doc, std::string &out) {
    std::string text;
    doc.ReadNodeData(text, std::string());
    const char *blanks = " \t\r\n";
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        out.clear();
        return false;
    }
    size_t end = text.find_first_of(blanks, begin);
    // Text after the first word is dropped: " SM IO" has begin 1 and end 3 and gives "SM".
    out = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    return true;
}

void readWords(Tolbe::cXML_Utility &doc, const std::string &listName, std::vector<std::string> &out,
               const std::string &itemName) {
    // An absent list leaves out as it was. The early return also skips DeactivateNode, so only an
    // activation that succeeded is undone.
    if (!doc.ActivateNode(listName))
        return;
    for (Tolbe::cXMLiterator it(doc, itemName); !it.end(); ++it) {
        Tolbe::cXML_Utility item = *it;
        std::string word;
        // Items that are empty or hold only blanks are left out of the list.
        if (readWord(item, word))
            out.push_back(word);
    }
    doc.DeactivateNode();
}

// A strict flag: absent is false; "true"/"1" and "false"/"0", blanks around
// them ignored; anything else is an error of the file.
bool readFlag(const Tolbe::cXML_Utility &doc, const std::string &name, const std::string &path) {
    std::string text;
    if (!doc.ReadNodeDataFrom(name, text, "false"))
        return false;
    const char *blanks = " \t\r\n";
    size_t begin = text.find_first_not_of(blanks);
    std::string word;
    // For " true " begin is 1 and the last non-blank is 4, so four characters are taken. Text of
    // blanks only leaves word empty, which ends in the exception below. The comparison is exact,
    // so "True" is refused too.
    if (begin != std::string::npos)
        word = text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
    if (word == "true" || word == "1")
        return true;
    if (word == "false" || word == "0")
        return false;
    throw cTextException("%s: %s must be true, false, 1 or 0, not \"%.64s\"!\n", path.c_str(),
                         name.c_str(), word.c_str());
}

// A number as a stream reads a decimal int; the default otherwise.
template <typename T>
T readNumber(const Tolbe::cXML_Utility &doc, const std::string &name, T deflt) {
    T value = deflt;
    Tolbe::ReadNodeData(doc, name, value, deflt);
    return value;
}

} // namespace

void cBrivaneOptions::ReadOptionFile(const std::string &name) {
    // The directory is put in front without InstallPath, so a name with a slash is looked up below
    // InstallDir as well.
    std::string path = InstallDir + name;
    Tolbe::cXML_Utility doc(0);
    try {
        doc.Parse(path, false);
    } catch (const cTextException &e) {
        // The parser's text goes in as an argument, not as the format, so a percent sign in it is
        // harmless.
        throw cTextException("%s", e.what());
    }

    doc.ActivateNode("Options");
    // An absent element yields the default given here, not the field's present value; these
    // defaults repeat the constructor's and have to be changed together with them.
    int32_t port = readNumber<int32_t>(doc, "PortNumber", 1555);
    int32_t agentTimeOut = readNumber<int32_t>(doc, "AgentTimeOut", 2000);
    int32_t sessionTimeOut = readNumber<int32_t>(doc, "SessionTimeOut", 3600);
    int64_t sessionKey = readNumber<int64_t>(doc, "SessionKey", BRIVANE_NO_SESSION_KEY);
    std::string guiOptionsFile, certFile, keyFile, clientCaFile;
    doc.ReadNodeDataFrom("GuiOptionsFile", guiOptionsFile, "");
    doc.ReadNodeDataFrom("TlsCertificateFile", certFile, "brivane.crt");
    doc.ReadNodeDataFrom("TlsKeyFile", keyFile, "brivane.key");
    doc.ReadNodeDataFrom("TlsClientCaFile", clientCaFile, "");
    bool distributed = readFlag(doc, "EnableDistributedMigrate", path);
    bool plainHttp = readFlag(doc, "PlainHttp", path);

    doc.ActivateNode("Traceing");
    std::string traceFile;
    doc.ReadNodeDataFrom("TraceFile", traceFile, "");
    std::vector<std::string> flags;
    readWords(doc, "TraceFlags", flags, "Flag");
    bool debugStop = readFlag(doc, "DebugStop", path);
    bool noDetach = readFlag(doc, "NoDetach", path);
    doc.DeactivateNode();
    doc.DeactivateNode();

    // Only a file read whole is applied.
    PortNumber = port;
    AgentTimeOut = agentTimeOut;
    SessionTimeOut = sessionTimeOut;
    SessionKey = sessionKey;
    GuiOptionsFile = guiOptionsFile;
    TlsCertificateFile = certFile;
    TlsKeyFile = keyFile;
    TlsClientCaFile = clientCaFile;
    EnableDistributedMigrate = distributed;
    PlainHttp = plainHttp;
    TraceFile = traceFile;
    // The flags are appended, whereas the other fields are overwritten; flags already in the list
    // stay in front.
    TraceFlags.insert(TraceFlags.end(), flags.begin(), flags.end());
    DebugStop = debugStop;
    NoDetach = noDetach;
}

void cBrivaneOptions::TRACE_BrivaneOptions() const {
    TRACE(TR_SM,
          "\n                   PortNumber              = %d\n"
          "                   AgentTimeOut            = %d\n"
          "                   SessionTimeOut          = %d\n"
          "                   GuiOptionsFile          = \"%s\"\n",
          PortNumber, AgentTimeOut, SessionTimeOut, GuiOptionsFile.c_str());
    TRACE(TR_SM, "EnableDistributedMigrate = %d\n", EnableDistributedMigrate ? 1 : 0);
    TRACE(TR_SM, "Tracefile = \"%s\"\n", TraceFile.c_str());
    for (const std::string &flag : TraceFlags)
        TRACE(TR_SM, "Traceflag = \"%s\"\n", flag.c_str());
    TRACE(TR_SM,
          "PlainHttp = %d, TlsCertificateFile = \"%s\", TlsKeyFile = \"%s\", "
          "TlsClientCaFile = \"%s\"\n",
          PlainHttp ? 1 : 0, TlsCertificateFile.c_str(), TlsKeyFile.c_str(),
          TlsClientCaFile.c_str());
}
