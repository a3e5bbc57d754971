// The NAS driver: plug-in session, sign-on, queries and lists, remote backup
// and restore, the plug-in's progress callback and the file-space iterator.
#include "taskstatus/nas_driver.h"

#include "backup/txn_block.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_object.h"
#include "platform/platform_functions.h"
#include "platform/plugin_table.h"
#include "platform/system_info.h"
#include "session/session_object.h"
#include "verbs/signon_verbs.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

// Drives a NAS plug-in through byte records: each operation fills an input record, calls the
// plug-in entry of its slot and reads the output record back. new_NasObject loads the plug-in,
// nasOpen or nasSignOnAsAdmin obtains the handle that headed() puts into later records, and
// delete_NasObject ends the object's life. Queries run as begin, repeated responses and end, and
// lists, validity checks, backup and restore are built on them. nasSelective and nasRestorePick
// start a remote operation and may then hand it to monitorProcess, while NasCallback turns plug-in
// progress into the caller's callbacks. Query type, point-in-time date and callbacks are shared
// fields of nasObject_t, so they must be set before the call that reads them.
static const char trSrcFile[] = __FILE_NAME__;

using namespace nasrec;

namespace {

// The values index the plug-in's entry table, so the order is part of the interface. Slot 1 is
// skipped: SLOT_BEGIN_QUERY is 2, SLOT_CLOSE becomes 3, and the count runs on to SLOT_LOAD_TOC at
// 15. Inserting a name in the middle would shift the later ones onto wrong entries.
enum Slot { SLOT_INIT = 0, SLOT_BEGIN_QUERY = 2, SLOT_CLOSE, SLOT_END_QUERY, SLOT_GET,
            SLOT_GET_QUERY_RESP, SLOT_OPEN, SLOT_SEND, SLOT_SIGNON_ADMIN, SLOT_SIGNON_AUTHEX,
            SLOT_SO_AUTH_RESULT, SLOT_BEGIN_VERIFIER, SLOT_VERIFIER, SLOT_DELETE, SLOT_LOAD_TOC };

typedef int16_t (*entry2_t)(uint8_t *, uint8_t *);
// Send and get take a third argument, the progress callback. Calling them through entry2_t would
// leave that argument undefined.
typedef int16_t (*entry3_t)(uint8_t *, uint8_t *, int (*)(uint8_t *, uint8_t *));

constexpr double THREE_SECONDS = 3000000.0; // microseconds

// Yields null both for an object without a plug-in and for a table slot that is empty, so callers
// need one test to cover the two cases.
void *entryOf(nasObject_t *obj, Slot slot) {
    return obj && obj->plugin ? obj->plugin->entries[slot] : nullptr;
}

// A missing entry gives 131 and leaves the output record as the caller prepared it. The plug-in's
// 16-bit result is widened to int, which keeps codes such as 4123 intact.
int call2(nasObject_t *obj, Slot slot, uint8_t *in, uint8_t *out) {
    void *entry = entryOf(obj, slot);
    return entry ? reinterpret_cast<entry2_t>(entry)(in, out) : 131;
}

// Keeps null strings away from the %s conversions of snprintf, where a null pointer is undefined
// behaviour.
const char *orEmpty(const char *s) {
    return s ? s : "";
}

// The options of open and sign-on.
std::string pluginOptions() {
    // The trailing space separates this option from the program's own ones, which are appended
    // next. The last option brings its own leading space, so the text stays well separated even
    // when there is no system information.
    std::string options = "-IGNOREFAIL=YES ";
    dsSystemInfo_t *info = dsGetSystemInfo();
    if (info)
        options += piRecProgramOptions(info->argc, info->argv);
    options += " -TAPEPROMPT=NO";
    return options;
}

// Clears the whole record before writing version 1 and the session handle, so fields a caller
// leaves out reach the plug-in as zero. It must therefore run before the other fields are filled
// in. The size has to be the full record size, not that of a pointer.
void headed(uint8_t *in, size_t size, nasObject_t *obj) {
    memset(in, 0, size);
    piRecPut16(in, 0, 1);
    piRecPut32(in, HANDLE, obj->handle);
}

// True for either extreme date, which stands for no point in time being chosen. beginQuery uses
// this to decide whether the caller's object state applies.
bool infinite(const nfDate &d) {
    nfDate plus, minus;
    dateSetPlusInfinite(&plus);
    dateSetMinusInfinite(&minus);
    return dateCmp(&d, &plus) == 0 || dateCmp(&d, &minus) == 0;
}

// Adapter that drops the int result of nasDeleteListItem, giving the linked list a destructor that
// returns nothing.
void freeListEntry(void *entry) {
    nasDeleteListItem(entry);
}

} // namespace

// Returns the object with *rc set to 0, or null with the reason in *rc. The caller owns the result
// and frees it with delete_NasObject. The session is stored as a plain pointer, so it must outlive
// the object.
nasObject_t *new_NasObject(Sess_o *session, int *rc) {
    if (session == nullptr || !session->sessTestFuncMap(22)) {
        *rc = 58;
        return nullptr;
    }
    nasObject_t *obj = static_cast<nasObject_t *>(VUD_MALLOC(sizeof(nasObject_t)));
    if (obj == nullptr) {
        *rc = 102;
        return nullptr;
    }
    // The zero fill lets delete_NasObject work on a half-built object: pointers not yet set are
    // null, and the failure paths below rely on that.
    memset(obj, 0, sizeof *obj);
    obj->session = session;
    // A plus-infinite date means no point in time, so queries use the object state they are given
    // until a caller sets a finite date.
    dateSetPlusInfinite(&obj->pitDate);
    const clientOptions *opts = session->options;
    if (opts) {
        snprintf(obj->initStrings[0], 1280, "%s", opts->dsDir);
        snprintf(obj->initStrings[1], 1280, "%s", opts->userOptFile);
        snprintf(obj->initStrings[2], 1280, "%s", opts->logDir);
        snprintf(obj->initStrings[3], 1280, "%s", opts->errorlogname);
    }
    snprintf(obj->initStrings[4], 1280, "%s", orEmpty(session->sessGetString(63)));
    snprintf(obj->nodeName, sizeof obj->nodeName, "%s", orEmpty(session->sessGetString(5)));
    // The plug-in receives this handle in place of a pointer, and NasCallback resolves it back to
    // the object. It is released in delete_NasObject.
    obj->selfHandle = piRecHandle(obj);

    unsigned short handles[255];
    piTable *table = getPiGlobalTableHandle();
    // The array receives the handles of the NAS plug-ins found. When there are several, the first
    // one is used.
    if (piGetPluginEntries(table, 0, PI_TYPE_NAS, handles) == 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_NAS,
                     "new_NasObject: plugin could not be loaded. Plugin Library not found.\n");
        delete_NasObject(obj);
        *rc = PI_RC_NO_PLUGIN;
        return nullptr;
    }
    uint8_t in[INIT_IN_SIZE] = {};
    uint8_t out[INIT_OUT_SIZE] = {};
    const char *const paths[4] = {obj->initStrings[0], obj->initStrings[1], obj->initStrings[2],
                                   obj->initStrings[3]};
    // piRecPutInitHead writes at fixed offsets, so the build stops if this record's layout moves
    // away from them.
    static_assert(INIT_LEVELS == 2 && INIT_DIR == 8 && INIT_CONFIG == 1288 && INIT_LOG == 2568 &&
                      INIT_ERROR_LOG == 3848 && INIT_ARGC == 5128 && INIT_ARGV == 5132 &&
                      INIT_CLIENT_UTIL == 5136,
                  "the initialisation record begins with the shared head");
    uint32_t argvHandle = 0, utilHandle = 0;
    piRecPutInitHead(in, paths, &argvHandle, &utilHandle);
    int result = 0;
    obj->plugin = new_PiObj(table, handles[0], reinterpret_cast<piInitIn_t *>(in),
                            reinterpret_cast<piInitOut_t *>(out), &result);
    // The two handles serve the initialisation call alone and are released before its result is
    // looked at, so the failure path below need not do it.
    piRecRelease(argvHandle);
    piRecRelease(utilHandle);
    if (obj->plugin == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_NAS, "new_NasObject: plugin could not be initialized rc %d\n",
                     result);
        delete_NasObject(obj);
        *rc = result;
        return nullptr;
    }
    obj->fsSpec = fmNewFileSpec("", "", "");
    obj->destSpec = fmNewFileSpec("", "", "");
    if (obj->fsSpec == nullptr || obj->destSpec == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_NAS, "new_NasObject: plugin could not be initialized rc %d\n",
                     102);
        delete_NasObject(obj);
        *rc = 102;
        return nullptr;
    }
    *rc = 0;
    return obj;
}

// Accepts null and partly built objects. It also frees authRecord, so a record attached to the
// object must come from VUD_MALLOC and must not be freed elsewhere.
void delete_NasObject(nasObject_t *obj) {
    if (obj == nullptr)
        return;
    if (obj->authRecord) {
        // Secrets are overwritten before the memory goes back to the heap, because freeing does
        // not clear it. The same is done for adminPassword below.
        piRecWipe(obj->authRecord, sizeof *obj->authRecord);
        VUD_FREE(obj->authRecord);
    }
    destroy_PiObj(obj->plugin);
    if (obj->fsSpec)
        fmDeleteFileSpec(obj->fsSpec);
    if (obj->destSpec)
        fmDeleteFileSpec(obj->destSpec);
    piRecRelease(obj->selfHandle);
    piRecWipe(obj->adminPassword, sizeof obj->adminPassword);
    VUD_FREE(obj);
}

// Opens the plug-in session with the node name and, if an administrator is set, that user and
// password. Fill adminUser and adminPassword beforehand. The handle is stored on result 0 alone;
// otherwise the object keeps its previous one.
int nasOpen(nasObject_t *obj) {
    uint8_t in[OPEN_IN_SIZE] = {};
    uint8_t out[OPEN_OUT_SIZE] = {};
    piRecPut16(in, 0, 1);
    piRecPutText(in, OPEN_NODE, 65, obj->nodeName);
    if (obj->adminUser[0]) {
        piRecPutText(in, OPEN_USER, 65, obj->adminUser);
        piRecPutText(in, OPEN_PASSWORD, 65, obj->adminPassword);
    }
    piRecPutText(in, OPEN_APP, 34, "ZIMNAS");
    piRecPutText(in, OPEN_OPTIONS, 1025, pluginOptions().c_str());
    void *entry = entryOf(obj, SLOT_OPEN);
    if (entry == nullptr) {
        // The wiping call further down is not reached on this path, so the password in the stack
        // record has to be cleared here.
        piRecWipe(in + OPEN_PASSWORD, 65);
        return 131;
    }
    // Tells piRecCallWiping which bytes of the input record hold the password: 65 bytes starting
    // at OPEN_PASSWORD.
    const piSecretField secret = {OPEN_PASSWORD, 65};
    int rc = piRecCallWiping(entry, in, out, &secret, 1);
    if (rc == 0)
        obj->handle = piRecGet32(out, OPEN_OUT_HANDLE);
    return rc;
}

// Signs on with adminUser and adminPassword, which must be set first. The node name is sent just
// when the options mark it as explicitly set; otherwise its field stays zero.
int nasSignOnAsAdmin(nasObject_t *obj) {
    uint8_t in[SOA_IN_SIZE] = {};
    uint8_t out[SOA_OUT_SIZE] = {};
    piRecPut16(in, 0, 1);
    const clientOptions *opts = obj->session ? obj->session->options : nullptr;
    if (opts && opts->nodeNameSet == 1)
        piRecPutText(in, SOA_NODE, 65, obj->nodeName);
    piRecPutText(in, SOA_USER, 65, obj->adminUser);
    piRecPutText(in, SOA_PASSWORD, 65, obj->adminPassword);
    piRecPutText(in, SOA_APP, 17, "ZIMNAS");
    piRecPutText(in, SOA_OPTIONS, 1026, pluginOptions().c_str());
    void *entry = entryOf(obj, SLOT_SIGNON_ADMIN);
    if (entry == nullptr) {
        piRecWipe(in + SOA_PASSWORD, 65);
        return 131;
    }
    const piSecretField secret = {SOA_PASSWORD, 65};
    int rc = piRecCallWiping(entry, in, out, &secret, 1);
    // Result 52 still delivers a handle and the session attribute, so both are taken over as for
    // 0. The 52 itself is passed on for the caller to handle.
    if (rc == 0 || rc == 52) {
        obj->handle = piRecGet32(out, SOA_OUT_HANDLE);
        uint16_t value = piRecGet16(out, SOA_OUT_ATTR49);
        if (obj->session)
            obj->session->sessSetUint16(49, value);
        // The authentication record may carry a session of its own, and that one needs the same
        // value as the object's session.
        if (obj->authRecord && obj->authRecord->session)
            obj->authRecord->session->sessSetUint16(49, value);
    }
    return rc;
}

int nasClose(nasObject_t *obj) {
    uint8_t in[SMALL_IN_SIZE];
    uint8_t out[SMALL_OUT_SIZE] = {};
    headed(in, sizeof in, obj);
    return call2(obj, SLOT_CLOSE, in, out);
}

namespace {

// Builds the input shared by nasSignOnAuthEx and nasSoAuthResult. Without an authentication
// record, the data and flag stay zero. The second client block is filled for flag 0 alone,
// matching the way both callers read back the second part of the answer.
void authInput(nasObject_t *obj, uint8_t *in) {
    headed(in, AUTH_IN_SIZE, obj);
    nasAuthRecord_t *a = obj->authRecord;
    if (a == nullptr)
        return;
    memcpy(in + AUTH_DATA1, a->clientData1.data, 64);
    piRecPut32(in, AUTH_LEN1, a->clientData1.length);
    if (a->flag == 0) {
        memcpy(in + AUTH_DATA2, a->clientData2.data, 64);
        piRecPut32(in, AUTH_LEN2, a->clientData2.length);
    }
    piRecPut32(in, AUTH_FLAG, a->flag);
}

} // namespace

// Sends the client data and, on result 0, stores the server data in the authentication record.
// Both stack records are wiped on success and failure alike, since they hold authentication data;
// the copy must come before the wipe of out.
int nasSignOnAuthEx(nasObject_t *obj) {
    uint8_t in[AUTH_IN_SIZE];
    uint8_t out[AUTHEX_OUT_SIZE] = {};
    authInput(obj, in);
    int rc = call2(obj, SLOT_SIGNON_AUTHEX, in, out);
    piRecWipe(in, sizeof in);
    nasAuthRecord_t *a = obj->authRecord;
    if (rc == 0 && a) {
        memcpy(a->serverData1.data, out + AUTHEX_SDATA1, 64);
        a->serverData1.length = piRecGet32(out, AUTHEX_SLEN1);
        if (a->flag == 0) {
            memcpy(a->serverData2.data, out + AUTHEX_SDATA2, 64);
            a->serverData2.length = piRecGet32(out, AUTHEX_SLEN2);
        }
    }
    piRecWipe(out, sizeof out);
    return rc;
}

int nasSoAuthResult(nasObject_t *obj) {
    uint8_t in[AUTH_IN_SIZE];
    uint8_t out[AUTHRES_OUT_SIZE] = {};
    authInput(obj, in);
    int rc = call2(obj, SLOT_SO_AUTH_RESULT, in, out);
    piRecWipe(in, sizeof in);
    nasAuthRecord_t *a = obj->authRecord;
    if (rc == 0 && a) {
        // The offsets are those of a packed record: 16-bit values at 2 and 4, a 32-bit value at 6,
        // a 16-bit value at 10 and a byte at 12. For flag 0, six bytes follow at 14 and one at 20.
        // The 32-bit value is not on a 4-byte boundary, hence the accessor instead of a cast.
        a->result1 = piRecGet16(out, 2);
        a->result2 = piRecGet16(out, 4);
        a->result3 = piRecGet32(out, 6);
        a->result4 = piRecGet16(out, 10);
        a->result5 = out[12];
        if (a->flag == 0) {
            memcpy(a->result6, out + 14, 6);
            a->result7 = out[20];
        }
    }
    return rc;
}

int nasBeginVerifierUpdate(nasObject_t *obj) {
    uint8_t in[BVU_IN_SIZE];
    uint8_t out[GENERIC_OUT_SIZE] = {};
    headed(in, sizeof in, obj);
    piRecPutText(in, BVU_USER, 65, obj->adminUser);
    // The authentication record's session takes precedence over the object's own. If neither
    // exists, the attribute is sent as 0.
    Sess_o *s = obj->authRecord && obj->authRecord->session ? obj->authRecord->session : obj->session;
    in[BVU_ATTR54] = s ? s->sessGetUint8(54) : 0;
    return call2(obj, SLOT_BEGIN_VERIFIER, in, out);
}

// Sends the two verifiers of the authentication record. Without a record the call is still made,
// with zero data and lengths. The input is wiped afterwards because it holds the verifiers.
int nasVerifierUpdate(nasObject_t *obj) {
    uint8_t in[VU_IN_SIZE];
    uint8_t out[GENERIC_OUT_SIZE] = {};
    headed(in, sizeof in, obj);
    if (nasAuthRecord_t *a = obj->authRecord) {
        memcpy(in + VU_DATA1, a->verifier1.data, 64);
        piRecPut32(in, VU_LEN1, a->verifier1.length);
        memcpy(in + VU_DATA2, a->verifier2.data, 64);
        piRecPut32(in, VU_LEN2, a->verifier2.length);
    }
    int rc = call2(obj, SLOT_VERIFIER, in, out);
    piRecWipe(in, sizeof in);
    return rc;
}

int nasDelete(nasObject_t *obj) {
    uint8_t in[DEL_IN_SIZE];
    uint8_t out[GENERIC_OUT_SIZE] = {};
    headed(in, sizeof in, obj);
    // The field width is the distance to the next field, so it follows the layout if the offsets
    // change. An object without a file specification sends an empty name.
    piRecPutText(in, DEL_FS, DEL_TYPE - DEL_FS, obj->fsSpec ? obj->fsSpec->fs : "");
    piRecPut32(in, DEL_TYPE, obj->deleteType);
    in[DEL_REPOSITORY] = obj->repository;
    return call2(obj, SLOT_DELETE, in, out);
}

// The output pointers and token may each be null. Those given are written whatever the result: if
// the plug-in has no such entry, the zeroed output record makes them 0, the token included. Check
// the return code before using them.
int nasLoadToc(nasObject_t *obj, uint8_t action, LinkedList_t *list, uint32_t *token,
               uint8_t *status, uint16_t *abortReason, uint8_t *percent, uint16_t *queryDelay,
               uint32_t value) {
    uint8_t in[TOC_IN_SIZE];
    uint8_t out[TOC_OUT_SIZE] = {};
    headed(in, sizeof in, obj);
    in[TOC_ACTION] = action;
    // The list travels as a handle that is valid during the call; it is released straight after,
    // and the list itself stays the caller's.
    uint32_t listHandle = piRecHandle(list);
    piRecPut32(in, TOC_LIST, listHandle);
    piRecPut32(in, TOC_TOKEN, token ? *token : 0);
    piRecPut32(in, TOC_VALUE, value);
    int rc = call2(obj, SLOT_LOAD_TOC, in, out);
    piRecRelease(listHandle);
    if (token)
        *token = piRecGet32(out, TOC_OUT_TOKEN);
    if (status)
        *status = out[TOC_OUT_STATUS];
    if (abortReason)
        *abortReason = piRecGet16(out, TOC_OUT_REASON);
    if (percent)
        *percent = out[TOC_OUT_PERCENT];
    if (queryDelay)
        *queryDelay = piRecGet16(out, TOC_OUT_DELAY);
    return rc;
}

namespace {

// Common start of a query. It reads queryType, queryText, nodeName, fsSpec, pitDate and
// objectSelId from the object, and the object information from the last queryResp, so these have
// to be right before the call.
int beginQuery(nasObject_t *obj, uint8_t objectType, uint8_t objectState) {
    uint8_t in[BQ_IN_SIZE];
    uint8_t out[BQ_OUT_SIZE] = {};
    headed(in, sizeof in, obj);
    piRecPut32(in, BQ_TYPE, obj->queryType);
    piRecPutText(in, BQ_TEXT, 1025, obj->queryText);
    piRecPutText(in, BQ_NODE, 65, obj->nodeName);
    if (fileSpec_t *fs = obj->fsSpec) {
        piRecPutText(in, BQ_FS, 1025, fs->fs);
        if (fs->hl && fs->hl[0])
            piRecPutText(in, BQ_HL, 1025, fs->hl);
        if (fs->ll && fs->ll[0])
            piRecPutText(in, BQ_LL, 257, fs->ll);
    }
    uint16_t infoLength = piRecGet16(obj->queryResp, QR_OBJINFO_LEN);
    // The length comes from the record itself and is capped at 255, so a stored length of 300
    // copies 255 bytes.
    memcpy(in + BQ_OBJINFO, obj->queryResp + QR_OBJINFO, infoLength > 255 ? 255 : infoLength);
    in[BQ_OBJTYPE] = objectType;
    // A finite point-in-time date overrides the requested state with 255. With the default
    // infinite date, the caller's value goes through.
    in[BQ_OBJSTATE] = infinite(obj->pitDate) ? objectState : 255;
    in[BQ_ZERO] = 0;
    piRecPutDate(in, BQ_DATE, &obj->pitDate);
    piRecPut32(in, BQ_OBJID, obj->objectSelId);
    return call2(obj, SLOT_BEGIN_QUERY, in, out);
}

} // namespace

// Uses objectSelType only when an object id is selected, otherwise type 253. Object state 0 is
// sent as 1 and other states as 255, unless a finite date replaces the value in beginQuery.
int nasBeginQuery(nasObject_t *obj) {
    uint8_t type = obj->objectSelId != 0 ? obj->objectSelType : 253;
    return beginQuery(obj, type, obj->objectState == 0 ? 1 : 255);
}

// The caller supplies QR_SIZE bytes. They are cleared first, so nothing of an earlier response
// remains, and marked version 2, unlike the version 1 input records. Result 4123 means a response
// was delivered, and 4122 ends the query.
int nasGetNextResp(nasObject_t *obj, uint8_t *response) {
    uint8_t in[GQR_IN_SIZE];
    headed(in, sizeof in, obj);
    memset(response, 0, QR_SIZE);
    piRecPut16(response, 0, 2);
    return call2(obj, SLOT_GET_QUERY_RESP, in, response);
}

int nasEndQuery(nasObject_t *obj) {
    uint8_t in[SMALL_IN_SIZE];
    uint8_t out[SMALL_OUT_SIZE] = {};
    headed(in, sizeof in, obj);
    return call2(obj, SLOT_END_QUERY, in, out);
}

int nasGetNasInfo(nasObject_t *obj) {
    int rc = beginQuery(obj, 253, obj->objectState == 1 ? 2 : 1);
    if (rc != 0) {
        TRACE(TR_NAS, "%s  Exit.  piNasBeginQuery failed.  rc = %d\n", "nasGetNasInfo", rc);
        return rc;
    }
    while ((rc = nasGetNextResp(obj, obj->queryResp)) == 4123) {
    }
    if (rc == 4122) {
        nasEndQuery(obj);
        return rc;
    }
    TRACE(TR_NAS, "%s  Exit.  piNasQueryResp failed.  rc = %d\n", "nasGetNasInfo", rc);
    return rc;
}

// Appends one entry per response to *list, creating the list if it is null. The caller owns the
// list and must delete it even when an error is returned, since it may already hold entries. A
// completed query returns the result of nasEndQuery, so 0 is the normal success.
int nasMakeNasList(nasObject_t *obj, LinkedList_t **list) {
    if (*list == nullptr) {
        *list = new_LinkedList(freeListEntry, 0);
        if (*list == nullptr)
            return 102;
    }
    int rc = nasBeginQuery(obj);
    if (rc != 0)
        return rc;
    uint8_t *response = static_cast<uint8_t *>(VUD_MALLOC(QR_SIZE));
    if (response == nullptr)
        return 102;
    while ((rc = nasGetNextResp(obj, response)) == 4123) {
        nasListData *entry = static_cast<nasListData *>(VUD_MALLOC(sizeof(nasListData)));
        if (entry == nullptr)
            continue;
        entry->zero = 0;
        // The response buffer is reused for the next answer, so the entry needs its own full copy.
        memcpy(entry->response, response, QR_SIZE);
        if (llInsertAtBottom(*list, entry) == nullptr) {
            TRACE(TR_NAS, "%s: InsertAtBottom failed.  No memory left\n", "nasMakeNasList");
            VUD_FREE(entry);
        }
    }
    VUD_FREE(response);
    if (rc != 4122)
        return rc;
    return nasEndQuery(obj);
}

// Lists the file systems and compares names exactly, with case. The caller sets queryType
// beforehand and passes a response of QR_SIZE bytes. On 0 it holds the matching record; on 124 it
// may hold the last one examined, so it must not be used then.
int nasIsFileSystemValid(nasObject_t *obj, const char *name, uint8_t *response) {
    LinkedList_t *list = nullptr;
    int rc = nasMakeNasList(obj, &list);
    bool found = false;
    if (list) {
        uint32_t n = llGetNumItems(list);
        for (uint32_t i = 0; i < n && !found; ++i) {
            llNode_t *node = llGetItemAt(list, i);
            const nasListData *entry = static_cast<const nasListData *>(node->data);
            memcpy(response, entry->response, QR_SIZE);
            char fs[1025];
            piRecGetText(entry->response, QR_FS, 1025, fs, sizeof fs);
            found = name && strcmp(fs, name) == 0;
        }
        delete_LinkedList(list);
    }
    (void)rc;
    return found ? 0 : 124;
}

namespace {

// Complete short session: create the object, open, list, close, delete. A null optionName selects
// query type 7, a non-null one type 8 with the name as query text. The list outlives the object
// and belongs to the caller.
int listForSession(Sess_o *session, LinkedList_t **list, const char *optionName) {
    int rc = 0;
    nasObject_t *obj = new_NasObject(session, &rc);
    if (obj == nullptr)
        return rc;
    const char *user = session->sessGetString(57);
    if (user && user[0]) {
        snprintf(obj->adminUser, sizeof obj->adminUser, "%s", user);
        snprintf(obj->adminPassword, sizeof obj->adminPassword, "%s", session->password);
    }
    rc = nasOpen(obj);
    if (rc == 0) {
        if (optionName) {
            obj->queryType = 8;
            snprintf(obj->queryText, sizeof obj->queryText, "%s", optionName);
        } else {
            obj->queryType = 7;
        }
        rc = nasMakeNasList(obj, list);
        // Close comes before delete because it needs both the plug-in and the handle. It is
        // skipped when the open failed, as there is no session to end.
        nasClose(obj);
    }
    delete_NasObject(obj);
    return rc == 4122 ? 0 : rc;
}

} // namespace

int nasGetOptionValue(Sess_o *session, LinkedList_t **list, const char *optionName) {
    // A null name is turned into an empty one, because listForSession takes null as the request
    // for the other kind of list.
    return listForSession(session, list, optionName ? optionName : "");
}

int nasGetAllLocal(Sess_o *session, LinkedList_t **list) {
    return listForSession(session, list, nullptr);
}

// Returns the file-space part of a value. One that starts with a slash is returned whole;
// otherwise it must begin with the node name, ignoring case. With node "nas1", "NAS1/vol/vol0"
// gives "/vol/vol0", while "other/vol" gives null. The result points into value and lives no
// longer than it does.
const char *getNasFSName(const char *value, const char *nodeName) {
    if (value == nullptr || nodeName == nullptr)
        return nullptr;
    if (value[0] == '/')
        return value;
    size_t length = strlen(nodeName);
    if (length == 0 || strncasecmp(value, nodeName, length) != 0)
        return nullptr;
    return strchr(value, '/');
}

int nasDeleteListItem(void *entry) {
    if (entry)
        VUD_FREE(entry);
    return 0;
}

// Returns 1 on a match and 0 otherwise, also for a null list or an empty name. List kind 1
// compares the second name of the record, which runs to the record's end; other kinds compare the
// file-space name.
int SearchFSInList(LinkedList_t *list, const char *name, int caseInsensitive, int listKind) {
    if (list == nullptr || name == nullptr || name[0] == '\0')
        return 0;
    uint32_t n = llGetNumItems(list);
    for (uint32_t i = 0; i < n; ++i) {
        const nasListData *entry = static_cast<const nasListData *>(llGetItemAt(list, i)->data);
        char text[1100];
        piRecGetText(entry->response, listKind == 1 ? QR_SECOND_NAME : QR_FS,
                     listKind == 1 ? QR_SIZE - QR_SECOND_NAME : 1025, text, sizeof text);
        if (caseInsensitive ? strcasecmp(text, name) == 0 : strcmp(text, name) == 0)
            return 1;
    }
    return 0;
}

namespace {

// The entries of the list are tried downwards from the counter.
int nextFromList(nasDomainIterator_t *it) {
    // The counter starts at the number of items and is lowered before use: with three entries,
    // indexes 2, 1 and 0 are tried. It stays in the iterator, so the next call goes on where this
    // one stopped. Entries that do not belong to the node are passed over, while a missing or
    // empty one ends the walk with -1.
    while (it->listCounter > 0) {
        --it->listCounter;
        llNode_t *node = llGetItemAt(it->list, it->listCounter);
        if (node == nullptr || node->data == nullptr)
            return -1;
        const nasListData *entry = static_cast<const nasListData *>(node->data);
        char text[1100];
        piRecGetText(entry->response, it->listKind == 1 ? QR_SECOND_NAME : QR_FS,
                     it->listKind == 1 ? QR_SIZE - QR_SECOND_NAME : 1025, text, sizeof text);
        if (text[0] == '\0')
            return -1;
        const char *fs = getNasFSName(text, it->nodeName);
        if (fs) {
            snprintf(it->currentFsName, sizeof it->currentFsName, "%s", fs);
            return 0;
        }
    }
    return -1;
}

// An item without its brackets; false when nothing is left.
bool unbracket(const char *item, char *out, size_t size) {
    char buffer[1100] = {};
    // psParseBrackets is not told the size of its output buffer, so items of 1100 characters or
    // more are refused beforehand.
    if (item == nullptr || strlen(item) >= sizeof buffer)
        return false;
    psParseBrackets(item, buffer);
    if (buffer[0] == '\0')
        return false;
    snprintf(out, size, "%s", buffer);
    return true;
}

} // namespace

// Prepares the iterator and puts the first name into currentFsName. With a file-space name, the
// two GUI client types use it directly and others take items[0]; without one, the list is walked.
// Returns 0, -1 when there is nothing to start from, or 935 for an unusable first item. Items and
// list are borrowed and must outlive the iterator.
int StartNasDomainIterator(nasDomainIterator_t *it, uint32_t itemCount, cliType_t clientType,
                           char **items, const char *nodeName, const char *fsName,
                           LinkedList_t *list, int listKind) {
    memset(it, 0, sizeof *it);
    it->itemCount = itemCount;
    it->items = items;
    it->clientType = clientType;
    it->list = list;
    it->listKind = listKind;
    snprintf(it->nodeName, sizeof it->nodeName, "%s", orEmpty(nodeName));
    if (fsName && fsName[0]) {
        snprintf(it->fsName, sizeof it->fsName, "%s", fsName);
        if (clientType == ctDIJavaGUI || clientType == ctDIWebClien) {
            snprintf(it->currentFsName, sizeof it->currentFsName, "%s", fsName);
            return 0;
        }
        if (items == nullptr || itemCount == 0)
            return -1;
        return unbracket(items[0], it->currentFsName, sizeof it->currentFsName) ? 0 : 935;
    }
    if (list == nullptr)
        return -1;
    it->listCounter = llGetNumItems(list);
    return nextFromList(it);
}

// Returns 0 with the next name, or 121 at the end. A command-line backup with items walks those,
// and otherwise a list is needed.
int GetNextNasDomain(nasDomainIterator_t *it) {
    if (it->items && it->clientType == ctCLBackup) {
        // The start already used item 0, so the index moves before it is read. With two items, the
        // first call delivers item 1 and the second returns 121.
        if (it->index + 1 >= it->itemCount)
            return 121;
        ++it->index;
        if (!unbracket(it->items[it->index], it->currentFsName, sizeof it->currentFsName)) {
            // The unparsed item is left in currentFsName together with 935, so the caller can name
            // it. The index has already moved, so a further call goes on with the next item.
            snprintf(it->currentFsName, sizeof it->currentFsName, "%s",
                     orEmpty(it->items[it->index]));
            return 935;
        }
        return 0;
    }
    if (it->list || (it->clientType != ctDIJavaGUI && it->clientType != ctDIWebClien)) {
        if (it->list == nullptr)
            return 121;
        return nextFromList(it) == 0 ? 0 : 121;
    }
    return 121;
}

int nasSelective(nasObject_t *obj) {
    TxnBlock *txn = obj->txnBlock;
    // A missing callback answers 140, the value NasCallback also uses for it, so the callback may
    // stay unset.
    auto cb = [&](int code, void *block) {
        return obj->backCallback ? obj->backCallback(code, block, obj->cbData) : 140;
    };
    // Records the result and the failure counter in the transaction block before callback 66 is
    // made, so the callback finds them there. It returns the code so that it can end the function.
    auto fail = [&](int rc) {
        if (txn) {
            txn->txnRc = rc;
            txn->txnFailCounter = obj->backupSpec ? obj->backupSpec->failCounter : nullptr;
        }
        cb(66, txn);
        return rc;
    };
    obj->queryType = 7;
    uint8_t *found = static_cast<uint8_t *>(VUD_MALLOC(QR_SIZE));
    if (found == nullptr)
        return 102;
    const char *fs = obj->fsSpec ? obj->fsSpec->fs : "";
    if (nasIsFileSystemValid(obj, fs, found) != 0) {
        VUD_FREE(found);
        return fail(124);
    }
    // Input and output share one allocation, with out lying just behind in. Freeing in therefore
    // ends the use of out as well.
    uint8_t *in = static_cast<uint8_t *>(VUD_MALLOC(SEND_IN_SIZE + SEND_OUT_SIZE));
    if (in == nullptr) {
        VUD_FREE(found);
        return 102;
    }
    uint8_t *out = in + SEND_IN_SIZE;
    headed(in, SEND_IN_SIZE, obj);
    memset(out, 0, SEND_OUT_SIZE);
    piRecPut32(in, SEND_ZERO, 0);
    piRecPutText(in, SEND_FS, 1025, fs);
    piRecPutText(in, SEND_HL, 1025, "/NAS");
    piRecPutText(in, SEND_LL, 257, "/IMAGE");
    char fsType[35];
    piRecGetText(found, QR_FSTYPE, QR_OCCUPANCY - QR_FSTYPE, fsType, sizeof fsType);
    piRecPutText(in, SEND_FSTYPE, 35, fsType);
    uint32_t kind = obj->backupSpec ? obj->backupSpec->backupKind : 0;
    // Backup kind 1 is sent as 13 and kind 2 as 14; other kinds, or no backup specification, are
    // sent as 0.
    in[SEND_KIND] = kind == 1 ? 13 : kind == 2 ? 14 : 0;
    piRecPut64(in, SEND_OCCUPANCY, piRecGet64(found, QR_OCCUPANCY));
    piRecPut64(in, SEND_CAPACITY, piRecGet64(found, QR_CAPACITY));
    piRecPutText(in, SEND_NODE, 65, obj->nodeName);
    in[SEND_FLAG] = obj->sendFlag;
    piRecPut32(in, SEND_VALUE, obj->sendValue);
    VUD_FREE(found);
    void *entry = entryOf(obj, SLOT_SEND);
    int rc = entry ? reinterpret_cast<entry3_t>(entry)(in, out, nullptr) : 131;
    if (rc != 0) {
        TRACE(TR_NAS, "nasSelective() piNasSend() failed.  rc = %d\n", rc);
        VUD_FREE(in);
        return fail(rc);
    }
    // The six names are zeroed because the send output fills the first three alone; the
    // destination names are reported as empty strings.
    char names[6][1025] = {};
    piRecGetText(out, OUT_FS, 1025, names[0], 1025);
    piRecGetText(out, OUT_HL, 1025, names[1], 1025);
    piRecGetText(out, OUT_LL, 257, names[2], 1025);
    char node[65], admin[65];
    piRecGetText(out, SEND_OUT_NODE, 65, node, sizeof node);
    piRecGetText(out, SEND_OUT_ADMIN, 65, admin, sizeof admin);
    txnRemoteOpReport_t report{};
    report.opCode = piRecGet32(out, OUT_PROCESS_ID);
    piRecGetDate(out, OUT_START_DATE, &report.opDate);
    uint8_t processBytes[32];
    memcpy(processBytes, out + OUT_PROCESS_RECORD, 32);
    // The report holds pointers to arrays of this function, so a callback that needs the texts or
    // the process record later must copy them.
    report.opRecord = processBytes;
    report.opFlag1 = out[OUT_MOVER];
    report.opFlag2 = out[OUT_OPTYPE];
    report.srcFs = names[0];
    report.srcHl = names[1];
    report.srcLl = names[2];
    report.destFs = names[3];
    report.destHl = names[4];
    report.destLl = names[5];
    report.opSize = piRecGet64(out, SEND_OUT_TOTAL);
    report.opText1 = node;
    report.opText2 = admin;
    report.opFlag3 = out[SEND_OUT_FLAGS[0]];
    report.opFlag4 = out[SEND_OUT_FLAGS[1]];
    report.opFlag5 = out[SEND_OUT_FLAGS[2]];
    memcpy(obj->processRecord, processBytes, 32);
    // These values are taken out before the record block is freed, since the monitoring step below
    // still needs them.
    uint8_t mover = out[OUT_MOVER];
    uint8_t opType = out[OUT_OPTYPE];
    uint32_t processId = report.opCode;
    nfDate started = report.opDate;
    VUD_FREE(in);
    cb(87, &report);

    // Other clients, or a caller that did not ask for monitoring, get 0 here as soon as the
    // operation has been started. The 0 then says nothing about how it ended.
    if (cuGetClientType(obj->session) != ctCLBackup || obj->monitorRemote != 1)
        return 0;
    cb(64, txn);
    ProcessInfo_t local{};
    // The process data goes into the backup specification when there is one, where it remains
    // after the return; otherwise a local record serves for the monitoring.
    ProcessInfo_t *op = obj->backupSpec ? &obj->backupSpec->remoteProcess : &local;
    op->processId = processId;
    op->startDate = started;
    // The token is stored with its length in front: byte 0 holds 32 and the 32 bytes of the
    // process record follow.
    op->procToken[0] = 32;
    memcpy(op->procToken + 1, processBytes, 32);
    op->remoteMoverType = mover;
    op->operationType = opType;
    monProcSpec_t spec{obj->session, obj->cbData, obj->rcbData, obj->backCallback, nullptr, op,
                       txn};
    return monitorProcess(&spec);
}

// Restores the image described by queryResp, which must hold the chosen query response. It checks
// that the destination exists and is large enough, starts the remote restore, reports it, and
// monitors it for a command-line client that asked for this. Plug-in and check failures are
// reported through callback 4.
int nasRestorePick(nasObject_t *obj) {
    rCallBackData *rec = obj->rcbData;
    auto cb = [&](int code, int rc, uint64_t value, double elapsed, int kind) {
        return obj->restCallback ? obj->restCallback(code, rec, obj->cbData, rc, value, elapsed, kind)
                                 : 140;
    };
    char source[1025];
    piRecGetText(obj->queryResp, QR_FS, 1025, source, sizeof source);
    // The size is kept as two 32-bit halves. The cast before the shift matters: a high half of 1
    // and a low half of 5 give 4294967301, whereas a 32-bit shift by 32 would be undefined.
    uint64_t size = (static_cast<uint64_t>(piRecGet32(obj->queryResp, QR_SIZE_HI)) << 32) |
                    piRecGet32(obj->queryResp, QR_SIZE_LO);
    if (rec) {
        rec->srcFsName = source;
        if (rec->attrib)
            rec->attrib->objSize = size;
    }
    // An absent or empty destination means a restore to the file space the image came from.
    const char *dest = obj->destSpec && obj->destSpec->fs && obj->destSpec->fs[0]
                           ? obj->destSpec->fs
                           : source;
    char destName[1025];
    snprintf(destName, sizeof destName, "%s", dest);

    obj->queryType = 7;
    uint8_t *found = static_cast<uint8_t *>(VUD_MALLOC(QR_SIZE));
    if (found == nullptr)
        return 102;
    // The query of the filer's file systems overwrites nothing of the image.
    if (nasIsFileSystemValid(obj, destName, found) != 0) {
        VUD_FREE(found);
        TRACE(TR_NAS, "%s Exit.  Destination file space %s does not exist.\n", "nasRestorePick",
              destName);
        cb(4, 124, 0, 0, 1);
        if (rec)
            rec->srcFsName = nullptr;
        return 124;
    }
    uint64_t capacity = piRecGet64(found, QR_CAPACITY);
    VUD_FREE(found);
    // A size equal to the capacity passes; a larger one ends with 4184 before the plug-in is asked
    // to restore.
    if (size > capacity) {
        cb(4, 4184, size, 0, 1);
        if (rec)
            rec->srcFsName = nullptr;
        return 4184;
    }

    uint8_t *in = static_cast<uint8_t *>(VUD_MALLOC(GET_IN_SIZE + GET_OUT_SIZE));
    if (in == nullptr)
        return 102;
    uint8_t *out = in + GET_IN_SIZE;
    headed(in, GET_IN_SIZE, obj);
    memset(out, 0, GET_OUT_SIZE);
    uint32_t cbHandle = piRecHandle(obj->cbData);
    uint32_t volumesHandle = piRecHandle(obj->volumeList);
    piRecPutText(in, GET_SRC_FS, 1025, source);
    piRecPutText(in, GET_DEST_FS, 1025, destName);
    in[GET_XX] = 'X';
    in[GET_XX + 1] = 'X';
    piRecPut32(in, GET_ZERO, 0);
    piRecPut32(in, GET_OBJID_HI, piRecGet32(obj->queryResp, QR_OBJID_HI));
    piRecPut32(in, GET_OBJID_LO, piRecGet32(obj->queryResp, QR_OBJID_LO));
    uint16_t infoLength = piRecGet16(obj->queryResp, QR_OBJINFO_LEN);
    memcpy(in + GET_OBJINFO, obj->queryResp + QR_OBJINFO, infoLength > 255 ? 255 : infoLength);
    piRecPut32(in, GET_CBDATA, cbHandle);
    piRecPut32(in, GET_ONE32, 1);
    piRecPut16(in, GET_ONE16, 1);
    // NasCallback gets this handle back in its input record and finds the object through it. It
    // belongs to the object, so it is not released after the call like the two handles made above.
    piRecPut32(in, GET_OBJECT, obj->selfHandle);
    piRecPut32(in, GET_BUFSIZE, 262144);
    piRecPut32(in, GET_SIZE_HI, piRecGet32(obj->queryResp, QR_SIZE_HI));
    piRecPut32(in, GET_SIZE_LO, piRecGet32(obj->queryResp, QR_SIZE_LO));
    piRecPutText(in, GET_NODE, 65, obj->nodeName);
    piRecPut32(in, GET_VOLUMES, volumesHandle);
    void *entry = entryOf(obj, SLOT_GET);
    int rc = entry ? reinterpret_cast<entry3_t>(entry)(in, out, NasCallback) : 131;
    piRecRelease(cbHandle);
    piRecRelease(volumesHandle);
    if (rc != 0) {
        VUD_FREE(in);
        cb(4, rc, size, 0, 1);
        if (rec)
            rec->srcFsName = nullptr;
        return rc;
    }
    char names[6][1025];
    piRecGetText(out, OUT_FS, 1025, names[0], 1025);
    piRecGetText(out, OUT_HL, 1025, names[1], 1025);
    piRecGetText(out, OUT_LL, 257, names[2], 1025);
    piRecGetText(out, GET_OUT_DEST_FS, 1025, names[3], 1025);
    piRecGetText(out, GET_OUT_DEST_HL, 1025, names[4], 1025);
    piRecGetText(out, GET_OUT_DEST_LL, 257, names[5], 1025);
    char node[65], admin[65];
    piRecGetText(out, GET_OUT_NODE, 65, node, sizeof node);
    piRecGetText(out, GET_OUT_ADMIN, 65, admin, sizeof admin);
    // The process record is kept in the object because rec->remoteOpRecord is pointed at it below.
    // That pointer stays usable after this function returns, unlike the name pointers, which are
    // reset at the end.
    memcpy(obj->processRecord, out + OUT_PROCESS_RECORD, 32);
    ProcessInfo_t op{};
    op.processId = piRecGet32(out, OUT_PROCESS_ID);
    piRecGetDate(out, OUT_START_DATE, &op.startDate);
    op.procToken[0] = 32;
    memcpy(op.procToken + 1, out + OUT_PROCESS_RECORD, 32);
    op.remoteMoverType = out[OUT_MOVER];
    op.operationType = out[OUT_OPTYPE];
    uint64_t total = piRecGet64(out, GET_OUT_TOTAL);
    uint8_t flags[3] = {out[GET_OUT_FLAGS[0]], out[GET_OUT_FLAGS[1]], out[GET_OUT_FLAGS[2]]};
    VUD_FREE(in);
    if (rec) {
        rec->remoteOpCode = op.processId;
        rec->remoteOpRecord = obj->processRecord;
        rec->remoteOpFlag1 = op.remoteMoverType;
        rec->remoteOpFlag2 = op.operationType;
        rec->srcFsName = names[0];
        rec->srcHl = names[1];
        rec->srcLl = names[2];
        rec->destFs = names[3];
        rec->destHl = names[4];
        rec->destLl = names[5];
        rec->remoteOpText1 = node;
        rec->remoteOpText2 = admin;
        rec->remoteOpDate = op.startDate;
        rec->remoteOpSize = total;
        rec->remoteOpFlag3 = flags[0];
        rec->remoteOpFlag4 = flags[1];
        rec->remoteOpFlag5 = flags[2];
    }
    // Announces the started operation once the record is filled. The start callbacks 1 and 2
    // follow just for a monitored restore.
    cb(47, 0, 0, 0, 0);
    int result = 0;
    if (cuGetClientType(obj->session) == ctCLBackup && obj->monitorRemote == 1) {
        cb(1, 0, size, 0, 0);
        cb(2, 0, size, 0, 0);
        monProcSpec_t spec{obj->session, obj->cbData, rec, nullptr, obj->restCallback, &op,
                           obj->txnBlock};
        result = monitorProcess(&spec);
    }
    // The names lived on this stack.
    if (rec) {
        rec->srcFsName = rec->srcHl = rec->srcLl = nullptr;
        rec->destFs = rec->destHl = rec->destLl = nullptr;
        rec->remoteOpText1 = rec->remoteOpText2 = nullptr;
    }
    return result;
}

// Called by the plug-in with progress during a restore. The function result is 0 in every case; a
// wish to stop goes back through CB_OUT_STOP. That field is preset to 0, so an object handle that
// cannot be resolved lets the operation continue.
int NasCallback(uint8_t *in, uint8_t *out) {
    piRecPut16(out, 0, 1);
    piRecPut32(out, CB_OUT_STOP, 0);
    nasObject_t *obj = static_cast<nasObject_t *>(piRecResolve(piRecGet32(in, CB_OBJECT)));
    if (obj == nullptr)
        return 0;
    uint64_t bytes = piRecGet64(in, CB_BYTES);
    uint32_t kind = piRecGet32(in, CB_KIND);
    bool restore = piRecGet32(in, CB_RESTORE) == 1;
    int answer = 0;
    if (restore) {
        rCallBackData *rec = obj->rcbData;
        auto cb = [&](int code, uint64_t value, double elapsed, int k) {
            return obj->restCallback ? obj->restCallback(code, rec, obj->cbData, 0, value, elapsed, k)
                                     : 140;
        };
        if (kind == 0) {
            // Byte progress is the one restore message whose answer can stop the operation; the
            // answer to callback 3 is not looked at.
            answer = cb(10, bytes, 0, 1);
        } else if (kind == 1) {
            if (rec) {
                char *name = static_cast<char *>(piRecResolve(piRecGet32(in, CB_NAME)));
                // A message without a name keeps the one already in the record.
                if (name)
                    rec->srcFsName = name;
                if (rec->attrib)
                    rec->attrib->objSize = piRecGet64(in, CB_SIZE);
            }
            cb(3, 0, 0, 1);
        }
    } else {
        auto cb = [&](int code, void *block) {
            return obj->backCallback ? obj->backCallback(code, block, obj->cbData) : 140;
        };
        if (kind == 3) {
            if (obj->txnBlock)
                obj->txnBlock->attrib.objSize = piRecGet64(in, CB_SIZE);
            cb(64, obj->txnBlock);
        } else {
            _TimerMsg timer{};
            timer.timerKind = 16;
            // The timer message carries the byte count of this call together with a fixed interval
            // of 3,000,000 microseconds, that is three seconds, not a measured time.
            timer.timerBytes = bytes;
            timer.timerMicroseconds = THREE_SECONDS;
            timer.timerObjectFlag = 1;
            answer = cb(67, &timer);
        }
    }
    // 140 is the answer of the lambdas above when no callback is set, so it must not count as a
    // refusal. Other non-zero answers ask the plug-in to stop.
    if (answer != 0 && answer != 140) {
        TRACE(TR_NAS, "Action Aborted because or rc = %d from user\n", answer);
        piRecPut32(out, CB_OUT_STOP, 1);
    }
    return 0;
}

void nasSetCallback(nasObject_t *obj, piBackCallback_t callback) {
    obj->backCallback = callback;
}

void nasSetCBData(nasObject_t *obj, void *data) {
    obj->cbData = data;
}

// Sets cbData too, the same field that nasSetCBData writes and the backup callback receives, so
// the later of the two calls decides. The record is borrowed and must stay valid during the
// restore.
void nasSetRCallback(nasObject_t *obj, rCallBackFunc callback, void *data, rCallBackData *record) {
    obj->restCallback = callback;
    obj->cbData = data;
    obj->rcbData = record;
}
