// Client-side deduplication against sha1sum of the same bytes in the same
// run: 1 GiB of which half repeats earlier 1 MiB blocks, in a file.  First
// the chunking alone (the rolling fingerprint and a SHA-1 digest per chunk,
// read in 1 MiB buffers), then the deduplicated send: a deduplicator with
// its worker thread, signed on to the storage-server test peer over
// loopback, sending each new chunk once and a reference for every repeat.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/system_info.h"
#include "platform/threads.h"
#include "session/comm_method.h"
#include "session/logon.h"
#include "session/process_identity.h"
#include "session/session_control.h"
#include "session/session_object.h"
#include "testing/bench/bench.h"
#include "testing/peer/peer_dedup.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"
#include "transforms/dedup_worker.h"
#include "transforms/message_digest.h"
#include "transforms/rabin_chunker.h"
#include <openssl/evp.h>
#include "verbs/migr_verbs.h"
#include "verbs/session_service_verbs.h"
#include "verbs/txn_verbs.h"

namespace {

using namespace vudbench;
using Clock = std::chrono::steady_clock;

// A whole multiple of kBlock: makeData writes kTotal / kBlock = 1024 blocks, so the file is
// exactly as long as the size the throughput rows are computed from.
constexpr uint64_t kTotal = uint64_t(1) << 30;
constexpr size_t kBlock = 1 << 20;
// The server's parameters: tier 2 (chunks of 8 to 256 KiB, about 40 KiB)
// for every file from 100 MB.
constexpr uint64_t kMask1 = 0x1FFF, kMask2 = 0x7FFF;
constexpr uint32_t kMin1 = 2048, kMax1 = 65536, kMin2 = 8192, kMax2 = 262144;

// Takes a steady clock point, so a change of the system's time during a run cannot distort the
// result.
double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Every even 1 MiB block new random bytes, every odd one a copy of an
// earlier even block.
bool makeData(const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // The fixed seed gives the same bytes on every run, which keeps chunk and repeat counts
    // comparable between runs.
    std::mt19937_64 gen(2026);
    // Holds every even block in memory until the return, 512 blocks of 1 MiB by the end.
    std::vector<std::vector<uint64_t>> fresh;
    std::vector<uint64_t> block(kBlock / 8);
    bool ok = true;
    for (uint64_t n = 0; n < kTotal / kBlock && ok; ++n) {
        if (n % 2 == 0) {
            for (auto &w : block)
                w = gen();
            fresh.push_back(block);
        } else {
            // Block 0 is even, so fresh has at least one entry before the first modulo. At n = 3
            // it holds blocks 0 and 2, and the index is 0 or 1.
            block = fresh[gen() % fresh.size()];
        }
        // With an element size of 1 the result is a byte count; a short write clears ok and ends
        // the loop.
        ok = fwrite(block.data(), 1, kBlock, f) == kBlock;
    }
    // fclose stands first so that the file is closed even after a failed write, and so that an
    // error while flushing the last buffered bytes counts too.
    return fclose(f) == 0 && ok;
}

// sha1sum of the file, its output to /dev/null; true on exit code 0.
bool sha1sum(const std::string &path) {
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The redirection happens in the child alone, so the benchmark's own standard output stays
        // where it is.
        int out = open("/dev/null", O_WRONLY);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(127);
        execlp("sha1sum", "sha1sum", path.c_str(), static_cast<char *>(nullptr));
        // Reached only when execlp fails. _exit leaves the stdio buffers inherited from the parent
        // unflushed, which would otherwise print pending rows twice.
        _exit(127);
    }
    int status = 0;
    // A child ended by a signal fails WIFEXITED, and one that could not start the program has exit
    // code 127; both give false.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The chunker and a digest per chunk over the file: the number of chunks,
// or -1.
long chunkFile(const std::string &path) {
    // The mask and limits are set without the control block, so they must be in place before the
    // scan; benchChunkDigests sets its own for each tier.
    RabinInit(kMask2, kMin2, kMax2);
    _FingerPrintCtlDesc ctl{};
    RabinReset(&ctl);
    RabinSetMask(&ctl, 0);
    int rc = 0;
    // The constructor cannot return an error, so it reports through rc, which is checked before
    // the digest is used.
    Digest digest(CRYPTO_DIGEST_SHA1, rc);
    if (rc != 0 || digest.DigestInit() != 0)
        return -1;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    std::vector<uint8_t> buffer(kBlock);
    unsigned char value[20];
    long chunks = 0;
    for (;;) {
        // The control block and the digest live outside this loop, so a chunk that begins in one
        // buffer goes on in the next without a cut at the 1 MiB edge.
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        uint8_t *cur = buffer.data();
        int left = int(n);
        while (left > 0) {
            int found = 0, offset = 0;
            RabinLocateFP(&ctl, cur, left, &found, &offset);
            // Without a boundary the rest of the buffer belongs to the open chunk and the inner
            // loop ends. With left = 1048576 and a boundary at 40000, 40000 bytes are hashed and
            // the scan goes on with 1008576 left.
            int k = found ? offset : left;
            digest.DigestData(cur, unsigned(k));
            if (found) {
                // The finished chunk's digest is taken before the digest and the fingerprint start
                // afresh, so neither carries bytes over into the next chunk. The value itself is
                // not used; computing it is the work being timed.
                digest.DigestFinal(value);
                digest.DigestInit();
                RabinReset(&ctl);
                ++chunks;
            }
            cur += k;
            left -= k;
        }
    }
    close(fd);
    // The bytes after the last boundary form the final chunk, which no boundary closed; the + 1
    // counts it, so three boundaries give four chunks.
    digest.DigestFinal(value);
    return chunks + 1;
}

// Stands in as the login callback that dedupSend registers: it reports success and fills in
// nothing, since node and password are already in the options.
int login(uint16_t, loginStruct_t *) {
    return 0;
}

// The deduplicated send of the file as one migrated object in one
// transaction: the seconds it took, or a negative value.
double dedupSend(const std::string &path, const std::string &dir, vudpeer::DedupSendResult *r,
                 std::string *why) {
    mpPoolInit();
    commInitGlobalFuncTable();
    psSetThreadMode(1);
    vudpeer::StoragePeer peer;
    vudpeer::SignOnServer server;
    vudpeer::setCapability(server.server.funcMap, 6);
    vudpeer::setCapability(server.server.funcMap, 23);
    vudpeer::setCapability(server.server.funcMap, 46);
    vudpeer::setCapability(server.server.funcMap, 48);
    server.eVersion = 1;
    server.parentAffinityID = 4711;
    // Built from the constants chunkFile uses, so the tier 2 limits offered to the client are
    // those of the chunking-only row.
    server.dedupParms = vudpeer::SignOnServer::dedupBody(
        2, 1, 1, kMask1, 2048, kMin1, kMax1, uint64_t(1) << 40, {100, kMin2, kMax2, 100000, kMin2, kMax2},
        {kMask2, kMask2});
    vudpeer::installSignOnHandlers(peer, server);
    auto txn = vudpeer::installTxnHandlers(peer);
    vudpeer::LogonServer logon(server);
    logon.install(peer, *txn);
    // Name and password must match nodename and password in the options below, or Logon is
    // refused.
    logon.setAccount("NODEA", {"secret", false, false});
    // Lies inside the scratch directory, so benchDedup's final remove_all takes the stored chunks
    // away as well.
    std::filesystem::create_directories(dir + "/chunks");
    auto chunks = std::make_shared<vudpeer::PeerChunkStore>(dir + "/chunks");
    vudpeer::installDedupHandlers(peer, txn, chunks, nullptr);
    peer.setRecordBytes(false);
    if (!peer.start()) {
        *why = "the test peer does not start";
        return -1;
    }
    // Owned by this function and freed at the end, after the session that was created from it.
    auto *options = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    options->commmethod = 1;
    // Read from the running peer, so this has to follow peer.start().
    options->tcpport = peer.port4();
    options->tcpclientport = 0;
    snprintf(options->tcpserveraddress, sizeof options->tcpserveraddress, "127.0.0.1");
    snprintf(options->nodename, sizeof options->nodename, "NODEA");
    snprintf(options->password, sizeof options->password, "secret");
    snprintf(options->servername, sizeof options->servername, "SRV1");
    snprintf(options->passworddir, sizeof options->passworddir, "%s", dir.c_str());
    options->commrestartinterval = 0;
    scSetLoginCallback(login);
    dsSystemInfo_t *info = dsGetSystemInfo();
    // Remembers whether the privileges were created here, so that the end frees and clears them
    // only then and leaves an existing object to its owner.
    bool madePrivileges = info->privileges == nullptr;
    if (madePrivileges)
        info->privileges = psExtPConstructor(nullptr);
    if (info->privileges != nullptr)
        info->privileges->pswdAuthorized = 0;

    // Stays negative on every failing path; it becomes a time only after a committed transaction.
    double took = -1;
    Sess_o *s = new_SessionObject(options, 1);
    DedupMT *d = nullptr;
    if (s == nullptr) {
        *why = "no session";
    } else {
        s->sessSetUint16(26, 1);
        s->sessSetBool(94, 1);
        d = newDedupMT();
        // The order matters: the query needs a signed-on session, its response must be read before
        // the deduplicator starts on that session, and the short circuit stops at the first
        // failure.
        if (Logon(s) != 0 || cuSendDedupParmsQry(s) != 0 || cuGetDedupParmsQryResp(s) != 0) {
            *why = "sign-on to the test peer failed";
        } else if (d == nullptr || d->init(s) != 0) {
            *why = "the deduplicator does not start";
        } else {
            struct stat st {};
            stat(path.c_str(), &st);
            uint8_t id[28];
            memset(id, 0x42, sizeof id);
            const uint8_t objInfo[] = {1, 2, 3, 4};
            int fd = open(path.c_str(), O_RDONLY);
            // Sign-on and the start of the deduplicator are left out of the time; opening the
            // transaction, the inserts, the data and the commit are in it.
            auto start = Clock::now();
            int rc = cuBeginTxn(s);
            if (rc == 0)
                rc = cuMigrIns(s, 3, id, 2, objInfo, sizeof objInfo, "/fs/bench.bin",
                               uint64_t(st.st_size), SM_WAIT, SM_WAIT);
            if (rc == 0)
                rc = vudpeer::sendDedupData(*d, s, fd, uint64_t(st.st_size), "BENCHPOOL", r);
            // Votes to commit when all steps so far gave 0, else to abort. The transaction is
            // ended either way.
            uint8_t vote = rc == 0 ? 1 : 2;
            uint16_t reason = 0;
            int endRc = cuEndTxn(s, &vote, &reason);
            // The vote went in by pointer and is tested again afterwards, so a transaction that
            // ended with another vote than commit does not count as a success.
            if (rc == 0 && endRc == 0 && vote == 1)
                took = seconds(start);
            else
                *why = "the deduplicated send failed (rc " + std::to_string(rc) + ")";
            if (fd >= 0)
                close(fd);
            // A commit alone is not enough: a wrong digest, data sent twice for one chunk or a
            // reference to an unknown chunk turns the measured time back into a failure.
            vudpeer::PeerChunkStore::Stats st2 = chunks->stats();
            if (st2.badDigests != 0 || st2.repeatedData != 0 || st2.unresolved != 0) {
                *why = "the peer saw faulty chunks";
                took = -1;
            }
        }
        if (d != nullptr) {
            // The worker was started on this session, so it is stopped and deleted before the
            // session is.
            d->shutdownDedupThread();
            deleteDedupMT(d);
        }
        delete_SessionObject(s);
    }
    scSetLoginCallback(nullptr);
    peer.stop();
    delete options;
    commGlobalTerminate();
    // Sets the function table up again after the terminate, so that code running later in this
    // process finds it initialised.
    commInitGlobalFuncTable();
    if (madePrivileges) {
        VUD_FREE(info->privileges);
        info->privileges = nullptr;
    }
    return took;
}

} // namespace

namespace vudbench {

// Chunking and a SHA-1 digest per chunk of 256 MiB in memory, at tier 1 and
// at tier 2, against OpenSSL's SHA-1 over the same bytes, after the chunker
// alone; beside the pair the sequential floor of the two parts measured in
// the same run (the chunker alone, then SHA-1 alone over the same bytes).
void benchChunkDigests() {
    const size_t size = size_t(256) << 20, piece = 1 << 20;
    std::vector<uint8_t> data(size);
    std::mt19937_64 gen(99);
    // Steps of 8 bytes fill the buffer exactly, because its size is a multiple of 8.
    for (size_t i = 0; i < size; i += 8) {
        uint64_t r = gen();
        memcpy(&data[i], &r, 8);
    }
    unsigned char value[20];
    auto shaOnce = [&] {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
        EVP_DigestUpdate(c, data.data(), size);
        EVP_DigestFinal_ex(c, value, nullptr);
        EVP_MD_CTX_free(c);
    };
    // Used twice for each tier: as the standard beside the chunker alone, and as one part of the
    // sequential floor.
    double sha = best(shaOnce, 3);
    struct Tier {
        const char *name;
        uint64_t mask;
        uint32_t min, max;
    } tiers[] = {{"tier 1", kMask1, kMin1, kMax1}, {"tier 2", kMask2, kMin2, kMax2}};
    for (const Tier &t : tiers) {
        // Filled in the pass without the digest and read in the pass with it, so the inner loop
        // must run in that order.
        double chunkerAlone = 0;
        for (int withDigest = 0; withDigest <= 1; ++withDigest) {
            long chunks = 0;
            auto chunkOnce = [&] {
                    // Set up inside the timed function, so each round starts from a fresh state
                    // with this tier's limits.
                    RabinInit(t.mask, t.min, t.max);
                    _FingerPrintCtlDesc ctl{};
                    RabinReset(&ctl);
                    RabinSetMask(&ctl, 0);
                    int rc = 0;
                    Digest digest(CRYPTO_DIGEST_SHA1, rc);
                    if (withDigest)
                        digest.DigestInit();
                    chunks = 0;
                    // The 1 MiB pieces imitate the buffers of a file read; the control block
                    // carries an open chunk from one piece to the next.
                    for (size_t at = 0; at < size; at += piece) {
                        uint8_t *cur = data.data() + at;
                        int left = int(piece);
                        while (left > 0) {
                            int found = 0, offset = 0;
                            RabinLocateFP(&ctl, cur, left, &found, &offset);
                            int k = found ? offset : left;
                            if (withDigest)
                                digest.DigestData(cur, unsigned(k));
                            if (found) {
                                if (withDigest) {
                                    digest.DigestFinal(value);
                                    digest.DigestInit();
                                }
                                RabinReset(&ctl);
                                ++chunks;
                            }
                            cur += k;
                            left -= k;
                        }
                    }
                    if (withDigest)
                        digest.DigestFinal(value);
            };
            char name[64];
            snprintf(name, sizeof name, "%s 256 MiB, %s", withDigest ? "chunks+SHA-1" : "chunker",
                     t.name);
            if (withDigest) {
                rowGoal(name, "OpenSSL SHA-1", interleaved(chunkOnce, shaOnce, 3), double(size),
                        0.5);
                // Times add up, not speeds: 0.2 s of chunking and 0.2 s of SHA-1 make a floor of
                // 0.4 s, printed as 256 / 0.4 = 640 MiB/s and 0.50x.
                double floor = chunkerAlone + sha;
                printf("  %ld chunks; sequential floor (chunker alone + SHA-1 alone) %.1f MiB/s, "
                       "SHA-1/floor %.2fx\n",
                       chunks, double(size) / 1048576.0 / floor, sha / floor);
            } else {
                chunkerAlone = best(chunkOnce, 3);
                row(name, "OpenSSL SHA-1", chunkerAlone, sha, double(size));
            }
        }
    }
}

void benchDedup() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/vud-dedup-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped("dedup", "no scratch directory");
        return;
    }
    const std::string dir = tmpl, path = dir + "/data.bin";
    if (!makeData(path)) {
        skipped("dedup", "the 1 GiB data file cannot be written");
        std::filesystem::remove_all(dir);
        return;
    }
    long chunks = 0;
    double ours = best([&] { chunks = chunkFile(path); }, 3);
    // The result of these runs is dropped, so the check below runs sha1sum once more to learn
    // whether it works here. The time also serves as the standard for the send row.
    double theirs = best([&] { sha1sum(path); }, 3);
    if (chunks <= 0 || !sha1sum(path))
        skipped("dedup chunking 1 GiB", "chunking or sha1sum failed");
    else
        row("dedup chunking+SHA-1 1 GiB", "sha1sum", ours, theirs, double(kTotal));

    vudpeer::DedupSendResult r;
    std::string why;
    double send = dedupSend(path, dir, &r, &why);
    if (send < 0) {
        skipped("dedup send 1 GiB", why.c_str());
    } else {
        row("dedup send 1 GiB, 50% repeated", "sha1sum", send, theirs, double(kTotal));
        printf("  %llu chunks, %llu new; %.0f MiB sent as data, %.0f MiB as references\n",
               static_cast<unsigned long long>(r.chunks),
               static_cast<unsigned long long>(r.byFound[0]), double(r.dataBytes) / 1048576.0,
               double(r.refBytes) / 1048576.0);
    }
    // Reached after a failed send as well, so the 1 GiB file and the peer's chunks do not stay
    // behind.
    std::filesystem::remove_all(dir);
}

} // namespace vudbench
