// A received block stream written back into a local object.
//
// Input: byte 0 picks the piece size the stream is handed over in (1 to
// 128, or 4096 when its top bit is set) and, by bit 6, a directory's
// attributes in place of a file's; the rest is the stream as a server sends
// it: main header, typed blocks (data, ACL, extended attributes, metadata
// end, end of file), fdbs between sections.  Every piece is taken whole or
// refused with one of the stream's codes, and the object is closed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/fio_handle.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// The objects are written on a disk file system, as a restore writes them:
// opening an object for writing fails on the tmpfs the fuzzing scratch
// directory lies on.
const std::string &diskDir() {
    static const std::string dir = [] {
        std::string pattern = "/var/tmp/vudfuzz-sdb.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            abort();
        static std::string removeCommand = "rm -rf '" + pattern + "'";
        atexit([] {
            if (system(removeCommand.c_str()) != 0) {
            }
        });
        return pattern;
    }();
    return dir;
}

Attrib templateAttrib(bool directory) {
    static const std::string dir = diskDir() + "/tree";
    static const bool made = [] {
        mkdir(dir.c_str(), 0700);
        vudfuzz::writeFile(dir + "/file", reinterpret_cast<const uint8_t *>("abc"), 3);
        mkdir((dir + "/dir").c_str(), 0700);
        return true;
    }();
    (void)made;
    fileSpec_t *s = fmNewFileSpec(dir.c_str(), "", directory ? "/dir" : "/file");
    Attrib a{};
    if (s == nullptr || fioGetAttrib(s, &a, 0) != 0)
        abort();
    fmDeleteFileSpec(s);
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1 << 20))
        return 0;
    size_t piece = data[0] & 0x80 ? 4096 : 1 + (data[0] & 0x7F);
    bool directory = data[0] & 0x40;
    static const Attrib fileAttrib = templateAttrib(false);
    static const Attrib dirAttrib = templateAttrib(true);
    Attrib a = directory ? dirAttrib : fileAttrib;

    static const std::string root = diskDir() + "/out";
    mkdir(root.c_str(), 0700);
    if (system(("rm -rf '" + root + "/obj'").c_str()) != 0)
        abort();
    fileSpec_t *s = fmNewFileSpec(root.c_str(), "", "/obj");
    FIOHandle *h = nullptr;
    if (fioOpen(s, &a, 2, nullptr, &h) != 0 || h == nullptr)
        abort();
    const uint8_t *p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        unsigned n = static_cast<unsigned>(left < piece ? left : piece);
        unsigned used = 0;
        int rc = fioWrite(h, p, n, &used);
        if (rc != 0)
            break;
        if (used != n)
            abort(); // a piece is taken whole or refused
        p += n;
        left -= n;
    }
    fioClose(h);
    fmDeleteFileSpec(s);
    return 0;
}
