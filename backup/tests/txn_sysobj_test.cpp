// A system-object group transaction: its first item is the template of the
// objects the platform's scans find, sent in its place.  This platform's
// scans find none, so the group sends nothing and ends.
#include "backup/tests/txn_fixture.h"

using namespace txntest;

namespace {

class SysObjGroup : public PeerTxnTest {};

TEST_F(SysObjGroup, AGroupWhoseScansFindNothingSendsNothing) {
    Attrib a1, a2;
    fileSpec_t *tmpl = fileOf("template", 3000, &a1);
    fileSpec_t *other = fileOf("other", 3000, &a2);
    txnSpec_t *t = txnOf({{1, tmpl, a1}, {1, other, a2}});
    t->sysObjGroupKind = 1;
    t->scanKinds[0] = 3;
    t->scanKinds[1] = 5;
    EXPECT_EQ(tlSend(consumer, t, nullptr), 140);
    EXPECT_TRUE(backup->callNames().empty());
    EXPECT_TRUE(backup->store().all().empty());
    EXPECT_EQ(calls.count(TXN_CB_FAILED), 0u);
    for (uint32_t i = 0; i < t->numItems; i++)
        EXPECT_EQ(t->items[i].state, TXN_DONE);
}

} // namespace
