// The migrator processes of a threshold or demand migration run: the front
// controller `MigrController` of one file system and one run, and behind it
// `ForkMigrController`, which forks up to maxMigrators migrator processes
// on demand and talks to them over two System V message queues (requests
// addressed to one migrator by message type, replies to the controller).
//
// Only the controller process changes the slot table; each process is
// single-threaded as far as this code goes.  One pool per file system and
// kind (threshold or demand) exists at a time on the node: a lock file
// beside the queue key files refuses a second one, so that it never removes
// the queues of a running pool.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "fileio/net_attrib.h"

struct fileSpec_t;
class JyxpsFile;

// Slot status values (in_status).
constexpr int MIGR_UNFORKED = 1;
constexpr int MIGR_READY = 2;
constexpr int MIGR_LAUNCHED = 3;
constexpr int MIGR_BUSY = 4;
constexpr int MIGR_CONTROLLER = 5;

// Slot liveness marks (in_condition).
constexpr int MIGR_NOT_SEEN = 0;
constexpr int MIGR_ALIVE = 1;
constexpr int MIGR_FORGOTTEN = 2;

// Message codes.
constexpr int MIGR_HANDLE_FILE = 1;
constexpr int MIGR_GOT_MIGR_REQUEST = 2;
constexpr int MIGR_FINISHED_FILE = 3;
constexpr int MIGR_ABORTED_FILE_CONTINUE = 4;
constexpr int MIGR_ABORTED_FILE_STOP = 5;
constexpr int MIGR_END_MIGR = 6;
constexpr int MIGR_EXITED = 7;
constexpr int MIGR_FORGET = 8;

// Results of MigrateFile besides a migrator's errRC.
constexpr int MIGR_RC_NO_MORE_MIGRATION = 103; // every migrator retired
constexpr int MIGR_RC_NO_POOL_MEMORY = 102;     // the pool could not be built
constexpr int MIGR_RC_POOL_REFUSED = 114;       // another pool of the kind runs
constexpr int MIGR_RC_REQUEST_NOT_SENT = 131;   // the request queue refused it

// The record on the queues: 4296 bytes of which the leading type word is
// the System V message type and 4292 travel as the message text.  Encoded
// field by field in host order (both ends are processes of this node).
constexpr unsigned MIGR_MSG_SIZE = 4296;
constexpr unsigned MIGR_MSG_TEXT_SIZE = 4292;
constexpr unsigned MIGR_MSG_NAME_SIZE = 4096;
constexpr unsigned MIGR_MSG_ATTRIB_SIZE = 168;

struct migrmsg_t {
    int32_t type = 0;       // request queue: migrator id + 1; reply queue: 1
    int32_t code = 0;
    int32_t migratorId = 0; // slot index 1..maxMigrators
    int32_t senderPid = 0;
    int32_t dispatch = 0;   // the slot's dispatch number the request carried
    int32_t mode = 0;       // 1 premigrate, 2 migrate
    int32_t errRC = 0;
    char fileName[MIGR_MSG_NAME_SIZE] = {};
    uint32_t fsID = 0;
    Attrib attrib{};        // travels without its management class binding
};

// The System V message buffer of one record.
struct migrMsgBuffer_t {
    long mtype;
    unsigned char text[MIGR_MSG_TEXT_SIZE];
};
void migrMsgEncode(const migrmsg_t &msg, migrMsgBuffer_t *out);
void migrMsgDecode(const migrMsgBuffer_t &in, migrmsg_t *msg);
// The 168-byte attribute field.
void migrAttribEncode(const Attrib &attrib, unsigned char out[MIGR_MSG_ATTRIB_SIZE]);
void migrAttribDecode(const unsigned char in[MIGR_MSG_ATTRIB_SIZE], Attrib *attrib);

// What a migrator process does with the server: replaceable by a test (set
// before the pool forks), otherwise the migration transaction list over a
// session of the migrator's own.  ctx is the migrator's state.
struct MigratorOps {
    // Session and transaction list: 0, else the code reported (MIGR_EXITED).
    int (*start)(const char *fsName, void **ctx) = nullptr;
    // The session made ready for the next file: 0 or the code.
    int (*reopen)(void *ctx, const char *fsName) = nullptr;
    // 0 when the file's migration state and external object id are still
    // those of the record; 131 when they cannot be read; 801 when changed.
    int (*checkState)(void *ctx, const char *path, const Attrib *recorded) = nullptr;
    // Migrates the file: 0 with *errRc 0 when done.
    int (*migrate)(void *ctx, const char *path, uint32_t fsID, Attrib *attrib, int mode,
                   int *errRc) = nullptr;
    // After each file: the session closed, the object kept.
    void (*closeSession)(void *ctx) = nullptr;
    // The end of the migrator: transaction list ended (when `finish`) and
    // deleted, session closed and freed.
    void (*end)(void *ctx, int finish) = nullptr;
};
void migratorSetOps(const MigratorOps &ops);
MigratorOps migratorDefaultOps();

// Where the queue key files and the pool lock live.
void migrSetConfigDir(const char *dir); // null: the default
const char *migrConfigDir();

// The pair of queues, the slot table and the migrator processes of one run.
class ForkMigrController {
public:
    struct Slot {
        int32_t in_pid;
        int32_t in_status;
        int32_t in_dispatch;
        int32_t in_condition;
        uint64_t in_size;
    };

    ForkMigrController(const char *fsName, int maxMigrators, uint64_t stubSize, int outOfSpace);
    virtual ~ForkMigrController();
    ForkMigrController(const ForkMigrController &) = delete;
    ForkMigrController &operator=(const ForkMigrController &) = delete;

    virtual int MigrateFile(const char *path, uint32_t fsID, const Attrib *attrib, int mode,
                            int *finished);
    virtual int MigrateUpdate(int *finished);
    virtual uint64_t GetMigrateSize();
    virtual int GetMigrateFiles();
    virtual int GetMigratorsReady();
    virtual pid_t GetParentPID();
    virtual void KillMigrators();
    virtual void SetFailedMigrateSize(uint64_t size);
    virtual uint64_t GetFailedMigrateSize();
    virtual void ResetFailedMigrateSize();
    virtual void WaitForMigrator(int seconds);
    virtual int GetPID(int i);
    virtual int GetStatus(int i);
    virtual int SetStatus(int i, int status);
    virtual int SetMigrateSize(int i, uint64_t size);
    virtual uint64_t GetMigrateSize(int i);
    virtual int MigratorsReady();
    virtual int MigratorsUnused();
    virtual int MigratorsBusy();
    virtual int MigratorsBeforeMigr();
    virtual int GetMigratorReady();
    virtual int MigratorsAlive();
    virtual int GetDispatchNumber(int i);
    virtual int DispatchNumber(int i);
    [[noreturn]] virtual void Migrator(int id);

    // The queues (-1 when none), their key files, the idle-pass counter and
    // whether the pool could be built at all.
    int requestQueue() const { return reqQueue_; }
    int replyQueue() const { return replyQueue_; }
    const char *requestKeyFile() const { return reqKeyFile_; }
    const char *replyKeyFile() const { return replyKeyFile_; }
    int idlePasses() const { return idlePasses_; }
    int usable() const;

    // Wrappers of msgsnd and msgrcv (errno as the last attempt left it).
    static int MsgSend(int queue, const migrmsg_t &msg, int flags);
    static ssize_t MsgRecv(int queue, migrmsg_t *msg, long type, int flags);

private:
    bool validSlot(int i) const;
    void resetSlot(int i);
    // A slot whose process is gone: its file counts as failed and requests
    // still queued for it are taken off, so that the next process of the
    // slot does not run them.
    void slotLost(int i);
    void drainRequests(int i);
    bool createQueues();
    int forkMigrator(int i);
    [[noreturn]] void migratorExit(int code);
    bool migratorReply(int id, int code, int dispatch, int errRC);
    void waitChildren(int milliseconds);

    int32_t maxMigrators_;
    int32_t forkRetryLimit_ = 10;
    int32_t idlePassLimit_ = 600;
    int32_t idlePasses_ = 0;
    int32_t reqQueue_ = -1, replyQueue_ = -1;
    char *reqKeyFile_ = nullptr, *replyKeyFile_ = nullptr;
    char *fsName_ = nullptr;
    int32_t selfIndex_ = 0;
    Slot *migindsP = nullptr;
    uint64_t stubSize_;
    uint64_t failedMigrateSize_ = 0;
    JyxpsFile *poolLock_ = nullptr;
    int32_t refused_ = 0;
};

// The distributed-migration controller as the front sees it: it never
// reports agents on this system.
class cDHSMMigrateController {
public:
    cDHSMMigrateController() = default;
    ~cDHSMMigrateController() = default;
    int InitAgents(const std::string &fsName);
    int MigrateFile(const std::string &path, int premigrate, int outOfSpace, uint64_t size, int,
                    int *finished);
    uint64_t GetMigrateSize() { return 0; }
    uint64_t GetWaitingMigrateSize() { return 0; }
    int GetMigrateFiles() { return 0; }
    int GetMigratorsReady() { return 0; }
    void KillMigrators() {}
    void WaitForMigrator(int) {}
    pid_t GetParentPID();

    std::vector<std::string> agents;
    std::string name;
    uint64_t failedMigrateSize = 0;
    int32_t word = 0;
    int32_t noLocalAgent = 0;
};

class MigrController {
public:
    MigrController(const char *fsName, int maxMigrators, uint64_t stubSize, int outOfSpace);
    ~MigrController();
    MigrController(const MigrController &) = delete;
    MigrController &operator=(const MigrController &) = delete;

    int MigrateFile(const char *path, uint32_t fsID, const Attrib *attrib, int mode,
                    int *finished);
    int MigrateUpdate(int *finished);
    void WaitForMigrator(int seconds);
    void KillMigrators();
    int GetMigratorsReady();
    int GetMigrateFiles();
    uint64_t GetMigrateSize();
    void SetFailedMigrateSize(uint64_t size);
    uint64_t GetFailedMigrateSize();
    void ResetFailedMigrateSize();
    pid_t GetParentPID();

    ForkMigrController *forkController() { return fork_; }

private:
    int32_t maxMigrators_;
    std::string fsName_;
    int32_t useFork_ = 0;
    int32_t useDistributed_ = 0;
    int32_t outOfSpace_;
    cDHSMMigrateController distributed_;
    ForkMigrController *fork_ = nullptr;
};

// The most recently constructed front controller (null once destroyed).
extern MigrController *GMigrCtlObjP;
// The registered front controller when its parent pid is pid, else null.
MigrController *getMigrControllerObject(pid_t pid);
