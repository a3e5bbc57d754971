// System objects met in a restore stream: ZolSystemObjectList keeps one
// request per plain system object and one volume-shadow request per file
// space, each in a memory pool of its own, so that the driver can later ask
// for group leaders and set the reboot message.  The list belongs to the
// restore that made it and serves one thread; it is not locked.  There is no
// volume-shadow requestor on this platform: its start is reduced to trace
// lines and no writer component is ever registered.
#pragma once

#include <cstdint>

struct Attrib;
struct LinkedList_t;
struct RestorePrivObject_t;
struct RestoreSpec_t;
struct fileSpec_t;

constexpr uint32_t SYSOBJ_MASK_PLAIN = 0;
constexpr uint32_t SYSOBJ_MASK_VSS = 0x4000000;
constexpr uint32_t SYSOBJ_VSS_FUNC = 17;

// One request of the list (zeroed when made).
struct SysObjRequestItem {
    RestoreSpec_t *request; // in pool
    uint64_t groupId;       // group leader object id
    int pool;               // the request's own pool
    void *extra;            // freed with the item when set
    char stamp[16];         // backup time of the attributes, "YYYYMMDDhhmmss"
};

// A writer component of a volume-shadow request (an item of the request's
// vssComponentList).
struct VssComponent_t {
    char *name;
    uint64_t objectId;
};

class ZolSystemObjectList {
public:
    ZolSystemObjectList();
    virtual ~ZolSystemObjectList();
    ZolSystemObjectList(const ZolSystemObjectList &) = delete;
    ZolSystemObjectList &operator=(const ZolSystemObjectList &) = delete;

    static int getObjectType(uint64_t value) { return value != 0 ? 12 : 11; }

    // 0, or 102 without memory.
    int addSystemObject(RestorePrivObject_t *restObj, const char *unused, fileSpec_t *spec,
                        const Attrib *attrib, uint64_t groupId);
    int addVssObject(RestorePrivObject_t *restObj, const char *fsName, const char *hl,
                     const char *ll, const Attrib *attrib, fileSpec_t *spec, uint64_t groupId);
    // 0 with *request set, or -1 when no item has this group id.
    int getGroupInfo(uint64_t groupId, RestoreSpec_t **request);
    VssComponent_t *findVssCompForObject(const char *fsName, uint64_t objectId);
    int startVssRequest(RestorePrivObject_t *restObj, RestoreSpec_t *request, const char *fsName);
    int postProcess(RestorePrivObject_t *restObj);

    uint32_t count() const;
    // The request at a 0-based position, null past the end.
    RestoreSpec_t *requestAt(uint32_t index) const;

private:
    static void FreeList(void *item);
    SysObjRequestItem *newItem();
    LinkedList_t *requests;
};
