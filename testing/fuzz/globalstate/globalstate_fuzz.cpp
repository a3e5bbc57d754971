// The node's global state file as the state-file code reads it: the
// records scanned for a file system's handle and for a state file's handle,
// with and without the check of their length fields, and every record
// decoded by itself; and the same bytes as a file system's state
// attribute.
//
// Input: the bytes of the global file.  The handles looked for are the
// file-system and state-file handles of the first whole record, so that
// both found and absent records are reached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "hsm/dmapi/dmi_state_file.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = vudfuzz::scratchPath("dmiFSGlobalState");
    vudfuzz::writeFile(path, data, size);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        abort();
    unsigned char first[DMI_GLOBAL_RECORD_SIZE] = {};
    if (size > 4)
        memcpy(first, data + 4, size - 4 < sizeof first ? size - 4 : sizeof first);
    for (int byField = 0; byField < 2; byField++) {
        for (int check = 0; check < 2; check++) {
            xdsm_handle_t want, got;
            handleSet(&want, first + (byField == 0 ? 0 : 36), DMI_GLOBAL_HANDLE_SIZE);
            handleInit(&got);
            uint64_t end = 0;
            dmiGlobalScan_t r = dmiScanGlobalState(fd, want, byField, check != 0, &got, &end);
            if (end < 4 || (end - 4) % DMI_GLOBAL_RECORD_SIZE != 0 || (size >= 4 && end > size))
                abort();
            if (r == DMI_SCAN_FOUND && (got.hanp == nullptr || got.hlen == 0 || got.hlen > DMI_GLOBAL_HANDLE_SIZE))
                abort();
            if (r != DMI_SCAN_FOUND && got.hanp != nullptr)
                abort();
            handleFree(&got);
        }
    }
    close(fd);
    for (size_t at = 4; at + DMI_GLOBAL_RECORD_SIZE <= size; at += DMI_GLOBAL_RECORD_SIZE) {
        dmiGlobalRecord_t rec;
        bool ok = dmiGlobalRecordDecode(data + at, &rec);
        unsigned char back[DMI_GLOBAL_RECORD_SIZE];
        dmiGlobalRecordEncode(rec, back);
        if (memcmp(back, data + at, sizeof back) != 0)
            abort();
        if (ok != (rec.fsLength == 32 && rec.stateLength == 32))
            abort();
    }
    dmiStateAttr_t attr;
    dmiStateAttrDecode(data, size, &attr);
    if (strnlen(attr.name, sizeof attr.name) >= sizeof attr.name)
        abort();
    return 0;
}
