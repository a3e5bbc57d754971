// The test peer's object store and its space-management handlers.
#include "testing/peer/peer_objects.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/peer/peer_bytes.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

using namespace bytes;

namespace {

constexpr uint32_t kData = 0x07;
constexpr uint32_t kExtData = 0x100;
constexpr uint32_t kEndTxn = 0x13;
constexpr uint32_t kEndTxnEnhanced = 0x3C;
constexpr uint32_t kMigrIns = 0x30, kMigrUpd = 0x31, kMigrRebind = 0x32, kMigrDel = 0x33,
                   kMigrQryAll = 0x34, kMigrQryItem = 0x35, kMigrQryResp = 0x36,
                   kMigrQryRespEnh2 = 0x29, kMigrRtrv = 0x37, kMigrRtrvPartial = 0x40;
constexpr size_t kDataChunk = 32768 - 4; // a Data verb of at most 32 KiB, header included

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

bool writeFile(const std::string &path, const Bytes &data) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        if (!out)
            return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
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

} // namespace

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
    std::ifstream meta(path(id, ".meta"));
    if (!meta)
        return std::nullopt;
    PeerObject o;
    o.id = id;
    std::string aliasHex;
    meta >> o.fsID >> o.mgmtClass >> aliasHex;
    aliasHex = aliasHex == "-" ? "" : aliasHex;
    Bytes alias = fromHex(aliasHex);
    o.alias.assign(alias.begin(), alias.end());
    o.objInfo = readFile(path(id, ".info"));
    return o;
}

std::vector<PeerObject> PeerObjectStore::all() const {
    std::vector<Bytes> ids;
    if (DIR *d = opendir(dir_.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() == 2 * kObjIdLen + 5 && name.compare(2 * kObjIdLen, 5, ".meta") == 0)
                ids.push_back(fromHex(name.substr(0, 2 * kObjIdLen)));
        }
        closedir(d);
    }
    std::sort(ids.begin(), ids.end());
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

void PeerObjectStore::stage(int session, const ReceivedVerb &verb) {
    const Bytes &v = verb.bytes;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Pending> &list = pending_[session];
    if (verb.code == kData || verb.code == kExtData) {
        // Data belongs to the object inserted last in this transaction.
        if (!list.empty() && list.back().code == kMigrIns) {
            size_t header = verb.code == kData ? 4 : 12;
            list.back().data.insert(list.back().data.end(), v.begin() + long(header), v.end());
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
    default:
        return;
    }
    if (p.object.id.size() == kObjIdLen)
        list.push_back(std::move(p));
}

void PeerObjectStore::apply(const Pending &p) {
    const Bytes &id = p.object.id;
    auto writeMeta = [&](const PeerObject &o) {
        std::ostringstream meta;
        Bytes alias(o.alias.begin(), o.alias.end());
        meta << o.fsID << ' ' << o.mgmtClass << ' ' << (alias.empty() ? "-" : objIdHex(alias))
             << '\n';
        std::string text = meta.str();
        writeFile(path(id, ".meta"), Bytes(text.begin(), text.end()));
    };
    auto current = [&]() -> std::optional<PeerObject> {
        std::ifstream meta(path(id, ".meta"));
        if (!meta)
            return std::nullopt;
        PeerObject o;
        o.id = id;
        std::string aliasHex;
        meta >> o.fsID >> o.mgmtClass >> aliasHex;
        Bytes a = fromHex(aliasHex == "-" ? "" : aliasHex);
        o.alias.assign(a.begin(), a.end());
        return o;
    };
    switch (p.code) {
    case kMigrIns:
        writeFile(path(id, ".data"), p.data);
        writeFile(path(id, ".info"), p.object.objInfo);
        writeMeta(p.object);
        break;
    case kMigrUpd:
        if (auto o = current()) {
            if (!p.object.alias.empty()) {
                o->alias = p.object.alias;
                writeMeta(*o);
            }
            if (!p.object.objInfo.empty())
                writeFile(path(id, ".info"), p.object.objInfo);
        }
        break;
    case kMigrRebind:
        if (auto o = current()) {
            o->mgmtClass = p.object.mgmtClass;
            writeMeta(*o);
        }
        break;
    case kMigrDel:
        for (const char *suffix : {".meta", ".info", ".data"})
            unlink(path(id, suffix).c_str());
        break;
    }
}

void PeerObjectStore::commit(int session, bool committed) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(session);
    if (it == pending_.end())
        return;
    if (committed)
        for (const Pending &p : it->second)
            apply(p);
    pending_.erase(it);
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

std::vector<Bytes> PeerObjectStore::query(const ReceivedVerb &verb) const {
    std::vector<PeerObject> found;
    if (verb.code == kMigrQryItem) {
        if (auto o = find(field(verb.bytes, 4, 25)))
            found.push_back(*o);
    } else {
        uint32_t fsID = u32(verb.bytes, 4);
        for (const PeerObject &o : all())
            if (o.fsID == fsID)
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

std::vector<Bytes> PeerObjectStore::retrieve(const ReceivedVerb &verb) const {
    const bool partial = verb.code == kMigrRtrvPartial;
    const Bytes id = field(verb.bytes, 4, partial ? 46 : 30);
    if (!find(id))
        return {endTxnVerb(2, 2)};
    uint64_t offset = partial ? u64(verb.bytes, 14) : 0;
    uint64_t length = partial ? u64(verb.bytes, 22) : UINT64_MAX;

    std::vector<Bytes> out;
    out.push_back(VerbBuilder(kMigrBeginData, 8).var(4, id).bytes());
    std::lock_guard<std::mutex> lock(mutex_);
    int fd = open(dataPath(id).c_str(), O_RDONLY);
    if (fd >= 0) {
        struct stat st {};
        fstat(fd, &st);
        uint64_t size = uint64_t(st.st_size);
        uint64_t end = offset < size ? offset + std::min(length, size - offset) : offset;
        Bytes chunk(kDataChunk);
        for (uint64_t at = offset; at < end;) {
            size_t n = size_t(std::min<uint64_t>(kDataChunk, end - at));
            ssize_t got = pread(fd, chunk.data(), n, off_t(at));
            if (got <= 0)
                break;
            out.push_back(frameVerb(kData, Bytes(chunk.begin(), chunk.begin() + got)));
            at += uint64_t(got);
        }
        close(fd);
    }
    out.push_back(VerbBuilder(kMigrEndData, 9).var(4, id).u8(8, 0).bytes());
    out.push_back(endTxnVerb(1, 0));
    return out;
}

void installObjectHandlers(StoragePeer &peer, std::shared_ptr<PeerTxnState> txn,
                           std::shared_ptr<PeerObjectStore> store) {
    auto stage = [store](int session, const ReceivedVerb &verb) {
        store->stage(session, verb);
        return std::vector<Bytes>{};
    };
    for (uint32_t code : {kMigrIns, kMigrUpd, kMigrRebind, kMigrDel, kData, kExtData})
        peer.setHandler(code, stage);
    StoragePeer *p = &peer;
    auto end = [txn, store, p](int session, const ReceivedVerb &verb) {
        std::vector<Bytes> answer = txn->onEnd(*p, session, verb);
        // The answer's vote is the byte behind its header.
        bool committed = !answer.empty() && answer[0].size() > 4 && answer[0][4] == 1;
        store->commit(session, committed);
        return answer;
    };
    peer.setHandler(kEndTxn, end);
    peer.setHandler(kEndTxnEnhanced, end);
    auto query = [store](int, const ReceivedVerb &verb) { return store->query(verb); };
    peer.setHandler(kMigrQryItem, query);
    peer.setHandler(kMigrQryAll, query);
    auto retrieve = [store](int, const ReceivedVerb &verb) { return store->retrieve(verb); };
    peer.setHandler(kMigrRtrv, retrieve);
    peer.setHandler(kMigrRtrvPartial, retrieve);
}

} // namespace vudpeer
