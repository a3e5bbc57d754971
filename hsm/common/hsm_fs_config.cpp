// The configuration file of a managed file system: "hsmfsconfig.xml" in its
// ".Tarnwell" directory, read with a modification-time check and written
// under the configuration lock; the old one-line "vudmigfstab" is read and
// converted.
//
// A write never changes the file in place: the document goes to a temporary
// file of the same directory, is flushed to disk and renamed over the old
// file while the lock is held, so that a reader sees the old or the new
// configuration, never part of one, and a failed write leaves the old file.
#include "hsm/common/hsm_fs_config.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/file_owner.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/named_locks.h"
#include "hsm/common/program_identity.h"
#include "hsm/migration/migration_helpers.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/date_time.h"
#include "platform/stdio_wrappers.h"

static const char trSrcFile[] = __FILE_NAME__;

const char *const HsmFsEntry::CONFIG_FILENAME = "hsmfsconfig.xml";
const char *const HsmFsEntry::CONFIG_OLD_FILENAME = "vudmigfstab";
const char *const HsmFsEntry::RELATIVE_CONFIG_FILEPATH = "/.Tarnwell/hsmfsconfig.xml";
const char *const HsmFsEntry::RELATIVE_CONFIG_OLD_FILEPATH = "/.Tarnwell/vudmigfstab";
const char *const HsmFsConfigLock::m_lockFileName = "/.Tarnwell/hsmfsconfig.pid";

namespace {

const char *who() { return hsmWhoAmI(nullptr); }

const char *const coStrHsmFsEntry = "HsmFsConfig";

// The longest line of the old file that is read as one line.
constexpr int OLD_LINE_MAX = 8191;

std::string appended(const std::string &fsName, const char *text, const char *what) {
    if (fsName.empty())
        TRACE(TR_SMFSTABLE, "(%s:%s): warning: empty file-system name\n", who(), what);
    return fsName + text;
}

// Writes all of text to fd; false with errno on failure.
bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// Counted for every writeConfig of this process: an entry that looked at
// its file before the last write looks again at once.
std::atomic<unsigned> configWrites{0};
std::atomic<unsigned long> configLookCount{0};

} // namespace

unsigned long HsmFsEntry::configLooks() {
    return configLookCount.load(std::memory_order_relaxed);
}

// ----- Paths ----------------------------------------------------------------

std::string HsmFsEntry::getConfigDir(const std::string &fsName) {
    return appended(fsName, "/.Tarnwell", "getConfigDir");
}

std::string HsmFsEntry::getConfigFilepath(const std::string &fsName) {
    return appended(fsName, RELATIVE_CONFIG_FILEPATH, "getConfigFilepath");
}

std::string HsmFsEntry::getConfigFilepathOld(const std::string &fsName) {
    return appended(fsName, RELATIVE_CONFIG_OLD_FILEPATH, "getConfigFilepathOld");
}

int32_t getFileMtime(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    return (int32_t)st.st_mtime;
}

bool HsmFsEntry::configFileExists(const std::string &fsName) {
    return getFileMtime(getConfigFilepath(fsName)) != 0 ||
           getFileMtime(getConfigFilepathOld(fsName)) != 0;
}

// ----- The configuration lock -----------------------------------------------

HsmFsConfigLock::~HsmFsConfigLock() { release(); }

bool HsmFsConfigLock::lock(const std::string &fsName) {
    if (m_serLockHandP != nullptr)
        return true;
    JyxpsFile *handle = nullptr;
    int rc = serAcquireSysLock(fsName.c_str(), m_lockFileName, Waiting, LockExclusive, &handle, 1);
    if (rc != 0) {
        TRACE(TR_SMFSTABLE, "(%s:HsmFsConfigLock::lock): lock of '%s%s' failed, rc %d\n", who(),
              fsName.c_str(), m_lockFileName, rc);
        return false;
    }
    m_serLockHandP = handle;
    return true;
}

void HsmFsConfigLock::release() {
    if (m_serLockHandP != nullptr) {
        serReleaseSysLock(m_serLockHandP);
        m_serLockHandP = nullptr;
    }
}

// ----- Single values --------------------------------------------------------

void readValue(Tolbe::cXML_Utility &doc, const std::string &name, int64_t &value,
               const int64_t &deflt) {
    value = deflt;
    if (!doc.ActivateNode(name)) {
        TRACE(TR_SMFSTABLEDETAIL, "(%s:readValue): %s missing, %" PRId64 "\n", who(),
              name.c_str(), value);
        return;
    }
    std::string text;
    doc.ReadNodeData(text, std::string());
    doc.DeactivateNode();
    const char *s = text.c_str();
    char *end = nullptr;
    int saved = errno;
    long long v = strtoll(s, &end, 10);
    errno = saved;
    if (end != s)
        value = (int64_t)v;
    TRACE(TR_SMFSTABLEDETAIL, "(%s:readValue): %s = %" PRId64 "\n", who(), name.c_str(), value);
}

void readValue(Tolbe::cXML_Utility &doc, const std::string &name, int32_t &value,
               const int32_t &deflt) {
    int64_t wide = 0;
    readValue(doc, name, wide, (int64_t)deflt);
    // Held to the 32-bit range, as a 32-bit strtol gives it.
    value = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : (int32_t)wide;
}

void readValue(Tolbe::cXML_Utility &doc, const std::string &name, std::string &value,
               const std::string &deflt) {
    value = deflt;
    if (doc.ActivateNode(name)) {
        doc.ReadNodeData(value, std::string());
        doc.DeactivateNode();
    }
    TRACE(TR_SMFSTABLEDETAIL, "(%s:readValue): %s = '%s'\n", who(), name.c_str(), value.c_str());
}

namespace {

void storeText(Tolbe::cXML_Utility &doc, const std::string &name, const std::string &typeName,
               const std::string &text) {
    if (!doc.ActivateNode(name)) {
        doc.CreateAndActivateNewElement(name);
        doc.SaveNodeAttribute("type", typeName);
    }
    doc.SaveDataToNode(text);
    doc.DeactivateNode();
}

} // namespace

void storeValue(Tolbe::cXML_Utility &doc, const std::string &name, const std::string &typeName,
                int64_t value, int64_t deflt) {
    if (value == deflt)
        return;
    storeText(doc, name, typeName, std::to_string(value));
}

void storeValue(Tolbe::cXML_Utility &doc, const std::string &name, const std::string &typeName,
                const std::string &value, const std::string &deflt) {
    if (value == deflt)
        return;
    storeText(doc, name, typeName, value);
}

void storeValue(Tolbe::cXML_Utility &doc, const std::string &name, int64_t value, int64_t deflt) {
    storeValue(doc, name, "int", value, deflt);
}

void storeValue(Tolbe::cXML_Utility &doc, const std::string &name, const std::string &value,
                const std::string &deflt) {
    storeValue(doc, name, "string", value, deflt);
}

// ----- Writing --------------------------------------------------------------

void HsmFsEntry::writeConfig() {
    TREnterExit<char> guard(trSrcFile, __LINE__, "HsmFsEntry::writeConfig");
    if (!isValid())
        throw EntryInvalidException("Entry is not valid: %s", "Config is not valid.");

    std::string text;
    try {
        Tolbe::cXML_Utility doc(1u);
        if (!doc.CreateDocument(coStrHsmFsEntry))
            throw XMLWriteException("Error while writing xml file: %s",
                                    "Could not write xml document to string.");
        storeValue(doc, "HThreshold", m_hwm, DEFAULT_HWM);
        storeValue(doc, "Lthreshold", m_lwm, DEFAULT_LWM);
        storeValue(doc, "Pmpercentage", m_premigPercent, DEFAULT_PREMIG_PERCENT);
        storeValue(doc, "Agefactor", m_ageFactor, DEFAULT_AGE_FACTOR);
        storeValue(doc, "SIzefactor", m_sizeFactor, DEFAULT_SIZE_FACTOR);
        storeValue(doc, "Quota", m_quota, DEFAULT_QUOTA);
        storeValue(doc, "STubsize", m_stubsize, DEFAULT_STUBSIZE);
        storeValue(doc, "Maxcandidates", m_maxCand, DEFAULT_MAX_CAND);
        storeValue(doc, "MINPartialrecallsize", m_minPartial, DEFAULT_MIN_PARTIAL);
        storeValue(doc, "MINStreamfilesize", m_minStream, DEFAULT_MIN_STREAM);
        storeValue(doc, "MINMigfilesize", m_minMigFilesize, DEFAULT_MIN_MIG_FILESIZE);
        storeValue(doc, "SErver", m_fsStanza, DEFAULT_FS_STANZA);
        storeValue(doc, "SPPreferrednode", m_spPreferredNode, DEFAULT_SP_PREFERRED_NODE);
        storeValue(doc, "SPOwnernode", m_spOwnerNode, DEFAULT_SP_OWNER_NODE);
        storeValue(doc, "MAXFiles", m_maxFiles, DEFAULT_MAX_FILES);
        doc.SaveToString(text);
    } catch (XMLWriteException &) {
        throw;
    } catch (cTextException &e) {
        TRACE(TR_SMFSTABLE, "(%s:writeConfig): %s\n", who(), e.what());
        throw XMLWriteException("Error while writing xml file: %s",
                                "Could not write xml document to string.");
    }
    if (text.empty())
        throw XMLWriteException("Error while writing xml file: %s",
                                "Could not write xml document to string.");

    HsmFsConfigLock lock;
    if (!lock.lock(m_fsName)) {
        nlprintf(9028, who(), m_fsName.c_str());
        throw AcquireFileLockException("Could not acquire lock for file: %s", m_fsName.c_str());
    }

    const std::string path = getConfigFilepath(m_fsName);
    std::string tmpl = getConfigDir(m_fsName) + "/.hsmfsconfig.xml.XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    bool ok = fd >= 0;
    int err = ok ? 0 : errno;
    if (ok && (!writeAll(fd, text) || fchmod(fd, 0644) != 0 || fsync(fd) != 0)) {
        err = errno;
        ok = false;
    }
    if (ok && changeFileStat(nullptr, fd, 0644) != 0) {
        int e = errno;
        trNlsLogPrintf(trSrcFile, __LINE__, TR_SM, 9312, who(), path.c_str(), strerror(e));
    }
    if (fd >= 0 && close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && rename(tmp.data(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        if (fd >= 0)
            unlink(tmp.data());
        TRACE(TR_SMFSTABLE, "(%s:writeConfig): writing '%s' failed, errno %d\n", who(),
              path.c_str(), err);
        nlprintf(9011, who(), m_fsName.c_str(), path.c_str());
        throw XMLWriteException("Error while writing xml file: %s",
                                "Could not write xml to hsmfsconfig.xml.");
    }
    // The rename is made durable with the directory.
    int dirFd = open(getConfigDir(m_fsName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        if (fsync(dirFd) != 0)
            TRACE(TR_SMFSTABLE, "(%s:writeConfig): fsync of the directory failed, errno %d\n",
                  who(), errno);
        close(dirFd);
    }
    m_mtime = getFileMtime(path);
    configWrites.fetch_add(1, std::memory_order_relaxed);
    TRACE(TR_SMFSTABLE, "(%s:writeConfig): '%s' written, mtime %d\n", who(), path.c_str(),
          m_mtime);
}

// ----- Reading --------------------------------------------------------------

void HsmFsEntry::readConfig(int force, int checkValidity, bool recentLookWillDo) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "HsmFsEntry::readConfig");
    const std::string path = getConfigFilepath(m_fsName);
    // Where the caller lets it, a file found unchanged is taken as
    // unchanged for a short while without a look: a command asks for its
    // file system's entry at every step of every file, and the look (a
    // stat) is most of what that costs.  (Refreshes of the whole table and
    // the daemons' lists always look.)
    // An edit by another process shows within CONFIG_LOOK_INTERVAL_NS, as
    // if it had been made that much later; an edit by this process shows at
    // once.  Nothing here holds the file between a look and the use of its
    // values anyway (a step of a large file runs for seconds on the values
    // it began with), so a value that is up to a quarter of a second old is
    // one that an edit made a moment later would have left in force too:
    // no file is handled on values that were never configured, and the
    // files themselves (their data, stubs and server copies) are guarded by
    // their own checks, not by this one.
    const unsigned writes = configWrites.load(std::memory_order_relaxed);
    const int64_t now = psMonotonicNs();
    if (force == 0 && recentLookWillDo && m_lookedAt != 0 && writes == m_lookedWrites &&
        now - m_lookedAt < CONFIG_LOOK_INTERVAL_NS) {
        TRACE(TR_SMFSTABLEDETAIL, "(%s:readConfig): '%s' looked at just now\n", who(),
              path.c_str());
        return;
    }
    configLookCount.fetch_add(1, std::memory_order_relaxed);
    m_lookedAt = 0;
    int32_t mtime = getFileMtime(path);
    if (mtime != 0) {
        const bool same = mtime == m_mtime;
        if (force == 0 && same) {
            TRACE(TR_SMFSTABLEDETAIL, "(%s:readConfig): '%s' unchanged\n", who(), path.c_str());
            m_lookedAt = now;
            m_lookedWrites = writes;
            return;
        }
        Tolbe::cXML_Utility doc(0u);
        try {
            if (!doc.Parse(path, true))
                throw XMLReadException("Error while parsing xml file: %s",
                                       "Could not parse xml config file");
        } catch (cTextException &e) {
            TRACE(TR_SMFSTABLE, "(%s:readConfig): '%s': %s\n", who(), path.c_str(), e.what());
            nlprintf(9010, who(), m_fsName.c_str(), path.c_str());
            throw;
        }
        readValue(doc, "HThreshold", m_hwm, DEFAULT_HWM);
        readValue(doc, "Lthreshold", m_lwm, DEFAULT_LWM);
        readValue(doc, "Pmpercentage", m_premigPercent, DEFAULT_PREMIG_PERCENT);
        readValue(doc, "Agefactor", m_ageFactor, DEFAULT_AGE_FACTOR);
        readValue(doc, "SIzefactor", m_sizeFactor, DEFAULT_SIZE_FACTOR);
        readValue(doc, "Quota", m_quota, DEFAULT_QUOTA);
        readValue(doc, "STubsize", m_stubsize, DEFAULT_STUBSIZE);
        readValue(doc, "Maxcandidates", m_maxCand, DEFAULT_MAX_CAND);
        readValue(doc, "MINPartialrecallsize", m_minPartial, DEFAULT_MIN_PARTIAL);
        readValue(doc, "MINStreamfilesize", m_minStream, DEFAULT_MIN_STREAM);
        readValue(doc, "MINMigfilesize", m_minMigFilesize, DEFAULT_MIN_MIG_FILESIZE);
        readValue(doc, "SErver", m_fsStanza, DEFAULT_FS_STANZA);
        readValue(doc, "SPPreferrednode", m_spPreferredNode, DEFAULT_SP_PREFERRED_NODE);
        readValue(doc, "SPOwnernode", m_spOwnerNode, DEFAULT_SP_OWNER_NODE);
        readValue(doc, "MAXFiles", m_maxFiles, DEFAULT_MAX_FILES);
        if (checkValidity == 1 && !isValid())
            throw EntryInvalidException("Entry is not valid: %s", "read xml config is not valid");
        m_lookedAt = now;
        m_lookedWrites = writes;
    } else {
        if (readConfigOld(checkValidity) == 0)
            throw XMLReadException("Error while parsing xml file: %s",
                                   "XML and old config file not present.");
        try {
            writeConfig();
        } catch (cTextException &e) {
            TRACE(TR_SMFSTABLE, "(%s:readConfig): conversion not written: %s\n", who(), e.what());
            nlprintf(9130, who(), m_fsName.c_str(), CONFIG_OLD_FILENAME, CONFIG_FILENAME);
        }
    }
    m_mtime = mtime;
}

int HsmFsEntry::readConfigOld(int checkValidity) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "HsmFsEntry::readConfigOld");
    const std::string path = getConfigFilepathOld(m_fsName);
    FILE *f = pkFopen(path.c_str(), "r");
    if (f == nullptr)
        return 0;
    std::vector<char> buffer(OLD_LINE_MAX + 1);
    std::string last;
    bool dataLine = false, any = false;
    while (pkFgets(buffer.data(), (int)buffer.size(), f) != nullptr) {
        std::string line(buffer.data());
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        any = true;
        last = line;
        if (!line.empty() && line[0] != '#')
            dataLine = true;
    }
    fclose(f);

    // The data line names the file system as its first token, as a whole
    // word: a line of "/srv/hsmvol10" is not the line of "/srv/hsmvol1".
    std::vector<char> work(last.begin(), last.end());
    work.push_back('\0');
    std::vector<char *> tokens;
    char *cursor = work.data(), *word = nullptr;
    while (tokens.size() < 15 && getString(&cursor, &word) == 1)
        tokens.push_back(word);
    if (!any || !dataLine || tokens.empty() || m_fsName != tokens[0]) {
        nlprintf(9131, who(), m_fsName.c_str(), last.c_str());
        return 0;
    }
    if (tokens.size() < 10) {
        nlprintf(9132, who(), m_fsName.c_str(), last.c_str());
        return 0;
    }
    char dash[] = "-";
    while (tokens.size() < 15)
        tokens.push_back(dash);
    std::string name = tokens[0];
    // name hwm lwm premig age size quota stub preferred owner [stanza maxcand
    // minpartial minstream minmig]
    return convertValues(name.c_str(), tokens[1], tokens[2], tokens[3], tokens[4], tokens[5],
                         tokens[7], tokens[6], tokens[8], tokens[9], tokens[11], tokens[12],
                         tokens[13], tokens[14], tokens[10], dash, checkValidity);
}
