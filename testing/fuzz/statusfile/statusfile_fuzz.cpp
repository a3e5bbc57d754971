// A status file of any content: the pool records are read, one pool is
// updated, and when the read succeeded the update must succeed and read
// back with the summary and that pool's record moved by exactly its
// amounts, the other records and the file's length as the update left
// them; a file that does not read is never written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hsm/common/fsms_stat.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// Reads the file as raw bytes, so zero bytes and line ends compare exactly; a file that cannot be
// opened gives an empty string.
std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 14)
        return 0;
    static const std::string fsName = [] {
        std::string dir = vudfuzz::scratchPath("fs");
        std::filesystem::create_directories(dir + "/.Tarnwell");
        return dir;
    }();
    const std::string path = fsName + "/.Tarnwell/status";
    vudfuzz::writeFile(path, data, size);
    // The pool number is 0 to 4 and comes from the byte that is also the file's first: 0x07 gives
    // pool 2. An empty input uses pool 0.
    unsigned poolId = size > 0 ? data[0] % 5 : 0;

    FsmsStatStoragePool stat(fsName.c_str());
    // Opening must succeed whatever the file holds, even nothing; bad content may only show in the
    // read that follows.
    if (stat.Open(fsName.c_str(), AccessReadWrite) != 0)
        fail("the status file does not open");
    std::vector<StoragePoolMigStatus> before, after;
    status summaryBefore = {}, summaryAfter = {};
    // Taken before the update, since these records and this summary are the baseline for every
    // later comparison.
    int read = stat.GetPools(fsName.c_str(), before, summaryBefore);
    // The pool to change is named by the last argument of UpdatePool, not by the leading 0 here.
    // Blocks move by 3 and 2, so migrated and shadowed blocks swapped by mistake would show.
    StoragePoolMigStatus amounts = {0, 3, 1, 2, 1};
    int updated = stat.UpdatePool(fsName.c_str(), amounts, StatusAddMigAddShadow, poolId);
    if (read != 0) {
        if (updated == 0)
            fail("a file that does not read was updated");
        if (contents(path) != std::string(reinterpret_cast<const char *>(data), size))
            fail("a file that does not read was changed");
        return 0;
    }
    if (updated != 0)
        fail("a readable file refused an update");
    if (stat.GetPools(fsName.c_str(), after, summaryAfter) != 0)
        fail("an updated file does not read");
    if (summaryAfter.migratedBlocks != summaryBefore.migratedBlocks + 3 ||
        summaryAfter.migratedFiles != summaryBefore.migratedFiles + 1 ||
        summaryAfter.shadowedBlocks != summaryBefore.shadowedBlocks + 2 ||
        summaryAfter.shadowedFiles != summaryBefore.shadowedFiles + 1 ||
        summaryAfter.availBlocks != summaryBefore.availBlocks ||
        summaryAfter.usedInodes != summaryBefore.usedInodes)
        fail("the summary did not move by the amounts");
    // Stays at before.size() when the pool has no record. With duplicates only the first may move:
    // for pools 3, 1, 1 and poolId 1, index 1 changes and index 2 must not.
    size_t first = before.size();
    for (size_t i = 0; i < before.size(); ++i)
        if (before[i].poolId == poolId) {
            first = i;
            break;
        }
    // A pool without a record gains one at the end: two records become three, and the loop below
    // expects the new one to start from zeros and hold just the amounts.
    size_t expected = before.size() + (first == before.size() ? 1 : 0);
    if (after.size() != expected)
        fail("records were lost or added");
    for (size_t i = 0; i < after.size(); ++i) {
        StoragePoolMigStatus want =
            i < before.size() ? before[i] : StoragePoolMigStatus{poolId, 0, 0, 0, 0};
        if (i == first) {
            want.migratedBlocks += 3;
            want.migratedFiles += 1;
            want.shadowedBlocks += 2;
            want.shadowedFiles += 1;
        }
        if (after[i].poolId != want.poolId || after[i].migratedBlocks != want.migratedBlocks ||
            after[i].migratedFiles != want.migratedFiles ||
            after[i].shadowedBlocks != want.shadowedBlocks ||
            after[i].shadowedFiles != want.shadowedFiles)
            fail("a record changed that should not, or not by the amounts");
    }
    // Half, rounded down, so a single record also tries an empty list.
    std::vector<StoragePoolMigStatus> rewrite(after.begin(), after.begin() + after.size() / 2);
    if (stat.OverWrite(fsName.c_str(), rewrite) != 0)
        fail("a rewrite failed");
    // Two records must leave 64 + 72 = 136 bytes. The size is taken before Close, so the rewrite
    // must already have reached the file.
    if (std::filesystem::file_size(path) != 64 + 36 * rewrite.size())
        fail("a rewrite left a tail");
    stat.Close();
    return 0;
}
