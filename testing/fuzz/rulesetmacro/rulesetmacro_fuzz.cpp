// An old rule-set file of any content: the three threshold macros are read
// from it, a new rule set for two servers is written over it, and the new
// file must hold the thresholds read (so a second regeneration reads them
// back) and a rerun must write the same bytes.  The threshold reader itself
// gets the input as the text after a key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hsm/common/rule_set_generator.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    static const std::string fsName = [] {
        std::string dir = vudfuzz::scratchPath("fs");
        std::filesystem::create_directories(dir + "/.Tarnwell");
        ServerList list(dir);
        list.add("A");
        list.add("B");
        return dir;
    }();
    uint16_t direct = ruleSetThresholdValue(std::string((const char *)data, size));
    if (direct != RULESET_NO_THRESHOLD && direct > 999) {
        fprintf(stderr, "a threshold of more than three digits: %u\n", direct);
        abort();
    }

    ServerList list(fsName);
    VREXRuleSetGenerator first(fsName);
    vudfuzz::writeFile(first.getRuleSetFile(), data, size);
    uint16_t ht = first.readHighThresholdFromRuleFile();
    uint16_t lt = first.readLowThresholdFromRuleFile();
    uint16_t pm = first.readPremigThresholdFromRuleFile();
    if (first.updateRuleSet(list.getEntries()) != 1)
        abort();
    std::string written = readAll(first.getRuleSetFile());

    VREXRuleSetGenerator second(fsName);
    if (second.readHighThresholdFromRuleFile() != ht || second.readLowThresholdFromRuleFile() != lt ||
        second.readPremigThresholdFromRuleFile() != pm) {
        fprintf(stderr, "the thresholds did not survive a regeneration\n");
        abort();
    }
    if (second.updateRuleSet(list.getEntries()) != 1 ||
        readAll(second.getRuleSetFile()) != written) {
        fprintf(stderr, "a rerun wrote other bytes\n");
        abort();
    }
    return 0;
}
