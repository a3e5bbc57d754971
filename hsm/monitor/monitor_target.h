// The space monitor's targets: `MonitorConfEntry`, the interface through
// which the monitor loop sees one storage pool of one managed file system
// (thresholds, capacity, requests for threshold migration and reconcile,
// the busy state while a child process runs, error time-outs and the
// NOSPACE queries and replies), the predicate that finds a target by file
// system and pool, and `sharedptr`, the reference-counted pointer through
// which the pool targets of one file system share its file-system entry.
//
// The list operations (build, check, time stamp, free) are in
// monitor_target_list.cpp.  Everything here belongs to the monitor's one
// thread: the shared pointer's count is not atomic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct status;

// Deletes what a sharedptr held when its last reference goes.
template <typename T> struct StandardDeleter {
    void operator()(T *object) const { delete object; }
};

// A pointer with a count of the references that share it; the last one
// to go deletes the object with the deleter.  Not thread-safe.
template <typename T, typename Deleter = StandardDeleter<T>> class sharedptr {
public:
    sharedptr() = default;
    // Takes ownership of object (count 1); a null object makes an empty
    // pointer.  Throws std::bad_alloc (the object is then deleted).
    explicit sharedptr(T *object) : m_object(object) {
        if (object == nullptr)
            return;
        try {
            m_count = new long(1);
        } catch (...) {
            Deleter()(object);
            throw;
        }
    }
    sharedptr(const sharedptr &other) : m_object(other.m_object), m_count(other.m_count) {
        if (m_count != nullptr)
            ++*m_count;
    }
    sharedptr &operator=(const sharedptr &other) {
        if (this != &other) {
            sharedptr copy(other);
            swap(copy);
        }
        return *this;
    }
    ~sharedptr() { release(); }

    // Gives up this reference; the pointer is empty afterwards.
    void release() {
        if (m_count != nullptr && --*m_count == 0) {
            Deleter()(m_object);
            delete m_count;
        }
        m_object = nullptr;
        m_count = nullptr;
    }
    void swap(sharedptr &other) {
        T *o = m_object;
        long *c = m_count;
        m_object = other.m_object;
        m_count = other.m_count;
        other.m_object = o;
        other.m_count = c;
    }

    T *get() const { return m_object; }
    T *operator->() const { return m_object; }
    T &operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // The references that share the object (0 for an empty pointer).
    long count() const { return m_count != nullptr ? *m_count : 0; }

private:
    T *m_object = nullptr;
    long *m_count = nullptr;
};

class MonitorConfEntry {
public:
    // What a target's running child does.
    enum daemonType { NONE = 0, RECONCILE = 1, AUTOMIGRATION = 2 };

    // True for the target of that storage pool of that file system.
    class ByNameAndPool {
    public:
        ByNameAndPool(const std::string &fsName, unsigned poolId)
            : m_fsName(fsName), m_poolId(poolId) {}
        bool operator()(const MonitorConfEntry *entry) const {
            return entry != nullptr && entry->getStoragePoolId() == m_poolId &&
                   entry->getFSName() == m_fsName;
        }

    private:
        std::string m_fsName;
        unsigned m_poolId;
    };

    MonitorConfEntry() = default;
    MonitorConfEntry(const MonitorConfEntry &) = delete;
    MonitorConfEntry &operator=(const MonitorConfEntry &) = delete;
    virtual ~MonitorConfEntry();

    virtual unsigned getStoragePoolId() const = 0;
    virtual void setDoReconcile(int flag) = 0;
    virtual int isDoReconcile() = 0;
    virtual void setDoThresholdMigration(int flag) = 0;
    virtual int isDoThresholdMigration() = 0;
    virtual void setCantGetSpace(int flag) = 0;
    virtual int cantGetSpace() = 0;
    virtual void setENOSPC(int flag) = 0;
    virtual int isENOSPC() = 0;
    virtual int isFsOkay() = 0;
    virtual void setFsOkay(int flag) = 0;
    virtual int isBusy() = 0;
    virtual int isBusyOriginatorOf(int pid) = 0;
    virtual daemonType getBusyType() = 0;
    virtual bool markDone(int pid, int exitStatus) = 0;
    virtual int hasErrorTimeout() = 0;
    virtual int getErrorTimeout() = 0;
    virtual void setErrorTimeout(int passes) = 0;
    virtual int decrementErrorTimeout() = 0;
    virtual void substractSecondsToRetryMigration(int seconds) = 0;
    virtual int getSecondsToRetryMigration() = 0;
    virtual long long getQuota() = 0;
    virtual int getHighWatermark() = 0;
    virtual int getLowWatermark() = 0;
    virtual int getPmPercentage() = 0;
    virtual void setMigDisableMessageStatus() = 0;
    virtual int getMigDisableMessageStatus() = 0;
    virtual std::string getFSName() const = 0;
    // Throws cTextException when the inode state cannot be read.
    virtual int hasFreeInodes() = 0;
    // 0: no writer waits for space; -1 with errno ENOSPC: writers wait; -1
    // with another errno on failure.
    virtual int getENOSPCFsStatus(unsigned long long dmapiSession) = 0;
    // Tells the waiting writers that no space is to be had; 0 or -1.
    virtual int sendENOSPCToProcess(unsigned long long dmapiSession) = 0;
    virtual int getMfsStat(status *record) = 0;
    virtual int checkMigFsOkay() = 0;
    // Percentage of the usable space in use; -1 on failure.
    virtual int getCapacity() = 0;
    virtual int startAutomigration(unsigned long long dmapiSession, int capacity,
                                   int freeInodes) = 0;
    virtual int startReconcile(unsigned long long dmapiSession) = 0;
    virtual std::string toString() = 0;

    // The target list (the vector owns its entries).  Building throws
    // cTextException; see monitor_target_list.cpp.
    static void createListFromManagedFsTable(std::vector<MonitorConfEntry *> &list);
    static void freeList(std::vector<MonitorConfEntry *> &list);
    static bool isReconfigureNeeded(std::vector<MonitorConfEntry *> &list);
    static unsigned long long getConfListTimestamp();

    // The newest modification time of the managed file-system entries of
    // the current list; 0 until a list has been built.
    static unsigned long long s_monitorConfListTimestamp;
};
