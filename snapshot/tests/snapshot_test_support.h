// Support for the snapshot driver's tests: the snapshot plug-in stand-in
// installed in the fixed plug-in directory of a private mount namespace,
// the plug-in table built over it, its recorder, and a status routine that
// keeps what the driver reports.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "backup/txn_block.h"
#include "emulation/plugins/plugin_recorder.h"
#include "emulation/plugins/snapshot/snapshot_plugin.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "platform/plugin_table.h"
#include "platform/threads.h"
#include "taskstatus/plugin_records.h"
#include "testing/build_paths.h"
#include "testing/isolated_rerun.h"

namespace snaptest {

inline const char *kChildVar = "VUD_SNAPSHOT_PLUGIN_CHILD";
inline const std::string kPluginDir = "/opt/velmar/zim/client/ba/bin/plugins";

inline bool inChild() {
    return getenv(kChildVar) != nullptr;
}

// The stand-in in the plug-in directory and the table built over it.
inline void installPlugin() {
    if (geteuid() != 0)
        _exit(125);
    for (const char *dir : {"/", "/opt"}) {
        struct stat st;
        if (stat(dir, &st) != 0 || st.st_uid != 0 ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
            _exit(125);
    }
    std::filesystem::create_directories(kPluginDir);
    for (const char *p : {"/opt/velmar", "/opt/velmar/zim", "/opt/velmar/zim/client",
                          "/opt/velmar/zim/client/ba", "/opt/velmar/zim/client/ba/bin",
                          kPluginDir.c_str()})
        chmod(p, 0755);
    std::string to = kPluginDir + "/libPiSnapshot.so";
    std::filesystem::copy_file(vudtest::buildDir() + "/emulation/plugins/libPiSnapshot.so", to,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
    mpPoolInit();
    psSetThreadMode(1); // the driver's locks are real: callback threads share them
    piRecClientUtil();
    piInitGlobalPluginTable();
}

// In the parent: runs the current test again in a child with an empty tree
// over /opt/velmar (with the extra environment) and returns; in the child:
// goes on with the plug-in installed.
#define RUN_WITH_SNAPSHOT_PLUGIN(...)                                                              \
    do {                                                                                           \
        if (!snaptest::inChild()) {                                                                \
            const ::testing::TestInfo *info =                                                      \
                ::testing::UnitTest::GetInstance()->current_test_info();                           \
            std::vector<std::pair<std::string, std::string>> env = {{snaptest::kChildVar, "1"}};   \
            for (const auto &extra : std::vector<std::pair<std::string, std::string>>{__VA_ARGS__}) \
                env.push_back(extra);                                                              \
            int childRc = vudtest::runIsolatedShowing(                                             \
                {"/opt/velmar"}, env, std::string(info->test_suite_name()) + "." + info->name());  \
            if (childRc == 125)                                                                    \
                GTEST_SKIP() << "no private mount namespace or trusted plug-in directory here";    \
            ASSERT_EQ(0, childRc) << "the isolated child failed; its output is above";             \
            return;                                                                                \
        }                                                                                          \
        snaptest::installPlugin();                                                                 \
    } while (0)

inline plugrec::Control *plugin() {
    void *handle = dlopen((kPluginDir + "/libPiSnapshot.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    auto control =
        reinterpret_cast<plugrec::Control *(*)()>(dlsym(handle, "vudSnapshotPluginControl"));
    dlclose(handle);
    return control ? control() : nullptr;
}

inline snapPluginCall args(const plugrec::Call &c) {
    snapPluginCall a;
    memcpy(&a, c.in.data(), sizeof a);
    return a;
}

// One report of the driver to its status routine.
struct Report {
    int code;
    uint32_t kind;    // code 83: the status kind
    uint32_t value;   // code 83: the value
    std::string text; // code 83: the message; code 66: the file space
    int rc;           // code 66
    void *tasklet;
};

// The status routine's record (one per process; the routine is a plain
// function).
struct Reports {
    std::mutex mutex;
    std::vector<Report> all;
    std::vector<Report> of(int code, uint32_t kind = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Report> found;
        for (const Report &r : all)
            if (r.code == code && (code != 83 || kind == 0 || r.kind == kind))
                found.push_back(r);
        return found;
    }
};
inline Reports &reports() {
    static Reports r;
    return r;
}
inline int keepReport(int code, void *block, void *tasklet) {
    Report r{code, 0, 0, "", 0, tasklet};
    if (code == 83) {
        auto *s = static_cast<txnStatusReport_t *>(block);
        r.kind = s->statusKind;
        r.value = s->statusValue;
        r.text = s->statusText != nullptr ? s->statusText : "";
    } else if (code == 66) {
        auto *b = static_cast<TxnBlock *>(block);
        r.rc = b->txnRc;
        r.text = b->fileSpec != nullptr && b->fileSpec->fs != nullptr
                     ? b->fileSpec->fs
                     : "";
    }
    std::lock_guard<std::mutex> lock(reports().mutex);
    reports().all.push_back(r);
    return 140;
}

} // namespace snaptest
