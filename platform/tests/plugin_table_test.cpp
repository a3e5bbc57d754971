// The plug-in table over real plug-in libraries in the fixed plug-in
// directory (in a private mount namespace), its query record byte by byte,
// the name lists and the names of types and snapshot kinds.
#include "platform/plugin_table.h"

#include "foundation/library_loader.h"
#include "platform/file_subsystem.h"
#include "platform/tests/plugin_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using plugintest::copyLibrary;
using plugintest::fixedPluginDir;

namespace {

// ---------------------------------------------------------------------------
// The query record

uint32_t word(const unsigned char *p) {
    // memcpy reads the field in the machine's own byte order and needs no alignment, so it works
    // at any offset of the byte buffer.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void put16(unsigned char *p, uint16_t v) {
    memcpy(p, &v, 2);
}

void put32(unsigned char *p, uint32_t v) {
    memcpy(p, &v, 4);
}

TEST(PluginQueryRecord, PreparedOutputNamesTheAreaBehindTheRecord) {
    unsigned char out[PIQ_BUFFER_SIZE];
    // Filling with 0xEE first means that a zero found later was really written by the prepare
    // call.
    memset(out, 0xEE, sizeof out);
    piPrepareQueryOutput(out);
    // The size is the offset of the trailing area plus its five 32-bit words: 1344 + 20 = 1364.
    ASSERT_EQ(1364u, sizeof out);
    // The 32-bit slot at 1316 holds 1344, the offset of the zeroed area.
    EXPECT_EQ(1344u, word(out + 1316));
    for (unsigned i = 0; i < sizeof out; ++i) {
        // Skips the four bytes of the slot itself, 1316 to 1319, which were checked as one word
        // above.
        if (i < 1316 || i >= 1320) {
            ASSERT_EQ(0, out[i]) << "byte " << i;
        }
    }
}

TEST(PluginQueryRecord, FieldsAreReadAtTheirOffsets) {
    unsigned char out[PIQ_BUFFER_SIZE];
    memset(out, 0xEE, sizeof out); // every byte that is not read stays junk
    // The copied length includes the terminator: seven letters and a zero. Without it the reader
    // would run on into the 0xEE filler up to the field's size.
    memcpy(out + 2, "RecName\0", 8);
    memcpy(out + 19, "libRec.so\0", 10);
    memcpy(out + 275, "Described\0", 10);
    put16(out + 1300, 5);
    put16(out + 1302, 3);
    put16(out + 1304, 4);
    put32(out + 1308, 0x01020304);
    out[1312] = 9;
    put32(out + 1316, 1344);
    put16(out + 1320, 6);
    memcpy(out + 1322, "v5.3.4.6\0", 9);
    const uint32_t words[5] = {1, 2, 3, 4, 5};
    memcpy(out + 1344, words, sizeof words);

    piInfoBlock info;
    // The returned pointer points into out and is no copy, so out has to outlive its use.
    const unsigned char *specific = piReadQueryOutput(out, &info);
    EXPECT_STREQ("RecName", info.name);
    EXPECT_STREQ("libRec.so", info.libraryName);
    EXPECT_STREQ("Described", info.description);
    EXPECT_EQ(5, info.version);
    EXPECT_EQ(3, info.release);
    EXPECT_EQ(4, info.level);
    EXPECT_EQ(0x01020304u, info.functionMap);
    EXPECT_EQ(9, info.type);
    EXPECT_EQ(6, info.sublevel);
    EXPECT_STREQ("v5.3.4.6", info.versionText);
    EXPECT_EQ(out + 1344, specific);
    EXPECT_STREQ("", info.libraryPath);

    // Before 5.3 sublevel and version text are not taken.
    put16(out + 1302, 2);
    piReadQueryOutput(out, &info);
    EXPECT_EQ(0, info.sublevel);
    EXPECT_STREQ("", info.versionText);

    // Text fields without a terminator are cut at their size.
    memset(out + 2, 'N', 17);
    piReadQueryOutput(out, &info);
    EXPECT_EQ(16u, strlen(info.name));

    // No information, or a slot that names anything but the area.
    for (uint32_t slot : {0u, 1u, 1340u, 0xFFFFFFFFu}) {
        put32(out + 1316, slot);
        EXPECT_EQ(nullptr, piReadQueryOutput(out, &info)) << slot;
    }
}

// ---------------------------------------------------------------------------
// Name lists (no library is loaded)

class PluginNameLists : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable local array, because mkdtemp changes its argument in place. The finished name
        // is then copied to dir for the tests and for TearDown.
        char tmpl[] = "/tmp/plugin_lists_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(PluginNameLists, CandidatesAreTheLibPiEntriesInDirectoryOrder) {
    // Three of these five match: libPiOne.so, libPi, where the star matches nothing, and libPiZ.
    // The lower-case p and the leading x rule out the other two. The directory libPiDir made below
    // is the fourth match, since this step looks at names only.
    for (const char *name : {"libPiOne.so", "libpiLower.so", "xlibPiTwo.so", "libPi", "libPiZ"})
        std::ofstream(dir + "/" + name) << "x";
    ASSERT_EQ(0, mkdir((dir + "/libPiDir").c_str(), 0755));

    // The order in which readdir returns names is up to the file system, so it can't be written
    // down here. The test walks the unchanged directory itself and expects the same sequence from
    // the function.
    std::vector<std::string> expected;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(nullptr, d);
    while (struct dirent *e = readdir(d))
        if (fnmatch("libPi*", e->d_name, 0) == 0)
            expected.push_back(dir + "/" + e->d_name);
    closedir(d);
    ASSERT_EQ(4u, expected.size());

    // calloc leaves next null, which makes this a list of one directory. The test allocated the
    // node and releases it with free, while the candidate list comes from the function and goes
    // back through piFreeNameList.
    piNameList *dirs = static_cast<piNameList *>(calloc(1, sizeof(piNameList)));
    snprintf(dirs->name, sizeof dirs->name, "%s", dir.c_str());
    piNameList *candidates = nullptr;
    unsigned status = 0;
    EXPECT_EQ(4u, psPluginMakeCandidateList(dirs, &candidates, &status));
    // The status carries the step, 0x00020000 for candidates and 0x00010000 for directories.
    // Failures add a high part: 0xC1 when nothing matches, 0xC2 for a missing directory list or an
    // output list that already exists, and 0xC4 when the directory isn't there.
    EXPECT_EQ(0x00020000u, status);
    std::vector<std::string> found;
    for (piNameList *c = candidates; c; c = c->next)
        found.push_back(c->name);
    EXPECT_EQ(expected, found);

    // A list that exists already is left alone.
    piNameList *kept = candidates;
    EXPECT_EQ(0u, psPluginMakeCandidateList(dirs, &candidates, &status));
    EXPECT_EQ(0xC2020000u, status);
    EXPECT_EQ(kept, candidates);
    piFreeNameList(candidates);
    free(dirs);
}

TEST_F(PluginNameLists, StatusBitsOfTheListSteps) {
    unsigned status = 0;
    piNameList *candidates = nullptr;
    EXPECT_EQ(0u, psPluginMakeCandidateList(nullptr, &candidates, &status));
    EXPECT_EQ(0xC2020000u, status);

    // This node lives on the stack and must not reach piFreeNameList. The empty initialiser makes
    // next null, so the list ends after it.
    piNameList directory = {};
    snprintf(directory.name, sizeof directory.name, "%s", dir.c_str());
    std::ofstream(dir + "/notPi.so") << "x";
    EXPECT_EQ(0u, psPluginMakeCandidateList(&directory, &candidates, &status));
    EXPECT_EQ(0xC1020000u, status);
    // After a failed step the output pointer is still null, so the next call may use it again
    // without freeing anything.
    EXPECT_EQ(nullptr, candidates);

    snprintf(directory.name, sizeof directory.name, "%s/missing", dir.c_str());
    EXPECT_EQ(0u, psPluginMakeCandidateList(&directory, &candidates, &status));
    EXPECT_EQ(0xC4020000u, status);
    EXPECT_EQ(nullptr, candidates);

    // The list pointer has to start as null. The second call below finds it set and is refused, in
    // the same way as for the candidate list.
    piNameList *dirs = nullptr;
    EXPECT_EQ(1u, psPluginMakeDirList(&dirs, &status));
    EXPECT_EQ(0x00010000u, status);
    ASSERT_NE(nullptr, dirs);
    EXPECT_EQ(nullptr, dirs->next);
    EXPECT_EQ(0u, psPluginMakeDirList(&dirs, &status));
    EXPECT_EQ(0xC2010000u, status);
    piFreeNameList(dirs);
}

// ---------------------------------------------------------------------------
// The table, built by a privileged process from the fixed plug-in directory

// The libraries of the plug-in directory; those marked valid get handles.
struct Library {
    const char *file;   // name in the plug-in directory
    const char *source; // test library copied there, null for a directory
    mode_t mode;
    bool valid;
};

// Four rows are valid, and the tests rely on that: they expect four entries with the handles 1313
// to 1316 and use 1317 as an unknown one. Adding or removing a valid row means changing those
// numbers too.
const Library libraries[] = {
    {"libPiImage.so", "libPiImage.so", 0755, true},
    {"libPiSnap.so", "libPiSnap.so", 0755, true},
    {"libPiNoQuery.so", "libPiNoQuery.so", 0755, false}, // no query entry
    {"libPiCrypt.so", "libPiCrypt.so", 0755, true},
    {"libPiNas.so", "libPiNas.so", 0755, true},
    {"libPiWritable.so", "libPiImage.so", 0775, false}, // others may change it
    {"libPiDir", nullptr, 0755, false},                 // not a library
    {"notPi.so", "libPiImage.so", 0755, false},         // not a candidate
};

// The child's plug-in directory and the table built from it.
class PluginTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside the isolated child the fixture does nothing, so SetUp never creates the fixed
        // plug-in directory there. TearDown has the same guard.
        if (!plugintest::inIsolatedChild())
            return;
        plugintest::requireTrustedAncestors();
        ASSERT_NE(0, psRunsPrivileged()); // isolation needs root
        // Directories made from here on lose write permission for group and others whatever mask
        // the process inherited. The one library meant to be refused gets its wider mode, 0775,
        // through copyLibrary.
        umask(022);
        std::filesystem::create_directories(fixedPluginDir);
    }
    void TearDown() override {
        if (!plugintest::inIsolatedChild())
            return;
        // The table ends before the probe references are dropped, so the libraries they hold are
        // still mapped while it shuts down. Tests that ended the table themselves may have built
        // another one, which is ended here.
        piGlobalTerminate();
        for (void *h : probes)
            dlclose(h);
    }
    // Has to run before piInitGlobalPluginTable, which reads the directory when it builds the
    // table. A failed ASSERT in here leaves only this helper, not the test that called it.
    void populate() {
        for (const Library &l : libraries) {
            std::string to = fixedPluginDir + "/" + l.file;
            if (l.source)
                copyLibrary(l.source, to, l.mode);
            else
                ASSERT_EQ(0, mkdir(to.c_str(), l.mode));
        }
        // Handles follow the order in which the directory is read.
        DIR *d = opendir(fixedPluginDir.c_str());
        ASSERT_NE(nullptr, d);
        // Entries that are not valid use up no number. If the directory is read as libPiNas.so,
        // libPiDir, libPiImage.so, then the NAS plug-in gets 1313 and the image plug-in 1314.
        unsigned short next = 1313;
        while (struct dirent *e = readdir(d))
            for (const Library &l : libraries)
                if (l.valid && e->d_name == std::string(l.file))
                    handleOf[l.file] = next++;
        closedir(d);
        // A valid file missing from the directory, or two rows with the same name, would change
        // this count and make the handles below meaningless.
        ASSERT_EQ(4u, handleOf.size());
    }

    // A variable of a loaded test library (which stays mapped while probed).
    int *probe(const char *file, const char *symbol) {
        // RTLD_NOLOAD gives a handle only if the library is already mapped, so a null result tells
        // the caller that the table did not load it or has let it go. A successful call adds a
        // reference, which is kept in probes until it is closed.
        void *h = dlopen((fixedPluginDir + "/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h)
            return nullptr;
        probes.push_back(h);
        return static_cast<int *>(dlsym(h, symbol));
    }
    // Works like probe but returns the bare address, so it serves for functions as well as
    // variables. Null means either that the library isn't loaded or that it doesn't export the
    // symbol.
    void *entry(const char *file, const char *symbol) {
        void *h = dlopen((fixedPluginDir + "/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!h)
            return nullptr;
        probes.push_back(h);
        return dlsym(h, symbol);
    }

    // Expected handle by file name, filled by populate. Looking up a name that isn't there inserts
    // 0, which the table treats as unknown.
    std::map<std::string, unsigned short> handleOf;
    // One element per successful lookup, so the same library may appear several times, and each
    // element needs its own dlclose.
    std::vector<void *> probes;
};

TEST_F(PluginTableTest, FindsAndDescribesTheValidLibrariesInDirectoryOrder) {
    RUN_TEST_ISOLATED();
    populate();
    // The environment does not lead a privileged process elsewhere.
    setenv("VUD_DIR", "/tmp/", 1);
    piInitGlobalPluginTable();
    unsetenv("VUD_DIR");
    piTable *table = getPiGlobalTableHandle();
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(0x616C7554u, table->eyeCatcher);
    // The number spells this text only when the lowest byte is stored first, so the pair of checks
    // also fixes the byte order.
    EXPECT_EQ(0, memcmp(&table->eyeCatcher, "Tula", 4));
    EXPECT_EQ(1, table->state);
    EXPECT_EQ(0, table->supportBlock.result);

    // Every plug-in, in handle order; a second build changes nothing.
    piInitGlobalPluginTable();
    EXPECT_EQ(table, getPiGlobalTableHandle());
    unsigned short handles[255];
    // A mask of 0 and a type of 0 select everything. Only the returned number of elements is
    // written; the rest of handles stays uninitialised.
    ASSERT_EQ(4, piGetPluginEntries(table, 0, 0, handles));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(1313 + i, handles[i]);

    // The function maps are 0x3 for image, 0x1 for snapshot, 0x5 for NAS and 0 for encryption.
    // Mask 0x1 therefore finds three plug-ins and mask 0x2 only the image one. Mask and type must
    // both fit: 0x2 with type 8 finds nothing, because 0x5 lacks that bit.
    struct Selection {
        unsigned mask;
        unsigned char type;
        std::vector<const char *> files;
    } selections[] = {
        {0x2, 0, {"libPiImage.so"}},                                // map 0x3
        {0x1, 0, {"libPiImage.so", "libPiSnap.so", "libPiNas.so"}}, // in handle order below
        {0x4, 8, {"libPiNas.so"}},
        {0x2, 8, {}},
        {0, 9, {"libPiSnap.so"}},
        {0, 4, {"libPiCrypt.so"}},
        {0, 12, {}},
    };
    for (const Selection &s : selections) {
        std::vector<unsigned short> want;
        for (const char *f : s.files)
            want.push_back(handleOf[f]);
        // The rows name files in an arbitrary order, while the function returns ascending handles,
        // so the expected handles are sorted before comparing.
        std::sort(want.begin(), want.end());
        int n = piGetPluginEntries(table, s.mask, s.type, handles);
        EXPECT_EQ(want, std::vector<unsigned short>(handles, handles + n))
            << "mask " << s.mask << " type " << int(s.type);
    }

    piInfoBlock info;
    ASSERT_EQ(1, piGetPluginInfo(table, handleOf["libPiSnap.so"], &info));
    EXPECT_STREQ("SnapTest", info.name);
    // The library name is what the plug-in reports about itself and differs from the file name;
    // libraryPath below is the file that was actually loaded.
    EXPECT_STREQ("libSnapTest.so", info.libraryName);
    EXPECT_STREQ("A plug-in of the tests: SnapTest", info.description);
    EXPECT_EQ(fixedPluginDir + "/libPiSnap.so", info.libraryPath);
    EXPECT_EQ(9, info.type);
    EXPECT_EQ(1u, info.functionMap);
    EXPECT_EQ(5, info.version);
    EXPECT_EQ(3, info.release);
    EXPECT_EQ(0, info.level);
    EXPECT_EQ(7, info.sublevel);
    EXPECT_STREQ("5.3.0.7-test", info.versionText);
    ASSERT_NE(nullptr, info.specificInfo);
    EXPECT_EQ((std::vector<uint32_t>{11, 1, 2, 0x21, 15}),
              std::vector<uint32_t>(info.specificInfo, info.specificInfo + 5));

    // Before 5.3 the record's sublevel and text are not taken; a plug-in
    // that leaves the area alone gives five zero words, one that clears the
    // slot gives none.
    ASSERT_EQ(1, piGetPluginInfo(table, handleOf["libPiImage.so"], &info));
    EXPECT_EQ(0, info.sublevel);
    EXPECT_STREQ("", info.versionText);
    ASSERT_NE(nullptr, info.specificInfo);
    EXPECT_EQ((std::vector<uint32_t>(5, 0)),
              std::vector<uint32_t>(info.specificInfo, info.specificInfo + 5));
    ASSERT_EQ(1, piGetPluginInfo(table, handleOf["libPiNas.so"], &info));
    EXPECT_EQ(nullptr, info.specificInfo);

    EXPECT_EQ(0, piGetPluginInfo(table, 0, &info));
    // With four plug-ins numbered from 1313 the last handle is 1316, so this is the first one past
    // the end.
    EXPECT_EQ(0, piGetPluginInfo(table, 1317, &info));

    unsigned char support[32];
    unsigned char count = 0;
    piGetSupportArray(table, support, &count);
    ASSERT_EQ(32, count);
    // The array is indexed by plug-in type, and 255 marks a type without a server level. Types 5
    // and 8 carry 10 and 22, which the report prints as 0x0000000a and 0x00000016.
    for (int type = 0; type < 32; ++type)
        EXPECT_EQ(type == 5 ? 10 : type == 8 ? 22 : 255, support[type]) << type;

    // NAS is not offered by this platform even with a NAS plug-in at hand.
    EXPECT_EQ(1, IsPluginAvailable(5));
    EXPECT_EQ(1, IsPluginAvailable(9));
    EXPECT_EQ(1, IsPluginAvailable(4));
    EXPECT_EQ(0, IsPluginAvailable(8));
    EXPECT_EQ(0, IsPluginAvailable(12));

    // Each valid library was asked once, with structure version 1; the
    // library without the query entry stays loaded, the refused one was not.
    for (const char *file : {"libPiImage.so", "libPiSnap.so", "libPiCrypt.so", "libPiNas.so"}) {
        int *calls = probe(file, "testQueryCalls");
        ASSERT_NE(nullptr, calls) << file;
        EXPECT_EQ(1, *calls) << file;
        // probe can be dereferenced without a null check here because the assertion above has just
        // found the same library loaded.
        EXPECT_EQ(1, *probe(file, "testLastQueryVersion")) << file;
    }
    EXPECT_NE(nullptr, probe("libPiNoQuery.so", "testPluginPresent"));
    EXPECT_EQ(nullptr, probe("libPiWritable.so", "testPluginPresent"));
}

TEST_F(PluginTableTest, PluginObjectsRunTheInitialisationEntry) {
    RUN_TEST_ISOLATED();
    populate();
    piInitGlobalPluginTable();
    piTable *table = getPiGlobalTableHandle();
    // Starts as neither success nor one of the expected codes, so a call that forgets to set it is
    // noticed.
    int rc = -1;

    EXPECT_EQ(nullptr, new_PiObj(table, 0, nullptr, nullptr, &rc));
    // Three refusals are told apart: 4004 for a handle the table doesn't know, 4005 for the
    // encryption plug-in, whose handle does exist, and 4001 when there is no usable table.
    EXPECT_EQ(4004, rc);
    EXPECT_EQ(nullptr, new_PiObj(table, 1400, nullptr, nullptr, &rc));
    EXPECT_EQ(4004, rc);
    EXPECT_EQ(nullptr, new_PiObj(table, handleOf["libPiCrypt.so"], nullptr, nullptr, &rc));
    EXPECT_EQ(4005, rc);
    EXPECT_EQ(nullptr, new_PiObj(nullptr, 1313, nullptr, nullptr, &rc));
    EXPECT_EQ(4001, rc);

    // The initialisation's result counts as a signed 16-bit code.
    EXPECT_EQ(nullptr, new_PiObj(table, handleOf["libPiNas.so"], nullptr, nullptr, &rc));
    // As a signed 16-bit value the bit pattern 0xFFFE is -2. Widened without its sign it would
    // arrive as 65534.
    EXPECT_EQ(-2, rc);
    // A plug-in whose initialisation failed may be initialised later.
    *probe("libPiNas.so", "testInitResult") = 0;
    Plugin_t *nas = new_PiObj(table, handleOf["libPiNas.so"], nullptr, nullptr, &rc);
    ASSERT_NE(nullptr, nas);
    EXPECT_EQ(0, rc);
    // The count includes the failed first attempt. Had the library been unloaded and loaded again
    // in between, its variables would have started afresh and the count would be 1.
    EXPECT_EQ(2, *probe("libPiNas.so", "testInitCalls"));
    EXPECT_EQ(entry("libPiNas.so", "piNasInit"), nas->entries[0]);
    destroy_PiObj(nas);

    // The records reach the entry as given; the object holds the entries of
    // the type's slots that the library exports, and nothing else.
    auto *in = reinterpret_cast<piInitIn_t *>(&rc);
    auto *out = reinterpret_cast<piInitOut_t *>(&table);
    Plugin_t *image = new_PiObj(table, handleOf["libPiImage.so"], in, out, &rc);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(0, rc);
    // entry returns the address of the plug-in's variable, so one more dereference is needed to
    // get the pointer stored in it.
    EXPECT_EQ(static_cast<void *>(in),
              *reinterpret_cast<void **>(entry("libPiImage.so", "testLastInitIn")));
    EXPECT_EQ(static_cast<void *>(out),
              *reinterpret_cast<void **>(entry("libPiImage.so", "testLastInitOut")));
    EXPECT_STREQ("ImageTest", image->info.name);
    // Of the sixteen slots only 0, 1 and 9 are filled for this library. Requiring null in the
    // others shows that an entry the library does not export leaves its slot empty.
    for (unsigned slot = 0; slot < 16; ++slot) {
        void *want = slot == 0   ? entry("libPiImage.so", "piImgInit")
                     : slot == 1 ? entry("libPiImage.so", "piTerminate")
                     : slot == 9 ? entry("libPiImage.so", "piImgQueryDisk")
                                 : nullptr;
        EXPECT_EQ(want, image->entries[slot]) << "image slot " << slot;
    }
    destroy_PiObj(image);
    destroy_PiObj(nullptr);

    Plugin_t *snap = new_PiObj(table, handleOf["libPiSnap.so"], nullptr, nullptr, &rc);
    ASSERT_NE(nullptr, snap);
    EXPECT_EQ(entry("libPiSnap.so", "piSnapshotInit"), snap->entries[0]);
    EXPECT_EQ(entry("libPiSnap.so", "piTerminate"), snap->entries[1]);
    // The symbol must really exist in the library; otherwise the empty slot checked next would
    // prove nothing.
    ASSERT_NE(nullptr, entry("libPiSnap.so", "zimInitializeSnapshotSet"));
    EXPECT_EQ(nullptr, snap->entries[3]); // exported, but not taken on this platform
    destroy_PiObj(snap);
}

TEST_F(PluginTableTest, EndingTerminatesAndUnloadsTheLoadedPlugins) {
    RUN_TEST_ISOLATED();
    populate();
    piInitGlobalPluginTable();
    piTable *table = getPiGlobalTableHandle();
    int rc = -1;
    // The object is destroyed at once, yet the plug-in still counts as initialised: ending the
    // table later calls its terminate entry.
    destroy_PiObj(new_PiObj(table, handleOf["libPiImage.so"], nullptr, nullptr, &rc));
    ASSERT_EQ(0, rc);

    // The image plug-in's terminate entry resets the interface.
    int *imageTerminations = probe("libPiImage.so", "testTerminateCalls");
    int *snapTerminations = probe("libPiSnap.so", "testTerminateCalls");
    // The 77 comes back from the plug-in's terminate entry. This call raises its counter to 1 and
    // ending the table raises it to 2. The second piResetAPI then finds GlobalImageTerminateP
    // null, returns 0 and leaves the counter at 2.
    EXPECT_EQ(77, piResetAPI());
    EXPECT_EQ(1, *imageTerminations);

    piGlobalTerminate();
    EXPECT_EQ(nullptr, getPiGlobalTableHandle());
    EXPECT_EQ(nullptr, GlobalImageTerminateP);
    EXPECT_EQ(0, piResetAPI());
    EXPECT_EQ(2, *imageTerminations); // loaded: terminated
    EXPECT_EQ(0, *snapTerminations);  // never initialised: left alone
    EXPECT_EQ(0, IsPluginAvailable(5));

    // Once the probes let go, the terminated library is gone; the one
    // never initialised stays loaded.
    for (void *h : probes)
        dlclose(h);
    // Without this TearDown would close the same handles a second time. The two counter pointers
    // must not be used any more, since the image library may now be unmapped.
    probes.clear();
    EXPECT_EQ(nullptr, dlopen((fixedPluginDir + "/libPiImage.so").c_str(), RTLD_NOW | RTLD_NOLOAD));
    // Even with RTLD_NOLOAD a successful dlopen adds a reference, so the check gives it back
    // below.
    void *snap = dlopen((fixedPluginDir + "/libPiSnap.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nullptr, snap);
    if (snap)
        dlclose(snap);

    // A new table can be built afterwards.
    piInitGlobalPluginTable();
    unsigned short handles[255];
    EXPECT_EQ(4, piGetPluginEntries(getPiGlobalTableHandle(), 0, 0, handles));
}

TEST_F(PluginTableTest, ReportListsEveryPluginAndTheTableInformation) {
    RUN_TEST_ISOLATED();
    populate();
    piInitGlobalPluginTable();

    // The map is sorted by file name, but the report goes by handle, which depends on the
    // directory order. Each block is therefore paired with its handle and sorted before the
    // expected text is put together. A function map of 0 prints without the 0x prefix. Versions
    // before 5.3 show three numbers, as in 5.2.1, and later ones add the sublevel and the version
    // text.
    std::map<std::string, std::string> blocks = {
        {"libPiImage.so", "A plug-in of the tests: ImageTest\n"
                          "plug-in name : ImageTest\n"
                          "library name : libImageTest.so\n"
                          "library path : " +
                              fixedPluginDir +
                              "/libPiImage.so\n"
                              "function map : 0x00000003\n"
                              "plug-in type : Image\n"
                              "plug-in ver. : 5.2.1\n"
                              "plug-in info.: NONE\n\n"},
        {"libPiSnap.so", "A plug-in of the tests: SnapTest\n"
                         "plug-in name : SnapTest\n"
                         "library name : libSnapTest.so\n"
                         "library path : " +
                             fixedPluginDir +
                             "/libPiSnap.so\n"
                             "function map : 0x00000001\n"
                             "plug-in type : SNAPSHOT\n"
                             "plug-in ver. : 5.3.0.7 5.3.0.7-test\n"
                             "plug-in info.: <Provider:Logical Volume Manager> <Stack "
                             "Position:File-System> <SnapFuncMap:0x00000021>\n\n"},
        {"libPiCrypt.so", "A plug-in of the tests: CryptTest\n"
                          "plug-in name : CryptTest\n"
                          "library name : libCryptTest.so\n"
                          "library path : " +
                              fixedPluginDir +
                              "/libPiCrypt.so\n"
                              "function map : 00000000\n"
                              "plug-in type : Encryption\n"
                              "plug-in ver. : 1.0.0\n"
                              "plug-in info.: NONE\n\n"},
        {"libPiNas.so", "A plug-in of the tests: NasTest\n"
                        "plug-in name : NasTest\n"
                        "library name : libNasTest.so\n"
                        "library path : " +
                            fixedPluginDir +
                            "/libPiNas.so\n"
                            "function map : 0x00000005\n"
                            "plug-in type : NAS\n"
                            "plug-in ver. : 6.1.2.3 6.1.2.3\n"
                            "plug-in info.: NONE\n\n"},
    };
    std::vector<std::pair<unsigned short, std::string>> ordered;
    for (const auto &[file, block] : blocks)
        ordered.push_back({handleOf[file], block});
    std::sort(ordered.begin(), ordered.end());

    std::string listing = "<<< Installed plug-ins: >>>\n";
    for (const auto &entry : ordered)
        listing += entry.second;
    // An argument of 0 prints the plug-ins alone; 1 prints the same listing followed by the table
    // details.
    EXPECT_EQ(listing, plugintest::captureStdout([] { piQueryPlugin(0); }));

    // Only types with a server level get a line, so the 255 entries of the support array don't
    // appear. A return code of 0 is printed without the 0x prefix, like an empty function map.
    std::string details = "<<< Plug-in table information >>>\n"
                          "Plug-in directory search path       : " +
                          fixedPluginDir +
                          "\n"
                          "Plug-in name criteria               : libPi*\n"
                          "Plug-in load member name            : n/a\n"
                          "Supported plug-in type/server level : 0x05, 0x0000000a\n"
                          "Supported plug-in type/server level : 0x08, 0x00000016\n"
                          "Return code from piTable creation   : 00000000\n\n";
    EXPECT_EQ(listing + details, plugintest::captureStdout([] { piQueryPlugin(1); }));
}

TEST_F(PluginTableTest, DirectoryWithoutCandidatesLeavesTheTableUnbuilt) {
    RUN_TEST_ISOLATED();
    // The file is a working plug-in library under a name that does not match libPi*, so the name
    // alone keeps it out.
    copyLibrary("libPiImage.so", fixedPluginDir + "/notPi.so");
    piInitGlobalPluginTable();
    piTable *table = getPiGlobalTableHandle();
    ASSERT_NE(nullptr, table);
    // The handle is not null even though the build failed. Callers have to go by the eye catcher,
    // not by the pointer, to know whether the table can be used.
    EXPECT_NE(0x616C7554u, table->eyeCatcher);
    unsigned short handles[255];
    EXPECT_EQ(0, piGetPluginEntries(table, 0, 0, handles));
    int rc = 0;
    EXPECT_EQ(nullptr, new_PiObj(table, 1313, nullptr, nullptr, &rc));
    // An unbuilt table gives the same code as a null one, before the handle is looked at.
    EXPECT_EQ(4001, rc);
    unsigned char support[32];
    // Starts at 99 to show that the count is set to 0 even when there is no table to read from.
    unsigned char count = 99;
    piGetSupportArray(table, support, &count);
    EXPECT_EQ(0, count);

    // The return code in the last line is the status of the candidate step when nothing matches,
    // 0xC1020000.
    EXPECT_EQ("<<< Installed plug-ins: >>>\n"
              "No plug-ins currently installed.\n\n"
              "<<< Plug-in table information >>>\n"
              "Plug-in directory search path       : " +
                  fixedPluginDir +
                  "\n"
                  "Plug-in name criteria               : libPi*\n"
                  "Plug-in load member name            : n/a\n"
                  "Supported plug-in type/server level : none\n"
                  "Return code from piTable creation   : 0xc1020000\n\n",
              plugintest::captureStdout([] { piQueryPlugin(1); }));
}

TEST_F(PluginTableTest, MissingDirectoryIsRecordedInTheResultWord) {
    RUN_TEST_ISOLATED();
    // remove deletes only an empty directory, which works because populate has not been called in
    // this test.
    std::filesystem::remove(fixedPluginDir);
    piInitGlobalPluginTable();
    piTable *table = getPiGlobalTableHandle();
    ASSERT_NE(nullptr, table);
    // The top bit is set, so the value would be negative in a signed 32-bit word. The cast makes
    // this a comparison of bit patterns.
    EXPECT_EQ(0xC4020000u, static_cast<uint32_t>(table->supportBlock.result));
    std::string report = plugintest::captureStdout([] { piQueryPlugin(1); });
    // The search path is reported although the directory is gone, so a user can see where plug-ins
    // were expected.
    EXPECT_NE(std::string::npos,
              report.find("Plug-in directory search path       : " + fixedPluginDir + "\n"))
        << report;
}

// Where the plug-in directory is, for root and for an ordinary user.
TEST_F(PluginTableTest, PluginDirectoryFollowsTheEnvironmentOnlyWithoutPrivileges) {
    RUN_TEST_ISOLATED();
    // The directory none gets no plugins entry at all, while file gets a regular file of that name
    // just below. These are the two ways in which a VUD_DIR can fail to name a plug-in directory.
    for (const char *d : {"/opt/velmar/alt/plugins", "/opt/velmar/alt2/plugins", "/opt/velmar/file",
                          "/opt/velmar/none"})
        std::filesystem::create_directories(d);
    std::ofstream("/opt/velmar/file/plugins") << "not a directory";

    char path[PS_PLUGIN_DIR_SIZE] = "";
    setenv("VUD_DIR", "/opt/velmar/alt/", 1);
    EXPECT_EQ(0, psGetPluginInstallDir(path));
    EXPECT_EQ(fixedPluginDir, path) << "root followed VUD_DIR";

    // Giving up root can't be undone, so a forked child does it and the test process keeps its
    // privileges.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first: once the user id is dropped, the process may no longer
        // set its group. Exit code 20 cannot be mistaken for a number of failed cases, since there
        // are only five.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(20);
        struct Case {
            const char *vudDir;
            const char *result;
        } cases[] = {
            {"/opt/velmar/alt/", "/opt/velmar/alt/plugins"},
            {"/opt/velmar/alt2", "/opt/velmar/alt2/plugins"},
            {"/opt/velmar/none", "/opt/velmar/zim/client/ba/bin/plugins"},
            {"/opt/velmar/file", "untouched"},
            {"", "/opt/velmar/zim/client/ba/bin/plugins"},
        };
        int failed = 0;
        for (const Case &c : cases) {
            // Set again for each case, so that an output left alone can be told from the result of
            // the case before.
            char out[PS_PLUGIN_DIR_SIZE] = "untouched";
            setenv("VUD_DIR", c.vudDir, 1);
            if (psGetPluginInstallDir(out) != 0 || strcmp(out, c.result) != 0) {
                fprintf(stderr, "VUD_DIR=%s gave %s, not %s\n", c.vudDir, out, c.result);
                ++failed;
            }
        }
        fflush(stderr);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process. The exit code carries the number of failed cases back to the parent.
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---------------------------------------------------------------------------
// Names

TEST(PluginNames, TypeNames) {
    const std::pair<int, const char *> cases[] = {
        {4, "Encryption"}, {5, "Image"},   {8, "NAS"},      {9, "SNAPSHOT"},
        {11, "Verane"},    {12, "RZ4"},    {13, "HDW"},     {14, "WINHSMBA"},
        {0, "Invalid"},    {6, "Invalid"}, {10, "Invalid"}, {255, "Invalid"},
    };
    for (const auto &[type, name] : cases) {
        // Sixteen bytes hold the longest name, Encryption, with its terminator.
        char out[16];
        EXPECT_STREQ(name, piGetPluginType(static_cast<unsigned char>(type), out)) << type;
    }
}

TEST(PluginNames, SnapshotKindsInTheirFixedOrder) {
    // The names do not follow the bit order. 0x400 is the eleventh bit, yet its name, Reverse
    // Incremental-copy, comes twelfth in the full list. 0x3FFF sets fourteen bits for the fourteen
    // names, and 0x4000, the next bit, has no name and adds nothing.
    const std::pair<unsigned, const char *> cases[] = {
        {0, ""},
        {0x1, "Copy-On-Write"},
        {0x100 | 0x400, "Cancel Full-copy, Reverse Incremental-copy"},
        {0x3FFF, "Copy-On-Write, Full-copy, Incremental-refresh, Virtualized Copy, Raw Copy, "
                 "Incremental, No-copy, Cancel, Cancel Full-copy, Cancel No-copy, Cancel "
                 "Incremental-copy, Reverse Incremental-copy, Reverse Full-copy, Snapshot Set"},
        {0x4000, ""},
    };
    for (const auto &[flags, text] : cases) {
        char out[512];
        EXPECT_STREQ(text, piGetSnapTypeStr(flags, out)) << std::hex << flags;
    }
}

TEST(PluginNames, ProvidersAndSpecificInformation) {
    char out[256];
    // Collecting the texts in a set catches two providers that share a name, which the search for
    // UNKNOWN would miss.
    std::set<std::string> names;
    for (unsigned p = 1; p <= 12; ++p) {
        piGetSnapProviderStr(p, out);
        EXPECT_EQ(std::string::npos, std::string(out).find("UNKNOWN")) << p;
        names.insert(out);
    }
    EXPECT_EQ(12u, names.size()) << "one name per provider";
    EXPECT_STREQ("UNKNOWN:0", piGetSnapProviderStr(0, out));
    EXPECT_STREQ("UNKNOWN:13", piGetSnapProviderStr(13, out));

    // Of the five words the text uses three: word 1 is the stack position, word 2 the provider and
    // word 3 the function map. Here position 3 prints as HARDWARE and provider 99 as UNKNOWN:99.
    // In the next row position 7 has no name and appears as its number.
    const uint32_t hardware[5] = {0, 3, 99, 0, 0};
    const uint32_t numbered[5] = {0, 7, 2, 0x80000001u, 0};
    EXPECT_STREQ("<Provider:UNKNOWN:99> <Stack Position:HARDWARE> <SnapFuncMap:00000000>",
                 piGetPluginSpecificInfo(9, hardware, out));
    EXPECT_STREQ("<Provider:Logical Volume Manager> <Stack Position:7> "
                 "<SnapFuncMap:0x80000001>",
                 piGetPluginSpecificInfo(9, numbered, out));
    const uint32_t volume[5] = {0, 2, 1, 1, 0};
    EXPECT_STREQ("<Provider:File-System Snapshot Agent> <Stack Position:Volume Manager> "
                 "<SnapFuncMap:0x00000001>",
                 piGetPluginSpecificInfo(9, volume, out));
    // Type 5 gives NONE although words are passed, so the type decides first. For type 9 a null
    // pointer, as left by a plug-in that cleared its slot, gives NONE too.
    EXPECT_STREQ("NONE", piGetPluginSpecificInfo(5, hardware, out));
    EXPECT_STREQ("NONE", piGetPluginSpecificInfo(9, nullptr, out));
}

} // namespace
