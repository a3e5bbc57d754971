// Space-management verbs.
#include "verbs/migr_verbs.h"

#include <cstring>

#include "fileio/file_spec.h"
#include "messages/trace.h"
#include "platform/wire_fields.h"
#include "verbs/object_build.h"
#include "verbs/signon_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Builds and sends the requests for migrated files: insert, update, rebind, delete, query,
// retrieve, and the archive and backup forms. Each function checks its arguments, traces them,
// starts a verb in the session's buffer, writes fixed fields at literal offsets, appends variable
// data and passes cuObjSend's result back. The first failed append is kept in rc, stops the later
// ones and returns before the send. Unlike the file-space updates, nothing here begins or ends a
// transaction, so that is left to the caller, as is reading any answer.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

void traceId(const char *builder, const uint8_t *id) {
    // Leaves early so that the id is not turned into hex when this trace class is off.
    if (!TR_VERBINFO)
        return;
    // Two digits for each of the 28 id bytes and the closing null: 2 * 28 + 1 = 57.
    char hex[57];
    cuObjIdHex(id, hex);
    TRACE(TR_VERBINFO, "%s: extObjId %s\n", builder, hex);
}

// The id as the first 28 bytes of the variable area.
void addIdFirst(cuVerbBuild_t *build, uint32_t field, const uint8_t *id) {
    // The id comes first only because of the call order: call this straight after cuObjBuildBegin,
    // before any other append. The field argument is just the offset of the descriptor in the
    // fixed part.
    cuBuildAddBin(build, field, id, MID_EXT_OBJ_ID_LEN);
}

} // namespace

int cuMigrIns(Sess_o *session, uint32_t fsID, const uint8_t *extObjId, uint32_t mgmtClass,
              const uint8_t *objInfo, uint32_t objInfoLength, const char *alias,
              uint64_t sizeEstimate, uint8_t spaceWait, uint8_t mountWait) {
    // Both numbers must be non-zero and the id present, and all of this is settled before the
    // session's buffer is touched. The same order holds in the other builders.
    if (!cuObjRequired(fsID, "cuMigrIns", "fsID != 0") ||
        !cuObjRequired(mgmtClass, "cuMigrIns", "mgmtClass != 0") || extObjId == nullptr)
        return SM_RC_BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuMigrIns: fsID %u, mgmtClass %u, alias '%s', size %llu\n", fsID,
          mgmtClass, alias != nullptr ? alias : "", static_cast<unsigned long long>(sizeEstimate));
    traceId("cuMigrIns", extObjId);
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, MIGR_INS_VAR_AREA))
        return SM_RC_NO_BUFFER;
    SetFour(b.verb + 4, fsID);
    addIdFirst(&b, 8, extObjId);
    SetFour(b.verb + 12, mgmtClass);
    // The alias is appended before the object information although its descriptor, at 20, stands
    // behind the one at 16. The variable area therefore holds id, alias, information, and swapping
    // the two calls would change the bytes sent.
    int rc = cuObjAddText(&b, 20, KIND_CLASS_NAME, ENC_PLAIN, alias, session,
                          cuGetClientType(session));
    if (rc == 0)
        rc = cuBuildAddBin(&b, 16, objInfo, objInfo != nullptr ? objInfoLength : 0);
    if (rc != 0)
        return rc;
    // The estimate is split over two four-byte fields at 24 and 28, so the two wait flags follow
    // at 32 and 33.
    cuSetU64(b.verb, 24, 28, sizeEstimate);
    b.verb[32] = spaceWait;
    b.verb[33] = mountWait;
    return cuObjSend(session, &b, vc::MigrIns, "cuMigrIns", "MigrIns");
}

// Sends new information and alias for a migrated file. The action vector goes out unchanged and is
// not checked against the arguments, so the caller must set the bits that fit what it passes. The
// data order is that of cuMigrIns: id, alias, information.
int cuMigrUpd(Sess_o *session, uint32_t fsID, const uint8_t *extObjId, const uint8_t *objInfo,
              uint32_t objInfoLength, const char *alias, uint16_t actionVector) {
    if (!cuObjRequired(fsID, "cuMigrUpd", "fsID != 0") || extObjId == nullptr)
        return SM_RC_BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuMigrUpd: fsID %u, actionVector 0x%04x, alias '%s'\n", fsID,
          actionVector, alias != nullptr ? alias : "");
    traceId("cuMigrUpd", extObjId);
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, MIGR_UPD_VAR_AREA))
        return SM_RC_NO_BUFFER;
    SetFour(b.verb + 4, fsID);
    addIdFirst(&b, 8, extObjId);
    SetTwo(b.verb + 12, actionVector);
    int rc = cuObjAddText(&b, 18, KIND_CLASS_NAME, ENC_PLAIN, alias, session,
                          cuGetClientType(session));
    if (rc == 0)
        rc = cuBuildAddBin(&b, 14, objInfo, objInfo != nullptr ? objInfoLength : 0);
    if (rc != 0)
        return rc;
    return cuObjSend(session, &b, vc::MigrUpd, "cuMigrUpd", "MigrUpd");
}

// Gives the file another management class. The id is the only variable data, and the new class
// number takes the fixed field at 12 behind the id's descriptor.
int cuMigrRebind(Sess_o *session, uint32_t fsID, const uint8_t *extObjId, uint32_t newMgmtClass) {
    if (!cuObjRequired(fsID, "cuMigrRebind", "fsID != 0") ||
        !cuObjRequired(newMgmtClass, "cuMigrRebind", "newMgmtClass != 0") || extObjId == nullptr)
        return SM_RC_BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuMigrRebind: fsID %u, newMgmtClass %u\n", fsID, newMgmtClass);
    traceId("cuMigrRebind", extObjId);
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, MIGR_REBIND_VAR_AREA))
        return SM_RC_NO_BUFFER;
    SetFour(b.verb + 4, fsID);
    addIdFirst(&b, 8, extObjId);
    SetFour(b.verb + 12, newMgmtClass);
    return cuObjSend(session, &b, vc::MigrRebind, "cuMigrRebind", "MigrRebind");
}

int cuMigrDel(Sess_o *session, uint32_t fsID, const uint8_t *extObjId) {
    if (!cuObjRequired(fsID, "cuMigrDel", "fsID != 0") || extObjId == nullptr)
        return SM_RC_BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuMigrDel: fsID %u\n", fsID);
    traceId("cuMigrDel", extObjId);
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, MIGR_DEL_VAR_AREA))
        return SM_RC_NO_BUFFER;
    SetFour(b.verb + 4, fsID);
    addIdFirst(&b, 8, extObjId);
    // The verb has always been declared 71 bytes long: the bytes behind the
    // id are sent as zeros, never as what the buffer held before.
    const uint32_t tail = MIGR_DEL_DECLARED_LENGTH - MIGR_DEL_VAR_AREA - b.used;
    // With the 28 id bytes appended, the tail is 71 - 28 = 43 bytes less MIGR_DEL_VAR_AREA. The
    // sum is unsigned, so the declared length must never fall below the fixed part plus the id, or
    // the tail would wrap to a huge count.
    memset(b.verb + MIGR_DEL_VAR_AREA + b.used, 0, tail);
    // Counting the zeros as used data brings the fixed part plus b.used to the declared 71 bytes.
    b.used += tail;
    return cuObjSend(session, &b, vc::MigrDel, "cuMigrDel", "MigrDel");
}

int cuMigrQryAll(Sess_o *session, uint32_t fsID, uint8_t objState, uint8_t ordering) {
    if (!cuObjRequired(fsID, "cuMigrQryAll", "fsID != 0"))
        return SM_RC_BAD_ARGUMENT;
    // The letter serves the trace only. The verb carries objState as given, so a value outside the
    // three named states shows as * here but is still sent unchanged.
    const char *state = objState == MIGR_STATE_ACTIVE     ? "A"
                        : objState == MIGR_STATE_INACTIVE ? "I"
                        : objState == MIGR_STATE_E        ? "E"
                                                          : "*";
    TRACE(TR_VERBINFO, "cuMigrQryAll: fsID %u, objState %s, ordering %u\n", fsID, state, ordering);
    cuVerbBuild_t b;
    // This query has only fixed fields, so the length of the whole verb stands in for the start of
    // a variable area.
    if (!cuObjBuildBegin(session, &b, MIGR_QRY_ALL_LENGTH))
        return SM_RC_NO_BUFFER;
    SetFour(b.verb + 4, fsID);
    b.verb[8] = objState;
    b.verb[9] = ordering;
    return cuObjSend(session, &b, vc::MigrQryAll, "cuMigrQryAll", "MigrQryAll");
}

// Asks about one file by its id alone. There is no fsID to check, so a null id is the only
// argument refused.
int cuMigrQryItem(Sess_o *session, const uint8_t *extObjId, uint8_t ordering) {
    if (extObjId == nullptr)
        return SM_RC_BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuMigrQryItem: ordering %u\n", ordering);
    traceId("cuMigrQryItem", extObjId);
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, MIGR_QRY_ITEM_VAR_AREA))
        return SM_RC_NO_BUFFER;
    addIdFirst(&b, 4, extObjId);
    b.verb[8] = ordering;
    return cuObjSend(session, &b, vc::MigrQryItem, "cuMigrQryItem", "MigrQryItem");
}

namespace {

// Common body of the full and the partial retrieve. The two verbs agree up to byte 13; the partial
// one adds the range behind that and so has a larger fixed part.
int retrieve(Sess_o *session, bool partial, const uint8_t *extObjId, uint8_t mountWait,
             uint32_t confirmInterval, uint8_t continuation, uint64_t offset, uint64_t length) {
    const char *builder = partial ? "cuMigrRtrvPartial" : "cuMigrRtrv";
    if (extObjId == nullptr)
        return SM_RC_BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "%s: mountWait %u, confirmInterval %u, continuation %u, offset %llu, "
          "length %llu\n", builder, mountWait, confirmInterval, continuation,
          static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    traceId(builder, extObjId);
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, partial ? MIGR_RTRV_PARTIAL_VAR_AREA : MIGR_RTRV_VAR_AREA))
        return SM_RC_NO_BUFFER;
    addIdFirst(&b, 4, extObjId);
    b.verb[8] = mountWait;
    SetFour(b.verb + 9, confirmInterval);
    b.verb[13] = continuation;
    // Offset and length take bytes 14 to 29, which only the partial verb reserves. In the full
    // verb these writes could run into the id, which has already been appended.
    if (partial) {
        cuSetU64(b.verb, 14, 18, offset);
        cuSetU64(b.verb, 22, 26, length);
    }
    // Both builders name the same verb in their failure line.
    return cuObjSend(session, &b, partial ? vc::MigrRtrvPartial : vc::MigrRtrv, builder,
                     "MigrRtrv");
}

} // namespace

int cuMigrRtrv(Sess_o *session, const uint8_t *extObjId, uint8_t mountWait,
               uint32_t confirmInterval, uint8_t continuation) {
    // The zero offset and length show up in the trace but are not sent, as retrieve writes a range
    // for the partial form only.
    return retrieve(session, false, extObjId, mountWait, confirmInterval, continuation, 0, 0);
}

int cuMigrRtrvPartial(Sess_o *session, const uint8_t *extObjId, uint8_t mountWait,
                      uint32_t confirmInterval, uint8_t continuation, uint64_t offset,
                      uint64_t length) {
    return retrieve(session, true, extObjId, mountWait, confirmInterval, continuation, offset,
                    length);
}

int cuArchMigr(Sess_o *session, const fileSpec_t *spec, uint8_t objType, uint32_t mgmtClass,
               uint32_t copyGroup, const char *owner, const char *descr, const uint8_t *objInfo,
               uint32_t objInfoLength, const uint8_t *extObjId, uint8_t spaceWait,
               uint8_t mountWait) {
    // The null test on spec has to stay first: the operands run from left to right, and the next
    // check reads spec->fsID.
    if (spec == nullptr || extObjId == nullptr ||
        !cuObjRequired(spec->fsID, "cuArchMigr", "fileSpec->fsID != 0") ||
        !cuObjRequired(mgmtClass, "cuArchMigr", "mgmtClass != 0") ||
        !cuObjRequired(copyGroup, "cuArchMigr", "copyGroup != 0"))
        return SM_RC_BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuArchMigr: fsID %u, '%s' '%s', mgmtClass %u, copyGroup %u\n", spec->fsID,
          spec->hl != nullptr ? spec->hl : "", spec->ll != nullptr ? spec->ll : "",
          mgmtClass, copyGroup);
    traceId("cuArchMigr", extObjId);
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, ARCH_MIGR_VAR_AREA))
        return SM_RC_NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    SetFour(b.verb + 4, spec->fsID);
    b.verb[8] = objType;
    cuNameRule rule;
    // A file spec without a directory delimiter falls back to a slash, so cuObjAddNames gets a
    // usable character when it places the two name parts.
    rule.delimiter = spec->dirDelimiter != '\0' ? spec->dirDelimiter : '/';
    int rc = cuObjAddNames(&b, 9, 13, spec->hl, spec->ll, rule, session, type);
    // Written even if the names failed; this does no harm, because rc is tested before the verb is
    // sent.
    SetFour(b.verb + 17, copyGroup);
    SetFour(b.verb + 21, mgmtClass);
    // An owner or description that is not given still has its place: a
    // descriptor of length 0 at the running end.
    auto placeholder = [&](uint32_t field, uint8_t kind, const char *text) {
        // rc is captured by reference, so a failure in the names or the owner makes the later
        // calls do nothing and keeps the first code.
        if (rc != 0)
            return;
        // Null and empty text are treated alike. If the names have filled 30 bytes and there is no
        // owner, field 25 gets offset 30 and length 0, and b.used stays 30 for whatever is
        // appended next.
        if (text != nullptr && *text != '\0')
            rc = cuObjAddText(&b, field, kind, ENC_PLAIN, text, session, type);
        else
            cuSetVchar(b.verb, field, nfVchar{static_cast<uint16_t>(b.used), 0});
    };
    placeholder(25, KIND_OWNER, owner);
    placeholder(29, KIND_DESCRIPTION, descr);
    if (rc == 0)
        rc = cuBuildAddBin(&b, 33, objInfo, objInfo != nullptr ? objInfoLength : 0);
    // Here the id is the last item in the variable area, not the first as in the MigrIns family,
    // so addIdFirst would be the wrong helper.
    if (rc == 0)
        rc = cuBuildAddBin(&b, 37, extObjId, MID_EXT_OBJ_ID_LEN);
    if (rc != 0)
        return rc;
    b.verb[41] = spaceWait;
    b.verb[42] = mountWait;
    return cuObjSend(session, &b, vc::ArchMigr, "cuArchMigr", "ArchMigr");
}

// Backup counterpart of cuArchMigr. It takes the names directly instead of a file spec, has no
// description, and hands the owner straight to cuObjAddText without writing a zero-length
// descriptor itself. The id is again the last item appended.
int cuBackMigr(Sess_o *session, uint32_t fsID, uint8_t objType, const char *hl, const char *ll,
               uint32_t mgmtClass, uint32_t copyGroup, const char *owner, const uint8_t *objInfo,
               uint32_t objInfoLength, const uint8_t *extObjId, uint8_t spaceWait,
               uint8_t mountWait) {
    if (extObjId == nullptr || !cuObjRequired(fsID, "cuBackMigr", "fsID != 0") ||
        !cuObjRequired(mgmtClass, "cuBackMigr", "mgmtClass != 0") ||
        !cuObjRequired(copyGroup, "cuBackMigr", "copyGroup != 0"))
        return SM_RC_BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuBackMigr: fsID %u, type %u, '%s' '%s', mgmtClass %u, copyGroup %u\n",
          fsID, objType, hl != nullptr ? hl : "", ll != nullptr ? ll : "", mgmtClass, copyGroup);
    traceId("cuBackMigr", extObjId);
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, BACK_MIGR_VAR_AREA))
        return SM_RC_NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    SetFour(b.verb + 4, fsID);
    b.verb[8] = objType;
    // With no file spec there is no delimiter to pass on, so the names are added under the default
    // rule.
    int rc = cuObjAddNames(&b, 9, 13, hl, ll, cuNameRule{}, session, type);
    SetFour(b.verb + 17, copyGroup);
    SetFour(b.verb + 21, mgmtClass);
    if (rc == 0)
        rc = cuObjAddText(&b, 25, KIND_OWNER, ENC_PLAIN, owner, session, type);
    if (rc == 0)
        rc = cuBuildAddBin(&b, 29, objInfo, objInfo != nullptr ? objInfoLength : 0);
    if (rc == 0)
        rc = cuBuildAddBin(&b, 33, extObjId, MID_EXT_OBJ_ID_LEN);
    if (rc != 0)
        return rc;
    b.verb[37] = spaceWait;
    b.verb[38] = mountWait;
    return cuObjSend(session, &b, vc::BackMigr, "cuBackMigr", "BackMigr");
}

// Changes attributes of a backup object, with the action vector choosing which optional values are
// packed. The id is one of those options, so a null id is accepted here, unlike in the functions
// above; only the fsID and the copy group must be non-zero.
int cuBackUpdAttr(Sess_o *session, uint32_t fsID, uint8_t objType, const char *hl, const char *ll,
                  uint32_t copyGroup, const char *owner, const uint8_t *objInfo,
                  uint32_t objInfoLength, const uint8_t *extObjId, const char *token,
                  uint32_t attrLength, uint16_t actionVector) {
    if (!cuObjRequired(fsID, "cuBackUpdAttr", "fsID != 0") ||
        !cuObjRequired(copyGroup, "cuBackUpdAttr", "copyGroup != 0"))
        return SM_RC_BAD_ARGUMENT;
    TRACE(TR_VERBINFO, "cuBackUpdAttr: fsID %u, type %u, '%s' '%s', copyGroup %u, actions 0x%04x\n",
          fsID, objType, hl != nullptr ? hl : "", ll != nullptr ? ll : "", copyGroup, actionVector);
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, BACK_UPD_ATTR_VAR_AREA))
        return SM_RC_NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    SetFour(b.verb + 4, fsID);
    b.verb[8] = objType;
    int rc = cuObjAddNames(&b, 9, 13, hl, ll, cuNameRule{}, session, type);
    SetFour(b.verb + 17, copyGroup);
    SetTwo(b.verb + 21, actionVector);
    // An optional value goes in only when its bit is set and, for the pointers tested here, it is
    // not null. Information passed without BUA_OBJINFO is ignored.
    if (rc == 0 && (actionVector & BUA_OBJINFO) && objInfo != nullptr)
        rc = cuBuildAddBin(&b, 23, objInfo, objInfoLength);
    // This fixed field is written in either case, so without the bit the server gets 0 and not the
    // caller's number.
    SetFour(b.verb + 27, (actionVector & BUA_ATTR_LENGTH) ? attrLength : 0);
    if (rc == 0 && (actionVector & BUA_OWNER))
        rc = cuObjAddText(&b, 31, KIND_OWNER, ENC_PLAIN, owner, session, type);
    if (rc == 0 && (actionVector & BUA_EXT_OBJ_ID) && extObjId != nullptr)
        rc = cuBuildAddBin(&b, 35, extObjId, MID_EXT_OBJ_ID_LEN);
    // The token is appended as plain bytes without its closing null, so a token of 5 characters
    // adds 5 bytes. Unlike the owner, it is passed without a character kind or client type.
    if (rc == 0 && (actionVector & BUA_EXT_OBJ_TOKEN) && token != nullptr)
        rc = cuBuildAddBin(&b, 39, token, static_cast<uint32_t>(strlen(token)));
    if (rc != 0)
        return rc;
    return cuObjSend(session, &b, vc::BackUpdAttr, "cuBackUpdAttr", "BackUpdAttr");
}
