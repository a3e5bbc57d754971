// Deduplication parameters, agent statistics, server time, the raw
// verifier update, the node query, the scheduler ping, NewClientSession,
// the client-information reply and the management-class setting.
#include "verbs/session_service_verbs.h"

#include <cstring>

#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_object.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_services.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_table.h"

// Each exchange is built in the buffer sessGetBufferP hands out and read in place from the pointer
// sessRecvVerb returns. Several requests and answers are separate functions the caller pairs in
// order: cuSendDedupParmsQry before cuGetDedupParmsQryResp, cuGetStats before cuGetStatsRespVerb,
// cuSendQryNodes before repeated calls of cuGetQryNodesResp. cuGetServerTime and cuSendVerUpdVerb
// run their whole exchange in one call. Field readers throw an int code, which the function that
// called them catches and turns into its return code. Deduplication parameters end up in session
// attributes; the other answers go to the caller's variables.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Without this server capability the deduplication query is refused before anything is sent.
constexpr uint8_t SCAP_62 = 46;
constexpr uint8_t SCAP_TIERED = 48;
// The value of attribute 26 at which sendClientInfo puts the password into its reply.
constexpr uint16_t COMM_INPROCESS = 5;

// Cuts the text to size - 1 bytes and terminates it; a null source gives an empty string. With
// size 8 and ten characters, n is 7 and dst[7] becomes the terminator. The size must be at least
// 1, or size - 1 wraps around.
void textCopy(char *dst, const char *src, size_t size) {
    size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    memcpy(dst, src != nullptr ? src : "", n);
    dst[n] = '\0';
}

// The copy goes through memcpy because the record is a plain byte array with no promise of
// uint32_t alignment.
void putU32(uint8_t *p, uint32_t x) {
    memcpy(p, &x, sizeof x); // host order: the record stays in this process
}

} // namespace

// ---- Deduplication parameters ------------------------------------------------------------

int cuSendDedupParmsQry(Sess_o *session) {
    uint8_t *verb = session->sessGetBufferP();
    // One code stands for two causes, so a caller cannot tell a missing buffer from a server
    // without the capability.
    if (verb == nullptr || !session->sessTestFuncMap(SCAP_62))
        return CU_RC_NO_BUFFER;
    memset(verb, 0, DEDUP_QRY_LENGTH);
    // The form asked for follows the server: 2 with capability 48, otherwise 1. The answer carries
    // its own version at the same offset, and the reader goes by that one.
    verb[12] = session->sessTestFuncMap(SCAP_TIERED) ? 2 : 1;
    SetTwo(verb + 13, DEDUP_QRY_LENGTH);
    cuSetVerbHeader(verb, vc::DedupParmsQry, DEDUP_QRY_LENGTH);
    cuTraceSentVerb(verb);
    return session->sessSendVerb(verb);
}

// Reads every field into locals before it sets the first attribute. A field read that throws
// therefore leaves attributes 96 to 110 as they were, not half replaced.
int cuGetDedupParmsQryResp(Sess_o *session) {
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_SESSION, "cuGetDedupParmsQryResp(): Received %d from sessRecvVerb\n", rc);
        return rc;
    }
    // Any other verb is out of sequence; its bytes are not taken as
    // parameters.
    if (cuGetVerbCode(verb) != vc::DedupParmsQryResp) {
        TRACE(TR_SESSION, "cuGetDedupParmsQryResp(): Out of sequence verb received: %#x\n",
              cuGetVerbCode(verb));
        return CU_RC_PROTOCOL;
    }
    try {
        uint8_t version = cuGetU8(verb, 12);
        // A 64-bit field is read as two words given by their offsets, here 17 and 21; the next
        // field then starts at 25.
        uint64_t rabin = cuGetU64(verb, 17, 21);
        uint32_t minChunk = cuGetU32(verb, 29), maxChunk = cuGetU32(verb, 33);
        uint64_t maxTxn = cuGetU64(verb, 37, 41);
        uint32_t minFile = cuGetU32(verb, 25);
        uint8_t dist = cuGetU8(verb, 15), hash = cuGetU8(verb, 16);
        // Tiers 2 and 3 start as copies of the first tier with the default thresholds, so an
        // answer of version 1 still fills attributes 103 to 110 with usable values.
        uint64_t rabin2 = rabin, rabin3 = rabin;
        uint32_t size2 = DEDUP_TIER_SIZE_DEFAULT, size3 = DEDUP_TIER_SIZE_DEFAULT;
        uint32_t min2 = minChunk, max2 = maxChunk, min3 = minChunk, max3 = maxChunk;
        // From version 2 on, each further tier takes 20 bytes: size, a 64-bit value, minimum and
        // maximum. Tier 2 runs from 45 to 64 and tier 3 from 65 to 84, which ends at
        // DEDUP_QRY_RESP_VAR (85).
        if (version >= 2) {
            size2 = cuGetU32(verb, 45);
            rabin2 = cuGetU64(verb, 49, 53);
            min2 = cuGetU32(verb, 57);
            max2 = cuGetU32(verb, 61);
            size3 = cuGetU32(verb, 65);
            rabin3 = cuGetU64(verb, 69, 73);
            min3 = cuGetU32(verb, 77);
            max3 = cuGetU32(verb, 81);
        }
        // Attribute numbers do not follow the order in the verb: 98 comes from offset 17, 99 from
        // 25 and 102 from 37.
        session->sessSetUint8(96, dist);
        session->sessSetUint8(97, hash);
        session->sessSetUint64(98, rabin);
        session->sessSetUint32(99, minFile);
        session->sessSetUint32(100, minChunk);
        session->sessSetUint32(101, maxChunk);
        session->sessSetUint64(102, maxTxn);
        session->sessSetUint64(103, rabin2);
        session->sessSetUint32(104, size2);
        session->sessSetUint32(105, min2);
        session->sessSetUint32(106, max2);
        session->sessSetUint64(107, rabin3);
        session->sessSetUint32(108, size3);
        session->sessSetUint32(109, min3);
        session->sessSetUint32(110, max3);
    } catch (int caught) {
        TRACE(TR_SESSION, "cuGetDedupParmsQryResp(): Caught %d\n", caught);
        return caught;
    }
    // This must follow the block above, because it replaces the server's value in attribute 102.
    // The product is formed in 64 bits: a setting of 5000 gives 5,120,000,000, which would not fit
    // in 32. A setting of 0 keeps the server's value.
    if (TEST_MAXCLIENTDEDUPOBJSIZE.set && TEST_MAXCLIENTDEDUPOBJSIZE.number != 0)
        session->sessSetUint64(
            102, static_cast<uint64_t>(static_cast<uint32_t>(TEST_MAXCLIENTDEDUPOBJSIZE.number)) *
                     1024000u);
    return 0;
}

// ---- Agent statistics --------------------------------------------------------------------

int cuGetStats(Sess_o *session) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    // Clears 81 bytes although 33 are sent, so bytes 13 to 32 of the request go out as 0.
    memset(verb, 0, GET_STATS_RESP_VAR);
    verb[12] = 1;
    cuSetVerbHeader(verb, vc::GetStats, GET_STATS_LENGTH);
    cuTraceSentVerb(verb);
    return session->sessSendVerb(verb);
}

// The four output pointers must not be null. They are written after all four counters have been
// read, so a read that throws leaves them untouched.
int cuGetStatsRespVerb(Sess_o *session, uint64_t *bytesSent, uint64_t *bytesRecv,
                       uint64_t *dataBytesSent, uint64_t *dataBytesRecv) {
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    if (cuGetVerbCode(verb) != vc::GetStatsResp)
        return CU_RC_PROTOCOL;
    try {
        uint64_t v[4];
        // The counters lie 8 bytes apart: i = 0 reads the words at 13 and 17, i = 3 those at 37
        // and 41.
        for (int i = 0; i < 4; ++i)
            v[i] = cuGetU64(verb, 13 + 8 * i, 17 + 8 * i);
        *bytesSent = v[0];
        *bytesRecv = v[1];
        *dataBytesSent = v[2];
        *dataBytesRecv = v[3];
    } catch (int caught) {
        return caught;
    }
    return 0;
}

// ---- Server time -------------------------------------------------------------------------

int cuGetServerTime(Sess_o *session, nfDate *serverDate, nfDate *gmtDate) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    cuSetVerbHeader(verb, vc::TimeQry, TIME_QRY_LENGTH);
    cuTraceSentVerb(verb);
    int rc = session->sessSendVerb(verb);
    if (rc != 0)
        return rc;
    // From here on verb points at the received verb, no longer at the request.
    if ((rc = session->sessRecvVerb(&verb)) != 0)
        return rc;
    // The length test has to precede the copies, which check nothing: the dates lie at 4 and 11,
    // and the second ends at 18, the required length.
    if (cuGetVerbCode(verb) != vc::TimeQryResp || cuGetVerbLength(verb) < TIME_QRY_RESP_LENGTH)
        return CU_RC_PROTOCOL;
    nfDate server, gmt;
    // Both dates go into locals first, so the trace below can print them even when the caller
    // passed null for one.
    memcpy(&server, verb + 4, sizeof server);
    memcpy(&gmt, verb + 11, sizeof gmt);
    if (serverDate != nullptr)
        *serverDate = server;
    if (gmtDate != nullptr)
        *gmtDate = gmt;
    if (TR_VERBINFO) {
        char d1[DATE_TEXT_SIZE], t1[DATE_TEXT_SIZE], d2[DATE_TEXT_SIZE], t2[DATE_TEXT_SIZE];
        dateFmt(&server, d1, t1);
        dateFmt(&gmt, d2, t2);
        trPrintf(trSrcFile, __LINE__, "cuTimeQryResp:\nserverDate: %s %s\n gmtDate %s %s\n", d1, t1,
                 d2, t2);
    }
    return 0;
}

// ---- Verifier update ---------------------------------------------------------------------

int cuSendVerUpdVerb(Sess_o *session, const uint8_t *oldVerifier, uint32_t oldLength,
                     const uint8_t *newVerifier, uint32_t newLength) {
    int rc = cuBeginTxn(session);
    if (rc != 0)
        return rc;
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    cuVerbBuild_t b;
    cuBuildBegin(&b, verb, VER_UPD_VAR, SESS_VERB_BUFFER_SIZE);
    // A null verifier is sent as a field of length 0, whatever length came with it. The two field
    // descriptors sit at 4 and 8, ahead of the variable part at 12.
    rc = cuBuildAddBin(&b, 4, oldVerifier, oldVerifier != nullptr ? oldLength : 0);
    if (rc == 0)
        rc = cuBuildAddBin(&b, 8, newVerifier, newVerifier != nullptr ? newLength : 0);
    if (rc != 0)
        return rc;
    if (cuBuildEnd(&b, vc::VerUpd) == 0)
        return CU_RC_TOO_BIG;
    // One masked range hides both verifiers, starting where the variable part begins. With lengths
    // 20 and 24 it covers bytes 12 to 55 of the trace.
    cuTraceSentVerb(verb, VER_UPD_VAR, oldLength + newLength);
    rc = session->sessSendVerb(verb);
    if (rc != 0) {
        if (TR_SESSION)
            trNlsPrintf(trSrcFile, __LINE__, 20413, "cuSendVerUpdVerb", rc, "VerUpd");
        return rc;
    }
    uint8_t vote = VOTE_COMMIT;
    uint16_t reason = 0;
    // rc tells whether the exchange worked and vote what the server decided, so both are looked
    // at. With rc 0, an abort vote and reason 0, the result is CU_RC_PROTOCOL.
    rc = cuEndTxn(session, &vote, &reason);
    // An abort is never a success, whatever reason comes with it.
    if (rc == 0 && vote == VOTE_ABORT)
        return reason != 0 ? reason : CU_RC_PROTOCOL;
    return rc;
}

// ---- Node query --------------------------------------------------------------------------

int cuSendQryNodes(Sess_o *session, const char *nodeName, uint8_t nodeType) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_NO_BUFFER;
    // The name is upper-cased and encoded in this local copy, so the caller's text stays
    // unchanged. Without a nodeName the field is sent empty.
    char name[SESS_TEXT_SIZE] = "";
    if (nodeName != nullptr) {
        textCopy(name, nodeName, sizeof name);
        StrUpper7Bit(name);
    }
    cuVerbBuild_t b;
    cuBuildBegin(&b, verb, QRY_NODES_VAR, SESS_VERB_BUFFER_SIZE);
    // The answer must carry the same value 1 at this offset, or cuGetQryNodesResp rejects it.
    SetTwo(verb + 12, 1);
    int rc = cuBuildAddText(&b, 14, KIND_PLAIN, ENC_PLAIN, name, session, cuGetClientType(session));
    if (rc != 0)
        return rc;
    verb[18] = nodeType;
    cuBuildEnd(&b, vc::QryNodes);
    cuTraceSentVerb(verb);
    return session->sessSendVerb(verb);
}

// Takes one verb per call, so the caller repeats it while it returns 0. An extraction that throws
// midway leaves the outputs written before it changed; they count only with a result of 0.
int cuGetQryNodesResp(Sess_o *session, char *nodeName, uint8_t *nodeType, char *platform,
                      char *policyDomain, uint32_t *daysSinceAccess, uint32_t *daysSincePassword,
                      int *locked) {
    static const char fn[] = "cuGetQryNodesResp";
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0) {
        TRACE(TR_SESSION, "%s(): Received %d from sessRecvVerb\n", fn, rc);
        return rc;
    }
    uint32_t code = cuGetVerbCode(verb);
    // Six bytes are needed because the vote is at 4 and the reason at 5. A shorter EndTxn falls
    // through to the next branch and ends as CU_RC_BAD_LENGTH.
    if (code == vc::EndTxn && cuGetVerbLength(verb) >= 6) {
        if (verb[4] != VOTE_ABORT)
            rc = CU_RC_END_OF_LIST;
        else {
            // The server's reason is passed on as the return code; reason 2 gets a trace line of
            // its own but is returned like the others.
            rc = verb[5];
            if (rc == 2)
                TRACE(TR_VERBINFO, "%s(): Server returned NO_MATCH.\n", fn);
        }
    } else if (code != vc::QryNodesResp || cuGetVerbLength(verb) < 14 || GetTwo(verb + 12) != 1) {
        // The condition tests the length before the version, so offset 12 is not read in a verb
        // shorter than 14 bytes.
        rc = CU_RC_BAD_LENGTH;
    } else {
        try {
            // The fixed length of 68 goes into this check before the direct reads at 18, 27, 31
            // and 35, which test nothing themselves.
            cuCheckVerbCode(verb, vc::QryNodesResp, QRY_NODES_RESP_VAR);
            uint8_t *var = verb + QRY_NODES_RESP_VAR;
            cliType_t type = cuGetClientType(session);
            cuExtractVchar(KIND_PLAIN, verb, verb + 14, var, nodeName, SESS_TEXT_SIZE, session, 0,
                           type, "nodeName");
            *nodeType = verb[18];
            cuExtractVchar(KIND_PLAIN, verb, verb + 19, var, platform, 17, session, 0, type,
                           "platform");
            cuExtractVchar(KIND_PLAIN, verb, verb + 23, var, policyDomain, 31, session, 0, type,
                           "policyDomain");
            *daysSinceAccess = GetFour(verb + 27);
            *daysSincePassword = GetFour(verb + 31);
            *locked = verb[35] == 1;
        } catch (int caught) {
            TRACE(TR_SESSION, "%s(): Caught %d\n", fn, caught);
            rc = caught;
        }
    }
    TRACE(TR_SESSION, "%s(): Exiting with rc = %d\n", fn, rc);
    return rc;
}

// ---- Server-initiated sessions -----------------------------------------------------------

int cuProcessSchedPing(Sess_o *session, uint8_t *verb) {
    static const char fn[] = "cuProcessSchedPing";
    if (verb == nullptr) {
        TRACE(TR_SCHED, "%s(): The verb parameter is NULL! Exiting, rc = %d\n", fn,
              CU_RC_SCHED_PING);
        return CU_RC_SCHED_PING;
    }
    char name[SESS_TEXT_SIZE];
    try {
        cuCheckVerbCode(verb, vc::CSSchedPing, SCHED_PING_VAR);
        cuExtractVchar(KIND_PLAIN, verb, verb + 4, verb + SCHED_PING_VAR, name, sizeof name,
                       session, 0, cuGetClientType(session), "nodeName");
    } catch (int caught) {
        // The caught code appears in the trace alone; the caller gets 307, as it does for a null
        // verb or a wrong name.
        TRACE(TR_SCHED, "%s(): Caught %d\n", fn, caught);
        return CU_RC_SCHED_PING;
    }
    // Node names are compared upper-cased, as they are sent and stored.
    char expected[SESS_TEXT_SIZE];
    // Attribute 73 decides which name must match: attribute 75 when it is set, attribute 5
    // otherwise. A null attribute is copied as an empty string, so strcmp never sees a null
    // pointer.
    textCopy(expected,
             session->sessGetBool(73) ? session->sessGetString(75) : session->sessGetString(5),
             sizeof expected);
    StrUpper7Bit(expected);
    StrUpper7Bit(name);
    if (strcmp(name, expected) != 0) {
        TRACE(TR_SCHED, "%s(): The node name doesn't match\n", fn);
        return CU_RC_SCHED_PING;
    }
    return 0;
}

// Checks the verb code alone and reads no field of the verb.
int cuGetNewClientSession(Sess_o *session) {
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    return cuGetVerbCode(verb) == vc::NewClientSession ? 0 : CU_RC_PROTOCOL;
}

// ---- Client information ------------------------------------------------------------------

void cuBuildLanFreeOptions(Sess_o *session, uint8_t *record) {
    // Clearing the whole record matters because sendClientInfo passes an uninitialised local array
    // and sends all of it; gaps and the tails of short texts would otherwise carry stray bytes.
    memset(record, 0, LAN_FREE_OPTIONS_SIZE);
    putU32(record + lfo::needAgent, static_cast<uint32_t>(session->sessGetBool(24)));
    clientOptions *o = session->options;
    cliType_t type = cuGetClientType(session);
    // Written before the null test because it does not need the session's own options;
    // cuGetClientType falls back to the global ones.
    putU32(record + lfo::clientType, static_cast<uint32_t>(type));
    // The three address slots (server name, password-file information, node
    // name) stay 0: a 32-bit slot cannot hold an address of this process.
    if (o == nullptr)
        return;
    // The size given for each text must not exceed the distance to the next slot. For example,
    // passwordDir at 4 with 1024 bytes ends at 1028, where baseDir begins, and language at 2121
    // with 1025 ends at 3146.
    auto text = [&](uint32_t at, const char *src, size_t size) {
        textCopy(reinterpret_cast<char *>(record + at), src, size);
    };
    text(lfo::passwordDir, o->passworddir, 1024);
    text(lfo::baseDir, o->dsDir, 1024);
    text(lfo::serverName, o->servername, 65);
    text(lfo::language, o->language, 1025);
    text(lfo::errorLogName, o->errorlogname, 1280);
    putU32(record + lfo::tcpPort, static_cast<uint32_t>(o->tcpport));
    putU32(record + lfo::tcpClientPort, static_cast<uint32_t>(o->tcpclientport));
    putU32(record + lfo::tcpWindowSize, static_cast<uint32_t>(o->tcpwindowsize));
    putU32(record + lfo::tcpDebug, static_cast<uint32_t>(o->tcpdebug));
    putU32(record + lfo::tcpNoDelay, static_cast<uint32_t>(o->tcpnodelay));
    putU32(record + lfo::tcpBuffSize, static_cast<uint32_t>(o->tcpbuffsize));
    text(lfo::icssName, o->icssname, 8);
    text(lfo::tcpServerAddress, o->tcpserveraddress, 65);
    text(lfo::tcpClientAddress, o->tcpclientaddress, 65);
    putU32(record + lfo::commMethod, static_cast<uint32_t>(o->commmethod));
    putU32(record + lfo::enableLanFree, static_cast<uint32_t>(o->enablelanfree));
    putU32(record + lfo::lanFreeCommMethod, static_cast<uint32_t>(o->lanfreecommmethod));
    putU32(record + lfo::lanFreeTcpPort, static_cast<uint32_t>(o->lanfreetcpport));
    text(lfo::lanFreeTcpServerAddress, o->lanfreetcpserveraddress, 65);
    putU32(record + lfo::lanFreeShmPort, static_cast<uint32_t>(o->lanfreeshmport));
}

// Called while another answer is awaited: cuIdentifyResp and cuGetSignOnAuthEx use it when
// GetClientInfo arrives first, then go back to receiving.
int sendClientInfo(Sess_o *session) {
    uint8_t record[LAN_FREE_OPTIONS_SIZE];
    cuBuildLanFreeOptions(session, record);
    char verifier[SESS_TEXT_SIZE] = "";
    // Only a virtual server of this very process may see the password.
    if (session->sessGetUint16(26) == COMM_INPROCESS)
        textCopy(verifier, session->password, sizeof verifier);
    else
        TRACE(TR_SESSION, "sendClientInfo: not the in-process method, no verifier sent\n");
    int rc = cuSendGetClientInfoResp(session, verifier, record);
    // The local password copy is wiped whether or not the send worked. explicit_bzero is used
    // because a plain memset of a variable about to go out of scope may be optimised away.
    explicit_bzero(verifier, sizeof verifier);
    return rc;
}

int cuSendGetClientInfoResp(Sess_o *session, const char *verifier, const uint8_t *record) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_PROTOCOL;
    char work[SESS_TEXT_SIZE] = "";
    // The field layer encodes text in place, so it gets a copy and not the caller's const
    // verifier.
    textCopy(work, verifier, sizeof work);
    cuVerbBuild_t b;
    cuBuildBegin(&b, verb, CLIENT_INFO_RESP_VAR, SESS_VERB_BUFFER_SIZE);
    // Has to stay ahead of the field writes below: it clears bytes 0 to 100, which is the fixed
    // part of 37 bytes and the start of the variable part.
    memset(verb, 0, 101);
    verb[12] = 2;
    int rc = cuBuildAddText(&b, 13, KIND_PLAIN, ENC_PLAIN, work, session, cuGetClientType(session));
    // Wiped before rc is examined, so the error return leaves no password copy behind either.
    explicit_bzero(work, sizeof work);
    if (rc == 0)
        rc = cuBuildAddBin(&b, 17, record, LAN_FREE_OPTIONS_SIZE);
    if (rc != 0)
        return rc;
    cuBuildEnd(&b, vc::GetClientInfoResp);
    // The verifier is added first and so starts the variable part. Its mask length is read back
    // from the descriptor (offset 15), because encoding may have changed it.
    cuTraceSentVerb(verb, CLIENT_INFO_RESP_VAR, GetTwo(verb + 15));
    rc = session->sessSendVerb(verb);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION,
                     "cuSendGetClientInfoResp: Received rc: %d trying to send GetClientInfoResp "
                     "verb\n",
                     rc);
    TRACE(TR_VERBINFO, "cuSendGetClientInfoResp: Sent a GetClientInfoResp verb\n");
    return rc;
}

// ---- Management-class setting ------------------------------------------------------------

int cuSendVsTxnMcSetting(Sess_o *session, uint32_t mgmtClass, uint32_t copyGroup, int isArchive) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_NO_BUFFER;
    memset(verb, 0, VS_TXN_MC_LENGTH);
    // The verb carries the copy group ahead of the management class, the reverse of the parameter
    // order.
    SetFour(verb + 12, copyGroup);
    SetFour(verb + 16, mgmtClass);
    // Any nonzero isArchive is sent as 1. Bytes 21 to 40 stay 0 from the memset.
    verb[20] = isArchive ? 1 : 0;
    cuSetVerbHeader(verb, vc::VsTxnMcSetting, VS_TXN_MC_LENGTH);
    TRACE(TR_VERBINFO, "Sending VsTxnMcSetting verb: mcNum = %d, cgNum = %d isArchiveTxn = %s\n",
          mgmtClass, copyGroup, isArchive ? "bTrue" : "bFalse");
    cuTraceSentVerb(verb);
    int rc = session->sessSendVerb(verb);
    if (rc != 0)
        trLogDiagMsg(trSrcFile, __LINE__, TR_SESSION,
                     "Error sending VsTxnMcSetting verb: rc = %d\n", rc);
    return rc;
}
