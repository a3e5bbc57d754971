// Test helper: a structured ACL buffer made from subblocks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileio/struct_acl.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"

namespace vudtest {

// The structured ACL buffer of the subblocks (items owned by the caller).
inline std::string structAclBuffer(std::vector<structuredAclSubblock_t> &subs) {
    LinkedList_t *list = new_LinkedList(nullptr, 0);
    for (auto &s : subs)
        list->InsertAtBottom(list, &s);
    void *buffer = nullptr;
    unsigned length = 0;
    EXPECT_EQ(psStructAcl_SubblockListToBuffer(list, &buffer, &length), 0);
    delete_LinkedList(list);
    std::string out(static_cast<char *>(buffer), length);
    VUD_FREE(buffer);
    return out;
}

} // namespace vudtest
