// The image driver: plug-in session, option string, restore, queries and the
// plug-in's callback.
#include "taskstatus/image_driver.h"

#include "backup/backup_spec.h"
#include "backup/txn_block.h"
#include "fileio/fs_register.h"
#include "fileio/corr_ctable.h"
#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "fileio/file_attrib.h"
#include "fileio/client_misc.h"
#include "fileio/net_attrib.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/option_object.h"
#include "platform/automount.h"
#include "platform/file_subsystem.h"
#include "platform/platform_functions.h"
#include "platform/plugin_table.h"
#include "platform/system_info.h"
#include "platform/fixed_answers.h"
#include "platform/threads.h"
#include "messages/fs_info_block.h"
#include "options/option_table.h"
#include "restore/ie_option_values.h"
#include "restore/incl_excl.h"
#include "transforms/dedup.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "taskstatus/rc_log.h"
#include "verbs/signon_verbs.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

// Drives a loadable image plug-in by filling fixed-layout byte records, calling an entry from its
// table and reading the answer out of a second record. An object from new_ImageObject carries all
// shared state; imgOpen stores the plug-in handle that later query, restore and send records
// repeat. imgSelective opens and closes the plug-in itself, whereas the query functions and
// imgRestorePick use the handle as they find it. imgRestorePick also reads the imageInfo record
// that imgGetImageInfo fills. While a send or get runs, the plug-in calls ImageCallback, which
// finds the object through a numeric handle and passes the message to the backup or restore
// callback.
static const char trSrcFile[] = __FILE_NAME__;

using namespace imgrec;

namespace {

// The values index the plug-in's entry table directly, so the order is part of the interface.
// Numbering runs from 0, which makes SLOT_OPEN 7 and SLOT_QUERY_DISK 9; inserting a name in the
// middle would make later calls reach the wrong entry.
enum Slot { SLOT_INIT = 0, SLOT_TERM, SLOT_BEGIN_QUERY, SLOT_CLOSE, SLOT_END_QUERY, SLOT_GET,
            SLOT_GET_QUERY_RESP, SLOT_OPEN, SLOT_SEND, SLOT_QUERY_DISK };

typedef int16_t (*entry2_t)(uint8_t *, uint8_t *);
// The get and send entries take a third argument, the function they call back while they work; the
// other entries called here use the two-argument form.
typedef int16_t (*entry3_t)(uint8_t *, uint8_t *, int (*)(uint8_t *, uint8_t *));

// One second, in microseconds: the elapsed time of every timing report.
constexpr double ONE_SECOND = 1000000.0;
constexpr uint32_t WRITE_SIZE = 262144;

// Null covers three cases alike: no object, no plug-in loaded, or an empty slot. Callers turn it
// into a return code, 131 in most places and 4105 in imgQueryDisk.
void *entryOf(imageObject_t *obj, Slot slot) {
    return obj && obj->plugin ? obj->plugin->entries[slot] : nullptr;
}

// The 16-bit result is widened with its sign, so a negative code stays negative in the int.
int call2(imageObject_t *obj, Slot slot, uint8_t *in, uint8_t *out) {
    void *entry = entryOf(obj, slot);
    return entry ? reinterpret_cast<entry2_t>(entry)(in, out) : 131;
}

const char *orEmpty(const char *s) {
    return s ? s : "";
}

// The volume's mount point is its file-space name; its device, when known,
// the low-level name of a "/dev/" path.
const char *mountPoint(const fileSpec_t *v) {
    return v && v->fs ? v->fs : "";
}

const char *deviceName(const fileSpec_t *v) {
    return v && v->ll && strncmp(v->ll, "/dev/", 5) == 0 ? v->ll : "";
}

// A small record with version and handle.
void smallRecord(imageObject_t *obj, uint8_t *in, uint16_t version = 1) {
    // Callers pass an uninitialised array, so the whole record is cleared before the version at
    // offset 0 and the handle are set.
    memset(in, 0, SMALL_IN_SIZE);
    piRecPut16(in, 0, version);
    piRecPut32(in, HANDLE, obj->pluginHandle);
}

// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined. A
// high word of 1 and a low word of 0 give 4294967296.
uint64_t infoSize(const uint8_t *info, size_t hi, size_t lo) {
    return (static_cast<uint64_t>(piRecGet32(info, hi)) << 32) | piRecGet32(info, lo);
}

// Either end of the date range counts as "no point in time given"; beginQuery then selects by
// activeState instead of by date.
bool isInfinite(const nfDate &d) {
    nfDate plus, minus;
    dateSetPlusInfinite(&plus);
    dateSetMinusInfinite(&minus);
    return dateCmp(&d, &plus) == 0 || dateCmp(&d, &minus) == 0;
}

// The write size of a restore: IMGWRITESIZE in KiB up to 1023 KiB, or
// exactly 1 MiB.
uint32_t writeSize() {
    if (!TEST_IMGWRITESIZE.set)
        return WRITE_SIZE;
    int32_t kib = TEST_IMGWRITESIZE.number;
    // The range test comes before the cast, so a negative number never becomes a huge unsigned
    // size. 512 gives 524288 and 1024 gives 1048576, while 0, -1 and 1025 all fall through to the
    // default of 262144.
    if ((kib > 0 && kib <= 1023) || kib == 1024)
        return static_cast<uint32_t>(kib) * 1024;
    return WRITE_SIZE;
}

} // namespace

// Returns a complete object with *rc 0, or null with the reason in *rc. A nonzero flag drops both
// the session requirement and the server file-space table, so session may then be null. The caller
// ends the object's life with delete_ImageObject.
imageObject_t *new_ImageObject(Sess_o *session, int *rc, int flag, const char *objectSetName,
                               uint32_t tocSetToken) {
    // Only an effective user id of 0 gets past this point, and the test comes before anything is
    // allocated.
    if (geteuid() != 0) {
        *rc = 928;
        return nullptr;
    }
    // With flag 0 this test also guarantees the non-null session that the server table code
    // further down dereferences without asking again.
    if (!flag && (session == nullptr || !session->sessTestFuncMap(10))) {
        *rc = 58;
        return nullptr;
    }
    imageObject_t *obj = static_cast<imageObject_t *>(VUD_MALLOC(sizeof(imageObject_t)));
    if (obj == nullptr) {
        *rc = 102;
        return nullptr;
    }
    // Clearing everything first lets the failure paths below hand a half-built object to
    // delete_ImageObject: members not yet filled are null or zero rather than garbage.
    memset(obj, 0, sizeof *obj);
    obj->session = session;
    obj->tocSetToken = tocSetToken;
    // Plus infinite stands for no point in time, so queries go by activeState until someone sets a
    // real date.
    dateSetPlusInfinite(&obj->pitDate);
    obj->activeState = 1;
    const clientOptions *opts = session ? session->options : nullptr;
    if (opts) {
        // Each path is cut to 1279 characters plus the terminator if the option is longer.
        snprintf(obj->initPaths[0], 1280, "%s", opts->dsDir);
        snprintf(obj->initPaths[1], 1280, "%s", opts->userOptFile);
        snprintf(obj->initPaths[2], 1280, "%s", opts->logDir);
        snprintf(obj->initPaths[3], 1280, "%s", opts->errorlogname);
    }
    if (session) {
        // The session may have no such string, and a null passed to "%s" is undefined, hence
        // orEmpty. Empty names matter later: imgOptionString leaves out the options for them.
        snprintf(obj->fromNode, sizeof obj->fromNode, "%s", orEmpty(session->sessGetString(38)));
        snprintf(obj->fromOwner, sizeof obj->fromOwner, "%s", orEmpty(session->sessGetString(39)));
    }
    // Records have only 32-bit fields for references, so the object travels as a number.
    // ImageCallback resolves it back to the pointer, and delete_ImageObject releases it.
    obj->selfHandle = piRecHandle(obj);

    unsigned short handles[255];
    piTable *table = getPiGlobalTableHandle();
    // The return value is the number of image plug-ins found; when there are several, only the
    // first handle is used.
    if (piGetPluginEntries(table, 0, PI_TYPE_IMAGE, handles) == 0) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_IMAGE, 5250, "new_ImageObject",
                       "image plugin could not be loaded", PI_RC_NO_PLUGIN, trSrcFile, __LINE__);
        TRACE(TR_IMAGE, "new_ImageObject: image plugin could not be loaded, rc %d\n",
              PI_RC_NO_PLUGIN);
        delete_ImageObject(obj);
        *rc = PI_RC_NO_PLUGIN;
        return nullptr;
    }
    uint8_t in[INIT_IN_SIZE] = {};
    uint8_t out[INIT_OUT_SIZE] = {};
    const char *const paths[4] = {obj->initPaths[0], obj->initPaths[1], obj->initPaths[2],
                                   obj->initPaths[3]};
    // piRecPutInitHead is given the buffer but no offsets, so this record must have its head
    // fields at the expected places. A changed constant stops the build here instead of misplacing
    // a path at run time.
    static_assert(INIT_LEVELS == 2 && INIT_DIR == 8 && INIT_CONFIG == 1288 && INIT_LOG == 2568 &&
                      INIT_ERROR_LOG == 3848 && INIT_ARGC == 5128 && INIT_ARGV == 5132 &&
                      INIT_CLIENT_UTIL == 5136,
                  "the initialisation record begins with the shared head");
    uint32_t argvHandle = 0, utilHandle = 0;
    piRecPutInitHead(in, paths, &argvHandle, &utilHandle);
    in[INIT_TRACE] = TR_APPL;
    in[INIT_TRACE + 1] = TR_IMAGE;
    in[INIT_TRACE + 2] = TR_IMAGE_THREAD;
    in[INIT_TRACE + 3] = TR_IMAGE_DETAIL;
    int result = 0;
    obj->plugin = new_PiObj(table, handles[0], reinterpret_cast<piInitIn_t *>(in),
                            reinterpret_cast<piInitOut_t *>(out), &result);
    // The two handles are needed only while the plug-in initialises. Releasing them ahead of the
    // null test covers success and failure with one pair of calls.
    piRecRelease(argvHandle);
    piRecRelease(utilHandle);
    if (obj->plugin == nullptr) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_IMAGE, 5250, "new_ImageObject",
                       "image plugin could not be initialized", result, trSrcFile, __LINE__);
        delete_ImageObject(obj);
        *rc = result;
        return nullptr;
    }
    corrCTable_t *clientTable = new_CorrCTable();
    if (clientTable == nullptr) {
        delete_ImageObject(obj);
        *rc = 102;
        return nullptr;
    }
    obj->clientFsTable = clientTable;
    // Any load failure of the client table is reported as 102, whatever code the table gave; the
    // server table below passes its own code on.
    if (clientTable->ctGetTable(clientTable, 0xFFFF, nullptr, nullptr, nullptr, 0) != 0) {
        delete_ImageObject(obj);
        *rc = 102;
        return nullptr;
    }
    if (!flag) {
        corrSTable_t *table =
            new_CorrSTable(session->sessGetString(5), objectSetName, tocSetToken, 1, nullptr, 0);
        if (table == nullptr) {
            delete_ImageObject(obj);
            *rc = 102;
            return nullptr;
        }
        obj->serverFsTable = table;
        // The node name has to be in the table before ctGetTable loads it, otherwise the load
        // would run without it. An empty name leaves the table as constructed.
        const char *asNode = session->sessGetString(38);
        if (asNode && asNode[0])
            ctTempSetFromNode(table, asNode);
        int loadRc = table->ctGetTable(table, session);
        if (loadRc != 0) {
            TRACE(TR_IMAGE, "new_ImageObject: the server file-space table did not load, rc %d\n",
                  loadRc);
            delete_ImageObject(obj);
            *rc = loadRc;
            return nullptr;
        }
    }
    *rc = 0;
    return obj;
}

// Builds one string in a fixed order: constant options, the program's own command-line options,
// the tape prompt, deduplication cache, then node options. With fromNode "N1" and fromOwner "U1"
// and no target node, it ends in " -FROMNODE=N1 -FROMOWNER=U1".
std::string imgOptionString(imageObject_t *obj) {
    std::string options = "-IGNOREFAIL=YES -FASTQUERYBACKUP=NO";
    dsSystemInfo_t *info = dsGetSystemInfo();
    if (info)
        options += piRecProgramOptions(info->argc, info->argv);
    options += " -TAPEPROMPT=NO";
    const clientOptions *opts = obj->session ? obj->session->options : nullptr;
    // The cache path is passed only when deduplication and its cache are both enabled; it is
    // quoted so that a path with blanks stays one value.
    if (opts && opts->deduplication && opts->enablededupcache) {
        options += " -ENABLEDEDUPCACHE=YES";
        options += " -DEDUPCACHEPATH=\"";
        options += opts->dedupcachepath;
        options += "\"";
    }
    Sess_o *s = obj->session;
    const char *target = s ? s->sessGetString(75) : nullptr;
    // A target node excludes the other two options: the string has either -ASNODE or the -FROMNODE
    // and -FROMOWNER pair, never a mixture. The flag alone is not enough, the name must be
    // non-empty too.
    if (s && s->sessGetBool(74) && target && target[0]) {
        options += " -ASNODE=";
        options += target;
    } else {
        if (obj->fromNode[0]) {
            options += " -FROMNODE=";
            options += obj->fromNode;
        }
        if (obj->fromOwner[0]) {
            options += " -FROMOWNER=";
            options += obj->fromOwner;
        }
    }
    return options;
}

// Opens the plug-in session and keeps its handle in the object. Call it before the query
// functions, imgRestorePick or imgClose, since their records carry that handle.
int imgOpen(imageObject_t *obj) {
    std::string options = imgOptionString(obj);
    // The comparison includes equality because the field must also hold the terminator: a string
    // of exactly OPEN_OPTIONS_SIZE characters would lose its last one. The test stands before any
    // password is put into the record, so this return has nothing to wipe.
    if (options.size() >= OPEN_OPTIONS_SIZE) {
        // A cut string would hand the plug-in other options than asked.
        TRACE(TR_IMAGE, "imgOpen: option string of %u bytes is too long\n",
              static_cast<unsigned>(options.size()));
        return 109;
    }
    uint8_t in[OPEN_IN_SIZE] = {};
    uint8_t out[OPEN_OUT_SIZE] = {};
    Sess_o *s = obj->session;
    piRecPut16(in, 0, 1);
    const clientOptions *opts = s ? s->options : nullptr;
    // With passwordaccess equal to 1 the node, owner and password fields stay zero. A session
    // without options counts as any other setting, so its credentials are filled in.
    if (s && !(opts && opts->passwordaccess == 1)) {
        piRecPutText(in, OPEN_NODE, 65, s->sessGetString(5));
        piRecPutText(in, OPEN_OWNER, 65, s->sessGetString(8));
        piRecPutText(in, OPEN_PASSWORD, 65, s->password);
    }
    const char *text57 = s ? s->sessGetString(57) : nullptr;
    // This second name and password pair does not depend on passwordaccess, so the password can be
    // in the record even when the first pair was left out.
    if (text57 && text57[0]) {
        piRecPutText(in, OPEN_TEXT57, 65, text57);
        piRecPutText(in, OPEN_PASSWORD2, 65, s->password);
    }
    piRecPutText(in, OPEN_APP, 9, "ZIMIMG");
    in[OPEN_FUNC23] = s && s->sessTestFuncMap(23) ? 1 : 0;
    piRecPutText(in, OPEN_OPTIONS, OPEN_OPTIONS_SIZE, options.c_str());
    void *entry = entryOf(obj, SLOT_OPEN);
    if (entry == nullptr) {
        // The record may already hold the password in one or two fields, so it is wiped before
        // this early return as well.
        piRecWipe(in, sizeof in);
        return 131;
    }
    // Each pair gives the offset and width of a password field filled above, and the 2 in the call
    // is the length of this list. A new secret field has to be added to both.
    const piSecretField secrets[] = {{OPEN_PASSWORD, 65}, {OPEN_PASSWORD2, 65}};
    int rc = piRecCallWiping(entry, in, out, secrets, 2);
    // The handle is stored only on success; after a failed open the object keeps the value it had.
    if (rc == 0)
        obj->pluginHandle = piRecGet32(out, OPEN_OUT_HANDLE);
    TRACE(TR_IMAGE, "imgOpen: rc %d\n", rc);
    return rc;
}

// Ends the plug-in session named by pluginHandle, which stays unchanged in the object. The result
// is 131 when the plug-in has no close entry.
int imgClose(imageObject_t *obj) {
    uint8_t in[SMALL_IN_SIZE];
    uint8_t out[SMALL_OUT_SIZE] = {};
    smallRecord(obj, in);
    return call2(obj, SLOT_CLOSE, in, out);
}

// Accepts null and partly built objects. It does not call imgClose, so an open plug-in session has
// to be closed first. The session, file specs, callback data and transaction block are not freed
// here and remain the caller's.
void delete_ImageObject(imageObject_t *obj) {
    if (obj == nullptr)
        return;
    destroy_PiObj(obj->plugin);
    delete_CorrCTable(obj->clientFsTable);
    delete_CorrSTable(obj->serverFsTable);
    // The handle goes before the memory does, so that it cannot resolve to a freed object in
    // between.
    piRecRelease(obj->selfHandle);
    VUD_FREE(obj);
}

namespace {

// Shared start of the listing queries and imgGetImageInfo; they differ only in the owner and in
// whether the object info of an earlier answer is sent along. Without a volume the three name
// fields stay empty.
int beginQuery(imageObject_t *obj, const char *owner, bool withObjectInfo) {
    uint8_t in[BQ_IN_SIZE] = {};
    uint8_t out[BQ_OUT_SIZE] = {};
    piRecPut16(in, 0, 3);
    piRecPut32(in, HANDLE, obj->pluginHandle);
    piRecPut32(in, BQ_SCOPE, obj->queryScope);
    fileSpec_t *v = obj->volumeSpec;
    if (v) {
        piRecPutText(in, BQ_FS, 1025, v->fs);
        piRecPutText(in, BQ_MOUNT, 1025, mountPoint(v));
        piRecPutText(in, BQ_DEVICE, 1025, deviceName(v));
    }
    // A real date overrides the active state: selection becomes 255 and the date field decides.
    // With an infinite date, an activeState of 1 is sent as 1.
    in[BQ_SELECTION] = isInfinite(obj->pitDate) ? obj->activeState : 255;
    in[BQ_TYPE] = 6;
    piRecPutText(in, BQ_OWNER, 65, owner);
    if (withObjectInfo) {
        // The stored length drives the copy, so it is capped first: 300 copies 255 bytes, and 0
        // copies nothing.
        uint16_t length = piRecGet16(obj->imageInfo, INFO_OBJINFO_LEN);
        if (length > 255)
            length = 255;
        memcpy(in + BQ_OBJINFO, obj->imageInfo + INFO_OBJINFO, length);
    }
    piRecPutDate(in, BQ_DATE, &obj->pitDate);
    piRecPut32(in, BQ_TOC_TOKEN, obj->tocSetToken);
    piRecPut32(in, BQ_TOC_FSID, obj->tocFsId);
    piRecPut16(out, 0, 1);
    return call2(obj, SLOT_BEGIN_QUERY, in, out);
}

} // namespace

// Besides the session's owner string this sends the object info held in imageInfo, so a preceding
// imgGetImageInfo influences what is asked for.
int imgBeginQuery(imageObject_t *obj) {
    const char *owner = obj->session ? obj->session->sessGetString(8) : "";
    return beginQuery(obj, owner, true);
}

// The caller's buffer must hold INFO_SIZE bytes. It is cleared on each call, so nothing from the
// previous answer shines through. The loops in this driver read 4123 as "a record was delivered,
// ask again" and 4122 as the end.
int imgGetNextResp(imageObject_t *obj, uint8_t *response) {
    uint8_t in[SMALL_IN_SIZE];
    smallRecord(obj, in);
    memset(response, 0, INFO_SIZE);
    piRecPut16(response, 0, 2);
    return call2(obj, SLOT_GET_QUERY_RESP, in, response);
}

int imgEndQuery(imageObject_t *obj) {
    uint8_t in[SMALL_IN_SIZE];
    uint8_t out[SMALL_OUT_SIZE] = {};
    smallRecord(obj, in);
    return call2(obj, SLOT_END_QUERY, in, out);
}

// Runs a complete query for the active image, with no owner, and leaves the answer in imageInfo,
// where imgRestorePick takes the sizes, object id and name from.
int imgGetImageInfo(imageObject_t *obj) {
    uint8_t saved = obj->activeState;
    // beginQuery reads activeState only while it builds its record, so the forced value can be
    // undone right after the call, before any error return.
    obj->activeState = 1;
    int rc = beginQuery(obj, "", false);
    obj->activeState = saved;
    if (rc != 0)
        return rc;
    uint8_t response[INFO_SIZE];
    // Each answer overwrites the one before, so the last of several remains. If the query delivers
    // nothing, imageInfo keeps its former contents.
    while ((rc = imgGetNextResp(obj, response)) == 4123)
        memcpy(obj->imageInfo, response, INFO_SIZE);
    if (rc != 4122)
        return rc;
    return imgEndQuery(obj);
}

namespace {

void freeEntry(void *entry) {
    VUD_FREE(entry);
}

// Appends to a list the caller passes in, or creates one when *list is null, so repeated calls
// collect into the same list. On an error return the list, with the entries gathered so far, stays
// in the caller's hands.
int makeList(imageObject_t *obj, LinkedList_t **list, bool drOnly, bool drList) {
    if (*list == nullptr) {
        *list = new_LinkedList(freeEntry, 0);
        if (*list == nullptr)
            return 102;
    }
    int rc = imgBeginQuery(obj);
    if (rc != 0)
        return rc;
    uint8_t response[INFO_SIZE];
    while ((rc = imgGetNextResp(obj, response)) == 4123) {
        if (drOnly && response[INFO_DR] != 1)
            continue;
        // An entry is four zero bytes followed by the answer record, so a reader finds a field at
        // its INFO_ offset plus 4.
        uint8_t *entry = static_cast<uint8_t *>(VUD_MALLOC(4 + INFO_SIZE));
        if (entry == nullptr)
            continue;
        memset(entry, 0, 4);
        memcpy(entry + 4, response, INFO_SIZE);
        // When the insert fails the list has not taken the entry, so it is freed here; otherwise
        // it belongs to the list.
        if (llInsertAtBottom(*list, entry) == nullptr)
            VUD_FREE(entry);
    }
    if (rc != 4122)
        return rc;
    int endRc = imgEndQuery(obj);
    // For the DR list a failure to end the query is dropped, since the entries are complete by
    // then; the ordinary image list passes the code on.
    return drList ? 0 : endRc;
}

} // namespace

int imgMakeImageList(imageObject_t *obj, LinkedList_t **list) {
    return makeList(obj, list, false, false);
}

// A nonzero drFlag keeps only answers whose INFO_DR byte is 1, while zero keeps all of them. Both
// ways use the DR rule for the result of ending the query.
int imgMakeDRList(imageObject_t *obj, LinkedList_t **list, int drFlag) {
    return makeList(obj, list, drFlag != 0, true);
}

// Steps through a disk listing. The caller passes cursor and position back unchanged from one call
// to the next, and name1 and name2 must each have room for 64 bytes.
int imgQueryDisk(imageObject_t *obj, uint32_t *cursor, uint32_t *position, char *name1,
                 char *name2, uint32_t *size) {
    // A plug-in without this entry gets its own code, 4105, so that the caller can tell it from
    // the general 131.
    if (entryOf(obj, SLOT_QUERY_DISK) == nullptr)
        return 4105;
    uint8_t in[QD_IN_SIZE] = {};
    uint8_t out[QD_OUT_SIZE] = {};
    piRecPut16(in, 0, 1);
    piRecPut32(in, HANDLE, obj->pluginHandle);
    piRecPut32(in, QD_CURSOR, *cursor);
    piRecPut32(in, QD_POSITION, *position);
    if (obj->volumeSpec)
        piRecPutText(in, QD_FS, 1025, obj->volumeSpec->fs);
    int rc = call2(obj, SLOT_QUERY_DISK, in, out);
    // The outputs are written only on success. At the end, 4122, just the cursor is reset to 0, so
    // a further call begins with a zero cursor; any other code leaves all arguments untouched.
    if (rc == 0) {
        piRecGetText(out, QD_NAME1, 64, name1, 64);
        piRecGetText(out, QD_NAME2, 64, name2, 64);
        *size = piRecGet32(out, QD_SIZE);
        *cursor = piRecGet32(out, QD_NEXT_CURSOR);
        *position = piRecGet32(out, QD_NEXT_POSITION);
    } else if (rc == 4122) {
        *cursor = 0;
    }
    return rc;
}

// Restores the image described by imageInfo and tells the restore callback how it goes: code 1,
// then 2 once the file space is known, 38 for two client types, and at the end 3 and 9 for success
// or 4 for failure. A null callback or record is allowed.
int imgRestorePick(imageObject_t *obj) {
    rCallBackData *rec = obj->restoreRecord;
    rCallBackFunc cb = obj->restoreCallback;
    auto callBack = [&](int code, int rc, uint64_t value, int kind) {
        return cb ? cb(code, rec, obj->cbData, rc, value, 0, kind) : 140;
    };
    // The first size wins and the second is used only when the first is 0: sizes of 0 and 4096
    // give 4096. The second is kept separately because it goes into the attributes at the end.
    uint64_t size = infoSize(obj->imageInfo, INFO_SIZE_HI, INFO_SIZE_LO);
    uint64_t size2 = infoSize(obj->imageInfo, INFO_SIZE2_HI, INFO_SIZE2_LO);
    if (size == 0)
        size = size2;
    if (rec && rec->attrib)
        rec->attrib->objSize = size;
    callBack(1, 0, size, 0);

    fileSpec_t *volume = obj->volumeSpec;
    uint32_t fsId = volume ? volume->fsID : 0;
    // With a server table its answer replaces the id in the file spec, and a volume it does not
    // list gets 0. Without that table, as in objects created with a nonzero flag, the id from the
    // file spec is used.
    if (volume && obj->serverFsTable) {
        // The server knows the volume by its mount point.
        corrSTable_t *t = obj->serverFsTable;
        _CorrSInfo *entry = t->ctFindItem(t, 0, mountPoint(volume));
        fsId = entry ? t->ctGetfsID(t, entry) : 0;
    }
    // An unknown file space ends the restore before the plug-in is called; the callback has seen
    // only code 1 by then.
    if (volume == nullptr || fsId == 0)
        return 2;
    if (rec)
        rec->fsId = fsId;
    callBack(2, 0, size, 0);
    cliType_t type = obj->session ? cuGetClientType(obj->session) : ctCLBackup;
    if (type == ctDIWebClien || type == ctDIJavaGUI)
        callBack(38, 0, size, 0);

    fileSpec_t *dest = obj->destSpec;
    // The volume check applies only when restoring onto a volume. A file destination or a missing
    // destination skips it.
    if (!obj->restoreToFile && dest) {
        int valid = psIsValidLVPath(dest->fs, dest);
        if (valid != 0)
            return valid;
    }

    uint8_t *in = static_cast<uint8_t *>(VUD_MALLOC(GET_IN_SIZE));
    if (in == nullptr)
        return 102;
    memset(in, 0, GET_IN_SIZE);
    uint8_t out[GET_OUT_SIZE] = {};
    // The callback data goes to the plug-in as a number like the object itself; this handle lives
    // only for the one call and is released below.
    uint32_t cbHandle = piRecHandle(obj->cbData);
    piRecPut16(in, 0, 4);
    piRecPut32(in, HANDLE, obj->pluginHandle);
    piRecPut32(in, GET_ZERO, 0);
    piRecPut32(in, GET_ONE_A, 1);
    piRecPut32(in, GET_ONE_B, 1);
    piRecPut32(in, GET_CBDATA, cbHandle);
    piRecPut32(in, GET_OBJID_HI, piRecGet32(obj->imageInfo, INFO_OBJID_HI));
    piRecPut32(in, GET_OBJID_LO, piRecGet32(obj->imageInfo, INFO_OBJID_LO));
    piRecPut32(in, GET_OBJECT, obj->selfHandle);
    piRecPut32(in, GET_WRITE_SIZE, writeSize());
    piRecPut64(in, GET_SIZE, size);
    piRecPut32(in, GET_INFO_WORD, piRecGet32(obj->imageInfo, INFO_WORD));
    piRecPut32(in, GET_RESTORE_KIND, obj->restoreKind);
    piRecPut32(in, GET_TOC_TOKEN, obj->tocSetToken);
    piRecPut32(in, GET_TOC_FSID, obj->tocFsId);
    in[GET_CLUSTER] = 0;
    in[GET_OBF_TO_FILE] = TEST_IMGOBFTOFILE.set;
    in[GET_BUILD_VOLTABLE] = TEST_IMGBUILDVOLUMETABLE.set;
    in[GET_SKIP_BLOCKS] = TEST_IMGSKIPBLKONRESTORE.set;
    uint16_t infoLength = piRecGet16(obj->imageInfo, INFO_OBJINFO_LEN);
    // Both the length field and the copy use the capped value, so the plug-in is never told of
    // more bytes than it received.
    if (infoLength > 255)
        infoLength = 255;
    piRecPut16(in, GET_OBJINFO_LEN, infoLength);
    memcpy(in + GET_OBJINFO, obj->imageInfo + INFO_OBJINFO, infoLength);
    char imageName[1025];
    piRecGetText(obj->imageInfo, INFO_NAME, 1025, imageName, sizeof imageName);
    piRecPutText(in, GET_IMAGE_NAME, 1025, imageName);
    // Without a destination name the image goes back under its own name.
    piRecPutText(in, GET_DEST_NAME, 1025,
                 dest && dest->fs && dest->fs[0] ? dest->fs : imageName);
    piRecPutText(in, GET_FROM_NODE, 65, obj->fromNode);
    piRecPutText(in, GET_MOUNT, 1025, mountPoint(volume));
    piRecPutText(in, GET_DEVICE, 1025, deviceName(volume));
    if (obj->restoreToFile && dest) {
        // The three parts are joined without separators, and a null part counts as empty: "/a",
        // "/b" and "/c" give "/a/b/c".
        std::string full = std::string(orEmpty(dest->fs)) + orEmpty(dest->hl) + orEmpty(dest->ll);
        piRecPutText(in, GET_FULL_DEST, 1025, full.c_str());
    }
    piRecPut32(in, GET_OPTION, obj->getOption);
    void *entry = entryOf(obj, SLOT_GET);
    // The plug-in reports progress through ImageCallback during this call, which may change the
    // caller's record, objSize included. That is why the sizes are kept in local variables.
    int rc = entry ? reinterpret_cast<entry3_t>(entry)(in, out, ImageCallback) : 131;
    piRecRelease(cbHandle);
    VUD_FREE(in);
    // While the restore ran, objSize held the size to be moved; afterwards it holds the second
    // size from the image record.
    if (rec && rec->attrib)
        rec->attrib->objSize = size2;

    // 143 goes back with neither a success nor a failure report, leaving the caller to decide how
    // to go on.
    if (rc == 143)
        return rc;
    if (rc != 0 && rc != 4130) {
        callBack(4, rc, size, 1);
    } else {
        // 4130 counts as a finished restore: code 3 receives 4130 itself, code 9 receives 0, and
        // the function still returns 4130.
        callBack(3, rc, size, 1);
        callBack(9, rc == 4130 ? 0 : rc, size, 1);
    }
    return rc;
}

namespace {

void platformDelay(int ms) {
    psThreadDelay(ms);
}
// One pointer for the whole program, not one per object; imgSetDelayForTesting replaces it so that
// the wait after a backup can be avoided.
void (*backupDelay)(int ms) = platformDelay;

// The read size of a backup: IMGREADSIZE as the write size of a restore.
uint32_t readSize() {
    if (!TEST_IMGREADSIZE.set)
        return WRITE_SIZE;
    int32_t kib = TEST_IMGREADSIZE.number;
    if ((kib > 0 && kib <= 1023) || kib == 1024)
        return static_cast<uint32_t>(kib) * 1024;
    return WRITE_SIZE;
}

// Provider numbers handed to the plug-in.
constexpr uint8_t PROVIDER_NONE = 0;
constexpr uint8_t PROVIDER_PRUA = 1;
constexpr uint8_t PROVIDER_LVM = 2;
constexpr uint8_t PROVIDER_VSS = 3;
constexpr uint8_t PROVIDER_KOLFS2 = 6;
constexpr uint8_t PROVIDER_FROM_SNAPSHOT = 13;

// Codes the plug-in gives for an object another consumer should try again.
bool retryByAnother(int rc) {
    return rc == 41 || rc == 254 || rc == 255 || rc == 257 || rc == 972 || rc == 973;
}

// The image options of one backup, as the options, the include statement
// of the volume and the backup options leave them.
struct ImageChoice {
    bool raw = false;
    // The default applies when the session has no options; imgSelective and a matching include
    // statement can replace it.
    uint64_t gapSize = 32;
    char preCmd[1280] = {};
    char postCmd[1280] = {};
    uint8_t preBlocked = 0;
    uint8_t postBlocked = 0;
    int32_t cacheSize = 0;
    char cacheLocation[1024] = {};
    int32_t idleRetries = 0;
    int32_t idleWait = 0;
    int32_t idleWaitMin = 0;
    uint8_t idleWaitMinSet = 0;
    uint8_t provider = PROVIDER_NONE; // what goes to the plug-in
    uint8_t providerSetting = 0;      // the option's value, for the messages
    // True only when a snapshot has to be made for this backup; a named snapshot that already
    // exists leaves it false.
    bool snapshot = false;
    // Snapshot and static exclude each other. A dynamic image is the case in which both are false.
    bool isStatic = true;
    char snapshotName[1025] = {};
};

// The provider of a SNAPSHOTPROVIDERIMAGE value; a named snapshot of VSS or
// KOLFS2 is used as it is.
void chooseProvider(ImageChoice &c, uint8_t setting, const char *snapshotName) {
    c.providerSetting = setting;
    // The option's numbers are not the plug-in's numbers: setting 2 becomes provider 3 (VSS) and
    // setting 3 becomes provider 2 (LVM). An unknown setting means no provider.
    switch (setting) {
    case 1:
        c.provider = PROVIDER_PRUA;
        break;
    case 2:
        c.provider = PROVIDER_VSS;
        break;
    case 3:
        c.provider = PROVIDER_LVM;
        break;
    case 4:
        c.provider = PROVIDER_KOLFS2;
        break;
    default:
        c.provider = PROVIDER_NONE;
        break;
    }
    // This overrides the choice just made. Setting 2 with the name "s1" first gives 3, then 13,
    // and leaves snapshot false and isStatic true. Setting 3 with the same name stays with LVM and
    // ignores the name.
    if ((setting == 2 || setting == 4) && snapshotName && snapshotName[0]) {
        c.provider = PROVIDER_FROM_SNAPSHOT;
        snprintf(c.snapshotName, sizeof c.snapshotName, "%s", snapshotName);
    }
    c.snapshot = c.provider != PROVIDER_NONE && c.provider != PROVIDER_FROM_SNAPSHOT;
    c.isStatic = !c.snapshot;
}

// Takes the option's setting, not the plug-in's provider number, so callers pass providerSetting.
const char *providerName(uint8_t setting) {
    switch (setting) {
    case 1:
        return "PRUA";
    case 2:
        return "VSS";
    case 3:
        return "LINUX LVM";
    case 4:
        return "KOLFS2";
    default:
        return "Unknown";
    }
}

// True when the option's source bits include OPT_SRC_APPL. GetInclImageOptions asks this per
// option to let such values win over an include statement.
bool fromCommandLine(const clientOptions *opts, uint16_t id) {
    uint16_t bits = 0;
    return opts && opts->optGetSourceEntry(id, &bits) && (bits & OPT_SRC_APPL) != 0;
}

constexpr uint16_t ID_SNAPSHOTPROVIDERIMAGE = 752;
constexpr uint16_t ID_DYNAMICIMAGE = 753;
constexpr uint16_t ID_PRESNAPSHOTCMD = 578;
constexpr uint16_t ID_POSTSNAPSHOTCMD = 579;
constexpr uint16_t ID_SNAPSHOTCACHELOCATION = 577;
constexpr uint16_t ID_SNAPSHOTCACHESIZE = 576;
constexpr uint16_t ID_IMAGEGAPSIZE = 580;
constexpr uint16_t ID_SNAPSHOTFSIDLERETRIES = 583;
constexpr uint16_t ID_SNAPSHOTFSIDLEWAIT = 582;

// The image options of the INCLUDE.IMAGE statement that matches the volume
// replace those of the options, unless the command line gave them.
void GetInclImageOptions(const clientOptions *opts, const char *volume, ImageChoice &c,
                         const char *snapshotName) {
    if (opts == nullptr || opts->inclExcl == nullptr)
        return;
    // The include check is given a full object name, so fixed high-level and low-level parts are
    // appended: "/data" is looked up as "/data/IMGHL/IMGLL".
    std::string name = std::string(volume) + "/IMGHL/IMGLL";
    int found = 0;
    auto *ov = static_cast<ZolIEOptValFs *>(inclExclObj::checkIncludeExcludeForOptValues(
        opts->inclExcl, opts->inclExcl->fileInExList, name.c_str(), MX_FUNC_IMAGE, 0, &found));
    // Without exactly such a valid match, the choice made from the general options stays entirely
    // as it is.
    if (found != 1 || ov == nullptr || ov->valid != 1 || ov->privateOptions == nullptr)
        return;
    const clientOptions *iv = ov->privateOptions;
    const bool providerCL = fromCommandLine(opts, ID_SNAPSHOTPROVIDERIMAGE);
    if (ov->ovSnapshotProviderImage && !providerCL)
        chooseProvider(c, ov->snapshotProviderImage, snapshotName);
    // Comes after the provider so that a dynamic image in the same statement cancels the snapshot.
    // A provider given on the command line blocks this too, because going dynamic would discard
    // it.
    if (ov->ovDynamicImage && !providerCL && !fromCommandLine(opts, ID_DYNAMICIMAGE) &&
        ov->dynamicImage == 1) {
        c.snapshot = false;
        c.provider = PROVIDER_NONE;
        c.isStatic = false;
    }
    // The command and its blocked flag are replaced together, since a flag from one source must
    // not apply to a command from another.
    if (ov->ovPostSnapshotCmd && !fromCommandLine(opts, ID_POSTSNAPSHOTCMD)) {
        snprintf(c.postCmd, sizeof c.postCmd, "%s", iv->postsnapshotcmd);
        c.postBlocked = iv->postSnapCleared ? 1 : 0;
    }
    if (ov->ovPreSnapshotCmd && !fromCommandLine(opts, ID_PRESNAPSHOTCMD)) {
        snprintf(c.preCmd, sizeof c.preCmd, "%s", iv->presnapshotcmd);
        c.preBlocked = iv->preSnapCleared ? 1 : 0;
    }
    if (ov->ovSnapshotCacheLocation && !fromCommandLine(opts, ID_SNAPSHOTCACHELOCATION))
        snprintf(c.cacheLocation, sizeof c.cacheLocation, "%s", iv->snapshotcachelocation);
    if (ov->ovSnapshotCacheSize && !fromCommandLine(opts, ID_SNAPSHOTCACHESIZE))
        c.cacheSize = iv->snapshotcachesize;
    if (ov->ovImageGapSize && !fromCommandLine(opts, ID_IMAGEGAPSIZE))
        c.gapSize = iv->imagegapsize;
    if (ov->ovSnapshotFsIdleRetries && !fromCommandLine(opts, ID_SNAPSHOTFSIDLERETRIES))
        c.idleRetries = iv->snapshotfsidleretries;
    // The wait, its minimum and the flag for the minimum form one setting and are taken over
    // together.
    if (ov->ovSnapshotFsIdleWait && !fromCommandLine(opts, ID_SNAPSHOTFSIDLEWAIT)) {
        c.idleWait = iv->snapshotfsidlewait;
        c.idleWaitMin = iv->fsIdleWaitMin;
        c.idleWaitMinSet = iv->fsIdleWaitMinSet ? 1 : 0;
    }
}

// Expects a zeroed record and a non-null volumeSpec. All numbers and names are written into the
// record itself; only the callback data and the object go in as handles.
void fillSendRecord(imageObject_t *obj, const ImageChoice &c, uint8_t *in, uint32_t cbHandle) {
    fileSpec_t *v = obj->volumeSpec;
    piRecPut16(in, 0, 5);
    piRecPut32(in, HANDLE, obj->pluginHandle);
    piRecPut32(in, SEND_ZERO, 0);
    piRecPut32(in, SEND_OPTION, obj->sendOption);
    piRecPut32(in, SEND_DYNAMIC, piRecGet32(obj->backupOptions, BO_DYNAMIC));
    piRecPut32(in, SEND_SNAP_WORD, piRecGet32(obj->backupOptions, BO_SNAP_WORD));
    in[SEND_RAW] = c.raw ? 1 : 0;
    // This switch and SEND_FILL_BAD work in reverse: setting the test option turns the plug-in's
    // behaviour off by sending 0.
    in[SEND_THREAD_SIGNAL] = TEST_IMGTHREADSIGNAL.set ? 0 : 1;
    in[SEND_BUILD_VOLTABLE] = TEST_IMGBUILDVOLUMETABLE.set ? 1 : 0;
    in[SEND_FILL_BAD] = TEST_IMGFILLBADSECTORS.set ? 0 : 1;
    piRecPut32(in, SEND_READ_SIZE, readSize());
    piRecPut32(in, SEND_CBDATA, cbHandle);
    piRecPut32(in, SEND_OBJECT, obj->selfHandle);
    piRecPutText(in, SEND_FS, 1025, v->fs);
    piRecPutText(in, SEND_HL, 1025, v->hl);
    piRecPutText(in, SEND_LL, 1025, v->ll);
    piRecPutText(in, SEND_DESCRIPTION, 256,
                 obj->backupEntry ? obj->backupEntry->description : nullptr);
    piRecPutText(in, SEND_FROM_NODE, 65, obj->fromNode);
    piRecPutText(in, SEND_MOUNT, 1025, mountPoint(v));
    piRecPutText(in, SEND_DEVICE, 1025, deviceName(v));
    piRecPut32(in, SEND_VOL_WORD1, v->engineWord1);
    piRecPut32(in, SEND_VOL_WORD2, v->engineWord2);
    piRecPut64(in, SEND_GAP_SIZE, c.gapSize);
    piRecPut32(in, SEND_CACHE_SIZE, static_cast<uint32_t>(c.cacheSize));
    piRecPut32(in, SEND_IDLE_RETRIES, static_cast<uint32_t>(c.idleRetries));
    piRecPut32(in, SEND_IDLE_WAIT, static_cast<uint32_t>(c.idleWait));
    piRecPut32(in, SEND_IDLE_WAIT_MIN, static_cast<uint32_t>(c.idleWaitMin));
    in[SEND_IDLE_WAIT_MIN_SET] = c.idleWaitMinSet;
    in[SEND_PRE_BLOCKED] = c.preBlocked;
    in[SEND_POST_BLOCKED] = c.postBlocked;
    in[SEND_PROVIDER] = c.provider;
    in[SEND_STATIC] = c.isStatic ? 1 : 0;
    in[SEND_DEDUP_DISABLED] = bGDisableDeduplication ? 1 : 0;
    piRecPut32(in, SEND_REMOUNT_ATTEMPTS,
               TEST_REMOUNTATTEMPTS.set ? static_cast<uint32_t>(TEST_REMOUNTATTEMPTS.number) : 0);
    piRecPut32(in, SEND_REMOUNT_INTERVAL,
               TEST_REMOUNTINTERVAL.set ? static_cast<uint32_t>(TEST_REMOUNTINTERVAL.number) : 0);
    piRecPutText(in, SEND_PRE_CMD, 1280, c.preCmd);
    piRecPutText(in, SEND_POST_CMD, 1280, c.postCmd);
    piRecPutText(in, SEND_CACHE_LOCATION, 1024, c.cacheLocation);
    piRecPutText(in, SEND_SNAP_NAME, 1025, c.snapshotName);
}


// The image backup once the plug-in is open and the options are chosen: the
// volume's client table entry, the snapshot check, the send and the reports
// by its result.
template <typename Report, typename Fail>
int sendImage(imageObject_t *obj, const ImageChoice &c, _CorrCInfo *entry, Report reportObject,
              Fail reportFailure) {
    fileSpec_t *v = obj->volumeSpec;
    corrCTable_t *ct = obj->clientFsTable;
    TxnBlock *txn = obj->txnBlock;
    auto callBack = [&](int code, void *block) {
        return obj->backupCallback ? obj->backupCallback(code, block, obj->cbData) : 140;
    };
    if (entry == nullptr) {
        TRACE(TR_IMAGE, "imgSelective: '%s' is not in the client file-space table\n",
              orEmpty(v->fs));
        return -1;
    }
    reportObject();
    // A code of 41 recorded for the volume's disk mapping ends the backup as 4050. The object was
    // announced just before, so the failure report has something to refer to.
    if (ct->ctGetPsDiskMapRC(ct, entry) == 41) {
        reportFailure(4050);
        return 4050;
    }
    // ImageCallback adds to these counters during the send, so they start from zero for each
    // image. txnRc must be cleared too, because backupMessage uses the value 1 as a mark. The
    // file-space type is set after reportObject, which may have replaced the attributes.
    if (txn) {
        txn->bytesCompressed = txn->bytesUncompressed = txn->bytesTotal = 0;
        txn->txnRc = 0;
        txn->attrib.fsType = static_cast<uint8_t>(entry->fsTypeCode);
    }

    int rc = 0;
    if (c.snapshot) {
        // The availability check runs only when a snapshot must be made. 268 becomes 4132 and 678
        // becomes 4110; any other failure is 4142 for PRUA and 4167 for the other providers. A
        // nonzero result skips the send but still goes through the reporting below.
        int available = clmCheckSnapImageAvailable(obj->session, c.provider);
        if (available == 268)
            rc = 4132;
        else if (available == 678)
            rc = 4110;
        else if (available != 0)
            rc = c.provider == PROVIDER_PRUA ? 4142 : 4167;
    }
    if (rc == 0) {
        // One allocation holds both records, with the output starting SEND_IN_SIZE bytes in, so a
        // single free releases the two.
        uint8_t *in = static_cast<uint8_t *>(VUD_MALLOC(SEND_IN_SIZE + SEND_OUT_SIZE));
        if (in == nullptr) {
            rc = 102;
        } else {
            memset(in, 0, SEND_IN_SIZE + SEND_OUT_SIZE);
            uint8_t *out = in + SEND_IN_SIZE;
            uint32_t cbHandle = piRecHandle(obj->cbData);
            fillSendRecord(obj, c, in, cbHandle);
            void *send = entryOf(obj, SLOT_SEND);
            rc = send ? reinterpret_cast<entry3_t>(send)(in, out, ImageCallback) : 131;
            piRecRelease(cbHandle);
            VUD_FREE(in);
        }
    }
    TRACE(TR_IMAGE, "imgSelective: '%s' sent, rc %d\n", orEmpty(v->fs), rc);

    // These codes only mark the transaction for another try. No failure is reported to the
    // callback, yet the code is still returned.
    if (retryByAnother(rc)) {
        if (txn)
            txn->txnFlags |= TXN_FLAG_RETRY_OTHER;
    } else if (rc == 143) {
        // The caller repeats the backup over LAN-free.
    } else if (rc != 0) {
        reportFailure(rc);
    } else if (txn) {
        // The sent report must not cost the committed report its counters.
        uint64_t compressed = txn->bytesCompressed, uncompressed = txn->bytesUncompressed,
                 total = txn->bytesTotal;
        // The attributes are read again after the backup. The file-space type and objSize are
        // carried over, since the first was set above and the second may have come from the
        // plug-in during the send.
        Attrib a{};
        if (fioGetAttrib(v, &a, 1) == 0) {
            uint8_t type = txn->attrib.fsType;
            uint64_t size = txn->attrib.objSize;
            txn->attrib = a;
            txn->attrib.fsType = type;
            txn->attrib.objSize = size;
        }
        // The sent report, 69, precedes the committed report, 65. The counters are put back in
        // between, so the second report shows the plug-in's totals even if the first callback
        // changed them.
        callBack(69, txn);
        txn->bytesCompressed = compressed;
        txn->bytesUncompressed = uncompressed;
        txn->bytesTotal = total;
        callBack(65, txn);
    } else {
        callBack(69, txn);
        callBack(65, txn);
    }
    return rc;
}

} // namespace

// Null brings back the platform's delay. The setting holds for all objects.
void imgSetDelayForTesting(void (*delay)(int ms)) {
    backupDelay = delay ? delay : platformDelay;
}

// Backs up the object's volume as one image: check and register the volume, open the plug-in,
// settle the options, send, close. Callback, transaction block and callback data should be set
// beforehand; each of them may be null.
int imgSelective(imageObject_t *obj) {
    if (obj == nullptr || obj->volumeSpec == nullptr)
        return 109;
    fileSpec_t *v = obj->volumeSpec;
    Sess_o *s = obj->session;
    const clientOptions *opts = s ? s->options : nullptr;
    TxnBlock *txn = obj->txnBlock;
    auto callBack = [&](int code, void *block) {
        return obj->backupCallback ? obj->backupCallback(code, block, obj->cbData) : 140;
    };
    // Announces the object with codes 68 and 64. The attributes in the transaction are replaced
    // only if they could be read; otherwise the earlier ones stay.
    auto reportObject = [&]() {
        if (txn) {
            txn->fileSpec = v;
            Attrib a{};
            if (fioGetAttrib(v, &a, 1) == 0)
                txn->attrib = a;
        }
        callBack(68, txn);
        callBack(64, txn);
    };
    // The code is put into the transaction before callback 66, because the callback receives only
    // the block and not the code.
    auto reportFailure = [&](int rc) {
        if (txn)
            txn->txnRc = rc;
        callBack(66, txn);
    };

    // The volume must be one this platform can image; its file space is
    // registered with the server.  A refusal is reported once the plug-in
    // is open.
    int rejected = psIsValidLVPath(v->fs, v);
    if (rejected == 0) {
        char prepared[CT_FS_NAME_SIZE] = {};
        rejected = fsPrepareFilespace(s, obj->clientFsTable, obj->serverFsTable, v, prepared,
                                      "Image");
        bool noMountPoint = v->fs && strncmp(v->fs, "/dev/", 5) == 0;
        // A volume known only by its device can get another file-space name from the registration.
        // With "/dev/sdb1" and a prepared name of "/data", the spec's file space becomes "/data",
        // and the table lookup and the send record below use that name.
        if (rejected == 0 && noMountPoint && prepared[0] && strcmp(prepared, v->fs) != 0 &&
            fmSetFileSpace(v, prepared) != 0)
            rejected = 102;
    }
    TRACE(TR_IMAGE, "imgSelective: volume '%s', check rc %d\n", orEmpty(v->fs), rejected);

    int rc = imgOpen(obj);
    // The object is announced before the failure, as on the other paths. Nothing was opened, so
    // there is no close.
    if (rc != 0) {
        reportObject();
        reportFailure(rc);
        return rc;
    }
    // Here the plug-in is already open, so the refusal must also close it before returning.
    if (rejected != 0) {
        reportObject();
        reportFailure(rejected);
        imgClose(obj);
        return rejected;
    }

    // The options of this image.
    ImageChoice c;
    corrCTable_t *ct = obj->clientFsTable;
    _CorrCInfo *entry = ct ? ct->ctFindItem(ct, nullptr, v->fs, nullptr) : nullptr;
    const char *fsType = entry ? ct->ctGetFilespaceType(ct, entry) : nullptr;
    // The client table is asked for the type first; the server table serves only when that gives
    // nothing. With no type from either, the image is not treated as raw.
    if ((fsType == nullptr || fsType[0] == '\0') && obj->serverFsTable) {
        corrSTable_t *st = obj->serverFsTable;
        _CorrSInfo *se = st->ctFindItem(st, v->fsID, v->fs);
        fsType = se ? st->ctGetFilespaceType(st, se) : nullptr;
    }
    c.raw = fsType && strcmp(fsType, "RAW") == 0;
    if (opts) {
        c.gapSize = opts->imageGapSizeSet ? opts->imagegapsize : 32;
        snprintf(c.preCmd, sizeof c.preCmd, "%s", opts->presnapshotcmd);
        snprintf(c.postCmd, sizeof c.postCmd, "%s", opts->postsnapshotcmd);
        c.preBlocked = opts->preSnapCleared ? 1 : 0;
        c.postBlocked = opts->postSnapCleared ? 1 : 0;
        c.cacheSize = opts->snapshotcachesize;
        snprintf(c.cacheLocation, sizeof c.cacheLocation, "%s", opts->snapshotcachelocation);
        c.idleRetries = opts->snapshotfsidleretries;
        c.idleWait = opts->snapshotfsidlewait;
        c.idleWaitMin = opts->fsIdleWaitMin;
        c.idleWaitMinSet = opts->fsIdleWaitMinSet ? 1 : 0;
    }
    char snapshotName[1025];
    piRecGetText(obj->backupOptions, BO_SNAP_NAME, 1025, snapshotName, sizeof snapshotName);
    // Later steps override earlier ones: first the general options, then the include statement,
    // then the dynamic setting of this backup, and last the limits of the platform. Moving a step
    // changes which source wins.
    chooseProvider(c, opts ? static_cast<uint8_t>(opts->snapshotproviderimage) : 0, snapshotName);
    GetInclImageOptions(opts, orEmpty(v->fs), c, snapshotName);
    // A dynamic image requested for this backup overrules even a provider from the command line.
    if (piRecGet32(obj->backupOptions, BO_DYNAMIC) == 1) {
        c.snapshot = false;
        c.provider = PROVIDER_NONE;
        c.isStatic = false;
    }
    if (c.gapSize != 0 && !psValidOsLevel()) {
        // The message has to come before the reset, as it shows the gap size that is being
        // dropped.
        trNlsLogPrintf(trSrcFile, __LINE__, TR_IMAGE, 1505, orEmpty(v->fs),
                       static_cast<unsigned>(c.gapSize));
        c.gapSize = 0;
    }
    // Where snapshots are unsupported or unavailable, the backup goes on as a static image without
    // a provider instead of failing. A named existing snapshot is not affected, because snapshot
    // is false for it.
    if (c.snapshot && (!psSupportsSnapshot() || !psSnapshotAvailable())) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_IMAGE, 11487, providerName(c.providerSetting),
                       orEmpty(v->fs));
        c.snapshot = false;
        c.provider = PROVIDER_NONE;
        c.isStatic = true;
    }

    rc = sendImage(obj, c, entry, reportObject, reportFailure);

    // Closes the plug-in whatever the send returned; rc keeps the result of the send, not of the
    // close.
    imgClose(obj);
    // With deduplication on, each backup that got as far as the send waits five seconds here,
    // whether it succeeded or not. The early returns above do not wait.
    if (opts && opts->deduplication)
        backupDelay(5000);
    return rc;
}

// Both pointers are kept, not copied, so the block must stay valid while a backup runs. A null
// callback counts as the answer 140.
void imgSetCallback(imageObject_t *obj, piBackCallback_t callback, TxnBlock *block) {
    obj->backupCallback = callback;
    obj->txnBlock = block;
}

// The record is kept by pointer and is written to during a restore, for instance its file-space id
// and object size.
void imgSetRCallback(imageObject_t *obj, rCallBackFunc callback, rCallBackData *record) {
    obj->restoreCallback = callback;
    obj->restoreRecord = record;
}

// The pointer is handed unchanged to both the backup and the restore callback; this code never
// looks into it.
void imgSetCBData(imageObject_t *obj, void *data) {
    obj->cbData = data;
}

int imgRecover(imageObject_t *, LinkedList_t *) {
    return 0;
}

namespace {

// Translates a plug-in message into a code of the restore callback. The result becomes the
// plug-in's answer: 0 and 140 let it see 0, anything else 1. Several cases call back but return 0,
// so the callback's answer there has no effect.
int restoreMessage(imageObject_t *obj, uint32_t code, const uint8_t *in) {
    rCallBackData *rec = obj->restoreRecord;
    rCallBackFunc cb = obj->restoreCallback;
    uint64_t value = piRecGet64(in, CB_VALUE);
    void *pointed = piRecResolve(piRecGet32(in, CB_POINTER));
    auto callBack = [&](int c, int rc, uint64_t v, double elapsed, int kind) {
        return cb ? cb(c, rec, obj->cbData, rc, v, elapsed, kind) : 140;
    };
    switch (code) {
    case 0:
    case 10:
        return callBack(10, 0, value, ONE_SECOND, 1);
    case 1:
        // With prompting off, the question is answered with 0 and the callback is never asked.
        if (obj->noPrompt || TEST_IMAGENOPROMPT.set)
            return 0;
        return callBack(37, 0, value, 0, 1);
    case 8: {
        uint64_t size = piRecGet64(in, CB_COUNTER1);
        if (rec && rec->attrib)
            rec->attrib->objSize = size;
        callBack(2, 0, size, 0, 0);
        return 0;
    }
    case 9:
        // The value 5 in the record marks that this message was already passed on, so repeats are
        // swallowed. Without a record there is no mark, and each one is reported.
        if (rec && rec->remoteOpFlag4 == 5)
            return 0;
        if (rec)
            rec->remoteOpFlag4 = 5;
        return callBack(15, 0, value, 0, 0);
    case 11:
        // The callback learns of the failure with -1, but its answer is ignored: 101 always
        // reaches the plug-in as answer 1.
        callBack(4, -1, rec && rec->attrib ? rec->attrib->objSize : 0, 0, 1);
        return 101;
    case 12:
        if (rec && pointed) {
            const txnRemoteOpReport_t *r = static_cast<const txnRemoteOpReport_t *>(pointed);
            rec->remoteOpCode = r->opCode;
            rec->remoteOpDate = r->opDate;
            rec->remoteOpFlag1 = r->opFlag1;
            rec->remoteOpFlag2 = r->opFlag2;
            rec->remoteOpSize = r->opSize;
            rec->remoteOpFlag3 = r->opFlag3;
        }
        callBack(47, 0, 0, 0, 0);
        return 0;
    case 13: {
        // The text belongs to the message being handled, so the record points to it only during
        // the callback and then gets its former pointer back.
        char *saved = rec ? rec->messageText : nullptr;
        if (rec)
            rec->messageText = static_cast<char *>(pointed);
        int answer = callBack(88, 0, value, 0, 1);
        if (rec)
            rec->messageText = saved;
        return answer;
    }
    case 14: {
        uint64_t lanFree = piRecGet64(in, CB_COUNTER2);
        // Nothing is reported when no bytes were received this way, or when there is no record to
        // carry the number.
        if (lanFree != 0 && rec) {
            rec->lfDataRecv = lanFree;
            callBack(87, 0, rec->attrib ? rec->attrib->objSize : 0, 0, 0);
        }
        return 0;
    }
    default:
        return 0;
    }
}

// The backup counterpart of restoreMessage. It also keeps the running totals in the transaction
// block, which sendImage cleared before the send and reports afterwards.
int backupMessage(imageObject_t *obj, uint32_t code, const uint8_t *in) {
    piBackCallback_t cb = obj->backupCallback;
    TxnBlock *txn = obj->txnBlock;
    uint64_t value = piRecGet64(in, CB_VALUE);
    auto callBack = [&](int c, void *block) { return cb ? cb(c, block, obj->cbData) : 140; };
    switch (code) {
    case 0:
    case 5: {
        // This block lives on the stack, so the callback may use it only until it returns.
        _TimerMsg timer{};
        timer.timerKind = 16;
        timer.timerBytes = value;
        timer.timerMicroseconds = ONE_SECOND;
        int answer = callBack(67, &timer);
        // Both codes report progress, but only 5 adds to the counters, and does so after the
        // callback. A 5 with counters 100 and 400 raises the compressed bytes by 100 and the
        // uncompressed bytes by 400.
        if (code == 5 && txn) {
            txn->bytesCompressed += piRecGet64(in, CB_COUNTER1);
            txn->bytesUncompressed += piRecGet64(in, CB_COUNTER2);
        }
        return answer;
    }
    case 8:
        if (txn)
            txn->attrib.objSize = piRecGet64(in, CB_COUNTER1);
        callBack(64, txn);
        return 0;
    case 9:
        // A txnRc of 1 means this message was already passed on, so it reaches the callback once
        // per image; sendImage resets the field.
        if (txn && txn->txnRc == 1)
            return 0;
        if (txn)
            txn->txnRc = 1;
        return callBack(70, txn);
    case 10: {
        txnStatusReport_t status{};
        status.statusKind = 10;
        status.statusNumber = txn ? txn->txnCount : 0;
        if (obj->backupEntry)
            status.statusValue = obj->backupEntry->statusWord;
        return callBack(83, &status);
    }
    case 11:
        if (txn)
            txn->txnRc = -1;
        return callBack(66, txn);
    case 12:
        return callBack(87, piRecResolve(piRecGet32(in, CB_POINTER)));
    case 13: {
        txnStatusReport_t status{};
        status.statusKind = 11;
        void *pointed = piRecResolve(piRecGet32(in, CB_POINTER));
        // A handle that does not resolve leaves statusValue at 0, and the report is sent all the
        // same.
        if (pointed)
            status.statusValue = *static_cast<uint32_t *>(pointed);
        return callBack(83, &status);
    }
    case 14:
        if (txn) {
            txn->bytesTotal += piRecGet64(in, CB_COUNTER1);
            txn->bytesUncompressed += piRecGet64(in, CB_COUNTER2);
        }
        return 0;
    case 15: {
        // The file space's incremental image time stamp is kept on the
        // server.
        Sess_o *s = obj->session;
        fileSpec_t *v = obj->volumeSpec;
        // The 109 reaches the plug-in as a refusal, as does any failure of the session check or of
        // the update below.
        if (s == nullptr || v == nullptr)
            return 109;
        // The session is checked first because the update has to reach the server.
        int rc = CheckSession(s, SESS_NO_POLICY);
        if (rc != 0)
            return rc;
        return fsIncrDateUpdate(s, v->fsID, v->fs, FSREG_UPD_IMAGE, nullptr);
    }
    default:
        return 0;
    }
}

} // namespace

// The entry the plug-in calls during a get or send. Its own return value is always 0; the decision
// travels in the answer field of the output record.
int ImageCallback(uint8_t *in, uint8_t *out) {
    // Version and answer are set first, so the output record is valid even when the handle no
    // longer names an object.
    piRecPut16(out, 0, 1);
    piRecPut32(out, CB_OUT_ANSWER, 0);
    imageObject_t *obj = static_cast<imageObject_t *>(piRecResolve(piRecGet32(in, CB_OBJECT)));
    if (obj == nullptr)
        return 0;
    uint16_t messageNumber = piRecGet16(in, CB_MSGNUM);
    // The field is read unsigned, and the cast restores the sign: 65535 becomes -1, which the
    // mapping below then receives.
    int16_t messageRc = static_cast<int16_t>(piRecGet16(in, CB_RC));
    if (messageNumber == 1112 && messageRc != 0) {
        uint16_t mapped = ZolRCMap::ccMap(messageRc);
        // A result of 1112 would say no more than the message number itself, so the global return
        // code is left alone in that case.
        if (mapped != 1112)
            GlobalRC::Instance()->set(mapped);
    }
    uint32_t code = piRecGet32(in, CB_CODE);
    int answer = piRecGet32(in, CB_RESTORE) != 0 ? restoreMessage(obj, code, in)
                                                 : backupMessage(obj, code, in);
    // 140 is what a missing callback yields and must not stop the plug-in, so it counts like 0. A
    // callback answer of 101, for example, is passed on as 1.
    if (answer != 0 && answer != 140)
        piRecPut32(out, CB_OUT_ANSWER, 1);
    return 0;
}

// On success spec->memberSpec points to a new file spec, which passes to the owner of spec. On
// failure spec is not touched.
int PrepareImgBackup(const char *volumePath, backupSpec *spec) {
    if (volumePath == nullptr || spec == nullptr)
        return 109;
    size_t length = strlen(volumePath);
    char *path = static_cast<char *>(VUD_MALLOC(length + 1));
    if (path == nullptr)
        return 102;
    memcpy(path, volumePath, length + 1);
    // Lower-casing happens in a copy, since the caller's path is const; the copy is freed once the
    // file spec is made from it.
    StrLower(path);
    fileSpec_t *fs = psCreateImgFileSpec(path);
    VUD_FREE(path);
    if (fs == nullptr)
        return 102;
    // The volume becomes the file space and the low-level name "/*" stands
    // for every object of it.
    std::string volume = orEmpty(fs->ll);
    // The name set as file space comes from the spec's own low-level name, so it was copied into a
    // string first. The second call then replaces that low-level name.
    if (fmSetFileSpace(fs, volume.c_str()) != 0 || fmSetFileName(fs, "/*") != 0) {
        fmDeleteFileSpec(fs);
        return 102;
    }
    spec->memberSpec = fs;
    return 0;
}

// Like PrepareImgBackup, but the file-space name comes from the platform and the volume path
// becomes the path inside it. The path keeps its case.
int PrepareDRImgBackup(const char *volumePath, backupSpec *spec) {
    if (volumePath == nullptr || spec == nullptr)
        return 109;
    char fsName[1025] = {};
    psConstructDRFSName(fsName);
    fileSpec_t *fs = fmNewFileSpec(fsName, "", "");
    if (fs == nullptr)
        return 102;
    // The closing slash makes the volume a directory in the path: "/data" is set as "/data/".
    std::string path = std::string(volumePath) + "/";
    if (fmSetPathName(fs, path.c_str()) != 0) {
        fmDeleteFileSpec(fs);
        return 102;
    }
    spec->memberSpec = fs;
    return 0;
}
