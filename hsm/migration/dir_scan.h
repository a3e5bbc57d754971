// The directory scan of the selective migration command: the files of one
// directory (and with SUBDIR of its plain subdirectories) that match the
// operand's pattern are checked one by one and those that may and should
// be migrated now are handed to the migration transaction list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_set>

struct Sess_o;
struct fileSpec_t;
struct Attrib;
struct hsmTxnPrivObject_t;
class mountedFSTable;

// Modes of the scan.
constexpr int MIGR_MODE_PREMIGRATE = 1;
constexpr int MIGR_MODE_MIGRATE = 2;
// How long the scan's quota check keeps the status figures it read while
// this process writes none (another process's changes show within it).
constexpr long long DIR_SCAN_STATUS_KEPT_MS = 250;

// Results that end the scan besides those passed up from the layers below.
constexpr int MIGR_SCAN_NO_MEMORY = -2;
constexpr int MIGR_SCAN_NO_FENCE_POST = -1;
constexpr int MIGR_SCAN_QUOTA_REACHED = 823;
constexpr int MIGR_SCAN_QUOTA_CHECK_FAILED = 800;
// The longest full name a file or directory may have.
constexpr unsigned MIGR_SCAN_MAX_NAME = 1024;

// The two calls of the transaction list the scan makes: replaceable by a
// test, otherwise the transaction list's own.
struct DirScanSeams {
    int (*migrObj)(hsmTxnPrivObject_t *txn, uint16_t kind, fileSpec_t *spec, Attrib *attrib,
                   uint8_t migrationKind, int *rcOut) = nullptr;
    void (*abort)(hsmTxnPrivObject_t *txn) = nullptr;
};
void dirScanSetSeams(const DirScanSeams &seams);

// What one operand's scan leaves for the next operands of the same command
// (QvcMigrate and QvcRecall keep one each): the names of the files of the
// directory listed last.  An operand that names one of them (no wildcard, no SUBDIR, no
// HSMMULTISERVER) has that file read on its own instead of the directory
// listed again, so that a file list of n files of one directory costs n
// entries, not n listings of n entries.  Whatever is not among the names
// (a file made since, a name the listing left out) lists the directory.
class DirScanListing {
public:
    DirScanListing();
    ~DirScanListing();
    DirScanListing(const DirScanListing &) = delete;
    DirScanListing &operator=(const DirScanListing &) = delete;
    // Whether the directory (device, inode) is the one listed last and held
    // a file of that name ("/name", as the entries hold it).
    bool holds(dev_t dev, ino_t ino, const std::string &name) const;
    // Whether the pattern ("/name") names one file that holds() finds and
    // that Match takes for no other name: that file alone is to be read.
    bool readsAlone(dev_t dev, ino_t ino, const std::string &pattern) const;
    void remember(dev_t dev, ino_t ino, std::unordered_set<std::string> names);
    // Whether the pattern ("/name") stands for one name that Match finds in
    // no other.
    static bool namesOneFile(const std::string &pattern);
    // The status figures the scans' quota check read last (dir_scan.cpp),
    // kept for the next operands' scans by the rule a scan keeps them by
    // (DIR_SCAN_STATUS_KEPT_MS, no status written by this process since,
    // the same file system).
    // Null when memory is short (the scan keeps its own then).
    struct Figures;
    Figures *figures();

private:

    bool known_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::unordered_set<std::string> names_;
    std::unique_ptr<Figures> figures_;
};

// Scans the directory of spec (file space = file-system name, hl = the
// directory, ll = the name pattern; fsID set) in mode 1 premigrate or 2
// migrate.  *selected becomes 1 when a file was handed on, *found when an
// entry matched the pattern or a file was skipped because another server
// holds it.  0, or the code that ended the scan (also from a
// subdirectory).  A directory already entered in this scan (a link cycle,
// a bind mount) is not entered again.  listing, when given, is read and
// updated (see DirScanListing).
int migrProcessDirs(Sess_o *session, mountedFSTable *table, hsmTxnPrivObject_t **txnList,
                    fileSpec_t *spec, const char *fsName, uint8_t passOn, int mode,
                    int *selected, int *found, DirScanListing *listing = nullptr);
