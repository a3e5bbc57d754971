// The cost of the DMAPI layer on real accesses: the added latency of a read
// of a resident file on a managed file system (its pre-content event is
// answered by the broker with no DMAPI event) against the same read on an
// unmanaged one, and the events per second the broker delivers to a
// handler and gets answered.  Needs root and loop devices: the two ext4
// images are mounted in a private mount namespace of a helper process.
#include "emulation/dmapi/dmapi.h"
#include "emulation/dmapi/dmemu.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct Setup {
    bool ok = false;
    std::string why;
    std::string base;
    pid_t helper = -1;
    std::string managed, unmanaged; // the two mounts as seen from here
};

void sh(const std::string &cmd, bool *ok) {
    if (*ok && std::system(cmd.c_str()) != 0)
        *ok = false;
}

// The helper: a private mount namespace with both images mounted and the
// broker started there; it waits until told to go.
Setup &setup() {
    static Setup s;
    static bool done = false;
    if (done)
        return s;
    done = true;
    if (geteuid() != 0) {
        s.why = "needs root";
        return s;
    }
    char tmpl[] = "/tmp/dmapi-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        s.why = "no temporary directory";
        return s;
    }
    s.base = tmpl;
    std::string conf = s.base + "/dmapi.conf";
    int ready[2];
    if (pipe(ready) != 0) {
        s.why = "no pipe";
        return s;
    }
    setenv("VUD_DMAPI_CONFIG", conf.c_str(), 1);
    const char *broker = std::getenv("VUD_DMAPI_BROKER");
    if (broker == nullptr)
        setenv("VUD_DMAPI_BROKER", VUD_BUILD_DIR "/emulation/dmapi/broker/vuddmapid", 1);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        for (const char *m : {"managed", "plain"}) {
            std::string img = s.base + "/" + m + ".img", dir = s.base + "/" + m;
            sh("mkdir -p '" + dir + "' && truncate -s 128M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" +
                   img + "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + dir + "'",
               &ok);
        }
        FILE *f = std::fopen(conf.c_str(), "w");
        if (f) {
            std::fprintf(f, "socket %s/run/broker.sock\nmanaged %s/managed\n", s.base.c_str(),
                         s.base.c_str());
            std::fclose(f);
        }
        mkdir((s.base + "/run").c_str(), 0700);
        dmemu_set_mode(DMEMU_BROKER);
        ok = ok && dmemu_broker_pid() > 0 && dmemu_dump().find("\"kernel\":true") != std::string::npos;
        char c = ok ? 1 : 0;
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        int sig;
        sigwait(&set, &sig);
        dmemu_stop_broker();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 1) {
        s.why = "no loop-mounted ext4 with pre-content events";
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return s;
    }
    close(ready[0]);
    s.helper = pid;
    std::string root = "/proc/" + std::to_string(pid) + "/root";
    s.managed = root + s.base + "/managed";
    s.unmanaged = root + s.base + "/plain";
    dmemu_set_mode(DMEMU_BROKER);
    s.ok = true;
    std::atexit([] {
        Setup &t = setup();
        if (t.helper > 0) {
            kill(t.helper, SIGTERM);
            waitpid(t.helper, nullptr, 0);
            std::string cmd = "rm -rf '" + t.base + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        }
    });
    return s;
}

int makeFile(const std::string &path, size_t size) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    std::string data(size, 'r');
    if (write(fd, data.data(), size) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A 4 KiB read of a resident file; arg 0 = unmanaged, 1 = managed.
void BM_ResidentRead(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    std::string path = (state.range(0) ? s.managed : s.unmanaged) + "/resident";
    int fd = makeFile(path, 1 << 20);
    if (fd < 0) {
        state.SkipWithError("cannot make the file");
        return;
    }
    close(fd);
    fd = open(path.c_str(), O_RDONLY);
    char buf[4096];
    off_t off = 0;
    for (auto _ : state) {
        if (pread(fd, buf, sizeof buf, off) != sizeof buf) {
            state.SkipWithError("read failed");
            break;
        }
        off = (off + 4096) % (1 << 20);
    }
    close(fd);
    state.SetLabel(state.range(0) ? "managed" : "unmanaged");
}
BENCHMARK(BM_ResidentRead)->Arg(0)->Arg(1);

// open + read + close of a resident file: the open's permission event too.
void BM_ResidentOpenRead(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    std::string path = (state.range(0) ? s.managed : s.unmanaged) + "/resident-open";
    int fd = makeFile(path, 4096);
    if (fd < 0) {
        state.SkipWithError("cannot make the file");
        return;
    }
    close(fd);
    char buf[4096];
    for (auto _ : state) {
        fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || read(fd, buf, sizeof buf) != sizeof buf) {
            state.SkipWithError("read failed");
            break;
        }
        close(fd);
    }
    state.SetLabel(state.range(0) ? "managed" : "unmanaged");
}
BENCHMARK(BM_ResidentOpenRead)->Arg(0)->Arg(1);

// Reads of a managed region: each raises a READ event that a handler thread
// fetches and answers with continue.  Items per second = events answered.
void BM_EventRoundTrip(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError(s.why.c_str());
        return;
    }
    std::string path = s.managed + "/stub";
    int fd = makeFile(path, 1 << 16);
    if (fd < 0) {
        state.SkipWithError("cannot make the file");
        return;
    }
    close(fd);
    void *h = nullptr, *fsh = nullptr;
    size_t hl = 0, fsl = 0;
    dm_sessid_t sid = 0;
    dm_region_t r = {0, 0, DM_REGION_READ, 0};
    dm_boolean_t exact;
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ);
    if (dm_path_to_handle(const_cast<char *>(path.c_str()), &h, &hl) != 0 ||
        dm_path_to_fshandle(const_cast<char *>(path.c_str()), &fsh, &fsl) != 0 ||
        dm_create_session(0, const_cast<char *>("bench"), &sid) != 0 ||
        dm_set_disp(sid, fsh, fsl, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0 ||
        dm_set_region(sid, h, hl, DM_NO_TOKEN, 1, &r, &exact) != 0) {
        state.SkipWithError(strerror(errno));
        return;
    }
    std::atomic<bool> stop{false};
    std::thread handler([&] {
        char buf[4096];
        while (!stop.load()) {
            size_t rlen;
            if (dm_get_events(sid, 0, DM_EV_WAIT, sizeof buf, buf, &rlen) != 0)
                continue;
            for (const dm_eventmsg_t *m = reinterpret_cast<dm_eventmsg_t *>(buf); m;
                 m = DM_STEP_TO_NEXT(m, const dm_eventmsg_t *))
                dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr);
        }
    });
    fd = open(path.c_str(), O_RDONLY);
    char buf[4096];
    for (auto _ : state) {
        if (pread(fd, buf, sizeof buf, 0) < 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
    dm_region_t none;
    dm_set_region(sid, h, hl, DM_NO_TOKEN, 0, &none, &exact);
    stop.store(true);
    unsigned char wake[76] = {};
    dm_send_msg(sid, DM_MSGTYPE_ASYNC, sizeof wake, wake); // ends the handler's wait
    handler.join();
    dm_eventset_t empty = 0;
    dm_set_disp(sid, fsh, fsl, DM_NO_TOKEN, &empty, DM_EVENT_MAX);
    dm_destroy_session(sid);
    dm_handle_free(h, hl);
    dm_handle_free(fsh, fsl);
}
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

} // namespace
