// Retrieval of objects from the server into local files: one object
// (RestoreFile), the recall entry of the space-management layer
// (rpMigrRecallOneFile: a migrated file recalled whole or in part through
// DMAPI invisible writes), the check whether a backup comes back as a stub
// (StubRestChk), and the receive loop that every restore shares
// (ReceiveAndProcessVerbs), which hands each object's data verbs to the
// writing core (rest_write.h).
//
// Object verbs the loop reads (fields by offset from the verb's first byte):
//   BeginObjData          0x50     4 u32 versIdHi, 8 u32 versIdLo
//   EndObjData            0x51     4 u32 versIdHi, 8 u32 versIdLo, 12 u8 reason
//   BeginObjDataEnhanced  0x50100  12 u32 versIdHi, 16 u32 versIdLo, 20 nfVchar
//                                  clientEncrKey; variable area at 24
//   MigrBeginData         0x38     4 nfVchar extObjId; variable area at 8
//   MigrEndData           0x39     4 nfVchar extObjId, 8 u8 reason
//   EndFramedData         0x300    12 u8 reason, 13 u32 objIdHi, 17 u32 objIdLo
//   StreamMarker          0x400    12 u8 type
//   EndDataStream         0x700    15 nfVchar MD5Value; variable area at 19
//   DistDedupChunk        0x600    13 u16 data offset, 15 u32 chunk length,
//                                  19 nfVchar digest, 23 u8 compressed;
//                                  variable area at 30
//   EndTxn                0x13     4 u8 vote, 5 u8 reason
// A transparent key (clientEncrKey) is the 4-byte key-check marker
// 0x4B455931 followed by the key text, enciphered under the session key when
// the session has one in force.
#pragma once

#include <cstdint>

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct RestoreData_t;
struct RestEntry_t;
struct FIOHandle;
struct fileSpec_t;
struct Attrib;
struct s_midExtObjId;
struct mkMigFile;

constexpr uint32_t RP_TRANSPARENT_KEY_MARKER = 0x4B455931;
// An object-start verb names no entry of the list, or an object's end verb
// another version than its begin verb: the server broke the stream.
constexpr int RC_RP_PROTOCOL = 136;

// Start of the data inside a stored object for a partial recall: offset +
// 21 without ACL or extended attributes; with them the metadata blocks
// come first, and in the data-streams format (the session has server
// function 43 and the object was sent in sections) the data section's own
// headers: offset + ACL size + 51, or + ACL size + 30 in the old format,
// each extended-attribute block adding its size and a 9-byte header
// (sdbStoredDataStart).
uint64_t rpPartialStart(uint64_t offset, uint32_t aclSize, uint64_t xattrSize, int dataStreams);

int rpMigrRecallOneFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, s_midExtObjId *extObjId,
                        Attrib *attrib, int unused, mkMigFile *request);
// A partial recall (mode DMI_RECALL_PARTIAL) of an object stored compressed
// or encrypted is refused with 131 before anything is asked or written.
int RestoreFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, FIOHandle **handle,
                RestEntry_t *entry, fileSpec_t *dest, double *elapsed, int prompts,
                mkMigFile *request);
// A transparent key field of len bytes (the 4-byte key-check marker and the
// key text) into d->keyText, with d->transparentKey set: deciphered under
// the session key when the session has one in force, taken as it came over
// TLS, refused (4585) in the clear over a plain connection; 4580 when the
// marker is wrong or the text does not fit.
int rpTakeTransparentKey(RestorePrivObject_t *rObj, RestoreData_t *d, const uint8_t *field,
                         uint16_t len);
int StubRestChk(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data);
// entries: the restore list's entries (an array of pointers); *position is
// where matching starts and stays where the last object was found.
int ReceiveAndProcessVerbs(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data,
                           RestEntry_t **entries, uint32_t count, uint32_t *position);
