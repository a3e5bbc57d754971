// The snapshot plug-in stand-in: records every entry call and answers as
// the test's hook says, or by its own behaviour (snapshot_plugin.h).
#include "emulation/plugins/snapshot/snapshot_plugin.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emulation/plugins/plugin_recorder.h"
#include "platform/plugin_table.h"
#include "snapshot/snap_records.h"
#include "taskstatus/snap_volume_list.h"

namespace {
plugrec::Control control;

// The stand-in's own state: the volume of each handle and whether its
// watch has ended.
std::mutex stateMutex;
// Signalled by endWatch and awaited in zimSnapshotStatusCallback, always together with stateMutex.
std::condition_variable stateChanged;
struct Snap {
    std::string volume;
    std::string frozen; // the frozen copy, when one was made
    bool over = false;
};
// Entries stay after their snapshot has ended, so an old handle is still known and a late status
// call on it returns at once.
std::map<uint32_t, Snap> snaps;
uint32_t nextHandle = 0x5A01;

void removeTree(const std::string &path);

// Runs the test's hook first and the entry's own behaviour when there is no hook or the hook
// answers SNAPPI_DEFAULT; a null own then means 0. The hook gets args itself, so a change it makes
// is seen by own and by the recorded copy. Pointers in args are recorded as pointers, not what
// they point to.
int16_t call(const char *entry, snapPluginCall &args, uint8_t *out, size_t outSize,
             int (*own)(snapPluginCall &)) {
    int rc = SNAPPI_DEFAULT;
    plugrec::Hook hook;
    {
        // The lock is given up before the hook or own runs. Held any longer, a status call waiting
        // in own would block the zimEndSnapshot that is meant to wake it.
        std::lock_guard<std::mutex> lock(control.mutex);
        hook = control.hook;
    }
    if (hook)
        rc = hook(entry, reinterpret_cast<uint8_t *>(&args), out, nullptr);
    if (rc == SNAPPI_DEFAULT)
        rc = own != nullptr ? own(args) : 0;
    // A call is listed when it finishes, not when it starts: a status call still waiting is not
    // yet among the recorded calls.
    plugrec::Call record{entry,
                         std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&args),
                                              reinterpret_cast<uint8_t *>(&args) + sizeof args),
                         {}};
    if (out != nullptr && outSize != 0)
        record.out.assign(out, out + outSize);
    std::lock_guard<std::mutex> lock(control.mutex);
    control.calls.push_back(std::move(record));
    return static_cast<int16_t>(rc);
}

// Shared by end, cancel and terminate, which may follow one another for the same handle: the
// second finds frozen empty and removes nothing.
void endWatch(uint32_t handle) {
    std::lock_guard<std::mutex> lock(stateMutex);
    auto it = snaps.find(handle);
    if (it != snaps.end()) {
        it->second.over = true;
        // Done under stateMutex, which zimStartSnapshot holds while cloning, so a copy cannot be
        // removed while it is being made.
        removeTree(it->second.frozen);
        it->second.frozen.clear();
    }
    // Waiters for all handles share this one condition, so all are woken and each checks its own
    // handle.
    stateChanged.notify_all();
}

// A copy of the tree at from as it is now, at to, every file a reflink
// clone of its original (the file system shares the blocks until one side
// is written).  The directory of frozen copies itself is left out.
bool cloneTree(const std::string &from, const std::string &to, const std::string &skip) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0 || mkdir(to.c_str(), st.st_mode & 07777) != 0)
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
        // Keeps the walk out of the place it is writing to, which lies inside the tree being
        // cloned.
        if (src == skip || lstat(src.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The recursive call comes first so that the siblings are still cloned after a
            // failure.
            ok = cloneTree(src, dst, skip) && ok;
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
            if (n >= 0) {
                target[n] = '\0';
                ok = symlink(target, dst.c_str()) == 0 && ok;
            }
        } else if (S_ISREG(st.st_mode)) {
            int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
            int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
            // There is no fall-back to copying bytes here: on a file system without reflinks the
            // first regular file makes the clone fail, and zimStartSnapshot answers 14.
            ok = in >= 0 && out >= 0 && ioctl(out, FICLONE, in) == 0 && ok;
            if (in >= 0)
                close(in);
            if (out >= 0)
                close(out);
        }
    }
    closedir(d);
    return ok;
}

// A non-zero result ends the nftw walk, so removal stops at the first object that cannot be
// deleted.
int removeOne(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// FTW_DEPTH visits the contents before their directory, which remove can delete only when empty.
// FTW_PHYS treats a link as an object of its own, so nothing outside the tree is reached through
// it. An empty path stands for no copy made.
void removeTree(const std::string &path) {
    if (!path.empty())
        nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

// The field must have SNAP_NAME_SIZE bytes. Longer text is cut to leave room for the ending zero,
// and bytes after the zero keep their old contents.
void putName(char *field, const std::string &text) {
    size_t n = text.size() < SNAP_NAME_SIZE - 1 ? text.size() : SNAP_NAME_SIZE - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}
} // namespace

extern "C" {

plugrec::Control *vudSnapshotPluginControl() {
    return &control;
}

int piQueryApp(void *input, unsigned char *output) {
    plugrec::answerQuery(control, input, output, "PiSnapshot", 9, "snapshot plug-in (recording)");
    uint32_t words[PI_SPECIFIC_WORDS] = {1, 3, 4, 0x2001, 0};
    // The variable replaces the words from the front as a comma-separated list, and words it does
    // not reach keep their defaults: "2,0x10" gives 2, 16, 4, 0x2001, 0.
    if (const char *given = getenv("VUD_SNAPSHOT_PI_CRITERIA")) {
        char *at = const_cast<char *>(given);
        for (unsigned i = 0; i < PI_SPECIFIC_WORDS && *at != '\0'; ++i) {
            words[i] = static_cast<uint32_t>(strtoul(at, &at, 0));
            if (*at == ',')
                ++at;
        }
    }
    // The extra words follow directly after the fixed record, and the record states their offset
    // from its own start. The caller's buffer must therefore have room for both.
    uint32_t offset = PIQ_RECORD_SIZE;
    memcpy(output + PIQ_SPECIFIC, &offset, 4);
    memcpy(output + PIQ_RECORD_SIZE, words, sizeof words);
    return 0;
}

// With no own behaviour the answer is 0 and the output is left unchanged unless a hook fills it.
int16_t piSnapshotInit(uint8_t *in, uint8_t *out) {
    snapPluginCall args{};
    args.data = in;
    args.data2 = out;
    return call("init", args, out, SNAPINIT_OUT_SIZE, nullptr);
}

// Leaves no record and ends no watch: a status call still waiting goes on waiting.
int piTerminate() {
    return 0;
}

int16_t zimInitializeSnapshot(zimSnapVolumeList_t *volume, uint8_t *options, uint32_t phase,
                              uint32_t *snapHandle, uint32_t setHandle) {
    snapPluginCall args{};
    args.phase = phase;
    args.setHandle = setHandle;
    args.volume = volume;
    args.options = options;
    args.data = snapHandle;
    // call takes a plain function pointer, so the lambda can capture nothing and all it needs has
    // to travel in args.
    return call("initialize", args, nullptr, 0, [](snapPluginCall &a) {
        std::lock_guard<std::mutex> lock(stateMutex);
        uint32_t *out = static_cast<uint32_t *>(a.data);
        if (a.phase == 2 && *out != 0)
            return 0; // the second pass keeps the first pass's handle
        // Handles count up from 0x5A01, which leaves 0 free to mean that none was given yet. A
        // phase 2 call that brings 0 gets a new handle like a first call.
        uint32_t handle = nextHandle++;
        // A missing volume is kept as an empty name; zimStartSnapshot then copies nothing and
        // answers with a name only.
        snaps[handle].volume = a.volume && a.volume->srcVolume ? a.volume->srcVolume : "";
        *out = handle;
        return 0;
    });
}

int16_t zimInitializeSnapshotSet(char *text, uint8_t *options, uint32_t phase,
                                 uint32_t *setHandle) {
    snapPluginCall args{};
    args.phase = phase;
    args.options = options;
    args.data = text;
    args.data2 = setHandle;
    // Each set gets the same handle, and nothing is stored for it, so sets can be told apart only
    // by a hook that answers differently.
    return call("initializeSet", args, nullptr, 0, [](snapPluginCall &a) {
        *static_cast<uint32_t *>(a.data2) = 0x5E01;
        return 0;
    });
}

int16_t zimPreStartSnapshot(uint32_t handle, zimSnapshotData_t *data) {
    snapPluginCall args{};
    args.handle = handle;
    args.data = data;
    return call("preStart", args, nullptr, 0, nullptr);
}

int16_t zimStartSnapshot(uint32_t handle, zimSnapshotData_t *record) {
    snapPluginCall args{};
    args.handle = handle;
    args.data = record;
    return call("start", args, reinterpret_cast<uint8_t *>(record), sizeof *record,
                [](snapPluginCall &a) {
                    auto *r = static_cast<zimSnapshotData_t *>(a.data);
                    // Held during the whole clone: an end or cancel for this handle waits until
                    // the copy is complete and registered, and then finds it to remove.
                    std::lock_guard<std::mutex> lock(stateMutex);
                    auto it = snaps.find(a.handle);
                    if (it == snaps.end())
                        return 2;
                    struct stat st;
                    std::string volume = it->second.volume;
                    const char *filerRoot = getenv("VUD_SNAPSHOT_PI_FILER_ROOT");
                    // Only a plain name counts as a filer volume: with the root /exports, vol1
                    // becomes /exports/vol1, while /data contains a slash and is tried as a local
                    // directory below.
                    std::string exported = filerRoot != nullptr && !volume.empty() &&
                                                   volume.find('/') == std::string::npos
                                               ? std::string(filerRoot) + "/" + volume
                                               : std::string();
                    if (!exported.empty() && stat(exported.c_str(), &st) == 0 &&
                        S_ISDIR(st.st_mode)) {
                        // A filer volume: its snapshot appears, by name, in
                        // the ".snapshot" directory of the volume.
                        std::string dir = exported + "/.snapshot";
                        // The handle is written in decimal, so 0x5A01 gives zimsnap.23041.
                        std::string name = "zimsnap." + std::to_string(a.handle);
                        std::string frozen = dir + "/" + name;
                        if ((mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ||
                            !cloneTree(exported, frozen, dir)) {
                            // A partial copy is removed at once, because frozen is not set yet and
                            // endWatch would not find it later.
                            removeTree(frozen);
                            return 14;
                        }
                        it->second.frozen = frozen;
                        putName(r->virtualVolume, name);
                    } else if (!volume.empty() && stat(volume.c_str(), &st) == 0 &&
                               S_ISDIR(st.st_mode)) {
                        // A real volume here: its frozen copy is the view.
                        std::string frozen = volume + "/.zimsnap." + std::to_string(a.handle);
                        // The copy is made inside the volume itself, so its own path is passed as
                        // the one to skip.
                        if (!cloneTree(volume, frozen, frozen)) {
                            removeTree(frozen);
                            return 14;
                        }
                        it->second.frozen = frozen;
                        // The full path is answered here, whereas a filer volume gets just the
                        // snapshot's name.
                        putName(r->virtualVolume, frozen);
                    } else {
                        // No directory was found, so nothing is copied, frozen stays empty and the
                        // answer is a path that need not exist.
                        putName(r->virtualVolume, volume + "/.snapshot");
                    }
                    putName(r->name1, "n1");
                    putName(r->name2, "n2");
                    putName(r->name3, "n3");
                    return 0;
                });
}

int16_t zimSnapshotStatusCallback(uint32_t handle, snapStatusRecord_t *status) {
    snapPluginCall args{};
    args.handle = handle;
    args.data = status;
    return call("status", args, reinterpret_cast<uint8_t *>(status), sizeof *status,
                [](snapPluginCall &a) {
                    std::unique_lock<std::mutex> lock(stateMutex);
                    // Blocks the calling thread until end, cancel or terminate is called for this
                    // handle; an unknown or already ended handle returns at once. The handle is
                    // looked up again at each wake-up, since the map may have changed while the
                    // lock was released.
                    stateChanged.wait(lock, [&] {
                        auto it = snaps.find(a.handle);
                        return it == snaps.end() || it->second.over;
                    });
                    static_cast<snapStatusRecord_t *>(a.data)->status = 1;
                    return 0;
                });
}

int16_t zimPostStartSnapshot(uint32_t handle, zimSnapshotData_t *data) {
    snapPluginCall args{};
    args.handle = handle;
    args.data = data;
    return call("postStart", args, nullptr, 0, nullptr);
}

int16_t zimSnapshotAction(uint32_t handle, uint8_t *request, uint8_t *result) {
    snapPluginCall args{};
    args.handle = handle;
    args.data = request;
    args.data2 = result;
    // The action type is copied into phase so that a hook or a test can read it from the recorded
    // arguments without following the request pointer.
    uint32_t type;
    memcpy(&type, request + SNAPACT_REQ_TYPE, 4);
    args.phase = type;
    // Runs without stateMutex, so a long copy or comparison does not hold up the snapshot entries.
    return call("action", args, nullptr, 0, [](snapPluginCall &a) {
        return snapPluginNasAction(control, static_cast<uint8_t *>(a.data),
                                   static_cast<uint8_t *>(a.data2));
    });
}

// The failure flag is only recorded; the frozen copy is removed and the watch ended whether the
// operation succeeded or not.
int16_t zimEndSnapshot(uint32_t handle, int32_t operationFailed) {
    snapPluginCall args{};
    args.handle = handle;
    args.phase = static_cast<uint32_t>(operationFailed);
    return call("end", args, nullptr, 0, [](snapPluginCall &a) {
        endWatch(a.handle);
        return 0;
    });
}

// The snapshot type is recorded but does not change what happens, which is the same as in
// zimEndSnapshot.
int16_t zimCancelSnapshot(uint32_t handle, uint32_t snapshotType) {
    snapPluginCall args{};
    args.handle = handle;
    args.phase = snapshotType;
    return call("cancel", args, nullptr, 0, [](snapPluginCall &a) {
        endWatch(a.handle);
        return 0;
    });
}

// Works without a preceding end or cancel, and wakes a status call that is still waiting.
int16_t zimTerminateSnapshot(uint32_t handle) {
    snapPluginCall args{};
    args.handle = handle;
    return call("terminate", args, nullptr, 0, [](snapPluginCall &a) {
        endWatch(a.handle);
        return 0;
    });
}

// Answers 0 and leaves info untouched unless a hook fills it, so a test of error texts must
// install one.
int16_t zimSnapshotGetErrorInfo(uint32_t handle, zimSnapshotErrorInfo_t *info) {
    snapPluginCall args{};
    args.handle = handle;
    args.data = info;
    return call("errorInfo", args, nullptr, 0, nullptr);
}

// Does not pass through call, so it is neither recorded nor open to a hook.
int16_t zimOBFGetInfo(uint32_t, void *) {
    return 0;
}

} // extern "C"
