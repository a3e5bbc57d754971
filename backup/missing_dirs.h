// Three decisions the transaction producer takes for each object before it
// queues it, which need the server or the options rather than the
// transaction: the parent directories of the object that the server lacks
// and that must be sent first (the sparse tree), the object's encryption
// and key, and whether it takes part in client-side deduplication.
//
// The sparse trees (one directory tree per file space) belong to one
// producer; they are made on first use and destroyed by SpTrDestroy, or on a
// memory or tree failure.  Everything here runs on the producer's thread;
// the session lock is taken only for each server query.
#pragma once

#include <cstdint>

#include "backup/txn_spec.h"

struct Sess_o;
struct backupSpec;
struct fileSpec_t;
struct Attrib;

// Kinds of tlSolveSparseTree.
constexpr uint8_t SPARSE_KIND_ARCHIVE = 10;
constexpr uint8_t SPARSE_KIND_BACKUP = 11;

// Encryption states of an item.
constexpr uint8_t ENCR_STATE_NONE = 0;
constexpr uint8_t ENCR_STATE_CLIENT_DES = 129;
constexpr uint8_t ENCR_STATE_CLIENT_AES = 130;
constexpr uint8_t ENCR_STATE_TRANSPARENT_DES = 193;
constexpr uint8_t ENCR_STATE_TRANSPARENT_AES = 194;

// Objects of at most this many bytes never take part in client-side
// deduplication (unless the test flag DEDUP_MINSIZE raises it).
constexpr uint64_t DEDUP_MIN_OBJECT_SIZE = 2048;

// Resolves the missing parent directories of spec (the request's when
// null) for kind 11 (backup) or 10 (archive): each is queued ahead of the
// object.  0 when nothing is missing or all are sent; 102 out of memory or
// a tree failure (the sparse trees are destroyed); 2 another kind; or the
// error of a server query or of queuing a directory.
int tlSolveSparseTree(txnProducerObject_t *producer, Sess_o *session, backupSpec *request,
                      uint8_t kind, const char *description, fileSpec_t *spec);
// Enters spec's directory (its path) into the tree of its file space: 0 or
// 102 (all sparse trees destroyed).
int tlAddToSparseTree(txnProducerObject_t *producer, fileSpec_t *spec, Attrib *attrib);
// The same for the directory path of spec's file space.
int tlAddPathToSparseTree(txnProducerObject_t *producer, fileSpec_t *spec, const char *path,
                          Attrib *attrib);
// Destroys the producer's sparse trees and their pool.
void SpTrDestroy(txnProducerObject_t *producer);
// The status callback (and its data) through which the decisions of the
// producer report (codes 68, 96 and 84): 0 or 102.
int tlSetDecisionCallback(txnProducerObject_t *producer, baStatusCallback_t callback,
                          void *data);
// Ends what the decisions hold for the producer (its sparse trees too).
void tlForgetDecisions(txnProducerObject_t *producer);
// The number of sparse trees the producer holds (for its owner's checks).
int tlSparseTreeCount(txnProducerObject_t *producer);

// The encryption of one object: the item's encryption state and key.  0 or
// the reason the object fails (996, 4582, 4581, 168, a key-ring code or the
// key prompt's answer).  A key ring it makes comes back through keyRing
// and is released (tlReleaseKeyRing) after the object is queued.
int FulfillKeyPasswordNeeds(Sess_o *session, void **keyRing, fileSpec_t *spec,
                            txnProducerObject_t *producer, TxnBlock *item, Attrib *attrib);
void tlReleaseKeyRing(void *keyRing);

// 1 when the object takes part in client-side deduplication, else 0; the
// object kind for IEOBJTYPE matching goes to objectKind.
int IsIncludedDistDedup(Sess_o *session, fileSpec_t *spec, int copyGroupDeduplicate,
                        uint64_t size, Attrib *attrib, uint8_t *objectKind);
// The object kind for IEOBJTYPE matching of a system-object type.
uint8_t tlIeObjectKind(uint32_t objectType);
