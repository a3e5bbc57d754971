// The snapshot-manager administrative command language on outside command
// lines: the words are split, upper-cased, matched and run against a store
// in a scratch directory (dumps land in its own dump directory).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vserver/qz/qz_admin_commands.h"
#include "vserver/qzdb/gtex.h"
#include "vserver/qzdb/qzdb_store.h"

namespace {

int discard(void *, const char *text) {
    // Every response is a string of at most the verb's text room.
    return strlen(text) <= QZ_ADM_TEXT_MAX ? 0 : (abort(), 0);
}

ZolQzAdminCommands *commands() {
    static ZolQzAdminCommands *adm = [] {
        // The run's scratch directory when the runner gives one.
        const char *base = getenv("VUD_FUZZ_SCRATCH");
        static std::string tmpl = std::string(base && *base ? base : "/tmp") + "/admcmd_XXXXXX";
        char *dir = mkdtemp(tmpl.data());
        if (!dir)
            abort();
        static std::string locks = std::string(dir) + "/locks";
        gtex::setDirectory(locks.c_str());
        static VSQZ store(dir);
        static std::string dumps = std::string(dir) + "/dumps";
        return new ZolQzAdminCommands(&store, dumps.c_str(), discard, nullptr);
    }();
    return adm;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096)
        return 0;
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.c_str(); // a command line ends at its first NUL
    uint16_t result = 0;
    int rc = commands()->ProcessAdminCommand(line.c_str(), result);
    if (rc != 0 && rc != 102)
        abort();
    return 0;
}
