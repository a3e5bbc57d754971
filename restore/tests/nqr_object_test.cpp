// Destinations of no-query restore objects: the preserve-path modes, the
// 1024-byte limit of the destination's high-level name, and server names
// that would leave the destination.
#include <gtest/gtest.h>

#include <string>

#include "fileio/file_spec.h"
#include "restore/nqr_object.h"
#include "restore/rest_links.h"
#include "restore/restore_spec.h"

namespace {

// Asks SetDestination for the name one server object would get, under a restore spec whose source
// is file space /data with the given high-level name. A null destFs sets the spec without a
// destination, and destHl and destLl are then not used.
struct SpecFixture {
    RestoreSpec_t *spec = new_RestoreSpec(-1);
    SpecFixture(const char *srcHl, const char *destFs, const char *destHl, const char *destLl) {
        fileSpec_t *src = fmNewFileSpec("/data", srcHl, "/*");
        fileSpec_t *dest = destFs ? fmNewFileSpec(destFs, destHl, destLl) : nullptr;
        // The id 7 is a marker: the test without a destination expects to find it again in fsID of
        // the returned spec.
        fmSetfsID(src, 7);
        EXPECT_EQ(0, rmSetFilespecs(spec, src, dest));
        fmDeleteFileSpec(src);
        if (dest)
            fmDeleteFileSpec(dest);
    }
    ~SpecFixture() {
        rmDestroyRestSpec(spec);
        delete_RestoreSpec(spec);
    }
    std::string dest(uint32_t preserve, const char *hl, const char *ll, int *rc) {
        spec->preservePath = preserve;
        fileSpec_t *d = SetDestination(spec, "", hl, ll, nullptr, nullptr, 0, 0, nullptr, rc);
        if (d == nullptr)
            return "<none>";
        std::string name = fmGetFullName(d);
        fmDeleteFileSpec(d);
        return name;
    }
};

// The source base is /a/b. For /a/b/c, complete adds the whole name to /restore/to, partial starts
// at the last directory of the base (b/c), and nobase keeps only what lies below it (c).
TEST(NqrDestination, PreservePathModes) {
    const struct {
        uint32_t mode;
        const char *hl;
        const char *want;
    } cases[] = {
        {PRESERVE_NONE, "/a/b/c", "/restore/to/f"},
        {PRESERVE_NONE, "/a/x", "/restore/to/f"}, // the same name as the one above
        {PRESERVE_COMPLETE, "/a/b/c", "/restore/to/a/b/c/f"},
        {PRESERVE_COMPLETE, "/a/x", "/restore/to/a/x/f"},
        {PRESERVE_PARTIAL, "/a/b/c", "/restore/to/b/c/f"},
        {PRESERVE_PARTIAL, "/a/b", "/restore/to/b/f"},
        {PRESERVE_NOBASE, "/a/b/c", "/restore/to/c/f"},
        {PRESERVE_NOBASE, "/a/b", "/restore/to/f"},
    };
    for (auto c : cases) {
        SpecFixture f("/a/b", "/restore", "/to", "");
        int rc = -1;
        EXPECT_EQ(c.want, f.dest(c.mode, c.hl, "/f", &rc)) << c.mode << " " << c.hl;
        EXPECT_EQ(0, rc);
    }
}

TEST(NqrDestination, WithoutDestinationTheObjectGoesBackToItsPlace) {
    SpecFixture f("/a/b", nullptr, nullptr, nullptr);
    int rc = -1;
    f.spec->preservePath = PRESERVE_NONE;
    fileSpec_t *d = SetDestination(f.spec, "", "/a/b/c", "/f", nullptr, nullptr, 0, 0, nullptr,
                                   &rc);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("/data/a/b/c/f", fmGetFullName(d));
    EXPECT_EQ(7u, d->fsID);
    EXPECT_EQ(0, d->bRestoreToDest);
    fmDeleteFileSpec(d);
}

TEST(NqrDestination, TooLongAndEscapingNamesAreRefused) {
    // 1000 bytes: each name alone is under the limit, and only the joined 1030 are over it.
    std::string longHl = "/" + std::string(999, 'd');
    SpecFixture f("/a", "/restore", longHl.c_str(), "");
    int rc = 0;
    std::string objHl = "/" + std::string(29, 'o'); // 1000 + 30 bytes
    EXPECT_EQ("<none>", f.dest(PRESERVE_COMPLETE, objHl.c_str(), "/f", &rc));
    EXPECT_EQ(REST_RC_NAME_TOO_LONG, rc);
    // The same object without preserved path fits.
    EXPECT_NE("<none>", f.dest(PRESERVE_NONE, objHl.c_str(), "/f", &rc));

    SpecFixture g("/a", "/restore", "/to", "");
    // "/a/./b" and "/a//b" would stay inside the destination, yet they are refused as well, not
    // tidied up.
    for (const char *hl : {"/a/../../etc", "/..", "/a//b", "/a/./b"}) {
        rc = 0;
        EXPECT_EQ("<none>", g.dest(PRESERVE_COMPLETE, hl, "/f", &rc)) << hl;
        EXPECT_EQ(REST_RC_BAD_NAME, rc) << hl;
    }
    // The low-level name is checked even in the mode that drops the directories: a second slash in
    // it is refused like "..".
    for (const char *ll : {"/..", "/x/y"}) {
        rc = 0;
        EXPECT_EQ("<none>", g.dest(PRESERVE_NONE, "/a", ll, &rc)) << ll;
        EXPECT_EQ(REST_RC_BAD_NAME, rc) << ll;
    }
}

} // namespace
