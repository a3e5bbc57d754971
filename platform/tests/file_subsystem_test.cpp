// File-subsystem set-up: the cluster state and its display, the system
// excludes (with and without space management, in a private mount
// namespace), image file specs, the longest-prefix match of file
// spaces, the local file-space lookup over real mounts made in a private
// mount namespace, and the fixed answers that carry a rule.
#include "platform/file_subsystem.h"

#include "fileio/file_spec.h"
#include "fileio/file_subsystem_info.h"
#include "fileio/net_attrib.h"
#include "fileio/vol_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "hsm/common/hsm_services.h"
#include "platform/platform_functions.h"
#include "platform/tests/plugin_test_support.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Cluster state

// Keeps the process's file-subsystem record as the test found it.
class ClusterState : public ::testing::Test {
protected:
    // The record is copied by value before it is cleared, so TearDown can put back each field
    // whatever a test wrote. The tests count on the cleared state: with clusterStarted at 0, the
    // first fsubCheckClusterInit of a test does its work.
    void SetUp() override {
        info = getFileSubsystemInfoHandle();
        saved = *info;
        *info = fileSybsystemInfo_t{};
    }
    void TearDown() override { *info = saved; }

    fileSybsystemInfo_t *info = nullptr;
    fileSybsystemInfo_t saved{};
};

// The order of calls is the point here. The deferred start-up leaves clusterStarted at 0, the
// first check sets it to 1 and returns the error code, and the same call at the end returns 0
// because the start has been recorded. The failed first check still counts as started.
TEST_F(ClusterState, StartUpIsDeferredAndTheFirstCheckFindsNoCluster) {
    EXPECT_EQ(1, psIsDeferredClusterStartup());
    EXPECT_EQ(0, psFileSubsystemInit());
    EXPECT_EQ(0, info->clusterStarted) << "a deferred start-up must not set the cluster up";

    fsubSetClusterNodeFlag(1);
    EXPECT_EQ(PS_RC_NO_CLUSTER_SERVICES, fsubCheckClusterInit());
    EXPECT_EQ(1, info->clusterStarted);
    EXPECT_EQ(nullptr, info->clusterHandle);
    // The code stays for the caller that reports the cluster as unavailable.
    EXPECT_EQ(PS_RC_NO_CLUSTER_SERVICES, fsubGetClusterRC());
    EXPECT_EQ(0, fsubIsClusterAvailable());
    EXPECT_EQ(0, fsubIsClusterEnabled()) << "a cluster node without a cluster is not enabled";
    // Later checks do nothing.
    EXPECT_EQ(0, fsubCheckClusterInit());
}

TEST_F(ClusterState, EnabledNeedsBothTheNodeFlagAndAnAvailableCluster) {
    struct {
        int node, available, enabled;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
    // Availability is written straight into the record, as no call used here can make a cluster
    // available. The four rows are the full truth table, so an "or" of the two flags would fail on
    // 1/0 and 0/1.
    for (auto c : cases) {
        fsubSetClusterNodeFlag(c.node);
        info->clusterAvailable = c.available;
        EXPECT_EQ(c.enabled, fsubIsClusterEnabled()) << c.node << "/" << c.available;
    }
    fsubSetClusterDisksOnlyFlag(1);
    EXPECT_EQ(1, fsubClusterDisksOnly());
    fsubSetCaseSensitiveAware(1);
    EXPECT_EQ(1, info->caseSensitiveAware);
}

TEST_F(ClusterState, ShowPrintsTheStateAndTheNameOnlyForAnAvailableCluster) {
    // This check leaves its return code in the freshly cleared record, and the display then prints
    // it as 4605.
    fsubCheckClusterInit();
    std::string text = plugintest::captureStdout([] { EXPECT_EQ(0, psShow(PS_SHOW_CLUSTER)); });
    EXPECT_EQ("fsubIsClusterAvailable() returned: no\n"
              "fsubIsClusterEnabled() returned:   no\n"
              "   cluster return code (ZIM)  = 4605\n"
              "   cluster reason code (UNIX) = 0\n"
              "CLUSTERNODE option:                no\n",
              text);

    // The fields are filled by hand to look like a working cluster. The reason code 7 differs from
    // the return code 0, so swapping the two in the output would show. The last line, with the
    // name, appears only in this second text.
    info->clusterAvailable = 1;
    info->clusterNode = 1;
    info->clusterRC = 0;
    info->clusterRS = 7;
    strcpy(info->clusterName, "north");
    text = plugintest::captureStdout([] { psShow(PS_SHOW_CLUSTER); });
    EXPECT_EQ("fsubIsClusterAvailable() returned: yes\n"
              "fsubIsClusterEnabled() returned:   yes\n"
              "   cluster return code (ZIM)  = 0\n"
              "   cluster reason code (UNIX) = 7\n"
              "CLUSTERNODE option:                yes\n"
              "cluster name is 'north'\n",
              text);

    // A selector that is not known prints nothing and still returns 0, so the caller gets no error
    // for it.
    EXPECT_EQ("", plugintest::captureStdout([] { EXPECT_EQ(0, psShow(255)); }));
}

// ---------------------------------------------------------------------------
// System excludes

const char *const recallDaemon = TARNWELL_RECALL_DAEMON;

// Handed to new_LinkedList as the routine for item data. Items must therefore be heap text, such
// as StrDup returns; a string literal put in the list would end up in VUD_FREE.
void freeText(void *p) {
    VUD_FREE(p);
}

// Passing null asks for the first node, and a null result ends the walk. The texts are copied, so
// the vector stays valid after the list is deleted.
std::vector<std::string> texts(LinkedList_t *list) {
    std::vector<std::string> out;
    for (llNode_t *n = list->GetNextItem(list, nullptr); n; n = list->GetNextItem(list, n))
        out.push_back(static_cast<const char *>(list->GetData(list, n)));
    return out;
}

// Call this only after RUN_TEST_ISOLATED, because it creates real directories and a file at a
// fixed path. The stream gives a new file no execute permission, so the exclude list has to accept
// a daemon that is present but not runnable.
void installRecallDaemon() {
    std::filesystem::create_directories(std::filesystem::path(recallDaemon).parent_path());
    std::ofstream(recallDaemon) << "#!/bin/sh\n";
}

TEST(SystemExcludes, WithoutSpaceManagementNothingIsAdded) {
    RUN_TEST_ISOLATED();
    LinkedList_t *list = new_LinkedList(freeText, 0);
    ASSERT_NE(nullptr, list);
    // No daemon file is installed in this test, and that alone separates it from the next one. The
    // list must come back empty, not partly filled, along with the code 906.
    EXPECT_EQ(906, psGetSystemExcludeList(list));
    EXPECT_EQ(0u, list->GetNumItems(list));
    delete_LinkedList(list);
}

TEST(SystemExcludes, TheFiveStatementsGoToTheBottomInOrder) {
    RUN_TEST_ISOLATED();
    installRecallDaemon();
    LinkedList_t *list = new_LinkedList(freeText, 0);
    ASSERT_NE(nullptr, list);
    // An entry is put in first so that the position of the new ones can be seen: it must stay at
    // the top with the five statements below it. Had they been inserted at the top, it would come
    // last.
    list->InsertAtBottom(list, StrDup("INCLUDE /home/.../*"));
    ASSERT_EQ(0, psGetSystemExcludeList(list));
    std::vector<std::string> expected = {
        "INCLUDE /home/.../*",
        "EXCLUDE.DIR \"/.../.Tarnwell\"",
        "EXCLUDE.SPACEMGMT \"/.../.Tarnwell/.../*\"",
        "EXCLUDE.ARCHIVE \"/.../.Tarnwell/.../*\"",
        "EXCLUDE.RESTORE \"/.../.Tarnwell/.../*\"",
        "EXCLUDE.SPACEMGMT \"/etc/pelk/Tarnwell/config/.../*\"",
    };
    EXPECT_EQ(expected, texts(list));
    delete_LinkedList(list);

    // The daemon is still installed at this point, so 109 comes from the null list and not from
    // the missing space management, which would give 906.
    EXPECT_EQ(109, psGetSystemExcludeList(nullptr));
}

// ---------------------------------------------------------------------------
// Image file specs

TEST(ImageFileSpecs, ADeviceNameLosesOneTrailingSlash) {
    // The slash is dropped only from a name below /dev/. "/dev/sda/" becomes "/dev/sda", while
    // "/dev/" has no device name and "/mnt/img/" lies elsewhere, so both stay whole. "/dev/sda//"
    // keeps one of its two slashes, as only the last is removed.
    struct {
        const char *name, *fileName;
    } cases[] = {
        {"/dev/sda/", "/dev/sda"},   {"/dev/", "/dev/"},         {"/dev/sda", "/dev/sda"},
        {"/dev/sda//", "/dev/sda/"}, {"/mnt/img/", "/mnt/img/"}, {"", ""},
    };
    for (auto c : cases) {
        // The name is not split into its parts: all of it lands in ll, with fs and hl empty
        // strings rather than null. The caller owns the result and deletes it.
        fileSpec_t *spec = psCreateImgFileSpec(c.name);
        ASSERT_NE(nullptr, spec) << c.name;
        EXPECT_STREQ("", spec->fs) << c.name;
        EXPECT_STREQ("", spec->hl) << c.name;
        EXPECT_STREQ(c.fileName, spec->ll) << c.name;
        fmDeleteFileSpec(spec);
    }
}

TEST(ImageFileSpecs, RestoreSourceAndDestination) {
    // The buffer starts with other text so that the copy of the name is seen to be written. Unlike
    // the device specs above, a restore source keeps its path in fs.
    char out[64] = "untouched";
    fileSpec_t *source = psCreateImgRestSrcFileSpec("/images/vol1", out);
    ASSERT_NE(nullptr, source);
    EXPECT_STREQ("/images/vol1", source->fs);
    EXPECT_STREQ("/images/vol1", out);
    fmDeleteFileSpec(source);

    // Without parsing the destination is a new device's file spec.
    fileSpec_t *dest = psCreateImgRestDestFileSpec("/dev/sdb/", nullptr, 0);
    ASSERT_NE(nullptr, dest);
    EXPECT_STREQ("/dev/sdb", dest->ll);

    // With parsing it is a new destination file spec: "/" holds a path
    // that no file system is mounted on.
    const char *path = "/no-such-dir-for-image-dest/sub/file";
    // The result is a separate object and dest stays with the test, so each is deleted once. The
    // path splits into "/", "/no-such-dir-for-image-dest/sub" and "/file", with the leading slash
    // kept in the last two parts.
    fileSpec_t *parsed = psCreateImgRestDestFileSpec(path, dest, 1);
    ASSERT_NE(nullptr, parsed);
    EXPECT_STREQ("/", parsed->fs);
    EXPECT_STREQ("/no-such-dir-for-image-dest/sub", parsed->hl);
    EXPECT_STREQ("/file", parsed->ll);
    EXPECT_EQ(1, parsed->bRestoreToDest);
    fmDeleteFileSpec(parsed);

    // The path is 2401 characters long and is refused with null. The refusal does not release
    // dest, which is still deleted afterwards.
    std::string tooLong = "/" + std::string(2400, 'x');
    EXPECT_EQ(nullptr, psCreateImgRestDestFileSpec(tooLong.c_str(), dest, 1));
    fmDeleteFileSpec(dest);
}

// ---------------------------------------------------------------------------
// Longest-prefix match

TEST(ScanFSList, TheLongestMountPointFollowedByASeparatorWins) {
    char slash[] = "/", home[] = "/home", user2[] = "/home/user2", data[] = "/data";
    // The list ends with a null pointer. "/home" stands before "/home/user2" on purpose: a scan
    // that stopped at its first hit would give "/home" for "/home/user2/x". For "/homework/b" the
    // text "/home" fits, but the next character is "w", so only "/" remains.
    char *list[] = {slash, home, user2, data, nullptr};
    std::unique_ptr<volSpec_t, void (*)(volSpec_t *)> volHolder(fmNewVolSpec(nullptr),
                                                             fmDeleteVolSpec);
    volSpec_t &vol = *volHolder;
    struct {
        const char *path, *fileSpace, *rest;
    } cases[] = {
        {"/home/user/a", "/home", "/user/a"},
        {"/homework/b", "/", "/homework/b"},
        {"/home", "/home", ""},
        {"/home/", "/home", "/"},
        {"/home/user2/x", "/home/user2", "/x"},
        {"/home/user22", "/home", "/user22"},
        {"/data", "/data", ""},
        {"/", "/", "/"},
    };
    for (auto c : cases) {
        char fileSpace[64] = "";
        const char *rest = ScanFSList(list, c.path, fileSpace, &vol);
        ASSERT_NE(nullptr, rest) << c.path;
        EXPECT_STREQ(c.fileSpace, fileSpace) << c.path;
        EXPECT_STREQ(c.rest, rest) << c.path;
    }
}

TEST(ScanFSList, NoMatchLeavesTheFileSpaceAlone) {
    char home[] = "/home";
    char *list[] = {home, nullptr};
    std::unique_ptr<volSpec_t, void (*)(volSpec_t *)> volHolder(fmNewVolSpec(nullptr),
                                                             fmDeleteVolSpec);
    volSpec_t &vol = *volHolder;
    // With no "/" in the list there is nothing to fall back on. The paths cover a longer name with
    // the same beginning, an unrelated path, a relative path and an empty one.
    for (const char *path : {"/homework", "/var/x", "relative/home", ""}) {
        char fileSpace[32] = "before";
        EXPECT_EQ(nullptr, ScanFSList(list, path, fileSpace, &vol)) << path;
        EXPECT_STREQ("before", fileSpace) << path;
    }
    // The separator comes from the volume spec.
    std::unique_ptr<volSpec_t, void (*)(volSpec_t *)> colonHolder(fmNewVolSpec(nullptr),
                                                               fmDeleteVolSpec);
    volSpec_t &colon = *colonHolder;
    // With ":" as the delimiter, "/home" matches "/home:a" because the character after it is the
    // separator. The rest keeps that character, just as it keeps the slash in the other tests.
    fmSetVolDirDelimiter(&colon, ':');
    char fileSpace[32] = "";
    const char *rest = ScanFSList(list, "/home:a", fileSpace, &colon);
    ASSERT_NE(nullptr, rest);
    EXPECT_STREQ("/home", fileSpace);
    EXPECT_STREQ(":a", rest);
}

// ---------------------------------------------------------------------------
// Local file space over real mounts

// In the isolated child: tmpfs mounts of its own on new directories, which
// only this mount namespace sees.
class LocalFileSpace : public ::testing::Test {
protected:
    void TearDown() override {
        // Mounts go newest first, so one made on top of another is gone before the one below. Each
        // must be detached before rmdir, which cannot remove a directory that is still a mount
        // point.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
            rmdir(it->c_str());
        }
        for (const std::string &p : others)
            unlink(p.c_str());
    }

    // Returns an empty string when either step fails, and callers must check for it. The path is
    // recorded only after the mount succeeds, so TearDown never unmounts something that was not
    // mounted.
    std::string mountNew() {
        char tmpl[] = "/tmp/fsub_mnt_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return "";
        if (mount("fsubtest", tmpl, "tmpfs", 0, "size=1m") != 0) {
            rmdir(tmpl);
            return "";
        }
        mounts.push_back(tmpl);
        return tmpl;
    }

    struct Parsed {
        std::string fileSpace, rest, volFileSpace;
    };
    // The buffers are static and shared by all calls, but the result holds string copies, so a
    // later call does not change an earlier result. Two threads must not be in here at once; the
    // threaded test waits in join while the other thread calls it.
    static Parsed parse(const std::string &path, int follow, int perThread) {
        static char fileSpace[PATH_MAX], rest[PATH_MAX];
        std::unique_ptr<volSpec_t, void (*)(volSpec_t *)> volHolder(fmNewVolSpec(nullptr),
                                                             fmDeleteVolSpec);
    volSpec_t &vol = *volHolder;
        char *r = psParseLocalFS(path.c_str(), fileSpace, rest, &vol, follow, nullptr, perThread);
        // This compares addresses, not text: the function must return the caller's own rest
        // buffer.
        EXPECT_EQ(rest, r);
        return {fileSpace, rest, vol.fs};
    }

    std::vector<std::string> mounts;
    std::vector<std::string> others;
};

TEST_F(LocalFileSpace, APathIsSplitAtTheFileSystemThatHoldsIt) {
    RUN_TEST_ISOLATED();
    std::string mnt = mountNew();
    ASSERT_FALSE(mnt.empty()) << "cannot mount a tmpfs in the isolated namespace";

    // Neither "a" nor "b" exists on the new mount, so the split rests on the mount point's name
    // and not on finding the file.
    Parsed p = parse(mnt + "/a/b", 0, 0);
    EXPECT_EQ(mnt, p.fileSpace);
    EXPECT_EQ("/a/b", p.rest);
    EXPECT_EQ(mnt, p.volFileSpace);

    p = parse(mnt, 0, 0);
    EXPECT_EQ(mnt, p.fileSpace);
    EXPECT_EQ("", p.rest);

    // A name that only begins like the mount point is not on it.
    p = parse(mnt + "x/c", 0, 0);
    EXPECT_NE(mnt, p.fileSpace);
    EXPECT_EQ(0u, (mnt + "x/c").find(p.fileSpace));
}

TEST_F(LocalFileSpace, AFileSystemMountedAfterTheThreadCachedItsListIsFound) {
    RUN_TEST_ISOLATED();
    std::string first = mountNew();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, parse(first + "/f", 0, 1).fileSpace);
    void *cachedBefore = pkTSD_getspecific(resFSListKey);
    ASSERT_NE(nullptr, cachedBefore) << "the thread keeps its list";
    EXPECT_EQ(first, parse(first + "/g", 0, 1).fileSpace);
    EXPECT_EQ(cachedBefore, pkTSD_getspecific(resFSListKey)) << "a match keeps the list";

    // This mount is newer than the list the thread has cached, so the cached list cannot name it.
    // Using that list unchanged would place the path on a file system further up, such as "/".
    std::string second = mountNew();
    ASSERT_FALSE(second.empty());
    Parsed p = parse(second + "/h", 0, 1);
    EXPECT_EQ(second, p.fileSpace);
    EXPECT_EQ("/h", p.rest);

    // Another thread has a list of its own; this thread's stays.
    void *mine = pkTSD_getspecific(resFSListKey);
    void *theirs = nullptr;
    std::string theirFileSpace;
    std::thread other([&] {
        theirFileSpace = parse(second + "/i", 0, 1).fileSpace;
        theirs = pkTSD_getspecific(resFSListKey);
        fsListCleanup(theirs);
        // The slot is cleared after the list is released, so nothing can reach the freed memory
        // through the key. The pointer kept in theirs is afterwards only compared, never followed.
        pkTSD_setspecific(resFSListKey, nullptr);
    });
    other.join();
    EXPECT_EQ(second, theirFileSpace);
    EXPECT_NE(nullptr, theirs);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(mine, pkTSD_getspecific(resFSListKey));
    fsListCleanup(mine);
    pkTSD_setspecific(resFSListKey, nullptr);
}

TEST_F(LocalFileSpace, WithoutAMountTableTheWholePathIsTheFileSpace) {
    RUN_TEST_ISOLATED();
    // An empty /etc in this namespace only: no mount table to read.
    ASSERT_EQ(0, mount("fsubtest", "/etc", "tmpfs", 0, "size=1m"));
    Parsed p = parse("/var/lib/x", 0, 0);
    // Unmounted before the checks, so a failed one cannot leave /etc covered. It is not entered in
    // mounts either, because TearDown would then also try to remove the /etc directory.
    umount2("/etc", MNT_DETACH);
    EXPECT_EQ("/var/lib/x", p.fileSpace);
    EXPECT_EQ("", p.rest);
    EXPECT_EQ("/var/lib/x", p.volFileSpace);
}

TEST_F(LocalFileSpace, ALinkToAFileSystemReportsTheCallersPath) {
    RUN_TEST_ISOLATED();
    std::string mnt = mountNew();
    ASSERT_FALSE(mnt.empty());
    std::string absolute = mnt + "-abs";
    std::string relative = mnt + "-rel";
    ASSERT_EQ(0, symlink(mnt.c_str(), absolute.c_str()));
    others.push_back(absolute);
    // The relative link holds only the last part of the mount path. It lies in the same directory
    // as the mount point, so the bare name resolves there.
    std::string base = mnt.substr(mnt.rfind('/') + 1);
    ASSERT_EQ(0, symlink(base.c_str(), relative.c_str()));
    others.push_back(relative);

    for (const std::string &link : {absolute, relative}) {
        Parsed followed = parse(link, 1, 0);
        EXPECT_EQ(link, followed.fileSpace);
        EXPECT_EQ("", followed.rest);
        EXPECT_EQ(link, followed.volFileSpace);

        // Not followed, the link is a name in the file system above.
        Parsed kept = parse(link, 0, 0);
        EXPECT_NE(link, kept.fileSpace);
        // With "/" as the file space, the rest already holds the full path including its leading
        // slash, and joining the two would double it. With another file space, such as a separate
        // /tmp, the two parts together give the path.
        EXPECT_EQ(link, kept.fileSpace == "/" ? kept.rest : kept.fileSpace + kept.rest);
    }
}

// ---------------------------------------------------------------------------
// Fixed answers with a rule

TEST(FixedAnswers, TheOnesThatLookAtTheirArguments) {
    // Only the exact value answers 1. One more than it answers 0, so neither a test of that single
    // bit nor a lower limit would pass.
    EXPECT_EQ(1, psRemoveDirEntries(0x2000000));
    EXPECT_EQ(0, psRemoveDirEntries(0x2000001));
    EXPECT_EQ(0, psRemoveDirEntries(0));

    Attrib attrib{};
    // 0x16 is 6 with one higher bit set and still gives 0, so that bit is ignored. 7 contains both
    // bits of 6 and gives 1, so testing those two bits alone is not enough.
    struct {
        uint16_t flags;
        int result;
    } kinds[] = {{6, 0}, {0x16, 0}, {1, 1}, {2, 1}, {7, 1}, {0, 1}};
    for (auto k : kinds) {
        attrib.attrFlags = k.flags;
        EXPECT_EQ(k.result, psCheckFileType(&attrib, nullptr)) << k.flags;
    }
    EXPECT_EQ(1, psCheckFileType(nullptr, nullptr));

    // All three fields start non-zero, so the test shows both that the two ACL fields are cleared
    // and that xattrSize is left alone.
    attrib.aclSize = 12;
    attrib.aclChecksum = 0xABCD;
    attrib.xattrSize = 5;
    EXPECT_EQ(0, psGetACLAttrib(nullptr, &attrib));
    EXPECT_EQ(0u, attrib.aclSize);
    EXPECT_EQ(0u, attrib.aclChecksum);
    EXPECT_EQ(5u, attrib.xattrSize);

    // Any non-null address would do here; it only makes the reset to null visible.
    void *requestor = &attrib;
    EXPECT_EQ(0, psGetBackupRequestor(&requestor));
    EXPECT_EQ(nullptr, requestor);
}

} // namespace
