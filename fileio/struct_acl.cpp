// The structured ACL buffer, built and parsed field by field.
#include "fileio/struct_acl.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"

namespace {

// Converts between lists of ACL subblocks and one contiguous buffer whose layout does not depend
// on the host's byte order. Building takes two passes over the list, one to add up the length and
// one to write each subblock through psStructAcl_StructToBuffer. Parsing goes through parse, which
// steps from subblock to subblock by their length fields and makes list items that borrow their
// data from the buffer. Both directions rely on the same rounding to 8 bytes, so a change to it
// must reach the writer and the length calculations alike.
uint64_t roundUp8(uint64_t n) {
    return AlignTo8Bytes(n);
}

void putLE(unsigned char *p, uint64_t v) {
    uint64ToBuffer(v, p);
}

uint64_t getLE(const unsigned char *p) {
    return bufferToUint64(p);
}

// Parses the buffer; limit bounds the bytes that may be read, or is 0 when
// the buffer is trusted.
int parse(const unsigned char *buffer, uint64_t limit, LinkedList_t **list) {
    *list = nullptr;
    // The header must fit before the subblock count at offset 16 can be read.
    if (limit != 0 && limit < STRUCT_ACL_HEADER_LEN)
        return 109;
    LinkedList_t *result = new_LinkedList(deleteSubblock, 0);
    if (result == nullptr)
        return 102;
    uint64_t count = getLE(buffer + 16);
    uint64_t offset = STRUCT_ACL_HEADER_LEN;
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned char *p = buffer + offset;
        // The subtraction cannot wrap: the test further down keeps each length within the
        // remaining bytes, so offset never passes limit.
        if (limit != 0 && limit - offset < STRUCT_ACL_SUBBLOCK_HEADER_LEN) {
            delete_LinkedList(result);
            return 109;
        }
        uint64_t length = getLE(p);
        uint64_t aclSize = getLE(p + 64);
        // The order of the tests matters, as aclSize must be known not to exceed length before it
        // is subtracted. With 100 bytes left, length 88 and aclSize 10 pass because 78 covers the
        // 72-byte header; aclSize 17 leaves 71 and gives 109. A passing length is therefore at
        // least 72, so each round moves forward.
        if (limit != 0 && (length > limit - offset || aclSize > length ||
                           length - aclSize < STRUCT_ACL_SUBBLOCK_HEADER_LEN)) {
            delete_LinkedList(result);
            return 109;
        }
        auto *sub =
            static_cast<structuredAclSubblock_t *>(VUD_MALLOC(sizeof(structuredAclSubblock_t)));
        if (sub == nullptr) {
            delete_LinkedList(result);
            return 102;
        }
        psStructAcl_BufferToStruct(p, sub);
        if (result->InsertAtBottom(result, sub) == nullptr) {
            // The item is not in the list yet, so deleting the list would not free it.
            VUD_FREE(sub);
            delete_LinkedList(result);
            return 102;
        }
        // Moves by the stored length, not by one worked out from aclSize, so extra filler after
        // the data is skipped.
        offset += length;
    }
    *list = result;
    return 0;
}

} // namespace

uint64_t AlignTo8Bytes(uint64_t n) {
    // Adding 7 and clearing the low three bits raises 13 to 16 and leaves 0 and 8 as they are.
    return (n + 7) & ~uint64_t(7);
}

void uint64ToBuffer(uint64_t value, unsigned char *out) {
    for (int i = 0; i < 8; ++i)
        out[i] = (unsigned char)(value >> (8 * i));
}

uint64_t bufferToUint64(const unsigned char *in) {
    uint64_t v = 0;
    // Starts at the most significant byte, which is stored last, and shifts it up as the lower
    // ones follow.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | in[i];
    return v;
}

uint64_t psStructAcl_SimpleLenght(uint64_t n) {
    return AlignTo8Bytes(n) + STRUCT_ACL_HEADER_LEN + STRUCT_ACL_SUBBLOCK_HEADER_LEN;
}

void psStructAcl_StructToBuffer(const structuredAclSubblock_t *sub, unsigned char *p) {
    // The length field counts the header and the filler, while AclSize keeps the exact data
    // length; 13 data bytes give a length of 88.
    uint64_t len = STRUCT_ACL_SUBBLOCK_HEADER_LEN + AlignTo8Bytes(sub->AclSize);
    uint64ToBuffer(len, p);
    uint64ToBuffer(sub->OsId, p + 8);
    uint64ToBuffer(sub->OsVersion, p + 16);
    uint64ToBuffer(sub->FSId, p + 24);
    // The reserved fields are written as 0 whatever the structure holds.
    uint64ToBuffer(0, p + 32);
    uint64ToBuffer(sub->AclType, p + 40);
    uint64ToBuffer(sub->AclKind, p + 48);
    uint64ToBuffer(0, p + 56);
    uint64ToBuffer(sub->AclSize, p + 64);
    // With no data the pointer is not used, so it may be null.
    if (sub->AclSize != 0)
        memcpy(p + STRUCT_ACL_SUBBLOCK_HEADER_LEN, sub->data, sub->AclSize);
    memset(p + STRUCT_ACL_SUBBLOCK_HEADER_LEN + sub->AclSize, 0,
           AlignTo8Bytes(sub->AclSize) - sub->AclSize);
}

// Copies only the fields. The length field is not kept, and bounds must have been checked by the
// caller, as parse does when it has a limit.
void psStructAcl_BufferToStruct(const unsigned char *p, structuredAclSubblock_t *sub) {
    sub->OsId = bufferToUint64(p + 8);
    sub->OsVersion = bufferToUint64(p + 16);
    sub->FSId = bufferToUint64(p + 24);
    sub->reserved1 = bufferToUint64(p + 32);
    sub->AclType = bufferToUint64(p + 40);
    sub->AclKind = bufferToUint64(p + 48);
    sub->reserved2 = bufferToUint64(p + 56);
    sub->AclSize = bufferToUint64(p + 64);
    sub->data = const_cast<unsigned char *>(p + STRUCT_ACL_SUBBLOCK_HEADER_LEN);
}

void deleteSubblock(void *subblock) {
    if (subblock != nullptr)
        VUD_FREE(subblock);
}

int psStructAcl_MultipleLenght(unsigned *sizes, unsigned count) {
    if (sizes == nullptr || count == 0)
        return 0;
    uint64_t total = 0;
    // Sizes 10, 0 and 8 give 24 + (72 + 16) + (72 + 8) = 192; the zero adds nothing, not even a
    // header.
    for (unsigned i = 0; i < count; ++i)
        if (sizes[i] != 0)
            total += STRUCT_ACL_SUBBLOCK_HEADER_LEN + roundUp8(sizes[i]);
    return total == 0 ? 0 : (int)(STRUCT_ACL_HEADER_LEN + total);
}

int psStructAcl_SubblockListToBuffer(LinkedList_t *list, void **buffer, unsigned *length) {
    *buffer = nullptr;
    uint64_t total = STRUCT_ACL_HEADER_LEN;
    uint64_t count = 0;
    if (list != nullptr) {
        for (llNode_t *n = list->GetNextItem(list, nullptr); n; n = list->GetNextItem(list, n)) {
            auto *sub = static_cast<structuredAclSubblock_t *>(list->GetData(list, n));
            // Unlike in psStructAcl_MultipleLenght, an item with no data still takes its 72-byte
            // header here and is counted.
            total += STRUCT_ACL_SUBBLOCK_HEADER_LEN + roundUp8(sub->AclSize);
            ++count;
        }
    }
    // The allocation and the returned length are 32 bits wide, so a larger total is refused before
    // it is narrowed.
    if (total > 0xFFFFFFFFu)
        return 102;
    auto *out = static_cast<unsigned char *>(VUD_CALLOC(1, (unsigned)total));
    if (out == nullptr)
        return 102;
    putLE(out, STRUCT_ACL_FORMAT);
    putLE(out + 8, total);
    putLE(out + 16, count);
    unsigned char *p = out + STRUCT_ACL_HEADER_LEN;
    if (list != nullptr) {
        for (llNode_t *n = list->GetNextItem(list, nullptr); n; n = list->GetNextItem(list, n)) {
            auto *sub = static_cast<structuredAclSubblock_t *>(list->GetData(list, n));
            psStructAcl_StructToBuffer(sub, p);
            // Must advance by the same amount that the first pass added, or the subblocks would
            // not fill the allocated length exactly.
            p += STRUCT_ACL_SUBBLOCK_HEADER_LEN + roundUp8(sub->AclSize);
        }
    }
    *buffer = out;
    if (length != nullptr)
        *length = (unsigned)total;
    return 0;
}

int psStructAcl_BufferToSubblockList(void *buffer, LinkedList_t **list) {
    return parse(static_cast<const unsigned char *>(buffer), 0, list);
}

int psStructAcl_BufferToSubblockList(void *buffer, unsigned size, LinkedList_t **list) {
    // A size of 0 would turn off the bounds tests in parse, so it is rejected here.
    if (size == 0) {
        *list = nullptr;
        return 109;
    }
    return parse(static_cast<const unsigned char *>(buffer), size, list);
}

int psStructAcl_SingleSubblockToBuffer(structuredAclSubblock_t *subblock, void **buffer,
                                       unsigned *length) {
    // No item destructor is given, because the subblock belongs to the caller and the list is only
    // a temporary wrapper.
    LinkedList_t *list = new_LinkedList(nullptr, 0);
    if (list == nullptr) {
        *buffer = nullptr;
        return 102;
    }
    int rc = list->InsertAtBottom(list, subblock)
                 ? psStructAcl_SubblockListToBuffer(list, buffer, length)
                 : 102;
    delete_LinkedList(list);
    return rc;
}
