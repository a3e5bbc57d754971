// Storage pools of the cluster file system over its library's two pool
// calls, and the pool of a file from its DMAPI stat record.
#include "hsm/common/storage_pool.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/statvfs.h>

#include "hsm/common/fsms_stat.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "messages/trace.h"

// Binds two pool calls of a shared library at run time and uses them to answer questions about
// pools by id, name, fullness or file. Statistics arrive as raw bytes, are decoded into a record
// and then go to one caller or, through listPools, to a visitor per pool. Reading a pool's name
// doubles as the test that its id exists. The pool of a file comes by another road: a DMAPI handle
// and session give a stat record that carries the pool id. Library failures travel in errno and
// become exceptions near the call, which HsmGetPoolStat turns back into a return code.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// dlsym hands back untyped addresses, so the compiler cannot check these signatures against the
// library. A wrong parameter here shows up as a corrupted call at run time.
typedef int (*statfspool_fn)(const char *, unsigned *, unsigned, int *, void *, int);
typedef int (*getpoolname_fn)(const char *, unsigned, char *, int);

// Copying the bytes avoids a misaligned or aliasing read through a cast pointer. The value is
// taken in the byte order of the host.
int64_t get64(const unsigned char *p) {
    int64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint32_t get32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The record of the pool at *poolId, the next id left in *poolId.
int statOne(const char *fsPath, unsigned *poolId, vrex_statfspool_s &record) {
    // The buffer has the full 88 bytes the library is told about, although decoding stops at byte
    // 60. Shrinking it to the decoded part would let the library write past its end.
    unsigned char buffer[VREX_STATFSPOOL_RECORD_SIZE] = {};
    int count = 1;
    int rc = VrexStoragePoolFunctions::getVrexStoragePoolFunctions()->Vrex_statfspool(
        fsPath, poolId, 0, &count, buffer, VREX_STATFSPOOL_RECORD_SIZE);
    // On failure the record is left as the caller passed it, so callers have to test the result
    // before reading a field.
    if (rc == 0)
        decodeVrexStatfspool(buffer, record);
    return rc;
}

// Walks the pools of a file system in listing order.  visit returns false to
// stop.  strictLoop: any failure of a loop call throws (otherwise only -1
// throws and another result ends the listing after that call's record).
template <typename Visit> void listPools(const std::string &fsPath, bool strict, Visit visit) {
    VrexStoragePoolFunctions *fns = VrexStoragePoolFunctions::getVrexStoragePoolFunctions();
    unsigned poolId = 0;
    int count = 0;
    // With no buffer this call yields no record. The loop starts from whatever id it leaves in
    // poolId, and if that is already the end mark the visitor is not called at all.
    int rc = fns->Vrex_statfspool(fsPath.c_str(), &poolId, 0, &count, nullptr, 0);
    if (rc != 0) {
        // A result of 1, say, throws for a strict caller, while for the others the listing ends
        // here as if the file system had no pools.
        if (rc == -1 || strict)
            throw cTextException("%s", strerror(errno));
        return;
    }
    while (poolId != VREX_POOL_LIST_END) {
        vrex_statfspool_s record = {};
        // This call also moves poolId on to the next pool, which is what brings the loop to its
        // end.
        rc = statOne(fsPath.c_str(), &poolId, record);
        if (rc != 0) {
            // A failed call fills no record; ending here keeps the loop
            // from asking for the same pool again and again.
            if (rc == -1 || strict)
                throw cTextException("%s", strerror(errno));
            return;
        }
        // The id is taken from the record because poolId already names the following pool.
        StoragePoolUtil::traceStoragePoolStat(record, record.f_poolid, fsPath);
        if (!visit(record))
            return;
    }
}

} // namespace

// Five 8-byte fields lie at offsets 0 to 32 and five 4-byte ones at 40 to 56, so at least 60 bytes
// must be readable. Decoding by offset keeps the struct free to change its own layout without
// disturbing the library's.
void decodeVrexStatfspool(const unsigned char *buffer, vrex_statfspool_s &record) {
    record.f_blocks = get64(buffer + 0);
    record.f_bfree = get64(buffer + 8);
    record.f_bavail = get64(buffer + 16);
    record.f_mblocks = get64(buffer + 24);
    record.f_mfree = get64(buffer + 32);
    record.f_bsize = (int32_t)get32(buffer + 40);
    record.f_files = (int32_t)get32(buffer + 44);
    record.f_poolid = get32(buffer + 48);
    record.f_fsize = (int32_t)get32(buffer + 52);
    record.f_usage = get32(buffer + 56);
}

// ---------------------------------------------------------------------------
// The library

struct VrexStoragePoolFunctions::Table {
    statfspool_fn statfspool = nullptr;
    getpoolname_fn getpoolname = nullptr;
};

VrexStoragePoolFunctions *VrexStoragePoolFunctions::m_pInstance = nullptr;

VrexStoragePoolFunctions *VrexStoragePoolFunctions::getVrexStoragePoolFunctions() {
    // Made before threads share it (the first pool operation of a program).
    if (m_pInstance == nullptr)
        m_pInstance = new VrexStoragePoolFunctions();
    return m_pInstance;
}

VrexStoragePoolFunctions::VrexStoragePoolFunctions() {
    Init();
}

// Leaves m_table either null or with both pointers set. The two wrappers rely on this and test the
// table alone before calling through it.
void VrexStoragePoolFunctions::Init() {
    m_table = new Table();
    // RTLD_NOW resolves the library's symbols while loading, so an unresolved function makes
    // dlopen return null here instead of ending the process at a later call.
    void *lib = dlopen("libvrex.so", RTLD_NOW);
    TRACE(TR_SM, "VrexStoragePoolFunctions::Init(): dlopen(libvrex.so) = %p\n", lib);
    if (lib != nullptr) {
        m_table->statfspool = reinterpret_cast<statfspool_fn>(dlsym(lib, "vrex_statfspool"));
        m_table->getpoolname = reinterpret_cast<getpoolname_fn>(dlsym(lib, "vrex_getpoolname"));
    }
    // The library stays loaded for the life of the process.
    if (lib == nullptr || m_table->statfspool == nullptr || m_table->getpoolname == nullptr) {
        delete m_table;
        m_table = nullptr;
    }
}

int VrexStoragePoolFunctions::Vrex_statfspool(const char *fsPath, unsigned *poolId,
                                              unsigned options, int *nPools, void *buffer,
                                              int bufferSize) {
    if (m_table == nullptr) {
        // Callers build their exception text from errno, so it has to be set even though no system
        // call was made.
        errno = EINVAL;
        return -1;
    }
    return m_table->statfspool(fsPath, poolId, options, nPools, buffer, bufferSize);
}

int VrexStoragePoolFunctions::Vrex_getpoolname(const char *fsPath, unsigned poolId, char *buffer,
                                               int bufferSize) {
    if (m_table == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return m_table->getpoolname(fsPath, poolId, buffer, bufferSize);
}

// ---------------------------------------------------------------------------
// StoragePool

StoragePool::StoragePool(const std::string &fsPath, unsigned poolId)
    : m_fsPath(fsPath), m_poolId(poolId) {
    // Reading the name is also the check of the id: if it throws, no object comes into being. No
    // session exists yet at this point, so there is nothing to end.
    std::string name = getName();
    TRACE(TR_SM, "StoragePool::StoragePool(): pool %u (%s) of %s\n", m_poolId, name.c_str(),
          m_fsPath.c_str());
}

// The session members are not named here and fall back to their defaults of 0 and false. Copying
// them would make two destructors end the same session.
StoragePool::StoragePool(const StoragePool &other)
    : m_fsPath(other.m_fsPath), m_poolId(other.m_poolId) {}

StoragePool &StoragePool::operator=(const StoragePool &other) {
    if (this != &other) {
        // A session this object made stays its own to end.
        m_fsPath = other.m_fsPath;
        m_poolId = other.m_poolId;
    }
    return *this;
}

StoragePool::~StoragePool() {
    // An object that found a session already present has the flag unset and leaves that session
    // running.
    if (m_createdSession && m_sid != 0) {
        XDSMAPI *facade = XDSMAPI::getXDSMAPI();
        facade->destroySession(m_sid, 0);
    }
}

std::string StoragePool::getName() const {
    // The library is told 255 bytes while the array has 256, which keeps one byte for the
    // terminator of a name that fills the whole buffer.
    char name[VREX_POOL_NAME_SIZE + 1] = {};
    if (VrexStoragePoolFunctions::getVrexStoragePoolFunctions()->Vrex_getpoolname(
            m_fsPath.c_str(), m_poolId, name, VREX_POOL_NAME_SIZE) != 0) {
        TRACE(TR_SM, "StoragePool::getName(): pool %u of %s: %s\n", m_poolId, m_fsPath.c_str(),
              strerror(errno));
        throw cTextException("Could not get VREX storage pool name");
    }
    name[VREX_POOL_NAME_SIZE] = '\0';
    return name;
}

bool StoragePool::isStoragePoolIdValid() const {
    return StoragePoolUtil::isStoragePoolIdValid(m_fsPath, m_poolId);
}

void StoragePool::getStat(vrex_statfspool_s &record) const {
    // The failed name lookup has left its reason in errno, which becomes the text here. Without
    // the library that is ENOSYS, since the statistics call is not reached.
    if (!isStoragePoolIdValid())
        throw cTextException("%s", strerror(errno));
    // statOne overwrites the id it is given with the next one, so it works on a copy and the
    // object keeps its own.
    unsigned poolId = m_poolId;
    if (statOne(m_fsPath.c_str(), &poolId, record) != 0) {
        TRACE(TR_SM, "StoragePool::getStat(): pool %u of %s: %s\n", m_poolId, m_fsPath.c_str(),
              strerror(errno));
        throw cTextException("Could not stat VREX storage pool '%u'", m_poolId);
    }
    StoragePoolUtil::traceStoragePoolStat(record, m_poolId, m_fsPath);
}

// Goes through getStat, so one figure costs a name lookup and a statistics call. Figures fetched
// by separate getters may stem from different moments; take them from one getStat record when they
// have to agree.
int StoragePool::getBlocksize() const {
    vrex_statfspool_s record;
    getStat(record);
    return record.f_bsize;
}

unsigned long long StoragePool::getFreeBlocks() const {
    vrex_statfspool_s record;
    getStat(record);
    return (unsigned long long)record.f_bfree;
}

unsigned long long StoragePool::getTotalBlocks() const {
    vrex_statfspool_s record;
    getStat(record);
    return (unsigned long long)record.f_blocks;
}

void StoragePool::initDMAPI() {
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    if (!facade->isInitialized())
        facade->initService();
    // A session the process already has is used as it is. Otherwise one is created and noted in
    // this object, which makes its destructor responsible for ending it.
    if (facade->getSID() == 0) {
        dm_sessid_t sid = facade->createSession(0, "storagepool", 0);
        if (sid == 0)
            throw cTextException("(%s): cannot create dmapi session\n", "StoragePool::initDMAPI");
        m_sid = sid;
        m_createdSession = true;
    }
}

bool StoragePool::contains(xdsm_handle_t handle) {
    // Tested before initDMAPI so that a bad handle does not cause a session to be created.
    if (!handleIsValid(&handle))
        throw cTextException("DMAPI file handle invalid.");
    initDMAPI();
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    dm_stat_t stat = {};
    // The session is asked of the facade and not read from m_sid, which stays 0 when the session
    // was made elsewhere.
    if (!facade->getFileAttr(facade->getSID(), handle, DM_NO_TOKEN, DM_AT_STAT, &stat)) {
        TRACE(TR_SM, "StoragePool::contains(): getFileAttr failed, errno %d\n", errno);
        traceHandle(&handle, "StoragePool::contains");
        throw cTextException("XDSMAPI getFileAttr failed");
    }
    return stat.dt_poolid == m_poolId;
}

bool StoragePool::contains(const std::string &path) {
    xdsm_handle_t handle;
    handleInit(&handle);
    if (!handleSetWithPath(&handle, path.c_str())) {
        handleFree(&handle);
        throw cTextException("Could not create a dmapi handle from filepath");
    }
    bool member;
    // The handle made from the path belongs to this method, and the other overload may throw in
    // several places, so it is released on that way out too.
    try {
        member = contains(handle);
    } catch (...) {
        handleFree(&handle);
        throw;
    }
    handleFree(&handle);
    TRACE(TR_SM, "StoragePool::contains(): %s is %sin pool %u\n", path.c_str(),
          member ? "" : "not ", m_poolId);
    return member;
}

// ---------------------------------------------------------------------------
// StoragePoolUtil

bool StoragePoolUtil::isStoragePoolIdValid(const std::string &fsPath, unsigned poolId) {
    char name[VREX_POOL_NAME_SIZE + 1] = {};
    return VrexStoragePoolFunctions::getVrexStoragePoolFunctions()->Vrex_getpoolname(
               fsPath.c_str(), poolId, name, VREX_POOL_NAME_SIZE) == 0;
}

void StoragePoolUtil::traceStoragePoolStat(const vrex_statfspool_s &r, unsigned poolId,
                                           const std::string &fsPath) {
    // Skips the ten trace calls below at once when the class is off, since listPools comes here
    // for each pool it reads.
    if (!TR_SM)
        return;
    TRACE(TR_SM, "storage pool %u of %s:\n", poolId, fsPath.c_str());
    TRACE(TR_SM, "  total blocks   : %lld\n", (long long)r.f_blocks);
    TRACE(TR_SM, "  free blocks    : %lld\n", (long long)r.f_bfree);
    TRACE(TR_SM, "  avail blocks   : %lld\n", (long long)r.f_bavail);
    TRACE(TR_SM, "  meta data blks : %lld\n", (long long)r.f_mblocks);
    TRACE(TR_SM, "  meta data free : %lld\n", (long long)r.f_mfree);
    TRACE(TR_SM, "  optimal bsize  : %d\n", r.f_bsize);
    TRACE(TR_SM, "  pool id        : %u\n", r.f_poolid);
    TRACE(TR_SM, "  fragment size  : %d\n", r.f_fsize);
    TRACE(TR_SM, "  usage          : %u\n", r.f_usage);
}

void StoragePoolUtil::getStoragePoolIds(const std::string &fsPath, std::vector<unsigned> &ids) {
    // Old contents go first, so the result never mixes two listings. If a later call throws, the
    // ids read up to then remain in the vector.
    ids.clear();
    listPools(fsPath, false, [&](const vrex_statfspool_s &record) {
        ids.push_back(record.f_poolid);
        return true;
    });
}

bool StoragePoolUtil::getStoragePoolIdByName(const std::string &fsPath, const std::string &name,
                                             unsigned &poolId) {
    bool found = false;
    listPools(fsPath, false, [&](const vrex_statfspool_s &record) {
        char poolName[VREX_POOL_NAME_SIZE + 1] = {};
        // A pool whose name cannot be read ends the search with an exception instead of being
        // passed over, so false means that no listed pool matched. In that case poolId keeps its
        // old value.
        if (VrexStoragePoolFunctions::getVrexStoragePoolFunctions()->Vrex_getpoolname(
                fsPath.c_str(), record.f_poolid, poolName, VREX_POOL_NAME_SIZE) != 0)
            throw cTextException("%s", strerror(errno));
        poolName[VREX_POOL_NAME_SIZE] = '\0';
        if (name == poolName) {
            poolId = record.f_poolid;
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

// With 500, 200 and 200 available blocks the second pool is chosen; if a fourth has no free
// blocks, that one wins. The listing is strict because one cut short could hide a full pool.
void StoragePoolUtil::getFirstFullStoragePool(const std::string &fsPath, unsigned &poolId) {
    bool haveFullest = false, haveFull = false;
    unsigned fullestId = 0;
    int64_t fullestAvail = 0;
    listPools(fsPath, true, [&](const vrex_statfspool_s &record) {
        // Either figure at zero is enough: a pool with 10 free blocks but none available counts as
        // full and stops the walk.
        if (record.f_bfree == 0 || record.f_bavail == 0) {
            poolId = record.f_poolid;
            haveFull = true;
            return false;
        }
        // The flag is needed because fullestAvail starts at 0, which no positive count would
        // undercut. The strict comparison keeps the earlier pool on a tie.
        if (!haveFullest || record.f_bavail < fullestAvail) {
            haveFullest = true;
            fullestId = record.f_poolid;
            fullestAvail = record.f_bavail;
        }
        return true;
    });
    if (haveFull)
        return;
    if (!haveFullest)
        throw cTextException("No storage pool found");
    poolId = fullestId;
}

unsigned StoragePoolUtil::getFilePoolId(xdsm_handle_t handle, unsigned long long sid) {
    static const char fn[] = "StoragePoolUtil::getFilePoolId";
    if (!handleIsValid(&handle))
        throw cTextException("%s: ERROR -> DMAPI file handle is invalid.", fn);
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    // A session passed in is used unchecked by this method; 0 means the one the facade holds.
    // Unlike StoragePool::contains, nothing is created here, so the caller must have a session
    // ready.
    if (sid == 0) {
        sid = facade->getSID();
        if (sid == 0)
            throw cTextException("%s: ERROR -> No dmapi session available!\n", fn);
    }
    dm_stat_t stat = {};
    if (!facade->getFileAttr(sid, handle, DM_NO_TOKEN, DM_AT_STAT, &stat)) {
        TRACE(TR_SM, "%s: getFileAttr failed, errno %d\n", fn, errno);
        traceHandle(&handle, fn);
        throw cTextException("%s: ERROR -> XDSMAPI getFileAttr() failed!", fn);
    }
    return stat.dt_poolid;
}

unsigned StoragePoolUtil::getFilePoolId(const std::string &path, unsigned long long sid) {
    xdsm_handle_t handle;
    handleInit(&handle);
    if (!handleSetWithPath(&handle, path.c_str()))
        throw cTextException("Could not create a dmapi handle for file path");
    unsigned poolId;
    try {
        poolId = getFilePoolId(handle, sid);
    } catch (...) {
        handleFree(&handle);
        throw;
    }
    handleFree(&handle);
    return poolId;
}

unsigned StoragePoolUtil::getDotTarnwellPool(const std::string &fsPath) {
    // Asks for the pool of the status file itself, so that file has to exist. The slash is joined
    // to the macro at compile time, which requires it to be a string literal.
    return getFilePoolId(fsPath + "/" FSMS_STATUS_FILE, 0);
}

// ---------------------------------------------------------------------------

int HsmGetPoolStat(const char *path, hsmFsStat *record, unsigned poolId) {
    if (path == nullptr || record == nullptr)
        return -1;
    int rc = 0;
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        TRACE(TR_SM, "HsmGetPoolStat: statvfs(%s) failed: %s\n", path, strerror(errno));
        // The failure is only noted: the pool figures are still filled in below, and the final
        // result is -1 all the same.
        rc = -1;
    } else {
        record->fragmentSize = (uint32_t)vfs.f_frsize;
        record->freeFiles = vfs.f_ffree;
        record->mountFlags = (uint32_t)vfs.f_flag;
    }
    try {
        // The constructor already throws for an id without a readable name, so such an id ends in
        // the handler below. Fields set from statvfs keep their values then.
        StoragePool pool(path, poolId);
        vrex_statfspool_s stat;
        pool.getStat(stat);
        record->blockSize = (uint32_t)stat.f_bsize;
        // Keeps the low 32 bits, so a count of 0x100000005 is reported as 5.
        record->totalBlocks = (uint64_t)stat.f_blocks & 0xFFFFFFFFull;
        record->freeBlocks = (uint64_t)stat.f_bfree & 0xFFFFFFFFull;
        record->availBlocks = (uint64_t)stat.f_bavail & 0xFFFFFFFFull;
        // Going through uint32_t first prevents sign extension: -1 becomes 4294967295 and not a
        // value with all 64 bits set.
        record->totalFiles = (uint64_t)(uint32_t)stat.f_files;
    } catch (const cTextException &e) {
        TRACE(TR_SM, "%s: Could not stat storage pool: %s\n", "HsmGetPoolStat", e.what());
        return -1;
    }
    return rc;
}
