// The restore data-writing core: the data verbs of one object turned into a
// local file.  The destination is opened with the overwrite mode the replace
// policy gives, the user is asked (through the restore callback) when the
// file exists, is in use or denied or the disk is full; the data header at
// the start of the object's data sets up decryption and expansion; every
// block goes through the cipher and the expander into the file layer's
// block-stream writer (fioWrite), with the end-to-end digest when the object
// came as deduplicated chunks.
//
// All state of one object lives in RestoreData_t, which the receive loop
// (rest_retrieve.h) owns; one thread per restore object.
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "fileio/net_attrib.h"

struct RestorePrivObject_t;
struct RestoreSpec_t;
struct FIOHandle;
struct fileSpec_t;
struct Sess_o;
struct rCallBackData;
class Crypto;
class Digest;
struct keyRingObject;
struct RestoredDirList;

// Return codes of the writing core.
constexpr int RC_RW_ABORT = 101;
constexpr int RC_RW_NO_MEMORY = 102;
constexpr int RC_RW_ACCESS = 106;
constexpr int RC_RW_EXISTS = 108;
constexpr int RC_RW_DISK_FULL = 111;
constexpr int RC_RW_FINISHED = 121;
constexpr int RC_RW_NOT_DIR = 126;
constexpr int RC_RW_INTERNAL = 131;
constexpr int RC_RW_CONTINUE = 140;
constexpr int RC_RW_REPLACE = 141;
constexpr int RC_RW_NO_REPLACE = 142;
constexpr int RC_RW_RETRY = 143;
constexpr int RC_RW_SKIP = 144;
constexpr int RC_RW_BAD_HEADER = 150;
constexpr int RC_RW_USER_SKIP = 159;
constexpr int RC_RW_DISK_FULL_2 = 431;
constexpr int RC_RW_REPLACE_ALL = 904;
constexpr int RC_RW_SKIP_ALL = 905;
constexpr int RC_RW_IN_USE = 933;
constexpr int RC_RW_REBOOT_MSG = 956;
constexpr int RC_RW_KEY_CHECK = 4580;
constexpr int RC_RW_NO_KEY = 4581;
constexpr int RC_RW_SKIP_DATA = 4582;
constexpr int RC_RW_KEY_AFTER_WRITE = 4583;
constexpr int RC_RW_BAD_ENCR_TYPE = 4584;
// A transparent key came in the clear over a session that neither encrypts
// keys nor runs over TLS: it is not used.
constexpr int RC_RW_KEY_IN_CLEAR = 4585;
constexpr int RC_RW_DIGEST_MISMATCH = 6300;

// The parsed data header of an object.
struct rcDataHeader_t {
    uint8_t version;
    uint8_t compType;  // 0 not compressed, 3 not expanded here, others expanded
    uint8_t encrType;  // 0 not encrypted; bit 0x80: the checksum guards the key
    uint8_t build;
    uint8_t mod;
    uint32_t checksum;
    uint8_t clientDedup; // version 4 only
};

// Bytes of the header behind its marker, by version (2, 3, 4); 0 for others.
unsigned rcDataHeaderLen(uint8_t version);
// Reads a header whose marker and rcDataHeaderLen(in[1]) bytes are in[]:
// version 2 takes its checksum as stored (host order of the sender, read
// little-endian here), versions 3 and 4 big-endian.
void rcParseDataHeader(const uint8_t *in, rcDataHeader_t *out);
// Writes marker and header for a sender; returns the bytes written.
unsigned rcPutDataHeader(uint8_t *out, const rcDataHeader_t &h);

// The per-object receive and write state.
struct RestoreData_t {
    RestoreData_t();
    ~RestoreData_t();
    RestoreData_t(const RestoreData_t &) = delete;
    RestoreData_t &operator=(const RestoreData_t &) = delete;

    uint32_t verbCode;
    uint8_t *verb;
    uint32_t verbLen;
    uint32_t extHeader;
    uint32_t headerLen;
    uint32_t actSize;
    timeval recvTime, waitStart, txnStart, txnEnd;
    uint8_t hdrConsumed;
    uint8_t *dataPtr;
    uint32_t dataLen;
    uint32_t cmStatus;
    uint32_t writeState;
    uint32_t compressed;
    char fsNameBuf[1025];
    char hlName[1025];
    char llName[257];
    char aliasPath[1281];
    Attrib attrib;
    FIOHandle *handle;
    Attrib parentAttrib;
    fileSpec_t *parentSpec; // owned
    uint32_t parentKey;
    fileSpec_t *destSpec; // owned when destOwned
    uint32_t destOwned;
    uint32_t needInit;
    uint32_t writing;
    uint32_t nqrRestart;
    uint32_t skipped;
    double elapsed;
    char lastName[1281];
    uint32_t lastComplete; // how far the object named lastName came (nqr_restart.h)
    uint32_t prompts;
    uint32_t noQryRestore;
    uint32_t failed;
    uint32_t fsId;
    uint8_t *framedStart, *extStart, *shortStart;
    uint32_t finalFlush;
    uint32_t deltaAsk, deltaActive;
    void *deltaEntry;
    rcDataHeader_t *fdb; // owned
    uint8_t partialFdbLen;
    uint32_t partialFdb;
    uint8_t partialFdbBuf[16];
    char *scratch; // owned
    uint32_t transparentKey;
    char keyText[65];
    uint32_t dedupActive;
    Digest *chunkDigest;  // owned
    Digest *objectDigest; // owned
    uint8_t serverMD5[16];
    uint8_t chunkSHA[20];
    uint32_t chunkLen;
    uint8_t chunkSHAlocal[20];
    uint32_t chunkBytes;
    // The key check of encrypted data: not done yet (1), done (0).
    uint32_t keyCheckPending;
    // Bytes written into the expander's output buffer and not yet passed on.
    uint32_t inUseAnswered; // the in-use question was answered for this object
    uint32_t wroteData;     // a payload byte went to the file
    // The destination as it is opened: its name below a descriptor of its
    // directory, reached by a walk from the file space that follows no
    // symbolic link (owned; -1 and null when the file was opened by name).
    int openDirFd;
    fileSpec_t *openSpec;
    // The directory the last walk reached, kept open for the next object
    // in the same directory (the descriptor openDirFd lends; -1 when none):
    // walkKey names it (the file space, a zero byte, the path below it,
    // walkKeyLen bytes; owned).  A directory removed since is walked again.
    int walkDirFd;
    char *walkKey;
    uint32_t walkKeyLen;
    // The type code of the file system that holds walkDirFd, as the first
    // open below it found it (0xFFFF until then); a directory held open
    // never changes its file system, so later opens below it take it.
    uint32_t walkFsType;
    // No-query restore: the object just announced is a later name of a
    // hard-linked file whose first name came earlier in the stream
    // (aliasFound), and the destination of that first name (owned).
    uint32_t aliasFound;
    fileSpec_t *firstAliasSpec;
    // The target text of a symbolic link as its data verbs bring it (owned,
    // linkTargetSize + 1 bytes once the first data verb came).
    char *linkTarget;
    uint32_t linkTargetLen;
    uint32_t linkTargetSize;
    // Whether parentSpec came from the shared parent-attribute list.
    uint32_t parentShared;
    // The destination is the file a recall writes back into (a stub, with
    // its server copy): a recall that fails leaves it, never removes it.
    uint32_t recallTarget;
    // No-query restore: the directories restored in this pass, whose owner,
    // mode and times are set once everything below them is written (owned).
    RestoredDirList *restoredDirs;
};

// Closes the open destination (fioClose's result; 0 when none is open) and
// forgets the directory descriptor of its walk.
int rcCloseDestination(RestoreData_t *data);
// Removes the destination file (through the descriptor of its directory
// when it was opened that way).
void rcDeleteDestination(RestoreData_t *data);
// Closes and removes a file this object opened: a failed object leaves
// nothing behind.  A file the object never opened is not touched.
void rcDiscardPartial(RestoreData_t *data);
// Frees the destination file specification when the data owns it.
void rcFreeDestination(RestoreData_t *data);
// Forgets the hard-link alias and the symbolic-link target of the object.
void rcClearLinkState(RestoreData_t *data);

// Clears the data for a new object and prepares the callback record.
void rcSetupRestData(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data);

int rcOpenForRestore(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data,
                     Attrib *attrib, int flag);
int rcCloseFileHandle(RestorePrivObject_t *rObj, RestoreData_t *data);
int rcHandleAccessCallBack(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data);
int rcHandleInUseCallBack(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data);
int rcHandleFileExistsCallBack(RestorePrivObject_t *rObj, RestoreSpec_t *spec,
                               RestoreData_t *data);
int rcHandleDiskFullCallBack(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data,
                             int diskFullCode);
int rcHandleReopenCallBack(Sess_o *session, int reason, RestorePrivObject_t *rObj, char *text);
// Overwrite mode from the replace policy: 1 for YES (2), 2 for ALL (4), else
// 0; returns the policy.
int rcSetOverWrite(RestorePrivObject_t *rObj);
int rcCreateZeroLengthFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data);
// Reads the data header of the first data verb and prepares decryption
// (*crypto, owned by the caller) and expansion.
int rcInitDataTransformer(RestoreData_t *data, RestorePrivObject_t *rObj, Crypto **crypto,
                          keyRingObject *keyRing);
// Writes the payload of the current verb (and flushes with finalFlush).
int rcWriteFile(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data,
                Crypto *crypto, keyRingObject *keyRing);
int rcStubRest(RestorePrivObject_t *rObj, RestoreData_t *data);
int rcIsDirectoryNeeded(RestoreSpec_t *spec, fileSpec_t *src, fileSpec_t *dest, const char *hl,
                        const char *ll);
int rcBuildDcSubPath(char *buffer, const char *name, const char *suffix);
// Resets the previous directory's times when the object lies in another
// directory and takes the new one's (classic restore).
int rcSetupParentFileSpec(RestorePrivObject_t *rObj, RestoreSpec_t *spec, RestoreData_t *data);
// The same for the no-query restore through the restore object's shared
// parent-attribute list (under its mutex): each directory is kept once with
// a use count, its times put back when the last user leaves it.  With
// final 1 the previous directory is left and no new one entered.  Without
// a shared list the directory is kept in data alone, as for the classic
// restore.  0, 102, or 131 when the list is inconsistent.
int rcSetupParentFileSpecNoqry(RestoreData_t *data, RestorePrivObject_t *rObj, int final);
// No-query restore: the directory just restored (the destination, its
// attributes as stored) is kept; its owner, mode and times are set by
// rcFinishRestoredDirs.  0 or 102.
int rcDirectoryRestored(RestoreData_t *data);
// Sets owner, mode and times of the directories kept by rcDirectoryRestored,
// the deepest first, each reached by the descriptor walk and opened without
// following a link; the times are also those a directory of the shared
// parent-attribute list gets back when its last user leaves it.  A
// directory whose attributes cannot be set is traced.  The list is empty
// afterwards.
void rcFinishRestoredDirs(RestoreData_t *data, RestorePrivObject_t *rObj);
// The restore callback of the object; 140 when it has none.
int rcCallback(RestorePrivObject_t *rObj, int code, int rc, uint64_t value, double elapsed,
               int kind);
