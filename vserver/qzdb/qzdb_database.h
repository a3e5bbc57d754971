// qzDbDatabase: the life cycle that the three snapshot-manager databases
// share over their cacheObject: Init (directory, intervals), a counted Open
// under the database's named lock with the recovery check and the stamping
// of the control record, a counted Close that reclaims space when due and
// gives the lock up, and the save copies written when the object goes.
//
// One file is open through at most one object of a process: a second
// object asking for a file that another object of the process holds open
// is refused (it would find the file marked open and restore the save copy
// over live data).  Objects that need the same file share one object.
#pragma once

#include <cstdint>
#include <pthread.h>

#include "foundation/linked_list.h"
#include "messages/trace.h"
#include "transforms/cache_database.h"
#include "vserver/qzdb/gtex.h"
#include "vserver/qzdb/qzdb_record.h"

constexpr unsigned QZ_PATH_LEN = 1280;
constexpr unsigned QZ_NODE_LEN = 65;

class qzDbDatabase : public cacheObject {
public:
    ~qzDbDatabase() override;

    // 0 or an error code; a second call returns 0 at once.
    int dbInitialize(const char *directory, uint16_t reclaimInterval, uint16_t saveInterval);
    // Close(force): a force of 1 closes whatever the count.
    void dbCloseDatabase(int force);

    bool isOpenDb() const { return open; }
    int openCount() const { return openCnt; }
    bool lastCloseNormal() const { return closedNormally; }
    int lastResult() const { return lastRc; }
    const char *fileName() const { return dbFile; }
    const char *directoryName() const { return dbDir; }
    gtex *namedLock() const { return lockObj; }
    // The in-memory control record of the file last opened.
    qzDbCntrlRecord &ctrl() { return ctrlRec; }

protected:
    struct kindInfo {
        qzDbKind kind;
        const char *className; // for diagnostics: "qzDbObjDb" and so on
        const char *destructorName;
        const char *kindWord; // "node proxy", "file spaces", "objects"
        const char *dbNameText;
        TestFlag *forceRecoveryFlag;
        TestFlag *dumpFlag;
        const char *dumpFile;
        bool perNode;
    };

    qzDbDatabase(uint16_t keySize, uint16_t recordSize, uint8_t cacheKind, const kindInfo &info);

    // The shared Open: node and agent for the per-node kinds.
    int openDatabase(const char *node, const char *agent, uint32_t number, int lock, uint16_t wait,
                     int force);
    // Ends the object's life (forced close, save copies, lock): every
    // derived destructor calls it first, so that its own steps still run.
    void finish();

    // Per-kind steps.
    virtual int createEntries() = 0;       // a new file, after its record is filled
    virtual void loadCounters() = 0;       // record → members at Open
    virtual void storeCounters() {}        // members → record before a write at Close
    virtual void clearCounters() {}        // at a real Close
    virtual int afterRestore() { return 0; }
    virtual int afterOpen() { return 0; }
    virtual void atRealClose() {}
    virtual int dumpTo(const char *) { return 0; }
    // The file and lock names of a per-node kind; false refuses the names.
    virtual bool makeNames(const char *node, const char *agent, uint32_t number, char *file,
                           char *lockName) = 0;

    void initializeControlRecord();
    int writeCtrl();

    kindInfo info;
    unsigned char *recordBuf; // 1768-byte work buffer
    uint8_t version[5];
    uint16_t reclaimDays, saveDays;
    bool initialised, open, closedNormally;
    int openCnt;
    char dbDir[QZ_PATH_LEN];
    char dbFile[QZ_PATH_LEN];
    gtex *lockObj;
    char lockNameText[GTEX_NAME_LEN + 1];
    bool nameSet;
    char nodeName[QZ_NODE_LEN], agentName[QZ_NODE_LEN];
    LinkedList_t *openedFiles;
    bool recoveryPending; // the single-file kind: first Open not yet checked
    bool recoveryPassed;
    pthread_mutex_t openMutex, opMutex, walkMutex;
    bool mutexesMade;
    int lastRc;
    qzDbCntrlRecord ctrlRec;
    bool finished;

private:
    int setDBName(const char *node, const char *agent, uint32_t number);
    int checkRecovery(int force);
    void writeSaveCopy(const char *path);
};

// Registry of files held open by an object of this process.
bool qzDbClaimFile(const char *path, const void *owner);
void qzDbReleaseFile(const char *path, const void *owner);
// The object of this process that holds the file open, or null.
qzDbDatabase *qzDbFileHolder(const char *path);
