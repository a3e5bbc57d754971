// The client side of the root daemon's DMAPI procedures: each rdm function
// stands for the dm_ call of the same name and performs it in the root
// daemon, one connection per call.  Results are those of the library call
// (0, or -1 with errno); a failure on the way (no daemon, a refused
// request, a reply of the wrong length or with a caller token that fails
// the check) is -1 with EACCES, or EIO for rdmReadInvis.  rdmHandleIsValid
// answers 0 for such a failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulation/dmapi/dmapi.h"

// The size of one refill of the read-ahead buffer.
constexpr uint64_t RDM_READ_AHEAD_SIZE = 2097152;

// The read-ahead buffer of one open file: invisible reads through the
// daemon fetch 2 MiB at a time and are served from here.
struct rdmReadAhead_t {
    unsigned char data[RDM_READ_AHEAD_SIZE];
    uint64_t filled = 0;    // valid bytes in data
    uint64_t delivered = 0; // index of the next byte not yet delivered
    uint64_t skew = 0;      // bytes of short reads not added to the caller's offset
};

// A refill: up to length bytes of the file from offset into buffer; the
// count, or -1 with errno.
typedef int64_t (*rdmRefill_t)(void *context, uint64_t offset, uint64_t length, void *buffer);

// The delivery rule of rdmReadInvis with its refill as a parameter (for
// tests): serves len bytes for the caller's offset off, refilling the
// buffer when it is used up.  The count delivered, or -1 with errno.
int64_t rdmReadAheadDeliver(rdmReadAhead_t *ra, dm_off_t off, dm_size_t len, void *bufp,
                            rdmRefill_t refill, void *context);

// The most tries of a session creation while the daemon's pool is full.
constexpr unsigned RDM_CREATE_SESSION_MAX_TRIES = 3000;

// A DMAPI token as the wire carries it: its 16 bytes, written into out.
void tokenEncode(const dm_token_t *tokenp, uint8_t out[16]);

extern "C" {

int rdmHandleIsValid(void *hanp, size_t hlen);
int rdmPathToHandle(const char *path, void **hanpp, size_t *hlenp);
int rdmPathToFshandle(const char *path, void **hanpp, size_t *hlenp);
void rdmHandleFree(void *hanp, size_t hlen);
int rdmHandleToIgen(void *hanp, size_t hlen, dm_igen_t *igenp);
// *version: a malloc'd copy of the daemon's DMAPI version string (free),
// null when the daemon sent none.
int rdmInitService(char **version);
int rdmCreateSession(dm_sessid_t oldsid, const char *sessinfop, dm_sessid_t *newsidp);
int rdmDestroySession(dm_sessid_t sid);
int rdmGetDmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                 dm_attrname_t *attrnamep, size_t buflen, void *bufp, size_t *rlenp);
int rdmGetFileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                   dm_stat_t *statp);
int rdmSetDmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                 dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp);
int64_t rdmReadInvis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                     dm_size_t len, void *bufp, rdmReadAhead_t *readAhead);
int rdmProbeHole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                 dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp);
int rdmCreateUserevent(dm_sessid_t sid, size_t msglen, void *msgdatap, dm_token_t *tokenp);
int rdmRequestRight(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned flags,
                    dm_right_t right);
int rdmSetRegion(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned nelem,
                 dm_region_t *regbufp, dm_boolean_t *exactflagp);
int rdmPunchHole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                 dm_size_t len);
int rdmSetFileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                   dm_fileattr_t *attrp);
int rdmReleaseRight(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token);
int rdmRespondEvent(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterror,
                    size_t buflen, void *respbufp);
int rdmRemoveDmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int setdtime,
                    dm_attrname_t *attrnamep);
int rdmGetEvents(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen, void *bufp,
                 size_t *rlenp);
int rdmGetAllTokens(dm_sessid_t sid, unsigned nelem, dm_token_t *tokenbufp, unsigned *nelemp);

} // extern "C"
