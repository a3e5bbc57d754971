// One managed file system's space-management configuration (`HsmFsEntry`):
// thresholds, premigration percentage, candidate weights, quota, the size
// limits of migration and the recall modes, stub size, server stanza, the
// preferred and owning cluster nodes and the number of files.  A plain value
// class, copied freely; the working state (file time, file-system defaults,
// stanza cache, premigration check switch) travels with every copy.
//
// The entry's file operations (paths, reading and writing its XML file
// "hsmfsconfig.xml" and the old one-line "vudmigfstab" in the file system's
// ".Tarnwell" directory) are in hsm_fs_config.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/text_exception.h"

// The configuration exceptions beside XMLReadException and XMLWriteException:
// they add nothing to cTextException but their type.
class EntryInvalidException : public cTextException {
public:
    explicit EntryInvalidException(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    ~EntryInvalidException() override;
};

class AcquireFileLockException : public cTextException {
public:
    explicit AcquireFileLockException(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    ~AcquireFileLockException() override;
};

class HsmFsEntry {
public:
    // File defaults and bounds.  A value equal to its default constant is not
    // stored in the file, and a value missing from the file takes it.
    static constexpr int32_t DEFAULT_HWM = 90, MIN_HWM = 0, MAX_HWM = 100;
    static constexpr int32_t DEFAULT_LWM = 80, MIN_LWM = 0, MAX_LWM = 100;
    static constexpr int32_t DEFAULT_PREMIG_PERCENT = -1, MIN_PREMIG_PERCENT = 0,
                             MAX_PREMIG_PERCENT = 100;
    static constexpr int32_t DEFAULT_AGE_FACTOR = 1, MIN_AGE_FACTOR = 0,
                             MAX_AGE_FACTOR = 999999999;
    static constexpr int32_t DEFAULT_SIZE_FACTOR = 1, MIN_SIZE_FACTOR = 0,
                             MAX_SIZE_FACTOR = 999999999;
    static constexpr int64_t DEFAULT_QUOTA = -1, MIN_QUOTA = 0, MAX_QUOTA = 999999999999999LL;
    static constexpr int32_t DEFAULT_MAX_CAND = 100, MIN_MAX_CAND = 0, MAX_MAX_CAND = 9999999;
    static constexpr int32_t DEFAULT_MIN_PARTIAL = 0, MIN_MIN_PARTIAL = 0,
                             MAX_MIN_PARTIAL = 2147483647;
    static constexpr int32_t DEFAULT_MIN_STREAM = 0, MIN_MIN_STREAM = 0,
                             MAX_MIN_STREAM = 999999999;
    static constexpr int32_t DEFAULT_MIN_MIG_FILESIZE = 0, MIN_MIN_MIG_FILESIZE = 0,
                             MAX_MIN_MIG_FILESIZE = 2147483647;
    static constexpr int32_t DEFAULT_STUBSIZE = -1, MIN_STUBSIZE = 0, MAX_STUBSIZE = 1073741824;
    static constexpr int32_t DEFAULT_SP_PREFERRED_NODE = 0, MIN_SP_PREFERRED_NODE = 1;
    static constexpr int32_t DEFAULT_SP_OWNER_NODE = 0, MIN_SP_OWNER_NODE = 1;
    static constexpr int64_t DEFAULT_MAX_FILES = 0, MIN_MAX_FILES = 0,
                             MAX_MAX_FILES = 999999999999999LL;
    // The empty stanza: the file system migrates to the default server.
    static const std::string DEFAULT_FS_STANZA;
    // The text that sets a value to its file default.
    static const char *const DFLT;

    // File names.
    static const char *const CONFIG_FILENAME;              // "hsmfsconfig.xml"
    static const char *const CONFIG_OLD_FILENAME;          // "vudmigfstab"
    static const char *const RELATIVE_CONFIG_FILEPATH;     // "/.Tarnwell/hsmfsconfig.xml"
    static const char *const RELATIVE_CONFIG_OLD_FILEPATH; // "/.Tarnwell/vudmigfstab"

    // No name; no file-system default is queried.
    HsmFsEntry();
    // The name (null counts as empty), then initFsDependentValues.
    explicit HsmFsEntry(const char *fsName);
    explicit HsmFsEntry(const std::string &fsName);
    HsmFsEntry(const HsmFsEntry &) = default;
    HsmFsEntry &operator=(const HsmFsEntry &) = default;
    ~HsmFsEntry() = default;

    // The default quota (capacity in MB) and stub size of the named file
    // system; -1 each when the query fails.
    void initFsDependentValues();
    // Whether this node owns the file system.
    bool isLocalFs() const;
    // The stanza, or the MIGRATESERVER option when the entry has none (kept
    // in m_effectiveFsStanza).
    const std::string &getFsStanza() const;
    // Every range check, each out-of-range value with its own message; 9009
    // when any failed.
    bool isValid() const;
    // Fills the entry from texts: null or empty keeps a value, "-" sets its
    // file default.  1 on success, 0 on failure (no name, or not valid when
    // checkValidity is 1).
    int convertValues(const char *fsName, const char *hwm, const char *lwm, const char *premig,
                      const char *ageFactor, const char *sizeFactor, const char *stubsize,
                      const char *quota, const char *preferredNode, const char *ownerNode,
                      const char *maxCand, const char *minPartial, const char *minStream,
                      const char *minMigFilesize, const char *stanza, const char *maxFiles,
                      int checkValidity);

    // The values in force where the stored ones stand for a default.
    int64_t effectiveQuota() const;
    int32_t effectiveStubsize() const;
    int32_t effectivePremigPercent() const;

    // Paths: the name followed by the fixed text (no separator added).
    static std::string getConfigDir(const std::string &fsName);
    static std::string getConfigFilepath(const std::string &fsName);
    static std::string getConfigFilepathOld(const std::string &fsName);
    // True when the XML file, else the old file, exists (non-zero time).
    static bool configFileExists(const std::string &fsName);

    // Reads the XML file when it changed since m_mtime (or force is set);
    // without one, converts the old file.  Throws XMLReadException,
    // EntryInvalidException or the XML utility's cTextException.
    // recentLookWillDo: a file found unchanged within the last
    // CONFIG_LOOK_INTERVAL_NS, with no write of this process since, is not
    // looked at again.
    void readConfig(int force, int checkValidity, bool recentLookWillDo = false);
    // Reads the old one-line file; 1 or 0.
    int readConfigOld(int checkValidity);
    // Writes the XML file under the configuration lock; throws
    // EntryInvalidException, XMLWriteException or AcquireFileLockException.
    void writeConfig();

    // Configuration.
    std::string m_fsName;
    int32_t m_hwm;
    int32_t m_lwm;
    int32_t m_premigPercent;
    int32_t m_ageFactor;
    int32_t m_sizeFactor;
    int64_t m_quota;
    int32_t m_maxCand;
    int32_t m_minPartial;
    int32_t m_minStream;
    int32_t m_minMigFilesize;
    int32_t m_stubsize;
    std::string m_fsStanza;
    int32_t m_spPreferredNode;
    int32_t m_spOwnerNode;
    // Working state.
    int32_t m_mtime;
    int64_t m_defaultQuota;
    int32_t m_defaultStubsize;
    mutable std::string m_effectiveFsStanza;
    int64_t m_maxFiles;
    int32_t m_checkPremigPercent;
    // When the XML file was last looked at (monotonic nanoseconds, 0: not
    // since it was last found changed or missing) and the count of this
    // process's configuration writes then.
    int64_t m_lookedAt = 0;
    unsigned m_lookedWrites = 0;

    // How long the file is taken as unchanged after a look (see readConfig).
    static constexpr int64_t CONFIG_LOOK_INTERVAL_NS = 250 * 1000 * 1000;
    // The number of looks at the XML file (a stat each) readConfig made in
    // this process.
    static unsigned long configLooks();
};

// The modification time of a file in seconds; 0 when it cannot be examined
// or is a directory.
int32_t getFileMtime(const std::string &path);

// Range check of one value: true when min <= value <= max, otherwise the
// out-of-range message (9007 for 32-bit, 9005 for 64-bit values) and false.
bool isInRange(const int32_t &value, const int32_t &min, const int32_t &max,
               const std::string &name);
bool isInRange(const int64_t &value, const int64_t &min, const int64_t &max,
               const std::string &name);
void outOfRangeError(const std::string &name, int32_t value, int32_t min, int32_t max);
void outOfRangeError(const std::string &name, int64_t value, int64_t min, int64_t max);

// One text into one value: null or empty keeps it, "-" sets the default,
// otherwise the leading decimal number (0 without one; a number beyond the
// value's width stops at its bound) or, for strings, the text.
void ConvertValue(const char *text, int32_t &value, const int32_t &deflt, const std::string &name);
void ConvertValue(const char *text, int64_t &value, const int64_t &deflt, const std::string &name);
void ConvertValue(const char *text, std::string &value, const std::string &deflt,
                  const std::string &name);

// The leading decimal number of text as strtol reads it, held to the value's
// width (a 32-bit value stops at its bounds as on a 32-bit build); 0 without
// a number.
int32_t hsmTextToInt32(const char *text);
int64_t hsmTextToInt64(const char *text);
