// The stand-in's own NAS actions (snapshot_plugin.h): a filer described by
// a control file, its snapshots real copies of a directory, and the
// difference between two of them written as a change database.
#include "emulation/plugins/snapshot/snapshot_plugin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "emulation/plugins/plugin_recorder.h"
#include "snapshot/snap_diff.h"
#include "snapshot/snap_records.h"
#include "taskstatus/plugin_records.h"
#include "transforms/snapdiff_database.h"

namespace {

// Plug-in codes of the stand-in's failures.
constexpr int NAS_RC_UNKNOWN = 2;  // filer, share, volume or snapshot not known
constexpr int NAS_RC_FAILED = 14;  // a copy or the database could not be made

// The numbers that follow a filer's name in the control file; one missing from the line stays 0.
struct FilerLine {
    uint32_t major = 0, minor = 0, micro = 0, protocol = 0;
};

// Filled anew from the file for each action, so a test can change the description between two
// calls.
struct ControlFile {
    std::map<std::string, FilerLine> filers;
    std::map<std::string, std::string> volumes; // filer volume -> its live tree
    std::map<std::string, std::string> shares;  // share -> filer path
};

// snapPluginNasAction holds this for the whole action, which is why the two counters below need no
// lock of their own and why two copies or comparisons do not overlap in this process.
std::mutex nasMutex;
unsigned snapshotCount = 0;
uint16_t nextFilerHandle = 0x33;

// False when the variable is unset or empty or the file cannot be opened; the caller takes that as
// having nothing to do. A line "filer f1 9 1 0 3" gives filer f1 major 9, minor 1, micro 0 and
// protocol 3.
bool readControl(ControlFile *out) {
    const char *path = getenv(SNAPPI_CONTROL_ENV);
    if (path == nullptr || *path == '\0')
        return false;
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name;
        // Lines with fewer than two words are passed over, as are those whose first word starts
        // with '#'.
        if (!(words >> kind >> name) || kind[0] == '#')
            continue;
        if (kind == "filer") {
            FilerLine f;
            words >> f.major >> f.minor >> f.micro >> f.protocol;
            // When a name is given twice, the later line replaces the earlier one; volumes and
            // shares behave the same way.
            out->filers[name] = f;
        } else if (kind == "volume" || kind == "share") {
            // The value is a single word, so a path ends at its first blank; a missing value is
            // kept as an empty string.
            std::string value;
            words >> value;
            (kind == "volume" ? out->volumes : out->shares)[name] = value;
        }
    }
    return true;
}

// The record holds a handle, not a pointer. A handle that does not resolve reads as an empty
// string, so callers have one case to test for both an absent and an empty text.
std::string textAt(plugrec::Control &control, const uint8_t *record, size_t offset) {
    const char *t = static_cast<const char *>(control.resolve(piRecGet32(record, offset)));
    return t != nullptr ? t : "";
}

// ---- Copies and their comparison --------------------------------------------

void keepTimes(const std::string &path, const struct stat &st) {
    // Sets access and modification time, on a symbolic link itself and not on its target. The
    // change time cannot be set this way, and latestSnapshot relies on that.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool copyFile(const std::string &from, const std::string &to, const struct stat &st) {
    // O_NOFOLLOW makes the open fail if the file was replaced by a symbolic link since it was
    // examined, instead of copying the link's target.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_EXCL turns an existing target into a failure, so nothing already there is overwritten.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    bool ok = in >= 0 && out >= 0;
    if (ok && ioctl(out, FICLONE, in) != 0) {
        // No shared blocks on this file system: the bytes are copied.
        char buf[65536];
        ssize_t n;
        while (ok && (n = read(in, buf, sizeof buf)) != 0) {
            // A short write counts as a failure too; it is not continued with the remaining bytes.
            if (n < 0 || write(out, buf, static_cast<size_t>(n)) != n)
                ok = false;
        }
    }
    // An ordinary user may not give files away, so a refused change of owner fails the copy only
    // when running as root.
    if (ok)
        ok = fchown(out, st.st_uid, st.st_gid) == 0 || geteuid() != 0;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    // Has to follow the last write, which would move the modification time again and make changed
    // report the file.
    if (ok)
        keepTimes(to, st);
    return ok;
}

// The tree at from as it is now, at to, owners, modes and times kept; the
// snapshot directory of the volume is left out.
bool copyTree(const std::string &from, const std::string &to, const std::string &skip) {
    struct stat st;
    // The new directory starts as 0700 so that it can be filled even when the original is
    // read-only; the original's mode is set at the end.
    if (lstat(from.c_str(), &st) != 0 || mkdir(to.c_str(), 0700) != 0)
        return false;
    DIR *d = opendir(from.c_str());
    if (d == nullptr)
        return false;
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string src = from + "/" + name, dst = to + "/" + name;
        struct stat s;
        // The snapshot directory lies inside the tree being copied. For tree /v the copy goes to
        // /v/.snapshot/NAME and skip is /v/.snapshot; without this test the walk would descend
        // into its own output. An object that vanished since it was listed is passed over without
        // failing the copy.
        if (src == skip || lstat(src.c_str(), &s) != 0)
            continue;
        if (S_ISDIR(s.st_mode)) {
            // The call stands left of && ok so that it runs even after an earlier failure: the
            // rest of the tree is still copied, and the failure is still returned.
            ok = copyTree(src, dst, skip) && ok;
        } else if (S_ISLNK(s.st_mode)) {
            char target[4096];
            // readlink writes no ending zero, hence the byte kept free for it.
            ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
            if (n >= 0) {
                target[n] = '\0';
                ok = symlink(target, dst.c_str()) == 0 && ok;
                if (lchown(dst.c_str(), s.st_uid, s.st_gid) != 0 && geteuid() == 0)
                    ok = false;
                keepTimes(dst, s);
            }
        } else if (S_ISREG(s.st_mode)) {
            // Sockets, pipes and devices match none of the three branches: they are left out and
            // do not count as a failure.
            ok = copyFile(src, dst, s) && ok;
        }
    }
    closedir(d);
    // Possible only now that the children are in place: the real mode may forbid writing, and each
    // entry added has moved the directory's modification time.
    if (chmod(to.c_str(), st.st_mode & 07777) != 0 ||
        (chown(to.c_str(), st.st_uid, st.st_gid) != 0 && geteuid() == 0))
        ok = false;
    keepTimes(to, st);
    return ok;
}

struct Entry {
    struct stat st;
};

// Every object below root, by its path below root ("/a/b").
void listTree(const std::string &root, const std::string &below,
              std::map<std::string, Entry> *out) {
    // A directory that cannot be opened adds nothing below itself, although its own entry was
    // already stored by the call for its parent.
    DIR *d = opendir((root + below).c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string rel = below + "/" + name;
        // Applies to the top of the tree alone; a directory of this name further down is listed
        // like any other.
        if (rel == "/.snapshot")
            continue;
        Entry entry;
        if (lstat((root + rel).c_str(), &entry.st) != 0)
            continue;
        (*out)[rel] = entry;
        // The mode comes from lstat, so a link to a directory is an entry of its own and is not
        // entered.
        if (S_ISDIR(entry.st.st_mode))
            listTree(root, rel, out);
    }
    closedir(d);
}

// Reads both files whole into memory. Reading through the buffer iterators leaves the stream state
// as the open set it, so comparing good() tells whether just one of the two could be opened.
bool sameContent(const std::string &a, const std::string &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::string l((std::istreambuf_iterator<char>(x)), std::istreambuf_iterator<char>());
    std::string r((std::istreambuf_iterator<char>(y)), std::istreambuf_iterator<char>());
    return x.good() == y.good() && l == r;
}

// The cheap comparison of attributes comes first, and contents are read only when all of them
// agree, which finds a rewrite that kept size and time. The change time is not compared because it
// belongs to the copy: two snapshots of an untouched file differ in it.
bool changed(const std::string &baseDir, const std::string &newDir, const std::string &rel,
             const struct stat &a, const struct stat &b) {
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT) || a.st_mode != b.st_mode ||
        a.st_uid != b.st_uid || a.st_gid != b.st_gid || a.st_size != b.st_size ||
        a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec)
        return true;
    return S_ISREG(a.st_mode) && !sameContent(baseDir + rel, newDir + rel);
}

// Anything that is not a directory, symbolic links included, is reported as a file.
uint8_t objTypeOf(const struct stat &st) {
    return S_ISDIR(st.st_mode) ? SNAPDIFF_OBJ_DIR : SNAPDIFF_OBJ_FILE;
}

// ---- The actions ---------------------------------------------------------------

int connectFiler(plugrec::Control &control, const ControlFile &cf, const uint8_t *in, uint8_t *out) {
    std::string filer = textAt(control, in, 0);
    std::string user = textAt(control, in, 4);
    auto it = cf.filers.find(filer);
    // The filer must be in the control file, while any non-empty user name will do.
    if (it == cf.filers.end() || user.empty())
        return NAS_RC_UNKNOWN;
    // The first connection gets 0x33, the next 0x34. The record has this 16-bit handle at 0 and
    // 32-bit words from 4 up to 24, so it must hold at least 28 bytes.
    piRecPut16(out, 0, nextFilerHandle++);
    piRecPut32(out, 4, it->second.major);
    piRecPut32(out, 8, it->second.minor);
    piRecPut32(out, 12, it->second.micro);
    piRecPut32(out, 16, 1);
    piRecPut32(out, 20, 20);
    piRecPut32(out, 24, it->second.protocol);
    return 0;
}

int cifsShare(plugrec::Control &control, const ControlFile &cf, const uint8_t *in, uint8_t *out) {
    auto it = cf.shares.find(textAt(control, in, CIFSIN_SHARE));
    // The output record arrives with the handle of a buffer of the caller's, and the path goes
    // there, not into the record. The buffer must hold SNAPDIFF_VOLUME_SIZE bytes; a path of that
    // length or more is refused, since its ending zero would not fit.
    char *reply = static_cast<char *>(control.resolve(piRecGet32(out, CIFSOUT_VOLUME)));
    if (it == cf.shares.end() || reply == nullptr || it->second.size() >= SNAPDIFF_VOLUME_SIZE)
        return NAS_RC_UNKNOWN;
    memcpy(reply, it->second.c_str(), it->second.size() + 1);
    return 0;
}

// A new snapshot of the volume's tree: its name, or empty.
std::string takeSnapshot(const std::string &volume, const std::string &tree) {
    std::string snapDir = tree + "/.snapshot";
    // From the second snapshot of a volume on, the directory exists already, which is not an
    // error.
    if (mkdir(snapDir.c_str(), 0755) != 0 && errno != EEXIST)
        return "";
    // The time alone would repeat within a second, and the counter alone would repeat in another
    // process. For volume v1 at time 1700000000 in process 4242 the first name is
    // ZIM_v1_1700000000_4242_1.
    std::string name = "ZIM_" + volume + "_" + std::to_string(time(nullptr)) + "_" +
                       std::to_string(getpid()) + "_" + std::to_string(++snapshotCount);
    if (!copyTree(tree, snapDir + "/" + name, snapDir))
        return "";
    return name;
}

// The newest snapshot of the tree other than base, or empty.
std::string latestSnapshot(const std::string &tree, const std::string &base) {
    std::string snapDir = tree + "/.snapshot";
    DIR *d = opendir(snapDir.c_str());
    if (d == nullptr)
        return "";
    std::string best;
    struct timespec bestTime {};
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        if (name == "." || name == ".." || name == base ||
            stat((snapDir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // The change time decides because copyTree gives each snapshot the modification time of
        // the live tree, which says nothing about when the snapshot was taken. Nanoseconds settle
        // two snapshots of the same second.
        if (best.empty() || st.st_ctim.tv_sec > bestTime.tv_sec ||
            (st.st_ctim.tv_sec == bestTime.tv_sec && st.st_ctim.tv_nsec > bestTime.tv_nsec)) {
            best = name;
            bestTime = st.st_ctim;
        }
    }
    closedir(d);
    return best;
}

const char *changeText(snapChangeType_t change) {
    switch (change) {
    case snapCreate: return "file_creation";
    case snapModify: return "inode_modification";
    case snapDelete: return "file_deletion";
    default: return "other";
    }
}

// The change database between the base and the new snapshot; null when it
// could not be made.
SnapdiffDB *difference(const std::string &volume, const std::string &tree, const std::string &base,
                       const std::string &next, const std::string &mountPoint,
                       const std::string &dbDir, int check7Bit, const std::string &listName) {
    // On success the caller owns the returned database. Both maps are ordered by path, so a
    // directory is added before the objects below it.
    std::string baseDir = tree + "/.snapshot/" + base, newDir = tree + "/.snapshot/" + next;
    std::map<std::string, Entry> before, after;
    listTree(baseDir, "", &before);
    listTree(newDir, "", &after);
    auto *db = new SnapdiffDB(SNAPDIFF_VOLUME_SIZE, SNAPDIFF_RECORD_LEN);
    if (db->SnapdiffDBGetLastError() != 0 ||
        db->SnapdiffDBInit(volume.c_str(), base.c_str(), next.c_str(), mountPoint.c_str(),
                           SNAPDIFF_DEFAULT_BATCH, dbDir.empty() ? nullptr : dbDir.c_str(),
                           0) != 0) {
        delete db;
        return nullptr;
    }
    std::ofstream list;
    // The list goes beside the database, or into the current directory when no database directory
    // is given.
    if (!listName.empty())
        list.open((dbDir.empty() ? std::string(".") : dbDir) + "/" + listName);
    auto add = [&](const std::string &rel, snapChangeType_t change, const struct stat &st) {
        // SnapdiffDBAddEntry is handed a writable, zero-terminated copy of the path, so the key of
        // the map stays untouched.
        std::vector<char> key(rel.begin(), rel.end());
        key.push_back('\0');
        // A list that was not asked for or could not be opened is left out without failing the
        // comparison.
        if (list.is_open())
            list << changeText(change) << ' ' << rel << '\n';
        return db->SnapdiffDBAddEntry(key.data(), change, objTypeOf(st), st.st_mtim.tv_sec, '/', 0,
                                      st.st_ctim.tv_sec, check7Bit) == 0;
    };
    bool ok = true;
    // With /a and /b before and /b and /c after, /c is added as created and /b as modified if it
    // differs; the second loop then adds /a as deleted, with the attributes it had in the base.
    for (const auto &[rel, e] : after) {
        auto was = before.find(rel);
        if (was == before.end())
            ok = add(rel, snapCreate, e.st) && ok;
        else if (changed(baseDir, newDir, rel, was->second.st, e.st))
            ok = add(rel, snapModify, e.st) && ok;
    }
    for (const auto &[rel, e] : before)
        if (after.find(rel) == after.end())
            ok = add(rel, snapDelete, e.st) && ok;
    // One entry that could not be added discards the whole database, so the caller does not get an
    // incomplete difference.
    if (!ok) {
        db->SnapdiffDBClose(1);
        delete db;
        return nullptr;
    }
    return db;
}

// Only SNAPDIFF_PERFORM compares two snapshots; the other two types that lead here just take a new
// one.
int snapshotOrDifference(plugrec::Control &control, const ControlFile &cf, unsigned type,
                         const uint8_t *in, uint8_t *out) {
    std::string volume = textAt(control, in, SDIN_VOLUME);
    auto it = cf.volumes.find(volume);
    char *nameOut = static_cast<char *>(control.resolve(piRecGet32(out, SDOUT_NAME)));
    if (it == cf.volumes.end() || nameOut == nullptr)
        return NAS_RC_UNKNOWN;
    const std::string &tree = it->second;
    std::string base = textAt(control, in, SDIN_BASE_NAME);
    std::string name;
    SnapdiffDB *db = nullptr;
    bool normalIncr = false;
    if (type == SNAPDIFF_PERFORM) {
        struct stat st;
        // Checked before anything is copied, so an unknown base leaves no new snapshot behind.
        if (base.empty() || stat((tree + "/.snapshot/" + base).c_str(), &st) != 0)
            return NAS_RC_UNKNOWN;
        // The request chooses between taking a new snapshot to compare with and using the newest
        // one already there besides the base.
        name = piRecGet32(in, SDIN_CREATE_DIFF) != 0 ? takeSnapshot(volume, tree)
                                                      : latestSnapshot(tree, base);
        if (name.empty())
            return NAS_RC_FAILED;
        // The caller wants no database: the snapshot's name is still answered, and the flag in the
        // output record tells it that no difference was made.
        if (piRecGet32(in, SDIN_NO_DB) != 0) {
            normalIncr = true;
        } else {
            std::string listName =
                piRecGet32(in, SDIN_GEN_LIST) != 0 ? textAt(control, in, SDIN_LIST_NAME) : "";
            db = difference(volume, tree, base, name, textAt(control, in, SDIN_MOUNT_POINT),
                            textAt(control, in, SDIN_DB_PATH),
                            piRecGet32(in, SDIN_FILTER_ASCII) != 0 ? 1 : 0, listName);
            if (db == nullptr)
                return NAS_RC_FAILED;
        }
    } else {
        name = takeSnapshot(volume, tree);
        if (name.empty())
            return NAS_RC_FAILED;
    }
    auto **cell = static_cast<SnapdiffDB **>(control.resolve(piRecGet32(out, SDOUT_DB)));
    // The database has no place to go, so it must be closed and freed here, its last owner being
    // this method.
    if (db != nullptr && cell == nullptr) {
        db->SnapdiffDBClose(1);
        delete db;
        return NAS_RC_UNKNOWN;
    }
    // From here the caller owns the database. The cell is written even when db is null, so it
    // cannot keep a pointer from an earlier action.
    if (cell != nullptr)
        *cell = db;
    snprintf(nameOut, SNAPDIFF_NAME_SIZE, "%s", name.c_str());
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    piRecPut8(out, SDOUT_TYPE, type == SNAPDIFF_PERFORM ? 1 : 0);
    // The 64-bit time is split with its low half first: 0x100000002 is stored as 2 and then 1.
    piRecPut32(out, SDOUT_TIME, static_cast<uint32_t>(now));
    piRecPut32(out, SDOUT_TIME + 4, static_cast<uint32_t>(now >> 32));
    piRecPut32(out, SDOUT_OLDER_AS_BASE, 0);
    piRecPut32(out, SDOUT_NORMAL_INCR, normalIncr ? 1 : 0);
    return 0;
}

} // namespace

// A return of 0 does not prove that the output was filled: without a control file both records
// stay unread and unchanged.
int snapPluginNasAction(plugrec::Control &control, uint8_t *request, uint8_t *result) {
    std::lock_guard<std::mutex> lock(nasMutex);
    ControlFile cf;
    if (!readControl(&cf))
        return 0; // no filer described: nothing to do, as before
    unsigned type = piRecGet32(request, SNAPACT_REQ_TYPE);
    // Request and result carry handles to the actual records. Both must resolve before the type is
    // looked at, so a bad handle and an unknown type give the same code.
    auto *in = static_cast<uint8_t *>(control.resolve(piRecGet32(request, SNAPACT_REQ_INPUT)));
    auto *out = static_cast<uint8_t *>(control.resolve(piRecGet32(result, SNAPACT_RES_OUTPUT)));
    if (in == nullptr || out == nullptr)
        return NAS_RC_UNKNOWN;
    switch (type) {
    case SNAPDIFF_CONNECT:
        return connectFiler(control, cf, in, out);
    case SNAPDIFF_CIFS_MOUNTPOINT:
        return cifsShare(control, cf, in, out);
    case SNAPDIFF_CREATE_BASE:
    case SNAPDIFF_PERFORM:
    case SNAPDIFF_CREATE_NEW_BASE:
        return snapshotOrDifference(control, cf, type, in, out);
    default:
        return NAS_RC_UNKNOWN;
    }
}
