// Snapshot volume lists: copies, merges without duplicates, conflicts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "taskstatus/snap_volume_list.h"

namespace {

// Makes a list of one element on the heap that freeSnapList later releases, so the names must be
// duplicates and not the caller's literals. A null name stays null, which differs from an empty
// one.
zimSnapVolumeList_t *element(const char *src, const char *tgt) {
    auto *e = static_cast<zimSnapVolumeList_t *>(VUD_CALLOC(1, sizeof(zimSnapVolumeList_t)));
    initSnapList(e);
    e->srcVolume = src != nullptr ? StrDup(src) : nullptr;
    e->tgtVolume = tgt != nullptr ? StrDup(tgt) : nullptr;
    e->kind = 1;
    return e;
}

// Turns a list into texts such as "/a>/snapX", with "-" for a missing name, so one comparison
// covers content, order and length.
std::vector<std::string> pairs(const zimSnapVolumeList_t *l) {
    std::vector<std::string> out;
    for (; l != nullptr; l = l->next)
        out.push_back(std::string(l->srcVolume ? l->srcVolume : "-") + ">" +
                      (l->tgtVolume ? l->tgtVolume : "-"));
    return out;
}

TEST(SnapVolumeList, MergeSkipsDuplicatesAndRefusesConflicts) {
    zimSnapVolumeList_t *dest = element("/a", "/snapX");
    zimSnapVolumeList_t *same = element("/a", "/snapX");
    EXPECT_EQ(CopySnapList(same, &dest, 1), 0);
    EXPECT_EQ(pairs(dest), std::vector<std::string>{"/a>/snapX"});

    zimSnapVolumeList_t *clash = element("/a", "/snapY");
    // The same source with another target is a conflict; had the source been new too, as with /b
    // below, the element would have been added.
    EXPECT_EQ(CopySnapList(clash, &dest, 1), SNAPLIST_RC_CONFLICT);
    EXPECT_EQ(pairs(dest), std::vector<std::string>{"/a>/snapX"}); // unchanged

    zimSnapVolumeList_t *more = element("/b", "/snapB");
    EXPECT_EQ(CopySnapList(more, &dest, 1), 0);
    EXPECT_EQ(pairs(dest), (std::vector<std::string>{"/a>/snapX", "/b>/snapB"}));
    // The merged copy carries second copies of both names.
    EXPECT_STREQ(dest->next->srcVolumeCopy, "/b");
    EXPECT_STREQ(dest->next->tgtVolumeCopy, "/snapB");

    int conflict = -1;
    EXPECT_EQ(IsSnapNodeInList(dest, more, &conflict), 1);
    zimSnapVolumeList_t *onlyTarget = element("/c", "/snapB");
    // The source /c is new, so the element does not count as present, but /snapB already belongs
    // to /b, and the conflict flag reports that.
    EXPECT_EQ(IsSnapNodeInList(dest, onlyTarget, &conflict), 0);
    EXPECT_EQ(conflict, 1);

    // Merging copied the elements, so each source list still belongs to the test and is freed
    // separately from dest.
    for (auto *l : {dest, same, clash, more, onlyTarget})
        freeSnapList(l, 1);
}

TEST(SnapVolumeList, CopyDropsDuplicatesAndKeepsVmpNames) {
    zimSnapVolumeList_t *list = element("/a", "/snapX");
    // Appending does not look for duplicates, so the list really holds the pair twice and the copy
    // has something to drop.
    appendElementToSnapList(element("/a", "/snapX"), &list);
    list->vmpName = StrDup("/vmp");
    list->extraName = StrDup("extra");
    list->extraValue = 42;
    zimSnapVolumeList_t *copy = nullptr;
    EXPECT_EQ(CopySnapList(list, &copy, 0), 0);
    EXPECT_EQ(pairs(copy), std::vector<std::string>{"/a>/snapX"});
    EXPECT_STREQ(copy->vmpName, "/vmp");
    EXPECT_EQ(copy->extraValue, 42u);

    zimSnapVolumeList_t *one = nullptr;
    EXPECT_EQ(copyOneSnapElement(list, &one), 0);
    EXPECT_EQ(one->vmpName, nullptr); // a single copy leaves the name out
    EXPECT_STREQ(one->extraName, "extra");
    // The source element has a successor, but a single copy must not point into the list it came
    // from.
    EXPECT_EQ(one->next, nullptr);

    // An empty target text is copied as no target.
    zimSnapVolumeList_t *empty = element("/e", "");
    zimSnapVolumeList_t *emptyCopy = nullptr;
    EXPECT_EQ(CopySnapList(empty, &emptyCopy, 0), 0);
    EXPECT_EQ(emptyCopy->tgtVolume, nullptr);

    // Without freeing the elements only their texts go.
    freeSnapList(one, 0);
    EXPECT_EQ(one->srcVolume, nullptr);
    EXPECT_EQ(one->extraName, nullptr);
    VUD_FREE(one);
    for (auto *l : {list, copy, empty, emptyCopy})
        freeSnapList(l, 1);
    // Joining two empty lists gives an empty list and needs no special care from the caller.
    EXPECT_EQ(concatSnapList(nullptr, nullptr), nullptr);
}

} // namespace
