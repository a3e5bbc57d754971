// Reader of the layer's configuration file.
#include "emulation/dmapi/config.h"

#include "emulation/dmapi/test_seam.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dmemu {

namespace {
// Builds the layer's settings in rising order of precedence: built-in defaults, then the file,
// then the test setting for the socket. configPath picks the file, where a path given to
// setConfigPath beats the test setting and the default. That path is a plain process-wide string
// without a lock, so set it before readConfig runs. A malformed line does not stop the reading;
// the lines around it still take effect.
std::string gExplicitPath;
}

void setConfigPath(const std::string &path) { gExplicitPath = path; }

std::string configPath() {
    if (!gExplicitPath.empty())
        return gExplicitPath;
    const char *e = testSetting("VUD_DMAPI_CONFIG");
    return e && *e == '/' ? e : kDefaultConfigPath;
}

namespace {

// Leaves *out untouched on failure. The whole string must be consumed, so "10ms" is refused, as is
// a value above max.
bool number(const std::string &s, unsigned long max, unsigned long *out) {
    if (s.empty() || s.size() > 10)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if (errno || *end || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

int readConfig(LayerConfig &cfg, int *badLine) {
    // Starting from fresh defaults keeps nothing of an earlier read; a missing file then still
    // returns 0.
    cfg = LayerConfig();
    cfg.path = configPath();
    std::ifstream in(cfg.path);
    int rc = 0;
    cfg.found = static_cast<bool>(in);
    if (in) {
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            n++;
            // A comment runs from '#' to the end of the line.
            size_t hash = line.find('#');
            if (hash != std::string::npos)
                line.erase(hash);
            std::istringstream ls(line);
            std::string word;
            if (!(ls >> word))
                continue;
            std::string arg;
            // True only for an absolute path, so the two millisecond settings, whose argument is a
            // number, set ok themselves.
            bool ok = static_cast<bool>(ls >> arg) && arg[0] == '/';
            unsigned long v = 0;
            if (word == "socket" && ok) {
                cfg.socket = arg;
            } else if (word == "rrwait_ms" && number(arg, 3600000, &v)) {
                cfg.rrWaitMs = static_cast<int>(v);
                ok = true;
            } else if (word == "takeover_ms" && number(arg, 3600000, &v)) {
                cfg.takeoverMs = static_cast<int>(v);
                ok = true;
            } else if (word == "managed" && ok) {
                FsConfig f;
                f.mount = arg;
                std::string opt;
                // One bad option drops the whole managed line. Within a line a repeated option
                // overrides the earlier one, while each good line adds its own entry.
                while (ok && ls >> opt) {
                    // The match includes the slash but substr(6) skips only "store=", so
                    // "store=/a" gives "/a".
                    if (opt.rfind("store=/", 0) == 0)
                        f.storeDir = opt.substr(6);
                    else if (opt.rfind("blksize=", 0) == 0 && number(opt.substr(8), 1u << 30, &v) && v)
                        f.blksize = static_cast<uint32_t>(v);
                    else if (opt == "openrecall=yes" || opt == "openrecall=no")
                        f.openRecall = opt == "openrecall=yes";
                    else if (opt.rfind("punch=", 0) == 0 && number(opt.substr(6), 1u << 30, &v) && v)
                        f.punch = static_cast<uint32_t>(v);
                    else
                        ok = false;
                }
                if (ok)
                    cfg.managed.push_back(f);
            } else {
                ok = false;
            }
            // Only the first bad line is reported, even when more follow.
            if (!ok && rc == 0) {
                rc = EINVAL;
                if (badLine)
                    *badLine = n;
            }
        }
    }
    const char *s = testSetting("VUD_DMAPI_SOCKET");
    if (s && *s == '/')
        cfg.socket = s;
    return rc;
}

} // namespace dmemu
