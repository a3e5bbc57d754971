// Benchmarks: each of our routines timed against the standard one doing the
// same work, in the same run.  A pair of the speed goals runs its rounds
// interleaved (ours, the standard's, ours, ...) and prints the medians with
// each side's spread and the machine's load; the other figures are the best
// of several rounds.  The ratio is our time divided by the standard's, so
// above 1 means ours is slower by that factor.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "foundation/checksums.h"
#include "foundation/dstring.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/text_exception.h"
#include "foundation/xml_utility.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/bench/bench.h"
#include "testing/peer/loopback.h"
#include "transforms/crypto.h"

namespace {

using Clock = std::chrono::steady_clock;

// Volatile, so the compiler must carry out each read and write of it and can't discard the work
// that produced the value. The additions are not atomic; a benchmark that runs several threads
// must not add to it from its workers.
volatile uint64_t g_sink = 0; // keeps results alive

} // namespace

namespace vudbench {

// Calls fn the given number of times and keeps the shortest wall time in seconds, since
// interference from other processes can only lengthen a round. With rounds at zero or below
// nothing runs and the starting value 1e30 comes back.
double best(const std::function<void()> &fn, int rounds) {
    double fastest = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        fn();
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        fastest = std::min(fastest, s);
    }
    return fastest;
}

// Takes its argument by value because it sorts it; the caller's samples keep their order. An odd
// count gives the middle sample, an even one the mean of the two middle ones: 3, 1, 2 gives 2, and
// 4, 1, 3, 2 gives 2.5. The early return matters, as front() and back() on an empty vector are
// undefined.
Timing timingOf(std::vector<double> seconds) {
    Timing t;
    if (seconds.empty())
        return t;
    std::sort(seconds.begin(), seconds.end());
    size_t n = seconds.size();
    t.median = n % 2 == 1 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    t.fastest = seconds.front();
    t.slowest = seconds.back();
    return t;
}

PairTiming interleaved(const std::function<void()> &ours, const std::function<void()> &theirs,
                       int rounds) {
    // A null pointer makes an empty std::function, which timeOne tests before calling, so this
    // form simply has no preparation step.
    return interleaved(nullptr, ours, nullptr, theirs, rounds);
}

// Alternates one round of each side, so a slow spell of the machine tends to fall on both instead
// of on one. A preparation runs before its own side in every round and stays outside the measured
// time.
PairTiming interleaved(const std::function<void()> &prepareOurs, const std::function<void()> &ours,
                       const std::function<void()> &prepareTheirs,
                       const std::function<void()> &theirs, int rounds) {
    std::vector<double> a, b;
    auto timeOne = [](const std::function<void()> &prepare, const std::function<void()> &fn) {
        if (prepare)
            prepare();
        // The clock starts only after the preparation has finished; moving it up would charge the
        // set-up to the routine under test.
        auto start = Clock::now();
        fn();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (int i = 0; i < rounds; ++i) {
        a.push_back(timeOne(prepareOurs, ours));
        b.push_back(timeOne(prepareTheirs, theirs));
    }
    return PairTiming{timingOf(a), timingOf(b)};
}

// Reads the three load averages at the moment of the call. It is used for the heading and again
// after each interleaved pair, so a load that changed during the run shows up. Any failure to open
// or parse yields "?" and not an error.
std::string loadText() {
    FILE *f = fopen("/proc/loadavg", "r");
    if (f == nullptr)
        return "?";
    char line[128] = "";
    // An empty line makes the sscanf below return something other than 3, so a failed read also
    // ends in "?".
    if (fgets(line, sizeof line, f) == nullptr)
        line[0] = 0;
    fclose(f);
    double one = 0, five = 0, fifteen = 0;
    if (sscanf(line, "%lf %lf %lf", &one, &five, &fifteen) != 3)
        return "?";
    char text[96];
    snprintf(text, sizeof text, "%.2f %.2f %.2f on %u processors", one, five, fifteen,
             std::thread::hardware_concurrency());
    return text;
}

// The column widths here must match the format in rowText, or the headings drift away from the
// figures.
void header() {
    printf("load: %s\n", loadText().c_str());
    printf("%-34s %14s %14s %12s\n", "benchmark", "ours", "standard", "ours/std");
    printf("%-34s %14s %14s %12s\n", "", "", "", "(time ratio)");
}

void rowText(const char *name, const char *standard, const char *ours, const char *theirs,
             double ratio) {
    printf("%-34s %14s %14s %12.2f   vs %s\n", name, ours, theirs, ratio, standard);
    // Flushed at once so that a finished result is visible while the next benchmark runs, even
    // when stdout is a pipe or a file.
    fflush(stdout);
}

// Takes both times in seconds. A positive bytes turns them into throughput, zero prints
// milliseconds, but the ratio is formed from the times in either case. For 64 MiB in 0.5 s against
// 0.25 s it prints 128.0 and 256.0 MiB/s with a ratio of 2.00, so a larger ratio is worse although
// larger throughput is better.
void row(const char *name, const char *standard, double ours, double theirs, double bytes) {
    char a[32], b[32];
    if (bytes > 0) {
        snprintf(a, sizeof a, "%.1f MiB/s", bytes / ours / 1048576.0);
        snprintf(b, sizeof b, "%.1f MiB/s", bytes / theirs / 1048576.0);
    } else {
        snprintf(a, sizeof a, "%.3f ms", ours * 1e3);
        snprintf(b, sizeof b, "%.3f ms", theirs * 1e3);
    }
    rowText(name, standard, a, b, ours / theirs);
}

void rowGoal(const char *name, const char *standard, double ours, double theirs, double bytes,
             double goal) {
    row(name, standard, ours, theirs, bytes);
    // The inverse of the ratio that row prints, so here higher is better. With ours at 2.0 s and
    // the standard at 1.9 s, the row shows 1.05 and this gives 0.95, which meets a goal of 0.9. A
    // missed goal is only printed; it doesn't change the program's exit status.
    double speed = theirs / ours;
    printf("  %s: standard/ours %.2fx, goal >= %.2fx %s\n", name, speed, goal,
           speed >= goal ? "met" : "NOT met");
    fflush(stdout);
}

namespace {

void spreadLine(const PairTiming &t) {
    auto pct = [](const Timing &x) {
        return x.median > 0 ? 100.0 * (x.slowest - x.fastest) / x.median : 0.0;
    };
    printf("  medians of interleaved rounds; ours %.3f..%.3f s (%.0f%%), standard %.3f..%.3f s "
           "(%.0f%%); load %s\n",
           t.ours.fastest, t.ours.slowest, pct(t.ours), t.theirs.fastest, t.theirs.slowest,
           pct(t.theirs), loadText().c_str());
    fflush(stdout);
}

} // namespace

// Feeds the medians to row, where the benchmarks built on best pass their fastest rounds, then
// adds the spread beneath.
void rowPair(const char *name, const char *standard, const PairTiming &t, double bytes) {
    row(name, standard, t.ours.median, t.theirs.median, bytes);
    spreadLine(t);
}

void rowGoal(const char *name, const char *standard, const PairTiming &t, double bytes,
             double goal) {
    rowGoal(name, standard, t.ours.median, t.theirs.median, bytes, goal);
    spreadLine(t);
}

// Runs a program and waits for it. The argv must end with a null pointer, because execvp finds the
// end of the list by it. Standard output goes to the descriptor out, or to /dev/null when out is
// negative, and standard error is discarded. Returns the exit status, or -1 when a signal ended
// the child.
int runArgv(const std::vector<const char *> &argv, int out) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(out >= 0 ? out : null, 1);
            dup2(null, 2);
        }
        execvp(argv[0], const_cast<char **>(argv.data()));
        // Reached only when execvp failed; 127 is the shell's status for a command not found, so
        // callers can probe for a tool by running it. _exit leaves the stdio buffers copied from
        // the parent unflushed, which would otherwise print pending output twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void skipped(const char *name, const char *why) {
    printf("%-34s skipped: %s\n", name, why);
    fflush(stdout);
}

// Mounts an empty tmpfs over each directory, hiding what is there from the whole mount namespace
// of the process, so it belongs in a private namespace. Mounting needs privilege; at the first
// refusal it reports the benchmark as skipped and returns false, leaving in place the mounts
// already made.
bool coverNodeDirs(const char *name) {
    for (const char *d : {"/run", "/etc/pelk/Tarnwell", "/usr/opk/vrexfs"}) {
        std::error_code ec;
        // The error is dropped on purpose: if the directory still doesn't exist, the mount that
        // follows fails and is reported.
        std::filesystem::create_directories(d, ec);
        if (mount("vudbench", d, "tmpfs", 0, "mode=0755") != 0) {
            skipped(name, "cannot cover the node's directories");
            return false;
        }
    }
    return true;
}

} // namespace vudbench

namespace {

using namespace vudbench;

// The same seed gives the same bytes on every run, since std::mt19937 has a fixed output sequence,
// so runs can be compared.
std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    std::mt19937 gen(seed);
    for (size_t i = 0; i < n; i += 4) {
        uint32_t r = gen();
        // The generator yields 4 bytes at a time; the minimum cuts the last copy when n isn't a
        // multiple of 4. For n = 10 the copies are 4, 4 and 2 bytes.
        memcpy(&v[i], &r, std::min<size_t>(4, n - i));
    }
    return v;
}

// ---- CRC-32 -------------------------------------------------------------------------

void benchCrc() {
    const size_t size = 64u << 20;
    auto data = randomBytes(size, 1);
    unsigned ours = 0;
    uLong theirs = 0;
    double zlibTime = best([&] { theirs = crc32(0, data.data(), static_cast<uInt>(size)); });
    // Starts from all ones and returns the register without the final inversion, whereas zlib's
    // crc32() does both internally. That is why the comparison below inverts ours first.
    double checkTime =
        best([&] { CheckSumBuff(data.data(), static_cast<unsigned>(size), &ours, 0xFFFFFFFFu); });
    if ((~ours & 0xFFFFFFFFu) != theirs)
        printf("  CheckSumBuff and crc32() disagree: %08x, %08lx\n", ~ours, theirs);
    row("CRC-32 CheckSumBuff, 64 MiB", "zlib crc32()", checkTime, zlibTime, size);
    // This routine starts from 0 and its result is not compared with zlib's; it goes into g_sink
    // so the call can't be dropped. The zlib time measured above is reused as the standard.
    double zimTime = best([&] {
        unsigned crc = 0;
        zim_crc_32(data.data(), static_cast<int>(size), &crc);
        g_sink = g_sink + crc;
    });
    row("CRC-32 zim_crc_32, 64 MiB", "zlib crc32()", zimTime, zlibTime, size);
}

// ---- AES-128 ------------------------------------------------------------------------

void benchAes() {
    const size_t size = 64u << 20, chunk = 64u << 10;
    auto data = randomBytes(size, 2);
    // The spare 64 bytes leave room for output longer than the input: padding in CBC mode adds up
    // to one 16-byte block. The buffer is overwritten by each chunk, as only the time matters.
    std::vector<unsigned char> out(chunk + 64);
    int rc = -1;
    Crypto *aes = new_Crypto(CRYPTO_AES128, &rc);
    if (aes == nullptr) {
        printf("AES-128: no cipher object (rc %d)\n", rc);
        return;
    }
    char keyText[] = "benchmark key text";
    double oursTime = best(
        [&] {
            aes->encDataInit(CRYPTO_ENCRYPT, keyText);
            for (size_t at = 0; at < size; at += chunk) {
                unsigned n = 0;
                // The first argument is true only for the last of the 1024 chunks, where at +
                // chunk reaches size, and so marks the end of the data.
                aes->encData(at + chunk >= size, data.data() + at, static_cast<unsigned>(chunk),
                             out.data(), &n);
            }
            aes->encDataTerm();
        },
        3);
    delete_Crypto(aes);

    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, iv[16] = {};
    // Same data and chunk size as ours, with the context creation, key set-up and final block
    // inside the timed part, as the init and term calls are above. The ciphertexts are not
    // compared, since the two sides are given different keys.
    double evpTime = best(
        [&] {
            EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key, iv);
            int n = 0;
            for (size_t at = 0; at < size; at += chunk)
                EVP_EncryptUpdate(c, out.data(), &n, data.data() + at, static_cast<int>(chunk));
            // The input is a whole number of 16-byte blocks, so the default padding adds one full
            // block, written here over the start of the buffer.
            EVP_EncryptFinal_ex(c, out.data(), &n);
            EVP_CIPHER_CTX_free(c);
        },
        3);
    row("AES-128-CBC cipher object, 64 MiB", "OpenSSL EVP", oursTime, evpTime, size);
}

// ---- XML ----------------------------------------------------------------------------

constexpr int kXmlItems = 20000;

// Holds an ampersand and angle brackets so that both writers have to escape text and both readers
// have to undo it.
std::string itemText(int i) {
    return "value " + std::to_string(i) + " & <more>";
}

std::string writeOurs() {
    Tolbe::cXML_Utility doc(1);
    doc.CreateDocument("Catalog");
    for (int i = 0; i < kXmlItems; ++i) {
        doc.CreateAndActivateNewElement("Item");
        doc.SaveNodeAttribute("id", std::to_string(i));
        doc.SaveNodeData("Name", "item" + std::to_string(i));
        doc.SaveNodeData("Text", itemText(i));
        doc.DeactivateNode();
    }
    std::string out;
    doc.SaveToString(out);
    return out;
}

// Builds the same catalogue as writeOurs through the libxml2 tree. The nodes belong to the
// document once attached, so xmlFreeDoc releases them together; the dumped buffer is separate and
// needs its own xmlFree after it has been copied.
std::string writeLibxml() {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "Catalog");
    xmlDocSetRootElement(doc, root);
    for (int i = 0; i < kXmlItems; ++i) {
        xmlNodePtr item = xmlNewChild(root, nullptr, BAD_CAST "Item", nullptr);
        xmlNewProp(item, BAD_CAST "id", BAD_CAST std::to_string(i).c_str());
        // xmlNewTextChild escapes the content. xmlNewChild would take an ampersand as the start of
        // an entity reference, which the text of itemText would break. The temporary strings live
        // until the end of the statement, and libxml2 keeps its own copy.
        xmlNewTextChild(item, nullptr, BAD_CAST "Name", BAD_CAST("item" + std::to_string(i)).c_str());
        xmlNewTextChild(item, nullptr, BAD_CAST "Text", BAD_CAST itemText(i).c_str());
    }
    xmlChar *mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
    std::string out(reinterpret_cast<char *>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    xmlFreeDoc(doc);
    return out;
}

void benchXml() {
    std::string ours, theirs;
    double writeOursTime = best([&] { ours = writeOurs(); });
    double writeTheirsTime = best([&] { theirs = writeLibxml(); });
    // Passing 0 for the bytes selects milliseconds, since the two writers needn't produce
    // documents of the same length.
    row("XML write, 20000 elements", "libxml2", writeOursTime, writeTheirsTime, 0);
    // Both readers parse the document left in ours by the write rounds above, so the writing must
    // come first. Refusals are printed and the timing goes on.
    double readOursTime = best([&] {
        Tolbe::cXML_Utility doc(0u);
        try {
            if (!doc.ParseString(ours))
                printf("  our reader refused our document\n");
        } catch (const cTextException &e) {
            printf("  our reader refused our document: %s\n", e.what());
        }
    });
    double readTheirsTime = best([&] {
        xmlDocPtr doc = xmlReadMemory(ours.data(), static_cast<int>(ours.size()), "bench.xml",
                                      nullptr, XML_PARSE_NONET);
        if (doc == nullptr)
            printf("  libxml2 refused our document\n");
        xmlFreeDoc(doc);
    });
    char name[64];
    snprintf(name, sizeof name, "XML read, %zu KiB", ours.size() / 1024);
    row(name, "libxml2", readOursTime, readTheirsTime, static_cast<double>(ours.size()));
}

// ---- Allocator ----------------------------------------------------------------------

void benchAllocator() {
    const int rounds = 200, live = 1000;
    std::vector<unsigned> sizes(live);
    std::mt19937 gen(3);
    // Sizes run from 16 to 4095 bytes and are drawn before the timing, so both allocators see the
    // same sequence and the generator costs neither side anything.
    for (unsigned &s : sizes)
        s = 16 + gen() % 4080;
    std::vector<void *> blocks(live);
    // Each round holds 1000 blocks at once and then frees them in the order they were taken; 200
    // rounds make the 200000 pairs in the label.
    double oursTime = best([&] {
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < live; ++i)
                blocks[i] = VUD_MALLOC(sizes[i]);
            for (int i = 0; i < live; ++i)
                VUD_FREE(blocks[i]);
        }
    });
    double mallocTime = best([&] {
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < live; ++i) {
                blocks[i] = malloc(sizes[i]);
                // Makes the address observable. Without a use like this a compiler may remove a
                // malloc and its matching free altogether.
                g_sink = g_sink + reinterpret_cast<uintptr_t>(blocks[i]);
            }
            for (int i = 0; i < live; ++i)
                free(blocks[i]);
        }
    });
    row("vudMalloc/vudFree, 200000 pairs", "malloc/free", oursTime, mallocTime, 0);
}

// 10 million blocks of mixed sizes taken and given back on 4 threads at
// once, each thread keeping a window of live blocks.
void benchAllocatorThreads() {
    const int threads = 4, perThread = 2500000, window = 512;
    std::vector<unsigned> sizes(4096);
    std::mt19937 gen(5);
    for (unsigned &s : sizes) {
        unsigned r = gen() % 100;
        // Of the blocks, about 60% are 8 to 127 bytes, 30% are 128 to 1023 and 10% are 1024 to
        // 4095.
        s = r < 60 ? 8 + gen() % 120 : r < 90 ? 128 + gen() % 896 : 1024 + gen() % 3072;
    }
    // Runs one whole workload with the given pair of functions, including starting and joining its
    // threads, so that cost falls on both sides alike. Each worker frees only blocks it took
    // itself.
    auto run = [&](auto take, auto give) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                std::vector<void *> live(window, nullptr);
                for (int i = 0; i < perThread; ++i) {
                    // Since 7 and 512 have no common factor, the walk visits every slot once
                    // before it repeats, so a block lives for 512 steps. Thread 1 begins at slots
                    // 1, 8 and 15 and is back at slot 1 when i is 512.
                    int slot = (i * 7 + t) % window;
                    if (live[slot] != nullptr)
                        give(live[slot]);
                    // The offset of 977 per thread starts the workers at different places in the
                    // shared size table, so they don't ask for the same sizes in step.
                    live[slot] = take(sizes[(i + t * 977) % sizes.size()]);
                    // Touches the block, so its memory is really used and the allocation can't be
                    // optimised away.
                    static_cast<unsigned char *>(live[slot])[0] = 1;
                }
                // Returns the blocks still in the window, so that every allocation is matched by a
                // free within the timed run.
                for (void *p : live)
                    if (p != nullptr)
                        give(p);
            });
        for (auto &w : workers)
            w.join();
    };
    PairTiming t = interleaved(
        [&] { run([](unsigned n) { return VUD_MALLOC(n); }, [](void *p) { VUD_FREE(p); }); },
        [&] { run([](unsigned n) { return malloc(n); }, [](void *p) { free(p); }); }, 3);
    rowGoal("vudMalloc/vudFree 10M mixed, 4 thr", "malloc/free", t, 0, 0.9);
}

// ---- Memory pools -------------------------------------------------------------------

// Blocks of 8 to 72 bytes and path-like strings of 10 to 70 characters
// taken from a pool and released with it, against malloc and strdup of each
// and free of each.
void benchPools() {
    const int blocks = 200000, rounds = 10;
    mpPoolInit();
    std::vector<unsigned> sizes(blocks);
    std::vector<std::string> strings(blocks);
    std::mt19937 gen(7);
    for (int i = 0; i < blocks; ++i) {
        sizes[i] = 8 + gen() % 65;
        // The index at the end makes every string distinct. The strings are built before the
        // timing and shared by both sides.
        strings[i] = "/srv/hsmvol1/dir" + std::to_string(gen() % 1000) + "/" +
                     std::string(gen() % 40, 'f') + std::to_string(i);
    }
    std::vector<void *> held(blocks);
    // Repeats both comparisons with a small and a large argument to VUDP_CREATE, since how often a
    // pool must grow depends on it.
    for (int kb : {1, 64}) {
        PairTiming t = interleaved(
            [&] {
                for (int r = 0; r < rounds; ++r) {
                    int pool = VUDP_CREATE(kb);
                    for (int i = 0; i < blocks; ++i)
                        held[i] = mpAlloc(pool, sizes[i]);
                    // Gives back the 200000 blocks of the round in one call, which is the pool's
                    // counterpart of the loop of free calls below. The pointers in held are dead
                    // from here on and are overwritten in the next round without being read.
                    VUDP_DESTROY(pool);
                }
            },
            [&] {
                for (int r = 0; r < rounds; ++r) {
                    for (int i = 0; i < blocks; ++i)
                        held[i] = malloc(sizes[i]);
                    for (int i = 0; i < blocks; ++i)
                        free(held[i]);
                }
            });
        char name[64];
        snprintf(name, sizeof name, "mpAlloc 2M blocks, %d KiB pool", kb);
        rowGoal(name, "malloc/free", t, 0, 1.0);
        t = interleaved(
            [&] {
                for (int r = 0; r < rounds; ++r) {
                    int pool = VUDP_CREATE(kb);
                    for (int i = 0; i < blocks; ++i)
                        held[i] = mpStrDup(pool, strings[i].c_str());
                    VUDP_DESTROY(pool);
                }
            },
            [&] {
                for (int r = 0; r < rounds; ++r) {
                    for (int i = 0; i < blocks; ++i)
                        held[i] = strdup(strings[i].c_str());
                    for (int i = 0; i < blocks; ++i)
                        free(held[i]);
                }
            });
        snprintf(name, sizeof name, "mpStrDup 2M strings, %d KiB pool", kb);
        rowGoal(name, "strdup/free", t, 0, 1.0);
    }
}

// ---- Verb stream over loopback ----------------------------------------------------

// A connected pair of TCP sockets on loopback, both without Nagle's delay.
bool loopbackPair(int &client, int &server) {
    // Asks for port 0, so the kernel chooses a free one, and getsockname below reads back which it
    // was. On success the caller owns both descriptors and must close them.
    int listener = vudpeer::loopbackSocket(AF_INET, 0, false);
    sockaddr_storage ss{};
    socklen_t len = vudpeer::loopbackAddress(AF_INET, 0, ss);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return false;
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    client = vudpeer::dialLoopback(AF_INET, port, 0, true);
    // One thread can do both ends: the kernel completes the connection against the listen queue,
    // so the dial returns before accept is called.
    server = client >= 0 ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return server >= 0;
}

void benchVerbStream() {
    // 32760 bytes a verb times 4096 verbs is 134184960 bytes, 32 KiB short of the 128 MiB in the
    // label; the throughput uses the exact product.
    const uint32_t verbSize = 32768 - 8; // within the small receive limit
    const int verbs = 4096;              // 128 MiB
    const double bytes = static_cast<double>(verbSize) * verbs;
    mpPoolInit();

    double sessionTime = best(
        [&] {
            int a = -1, b = -1;
            if (!loopbackPair(a, b)) {
                printf("  no loopback connection\n");
                return;
            }
            sessSocketLink sendLink(a), recvLink(b);
            Sess_o *sender = new_SessionObject(nullptr, 0);
            Sess_o *receiver = new_SessionObject(nullptr, 0);
            sender->sessSetVerbLink(&sendLink);
            receiver->sessSetVerbLink(&recvLink);
            // The receiver needs its own thread. The socket buffers hold far less than the whole
            // stream, so a sender with nobody reading would block for good.
            std::thread reader([&] {
                for (int i = 0; i < verbs; ++i) {
                    uint8_t *verb = nullptr;
                    if (receiver->sessRecvVerb(&verb) != 0) {
                        printf("  receive failed at verb %d\n", i);
                        return;
                    }
                }
            });
            for (int i = 0; i < verbs; ++i) {
                uint8_t *verb = sender->sessGetBufferP();
                // Only the header is written for each verb; the body goes out as the buffer holds
                // it, so filling in data is not part of the measurement.
                verbSetExtendedHeader(verb, VERB_DATA, verbSize);
                if (sender->sessSendVerb(verb) != 0) {
                    printf("  send failed at verb %d\n", i);
                    break;
                }
            }
            // The order of this teardown matters: the reader uses the receiver until it is joined,
            // the links are detached before the sessions are deleted, and the sockets are closed
            // last because the links were built on them.
            reader.join();
            sender->sessSetVerbLink(nullptr);
            receiver->sessSetVerbLink(nullptr);
            delete_SessionObject(sender);
            delete_SessionObject(receiver);
            close(a);
            close(b);
        },
        3);

    double rawTime = best(
        [&] {
            int a = -1, b = -1;
            if (!loopbackPair(a, b))
                return;
            std::vector<uint8_t> out(verbSize, 0x5A), in(verbSize);
            std::thread reader([&] {
                // TCP keeps no message boundaries, so this side counts bytes and not verbs: one
                // read may return part of a write or join two.
                size_t want = static_cast<size_t>(verbSize) * verbs, got = 0;
                while (got < want) {
                    ssize_t n = read(b, in.data(), in.size());
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                }
            });
            for (int i = 0; i < verbs; ++i) {
                size_t done = 0;
                // write may accept fewer bytes than asked, so the rest is sent from where it
                // stopped.
                while (done < verbSize) {
                    ssize_t n = write(a, out.data() + done, verbSize - done);
                    if (n <= 0)
                        break;
                    done += static_cast<size_t>(n);
                }
            }
            reader.join();
            close(a);
            close(b);
        },
        3);
    row("verb stream, 32 KiB verbs, 128 MiB", "raw TCP socket", sessionTime, rawTime, bytes);
}

// ---- DString ------------------------------------------------------------------------

void benchDString() {
    const int appends = 16384, rounds = 50;
    const char piece[] = "0123456789abcdef"; // 16 bytes: 256 KiB in all
    // Every round grows a new string from empty, so reallocation is part of what is measured;
    // 16384 appends of 16 bytes make 262144 bytes. The loop for std::string below does the same
    // steps.
    double oursTime = best([&] {
        for (int r = 0; r < rounds; ++r) {
            DString s;
            for (int i = 0; i < appends; ++i)
                s.concat(piece);
            // The byte length on both sides: DString::length() counts
            // characters, which is other work than the appends.
            g_sink = g_sink + strlen(s.getAsString());
        }
    });
    double stdTime = best([&] {
        for (int r = 0; r < rounds; ++r) {
            std::string s;
            for (int i = 0; i < appends; ++i)
                s.append(piece);
            g_sink = g_sink + strlen(s.c_str());
        }
    });
    row("DString 16384 appends (256 KiB) x50", "std::string", oursTime, stdTime, 0);
}

} // namespace

namespace vudbench {
// The snapshot-manager databases against SQLite (qzdb_bench.cpp).
void benchQzdb();
// The snapshot-manager server's backup transactions against SQLite
// (qzsession_bench.cpp).
void benchQzSession();
} // namespace vudbench

// Prints the heading, then runs the chosen benchmarks in the order of the calls below, not that of
// the arguments: "alloc crc" runs crc first. A name that matches nothing is ignored without a
// message, and the exit status is 0 even when a goal was missed.
int main(int argc, char **argv) {
    using namespace vudbench;
    // Arguments name the benchmarks to run (crc aes xml alloc verbs dstring
    // benchmark names of the wanted() calls below); none runs them all.
    auto wanted = [&](const char *name) {
        if (argc < 2)
            return true;
        // Names must match exactly, so "btree" doesn't also select "btree200k", nor "rootd" the
        // benchmark "rootdclient". Naming one twice still runs it once.
        for (int i = 1; i < argc; ++i)
            if (strcmp(argv[i], name) == 0)
                return true;
        return false;
    };
    header();
    if (wanted("crc"))
        benchCrc();
    if (wanted("aes"))
        benchAes();
    if (wanted("xml"))
        benchXml();
    if (wanted("alloc"))
        benchAllocator();
    if (wanted("allocthreads"))
        benchAllocatorThreads();
    if (wanted("pools"))
        benchPools();
    if (wanted("verbs"))
        benchVerbStream();
    if (wanted("dstring"))
        benchDString();
    if (wanted("dmapi"))
        vudbench::benchDmapi();
    if (wanted("facade"))
        vudbench::benchFacade();
    if (wanted("streams"))
        vudbench::benchStreams();
    if (wanted("delta"))
        vudbench::benchDelta();
    if (wanted("lzw"))
        vudbench::benchLzw();
    if (wanted("btree200k"))
        vudbench::benchBtreeInserts();
    if (wanted("btree"))
        vudbench::benchBtree();
    if (wanted("restore"))
        vudbench::benchRestore();
    if (wanted("chunking"))
        vudbench::benchChunkDigests();
    if (wanted("dedup"))
        vudbench::benchDedup();
    if (wanted("nqr"))
        vudbench::benchNqr();
    if (wanted("backupset"))
        vudbench::benchBackupSet();
    if (wanted("lanfree"))
        vudbench::benchLanFree();
    if (wanted("mountpoint"))
        vudbench::benchMountPoint();
    if (wanted("candidates"))
        vudbench::benchCandidates();
    if (wanted("poolrecords"))
        vudbench::benchPoolRecords();
    if (wanted("rootd"))
        vudbench::benchRootd();
    if (wanted("reserved"))
        vudbench::benchReservedSpace();
    if (wanted("rootdclient"))
        vudbench::benchRootdClient();
    if (wanted("send"))
        vudbench::benchSend();
    if (wanted("recall"))
        vudbench::benchRecall();
    if (wanted("migrate"))
        vudbench::benchMigrate();
    if (wanted("qzdb"))
        vudbench::benchQzdb();
    if (wanted("qzsession"))
        vudbench::benchQzSession();
    if (wanted("backup"))
        vudbench::benchBackup();
    if (wanted("incremental"))
        vudbench::benchIncremental();
    return 0;
}
