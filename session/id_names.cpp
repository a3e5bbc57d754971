// User and group names of ids.
#include "session/id_names.h"

#include "platform/user_names.h"

// Turns user and group ids into names, by a direct lookup or through a cache that remembers the
// answers. The cache keeps its most recently used node at the head of a circular list, so
// head->prev is the one to give up when the list is full. One mutex is held over search, system
// lookup, reordering and the copy to the caller, so a name cannot be freed by another lookup while
// it is copied. Deletion does not take the mutex, so all threads must have finished with the
// object by then.
int GetSingleIDName(uint32_t id, char *buffer, int32_t isGroup) {
    if (buffer == nullptr || isGroup < 0 || isGroup > 1)
        return 109;
    if (isGroup == 0)
        UidToName(id, buffer);
    else
        GidToName(id, buffer);
    return 0;
}

// ---- The name cache -----------------------------------------------------------

#include <cstring>

#include "foundation/guarded_memory.h"

namespace {

// The links of n itself stay stale until insertBefore sets them. The caller skips the head, so
// another node remains.
void unlinkNode(idNode_t *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
}

// Puts n in front of head (the list's last node is head->prev).
void insertBefore(idNode_t *head, idNode_t *n) {
    // The place before the head is the tail; n becomes the most recent only when the caller moves
    // *head to it.
    n->next = head;
    n->prev = head->prev;
    // Needs the old tail, so it must come before head->prev is overwritten.
    head->prev->next = n;
    head->prev = n;
}

int idObjGetName(idObject_t *object, uint32_t id, char *out, int kind) {
    if (object == nullptr || out == nullptr || kind < 0 || kind > 1)
        return 109;
    idObjectPriv_t *p = &object->priv;
    idNode_t **head = kind == 0 ? &p->userHead : &p->groupHead;
    uint32_t *count = kind == 0 ? &p->userCount : &p->groupCount;
    pkAcquireMutex(p->mutex);
    idNode_t *node = nullptr;
    if (*head != nullptr) {
        idNode_t *n = *head;
        do {
            if (n->id == id) {
                node = n;
                break;
            }
            n = n->next;
        } while (n != *head);
    }
    if (node != nullptr) {
        // With the list A B C, a hit on C gives C A B.
        if (node != *head) {
            unlinkNode(node);
            insertBefore(*head, node);
            *head = node;
        }
    } else {
        char name[PS_NAME_BUFFER_LEN];
        if (kind == 0)
            UidToName(id, name);
        else
            GidToName(id, name);
        // Copied before the list is touched, so running out of memory leaves the cache as it was.
        char *copy = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(strlen(name) + 1)));
        if (copy == nullptr) {
            pkReleaseMutex(p->mutex);
            return 102;
        }
        strcpy(copy, name);
        if (*head == nullptr) {
            node = static_cast<idNode_t *>(VUD_CALLOC(1, sizeof(idNode_t)));
            if (node == nullptr) {
                VUD_FREE(copy);
                pkReleaseMutex(p->mutex);
                return 102;
            }
            // A single node is its own neighbour, which keeps the search loop and head->prev
            // valid.
            node->next = node->prev = node;
            *count = 1;
        } else if (*count >= ID_CACHE_MAX) {
            // The least recently used node is refilled and becomes the head.
            node = (*head)->prev;
            // The tail already sits just before the head, so moving *head to it is enough and the
            // count stays at 128.
            VUD_FREE(node->name);
        } else {
            node = static_cast<idNode_t *>(VUD_CALLOC(1, sizeof(idNode_t)));
            if (node == nullptr) {
                VUD_FREE(copy);
                pkReleaseMutex(p->mutex);
                return 102;
            }
            insertBefore(*head, node);
            ++*count;
        }
        node->id = id;
        node->name = copy;
        *head = node;
    }
    strcpy(out, node->name);
    pkReleaseMutex(p->mutex);
    return 0;
}

void freeList(idNode_t *head) {
    if (head == nullptr)
        return;
    idNode_t *n = head;
    do {
        idNode_t *next = n->next;
        VUD_FREE(n->name);
        VUD_FREE(n);
        n = next;
    } while (n != head);
}

} // namespace

idObject_t *new_idObject() {
    auto *object = static_cast<idObject_t *>(VUD_CALLOC(1, sizeof(idObject_t)));
    if (object == nullptr)
        return nullptr;
    object->priv.mutex = pkCreateMutex();
    if (object->priv.mutex == nullptr) {
        VUD_FREE(object);
        return nullptr;
    }
    // The zeroed memory already stands for two empty lists.
    object->idObjGetName = idObjGetName;
    return object;
}

void delete_idObject(idObject_t *object) {
    if (object == nullptr)
        return;
    freeList(object->priv.userHead);
    freeList(object->priv.groupHead);
    pkDestroyMutex(object->priv.mutex);
    VUD_FREE(object);
}
