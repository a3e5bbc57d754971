// Object-set verbs.
#include "verbs/object_set_verbs.h"

#include <cstring>
#include <string>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "messages/verb_dump.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "verbs/object_build.h"
#include "verbs/server_attrib.h"
#include "verbs/signon_verbs.h"
#include "verbs/txn_verbs.h"
#include "verbs/verb_fields.h"
#include "verbs/verb_table.h"

// Sends the queries about object sets, their contents, their descriptions and their file spaces,
// and parses the replies one verb per call. A query is assembled in the session's buffer at fixed
// field offsets, with its texts appended to the variable area, and goes out through cuObjSend. A
// parser receives a verb, fills the caller's outputs and returns 0 for an item, so a caller
// repeats it until another code reports the end of the list, a volume request, a confirm or a
// failure. cuFSObjSetQry and cuObjectSetforFSQuery begin their own transaction, cuCancelRestore
// runs a complete one, and the other senders begin none. The field readers report a malformed verb
// by throwing an int, which the parsers catch and return as their result.
static const char trSrcFile[] = __FILE_NAME__;

// Stands in for an owner that was not given, so that the query matches any owner.
const char gStrOSAnyMatch[] = "*";

namespace {

// A missing session buffer shares its code with a malformed reply, so the code alone does not tell
// a caller which of the two happened.
constexpr int NO_BUFFER = CU_RC_INVALID_FIELD;
constexpr uint8_t KIND_TEXT = 11; // the kind of the reply texts
// A reply carrying this code page value has its texts extracted with the unicode flag set.
constexpr uint16_t CODE_PAGE_UNICODE = 0x7000;
// Number tested in the session's function map before the rename state of a file space is read.
constexpr uint8_t FUNC_RENAME_STATE = 19;
// Entries of these types yield names but no attributes in cuGetObjectSetTOCResp.
constexpr uint8_t TYPE_FILE_SPACE = 8, TYPE_GROUP_BASE = 20, TYPE_GROUP_DIFF = 21;

// Makes a null text empty, since building a std::string from a null pointer is undefined.
std::string str(const char *text) {
    return text != nullptr ? text : "";
}

// Returns either the caller's pointer or the constant pattern, so nothing is allocated and nothing
// has to be freed.
const char *anyOwner(const char *owner) {
    return cuObjGiven(owner) ? owner : gStrOSAnyMatch;
}

std::string upper(const char *text) {
    std::string s = str(text);
    StrUpper(s.data());
    return s;
}

// Without a date the field keeps the zeros that cuObjBuildBegin put into the fixed part. The bytes
// are copied as they stand, so the date must already be in its packed form.
void setDate(uint8_t *verb, uint32_t offset, const nfDate *date) {
    if (date != nullptr)
        std::memcpy(verb + offset, date, sizeof *date);
}

// What a reply stream's verb other than the expected reply means: -1 for the
// expected reply, else the parser's result.
int classify(uint8_t *verb, uint32_t expected, const char *fn, bool contents,
             unsigned outOfSequenceMessage) {
    const uint32_t code = cuGetVerbCode(verb);
    if (code == expected)
        return -1;
    // Only reported, not answered: what to do about the confirm is left to the caller.
    if (code == vc::Confirm)
        return OBJSET_RC_CONFIRM;
    if (code == vc::GetVolumeInfo) {
        // In a contents stream any volume request gives the same code, and byte 13 is not looked
        // at.
        if (contents)
            return OBJSET_RC_VOLUME_FIRST;
        // Byte 13 picks the result: 1 gives OBJSET_RC_VOLUME_FIRST, 3 gives
        // OBJSET_RC_VOLUME_THIRD, and anything else, such as 2, gives OBJSET_RC_VOLUME_OTHER.
        const uint8_t order = cuGetU8(verb, 13);
        return order == 1 ? OBJSET_RC_VOLUME_FIRST
                          : order == 3 ? OBJSET_RC_VOLUME_THIRD : OBJSET_RC_VOLUME_OTHER;
    }
    if (code == vc::EndTxn) {
        const uint8_t vote = cuGetU8(verb, 4), reason = cuGetU8(verb, 5);
        // Any vote but 2 ends the list normally, and the reason is then ignored.
        if (vote != 2)
            return OBJSET_RC_END;
        // Reasons 2 and 42 skip the log message but are still returned to the caller like the
        // others.
        if (reason != 2 && reason != 42)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20120, fn, int(reason));
        // An abort without a reason must not come back as 0, which the parsers use for a delivered
        // item.
        return reason != 0 ? reason : CU_RC_INVALID_FIELD;
    }
    // Both branches return the same code. They differ in the record: with a message number the
    // catalogue text is logged and the verb can be printed, without one a plain diagnostic line is
    // written.
    if (outOfSequenceMessage != 0)
        return cuOutOfSequence(verb, fn, outOfSequenceMessage);
    trLogDiagMsg(trSrcFile, __LINE__, TR_VERBINFO,
                 "%s: Out of sequence verb received; EndTxn wanted (code %#x)\n", fn, code);
    return CU_RC_INVALID_FIELD;
}

// The next verb of a reply stream: -1 with the expected reply in *verb,
// else the parser's result (the receive's failure, or the classification).
int nextReply(Sess_o *session, uint32_t expected, const char *fn, bool contents,
              unsigned outOfSequenceMessage, uint8_t **verb) {
    // A receive failure is returned before the verb is looked at, so *verb is meaningful to the
    // parsers only when the result is -1.
    int rc = session->sessRecvVerb(verb);
    if (rc != 0)
        return rc;
    // classify reads bytes that a short verb may lack. Catching the int here turns that into an
    // ordinary result code for the parser.
    try {
        return classify(*verb, expected, fn, contents, outOfSequenceMessage);
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "%s: caught %d\n", fn, thrown);
        return thrown;
    }
}

// A text field of a received verb into dest (cleared first).
void text(uint8_t kind, Sess_o *session, uint8_t *verb, uint32_t field, uint32_t varArea,
          char *dest, uint32_t size, uint8_t unicode, const char *name) {
    // A caller that does not want a text passes null or a size of 0, and the field is then not
    // examined at all.
    if (dest == nullptr || size == 0)
        return;
    // Terminates the output before the extraction, so the caller holds an empty text and not an
    // old one if the extraction throws.
    dest[0] = '\0';
    cuExtractVchar(kind, verb, verb + field, verb + varArea, dest, size, session, unicode,
                   cuGetClientType(session), name);
}

// Begins the query's transaction; its failure is logged and returned.
int beginQuery(Sess_o *session, const char *fn) {
    // Logs through the message catalogue with the query's own name; the callers return the code
    // without logging it again.
    int rc = cuBeginTxn(session);
    if (rc != 0)
        trNlsLogPrintf(trSrcFile, __LINE__, TR_VERBINFO, 20115, fn, rc);
    return rc;
}

} // namespace

// Fills three neighbouring descriptors, each 4 bytes long: with field 35 they lie at 35, 39 and
// 43. All three names go as patterns and without the slash hack, so hl and ll are sent split just
// as the caller passes them. The first failure stops the rest, and the verb must then not be sent.
int cuObjSetAddNames(cuVerbBuild_t *b, uint32_t field, const char *fsName, const char *hl,
                     const char *ll, Sess_o *session) {
    const cliType_t type = cuGetClientType(session);
    int rc = cuObjAddText(b, field, KIND_OBJSET_FS_NAME, ENC_PATTERN, fsName, session, type);
    if (rc == 0)
        rc = cuObjAddText(b, field + 4, KIND_HL_NAME, ENC_PATTERN, hl, session, type);
    if (rc == 0)
        rc = cuObjAddText(b, field + 8, KIND_LL_NAME, ENC_PATTERN, ll, session, type);
    return rc;
}

// Each append runs only while rc is 0, so the first failure is the one returned and nothing goes
// out. The fixed bytes written in between do no harm, because the verb has no header until
// cuObjSend.
int cuObjectSetQuery(Sess_o *session, const char *node, const char *owner,
                     const char *objectSetName, uint8_t objectSetType, const char *descr,
                     const nfDate *insLower, const nfDate *insUpper, const nfDate *expLower,
                     const nfDate *expUpper, uint8_t objectSetDataType, uint8_t tocReqd) {
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, OBJ_SET_QUERY_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    uint8_t *v = b.verb;
    v[12] = 2;
    int rc = cuObjAddNode(&b, 13, node, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 17, KIND_OWNER, ENC_PATTERN, anyOwner(owner), session, type);
    // The temporary from upper() lives until the end of this statement, which is long enough
    // because cuObjAddText works on its own copy. The set name is upper-cased in every case.
    if (rc == 0)
        rc = cuObjAddText(&b, 21, KIND_PLAIN, ENC_PATTERN, upper(objectSetName).c_str(), session,
                          type);
    v[25] = objectSetType;
    if (rc == 0)
        rc = cuObjAddText(&b, 26, KIND_TEXT, ENC_PATTERN, descr, session, type);
    if (rc != 0)
        return rc;
    // The four bounds stand seven bytes apart, at 30, 37, 44 and 51, and the data type follows at
    // 58. Any of them may be null, which leaves zeros in its place.
    setDate(v, 30, insLower);
    setDate(v, 37, insUpper);
    setDate(v, 44, expLower);
    setDate(v, 51, expUpper);
    v[58] = objectSetDataType;
    v[59] = tocReqd;
    TRACE(TR_VERBINFO, "cuObjectSetQuery: node '%s', owner '%s', set '%s', type %u, toc %u\n",
          str(node).c_str(), anyOwner(owner), str(objectSetName).c_str(),
          unsigned(objectSetType), unsigned(tocReqd));
    return cuObjSend(session, &b, vc::ObjectSetQuery, "cuObjectSetQuery", "ObjectSetQuery");
}

// On 0 the caller owns info->fsNameList and must release it with VUD_FREE. On any other result the
// pointer is null. The last parameter is not used.
int cuGetObjectSetQryResp(Sess_o *session, objectSetInfo *info, char *) {
    static const char fn[] = "cuGetObjectSetQryResp";
    // Cleared before anything can fail, so the handler below can tell whether a list was
    // allocated. A list left from an earlier call must be released first, because its pointer is
    // overwritten here.
    info->fsNameList = nullptr;
    uint8_t *verb = nullptr;
    int rc = nextReply(session, vc::ObjectSetInsNorm, fn, false, 0, &verb);
    // -1 means that the expected reply is in verb; every other value is already the final result
    // for the caller.
    if (rc != -1)
        return rc;
    try {
        const uint32_t var = OBJ_SET_INS_NORM_VAR_AREA;
        // Stored and traced, but the fields below are read in the same way for every version.
        info->version = cuGetU8(verb, 12);
        TRACE(TR_VERBINFO, "%s: version %u\n", fn, unsigned(info->version));
        text(KIND_TEXT, session, verb, 13, var, info->nodeName, sizeof info->nodeName, 0, "nodeName");
        text(KIND_TEXT, session, verb, 17, var, info->platform, sizeof info->platform, 0, "platform");
        text(KIND_TEXT, session, verb, 21, var, info->domainName, sizeof info->domainName, 0,
             "domainName");
        text(KIND_TEXT, session, verb, 25, var, info->objectSetName, sizeof info->objectSetName, 0,
             "objectSetName");
        info->objectSetType = cuGetU8(verb, 29);
        info->tocExists = cuGetU8(verb, 30);
        text(KIND_TEXT, session, verb, 35, var, info->descr, sizeof info->descr, 0, "descr");
        text(KIND_TEXT, session, verb, 39, var, info->command, sizeof info->command, 0, "command");
        text(KIND_TEXT, session, verb, 43, var, info->langAttr, sizeof info->langAttr, 0,
             "langAttr");
        info->retention = cuGetU32(verb, 47);
        cuGetDate(verb, 51, &info->generationDate);
        // The 64-bit id is put together from two 4-byte words, at 58 and 62, as baseObjId is from
        // 84 and 88.
        info->objId = cuGetU64(verb, 58, 62);
        text(KIND_TEXT, session, verb, 78, var, info->serverName, sizeof info->serverName, 0,
             "serverName");
        info->protocol = cuGetU8(verb, 82);
        info->dataType = cuGetU8(verb, 83);
        info->baseObjId = cuGetU64(verb, 84, 88);
        text(KIND_TEXT, session, verb, 92, var, info->nodeNmList, sizeof info->nodeNmList, 0,
             "nodeNmList");
        info->baseDataType = cuGetU8(verb, 96);
        // The file-space list last: nothing can fail after it is allocated.
        const nfVchar list = cuGetVchar(verb, 31, var);
        // Sized by the field itself plus a terminator: a length of 40 allocates 41 bytes. An empty
        // field still gives an allocated empty text, so a null list after the call means failure.
        info->fsNameList = static_cast<char *>(VUD_MALLOC(uint32_t(list.length) + 1));
        if (info->fsNameList == nullptr)
            return CU_RC_NOMEM;
        text(KIND_TEXT, session, verb, 31, var, info->fsNameList, uint32_t(list.length) + 1, 0,
             "fsNameList");
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "%s: caught %d\n", fn, thrown);
        // An exception raised while the list is being extracted would otherwise leak it; the
        // pointer is reset so that the caller cannot free it again.
        if (info->fsNameList != nullptr)
            VUD_FREE(info->fsNameList);
        info->fsNameList = nullptr;
        return thrown;
    }
}

// Carries two node and owner pairs: the set's own at 13 and 17, and at 26 and 30 those of the
// objects looked for inside it. spec is dereferenced without a test and must not be null.
int cuObjectSetContentsQuery(Sess_o *session, const char *setNode, const char *setOwner,
                             const char *objectSetName, uint8_t objectSetType, const char *node,
                             const char *owner, uint8_t objType, const fileSpec_t *spec) {
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, OBJ_SET_CONTENTS_QUERY_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    uint8_t *v = b.verb;
    v[12] = 1;
    // Working copies, so the upper-casing below leaves the caller's file spec as it was. Null
    // parts become empty texts, which are sent as absent fields.
    std::string fs = str(spec->fs), hl = str(spec->hl), ll = str(spec->ll);
    // Folds all three names together, by the file space's case rule. The set name further down is
    // upper-cased regardless of that rule.
    if (!spec->bIsFSCaseSensitive) {
        StrUpper(fs.data());
        StrUpper(hl.data());
        StrUpper(ll.data());
    }
    int rc = cuObjAddNode(&b, 13, setNode, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 17, KIND_PLAIN, ENC_PATTERN, anyOwner(setOwner), session, type);
    // The set name goes with plain encoding here, while cuObjectSetQuery sends it as a pattern.
    if (rc == 0)
        rc = cuObjAddText(&b, 21, KIND_PLAIN, ENC_PLAIN, upper(objectSetName).c_str(), session,
                          type);
    v[25] = objectSetType;
    if (rc == 0)
        rc = cuObjAddNode(&b, 26, node, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 30, KIND_OWNER, ENC_PATTERN, anyOwner(owner), session, type);
    v[34] = objType;
    if (rc == 0)
        rc = cuObjSetAddNames(&b, 35, fs.c_str(), hl.c_str(), ll.c_str(), session);
    if (rc != 0)
        return rc;
    TRACE(TR_VERBINFO, "cuObjectSetContentsQuery: set '%s' of '%s', '%s' '%s' '%s'\n",
          str(objectSetName).c_str(), str(setNode).c_str(), fs.c_str(), hl.c_str(), ll.c_str());
    return cuObjSend(session, &b, vc::ObjectSetContentsQuery, "cuObjectSetContentsQuery",
                     "ObjectSetContentsQuery");
}

// Accepts two kinds of verb, which is why it receives for itself and does not use nextReply. An
// ObjectSetTOC verb delivers a file-space name, an ObjectInsNorm verb one object, and both return
// 0. The unicode argument applies to the first kind only; an object entry decides from its own
// bytes.
int cuGetObjectSetTOCResp(Sess_o *session, char *fsName, uint32_t fsNameSize, char *hl,
                          uint32_t hlSize, char *ll, uint32_t llSize, Attrib *attrib,
                          ServerAttrib *serverAttrib, uint8_t unicode) {
    static const char fn[] = "cuGetObjectSetTOCResp";
    // Both structures start at zero, so the paths that return early leave no values from the
    // previous entry. A zero serverAttrib->objType after a result of 0 is what a header or a
    // names-only entry leaves behind.
    std::memset(attrib, 0, sizeof *attrib);
    std::memset(serverAttrib, 0, sizeof *serverAttrib);
    uint8_t *verb = nullptr;
    int rc = session->sessRecvVerb(&verb);
    if (rc != 0)
        return rc;
    const cliType_t type = cuGetClientType(session);
    try {
        if (cuGetVerbCode(verb) == vc::ObjectSetTOC) {
            const uint32_t var = OBJ_SET_TOC_VAR_AREA;
            // These texts are extracted for the trace line alone; of the header's contents only
            // fsName reaches the caller.
            char node[257], platform[257], domain[257], fsType[257], tocHl[1025], tocLl[1025];
            text(KIND_PLAIN, session, verb, 14, var, node, sizeof node, unicode, "nodeName");
            text(KIND_PLAIN, session, verb, 18, var, platform, sizeof platform, unicode,
                 "platform");
            text(KIND_PLAIN, session, verb, 22, var, domain, sizeof domain, unicode, "domainName");
            text(KIND_PLAIN, session, verb, 30, var, fsType, sizeof fsType, unicode, "fsType");
            text(KIND_HL_NAME, session, verb, 44, var, tocHl, sizeof tocHl, unicode, "hl");
            text(KIND_LL_NAME, session, verb, 48, var, tocLl, sizeof tocLl, unicode, "ll");
            text(KIND_OBJSET_FS_NAME, session, verb, 26, var, fsName, fsNameSize, unicode,
                 "fsName");
            TRACE(TR_VERBINFO,
                  "%s: header of node '%s' (%s, %s): fsType '%s', '%s' '%s', delimiter %u, "
                  "objType %u\n",
                  fn, node, platform, domain, fsType, tocHl, tocLl, unsigned(cuGetU8(verb, 42)),
                  unsigned(cuGetU8(verb, 43)));
            return 0;
        }
        // The contents flag is set, so any volume request in this stream is reported as
        // OBJSET_RC_VOLUME_FIRST.
        rc = classify(verb, vc::ObjectInsNorm, fn, true, 0);
        if (rc != -1)
            return rc;
        const uint32_t var = OBJECT_INS_NORM_VAR_AREA;
        // The code page at 118 is read only when byte 12 is above 1, so an entry with a lower
        // value is not rejected for lacking that field. With byte 12 at 2 and the page at 0x7000
        // the flag becomes 1.
        const uint8_t wide =
            cuGetU8(verb, 12) > 1 && cuGetU16(verb, 118) == CODE_PAGE_UNICODE ? 1 : 0;
        // The two names are filled together or not at all, because the slash hack needs both. When
        // a buffer is missing or too small to use, hl and ll stay untouched.
        if (hl != nullptr && hlSize > 0 && ll != nullptr && llSize > 1) {
            text(KIND_HL_NAME, session, verb, 36, var, hl, hlSize, wide, "hl");
            // One byte of ll stays free for the delimiter that comes back to it.
            text(KIND_LL_NAME, session, verb, 40, var, ll, llSize - 1, wide, "ll");
            // Must follow both extractions, as it works on the finished texts; the delimiter is
            // the one the entry carries in byte 34.
            cuExtractSlashHack(hl, ll, static_cast<char>(cuGetU8(verb, 34)), type);
        }
        text(KIND_OBJSET_FS_NAME, session, verb, 26, var, fsName, fsNameSize, wide, "fsName");
        const uint8_t objType = cuGetU8(verb, 35);
        // These entries end here with the names filled in and both attribute structures still
        // zero, their objType included.
        if (objType == TYPE_FILE_SPACE || objType == TYPE_GROUP_BASE ||
            objType == TYPE_GROUP_DIFF)
            return 0;
        serverAttrib->objType = objType;
        serverAttrib->objId = cuGetU64(verb, 83, 87);
        serverAttrib->objState = cuGetU8(verb, 133);
        cuGetDate(verb, 68, &serverAttrib->insDate);
        attrib->insDate = serverAttrib->insDate;
        // Replaces just the bind-state bits and keeps the other bits of the byte.
        attrib->bindInfo = static_cast<uint8_t>((attrib->bindInfo & ~ATTRIB_BIND_STATE_MASK) |
                                                ATTRIB_BIND_FROM_SERVER);
        uint16_t infoLength = 0;
        const uint8_t *info = cuGetVcharData(verb, 56, var, &infoLength);
        // The object information is handed over as raw bytes with its length and decoded into
        // attrib; a failure there becomes the result of the whole call.
        rc = NetToAttrib(attrib, info, infoLength);
        // Waits for NetToAttrib to succeed, since attrib was zeroed above and its os value comes
        // from that decoding. API clients (ctCLAPI) get the names without this conversion.
        if (rc == 0 && type != ctCLAPI && hl != nullptr && ll != nullptr)
            CnvtName(info, infoLength, hl, ll, attrib->os);
        return rc;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "%s: caught %d\n", fn, thrown);
        return thrown;
    }
}

// The transaction is begun before the buffer is taken and the verb built. A later failure returns
// with that transaction begun and not ended here, so the caller has to deal with it. The last
// parameter is not used.
int cuFSObjSetQry(Sess_o *session, const char *node, const char *fsName, const char *objSetName,
                  const uint8_t *volType, int caseSensitive, uint8_t) {
    static const char fn[] = "cuFSObjSetQry";
    int rc = beginQuery(session, fn);
    if (rc != 0)
        return rc;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, FS_OBJ_SET_QRY_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    // Without case sensitivity the set name is upper-cased, as the other set queries do; with it,
    // the name is sent as given.
    std::string set = caseSensitive ? str(objSetName) : upper(objSetName);
    rc = cuObjAddNode(&b, 4, node, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 8, KIND_FS_NAME, ENC_PATTERN, fsName, session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 12, KIND_PLAIN, ENC_PLAIN, set.c_str(), session, type);
    if (rc != 0)
        return rc;
    // A null volType leaves byte 16 at the zero from cuObjBuildBegin.
    if (volType != nullptr)
        b.verb[16] = *volType;
    TRACE(TR_VERBINFO, "%s: node '%s', fsName '%s', set '%s'\n", fn, str(node).c_str(),
          str(fsName).c_str(), set.c_str());
    return cuObjSend(session, &b, vc::FSObjectSetQry, fn, "FSObjectSetQry");
}

// Every output is optional: a null pointer skips that value. The outputs are filled in order as
// the verb is read, so after a failure the earlier ones may already have changed.
int cuGetFSObjSetQryResp(Sess_o *session, char *fsName, uint32_t fsNameSize, uint32_t *fsID,
                         char *fsType, uint32_t fsTypeSize, uint8_t *fsInfo,
                         uint16_t *fsInfoSize, char *dirDelimiter, uint16_t *codePage,
                         nfDate *backStartDate, nfDate *backCompleteDate, nfDate *incrImageDate,
                         uint8_t *fsRenameState) {
    static const char fn[] = "cuGetFSObjSetQryResp";
    uint8_t *verb = nullptr;
    // The message number sends an unexpected verb through cuOutOfSequence, unlike in the other
    // parsers here, which pass 0.
    int rc = nextReply(session, vc::FSQryRespEnhanced, fn, false, 20121, &verb);
    if (rc != -1)
        return rc;
    try {
        const uint32_t var = 76;
        // Read first and whether or not the caller wants it, because it decides how both texts of
        // this reply are extracted.
        const uint16_t page = cuGetU16(verb, 21);
        const uint8_t wide = page == CODE_PAGE_UNICODE ? 1 : 0;
        text(KIND_OBJSET_FS_NAME, session, verb, 4, var, fsName, fsNameSize, wide, "fsName");
        if (fsID != nullptr)
            *fsID = cuGetU32(verb, 8);
        text(KIND_TEXT, session, verb, 12, var, fsType, fsTypeSize, wide, "fsType");
        if (fsInfo != nullptr && fsInfoSize != nullptr) {
            uint16_t length = 0;
            const uint8_t *bytes = cuGetVcharData(verb, 16, var, &length);
            // At least the first 16 bytes must fit, or all of them when there are fewer; beyond
            // that the information is cut silently. With 40 bytes in the verb a buffer of 20
            // receives 20, and a buffer of 10 is refused. With 8 in the verb a buffer of 8 is
            // enough.
            const uint16_t need = length < 16 ? length : 16;
            if (*fsInfoSize < need) {
                TRACE(TR_VERBINFO, "cuGetFSObjSetQryResp: insufficient buffer: %u vs. %u\n",
                      unsigned(*fsInfoSize), unsigned(need));
                return CU_RC_INVALID_FIELD;
            }
            // fsInfoSize works both ways: the buffer's size on entry, the number of bytes copied
            // on return. It must be set again before the next call, or the room shrinks to the
            // previous reply's length.
            const uint16_t copied = length < *fsInfoSize ? length : *fsInfoSize;
            std::memcpy(fsInfo, bytes, copied);
            *fsInfoSize = copied;
        }
        if (dirDelimiter != nullptr)
            *dirDelimiter = static_cast<char>(cuGetU8(verb, 20));
        if (codePage != nullptr)
            *codePage = page;
        if (backStartDate != nullptr)
            cuGetDate(verb, 23, backStartDate);
        if (backCompleteDate != nullptr)
            cuGetDate(verb, 30, backCompleteDate);
        if (incrImageDate != nullptr)
            cuGetDate(verb, 53, incrImageDate);
        // Byte 60 is read only if the session's function map has the function; otherwise the
        // caller's value stays as it was, so it should be set beforehand.
        if (fsRenameState != nullptr && session->sessTestFuncMap(FUNC_RENAME_STATE))
            *fsRenameState = cuGetU8(verb, 60);
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "%s: caught %d\n", fn, thrown);
        return thrown;
    }
}

// Begins its transaction first, like cuFSObjSetQry, with the same consequence for a failure after
// that point. The last parameter is not used.
int cuObjectSetforFSQuery(Sess_o *session, const char *node, const char *fsName, uint8_t) {
    static const char fn[] = "cuObjectSetforFSQuery";
    int rc = beginQuery(session, fn);
    if (rc != 0)
        return rc;
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, OBJ_SET_FOR_FS_QUERY_VAR_AREA))
        return NO_BUFFER;
    // A two-byte field, so the node's descriptor begins at 14 here and not at 13 as in the other
    // set queries.
    SetTwo(b.verb + 12, 1);
    rc = cuObjAddNode(&b, 14, node, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 18, KIND_FS_NAME, ENC_PATTERN, fsName, session,
                          cuGetClientType(session));
    if (rc != 0)
        return rc;
    return cuObjSend(session, &b, vc::ObjectSetforFSQuery, fn, "ObjectSetforFSQuery");
}

// The fields of this verb start at offset 4, not at 12 as in cuObjectSetQuery, so offsets must not
// be carried over between the two. The description is appended ahead of the owner.
int cuObjectDescQry(Sess_o *session, uint8_t objectSetType, const char *node, const char *owner,
                    const nfDate *insLower, const nfDate *insUpper, const char *descr) {
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, OBJ_DESC_QRY_VAR_AREA))
        return NO_BUFFER;
    const cliType_t type = cuGetClientType(session);
    b.verb[4] = 1;
    int rc = cuObjAddNode(&b, 5, node, ENC_PLAIN, session);
    if (rc == 0)
        rc = cuObjAddText(&b, 9, KIND_CLASS_NAME, ENC_PATTERN, descr, session, type);
    if (rc == 0)
        rc = cuObjAddText(&b, 13, KIND_OWNER, ENC_PATTERN, anyOwner(owner), session, type);
    if (rc != 0)
        return rc;
    // Two seven-byte dates at 17 and 24, which puts the type at 31; a null bound leaves zeros.
    setDate(b.verb, 17, insLower);
    setDate(b.verb, 24, insUpper);
    b.verb[31] = objectSetType;
    TRACE(TR_VERBINFO, "cuObjectDescQry: node '%s', owner '%s', descr '%s', type %u\n",
          str(node).c_str(), anyOwner(owner), str(descr).c_str(), unsigned(objectSetType));
    return cuObjSend(session, &b, vc::ObjectDescQry, "cuObjectDescQry", "ObjectDescQry");
}

// Each output may be null. Texts are cut to the sizes given and are emptied before they are read,
// while insDate, descrVer and objectSetType keep their old values if the verb proves too short for
// them.
int cuGetObjectDescQryResp(Sess_o *session, char *descr, uint32_t descrSize, char *owner,
                           uint32_t ownerSize, nfDate *insDate, uint8_t *descrVer,
                           uint8_t *objectSetType) {
    static const char fn[] = "cuGetObjectDescQryResp";
    uint8_t *verb = nullptr;
    int rc = nextReply(session, vc::ObjectDescQryResp, fn, false, 0, &verb);
    if (rc != -1)
        return rc;
    try {
        // The version is only traced, but reading it already throws when the verb is too short to
        // have it.
        TRACE(TR_VERBINFO, "%s: version %u\n", fn, unsigned(cuGetU8(verb, 4)));
        text(KIND_TEXT, session, verb, 5, OBJ_DESC_QRY_RESP_VAR_AREA, descr, descrSize, 0,
             "descr");
        text(KIND_TEXT, session, verb, 9, OBJ_DESC_QRY_RESP_VAR_AREA, owner, ownerSize, 0,
             "owner");
        // The date takes bytes 13 to 19, directly ahead of the description's version at 20.
        if (insDate != nullptr)
            cuGetDate(verb, 13, insDate);
        if (descrVer != nullptr)
            *descrVer = cuGetU8(verb, 20);
        if (objectSetType != nullptr)
            *objectSetType = cuGetU8(verb, 21);
        return 0;
    } catch (int thrown) {
        TRACE(TR_VERBINFO, "%s: caught %d\n", fn, thrown);
        return thrown;
    }
}

// Sends the client's answer to a GetVolumeInfo verb, which the parsers report through the
// OBJSET_RC_VOLUME codes. It begins no transaction, since it belongs to an exchange that is
// already running.
int cuSendGetVolumeInfoResp(Sess_o *session, uint8_t volumeType, const char *volumeName,
                            const uint8_t *recSpecs, uint16_t recSpecsLength) {
    cuVerbBuild_t b;
    if (!cuObjBuildBegin(session, &b, GET_VOLUME_INFO_RESP_VAR_AREA))
        return NO_BUFFER;
    b.verb[12] = 2;
    b.verb[13] = volumeType;
    // The record specifications go into the variable area ahead of the volume name although their
    // descriptor comes after it; the descriptors carry offsets, so the two orders need not agree.
    // A null pointer forces the length to 0, whatever recSpecsLength says.
    int rc = cuBuildAddBin(&b, 18, recSpecs, recSpecs != nullptr ? recSpecsLength : 0);
    if (rc == 0)
        rc = cuObjAddText(&b, 14, KIND_PLAIN, ENC_PLAIN, volumeName, session,
                          cuGetClientType(session));
    if (rc != 0)
        return rc;
    return cuObjSend(session, &b, vc::GetVolumeInfoResp, "cuSendGetVolumeInfoResp",
                     "GetVolumeInfoResp");
}

// The verb is built inside the callback, after the transaction has begun, so entry must stay valid
// until this call returns. A missing buffer is logged by cuTxnOfOneVerb as a failure to send.
int cuCancelRestore(Sess_o *session, const cancelRestoreEntry_t *entry) {
    return cuTxnOfOneVerb(session, "cuCancelRestore", "CancelRestoreVerb", [&] {
        uint8_t *v = session->sessGetBufferP();
        if (v == nullptr)
            return NO_BUFFER;
        // The verb has a fixed length and no variable area, so it is built by hand without a
        // cuVerbBuild_t. Clearing it whole keeps bytes of an earlier verb in this buffer from
        // being sent in places not set below.
        std::memset(v, 0, CANCEL_RESTORE_LENGTH);
        SetFour(v + 4, entry->sessionNum);
        // The start time is copied byte for byte, whereas the session number is converted by
        // SetFour.
        std::memcpy(v + 8, &entry->restStartTime, sizeof entry->restStartTime);
        // The header covers the first four bytes and must be in place before the verb is printed
        // or sent.
        cuSetVerbHeader(v, vc::CancelRestore, CANCEL_RESTORE_LENGTH);
        if (TR_VERBDETAIL)
            trPrintVerb(trSrcFile, __LINE__, v);
        return session->sessSendVerb(v);
    });
}
