// The dm_ calls of the DMAPI on plain Linux: types, constants, records and
// functions.  Records that travel raw (over the root daemon's RPC, into
// files) keep the 32-bit layout: fixed-width fields, 4-byte packing, sizes
// pinned below.
#ifndef EMULATION_DMAPI_DMAPI_H
#define EMULATION_DMAPI_DMAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t dm_sessid_t;
typedef uint64_t dm_fsid_t;
typedef uint64_t dm_ino_t;
typedef uint32_t dm_igen_t;
typedef int64_t dm_off_t;
typedef uint64_t dm_size_t;
typedef int64_t dm_ssize_t;
typedef int32_t dm_boolean_t;
typedef uint32_t dm_sequence_t;
typedef uint32_t dm_eventset_t;

#define DM_FALSE 0
#define DM_TRUE 1
#define DM_NO_SESSION ((dm_sessid_t)0)

#pragma pack(push, 4)

typedef struct dm_scalar128 {
    uint64_t lo;
    uint64_t hi;
} dm_scalar128;
typedef dm_scalar128 dm_token_t;

typedef enum { DM_RIGHT_NULL = 0, DM_RIGHT_SHARED = 1, DM_RIGHT_EXCL = 2 } dm_right_t;
typedef enum {
    DM_RESP_INVALID = 0,
    DM_RESP_CONTINUE = 1,
    DM_RESP_ABORT = 2,
    DM_RESP_DONTCARE = 3
} dm_response_t;
typedef enum { DM_MSGTYPE_INVALID = 0, DM_MSGTYPE_SYNC = 1, DM_MSGTYPE_ASYNC = 2 } dm_msgtype_t;

typedef enum {
    DM_EVENT_INVALID = 0,
    DM_EVENT_CLOSE = 1,
    DM_EVENT_MOUNT = 2,
    DM_EVENT_PREUNMOUNT = 3,
    DM_EVENT_UNMOUNT = 4,
    DM_EVENT_NOSPACE = 5,
    DM_EVENT_DEBUT = 6,
    DM_EVENT_CREATE = 7,
    DM_EVENT_POSTCREATE = 8,
    DM_EVENT_REMOVE = 9,
    DM_EVENT_POSTREMOVE = 10,
    DM_EVENT_RENAME = 11,
    DM_EVENT_POSTRENAME = 12,
    DM_EVENT_SYMLINK = 13,
    DM_EVENT_POSTSYMLINK = 14,
    DM_EVENT_LINK = 15,
    DM_EVENT_POSTLINK = 16,
    DM_EVENT_READ = 17,
    DM_EVENT_WRITE = 18,
    DM_EVENT_TRUNCATE = 19,
    DM_EVENT_ATTRIBUTE = 20,
    DM_EVENT_CANCEL = 21,
    DM_EVENT_DESTROY = 22,
    DM_EVENT_USER = 23,
    DM_EVENT_MAX = 26
} dm_eventtype_t;

typedef enum {
    DM_CONFIG_INVALID = 0,
    DM_CONFIG_BULKALL = 1,
    DM_CONFIG_CREATE_BY_HANDLE = 2,
    DM_CONFIG_DTIME_OVERLOAD = 3,
    DM_CONFIG_LEGACY = 4,
    DM_CONFIG_LOCK_UPGRADE = 5,
    DM_CONFIG_MAX_ATTR_ON_DESTROY = 6,
    DM_CONFIG_MAX_ATTRIBUTE_SIZE = 7,
    DM_CONFIG_MAX_HANDLE_SIZE = 8,
    DM_CONFIG_MAX_MANAGED_REGIONS = 9,
    DM_CONFIG_MAX_MESSAGE_DATA = 10,
    DM_CONFIG_OBJ_REF = 11,
    DM_CONFIG_PENDING = 12,
    DM_CONFIG_PERS_ATTRIBUTES = 13,
    DM_CONFIG_PERS_EVENTS = 14,
    DM_CONFIG_PERS_INHERIT_ATTRIBS = 15,
    DM_CONFIG_PERS_MANAGED_REGIONS = 16,
    DM_CONFIG_PUNCH_HOLE = 17,
    DM_CONFIG_TOTAL_ATTRIBUTE_SPACE = 18,
    DM_CONFIG_WILL_RETRY = 19,
    DM_CONFIG_MAX = 20
} dm_config_t;

// Event sets: bit e-1 stands for event e.
#define DMEV_BIT(e) ((dm_eventset_t)1u << ((unsigned)(e)-1u))
#define DMEV_SET(e, set) ((set) |= DMEV_BIT(e))
#define DMEV_CLR(e, set) ((set) &= ~DMEV_BIT(e))
#define DMEV_ISSET(e, set) (((set)&DMEV_BIT(e)) != 0)
#define DMEV_ZERO(set) ((set) = 0)

#define DM_RR_WAIT 0x1
#define DM_WRITE_SYNC 0x1
#define DM_EV_WAIT 0x1

// File attribute masks.
#define DM_AT_ATIME 0x0001
#define DM_AT_CFLAG 0x0002
#define DM_AT_CTIME 0x0004
#define DM_AT_DTIME 0x0008
#define DM_AT_EMASK 0x0010
#define DM_AT_GID 0x0020
#define DM_AT_HANDLE 0x0040
#define DM_AT_MODE 0x0080
#define DM_AT_MTIME 0x0100
#define DM_AT_PATTR 0x0200
#define DM_AT_PMANR 0x0400
#define DM_AT_SIZE 0x0800
#define DM_AT_STAT 0x1000
#define DM_AT_UID 0x2000

// Managed region flags.
#define DM_REGION_NOEVENT 0x0
#define DM_REGION_READ 0x1
#define DM_REGION_WRITE 0x2
#define DM_REGION_TRUNCATE 0x4

// Extent types of dm_get_allocinfo.
#define DM_EXTENT_INVALID 0
#define DM_EXTENT_RES 1
#define DM_EXTENT_HOLE 2

#define DM_INVALID_HANP ((void *)-1)
#define DM_INVALID_HLEN 0
#define DM_GLOBAL_HANP ((void *)-3)
#define DM_GLOBAL_HLEN ((size_t)0)

// Every file and file-system handle of this layer is this long.
#define DM_HANDLE_SIZE 32
#define DM_ATTR_NAME_SIZE 8

typedef struct dm_attrname {
    uint8_t an_chars[DM_ATTR_NAME_SIZE];
} dm_attrname_t;

typedef struct dm_vardata {
    uint32_t vd_offset;
    uint32_t vd_length;
} dm_vardata_t;

typedef struct dm_eventmsg {
    uint32_t _link;
    uint32_t ev_type;
    dm_token_t ev_token;
    dm_sequence_t ev_sequence;
    dm_vardata_t ev_data;
} dm_eventmsg_t;

typedef struct dm_mount_event {
    uint32_t me_mode;
    dm_vardata_t me_handle1;
    dm_vardata_t me_handle2;
    dm_vardata_t me_name1;
    dm_vardata_t me_name2;
} dm_mount_event_t;

typedef struct dm_namesp_event {
    uint32_t ne_mode;
    dm_vardata_t ne_handle1;
    dm_vardata_t ne_handle2;
    dm_vardata_t ne_name1;
    dm_vardata_t ne_name2;
    int32_t ne_retcode;
} dm_namesp_event_t;

typedef struct dm_data_event {
    dm_vardata_t de_handle;
    dm_off_t de_offset;
    dm_size_t de_length;
} dm_data_event_t;

typedef struct dm_destroy_event {
    dm_vardata_t ds_handle;
    dm_attrname_t ds_attrname;
    dm_vardata_t ds_attrcopy;
} dm_destroy_event_t;

typedef struct dm_dispinfo {
    uint64_t _link;
    dm_vardata_t di_fshandle;
    dm_eventset_t di_eventset;
} dm_dispinfo_t;

typedef struct dm_stat {
    uint32_t _link;
    dm_vardata_t dt_handle;
    dm_vardata_t dt_compname;
    uint32_t dt_nevents;
    dm_eventset_t dt_emask;
    int32_t dt_pers;
    int32_t dt_pmanreg;
    int32_t dt_dtime;
    uint32_t dt_change;
    uint64_t dt_dev;
    dm_ino_t dt_ino;
    uint32_t dt_mode;
    uint32_t dt_nlink;
    uint32_t dt_uid;
    uint32_t dt_gid;
    uint64_t dt_rdev;
    dm_off_t dt_size;
    int32_t dt_atime;
    int32_t dt_mtime;
    int32_t dt_ctime;
    uint32_t dt_blksize;
    uint64_t dt_blocks;
    uint64_t dt_fsattr1;
    uint64_t dt_fsattr2;
    uint32_t dt_poolid;
} dm_stat_t;

typedef struct dm_fileattr {
    uint32_t fa_mode;
    uint32_t fa_uid;
    uint32_t fa_gid;
    int32_t fa_atime;
    int32_t fa_mtime;
    int32_t fa_ctime;
    int32_t fa_dtime;
    dm_off_t fa_size;
} dm_fileattr_t;

typedef struct dm_region {
    dm_off_t rg_offset;
    dm_size_t rg_size;
    uint32_t rg_flags;
    uint32_t rg_opaque;
} dm_region_t;

typedef struct dm_extent {
    uint32_t ex_type;
    uint32_t ex_pad;
    dm_off_t ex_offset;
    dm_size_t ex_length;
} dm_extent_t;

typedef struct dm_attrlist {
    uint32_t _link;
    dm_attrname_t al_name;
    dm_vardata_t al_data;
} dm_attrlist_t;

typedef struct dm_attrloc {
    uint64_t al_value;
} dm_attrloc_t;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(dm_token_t) == 16, "token");
static_assert(sizeof(dm_right_t) == 4 && sizeof(dm_response_t) == 4, "enums");
static_assert(sizeof(dm_attrname_t) == 8, "attribute name");
static_assert(sizeof(dm_vardata_t) == 8, "vardata");
static_assert(sizeof(dm_eventmsg_t) == 36, "event message");
static_assert(sizeof(dm_mount_event_t) == 36, "mount event");
static_assert(sizeof(dm_namesp_event_t) == 40, "name-space event");
static_assert(sizeof(dm_data_event_t) == 24, "data event");
static_assert(sizeof(dm_destroy_event_t) == 24, "destroy event");
static_assert(sizeof(dm_dispinfo_t) == 20, "disposition record");
static_assert(sizeof(dm_stat_t) == 136, "dm_stat");
static_assert(sizeof(dm_fileattr_t) == 36, "dm_fileattr");
static_assert(sizeof(dm_region_t) == 24, "dm_region");
#endif

extern const dm_token_t DM_NO_TOKEN;
extern const dm_token_t DM_INVALID_TOKEN;

// Variable-length fields, resolved relative to the record that holds them.
#define DM_GET_LEN(base, field) ((size_t)((base)->field.vd_length))
#define DM_GET_VALUE(base, field, type)                                                            \
    ((type)((base)->field.vd_offset == 0                                                           \
                ? DM_INVALID_HANP                                                                  \
                : (base)->field.vd_offset == 1                                                     \
                      ? DM_GLOBAL_HANP                                                             \
                      : (base)->field.vd_length == 0                                               \
                            ? (void *)0                                                            \
                            : (void *)((char *)(base) + (base)->field.vd_offset)))
#define DM_STEP_TO_NEXT(p, type)                                                                   \
    ((type)((p)->_link ? (void *)((char *)(p) + (uint32_t)(p)->_link) : (void *)0))

// Service and sessions.
int dm_init_service(char **versionstrpp);
int dm_create_session(dm_sessid_t oldsid, char *sessinfop, dm_sessid_t *newsidp);
int dm_destroy_session(dm_sessid_t sid);
int dm_getall_sessions(unsigned nelem, dm_sessid_t *sidbufp, unsigned *nelemp);
int dm_query_session(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp);

// Events, tokens, messages.
int dm_get_events(dm_sessid_t sid, unsigned maxmsgs, unsigned flags, size_t buflen, void *bufp,
                  size_t *rlenp);
int dm_respond_event(dm_sessid_t sid, dm_token_t token, dm_response_t response, int reterror,
                     size_t buflen, void *respbufp);
int dm_getall_tokens(dm_sessid_t sid, unsigned nelem, dm_token_t *tokenbufp, unsigned *nelemp);
int dm_find_eventmsg(dm_sessid_t sid, dm_token_t token, size_t buflen, void *bufp,
                     size_t *rlenp);
int dm_create_userevent(dm_sessid_t sid, size_t msglen, void *msgdatap, dm_token_t *tokenp);
int dm_send_msg(dm_sessid_t targetsid, dm_msgtype_t msgtype, size_t buflen, void *bufp);

// Dispositions, event lists, configuration.
int dm_set_disp(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                dm_eventset_t *eventsetp, unsigned maxevent);
int dm_getall_disp(dm_sessid_t sid, size_t buflen, void *bufp, size_t *rlenp);
int dm_set_eventlist(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                     dm_eventset_t *eventsetp, unsigned maxevent);
int dm_get_eventlist(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned nelem,
                     dm_eventset_t *eventsetp, unsigned *nelemp);
int dm_set_return_on_destroy(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                             dm_attrname_t *attrnamep, dm_boolean_t enable);
int dm_get_config_events(void *hanp, size_t hlen, unsigned nelem, dm_eventset_t *eventsetp,
                         unsigned *nelemp);
int dm_get_config(void *hanp, size_t hlen, dm_config_t flagname, dm_size_t *retvalp);

// Handles.
int dm_path_to_handle(char *path, void **hanpp, size_t *hlenp);
int dm_path_to_fshandle(char *path, void **hanpp, size_t *hlenp);
int dm_fd_to_handle(int fd, void **hanpp, size_t *hlenp);
int dm_handle_to_fshandle(void *hanp, size_t hlen, void **fshanpp, size_t *fshlenp);
int dm_make_handle(dm_fsid_t *fsidp, dm_ino_t *inop, dm_igen_t *igenp, void **hanpp,
                   size_t *hlenp);
int dm_make_fshandle(dm_fsid_t *fsidp, void **hanpp, size_t *hlenp);
int dm_handle_cmp(void *hanp1, size_t hlen1, void *hanp2, size_t hlen2);
int dm_handle_to_fsid(void *hanp, size_t hlen, dm_fsid_t *fsidp);
int dm_handle_to_igen(void *hanp, size_t hlen, dm_igen_t *igenp);
int dm_handle_to_ino(void *hanp, size_t hlen, dm_ino_t *inop);
dm_boolean_t dm_handle_is_valid(void *hanp, size_t hlen);
int dm_handle_to_path(void *dirhanp, size_t dirhlen, void *targhanp, size_t targhlen,
                      size_t buflen, char *pathbufp, size_t *rlenp);
void dm_handle_free(void *hanp, size_t hlen);

// Attributes, data, rights, regions.
int dm_set_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                  dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp);
int dm_get_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                  dm_attrname_t *attrnamep, size_t buflen, void *bufp, size_t *rlenp);
int dm_remove_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int setdtime,
                     dm_attrname_t *attrnamep);
int dm_getall_dmattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, size_t buflen,
                     void *bufp, size_t *rlenp);
int dm_get_fileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                    dm_stat_t *statp);
int dm_set_fileattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                    dm_fileattr_t *attrp);
dm_ssize_t dm_read_invis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                         dm_size_t len, void *bufp);
dm_ssize_t dm_write_invis(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, int flags,
                          dm_off_t off, dm_size_t len, void *bufp);
// This library's own: the descriptor an invisible read of the file goes
// through, after the check dm_read_invis makes (session, token, handle),
// for a caller that passes the bytes on without copying them through a
// buffer of its own (sendfile to a socket).  It raises no events and is
// open for reading and writing: the caller's to close, never to be given
// to another process.  -1 with errno.
int vud_read_invis_fd(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token);
int dm_sync_by_handle(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token);
int dm_probe_hole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                  dm_size_t len, dm_off_t *roffp, dm_size_t *rlenp);
int dm_punch_hole(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                  dm_size_t len);
int dm_get_allocinfo(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t *offp,
                     unsigned nelem, dm_extent_t *extentp, unsigned *nelemp);
int dm_request_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned flags,
                     dm_right_t right);
int dm_release_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token);
int dm_query_right(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                   dm_right_t *rightp);
int dm_set_region(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned nelem,
                  dm_region_t *regbufp, dm_boolean_t *exactflagp);
int dm_get_region(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned nelem,
                  dm_region_t *regbufp, unsigned *nelemp);

// This layer's own: the stub step of a migration in one call, under the
// token's right.  In order: the attribute rmname removed when rmname is not
// null (its absence is no failure), the attribute name set to buflen bytes
// of bufp, the file's managed regions replaced by nelem regions of regbufp,
// all of it made durable, and [off, off + len) punched (len 0: to the end of
// the file), as dm_remove_dmattr, dm_set_dmattr, dm_set_region and
// dm_punch_hole would one after the other, with one sync of the store
// before the punch where the separate calls take two.  It stops at the
// first step that fails, leaving the steps before it done: 0, or -1 with
// errno and *failedp (when not null) the number of the step that failed:
// 0 the removal, 1 the set, 2 the regions, 3 the punch.
int dm_make_stub(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                 dm_attrname_t *rmname, dm_attrname_t *name, size_t buflen, void *bufp,
                 unsigned nelem, dm_region_t *regbufp, dm_off_t off, dm_size_t len,
                 int *failedp);

// This layer's own: dm_set_dmattr under token and then the token's event
// answered with DM_RESP_CONTINUE (as dm_respond_event) in one call.  0, or
// -1 with errno and *failedp (when not null) 0 when the set failed (the
// event is not answered), 1 when the set is done and the answer failed.
int dm_set_dmattr_respond(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                          dm_attrname_t *attrnamep, int setdtime, size_t buflen, void *bufp,
                          int *failedp);

// This layer's own: dm_make_stub and, once the punch is done, the token's
// event answered with DM_RESP_CONTINUE (which ends the token and its
// rights, as dm_respond_event) in the same call.  *failedp 4: the stub step
// is done and the answer failed.
int dm_make_stub_respond(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                         dm_attrname_t *rmname, dm_attrname_t *name, size_t buflen, void *bufp,
                         unsigned nelem, dm_region_t *regbufp, dm_off_t off, dm_size_t len,
                         int *failedp);

// This layer's own: the stub step of dm_make_stub split in two, for a
// caller that makes many stubs with one sync of the store.  The first
// half: rmname removed (when not null), name set, the regions replaced,
// nothing synced and nothing punched; 0, or -1 with errno and *failedp
// 0, 1 or 2 as dm_make_stub's.
int dm_make_stub_records(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                         dm_attrname_t *rmname, dm_attrname_t *name, size_t buflen, void *bufp,
                         unsigned nelem, dm_region_t *regbufp, int *failedp);
// The second half, for a file whose regions are set: the store made
// durable (every record set before it, of any file), then [off, off +
// len) punched, and with respond the token's event answered as
// dm_make_stub_respond does.  -1 with errno and *failedp 2 (EINVAL: the
// file has no managed region, nothing is punched), 3 the punch, 4 the
// answer (the stub is made).
int dm_make_stub_punch(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, dm_off_t off,
                       dm_size_t len, int respond, int *failedp);

// This layer's own: the first half (dm_make_stub_records) of nelem files
// (at most 64), each under its own token, in one call: one request where a
// transaction's files take one each.  files[i] names the file and its
// records as dm_make_stub_records's arguments do; its result goes to
// sr_err (0: its record and regions set, else the errno its own call would
// fail with) and, when it failed, the step to sr_failed (0, 1 or 2).  The
// files are served in order, each as its own call.  0 when the call was
// served, -1 with errno when it failed as a whole (no file served).
typedef struct {
    void *sr_hanp;
    size_t sr_hlen;
    dm_token_t sr_token;
    dm_attrname_t *sr_rmname; // may be null: nothing removed
    dm_attrname_t *sr_name;
    size_t sr_buflen;
    void *sr_bufp;
    unsigned sr_nelem;
    dm_region_t *sr_regbufp;
    int sr_err;
    int sr_failed;
} vud_stub_records_t;
int dm_make_stub_records_many(dm_sessid_t sid, unsigned nelem, vud_stub_records_t *files);

// This layer's own: the second half (dm_make_stub_punch) of nelem files
// (at most 64), each under its own token, in one call.  files[i] names the
// file and its punch as dm_make_stub_punch's arguments do; its result goes
// to sp_err (0: punched, and with sp_respond its event answered; else the
// errno its own call would fail with) and, when it failed, the step to
// sp_failed (2, 3 or 4 as dm_make_stub_punch's *failedp).  The files are
// served in order, each as its own call: the first punch makes the store
// durable, every record set before it of any file.  With sp_check (VUD_SP_*
// bits) the file's status is asked right before its punch, under its
// token: a file whose mtime (seconds, with VUD_SP_NSEC the nanoseconds
// too; with VUD_SP_CTIME its ctime too) or size is no longer sp_mtime...
// sp_size is not punched (sp_err ECONNABORTED, sp_failed 3).  0 when the
// call was served, -1 with errno when it failed as a whole (no file
// served).
#define VUD_SP_CHECK 0x1
#define VUD_SP_NSEC 0x2
#define VUD_SP_CTIME 0x4
typedef struct {
    void *sp_hanp;
    size_t sp_hlen;
    dm_token_t sp_token;
    dm_off_t sp_off;
    dm_size_t sp_len;
    int sp_respond;
    int sp_check;
    int64_t sp_mtime;
    uint32_t sp_mtimensec;
    int64_t sp_ctime;
    uint32_t sp_ctimensec;
    int64_t sp_size;
    int sp_err;
    int sp_failed;
} vud_stub_punch_t;
int dm_make_stub_punch_many(dm_sessid_t sid, unsigned nelem, vud_stub_punch_t *files);

// This layer's own: dm_create_userevent and, under the new token,
// dm_request_right(DM_RR_WAIT, right) of the object hanp in one call.  0
// when the token is made, with *righterrp 0 when the right is held, else
// the errno its request failed with (the token stays, as after the two
// calls); -1 with errno when no token is made.
int dm_create_userevent_right(dm_sessid_t sid, size_t msglen, void *msgdatap, void *hanp,
                              size_t hlen, dm_right_t right, dm_token_t *tokenp,
                              int *righterrp);

// What dm_create_userevent_reads reads under the new token once its right
// is held: ur_what names the reads (VUD_UR_*); each read's errno goes to
// its ur_*err (0: done; ECANCELED: not made, as when the right is not
// held), its result beside it, as the call of its own would give it.
#define VUD_UR_ATTRS 0x1u // dm_getall_dmattr into ur_attrbuf (ur_attrrlen, also with E2BIG)
#define VUD_UR_STAT 0x2u  // dm_get_fileattr(ur_statmask) into ur_stat, and ur_statnsec
#define VUD_UR_PROBE 0x4u // dm_probe_hole(ur_probeoff, ur_probelen): ur_roff, ur_rlen
#define VUD_UR_QUIET 0x8u // dm_read_invis's check without a token, kept for the reads after (ur_quieterr)
typedef struct {
    unsigned ur_what;
    size_t ur_attrbuflen;
    void *ur_attrbuf;
    size_t ur_attrrlen;
    int ur_attrerr;
    unsigned ur_statmask;
    dm_stat_t ur_stat;
    // The nanoseconds of ur_stat's dt_mtime and dt_ctime, from the same
    // status of the file (dm_stat_t holds whole seconds only).
    struct {
        uint32_t un_mtime;
        uint32_t un_ctime;
    } ur_statnsec;
    int ur_staterr;
    dm_off_t ur_probeoff;
    dm_size_t ur_probelen;
    dm_off_t ur_roff;
    dm_size_t ur_rlen;
    int ur_probeerr;
    int ur_quieterr;
} vud_userevent_reads_t;

// This layer's own: dm_getall_dmattr of nelem files (hanps[i], hlens[i];
// at most 64) under one token in one call, each into its own buflen bytes
// of bufs (file i at i * buflen; buflen at most 8192), with its size in
// rlens[i] and its errno in errs[i] (0; E2BIG with the size; or the errno
// its own call would fail with).  0 when the call was served, -1 with errno
// when it failed as a whole.
int dm_getall_dmattr_many(dm_sessid_t sid, unsigned nelem, void *const *hanps,
                          const size_t *hlens, dm_token_t token, size_t buflen, void *bufs,
                          size_t *rlens, int *errs);

// This layer's own: the descriptor this process keeps for the invisible
// I/O of the file goes now rather than after its idle time (a caller done
// with the file's invisible reads: a descriptor kept open holds off the
// broker's read lease of a premigrated file, and a removed file's space).
void vud_invis_done(void *hanp, size_t hlen);

// This layer's own: dm_create_userevent_right and then, while the right
// is held, the reads *readsp names, all in one call (a migration's step
// learns what it decides by under the right it took, in one request).
// Returns as dm_create_userevent_right does; the reads are made only when
// *righterrp is 0.
int dm_create_userevent_reads(dm_sessid_t sid, size_t msglen, void *msgdatap, void *hanp,
                              size_t hlen, dm_right_t right, dm_token_t *tokenp,
                              int *righterrp, vud_userevent_reads_t *readsp);

// The descriptor of a file's invisible reads that a call of several files
// handed over (qf_fd, -1: none; the caller's to close, or to give to
// vud_quiet_keep), with the check the broker made of it.
typedef struct {
    int qf_fd;
    uint64_t qf_instance;
    uint64_t qf_generation;
    uint64_t qf_tokenless;
} vud_quiet_t;

// This layer's own: dm_create_userevent_reads of nelem files (at most 64),
// each its own event, token and right, in one call.  files[i] names the
// event's message, the object and the right as that call's arguments do,
// and in ue_reads (null: the right alone) the reads.  Each file's result:
// ue_err 0 when its token is made (ue_token), with ue_righterr and its
// reads as dm_create_userevent_reads gives them; else ue_err the errno its
// own call would fail with, no token made.  A file whose reads ask for the
// quiet check (VUD_UR_QUIET) gets it with its descriptor in ue_quiet when
// ur_quieterr is 0 (every file's ue_quiet.qf_fd is set, -1 where none came:
// the call keeps none of them).  The files are served in order, each as
// its own call.  0 when the call was served, -1 with errno when it failed
// as a whole (no file served, no descriptor handed over).
typedef struct {
    size_t ue_msglen;
    void *ue_msgdatap;
    void *ue_hanp;
    size_t ue_hlen;
    dm_right_t ue_right;
    vud_userevent_reads_t *ue_reads;
    dm_token_t ue_token;
    int ue_righterr;
    int ue_err;
    vud_quiet_t ue_quiet;
} vud_userevent_many_t;
int dm_create_userevent_reads_many(dm_sessid_t sid, unsigned nelem,
                                   vud_userevent_many_t *files);

// This layer's own: the descriptor q holds (from a call of several files)
// becomes the one this process keeps for the invisible reads of hanp
// without a token, with its check, as dm_create_userevent_reads's quiet
// check keeps its own: the reads after use it while the check holds.
// q->qf_fd is -1 after (kept or, where it cannot be, closed).  0, or -1
// with errno (EBADF: q holds none; EINVAL: no valid handle).
int vud_quiet_keep(dm_sessid_t sid, void *hanp, size_t hlen, vud_quiet_t *q);
// This layer's own: closes the descriptor q holds, if any (q->qf_fd -1
// after).
void vud_quiet_close(vud_quiet_t *q);

// This layer's own: dm_set_dmattr_respond of nelem files (at most 64),
// each under its own token, in one call.  files[i] names the file, its
// token, the attribute and its value as that call's arguments do (with
// setdtime 0); its result goes to sa_err (0: the attribute set and the
// event answered, else the errno its own call would fail with) and, when
// it failed, the step to sa_failed (0: the set failed, the event is not
// answered; 1: the set is done and the answer failed).  The files are
// served in order, each as its own call.  0 when the call was served, -1
// with errno when it failed as a whole (no file served).
typedef struct {
    void *sa_hanp;
    size_t sa_hlen;
    dm_token_t sa_token;
    dm_attrname_t *sa_name;
    size_t sa_buflen;
    void *sa_bufp;
    int sa_err;
    int sa_failed;
} vud_set_respond_t;
int dm_set_dmattr_respond_many(dm_sessid_t sid, unsigned nelem, vud_set_respond_t *files);

// Calls nobody here makes; they answer ENOSYS.
int dm_get_dirattrs(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                    dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp);
int dm_init_attrloc(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token,
                    dm_attrloc_t *locp);
int dm_get_mountinfo(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, size_t buflen,
                     void *bufp, size_t *rlenp);
int dm_get_bulkattr(dm_sessid_t sid, void *hanp, size_t hlen, dm_token_t token, unsigned mask,
                    dm_attrloc_t *locp, size_t buflen, void *bufp, size_t *rlenp);

#ifdef __cplusplus
}
#endif

#endif
