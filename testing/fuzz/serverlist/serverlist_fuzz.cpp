// A server-list entry file of any content, as the entry of server "SRV" in
// a file system of the scratch directory: the getters read it, an update
// adds one file and one unit of data, and when the update succeeds the file
// must read back with the counters moved by exactly that (as the file's
// signed reading gives them back).  The whole directory is
// loaded as a list too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "hsm/common/server_list.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// A counter as it reads back from the file: the text is read as a signed
// 64-bit number, so values of 2 to the power 63 and more read as 2^63 - 1.
uint64_t asReadBack(uint64_t v) { return v > INT64_MAX ? (uint64_t)INT64_MAX : v; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 14)
        return 0;
    static const std::string fsName = [] {
        std::string dir = vudfuzz::scratchPath("fs");
        std::filesystem::create_directories(dir + "/.Tarnwell");
        ServerList make(dir);
        return dir;
    }();
    const std::string entry = fsName + "/.Tarnwell/multiserver/serverlist/SRV";
    vudfuzz::writeFile(entry, data, size);

    ServerListEntry e(fsName, "SRV");
    uint64_t bytes = e.getBytesTransferred();
    uint64_t files = e.getFilesTransferred();
    uint16_t throughput = e.getThroughput();
    bool readable = e.read();
    if (e.update(ServerListEntry::UPDATE_ADD, 1, 1, 0) == 1) {
        if (!readable || e.getFilesTransferred() != asReadBack(files + 1) ||
            e.getBytesTransferred() != asReadBack(bytes + 1) || e.getThroughput() != throughput) {
            fprintf(stderr, "an update did not move the counters by its amounts\n");
            abort();
        }
    } else if (readable) {
        fprintf(stderr, "a readable entry refused an update\n");
        abort();
    }
    ServerList list(fsName);
    if (list.isServerInList("SRV") != readable) {
        fprintf(stderr, "the list and the entry disagree on SRV\n");
        abort();
    }
    (void)list.toString();
    return 0;
}
