// The administration command's output file of any content, read into the
// device map; every device the reader added answers 0 or 1, and a device it
// did not add answers 0.  The same bytes as the node's cluster file-system
// configuration (which the command and the mount table read) must give
// entries within their bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hsm/common/device_location.h"
#include "platform/mount_vrex.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    static const std::string path = vudfuzz::scratchPath("vud.out");
    vudfuzz::writeFile(path, data, size);

    // Made without the command installed: the map starts empty.
    VrexDevLocationInfo fresh;
    if (fresh.ReadVrexvudOutfile(path.c_str()) != 0)
        abort();
    std::string text((const char *)data, size);
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        std::string name = text.substr(colon + 1, text.find_first_of(" \t\n\r\v\f", colon + 1) - colon - 1);
        int local = fresh.isVREXDeviceLocal(name.c_str());
        if (local != 0 && local != 1)
            abort();
    }

    std::vector<vrexFsConfigEntry> entries;
    if (!vrexReadFsConfig(path.c_str(), entries))
        abort();
    for (const vrexFsConfigEntry &e : entries)
        if (e.mountPoint.empty() || e.mountPoint[0] != '/' ||
            e.mountPoint.size() > VREX_MOUNT_POINT_MAX || e.device.size() > VREX_DEVICE_MAX ||
            e.node.empty())
            abort();
    return 0;
}
