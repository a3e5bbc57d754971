// HsmFileSystem: one mounted file system under (or for) space management.
#include <fcntl.h>
#include <mntent.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "emulation/mirelda/mirelda.h"
#include "emulation/mirelda/mirelda_runtime.h"
#include "foundation/text_exception.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/monitor/automig_progress.h"
#include "hsm/monitor/scout_progress.h"

namespace {

// The status file counts in blocks of 1 KiB.
constexpr long long kStatusBlock = 1024;

// Managed means here that HsmFsEntry finds a configuration file for the mount point. This test
// opens no DMAPI session, so it also answers when the event service cannot be reached.
bool isManaged(const std::string &mp) {
    return HsmFsEntry::configFileExists(mp);
}

// The caller's routine name is handed through, so that the exception names the public method that
// was called and not this helper.
void requireManaged(const char *routine, const std::string &mp) {
    if (!isManaged(mp))
        throw HsmException(routine, MIRELDA_RC_NOT_MANAGED, mp + " is not space managed");
}

// The file system's type from the kernel's mount table (the last mount on
// the directory is the one in force).
std::string mountType(const std::string &mp) {
    // Stays empty when the table cannot be opened or has no line for mp; the statistics then go
    // out with an empty type instead of failing.
    std::string type;
    FILE *f = setmntent("/proc/self/mounts", "r");
    if (f == nullptr)
        return type;
    struct mntent entry;
    char buffer[4096];
    // The loop runs on after a match so that a later line wins: with an autofs line and then an
    // ext4 line for the same directory, the answer is ext4. The entry's strings lie in buffer and
    // are overwritten by the next call, so the type is copied into a string of its own.
    while (getmntent_r(f, &entry, buffer, sizeof buffer) != nullptr)
        if (mp == entry.mnt_dir)
            type = entry.mnt_type;
    endmntent(f);
    return type;
}

// A node text given: a node number.
int32_t nodeNumber(const char *routine, const std::string &text, const char *what) {
    // No text is no error: 0 stands for "no node", which nodeText turns back into an empty text.
    if (text.empty())
        return 0;
    // Five digits at most keep std::stoi within its range (99999 is the largest), and digits alone
    // rule out signs and blanks. "00007" passes and gives 7.
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           std::string(what) + " \"" + text + "\" is no node number");
    int32_t n = std::stoi(text);
    // Catches "0" and "00000", which have the right form but would read as "no node".
    if (n < 1)
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           std::string(what) + " \"" + text + "\" is no node number");
    return n;
}

// The way back from nodeNumber. Since applyTo takes an empty text as "keep the entry's node", a
// configuration that was read and is set again unchanged leaves an entry without a node as it was.
std::string nodeText(int32_t n) {
    return n <= 0 ? std::string() : std::to_string(n);
}

// The counterpart of applyTo, to be kept in step with it: a value copied here and not there would
// be shown to callers but lost when they set it.
HsmMfsConfiguration fromEntry(const HsmFsEntry &e) {
    HsmMfsConfiguration c;
    c.setServerName(e.m_fsStanza);
    c.setHighThreshold(e.m_hwm);
    c.setLowThreshold(e.m_lwm);
    c.setPreMigratePercent(e.m_premigPercent);
    c.setAgeFactor(e.m_ageFactor);
    c.setSizeFactor(e.m_sizeFactor);
    c.setStubSize(e.m_stubsize);
    c.setQuota(e.m_quota);
    c.setMaxCandidates(e.m_maxCand);
    c.setSpPreferredNode(nodeText(e.m_spPreferredNode));
    c.setSpOwnerNode(nodeText(e.m_spOwnerNode));
    // Derived, not stored: true when no node owns the file system or when the entry counts as
    // local to this node. applyTo does not read it back, so setting it in a configuration changes
    // nothing in the entry.
    c.setSpMigratable(e.m_spOwnerNode <= 0 || e.isLocalFs());
    return c;
}

// Puts the configuration's values into the entry and checks them all;
// throws MIRELDA_RC_INVALID_VALUE for the first it refuses.
void applyTo(const char *routine, const HsmMfsConfiguration &c, HsmFsEntry &e) {
    // An empty name passes both tests, as it has no character outside the allowed set.
    const std::string &server = c.getServerName();
    if (server.size() > 64 ||
        server.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                 "0123456789._-") != std::string::npos)
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           "The server name \"" + server + "\" is not valid");
    // Compared in its full width, before the cast to 32 bits below: 4294967297 would become 1 by
    // the cast and could then pass as a small valid number.
    long long maxCand = c.getMaxCandidates();
    if (maxCand < HsmFsEntry::MIN_MAX_CAND || maxCand > HsmFsEntry::MAX_MAX_CAND)
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           "MaxCandidates " + std::to_string(maxCand) + " is out of range");
    long long quota = c.getQuota();
    // The default is let through by itself, so it is accepted wherever it lies relative to the two
    // limits.
    if (quota != HsmFsEntry::DEFAULT_QUOTA &&
        (quota < HsmFsEntry::MIN_QUOTA || quota > HsmFsEntry::MAX_QUOTA))
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           "Quota " + std::to_string(quota) + " is out of range");
    // Equal thresholds are accepted: 80 and 80 pass, 79 over 80 is refused.
    if (c.getHighThreshold() < c.getLowThreshold())
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           "HighThreshold " + std::to_string(c.getHighThreshold()) +
                               " is below LowThreshold " + std::to_string(c.getLowThreshold()));
    // The entry changes from here on, while the node numbers and isValid can still throw. A caller
    // must therefore drop the entry after an exception; the ones here pass a local entry and write
    // it only once this function has returned.
    e.m_fsStanza = server;
    e.m_hwm = c.getHighThreshold();
    e.m_lwm = c.getLowThreshold();
    e.m_premigPercent = c.getPreMigratePercent();
    e.m_ageFactor = c.getAgeFactor();
    e.m_sizeFactor = c.getSizeFactor();
    e.m_stubsize = c.getStubSize();
    e.m_quota = quota;
    e.m_maxCand = static_cast<int32_t>(maxCand);
    // An empty node text keeps the entry's node (this node's number for a
    // file system being added).
    if (!c.getSpPreferredNode().empty())
        e.m_spPreferredNode = nodeNumber(routine, c.getSpPreferredNode(), "SpPreferredNode");
    if (!c.getSpOwnerNode().empty())
        e.m_spOwnerNode = nodeNumber(routine, c.getSpOwnerNode(), "SpOwnerNode");
    // Every range check of the configuration (each refused value is also
    // reported by its message).
    if (!e.isValid())
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           "The configuration of " + e.m_fsName + " has values out of range");
}

// Loads the stored configuration for a change or a report. The managed check stands outside the
// try block, so its MIRELDA_RC_NOT_MANAGED reaches the caller and is not turned into
// MIRELDA_RC_CONFIGURATION.
HsmFsEntry readEntry(const char *routine, const std::string &mp) {
    requireManaged(routine, mp);
    HsmFsEntry e(mp);
    try {
        e.readConfig(1, 0);
    } catch (const std::exception &x) {
        throw HsmException(routine, MIRELDA_RC_CONFIGURATION,
                           "The configuration of " + mp + " cannot be read: " + x.what());
    }
    // Set after the read, so that the entry bears the mount point that was asked for, whatever the
    // read left in the field; the messages of applyTo and writeEntry use it.
    e.m_fsName = mp;
    return e;
}

// Stores the entry through the process's file system table and turns its exceptions into the one
// type that callers of this interface expect.
void writeEntry(const char *routine, const HsmFsEntry &e) {
    try {
        HsmFsTable::the()->updateFs(e);
    } catch (const std::exception &x) {
        throw HsmException(routine, MIRELDA_RC_CONFIGURATION,
                           "The configuration of " + e.m_fsName +
                               " cannot be written: " + x.what());
    }
}

// Reads a whole record of size bytes from the hidden directory; false when
// the file does not exist or is still empty (a writer creates the file and
// then writes its first record into it); throws when it holds part of one.
bool readRecord(const char *routine, const std::string &path, unsigned char *out, size_t size) {
    // O_NOFOLLOW makes a symbolic link under the record's name an error, and O_NONBLOCK keeps the
    // open from waiting for a writer if the name is a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw HsmException(routine, MIRELDA_RC_PROGRESS, path + " cannot be opened", errno);
    }
    size_t got = 0;
    int err = 0;
    // A read may return less than asked for, so the loop goes on at offset got until the record is
    // full, the file ends or an error other than EINTR comes up.
    while (got < size) {
        ssize_t n = pread(fd, out + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // An empty file counts as no record, but a read error before the first byte does not: it has
    // err set and goes on to the exception below.
    if (got == 0 && err == 0)
        return false;
    // A partial record, say 40 of 68 bytes, is refused whole, because the fields behind the cut
    // would be made up. The error number goes along only when nothing was read; otherwise the byte
    // count tells the story. Bytes beyond size are not looked at.
    if (got != size)
        throw HsmException(routine, MIRELDA_RC_PROGRESS,
                           path + " holds no whole progress record (" + std::to_string(got) +
                               " of " + std::to_string(size) + " bytes)",
                           got == 0 ? err : 0);
    return true;
}

// Takes the next value in host byte order and moves pos past it. memcpy is needed because the
// records have no padding: the first 64-bit count of the automigration record is at offset 12.
// There is no bounds check, so the caller must hold a whole record and read the fields in their
// stored order.
template <typename T> T field(const unsigned char *buffer, size_t &pos) {
    T value;
    memcpy(&value, buffer + pos, sizeof value);
    pos += sizeof value;
    return value;
}

// pos moves by the full width of the field, however short the text is, so the next field is found.
// strnlen also copes with a text that fills the field and has no terminating zero.
std::string textField(const unsigned char *buffer, size_t &pos, size_t size) {
    const char *p = reinterpret_cast<const char *>(buffer + pos);
    pos += size;
    return std::string(p, strnlen(p, size));
}

// Whether pid is a running program named name.
bool runsAs(int pid, const char *name) {
    // Zero and negative numbers are turned away first, since kill would take them for process
    // groups. Signal 0 sends nothing and just asks whether the process can be signalled.
    if (pid <= 0 || kill(pid, 0) != 0)
        return false;
    // The name is compared because a recorded pid may since belong to another program. If the
    // process ends before this read, the line stays empty and does not match. The kernel cuts this
    // name to 15 characters, so a longer name would never match.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(comm, s);
    return s == name;
}

} // namespace

// Checks the text first and the mount afterwards: "/" passes, "/fs1/" and "/a/../b" do not. Space
// management is not required, because addHsm is called on an object for a file system that is
// still unmanaged. The later methods do not repeat the mount check.
HsmFileSystem::HsmFileSystem(const HsmSystem *, const std::string &mountPoint)
    : m_mountPoint(mountPoint) {
    const char *routine = "HsmFileSystem::HsmFileSystem";
    mirelda::checkHook(routine);
    mirelda::ensureStarted(routine);
    if (mountPoint.empty() || mountPoint[0] != '/' || mountPoint.size() > MOUNTED_FS_NAME_MAX ||
        (mountPoint.size() > 1 && mountPoint.back() == '/') ||
        mountPoint.find("/../") != std::string::npos || mountPoint.find("/./") != std::string::npos)
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           "\"" + mountPoint + "\" is no mount point");
    if (IsMountedAndSupported(mountPoint.c_str()) <= 0)
        throw HsmException(routine, MIRELDA_RC_NOT_MOUNTED,
                           "No file system is mounted at " + mountPoint);
}

// Copies the mount point without the constructor's checks, which the other object has been
// through. The base part starts afresh and is not copied.
HsmFileSystem::HsmFileSystem(const HsmFileSystem &other)
    : HsmBase(), m_mountPoint(other.m_mountPoint) {}

HsmFileSystem &HsmFileSystem::operator=(const HsmFileSystem &other) {
    m_mountPoint = other.m_mountPoint;
    return *this;
}

HsmFileSystem::~HsmFileSystem() = default;

int HsmFileSystem::addHsm() {
    const char *routine = "HsmFileSystem::addHsm";
    mirelda::checkHook(routine);
    if (isManaged(m_mountPoint))
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           m_mountPoint + " is space managed already");
    mirelda::runMigfs(routine, {"add", m_mountPoint});
    return 0;
}

// Adds the file system with the defaults and then puts the caller's values over them, as the add
// command itself takes just the mount point.
int HsmFileSystem::addHsm(const HsmMfsConfiguration &configuration) {
    const char *routine = "HsmFileSystem::addHsm";
    mirelda::checkHook(routine);
    if (isManaged(m_mountPoint))
        throw HsmException(routine, MIRELDA_RC_INVALID_VALUE,
                           m_mountPoint + " is space managed already");
    // The values are checked before anything changes.
    HsmFsEntry check(m_mountPoint);
    // A trial run on an entry that is thrown away: a refused value throws here, before the add
    // command has run.
    applyTo(routine, configuration, check);
    mirelda::runMigfs(routine, {"add", m_mountPoint});
    // Read back rather than reusing the trial entry, so that values the add stored and the
    // configuration does not cover are kept. An exception from here on finds the file system
    // already added.
    HsmFsEntry e = readEntry(routine, m_mountPoint);
    applyTo(routine, configuration, e);
    writeEntry(routine, e);
    return 0;
}

int HsmFileSystem::removeHsm() {
    const char *routine = "HsmFileSystem::removeHsm";
    mirelda::checkHook(routine);
    // Tested before the command is run, so that an unmanaged file system is answered with
    // MIRELDA_RC_NOT_MANAGED.
    requireManaged(routine, m_mountPoint);
    mirelda::runMigfs(routine, {"remove", m_mountPoint});
    return 0;
}

int HsmFileSystem::deactivateHsm() {
    const char *routine = "HsmFileSystem::deactivateHsm";
    mirelda::checkHook(routine);
    requireManaged(routine, m_mountPoint);
    mirelda::runMigfs(routine, {"deactivate", m_mountPoint});
    return 0;
}

int HsmFileSystem::reactivateHsm() {
    const char *routine = "HsmFileSystem::reactivateHsm";
    mirelda::checkHook(routine);
    requireManaged(routine, m_mountPoint);
    mirelda::runMigfs(routine, {"reactivate", m_mountPoint});
    return 0;
}

// The return value 0 says that the run was started, not how it went. getAutomigrationState and
// getAutomigrationResult find the run again by the same kind and mount point.
int HsmFileSystem::startAutomigration() {
    const char *routine = "HsmFileSystem::startAutomigration";
    mirelda::checkHook(routine);
    requireManaged(routine, m_mountPoint);
    // One run over the whole file system (no storage pool named).
    mirelda::startRun(routine, mirelda::RunKind::Automigration, m_mountPoint, "vudautomig",
                      {"-2", "::" + m_mountPoint});
    return 0;
}

int HsmFileSystem::startReconcile(bool orphanCheck) {
    const char *routine = "HsmFileSystem::startReconcile";
    mirelda::checkHook(routine);
    // The request is checked before the file system's state.
    if (orphanCheck)
        throw HsmException(routine, MIRELDA_RC_NOT_SUPPORTED,
                           "The orphan check is not available: the reconcile counts the files of "
                           "the file system only");
    requireManaged(routine, m_mountPoint);
    mirelda::startRun(routine, mirelda::RunKind::Reconcile, m_mountPoint, "vudreconcile",
                      {m_mountPoint});
    return 0;
}

// Read, change, write: fields of the entry that the configuration does not cover keep their stored
// values, and a refused value throws before anything is written.
int HsmFileSystem::setMfsConfiguration(const HsmMfsConfiguration &configuration) {
    const char *routine = "HsmFileSystem::setMfsConfiguration";
    mirelda::checkHook(routine);
    HsmFsEntry e = readEntry(routine, m_mountPoint);
    applyTo(routine, configuration, e);
    writeEntry(routine, e);
    return 0;
}

HsmMfsConfiguration HsmFileSystem::getMfsConfiguration() const {
    const char *routine = "HsmFileSystem::getMfsConfiguration";
    mirelda::checkHook(routine);
    // A file system not managed yet: the configuration adding it would give.
    if (!isManaged(m_mountPoint)) {
        HsmFsEntry defaults(m_mountPoint);
        return fromEntry(defaults);
    }
    return fromEntry(readEntry(routine, m_mountPoint));
}

// Works for unmanaged file systems too, unlike getMfsStatistics: the figures come from the kernel,
// and the space management state is added as far as it can be found out.
HsmFsStatistics HsmFileSystem::getFsStatistics() const {
    const char *routine = "HsmFileSystem::getFsStatistics";
    mirelda::checkHook(routine);
    mirelda::ensureStarted(routine);
    struct statvfs st {};
    if (statvfs(m_mountPoint.c_str(), &st) != 0)
        throw HsmException(routine, MIRELDA_RC_STATISTICS,
                           "The figures of " + m_mountPoint + " cannot be read", errno);
    HsmFsStatistics s;
    s.setMountPoint(m_mountPoint);
    s.setVfs(mountType(m_mountPoint));
    // statvfs counts its blocks in units of f_frsize, not f_bsize, so this is the factor for
    // capacity and free space: 1000 blocks of 4096 make 4096000 bytes.
    long long frsize = static_cast<long long>(st.f_frsize);
    long long capacity = static_cast<long long>(st.f_blocks) * frsize;
    s.setCapacity(capacity);
    s.setInodes(static_cast<long long>(st.f_files));
    s.setFreeInodes(static_cast<long long>(st.f_ffree));
    // f_bavail leaves out the blocks reserved for the superuser, so free space and used space may
    // add up to less than the capacity.
    s.setFreeSpace(static_cast<long long>(st.f_bavail) * frsize);
    s.setBlockSize(static_cast<int>(st.f_bsize));
    s.setFragmentSize(frsize);
    // The share of the capacity in use, in percent, rounded up as df does.
    unsigned long long used = st.f_blocks - st.f_bfree;
    // The reserved blocks are left out of the base. With 1000 blocks, 300 free and 250 of them
    // available, used is 700 and usable 950; (70000 + 949) / 950 gives 74, where plain division
    // would give 73. A file system without blocks has usable 0 and is reported as 0 percent.
    unsigned long long usable = used + st.f_bavail;
    s.setUtilization(usable == 0 ? 0 : static_cast<int>((used * 100 + usable - 1) / usable));
    s.setHsmManagable(isFsAllowed(m_mountPoint.c_str()) != 0 &&
                      IsSupportedFsByFsName(m_mountPoint.c_str()));
    // A file system without a configuration is not managed: its state needs
    // no DMAPI session.
    int state = TARNWELL_NONE;
    if (isManaged(m_mountPoint)) {
        // Set before the attempt, so that this value stands when dmapiSession throws; the file
        // system is then reported as managed with an unknown state.
        state = TARNWELL_NO_SESSION;
        try {
            mirelda::dmapiSession(routine);
            state = getTarnwellState(m_mountPoint.c_str());
        } catch (const HsmException &) {
            // Without a session the state is not known.
        }
    }
    // Without a session the configuration file decides, and it is asked again here. The first test
    // relies on the states of a managed file system having values above TARNWELL_NONE.
    s.setHsmManaged(state > TARNWELL_NONE ||
                    (state == TARNWELL_NO_SESSION && isManaged(m_mountPoint)));
    switch (state) {
    case TARNWELL_ACTIVE:
        s.setState(HSM_FS_STATE_ACTIVE);
        break;
    // The recall-only and migrate-only states are reported as inactive too, as the result has no
    // value for a partly active file system.
    case TARNWELL_INACTIVE:
    case TARNWELL_RECALL_ACTIVE:
    case TARNWELL_MIGRATE_ACTIVE:
        s.setState(HSM_FS_STATE_INACTIVE);
        break;
    case TARNWELL_GLOBAL_INACTIVE:
        s.setState(HSM_FS_STATE_GLOBAL_INACTIVE);
        break;
    case TARNWELL_NONE:
        s.setState(HSM_FS_STATE_UNMANAGED);
        break;
    // TARNWELL_NO_SESSION ends here, as does a state this list does not name.
    default:
        s.setState(HSM_FS_STATE_UNKNOWN);
        break;
    }
    return s;
}

HsmMfsStatistics HsmFileSystem::getMfsStatistics() const {
    const char *routine = "HsmFileSystem::getMfsStatistics";
    mirelda::checkHook(routine);
    mirelda::ensureStarted(routine);
    requireManaged(routine, m_mountPoint);
    FsmsStat file;
    status summary{};
    if (file.Open(m_mountPoint.c_str(), AccessReadWrite) != 0)
        throw HsmException(routine, MIRELDA_RC_STATUS_FILE,
                           "The status file of " + m_mountPoint + " cannot be opened", errno);
    int rc = file.Get(m_mountPoint.c_str(), &summary);
    // Closed before rc is looked at, so that the failing path does not leave the file open.
    file.Close();
    if (rc != 0)
        throw HsmException(routine, MIRELDA_RC_STATUS_FILE,
                           "The status file of " + m_mountPoint + " cannot be read", errno);
    // Counts no file system holds (a damaged file) are refused: the bytes
    // must fit the answer, and so must the sum of the two file counts.
    const uint64_t maxBlocks = uint64_t(LLONG_MAX / kStatusBlock),
                   maxFiles = uint64_t(LLONG_MAX / 2);
    // The block limit is 9007199254740991; times 1024 that is still below LLONG_MAX, one block
    // more would overflow. Two file counts at their limit add up to LLONG_MAX - 1, which
    // getReconcilationProgress relies on when it sums them.
    if (summary.migratedBlocks > maxBlocks || summary.shadowedBlocks > maxBlocks ||
        summary.migratedFiles > maxFiles || summary.shadowedFiles > maxFiles)
        throw HsmException(routine, MIRELDA_RC_STATUS_FILE,
                           "The status file of " + m_mountPoint + " has counts out of range");
    HsmMfsStatistics s;
    s.setMigratedSpace(static_cast<long long>(summary.migratedBlocks) * kStatusBlock);
    s.setPreMigratedSpace(static_cast<long long>(summary.shadowedBlocks) * kStatusBlock);
    s.setMigratedFiles(static_cast<long long>(summary.migratedFiles));
    s.setPreMigratedFiles(static_cast<long long>(summary.shadowedFiles));
    return s;
}

HsmGetScoutProgress HsmFileSystem::getScoutProgress() const {
    const char *routine = "HsmFileSystem::getScoutProgress";
    mirelda::checkHook(routine);
    requireManaged(routine, m_mountPoint);
    std::vector<unsigned char> r(SCOUT_PROGRESS_SIZE);
    // A missing or empty record is an error here, while getAutomigrationProgress answers it with
    // an empty result.
    if (!readRecord(routine, m_mountPoint + SCOUT_PROGRESS_FILE, r.data(), r.size()))
        throw HsmException(routine, MIRELDA_RC_PROGRESS,
                           m_mountPoint + " has no scout progress record", ENOENT);
    const unsigned char *b = r.data();
    // The calls below follow the record's layout and must stay in this order, one a statement:
    // five 32-bit numbers (20 bytes), two texts of SCOUT_LOCATION_SIZE, nine 64-bit counts (72
    // bytes) and three 32-bit numbers (12 bytes).
    size_t pos = 0;
    HsmGetScoutProgress p;
    p.setMasterPid(field<int32_t>(b, pos));
    p.setPid(field<int32_t>(b, pos));
    p.setScanImprovement(field<int32_t>(b, pos));
    p.setScanTime(field<int32_t>(b, pos));
    p.setScanMode(field<int32_t>(b, pos));
    p.setScanStartLocation(textField(b, pos, SCOUT_LOCATION_SIZE));
    p.setScanCurrentLocation(textField(b, pos, SCOUT_LOCATION_SIZE));
    p.setCandidatesOld(field<int64_t>(b, pos));
    p.setCandidatesFound(field<int64_t>(b, pos));
    p.setCandidatesNew(field<int64_t>(b, pos));
    p.setFilesScanned(field<int64_t>(b, pos));
    p.setFilesTooSmall(field<int64_t>(b, pos));
    p.setFilesExcluded(field<int64_t>(b, pos));
    p.setFilesIsLink(field<int64_t>(b, pos));
    p.setFilesSkippedOther(field<int64_t>(b, pos));
    p.setDirScanned(field<int64_t>(b, pos));
    p.setLoopCount(field<int32_t>(b, pos));
    p.setStartTime(field<int32_t>(b, pos));
    p.setUpdateTime(field<int32_t>(b, pos));
    return p;
}

HsmGetAutomigProgress HsmFileSystem::getAutomigrationProgress() const {
    const char *routine = "HsmFileSystem::getAutomigrationProgress";
    mirelda::checkHook(routine);
    requireManaged(routine, m_mountPoint);
    unsigned char b[AUTOMIG_PROGRESS_SIZE];
    HsmGetAutomigProgress p;
    // No record yet: no automigration has run on the file system.
    if (!readRecord(routine, m_mountPoint + AUTOMIG_PROGRESS_FILE, b, sizeof b))
        return p;
    // The layout again sets the order: three 32-bit numbers, four 64-bit counts from offset 12 to
    // 44, then six 32-bit numbers, 68 bytes in all.
    size_t pos = 0;
    p.setPid(field<int32_t>(b, pos));
    p.setMigAvailable(field<int32_t>(b, pos));
    p.setMigWorking(field<int32_t>(b, pos));
    p.setMigratedFiles(field<int64_t>(b, pos));
    p.setPreMigratedFiles(field<int64_t>(b, pos));
    p.setMigratedSpace(field<int64_t>(b, pos));
    p.setPreMigratedSpace(field<int64_t>(b, pos));
    p.setCurrentThreshold(field<int32_t>(b, pos));
    p.setCurrentPreMigPercentage(field<int32_t>(b, pos));
    p.setInENOSPC(field<int32_t>(b, pos));
    p.setStartTime(field<int32_t>(b, pos));
    p.setUpdateTime(field<int32_t>(b, pos));
    p.setResult(field<int32_t>(b, pos));
    return p;
}

bool HsmFileSystem::getAutomigrationState() const {
    const char *routine = "HsmFileSystem::getAutomigrationState";
    mirelda::checkHook(routine);
    // A run known to this interface is answered first, without reading the record in the file
    // system.
    if (mirelda::currentRun(mirelda::RunKind::Automigration, m_mountPoint).pid > 0)
        return true;
    // A run another program (the space monitor) started.
    if (!isManaged(m_mountPoint))
        return false;
    HsmGetAutomigProgress p = getAutomigrationProgress();
    // The record outlives the run that wrote it, so its pid counts only if a program of that name
    // still has it.
    return runsAs(p.getPid(), "vudautomig");
}

int HsmFileSystem::getAutomigrationResult() const {
    const char *routine = "HsmFileSystem::getAutomigrationResult";
    mirelda::checkHook(routine);
    mirelda::Run run = mirelda::currentRun(mirelda::RunKind::Automigration, m_mountPoint);
    // The exit code of a finished run known here comes first. While it runs, or when its exit code
    // is negative, the result in the progress record is given instead; that may be from an earlier
    // run.
    if (run.started && run.pid == 0 && run.exitCode >= 0)
        return run.exitCode;
    if (!isManaged(m_mountPoint))
        return 0;
    return getAutomigrationProgress().getResult();
}

// Knows the runs that currentRun reports and nothing else: there is no second look at a record, as
// there is for automigration.
bool HsmFileSystem::getReconcileState() const {
    mirelda::checkHook("HsmFileSystem::getReconcileState");
    return mirelda::currentRun(mirelda::RunKind::Reconcile, m_mountPoint).pid > 0;
}

int HsmFileSystem::getReconcileResult() const {
    mirelda::checkHook("HsmFileSystem::getReconcileResult");
    mirelda::Run run = mirelda::currentRun(mirelda::RunKind::Reconcile, m_mountPoint);
    // 0 also stands for "never started" and "still running", so a caller needs getReconcileState
    // to tell these from a run that ended with 0.
    return run.started && run.pid == 0 ? run.exitCode : 0;
}

HsmGetReconcileProgress HsmFileSystem::getReconcilationProgress() const {
    const char *routine = "HsmFileSystem::getReconcilationProgress";
    mirelda::checkHook(routine);
    // getMfsStatistics below makes the same check, but its exception would bear its own routine
    // name.
    requireManaged(routine, m_mountPoint);
    // Taken once, so that pid, position and times describe the same moment even if the run ends
    // meanwhile.
    mirelda::Run run = mirelda::currentRun(mirelda::RunKind::Reconcile, m_mountPoint);
    HsmMfsStatistics counts = getMfsStatistics();
    HsmGetReconcileProgress p;
    p.setPid(run.pid);
    // 0 before a run, 1 while it runs, 2 once it has ended.
    p.setPosition(!run.started ? 0 : run.pid > 0 ? 1 : 2);
    p.setPreMigFiles(counts.getPreMigratedFiles());
    p.setMigFiles(counts.getMigratedFiles());
    // Set after the end of the run only, and taken from the status file's counts: 300 premigrated
    // and 200 migrated files give 500.
    if (run.started && run.pid == 0)
        p.setFilesProcessed(counts.getPreMigratedFiles() + counts.getMigratedFiles());
    p.setStartTime(static_cast<int>(run.startTime));
    // While the run goes on the update time is the present, so it moves with each call; afterwards
    // it stays at the end time.
    p.setUpdateTime(static_cast<int>(run.pid > 0 ? time(nullptr) : run.endTime));
    return p;
}
