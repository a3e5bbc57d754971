// The local database (cacheObject over the disk B-tree) against SQLite: one
// million keys inserted in random order and then looked up in another
// random order, SQLite with an indexed table in one transaction.  Both work
// on files in the same scratch directory.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median, then the spread of the rounds around it.
void printSpread(const char *what, const std::vector<double> &ours, const std::vector<double> &theirs) {
    auto mm = [](const std::vector<double> &v) { return std::minmax_element(v.begin(), v.end()); };
    auto o = mm(ours), t = mm(theirs);
    printf("  %s: rounds ours %.1f..%.1f ms, SQLite %.1f..%.1f ms\n", what, *o.first * 1e3,
           *o.second * 1e3, *t.first * 1e3, *t.second * 1e3);
}

// 200 000 keys of 40 to 44 bytes inserted in one go in random order, then
// looked up in another random order, then all read in key order; SQLite
// inserts in one transaction into an indexed table.  The rounds alternate,
// ours then SQLite's, and each figure is the median of its rounds.  The
// floor is the same inserts into a std::map in memory: what any ordered
// index of these keys costs before a byte reaches a file.
void benchBtreeGoal(const std::string &dir) {
    constexpr unsigned kCount = 200000;
    constexpr int kRounds = 5;

    std::vector<std::string> keys(kCount);
    for (unsigned i = 0; i < kCount; ++i) {
        char k[64];
        snprintf(k, sizeof k, "/srv/hsmvol1/dir%04u/file%010u.dat%.*s", i % 1000, i * 2654435761u,
                 static_cast<int>(1 + i % 5), "vwxyz");
        keys[i] = k;
    }
    std::mt19937 gen(7);
    std::vector<unsigned> insertOrder(kCount), lookupOrder(kCount);
    for (unsigned i = 0; i < kCount; ++i)
        insertOrder[i] = lookupOrder[i] = i;
    std::shuffle(insertOrder.begin(), insertOrder.end(), gen);
    std::shuffle(lookupOrder.begin(), lookupOrder.end(), gen);

    std::string ourPath = dir + "/goal.zimDB";
    std::string sqlPath = dir + "/goal.sqlite";
    std::vector<double> oursInsert, oursLookup, oursScan, sqlInsert, sqlLookup, sqlScan, floorInsert;
    unsigned oursFound = 0, oursScanned = 0, sqlFound = 0, sqlScanned = 0;

    auto oursRound = [&]() -> bool {
        unsigned char record[kRecord] = {};
        unlink(ourPath.c_str());
        cacheObject db(kRecord, 128, 1, nullptr, 0);
        if (!db.dbOpen(ourPath.c_str(), 1, 1)) {
            skipped("B-tree, 200000 keys", "the database does not open");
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
    auto sqlRound = [&]() -> bool {
        unsigned char record[kRecord] = {};
        unlink(sqlPath.c_str());
        sqlite3 *db = nullptr;
        if (sqlite3_open(sqlPath.c_str(), &db) != SQLITE_OK) {
            skipped("B-tree, 200000 keys", "SQLite does not open");
            return false;
        }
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
        sqlInsert.push_back(seconds(start));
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
        if (m.size() != kCount)
            printf("  the map holds %zu keys\n", m.size());
    };
    for (int round = 0; round < kRounds; ++round) {
        if (!oursRound() || !sqlRound())
            return;
        floorRound();
    }
    if (oursFound != kCount || sqlFound != kCount || oursScanned != kCount || sqlScanned != kCount)
        printf("  found %u/%u of ours and %u/%u of SQLite's %u keys\n", oursFound, oursScanned,
               sqlFound, sqlScanned, kCount);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        printf("  %d rounds interleaved, medians; load average %.2f\n", kRounds, load[0]);
    double oi = median(oursInsert), si = median(sqlInsert), fi = median(floorInsert);
    rowGoal("B-tree insert 200000 keys, random", "SQLite indexed table", oi, si, 0, 1.0);
    printSpread("insert", oursInsert, sqlInsert);
    printf("  floor: the same inserts into a std::map in memory %.1f ms; ours %.2fx of it, SQLite "
           "%.2fx\n",
           fi * 1e3, oi / fi, si / fi);
    row("B-tree lookup 200000 keys, random", "SQLite indexed table", median(oursLookup),
        median(sqlLookup), 0);
    printSpread("lookup", oursLookup, sqlLookup);
    row("B-tree ordered scan, 200000 keys", "SQLite indexed table", median(oursScan),
        median(sqlScan), 0);
}

} // namespace

namespace vudbench {

void benchBtreeInserts() {
    char templ[] = "/tmp/vud_btree_bench_XXXXXX";
    if (!mkdtemp(templ)) {
        skipped("B-tree, 200000 keys", "no scratch directory");
        return;
    }
    std::string dir = templ;
    benchBtreeGoal(dir);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        printf("  could not remove %s\n", dir.c_str());
}

void benchBtree() {
    char templ[] = "/tmp/vud_btree_bench_XXXXXX";
    if (!mkdtemp(templ)) {
        skipped("B-tree, 1M keys", "no scratch directory");
        return;
    }
    std::string dir = templ;
    std::vector<std::string> keys(kKeys);
    for (unsigned i = 0; i < kKeys; ++i) {
        char k[32];
        snprintf(k, sizeof k, "/fs/dir%04u/file%010u", i % 1000, i * 2654435761u);
        keys[i] = k;
    }
    std::mt19937 gen(42);
    std::vector<unsigned> insertOrder(kKeys), lookupOrder(kKeys);
    for (unsigned i = 0; i < kKeys; ++i)
        insertOrder[i] = lookupOrder[i] = i;
    std::shuffle(insertOrder.begin(), insertOrder.end(), gen);
    std::shuffle(lookupOrder.begin(), lookupOrder.end(), gen);
    unsigned char record[kRecord] = {};

    // Ours.
    std::string ourPath = dir + "/bench.zimDB";
    double oursInsert = 0, oursLookup = 0;
    unsigned oursFound = 0;
    {
        cacheObject db(kRecord, 128, 1, nullptr, 0);
        if (!db.dbOpen(ourPath.c_str(), 1, 1)) {
            skipped("B-tree, 1M keys", "the database does not open");
            return;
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
        oursInsert = seconds(start);
        if (!db.dbOpen(ourPath.c_str(), 0, 1)) {
            printf("  reopen failed: result %d\n", db.getResultCode());
            return;
        }
        start = Clock::now();
        for (unsigned i : lookupOrder) {
            unsigned char *r = db.dbQueryEntry(keys[i].c_str());
            if (r && r != CACHE_QUERY_ERROR && memcmp(r, &i, sizeof i) == 0)
                ++oursFound;
        }
        oursLookup = seconds(start);
        db.dbClose();
    }

    // SQLite.
    std::string sqlPath = dir + "/bench.sqlite";
    double sqlInsert = 0, sqlLookup = 0;
    unsigned sqlFound = 0;
    sqlite3 *db = nullptr;
    if (sqlite3_open(sqlPath.c_str(), &db) != SQLITE_OK) {
        skipped("B-tree, 1M keys", "SQLite does not open");
        return;
    }
    sqlite3_exec(db, "CREATE TABLE t(k TEXT NOT NULL, v BLOB); CREATE UNIQUE INDEX tk ON t(k);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr, *sel = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(k, v) VALUES(?, ?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
    auto start = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (unsigned i : insertOrder) {
        memcpy(record, &i, sizeof i);
        sqlite3_bind_text(ins, 1, keys[i].c_str(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
        sqlite3_bind_blob(ins, 2, record, kRecord, SQLITE_TRANSIENT);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlInsert = seconds(start);
    start = Clock::now();
    for (unsigned i : lookupOrder) {
        sqlite3_bind_text(sel, 1, keys[i].c_str(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
        if (sqlite3_step(sel) == SQLITE_ROW) {
            const void *v = sqlite3_column_blob(sel, 0);
            if (v && memcmp(v, &i, sizeof i) == 0)
                ++sqlFound;
        }
        sqlite3_reset(sel);
    }
    sqlLookup = seconds(start);
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);

    if (oursFound != kKeys || sqlFound != kKeys)
        printf("  found %u of ours and %u of SQLite's %u keys\n", oursFound, sqlFound, kKeys);
    row("B-tree insert 1M keys, random", "SQLite indexed table", oursInsert, sqlInsert, 0);
    row("B-tree lookup 1M keys, random", "SQLite indexed table", oursLookup, sqlLookup, 0);
    printf("  file sizes: ours %lld bytes, SQLite %lld bytes\n", fileSize(ourPath), fileSize(sqlPath));
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        printf("  could not remove %s\n", dir.c_str());
}

} // namespace vudbench
