/*
 * Sends one backup or kill request to another node and serves the verbs that come back until an
 * end-of-transaction verb decides the return code. The caller's session record is filled on the
 * first request and outlives the call, so later requests can reuse the connection until
 * baRemoteClose releases it. Results leave by two ways: a Reporter turns them into blocks for the
 * local status callback, and final totals go into the caller's statistics record.
 */
#include "backup/remote_backup.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/txn_block.h"
#include "fileio/file_spec.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "session/c2c/c2c_backup_verbs.h"
#include "session/c2c/c2c_fields.h"
#include "session/c2c/c2c_manager.h"
#include "session/c2c/c2c_requests.h"
#include "session/c2c/c2c_verbs.h"
#include "session/session_object.h"
#include "taskstatus/rc_log.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int STATUS_CONTINUE = 140;
constexpr int STATUS_CANCEL = 101;
constexpr uint32_t MSG_CLASS_RESULT = 37;
constexpr uint32_t MSG_CLASS_ITEM = 11;
constexpr uint32_t TIMER_KIND_BYTES = 16;
constexpr uint8_t VOTE_ABORT = 2;
constexpr short RESPONSE_GO_ON = 1;
constexpr short RESPONSE_STOP = 2;

// The blocks and texts handed to the callback are locals of these methods, so a callback must copy
// what it wants to keep. A new Reporter is built for each request, so a cancel does not carry over
// to the next one.
struct Reporter {
    baStatusCallback_t callback;
    void *data;
    bool cancelled = false;

    // A missing callback answers 140, so it can never cancel a request.
    int call(int code, void *block) { return callback != nullptr ? callback(code, block, data) : STATUS_CONTINUE; }

    void object(int code, fileSpec_t *spec, int rc) {
        TxnBlock b;
        memset(&b, 0, sizeof b);
        b.fileSpec = spec;
        b.txnRc = rc;
        call(code, &b);
    }
    // Only here is the callback's answer examined: 101 sets cancelled, which stays set until the
    // request ends. Answers to object and progress reports are dropped.
    void line(uint32_t msgClass, const std::string &text) {
        txnStatusReport_t r;
        memset(&r, 0, sizeof r);
        r.statusKind = msgClass;
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        r.statusText = copy.data();
        if (call(TXN_CB_STATUS, &r) == STATUS_CANCEL)
            cancelled = true;
    }
    void progress(uint64_t bytes, double microseconds) {
        _TimerMsg t;
        memset(&t, 0, sizeof t);
        t.timerKind = TIMER_KIND_BYTES;
        t.timerBytes = bytes;
        t.timerMicroseconds = microseconds;
        t.timerObjectFlag = 1;
        call(TXN_CB_STATISTICS, &t);
    }
};

// The text of the message a return code maps to.
std::string messageOf(int rc) {
    // nlMessage hands back a text that must be freed here, so it is copied into s first. Without a
    // text the result is an empty string.
    char *text = nullptr;
    nlMessage(&text, ZolRCMap::ccMap(rc));
    std::string s = text != nullptr ? text : "";
    if (text != nullptr)
        VUD_FREE(text);
    return s;
}

void logFailure(const baRemoteRequest &req, int reason) {
    char *text = nullptr;
    nlMessage(&text, BA_REMOTE_MSG_FAILED, req.node.c_str(), req.address.c_str(), req.localNode.c_str(),
              "---\n", reason);
    if (text != nullptr) {
        LogMsg(text);
        VUD_FREE(text);
    }
}

// Null parts become empty strings. The caller owns the result, must test it for null and frees it
// with fmDeleteFileSpec.
fileSpec_t *specOf(const char *fs, const char *hl, const char *ll) {
    return fmNewFileSpec(fs != nullptr ? fs : "", hl != nullptr ? hl : "", ll != nullptr ? ll : "");
}

int openSession(baRemoteSession *remote, const baRemoteRequest &req, Reporter &rep) {
    // The manager is kept even when opening the session fails below, so a retry reuses it.
    if (remote->c2c == nullptr) {
        remote->c2c = new (std::nothrow) C2C(1);
        if (remote->c2c == nullptr)
            return 102;
    }
    const char *multi = "";
    if (remote->session != nullptr) {
        const char *s = remote->session->sessGetString(75);
        multi = s != nullptr ? s : "";
    }
    // The handle stays local until the open succeeds, so a failed open leaves the record's handle
    // and open flag as they were.
    short handle = -1;
    int rc = remote->c2c->C2CInitSession(&handle, req.localNode.c_str(), multi, req.node.c_str(),
                                         req.address.c_str(), req.port.c_str(), remote->options,
                                         remote->session);
    if (rc != 0) {
        fileSpec_t *spec = specOf(req.fs.c_str(), req.hl.c_str(), req.ll.c_str());
        rep.object(TXN_CB_FAILED, spec, rc);
        if (spec != nullptr)
            fmDeleteFileSpec(spec);
        return rc;
    }
    remote->handle = handle;
    remote->open = 1;
    return 0;
}

// The text fields borrow the strings of req, which must stay alive until the request has been
// sent. Some fields pair up under different names, such as dirContents with fullyWildcarded and
// emptyPath with backupVolInfo.
diBackupReq_t backupRequest(const baRemoteRequest &req) {
    diBackupReq_t d{};
    d.node = req.localNode.c_str();
    d.fs = req.fs.c_str();
    d.hl = req.hl.c_str();
    d.ll = req.ll.c_str();
    d.backupType = req.backType;
    d.isSubdirsIncluded = static_cast<uint32_t>(req.subdirs);
    d.dirsOnly = static_cast<uint32_t>(req.dirsOnly);
    d.filesOnly = static_cast<uint32_t>(req.filesOnly);
    d.journaled = static_cast<uint32_t>(req.journaled);
    d.isEntireFilespace = static_cast<uint32_t>(req.entireFs);
    d.isRootDir = static_cast<uint32_t>(req.processRoot);
    d.fullyWildcarded = static_cast<uint32_t>(req.dirContents);
    d.wildcarded = static_cast<uint32_t>(req.dirSpec);
    d.backupVolInfo = static_cast<uint32_t>(req.emptyPath);
    d.incrSpeed = static_cast<uint8_t>(req.queryScope);
    d.objectType = req.objType;
    d.compression = req.compression;
    d.compressAlways = req.compressAlways;
    return d;
}

} // namespace

int baHandleRemote(baRemoteSession *remote, const baRemoteRequest *request,
                   baStatusCallback_t callback, void *callbackData, baRemoteStats *stats) {
    if (remote == nullptr || request == nullptr)
        return 109;
    const baRemoteRequest &req = *request;
    // Tested before a session is opened, so this setting returns success without traffic or
    // callbacks.
    if (TEST_VSSEXPIMP.set && TEST_VSSEXPIMP.number == 3) {
        LogMsg("baHandleRemote(): VSSEXPIMP TESTFLAG - bypassing offload.\n");
        return 0;
    }
    Reporter rep{callback, callbackData};
    if (!remote->open) {
        int rc = openSession(remote, req, rep);
        if (rc != 0)
            return rc;
    }
    C2C *m = remote->c2c;
    const short h = remote->handle;
    const bool kill = req.remoteKillPid != 0;
    // Stands for the whole request in reports that concern no single object, and is freed on the
    // early returns below.
    std::unique_ptr<fileSpec_t, int (*)(fileSpec_t *)> reqSpec(
        specOf(req.fs.c_str(), req.hl.c_str(), req.ll.c_str()), fmDeleteFileSpec);
    if (reqSpec == nullptr)
        return 102;
    int rc;
    if (kill) {
        rc = icKillProcessSend(m, h, req.remoteKillPid);
    } else {
        diBackupReq_t d = backupRequest(req);
        rc = icBackupSend(m, h, &d);
        if (rc == 0)
            rep.object(TXN_CB_PROCESSED, reqSpec.get(), 0);
    }
    if (rc != 0)
        return rc;

    // Only whether this is nonzero matters at the end: the value itself is not returned, and
    // result counts only while this is 0.
    int failure = 0; // the failure recorded during the request
    int result = 0;
    struct timeval last{};
    GetTod(&last);
    for (;;) {
        // Both the request and the answer to a confirm verb are sends, so the session must be
        // turned to receiving before the next verb is read.
        rc = m->C2CPutSessInRecvState(h);
        if (rc == 0)
            rc = m->C2CRecvVerbBuffer(h);
        if (rc != 0)
            return rc;
        uint8_t *verb = m->C2CGetVerbBuffer(h);
        uint32_t code = c2cfields::verbCode(verb);
        if (code == C2C_VERB_END_TXN) {
            uint8_t vote = 0;
            int reason = 0;
            rc = iccuUnpackEndTxn(verb, &vote, &reason);
            if (rc != 0)
                return rc;
            // A nonzero reason counts as a failure even without an abort vote. For a backup, vote
            // 2 with reason 0 returns 140, while reason 12 returns 5750 whatever the vote.
            if (vote == VOTE_ABORT || reason != 0) {
                if (kill) {
                    // The process id serves as a nonzero marker: a kill of process 4242 that ends
                    // in an abort returns 5750.
                    failure = req.remoteKillPid;
                } else {
                    failure = reason;
                    rep.object(TXN_CB_FAILED, reqSpec.get(), reason);
                    logFailure(req, reason);
                    result = 140;
                }
            }
            if (req.remoteEndSession || kill) {
                // A kill gives up the session whether or not it succeeded. With open cleared, the
                // next request opens a new session through the same manager.
                m->C2CEndSession(h);
                remote->open = 0;
                remote->handle = -1;
            }
            return failure != 0 ? BA_REMOTE_RC_FAILED : result;
        }
        if (code == C2C_VERB_CONFIRM) {
            // The answer is packed into the buffer the confirm verb arrived in, so nothing of that
            // verb may be read after this.
            rc = iccuPackResponse(verb, rep.cancelled ? RESPONSE_STOP : RESPONSE_GO_ON);
            if (rc == 0)
                rc = m->C2CSendVerbBuffer(h);
            if (rc != 0)
                return rc;
            continue;
        }
        if (code == C2C_VERB_BACKUP_RESP) {
            std::vector<char> fs(C2C_TEXT_OUT_SIZE), hl(C2C_TEXT_OUT_SIZE), ll(C2C_TEXT_OUT_SIZE);
            uint64_t size = 0;
            uint8_t type = 0, msgType = 0;
            short resultCode = 0;
            rc = iccuUnpackDiBackupResp(verb, fs.data(), hl.data(), ll.data(), &size, &type, &resultCode,
                                        &msgType, nullptr);
            if (rc != 0)
                return rc;
            std::unique_ptr<fileSpec_t, int (*)(fileSpec_t *)> spec(
                specOf(fs.data(), hl.data(), ll.data()), fmDeleteFileSpec);
            if (spec == nullptr)
                return 102;
            // Sent under the failure code even when resultCode is 0, so the callback has to look
            // at txnRc to tell the outcome.
            rep.object(TXN_CB_FAILED, spec.get(), resultCode);
            TRACE(TR_GENERAL, "%s: diBackupResp result code is %d\n", "baHandleRemote()",
                  static_cast<int>(resultCode));
            rep.line(MSG_CLASS_RESULT, messageOf(resultCode));
            // A failed object does not stop the loop. If one object gives 4 and the transaction
            // then ends with vote 1 and reason 0, the request still returns 5750.
            if (resultCode != 0) {
                logFailure(req, resultCode);
                failure = resultCode;
            }
            continue;
        }
        if (code == C2C_VERB_STATS_NEW) {
            auto s = std::make_unique<diStatsNew_t>();
            std::vector<miniStatList> mini(8);
            rc = iccuUnpackDiStatsNew(verb, s.get(), mini.data(), static_cast<uint32_t>(mini.size()));
            if (rc != 0)
                return rc;
            if (s->funcType == 2) {
                if (stats != nullptr) {
                    // Tells the caller that totals arrived, since zeros are also the record's
                    // initial values.
                    stats->finalSeen = 1;
                    stats->state = static_cast<uint8_t>(s->completedFlag);
                    stats->totalBytes = static_cast<double>(s->totalBytes);
                    stats->compressedBytes = static_cast<double>(s->postCompressBytes);
                    stats->objectsCompleted = s->objectsCompleted;
                }
            } else if (s->funcType == 3) {
                // Bounded by the array as well as the reported count, so a count above 8 reads no
                // further than the eighth entry.
                for (uint32_t i = 0; i < s->numMiniStat && i < mini.size(); ++i)
                    rep.line(MSG_CLASS_ITEM, mini[i].text1);
                rep.line(MSG_CLASS_RESULT, s->statusMsg);
            } else if (s->funcType == 1) {
                struct timeval now{};
                GetTod(&now);
                // Time since the previous progress report, or since the loop was entered for the
                // first one; a difference of 0.25 becomes 250000.
                double us = static_cast<double>(SubTod(&now, &last)) * 1e6;
                last = now;
                uint64_t before = stats != nullptr ? stats->lastProgressBytes : 0;
                // The callback gets the increase of a running total: after 1000, a total of 1500
                // reports 500. A total below the last one, say 200, is taken as a restarted count
                // and reported whole. The last total lives in the caller's record and is not reset
                // here between requests.
                uint64_t delta = s->totalBytes >= before ? s->totalBytes - before : s->totalBytes;
                if (stats != nullptr)
                    stats->lastProgressBytes = s->totalBytes;
                rep.progress(delta, us);
            }
            continue;
        }
        TRACE(TR_GENERAL, "baHandleRemote(): unknown verb %#x\n", code);
        return 113;
    }
}

void baRemoteClose(baRemoteSession *remote) {
    if (remote == nullptr)
        return;
    if (remote->c2c != nullptr) {
        // The session is ended through the manager, so this must come before the delete. The
        // fields reset below let the record serve a new request and make a second close do nothing
        // more; options and session are borrowed and stay untouched.
        if (remote->open)
            remote->c2c->C2CEndSession(remote->handle);
        delete remote->c2c;
    }
    remote->c2c = nullptr;
    remote->open = 0;
    remote->handle = -1;
}
