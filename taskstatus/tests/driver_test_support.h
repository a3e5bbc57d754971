// Support for the tests of the special-object drivers: the recording
// plug-in libraries of emulation/plugins installed in the fixed plug-in
// directory of a private mount namespace, the plug-in table built over them,
// their recorders, a session with options, and a record of callback calls.
#pragma once

#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "emulation/plugins/plugin_recorder.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/plugin_table.h"
#include "restore/restore_callback.h"
#include "session/session_object.h"
#include "taskstatus/plugin_records.h"
#include "testing/isolated_rerun.h"

namespace drivertest {

inline const char *kChildVar = "VUD_DRIVER_PLUGIN_CHILD";
inline const std::string kPluginDir = "/opt/velmar/zim/client/ba/bin/plugins";
inline const std::string kBuiltPlugins = vudtest::buildDir() + "/emulation/plugins";

inline bool inPluginChild() {
    return getenv(kChildVar) != nullptr;
}

// In the parent: runs the current test again in a child with an empty tree
// over /opt/velmar and returns; in the child: goes on.
#define RUN_WITH_PLUGINS()                                                                         \
    do {                                                                                           \
        if (!drivertest::inPluginChild()) {                                                        \
            const ::testing::TestInfo *info =                                                      \
                ::testing::UnitTest::GetInstance()->current_test_info();                           \
            int childRc = vudtest::runIsolatedShowing(                                             \
                {"/opt/velmar"}, {{drivertest::kChildVar, "1"}},                                   \
                std::string(info->test_suite_name()) + "." + info->name());                        \
            if (childRc == 125)                                                                    \
                GTEST_SKIP() << "no private mount namespace or trusted plug-in directory here";    \
            ASSERT_EQ(0, childRc) << "the isolated child failed; its output is above";             \
            return;                                                                                \
        }                                                                                          \
        drivertest::installPlugins();                                                              \
    } while (0)

// In the child: the three libraries in the plug-in directory and the
// plug-in table built over them, with this client's utility table.
inline void installPlugins() {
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
                          "/opt/velmar/zim/client/ba/bin/plugins"})
        chmod(p, 0755);
    for (const char *lib : {"libPiImage.so", "libPiMaildb.so", "libPiNasFiler.so"}) {
        std::string to = kPluginDir + "/" + lib;
        std::filesystem::copy_file(kBuiltPlugins + "/" + lib, to,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(to.c_str(), 0755);
    }
    mpPoolInit();
    piRecClientUtil();
    piInitGlobalPluginTable();
}

// The recorder of a loaded library.
inline plugrec::Control *recorder(const char *library, const char *entry) {
    void *handle = dlopen((kPluginDir + "/" + library).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    auto control = reinterpret_cast<plugrec::Control *(*)()>(dlsym(handle, entry));
    dlclose(handle);
    return control ? control() : nullptr;
}

inline uint16_t u16(const std::vector<uint8_t> &r, size_t off) {
    uint16_t v;
    memcpy(&v, r.data() + off, 2);
    return v;
}
inline uint32_t u32(const std::vector<uint8_t> &r, size_t off) {
    uint32_t v;
    memcpy(&v, r.data() + off, 4);
    return v;
}
inline std::string text(const std::vector<uint8_t> &r, size_t off, size_t size) {
    return std::string(reinterpret_cast<const char *>(r.data() + off),
                       strnlen(reinterpret_cast<const char *>(r.data() + off), size));
}
// True when size bytes from off are zero.
inline bool zero(const std::vector<uint8_t> &r, size_t off, size_t size) {
    for (size_t i = off; i < off + size; ++i)
        if (r[i] != 0)
            return false;
    return true;
}
// Every byte of the record outside the listed fields is zero.
inline void onlyFields(const std::vector<uint8_t> &r,
                       std::vector<std::pair<size_t, size_t>> fields) {
    std::vector<bool> inField(r.size(), false);
    for (auto [off, size] : fields)
        for (size_t i = off; i < off + size && i < r.size(); ++i)
            inField[i] = true;
    for (size_t i = 0; i < r.size(); ++i) {
        if (!inField[i]) {
            ASSERT_EQ(0, r[i]) << "byte " << i << " lies in no field and is not zero";
        }
    }
}

// A session over options of its own.
struct OptionSession {
    OptionSession() {
        mpPoolInit();
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        session = new_SessionObject(opts, 0);
    }
    ~OptionSession() {
        delete_SessionObject(session);
        delete opts;
    }
    clientOptions *opts = nullptr;
    Sess_o *session = nullptr;
};

// Restore callback calls as (code, rc, value, kind).
struct RestoreCall {
    int code;
    int rc;
    uint64_t value;
    int kind;
    bool operator==(const RestoreCall &o) const {
        return code == o.code && rc == o.rc && value == o.value && kind == o.kind;
    }
};
inline std::ostream &operator<<(std::ostream &os, const RestoreCall &c) {
    return os << "{" << c.code << ", " << c.rc << ", " << c.value << ", " << c.kind << "}";
}

struct RestoreRecorder {
    std::vector<RestoreCall> calls;
    std::vector<std::string> messages; // the record's message at each call
    int answer = 140;
    int answerCode = -1; // the answer goes only to this code (-1: to every code)
    static int callback(int code, rCallBackData *data, void *user, int rc, uint64_t value,
                        double, int kind) {
        auto *self = static_cast<RestoreRecorder *>(user);
        self->calls.push_back({code, rc, value, kind});
        self->messages.push_back(data && data->messageText ? data->messageText : "");
        return self->answerCode < 0 || self->answerCode == code ? self->answer : 140;
    }
    std::vector<int> codes() const {
        std::vector<int> c;
        for (auto &x : calls)
            c.push_back(x.code);
        return c;
    }
};

struct BackupRecorder {
    std::vector<int> codes;
    std::vector<void *> blocks;
    int answer = 140;
    int answerCode = -1;
    static int callback(int code, void *block, void *user) {
        auto *self = static_cast<BackupRecorder *>(user);
        self->codes.push_back(code);
        self->blocks.push_back(block);
        return self->answerCode < 0 || self->answerCode == code ? self->answer : 140;
    }
};

} // namespace drivertest
