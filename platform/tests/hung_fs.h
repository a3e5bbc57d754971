// A file system that hangs on demand, for tests of calls that must not wait
// for ever: a small server of the kernel's user-space file-system protocol,
// spoken directly on /dev/fuse and mounted in the calling process's (private)
// mount namespace.
//
// The root directory holds every name the tests ask for.  A lookup of a name
// that begins with "hang" is held unanswered, so a stat of such a path blocks
// inside the kernel, as on a remote file system whose server is gone, until
// the test answers it with release().  Other names are regular files whose
// inode number and size the test chooses with addFile().
//
// The server runs in a process of its own that dies with the test process: a
// request the kernel has handed to the server cannot be interrupted, so a
// server inside the test process could never let a crashed test end.  When
// the server goes, the kernel fails every request still held.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class HungFs {
public:
    // Mounts the file system on dir (which must exist); false with a reason
    // when this machine cannot (no /dev/fuse, no right to mount).
    bool mountOn(const std::string &dir, std::string *reason) {
        int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd == -1) {
            *reason = std::string("cannot open /dev/fuse: ") + strerror(errno);
            return false;
        }
        std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        if (mount("vudhungfs", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            *reason = std::string("cannot mount a fuse file system: ") + strerror(errno);
            close(fd);
            return false;
        }
        int control[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
            *reason = std::string("no socket pair: ") + strerror(errno);
            close(fd);
            return false;
        }
        pid_t parent = getpid();
        server_ = fork();
        if (server_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            // Hold nothing of the test's but the two descriptors served.
            for (int other = 3; other < 1024; ++other)
                if (other != fd && other != control[1])
                    close(other);
            Server s;
            s.fuse = fd;
            s.control = control[1];
            s.run();
            _exit(0);
        }
        close(fd);
        close(control[1]);
        if (server_ == -1) {
            close(control[0]);
            *reason = "cannot start the file-system server";
            return false;
        }
        control_ = control[0];
        dir_ = dir;
        return true;
    }

    // Stops the server, which fails every held request, and unmounts.
    ~HungFs() {
        if (control_ == -1)
            return;
        close(control_);
        int status;
        waitpid(server_, &status, 0);
        umount2(dir_.c_str(), MNT_DETACH);
    }

    // A regular file in the root directory.
    void addFile(const std::string &name, uint64_t ino, uint64_t size) {
        ask("add " + name + " " + std::to_string(ino) + " " + std::to_string(size));
    }

    // Waits until count lookups of name are held; false after ms milliseconds.
    bool waitHeld(const std::string &name, unsigned count, unsigned ms) {
        for (unsigned waited = 0;; waited += 10) {
            if (std::stoul(ask("held " + name)) >= count)
                return true;
            if (waited >= ms)
                return false;
            usleep(10000);
        }
    }

    // Answers the held lookups of name: a regular file with the given inode
    // number and size, or the error when error is not 0.
    void release(const std::string &name, uint64_t ino, uint64_t size, int error = 0) {
        ask("release " + name + " " + std::to_string(ino) + " " + std::to_string(size) + " " +
            std::to_string(error));
    }

private:
    // One command line to the server, one answer line back.
    std::string ask(const std::string &command) {
        std::string line = command + "\n";
        if (write(control_, line.data(), line.size()) != (ssize_t)line.size())
            return "0";
        std::string answer;
        char c;
        while (read(control_, &c, 1) == 1 && c != '\n')
            answer += c;
        return answer.empty() ? "0" : answer;
    }

    struct Server {
        struct File {
            uint64_t ino;
            uint64_t size;
        };

        int fuse = -1;
        int control = -1;
        std::map<std::string, File> files;
        std::map<uint64_t, std::string> held; // request id -> name
        std::map<std::string, uint64_t> nodes;
        std::map<uint64_t, std::string> names;
        std::string pending; // control text not yet complete

        void run() {
            std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 128 * 1024);
            for (;;) {
                pollfd p[2] = {{fuse, POLLIN, 0}, {control, POLLIN, 0}};
                if (poll(p, 2, -1) < 0)
                    continue;
                if (p[1].revents != 0 && !command())
                    return;
                if (p[0].revents != 0 && !request(buffer))
                    return;
            }
        }

        // Reads and answers the commands that arrived; false when the test
        // has gone.
        bool command() {
            char chunk[512];
            ssize_t n = read(control, chunk, sizeof(chunk));
            if (n <= 0)
                return false;
            pending.append(chunk, (size_t)n);
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                char word[16] = {}, name[256] = {};
                unsigned long long ino = 0, size = 0;
                int error = 0;
                sscanf(line.c_str(), "%15s %255s %llu %llu %d", word, name, &ino, &size, &error);
                std::string answer = "ok";
                if (strcmp(word, "add") == 0) {
                    files[name] = {ino, size};
                } else if (strcmp(word, "held") == 0) {
                    unsigned count = 0;
                    for (auto &h : held)
                        count += h.second == name ? 1 : 0;
                    answer = std::to_string(count);
                } else if (strcmp(word, "release") == 0) {
                    if (error == 0)
                        files[name] = {ino, size};
                    for (auto it = held.begin(); it != held.end();) {
                        if (it->second != name) {
                            ++it;
                            continue;
                        }
                        if (error != 0)
                            reply(it->first, error, nullptr, 0);
                        else
                            replyEntry(it->first, name);
                        it = held.erase(it);
                    }
                }
                answer += "\n";
                if (write(control, answer.data(), answer.size()) < 0)
                    return false;
            }
            return true;
        }

        void reply(uint64_t unique, int error, const void *data, size_t size) {
            std::vector<char> out(sizeof(fuse_out_header) + size);
            fuse_out_header h{};
            h.len = (uint32_t)out.size();
            h.error = -error;
            h.unique = unique;
            memcpy(out.data(), &h, sizeof(h));
            if (size > 0)
                memcpy(out.data() + sizeof(h), data, size);
            ssize_t n = write(fuse, out.data(), out.size());
            (void)n;
        }

        static void fileAttr(fuse_attr &a, const File &f) {
            memset(&a, 0, sizeof(a));
            a.ino = f.ino;
            a.size = f.size;
            a.mode = S_IFREG | 0644;
            a.nlink = 1;
            a.blksize = 4096;
        }

        // Node ids: 1 the root, 2 and up the files in the order they were named.
        uint64_t nodeOf(const std::string &name) {
            auto it = nodes.find(name);
            if (it != nodes.end())
                return it->second;
            uint64_t id = nodes.size() + 2;
            nodes[name] = id;
            names[id] = name;
            return id;
        }

        void replyEntry(uint64_t unique, const std::string &name) {
            fuse_entry_out e{};
            e.nodeid = nodeOf(name);
            fileAttr(e.attr, files[name]);
            reply(unique, 0, &e, sizeof(e));
        }

        // Answers (or holds) one request of the kernel; false when the
        // connection is gone.
        bool request(std::vector<char> &buffer) {
            ssize_t n = read(fuse, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN))
                return true;
            if (n < (ssize_t)sizeof(fuse_in_header))
                return false;
            fuse_in_header in;
            memcpy(&in, buffer.data(), sizeof(in));
            const char *arg = buffer.data() + sizeof(in);
            switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_write = 4096;
                out.time_gran = 1;
                out.max_pages = 1;
                // Lookups in one directory must not wait for each other.
                out.flags = FUSE_PARALLEL_DIROPS;
                reply(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_LOOKUP: {
                std::string name(arg);
                if (in.nodeid == 1 && name.rfind("hang", 0) == 0)
                    held[in.unique] = name;
                else if (in.nodeid == 1 && files.count(name) != 0)
                    replyEntry(in.unique, name);
                else
                    reply(in.unique, ENOENT, nullptr, 0);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                if (in.nodeid == 1) {
                    out.attr.ino = 1;
                    out.attr.mode = S_IFDIR | 0755;
                    out.attr.nlink = 2;
                    out.attr.blksize = 4096;
                } else {
                    fileAttr(out.attr, files[names[in.nodeid]]);
                }
                reply(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.blocks = 1000;
                out.st.bfree = 400;
                out.st.bavail = 300;
                out.st.bsize = 4096;
                out.st.frsize = 4096;
                out.st.namelen = 255;
                reply(in.unique, 0, &out, sizeof(out));
                break;
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break; // no answer
            default:
                reply(in.unique, ENOSYS, nullptr, 0);
                break;
            }
            return true;
        }
    };

    pid_t server_ = -1;
    int control_ = -1;
    std::string dir_;
};
