// The subfile cache database ".client_cache_db" of any content, as the
// cache object finds it at the start of a run: it is loaded or refused with
// a code; a loaded one is looked up along its LRU stack and saved at the end
// of the run, and what was saved opens again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "foundation/memory_pools.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/fuzz/fuzz_support.h"
#include "transforms/delta_globals.h"
#include "transforms/subfile_cache_db.h"
#include "transforms/subfile_cache_object.h"

namespace {

// The cache directory, and an option object with subfile backup on (a
// cache of 10 MiB there) that the cache object finds.
const std::string &cacheDir() {
    static const std::string dir = [] {
        std::string d = vudfuzz::scratchPath("cache");
        mkdir(d.c_str(), 0700);
        mpPoolInit();
        dcInitGlobalDeltaCompObj();
        auto *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        if (opts->optSetOptionDefaults(1) != 0)
            abort();
        opts->subfilebackup = 1;
        opts->subfilecachesize = 10;
        snprintf(opts->subfilecachepath, sizeof opts->subfilecachepath, "%s", d.c_str());
        optionsP = opts;
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20)
        return 0;
    const std::string db = cacheDir() + "/.client_cache_db";
    vudfuzz::writeFile(db, data, size);
    int rc = 0;
    dcObject *o = dcCreateCacheObject(nullptr, 2, &rc);
    if (o == nullptr) {
        if (rc == 0)
            abort(); // a refusal always has its code
        return 0;
    }
    // The stack as loaded: every entry on it is found by its index, and a
    // lookup of its name ends in one of the lookup's codes.
    uint32_t tableSize = 0;
    o->ccGetCacheField(o, CC_FIELD_TABLE_SIZE, &tableSize);
    int32_t top = -1, bottom = -1;
    o->ccGetCacheField(o, CC_FIELD_LRU_TOP, &top);
    o->ccGetCacheField(o, CC_FIELD_LRU_BOTTOM, &bottom);
    uint32_t steps = 0;
    for (int32_t i = top; i != -1 && steps <= tableSize; ++steps) {
        ccHashEntry *e = o->ccGetHashEntry(o, i);
        if (e == nullptr)
            abort(); // a loaded stack only holds entries
        int32_t index = -1;
        int frc = o->ccFindKey(o, e->pathName, &index);
        if (frc != CC_RC_FOUND && frc != CC_RC_NOT_CACHED && frc != CC_RC_NO_INDEX)
            abort();
        i = i == bottom ? -1 : e->next; // the stack ends at its bottom
    }
    // The run ends: the database is saved (or, failing that, the cache
    // thrown away), and the next run opens whatever was left.
    destroy_dcObject(o);
    o = dcCreateCacheObject(nullptr, 2, &rc);
    if (o == nullptr)
        abort();
    destroy_dcObject(o);
    return 0;
}
