// Test hooks of the DMAPI layer, in the test-support library
// vud_dmapi_hooks: tests use them to choose the mode, to shape the layer's
// answers and to raise events without the kernel.  No program links them.
#ifndef TESTING_DMAPI_HOOKS_DMEMU_H
#define TESTING_DMAPI_HOOKS_DMEMU_H

#include "emulation/dmapi/dmapi.h"

#include <string>

// Where the calls go.
enum dmemu_mode_t {
    DMEMU_BROKER = 0,    // the node's broker (the default)
    DMEMU_INPROCESS = 1, // the state machine in this process, no kernel events
};

// Environment of a process linked with these hooks (ignored when it runs
// set-id): VUD_DMAPI_MODE ("inprocess" or "broker"), VUD_DMAPI_CONFIG (the
// layer's configuration file), VUD_DMAPI_SOCKET (the broker's socket, over
// the configuration) and VUD_DMAPI_BROKER (the broker program).  A program
// without them reads /etc/vuddmapi.conf only.
int dmemu_set_mode(dmemu_mode_t mode);
dmemu_mode_t dmemu_mode();

// Isolation: all volatile state gone, every store emptied, hooks cleared.
int dmemu_reset();
// Manages the file system mounted at mnt; store directory (empty: the
// mount's hidden directory), dt_blksize and punch granularity (0: the file
// system's).  The fsid comes back.
int dmemu_enable_fs(const char *mnt, const char *storeDir, unsigned blksize,
                    unsigned punchGranularity, dm_fsid_t *fsid);

// Configuration.
int dmemu_set_version(const char *text, int initErrno); // text NULL: init gives NULL
int dmemu_set_config(dm_fsid_t fsid, int item, dm_size_t value);
int dmemu_fail_config(dm_fsid_t fsid, int item);
int dmemu_set_poolid(void *hanp, size_t hlen, unsigned poolid);
int dmemu_set_rrwait_ms(int ms);
int dmemu_set_next_sid(dm_sessid_t sid);

// Failures injected into this process's calls: the call named fn (without
// the "dm_" prefix) fails with err, count times (-1: always), after the
// first afterN calls.  err 0 with dm_write_invis gives a short count with
// errno 0.  match_sid 0 matches any session.
int dmemu_fail(const char *fn, int err, int count, int afterN, dm_sessid_t matchSid);
void dmemu_clear_failures();

// Call log of this process: how many calls of fn, and the text of the last
// call's arguments.
unsigned dmemu_calls(const char *fn);
std::string dmemu_last_args(const char *fn);
void dmemu_clear_calls();

// Events without the kernel.
struct dmemu_answer_t {
    int raised;   // 0: no event (allowed at once), 1: an event was queued
    int denied;   // the access was refused without an event (no disposition)
    int err;      // errno of a refusal
    int answered; // the event was answered
    int response; // its response and reterror
    int reterror;
    unsigned long long id; // for dmemu_answer_of
};
int dmemu_access(void *hanp, size_t hlen, dm_eventtype_t event, dm_off_t off, dm_size_t len,
                 int wait, dmemu_answer_t *ans);
int dmemu_answer_of(unsigned long long id, int wait, dmemu_answer_t *ans);
int dmemu_mount(dm_fsid_t fsid, unsigned mode, int wait, dmemu_answer_t *ans);
int dmemu_preunmount(dm_fsid_t fsid, unsigned mode, int wait, dmemu_answer_t *ans);
int dmemu_unmount(dm_fsid_t fsid, unsigned mode);
int dmemu_nospace(dm_fsid_t fsid, int wait, dmemu_answer_t *ans);
int dmemu_destroy(void *hanp, size_t hlen);

// All volatile state dropped, as for the loss of the node.
int dmemu_crash();
// The state as JSON.
std::string dmemu_dump();
// The broker's pid (broker mode), 0 in-process.
int dmemu_broker_pid();
// Orderly stop of the broker: pending accesses denied with EIO first.
int dmemu_stop_broker();

#endif
