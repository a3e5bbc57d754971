// Snapshot volume lists: the volumes a snapshot-based backup wants to
// snapshot, and the snapshots it got, as a singly linked list of elements
// that travels between the backup code and the snapshot plug-in.  Every text
// of an element is an allocation of its own (guarded allocator), owned by
// the element.
#pragma once

#include <cstdint>

struct zimSnapVolumeList_t {
    uint16_t kind; // 1 for a volume the backup prepared
    zimSnapVolumeList_t *next;
    char *srcVolume;
    char *srcVolumeCopy;
    char *volumeInfo;
    uint64_t srcValue;
    char *tgtVolume;
    char *tgtVolumeCopy;
    uint64_t tgtValue;
    uint32_t flags;
    uint16_t mode;
    char *extraName; // extraValue belongs to it
    char *auxName;
    char *vmpName; // when set, volumes are matched by it instead of srcVolume
    uint16_t attrA;
    uint16_t attrB;
    uint64_t extraValue;
};

// A merge or copy would hold two elements with the same source or the same
// target (but not both).
constexpr int SNAPLIST_RC_CONFLICT = 6054;

// Clears every field; returns the element.
zimSnapVolumeList_t *initSnapList(zimSnapVolumeList_t *element);
// Appends the element at the end of *head (or makes it the head); 0.
int appendElementToSnapList(zimSnapVolumeList_t *element, zimSnapVolumeList_t **head);
// list2 after the last element of list1; list1, or list2 when list1 is empty.
zimSnapVolumeList_t *concatSnapList(zimSnapVolumeList_t *list1, zimSnapVolumeList_t *list2);
// 1 when an element has the same source and target as element; else 0 with
// *conflict 1 when one shares only the source or only the target.
int IsSnapNodeInList(const zimSnapVolumeList_t *list, const zimSnapVolumeList_t *element,
                     int *conflict);
// Frees every text of every element (clearing its pointer), and with
// freeElements the elements too.
void freeSnapList(zimSnapVolumeList_t *list, int freeElements);
// A new element with the same values (not vmpName, not next); 0, or 102.
int copyOneSnapElement(const zimSnapVolumeList_t *element, zimSnapVolumeList_t **copy);
// Copies list into a new list that becomes *dest, or with merge is appended
// to *dest, leaving out exact duplicates; 0, 102, or 6054 on a conflict.
// On failure *dest and list are unchanged.
int CopySnapList(const zimSnapVolumeList_t *list, zimSnapVolumeList_t **dest, int merge);
