// mount.vudmanaged: the mount helper of the managed file systems.  A file
// opened on a file system that no fanotify group marks raises no events for
// as long as it stays open, and would read a stub's holes as zeros; so the
// file system is mounted detached (fsopen, fsmount), the broker marks it,
// and only then is it attached where users see it (move_mount).
//
//   mount.vudmanaged SOURCE DIRECTORY [-sfnv] [-o OPTIONS] [-t vudmanaged.TYPE]
//
// as mount(8) calls a helper for the type vudmanaged.TYPE (an fstab line
// "/dev/sdb1 /srv/hsmvol1 vudmanaged.ext4 defaults 0 2"); fstype=TYPE in
// the options names the type as well.  SOURCE may be an image file, which
// gets a loop device that goes with the mount.  x-vud.config=/FILE names
// the layer's configuration (default /etc/vuddmapi.conf).  The options of
// mount(8) itself are taken as it takes them, never handed to the file
// system; "remount" changes the flags and options of the mount already at
// DIRECTORY.  iversion and noiversion count only on a remount: a new mount
// made here leaves the change counter to the file system.  Exit codes as
// mount(8)'s: 1 bad usage, 32 the mount failed.
#include "emulation/dmapi/config.h"
#include "emulation/dmapi/wire.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/mount.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUsage = 1;
constexpr int kFailed = 32;

int usage() {
    std::fprintf(stderr, "usage: mount.vudmanaged SOURCE DIRECTORY [-sfnv] [-o OPTIONS] "
                         "[-t vudmanaged.TYPE]\n");
    return kUsage;
}

int fail(const char *what, const std::string &about, int err) {
    std::fprintf(stderr, "mount.vudmanaged: %s: %s: %s\n", about.c_str(), what, strerror(err));
    return kFailed;
}

#ifndef MOUNT_ATTR_NOSYMFOLLOW
#define MOUNT_ATTR_NOSYMFOLLOW 0x00200000
#endif
#ifndef MS_NOSYMFOLLOW
#define MS_NOSYMFOLLOW 256
#endif

struct Options {
    std::string type;
    std::string config;
    unsigned attrs = 0;             // MOUNT_ATTR_*
    bool readOnly = false;
    bool remount = false;
    bool iversion = false;
    std::vector<std::string> fsOptions; // the file system's own, as key or key=value
};

// The atime mode of attrs (MOUNT_ATTR_RELATIME is 0, the kernel's default).
unsigned atimeOf(unsigned attrs) {
    return attrs & MOUNT_ATTR__ATIME;
}

// Splits the option list: mount attributes, the options only mount(8) and
// this helper read, and the rest for the file system.
bool parseOptions(const std::string &list, Options &o) {
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string opt = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (opt.empty())
            continue;
        struct Attr {
            const char *name;
            unsigned set;
        } attrs[] = {{"nosuid", MOUNT_ATTR_NOSUID},   {"nodev", MOUNT_ATTR_NODEV},
                     {"noexec", MOUNT_ATTR_NOEXEC},   {"noatime", MOUNT_ATTR_NOATIME},
                     {"nodiratime", MOUNT_ATTR_NODIRATIME}, {"strictatime", MOUNT_ATTR_STRICTATIME},
                     {"relatime", MOUNT_ATTR_RELATIME}, {"nosymfollow", MOUNT_ATTR_NOSYMFOLLOW}};
        bool known = false;
        for (const Attr &a : attrs)
            if (opt == a.name) {
                o.attrs = (a.set & MOUNT_ATTR__ATIME) || a.set == MOUNT_ATTR_RELATIME
                              ? (o.attrs & ~MOUNT_ATTR__ATIME) | a.set
                              : o.attrs | a.set;
                known = true;
            }
        if (known)
            continue;
        // The negations clear what they name, as mount(8) clears its flag:
        // the atime mode falls back to the kernel's default, relatime.
        if (opt == "atime") {
            if (atimeOf(o.attrs) == MOUNT_ATTR_NOATIME)
                o.attrs &= ~MOUNT_ATTR__ATIME;
        } else if (opt == "nostrictatime") {
            if (atimeOf(o.attrs) == MOUNT_ATTR_STRICTATIME)
                o.attrs &= ~MOUNT_ATTR__ATIME;
        } else if (opt == "norelatime") {
            // relatime is the default all the same
        } else if (opt == "diratime") {
            o.attrs &= ~MOUNT_ATTR_NODIRATIME;
        } else if (opt == "iversion") {
            o.iversion = true;
        } else if (opt == "noiversion") {
            o.iversion = false;
        } else if (opt == "remount") {
            o.remount = true;
        } else if (opt == "ro") {
            o.readOnly = true;
        } else if (opt == "rw") {
            o.readOnly = false;
        } else if (opt.rfind("fstype=", 0) == 0) {
            o.type = opt.substr(7);
        } else if (opt.rfind("x-vud.config=", 0) == 0) {
            o.config = opt.substr(13);
            if (o.config.empty() || o.config[0] != '/')
                return false;
        } else if (opt == "defaults" || opt == "auto" || opt == "noauto" || opt == "user" ||
                   opt == "nouser" || opt == "users" || opt == "owner" || opt == "group" ||
                   opt == "nofail" || opt == "_netdev" ||
                   opt == "loop" || opt == "suid" || opt == "dev" || opt == "exec" ||
                   opt.rfind("x-", 0) == 0 || opt.rfind("comment=", 0) == 0) {
            // mount(8)'s own, or asks for nothing
        } else {
            o.fsOptions.push_back(opt);
        }
    }
    return true;
}

// A loop device for an image file, cleared when its last user (the mount)
// goes: *held keeps it until the file system has it open.  The device
// path, or empty with errno.
std::string loopDevice(const std::string &image, bool readOnly, int *held) {
    int file = open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (file < 0)
        return "";
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        int e = errno;
        close(file);
        errno = e;
        return "";
    }
    std::string dev;
    // An image already on a loop device is mounted from that one: two
    // devices of one image would be two file systems writing one disk.
    char real[PATH_MAX];
    if (realpath(image.c_str(), real)) {
        for (int n = 0; n < 256 && dev.empty(); n++) {
            std::string b = "/sys/block/loop" + std::to_string(n) + "/loop/backing_file";
            FILE *f = std::fopen(b.c_str(), "r");
            if (!f)
                continue;
            char line[PATH_MAX + 2] = {};
            if (std::fgets(line, sizeof line, f)) {
                line[strcspn(line, "\n")] = 0;
                if (std::strcmp(line, real) == 0) {
                    dev = "/dev/loop" + std::to_string(n);
                    *held = open(dev.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
                }
            }
            std::fclose(f);
        }
    }
    for (int attempt = 0; attempt < 16 && dev.empty(); attempt++) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        std::string path = "/dev/loop" + std::to_string(n);
        int lfd = open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (lfd < 0)
            continue;
        struct loop_config lc {};
        lc.fd = static_cast<unsigned>(file);
        lc.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        std::strncpy(reinterpret_cast<char *>(lc.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        if (ioctl(lfd, LOOP_CONFIGURE, &lc) == 0) {
            dev = path;
            *held = lfd;
        } else {
            close(lfd); // taken by another meanwhile: EBUSY, the next one
        }
    }
    int e = errno;
    close(ctl);
    close(file);
    errno = dev.empty() ? (e ? e : EBUSY) : 0;
    return dev;
}

// The connection to the broker: both requests go over one, so that the
// broker knows when the helper has gone.  The socket, or -1 with errno.
int connectBroker(const std::string &socket) {
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    if (s < 0)
        return -1;
    if (socket.size() >= sizeof a.sun_path) {
        close(s);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, socket.c_str(), socket.size() + 1);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// One request to the broker; 0, or the errno of the answer or the transport.
int ask(int s, uint32_t op, dmemu::Writer &body) {
    std::vector<uint8_t> &b = body.data();
    std::vector<uint8_t> msg(dmemu::kRequestHeader + b.size());
    uint32_t h[3] = {dmemu::kRequestMagic, op, static_cast<uint32_t>(b.size())};
    std::memcpy(msg.data(), h, sizeof h);
    std::memcpy(msg.data() + dmemu::kRequestHeader, b.data(), b.size());
    int rc = 0;
    if (send(s, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
        rc = errno;
    } else {
        uint8_t reply[dmemu::kReplyHeader + 256];
        ssize_t n;
        do
            n = recv(s, reply, sizeof reply, 0);
        while (n < 0 && errno == EINTR);
        uint32_t r[4] = {0, 0, 0, 0};
        if (n >= static_cast<ssize_t>(dmemu::kReplyHeader))
            std::memcpy(r, reply, sizeof r);
        if (n < static_cast<ssize_t>(dmemu::kReplyHeader) || r[0] != dmemu::kReplyMagic)
            rc = n < 0 ? errno : EPROTO;
        else if (static_cast<int32_t>(r[1]) != 0)
            rc = r[2] ? static_cast<int>(r[2]) : EIO;
    }
    return rc;
}

// The errors the file system's context gives, shown as they come.
void showContextErrors(int fsfd) {
    char m[512];
    ssize_t n;
    while ((n = read(fsfd, m, sizeof m - 1)) > 0) {
        m[n] = 0;
        std::fprintf(stderr, "mount.vudmanaged: %s\n", m);
    }
}

// A remount, as mount(8) does it: the mount's flags and the file system's
// options given anew to the mount already there (its marks stay).
int remount(const std::string &target, const Options &o) {
    unsigned long flags = MS_REMOUNT;
    if (o.readOnly)
        flags |= MS_RDONLY;
    struct Flag {
        unsigned attr;
        unsigned long flag;
    } map[] = {{MOUNT_ATTR_NOSUID, MS_NOSUID},
               {MOUNT_ATTR_NODEV, MS_NODEV},
               {MOUNT_ATTR_NOEXEC, MS_NOEXEC},
               {MOUNT_ATTR_NODIRATIME, MS_NODIRATIME},
               {MOUNT_ATTR_NOSYMFOLLOW, MS_NOSYMFOLLOW}};
    for (const Flag &f : map)
        if (o.attrs & f.attr)
            flags |= f.flag;
    unsigned atime = atimeOf(o.attrs);
    flags |= atime == MOUNT_ATTR_NOATIME       ? MS_NOATIME
             : atime == MOUNT_ATTR_STRICTATIME ? MS_STRICTATIME
                                               : MS_RELATIME;
    if (o.iversion)
        flags |= MS_I_VERSION;
    std::string data;
    for (const std::string &opt : o.fsOptions)
        data += (data.empty() ? "" : ",") + opt;
    if (mount(nullptr, target.c_str(), nullptr, flags, data.empty() ? nullptr : data.c_str()) != 0)
        return fail("cannot be remounted", target, errno);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argv[1][0] == '-' || argv[2][0] != '/')
        return usage();
    std::string source = argv[1], target = argv[2];
    Options o;
    std::string typeArg;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "-o" || a == "-t") && i + 1 < argc) {
            if (a == "-t")
                typeArg = argv[++i];
            else if (!parseOptions(argv[++i], o))
                return usage();
        } else if (a == "-s" || a == "-f" || a == "-n" || a == "-v" || a == "-r" || a == "-w") {
            if (a == "-r")
                o.readOnly = true;
            // sloppy, fake, no mtab, verbose: nothing to do
        } else {
            return usage();
        }
    }
    if (typeArg.rfind("vudmanaged.", 0) == 0)
        o.type = typeArg.substr(11);
    else if (!typeArg.empty() && typeArg != "vudmanaged")
        return usage();
    if (o.type.empty()) {
        std::fprintf(stderr, "mount.vudmanaged: %s: no file system type (vudmanaged.TYPE or fstype=TYPE)\n",
                     target.c_str());
        return kUsage;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "mount.vudmanaged: must run as root\n");
        return kFailed;
    }
    if (!o.config.empty())
        dmemu::setConfigPath(o.config);
    dmemu::LayerConfig cfg;
    int bad = 0;
    if (dmemu::readConfig(cfg, &bad) != 0 || !cfg.found) {
        std::fprintf(stderr, "mount.vudmanaged: %s: %s\n", cfg.path.c_str(),
                     bad ? ("line " + std::to_string(bad) + ": not understood").c_str()
                         : "cannot read the configuration");
        return kFailed;
    }

    bool managed = false;
    for (const dmemu::FsConfig &f : cfg.managed)
        managed = managed || f.mount == target;
    if (!managed) {
        std::fprintf(stderr, "mount.vudmanaged: %s: not a managed file system of %s\n", target.c_str(),
                     cfg.path.c_str());
        return kFailed;
    }

    if (o.remount)
        return remount(target, o);

    struct stat st;
    int loopHeld = -1;
    if (stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::string dev = loopDevice(source, o.readOnly, &loopHeld);
        if (dev.empty())
            return fail("no loop device", source, errno);
        source = dev;
    }
    int fsfd = static_cast<int>(syscall(SYS_fsopen, o.type.c_str(), FSOPEN_CLOEXEC));
    if (fsfd < 0)
        return fail("unknown file system type", o.type, errno);
    auto config = [&](unsigned cmd, const char *key, const char *value) {
        return syscall(SYS_fsconfig, fsfd, cmd, key, value, 0) == 0;
    };
    bool ok = config(FSCONFIG_SET_STRING, "source", source.c_str());
    if (ok && o.readOnly)
        ok = config(FSCONFIG_SET_FLAG, "ro", nullptr);
    for (size_t i = 0; ok && i < o.fsOptions.size(); i++) {
        const std::string &opt = o.fsOptions[i];
        size_t eq = opt.find('=');
        ok = eq == std::string::npos
                 ? config(FSCONFIG_SET_FLAG, opt.c_str(), nullptr)
                 : config(FSCONFIG_SET_STRING, opt.substr(0, eq).c_str(), opt.c_str() + eq + 1);
    }
    if (ok)
        ok = config(FSCONFIG_CMD_CREATE, nullptr, nullptr);
    if (!ok) {
        int e = errno;
        showContextErrors(fsfd);
        return fail("cannot be mounted", source, e);
    }
    unsigned attrs = o.attrs | (o.readOnly ? MOUNT_ATTR_RDONLY : 0);
    int mfd = static_cast<int>(syscall(SYS_fsmount, fsfd, FSMOUNT_CLOEXEC, attrs));
    if (mfd < 0) {
        int e = errno;
        showContextErrors(fsfd);
        return fail("cannot be mounted", source, e);
    }
    close(fsfd);
    if (loopHeld >= 0)
        close(loopHeld); // the mount holds the device now
    // The broker marks it through a plain descriptor of its root: nothing
    // but this process can reach the detached mount yet.
    int root = openat(mfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return fail("cannot open the new mount", source, errno);
    int broker = connectBroker(cfg.socket);
    if (broker < 0)
        return fail("no broker answers, not mounted", target + " (" + cfg.socket + ")", errno);
    dmemu::Writer mark;
    mark.str(target);
    mark.i32(root);
    if (int e = ask(broker, dmemu::OP_MOUNT_MARK, mark))
        return fail("the broker did not mark it, not mounted", target + " (" + cfg.socket + ")", e);
    close(root);
    if (syscall(SYS_move_mount, mfd, "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return fail("cannot be attached", target, errno);
    close(mfd);
    dmemu::Writer attached;
    attached.str(target);
    if (int e = ask(broker, dmemu::OP_MOUNT_ATTACHED, attached)) {
        // Marked but not managed: its accesses would be refused; taken away.
        umount2(target.c_str(), MNT_DETACH);
        return fail("the broker does not manage it, unmounted again", target, e);
    }
    close(broker);
    return 0;
}
