// The snapshot-manager session's policy-set query: the node's active
// policy set from the node, proxy and policy database, in the item format
// the client's policy binding reads, over as many PSQryResp verbs as it
// takes (each at most 32728 bytes of items), then an EndTxn.
//
// Each class group is formatted into a scratch area that grows with it
// (a class may have any number of copy groups), then placed: into the
// first answer while it fits and nothing went further yet, else into the
// further answers in order.  Each group is in exactly one answer.
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/wire_fields.h"
#include "vserver/core/vs_session.h"
#include "vserver/qz/qz_session_internal.h"
#include "vserver/qz/qz_session_manager.h"
#include "vserver/lanfree/lanfree_verbs.h"
#include "vserver/qz/txn_verbs.h"
#include "vserver/qzdb/qzdb_store.h"

static const char trSrcFile[] = __FILE_NAME__;

using qzsm::release;

namespace {

constexpr uint32_t ANSWER_ITEMS = 32728; // item bytes of one PSQryResp
// The first allocation; room() doubles from here, so 600 bytes asked of an empty area allocate
// 1178.
constexpr uint32_t SCRATCH_START = 589;

// A byte area that grows as items are appended.
struct Area {
    // Owned by the area and released by its destructor. Growing may move the block, so places
    // inside it are remembered as offsets.
    uint8_t *data = nullptr;
    uint32_t length = 0, capacity = 0;
    // Sticky: after one failed allocation each later room() returns null, so the formatters append
    // without checks and the caller tests this flag once at the end.
    bool failed = false;
    ~Area() {
        if (data != nullptr)
            VUD_FREE(data);
    }
    // Counts n more bytes as used and returns where they start; the caller must fill them. The
    // pointer holds only until the next call, which may move the block.
    uint8_t *room(uint32_t n) {
        if (failed)
            return nullptr;
        if (length + n > capacity) {
            uint32_t want = capacity != 0 ? capacity : SCRATCH_START;
            while (want < length + n)
                want *= 2;
            auto *grown = static_cast<uint8_t *>(VUD_REALLOC(data, want));
            if (grown == nullptr) {
                failed = true;
                return nullptr;
            }
            data = grown;
            capacity = want;
        }
        uint8_t *p = data + length;
        length += n;
        return p;
    }
};

// An item is a two-byte length that counts its own four-byte header, a two-byte id, then the
// value: a one-byte value gives length 5, an empty text length 4.
void insertItem(Area &a, uint16_t id, const void *bytes, uint16_t n) {
    uint8_t *p = a.room(4u + n);
    if (p == nullptr)
        return;
    SetTwo(p, (unsigned short)(4u + n));
    SetTwo(p + 2, id);
    // An empty value may come with a null pointer, as from insertText, and memcpy must not be
    // given one.
    if (n != 0)
        memcpy(p + 4, bytes, n);
}
void insertText(Area &a, uint16_t id, const char *text) {
    // The cut at 65531 characters keeps 4 + n within the 16-bit length field; a null text becomes
    // an item without a value.
    size_t n = text != nullptr ? strnlen(text, 0xFFFF - 4) : 0;
    insertItem(a, id, text, (uint16_t)n);
}
void insertU8(Area &a, uint16_t id, uint8_t v) { insertItem(a, id, &v, 1); }
void insertU16(Area &a, uint16_t id, uint16_t v) {
    uint8_t b[2];
    SetTwo(b, v);
    insertItem(a, id, b, 2);
}
void insertU32(Area &a, uint16_t id, uint32_t v) {
    uint8_t b[4];
    SetFour(b, v);
    insertItem(a, id, b, 4);
}

// Reserves a group header; closeGroup writes it over the bytes since.
uint32_t openGroup(Area &a) {
    // Kept as an offset because the items appended next may move the block.
    uint32_t at = a.length;
    a.room(4);
    return at;
}
void closeGroup(Area &a, uint32_t at, uint16_t id) {
    // After a failed allocation the header may never have been reserved, so there may be nothing
    // at this offset to write to.
    if (a.failed)
        return;
    // The length takes in the header and everything appended since openGroup, nested groups
    // included: opened at 120 and closed at 200, the group is 80 bytes long. Inner groups must
    // therefore be closed before the outer one.
    SetTwo(a.data + at, (unsigned short)(a.length - at));
    SetTwo(a.data + at + 2, id);
}

} // namespace

// Appends the items of one copy group; the caller opens and closes the group around them. The area
// comes as void * because its type is local to this file. The result is the number of bytes
// appended, which does not reveal a failed allocation: that shows only in the area's flag.
int ZolQZVirtualServerSessionManager::FormatBackupCopyGroup(void *area,
                                                            const qzDbPolicyQueryResults *cg) {
    Area &a = *static_cast<Area *>(area);
    uint32_t before = a.length;
    insertText(a, 4010, cg->copyGroup);
    insertU32(a, 4020, qzsm::cgNumber(cg));
    insertU16(a, 4030, 0);
    insertU16(a, 4040, qzGet16(cg->data + 2));
    insertU16(a, 4050, qzGet16(cg->data + 4));
    insertU16(a, 4060, qzGet16(cg->data + 6));
    insertU16(a, 4070, qzGet16(cg->data + 8));
    insertU8(a, 4090, 1);
    insertU8(a, 4100, 1);
    insertText(a, 4110, "BACKUPPOOL");
    insertText(a, 4126, "");
    insertU8(a, 4120, 0);
    insertU8(a, 4125, 0);
    insertU8(a, 4130, 0);
    return (int)(a.length - before);
}

// Appends the class's own items, then one nested 4000 group for each copy group the database
// returns for it. The node-proxy database must already be open: DoPSQry calls this from inside its
// own running class query, before it closes the database.
int ZolQZVirtualServerSessionManager::FormatMgmtClass(void *area,
                                                      const qzDbPolicyQueryResults *mc) {
    static const char fn[] = "FormatMgmtClass";
    TRACE(TR_SESSION, "%s(): Entered...\n", fn);
    Area &a = *static_cast<Area *>(area);
    uint32_t before = a.length;
    char description[256] = {};
    // Copies 255 bytes whatever the length of the text, so the zeroed last byte is what terminates
    // it.
    memcpy(description, qzsm::policyDescription(mc), sizeof description - 1);
    insertText(a, 3010, mc->mgmtClass);
    insertText(a, 3030, description);
    insertU32(a, 3020, qzsm::mcNumber(mc));
    insertU8(a, 3040, 3);
    insertU16(a, 3050, 0);
    insertU8(a, 3060, 1);
    insertText(a, 3070, "SPACEMGPOOL");
    insertU8(a, 3080, 0);
    insertU8(a, 3085, 0);
    insertU8(a, 3090, 0);
    qzPolicyCriteria crit{};
    // Domain, policy set and class together narrow the query to the copy groups of this one class.
    snprintf(crit.domain, sizeof crit.domain, "%s", mc->domain);
    snprintf(crit.policySet, sizeof crit.policySet, "%s", mc->policySet);
    snprintf(crit.mgmtClass, sizeof crit.mgmtClass, "%s", mc->mgmtClass);
    qzQueryHandle *h = npDb->qzDbNodeProxyDbQueryBegin(qzQueryCopyGroup, &crit);
    if (h == nullptr) {
        TRACE(TR_SESSION, "%s(): Error in qzDbNodeProxyDbQueryBegin, qhp is NULL\n", fn);
    } else {
        void *r = nullptr;
        while (npDb->qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0) {
            // The header is reserved first and written last, since the group's length is known
            // only once its items are in.
            uint32_t at = openGroup(a);
            FormatBackupCopyGroup(area, static_cast<qzDbPolicyQueryResults *>(r));
            closeGroup(a, at, 4000);
            qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryCopyGroup, r);
        }
        qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
    }
    int n = (int)(a.length - before);
    TRACE(TR_SESSION, "%s(): Exiting ...  rc=%d\n", fn, n);
    return n;
}

// Works in passes over the open database: one finds the active policy set, one the default class,
// and a last one formats the classes. Only then is the database closed and the first answer sent,
// so a failure while formatting reaches the client as an EndTxn alone, never as half a policy.
int ZolQZVirtualServerSessionManager::DoPSQry(ZolVirtualServerSession *s) {
    static const char fn[] = "DoPSQry";
    TRACE(TR_SESSION, "%s(): Entered...\n", fn);
    if (!inTxn) {
        TRACE(TR_SESSION, "%s(): Protocol violation, not in a transaction\n", fn);
        release(s);
        return 113;
    }
    DString verbNode;
    int rc = cu->vscuGetPSQry(s, s->sessGetUint8(vsPeerCharSet), s->getSessionBufferObject()->data,
                              &verbNode);
    // Released only after the parse, which reads the verb from the session's buffer.
    release(s);
    if (rc != 0) {
        TRACE(TR_SESSION, "%s(): Error from vscuGetPSQry, received rc=%d\n", fn, rc);
        return rc;
    }
    // The policy set of the session's own node (or its proxy target).
    char node[64] = {};
    sessionNode(s).copyTo(node, sizeof node);
    rc = npDb->qzDbNodeProxyDbOpen(1, 60, 0);
    if (rc != 0) {
        TRACE(TR_SESSION, "%s(): Cannot open proxy node data base rc=%d\n", fn, rc);
        int src = SendEndTxn(s, rc);
        if (src != 0)
            TRACE(TR_SESSION, "%s() SendEndTxn returned rc=%d\n", fn, src);
        return rc;
    }

    Area first;                // items of the first answer
    // A raw array from VUD_CALLOC, not built with new, so the destructors of its elements are
    // called by hand at the end.
    Area *further = nullptr;   // items of the further answers
    uint32_t furtherCount = 0, furtherRoom = 0;
    char domain[31] = {}, policySet[31] = {}, defaultClass[31] = {};
    uint32_t defaultNumber = 0;
    uint16_t retention = 0;

    qzsm::lookupNode(npDb, node, nullptr, nullptr, domain);
    // Runs one query and passes its rows to fn2 until that returns non-zero; the remaining rows
    // are still fetched and freed. The code from fn2 wins over the query's own, the normal end of
    // the query counts as 0, and a query that cannot begin gives -1.
    auto walk = [&](int type, const qzPolicyCriteria &crit, auto fn2) -> int {
        qzQueryHandle *h = npDb->qzDbNodeProxyDbQueryBegin(type, &crit);
        if (h == nullptr) {
            TRACE(TR_SESSION, "%s(): Error in qzDbNodeProxyDbQueryBegin, qhp is NULL\n", fn);
            return -1;
        }
        void *r = nullptr;
        int end, frc = 0;
        while ((end = npDb->qzDbNodeProxyDbGetNextQueryResult(h, &r)) == 0) {
            if (frc == 0)
                frc = fn2(static_cast<qzDbPolicyQueryResults *>(r));
            qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(type, r);
        }
        qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
        if (frc != 0)
            return frc;
        return end == QZ_RC_END_OF_QUERY ? 0 : end;
    };
    qzPolicyCriteria crit{};
    snprintf(crit.domain, sizeof crit.domain, "%s", domain);
    rc = walk(qzQueryPolicySet, crit, [&](qzDbPolicyQueryResults *p) {
        // Should several sets be marked active, the last one returned is used.
        if (qzsm::policyActive(p) == 1) {
            snprintf(policySet, sizeof policySet, "%s", p->policySet);
            retention = qzGet16(p->data);
        }
        return 0;
    });
    // Both class passes below share these criteria, so the default class is sought among the same
    // classes that are formatted.
    snprintf(crit.policySet, sizeof crit.policySet, "%s", policySet);
    if (rc == 0)
        rc = walk(qzQueryMgmtClass, crit, [&](qzDbPolicyQueryResults *p) {
            if (qzsm::policyDefault(p) == 1) {
                snprintf(defaultClass, sizeof defaultClass, "%s", p->mgmtClass);
                defaultNumber = qzsm::mcNumber(p);
            }
            return 0;
        });
    if (rc == 0) {
        TRACE(TR_SESSION, "%s(): Starting Policy Information Formatting\n", fn);
        insertText(first, 2010, domain);
        insertText(first, 2020, policySet);
        static const uint8_t activation[7] = {};
        insertItem(first, 2030, activation, 7);
        insertText(first, 2040, defaultClass);
        // Both items carry the same number, which stays 0 when no class is marked as the default.
        insertU32(first, 2050, defaultNumber);
        insertU32(first, 2060, defaultNumber);
        insertU16(first, 2070, retention);
        insertU16(first, 2080, 0);
        Area scratch;
        rc = walk(qzQueryMgmtClass, crit, [&](qzDbPolicyQueryResults *p) -> int {
            // One scratch area serves all classes: resetting the length keeps the capacity, so a
            // later class allocates only when it outgrows it.
            scratch.length = 0;
            uint32_t at = openGroup(scratch);
            FormatMgmtClass(&scratch, p);
            closeGroup(scratch, at, 3000);
            // Tested before the size, because a failed area is shorter than the group should have
            // been.
            if (scratch.failed)
                return 102;
            // This also catches a group beyond 65535 bytes, whose length closeGroup has cut to 16
            // bits.
            if (scratch.length > ANSWER_ITEMS)
                return 136; // a class no answer can carry
            // Once a further answer exists the first takes no more, which keeps the classes in
            // query order. With 30000 bytes in the first, a class of 4000 opens a further answer,
            // and a class of 500 after it goes there too although it would still fit the first.
            if (furtherCount == 0 && first.length + scratch.length <= ANSWER_ITEMS) {
                uint8_t *to = first.room(scratch.length);
                if (to == nullptr)
                    return 102;
                memcpy(to, scratch.data, scratch.length);
                return 0;
            }
            if (furtherCount == 0 ||
                further[furtherCount - 1].length + scratch.length > ANSWER_ITEMS) {
                if (furtherCount == 0)
                    TRACE(TR_SESSION, "%s(): Start using extra buffers for mgmt class info.\n", fn);
                if (furtherCount == furtherRoom) {
                    // Grows to 4, 8, 16 and so on. Zeroed memory is a valid empty Area: no data,
                    // no length or capacity, not failed.
                    uint32_t want = furtherRoom != 0 ? furtherRoom * 2 : 4;
                    auto *grown = static_cast<Area *>(VUD_CALLOC(want, sizeof(Area)));
                    if (grown == nullptr)
                        return 102;
                    if (furtherCount != 0) {
                        // The areas move as plain bytes, and the old array is freed without
                        // running destructors, because the blocks they point to now belong to the
                        // copies.
                        memcpy(static_cast<void *>(grown), further, furtherCount * sizeof(Area));
                        VUD_FREE(further);
                    }
                    further = grown;
                    furtherRoom = want;
                }
                furtherCount++;
            }
            Area &to = further[furtherCount - 1];
            uint8_t *p2 = to.room(scratch.length);
            if (p2 == nullptr)
                return 102;
            memcpy(p2, scratch.data, scratch.length);
            return 0;
        });
        // The header items were inserted without checks; when no class followed them, a failure
        // among them is noticed only here.
        if (rc == 0 && first.failed)
            rc = 102;
    }
    // Closed before the first send, so that a slow client does not keep the database open.
    npDb->qzDbNodeProxyDbClose(0, 0);

    if (rc == 0) {
        auto sendAnswer = [&](const Area &items) -> int {
            uint8_t *buffer = s->getSessionBuffer();
            if (buffer == nullptr)
                return 136;
            // The items start 8 bytes into the buffer; the bytes before them are not filled here.
            if (items.length != 0)
                memcpy(buffer + 8, items.data, items.length);
            return cu->vscuSendPSQryResp(s, buffer, (uint16_t)items.length);
        };
        TRACE(TR_SESSION, "%s(): Sending first response\n", fn);
        rc = sendAnswer(first);
        for (uint32_t i = 0; rc == 0 && i < furtherCount; i++) {
            TRACE(TR_SESSION, "%s(): Sending next response\n", fn);
            rc = sendAnswer(further[i]);
        }
        if (rc != 0)
            TRACE(TR_SESSION, "%s(): Error in vscuSendPSQryResp, rc=%d\n", fn, rc);
    }
    // Only used elements need their destructor; slots past furtherCount are still zero and own
    // nothing.
    for (uint32_t i = 0; i < furtherCount; i++)
        further[i].~Area();
    if (further != nullptr)
        VUD_FREE(further);
    // Goes out after success and failure alike, carrying rc; its own failure is traced and does
    // not change the result.
    int src = SendEndTxn(s, rc);
    if (src != 0)
        TRACE(TR_SESSION, "%s() SendEndTxn returned rc=%d\n", fn, src);
    inTxn = 0;
    TRACE(TR_SESSION, "%s(): Exiting ...  rc=%d\n", fn, rc);
    return rc;
}
