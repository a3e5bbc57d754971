// Open registration, object delete and retrieve, deduplicated chunks, the
// volume-information request and the drains of a stopped server stream.
#include "verbs/object_verbs.h"

#include <cstring>

#include "foundation/strings.h"
#include "messages/instrumentation.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "options/console_input.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Fills verbs in the session's buffer and sends them, and reads server verbs back when a stopped
// stream must be emptied. The senders work alike: take the buffer, write fixed fields at byte
// offsets, put variable data behind them, write the header with the final length, then send. Their
// result covers the send only, except in cuOpenReg, which brackets its verb in a transaction and
// also weighs the server's vote. The two flush functions instead loop on receiving, answering the
// verbs they recognise, until an end verb or a failure stops them.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int NO_BUFFER = -72;
constexpr int COMM_FAILURE = -50;
// cuFlushServer sends this as its vote; cuOpenReg treats the same value 2 in the server's vote as
// an abort.
constexpr uint8_t TXN_ABORT = 2;

const char *repositoryName(uint8_t repository) {
    switch (repository) {
    case REPOS_ALL:
        return "ALL";
    case REPOS_ARCHIVE:
        return "ARCHIVE";
    case REPOS_BACKUP:
        return "BACKUP";
    case REPOS_ANYMATCH:
        return "ANYMATCH";
    case REPOS_DISASTERBACKUP:
        return "DISASTERBACKUP";
    default:
        return "???";
    }
}

// Session attribute 43: a restore data stream is open.
int restoreStreamOpen(Sess_o *session) {
    return session->sessGetBool(43);
}

// The id list: each id as high word then low word.
int buildRetrieve(Sess_o *session, uint32_t code, uint32_t varArea, const uint64_t *ids,
                  uint16_t count, uint8_t repository, uint8_t mountWait, uint32_t token) {
    // Traced ahead of the checks, so a request refused below still shows up with its object count.
    TRACE(TR_VERBINFO, "%s: %u objects, repository %s, mount wait %s\n",
          code == vc::ObjRtrv ? "cuObjRtrv" : "cuObjRtrvEnhanced", count,
          repositoryName(repository), mountWait == MOUNT_WAIT ? "true" : "false");
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_INVALID_FIELD;
    // Computed in 32 bits so that an oversized list is seen before its length is narrowed to 16
    // bits: 65535 ids give 524280, which still fits.
    uint32_t listLength = 8u * count;
    uint32_t length = varArea + listLength;
    // Two limits apply. The list length must fit the 16-bit vchar length, which allows 8191 ids
    // (65528 bytes). A verb with a code below 0x100 must also keep its whole length within 16
    // bits, so ObjRtrv stops at 8190 ids: 10 + 65520 = 65530, while one more would make 65538. A
    // null list with a nonzero count gets the same code; a count of 0 passes and sends an empty
    // list.
    if (listLength > 0xFFFF || (code < 0x100 && length > 0xFFFF) || (count > 0 && ids == nullptr))
        return CU_RC_TOO_BIG;
    // Clears the fixed part only, which leaves the reserved bytes of the enhanced form zero; the
    // id loop overwrites everything behind it.
    memset(verb, 0, varArea);
    uint32_t listField;
    if (code == vc::ObjRtrv) {
        verb[4] = repository;
        verb[5] = mountWait;
        listField = 6;
    } else {
        SetTwo(verb + 12, 1);
        verb[14] = repository;
        verb[15] = mountWait;
        SetFour(verb + 16, token);
        listField = 20;
    }
    // With the enhanced form, id 0 has its high word at 40 and its low word at 44, and id 1 starts
    // at 48.
    for (uint16_t i = 0; i < count; i++)
        cuSetU64(verb, varArea + 8u * i, varArea + 8u * i + 4, ids[i]);
    // The offset in the vchar counts from the start of the variable area, hence 0 for the list
    // that begins there.
    cuSetVchar(verb, listField, nfVchar{0, static_cast<uint16_t>(listLength)});
    cuSetVerbHeader(verb, code, length);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    instrObj.beginCategory(instrDataVerb);
    int rc = session->sessSendVerb(verb);
    // Closed before the result is looked at, so a failed send does not leave the category open.
    instrObj.endCategory(instrDataVerb);
    if (rc != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20129,
                       code == vc::ObjRtrv ? "cuObjRtrv" : "cuObjRtrvEnhanced", rc);
    return rc;
}

} // namespace

// Lengths are checked before anything is copied, so a verifier of 64 bytes still leaves the last
// byte of its zeroed 65-byte copy as terminator. A null verifier counts as empty and is refused; a
// null contact is accepted and travels as empty text.
int cuOpenReg(Sess_o *session, const char *verifier, const char *contact) {
    size_t verifierLength = verifier != nullptr ? strlen(verifier) : 0;
    size_t contactLength = contact != nullptr ? strlen(contact) : 0;
    if (verifierLength == 0 || verifierLength > OPEN_REG_VERIFIER_MAX ||
        contactLength > OPEN_REG_CONTACT_MAX)
        return CU_RC_BAD_LENGTH;
    // Upper-cased in a copy of our own, wiped afterwards.
    char secret[OPEN_REG_VERIFIER_MAX + 1] = {};
    char contactText[OPEN_REG_CONTACT_MAX + 1] = {};
    memcpy(secret, verifier, verifierLength);
    if (contactLength > 0)
        memcpy(contactText, contact, contactLength);
    StrUpper7Bit(secret);
    if (TR_VERBINFO)
        trNlsPrintf(trSrcFile, __LINE__, 20130, contactText);

    int rc = cuBeginTxn(session);
    if (rc != 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20131, rc);
    } else {
        uint8_t *verb = session->sessGetBufferP();
        if (verb == nullptr) {
            rc = CU_RC_INVALID_FIELD;
        } else {
            cuVerbBuild_t build;
            cuBuildBegin(&build, verb, OPEN_REG_VAR_AREA, SESS_VERB_BUFFER_SIZE);
            cliType_t type = ctCLSpaceMGT;
            // The verifier goes in first, so its bytes start the variable area; the wipe after the
            // send relies on this order.
            cuBuildAddText(&build, 4, KIND_PLAIN, ENC_PLAIN, secret, session, type);
            cuBuildAddText(&build, 8, KIND_PLAIN, ENC_PLAIN, contactText, session, type);
            cuBuildEnd(&build, vc::OpenReg);
            // A pooled buffer leaves the session with the send: it is wiped
            // only while it is still ours.
            const bool keptAfterSend = session->sessBufferKeptAfterSend();
            rc = session->sessSendVerb(verb);
            // The verifier's bytes do not stay in the buffer.
            if (keptAfterSend)
                memset(verb + OPEN_REG_VAR_AREA, 0, verifierLength);
            if (rc != 0) {
                trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20133, rc);
            } else {
                uint8_t vote = 1;
                uint16_t reason = 0;
                // The call can succeed while the server votes to abort, so both are checked. Vote
                // 2 with reason 0 becomes CU_RC_INVALID_FIELD, and any other reason is returned
                // unchanged.
                rc = cuEndTxn(session, &vote, &reason);
                if (rc != 0)
                    trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20134, rc);
                else if (vote == 2)
                    // An abort must not read as success.
                    rc = reason != 0 ? reason : CU_RC_INVALID_FIELD;
            }
        }
    }
    memset(secret, 0, sizeof secret);
    return rc;
}

int cuObjectDel(Sess_o *session, uint8_t repository, uint64_t objectId) {
    if (!session->sessTestFuncMap(FUNC_OBJECT_DEL))
        return CU_RC_NO_SERVER_FUNC;
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return CU_RC_INVALID_FIELD;
    memset(verb, 0, OBJECT_DEL_LENGTH);
    verb[4] = 0;
    verb[5] = repository;
    // The id is split into two words: 0x0000000500000007 puts 5 at offset 6 and 7 at offset 10,
    // and the trace shows it as 5.7.
    cuSetU64(verb, 6, 10, objectId);
    cuSetVerbHeader(verb, vc::ObjectDel, OBJECT_DEL_LENGTH);
    TRACE(TR_VERBINFO, "cuObjectDel: repository %s, object id %u.%u\n", repositoryName(repository),
          static_cast<unsigned>(objectId >> 32), static_cast<unsigned>(objectId));
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    int rc = session->sessSendVerb(verb);
    if (rc != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20055, rc);
    return rc;
}

int cuObjRtrv(Sess_o *session, const uint64_t *ids, uint16_t count, uint8_t repository,
              uint8_t mountWait) {
    return buildRetrieve(session, vc::ObjRtrv, OBJ_RTRV_VAR_AREA, ids, count, repository, mountWait,
                         0);
}

int cuObjRtrvEnhanced(Sess_o *session, const uint64_t *ids, uint16_t count, uint8_t repository,
                      uint8_t mountWait, uint32_t tocSetToken) {
    return buildRetrieve(session, vc::ObjRtrvEnhanced, OBJ_RTRV_ENH_VAR_AREA, ids, count,
                         repository, mountWait, tocSetToken);
}

int cuDistDedupChunk(Sess_o *session, const uint8_t *digest, uint8_t digestLength,
                     uint64_t chunkLength, int compressed, int dataFollows, uint8_t found) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr || !session->sessTestFuncMap(FUNC_DEDUP_CHUNK))
        return NO_BUFFER;
    memset(verb, 0, DEDUP_CHUNK_VAR_AREA + 1);
    verb[12] = 1;
    SetTwo(verb + 13, static_cast<unsigned short>(DEDUP_CHUNK_VAR_AREA));
    SetFour(verb + 15, static_cast<unsigned>(chunkLength));
    // A null digest is announced with length 0 whatever digestLength says, matching the copy
    // below, which is then skipped and leaves the verb at 30 bytes. A 20-byte digest makes it 50.
    uint16_t digestBytes = digest != nullptr ? digestLength : 0;
    cuSetVchar(verb, 19, nfVchar{0, digestBytes});
    verb[23] = static_cast<uint8_t>(compressed);
    SetFour(verb + 24, 0);
    verb[28] = static_cast<uint8_t>(dataFollows);
    verb[29] = found;
    uint32_t length = DEDUP_CHUNK_VAR_AREA;
    if (digest != nullptr && digestLength > 0) {
        memcpy(verb + DEDUP_CHUNK_VAR_AREA, digest, digestLength);
        length += digestLength;
    }
    cuSetVerbHeader(verb, vc::DistDedupChunk, length);
    if (TR_VERBDETAIL)
        trPrintVerb(trSrcFile, __LINE__, verb);
    return session->sessSendVerb(verb);
}

int cuGetVolumeInfoRequest(Sess_o *session, uint8_t *volumeOrder, uint8_t *volumeNumber) {
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    try {
        // Signals a wrong verb by throwing an int, which the handler below turns into the return
        // value. Both fields are read before either output is written, so a throw leaves the
        // caller's values untouched.
        cuCheckVerbCode(verb, vc::GetVolumeInfo);
        uint8_t order = cuGetU8(verb, 13);
        uint8_t number = cuGetU8(verb, 14);
        if (volumeOrder != nullptr)
            *volumeOrder = order;
        if (volumeNumber != nullptr)
            *volumeNumber = number;
    } catch (int failure) {
        TRACE(TR_VERBINFO, "cuGetVolumeInfoRequest: Out of sequence verb: verb: %X\n",
              cuGetVerbCode(verb));
        return failure;
    }
    return 0;
}

int cuFlushServer(Sess_o *session) {
    if (TR_VERBINFO)
        trNlsPrintf(trSrcFile, __LINE__, 20145);
    for (;;) {
        uint8_t *verb = nullptr;
        int rc = session->sessRecvVerb(&verb);
        if (rc != 0)
            return rc;
        uint32_t code = cuGetVerbCode(verb);
        switch (code) {
        case vc::Confirm:
            TRACE(TR_VERBINFO, "sending ConfirmRespNum CONFIRM_NO\n");
            rc = cuConfirmRespNum(session, CONFIRM_NO, 0);
            break;
        case vc::MediaMount:
            // Without an open restore stream the request is passed over unanswered: rc is still 0
            // from the receive, and the loop goes on.
            if (restoreStreamOpen(session))
                rc = cuMediaMountResp(session, 2);
            break;
        case vc::EndTxn:
            TRACE(TR_VERBINFO, "sending EndTxnResp TXN_ABORT requesting confirm\n");
            // Answering the transaction's end does not finish the drain; only the two
            // end-of-restore verbs below return 0.
            rc = cuEndTxnResp(session, TXN_ABORT, 1);
            break;
        case vc::EndNoQueryRestore:
        case vc::EndObjectNoQueryRestore:
            TRACE(TR_VERBINFO, "leaving cuFlushServer\n");
            return 0;
        default:
            break;
        }
        if (rc != 0)
            return rc;
        SwitchProcess(0);
    }
}

int cuFlushServerStream(Sess_o *session) {
    for (;;) {
        uint8_t *verb = nullptr;
        int rc = session->sessRecvVerb(&verb);
        if (rc != 0) {
            // Only -1 is translated, and only while attribute 31 is set; otherwise -1 goes back as
            // it came, like other receive failures.
            if (rc == -1 && session->sessGetUint8(31) != 0)
                return COMM_FAILURE;
            return rc;
        }
        // Unlike cuFlushServer, this ends at EndTxn and sends no EndTxnResp for it.
        if (verb[2] == vc::EndTxn)
            return 0;
        if (cuGetVerbCode(verb) == vc::Confirm) {
            rc = cuConfirmResp(session, CONFIRM_NO, 0);
            if (rc != 0)
                return rc;
        }
        SwitchProcess(0);
    }
}
