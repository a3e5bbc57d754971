// The name of a user or group id, as the session layer shows it.
#pragma once

#include <cstdint>

// Writes the user name of id (isGroup 0) or the group name (isGroup 1) into
// buffer (PS_NAME_BUFFER_LEN bytes, platform/user_names.h), or the number
// when the id has no name.  0, or 109 for a null buffer or isGroup above 1.
int GetSingleIDName(uint32_t id, char *buffer, int32_t isGroup);

#include "platform/threads.h"

// A cache of user and group names: one list per kind, circular and doubly
// linked, most recently used first, at most ID_CACHE_MAX nodes each.  Used by
// several threads at once; its mutex guards both lists.
constexpr unsigned ID_CACHE_MAX = 128;

struct idNode_t {
    idNode_t *next;
    idNode_t *prev;
    uint32_t id;
    char *name; // owned
};

struct idObjectPriv_t {
    MutexDesc *mutex;
    uint32_t userCount;
    idNode_t *userHead;
    uint32_t groupCount;
    idNode_t *groupHead;
};

struct idObject_t {
    // The name of id (kind 0 user, 1 group) into out (PS_NAME_BUFFER_LEN
    // bytes): the decimal id when the system has no name.  0, 109 for a null
    // output or another kind, 102 without memory.
    int (*idObjGetName)(idObject_t *object, uint32_t id, char *out, int kind);
    idObjectPriv_t priv;
};

// A new, empty cache, or null without memory.
idObject_t *new_idObject();
// Frees both lists, the mutex and the object; null is accepted.
void delete_idObject(idObject_t *object);
