// Answering the events of a session that is given up or taken over: one
// event by fixed rules, every undelivered event, every outstanding token.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulation/dmapi/dmapi.h"

// The mode word at the start of a mount or preunmount event's data, read
// only when the message (length bytes from msg) holds it; false otherwise.
bool dmiEventModeWord(const dm_eventmsg_t *msg, size_t length, uint32_t *mode);

// Session reuse mode: the client options exist, the program identity
// contains "vudrecalld" and HSMPROGRESSIVEDAEMONSTART is yes.
bool dmiSessionReuseMode();

// Answers the event msg (length bytes) with token by the clearing rules:
// MOUNT mode 8 don't care, other MOUNT ok in reuse mode else abort 13;
// PREUNMOUNT with mode bit 4 abort 13 else ok; any other type abort 13,
// or nothing when token is DM_INVALID_TOKEN.  0 when answered or nothing
// was due, -1 when the answer failed.
int dmiClearEvent(uint64_t sid, const dm_eventmsg_t *msg, size_t length, dm_token_t token);
// The same for a message whose length is that of its header and data.
int dmiClearEvent(uint64_t sid, const dm_eventmsg_t *msg, dm_token_t token);

// Fetches and answers the undelivered events one by one until none is
// left; count gets how many were cleared.  0, or -1 with errno.
int dmiClearUndeliveredEvents(uint64_t sid, unsigned &count);

// With undelivered 1 clears those first, then answers every outstanding
// token: in reuse mode by the clearing rules of its message, otherwise
// with abort 13.  count gets how many were cleared.  0, or -1 with errno.
int dmiClearAllEvents(uint64_t sid, int undelivered, unsigned &count);
