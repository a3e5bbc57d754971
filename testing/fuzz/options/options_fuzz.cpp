// An options file of any content read as the system options file (the
// prologue and the server stanzas), as a user options file, and as an
// editor's line list checked by both file rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/strings.h"
#include "options/option_files.h"
#include "options/option_object.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

void checkLineList(clientOptions *opts, const char *file, int systemForm) {
    FILE *f = fopen(file, "r");
    if (f == nullptr)
        abort();
    listElement_t *head = nullptr, *tail = nullptr, *cursor = nullptr;
    int count = 0;
    if (optGetFile(f, &head, &tail, &cursor, &count) == 1) {
        // Comment out each failing line and go on, as an editor does.
        for (int round = 0; round < 8; ++round) {
            if (optGetNextErrorString(opts, &head, &tail, &cursor, &count, 0, systemForm) == 0 ||
                cursor == nullptr)
                break;
            if (optCommentOutString(cursor) == nullptr)
                break;
        }
    }
    freeResources(&head, &tail, &cursor, &count);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    static const std::string dir = [] {
        std::string d = vudfuzz::scratchDir();
        setenv("VUD_DIR", d.c_str(), 1);
        unsetenv("VUD_CONFIG");
        unsetenv("VUDI_CONFIG");
        unsetenv("VUDI_DIR");
        return d;
    }();
    std::string sys = dir + "/vud.sys", opt = dir + "/vud.opt";
    vudfuzz::writeFile(sys, data, size);
    vudfuzz::writeFile(opt, data, size);

    clientOptions *opts = new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
    optError *err = new_optError();
    if (opts->constructed != 1 || err == nullptr)
        abort();

    // The start-up's order: prescans, the user options file, the system one.
    optPrescanOptFile(opts, opt.data(), err);
    optErrorReset(err);
    StrCpy(err->fileName, sys.c_str());
    optPrescanSysOptFile(opts, err);
    optErrorReset(err);
    optProcUserOptions(opts, err, opt.data(), 0);
    optErrorReset(err);
    optProcSysOptions(opts, err, sys.data(), 0);
    optErrorReset(err);
    optProcSysOptions(opts, err, sys.data(), 1);
    optErrorReset(err);
    optProcUpdateOptions(opts, err, opt.data());
    optResetServerStanza(opts);

    checkLineList(opts, sys.c_str(), 1);
    checkLineList(opts, opt.c_str(), 0);

    delete_optError(err);
    delete opts;
    return 0;
}
