// The readers of a managed file's stored records: the input's first 124
// bytes (zero-padded) as a "KIVObj" value, and the whole input (zero-padded
// or cut to 3472 bytes) as the stored form of a work record.  What is read
// must write back to the same bytes (the record's reserved bytes as zero),
// and read again to the same fields; texts stay terminated inside their
// fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hsm/dmapi/mig_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> obj(DMI_INFO_SIZE, 0);
    memcpy(obj.data(), data, size < obj.size() ? size : obj.size());
    dmiInfo info;
    dmiInfoRead(obj.data(), &info);
    std::vector<uint8_t> again(DMI_INFO_SIZE, 0xEE);
    dmiInfoWrite(&info, again.data());
    for (size_t i = 0; i < DMI_INFO_SIZE; i++) {
        bool reserved = (i >= 64 && i < 72) || (i >= 80 && i < 88);
        if (again[i] != (reserved ? 0 : obj[i]))
            abort();
    }
    uint64_t dataSize = dmiGet64bitDataSize(&info);
    if ((info.mi_flag1 & 0xFF) != 8 && dataSize != info.mi_dataSizeLow)
        abort();
    int state = dmiInfoState(&info);
    if (info.mi_inProgress == 1 && state != 10 && state != 12)
        abort();
    char text[DMI_EXTOBJID_TEXT_SIZE];
    dmiExtObjIdText(&info.mi_extObjId, text);
    if (strlen(text) != 56)
        abort();

    std::vector<uint8_t> stored(MK_MIG_FILE_SIZE, 0);
    memcpy(stored.data(), data, size < stored.size() ? size : stored.size());
    std::unique_ptr<mkMigFile> rec(new mkMigFile{});
    mkMigFileRead(stored.data(), rec.get());
    if (strnlen(rec->fsName, sizeof rec->fsName) >= sizeof rec->fsName ||
        strnlen(rec->path, sizeof rec->path) >= sizeof rec->path)
        abort();
    std::vector<uint8_t> out(MK_MIG_FILE_SIZE);
    mkMigFileWrite(rec.get(), out.data());
    std::unique_ptr<mkMigFile> back(new mkMigFile{});
    mkMigFileRead(out.data(), back.get());
    std::vector<uint8_t> out2(MK_MIG_FILE_SIZE);
    mkMigFileWrite(back.get(), out2.data());
    if (out != out2)
        abort();
    return 0;
}
