// Moving a stored client encryption key into the current form.
#pragma once

struct Sess_o;

// Once per process: reads the session's stored encryption keys through a
// key-ring handle in migrate mode, so that a record kept in an older form is
// rewritten in the current one (and the keys join the key ring).  A handle
// that cannot be made is traced and the move is tried again by the next
// call; nothing is returned.
void migrateEncryptKey(Sess_o *session);
