// Shared pieces of the restore tests over the storage-server test peer: a
// session connected over loopback to a peer with the object store and the
// retrieve handlers, a restore object and restore specification, objects stored the
// way a backup stores them (data header, then the block stream of the file,
// compressed and enciphered as the header says), and the callback record.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/tests/stream_fixture.h"
#include "restore/rest_list.h"
#include "restore/rest_retrieve.h"
#include "restore/rest_write.h"
#include "restore/restore_globals.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "testing/peer/peer_restore.h"
#include "transforms/crypto.h"
#include "transforms/key_ring.h"
#include "transforms/lzw.h"
#include "verbs/tests/verb_fixtures.h"

namespace resttest {

using Bytes = std::vector<uint8_t>;

// How an object's data is stored.
enum class Form { Plain, MarkerCompressed, HeaderCompressed, Encrypted, EncryptedCompressed };

// Copies by range, so zero bytes inside a block stream are kept.
inline Bytes toBytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Feeds the input in pieces of at most 65536 bytes until the compressor returns nonzero. An input
// of 150000 bytes goes in as 65536, 65536 and 18928 bytes, followed by calls with a null pointer
// and length 0 that tell the compressor there is no more.
inline Bytes lzwCompress(const Bytes &in) {
    cmCompress_t *c = cmNewCompression();
    cmInitCompress(c, 12);
    Bytes out, buf(65536);
    size_t pos = 0;
    for (;;) {
        size_t n = std::min<size_t>(65536, in.size() - pos);
        unsigned act = 0;
        int status = 0;
        int rc = cmCompressData(c, n ? const_cast<uint8_t *>(in.data()) + pos : nullptr,
                                unsigned(n), buf.data(), unsigned(buf.size()), &act, &status);
        if (rc != 0)
            break;
        // Output is collected when the compressor reports a full buffer. The input position then
        // stays where it is, so the same piece is offered again; it moves on only when the status
        // is a different one.
        if (status == CM_OUTPUT_FULL)
            out.insert(out.end(), buf.begin(), buf.begin() + act);
        else
            pos += n;
    }
    cmDeleteCompression(c);
    return out;
}

inline Bytes aesEncrypt(const Bytes &in, const char *key) {
    int rc = 0;
    Crypto *c = new_Crypto(CRYPTO_AES128, &rc);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(0, c->encDataInit(CRYPTO_ENCRYPT, const_cast<char *>(key)));
    // Leaves room for a result longer than the input; the length reported by encData then cuts the
    // buffer to size.
    Bytes out(in.size() + 64);
    unsigned n = 0;
    EXPECT_EQ(0, c->encData(1, const_cast<uint8_t *>(in.data()), unsigned(in.size()), out.data(),
                            &n));
    out.resize(n);
    delete_Crypto(c);
    return out;
}

// The stored data of an object whose block stream is stream.
inline Bytes storedForm(const std::string &stream, Form form, const char *key = "secret-key",
                        uint8_t version = 4) {
    Bytes s = toBytes(stream);
    Bytes out;
    // Zeroed so that an uncompressed, unenciphered header needs no further fields; the cases below
    // fill in only what differs.
    rcDataHeader_t h{};
    h.version = version;
    h.build = 30;
    h.mod = 3;
    uint8_t hdr[16];
    switch (form) {
    case Form::Plain:
        // The two forms without a header start with a single marker byte, 0 for plain and 1 for
        // compressed data.
        out.push_back(0);
        out.insert(out.end(), s.begin(), s.end());
        return out;
    case Form::MarkerCompressed: {
        out.push_back(1);
        Bytes z = lzwCompress(s);
        out.insert(out.end(), z.begin(), z.end());
        return out;
    }
    case Form::HeaderCompressed: {
        h.compType = 1;
        // rcPutDataHeader fills hdr and returns its length while the arguments are evaluated, so
        // the bytes are in place before assign copies them. Version 4 gives 11 bytes, version 3
        // gives 10.
        out.assign(hdr, hdr + rcPutDataHeader(hdr, h));
        Bytes z = lzwCompress(s);
        out.insert(out.end(), z.begin(), z.end());
        return out;
    }
    case Form::Encrypted:
    case Form::EncryptedCompressed: {
        // Compression comes before encryption, so a reader has to decipher first and then expand.
        Bytes plain = form == Form::EncryptedCompressed ? lzwCompress(s) : s;
        h.compType = form == Form::EncryptedCompressed ? 1 : 0;
        h.encrType = ENCR_TYPE_AES128;
        // The checksum covers at most the first 10 bytes as they stand before encryption, and
        // after compression if there is any. It lets a reader tell a wrong key from the start of
        // the deciphered data; a 4-byte input is summed over its 4 bytes.
        h.checksum = uint32_t(
            Crypto::encChecksum(plain.data(), unsigned(std::min<size_t>(10, plain.size()))));
        out.assign(hdr, hdr + rcPutDataHeader(hdr, h));
        Bytes e = aesEncrypt(plain, key);
        out.insert(out.end(), e.begin(), e.end());
        return out;
    }
    }
    return out;
}

// Everything the progress callback saw, and the answers it gives.
struct CallbackLog {
    // codes and rcs grow together, so the same index in both describes one call.
    std::vector<int> codes;
    std::vector<int> rcs;
    std::map<int, int> answers; // by code; 140 when not given
    std::string keyToEnter;     // copied into the key buffer on code 84
    int count(int code) const { return int(std::count(codes.begin(), codes.end(), code)); }
};

// Records the call before answering, so a call that ends the restore is counted too. The user
// pointer must be a CallbackLog, as restoreObject passes it.
inline int recordingCallback(int code, rCallBackData *data, void *user, int rc, uint64_t,
                             double, int) {
    auto *log = static_cast<CallbackLog *>(user);
    log->codes.push_back(code);
    log->rcs.push_back(rc);
    // Writes at most 64 characters and a terminator. With keyToEnter empty the buffer is left
    // untouched, as if the user had typed nothing.
    if (code == 84 && data->encryptionKey != nullptr && !log->keyToEnter.empty())
        snprintf(data->encryptionKey, 65, "%s", log->keyToEnter.c_str());
    auto it = log->answers.find(code);
    return it == log->answers.end() ? 140 : it->second;
}

// A session on the test peer with the object store and the retrieve
// handlers; a source and a destination directory.
class RestorePeer : public verbtest::PeerFixture {
protected:
    void SetUp() override {
        // Comes first because the handlers installed below need the server that the base fixture
        // provides.
        PeerFixture::SetUp();
        keyInitGlobalKeyRing();
        storeDir = streamtest::makeTempDir("rst-store");
        src = streamtest::makeTempDir("rst-src");
        dst = streamtest::makeTempDir("rst-dst");
        ASSERT_FALSE(storeDir.empty() || src.empty() || dst.empty());
        // Both sets of handlers share this one store, so whatever putObject places in it can be
        // retrieved by a restore.
        store = std::make_shared<vudpeer::PeerObjectStore>(storeDir);
        vudpeer::installObjectHandlers(server, txn, store);
        peerRestore = vudpeer::installRestoreHandlers(server, store);
        // By default existing files are replaced without a question; a test about prompts sets its
        // own modes.
        global.replaceMode = REST_REPLACE_ALL;
        global.overwriteMode = REST_OVERWRITE_FORCE;
    }
    void TearDown() override {
        // The entries, the restore object and the specification go before the base fixture's
        // TearDown, because the restore object holds the session. A key ring that a test attached
        // is deleted by that test.
        for (RestEntry_t *e : entries)
            delete e;
        if (rObj != nullptr)
            delete_RestoreObj(rObj);
        if (spec != nullptr)
            delete_RestoreSpec(spec);
        PeerFixture::TearDown();
        keyDestroyGlobalKeyRing();
        streamtest::run("rm -rf '" + storeDir + "' '" + src + "' '" + dst + "'");
    }

    // Made on first use and then kept for the whole test, so type counts on the first call only.
    // Tests call it before restoreOne when they need to attach a key ring.
    RestorePrivObject_t *restoreObject(rpType_t type = RP_TYPE_BACKUP) {
        if (rObj == nullptr) {
            rObj = new_RestoreObj(session, type, recordingCallback, &log);
            rObj->globalData = &global;
            spec = new_RestoreSpec(-1);
        }
        return rObj;
    }

    // Stores the object of a backed-up file under objId; its entry restores
    // it to dst with the same relative name.
    RestEntry_t *backUp(uint64_t objId, const std::string &rel, Form form,
                        const char *key = "secret-key") {
        // Reads the file through the backup side's stream reader, wraps the stream in the wanted
        // form and stores it. The attributes read here also go into the entry, which is how owner,
        // mode and times reach the restore.
        streamtest::Spec s(src, rel);
        Attrib a{};
        EXPECT_EQ(0, fioGetAttrib(s, &a, 0));
        streamtest::ReadResult r = streamtest::readStream(s, &a, 1, 65536);
        EXPECT_EQ(0, r.rc);
        putObject(objId, storedForm(r.stream, form, key));
        return entryFor(objId, rel, a);
    }
    void putObject(uint64_t objId, const Bytes &data) {
        vudpeer::PeerObject o;
        // The store key is built from the kind and objId; entryFor puts the same objId into versId
        // and uses the same file space number 1, which ties the entry to the object.
        o.id = vudpeer::copyKey('B', objId);
        o.kind = 'B';
        o.objId = objId;
        o.fsID = 1;
        store->put(o, &data);
    }
    // Splits rel at its last slash, so rel must contain one: /p/d gives /p and /d, while /plain
    // gives an empty high-level name and /plain. Source and destination names share the same
    // strings; a test may point destFs elsewhere afterwards.
    RestEntry_t *entryFor(uint64_t objId, const std::string &rel, const Attrib &a) {
        auto *e = new RestEntry_t();
        size_t slash = rel.find_last_of('/');
        names.push_back(dst);
        e->destFs = e->fsName = const_cast<char *>(names.back().c_str());
        names.push_back(slash == 0 ? "" : rel.substr(0, slash));
        e->destHl = e->hl = const_cast<char *>(names.back().c_str());
        names.push_back(rel.substr(slash));
        e->destLl = e->ll = const_cast<char *>(names.back().c_str());
        e->versId = objId;
        e->attrib = a;
        e->fsId = 1;
        entries.push_back(e);
        return e;
    }
    int restoreOne(RestEntry_t *e) {
        // Makes sure rObj and spec exist before they are passed on.
        restoreObject();
        double elapsed = 0;
        return RestoreFile(rObj, spec, nullptr, e, nullptr, &elapsed, 1, nullptr);
    }

    std::string storeDir, src, dst;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    std::shared_ptr<vudpeer::PeerRestore> peerRestore;
    ZolRestoreGlobalData global;
    // The callback holds this member's address, so a test resets the log by assigning a new value
    // to it between restores.
    CallbackLog log;
    RestorePrivObject_t *rObj = nullptr;
    RestoreSpec_t *spec = nullptr;
    std::vector<RestEntry_t *> entries;
    // A list, because entries keep raw pointers into these strings; adding to a vector could move
    // them and leave the earlier entries dangling.
    std::list<std::string> names;
};

} // namespace resttest
