// The name of a user or group id, as the session layer shows it.
#pragma once

#include <cstdint>

// Writes the user name of id (isGroup 0) or the group name (isGroup 1) into
// buffer (PS_NAME_BUFFER_LEN bytes, platform/user_names.h), or the number
// when the id has no name.  0, or 109 for a null buffer or isGroup above 1.
int GetSingleIDName(uint32_t id, char *buffer, int32_t isGroup);
