// The restore list built from the test peer's answers to backup queries and
// run by the driver: a whole tree back to a new place, version selection,
// transactions that fail as a whole, selective recall, and the end of a run.
#include "restore/tests/restore_peer_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/net_attrib.h"
#include "restore/rest_build.h"
#include "restore/rest_cb_setup.h"
#include "restore/rest_driver.h"
#include "restore/rest_object.h"
#include "testing/peer/peer_restquery.h"

using namespace resttest;
using namespace streamtest;

namespace {

// The stat fields a restore brings back and the xattrs (ACLs among them).
// The times of symbolic links are left out: they are not set.
std::string statLine(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "<missing>";
    char buf[256];
    snprintf(buf, sizeof buf, "mode %o uid %u gid %u size %lld mtime %lld links %lu", st.st_mode,
             st.st_uid, st.st_gid, (long long)st.st_size,
             S_ISLNK(st.st_mode) ? 0LL : (long long)st.st_mtime,
             (unsigned long)st.st_nlink);
    std::string out = buf;
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += ssize_t(strlen(names + at)) + 1) {
        char value[512];
        ssize_t v = lgetxattr(path.c_str(), names + at, value, sizeof value);
        out += std::string(" ") + (names + at) + "=" +
               std::string(value, size_t(std::max<ssize_t>(v, 0)));
    }
    return out;
}

class RestDriver : public RestorePeer {
protected:
    void SetUp() override {
        RestorePeer::SetUp();
        query = vudpeer::installRestQueryHandlers(server, store);
        faults = vudpeer::installRetrieveFaults(server, peerRestore);
        restoreObject();
        rObj->activeState = RP_STATE_ACTIVE;
    }
    void TearDown() override {
        if (spec != nullptr) {
            fmDeleteFileSpec(spec->srcSpec);
            fmDeleteFileSpec(spec->destSpec);
            spec->srcSpec = spec->destSpec = nullptr;
        }
        RestorePeer::TearDown();
    }

    // Stores the object at src + rel as a backup would, names and
    // attributes included; returns its object id.
    uint64_t storeObject(const std::string &rel, uint64_t objId = 0) {
        if (objId == 0)
            objId = nextId++;
        Spec s(src, rel);
        Attrib a{};
        EXPECT_EQ(0, fioGetAttrib(s, &a, 0)) << rel;
        struct stat st {};
        EXPECT_EQ(0, lstat((src + rel).c_str(), &st));
        Bytes data;
        if (S_ISLNK(st.st_mode)) {
            char target[1024];
            ssize_t n = readlink((src + rel).c_str(), target, sizeof target);
            data.push_back(0);
            data.insert(data.end(), target, target + std::max<ssize_t>(n, 0));
        } else {
            ReadResult r = readStream(s, &a, 1, 65536);
            EXPECT_EQ(0, r.rc) << rel;
            data = storedForm(r.stream, Form::HeaderCompressed);
        }
        vudpeer::PeerObject o;
        o.id = vudpeer::copyKey('B', objId);
        o.kind = 'B';
        o.objId = objId;
        o.fsID = 1;
        // Names as the verbs carry them: the delimiter in front of the
        // low-level name travels at the end of the high-level name.
        size_t slash = rel.find_last_of('/');
        o.hl = rel.substr(0, slash + 1);
        o.ll = rel.substr(slash + 1);
        o.objType = S_ISDIR(st.st_mode) ? 2 : 1;
        unsigned char info[NETATTRIB_MAX_LEN];
        unsigned len = AttribToObjInfo(info, &a);
        o.objInfo.assign(info, info + len);
        store->put(o, &data);
        return objId;
    }

    // Everything below src + top, directories before what they hold.
    void storeTree(const std::string &top) {
        storeObject(top);
        DIR *d = opendir((src + top).c_str());
        ASSERT_NE(d, nullptr);
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            struct stat st {};
            lstat((src + top + "/" + n).c_str(), &st);
            if (S_ISDIR(st.st_mode))
                storeTree(top + "/" + n);
            else
                storeObject(top + "/" + n);
        }
    }

    // A request for everything below src + top (subdirectories too), to
    // the destination directory with the whole path kept.
    void request(const std::string &top, bool toDest = true) {
        spec->srcSpec = fmNewFileSpec(src.c_str(), top.c_str(), "/*");
        fmSetfsID(spec->srcSpec, 1);
        spec->destSpec = toDest ? fmNewFileSpec(dst.c_str(), "", "") : nullptr;
        spec->func = 0;
        spec->subdirs = 1;
        spec->preservePath = PRESERVE_COMPLETE;
        spec->objType = 0;
    }

    // All relative names below root, sorted.
    std::set<std::string> tree(const std::string &root, const std::string &rel = "") {
        std::set<std::string> out;
        DIR *d = opendir((root + rel).c_str());
        if (d == nullptr)
            return out;
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            std::string r = rel + "/" + e->d_name;
            out.insert(r);
            struct stat st {};
            if (lstat((root + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                for (const std::string &s : tree(root, r))
                    out.insert(s);
        }
        closedir(d);
        return out;
    }

    std::shared_ptr<vudpeer::PeerRestQuery> query;
    std::shared_ptr<vudpeer::PeerRetrieveFaults> faults;
    uint64_t nextId = 100;
};

// A backed-up tree comes back to a new place as it was: data, holes,
// modes, owners, times, xattrs, ACLs, symbolic links and hard links; the
// callback sees the start first and the end last.
TEST_F(RestDriver, TreeComesBackIdenticalToANewPlace) {
    const bool xattrs = hasUserXattrs(src), acls = hasPosixAcls(src);
    ASSERT_EQ(0, mkdir((src + "/t").c_str(), 0750));
    ASSERT_EQ(0, mkdir((src + "/t/sub").c_str(), 0705));
    ASSERT_EQ(0, mkdir((src + "/t/sub/deeper").c_str(), 0755));
    ASSERT_EQ(0, mkdir((src + "/t/empty").c_str(), 0700));
    writeFile(src + "/t/a", std::string(70000, 'a') + "tail", 0640);
    writeFile(src + "/t/sub/b", "bee", 0600);
    writeFile(src + "/t/sub/deeper/c", "deep data", 0644);
    {
        int fd = open((src + "/t/sub/holes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(5, pwrite(fd, "start", 5, 0));
        ASSERT_EQ(3, pwrite(fd, "end", 3, 3 << 20));
        close(fd);
    }
    ASSERT_EQ(0, ::link((src + "/t/a").c_str(), (src + "/t/sub/a-link").c_str()));
    ASSERT_EQ(0, symlink("sub/b", (src + "/t/to-b").c_str()));
    ASSERT_EQ(0, chown((src + "/t/sub/b").c_str(), 4321, 1234));
    if (xattrs) {
        ASSERT_EQ(0, setxattr((src + "/t/sub/b").c_str(), "user.kind", "plain", 5, 0));
        ASSERT_EQ(0, setxattr((src + "/t/sub").c_str(), "user.dir", "yes", 3, 0));
    }
    if (acls) {
        ASSERT_EQ(0, run("setfacl -m u:1234:rw '" + src + "/t/sub/deeper/c'"));
        // On a directory without children: what is restored into a
        // directory with a default ACL inherits it (see the report).
        ASSERT_EQ(0, run("setfacl -m d:u:1234:rx '" + src + "/t/empty'"));
    }
    for (const char *f : {"/t/a", "/t/sub/b", "/t/sub/deeper/c", "/t/sub/holes", "/t/sub/deeper",
                          "/t/empty", "/t/sub", "/t"}) {
        struct timespec ts[2] = {{1500000000, 0}, {1500000321, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (src + f).c_str(), ts, AT_SYMLINK_NOFOLLOW));
    }
    storeTree("/t");
    request("/t");

    ASSERT_EQ(0, rpBuildRestList(rObj, spec));
    EXPECT_EQ(1, spec->listBuilt);
    ASSERT_EQ(0, rpDoIt(rObj, spec));

    EXPECT_EQ(0, run("diff -r --no-dereference '" + src + "/t' '" + dst + "/t'"));
    EXPECT_EQ(tree(src), tree(dst));
    for (const std::string &rel : tree(src))
        EXPECT_EQ(statLine(src + rel), statLine(dst + rel)) << rel;
    struct stat one {}, two {};
    ASSERT_EQ(0, lstat((dst + "/t/a").c_str(), &one));
    ASSERT_EQ(0, lstat((dst + "/t/sub/a-link").c_str(), &two));
    EXPECT_EQ(one.st_ino, two.st_ino) << "the hard link is a link again";
    EXPECT_EQ(2u, one.st_nlink);
    char target[64] = {};
    ASSERT_GT(readlink((dst + "/t/to-b").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ("sub/b", target);
    struct stat holes {};
    ASSERT_EQ(0, stat((dst + "/t/sub/holes").c_str(), &holes));
    EXPECT_LT(uint64_t(holes.st_blocks) * 512, uint64_t(holes.st_size)) << "the hole stays";
    if (acls) {
        for (const char *f : {"/t/sub/deeper/c", "/t/empty"})
            EXPECT_EQ(capture("cd '" + src + "' && getfacl -p ." + std::string(f)),
                      capture("cd '" + dst + "' && getfacl -p ." + std::string(f)))
                << f;
    }

    ASSERT_FALSE(log.codes.empty());
    EXPECT_EQ(1, log.codes.front()) << "start of restore";
    EXPECT_EQ(9, log.codes.back()) << "restore finished";
    EXPECT_EQ(1, log.count(1));
    EXPECT_EQ(1, log.count(9));
    EXPECT_EQ(0u, rmGetListSize(rObj)) << "the list is discarded after the run";
    if (!xattrs || !acls)
        GTEST_SKIP() << "the temporary file system keeps no user xattrs or ACLs: not compared";
}

// The directories above the selected objects are restored from their own
// server objects (mode and times), not made empty; an existing one is not
// asked for.
TEST_F(RestDriver, DirectoriesAboveTheSelectionKeepTheirAttributes) {
    ASSERT_EQ(0, mkdir((src + "/up").c_str(), 0711));
    ASSERT_EQ(0, mkdir((src + "/up/mid").c_str(), 0750));
    writeFile(src + "/up/mid/f", "file below", 0600);
    for (const char *f : {"/up/mid", "/up"}) {
        struct timespec ts[2] = {{1300000000, 0}, {1300000555, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (src + f).c_str(), ts, 0));
    }
    storeObject("/up");
    storeObject("/up/mid");
    storeObject("/up/mid/f");
    spec->srcSpec = fmNewFileSpec(src.c_str(), "/up/mid", "/f");
    fmSetfsID(spec->srcSpec, 1);
    spec->destSpec = fmNewFileSpec(dst.c_str(), "", "");
    spec->preservePath = PRESERVE_COMPLETE;
    ASSERT_EQ(0, rpBuildRestList(rObj, spec));
    ASSERT_EQ(0, rpDoIt(rObj, spec));
    EXPECT_EQ("file below", readFile(dst + "/up/mid/f"));
    for (const char *d : {"/up", "/up/mid"}) {
        EXPECT_EQ(statLine(src + d), statLine(dst + d)) << d;
        struct stat st {};
        ASSERT_EQ(0, stat((dst + d).c_str(), &st));
        EXPECT_EQ(1300000555, st.st_mtime) << d << ": its times are set after what lies in it";
    }

    // With /up/mid present at the destination, only what is missing is
    // asked for.
    size_t before = query->seen().size();
    ASSERT_EQ(0, unlink((dst + "/up/mid/f").c_str()));
    ASSERT_EQ(0, rpBuildRestList(rObj, spec));
    std::vector<vudpeer::PeerRestQuery::Seen> seen = query->seen();
    for (size_t i = before; i < seen.size(); i++)
        EXPECT_NE(2, seen[i].objType) << "no directory query for an existing parent";
    EXPECT_EQ(1u, rmGetListSize(rObj));
    ASSERT_EQ(0, rpDoIt(rObj, spec));
}

// Which version a query selects: active, inactive, any, or the one current
// at a point in time.
TEST_F(RestDriver, VersionSelection) {
    writeFile(src + "/v", "any content");
    // Three versions of /v: inserted in 2020, 2022 and 2024; the first two
    // were replaced by the next one.
    storeObject("/v", 1);
    storeObject("/v", 2);
    storeObject("/v", 3);
    using vudpeer::peerDate;
    query->setVersion(1, peerDate(2020, 1, 1), peerDate(2022, 1, 1));
    query->setVersion(2, peerDate(2022, 1, 1), peerDate(2024, 1, 1));
    query->setVersion(3, peerDate(2024, 1, 1));
    auto date = [](unsigned y, unsigned m) {
        nfDate d{};
        Bytes b = peerDate(y, m, 1);
        memcpy(&d, b.data(), sizeof d);
        return d;
    };
    const struct {
        const char *name;
        uint8_t state;
        int pit; // 0: none, else the year
        int fromYear, toYear;
        std::set<uint64_t> want;
        int rc;
    } cases[] = {
        {"active", RP_STATE_ACTIVE, 0, 0, 0, {3}, 0},
        {"inactive", RP_STATE_INACTIVE, 0, 0, 0, {1, 2}, 0},
        {"any", RP_STATE_ANY, 0, 0, 0, {1, 2, 3}, 0},
        {"point in time 2021", RP_STATE_ANY, 2021, 0, 0, {1}, 0},
        {"point in time 2023", RP_STATE_ANY, 2023, 0, 0, {2}, 0},
        {"point in time 2025", RP_STATE_ANY, 2025, 0, 0, {3}, 0},
        {"point in time before any", RP_STATE_ANY, 2019, 0, 0, {}, RB_RC_NOTHING},
        {"inserted from 2021 on", RP_STATE_ANY, 0, 2021, 0, {2, 3}, 0},
        {"inserted until 2023", RP_STATE_ANY, 0, 0, 2023, {1, 2}, 0},
        {"from 2023, none inactive", RP_STATE_INACTIVE, 0, 2023, 0, {}, RB_RC_NOTHING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fmDeleteFileSpec(spec->srcSpec);
        spec->srcSpec = fmNewFileSpec(src.c_str(), "", "/v");
        fmSetfsID(spec->srcSpec, 1);
        spec->func = 0;
        spec->subdirs = 0;
        rObj->activeState = c.state;
        spec->pitDateSet = c.pit != 0;
        if (c.pit != 0)
            spec->pitDate = date(unsigned(c.pit), 6);
        spec->fromDateSet = c.fromYear != 0;
        if (c.fromYear != 0)
            spec->fromDate = date(unsigned(c.fromYear), 6);
        spec->toDateSet = c.toYear != 0;
        if (c.toYear != 0)
            spec->toDate = date(unsigned(c.toYear), 6);
        EXPECT_EQ(c.rc, rpBuildRestList(rObj, spec));
        std::set<uint64_t> got;
        for (uint32_t i = 0; i < rmGetListSize(rObj); i++)
            got.insert(rObj->entries[i]->versId);
        EXPECT_EQ(c.want, got);
        EXPECT_EQ(0, rpAbort(rObj, spec));
    }
}

// Names from the server that would leave the destination never reach the
// list.
TEST_F(RestDriver, EscapingServerNamesAreRefused) {
    writeFile(src + "/ok", "fine");
    storeObject("/ok");
    for (const char *hl : {"/../", "/a/../../", "//x/"}) {
        vudpeer::PeerObject o;
        o.kind = 'B';
        o.objId = nextId++;
        o.id = vudpeer::copyKey('B', o.objId);
        o.fsID = 1;
        o.hl = hl;
        o.ll = "evil";
        o.objType = 1;
        Bytes data = {0};
        store->put(o, &data);
    }
    spec->srcSpec = fmNewFileSpec(src.c_str(), "", "/*");
    fmSetfsID(spec->srcSpec, 1);
    spec->destSpec = fmNewFileSpec(dst.c_str(), "", "");
    spec->subdirs = 1;
    spec->preservePath = PRESERVE_COMPLETE;
    ASSERT_EQ(0, rpBuildRestList(rObj, spec));
    ASSERT_EQ(1u, rmGetListSize(rObj));
    EXPECT_STREQ("/ok", rObj->entries[0]->ll);
    EXPECT_EQ(0, rpDoIt(rObj, spec));
    EXPECT_EQ(0, run("test ! -e '" + dst + "/../evil'"));
}

// A transaction the server fails as a whole is finished one object at a
// time; every object is restored and each is asked for on its own.
TEST_F(RestDriver, FailedTransactionIsRedoneObjectByObject) {
    ASSERT_EQ(0, mkdir((src + "/b").c_str(), 0755));
    for (int i = 0; i < 4; i++)
        writeFile(src + "/b/f" + std::to_string(i), "object " + std::to_string(i));
    for (int i = 0; i < 4; i++)
        storeObject("/b/f" + std::to_string(i));
    session->maxTxnObjs = 10; // what sign-on gives
    const uint8_t reasons[] = {2, 143};
    for (uint8_t reason : reasons) {
        SCOPED_TRACE(int(reason));
        run("rm -rf '" + dst + "/b'");
        fmDeleteFileSpec(spec->srcSpec);
        fmDeleteFileSpec(spec->destSpec);
        request("/b");
        spec->subdirs = 0;
        faults->failBatches(1, reason);
        const int batchesBefore = faults->requests(4), singlesBefore = faults->requests(1);
        ASSERT_EQ(0, rpBuildRestList(rObj, spec));
        ASSERT_EQ(4u, rmGetListSize(rObj));
        EXPECT_EQ(0, rpDoIt(rObj, spec));
        for (int i = 0; i < 4; i++)
            EXPECT_EQ("object " + std::to_string(i),
                      readFile(dst + "/b/f" + std::to_string(i)));
        EXPECT_EQ(1, faults->requests(4) - batchesBefore) << "one transaction for the batch";
        EXPECT_EQ(4, faults->requests(1) - singlesBefore) << "then one per object";
    }
}

// The server's objects-per-transaction limit splits the list into
// transactions; a limit of 0 counts as 1.
TEST_F(RestDriver, BatchesFollowTheServerLimit) {
    ASSERT_EQ(0, mkdir((src + "/n").c_str(), 0755));
    for (int i = 0; i < 5; i++) {
        writeFile(src + "/n/f" + std::to_string(i), std::string(100 + i, 'x'));
        storeObject("/n/f" + std::to_string(i));
    }
    const struct {
        uint16_t limit;
        std::map<size_t, int> sizes;
    } cases[] = {{2, {{2, 2}, {1, 1}}}, {10, {{5, 1}}}, {0, {{1, 5}}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        run("rm -rf '" + dst + "/n'");
        session->maxTxnObjs = c.limit;
        fmDeleteFileSpec(spec->srcSpec);
        fmDeleteFileSpec(spec->destSpec);
        request("/n");
        spec->subdirs = 0;
        std::map<size_t, int> before;
        for (size_t n = 1; n <= 5; n++)
            before[n] = faults->requests(n);
        ASSERT_EQ(0, rpBuildRestList(rObj, spec));
        ASSERT_EQ(0, rpDoIt(rObj, spec));
        std::map<size_t, int> got;
        for (size_t n = 1; n <= 5; n++)
            if (faults->requests(n) != before[n])
                got[n] = faults->requests(n) - before[n];
        EXPECT_EQ(c.sizes, got);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(std::string(100 + i, 'x'), readFile(dst + "/n/f" + std::to_string(i)));
    }
}

// The end of a run: a second run while one is in progress is refused, an
// abort at the start processes nothing, an empty list is no run.
TEST_F(RestDriver, EndOfRun) {
    EXPECT_EQ(0, rpDoIt(rObj, spec)) << "an empty list";
    EXPECT_TRUE(log.codes.empty());

    writeFile(src + "/e", "e");
    storeObject("/e");
    spec->srcSpec = fmNewFileSpec(src.c_str(), "", "/e");
    fmSetfsID(spec->srcSpec, 1);
    spec->destSpec = fmNewFileSpec(dst.c_str(), "", "");
    spec->preservePath = PRESERVE_COMPLETE;
    ASSERT_EQ(0, rpBuildRestList(rObj, spec));
    rObj->busy = 1;
    EXPECT_EQ(RP_RC_BUSY, rpDoIt(rObj, spec));
    rObj->busy = 0;

    log.answers[1] = RP_RC_ABORT;
    EXPECT_EQ(RD_RC_NOTHING_DONE, rpDoIt(rObj, spec));
    EXPECT_EQ(std::vector<int>{1}, log.codes) << "no end notice after an abort";
    EXPECT_NE(0, access((dst + "/e").c_str(), F_OK));
    EXPECT_EQ(0u, rmGetListSize(rObj));
    EXPECT_EQ(0, rObj->busy);
}

// With replace policy "none" an existing local file is reported (code 5)
// and left out of the list; a directory is not affected.
TEST_F(RestDriver, ReplaceNoneLeavesExistingFilesOut) {
    ASSERT_EQ(0, mkdir((src + "/r").c_str(), 0755));
    writeFile(src + "/r/old", "server");
    writeFile(src + "/r/new", "server new");
    storeObject("/r/old");
    storeObject("/r/new");
    ASSERT_EQ(0, mkdir((dst + "/r").c_str(), 0755));
    writeFile(dst + "/r/old", "local");
    global.replaceMode = REST_REPLACE_NO;
    request("/r");
    spec->subdirs = 0;
    ASSERT_EQ(0, rpBuildRestList(rObj, spec));
    EXPECT_EQ(1, log.count(5));
    ASSERT_EQ(1u, rmGetListSize(rObj));
    EXPECT_STREQ("/new", rObj->entries[0]->ll);
    EXPECT_EQ(0, rpDoIt(rObj, spec));
    EXPECT_EQ("local", readFile(dst + "/r/old"));
    EXPECT_EQ("server new", readFile(dst + "/r/new"));
}

// Selective recall (type 2) takes one file per pass and sends no server
// transaction: each file is read so that it comes back.
TEST_F(RestDriver, SelectiveRecallRunsFileByFile) {
    delete_RestoreObj(rObj);
    rObj = new_RestoreObj(session, RP_TYPE_SEL_RECALL, recordingCallback, &log);
    rObj->globalData = &global;
    const int before = faults->requests(1) + faults->requests(2) + faults->requests(3);
    for (int i = 0; i < 3; i++) {
        std::string rel = "/s" + std::to_string(i);
        writeFile(dst + rel, "resident " + std::to_string(i));
        Spec s(dst, rel);
        Attrib a{};
        ASSERT_EQ(0, fioGetAttrib(s, &a, 0));
        ASSERT_EQ(0, rpAdd(rObj, spec, 1, dst.c_str(), "", rel.c_str(), nullptr, 0, 0,
                           dst.c_str(), "", rel.c_str(), &a, nullptr, 0));
    }
    EXPECT_EQ(0, rpDoIt(rObj, spec));
    EXPECT_EQ(before, faults->requests(1) + faults->requests(2) + faults->requests(3))
        << "no retrieve for a selective recall";
    EXPECT_EQ(1, log.codes.front());
    EXPECT_EQ(9, log.codes.back());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ("resident " + std::to_string(i), readFile(dst + "/s" + std::to_string(i)));
}

} // namespace
