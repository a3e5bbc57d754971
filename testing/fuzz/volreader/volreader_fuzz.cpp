// The volume reader on volumes of outside bytes: a backup set of one or two
// volume files is read verb by verb until the stream ends or fails.
//
// Input: bytes 0-1 (big-endian) split the rest into volume 1 and volume 2
// (a split at or past the end makes a set of one volume).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/threads.h"
#include "platform/wire_fields.h"
#include "testing/fuzz/fuzz_support.h"
#include "vserver/backupset/volume_reader.h"

namespace {

// A reader whose volumes are the scratch files instead of the client's.
class FileSetReader : public ZolPvrSession {
public:
    FileSetReader(int volumes) : ZolPvrSession(nullptr), count(volumes) {}
    int getVolume(ZolVirtualServerSession *, uint8_t, uint8_t number) override {
        if (mounted && number == currentVolume)
            return pvr->pvrGoToHomePosition();
        releaseVolume();
        if (number < 1 || number > count)
            return PVR_RC_STOPPED;
        std::string path = vudfuzz::scratchPath(number == 1 ? "vol1" : "vol2");
        pvrDevOpen_t r{path.c_str(), pvrClassFile, 0, number, 0, 0, 0, 0};
        int rc = pvr->pvrMountVolume(&r);
        if (rc == 0) {
            mounted = 1;
            currentVolume = number;
        }
        return rc;
    }

private:
    int count;
};

void writeFile(const char *name, const uint8_t *data, size_t size) {
    std::string path = vudfuzz::scratchPath(name);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        psSetThreadMode(1);
        return true;
    }();
    (void)ready;
    if (size < 2)
        return 0;
    size_t rest = size - 2;
    size_t split = (size_t)GetTwo(data);
    int volumes = split < rest ? 2 : 1;
    if (split > rest)
        split = rest;
    writeFile("vol1", data + 2, split);
    writeFile("vol2", data + 2 + split, rest - split);
    FileSetReader reader(volumes);
    if (reader.getVolume(nullptr, 1, 1) != 0)
        return 0;
    JyxccBuffer buffer(0x100000);
    volatile uint8_t sink = 0;
    for (int i = 0; i < 64; i++) {
        if (reader.readVerb(&buffer) != 0)
            break;
        for (uint32_t j = 0; j < buffer.length; j++)
            sink = sink ^ buffer.data[j];
    }
    return 0;
}
