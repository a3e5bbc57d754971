// Restoring a file as a stub of its migrated copy.
#pragma once

#include <cstdint>

struct Sess_o;
struct Attrib;
struct s_midExtObjId;

// Recreates the file at path (already made empty with its attributes) as a
// stub of the migrated object extObjId of file space fsId.  0 or an error;
// this client does not make stubs from a restore yet and answers 906 (the
// restore then brings the data back instead).
int moStubRest(Sess_o *session, uint32_t fsId, const char *fsName, const char *path,
               Attrib *attrib, s_midExtObjId *extObjId, int flags);
