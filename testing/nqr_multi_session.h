// A multi-session no-query restore against the storage-server test peer over
// loopback, for the restore tests and the nqr benchmark: the peer with
// sign-on, transactions and the no-query restore handlers, a tree of small
// files stored as a backup stores them (one backup copy per file and
// directory, its attributes as objInfo and, for a file, the marker byte 0
// and its block stream as data), client options that sign on to the peer,
// and one run of a restore controller with its monitor and consumers.
//
// The peer listens on 127.0.0.1 only; everything lives below the directory
// the caller gives and is removed by the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "fileio/net_attrib.h"
#include "fileio/send_marker_state.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/system_info.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"
#include "restore/rest_mt_controller.h"
#include "restore/restore_globals.h"
#include "restore/restore_spec.h"
#include "foundation/guarded_memory.h"
#include "session/comm_method.h"
#include "session/logon.h"
#include "session/process_identity.h"
#include "session/session_check.h"
#include "session/session_control.h"
#include "session/session_object.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_nqr.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace vudtest {

// The tree: dirs directories "/d<n>" of perDir files "/f<m>" of 200 to 1500
// bytes below root.  The relative names of the files and of the directories
// come back in order.
inline bool makeSmallTree(const std::string &root, unsigned dirs, unsigned perDir,
                          std::vector<std::string> &files, std::vector<std::string> &dirNames) {
    std::string content(1500, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char('a' + (i * 7) % 26);
    for (unsigned d = 0; d < dirs; ++d) {
        std::string dir = "/d" + std::to_string(d);
        if (mkdir((root + dir).c_str(), 0755) != 0)
            return false;
        dirNames.push_back(dir);
        for (unsigned f = 0; f < perDir; ++f) {
            std::string rel = dir + "/f" + std::to_string(f);
            int fd = open((root + rel).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return false;
            size_t n = 200 + (d * perDir + f) % 1300;
            bool ok = write(fd, content.data(), n) == ssize_t(n);
            if (close(fd) != 0 || !ok)
                return false;
            files.push_back(rel);
        }
    }
    return true;
}

// What a process needs before its sessions sign on to the peer: the
// communication methods, multi-threaded mode, no password prompts, and
// privileges that do not read the password file as a privileged user.
class NqrClientProcess {
public:
    NqrClientProcess() {
        mpPoolInit();
        commInitGlobalFuncTable();
        psSetThreadMode(1);
        scSetLoginCallback(noPrompt);
        dsSystemInfo_t *info = dsGetSystemInfo();
        madePrivileges_ = info->privileges == nullptr;
        if (madePrivileges_)
            info->privileges = psExtPConstructor(nullptr);
        if (info->privileges != nullptr)
            info->privileges->pswdAuthorized = 0;
    }
    ~NqrClientProcess() {
        scSetLoginCallback(nullptr);
        commGlobalTerminate();
        commInitGlobalFuncTable();
        if (madePrivileges_) {
            dsSystemInfo_t *info = dsGetSystemInfo();
            VUD_FREE(info->privileges);
            info->privileges = nullptr;
        }
    }
    NqrClientProcess(const NqrClientProcess &) = delete;
    NqrClientProcess &operator=(const NqrClientProcess &) = delete;

    // The process's thread manager (made once; threads that have left a
    // controller may still be leaving the manager's code).
    static Thread_o *threadManager() {
        static Thread_o *m = [] {
            Thread_o *have = thrdAnchorManager();
            if (have != nullptr)
                return have;
            thrdCleanUp_t cleanUps[THRD_NUM_KEYS] = {};
            Thread_o *made = new_ThreadMgrObject(cleanUps);
            thrdSetAnchorManager(made);
            return made;
        }();
        return m;
    }

private:
    static int noPrompt(uint16_t, loginStruct_t *) { return 0; }
    bool madePrivileges_ = false;
};

// Counts the final reports of a task and the consumers alive at each.
class FinalReportCounter : public ZolStatusOutput {
public:
    explicit FinalReportCounter(ZolRestoreController *c) : ctrl(c) {}
    void ccActionComplete(ZolStatusBlock *) override {
        ctrl->getNumLock();
        aliveAtReport = ctrl->changeReturnNum(RC_NUM_CONSUMERS, 0);
        ctrl->freeNumLock();
        reports++;
    }
    ZolRestoreController *ctrl;
    std::atomic<int> reports{0};
    std::atomic<int> aliveAtReport{-1};
};

class NqrPeer {
public:
    static constexpr uint32_t kFsId = 1;
    static constexpr const char *kFsName = "/fs";
    static constexpr const char *kNode = "NODEA";

    ~NqrPeer() { stop(); }

    // Starts the peer; the server offers function-map bits 6, 21 and 23 (and
    // 16, without which bit 21 marks a storage agent) and a session limit of
    // sessionLimit.
    bool start(const std::string &dir, uint16_t sessionLimit) {
        mpPoolInit();
        dir_ = dir;
        vudpeer::setCapability(signOn.server.funcMap, 6);
        vudpeer::setCapability(signOn.server.funcMap, 16);
        vudpeer::setCapability(signOn.server.funcMap, 21);
        vudpeer::setCapability(signOn.server.funcMap, 23);
        signOn.maxNumMP = sessionLimit;
        vudpeer::installSignOnHandlers(peer, signOn);
        txn = vudpeer::installTxnHandlers(peer);
        logon = std::make_unique<vudpeer::LogonServer>(signOn);
        logon->install(peer, *txn);
        logon->setAccount(kNode, {"secret", false, false});
        std::string storeDir = dir + "/store";
        if (mkdir(storeDir.c_str(), 0700) != 0)
            return false;
        store = std::make_shared<vudpeer::PeerObjectStore>(storeDir);
        vudpeer::installObjectHandlers(peer, txn, store);
        nqr = vudpeer::installNqrHandlers(peer, store);
        nqr->setFileSpaceName(kFsId, kFsName);
        peer.setRecordBytes(false);
        started_ = peer.start();
        return started_;
    }
    void stop() {
        if (watcher_.joinable())
            watcher_.join();
        if (started_)
            peer.stop();
        started_ = false;
    }

    // Session offers before the headers of the named objects.  The peer
    // makes them in every restore it runs, also in those of the sessions
    // that take up an offer, where a server makes them in the first restore
    // only: once the first restore has sent the last of them, they become
    // offers of no sessions.
    void offerSessionsOnce(const std::vector<std::string> &names,
                           const std::vector<std::pair<uint16_t, uint16_t>> &lanFreeAndLan) {
        for (size_t i = 0; i < names.size(); i++)
            nqr->addSessionOffer(names[i], lanFreeAndLan[i].first, lanFreeAndLan[i].second);
        if (watcher_.joinable())
            watcher_.join();
        const int before = nqr->headersSent(names.back());
        watcher_ = std::thread([this, names, before] {
            for (int i = 0; i < 120000 && nqr->headersSent(names.back()) == before; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (const std::string &n : names)
                nqr->addSessionOffer(n, 0, 0);
        });
    }

    // Client options that sign on to the peer as kNode.
    clientOptions *newOptions(int resourceUtilization) const {
        auto *o = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        o->commmethod = 1;
        o->tcpport = peer.port4();
        o->tcpclientport = 0;
        snprintf(o->tcpserveraddress, sizeof o->tcpserveraddress, "127.0.0.1");
        snprintf(o->nodename, sizeof o->nodename, "%s", kNode);
        snprintf(o->password, sizeof o->password, "secret");
        snprintf(o->servername, sizeof o->servername, "SRV1");
        snprintf(o->passworddir, sizeof o->passworddir, "%s", dir_.c_str());
        o->commrestartinterval = 0;
        o->resourceutilization = resourceUtilization;
        return o;
    }

    // Stores what lies below root as backup copies named below the file
    // space's high-level name prefix (directories first, each before what
    // it holds): false when a file cannot be read.
    bool storeTree(const std::string &root, const std::string &prefix,
                   const std::vector<std::string> &dirs, const std::vector<std::string> &files) {
        std::vector<char> buf(256 * 1024);
        uint64_t id = 1;
        for (const std::string &d : dirs)
            if (!storeOne(root, prefix, d, 2, id++, buf))
                return false;
        for (const std::string &f : files)
            if (!storeOne(root, prefix, f, 1, id++, buf))
                return false;
        return true;
    }

    vudpeer::StoragePeer peer;
    vudpeer::SignOnServer signOn;
    std::shared_ptr<vudpeer::PeerTxnState> txn;
    std::unique_ptr<vudpeer::LogonServer> logon;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    std::shared_ptr<vudpeer::PeerNqr> nqr;

private:
    bool storeOne(const std::string &root, const std::string &prefix, const std::string &rel,
                  uint8_t objType, uint64_t id, std::vector<char> &buf) {
        size_t slash = rel.find_last_of('/');
        std::string hl = rel.substr(0, slash), ll = rel.substr(slash);
        fileSpec_t *spec = fmNewFileSpec(root.c_str(), hl.empty() ? "" : hl.c_str(), ll.c_str());
        if (spec == nullptr)
            return false;
        Attrib attrib{};
        bool ok = fioGetAttrib(spec, &attrib, 0) == 0;
        vudpeer::PeerObject o;
        o.id = vudpeer::copyKey('B', id);
        o.kind = 'B';
        o.objId = id;
        o.fsID = kFsId;
        o.hl = prefix + hl;
        o.ll = ll;
        o.owner = "";
        o.objType = objType;
        unsigned char info[NETATTRIB_MAX_LEN];
        unsigned len = ok ? AttribToObjInfo(info, &attrib) : 0;
        o.objInfo.assign(info, info + len);
        if (ok && objType == 2) {
            store->put(o, nullptr);
        } else if (ok) {
            store->put(o, nullptr);
            int out = open(store->dataPath(o.id).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            FIOHandle *h = nullptr;
            ok = out >= 0 && fioOpen(spec, &attrib, 1, nullptr, &h) == 0;
            if (ok) {
                sendMarkerState ms{};
                unsigned placed = 0;
                ok = write(out, "\0", 1) == 1;
                while (ok && fioRead(h, buf.data(), unsigned(buf.size()), &placed, &ms) == 0)
                    ok = write(out, buf.data(), placed) == ssize_t(placed);
                fioClose(h);
            }
            if (out >= 0 && close(out) != 0)
                ok = false;
        }
        fmDeleteFileSpec(spec);
        return ok;
    }

    std::string dir_;
    bool started_ = false;
    std::thread watcher_;
};

// The outcome of one restore task.
struct NqrRun {
    int initRc = -1;
    int rc = -1;
    int maxSessions = 0;
    int finalReports = 0;
    int aliveAtReport = -1;
    int finished = 0;
};

// Runs one no-query restore of everything below the file space's prefix into
// dest (which must exist) through a controller: multi-session, with the
// parent session signed on to the peer.  The request is made here and lives
// until the task has ended.
inline NqrRun runNqrTask(Sess_o *parent, Thread_o *mgr, const std::string &prefix,
                         const std::string &dest) {
    NqrRun out;
    auto *ctrl = new ZolRestoreController;
    FinalReportCounter counter(ctrl);
    int finished = 0;
    out.initRc = ctrl->init(parent, parent, mgr, 1, &finished, 5, RP_TYPE_BACKUP, nullptr);
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    fileSpec_t *src = fmNewFileSpec(NqrPeer::kFsName, prefix.c_str(), "/*");
    fileSpec_t *dst = fmNewFileSpec("", (dest + "/").c_str(), "");
    if (out.initRc == 0 && spec != nullptr && src != nullptr && dst != nullptr) {
        ctrl->setOutputObject(&counter, 1, 1, 0);
        out.maxSessions = ctrl->getMaxRestoreSessions();
        fmSetfsID(src, NqrPeer::kFsId);
        initDefaultSpec(spec, parent, src, dst, 0, 1);
        spec->noQryRestore = 1;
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
    out.aliveAtReport = counter.aliveAtReport.load();
    if (spec != nullptr) {
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
    }
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dst);
    return out;
}

} // namespace vudtest
