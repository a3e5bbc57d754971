// The shared-memory side of the test peer: set-up conversation, the
// server's segment and queues, and the session stream over them.
#include "testing/peer/peer_shm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session/comm_shm.h"

namespace vudpeer {

// Runs a loopback listener whose connections each carry a set-up conversation, and turns a
// successful one into a session stream over System V shared memory. acceptLoop passes the socket
// and setUp to the StoragePeer; setUp talks to the client, makes or attaches the segment, makes
// four queues and returns a ShmStream. Data moves as descriptors: a sender takes one from an
// "empty" queue, fills its buffer and puts it on the "full" queue, and the reader hands it back.
// State holds the script, the counters and the set-up records under one mutex, and is shared by
// listener and streams.
struct ShmPeerSide::State {
    std::mutex mutex;
    std::condition_variable changed;
    ShmScript script;
    int greeted = 0, silenced = 0, connections = 0;
    std::vector<ShmSetup> setups;

    // Returns a copy of the script, so a later setScript does not change a conversation under way.
    // Scripted failures are used up in order: with badGreetings 2 and silentNegotiations 1,
    // connections one and two are greeted with 1, the third gets 0 and is silent, the fourth runs
    // normally.
    ShmScript forConnection(int &greeting, bool &silent) {
        std::lock_guard<std::mutex> lock(mutex);
        greeting = greeted < script.badGreetings ? 1 : 0;
        if (greeting != 0) {
            ++greeted;
        } else {
            // Counted when the connection starts, before it is known whether the client will
            // negotiate at all.
            silent = silenced < script.silentNegotiations;
            if (silent)
                ++silenced;
        }
        return script;
    }
    // The returned index stays valid because records are appended and not erased; the stream uses
    // it later for update().
    size_t add(const ShmSetup &s) {
        std::lock_guard<std::mutex> lock(mutex);
        setups.push_back(s);
        changed.notify_all();
        return setups.size() - 1;
    }
    // Replaces the whole record, so the caller must pass a complete ShmSetup and not just the
    // changed fields.
    void update(size_t index, const ShmSetup &s) {
        std::lock_guard<std::mutex> lock(mutex);
        if (index < setups.size())
            setups[index] = s;
        changed.notify_all();
    }
};

namespace {

using State = ShmPeerSide::State;

constexpr uint32_t kServerBuffers = 4; // 0, 1 for the client, 2, 3 for the server
constexpr uint8_t kSignOff = 0x14;
// Pause between two non-blocking tries on a queue; it bounds how late a stream notices that the
// connection ended.
constexpr int kPollMs = 10;

bool sendAll(int fd, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        // MSG_NOSIGNAL makes a closed connection show up as an error return instead of a SIGPIPE
        // that would end the process.
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

bool recvAll(int fd, void *data, size_t n) {
    auto *p = static_cast<uint8_t *>(data);
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the other end closed; a value cut off part-way counts as failure too.
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool sendU32(int fd, uint32_t v) {
    // Words travel in host byte order, which suits two ends on the same machine.
    return sendAll(fd, &v, 4);
}

bool recvU32(int fd, uint32_t &v) {
    return recvAll(fd, &v, 4);
}

// True when the set-up connection has ended or was shut down (the client
// sends nothing on it while a session runs).
bool connectionEnded(int fd) {
    // Zero time-out, so this only looks. End of stream makes the socket readable, and so would
    // unexpected bytes: either counts as ended.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// A new queue under a random key, 0600, given to the client's user.
int makeQueue(key_t &key, long owner) {
    // Tries up to 32 random keys; a key already in use costs one try, any other msgget error gives
    // up at once.
    for (int attempt = 0; attempt < 32; ++attempt) {
        uint32_t k = 0;
        if (getrandom(&k, sizeof k, 0) != sizeof k)
            return -1;
        // Keeps the key non-negative as a key_t. Zero is skipped below because it equals
        // IPC_PRIVATE, which the client could not use to find the queue.
        k &= 0x7FFFFFFF;
        if (k == 0)
            continue;
        // IPC_EXCL guarantees a new queue; without it a key in use could return somebody else's
        // queue.
        int id = msgget(key_t(k), IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        if (owner >= 0 && uid_t(owner) != geteuid()) {
            msqid_ds ds;
            // IPC_STAT first, since IPC_SET also writes mode and size limit: they must go back
            // with their present values. An owner of -1 (user not known) leaves the queue with the
            // peer's user.
            if (msgctl(id, IPC_STAT, &ds) == 0) {
                ds.msg_perm.uid = uid_t(owner);
                msgctl(id, IPC_SET, &ds);
            }
        }
        key = key_t(k);
        return id;
    }
    return -1;
}

// The session's byte stream over the queues and the attached segment. It takes over the queues,
// the mapping and the server's segment and removes them once, at the close handshake or in the
// destructor.
class ShmStream : public PeerStream {
public:
    ShmStream(std::shared_ptr<State> side, size_t index, ShmSetup setup, int fd, uint8_t *base,
              uint64_t size, const ShmScript &script)
        : side_(std::move(side)), index_(index), s_(setup), fd_(fd), base_(base), size_(size),
          handshake_(script.closeHandshake), bad_(script.badDescriptors) {}
    ~ShmStream() override { release(); }

    bool read(uint8_t *to, size_t n) override {
        while (n > 0) {
            if (ended_)
                return false;
            // A buffer may span several reads, so the current descriptor and position outlive the
            // call. A 10-byte buffer read as 4 and then 6 bytes is taken on the first call and
            // handed back on the second.
            if (!haveIn_) {
                if (!take(s_.queues[2], inDesc_) || !inside(inDesc_))
                    return false;
                haveIn_ = true;
                inPos_ = 0;
            }
            size_t piece = std::min<size_t>(n, inDesc_.length - inPos_);
            std::memcpy(to, base_ + inDesc_.offset + inPos_, piece);
            to += piece;
            n -= piece;
            inPos_ += uint32_t(piece);
            // Also true straight away for a descriptor of length 0, which is returned and the loop
            // takes the next one.
            if (inPos_ == inDesc_.length) {
                haveIn_ = false;
                shmBufDesc back = inDesc_;
                back.length = 0;
                if (!give(s_.queues[3], back))
                    return false;
            }
        }
        return true;
    }

    bool write(const uint8_t *from, size_t n) override {
        // Outside protocol 4 the bytes are just collected, and flush() cuts them into buffers
        // without regard to verb borders.
        if (s_.protocol != 4) {
            pending_.insert(pending_.end(), from, from + n);
            return true;
        }
        // A whole buffer per verb: the client hands each buffer on as one.
        shmBufDesc d;
        if (!take(s_.queues[1], d) || !inside(d) || n > d.capacity)
            return false;
        std::memcpy(base_ + d.offset, from, n);
        d.length = uint32_t(n);
        // Done after the copy, so only the descriptor is wrong: an offset equal to the segment
        // size points just past its end.
        if (bad_)
            d.offset = uint32_t(size_);
        return give(s_.queues[0], d);
    }

    bool flush() override {
        size_t done = 0;
        // Each round waits for an empty buffer and fills it as far as it goes: 2.5 capacities of
        // data leave as two full buffers and a half one. Under protocol 4 nothing is pending and
        // the loop is skipped.
        while (done < pending_.size()) {
            shmBufDesc d;
            if (!take(s_.queues[1], d) || !inside(d))
                return false;
            size_t piece = std::min<size_t>(d.capacity, pending_.size() - done);
            std::memcpy(base_ + d.offset, pending_.data() + done, piece);
            d.length = uint32_t(piece);
            if (bad_)
                d.offset = uint32_t(size_);
            if (!give(s_.queues[0], d))
                return false;
            done += piece;
        }
        pending_.clear();
        return true;
    }

    void verbSeen(uint32_t code) override {
        // With the handshake switched off, SignOff changes nothing here and the destructor does
        // the removal.
        if (code != kSignOff || !handshake_)
            return;
        uint32_t word = 0x51AB0FF5, echo = 0;
        // Bounds each wait for the echo to five seconds, so a client that does not answer cannot
        // hold up the session for good.
        timeval wait{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        s_.handshakeDone = sendU32(fd_, word) && recvU32(fd_, echo) && echo == word;
        // Set whatever the echo was: later reads fail at once instead of touching the queues and
        // mapping that release() removes.
        ended_ = true;
        release();
    }

private:
    bool inside(const shmBufDesc &d) const {
        // The sum is formed in 64 bits so it cannot wrap: offset 0xFFFFFFFF with capacity 1 gives
        // 0x100000000 and is refused, where 32 bits would give 0.
        return uint64_t(d.offset) + d.capacity <= size_ && d.length <= d.capacity;
    }

    // One descriptor from a queue, waiting while the connection lasts.
    bool take(int queue, shmBufDesc &d) {
        shmQueueMsg msg;
        for (;;) {
            // IPC_NOWAIT with a pause, because a blocking msgrcv would not notice the set-up
            // connection ending. MSG_NOERROR cuts an overlong message instead of failing on it.
            ssize_t got = msgrcv(queue, &msg, sizeof msg.desc, SHM_MSG_TYPE,
                                 IPC_NOWAIT | MSG_NOERROR);
            if (got >= 0) {
                d = msg.desc;
                return true;
            }
            if (errno == EINTR)
                continue;
            // The connection is checked only when the queue is empty, so descriptors queued before
            // the client went away are still delivered.
            if (errno != ENOMSG || connectionEnded(fd_))
                return false;
            poll(nullptr, 0, kPollMs);
        }
    }

    bool give(int queue, const shmBufDesc &d) {
        shmQueueMsg msg;
        msg.mtype = SHM_MSG_TYPE;
        msg.desc = d;
        for (;;) {
            // The size leaves out mtype, as msgsnd expects. EAGAIN means the queue is full, and is
            // retried while the connection lasts.
            if (msgsnd(queue, &msg, sizeof msg.desc, IPC_NOWAIT) == 0)
                return true;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN || connectionEnded(fd_))
                return false;
            poll(nullptr, 0, kPollMs);
        }
    }

    void release() {
        // The destructor calls this again after a handshake; the flag makes the second call do
        // nothing.
        if (s_.released)
            return;
        for (int q : s_.queues)
            if (q >= 0)
                msgctl(q, IPC_RMID, nullptr);
        if (base_ != nullptr)
            shmdt(base_);
        // Under protocol 4 segment stays -1, so the client's segment is detached above but not
        // removed here.
        if (s_.segment >= 0)
            shmctl(s_.segment, IPC_RMID, nullptr);
        base_ = nullptr;
        s_.released = true;
        // Comes last, so that whoever waitForReleased() wakes finds the queues and segment already
        // gone. It also publishes handshakeDone. It locks the State mutex, which must not be held
        // here.
        side_->update(index_, s_);
    }

    std::shared_ptr<State> side_;
    size_t index_;
    ShmSetup s_;
    int fd_;
    uint8_t *base_;
    uint64_t size_;
    bool handshake_;
    bool bad_;
    bool ended_ = false;
    bool haveIn_ = false;
    shmBufDesc inDesc_{};
    uint32_t inPos_ = 0;
    std::vector<uint8_t> pending_;
};

// The server's half of the conversation on a fresh connection.
std::unique_ptr<PeerStream> setUp(const std::shared_ptr<State> &side, int fd) {
    int greeting = 0;
    bool silent = false;
    ShmScript script = side->forConnection(greeting, silent);
    uint8_t greet[4] = {0, 0, 0, uint8_t(greeting)};
    // A non-zero greeting is the whole conversation: the function leaves before any record is
    // made.
    if (!sendAll(fd, greet, 4) || greeting != 0)
        return nullptr;

    ShmSetup s;
    uid_t kernel = 0;
    if (shmLoopbackPeerUid(fd, &kernel) == 0)
        s.kernelUid = long(kernel);
    uint8_t first[4];
    // Three bytes are read first because that is the marker's length; a client that does not
    // negotiate has then sent the first three of its four buffer-size bytes.
    if (!recvAll(fd, first, 3))
        return nullptr;
    if (first[0] == 0x74 && first[1] == 0xCA && first[2] == 0xFE) {
        if (silent)
            return nullptr; // end of stream instead of a capability word
        s.negotiated = true;
        uint8_t cap[4] = {script.capability, 0, 0, 0};
        if (!sendAll(fd, cap, 4) || !recvU32(fd, s.protocol))
            return nullptr;
        // The words that follow depend on the protocol: from 2 up the client names a user id, and
        // 4 adds its segment id, answered with ownerUid. The buffer size ends all of them.
        if (s.protocol >= 2 && !recvU32(fd, s.namedUid))
            return nullptr;
        if (s.protocol == 4) {
            uint32_t id = 0;
            if (!recvU32(fd, id) || !sendU32(fd, script.ownerUid))
                return nullptr;
            s.clientSegment = int(id);
        }
        if (!recvU32(fd, s.bufSize))
            return nullptr;
    } else {
        if (!recvAll(fd, first + 3, 1))
            return nullptr;
        // Joins the fourth byte to the three already read: 00 00 01 00 is 65536 on a little-endian
        // machine. The protocol stays 0.
        std::memcpy(&s.bufSize, first, 4);
    }
    // Rights go to the user the kernel names for the client, whatever it said.
    long owner = s.kernelUid;

    uint8_t *base = nullptr;
    uint64_t size = 0;
    bool ok = true;
    if (s.protocol == 4) {
        void *at = shmat(s.clientSegment, nullptr, 0);
        // shmat reports failure as -1, not as null.
        if (at == reinterpret_cast<void *>(-1)) {
            ok = false;
        } else {
            base = static_cast<uint8_t *>(at);
            shmid_ds ds;
            // If the size cannot be read it becomes 0, and inside() then refuses any descriptor
            // with a capacity.
            size = shmctl(s.clientSegment, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0;
        }
    } else {
        size = uint64_t(kServerBuffers) * SHM_BUFFER_SIZE;
        s.segment = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        // With shareSegment off, the segment keeps the peer's own user under mode 0600, while the
        // queues are still given to the client's user.
        if (s.segment >= 0 && script.shareSegment && owner >= 0 && uid_t(owner) != geteuid()) {
            shmid_ds ds;
            if (shmctl(s.segment, IPC_STAT, &ds) == 0) {
                ds.shm_perm.uid = uid_t(owner);
                shmctl(s.segment, IPC_SET, &ds);
            }
        }
        void *at = s.segment >= 0 ? shmat(s.segment, nullptr, 0) : reinterpret_cast<void *>(-1);
        if (at == reinterpret_cast<void *>(-1))
            ok = false;
        else
            base = static_cast<uint8_t *>(at);
    }
    key_t keys[4] = {0, 0, 0, 0};
    // Stops at the first failure; the remaining ids stay -1, which release() skips.
    for (int i = 0; i < 4 && ok; ++i) {
        s.queues[i] = makeQueue(keys[i], owner);
        ok = s.queues[i] >= 0;
    }
    if (ok && s.protocol != 4) {
        // Buffers 0 and 1 for the client to fill, 2 and 3 for the server.
        for (uint32_t i = 0; i < kServerBuffers && ok; ++i) {
            shmQueueMsg msg;
            msg.mtype = SHM_MSG_TYPE;
            msg.desc = {i, i * SHM_BUFFER_SIZE, SHM_BUFFER_SIZE, 0};
            // Puts buffers 0 and 1 on the client's empty queue (3) and 2 and 3 on the server's
            // (1). Buffer 2, for instance, starts at 2 * SHM_BUFFER_SIZE.
            ok = msgsnd(s.queues[i < 2 ? 3 : 1], &msg, sizeof msg.desc, IPC_NOWAIT) == 0;
        }
    }
    // A local failure is reported as status 1, and the rest of the exchange still takes place, so
    // the client reads the same number of words either way.
    uint32_t status = ok ? script.serverStatus : 1;
    uint32_t keyWords[4];
    for (int i = 0; i < 4; ++i)
        keyWords[i] = uint32_t(keys[i]);
    // Changes just the key told to the client; the real queue stays in s.queues[3] and is removed
    // with the others.
    if (script.foreignQueueKey != 0)
        keyWords[3] = uint32_t(script.foreignQueueKey);
    // The order of the operands is the order on the wire. Under protocol 4 no segment id is sent,
    // as the client brought the segment.
    bool talked = sendU32(fd, status) && (s.protocol == 4 || sendU32(fd, uint32_t(s.segment))) &&
                  sendAll(fd, keyWords, sizeof keyWords) && recvU32(fd, s.clientStatus);
    // Recorded after the client's status arrived or failed to, so the record holds it.
    // Conversations that broke off earlier leave no record.
    size_t index = side->add(s);
    auto stream =
        std::make_unique<ShmStream>(side, index, s, fd, base, size, script);
    if (!talked || status != 0 || s.clientStatus != 0)
        return nullptr; // the stream's end removes what was made
    return stream;
}

} // namespace

ShmPeerSide::ShmPeerSide(StoragePeer &peer) : peer_(peer), state_(std::make_shared<State>()) {}

ShmPeerSide::~ShmPeerSide() {
    stop();
}

bool ShmPeerSide::start() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0 for the kernel to choose and read back with getsockname. pipe2 comes
    // last, so a failure at any step leaves only the socket to close.
    if (bind(listen_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        close(listen_);
        listen_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void ShmPeerSide::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (listen_ < 0)
        return;
    (void)!::write(wake_[1], "x", 1);
    // The thread polls the listener and the pipe, so the descriptors are closed only after it has
    // ended.
    thread_.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
    listen_ = wake_[0] = wake_[1] = -1;
}

void ShmPeerSide::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // The wake-up pipe is looked at before the listener, so stop() wins over a connection that
        // is waiting at the same moment.
        if (n < 0 || fds[0].revents)
            return;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            // Counts accepted connections, including those that get a bad greeting and leave no
            // record.
            ++state_->connections;
        }
        // The callback holds its own reference to State and not this, because a session may
        // outlive this object.
        std::shared_ptr<State> state = state_;
        peer_.adoptSession(fd, [state](int s) { return setUp(state, s); });
    }
}

void ShmPeerSide::setScript(const ShmScript &script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = script;
    // The scripted failures start afresh with the new script; the records and the connection count
    // carry on.
    state_->greeted = state_->silenced = 0;
}

std::vector<ShmSetup> ShmPeerSide::setups() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->setups;
}

int ShmPeerSide::connections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connections;
}

bool ShmPeerSide::waitForReleased(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The count covers all set-ups since construction, not just new ones: with two of three
    // already released, a count of 2 returns true at once.
    return state_->changed.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto &s : state_->setups)
            n += s.released ? 1 : 0;
        return n >= count;
    });
}

} // namespace vudpeer
