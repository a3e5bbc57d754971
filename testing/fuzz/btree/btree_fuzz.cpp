// A disk B-tree file of any content: opening it either works or gives a
// code; on an opened file every walk, search, insert and delete ends with a
// result, never a fault; what the tree then writes opens again.  The record
// size is taken from the control record, so that the nodes are read.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/fuzz/fuzz_support.h"
#include "transforms/cache_database.h"
#include "transforms/disk_btree.h"

namespace {

class CollectingTree : public bTree {
public:
    explicit CollectingTree(uint16_t dataLen) : bTree(dataLen, 0) {}
    std::vector<std::string> keys;
    int walkCallback(const char *key, const unsigned char *) override {
        if (keys.size() < 64)
            keys.emplace_back(key);
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20)
        return 0;
    static const std::string path = vudfuzz::scratchPath("fuzz.zimDB");
    vudfuzz::writeFile(path, data, size);

    unsigned char ctrl[BT_CTRL_LEN];
    btDbReadCtrlRec(path.c_str(), ctrl);
    unsigned char cacheCtrl[CACHE_CNTRL_REC_LEN];
    dbState_t state;
    dbReadCtrlRec(path.c_str(), cacheCtrl, &state);

    uint16_t dataLen = 8;
    if (size >= 44)
        memcpy(&dataLen, data + 42, 2);
    if (dataLen > 4096)
        dataLen = 8;
    std::vector<unsigned char> record(dataLen ? dataLen : 1, 0x5A);
    {
        CollectingTree t(dataLen);
        if (t.openBtDb(path.c_str(), 0) != 0)
            return 0;
        t.WalkTree();
        std::vector<std::string> keys = t.keys;
        if (!keys.empty())
            t.WalkSubtree(keys[keys.size() / 2].c_str());
        for (size_t i = 0; i < keys.size(); ++i) {
            t.Search(keys[i].c_str());
            if (i % 3 == 0)
                t.Delete(keys[i].c_str());
            else
                t.Insert((keys[i] + "+").c_str(), record.data());
        }
        for (int i = 0; i < 24; ++i)
            t.Insert(("new" + std::to_string(i)).c_str(), record.data());
        t.WalkTree();
        int rc = 0;
        t.closeBtDb(&rc, 0);
    }
    // What a closed tree left must open again, or be refused with a code.
    CollectingTree again(dataLen);
    if (again.openBtDb(path.c_str(), 0) == 0) {
        again.WalkTree();
        again.closeBtDb(nullptr, 0);
    }
    return 0;
}
