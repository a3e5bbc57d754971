// One selective backup of a local directory tree through the backup
// controller and its threads (the request handler, the transaction
// producer and consumers, the real send) to the storage-server test peer
// of nqr_multi_session.h, for the backup tests and the backup benchmark.
//
// The peer takes the backup copies into its object store (fsID 1) and can
// restore them with the no-query restore; the file space is taken as
// registered (the request names its id), so no file-space verbs are needed.
#pragma once

#include <string>

#include "backup/ba_controller.h"
#include "backup/backup_spec.h"
#include "backup/request_handler.h"
#include "fileio/corr_entry.h"
#include "fileio/file_spec.h"
#include "options/tests/wire_items.h"
#include "options/policy.h"
#include "session/logon.h"
#include "session/session_object.h"
#include "testing/nqr_multi_session.h"
#include "testing/peer/peer_restore.h"

namespace vudtest {

// The policy set of the backup runs: the default class STANDARD (1) with a
// backup copy group (11) and an archive copy group (12).
inline std::vector<uint8_t> backupPolicySet() {
    using namespace wireitems;
    Bytes backupCG = item(4000, cat({text(4010, "STANDARD"), u32(4020, 11), u16(4070, 30)}));
    Bytes archiveCG = item(4001, cat({text(4010, "STANDARD"), u32(4020, 12), u16(4080, 365)}));
    return cat({text(2010, "DOM"), text(2020, "PS"), text(2040, "STANDARD"), u32(2050, 1),
                u32(2060, 99),
                item(3000, cat({text(3010, "STANDARD"), u32(3020, 1), backupCG, archiveCG}))});
}

// A main session signed on to the peer with the policy set loaded; null
// when it cannot sign on.
inline Sess_o *backupMainSession(NqrPeer &peer, clientOptions *options) {
    peer.txn->setPolicySet({backupPolicySet()});
    Sess_o *main = new_SessionObject(options, 1);
    if (main == nullptr)
        return nullptr;
    if (Logon(main) != 0 || main->policy == nullptr ||
        main->policy->psqSendQuery(main->policy, main, nullptr) != 0) {
        delete_SessionObject(main);
        return nullptr;
    }
    // The test process is not authorised to the password file, so its
    // sign-on named its user as the owner; a backup by root, authorised,
    // carries no owner restriction, and other users' files go too.
    main->sessSetString(8, "");
    return main;
}

struct BackupRun {
    int initRc = -1;
    int requestRc = -1;
    int rc = -1;
    int finished = 0;
};

// A selective backup of everything below fs + hl (sub-directories
// included) through a controller with resourceUtil; the file space counts
// as registered with id NqrPeer::kFsId.  registered, when given, is the
// file space's entry of the client file-space table as a registration
// leaves it on the request (its file-system type then comes from there
// instead of from the file system for every object).
inline BackupRun runSelectiveBackup(Sess_o *main, Thread_o *mgr, const std::string &fs,
                                    const std::string &hl, int resourceUtil = 2,
                                    _CorrCInfo *registered = nullptr) {
    BackupRun out;
    auto *controller = new ZolBackupController;
    out.initRc = controller->bacInit(mgr, &out.finished, main, main, 0, resourceUtil, 1, 0);
    if (out.initRc == 0) {
        fileSpec_t *spec = fmNewFileSpec(fs.c_str(), hl.c_str(), "/*");
        fmSetfsID(spec, NqrPeer::kFsId);
        if (registered != nullptr)
            fmSetCorrEntry(spec, registered);
        spec->bIsFSCaseSensitive = 1;
        backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_SELECTIVE);
        request.subdirs = 1;
        request.dirSpec = 1;
        // The controller's copy owns the file specification from here on.
        out.requestRc = controller->bacRequestHandler(main, &request);
        controller->bacBoolRequest(BAC_SET_ALL_REQUESTS_IN);
        out.rc = controller->bacWaitTillComplete(0);
    }
    delete controller;
    return out;
}

// A restore of everything below the file space's prefix into dest (which
// must exist) through a restore controller, by the server's queries and
// retrieves (the peer's restore handlers are installed on the first call),
// the destination below dest keeping the objects' high-level names.
inline NqrRun runQueryRestore(NqrPeer &peer, Sess_o *parent, Thread_o *mgr,
                              const std::string &fs, const std::string &prefix,
                              const std::string &dest) {
    static std::shared_ptr<vudpeer::PeerRestore> handlers;
    handlers = vudpeer::installRestoreHandlers(peer.peer, peer.store);
    NqrRun out;
    auto *ctrl = new ZolRestoreController;
    FinalReportCounter counter(ctrl);
    int finished = 0;
    out.initRc = ctrl->init(parent, parent, mgr, 1, &finished, 5, RP_TYPE_BACKUP, nullptr);
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    fileSpec_t *src = fmNewFileSpec(fs.c_str(), prefix.c_str(), "/*");
    fileSpec_t *dst = fmNewFileSpec("", (dest + "/").c_str(), "");
    if (out.initRc == 0 && spec != nullptr && src != nullptr && dst != nullptr) {
        ctrl->setOutputObject(&counter, 1, 1, 0);
        fmSetfsID(src, NqrPeer::kFsId);
        initDefaultSpec(spec, parent, src, dst, 0, 1);
        spec->noQryRestore = 0;
        spec->subdirs = 1;
        spec->preservePath = PRESERVE_PARTIAL;
        ctrl->getRestGlobalDataObject()->replaceMode = REST_REPLACE_ALL;
        ctrl->getRestGlobalDataObject()->overwriteMode = REST_OVERWRITE_FORCE;
        ctrl->addRequest(spec, 1);
        ctrl->boolRequest(RC_SET_NO_MORE_REQUESTS);
        out.rc = ctrl->waitTillComplete();
    }
    delete ctrl;
    out.finished = finished;
    out.finalReports = counter.reports.load();
    if (spec != nullptr) {
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
    }
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dst);
    return out;
}

} // namespace vudtest
