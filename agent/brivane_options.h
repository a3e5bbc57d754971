// The agent's own option file "brivane.opt" (XML), read once at start-up
// before the process detaches.  Elements sit in the section Options under
// the root (or directly under the root when there is no Options), the trace
// and process switches in its subsection Traceing:
//
//   <BRIVANE><Options>
//     <PortNumber>1555</PortNumber> <AgentTimeOut>2000</AgentTimeOut>
//     <SessionTimeOut>3600</SessionTimeOut> <GuiOptionsFile/>
//     <EnableDistributedMigrate>false</EnableDistributedMigrate>
//     <SessionKey>57005</SessionKey>              no-session marker
//     <PlainHttp>false</PlainHttp>                HTTP on 127.0.0.1 only
//     <TlsCertificateFile>brivane.crt</TlsCertificateFile>
//     <TlsKeyFile>brivane.key</TlsKeyFile>        mode 0600, owned by root
//     <TlsClientCaFile/>     when set, every client presents a certificate
//                            this CA signed (checked in the handshake)
//     <Traceing><TraceFile/><TraceFlags><Flag>SM</Flag></TraceFlags>
//       <DebugStop>false</DebugStop> <NoDetach>false</NoDetach></Traceing>
//   </Options></BRIVANE>
//
// Numbers are read as a stream reads a decimal int (the default when none
// can be read); flags are "true" or "1", "false" or "0" (an absent element
// is false), anything else makes the file invalid.  A file name without a
// slash is taken from the installation directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the agent looks for its files unless VUD_DIR names another place.
#define BRIVANE_DEFAULT_INSTALL_DIR "/opt/velmar/zim/client/hsm/bin/"
// The session key a client sends to open a session and the agent answers
// when one was closed.
constexpr int64_t BRIVANE_NO_SESSION_KEY = 57005;

class cBrivaneOptions {
public:
    cBrivaneOptions();

    // Reads installDir + name; raises cTextException with the parser's text
    // (or the text of a value that is not allowed) and applies nothing then.
    void ReadOptionFile(const std::string &name);
    void TRACE_BrivaneOptions() const;

    // A file of the installation directory when name has no slash.
    std::string InstallPath(const std::string &name) const;

    int32_t PortNumber;
    int32_t AgentTimeOut;   // milliseconds
    int32_t SessionTimeOut; // seconds
    std::string GuiOptionsFile;
    std::string TraceFile;
    std::vector<std::string> TraceFlags;
    bool DebugStop;
    bool NoDetach;
    bool EnableDistributedMigrate;
    std::string InstallDir;

    int64_t SessionKey;
    bool PlainHttp;
    std::string TlsCertificateFile;
    std::string TlsKeyFile;
    std::string TlsClientCaFile; // empty: no client certificate asked for
};
