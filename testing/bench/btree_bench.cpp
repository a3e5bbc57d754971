// The local database (cacheObject over the disk B-tree) against SQLite:
// keys inserted in random order in one go, then looked up in another random
// order, then all read in key order; SQLite inserts in one transaction into
// an indexed table.  Both work on files in the same scratch directory.  Two
// sizes: 200 000 keys of 40 to 44 bytes (the tree fits the node cache) and a
// million keys of 25 bytes (a tree larger than the node cache).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testing/bench/bench.h"
#include "transforms/cache_database.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kKeys = 1000000;
constexpr uint16_t kRecord = 16;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long long fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

using namespace vudbench;

int countEntry(const char *, const unsigned char *, void *data) {
    ++*static_cast<unsigned *>(data);
    return 0;
}

// One size of the pair: count keys made by keyOf, inserted in the order of
// the seed's shuffle and looked up in another, rounds interleaved (ours,
// then SQLite's, then the floor) and each figure the median of its rounds.
// The floor is the same inserts into a std::map in memory: what any ordered
// index of these keys costs before a byte reaches a file.
void benchBtreeGoal(const std::string &dir, const char *size, unsigned count, unsigned seed,
                    int rounds, void (*keyOf)(unsigned i, char *key, size_t room)) {
    std::vector<std::string> keys(count);
    for (unsigned i = 0; i < count; ++i) {
        char k[64];
        keyOf(i, k, sizeof k);
        keys[i] = k;
    }
    std::mt19937 gen(seed);
    std::vector<unsigned> insertOrder(count), lookupOrder(count);
    for (unsigned i = 0; i < count; ++i)
        insertOrder[i] = lookupOrder[i] = i;
    std::shuffle(insertOrder.begin(), insertOrder.end(), gen);
    std::shuffle(lookupOrder.begin(), lookupOrder.end(), gen);

    std::string what = std::string("B-tree, ") + size + " keys";
    std::string ourPath = dir + "/goal.zimDB";
    std::string sqlPath = dir + "/goal.sqlite";
    std::vector<double> oursInsert, oursLookup, oursScan, sqlInsert, sqlLookup, sqlScan, floorInsert;
    std::vector<double> sqlInsertNoSync;
    unsigned oursFound = 0, oursScanned = 0, sqlFound = 0, sqlScanned = 0;
    long long oursBytes = 0, sqlBytes = 0;

    auto oursRound = [&]() -> bool {
        unsigned char record[kRecord] = {};
        unlink(ourPath.c_str());
        cacheObject db(kRecord, 128, 1, nullptr, 0);
        if (!db.dbOpen(ourPath.c_str(), 1, 1)) {
            skipped(what.c_str(), "the database does not open");
            return false;
        }
        auto start = Clock::now();
        for (unsigned i : insertOrder) {
            memcpy(record, &i, sizeof i);
            if (db.dbUpdEntry(keys[i].c_str(), record) != 0) {
                printf("  insert failed: result %d\n", db.getResultCode());
                break;
            }
        }
        db.dbClose();
        oursInsert.push_back(seconds(start));
        oursBytes = fileSize(ourPath);
        if (!db.dbOpen(ourPath.c_str(), 0, 1)) {
            printf("  reopen failed: result %d\n", db.getResultCode());
            return false;
        }
        start = Clock::now();
        oursFound = 0;
        for (unsigned i : lookupOrder) {
            unsigned char *r = db.dbQueryEntry(keys[i].c_str());
            if (r && r != CACHE_QUERY_ERROR && memcmp(r, &i, sizeof i) == 0)
                ++oursFound;
        }
        oursLookup.push_back(seconds(start));
        start = Clock::now();
        oursScanned = 0;
        db.dbQuery(countEntry, nullptr, &oursScanned);
        oursScan.push_back(seconds(start));
        db.dbClose();
        return true;
    };
    // Without sync, SQLite keeps its rollback journal in memory and never
    // waits for the disk, as our file does not (a crash leaves ours refused
    // and started again): only the inserts of that round are timed.
    auto sqlRound = [&](bool noSync) -> bool {
        unsigned char record[kRecord] = {};
        unlink(sqlPath.c_str());
        sqlite3 *db = nullptr;
        if (sqlite3_open(sqlPath.c_str(), &db) != SQLITE_OK) {
            skipped(what.c_str(), "SQLite does not open");
            return false;
        }
        if (noSync)
            sqlite3_exec(db, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;", nullptr, nullptr,
                         nullptr);
        sqlite3_exec(db, "CREATE TABLE t(k TEXT NOT NULL, v BLOB); CREATE UNIQUE INDEX tk ON t(k);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr, *sel = nullptr, *scan = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(k, v) VALUES(?, ?)", -1, &ins, nullptr);
        sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
        sqlite3_prepare_v2(db, "SELECT k, v FROM t ORDER BY k", -1, &scan, nullptr);
        auto start = Clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (unsigned i : insertOrder) {
            memcpy(record, &i, sizeof i);
            sqlite3_bind_text(ins, 1, keys[i].c_str(), static_cast<int>(keys[i].size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(ins, 2, record, kRecord, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (noSync) {
            sqlInsertNoSync.push_back(seconds(start));
            sqlite3_finalize(ins);
            sqlite3_finalize(sel);
            sqlite3_finalize(scan);
            sqlite3_close(db);
            return true;
        }
        sqlInsert.push_back(seconds(start));
        sqlBytes = fileSize(sqlPath);
        start = Clock::now();
        sqlFound = 0;
        for (unsigned i : lookupOrder) {
            sqlite3_bind_text(sel, 1, keys[i].c_str(), static_cast<int>(keys[i].size()),
                              SQLITE_STATIC);
            if (sqlite3_step(sel) == SQLITE_ROW) {
                const void *v = sqlite3_column_blob(sel, 0);
                if (v && memcmp(v, &i, sizeof i) == 0)
                    ++sqlFound;
            }
            sqlite3_reset(sel);
        }
        sqlLookup.push_back(seconds(start));
        start = Clock::now();
        sqlScanned = 0;
        while (sqlite3_step(scan) == SQLITE_ROW)
            if (sqlite3_column_text(scan, 0) != nullptr && sqlite3_column_blob(scan, 1) != nullptr)
                ++sqlScanned;
        sqlScan.push_back(seconds(start));
        sqlite3_finalize(ins);
        sqlite3_finalize(sel);
        sqlite3_finalize(scan);
        sqlite3_close(db);
        return true;
    };
    auto floorRound = [&]() {
        auto start = Clock::now();
        std::map<std::string, std::array<unsigned char, kRecord>> m;
        std::array<unsigned char, kRecord> record = {};
        for (unsigned i : insertOrder) {
            memcpy(record.data(), &i, sizeof i);
            m[keys[i]] = record;
        }
        floorInsert.push_back(seconds(start));
        if (m.size() != count)
            printf("  the map holds %zu keys\n", m.size());
    };
    std::string loadBefore = loadText();
    for (int round = 0; round < rounds; ++round) {
        if (!oursRound() || !sqlRound(false) || !sqlRound(true))
            return;
        floorRound();
    }
    if (oursFound != count || sqlFound != count || oursScanned != count || sqlScanned != count)
        printf("  found %u/%u of ours and %u/%u of SQLite's %u keys\n", oursFound, oursScanned,
               sqlFound, sqlScanned, count);
    printf("  %d rounds interleaved, medians; load at the start %s\n", rounds, loadBefore.c_str());
    PairTiming insert{timingOf(oursInsert), timingOf(sqlInsert)};
    double fi = timingOf(floorInsert).median;
    std::string name = std::string("B-tree insert ") + size + " keys, random";
    rowGoal(name.c_str(), "SQLite indexed table", insert, 0, 1.0);
    printf("  floor: the same inserts into a std::map in memory %.1f ms; ours %.2fx of it, SQLite "
           "%.2fx\n",
           fi * 1e3, insert.ours.median / fi, insert.theirs.median / fi);
    name = std::string("B-tree insert ") + size + " keys, random";
    rowPair(name.c_str(), "SQLite, no sync, journal in memory",
            PairTiming{timingOf(oursInsert), timingOf(sqlInsertNoSync)}, 0);
    name = std::string("B-tree lookup ") + size + " keys, random";
    rowPair(name.c_str(), "SQLite indexed table",
            PairTiming{timingOf(oursLookup), timingOf(sqlLookup)}, 0);
    name = std::string("B-tree ordered scan, ") + size + " keys";
    rowPair(name.c_str(), "SQLite indexed table", PairTiming{timingOf(oursScan), timingOf(sqlScan)},
            0);
    printf("  file sizes: ours %lld bytes, SQLite %lld bytes\n", oursBytes, sqlBytes);
}

void keyOf200k(unsigned i, char *key, size_t room) {
    snprintf(key, room, "/srv/hsmvol1/dir%04u/file%010u.dat%.*s", i % 1000, i * 2654435761u,
             static_cast<int>(1 + i % 5), "vwxyz");
}

void keyOf1M(unsigned i, char *key, size_t room) {
    snprintf(key, room, "/fs/dir%04u/file%010u", i % 1000, i * 2654435761u);
}

// Runs one size in a scratch directory of its own.
void inScratchDir(const char *what, const std::function<void(const std::string &)> &fn) {
    char templ[] = "/tmp/vud_btree_bench_XXXXXX";
    if (!mkdtemp(templ)) {
        skipped(what, "no scratch directory");
        return;
    }
    std::string dir = templ;
    fn(dir);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        printf("  could not remove %s\n", dir.c_str());
}

} // namespace

namespace vudbench {

void benchBtreeInserts() {
    inScratchDir("B-tree, 200000 keys", [](const std::string &dir) {
        benchBtreeGoal(dir, "200000", 200000, 7, 5, keyOf200k);
    });
}

void benchBtree() {
    inScratchDir("B-tree, 1M keys", [](const std::string &dir) {
        benchBtreeGoal(dir, "1M", kKeys, 42, 3, keyOf1M);
    });
}

} // namespace vudbench
