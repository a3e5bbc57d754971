// A managed file system's configuration file of any content.  The first byte
// chooses the file: even, the rest is "hsmfsconfig.xml"; odd, the rest is
// the old one-line "vudmigfstab" (and no XML file).  The file is read with
// and without validation; whatever reads as a valid entry is written again
// and must read back to the same values, and the written file must read
// back unchanged in bytes after a second write.  A read that fails must
// leave the file as it was.  In the old form a leading "@" stands for the
// file system's name, which lies in the scratch directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hsm/common/hsm_fs_entry.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool sameValues(const HsmFsEntry &a, const HsmFsEntry &b) {
    return a.m_hwm == b.m_hwm && a.m_lwm == b.m_lwm && a.m_premigPercent == b.m_premigPercent &&
           a.m_ageFactor == b.m_ageFactor && a.m_sizeFactor == b.m_sizeFactor &&
           a.m_quota == b.m_quota && a.m_maxCand == b.m_maxCand &&
           a.m_minPartial == b.m_minPartial && a.m_minStream == b.m_minStream &&
           a.m_minMigFilesize == b.m_minMigFilesize && a.m_stubsize == b.m_stubsize &&
           a.m_fsStanza == b.m_fsStanza && a.m_spPreferredNode == b.m_spPreferredNode &&
           a.m_spOwnerNode == b.m_spOwnerNode && a.m_maxFiles == b.m_maxFiles;
}

void fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 14)
        return 0;
    static const std::string fsName = [] {
        std::string dir = vudfuzz::scratchPath("fs");
        std::filesystem::create_directories(dir + "/.Tarnwell");
        return dir;
    }();
    const std::string xml = HsmFsEntry::getConfigFilepath(fsName);
    const std::string old = HsmFsEntry::getConfigFilepathOld(fsName);
    std::filesystem::remove(xml);
    std::filesystem::remove(old);
    const bool oldForm = (data[0] & 1) != 0;
    const std::string path = oldForm ? old : xml;
    if (oldForm && size > 1 && data[1] == '@') {
        std::string text = fsName + std::string(reinterpret_cast<const char *>(data) + 2, size - 2);
        vudfuzz::writeFile(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    } else {
        vudfuzz::writeFile(path, data + 1, size - 1);
    }
    const std::string input = readAll(path);

    HsmFsEntry lenient(fsName);
    bool read = false;
    try {
        if (oldForm)
            read = lenient.readConfigOld(0) == 1;
        else {
            lenient.readConfig(1, 0);
            read = true;
        }
    } catch (cTextException &) {
        if (readAll(path) != input)
            fail("a failed read changed the file");
    }
    HsmFsEntry checked(fsName);
    bool valid = false;
    try {
        checked.readConfig(1, 1);
        valid = true;
    } catch (cTextException &) {
    }
    if (readAll(path) != input)
        fail("reading changed the file");
    if (valid && !read)
        fail("a validated read succeeded where the plain one failed");
    if (!valid)
        return 0;

    std::filesystem::remove(old);
    checked.writeConfig();
    const std::string written = readAll(xml);
    HsmFsEntry back(fsName);
    back.readConfig(1, 1);
    if (!sameValues(checked, back))
        fail("the written configuration reads back to other values");
    back.writeConfig();
    if (readAll(xml) != written)
        fail("a second write of the same values differs");
    return 0;
}
