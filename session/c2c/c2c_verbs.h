// The verbs that open, authenticate, keep alive, delimit and end a
// client-to-client session (the di verbs of the verb table): one builder
// ("pack") and one parser ("unpack") per verb.
//
// Builders write into the buffer they are given (the session's verb buffer)
// and send nothing; 113 for a null buffer or a text the verb cannot carry.
// Parsers take the received verb, check its code (113 for a null verb or
// another code, except the connection response, which answers 136 as its
// callers expect) and its fields (136 for a verb shorter than its fixed part
// or a field outside the verb), and fill their outputs only on success.
#pragma once

#include <cstdint>

#include "foundation/dates.h"
#include "session/c2c/c2c_fields.h"

// Verb codes of the session verbs.
constexpr uint32_t C2C_VERB_REQUEST_CONNECTION = 0x10200;
constexpr uint32_t C2C_VERB_REQUEST_CONNECTION_RESP = 0x10300;
constexpr uint32_t C2C_VERB_IDENTIFY = 0x10400;
constexpr uint32_t C2C_VERB_IDENTIFY_RESP = 0x10500;
constexpr uint32_t C2C_VERB_SIGNON = 0x10600;
constexpr uint32_t C2C_VERB_SIGNON_RESP = 0x10700;
constexpr uint32_t C2C_VERB_PING = 0x10A00;
constexpr uint32_t C2C_VERB_BEGIN_TXN = 0x10B00;
constexpr uint32_t C2C_VERB_END_TXN = 0x10C00;
constexpr uint32_t C2C_VERB_CONFIRM = 0x10D00;
constexpr uint32_t C2C_VERB_KILL_PROCESS = 0x10E00;
constexpr uint32_t C2C_VERB_DISCONNECT = 0x11B00;
constexpr uint32_t C2C_VERB_RESPONSE = 0x12000;
constexpr uint32_t C2C_VERB_SIGNON_AUTH_EX = 0x14000;
constexpr uint32_t C2C_VERB_AUTH_RESULT_EX = 0x14100;

// Lengths and variable-area offsets.
constexpr uint32_t C2C_SHORT_VERB_LENGTH = 30; // RequestConnection, Ping, BeginTxn, Disconnect
constexpr uint32_t C2C_CONNECTION_RESP_VAR = 36;
constexpr uint32_t C2C_IDENTIFY_VAR = 45;
constexpr uint32_t C2C_IDENTIFY_RESP_VAR = 208;
constexpr uint32_t C2C_SIGNON_VAR = 72;
constexpr uint32_t C2C_SIGNON_RESP_VAR = 46;
constexpr uint32_t C2C_END_TXN_LENGTH = 33;
constexpr uint32_t C2C_KILL_PROCESS_LENGTH = 32;
constexpr uint32_t C2C_RESPONSE_LENGTH = 32;
constexpr uint32_t C2C_SIGNON_AUTH_EX_VAR = 38;
constexpr uint32_t C2C_AUTH_RESULT_EX_VAR = 46;
// Room of the agent port that the acceptor daemon answers with.
constexpr unsigned C2C_AGENT_PORT_SIZE = 512;

// The agent's identity as its identify response gives it.
struct diIdentifyResp_t {
    uint16_t verbVersion;
    uint8_t version;
    nfDate serverDateTime;
    char serverName[65];
    char serverType[33];
    uint16_t serverVer, serverRel, serverLev, serverSubLev;
    char agentPlatformName[20];
    uint32_t agentPathMax, agentNameMax, agentVolNameMax, agentFSNameMax;
    uint8_t agentDirDelimiter, agentVolDelimiter, agentNDSDelimiter, agentServerDelimiter;
    uint32_t casePreserving, caseInsensitive, useDriveLetters, useFsName;
    uint8_t agentFuncMap[16];
    uint8_t funcMap[16];
    uint8_t anyMatchChar, exactMatchChar;
    uint16_t agentCharSet, serverCharSet;
    char owner[65];
    char machineName[133];
    uint32_t authentication; // 0: the agent does not authenticate
    uint16_t resultCode;     // 0: the agent accepts the client
    char win32ComputerName[65], win32UserName[65];
    uint32_t win32LocalSystemAcct, isClusterEnabled, bClusterDisksOnly, isWin2000;
    uint8_t isSupported[4];
    uint32_t isDotNET;
    uint8_t proxyState;
    uint32_t isLocalBackupset;
    char SAName[65], SAType[33];
    uint16_t SAVer, SARel, SALev, SASubLev;
    uint32_t isLanFreeMode;
    uint8_t agentBuild, agentMod;
};

// Builders.
int iccuPackConnectionRequest(uint8_t *buffer);
int iccuPackPing(uint8_t *buffer);
int iccuPackBeginTxn(uint8_t *buffer);
int iccuPackDisconnect(uint8_t *buffer);
int iccuPackIdentify(uint8_t *buffer, const char *localNodeName, const char *multiNodeName);
int iccuPackSignOn(uint8_t *buffer, const char *id);
int iccuPackSignOnAuthEx(uint8_t *buffer, const uint8_t *nodeMsg, uint16_t nodeLength,
                         const uint8_t *userMsg, uint16_t userLength);
// The low 16 bits of reason and abortCode travel.
int iccuPackEndTxn(uint8_t *buffer, uint8_t vote, int reason);
int iccuPackKillProcess(uint8_t *buffer, int abortCode);
int iccuPackResponse(uint8_t *buffer, short resp);

// Parsers.
// agentPort takes C2C_AGENT_PORT_SIZE bytes and is filled only when the
// result code is 0.  136 for another verb.
int iccuUnpackConnectionResp(const uint8_t *verb, short *resultCode, char *agentPort);
int iccuUnpackIdentifyResp(const uint8_t *verb, diIdentifyResp_t *resp);
// platform takes C2C_TEXT_OUT_SIZE bytes.
int iccuUnpackSignOnResp(const uint8_t *verb, char *platform, uint16_t *resultCode,
                         uint8_t *regMethod, uint8_t *compression, uint8_t *encryption,
                         uint8_t *archDel, uint8_t *backDel, uint8_t *disasterBackDel,
                         uint16_t *authorityLevel, int *isUnicode);
// The lengths are in-out: the buffers' capacities in, the messages' lengths
// out.  A message longer than its buffer is 136.
int iccuUnPackSignOnAuthEx(const uint8_t *verb, uint8_t *nodeMsg, uint16_t *nodeLength,
                           uint8_t *userMsg, uint16_t *userLength);
int iccuUnpackAuthResultEx(const uint8_t *verb, nfDate *lastAccessNode, nfDate *lastAccessUserid,
                           uint8_t *resultCodeNode, uint8_t *resultCodeUserid);
int iccuUnpackEndTxn(const uint8_t *verb, uint8_t *vote, int *reason);
