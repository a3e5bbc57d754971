// The end of each object of a no-query restore stream (EndObjData,
// EndFramedData): the last flush, the end-to-end digest, the close that
// sets the attributes, the report; the hard links of files whose first
// name came earlier in the stream; and symbolic links, whose target text
// arrives as the object's data and which are made at its end.
//
// End verbs: EndObjData 0x51, 4/8 u32 versIdHi/Lo, 12 u8 abortReasonCode;
// EndFramedData 0x300, 23 u8 abortReasonCode.  Reasons: 0 success, 5 the
// object has no data, 40 the server skipped the object's data.
//
// Links are made below a descriptor of their directory that the no-follow
// walk of rest_links.h reached from the destination's file space, so no
// symbolic link planted on the way is followed; a hard link's source is
// reached the same way and must lie in the same file space.
#pragma once

#include <cstdint>

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct RestoreData_t;
class Crypto;
struct keyRingObject;

// The longest symbolic-link target taken from the server.
constexpr uint32_t NQR_LINK_TARGET_MAX = 4095;
// The target of a symbolic link is longer than announced, or cannot be made.
constexpr int NQR_RC_LINK_FAILED = 115;

// Finishes the object whose end verb is in data->verb: 0 or a return code
// for the receive loop (131 for a verb that is no end verb).  A failed
// object is never reported restored and its partly written file goes.
int ProcessEndObjDataVerb(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *data,
                          Crypto *crypto, keyRingObject *keyRing);
// One verb of a symbolic link: its header (the link path is cleared, a
// link of size 0 made at once), its data (the target text, never more than
// the size announced) or its end (the link made).  0 or a return code.
int HandleSymLink(RestorePrivObject_t *restObj, RestoreSpec_t *spec, RestoreData_t *data);
// Makes the link data->destSpec names with data->linkTarget: 0, 109 when
// an argument or the target is missing, 102 when the name cannot be built,
// or the mapped error of the link call (after one more try once the
// missing directories are made), with code 4 reported.
int createSymLink(RestorePrivObject_t *restObj, RestoreData_t *data);
