// Moving a stored client encryption key into the process's key ring.
#pragma once

struct Sess_o;

// Once per process: moves the client encryption key stored for the
// session's node into the current key ring.  Failures are traced, never
// returned.  So far there is no older key store on this platform, so the
// first call only records that the move has been done.
void migrateEncryptKey(Sess_o *session);
