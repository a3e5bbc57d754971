// The connection of a thread's invisible reads: a refill of a read-ahead
// buffer is the handle check (procedure 1) and the read (procedure 12),
// sent together as two calls of program 300767 and answered in order.
// After a full refill the next pair can be sent at once, so that the daemon
// reads and sends the next 2 MiB while the caller uses the current ones;
// its replies wait in the socket until the refill that asks for exactly
// that piece.  The buffer part of the read's reply is received straight
// into the caller's buffer.
//
// The calls are the records of interfaces/vudrootd.x (the call header with
// no credentials, the argument records by their generated XDR routines,
// the replies as return_t) on a connection of its own, kept by the thread
// as the stubs' client is (a connection made before a fork is given up in
// the child).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hsm/rootd/rootd_protocol.h"

// What a pair asks for.
struct RootdReadKey {
    dm_sessid_t sid = 0;
    std::vector<uint8_t> handle; // at most VUDROOTD_HANDLE_MAX + 1 bytes (more is not sent)
    uint8_t token[ROOTD_TOKEN_BYTES] = {};
    uint64_t off = 0;
    uint64_t len = 0;
    bool operator==(const RootdReadKey &o) const;
};

enum RootdReadPipeResult {
    ROOTD_PIPE_OK = 0,
    ROOTD_PIPE_NO_CHECK = 1, // no reply to the handle check (no daemon, a broken connection)
    ROOTD_PIPE_NO_READ = 2,  // the check's reply came, the read's did not
};

// Sends the pair for key with caller tokens made for module.  Replies of
// another pair still outstanding are received and dropped first.  False when no connection
// could be made or the calls could not be sent or encoded.
bool rootdReadPipeSend(const RootdReadKey &key, const char *module);

// Whether the pair outstanding on the thread's connection is the one for key.
bool rootdReadPipeHas(const RootdReadKey &key);

// The replies of the pair for key, which must be outstanding (else it is
// sent first).  On ROOTD_PIPE_OK both replies are the caller's (release with
// freeResults); the read's buffer part was decoded into `into` when it held
// at most intoSize bytes (reply->buf.buf_t_val then names it and must be
// cleared before freeResults).  On ROOTD_PIPE_NO_READ the check's reply is
// the caller's, the read's is empty; on ROOTD_PIPE_NO_CHECK both are empty.
// A connection that served earlier pairs and is found closed before any
// reply arrives (a restarted daemon) is replaced and the pair sent again,
// once.  readAhead: when the read's reply tells a full piece (the count is
// the length asked for), the pair of the piece after it is sent before the
// bytes of this one are received, and stays outstanding.  errno is left as
// it was.
RootdReadPipeResult rootdReadPipeReceive(const RootdReadKey &key, const char *module,
                                         return_t *check, return_t *read, char *into,
                                         size_t intoSize, bool readAhead);

// Closes the thread's connection (outstanding replies are dropped).
void rootdReadPipeClose();
