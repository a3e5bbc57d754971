// A subfile cache in a temporary directory for the cache and restore-list
// tests: an option object with subfile backup on that the calling thread
// finds, the global record, and the steps of a backup that the object
// sender and the transaction consumer take around the cache.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/memory_pools.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/delta_files.h"
#include "transforms/delta_file.h"
#include "transforms/delta_globals.h"
#include "transforms/subfile_cache_db.h"
#include "transforms/subfile_cache_object.h"
#include "transforms/subfile_decision.h"

namespace vudtest {

constexpr uint32_t kTestFsId = 7;
// Attribute flags of a regular file that may be cached.
constexpr uint16_t REGULAR_FILE = CC_ATTR_PERMITTED | CC_ATTR_REGULAR;

class SubfileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        mpPoolInit();
        dcInitGlobalDeltaCompObj();
        ASSERT_NE(nullptr, dcGetGlobalDeltaCompObj());
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(0, opts->optSetOptionDefaults(1));
        opts->subfilebackup = 1;
        opts->subfilecachesize = 10;
        snprintf(opts->subfilecachepath, sizeof opts->subfilecachepath, "%s", cacheDir.c_str());
        savedOptions = optionsP;
        optionsP = opts;
    }
    void TearDown() override {
        dcGlobalDeltaComp_t *g = dcGetGlobalDeltaCompObj();
        while (g != nullptr && g->refCount > 0)
            destroy_dcObject(g->object);
        optionsP = savedOptions;
        delete opts;
    }

    dcObject *open(uint8_t flags = 2) {
        int rc = -1;
        dcObject *o = dcCreateCacheObject(nullptr, flags, &rc);
        EXPECT_EQ(0, rc);
        return o;
    }
    // The save at the end of one run and the load at the start of the next.
    dcObject *reopen(dcObject *o) {
        destroy_dcObject(o);
        return open();
    }

    int decide(dcObject *o, const std::string &path, uint64_t size, int *rc, int32_t *index) {
        uint32_t hash[8];
        return o->ccShouldDeltaEncode(o, path.c_str(), 0, index, rc, hash, nullptr, 0, size, 0);
    }
    int decide(dcObject *o, const std::string &path, int *rc, int32_t *index) {
        return decide(o, path, fileSize(path), rc, index);
    }
    int add(dcObject *o, const std::string &path, int32_t index) {
        uint32_t hash[8];
        return o->ccAddFile(o, path.c_str(), path.c_str(), "", CC_ADD_OVERWRITE, fileSize(path),
                            REGULAR_FILE, kTestFsId, index, hash);
    }
    // The server confirmed the object.
    void confirm(dcObject *o, int32_t index) {
        EXPECT_EQ(0, o->ccMarkEntry(o, index, 1));
        EXPECT_EQ(0, o->ccMarkEntry(o, index, 4));
    }
    // One backup of a file sent whole: decision 2, the new base, confirmed.
    int32_t backUpWhole(dcObject *o, const std::string &path) {
        int rc = -1;
        int32_t index = -1;
        EXPECT_EQ(CC_SEND_WHOLE_BASE, decide(o, path, &rc, &index)) << path << " rc " << rc;
        EXPECT_EQ(0, add(o, path, index)) << path;
        confirm(o, index);
        return index;
    }
    std::string local(dcObject *o, int32_t index, int kind) {
        char name[CC_LOCAL_NAME_MAX];
        EXPECT_EQ(0, o->ccGetLocalName(o, index, kind, name, sizeof name));
        return name;
    }
    // The indexes of the LRU stack from top to bottom.
    std::vector<int32_t> lruOrder(dcObject *o) {
        std::vector<int32_t> order;
        int32_t i = -1;
        o->ccGetCacheField(o, CC_FIELD_LRU_TOP, &i);
        while (i != -1 && order.size() < 1000) {
            order.push_back(i);
            ccHashEntry *e = o->ccGetHashEntry(o, i);
            if (e == nullptr)
                break;
            i = e->next;
        }
        return order;
    }

    TempDir dir;
    std::string cacheDir = dir / "cache";
    clientOptions *opts = nullptr;
    clientOptions *savedOptions = nullptr;
};

} // namespace vudtest
