// The ACL stream of an object in the structured ACL format (see
// fileio/struct_acl.h) and the immutability commit.  Objects on the cluster
// file system travel as one subblock holding that file system's attribute
// buffer; on restore, POSIX ACL subblocks of other clients are set through
// the POSIX ACL library.  Both libraries are opened at run time, once per
// process, so the client runs where either is missing.
#pragma once

#include <cstdint>
#include <string>

#include "fileio/struct_acl.h"

struct fileSpec_t;
struct Attrib;

constexpr uint64_t ACL_OSID_LINUX = 8; // OsId of this platform
constexpr uint64_t ACL_TYPE_VREX = 1;  // the cluster file system's attribute buffer
constexpr uint64_t ACL_TYPE_POSIX = 2; // a POSIX ACL in external form
constexpr uint64_t ACL_KIND_ACCESS = 0x8000;
constexpr uint64_t ACL_KIND_DEFAULT = 0x4000;

// Flags of the cluster file system's put call.
constexpr int VREX_FLAGS_COMMIT = 16;
constexpr int VREX_FLAGS_DEFER = 32;

// Load both libraries (first call only); 0.  The plain ACL stream of this
// platform has no content of its own.
int psACLOpen(fileSpec_t *spec, Attrib *attrib, short mode, unsigned long long *size, void **handle,
              void *file);
int psStructACLOpen(fileSpec_t *spec, Attrib *attrib, short mode, unsigned long long *size,
                    void **handle, void *file);
// 0.
int psStructACLClose(void *handle);
// The length of the object's ACL stream; the checksum is always 0.  0 for
// objects elsewhere than on the cluster file system; 109 for a null spec; 102
// when the full name cannot be built; 439 (message 1470) without the cluster
// file system's library; the translated error (message 1587) when its
// attribute buffer cannot be read.
int psStructACLGetAttrib(fileSpec_t *spec, Attrib *attrib, unsigned long long *length,
                         unsigned long long *checksum);
// Puts the whole ACL stream of the object (a fioStreamHandle_t) into buffer
// in one call; *moved gets its length.  110 for missing arguments; 102 when
// the buffer is too small or memory is short; the translated error (message
// 1587) when the attribute buffer cannot be read.
int psStructACLRead(void *handle, void *buffer, unsigned size, unsigned *moved);
// Sets the ACLs of a received stream (the whole of it) on the object.
// Subblocks for another platform or of an unknown type, and subblocks the
// file system does not support, are reported and passed over; the others
// are applied in order.  0 with *written = size; 110 for missing arguments;
// 109 or 102 when the buffer cannot be parsed; 144 when a library a subblock
// needs is missing; the translated error of a failed set.
int psStructACLWrite(void *handle, void *buffer, unsigned size, unsigned *written);
// Clears the cluster file system's attribute buffer of the open file
// descriptor (when that library is there); 0.
int psStructACLReset(const char *path, int descriptor);
// Writes the cached attribute buffer once more with the commit flag.  109
// for a null path or buffer; 0 without the library, or when the file system
// does not support the call; else 0 or the translated error.
int psCommitImmutability(const char *path, unsigned mode, void *attributes);

// Fills a subblock for the object of spec.
void makeAclStruct(fileSpec_t *spec, structuredAclSubblock_t *subblock, unsigned char *data,
                   int size, int aclType);
// 0 when the subblock is for this platform and of a known type, else -1.
int checkAclStruct(structuredAclSubblock_t *subblock);
// The two loads, made once per process: 0 when the library is there, -1
// when it is not.  The POSIX ACL library is "libacl.so", or "libacl.so.1"
// where only that name is installed; the cluster file system's is
// "libvrex.so".
int loadE2ACLFunctions();
int loadVrexFunctions();

// For tests: the libraries the next loads open instead of the usual names
// (null: the usual search); both bindings are forgotten, so the next call
// that needs a library loads it again.
void psAclSetLibrariesForTesting(const char *aclLibrary, const char *vrexLibrary);

// The file-system type of the objects of one directory listing.  The type
// that decides whether an object's cluster attribute buffer is read comes
// from the object's file space (its mount point's statfs, the mount table
// and the cluster configuration), never from the object itself, so every
// entry of one listing gets the same answer: a listing keeps it in a memo
// and looks it up once for each file space instead of once for each entry.
// A memo answers only while a PsFsTypeMemoUse of it is in force on the
// calling thread; outside one every call looks the type up as before.
struct PsFsTypeMemo {
    std::string fs; // the file space the type belongs to
    uint32_t type = 0;
    bool known = false;
};

// Puts memo in force on this thread for its lifetime (the one in force
// before comes back at its end).  A null memo puts none in force.
class PsFsTypeMemoUse {
public:
    explicit PsFsTypeMemoUse(PsFsTypeMemo *memo);
    ~PsFsTypeMemoUse();
    PsFsTypeMemoUse(const PsFsTypeMemoUse &) = delete;
    PsFsTypeMemoUse &operator=(const PsFsTypeMemoUse &) = delete;

private:
    PsFsTypeMemo *m_outer;
};

// The number of file-system type look-ups (statfs of the file space) the
// ACL stream has made in this process.
unsigned long psAclFsTypeLookups();
