// How the space-management daemons of one node reach each other: the
// 76-byte user message sent to a daemon's DMAPI session, the requests built
// on it (end the recall daemon, recover a session, notify the watch
// daemon), stopping the recall daemons of a node and stopping every
// space-management process of this node with their sessions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsm/dmapi/dmi_answer.h"

// User message types beside those of dmi_answer.h.
constexpr uint32_t XDSM_EVENT_USER_EXIT = 0;
constexpr uint32_t XDSM_EVENT_USER_REFRESH = 8;

// The user message, 76 bytes in host byte order: the type at 0 (4 bytes),
// the sender's session id at 4 (8), a NUL-terminated text at 12 (64).
constexpr size_t XDSM_USER_MESSAGE_SIZE = 76;
struct XdsmUserMessage {
    uint32_t type = 0;
    uint64_t senderSid = 0;
    char text[64] = {};
};
// Field by field; the text is cut to 63 characters and terminated.
void xdsmUserMessageWrite(const XdsmUserMessage &msg, uint8_t out[XDSM_USER_MESSAGE_SIZE]);
// false when fewer than 76 bytes are given; the text is always terminated.
bool xdsmUserMessageRead(const uint8_t *in, size_t len, XdsmUserMessage *msg);
// Builds the message and sends it asynchronously to target; 0 or -1 (errno).
int xdsmSendUserMessage(uint64_t target, uint32_t type, uint64_t sender, const char *text);

// Sends XDSM_EVENT_USER_EXIT ("VUDRECD_EXIT") from own to the recall
// daemon's session recall.  0; -1 for recall 0 (nothing sent) or a failed
// send (messages 9433, 9401).
int dmiKillRecalld(uint64_t ownSession, uint64_t recallSession);
// Asks this node's recall daemon to recover the session "rec<node>"; 0 or -1.
int dmiNotifyRecalld(int16_t node);
// Stops the recall daemons of node (the exit request to its session) and
// has this node's recall daemon recover that session.
void stopRecallDaemons(int16_t node);
// Sends the user message type ("Hallo World!") to this node's watch daemon;
// 0, or -1 when it has no session or the send fails (9433, 9402).
int dmiNotifyWatchd(uint32_t type);
// Answers the outstanding events of every session whose name begins with
// the first 8 characters of name, except own, and destroys them; 0, or -1
// when any step failed.
int dmiCleanupAllTokensAndSessions(uint64_t ownSession, const char *name);
// The process that is this node's daemon ("vudrecalld", "vudmonitord",
// "vudscoutd", "vudrootd", "vudwatchd"): the holder of the write lock of its
// pid file in "/etc/pelk/Tarnwell", taken only when it runs as root.  A
// process's name proves nothing (any user can name a process so), the lock
// of a file only root can write does.  -1 when no root process holds it,
// for another name, and for this process's own program (whose pid file it
// does not open: closing it would drop a lock of this process).
int daemonProcessOf(const char *daemon);
// Stops every space-management process of this node (the recall daemon by
// its exit request, then SIGTERM up to 10 rounds 5 s apart to each daemon
// found by its pid lock and to each other program found running as root)
// and closes their sessions.
void dmiMortalCombat();
// The session id in the first 8 bytes of the recall daemon's session file
// "/etc/pelk/Tarnwell/vudrecalld.sid", 0 when it is missing or short.
uint64_t dmiQueryRecalld();

// The pauses of this subsystem (seconds).  Null restores the real sleep.
using failoverSleepFn = void (*)(unsigned seconds);
void failoverSetSleep(failoverSleepFn fn);
void failoverSleep(unsigned seconds);
