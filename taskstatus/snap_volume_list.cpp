// Snapshot volume lists: append, concatenate, search, copy, merge, free.
#include "taskstatus/snap_volume_list.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"

// Builds, searches and releases singly linked lists of volume elements in which each element owns
// its texts. Copies start from a zeroed element, get their plain values from copyValues and their
// texts from dupIfSet, and can be handed to freeSnapList half filled because the missing texts are
// still null. CopySnapList gathers its copies in a separate list, tests each candidate with
// IsSnapNodeInList, and joins the result to the caller's list as its last step, so a failure on
// the way leaves that list untouched.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

bool isSet(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// Duplicates a set text into *out; false when the copy fails.
bool dupIfSet(const char *text, char **out) {
    *out = nullptr;
    // An unset text is a success with a null copy, so an empty string in the source becomes null
    // in the copy, and false means a failed duplication.
    if (!isSet(text))
        return true;
    *out = StrDup(text);
    return *out != nullptr;
}

// Clearing each pointer after its free lets the same element pass through here again without a
// double free. A text field added to the element needs an entry in this table, or its allocation
// leaks.
void freeTexts(zimSnapVolumeList_t *e) {
    char **texts[] = {&e->srcVolume,     &e->tgtVolume, &e->srcVolumeCopy, &e->tgtVolumeCopy,
                      &e->volumeInfo,    &e->auxName,   &e->extraName,     &e->vmpName};
    for (char **t : texts) {
        if (*t != nullptr) {
            VUD_FREE(*t);
            *t = nullptr;
        }
    }
}

zimSnapVolumeList_t *newElement() {
    return static_cast<zimSnapVolumeList_t *>(VUD_CALLOC(1, sizeof(zimSnapVolumeList_t)));
}

// Leaves out next, so the copy starts unlinked, and extraValue, which the callers copy themselves
// once extraName has been duplicated.
void copyValues(const zimSnapVolumeList_t *from, zimSnapVolumeList_t *to) {
    to->kind = from->kind;
    to->srcValue = from->srcValue;
    to->tgtValue = from->tgtValue;
    to->flags = from->flags;
    to->mode = from->mode;
    to->attrA = from->attrA;
    to->attrB = from->attrB;
}

// Two unset texts do not count as equal, so elements that both lack a target do not match on it.
bool sameText(const char *a, const char *b) {
    return isSet(a) && isSet(b) && strcmp(a, b) == 0;
}

} // namespace

zimSnapVolumeList_t *initSnapList(zimSnapVolumeList_t *element) {
    if (element != nullptr)
        memset(element, 0, sizeof *element);
    return element;
}

// The element is linked, not copied, and its own next is left as it is: it must be null for a
// single element, otherwise the chain behind it joins the list too.
int appendElementToSnapList(zimSnapVolumeList_t *element, zimSnapVolumeList_t **head) {
    TRACE(TR_ENTER, "Enter: function %s()\n", "appendSnapElementToList");
    if (*head == nullptr) {
        *head = element;
    } else {
        zimSnapVolumeList_t *last = *head;
        while (last->next != nullptr)
            last = last->next;
        last->next = element;
    }
    TRACE(TR_EXIT, "Exit: function %s()\n", "appendSnapElementToList");
    return 0;
}

zimSnapVolumeList_t *concatSnapList(zimSnapVolumeList_t *list1, zimSnapVolumeList_t *list2) {
    if (list1 == nullptr)
        return list2;
    zimSnapVolumeList_t *last = list1;
    while (last->next != nullptr)
        last = last->next;
    // The elements of list2 are now reachable through list1, so the two lists must not both be
    // freed afterwards.
    last->next = list2;
    return list1;
}

int IsSnapNodeInList(const zimSnapVolumeList_t *list, const zimSnapVolumeList_t *element,
                     int *conflict) {
    *conflict = 0;
    // The walk ends at the first element that shares either text, so the order matters when
    // several elements have the same source: with A to X ahead of A to Y, a search for A to Y
    // reports a conflict.
    for (const zimSnapVolumeList_t *e = list; e != nullptr; e = e->next) {
        bool src = sameText(e->srcVolume, element->srcVolume);
        bool tgt = sameText(e->tgtVolume, element->tgtVolume);
        if (src && tgt)
            return 1;
        if (src || tgt) {
            *conflict = 1;
            return 0;
        }
    }
    return 0;
}

void freeSnapList(zimSnapVolumeList_t *list, int freeElements) {
    while (list != nullptr) {
        // Has to be read before the element is freed. With freeElements 0 the elements stay
        // allocated and linked, and just their texts go.
        zimSnapVolumeList_t *next = list->next;
        freeTexts(list);
        if (freeElements)
            VUD_FREE(list);
        list = next;
    }
}

int copyOneSnapElement(const zimSnapVolumeList_t *element, zimSnapVolumeList_t **copy) {
    *copy = nullptr;
    if (element == nullptr)
        return 0;
    zimSnapVolumeList_t *c = newElement();
    if (c == nullptr) {
        TRACE(TR_GENERAL, "copyOneSnapElement(): No more memory\n");
        return 102;
    }
    copyValues(element, c);
    // The chain stops at the first failed duplication. The two Copy fields come from the fields of
    // the same name here, whereas CopySnapList fills them from srcVolume and tgtVolume.
    bool ok = dupIfSet(element->srcVolume, &c->srcVolume) &&
              dupIfSet(element->tgtVolume, &c->tgtVolume) &&
              dupIfSet(element->srcVolumeCopy, &c->srcVolumeCopy) &&
              dupIfSet(element->tgtVolumeCopy, &c->tgtVolumeCopy) &&
              dupIfSet(element->volumeInfo, &c->volumeInfo) &&
              dupIfSet(element->extraName, &c->extraName) &&
              dupIfSet(element->auxName, &c->auxName);
    if (!ok) {
        TRACE(TR_GENERAL, "copyOneSnapElement(): No more memory\n");
        freeSnapList(c, 1);
        return 102;
    }
    if (c->extraName != nullptr)
        c->extraValue = element->extraValue;
    *copy = c;
    return 0;
}

int CopySnapList(const zimSnapVolumeList_t *list, zimSnapVolumeList_t **dest, int merge) {
    TRACE(TR_ENTER, "Enter: function %s()\n", "CopySnapList");
    // An empty source returns before *dest is written, even without merge, so *dest keeps whatever
    // it held.
    if (list == nullptr)
        return 0;
    zimSnapVolumeList_t *fresh = nullptr;
    int added = 0;
    for (const zimSnapVolumeList_t *e = list; e != nullptr; e = e->next) {
        int conflict = 0;
        if (merge) {
            if (IsSnapNodeInList(*dest, e, &conflict)) {
                TRACE(TR_GENERAL,
                      "CopySnapList(): Node src=<%s>,tgt=<%s> already exists in the original list\n",
                      e->srcVolume != nullptr ? e->srcVolume : "",
                      e->tgtVolume != nullptr ? e->tgtVolume : "");
                continue;
            }
            if (conflict) {
                TRACE(TR_GENERAL, "CopySnapList():A node with same src=<%s> or tgt=<%s> already exist",
                      e->srcVolume != nullptr ? e->srcVolume : "",
                      e->tgtVolume != nullptr ? e->tgtVolume : "");
                freeSnapList(fresh, 1);
                return SNAPLIST_RC_CONFLICT;
            }
        }
        // The source list may repeat itself, so each element is also compared with the copies made
        // so far. Copying A to X, B to Y, B to Y adds two elements; if the third were B to Z, the
        // call would end with 6054.
        if (IsSnapNodeInList(fresh, e, &conflict)) {
            TRACE(TR_GENERAL, "CopySnapList(): Node src=<%s>,tgt=<%s> duplicate in the new list.\n",
                  e->srcVolume != nullptr ? e->srcVolume : "",
                  e->tgtVolume != nullptr ? e->tgtVolume : "");
            continue;
        }
        if (conflict) {
            TRACE(TR_GENERAL, "CopySnapList():A node with same src=<%s> or tgt=<%s> already exist",
                  e->srcVolume != nullptr ? e->srcVolume : "",
                  e->tgtVolume != nullptr ? e->tgtVolume : "");
            freeSnapList(fresh, 1);
            return SNAPLIST_RC_CONFLICT;
        }
        zimSnapVolumeList_t *c = newElement();
        if (c == nullptr) {
            TRACE(TR_GENERAL, "CopyVolumeList(): No more memory\n");
            freeSnapList(fresh, 1);
            return 102;
        }
        copyValues(e, c);
        bool ok = dupIfSet(e->srcVolume, &c->srcVolume) && dupIfSet(e->tgtVolume, &c->tgtVolume) &&
                  dupIfSet(e->volumeInfo, &c->volumeInfo) &&
                  dupIfSet(e->extraName, &c->extraName) && dupIfSet(e->auxName, &c->auxName) &&
                  dupIfSet(e->vmpName, &c->vmpName) &&
                  dupIfSet(e->srcVolume, &c->srcVolumeCopy) &&
                  dupIfSet(e->tgtVolume, &c->tgtVolumeCopy);
        if (!ok) {
            TRACE(TR_GENERAL, "CopyVolumeList(): No more memory\n");
            // The new element is not linked into fresh yet, so the two need separate frees.
            freeSnapList(c, 1);
            freeSnapList(fresh, 1);
            return 102;
        }
        if (c->extraName != nullptr)
            c->extraValue = e->extraValue;
        appendElementToSnapList(c, &fresh);
        added++;
    }
    TRACE(TR_GENERAL, "CopySnapList(): Number of nodes added <%d>\n", added);
    // When all elements were duplicates, fresh is null and the merge leaves *dest as it was.
    // Without merge the former *dest is overwritten, not freed, so releasing an older list is up
    // to the caller.
    if (merge)
        *dest = concatSnapList(*dest, fresh);
    else
        *dest = fresh;
    return 0;
}
