// A logged-on session to the test peer's group store with a backup restore
// object and a restore specification of a group name, for the tests of the lists
// built from backup groups.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "fileio/file_spec.h"
#include "platform/threads.h"
#include "restore/rest_list.h"
#include "restore/restore_callback.h"
#include "restore/restore_obj.h"
#include "restore/restore_spec.h"
#include "session/logon.h"
#include "session/tests/logon_fixture.h"
#include "testing/peer/peer_groups.h"
#include "testing/peer/peer_signon.h"
#include "verbs/tests/verb_fixtures.h"

namespace grouptest {


// The restore specification and the objects that object() adds share this file space id; an object
// of another file space has to be added through store directly.
constexpr uint32_t kFsID = 7;

inline int acceptAll(int, rCallBackData *, void *, int, uint64_t, double, int) {
    return RC_CB_CONTINUE;
}

class GroupPeer : public sesstest::LogonFixture {
protected:
    // Builds from the peer upward: the capability bits and group handlers are in place before
    // Logon, and restObj is made on the session that has logged on.
    void SetUp() override {
        psSetThreadMode(1);
        for (unsigned bit : {18u, 23u})
            vudpeer::setCapability(server.server.funcMap, bit);
        sesstest::LogonFixture::SetUp();
        store = std::make_shared<vudpeer::PeerGroupStore>();
        vudpeer::installGroupHandlers(peer, txn, store);
        session = newSession();
        sessions.push_back(session);
        ASSERT_EQ(0, Logon(session));
        restObj = new_RestoreObj(session, RP_TYPE_BACKUP, acceptAll, nullptr);
        ASSERT_NE(nullptr, restObj);
        spec = new_RestoreSpec(-1);
        ASSERT_NE(nullptr, spec);
        spec->srcSpec = fmNewFileSpec("/grpfs", "/groups", "/nightly");
        fmSetfsID(spec->srcSpec, kFsID);
        spec->func = 0;
        spec->objType = 0;
        spec->subdirs = 1;
        spec->preservePath = PRESERVE_COMPLETE;
    }
    void TearDown() override {
        // TearDown runs even after a fatal assertion cut SetUp short, hence the null tests.
        // srcSpec is released here and its pointer cleared, so that delete_RestoreSpec is not
        // handed a freed file spec.
        if (spec != nullptr) {
            fmDeleteFileSpec(spec->srcSpec);
            spec->srcSpec = nullptr;
            delete_RestoreSpec(spec);
        }
        if (restObj != nullptr)
            delete_RestoreObj(restObj);
        sesstest::LogonFixture::TearDown();
    }
    // Returns what the store's add gives for the new object. Type 2 also passes 2 to objInfo;
    // other types pass 1.
    uint64_t object(const char *hl, const char *ll, bool leader, uint8_t type = 1) {
        vudpeer::PeerGroupObject o;
        o.fsID = kFsID;
        o.objType = type;
        o.hl = hl;
        o.ll = ll;
        o.leader = leader;
        o.objInfo = verbtest::objInfo(type == 2 ? 2 : 1, 10);
        return store->add(o);
    }
    // Joins the three name parts of an entry, "/grpfs" + "/groups" + "/a" becoming
    // "/grpfs/groups/a". The set drops order and duplicates, so a test that cares about repeated
    // entries must look at listSize too.
    std::set<std::string> listed() const {
        std::set<std::string> out;
        for (uint32_t i = 0; i < restObj->listSize; ++i) {
            const RestEntry_t *e = restObj->entries[i];
            out.insert(std::string(e->fsName) + e->hl + e->ll);
        }
        return out;
    }

    std::shared_ptr<vudpeer::PeerGroupStore> store;
    Sess_o *session = nullptr;
    RestorePrivObject_t *restObj = nullptr;
    RestoreSpec_t *spec = nullptr;
};

} // namespace grouptest
