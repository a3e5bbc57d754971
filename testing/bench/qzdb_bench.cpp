// The snapshot-manager databases against SQLite: 200 000 object versions
// inserted with their version lists and then queried all at once, and the
// node query of the node, proxy and policy database over 10 000 nodes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <sqlite3.h>

#include "testing/bench/bench.h"
#include "vserver/qzdb/gtex.h"
#include "vserver/qzdb/objects_db.h"
#include "vserver/qzdb/tests/version_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// 50 000 names times 4 versions; the row labels repeat the 200 000 as text.
constexpr int kNames = 50000, kVersions = 4; // 200 000 versions
constexpr int kNodes = 10000, kNodeLookups = 200;

// The steady clock never steps back, so a change of the system time can't distort a figure.
double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's rounds in their order. The list must not be empty.
// An odd count gives the middle value, an even one the mean of the middle two: 3, 1, 2 gives 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A backup run walks the file system directory by directory, so each run
// meets the names in the order of their keys.
std::string hlOf(int i) {
    char b[64];
    // A hundred names share a directory: 12345 becomes /data/dir123 here and file012345 in llOf.
    // The zero padding makes text order the same as number order.
    snprintf(b, sizeof b, "/data/dir%03d", i / 100);
    return b;
}
std::string llOf(int i) {
    char b[64];
    snprintf(b, sizeof b, "file%06d", i);
    return b;
}

// Ours: the objects database of one node.
bool oursObjects(const std::string &dir, double *insert, double *query, long *found) {
    {
        // The filespace is registered through its own database first, and the block closes and
        // destroys that object before the objects database opens.
        qzDbFilespaceDatabase fs;
        if (fs.qzDbFSDbInit(dir.c_str(), 365, 365) != 0 || fs.qzDbFSDbOpen("BENCH", 1, 60, 0) != 0)
            return false;
        fs.qzDbFSDbAdd("/fs1", "EXT4", '/', 0, 0, 0, 0, nullptr);
        fs.qzDbFSDbClose(0, 0);
    }
    qzDbObjectDatabase db;
    if (db.qzDbObjDbInit(dir.c_str(), 365, 365) != 0 || db.qzDbObjDbOpen("BENCH", nullptr, 1, 0, 60, 0) != 0)
        return false;
    qzObjectFields f;
    f.objType = 1;
    f.domain = f.mgmtClass = f.copyGroup = "STANDARD";
    f.owner = "root";
    auto start = Clock::now();
    // Versions form the outer loop, so each pass covers all 50 000 names once and, from the second
    // pass on, each name already has an earlier version.
    for (int v = 0; v < kVersions; v++)
        for (int i = 0; i < kNames; i++)
            if (qztest::putVersion(db, "/fs1", hlOf(i).c_str(), llOf(i).c_str(), f) == 0)
                return false;
    *insert = seconds(start);
    start = Clock::now();
    qzDbObjectQueryCriteria c;
    memset(&c, 0, sizeof c);
    // The criteria are meant to select the whole filespace, since benchQzdb expects all 200 000
    // versions back and prints a line when the count differs.
    snprintf(c.fsName, sizeof c.fsName, "/fs1");
    snprintf(c.hlPattern, sizeof c.hlPattern, "*");
    snprintf(c.llPattern, sizeof c.llPattern, "*");
    c.objState = 0xFF;
    c.groupType = 0xFF;
    c.objTypeMask = 0xFE;
    qzQueryHandle *h = db.qzDbObjDbQueryBegin(&c);
    *found = 0;
    qzbDObjectQueryResults *r = nullptr;
    // A non-zero return ends the results. Each one is freed as soon as it is counted, so the query
    // time includes fetching and freeing.
    while (h && db.qzDbObjDbGetNextQueryResult(h, &r) == 0) {
        ++*found;
        qzDbObjectDatabase::freeQueryResult(r);
    }
    db.qzDbObjDbQueryEnd(h);
    *query = seconds(start);
    db.qzDbObjDbClose(0, 0);
    return true;
}

// SQLite: the same rows (a versions row per name, a row per version and an
// id row per version, 1768-byte records), the same upsert of the versions
// row, of the version made inactive and of the counters row, and a range scan over the
// filespace's keys that copies each row out as ours does.
bool sqliteObjects(const std::string &dir, double *insert, double *query, long *found) {
    std::string path = dir + "/objects.sqlite";
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    // The unique index does two jobs: it serves the key lookups, and its conflict is what makes
    // INSERT OR REPLACE overwrite a row instead of adding a second one.
    sqlite3_exec(db, "CREATE TABLE t(k TEXT NOT NULL, v BLOB); CREATE UNIQUE INDEX tk ON t(k);", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt *up = nullptr, *get = nullptr, *scan = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t(k, v) VALUES(?, ?)", -1, &up, nullptr);
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &get, nullptr);
    sqlite3_prepare_v2(db, "SELECT k, v FROM t WHERE k >= ? AND k < ? ORDER BY k", -1, &scan, nullptr);
    std::vector<unsigned char> rec(QZ_RECORD_SIZE), ver(QZ_RECORD_SIZE), global(QZ_RECORD_SIZE);
    auto put = [&](const std::string &k, const unsigned char *v) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so callers may reuse their key and
        // record buffers right away.
        sqlite3_bind_text(up, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(up, 2, v, QZ_RECORD_SIZE, SQLITE_TRANSIENT);
        sqlite3_step(up);
        sqlite3_reset(up);
    };
    auto fetch = [&](const std::string &k, unsigned char *out) {
        sqlite3_bind_text(get, 1, k.c_str(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
        bool ok = false;
        // The size check keeps memcpy within the blob. The copy must be made before the reset,
        // which ends the life of the column's pointer.
        if (sqlite3_step(get) == SQLITE_ROW && sqlite3_column_bytes(get, 0) == QZ_RECORD_SIZE) {
            memcpy(out, sqlite3_column_blob(get, 0), QZ_RECORD_SIZE);
            ok = true;
        }
        sqlite3_reset(get);
        return ok;
    };
    auto start = Clock::now();
    // One transaction spans all the inserts; without it each statement would commit by itself and
    // the commits would dominate the time.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // Ids start at 1, which leaves 0 free to mean "no earlier version" in the versions row and to
    // mark that row's own key.
    uint64_t nextId = 0;
    char key[QZ_KEY_SIZE + 1], idKey[64];
    for (int v = 0; v < kVersions; v++) {
        for (int i = 0; i < kNames; i++) {
            uint64_t id = ++nextId;
            std::string hl = hlOf(i), ll = llOf(i);
            memset(rec.data(), 0, QZ_RECORD_SIZE);
            buildOBJIDKey(id, idKey);
            put(idKey, rec.data());
            // The counters row carries the latest id and is rewritten for each version, not once
            // at the end.
            qzPut64(global.data() + 40, id);
            put("::0::GLOBALINFO", global.data());
            buildObjectKey("/fs1", hl.c_str(), ll.c_str(), 0, key, nullptr);
            std::string vkey = key;
            if (!fetch(vkey, ver.data()))
                memset(ver.data(), 0, QZ_RECORD_SIZE);
            // Zero on a name's first version, because the failed fetch cleared the buffer. Name 0
            // gets id 1 in the first pass and 50001 in the second; there this reads 1, row 1 is
            // made inactive, and 50001 is stored in its place.
            uint64_t previous = qzGet64(ver.data() + 44);
            if (previous) {
                buildObjectKey("/fs1", hl.c_str(), ll.c_str(), previous, key, nullptr);
                std::string pkey = key;
                if (fetch(pkey, rec.data())) {
                    rec[40] = qzObjInactive;
                    put(pkey, rec.data());
                }
            }
            qzPut64(ver.data() + 44, id);
            put(vkey, ver.data());
            buildObjectKey("/fs1", hl.c_str(), ll.c_str(), id, key, nullptr);
            // The buffer may still hold the previous version's record, fetched above and marked
            // inactive, so it is cleared before the new row is built.
            memset(rec.data(), 0, QZ_RECORD_SIZE);
            rec[40] = qzObjActive;
            put(key, rec.data());
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    *insert = seconds(start);
    start = Clock::now();
    *found = 0;
    // The range is half open. ';' directly follows ':' in ASCII, so the upper bound lies just past
    // all the keys that begin with "::OBJECT::/fs1::".
    sqlite3_bind_text(scan, 1, "::OBJECT::/fs1::", -1, SQLITE_STATIC);
    sqlite3_bind_text(scan, 2, "::OBJECT::/fs1:;", -1, SQLITE_STATIC);
    std::vector<std::pair<std::string, std::vector<unsigned char>>> results;
    while (sqlite3_step(scan) == SQLITE_ROW) {
        const char *k = reinterpret_cast<const char *>(sqlite3_column_text(scan, 0));
        const unsigned char *b = static_cast<const unsigned char *>(sqlite3_column_blob(scan, 1));
        std::string ks = k ? k : "";
        if (ks.size() >= 3 && ks.compare(ks.size() - 3, 3, "::0") == 0)
            continue; // the versions rows
        // The fixed length is right because put binds exactly QZ_RECORD_SIZE bytes for each row.
        results.emplace_back(ks, std::vector<unsigned char>(b, b + QZ_RECORD_SIZE));
        ++*found;
    }
    // Freed before the clock is read, so the time includes releasing the copies, as the other
    // side's query does.
    results.clear();
    *query = seconds(start);
    // Statements must be finalized first: sqlite3_close refuses to close a connection that still
    // has some.
    sqlite3_finalize(up);
    sqlite3_finalize(get);
    sqlite3_finalize(scan);
    sqlite3_close(db);
    return true;
}

// Fills each database with the same 10 000 node names outside the timing, then times the same 200
// lookups in both. If either database fails to open, the row is reported as skipped.
void nodeQueries(const std::string &dir) {
    qzDbNodeProxyDatabase np;
    if (np.qzDbNodeProxyDbInit(dir.c_str(), 365, 365) != 0 || np.qzDbNodeProxyDbOpen(1, 60, 0) != 0) {
        vudbench::skipped("node query, 10000 nodes", "the database does not open");
        return;
    }
    char name[32];
    for (int i = 0; i < kNodes; i++) {
        snprintf(name, sizeof name, "NODE%05d", i);
        np.qzDbNodeProxyDbAddUser(name, 1, "Linux", "10.0.0.1", "1500", "STANDARD", 0);
    }
    auto start = Clock::now();
    int hits = 0;
    for (int i = 0; i < kNodeLookups; i++) {
        qzNodeCriteria c = {};
        // 7919 has no factor in common with 10 000, so the 200 lookups hit 200 different nodes,
        // scattered rather than in key order: i = 2 gives 15838 % 10000 = 5838.
        snprintf(c.node, sizeof c.node, "NODE%05d", (i * 7919) % kNodes);
        qzQueryHandle *h = np.qzDbNodeProxyDbQueryBegin(qzQueryUserNode, &c);
        void *r = nullptr;
        while (h && np.qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0) {
            hits++;
            qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryUserNode, r);
        }
        qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
    }
    double ours = seconds(start);
    np.qzDbNodeProxyDbClose(0, 0);

    std::string path = dir + "/nodes.sqlite";
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        vudbench::skipped("node query, 10000 nodes", "SQLite does not open");
        return;
    }
    sqlite3_exec(db, "CREATE TABLE n(k TEXT NOT NULL, v BLOB); CREATE UNIQUE INDEX nk ON n(k);", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt *ins = nullptr, *sel = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO n(k, v) VALUES(?, ?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "SELECT v FROM n WHERE k = ?", -1, &sel, nullptr);
    std::vector<unsigned char> rec(QZ_RECORD_SIZE);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kNodes; i++) {
        snprintf(name, sizeof name, "::USERNODE::NODE%05d", i);
        sqlite3_bind_text(ins, 1, name, -1, SQLITE_TRANSIENT);
        // The record never changes during the loop, so SQLite may read it in place; the name
        // buffer is rewritten for each row and has to be copied.
        sqlite3_bind_blob(ins, 2, rec.data(), QZ_RECORD_SIZE, SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    start = Clock::now();
    int sqlHits = 0;
    for (int i = 0; i < kNodeLookups; i++) {
        snprintf(name, sizeof name, "::USERNODE::NODE%05d", (i * 7919) % kNodes);
        sqlite3_bind_text(sel, 1, name, -1, SQLITE_TRANSIENT);
        if (sqlite3_step(sel) == SQLITE_ROW) {
            // Copies the node data out so that SQLite, too, hands over a result of its own, and
            // does so before the reset invalidates the blob.
            std::vector<unsigned char> copy(static_cast<const unsigned char *>(sqlite3_column_blob(sel, 0)),
                                            static_cast<const unsigned char *>(sqlite3_column_blob(sel, 0)) + QZ_NODE_DATA_LEN);
            sqlHits++;
        }
        sqlite3_reset(sel);
    }
    double theirs = seconds(start);
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    // Each lookup should find exactly one node. A mismatch is printed, but the timing row still
    // follows.
    if (hits != kNodeLookups || sqlHits != kNodeLookups)
        printf("  found %d and %d of %d nodes\n", hits, sqlHits, kNodeLookups);
    vudbench::row("node query x200, 10000 nodes", "SQLite indexed lookup", ours, theirs, 0);
}

} // namespace

namespace vudbench {

void benchQzdb() {
    char templ[] = "/tmp/vud_qzdb_bench_XXXXXX";
    if (!mkdtemp(templ)) {
        skipped("objects database, 200000 versions", "no scratch directory");
        return;
    }
    std::string dir = templ;
    // Set before the first database opens and put back to null after the last has closed, as the
    // directory lies inside the scratch tree removed at the end.
    gtex::setDirectory((dir + "/locks").c_str());
    // Rounds alternate, ours then SQLite's, each in a directory of its own;
    // each figure is the median of its rounds.
    constexpr int kRounds = 3;
    // Totals are kept per round because the median of sums is not the sum of medians: inserts 1,
    // 2, 3 with queries 5, 1, 2 total 6, 3, 5, whose median is 5, while the separate medians add
    // up to 4.
    std::vector<double> ois, oqs, sis, sqs, ots, sts;
    long of = 0, sf = 0;
    bool opened = true;
    for (int round = 0; round < kRounds && opened; ++round) {
        std::string sub = dir + "/round" + std::to_string(round);
        mkdir(sub.c_str(), 0700);
        double oi = 0, oq = 0, si = 0, sq = 0;
        // When ours fails, SQLite's part is not run. The zeros pushed below are then never shown,
        // since the rows are printed only if all the rounds opened.
        opened = oursObjects(sub, &oi, &oq, &of) && sqliteObjects(sub, &si, &sq, &sf);
        ois.push_back(oi);
        oqs.push_back(oq);
        ots.push_back(oi + oq);
        sis.push_back(si);
        sqs.push_back(sq);
        sts.push_back(si + sq);
        // Each round's files go before the next begins, so only one round's databases take up disk
        // space at a time.
        std::string cmd = "rm -rf '" + sub + "'";
        if (system(cmd.c_str()) != 0)
            printf("  could not remove %s\n", sub.c_str());
    }
    if (!opened) {
        skipped("objects database, 200000 versions", "a database does not open");
    } else {
        // Both counts come from the last round, as each round overwrites them.
        if (of != kNames * kVersions || sf != kNames * kVersions)
            printf("  found %ld of ours and %ld of SQLite's %d versions\n", of, sf, kNames * kVersions);
        double load[1] = {0};
        if (getloadavg(load, 1) == 1)
            printf("  %d rounds interleaved, medians; load average %.2f\n", kRounds, load[0]);
        // Prints the fastest and slowest round of each side in milliseconds, so a reader can see
        // how far the medians above can be relied on.
        auto spread = [](const char *what, const std::vector<double> &o, const std::vector<double> &t) {
            auto a = std::minmax_element(o.begin(), o.end());
            auto b = std::minmax_element(t.begin(), t.end());
            printf("  %s: rounds ours %.0f..%.0f ms, SQLite %.0f..%.0f ms\n", what, *a.first * 1e3,
                   *a.second * 1e3, *b.first * 1e3, *b.second * 1e3);
        };
        rowGoal("objects: insert 200000 versions", "SQLite upsert, indexed", median(ois), median(sis), 0, 1.0);
        spread("insert", ois, sis);
        rowGoal("objects: query all 200000", "SQLite indexed range scan", median(oqs), median(sqs), 0, 1.0);
        spread("query", oqs, sqs);
        rowGoal("objects: insert and query", "SQLite", median(ots), median(sts), 0, 1.0);
    }
    // Runs even when the objects part was skipped, with its databases directly in the scratch
    // directory rather than in a round's.
    nodeQueries(dir);
    gtex::setDirectory(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        printf("  could not remove %s\n", dir.c_str());
}

} // namespace vudbench
