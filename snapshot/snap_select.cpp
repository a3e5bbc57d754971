/*
 * Decides whether a backup request runs on a snapshot and prepares the driver for it.
 * baHandleSnapshotPreProcess first finds out whether the file space is a filer volume, then
 * baAllowSnapshot picks and checks a provider, BaInitSnapshotProvider readies its plug-in, and
 * prepareVolumes sees that the volumes in the request's list have control records in the driver's
 * list. The steps share request->snapshotKind, which carries the choice forward and is set back to
 * SNAP_PROVIDER_NONE when the backup is to go on without a snapshot. snapFailFatal marks failures
 * after which it must not go on.
 */
#include "snapshot/snap_select.h"

#include <cstring>
#include <string>
#include <unistd.h>

#include "backup/backup_spec.h"
#include "backup/ba_controller.h"
#include "backup/backup_groups.h"
#include "backup/pi_snapshot.h"
#include "backup/request_handler.h"
#include "fileio/back_operand.h"
#include "fileio/corr_ctable.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/line_reader.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/fs_info_block.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/platform_functions.h"
#include "platform/system_info.h"
#include "restore/ie_option_values.h"
#include "restore/incl_excl.h"
#include "session/session_object.h"
#include "snapshot/nas_volume.h"
#include "snapshot/snap_provider.h"
#include "snapshot/snap_volumes.h"
#include "taskstatus/journal_client.h"
#include "taskstatus/snap_volume_list.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr uint16_t OPT_ID_SNAPSHOTPROVIDERFS = 751;
constexpr uint16_t FS_TYPE_CODE_NFS = 2;
constexpr uint16_t FS_TYPE_CODE_CIFS = 27;
constexpr unsigned FILE_LIST_LINE = 1537;

void show(unsigned number, const char *a = "", const char *b = "") {
    char *text = nullptr;
    nlMessage(&text, number, a, b);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

void internal(const char *function, const char *reason, int code, int line) {
    char *text = nullptr;
    nlMessage(&text, 5250, function, reason, code, trSrcFile, line);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

const char *orEmpty(const char *s) {
    return s != nullptr ? s : "";
}

clientOptions *optionsOf(Sess_o *session) {
    return session != nullptr ? session->options : nullptr;
}

_CorrCInfo *corrEntry(backupSpec *request) {
    corrCTable_t *t = request->clientTable;
    if (t == nullptr || request->fileSpec == nullptr || request->fileSpec->fs == nullptr)
        return nullptr;
    return t->ctFindItem(t, nullptr, request->fileSpec->fs, nullptr);
}

bool readOnlyMedia(const _CorrCInfo *e) {
    return e->fsType != nullptr && StriCmp(e->fsType, "RO-FS") == 0;
}

// The values are compared whole and not as bits: 1 and 2 pass, but 3 does not.
bool allowedObject(uint32_t objType) {
    return objType == 1 || objType == 2 || objType == 4 || objType == 16 || objType == 0x100000;
}

bool allowedType(int32_t t) {
    return t == 0 || t == 1 || t == 2 || (t >= 4 && t <= 10) || t == 25 || t == 31 || t == 32 ||
           t == 33 || t == 36 || t == 44;
}

// A copy of a text option in slot (null when empty); false when memory
// runs out.
bool setText(char *&slot, const char *value) {
    // The old text is freed before the new one is copied, so value must not point into the slot's
    // own text.
    if (slot != nullptr)
        VUD_FREE(slot);
    slot = nullptr;
    if (value == nullptr || value[0] == '\0')
        return true;
    slot = StrDup(value);
    return slot != nullptr;
}

void freeOptions(zimSnapshotOptions_t *o) {
    if (o == nullptr)
        return;
    for (char *t : {o->cacheLocation, o->preSnapCmd, o->postSnapCmd})
        if (t != nullptr)
            VUD_FREE(t);
    VUD_FREE(o);
}

// The statement's values replace the options' where it sets them (a
// command the statement blocks is none); false when memory runs out.
bool BaGetSnapshotIncl(const ZolIEOptValFs *ov, zimSnapshotOptions_t *o) {
    if (ov == nullptr || ov->valid != 1 || ov->privateOptions == nullptr)
        return true;
    const clientOptions *iv = ov->privateOptions;
    bool ok = true;
    // setText stands before "&& ok" so that it runs even after an earlier failure, and that
    // failure still reaches the caller. A blocked command passes null, which removes the command
    // taken from the options.
    if (ov->ovPostSnapshotCmd)
        ok = setText(o->postSnapCmd, iv->postSnapCleared ? nullptr : iv->postsnapshotcmd) && ok;
    if (ov->ovPreSnapshotCmd)
        ok = setText(o->preSnapCmd, iv->preSnapCleared ? nullptr : iv->presnapshotcmd) && ok;
    if (ov->ovSnapshotCacheLocation)
        ok = setText(o->cacheLocation, iv->snapshotcachelocation) && ok;
    if (ov->ovSnapshotCacheSize)
        o->cacheSize = static_cast<uint32_t>(iv->snapshotcachesize);
    if (ov->ovSnapshotFsIdleRetries)
        o->fsIdleRetries = static_cast<uint32_t>(iv->snapshotfsidleretries);
    // The wait, its minimum and the minimum's flag are replaced together, so that a minimum from
    // the options is not paired with a wait from the statement.
    if (ov->ovSnapshotFsIdleWait) {
        o->fsIdleWait = static_cast<uint32_t>(iv->snapshotfsidlewait);
        o->fsIdleWaitMin = static_cast<uint32_t>(iv->fsIdleWaitMin);
        o->fsIdleMinSet = iv->fsIdleWaitMinSet ? 1 : 0;
    }
    return ok;
}

// Adds an entry for name to the list unless one is there (case is not
// regarded); 0 or 102.
int addVolume(LinkedList_t *list, const char *name) {
    if (list->FindItem(list, const_cast<char *>(name), snapVolSearchOnFsName) != nullptr)
        return 0;
    snapVolEntry_t *e = baNewSnapVolEntry(name);
    if (e == nullptr)
        return 102;
    // The list takes the entry over only when the insert succeeds; until then it must be deleted
    // here.
    if (list->InsertAtBottom(list, e) == nullptr) {
        baDeleteSnapVolEntry(e);
        return 102;
    }
    return 0;
}

int ensureVolumeList(backupSpec *request) {
    if (request->volumeList == nullptr)
        request->volumeList = new_LinkedList(baSnapVolEntryDestructor, 0);
    return request->volumeList != nullptr ? 0 : 102;
}

// The NAS check of a filer volume (test flag NASOFS or a snapshot
// difference): 0 with snapshotKind 5, 1 when the file space is no NAS
// volume, -1 when the request must fail.
int checkNas(backupSpec *request, _CorrCInfo *e) {
    corrCTable_t *t = request->clientTable;
    const char *fs = request->fileSpec->fs;
    const char *filer = t->ctGetRemoteServer(t, e);
    char *volume = t->ctGetRemoteVolume(t, e);
    const char *exportPath = t->ctGetRemoteExportPath(t, e);
    // Only an NFS or CIFS entry with a known filer and volume can be a filer volume. The 1 is not
    // an error in itself: baHandleSnapshotPreProcess makes it one only for a snapshot difference.
    if ((e->fsTypeCode != FS_TYPE_CODE_NFS && e->fsTypeCode != FS_TYPE_CODE_CIFS) ||
        filer == nullptr || filer[0] == '\0' || volume == nullptr || volume[0] == '\0')
        return 1;
    if (t->ctGetPsDiskMapRC(t, e) == 0) {
        // The share form rewrites the volume to the bare filer volume.
        int rc = scIsNasQtree(e->fsTypeCode, volume, const_cast<char *>(orEmpty(exportPath)));
        // 6126 is the one result that lets the volume through. 6123 and 6124 have their own
        // messages, and other codes are logged as internal failures. All of them stop the request,
        // even when only the test flag led to this check.
        if (rc != 6126) {
            if (rc == 6123) {
                show(2836, fs);
                baSetErrMsgId(request, "SnapDiff_Not_Supported_For_Qtrees");
            } else if (rc == 6124) {
                show(1685, fs);
                baSetErrMsgId(request, "SnapDiff_Not_Netapp_Fs");
            } else {
                internal("baHandleSnapshotPreProcess()", "scIsNasQtree() failed, invalid parameter",
                         rc, __LINE__);
            }
            request->snapFailFatal = 1;
            return -1;
        }
    }
    // With this set, baAllowSnapshot takes NAS as already chosen and does not consult the options.
    request->snapshotKind = SNAP_PROVIDER_NAS;
    return 0;
}

// The control record of the volume node in the driver's list: by its
// source name, else by its mount-point name with the mount-point compare.
snapControl *findControl(ZolPISnapshot *driver, zimSnapVolumeList_t *node) {
    ZolPISnapshotVolNameCompare byName;
    auto *c = static_cast<snapControl *>(driver->findListItem(node->srcVolume, &byName));
    if (c != nullptr)
        return c;
    ZolPISnapshotVMPVolNameCompare byMountPoint;
    return static_cast<snapControl *>(driver->findListItem(
        node->vmpName != nullptr ? node->vmpName : node->srcVolume, &byMountPoint));
}

// One control record per volume of the request: an existing one counts
// one more user, a new one joins the driver's list.
int prepareVolumes(ZolPISnapshot *driver, backupSpec *request, Sess_o *session,
                   uint32_t pluginProvider) {
    LinkedList_t *list = request->volumeList;
    for (llNode_t *n = list->GetNextItem(list, nullptr); n != nullptr;
         n = list->GetNextItem(list, n)) {
        auto *entry = static_cast<snapVolEntry_t *>(list->GetData(list, n));
        // This node serves only the search. A new control record gets a node of its own from
        // BaPrepareSnapshotControl.
        zimSnapVolumeList_t node{};
        int rc = BaPrepareSnapshotVolumeInfo(&node, entry, request->snapshotKind);
        if (rc != 0)
            return rc;
        // The lock spans the search and the count, so that no other holder of it can change the
        // list between finding a record and adding its user.
        driver->lock();
        snapControl *found = findControl(driver, &node);
        if (found != nullptr) {
            ++found->numInUse;
            driver->unlock();
        } else {
            driver->unlock();
            snapControl *control = ZolPISnapshot::newSnapControl();
            rc = control == nullptr ? 102
                                    : BaPrepareSnapshotControl(driver, request, session, control,
                                                               entry, pluginProvider);
            if (rc == 0) {
                // Has to follow BaPrepareSnapshotControl, which sets the count to 0, and precede
                // addListItem, after which other requests can find the record.
                control->numInUse = 1;
                rc = driver->addListItem(control);
            }
            // A record that did not get into the list still belongs to this function and is
            // cleaned here. Records added on earlier turns stay in the driver's list.
            if (rc != 0) {
                if (control != nullptr)
                    ZolPISnapshot::CleanSnapControl(control);
                freeSnapList(&node, 0);
                return rc;
            }
            if (request->controller != nullptr)
                __atomic_store_n(&request->controller->snapState, 1, __ATOMIC_RELEASE);
        }
        freeSnapList(&node, 0);
    }
    return 0;
}

} // namespace

// The index is the request's provider number, not the plug-in's id: 5 gives "NAS" and 6 gives
// "Unknown".
const char *baSnapProviderName(uint8_t provider) {
    static const char *const names[] = {"NONE", "PRUA", "VSS", "LINUX LVM", "KOLFS2", "NAS"};
    return provider < sizeof names / sizeof names[0] ? names[provider] : "Unknown";
}

ZolIEOptValFs *baSnapshotFsInclude(clientOptions *options, backupSpec *request) {
    return request != nullptr ? baHandleFileSpaceInclExcl(options, request->fileSpec) : nullptr;
}

// Returns 1 when the request may take a snapshot, with the provider in request->snapshotKind. A 0
// can leave a provider there too, which tells baHandleSnapshotPreProcess that a provider was
// wanted but refused.
int baAllowSnapshot(backupPrivObject_t *, backupSpec *request, ZolPISnapshot *driver,
                    Sess_o *session, int) {
    if (session == nullptr || request == nullptr || driver == nullptr ||
        request->fileSpec == nullptr || dsGetSystemInfo() == nullptr)
        return 0;
    fileSpec_t *spec = request->fileSpec;
    if (spec->bIsSystemObject)
        return 0;
    if (request->backType == BACK_TYPE_SNAPDIFF)
        fmSetSnapDiffIncrFlag(spec, 1);
    if (!allowedObject(request->objType) || !allowedType(request->backType))
        return 0;
    if (geteuid() != 0 || !psSupportsSnapshot() || !psSnapshotAvailable()) {
        TRACE(TR_SNAPSHOT, "baAllowSnapshot(): snapshots are not available here.\n");
        return 0;
    }

    uint8_t provider = SNAP_PROVIDER_NONE;
    // Separates a provider that was chosen from the option's default; only the default may give
    // way to what the platform offers.
    bool explicitly = false;
    if (request->vssRequest) {
        provider = SNAP_PROVIDER_VSS;
        explicitly = true;
    } else if (request->snapshotKind == SNAP_PROVIDER_NAS) {
        provider = SNAP_PROVIDER_NAS;
        explicitly = true;
    } else {
        clientOptions *o = optionsOf(session);
        if (o == nullptr)
            return 0;
        uint16_t source = 0;
        o->optGetSourceEntry(OPT_ID_SNAPSHOTPROVIDERFS, &source);
        ZolIEOptValFs *ov = nullptr;
        // An option with the OPT_SRC_APPL source comes first, then the include statement for the
        // file space, then the option from another source or its default. The statement is looked
        // up only when the first case does not hold.
        if ((source & OPT_SRC_APPL) != 0) {
            provider = static_cast<uint8_t>(o->snapshotproviderfs);
            explicitly = true;
        } else if ((ov = baSnapshotFsInclude(o, request)) != nullptr && ov->ovSnapshotProviderFs) {
            provider = ov->snapshotProviderFs;
            explicitly = true;
        } else {
            provider = static_cast<uint8_t>(o->snapshotproviderfs);
            explicitly = (source & OPT_SRC_ANY) != 0;
        }
    }
    if (request->snapshotKind != SNAP_PROVIDER_NAS) {
        // Without a choice the platform is asked about provider 1. If nothing is available there
        // is no snapshot; if 1 is available and the installed value is not 0, it is taken;
        // otherwise the option's default stays.
        if (!explicitly) {
            int available = 0, installed = 0;
            if (psQuerySnapshotProviderForFeature(0, 1, &available, nullptr, &installed) != 0 ||
                available == 0)
                return 0;
            if (available == 1 && installed != 0)
                provider = 1;
        }
        // Stored before the availability tests, so that a refusal there leaves the provider for
        // the caller's message 11487.
        request->snapshotKind = provider;
    }
    if (provider == SNAP_PROVIDER_NONE)
        return 0;
    int available = 0, code = 0;
    if (psQuerySnapshotProviderForFeature(0, provider, &available, spec->fs, &code) != 0) {
        if (code == 678)
            show(3013, orEmpty(spec->fs));
        return 0;
    }
    // The query answers with a provider number, and only the same number counts: a request for 2
    // that is answered with 0 gets no snapshot.
    if (available != provider) {
        TRACE(TR_SNAPSHOT, "baAllowSnapshot(): provider %u is not available for '%s'.\n",
              static_cast<unsigned>(provider), orEmpty(spec->fs));
        return 0;
    }
    if (spec->bSnapshotRoot) {
        show(2225, baSnapProviderName(provider));
        return 0;
    }
    if (spec->virtualFSName != nullptr && spec->virtualFSName[0] != '\0')
        return 1;
    clientOptions *o = optionsOf(session);
    // When asnodename matches the file space's server, the file space is renamed to its server
    // form: server alpha and volume data give \\alpha/data. This comes before corrEntry, which
    // looks the file space up in the client table by name.
    if (o != nullptr && o->asnodename[0] != '\0' && spec->serverName != nullptr &&
        spec->serverName[0] != '\0' && spec->volume != nullptr && spec->volume[0] != '\0' &&
        StriCmp(o->asnodename, spec->serverName) == 0) {
        std::string fs = std::string("\\\\") + spec->serverName + "/" + spec->volume;
        fmSetFileSpace(spec, fs.c_str());
    }
    _CorrCInfo *e = corrEntry(request);
    // Only NAS may work on a remote file space; read-only media and a file space missing from the
    // client table are refused for NAS as well.
    bool refused =
        e == nullptr || readOnlyMedia(e) || (provider != SNAP_PROVIDER_NAS && e->bRemote != 0);
    if (refused) {
        TRACE(TR_SNAPSHOT, "baAllowSnapshot(): '%s' is %s.\n", orEmpty(spec->fs),
              e == nullptr ? "not in the client table" : "remote or read-only");
        // Unlike the availability refusals above, this one clears the provider, so the caller
        // shows no message 11487.
        request->snapshotKind = SNAP_PROVIDER_NONE;
        return 0;
    }
    return 1;
}

// Builds the volume node and the snapshot options for one volume and hangs them on control.
// Control takes them over only in the closing assignments, after the last step that can fail;
// before that, the fail lambda frees both. The caller then counts the first user.
int BaPrepareSnapshotControl(ZolPISnapshot *driver, backupSpec *request, Sess_o *session,
                             snapControl *control, snapVolEntry_t *entry, uint32_t pluginProvider) {
    if (driver == nullptr || request == nullptr || session == nullptr || control == nullptr ||
        entry == nullptr)
        return 109;
    clientOptions *o = optionsOf(session);
    auto *node = static_cast<zimSnapVolumeList_t *>(VUD_CALLOC(1, sizeof(zimSnapVolumeList_t)));
    auto *options =
        static_cast<zimSnapshotOptions_t *>(VUD_CALLOC(1, sizeof(zimSnapshotOptions_t)));
    auto fail = [&](int rc) {
        if (node != nullptr)
            freeSnapList(node, 1);
        freeOptions(options);
        return rc;
    };
    if (node == nullptr || options == nullptr || o == nullptr)
        return fail(102);
    ZolIEOptValFs *ov = baSnapshotFsInclude(o, request);
    int rc = BaPrepareSnapshotVolumeInfo(node, entry, request->snapshotKind);
    if (rc != 0)
        return fail(rc);
    options->version = 2;
    bool ok = setText(options->preSnapCmd, o->preSnapCleared ? nullptr : o->presnapshotcmd);
    ok = setText(options->postSnapCmd, o->postSnapCleared ? nullptr : o->postsnapshotcmd) && ok;
    ok = setText(options->cacheLocation, o->snapshotcachelocation) && ok;
    options->cacheSize = static_cast<uint32_t>(o->snapshotcachesize);
    options->fsIdleWait = static_cast<uint32_t>(o->snapshotfsidlewait);
    options->fsIdleWaitMin = static_cast<uint32_t>(o->fsIdleWaitMin);
    options->fsIdleMinSet = o->fsIdleWaitMinSet ? 1 : 0;
    options->fsIdleRetries = static_cast<uint32_t>(o->snapshotfsidleretries);
    options->useSystemProvider = static_cast<uint32_t>(o->vssusesystemprovider);
    // This tests the plug-in's id and not the request's number: JFS arrives as 6 and NAS as 4 and
    // they get 1, while VSS arrives as 3 and gets 8.
    options->snapshotType = pluginProvider == 6 || pluginProvider == 4 ? 1 : 8;
    // This platform has no backup requestor.
    options->backupRequestor = nullptr;
    // Comes after the defaults, because the statement replaces only the values it sets, and before
    // the cache location is copied as the target volume, so that the statement's location is the
    // one used.
    ok = BaGetSnapshotIncl(ov, options) && ok;
    if (!ok)
        return fail(102);
    if (options->cacheLocation != nullptr) {
        // A separate copy, because the node and the options are freed independently.
        node->tgtVolume = StrDup(options->cacheLocation);
        if (node->tgtVolume == nullptr)
            return fail(102);
    }
    node->tgtValue = options->cacheSize;
    node->flags = 0;
    control->snapHandle = 0;
    control->numInUse = 0;
    control->snapState = 0;
    control->cbRunning = 0;
    control->cbRc = 0;
    control->initDone = 0;
    control->virtualVolume = nullptr;
    control->volNode = node;
    control->snapOptions = options;
    control->snapProviderId = static_cast<uint8_t>(pluginProvider);
    return 0;
}

// Collects the file spaces that the names in a file list lie on. The request's own file space goes
// in first, so the list has an entry even when the file names nothing. For a request on /home, the
// names /home/a, /home/b and /data/c, on file spaces /home and /data, give two entries.
int BuildSnapListForFileList(backupSpec *request) {
    if (request == nullptr || request->fileSpec == nullptr)
        return 109;
    if (ensureVolumeList(request) != 0)
        return 102;
    int rc = addVolume(request->volumeList, orEmpty(request->fileSpec->fs));
    if (rc != 0)
        return rc;
    int openRc = 0;
    FILE *list = utFileOpen(orEmpty(fmGetFullName(request->fileSpec)), "r", &openRc, nullptr);
    if (list == nullptr)
        return 104;
    char line[FILE_LIST_LINE + 1];
    int lineNumber = 0;
    while (rc == 0 && utGetNextLine(line, sizeof line, list, &lineNumber, 0, 0) != nullptr) {
        // Only the first token of a line is used. An empty or overlong one costs just its own
        // line, and reading goes on.
        char *cursor = line;
        char token[MAX_QUOTED_TOKEN + 1];
        int tokenRc = GetQuotedToken(&cursor, token);
        if (tokenRc != 0 || token[0] == '\0') {
            if (tokenRc == RC_TOKEN_TOO_LONG)
                TRACE(TR_SNAPSHOT, "BuildSnapListForFileList(): line %d: name too long (937).\n",
                      lineNumber);
            continue;
        }
        int parseRc = 0;
        fileSpec_t *named = parseBackOperand(token, &parseRc, 0);
        // A name that cannot be parsed is passed over, but running out of memory ends the loop
        // with 102.
        if (named == nullptr) {
            if (parseRc == 102)
                rc = 102;
            continue;
        }
        if (named->fs != nullptr && named->fs[0] != '\0')
            rc = addVolume(request->volumeList, named->fs);
        fmDeleteFileSpec(named);
    }
    fclose(list);
    return rc;
}

// A 0 means either that the snapshot is prepared or that the backup goes on without one;
// request->snapshotKind tells the two apart.
int baHandleSnapshotPreProcess(ZolPISnapshot *driver, backupSpec *request, Sess_o *session) {
    static const char fn[] = "baHandleSnapshotPreProcess()";
    if (driver == nullptr || request == nullptr || session == nullptr ||
        request->fileSpec == nullptr) {
        internal(fn, "Invalid parameter passed to function.", 109, __LINE__);
        return 109;
    }
    fileSpec_t *spec = request->fileSpec;
    // Cleared first, because baAllowSnapshot would take a leftover SNAP_PROVIDER_NAS as a choice
    // already made.
    request->snapshotKind = SNAP_PROVIDER_NONE;
    _CorrCInfo *e = corrEntry(request);
    bool nas = false;
    if ((TEST_NASOFS.set || request->backType == BACK_TYPE_SNAPDIFF) && e != nullptr &&
        e->bRemote != 0) {
        int rc = checkNas(request, e);
        if (rc < 0)
            return -1;
        nas = rc == 0;
    }
    // A snapshot difference needs a filer volume and has no fallback, so it ends here. Other
    // backup types go on to the provider chosen in baAllowSnapshot.
    if (!nas && request->backType == BACK_TYPE_SNAPDIFF) {
        show(2831, orEmpty(spec->fs));
        request->snapFailFatal = 1;
        baSetErrMsgId(request, "SnapDiff_Not_Supported");
        return -1;
    }
    if (baAllowSnapshot(nullptr, request, driver, session, 0) == 0) {
        // A request that itself asks for VSS gets an error when it is refused, where other
        // requests fall back to a backup without a snapshot.
        if (request->vssRequest)
            return SNAP_RC_NO_PROVIDER;
        if (request->snapshotKind != SNAP_PROVIDER_NONE && request->backType == 0) {
            uint8_t k = request->snapshotKind;
            show(11487, k == 1 || k == 2 || k == 4 || k == 5 ? baSnapProviderName(k) : "Unknown",
                 orEmpty(spec->fs));
        }
        request->snapshotKind = SNAP_PROVIDER_NONE;
        return 0;
    }
    // Comes before the single-entry step below, which is skipped once the request has a volume
    // list.
    if (spec->bFileList) {
        int rc = BuildSnapListForFileList(request);
        if (rc != 0)
            return rc;
    }
    corrCTable_t *t = request->clientTable;
    // The provider choice reads and sets its own small record.
    snapProviderRequest choice{request->snapshotKind, spec->fs, nullptr, request->snapFailFatal,
                               nullptr};
    if (request->snapshotKind == SNAP_PROVIDER_NAS && e != nullptr)
        choice.filer = t->ctGetRemoteServer(t, e);
    uint32_t pluginProvider = 0;
    int rc = BaInitSnapshotProvider(driver, &choice, &pluginProvider, session);
    // Taken over before rc is examined, because the flag decides what becomes of an error: with it
    // set, rc goes to the caller; without it, the backup runs without a snapshot and the result is
    // 0.
    request->snapFailFatal = choice.snapFailFatal;
    if (choice.errMsgId != nullptr)
        baSetErrMsgId(request, choice.errMsgId);
    if (rc != 0) {
        TRACE(TR_SNAPSHOT, "%s: BaInitSnapshotProvider() returned %d.\n", fn, rc);
        if (request->snapFailFatal)
            return rc;
        request->snapshotKind = SNAP_PROVIDER_NONE;
        return 0;
    }
    // For a journaled file space the driver keeps a copy of the real volume name. The list holds
    // the copy once it is inserted; otherwise it is freed here. A name that cannot be determined
    // also ends in 102.
    if (e != nullptr && e->bJournaled && driver->jnlVolList != nullptr) {
        char *real = JnlGetRealVolume(spec);
        char *copy = real != nullptr ? StrDup(real) : nullptr;
        if (copy == nullptr ||
            driver->jnlVolList->InsertAtBottom(driver->jnlVolList, copy) == nullptr) {
            if (copy != nullptr)
                VUD_FREE(copy);
            return 102;
        }
    }
    if (request->volumeList == nullptr) {
        if (ensureVolumeList(request) != 0)
            return 102;
        // For NAS the entry names the filer's volume and not the local mount point, since the
        // snapshot is made on the filer.
        const char *name = request->snapshotKind == SNAP_PROVIDER_NAS && e != nullptr
                               ? t->ctGetRemoteVolume(t, e)
                               : spec->fs;
        snapVolEntry_t *entry = baNewSnapVolEntry(orEmpty(name));
        if (entry == nullptr ||
            request->volumeList->InsertAtBottom(request->volumeList, entry) == nullptr) {
            baDeleteSnapVolEntry(entry);
            return 102;
        }
    }
    return prepareVolumes(driver, request, session, pluginProvider);
}
