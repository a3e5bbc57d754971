// Storage pools of the cluster file system: the run-time binding to the
// file system's two pool calls (`VrexStoragePoolFunctions`, over
// "libvrex.so" opened with dlopen on first use and never closed), the pool
// statistics record, one pool of one file system (`StoragePool`) and the
// questions about the pools of a file system (`StoragePoolUtil`).
//
// Every failure is thrown as cTextException with a fixed text or the system
// error text.  Without the library every statistics call fails with EINVAL
// and every name lookup with ENOSYS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/text_exception.h"
#include "hsm/dmapi/xdsm_handle.h"

struct hsmFsStat;

// The bytes of the pool statistics record the library fills, and the pool id
// that ends a listing.
constexpr int VREX_STATFSPOOL_RECORD_SIZE = 88;
constexpr unsigned VREX_POOL_LIST_END = 0xFFFFFFFFu;
// The buffer a pool name is read into.
constexpr int VREX_POOL_NAME_SIZE = 255;

// The members of the 88-byte record that this system reads, decoded field by
// field from the library's buffer (decodeVrexStatfspool).
struct vrex_statfspool_s {
    int64_t f_blocks;  // total blocks
    int64_t f_bfree;   // free blocks
    int64_t f_bavail;  // blocks available to ordinary users
    int64_t f_mblocks; // metadata blocks
    int64_t f_mfree;   // free metadata blocks
    int32_t f_bsize;   // optimal block size
    int32_t f_files;   // file nodes of the file system
    uint32_t f_poolid; // pool id
    int32_t f_fsize;   // fragment size
    uint32_t f_usage;  // usage
};

// The record from the library's buffer (VREX_STATFSPOOL_RECORD_SIZE bytes).
void decodeVrexStatfspool(const unsigned char *buffer, vrex_statfspool_s &record);

// The library's two pool calls, bound once per process.
class VrexStoragePoolFunctions {
public:
    // The singleton; loads the library on first use.  Never destroyed.
    static VrexStoragePoolFunctions *getVrexStoragePoolFunctions();

    // The library's calls with their arguments and results; without the
    // library -1 with errno EINVAL (statistics) or ENOSYS (name).
    int Vrex_statfspool(const char *fsPath, unsigned *poolId, unsigned options, int *nPools,
                        void *buffer, int bufferSize);
    int Vrex_getpoolname(const char *fsPath, unsigned poolId, char *buffer, int bufferSize);

    // Whether both calls were found.
    bool isLoaded() const { return m_table != nullptr; }

private:
    struct Table;
    VrexStoragePoolFunctions();
    VrexStoragePoolFunctions(const VrexStoragePoolFunctions &) = delete;
    VrexStoragePoolFunctions &operator=(const VrexStoragePoolFunctions &) = delete;
    void Init();

    static VrexStoragePoolFunctions *m_pInstance;
    Table *m_table = nullptr;
};

// One storage pool of one file system.
class StoragePool {
public:
    // Keeps both and reads the pool's name: throws "Could not get VREX
    // storage pool name" when it cannot be read.
    StoragePool(const std::string &fsPath, unsigned poolId);
    // Copies carry the path and the pool id, never a DMAPI session.
    StoragePool(const StoragePool &other);
    StoragePool &operator=(const StoragePool &other);
    // Ends the DMAPI session this object created, if any.
    ~StoragePool();

    unsigned getId() const { return m_poolId; }
    std::string getFilesystemPath() const { return m_fsPath; }
    // The pool's name; throws.
    std::string getName() const;
    bool isStoragePoolIdValid() const;
    // The pool's statistics; throws the system error text when the pool id
    // is not valid, "Could not stat VREX storage pool '<id>'" when the call
    // fails.
    void getStat(vrex_statfspool_s &record) const;
    int getBlocksize() const;
    unsigned long long getFreeBlocks() const;
    unsigned long long getTotalBlocks() const;
    // Whether the file lies in this pool (its dt_poolid); makes a DMAPI
    // session when the process has none.  Throws.
    bool contains(xdsm_handle_t handle);
    bool contains(const std::string &path);
    // A DMAPI session for contains; throws when none can be made.
    void initDMAPI();

private:
    std::string m_fsPath;
    unsigned m_poolId;
    unsigned long long m_sid = 0; // the session this object created
    bool m_createdSession = false;
};

class StoragePoolUtil {
public:
    static bool isStoragePoolIdValid(const std::string &fsPath, unsigned poolId);
    // The record to the trace (class SM).
    static void traceStoragePoolStat(const vrex_statfspool_s &record, unsigned poolId,
                                     const std::string &fsPath);
    // The pool ids in listing order; throws.
    static void getStoragePoolIds(const std::string &fsPath, std::vector<unsigned> &ids);
    // True with poolId set when a pool has exactly that name; throws.
    static bool getStoragePoolIdByName(const std::string &fsPath, const std::string &name,
                                       unsigned &poolId);
    // The first pool without free or available blocks, else the one with
    // the fewest available blocks (the earlier on a tie).  Throws, also
    // "No storage pool found" when the file system lists none.
    static void getFirstFullStoragePool(const std::string &fsPath, unsigned &poolId);
    // The file's dt_poolid.  sid 0: the facade's session; none throws (no
    // session is made here).
    static unsigned getFilePoolId(xdsm_handle_t handle, unsigned long long sid);
    static unsigned getFilePoolId(const std::string &path, unsigned long long sid);
    // The pool of the file system's hidden directory (that of its status
    // file); throws.
    static unsigned getDotTarnwellPool(const std::string &fsPath);
};

// The figures of one pool of the file system at path in the record: block
// size, total, free and available blocks and file count from the pool (low
// 32 bits), fragment size, free files and mount flags from statvfs.  0, or
// -1 for a null path or when either statistics call fails.  Throws nothing.
int HsmGetPoolStat(const char *path, hsmFsStat *record, unsigned poolId);
