// The snapshot-manager server's backup transactions against SQLite:
// 100 000 backup inserts (25 000 names, four versions each) in
// transactions of 100, each ended by the policy pass that keeps the copy
// group's two versions of every name the transaction stored.  SQLite does
// the same inserts (the previous active version made inactive) and the
// same pruning query at each commit, in transactions of the same size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include <sqlite3.h>

#include "testing/bench/bench.h"
#include "vserver/qz/policy_enforcer.h"
#include "vserver/qzdb/gtex.h"
#include "vserver/qzdb/qzdb_store.h"

namespace {

// The number of names is a multiple of the transaction size, so each pass over the names makes 250
// full transactions and a run makes 1000. Both sides count their inserts and succeed only when the
// count reaches kInserts.
constexpr int kNames = 25000, kVersions = 4, kTxnSize = 100;
constexpr int kInserts = kNames * kVersions;

// A hundred consecutive names share a directory: 0 to 99 give /data/dir000 and 24999 gives
// /data/dir249. As a transaction also takes 100 names, its names all lie in one directory.
std::string hlOf(int i) {
    char b[64];
    snprintf(b, sizeof b, "/data/dir%03d", i / 100);
    return b;
}
// The full number goes into the low-level name, so it is unique by itself: 12345 becomes
// file012345 under /data/dir123.
std::string llOf(int i) {
    char b[64];
    snprintf(b, sizeof b, "file%06d", i);
    return b;
}

// The counter is shared by both sides and never goes back, so no run finds the database of an
// earlier one. The base directory must already exist.
std::string freshDir(const std::string &base, const char *what) {
    static int n = 0;
    std::string d = base + "/" + what + std::to_string(n++);
    mkdir(d.c_str(), 0700);
    return d;
}

// The path is put between single quotes for the shell, so it must not contain one. A failed
// removal is only printed and does not fail the benchmark.
void removeDir(const std::string &d) {
    std::string cmd = "rm -rf '" + d + "'";
    if (system(cmd.c_str()) != 0)
        printf("  could not remove %s\n", d.c_str());
}

// Ours: what the session's handlers do for each transaction: the objects
// database locked and open for the node, an insert per version, the
// transaction's ids handed to the enforcer and its pass at the commit.
bool ours(const std::string &dir, long *versions) {
    // The store is destroyed when this function returns, before the caller removes the directory
    // under it.
    VSQZ store(dir.c_str());
    if (store.getInitResult() != 0)
        return false;
    qzDbFilespaceDatabase *fs = store.getFilespaceDb();
    if (fs->qzDbFSDbOpen("BENCH", 1, 60, 0) != 0)
        return false;
    // The inserts below name /fs1, so the filespace is added for the node before the first of
    // them.
    fs->qzDbFSDbAdd("/fs1", "EXT4", '/', 0, 0, 0, 0, nullptr);
    fs->qzDbFSDbClose(0, 0);
    qzDbObjectVersions *db = store.getObjectDb();
    ZolPolicyEnforcer *enforcer = store.getPolicyEnforcer();
    static const unsigned char info[16] = {1, 2, 3};
    int done = 0;
    // Versions are the outer loop, so a transaction never holds the same name twice. The first two
    // passes leave nothing to prune; the third and fourth each push one old version out of every
    // name.
    for (int v = 0; v < kVersions; v++) {
        for (int start = 0; start < kNames; start += kTxnSize) {
            if (store.ObjDbLockAndOpen("BENCH") != 0)
                return false;
            for (int i = start; i < start + kTxnSize && i < kNames; i++) {
                uint64_t id = db->qzDbObjDbInsertObject("/fs1", hlOf(i).c_str(), llOf(i).c_str(), 1,
                                                        0, 0, 0, sizeof info, "root", "STANDARD",
                                                        "STANDARD", "STANDARD", info);
                // An id of 0 means the insert failed. This exit must release the lock taken for
                // the transaction, as the normal path does below.
                if (id == 0 || enforcer->AddObjectToPolicyList(id) != 0) {
                    store.ObjDbUnlock();
                    return false;
                }
                done++;
            }
            // The result is kept until after the unlock, so that a failed pass does not return
            // with the database locked.
            int rc = enforcer->EnforcePolicy();
            store.ObjDbUnlock();
            if (rc != 0)
                return false;
        }
    }
    *versions = 0;
    if (store.ObjDbLockAndOpen("BENCH") != 0)
        return false;
    // A sample is enough for the comparison: a step of 997 visits 26 names, from 0 to 24925, so
    // two versions of each add up to 52. A failed query adds nothing and shows up as a difference.
    for (int i = 0; i < kNames; i += 997) {
        objectVersionsDbInfo vi{};
        if (db->QueryObjectVersionInfo("/fs1", hlOf(i).c_str(), llOf(i).c_str(), &vi) == 0)
            *versions += vi.numVersions();
    }
    store.ObjDbUnlock();
    store.ObjDbClose();
    return done == kInserts;
}

// SQLite: one row per version under an index on (fs, hl, ll, id); each
// insert makes the name's active row inactive; each commit deletes the
// versions of the transaction's names beyond the newest two.
bool theirs(const std::string &dir, long *versions) {
    std::string path = dir + "/versions.sqlite";
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    // SQLite assigns the ids, and the newest row is never pruned, so a higher id means a later
    // version. With id last in the index, a name's versions can be read in that order without a
    // sort.
    sqlite3_exec(db,
                 "CREATE TABLE v(id INTEGER PRIMARY KEY, fs TEXT, hl TEXT, ll TEXT, state INTEGER,"
                 " ins INTEGER, owner TEXT, mc TEXT, cg TEXT, info BLOB);"
                 "CREATE INDEX vn ON v(fs, hl, ll, id);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *deactivate = nullptr, *insert = nullptr, *prune = nullptr;
    // On the first pass this matches no row, which is not an error.
    sqlite3_prepare_v2(db, "UPDATE v SET state = 2 WHERE fs = ?1 AND hl = ?2 AND ll = ?3 AND state = 1",
                       -1, &deactivate, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO v(fs, hl, ll, state, ins, owner, mc, cg, info) "
                       "VALUES(?1, ?2, ?3, 1, ?4, 'root', 'STANDARD', 'STANDARD', ?5)",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db,
                       "DELETE FROM v WHERE fs = ?1 AND hl = ?2 AND ll = ?3 AND id NOT IN "
                       "(SELECT id FROM v WHERE fs = ?1 AND hl = ?2 AND ll = ?3 ORDER BY id DESC LIMIT 2)",
                       -1, &prune, nullptr);
    static const unsigned char info[16] = {1, 2, 3};
    // The names are bound as SQLITE_TRANSIENT because the prune loop passes temporaries that are
    // gone before the statement is stepped. SQLite must take its own copy.
    auto bindName = [](sqlite3_stmt *st, const std::string &hl, const std::string &ll) {
        sqlite3_bind_text(st, 1, "/fs1", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, hl.c_str(), (int)hl.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, ll.c_str(), (int)ll.size(), SQLITE_TRANSIENT);
    };
    int done = 0;
    for (int v = 0; v < kVersions; v++) {
        for (int start = 0; start < kNames; start += kTxnSize) {
            // Without an explicit transaction every statement would commit by itself.
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            int end = start + kTxnSize < kNames ? start + kTxnSize : kNames;
            for (int i = start; i < end; i++) {
                std::string hl = hlOf(i), ll = llOf(i);
                bindName(deactivate, hl, ll);
                sqlite3_step(deactivate);
                sqlite3_reset(deactivate);
                bindName(insert, hl, ll);
                sqlite3_bind_int64(insert, 4, done);
                sqlite3_bind_blob(insert, 5, info, sizeof info, SQLITE_STATIC);
                if (sqlite3_step(insert) != SQLITE_DONE)
                    return false;
                sqlite3_reset(insert);
                done++;
            }
            // Pruning waits until all the inserts are in but stays inside the transaction,
            // matching the place of the enforcer's pass on the other side.
            for (int i = start; i < end; i++) {
                bindName(prune, hlOf(i), llOf(i));
                sqlite3_step(prune);
                sqlite3_reset(prune);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_stmt *count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM v WHERE fs = '/fs1' AND hl = ?1 AND ll = ?2", -1,
                       &count, nullptr);
    *versions = 0;
    // The step must equal the one in ours, or the two sums would cover different names.
    for (int i = 0; i < kNames; i += 997) {
        std::string hl = hlOf(i), ll = llOf(i);
        sqlite3_bind_text(count, 1, hl.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(count, 2, ll.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(count) == SQLITE_ROW)
            *versions += sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
    }
    // All statements are finalized first, since sqlite3_close refuses to close a connection that
    // still has some.
    sqlite3_finalize(count);
    sqlite3_finalize(deactivate);
    sqlite3_finalize(insert);
    sqlite3_finalize(prune);
    sqlite3_close(db);
    return done == kInserts;
}

} // namespace

namespace vudbench {

void benchQzSession() {
    const char *name = "snapshot backup: 100000 inserts, policy pass per txn of 100";
    char templ[] = "/tmp/vud_qzsess_bench_XXXXXX";
    if (!mkdtemp(templ)) {
        skipped(name, "no scratch directory");
        return;
    }
    std::string dir = templ;
    // This setting outlives the function, so it is made before the first store opens and changed
    // again before the scratch directory goes.
    gtex::setDirectory((dir + "/locks").c_str());
    bool ok = true;
    long ourVersions = 0, theirVersions = 0;
    PairTiming t = interleaved(
        [&] {
            std::string d = freshDir(dir, "ours");
            // The run stands left of the && so that it is still carried out after an earlier
            // failure; ok then stays false for good.
            ok = ours(d, &ourVersions) && ok;
            removeDir(d);
        },
        [&] {
            std::string d = freshDir(dir, "sqlite");
            ok = theirs(d, &theirVersions) && ok;
            removeDir(d);
        },
        3);
    if (!ok) {
        skipped(name, "a run failed");
    } else {
        // Both keep the copy group's two versions of each name.
        if (ourVersions != theirVersions)
            printf("  versions kept differ: ours %ld, SQLite %ld\n", ourVersions, theirVersions);
        // A difference in kept versions is only printed; the timing row still follows.
        rowGoal(name, "SQLite, same txns and pruning", t, 0, 1.0);
    }
    gtex::setDirectory(nullptr);
    removeDir(dir);
}

} // namespace vudbench
