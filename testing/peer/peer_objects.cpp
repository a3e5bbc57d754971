// The test peer's object store and its space-management handlers.
#include "testing/peer/peer_objects.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_data_verbs.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

constexpr uint32_t kData = 0x07;
constexpr uint32_t kExtData = 0x100;
constexpr uint32_t kEndTxn = 0x13;
constexpr uint32_t kEndTxnEnhanced = 0x3C;
// The server's abort reason when its storage has no room for the objects.
constexpr uint8_t kReasonNoSpace = 11;
constexpr uint32_t kMigrIns = 0x30, kMigrUpd = 0x31, kMigrRebind = 0x32, kMigrDel = 0x33,
                   kMigrQryAll = 0x34, kMigrQryItem = 0x35, kMigrQryResp = 0x36,
                   kMigrQryRespEnh2 = 0x29, kMigrRtrv = 0x37, kMigrRtrvPartial = 0x40;
constexpr uint32_t kBackIns = 0x8D, kBackInsEnhanced = 0xC6, kArchIns = 0x89, kBackQry = 0x47,
                   kArchQry = 0x46, kBackQryResp = 0x0E, kArchQryResp = 0x0D,
                   kBackActiveQry = 0x60, kBackActiveQryResp = 0x61, kBackDel = 0x8C,
                   kBackRebind = 0x90, kBackUpd = 0x91;
constexpr uint8_t kAnyObjType = 255;
constexpr size_t kBackDelVarArea = 21, kBackRebindVarArea = 25, kBackUpdVarArea = 31;
// What a BackUpd's action vector asks to replace.
constexpr uint16_t kUpdOwner = 0x0001, kUpdObjInfo = 0x0002;

uint32_t u32(const Bytes &b, size_t at) {
    return at + 4 <= b.size() ? get32(b.data() + at) : 0;
}

uint64_t u64(const Bytes &b, size_t at) {
    return uint64_t(u32(b, at)) << 32 | u32(b, at + 4);
}

// A variable field of a received verb; empty when it lies outside.
Bytes field(const Bytes &v, size_t desc, size_t varArea) {
    size_t off = get16(v, desc), len = get16(v, desc + 2);
    if (len == 0 || varArea + off + len > v.size())
        return {};
    return Bytes(v.begin() + long(varArea + off), v.begin() + long(varArea + off + len));
}

// Writes the bytes to fd; how many of them were written before a write
// failed (n when all were).
size_t writeSome(int fd, const uint8_t *data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t put = write(fd, data + done, n - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        done += size_t(put);
    }
    return done;
}

// The size of the pieces an insert's data is written in.
constexpr size_t kStageChunk = 1 << 20;
// Once an object's data goes to a writer of its own (a large object), a data
// verb of at least this much payload goes to it whole, its buffer with it;
// the bytes of smaller verbs, and of every verb before the writer, are
// copied (a small object is written once, at the commit, by the session).
constexpr size_t kTakeWhole = 16 << 10;

// The bytes as the whole of a new file at path; false (the file removed)
// when any of it cannot be written, as on a full disk.
bool writeNew(const std::string &path, const uint8_t *data, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    while (ok && n > 0) {
        ssize_t put = write(fd, data, n);
        if (put < 0 && errno == EINTR)
            continue;
        ok = put > 0;
        if (ok) {
            data += put;
            n -= size_t(put);
        }
    }
    ok = close(fd) == 0 && ok;
    if (!ok)
        unlink(path.c_str());
    return ok;
}

bool writeFile(const std::string &path, const Bytes &data) {
    std::string tmp = path + ".tmp";
    return writeNew(tmp, data.data(), data.size()) && rename(tmp.c_str(), path.c_str()) == 0;
}

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes fromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string textOf(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// The backup object a deletion, an update or a rebind names: 4 u32 fsID,
// 8 u8 object type, 9 and 13 the names in the verb's variable area.
void backupName(PeerObject &o, const Bytes &v, size_t varArea) {
    o.kind = 'B';
    o.fsID = u32(v, 4);
    o.objType = v.size() > 8 ? v[8] : 0;
    o.hl = textOf(field(v, 9, varArea));
    o.ll = textOf(field(v, 13, varArea));
}

// A name against a query pattern in wire form: 0x18 any text, 0x19 any
// one character.
bool matches(const std::string &pattern, size_t p, const std::string &name, size_t n) {
    if (p == pattern.size())
        return n == name.size();
    if (uint8_t(pattern[p]) == 0x18)
        for (size_t k = n; k <= name.size(); k++)
            if (matches(pattern, p + 1, name, k))
                return true;
    if (n < name.size() && (uint8_t(pattern[p]) == 0x19 || pattern[p] == name[n]))
        return matches(pattern, p + 1, name, n + 1);
    return false;
}

bool matches(const std::string &pattern, const std::string &name) {
    return pattern.empty() || matches(pattern, 0, name, 0);
}

std::string hexOrDash(const std::string &text) {
    return text.empty() ? "-" : objIdHex(Bytes(text.begin(), text.end()));
}

std::string unhex(const std::string &hex) {
    return hex == "-" ? "" : textOf(fromHex(hex));
}

} // namespace

Bytes copyKey(char kind, uint64_t objId) {
    Bytes key{uint8_t(kind)};
    for (int s = 56; s >= 0; s -= 8)
        key.push_back(uint8_t(objId >> s));
    return key;
}

bool peerNameMatches(const std::string &pattern, const std::string &name) {
    return matches(pattern, name);
}

std::vector<Bytes> migrInsIds(const PeerTxnRecord &txn) {
    std::vector<Bytes> ids;
    for (const ReceivedVerb &v : txn.verbs)
        if (v.code == kMigrIns)
            ids.push_back(field(v.bytes, 8, 50));
    return ids;
}

std::string objIdHex(const Bytes &id) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : id) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string PeerObjectStore::path(const Bytes &id, const char *suffix) const {
    return dir_ + "/" + objIdHex(id) + suffix;
}

std::string PeerObjectStore::dataPath(const Bytes &id) const {
    return path(id, ".data");
}

Bytes PeerObjectStore::data(const Bytes &id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readFile(path(id, ".data"));
}

std::optional<PeerObject> PeerObjectStore::find(const Bytes &id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readMeta(id);
}

bool PeerObjectStore::has(const Bytes &id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return access(path(id, ".meta").c_str(), F_OK) == 0;
}

std::optional<PeerObject> PeerObjectStore::readMeta(const Bytes &id) const {
    std::ifstream meta(path(id, ".meta"));
    if (!meta)
        return std::nullopt;
    PeerObject o;
    o.id = id;
    std::string kind, alias, hl, ll, owner, descr;
    unsigned type = 0;
    meta >> kind >> o.fsID >> o.mgmtClass >> o.copyGroup >> o.objId >> type >> alias >> hl >> ll >>
        owner >> descr;
    o.kind = kind.empty() ? 'M' : kind[0];
    o.objType = uint8_t(type);
    o.alias = unhex(alias);
    o.hl = unhex(hl);
    o.ll = unhex(ll);
    o.owner = unhex(owner);
    o.descr = unhex(descr);
    o.objInfo = readFile(path(id, ".info"));
    return o;
}

std::string PeerObjectStore::metaText(const PeerObject &o) {
    std::ostringstream meta;
    meta << o.kind << ' ' << o.fsID << ' ' << o.mgmtClass << ' ' << o.copyGroup << ' ' << o.objId
         << ' ' << unsigned(o.objType) << ' ' << hexOrDash(o.alias) << ' ' << hexOrDash(o.hl)
         << ' ' << hexOrDash(o.ll) << ' ' << hexOrDash(o.owner) << ' ' << hexOrDash(o.descr)
         << '\n';
    return meta.str();
}

void PeerObjectStore::writeMeta(const PeerObject &o) {
    std::string text = metaText(o);
    writeFile(path(o.id, ".meta"), Bytes(text.begin(), text.end()));
}

std::vector<Bytes> PeerObjectStore::storedKeys() const {
    std::vector<Bytes> ids;
    if (DIR *d = opendir(dir_.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".meta") == 0)
                ids.push_back(fromHex(name.substr(0, name.size() - 5)));
        }
        closedir(d);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<PeerObject> PeerObjectStore::activeCopy(const PeerObject &named) const {
    std::optional<PeerObject> active;
    for (const Bytes &key : storedKeys()) {
        std::optional<PeerObject> o = readMeta(key);
        if (!o || o->kind != 'B' || o->fsID != named.fsID || o->hl != named.hl || o->ll != named.ll)
            continue;
        if (named.objType != 0 && o->objType != 0 && named.objType != o->objType)
            continue;
        if (!active || o->objId > active->objId)
            active = std::move(o);
    }
    return active;
}

std::vector<PeerObject> PeerObjectStore::all() const {
    std::vector<Bytes> ids = storedKeys();
    std::vector<PeerObject> out;
    for (const Bytes &id : ids)
        if (auto o = find(id))
            out.push_back(*o);
    return out;
}

void PeerObjectStore::setPlainResponses(bool plain) {
    std::lock_guard<std::mutex> lock(mutex_);
    plain_ = plain;
}

void PeerObjectStore::setResponseDetails(uint64_t restoreOrder, uint8_t mediaClass) {
    std::lock_guard<std::mutex> lock(mutex_);
    restoreOrder_ = restoreOrder;
    mediaClass_ = mediaClass;
}

// The writes of one object's data file, made in order by a thread of their
// own.  At most a few pieces wait (the receiving side waits for room), so
// that a disk slower than the network holds up the client instead of
// filling memory; the pieces waiting are written together, in one write of
// several buffers.  A piece is a buffer and where in it its bytes start (a
// data verb taken whole starts behind its header); the buffers written are
// kept for the receiving side to take back (spare), a few at most, so that
// a large object's verbs are received into the same few buffers.  After a failed
// write nothing more is written: the rest is handed back by finish, for the
// data to go on in memory.
class PeerObjectStore::StageWriter {
public:
    explicit StageWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
    StageWriter(const StageWriter &) = delete;
    StageWriter &operator=(const StageWriter &) = delete;
    ~StageWriter() {
        std::vector<Bytes> unwritten;
        finish(unwritten);
    }
    void put(Bytes piece, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return waiting_ < kWaitingBytes; });
        waiting_ += piece.size() - from;
        queue_.push_back(Piece{std::move(piece), from});
        ready_.notify_one();
    }
    // A buffer already written, empty when there is none.
    Bytes spare() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spares_.empty())
            return {};
        Bytes b = std::move(spares_.back());
        spares_.pop_back();
        spareBytes_ -= b.capacity();
        return b;
    }
    // Waits until every piece was written (or set aside after a failure);
    // false when a write failed, with the bytes not written in unwritten.
    bool finish(std::vector<Bytes> &unwritten) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable())
            thread_.join();
        unwritten = std::move(unwritten_);
        unwritten_.clear();
        return !failed_;
    }

private:
    struct Piece {
        Bytes bytes;
        size_t from = 0;
    };
    // The bytes that may wait, the most buffers of one write, the bytes of
    // the buffers kept for the session.
    static constexpr size_t kWaitingBytes = 4 << 20, kMostBuffers = 64, kSpareBytes = 8 << 20;
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        std::vector<Piece> batch;
        for (;;) {
            ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            batch.clear();
            while (!queue_.empty()) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            waiting_ = 0;
            room_.notify_one();
            if (failed_) {
                for (Piece &piece : batch)
                    setAside(piece, 0);
                continue;
            }
            lock.unlock();
            size_t piece = 0, into = 0; // the first piece not all written, and its bytes written
            for (;;) {
                // Pieces of no bytes are passed over.
                while (piece < batch.size() &&
                       batch[piece].bytes.size() == batch[piece].from + into) {
                    into = 0;
                    ++piece;
                }
                if (piece == batch.size())
                    break;
                iovec iov[kMostBuffers];
                int n = 0;
                for (size_t i = piece; i < batch.size() && n < int(kMostBuffers); ++i, ++n) {
                    size_t skip = batch[i].from + (i == piece ? into : 0);
                    iov[n].iov_base = batch[i].bytes.data() + skip;
                    iov[n].iov_len = batch[i].bytes.size() - skip;
                }
                ssize_t put = writev(fd_, iov, n);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    break;
                size_t left = size_t(put);
                while (piece < batch.size() && left > 0) {
                    size_t rest = batch[piece].bytes.size() - batch[piece].from - into;
                    if (left < rest) {
                        into += left;
                        left = 0;
                    } else {
                        left -= rest;
                        into = 0;
                        ++piece;
                    }
                }
            }
            lock.lock();
            if (piece < batch.size()) {
                failed_ = true;
                setAside(batch[piece], into);
                for (size_t i = piece + 1; i < batch.size(); ++i)
                    setAside(batch[i], 0);
                batch.resize(piece);
            }
            for (Piece &written : batch)
                if (spareBytes_ + written.bytes.capacity() <= kSpareBytes) {
                    spareBytes_ += written.bytes.capacity();
                    spares_.push_back(std::move(written.bytes));
                }
        }
    }
    // A piece not written, with into of its bytes written before.
    void setAside(const Piece &piece, size_t into) {
        unwritten_.emplace_back(piece.bytes.begin() + long(piece.from + into), piece.bytes.end());
    }

    const int fd_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Piece> queue_;
    std::vector<Bytes> unwritten_;
    std::vector<Bytes> spares_;
    size_t waiting_ = 0, spareBytes_ = 0;
    bool done_ = false;
    bool failed_ = false;
    std::thread thread_; // last: it starts once the rest is made
};

void PeerObjectStore::stageTaking(int session, ReceivedVerb &verb) {
    const size_t header = verb.extended ? 12 : 4;
    if ((verb.code != kData && verb.code != kExtData) || verb.bytes.size() < header + kTakeWhole) {
        stage(session, verb);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Pending> &list = pending_[session];
    // Data belongs to the object inserted last in this transaction.
    if (list.empty() || !isInsert(list.back().code))
        return;
    Pending &p = list.back();
    const size_t payload = verb.bytes.size() - header;
    if (p.writer || p.chunk.size() + p.data.size() + payload >= kStageChunk)
        addVerb(session, p, verb.bytes, header);
    else
        addData(session, p, verb.bytes.data() + header, payload);
}

void PeerObjectStore::stage(int session, const ReceivedVerb &verb) {
    const Bytes &v = verb.bytes;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Pending> &list = pending_[session];
    if (verb.code == kData || verb.code == kExtData) {
        // Data belongs to the object inserted last in this transaction.
        if (!list.empty() && (list.back().code == kMigrIns || list.back().code == kBackIns ||
                              list.back().code == kArchIns)) {
            // A Data verb too long for the short header comes with the
            // extended one.
            size_t header = verb.extended ? 12 : 4;
            if (v.size() > header)
                addData(session, list.back(), v.data() + header, v.size() - header);
        }
        return;
    }
    Pending p;
    p.code = verb.code;
    switch (verb.code) {
    case kMigrIns:
        p.object.fsID = u32(v, 4);
        p.object.id = field(v, 8, 50);
        p.object.mgmtClass = u32(v, 12);
        p.object.objInfo = field(v, 16, 50);
        {
            Bytes a = field(v, 20, 50);
            p.object.alias.assign(a.begin(), a.end());
        }
        break;
    case kMigrUpd:
        p.object.id = field(v, 8, 38);
        p.actions = get16(v, 12);
        p.object.objInfo = field(v, 14, 38);
        {
            Bytes a = field(v, 18, 38);
            p.object.alias.assign(a.begin(), a.end());
        }
        break;
    case kMigrRebind:
        p.object.id = field(v, 8, 32);
        p.object.mgmtClass = u32(v, 12);
        break;
    case kMigrDel:
        p.object.id = field(v, 8, 28);
        break;
    case kBackIns:
    case kBackInsEnhanced:
    case kArchIns: {
        const bool archive = verb.code == kArchIns;
        const size_t va = archive ? 47 : verb.code == kBackIns ? 43 : 79;
        p.code = archive ? kArchIns : kBackIns;
        p.object.kind = archive ? 'A' : 'B';
        p.object.objId = nextObjId_++;
        p.object.id = copyKey(p.object.kind, p.object.objId);
        p.object.fsID = u32(v, 4);
        p.object.objType = v.size() > 8 ? v[8] : 0;
        p.object.hl = textOf(field(v, 9, va));
        p.object.ll = textOf(field(v, 13, va));
        p.object.copyGroup = u32(v, 17);
        p.object.mgmtClass = u32(v, 21);
        p.object.owner = textOf(field(v, 25, va));
        if (archive)
            p.object.descr = textOf(field(v, 29, va));
        p.object.objInfo = field(v, archive ? 33 : 29, va);
        p.direct = access(path(p.object.id, ".meta").c_str(), F_OK) != 0;
        list.push_back(std::move(p));
        return;
    }
    case kBackDel:
        // 4 u32 fsID, 8 u8 object type, 9 and 13 the names.
        backupName(p.object, v, kBackDelVarArea);
        list.push_back(std::move(p));
        return;
    case kBackUpd:
        // 4 u32 fsID, 8 u8 object type, 9 and 13 the names, 21 u16 the
        // action vector, 23 owner, 27 objInfo.
        backupName(p.object, v, kBackUpdVarArea);
        p.actions = get16(v, 21);
        p.object.owner = textOf(field(v, 23, kBackUpdVarArea));
        p.object.objInfo = field(v, 27, kBackUpdVarArea);
        list.push_back(std::move(p));
        return;
    case kBackRebind:
        // 4 u32 fsID, 8 u8 object type, 9 and 13 the names, 21 u32 the
        // new management class.
        backupName(p.object, v, kBackRebindVarArea);
        p.object.mgmtClass = u32(v, 21);
        list.push_back(std::move(p));
        return;
    default:
        return;
    }
    if (p.object.id.size() == kObjIdLen)
        list.push_back(std::move(p));
}

bool PeerObjectStore::openStage(int session, Pending &p) {
    if (p.stageFd < 0 && !p.inMemory) {
        std::string name = p.direct ? path(p.object.id, ".data")
                                    : dir_ + "/.stage-" + std::to_string(session) + "-" +
                                          std::to_string(nextStage_++);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            p.stagePath = name;
            p.stageFd = fd;
        } else {
            p.inMemory = true;
        }
    }
    return p.stageFd >= 0;
}

void PeerObjectStore::addVerb(int session, Pending &p, Bytes &verb, size_t from) {
    if (!openStage(session, p)) {
        p.data.insert(p.data.end(), verb.begin() + long(from), verb.end());
        return;
    }
    if (!p.writer)
        p.writer = std::make_shared<StageWriter>(p.stageFd);
    // The bytes held before go first (in memory before the file was opened,
    // or gathered since).
    if (!p.data.empty()) {
        p.writer->put(std::move(p.data));
        p.data = Bytes();
    }
    if (!p.chunk.empty()) {
        p.writer->put(std::move(p.chunk));
        p.chunk = Bytes();
    }
    p.writer->put(std::move(verb), from);
    verb = p.writer->spare();
}

void PeerObjectStore::addData(int session, Pending &p, const uint8_t *from, size_t n) {
    // A small object's data is held in memory until prepare writes it; the
    // file is opened once the data reaches a megabyte, and from then on the
    // data goes to its writer a megabyte at a time.
    if (p.stageFd < 0) {
        if (p.inMemory || p.data.size() + n < kStageChunk || !openStage(session, p)) {
            p.data.insert(p.data.end(), from, from + n);
            return;
        }
        // What was held goes first.
        p.chunk = std::move(p.data);
        p.data = Bytes();
    }
    if (p.chunk.empty())
        p.chunk.reserve(kStageChunk);
    else if (p.chunk.capacity() < p.chunk.size() + n)
        p.chunk.reserve(std::max(kStageChunk, p.chunk.size() + n));
    p.chunk.insert(p.chunk.end(), from, from + n);
    if (p.chunk.size() >= kStageChunk) {
        if (!p.writer)
            p.writer = std::make_shared<StageWriter>(p.stageFd);
        p.writer->put(std::move(p.chunk));
        p.chunk = Bytes();
    }
}

void PeerObjectStore::settle(Pending &p) {
    if (p.stageFd < 0)
        return;
    std::vector<Bytes> unwritten;
    bool ok = true;
    if (p.writer) {
        ok = p.writer->finish(unwritten);
        p.writer.reset();
    }
    if (ok) {
        size_t put = writeSome(p.stageFd, p.chunk.data(), p.chunk.size());
        ok = put == p.chunk.size();
        if (!ok)
            unwritten.emplace_back(p.chunk.begin() + long(put), p.chunk.end());
    } else if (!p.chunk.empty()) {
        unwritten.push_back(std::move(p.chunk));
    }
    Bytes().swap(p.chunk);
    if (ok)
        return;
    // What the file holds goes back to memory, with the rest.
    close(p.stageFd);
    p.stageFd = -1;
    p.inMemory = true;
    p.data = readFile(p.stagePath);
    unlink(p.stagePath.c_str());
    p.stagePath.clear();
    for (const Bytes &b : unwritten)
        p.data.insert(p.data.end(), b.begin(), b.end());
}

void PeerObjectStore::dropStage(Pending &p) {
    p.writer.reset(); // its writes end before the file is closed
    Bytes().swap(p.chunk);
    if (p.stageFd >= 0)
        close(p.stageFd);
    p.stageFd = -1;
    // The record first: an object without it does not exist.
    for (std::string *file : {&p.metaPath, &p.infoPath, &p.stagePath})
        if (!file->empty()) {
            unlink(file->c_str());
            file->clear();
        }
    p.prepared = false;
}

bool PeerObjectStore::isInsert(uint32_t code) {
    return code == kMigrIns || code == kBackIns || code == kArchIns;
}

bool PeerObjectStore::prepare(int session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(session);
    if (it == pending_.end())
        return true;
    // How many changes of every open transaction name each id, for the
    // migrated objects that may be written under their own names.
    std::map<Bytes, int> named;
    for (const Pending &p : it->second)
        if (p.code == kMigrIns && p.stageFd < 0) {
            for (const auto &[other, list] : pending_)
                for (const Pending &q : list)
                    ++named[q.object.id];
            break;
        }
    for (Pending &p : it->second) {
        if (!isInsert(p.code))
            continue;
        bool ok = true;
        settle(p);
        // A migrated object held in memory whose id no stored object and no
        // other change has: nobody can read or replace its files before its
        // record exists, so they are written under their own names, the
        // record last, as a new copy's are.
        if (p.code == kMigrIns && p.stageFd < 0 && !p.direct && named[p.object.id] == 1 &&
            access(path(p.object.id, ".meta").c_str(), F_OK) != 0)
            p.direct = true;
        if (p.stageFd >= 0) {
            ok = close(p.stageFd) == 0;
            p.stageFd = -1;
        } else {
            // Data held in memory (none came, or its file could not take it).
            if (!p.stagePath.empty())
                unlink(p.stagePath.c_str());
            p.stagePath = p.direct ? path(p.object.id, ".data")
                                   : dir_ + "/.stage-" + std::to_string(session) + "-" +
                                         std::to_string(nextStage_++);
            ok = writeNew(p.stagePath, p.data.data(), p.data.size());
            if (ok)
                Bytes().swap(p.data);
            else
                p.stagePath.clear(); // writeNew removed it
        }
        const std::string base = p.direct ? path(p.object.id, "") : p.stagePath;
        if (ok) {
            p.infoPath = base + ".info";
            ok = writeNew(p.infoPath, p.object.objInfo.data(), p.object.objInfo.size());
            if (!ok)
                p.infoPath.clear();
        }
        if (ok) {
            std::string meta = metaText(p.object);
            p.metaPath = base + ".meta";
            ok = writeNew(p.metaPath, reinterpret_cast<const uint8_t *>(meta.data()), meta.size());
            if (!ok)
                p.metaPath.clear();
        }
        if (!ok) {
            // Nothing of the transaction stays, not even for a moment: the
            // objects written under their own names go before the lock does.
            for (Pending &q : it->second)
                dropStage(q);
            return false;
        }
        p.prepared = true;
    }
    return true;
}

PeerObjectStore::~PeerObjectStore() {
    for (auto &[session, list] : pending_)
        for (Pending &p : list)
            dropStage(p);
}

void PeerObjectStore::apply(Pending &p) {
    const Bytes &id = p.object.id;
    switch (p.code) {
    case kMigrIns:
    case kBackIns:
    case kArchIns: {
        const std::string meta = path(id, ".meta");
        if (p.prepared && p.direct) {
            // prepare wrote the files under their own names, the record
            // last: the object exists and stays.
            p.stagePath.clear();
            p.infoPath.clear();
            p.metaPath.clear();
            p.prepared = false;
            ++objectsCreated_;
            break;
        }
        const bool known = !p.direct && access(meta.c_str(), F_OK) == 0;
        if (p.prepared) {
            // Data, information and record were written by prepare: each is
            // renamed into place, the record last.
            bool placed = rename(p.stagePath.c_str(), path(id, ".data").c_str()) == 0 &&
                          rename(p.infoPath.c_str(), path(id, ".info").c_str()) == 0 &&
                          rename(p.metaPath.c_str(), meta.c_str()) == 0;
            if (placed) {
                p.stagePath.clear();
                p.infoPath.clear();
                p.metaPath.clear();
            }
            dropStage(p);
            if (placed && !known)
                ++objectsCreated_;
            break;
        }
        bool staged = false;
        settle(p);
        if (p.stageFd >= 0) {
            staged = close(p.stageFd) == 0;
            p.stageFd = -1;
            staged = staged && rename(p.stagePath.c_str(), path(id, ".data").c_str()) == 0;
            if (staged)
                p.stagePath.clear(); // it is the data file now
            else
                p.data = readFile(p.stagePath);
            dropStage(p);
        }
        if (!staged)
            writeFile(path(id, ".data"), p.data);
        writeFile(path(id, ".info"), p.object.objInfo);
        writeMeta(p.object);
        if (!known)
            ++objectsCreated_;
        break;
    }
    case kMigrUpd:
        if (auto o = readMeta(id)) {
            if (!p.object.alias.empty()) {
                o->alias = p.object.alias;
                writeMeta(*o);
            }
            if (!p.object.objInfo.empty())
                writeFile(path(id, ".info"), p.object.objInfo);
        }
        break;
    case kMigrRebind:
        if (auto o = readMeta(id)) {
            o->mgmtClass = p.object.mgmtClass;
            writeMeta(*o);
        }
        break;
    case kMigrDel:
        for (const char *suffix : {".meta", ".info", ".data"})
            unlink(path(id, suffix).c_str());
        break;
    case kBackDel:
        // Every backup copy of the file space's object by that name goes.
        for (const Bytes &key : storedKeys()) {
            std::optional<PeerObject> o = readMeta(key);
            if (o && o->kind == 'B' && o->fsID == p.object.fsID && o->hl == p.object.hl &&
                o->ll == p.object.ll)
                for (const char *suffix : {".meta", ".info", ".data"})
                    unlink(path(key, suffix).c_str());
        }
        break;
    case kBackUpd:
        // The active version keeps its data; the owner and the attributes
        // the action vector names are replaced.
        if (std::optional<PeerObject> o = activeCopy(p.object)) {
            if ((p.actions & kUpdOwner) != 0)
                o->owner = p.object.owner;
            if ((p.actions & kUpdObjInfo) != 0 && !p.object.objInfo.empty()) {
                o->objInfo = p.object.objInfo;
                writeFile(path(o->id, ".info"), o->objInfo);
            }
            writeMeta(*o);
        }
        break;
    case kBackRebind:
        if (std::optional<PeerObject> o = activeCopy(p.object)) {
            o->mgmtClass = p.object.mgmtClass;
            writeMeta(*o);
        }
        break;
    }
}

void PeerObjectStore::put(const PeerObject &o, const Bytes *data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (data != nullptr)
        writeFile(path(o.id, ".data"), *data);
    writeFile(path(o.id, ".info"), o.objInfo);
    writeMeta(o);
}

void PeerObjectStore::commit(int session, bool committed) {
    std::function<void(int, bool)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = commitListener_;
        auto it = pending_.find(session);
        if (it != pending_.end()) {
            for (Pending &p : it->second) {
                if (committed)
                    apply(p);
                dropStage(p);
            }
            pending_.erase(it);
        }
    }
    if (listener)
        listener(session, committed);
}

void PeerObjectStore::appendData(int session, const Bytes &data) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Pending> &list = pending_[session];
    if (!list.empty() && (list.back().code == kMigrIns || list.back().code == kBackIns ||
                          list.back().code == kArchIns) &&
        !data.empty())
        addData(session, list.back(), data.data(), data.size());
}

size_t PeerObjectStore::objectsCreated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return objectsCreated_;
}

void PeerObjectStore::setCommitListener(std::function<void(int session, bool committed)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    commitListener_ = std::move(listener);
}

Bytes PeerObjectStore::responseFor(const PeerObject &o) const {
    const std::array<uint8_t, 7> date = {0x07, 0xEA, 12, 17, 4, 5, 6};
    if (plain_) {
        return VerbBuilder(kMigrQryResp, 57)
            .u32(4, o.fsID)
            .var(8, o.id)
            .u8(12, 1)
            .u32(13, o.mgmtClass)
            .u64(17, restoreOrder_)
            .raw(26, date.data(), date.size())
            .var(33, o.objInfo)
            .var(37, o.alias)
            .bytes();
    }
    return VerbBuilder(kMigrQryRespEnh2, 69)
        .u32(4, o.fsID)
        .var(8, o.id)
        .u8(12, 1)
        .u32(13, o.mgmtClass)
        .u64(25, restoreOrder_)
        .u8(37, mediaClass_)
        .raw(38, date.data(), date.size())
        .var(45, o.objInfo)
        .var(49, o.alias)
        .u8(53, 1)
        .bytes();
}

Bytes PeerObjectStore::copyResponseFor(const PeerObject &o) const {
    const Bytes date = {0x07, 0xEA, 12, 17, 4, 5, 6};
    if (o.kind == 'A')
        return VerbBuilder(kArchQryResp, 69)
            .u32(4, o.fsID)
            .u8(8, o.objType)
            .var(9, o.hl)
            .var(13, o.ll)
            .u32(17, o.copyGroup)
            .u32(21, o.mgmtClass)
            .var(25, o.owner)
            .u64(29, o.objId)
            .u64(37, restoreOrder_)
            .u8(45, mediaClass_)
            .raw(46, date)
            .var(60, o.descr)
            .var(65, o.objInfo)
            .bytes();
    return VerbBuilder(kBackQryResp, 66)
        .u32(4, o.fsID)
        .u8(8, o.objType)
        .var(9, o.hl)
        .var(13, o.ll)
        .u32(17, o.copyGroup)
        .u32(21, o.mgmtClass)
        .var(25, o.owner)
        .u64(29, o.objId)
        .u64(37, restoreOrder_)
        .u8(45, mediaClass_)
        .u8(46, 1)
        .raw(47, date)
        .var(62, o.objInfo)
        .bytes();
}

std::vector<Bytes> PeerObjectStore::query(const ReceivedVerb &verb) const {
    std::vector<PeerObject> found;
    if (verb.code == kBackActiveQry) {
        // Every backup copy of the file space of the type asked for.
        const uint32_t fsID = u32(verb.bytes, 4);
        const uint8_t type = verb.bytes.size() > 8 ? verb.bytes[8] : kAnyObjType;
        const Bytes date = {0x07, 0xEA, 12, 17, 4, 5, 6};
        std::vector<Bytes> out;
        for (const PeerObject &o : all())
            if (o.kind == 'B' && o.fsID == fsID && (type == kAnyObjType || o.objType == 0 || o.objType == type))
                out.push_back(VerbBuilder(kBackActiveQryResp, 36)
                                  .var(4, o.hl)
                                  .var(8, o.ll)
                                  .u32(12, o.copyGroup)
                                  .u32(16, o.mgmtClass)
                                  .var(20, o.owner)
                                  .raw(24, date)
                                  .u8(31, 0)
                                  .var(32, o.objInfo)
                                  .bytes());
        out.push_back(endTxnVerb(1, 0));
        return out;
    }
    if (verb.code == kBackQry || verb.code == kArchQry) {
        const bool archive = verb.code == kArchQry;
        const size_t va = archive ? 67 : 43;
        const uint32_t fsID = u32(verb.bytes, 8);
        const uint8_t type = verb.bytes.size() > 12 ? verb.bytes[12] : kAnyObjType;
        const std::string hl = textOf(field(verb.bytes, 13, va));
        const std::string ll = textOf(field(verb.bytes, 17, va));
        std::vector<Bytes> out;
        for (const PeerObject &o : all())
            if (o.kind == (archive ? 'A' : 'B') && o.fsID == fsID &&
                (type == kAnyObjType || o.objType == 0 || o.objType == type) && matches(hl, o.hl) &&
                matches(ll, o.ll)) {
                std::lock_guard<std::mutex> lock(mutex_);
                out.push_back(copyResponseFor(o));
            }
        out.push_back(endTxnVerb(1, 0));
        return out;
    }
    if (verb.code == kMigrQryItem) {
        if (auto o = find(field(verb.bytes, 4, 25)))
            found.push_back(*o);
    } else {
        uint32_t fsID = u32(verb.bytes, 4);
        for (const PeerObject &o : all())
            if (o.kind == 'M' && o.fsID == fsID)
                found.push_back(o);
    }
    std::vector<Bytes> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const PeerObject &o : found)
            out.push_back(responseFor(o));
    }
    out.push_back(endTxnVerb(1, 0));
    return out;
}

void PeerObjectStore::retrieve(const ReceivedVerb &verb, ReplySink &out) const {
    const bool partial = verb.code == kMigrRtrvPartial;
    const Bytes id = field(verb.bytes, 4, partial ? 46 : 30);
    uint64_t offset = partial ? u64(verb.bytes, 14) : 0;
    uint64_t length = partial ? u64(verb.bytes, 22) : UINT64_MAX;
    int fd = -1;
    {
        // The data file is opened under the lock and read without it: a
        // commit that replaces it meanwhile leaves this answer the old bytes.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!readMeta(id)) {
            out.put(endTxnVerb(2, 2));
            return;
        }
        fd = open(dataPath(id).c_str(), O_RDONLY | O_CLOEXEC);
    }
    out.put(VerbBuilder(kMigrBeginData, 8).var(4, id).bytes());
    if (fd >= 0) {
        struct stat st {};
        fstat(fd, &st);
        uint64_t size = uint64_t(st.st_size);
        uint64_t end = offset < size ? offset + std::min(length, size - offset) : offset;
        for (uint64_t at = offset; at < end && out.ok();) {
            uint64_t got = sendDataVerbs(out, fd, at, end - at, kShortDataMax);
            if (got == 0)
                break;
            at += got;
        }
        close(fd);
    }
    out.put(VerbBuilder(kMigrEndData, 9).var(4, id).u8(8, 0).bytes());
    out.put(endTxnVerb(1, 0));
}

void installObjectHandlers(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                           std::shared_ptr<PeerObjectStore> store) {
    auto stage = [store](int session, ReceivedVerb &verb) {
        store->stageTaking(session, verb);
        return std::vector<Bytes>{};
    };
    for (uint32_t code : {kMigrIns, kMigrUpd, kMigrRebind, kMigrDel, kData, kExtData, kBackIns,
                          kBackInsEnhanced, kArchIns, kBackDel, kBackUpd, kBackRebind})
        peer.setHandler(code, stage);
    StoragePeer *p = &peer;
    auto end = [txn, store, p](int session, const ReceivedVerb &verb) {
        std::vector<Bytes> answer = txn->onEnd(*p, session, verb);
        // The answer's vote is the byte behind its header.
        bool committed = !answer.empty() && answer[0].size() > 4 && answer[0][4] == 1;
        if (committed && !store->prepare(session)) {
            // What the transaction carried cannot be written out (the
            // store's disk is full): the server aborts it for want of
            // space, and nothing of it stays.
            store->commit(session, false);
            if (verb.code == kEndTxnEnhanced)
                return std::vector<Bytes>{endTxnEnhancedVerb(2, kReasonNoSpace, 0, 0, 0)};
            return std::vector<Bytes>{endTxnVerb(2, kReasonNoSpace)};
        }
        store->commit(session, committed);
        return answer;
    };
    peer.setHandler(kEndTxn, end);
    peer.setHandler(kEndTxnEnhanced, end);
    auto query = [store](int, const ReceivedVerb &verb) { return store->query(verb); };
    peer.setHandler(kMigrQryItem, query);
    peer.setHandler(kMigrQryAll, query);
    peer.setHandler(kBackQry, query);
    peer.setHandler(kBackActiveQry, query);
    peer.setHandler(kArchQry, query);
    auto retrieve = [store](int, const ReceivedVerb &verb, ReplySink &out) {
        store->retrieve(verb, out);
    };
    peer.setStreamHandler(kMigrRtrv, retrieve);
    peer.setStreamHandler(kMigrRtrvPartial, retrieve);
}

} // namespace vudpeer
