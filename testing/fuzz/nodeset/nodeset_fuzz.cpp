// A node-set file of any content: when it reads, the node set saved again
// reads back to the same records, field by field.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hsm/cluster/node_info.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// The message goes to stderr before the abort, so a crash report names the rule that broke.
[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

// Hostname is compared as text, so bytes after its terminator don't count. The caller has already
// checked that the first set's names are terminated, which bounds strcmp.
bool same(const NodeInfo &a, const NodeInfo &b) {
    return a.Lock == b.Lock && strcmp(a.Hostname, b.Hostname) == 0 && a.HostID == b.HostID &&
           a.NodeID == b.NodeID && a.BrivanePort == b.BrivanePort &&
           a.VudscoutPort == b.VudscoutPort && a.VudrecallPort == b.VudrecallPort &&
           a.VudautomigPort == b.VudautomigPort && a.VudmonitorPort == b.VudmonitorPort &&
           a.VudrootPort == b.VudrootPort && a.VudwatchPort == b.VudwatchPort;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 15)
        return 0;
    static const std::string in = vudfuzz::scratchPath("VUDNodeSet");
    static const std::string out = vudfuzz::scratchPath("VUDNodeSet.again");
    vudfuzz::writeFile(in, data, size);
    NodeInformations first;
    // Refusing the input is a valid outcome. Once it has parsed, every later failure aborts.
    if (first.ParseFile(in.c_str()) != 0)
        return 0;
    // The key must equal the record's own NodeID, because the comparison below pairs records by
    // key. strnlen returns the full field size when no terminator is found, so that case fails
    // too.
    for (const auto &[id, node] : first.nodes())
        if (id != node.NodeID || strnlen(node.Hostname, NODEINFO_HOSTNAME_SIZE) >= NODEINFO_HOSTNAME_SIZE)
            fail("a record breaks its own limits");
    if (!first.SaveFile(out.c_str()))
        fail("a node set that read does not save");
    NodeInformations second;
    if (second.ParseFile(out.c_str()) != 0)
        fail("a saved node set does not read");
    // The loop below looks up only the first set's ids, so a surplus record in the second would go
    // unnoticed without this count.
    if (second.nodes().size() != first.nodes().size())
        fail("the saved node set has another number of records");
    for (const auto &[id, node] : first.nodes()) {
        auto it = second.nodes().find(id);
        if (it == second.nodes().end() || !same(node, it->second))
            fail("a record reads back changed");
    }
    return 0;
}
