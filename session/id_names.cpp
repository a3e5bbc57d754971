// User and group names of ids.
#include "session/id_names.h"

#include "platform/user_names.h"

int GetSingleIDName(uint32_t id, char *buffer, int32_t isGroup) {
    if (buffer == nullptr || isGroup < 0 || isGroup > 1)
        return 109;
    if (isGroup == 0)
        UidToName(id, buffer);
    else
        GidToName(id, buffer);
    return 0;
}
