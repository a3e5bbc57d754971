// The reader of transaction-file names: the input as a directory entry's
// name.  A name that gives a handle must be an even run of hexadecimal
// digits before ".mig" or ".rec", decode into at most 32 bytes, and give
// back the same name when the handle's text form is built from those bytes;
// nothing is written beyond the 32-byte buffer.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "hsm/dmapi/dmi_translog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string name(reinterpret_cast<const char *>(data), size);
    uint8_t buffer[DMI_TRANS_MAX_CONTENT + 8];
    memset(buffer, 0xA5, sizeof buffer);
    size_t len = 999;
    int kind = dmiTransParseName(name.c_str(), name.size() + 1, buffer, &len);
    for (size_t i = DMI_TRANS_MAX_CONTENT; i < sizeof buffer; i++)
        if (buffer[i] != 0xA5)
            abort();
    if (kind == 0) {
        if (len != 0)
            abort();
        return 0;
    }
    if (kind != DMI_TRANS_MIG && kind != DMI_TRANS_REC)
        abort();
    if (len > DMI_TRANS_MAX_CONTENT)
        abort();
    std::string text(name.c_str());
    if (text.size() < 4)
        abort();
    std::string ext = text.substr(text.size() - 4);
    if (ext != (kind == DMI_TRANS_MIG ? ".mig" : ".rec"))
        abort();
    if (len == 0)
        return 0;
    std::string stem = text.substr(0, text.size() - 4);
    if (stem.size() != 2 * len)
        abort();
    xdsm_handle_t h{buffer, len};
    char path[4096];
    if (!dmiTransFilePath("/srv/hsmvol1", 1, h, kind, path, sizeof path))
        abort();
    std::string built(path);
    std::string expected = "/srv/hsmvol1/.Tarnwell/logdir/translog1/" + stem + ext;
    if (strcasecmp(built.c_str(), expected.c_str()) != 0)
        abort();
    return 0;
}
