// The driver of the backup engine for the tests: it owns the options, the
// sessions, the thread manager and the shared utility object, hands the
// controller its requests, says when all are in and waits for the result.
//
// Until the transaction layer sends objects itself, the controller runs on
// a scripted layer (BackupScript): every request becomes a number of
// transactions of a function of its own, and the send of each transaction
// gives the codes scripted for its number, in turn (0 once they are used
// up).  The script records who sent what, so that a test can tell that
// every transaction was ended exactly once.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/ba_controller.h"
#include "backup/ba_threads.h"
#include "backup/backup_spec.h"
#include "backup/func_spec_info.h"
#include "backup/txn_producer.h"
#include "backup/txn_spec.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/fifo.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/plugin_table.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"
#include "session/session_globals.h"
#include "session/session_object.h"
#include "taskstatus/plugin_records.h"

namespace vudtest {

class BackupScript {
public:
    static BackupScript &get() {
        static BackupScript s;
        return s;
    }

    void reset() {
        std::lock_guard<std::mutex> g(m);
        codes.clear();
        senders.clear();
        sendCount.clear();
        for (txnFuncSpecInfo_t *i : infos)
            tlFreeFuncSpecInfo(i);
        infos.clear();
        producers.clear();
        holdUntilProducers = 0;
        holdTimedOut = false;
        next = 1;
        txnsPerRequest = 1;
        sendDelayMs = 0;
        maxQueued = 0;
        overLimit = 0;
        blockedInserts = 0;
        blockedWaitChange = 0;
    }

    // The codes the sends of transaction number get, in turn.
    void script(uint32_t number, std::vector<int> c) {
        std::lock_guard<std::mutex> g(m);
        codes[number] = std::deque<int>(c.begin(), c.end());
    }

    bacTxnLayer_t layer() const { return bacTxnLayer_t{handleRequest, send}; }

    // Every function's transactions are ended: none outstanding.
    int outstanding() {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (txnFuncSpecInfo_t *i : infos)
            n += i->outstandingTxns;
        return n;
    }
    int functionRc(size_t index) {
        std::lock_guard<std::mutex> g(m);
        return index < infos.size() ? infos[index]->rc : -1;
    }
    int sends(uint32_t number) {
        std::lock_guard<std::mutex> g(m);
        return sendCount[number];
    }
    size_t distinctSenders() {
        std::lock_guard<std::mutex> g(m);
        std::set<txnConsumerObject_t *> all;
        for (auto &kv : senders)
            all.insert(kv.second.begin(), kv.second.end());
        return all.size();
    }
    std::vector<txnConsumerObject_t *> sendersOf(uint32_t number) {
        std::lock_guard<std::mutex> g(m);
        return senders[number];
    }
    size_t distinctProducers() {
        std::lock_guard<std::mutex> g(m);
        return producers.size();
    }
    uint32_t transactions() {
        std::lock_guard<std::mutex> g(m);
        return next - 1;
    }
    // A hold that ran out before enough producers had come.
    bool holdExpired() {
        std::lock_guard<std::mutex> g(m);
        return holdTimedOut;
    }

    // With n > 0, a producer's request waits before it queues anything
    // until n producers have each taken a request (at most a minute, or
    // until the operation is aborted).  The producers that come first stay
    // busy meanwhile, so the request queue stands still and the controller
    // has to hand the requests left to another producer.
    void holdUntil(unsigned n) {
        std::lock_guard<std::mutex> g(m);
        holdUntilProducers = n;
        holdTimedOut = false;
    }

    std::atomic<int> txnsPerRequest{1};
    std::atomic<int> sendDelayMs{0};
    std::atomic<unsigned> maxQueued{0};
    // Insertions after which the queue held more than its limit + 1.
    std::atomic<unsigned> overLimit{0};
    // Insertions that found the queue over its limit (and so waited), and
    // what they changed the queue's wait time by in all.
    std::atomic<unsigned> blockedInserts{0};
    std::atomic<int> blockedWaitChange{0};

private:
    static int handleRequest(backupPrivObject_t *obj, backupSpec *request) {
        BackupScript &s = get();
        txnFuncSpec_t args;
        tlInitFuncSpecInfo(&args);
        args.producer = &obj->producer;
        args.fileSpec = request->fileSpec;
        int rc = tlCreateFuncSpecInfo(&args);
        if (rc != 0)
            return rc;
        txnFuncSpecInfo_t *info = obj->producer.funcInfo;
        // The script keeps the function information to look at it after
        // the run: the producer forgets it.
        obj->producer.funcInfo = nullptr;
        {
            std::unique_lock<std::mutex> g(s.m);
            s.infos.push_back(info);
            s.producers.insert(obj);
            s.producerCame.notify_all();
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(kHoldLimitMs);
            while (s.producers.size() < s.holdUntilProducers) {
                if (obj->controller != nullptr && obj->controller->bacBoolRequest(BAC_ABORT))
                    break;
                if (std::chrono::steady_clock::now() >= until) {
                    // The hold is over for everyone: the check that
                    // follows the run tells who came.
                    s.holdTimedOut = true;
                    s.holdUntilProducers = 0;
                    s.producerCame.notify_all();
                    break;
                }
                s.producerCame.wait_for(g, std::chrono::milliseconds(50));
            }
        }
        for (int i = 0; i < s.txnsPerRequest; i++) {
            if (obj->controller != nullptr && obj->controller->bacBoolRequest(BAC_ABORT))
                return 101;
            txnSpec_t *txn = tlNewTxnSpec(info, 0);
            if (txn == nullptr)
                return 102;
            {
                std::lock_guard<std::mutex> g(s.m);
                txn->txnNumber = s.next++;
            }
            fifoObject *q = __atomic_load_n(&obj->producer.txnQueue, __ATOMIC_ACQUIRE);
            // Over the limit the insertion waits; no consumer waits then (the
            // queue is not empty), so the change of the wait time is the
            // producer's.
            const bool full = q->fifoQreturnNumEntries(q) >
                              static_cast<unsigned>(q->fifoQreturnMaxQSize(q));
            const int waitBefore = q->fifoQreturnWaitTime(q);
            rc = QueueTransaction(&obj->producer, txn, 0);
            if (rc != 0) {
                tlFreeTxnSpec(txn);
                return rc;
            }
            if (full) {
                s.blockedInserts++;
                s.blockedWaitChange += q->fifoQreturnWaitTime(q) - waitBefore;
            }
            unsigned n = q->fifoQreturnNumEntries(q);
            if (n > static_cast<unsigned>(q->fifoQreturnMaxQSize(q)) + 1)
                s.overLimit++;
            unsigned seen = s.maxQueued;
            while (n > seen && !s.maxQueued.compare_exchange_weak(seen, n)) {
            }
        }
        return 0;
    }

    static void sendOne(txnConsumerObject_t *consumer, txnSpec_t *txn) {
        BackupScript &s = get();
        int code = 0;
        {
            std::lock_guard<std::mutex> g(s.m);
            auto it = s.codes.find(txn->txnNumber);
            if (it != s.codes.end() && !it->second.empty()) {
                code = it->second.front();
                it->second.pop_front();
            }
            s.sendCount[txn->txnNumber]++;
            s.senders[txn->txnNumber].push_back(consumer);
        }
        txn->flushRc = code;
        txn->reason = code;
        txn->vote = code == 0 ? TXN_VOTE_COMMIT : TXN_VOTE_ABORT;
    }

    static int send(txnConsumerObject_t *consumer, txnSpec_t *txn, txnSpec_t *held) {
        BackupScript &s = get();
        if (s.sendDelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(s.sendDelayMs));
        if (held != nullptr)
            sendOne(consumer, held);
        if (txn != nullptr)
            sendOne(consumer, txn);
        return txn != nullptr ? txn->flushRc : held->flushRc;
    }

    std::mutex m;
    std::map<uint32_t, std::deque<int>> codes;
    std::map<uint32_t, std::vector<txnConsumerObject_t *>> senders;
    std::map<uint32_t, int> sendCount;
    std::vector<txnFuncSpecInfo_t *> infos;
    std::set<backupPrivObject_t *> producers;
    static constexpr int kHoldLimitMs = 60000;
    std::condition_variable producerCame;
    size_t holdUntilProducers = 0;
    bool holdTimedOut = false;
    uint32_t next = 1;
};

// The real transaction layer on a small walk: each request names a
// directory (file space and high-level name) whose regular files the
// producer backs up (kind 1) through the transaction producer, bound to the
// class set here; the consumers send with tlSend.
class BackupFilesLayer {
public:
    static BackupFilesLayer &get() {
        static BackupFilesLayer l;
        return l;
    }
    bacTxnLayer_t layer() const { return bacTxnLayer_t{handleRequest, tlSend}; }

    struct S_mclass *mclass = nullptr;
    std::atomic<uint64_t> byteLimit{1ull << 40};
    std::atomic<uint16_t> groupLimit{4};
    std::atomic<int> requests{0};

private:
    static int handleRequest(backupPrivObject_t *obj, backupSpec *request) {
        BackupFilesLayer &l = get();
        // The producer is the one baNewBackupObj made with the backup
        // object; the object's deletion deletes it.
        txnProducerObject_t *p = &obj->producer;
        txnFuncSpec_t args;
        tlInitFuncSpecInfo(&args);
        args.producer = p;
        args.fileSpec = request->fileSpec;
        int rc = tlCreateFuncSpecInfo(&args);
        if (rc == 0) {
            tlInitialzeEx(p, l.byteLimit, l.groupLimit, 4);
            tlSetTxnType(p, TXN_TYPE_SELECTIVE);
            rc = tlInit(p, 0, 0);
        }
        const fileSpec_t *rs = request->fileSpec;
        std::string dir = std::string(rs->fs != nullptr ? rs->fs : "") +
                          (rs->hl != nullptr ? rs->hl : "");
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_type == DT_REG)
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            if (rc != 0)
                break;
            fileSpec_t *spec = fmNewFileSpec(rs->fs, rs->hl, ("/" + n).c_str());
            if (spec == nullptr)
                return 102;
            fmSetfsID(spec, 7);
            spec->bIsFSCaseSensitive = 1;
            Attrib a{};
            rc = fioGetAttrib(spec, &a, 0);
            if (rc == 0) {
                a.os = ATTRIB_OS_UNIX;
                a.clientKind = 1;
                a.build = ATTRIB_BUILD_LEVEL;
                a.mod = ATTRIB_MOD_LEVEL;
                a.mcP = l.mclass;
                a.mcNum = 2;
                a.cgNum = 1;
                a.bindInfo = 1;
                rc = tlBackObj(p, 1, request, &a, spec);
            }
            fmDeleteFileSpec(spec);
        }
        if (rc == 0)
            rc = tlEnd(p);
        if (p->funcInfo != nullptr)
            tlSetProdFinished(p, 1);
        l.requests++;
        return rc;
    }
};

// The names of this process's threads as the kernel shows them.
inline std::set<std::string> threadNames() {
    std::set<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(f, name))
            names.insert(name);
    }
    closedir(d);
    return names;
}

class BackupHarness {
public:
    // options: the client options the engine's own sessions use (the
    // harness makes them the process's options for the run); main: the
    // driver's session.
    BackupHarness(clientOptions *options, Sess_o *main) : options_(options), main_(main) {
        mpPoolInit();
        psSetThreadMode(1);
        static const int tsdReady = pkTSDinit();
        (void)tsdReady;
        mgr_ = threadManager();
        savedOptions_ = optionsP;
        optionsP = options_;
        savedThreshold_ = getsessionThreshold();
        if (ClientUtilP == nullptr)
            piRecClientUtil();
        BackupScript::get().reset();
    }
    ~BackupHarness() {
        delete controller;
        controller = nullptr;
        BackupScript::get().reset();
        optionsP = savedOptions_;
        setsessionThreshold(savedThreshold_);
    }
    BackupHarness(const BackupHarness &) = delete;
    BackupHarness &operator=(const BackupHarness &) = delete;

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

    // Makes the controller and starts it on the scripted layer.
    int init(int initFlags, int resourceUtil, cliFuncState_t funcState = 1) {
        controller = new ZolBackupController;
        controller->bacSetTxnLayer(BackupScript::get().layer());
        return controller->bacInit(mgr_, &finished, main_, main_, initFlags, resourceUtil,
                                   funcState, 0);
    }

    // Hands over one request for the file space fs.
    int request(const char *fs, const char *hl = "/dir", const char *ll = "/*") {
        backupSpec spec{};
        spec.backType = 1;
        spec.fileSpec = fmNewFileSpec(fs, hl, ll);
        return controller->bacRequestHandler(main_, &spec);
    }

    // Makes the controller and starts it on the real transaction layer.
    int initFiles(int initFlags, int resourceUtil, cliFuncState_t funcState = 1) {
        controller = new ZolBackupController;
        controller->bacSetTxnLayer(BackupFilesLayer::get().layer());
        return controller->bacInit(mgr_, &finished, main_, main_, initFlags, resourceUtil,
                                   funcState, 0);
    }

    int finish() {
        controller->bacBoolRequest(BAC_SET_ALL_REQUESTS_IN);
        return controller->bacWaitTillComplete(0);
    }

    int finishedFlag() const { return __atomic_load_n(&finished, __ATOMIC_ACQUIRE); }

    ZolBackupController *controller = nullptr;

private:
    clientOptions *options_;
    Sess_o *main_;
    Thread_o *mgr_ = nullptr;
    clientOptions *savedOptions_ = nullptr;
    int savedThreshold_ = 5;
    int finished = 0;
};

} // namespace vudtest
