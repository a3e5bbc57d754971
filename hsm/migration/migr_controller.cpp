// The migrator processes of a threshold or demand migration run.
#include "hsm/migration/migr_controller.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fileio/back_operand.h"
#include "fileio/file_spec.h"
#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "hsm/common/candidate_pool.h"
#include "hsm/common/hsm_check_session.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/lock_types.h"
#include "hsm/common/mig_state_query.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/migration/migrate_out.h"
#include "hsm/migration/progress_callbacks.h"
#include "hsm/migration/txn_list.h"
#include "hsm/rootd/jyxps_file.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/binding.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "platform/threads.h"
#include "session/comm_global.h"
#include "session/session_check.h"
#include "session/session_object.h"


// Runs a pool of forked migrator processes and the front object that hands them files. MigrateFile
// picks or forks a slot and puts a request on one System V message queue; the child's Migrator
// loop checks the file, migrates it and answers on a second queue. MigrateUpdate reads the answers
// and moves the slot from launched to busy and back to ready, so slots stay taken unless it keeps
// being called; MigrateFile does so itself while it waits for a free one. The controller learns
// about its children from these replies and from waitpid alone. The pool's destructor waits for
// files in flight and ends the children before it removes the queues and gives up the pool lock.
static const char trSrcFile[] = __FILE_NAME__;


// The front object made last: its constructor stores itself here, and its destructor clears the
// pointer only when it still points to that object, so ending an older one does not unregister a
// newer one.
MigrController *GMigrCtlObjP = nullptr;

namespace {

const char DEFAULT_CONFIG_DIR[] = "/etc/pelk/Tarnwell/config";
// Read when a pool is constructed, for the names of its key and lock files. Changing it later
// leaves an existing pool on the names it was built with.
std::string g_configDir = DEFAULT_CONFIG_DIR;
// The functions a migrator calls for its real work. A child gets its copy through fork, so a
// change made in the controller reaches migrators forked afterwards and not those already running.
MigratorOps g_ops;
bool g_opsSet = false;

// The signal a migrator gets when its controller ends, and what its
// handler knows: whether the migrator waits for a request (nothing of a
// file in its hands, so it may end at once).
constexpr int kControllerGoneSignal = SIGUSR2;
// Both flags are shared between the signal handler and the main flow of the migrator, hence
// volatile sig_atomic_t. Code that sets gMigratorIdle must test gControllerGone after setting it,
// not before: a signal that came earlier is then seen by the test, and one that comes later finds
// the idle flag set and ends the process in the handler.
volatile sig_atomic_t gControllerGone = 0;
volatile sig_atomic_t gMigratorIdle = 0;

// Does nothing but set a flag and perhaps call _exit, both allowed in a signal handler. When a
// file is in hand the flag alone is set, and the migrator acts on it at its next reply or its next
// wait.
void migratorControllerGone(int) {
    gControllerGone = 1;
    if (gMigratorIdle)
        _exit(0);
}

// Result codes of a failed file that let the migrator go on.
bool continueCode(int rc) {
    // A code in this list is reported as MIGR_ABORTED_FILE_CONTINUE whatever TEST_CONTINUEAUTOMIG
    // says; that setting can turn codes outside the list into a stop, except for RC_FORGET, which
    // has its own branch in Migrator.
    return rc == 10 || rc == 26 || rc == 32 || rc == 192 || rc == 801 || rc == 859;
}
// Makes Migrator answer MIGR_FORGET: the migrator ends and the controller does not use its slot
// again.
constexpr int RC_FORGET = 41;
constexpr int RC_UNKNOWN = 131;
// Also in the list of continueCode, so a file that changed since its attributes were taken is
// skipped and the migrator goes on with the next one.
constexpr int RC_STATE_CHANGED = 801;

// Session attributes: the server's objects per transaction, quiet sign-on.
constexpr uint8_t SESS_MAX_TXN_OBJS = 25;
constexpr uint8_t SESS_QUIET_SIGNON = 69;
// Function state of space management.
constexpr cliFuncState_t MIGR_FUNC_STATE = 7;

// The record travels between processes of this host: fields in host order.
template <class T> void putRaw(unsigned char *p, T v) { memcpy(p, &v, sizeof v); }
// The copy through memcpy is needed because fields of the record are not all aligned for their
// type: the 8-byte values at offsets 116 and 140 of the attribute part, for example, are not on a
// multiple of 8. A cast pointer would be undefined behaviour there.
template <class T> T getRaw(const unsigned char *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
void put32(unsigned char *p, int32_t v) { putRaw(p, v); }
void putU32(unsigned char *p, uint32_t v) { putRaw(p, v); }
void putU16(unsigned char *p, uint16_t v) { putRaw(p, v); }
void putU64(unsigned char *p, uint64_t v) { putRaw(p, v); }
int32_t get32(const unsigned char *p) { return getRaw<int32_t>(p); }
uint32_t getU32(const unsigned char *p) { return getRaw<uint32_t>(p); }
uint16_t getU16(const unsigned char *p) { return getRaw<uint16_t>(p); }
uint64_t getU64(const unsigned char *p) { return getRaw<uint64_t>(p); }

// Offsets in the message text (the record's offsets less the type word).
constexpr unsigned OFF_CODE = 0, OFF_ID = 4, OFF_PID = 8, OFF_DISPATCH = 12, OFF_MODE = 16,
                   OFF_ERRRC = 20, OFF_NAME = 24, OFF_FSID = 4120, OFF_ATTRIB = 4124;
// The attribute part is the last one: 4124 bytes before it plus its 168 bytes give the 4292 bytes
// of text. A field added in front of it must move the later offsets, and this check catches a
// record that no longer adds up.
static_assert(OFF_ATTRIB + MIGR_MSG_ATTRIB_SIZE == MIGR_MSG_TEXT_SIZE, "the record is whole");
static_assert(MIGR_MSG_TEXT_SIZE + 4 == MIGR_MSG_SIZE, "4292 bytes travel of 4296");

// Isolates the migration state bits of flagsA and shifts them down, so that the states of two
// attribute sets can be compared as small numbers whatever the other flag bits hold.
uint8_t migStateOf(const Attrib &a) {
    return (uint8_t)((a.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT);
}

void freeIfSet(void *p) {
    if (p != nullptr)
        VUD_FREE(p);
}

// Milliseconds of the monotonic clock, so deadlines built on it do not move when the system time
// is set. 12 s and 345678901 ns give 12345; the rest of the millisecond is cut off.
long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// ---- The migrator's work over the transaction list ------------------------

struct DefaultMigrator {
    Sess_o *session = nullptr;
    ClcMigrCallbackData_t callbackData{};
    hsmTxnPrivObject_t *txn = nullptr;
};

int notifyThunk(int code, TxnBlock *block, void *data) { return MigrNotifyFunc(code, block, data); }

// Builds the session and the transaction list of one migrator. It can fail at several points and
// cleans nothing up itself: Migrator calls the end operation after a failure as well, and
// defaultEnd copes with a half-built context.
int defaultStart(const char *fsName, void **ctx) {
    // The context is handed out before anything can fail, so that the end operation finds whatever
    // had been made by then.
    DefaultMigrator *m = new DefaultMigrator;
    *ctx = m;
    TRACE(TR_SM, "Opening new session with the server\n");
    m->session = new_SessionObject(optionsP, 0);
    if (m->session == nullptr)
        return 102;
    HSMGlobalCB::GetHsmCB()->setThreadSession(m->session);
    int rc = HsmCheckSession(&m->session, SESS_LOAD_POLICY, fsName, 1, nullptr, 0);
    if (rc != 0) {
        ProcessError2(rc, m->session, fsName, nullptr, nullptr, 0, trSrcFile, __LINE__);
        return rc;
    }
    // The callback data lies inside the context and the transaction keeps a pointer to it from the
    // next call on; the context must therefore outlive the transaction, which is the order
    // defaultEnd follows.
    InitMigrCallbackData(&m->callbackData, 1);
    m->txn = hsmTlNewTransaction(m->session, notifyThunk, 0, &m->callbackData);
    if (m->txn == nullptr)
        return 102;
    uint8_t detail = HSMGlobalCB::GetHsmCB()->fileDetail ? 4 : 0;
    // Without options the byte limit is passed as 0. The object limit is taken from the session,
    // so the session check above has to come first.
    rc = hsmTlInitialzeEx(m->txn, optionsP != nullptr ? (uint32_t)optionsP->txnbytelimit : 0,
                          m->session->sessGetUint16(SESS_MAX_TXN_OBJS), detail);
    if (rc == 0) {
        hsmTlSetTxnType(m->txn, TL_TYPE_SPACE_MGMT);
        rc = hsmTlInit(m->txn);
    }
    if (rc == 0) {
        hsmTlRegStubRecordsPass(m->txn);
        rc = hsmTlRegMigrCB(m->txn, MigrCallBack);
    }
    if (rc != 0)
        ProcessError2(rc, m->session, fsName, nullptr, nullptr, 0, trSrcFile, __LINE__);
    return rc;
}

// Run before each file, since Migrator closes the session after the one before it. Sign-on is made
// quiet first, and a failure is reported here as well as returned.
int defaultReopen(void *ctx, const char *fsName) {
    DefaultMigrator *m = static_cast<DefaultMigrator *>(ctx);
    m->session->sessSetBool(SESS_QUIET_SIGNON, 1);
    int rc = HsmCheckSession(&m->session, SESS_LOAD_POLICY, fsName, 0, nullptr, 0);
    // Codes below -49 get a second chance through ReopenSess, whose result replaces the first one:
    // -50 is tried again, while -49 or a positive code goes straight to the error report.
    if (rc < -49)
        rc = ReopenSess(m->session, hsmTlHandleReopenCallBack, m->txn);
    if (rc != 0)
        ProcessError2(rc, m->session, fsName, nullptr, nullptr, 0, trSrcFile, __LINE__);
    return rc;
}

// Compares the file as it is now with the attributes that travelled in the request, because time
// passes between the two and the file may have been recalled, migrated or replaced. Returns 0 for
// an unchanged file, RC_STATE_CHANGED for a changed one and RC_UNKNOWN when the present state
// cannot be read.
int defaultCheckState(void *, const char *path, const Attrib *recorded) {
    Attrib now{};
    uint64_t sid = optionsP != nullptr ? optionsP->dmSessionId : 0;
    char *mountPoint = nullptr;
    if (checkFSforMFSstat(&mountPoint, path) != 0)
        return RC_UNKNOWN;
    int rc = hsmGetFileMigrState(sid, path, mountPoint, nullptr, &now);
    freeIfSet(mountPoint);
    if (rc != 0)
        return RC_UNKNOWN;
    uint8_t was = migStateOf(*recorded), is = migStateOf(now);
    if (was != is) {
        TRACE(TR_SM, "The file migration state has been changed from (%d) to (%d)! Skip the file!\n",
              was, is);
        return RC_STATE_CHANGED;
    }
    // The object id is compared in states 1 and 2 only; in other states a different id does not
    // hold the file back. Here both states are already known to be equal, so testing the present
    // one is enough.
    if ((is == 1 || is == 2) && memcmp(now.dep.objId, recorded->dep.objId, sizeof now.dep.objId) != 0) {
        TRACE(TR_SM, "The file extObjID has been changed in the meanwhile! Skip the file!\n");
        return RC_STATE_CHANGED;
    }
    return 0;
}

// Migrates one file and gives two results: the return value for the call itself and *errRc for the
// file. The caller must look at both, as either can be set while the other is 0.
int defaultMigrate(void *ctx, const char *path, uint32_t fsID, Attrib *attrib, int mode,
                   int *errRc) {
    DefaultMigrator *m = static_cast<DefaultMigrator *>(ctx);
    int rc = 0;
    fileSpec_t *spec = parseBackOperand(path, &rc, 0);
    // A path that cannot be turned into a file specification still has to leave a nonzero *errRc,
    // so RC_UNKNOWN stands in when the parser gave no code.
    if (spec == nullptr) {
        *errRc = rc != 0 ? rc : RC_UNKNOWN;
        return *errRc;
    }
    fmSetfsID(spec, fsID);
    // The record carries no pointers between processes. This one is cleared before the binding
    // call, which works on the same attributes and gets the policy of the session just reopened.
    attrib->mcP = nullptr;
    pbFileBind(m->session != nullptr ? m->session->policy : nullptr, path, attrib,
               MIGR_FUNC_STATE, 0, 0);
    memcpy(spec->extObjId.bytes, attrib->dep.objId, sizeof spec->extObjId.bytes);
    TRACE(TR_SM, "Calling hsmTlMigrFile\n");
    // The list is flushed for this one file when both results are 0, so the outcome of the flush
    // is part of what Migrator reports for it.
    rc = hsmTlMigrObj(m->txn, TL_KIND_MIGRATE, spec, attrib, (uint8_t)mode, errRc);
    if (rc == 0 && *errRc == 0)
        rc = hsmTlFlush(m->txn);
    fmDeleteFileSpec(spec);
    return rc;
}

// The flushes and the close depend on the session attribute being nonzero, while sessTerminate
// runs either way. The session object is kept, which lets defaultReopen use it again for the next
// file.
void closeSession(Sess_o *session) {
    if (session == nullptr)
        return;
    if (session->sessGetUint8(32) != 0) {
        session->sessFlushEvent();
        session->sessFlushVerb();
        session->sessClose();
    }
    session->sessTerminate();
}

void defaultCloseSession(void *ctx) {
    TRACE(TR_SM, "Closing session with server\n");
    closeSession(static_cast<DefaultMigrator *>(ctx)->session);
}

// Takes apart whatever defaultStart managed to build; a null context, transaction, timer or
// session is skipped. With finish set the transaction list is ended properly before it is deleted,
// otherwise it is just dropped. The transaction goes first because it was made with the session
// and with the callback data of this context.
void defaultEnd(void *ctx, int finish) {
    DefaultMigrator *m = static_cast<DefaultMigrator *>(ctx);
    if (m == nullptr)
        return;
    if (m->txn != nullptr) {
        if (finish)
            hsmTlEnd(m->txn);
        hsmTlDeleteTransaction(m->txn);
    }
    if (m->callbackData.progressTimer != nullptr)
        dsDestroyTimer(m->callbackData.progressTimer);
    if (m->callbackData.keyboardTimer != nullptr)
        dsDestroyTimer(m->callbackData.keyboardTimer);
    if (m->session != nullptr) {
        closeSession(m->session);
        // The thread's session pointer is cleared before the object is deleted, so that the global
        // control block does not keep a dangling pointer.
        HSMGlobalCB::GetHsmCB()->setThreadSession(nullptr);
        delete_SessionObject(m->session);
    }
    delete m;
}

// Fills in the default operations on first use unless migratorSetOps has set them. When that first
// use is in a child, the result stays in that child's memory.
const MigratorOps &ops() {
    if (!g_opsSet) {
        g_ops = migratorDefaultOps();
        g_opsSet = true;
    }
    return g_ops;
}

} // namespace

MigratorOps migratorDefaultOps() {
    MigratorOps o;
    o.start = defaultStart;
    o.reopen = defaultReopen;
    o.checkState = defaultCheckState;
    o.migrate = defaultMigrate;
    o.closeSession = defaultCloseSession;
    o.end = defaultEnd;
    return o;
}

// Takes the caller's operations and puts the default one wherever a member is null, so that
// Migrator can call them without a test. A caller may thus replace a single step, say migrate, and
// keep the other five. If the default steps are mixed with a caller's own start, they get that
// start's context and read it as a DefaultMigrator.
void migratorSetOps(const MigratorOps &o) {
    g_ops = o;
    MigratorOps d = migratorDefaultOps();
    if (g_ops.start == nullptr) g_ops.start = d.start;
    if (g_ops.reopen == nullptr) g_ops.reopen = d.reopen;
    if (g_ops.checkState == nullptr) g_ops.checkState = d.checkState;
    if (g_ops.migrate == nullptr) g_ops.migrate = d.migrate;
    if (g_ops.closeSession == nullptr) g_ops.closeSession = d.closeSession;
    if (g_ops.end == nullptr) g_ops.end = d.end;
    g_opsSet = true;
}

// A null directory restores the default one. The pointer from migrConfigDir belongs to the string
// and may dangle after the next change.
void migrSetConfigDir(const char *dir) { g_configDir = dir != nullptr ? dir : DEFAULT_CONFIG_DIR; }
const char *migrConfigDir() { return g_configDir.c_str(); }

// ---- The record ------------------------------------------------------------

void migrAttribEncode(const Attrib &a, unsigned char out[MIGR_MSG_ATTRIB_SIZE]) {
    memset(out, 0, MIGR_MSG_ATTRIB_SIZE);
    putU64(out + 0, a.objSize);
    putU32(out + 8, a.mode);
    putU32(out + 12, a.uid);
    putU16(out + 16, a.attrFlags);
    out[18] = a.flagsA;
    out[19] = a.flagsB;
    out[20] = a.fsType;
    out[21] = a.os;
    out[22] = a.clientKind;
    out[23] = a.bindInfo;
    putU64(out + 24, a.xattrSize);
    putU32(out + 32, a.xattrChecksum);
    putU32(out + 36, a.aclSize);
    putU32(out + 40, a.aclChecksum);
    out[44] = a.dep.version;
    out[45] = a.build;
    out[46] = a.mod;
    putU32(out + 48, a.dep.inode);
    putU32(out + 52, a.dep.mode);
    putU32(out + 56, a.dep.uid);
    putU32(out + 60, a.dep.gid);
    put32(out + 64, a.dep.mtime);
    put32(out + 68, a.dep.ctime);
    put32(out + 72, a.dep.atime);
    putU32(out + 76, a.dep.aclSize);
    putU64(out + 80, a.dep.sizeKB);
    static_assert(sizeof a.dep.objId == 28, "the external object id has 28 bytes");
    memcpy(out + 88, a.dep.objId, 28);
    putU64(out + 116, a.dep.xattrSize);
    putU32(out + 124, a.dep.xattrChecksum);
    putU32(out + 128, a.dep.aclChecksum);
    putU32(out + 132, a.dep.devMajor);
    putU32(out + 136, a.dep.devMinor);
    putU64(out + 140, a.dep.field64);
    putU32(out + 148, a.dep.field32);
    putU16(out + 152, a.dep.field16a);
    putU16(out + 154, a.dep.field16b);
    putU32(out + 156, a.mcNum);
    putU32(out + 160, a.cgNum);
    out[164] = a.dep.linkFlag;
    out[165] = a.dep.hasMetadata;
    // Stored in 16 bits, so a larger value would lose its upper part; it fills the last two bytes,
    // 166 and 167, of the record.
    putU16(out + 166, (uint16_t)a.attrOnly);
}

// Starts from an empty attribute set, so members that the record does not carry, the mcP pointer
// among them, have their initial values and nothing from an earlier message.
void migrAttribDecode(const unsigned char in[MIGR_MSG_ATTRIB_SIZE], Attrib *a) {
    *a = Attrib{};
    a->objSize = getU64(in + 0);
    a->mode = getU32(in + 8);
    a->uid = getU32(in + 12);
    a->attrFlags = getU16(in + 16);
    a->flagsA = in[18];
    a->flagsB = in[19];
    a->fsType = in[20];
    a->os = in[21];
    a->clientKind = in[22];
    a->bindInfo = in[23];
    a->xattrSize = getU64(in + 24);
    a->xattrChecksum = getU32(in + 32);
    a->aclSize = getU32(in + 36);
    a->aclChecksum = getU32(in + 40);
    a->dep.version = in[44];
    a->build = in[45];
    a->mod = in[46];
    a->dep.inode = getU32(in + 48);
    a->dep.mode = getU32(in + 52);
    a->dep.uid = getU32(in + 56);
    a->dep.gid = getU32(in + 60);
    a->dep.mtime = get32(in + 64);
    a->dep.ctime = get32(in + 68);
    a->dep.atime = get32(in + 72);
    a->dep.aclSize = getU32(in + 76);
    a->dep.sizeKB = getU64(in + 80);
    memcpy(a->dep.objId, in + 88, 28);
    a->dep.xattrSize = getU64(in + 116);
    a->dep.xattrChecksum = getU32(in + 124);
    a->dep.aclChecksum = getU32(in + 128);
    a->dep.devMajor = getU32(in + 132);
    a->dep.devMinor = getU32(in + 136);
    a->dep.field64 = getU64(in + 140);
    a->dep.field32 = getU32(in + 148);
    a->dep.field16a = getU16(in + 152);
    a->dep.field16b = getU16(in + 154);
    a->mcNum = getU32(in + 156);
    a->cgNum = getU32(in + 160);
    a->dep.linkFlag = in[164];
    a->dep.hasMetadata = in[165];
    a->attrOnly = getU16(in + 166);
}

// The type goes into mtype, which msgsnd needs outside the text; everything else goes to its
// offset in the text.
void migrMsgEncode(const migrmsg_t &m, migrMsgBuffer_t *out) {
    memset(out, 0, sizeof *out);
    out->mtype = m.type;
    put32(out->text + OFF_CODE, m.code);
    put32(out->text + OFF_ID, m.migratorId);
    put32(out->text + OFF_PID, m.senderPid);
    put32(out->text + OFF_DISPATCH, m.dispatch);
    put32(out->text + OFF_MODE, m.mode);
    put32(out->text + OFF_ERRRC, m.errRC);
    // At most one byte less than the field is copied. Since the buffer was cleared, the name is
    // followed by a zero even at full length.
    size_t n = strnlen(m.fileName, MIGR_MSG_NAME_SIZE - 1);
    memcpy(out->text + OFF_NAME, m.fileName, n);
    putU32(out->text + OFF_FSID, m.fsID);
    migrAttribEncode(m.attrib, out->text + OFF_ATTRIB);
}

void migrMsgDecode(const migrMsgBuffer_t &in, migrmsg_t *m) {
    m->type = (int32_t)in.mtype;
    m->code = get32(in.text + OFF_CODE);
    m->migratorId = get32(in.text + OFF_ID);
    m->senderPid = get32(in.text + OFF_PID);
    m->dispatch = get32(in.text + OFF_DISPATCH);
    m->mode = get32(in.text + OFF_MODE);
    m->errRC = get32(in.text + OFF_ERRRC);
    // The whole field is copied and its last byte forced to zero, so the name is a terminated
    // string whatever the sender put there.
    memcpy(m->fileName, in.text + OFF_NAME, MIGR_MSG_NAME_SIZE);
    m->fileName[MIGR_MSG_NAME_SIZE - 1] = '\0';
    m->fsID = getU32(in.text + OFF_FSID);
    migrAttribDecode(in.text + OFF_ATTRIB, &m->attrib);
}

// Sends one record and returns 0, or -1 with errno set. Without IPC_NOWAIT it blocks while the
// queue is full and starts again after a signal. A removed queue ends the wait with an error,
// which is how a migrator stops waiting on a pool that has gone.
int ForkMigrController::MsgSend(int queue, const migrmsg_t &msg, int flags) {
    migrMsgBuffer_t buf;
    migrMsgEncode(msg, &buf);
    for (;;) {
        int rc = msgsnd(queue, &buf, MIGR_MSG_TEXT_SIZE, flags);
        if (rc == 0)
            return 0;
        // Kept at once because the trace call may change errno, and callers read errno after a
        // failure.
        int e = errno;
        TRACE(TR_SM, "ForkMigrController::MsgSend(): msgsnd(%d) failed, errno=%d\n", queue, e);
        if (e == EINTR)
            continue;
        if (e == EAGAIN) {
            if (flags & IPC_NOWAIT) {
                TRACE(TR_SM, "ForkMigrController::MsgSend(): IPC_NOWAIT is set, returning..\n");
                errno = e;
                return -1;
            }
            continue;
        }
        errno = e;
        return -1;
    }
}

// Takes the first message of the given type. Replies have type 1 and requests for migrator i have
// type i + 1, so migrator 3 asks for type 4 and cannot take a request meant for another one.
// Returns the text length, or -1 with errno set.
ssize_t ForkMigrController::MsgRecv(int queue, migrmsg_t *msg, long type, int flags) {
    migrMsgBuffer_t buf;
    for (;;) {
        ssize_t n = msgrcv(queue, &buf, MIGR_MSG_TEXT_SIZE, type, flags);
        if (n >= 0) {
            // A shorter text leaves the rest of the local buffer undefined; it is zeroed so that
            // the decoder reads zeros there instead of stack contents.
            if ((size_t)n < MIGR_MSG_TEXT_SIZE)
                memset(buf.text + n, 0, MIGR_MSG_TEXT_SIZE - (size_t)n);
            migrMsgDecode(buf, msg);
            return n;
        }
        int e = errno;
        if (e == EINTR)
            continue;
        // An empty queue is the normal end of a polling loop and is not traced. A failed blocking
        // receive is traced by its caller, Migrator.
        if ((flags & IPC_NOWAIT) && e != EAGAIN && e != ENOMSG)
            TRACE(TR_SM, "ForkMigrController::MsgRecv(): msgrcv(%d) failed, errno=%d\n", queue, e);
        errno = e;
        return -1;
    }
}

// ---- The pool ----------------------------------------------------------------

ForkMigrController::ForkMigrController(const char *fsName, int maxMigrators, uint64_t stubSize,
                                       int outOfSpace)
    : maxMigrators_(maxMigrators), stubSize_(stubSize) {
    TRACE(TR_SM, "ForkMigrController::ForkMigrController(): %d migrators\n", maxMigrators);
    if (maxMigrators < 0 || fsName == nullptr)
        return;
    // One entry more than there are migrators: slot 0 is the controller itself, so slots and
    // migrator ids both run from 1 to maxMigrators.
    migindsP = static_cast<Slot *>(VUD_CALLOC(maxMigrators + 1, (unsigned)sizeof(Slot)));
    if (migindsP == nullptr) {
        TRACE(TR_SM, "%s: ForkMigrController::ForkMigrController() failed to create migindsP!\n",
              hsmWhoAmI(nullptr));
        return;
    }
    // The controller's process id is noted here once. Children inherit the table, so GetParentPID
    // gives the controller's id in them too.
    migindsP[0] = {getpid(), MIGR_CONTROLLER, 0, 0, 0};
    // No process is started yet: GetMigratorReady forks a slot when a file first needs it, so a
    // run with few files makes few processes.
    for (int i = 1; i <= maxMigrators; ++i)
        migindsP[i] = {-1, MIGR_UNFORKED, 0, MIGR_NOT_SEEN, 0};

    fsName_ = StrDup(fsName);
    if (fsName_ == nullptr) {
        TRACE(TR_SM, "ForkMigrController: no memory for the file-system name\n");
        return;
    }
    // The buffer has the length of the name plus its zero, so the id must not be longer than the
    // name. The resize then cuts the string to what was really written.
    std::string id(strlen(fsName) + 1, '\0');
    createFilesystemID(fsName, &id[0]);
    id.resize(strlen(id.c_str()));
    // The kind is part of the file names, so a demand and a threshold pool of one file system have
    // separate queues and locks. For an id X the demand pool uses X.demand1 for requests,
    // X.demand2 for replies and X.demand.lock.
    const char *kind = outOfSpace ? "demand" : "automig";
    std::string req = g_configDir + "/" + id + "." + kind + "1";
    std::string rep = g_configDir + "/" + id + "." + kind + "2";
    reqKeyFile_ = StrDup(req.c_str());
    replyKeyFile_ = StrDup(rep.c_str());
    if (reqKeyFile_ == nullptr || replyKeyFile_ == nullptr) {
        TRACE(TR_SM, "ForkMigrController: no memory for the key file names\n");
        freeIfSet(reqKeyFile_);
        freeIfSet(replyKeyFile_);
        reqKeyFile_ = replyKeyFile_ = nullptr;
        return;
    }

    // One pool of the kind per file system: a second one would remove the
    // queues the first one still uses.
    std::string lockName = "/" + id + "." + kind + ".lock";
    // The lock must be held before createQueues runs, because that removes leftover queues on the
    // strength of no other pool being active. The attempt does not wait: a held lock marks this
    // pool refused, and MigrateFile then returns MIGR_RC_POOL_REFUSED.
    int lrc = serAcquireSysLock(g_configDir.c_str(), lockName.c_str(), NoWaiting, LockExclusive,
                                &poolLock_, 1);
    if (lrc != 0) {
        TRACE(TR_SM, "%s: the migrator pool of %s (%s) is in use elsewhere (rc %d); none made\n",
              hsmWhoAmI(nullptr), fsName, kind, lrc);
        poolLock_ = nullptr;
        refused_ = 1;
        return;
    }
    // Repeats once a second with no limit, so the constructor does not return while the queues
    // cannot be made, for example while the directory is not writable.
    while (!createQueues())
        psThreadDelay(1000);
    TRACE(TR_SM, "%s: Created migrate message queue %d\n", hsmWhoAmI(nullptr), reqQueue_);
    TRACE(TR_SM, "%s: Created migrate message queue %d\n", hsmWhoAmI(nullptr), replyQueue_);
}

namespace {

// How many keys a pool tries for one queue before the attempt fails.
constexpr int kQueueKeyTries = 64;

// The i-th key of a key file: its ftok key first, then keys derived from
// it.  ftok keeps only the low bits of the inode and of the device, so two
// key files (of two file systems, or in two configuration directories) can
// give the same key; a key held by a queue that is not this file's goes to
// the next one.
key_t queueKey(key_t base, int i) {
    if (i == 0)
        return base;
    uint32_t k = static_cast<uint32_t>(base) ^ (static_cast<uint32_t>(i) * 0x9E3779B1u);
    // Two results cannot be used as keys: IPC_PRIVATE would make a new unnamed queue each time,
    // and all ones is the value ftok returns for an error. Flipping one bit moves away from both.
    if (k == static_cast<uint32_t>(IPC_PRIVATE) || k == 0xFFFFFFFFu)
        k ^= 0x00010000u;
    return static_cast<key_t>(k);
}

// The queue last made through a key file, as the file records it: its key,
// id and creation time.
struct QueueRecord {
    long long key = 0;
    int id = -1;
    long long made = 0;
};

// Gives a record with id -1 when the file is missing, empty or does not hold three numbers, which
// is the normal case for a key file just created. A symbolic link at the path is not followed.
QueueRecord readQueueRecord(const char *path) {
    QueueRecord r;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return r;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return r;
    text[n] = 0;
    long long key = 0, made = 0;
    int id = -1;
    // The %lli conversion accepts the 0x form in which writeQueueRecord puts the key as well as
    // plain decimal. The record is filled only when all three values were read, so a half-written
    // line counts as none.
    if (sscanf(text, "%lli %d %lli", &key, &id, &made) == 3 && id >= 0) {
        r.key = key;
        r.id = id;
        r.made = made;
    }
    return r;
}

// Records the queue in its key file (the file ftok reads nothing of).
bool writeQueueRecord(const char *path, key_t key, int id) {
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0)
        return false;
    char text[128];
    // The key goes through 32 unsigned bits first, so that a negative key_t is not written with
    // its sign extended to 64 bits.
    int len = snprintf(text, sizeof text, "%#llx %d %lld\n",
                       static_cast<unsigned long long>(static_cast<uint32_t>(key)), id,
                       static_cast<long long>(ds.msg_ctime));
    int fd = open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    return close(fd) == 0 && ok;
}

// Removes the queue the key file records when it is still there: a pool
// of this key file that ended without removing it (the pool lock says no
// running pool uses it).  A queue of the key that the file does not
// record is another's and stays.  False when the removal failed.
bool removeLeftover(const char *path) {
    QueueRecord r = readQueueRecord(path);
    if (r.id < 0)
        return true;
    struct msqid_ds ds;
    // A recorded queue that can no longer be examined leaves nothing to remove, so this counts as
    // success.
    if (msgctl(r.id, IPC_STAT, &ds) != 0)
        return true;
    // Queue ids are used again by the system, so the id alone does not prove that it is the
    // recorded queue. Key and time must agree as well; otherwise the queue is left alone and
    // makeQueue moves on to another key if it is in the way.
    if (static_cast<uint32_t>(ds.msg_perm.__key) != static_cast<uint32_t>(r.key) ||
        static_cast<long long>(ds.msg_ctime) != r.made)
        return true;
    TRACE(TR_SM, "%s: removing the old migrate message queue %d\n", hsmWhoAmI(nullptr), r.id);
    // A queue that vanished between the check and the removal gives EINVAL or EIDRM, which is as
    // good as having removed it.
    return msgctl(r.id, IPC_RMID, nullptr) == 0 || errno == EINVAL || errno == EIDRM;
}

// A new queue for the key file: the first of its keys that no queue holds.
int makeQueue(const char *path, key_t base) {
    for (int i = 0; i < kQueueKeyTries; ++i) {
        key_t key = queueKey(base, i);
        int q = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
        if (q >= 0) {
            // A queue that cannot be recorded is still used; what is lost is that a later run
            // could recognise it as a leftover.
            if (!writeQueueRecord(path, key, q))
                TRACE(TR_SM, "%s: the migrate message queue %d cannot be recorded in %s\n",
                      hsmWhoAmI(nullptr), q, path);
            return q;
        }
        // Only a taken key is worth another try. Any other error, such as the system limit on
        // queues, would meet the next key too.
        if (errno != EEXIST)
            return -1;
        TRACE(TR_SM, "%s: the key %#x of %s is another queue's, trying the next one\n",
              hsmWhoAmI(nullptr), static_cast<unsigned>(key), path);
    }
    errno = EEXIST;
    return -1;
}

} // namespace

// Makes both queues or neither, so the constructor can simply call it again. The steps depend on
// each other: the files must exist before ftok can read them, and leftovers must be gone before
// new queues are made, or the first key would be found taken.
bool ForkMigrController::createQueues() {
    const char *paths[2] = {reqKeyFile_, replyKeyFile_};
    key_t keys[2];
    for (int k = 0; k < 2; ++k) {
        int fd = open(paths[k], O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            TRACE(TR_SM, "%s: Failed to open %s for the migrate message queue\n",
                  hsmWhoAmI(nullptr), paths[k]);
            return false;
        }
        // The file was opened just to create it; ftok works on the path, and the contents are
        // written later by makeQueue.
        close(fd);
        keys[k] = ftok(paths[k], 1);
        if (keys[k] == (key_t)-1) {
            TRACE(TR_SM, "%s: ftok(%s) failed, errno=%d\n", hsmWhoAmI(nullptr), paths[k], errno);
            unlink(paths[k]);
            return false;
        }
    }
    // Queues left by an earlier run of these key files that ended without
    // removing them.
    for (int k = 0; k < 2; ++k)
        if (!removeLeftover(paths[k]))
            return false;
    reqQueue_ = makeQueue(paths[0], keys[0]);
    if (reqQueue_ < 0) {
        TRACE(TR_SM, "%s: Failed create of the migrate message queue %s\n", hsmWhoAmI(nullptr),
              paths[0]);
        return false;
    }
    replyQueue_ = makeQueue(paths[1], keys[1]);
    if (replyQueue_ < 0) {
        TRACE(TR_SM, "%s: Failed create of the migrate message queue %s\n", hsmWhoAmI(nullptr),
              paths[1]);
        // The first queue is taken back when the second fails, since the next attempt makes a new
        // pair and would otherwise leave this one behind.
        msgctl(reqQueue_, IPC_RMID, nullptr);
        reqQueue_ = -1;
        return false;
    }
    return true;
}

// Whether the pool can take files. Methods that use the queues check it first, because the
// constructor has several early returns and reports none of them to its caller.
int ForkMigrController::usable() const {
    return migindsP != nullptr && fsName_ != nullptr && reqQueue_ >= 0 && replyQueue_ >= 0;
}

// Ends the pool in a fixed order: wait for files in flight, send the end requests, give the
// children time, reap them, remove the queues, release the lock. Removing a queue throws away its
// messages, so an earlier removal would lose end requests; releasing the lock earlier would let a
// new pool start while the old queues still exist.
ForkMigrController::~ForkMigrController() {
    if (usable()) {
        MigratorsAlive();
        int ready = MigratorsReady(), unused = MigratorsUnused();
        int idle = 0;
        // Ends when each slot is ready, never forked or forgotten; a file still being migrated is
        // waited for without a time limit. A forgotten slot has status busy, so it is not counted
        // twice: with 4 slots, 2 ready, 1 unforked and 1 forgotten give 3 + 1 = 4.
        while (ready + unused < maxMigrators_) {
            migrmsg_t msg;
            if (MsgRecv(replyQueue_, &msg, 1, IPC_NOWAIT) < 0) {
                WaitForMigrator(1);
                // A migrator that ended without a reply is found by its exit.
                MigratorsAlive();
                if (++idle > idlePassLimit_)
                    idle = 0;
            } else if (validSlot(msg.migratorId)) {
                Slot &s = migindsP[msg.migratorId];
                if (msg.code == MIGR_EXITED) {
                    if (msg.senderPid == s.in_pid)
                        slotLost(msg.migratorId);
                } else if (msg.dispatch != s.in_dispatch) {
                    TRACE(TR_SM, "%s: Dispatch number from %d does not match\n", hsmWhoAmI(nullptr),
                          msg.migratorId);
                } else {
                    switch (msg.code) {
                    case MIGR_GOT_MIGR_REQUEST:
                        if (s.in_status == MIGR_LAUNCHED)
                            s.in_status = MIGR_BUSY;
                        break;
                    case MIGR_FINISHED_FILE:
                    case MIGR_ABORTED_FILE_CONTINUE:
                    case MIGR_ABORTED_FILE_STOP:
                        // The slot is only freed here. Unlike MigrateUpdate, this loop adds
                        // nothing to the failed size, as the object that holds the figure is going
                        // away.
                        s.in_status = MIGR_READY;
                        s.in_size = 0;
                        break;
                    case MIGR_FORGET:
                        s.in_status = MIGR_BUSY;
                        s.in_size = 0;
                        s.in_condition = MIGR_FORGOTTEN;
                        break;
                    default:
                        TRACE(TR_SM, "%s: Received message with unknown code %d\n",
                              hsmWhoAmI(nullptr), msg.code);
                    }
                }
            }
            ready = MigratorsReady();
            unused = MigratorsUnused();
            TRACE(TR_SM,
                  "ForkMigrController::~ForkMigrController(): readyMigrators(%d), "
                  "unusedMigrators(%d), maxMigrators(%d)\n",
                  ready, unused, maxMigrators_);
        }
        for (int i = 1; i <= maxMigrators_; ++i) {
            // Slots without a process get no end request; no one would read it. Forgotten
            // migrators are busy by status and leave on their own.
            if (migindsP[i].in_status != MIGR_READY || migindsP[i].in_pid <= 0)
                continue;
            migrmsg_t end;
            end.type = i + 1;
            end.code = MIGR_END_MIGR;
            end.migratorId = i;
            end.senderPid = getpid();
            if (MsgSend(reqQueue_, end, 0) != 0)
                TRACE(TR_SM, "%s: sending MIGR_END_MIGR to %d failed, errno=%d\n",
                      hsmWhoAmI(nullptr), i, errno);
        }
        // The migrators end their lists and sessions; at most 5 seconds.
        waitChildren(5000);
        TRACE(TR_SM, "%s: ForkMigrController::~ForkMigrController(): Final migrator cleanup ...\n",
              hsmWhoAmI(nullptr));
        for (int i = 1; i <= maxMigrators_; ++i) {
            Slot &s = migindsP[i];
            if (s.in_pid <= 0)
                continue;
            int status = 0;
            pid_t r = waitpid(s.in_pid, &status, WNOHANG);
            if (r == s.in_pid)
                TRACE(TR_SM, "%s: migrator %d (pid %d) exited with %d\n", hsmWhoAmI(nullptr), i,
                      (int)s.in_pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            else
                TRACE(TR_SM, "%s: waitpid of migrator %d (pid %d) failed\n", hsmWhoAmI(nullptr), i,
                      (int)s.in_pid);
        }
    }
    if (reqQueue_ >= 0 && msgctl(reqQueue_, IPC_RMID, nullptr) != 0)
        TRACE(TR_SM, "ForkMigrController: removing queue %d failed, errno=%d\n", reqQueue_, errno);
    if (replyQueue_ >= 0 && msgctl(replyQueue_, IPC_RMID, nullptr) != 0)
        TRACE(TR_SM, "ForkMigrController: removing queue %d failed, errno=%d\n", replyQueue_,
              errno);
    if (poolLock_ != nullptr)
        serReleaseSysLock(poolLock_);
    freeIfSet(reqKeyFile_);
    freeIfSet(replyKeyFile_);
    freeIfSet(fsName_);
    freeIfSet(migindsP);
}

// Polls instead of blocking in waitpid, so one slow child cannot hold up the rest past the
// deadline. A child that has ended, or that waitpid no longer knows, gets process id -1. Children
// still running at the deadline keep theirs, and the final loop of the destructor looks at them
// once more.
void ForkMigrController::waitChildren(int milliseconds) {
    long long deadline = nowMs() + milliseconds;
    for (;;) {
        bool running = false;
        for (int i = 1; i <= maxMigrators_; ++i) {
            Slot &s = migindsP[i];
            if (s.in_pid <= 0)
                continue;
            int status = 0;
            pid_t r = waitpid(s.in_pid, &status, WNOHANG);
            if (r == 0) {
                running = true;
            } else {
                if (r == s.in_pid)
                    TRACE(TR_SM, "%s: migrator %d (pid %d) exited with %d\n", hsmWhoAmI(nullptr),
                          i, (int)s.in_pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                s.in_pid = -1;
            }
        }
        if (!running || nowMs() >= deadline)
            return;
        psThreadDelay(10);
    }
}

// Guards the table against ids taken from messages. Slot 0 is refused, because it is the
// controller's own entry.
bool ForkMigrController::validSlot(int i) const {
    return migindsP != nullptr && i >= 1 && i <= maxMigrators_;
}

// Leaves in_condition alone, because the callers set it to different values. The slot can be
// forked again afterwards, and its dispatch numbers start over.
void ForkMigrController::resetSlot(int i) {
    migindsP[i].in_status = MIGR_UNFORKED;
    migindsP[i].in_pid = -1;
    migindsP[i].in_dispatch = 0;
    migindsP[i].in_size = 0;
}

// Needed before a slot is used again: a request left on the queue has the type of the slot, not of
// the process, so the next migrator of that slot would take it as its own.
void ForkMigrController::drainRequests(int i) {
    migrmsg_t stale;
    while (MsgRecv(reqQueue_, &stale, i + 1, IPC_NOWAIT) >= 0)
        TRACE(TR_SM, "ForkMigrController: request for %s to gone migrator %d dropped\n",
              stale.fileName, i);
}

// Books the loss of a migrator that has ended. The size in flight must be added to the failed size
// before resetSlot clears it. A migrator lost with 5000 bytes in flight raises the failed size by
// 5000, and its slot can be forked again.
void ForkMigrController::slotLost(int i) {
    failedMigrateSize_ += migindsP[i].in_size;
    drainRequests(i);
    resetSlot(i);
    migindsP[i].in_condition = MIGR_NOT_SEEN;
}

int ForkMigrController::GetPID(int i) { return validSlot(i) ? migindsP[i].in_pid : -1; }
int ForkMigrController::GetStatus(int i) { return validSlot(i) ? migindsP[i].in_status : -1; }
int ForkMigrController::SetStatus(int i, int status) {
    if (!validSlot(i))
        return -1;
    migindsP[i].in_status = status;
    return 0;
}
int ForkMigrController::SetMigrateSize(int i, uint64_t size) {
    if (!validSlot(i))
        return -1;
    migindsP[i].in_size = size;
    return 0;
}
// An invalid slot gives the largest 64-bit value, since 0 is the normal size of an idle slot.
uint64_t ForkMigrController::GetMigrateSize(int i) {
    return validSlot(i) ? migindsP[i].in_size : ~(uint64_t)0;
}
int ForkMigrController::GetDispatchNumber(int i) {
    return validSlot(i) ? migindsP[i].in_dispatch : -1;
}
// Counts the requests of a slot and returns the new number, which the migrator sends back with its
// replies. A reply with another number belongs to an earlier request and is ignored.
int ForkMigrController::DispatchNumber(int i) {
    return validSlot(i) ? ++migindsP[i].in_dispatch : -1;
}

// How many migrator slots (1 to maxMigrators_) match; -1 without a table.
template <class Match>
int countSlots(const ForkMigrController::Slot *slots, int maxMigrators, Match match) {
    if (slots == nullptr)
        return -1;
    int n = 0;
    for (int i = 1; i <= maxMigrators; ++i)
        if (match(slots[i]))
            ++n;
    return n;
}

// Counts slots that could take a file now. One that was never forked counts as ready too, since
// GetMigratorReady can start it on demand.
int ForkMigrController::MigratorsReady() {
    return countSlots(migindsP, maxMigrators_, [](const Slot &s) {
        return s.in_status == MIGR_UNFORKED || s.in_status == MIGR_READY;
    });
}
// Counts slots given up for good. MigrateFile compares this with the number of migrators to see
// that nothing can be migrated any more.
int ForkMigrController::MigratorsUnused() {
    return countSlots(migindsP, maxMigrators_,
                      [](const Slot &s) { return s.in_condition == MIGR_FORGOTTEN; });
}
int ForkMigrController::MigratorsBusy() {
    return countSlots(migindsP, maxMigrators_,
                      [](const Slot &s) { return s.in_status == MIGR_BUSY; });
}
int ForkMigrController::MigratorsBeforeMigr() {
    return countSlots(migindsP, maxMigrators_,
                      [](const Slot &s) { return s.in_status == MIGR_LAUNCHED; });
}

// The bytes still in flight in the forked migrators. Slots that are idle contribute 0, because
// their size is cleared when the reply is handled.
uint64_t ForkMigrController::GetMigrateSize() {
    uint64_t sum = 0;
    if (migindsP == nullptr || maxMigrators_ <= 0)
        return 0;
    for (int i = 1; i <= maxMigrators_; ++i)
        sum += migindsP[i].in_size;
    return sum;
}
int ForkMigrController::GetMigrateFiles() {
    if (migindsP == nullptr)
        return 0;
    return MigratorsBeforeMigr() + MigratorsBusy();
}
int ForkMigrController::GetMigratorsReady() { return MigratorsReady(); }
pid_t ForkMigrController::GetParentPID() { return migindsP != nullptr ? migindsP[0].in_pid : -1; }
void ForkMigrController::SetFailedMigrateSize(uint64_t size) { failedMigrateSize_ = size; }
uint64_t ForkMigrController::GetFailedMigrateSize() { return failedMigrateSize_; }
void ForkMigrController::ResetFailedMigrateSize() { failedMigrateSize_ = 0; }

// The migrators are this process's children: one that has ended is reaped
// and its slot made free again.
int ForkMigrController::MigratorsAlive() {
    if (migindsP == nullptr)
        return 0;
    int alive = 0;
    for (int i = 1; i <= maxMigrators_; ++i) {
        Slot &s = migindsP[i];
        // A forgotten slot is skipped before the loss handling below: slotLost would make it free,
        // and a retired slot must not be forked again.
        if (s.in_condition == MIGR_FORGOTTEN) {
            // Retired; its process exits on its own and is only reaped.
            if (s.in_pid > 0 && waitpid(s.in_pid, nullptr, WNOHANG) != 0)
                s.in_pid = -1;
            continue;
        }
        if (s.in_pid <= 0) {
            s.in_condition = MIGR_NOT_SEEN;
            continue;
        }
        int status = 0;
        pid_t r = waitpid(s.in_pid, &status, WNOHANG);
        if (r == 0) {
            s.in_condition = MIGR_ALIVE;
            ++alive;
            continue;
        }
        TRACE(TR_SM, "ForkMigrController::MigratorsAlive(): migrator %d (pid %d) is gone (%d)\n",
              i, (int)s.in_pid, r == s.in_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        slotLost(i);
    }
    return alive;
}

// Stops the running migrators by SIGTERM without waiting for their files. Pending requests are
// dropped and the slots cleared; the sizes in flight are not added to the failed size here, as
// they are in slotLost.
void ForkMigrController::KillMigrators() {
    if (migindsP == nullptr)
        return;
    std::vector<pid_t> signalled;
    for (int i = 1; i <= maxMigrators_; ++i) {
        Slot &s = migindsP[i];
        if (s.in_condition != MIGR_ALIVE || s.in_pid <= 0)
            continue;
        TRACE(TR_SM, "%s: Sending signal %d to child with pid %d\n", hsmWhoAmI(nullptr), SIGTERM,
              (int)s.in_pid);
        kill(s.in_pid, SIGTERM);
        // The process ids are kept aside because the slots lose theirs just below, and the
        // children still have to be reaped.
        signalled.push_back(s.in_pid);
        drainRequests(i);
        s.in_status = MIGR_UNFORKED;
        s.in_pid = -1;
        s.in_dispatch = 0;
        s.in_size = 0;
    }
    // Reap them, at most 2 seconds.
    long long deadline = nowMs() + 2000;
    while (!signalled.empty() && nowMs() < deadline) {
        for (size_t k = 0; k < signalled.size();) {
            // Any result but 0 takes the child off the list, an error too, so a child already
            // reaped elsewhere does not use up the 2 seconds.
            if (waitpid(signalled[k], nullptr, WNOHANG) != 0)
                signalled.erase(signalled.begin() + (long)k);
            else
                ++k;
        }
        if (!signalled.empty())
            psThreadDelay(10);
    }
}

// Returns when a reply is waiting or the time is over, and does not say which. It looks at the
// message count and takes nothing off the queue; the caller reads the reply afterwards. With 0
// seconds it looks once and returns.
void ForkMigrController::WaitForMigrator(int seconds) {
    if (replyQueue_ < 0)
        return;
    long long deadline = nowMs() + (long long)seconds * 1000;
    for (;;) {
        struct msqid_ds ds;
        if (msgctl(replyQueue_, IPC_STAT, &ds) != 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            TRACE(TR_SM, "ForkMigrController::WaitForMigrator(): msgctl failed, errno=%d\n", errno);
            return;
        }
        if (ds.msg_qnum > 0)
            return;
        if (nowMs() >= deadline) {
            TRACE(TR_SMVERBOSE, "ForkMigrController::WaitForMigrator(): %d seconds passed\n",
                  seconds);
            return;
        }
        psThreadDelay(5);
    }
}

// Starts the process of slot i and returns i, or -1 once the retries are used up. The parent
// updates the slot; the child's copy of the table is not kept up to date.
int ForkMigrController::forkMigrator(int i) {
    clientOptions *opts = optionsP;
    bool lanFree = opts != nullptr && opts->enablelanfree == 1;
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    int attempts = 0;
    for (;;) {
        if (lanFree) {
            // Nothing of the communication layer may be shared with the child.
            smCloseSession();
            commGlobalTerminate();
        }
        // Text still in the stdio buffers would be copied into the child and written twice.
        fflush(nullptr);
        // Taken before the fork, so the child can tell whether its parent is still this process.
        pid_t controller = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            // The controller's death ends its migrators: left alone they
            // would wait on its queues for ever and keep the pool's lock
            // from the next run.  A migrator that waits for a request ends
            // at once; one in the middle of a file finishes that file
            // first, so that no DMAPI right or event of the file is left
            // behind in the session of a dead process.
            struct sigaction gone{};
            // The handler must be in place before the next call asks for the signal, because the
            // default action of SIGUSR2 would end the migrator in the middle of a file.
            gone.sa_handler = migratorControllerGone;
            sigemptyset(&gone.sa_mask);
            gone.sa_flags = SA_RESTART;
            sigaction(kControllerGoneSignal, &gone, nullptr);
            prctl(PR_SET_PDEATHSIG, kControllerGoneSignal);
            // If the controller ended between the fork and the prctl call, no signal will come any
            // more; the changed parent process id shows it.
            if (getppid() != controller)
                _exit(0);
            if (lanFree) {
                commInitGlobalFuncTable();
                commMutexInit();
                pkTSDinit();
            }
            // The session and table pointers inherited here belong to the controller. The child
            // drops them without closing anything and builds its own session in the start
            // operation.
            cb->setThreadSession(nullptr);
            cb->corrTable = nullptr;
            // Does not return: its loop is left through migratorExit, so the child does not run on
            // into the parent's branch below.
            Migrator(i);
        }
        if (pid > 0) {
            Slot &s = migindsP[i];
            s.in_status = MIGR_LAUNCHED;
            s.in_pid = pid;
            s.in_condition = MIGR_ALIVE;
            TRACE(TR_SM, "ForkMigrController: forked migrator %d, pid %d\n", i, (int)pid);
            if (lanFree) {
                commInitGlobalFuncTable();
                commMutexInit();
                Sess_o *session = new_SessionObject(optionsP, 0);
                if (session == nullptr)
                    exit(1);
                cb->setThreadSession(session);
                if (HsmCheckSession(&session, SESS_LOAD_POLICY, fsName_, 1, nullptr, 0) != 0)
                    exit(1);
                cb->setThreadSession(session);
            }
            return i;
        }
        int e = errno;
        // The first attempt is not a retry: with a limit of 3, fork is called up to 4 times with 3
        // pauses of a second between.
        if (++attempts > forkRetryLimit_) {
            nlfprintf(stderr, 9064, hsmWhoAmI(nullptr), strerror(e));
            return -1;
        }
        psThreadDelay(1000);
    }
}

// Claims a slot for one file, or returns -1 when none is free or the fork failed. The search
// starts at slot 1, so low slots are used again before higher ones are forked. The slot is marked
// launched at once and cannot be claimed twice.
int ForkMigrController::GetMigratorReady() {
    if (migindsP == nullptr)
        return -1;
    for (int i = 1; i <= maxMigrators_; ++i) {
        Slot &s = migindsP[i];
        if (s.in_condition == MIGR_FORGOTTEN)
            continue;
        if (s.in_status == MIGR_READY) {
            s.in_status = MIGR_LAUNCHED;
            return i;
        }
        if (s.in_status == MIGR_UNFORKED)
            return forkMigrator(i);
    }
    TRACE(TR_SM, "ForkMigrController::GetMigratorReady(): no migrators are available!\n");
    return -1;
}

// Returns 0 when the request is on the queue, not when the file is migrated; the outcome comes
// later through MigrateUpdate. Other values are pool errors, 109 for unusable arguments, or the
// code of an earlier file that told the run to stop.
int ForkMigrController::MigrateFile(const char *path, uint32_t fsID, const Attrib *attrib,
                                    int mode, int *finished) {
    if (refused_)
        return MIGR_RC_POOL_REFUSED;
    if (!usable())
        return MIGR_RC_NO_POOL_MEMORY;
    // The name field also holds the terminating zero, so a path as long as the field is refused
    // rather than cut, which could name a different file.
    if (path == nullptr || attrib == nullptr || strlen(path) >= MIGR_MSG_NAME_SIZE)
        return 109;
    int passes = 0;
    int index;
    // While no slot is free, replies are handled here, for they are what frees slots. With all
    // slots forgotten no reply can help and the loop gives up; a pool of 0 migrators ends here at
    // once, since 0 equals 0.
    while ((index = GetMigratorReady()) == -1) {
        if (MigratorsUnused() == maxMigrators_) {
            TRACE(TR_SM, "ForkMigrController::MigrateFile(): no more migration possible!\n");
            return MIGR_RC_NO_MORE_MIGRATION;
        }
        if (++passes > idlePassLimit_) {
            TRACE(TR_SM, "Waiting for migrator to migrate %s.\n", path);
            int alive = MigratorsAlive();
            TRACE(TR_SM, "%d migrators are alive\n", alive);
            passes = 0;
        }
        WaitForMigrator(1);
        // A nonzero result is the stop code of another file. It is returned before this file is
        // sent, so the file given in this call has not been touched.
        int rc = MigrateUpdate(finished);
        if (rc != 0)
            return rc;
    }
    migrmsg_t msg;
    msg.type = index + 1;
    msg.code = MIGR_HANDLE_FILE;
    msg.migratorId = index;
    msg.dispatch = DispatchNumber(index);
    msg.mode = mode;
    msg.senderPid = getpid();
    msg.errRC = 0;
    snprintf(msg.fileName, sizeof msg.fileName, "%s", path);
    msg.fsID = fsID;
    msg.attrib = *attrib;
    // Migrating frees what lies beyond the stub that stays on disk: a file of 1000000 bytes with a
    // stub of 4096 counts as 995904.
    uint64_t inFlight = attrib->objSize - stubSize_;
    if (MsgSend(reqQueue_, msg, 0) != 0) {
        TRACE(TR_SM, "ForkMigrController::MigrateFile(): request for %s not sent, errno=%d\n",
              path, errno);
        // Nobody will answer a request that was not sent, so the slot is given back here. Its
        // process keeps running and can take the next file.
        if (migindsP[index].in_status == MIGR_LAUNCHED)
            migindsP[index].in_status = MIGR_READY;
        failedMigrateSize_ += inFlight;
        return MIGR_RC_REQUEST_NOT_SENT;
    }
    migindsP[index].in_size = inFlight;
    if (TR_GENERAL || TR_SM)
        TRACE(TR_GENERAL | TR_SM, "Migrators: available=%d idle=%d launched=%d migrating=%d\n",
              maxMigrators_, MigratorsReady(), MigratorsBeforeMigr(), MigratorsBusy());
    return 0;
}

// Handles the replies that are waiting and returns without blocking. The result is 0, or the error
// code of a file after which the run has to stop.
int ForkMigrController::MigrateUpdate(int *finished) {
    if (!usable())
        return 0;
    int replies = 0;
    migrmsg_t msg;
    while (MsgRecv(replyQueue_, &msg, 1, IPC_NOWAIT) >= 0) {
        ++replies;
        int i = msg.migratorId;
        if (!validSlot(i)) {
            TRACE(TR_SM, "%s: reply from unknown migrator %d dropped\n", hsmWhoAmI(nullptr), i);
            continue;
        }
        Slot &s = migindsP[i];
        // A migrator that could not start has seen no request: its notice
        // carries no dispatch number and is known by its process id.
        if (msg.code == MIGR_EXITED) {
            // The process id must match before the blocking waitpid below. For an old notice, that
            // call would wait for the new and healthy migrator of the same slot.
            if (msg.senderPid != s.in_pid) {
                TRACE(TR_SM, "%s: exit notice of an earlier migrator %d dropped\n",
                      hsmWhoAmI(nullptr), i);
                continue;
            }
            waitpid(s.in_pid, nullptr, 0); // it exits right after the notice
            slotLost(i);
            continue;
        }
        if (msg.dispatch != s.in_dispatch) {
            TRACE(TR_SM, "%s: Dispatch number from %d does not match\n", hsmWhoAmI(nullptr), i);
            continue;
        }
        switch (msg.code) {
        case MIGR_GOT_MIGR_REQUEST:
            // Only a launched slot becomes busy, so the notice cannot overwrite any other status.
            if (s.in_status == MIGR_LAUNCHED)
                s.in_status = MIGR_BUSY;
            break;
        case MIGR_FINISHED_FILE:
            s.in_status = MIGR_READY;
            s.in_size = 0;
            // The flag is set but not cleared here; a caller that wants to know about this call
            // sets it to 0 first.
            if (finished != nullptr)
                *finished = 1;
            break;
        case MIGR_ABORTED_FILE_CONTINUE:
        case MIGR_ABORTED_FILE_STOP:
            failedMigrateSize_ += s.in_size;
            s.in_status = MIGR_READY;
            s.in_size = 0;
            // Returns in the middle of the queue. Replies behind this one stay there for the next
            // call.
            if (msg.code == MIGR_ABORTED_FILE_STOP)
                return msg.errRC;
            break;
        case MIGR_FORGET:
            failedMigrateSize_ += s.in_size;
            s.in_size = 0;
            // Busy keeps the slot out of the ready count, and forgotten keeps GetMigratorReady
            // from choosing it; both are needed to retire it.
            s.in_status = MIGR_BUSY;
            s.in_condition = MIGR_FORGOTTEN;
            break;
        default:
            TRACE(TR_SM, "%s: Received message with unknown code %d\n", hsmWhoAmI(nullptr),
                  msg.code);
        }
    }
    // Counts calls in a row without a reply. Past the limit the children are checked, as one that
    // died silently would keep its slot for ever; the count then starts again.
    if (replies > 0) {
        idlePasses_ = 0;
    } else if (++idlePasses_ > idlePassLimit_) {
        TRACE(TR_SM, "There haven't been messages for a long time! Let's check whether all the "
                     "migrators are alive.\n");
        int alive = MigratorsAlive();
        TRACE(TR_SM, "%d migrators are alive\n", alive);
        idlePasses_ = 0;
    }
    return 0;
}

// ---- The migrator process --------------------------------------------------------

void ForkMigrController::migratorExit(int code) {
    fflush(nullptr);
    _exit(code);
}

// Sends one reply, blocking while the queue is full. False means that the controller is gone or
// the queue failed, and Migrator takes that as its sign to end after a finished file.
bool ForkMigrController::migratorReply(int id, int code, int dispatch, int errRC) {
    migrmsg_t r;
    r.type = 1;
    r.code = code;
    r.migratorId = id;
    r.senderPid = getpid();
    r.dispatch = dispatch;
    r.errRC = errRC;
    // Nothing of a file is in hand while a reply waits for room on the
    // queue: a controller that is gone (and reads no more) ends the wait.
    if (gControllerGone)
        return false;
    // Idle is set first and the flag tested again after it. A signal between the first test and
    // this line would otherwise be missed, and the send could wait on a full queue that nobody
    // empties.
    gMigratorIdle = 1;
    if (gControllerGone) {
        gMigratorIdle = 0;
        return false;
    }
    bool sent = MsgSend(replyQueue_, r, 0) == 0;
    gMigratorIdle = 0;
    return sent;
}

// The whole life of a migrator: start once, then receive, reopen, check, migrate and answer for
// each request. All its ways out go through migratorExit, or through the signal handler while it
// is idle.
void ForkMigrController::Migrator(int id) {
    const MigratorOps &o = ops();
    void *ctx = nullptr;
    int rc = o.start(fsName_, &ctx);
    if (rc != 0) {
        TRACE(TR_SM, "Migrator(%d): start-up failed, rc=%d\n", id, rc);
        // Everything is given up before the notice: the controller reaps
        // this process as soon as it reads it.
        o.end(ctx, 0);
        migratorReply(id, MIGR_EXITED, 0, rc);
        migratorExit(1);
    }
    for (;;) {
        migrmsg_t req;
        TRACE(TR_SM, "Going to sleep in MsgRecv...\n");
        gMigratorIdle = 1;
        // Tested after the idle flag is set, for the same reason as in migratorReply. The list is
        // ended with finish set, because the last file was completed.
        if (gControllerGone) {
            gMigratorIdle = 0;
            TRACE(TR_SM, "Migrator(%d): the controller is gone; ending\n", id);
            o.end(ctx, 1);
            migratorExit(0);
        }
        // Blocks until a request of this migrator's own type arrives. When the queue is removed,
        // the call fails and the migrator ends.
        int got = MsgRecv(reqQueue_, &req, id + 1, 0);
        gMigratorIdle = 0;
        if (got < 0) {
            if (errno == ENOMSG || errno == EINTR)
                continue;
            TRACE(TR_SM, "Migrator(%d): receive failed, errno=%d\n", id, errno);
            o.end(ctx, 0);
            migratorExit(1);
        }
        if (req.code == MIGR_END_MIGR) {
            o.end(ctx, 1);
            migratorExit(0);
        }
        if (req.code != MIGR_HANDLE_FILE)
            continue;

        rc = o.reopen(ctx, fsName_);
        if (rc != 0) {
            TRACE(TR_SM, "Failed reopen session with server, sending msg MIGR_ABORTED_FILE_STOP\n");
            // Without a session no file can be migrated, so the run is told to stop and this
            // process ends, although nothing has been done to the file.
            migratorReply(id, MIGR_ABORTED_FILE_STOP, req.dispatch, rc);
            o.end(ctx, 0);
            migratorExit(1);
        }
        // Tells the controller that work has begun; the slot goes from launched to busy. The final
        // answer follows with the same dispatch number.
        migratorReply(id, MIGR_GOT_MIGR_REQUEST, req.dispatch, 0);

        int errRc = o.checkState(ctx, req.fileName, &req.attrib);
        rc = errRc;
        if (errRc == 0) {
            // The migrate operation may change the attributes, as the default one does when it
            // binds the file, so it works on a copy.
            Attrib copy = req.attrib;
            rc = o.migrate(ctx, req.fileName, req.fsID, &copy, req.mode, &errRc);
        }
        int code = MIGR_FINISHED_FILE, replyRc = 0;
        if (rc != 0 || errRc != 0) {
            TRACE(TR_SM, "Migrator(%d): hsmTlMigrFile failed with rc(%d), errRc(%d)\n", id, rc,
                  errRc);
            // The reply carries the file's code, so a failed call without one needs a value: rc 5
            // with errRc 0 is reported as 131.
            if (errRc == 0)
                errRc = RC_UNKNOWN;
            if (continueCode(errRc)) {
                code = MIGR_ABORTED_FILE_CONTINUE;
                replyRc = errRc;
            } else if (errRc == RC_FORGET) {
                code = MIGR_FORGET;
            } else {
                code = MIGR_ABORTED_FILE_CONTINUE;
                replyRc = errRc;
                // With the setting at 7, a file failing with 7 lets the run go on and one failing
                // with 12 stops it. Without the setting both go on.
                if (TEST_CONTINUEAUTOMIG.set && TEST_CONTINUEAUTOMIG.number != errRc)
                    code = MIGR_ABORTED_FILE_STOP;
            }
        }
        // The session is closed before the answer, so it is not held open while the migrator waits
        // for the next file; the reopen step brings it back.
        o.closeSession(ctx);
        bool sent = migratorReply(id, code, req.dispatch, replyRc);
        // A forgotten or stopping migrator ends after its answer was sent, not before, since the
        // controller must learn the reason. The open list is dropped rather than finished.
        if (!sent || code == MIGR_FORGET || code == MIGR_ABORTED_FILE_STOP) {
            o.end(ctx, 0);
            migratorExit(1);
        }
    }
}

// ---- The front ---------------------------------------------------------------------

int cDHSMMigrateController::InitAgents(const std::string &) { return 0; }
int cDHSMMigrateController::MigrateFile(const std::string &, int, int, uint64_t, int, int *) {
    return 0;
}
pid_t cDHSMMigrateController::GetParentPID() { return getpid(); }

MigrController::MigrController(const char *fsName, int maxMigrators, uint64_t stubSize,
                               int outOfSpace)
    : maxMigrators_(maxMigrators), fsName_(fsName != nullptr ? fsName : ""),
      outOfSpace_(outOfSpace) {
    TRACE(TR_SM, "MigrController::MigrController(%s, %d)\n", fsName_.c_str(), maxMigrators);
    // Chooses who migrates: no agents means the forked pool alone, agents without a local one mean
    // both, and otherwise the distributed side works alone. The pool is constructed only where it
    // is used, since making it takes the lock and creates queues.
    if (distributed_.InitAgents(fsName_) != 0) {
        TRACE(TR_SM, "Distributed Migrate initialized\n");
        useDistributed_ = 1;
        if (distributed_.noLocalAgent) {
            TRACE(TR_SM, "No local Agent available, need also old migrate\n");
            useFork_ = 1;
        }
    } else {
        TRACE(TR_SM, "No Agent available, only old migrate\n");
        useFork_ = 1;
    }
    if (useFork_) {
        fork_ = new ForkMigrController(fsName_.c_str(), maxMigrators, stubSize, outOfSpace);
        TRACE(TR_SM, "Started old migration\n");
    }
    GMigrCtlObjP = this;
}

MigrController::~MigrController() {
    if (useDistributed_)
        TRACE(TR_SM, "Stopping distributed migrates\n");
    if (useFork_ && fork_ != nullptr) {
        TRACE(TR_SM, "Stopping normal migrates\n");
        // This can take long, as the pool's destructor waits for files in flight.
        delete fork_;
        fork_ = nullptr;
    }
    if (GMigrCtlObjP == this)
        GMigrCtlObjP = nullptr;
}

int MigrController::MigrateFile(const char *path, uint32_t fsID, const Attrib *attrib, int mode,
                                int *finished) {
    // The distributed side takes the file only when there is no forked pool; with both in use,
    // files go to the forked one. The loop offers the file again until it is accepted, asking for
    // ready migrators between two tries.
    if (useDistributed_ && !useFork_) {
        while (distributed_.MigrateFile(path != nullptr ? path : "", mode != 2, outOfSpace_,
                                        attrib != nullptr ? attrib->objSize : 0, 0,
                                        finished) != 0)
            distributed_.GetMigratorsReady();
        return 0;
    }
    return fork_ != nullptr ? fork_->MigrateFile(path, fsID, attrib, mode, finished)
                            : MIGR_RC_NO_POOL_MEMORY;
}

int MigrController::MigrateUpdate(int *finished) {
    return useFork_ && fork_ != nullptr ? fork_->MigrateUpdate(finished) : 0;
}

void MigrController::WaitForMigrator(int seconds) {
    // With both sides in use the waits follow one another, so the call may take up to twice the
    // given time.
    if (useDistributed_)
        distributed_.WaitForMigrator(seconds);
    if (useFork_ && fork_ != nullptr)
        fork_->WaitForMigrator(seconds);
}

void MigrController::KillMigrators() {
    if (useDistributed_)
        distributed_.KillMigrators();
    if (useFork_ && fork_ != nullptr)
        fork_->KillMigrators();
}

// A figure of the distributed migrators plus the forked ones, each counted
// only where it is in use.
template <class T, class Distributed, class Forked>
T bothPools(bool useDistributed, Distributed distributed, bool useFork, ForkMigrController *fork,
            Forked forked) {
    T n = 0;
    if (useDistributed)
        n += distributed();
    if (useFork && fork != nullptr)
        n += forked(fork);
    return n;
}

int MigrController::GetMigratorsReady() {
    return bothPools<int>(
        useDistributed_, [this] { return distributed_.GetMigratorsReady(); }, useFork_, fork_,
        [](ForkMigrController *f) { return f->GetMigratorsReady(); });
}

int MigrController::GetMigrateFiles() {
    return bothPools<int>(
        useDistributed_, [this] { return distributed_.GetMigrateFiles(); }, useFork_, fork_,
        [](ForkMigrController *f) { return f->GetMigrateFiles(); });
}

uint64_t MigrController::GetMigrateSize() {
    return bothPools<uint64_t>(
        useDistributed_, [this] { return distributed_.GetWaitingMigrateSize(); }, useFork_, fork_,
        [](ForkMigrController *f) { return f->GetMigrateSize(); });
}

void MigrController::SetFailedMigrateSize(uint64_t size) {
    distributed_.failedMigrateSize = size;
    if (fork_ != nullptr)
        fork_->SetFailedMigrateSize(size);
}

uint64_t MigrController::GetFailedMigrateSize() {
    return distributed_.failedMigrateSize + (fork_ != nullptr ? fork_->GetFailedMigrateSize() : 0);
}

void MigrController::ResetFailedMigrateSize() {
    distributed_.failedMigrateSize = 0;
    if (fork_ != nullptr)
        fork_->ResetFailedMigrateSize();
}

pid_t MigrController::GetParentPID() {
    if (useDistributed_)
        return distributed_.GetParentPID();
    return fork_ != nullptr ? fork_->GetParentPID() : -1;
}

// Finds the front object by its controller's process id. A migrator asking with its own id gets
// null from a forked pool, because slot 0 still holds the id of the process that built the pool.
MigrController *getMigrControllerObject(pid_t pid) {
    if (GMigrCtlObjP != nullptr && GMigrCtlObjP->GetParentPID() == pid)
        return GMigrCtlObjP;
    return nullptr;
}
