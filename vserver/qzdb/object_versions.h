// qzDbObjectVersions: the objects database of one node with the operations
// on its versions: the insert of a new active version, the update of owner
// and object information, the lookups (versions information, a version by
// id, the active version, all versions of a name), the rebind, expire,
// rename and delete, and the groups (assignment, member trees, the rebind
// and delete of a whole tree).
//
// A name's versions are always listed by its exact names: '*' and '?' in
// a stored name are ordinary characters here.  The clock that dates
// inserts, expirations and renames can be replaced (setClock), so that the
// policy can be run against a known date.
#pragma once

#include "vserver/qzdb/objects_db.h"

// Record bytes 40..99 of a versions entry.
struct objectVersionsDbInfo {
    unsigned char raw[60];
    uint16_t numVersions() const { return qzGet16(raw); }
    uint64_t activeId() const { return qzGet64(raw + 4); }
    uint64_t oldestId() const { return qzGet64(raw + 12); }
    const unsigned char *oldestDate() const { return raw + 20; }
    const char *activeClass() const { return reinterpret_cast<const char *>(raw + 27); }
};

// One entry of a group's member tree.
struct groupMemberEntry {
    qzbDObjectQueryResults *result;
    uint16_t level;
    LinkedList_t *subgroup;
};

// Bits of the update's action vector.
enum : uint16_t { qzUpdOwner = 0x01, qzUpdObjInfo = 0x02 };

class qzDbObjectVersions : public qzDbObjectDatabase {
public:
    qzDbObjectVersions();
    ~qzDbObjectVersions() override;

    using clockFn = void (*)(nfDate *now);
    void setClock(clockFn fn) { clock = fn ? fn : dateLocal; }

    uint64_t qzDbObjDbInsertObject(const char *fs, const char *hl, const char *ll, uint8_t objType,
                                   uint8_t groupType, uint8_t groupLeader, uint64_t groupId,
                                   uint16_t infoLen, const char *owner, const char *domain,
                                   const char *mc, const char *cg, const unsigned char *info);
    int qzDbObjDbUpdateObject(uint32_t fsid, const char *hl, const char *ll, uint8_t typeMask,
                              uint32_t cgNum, uint16_t action, const char *owner, uint16_t infoLen,
                              const unsigned char *info);
    int QueryObjectVersionInfo(const char *fs, const char *hl, const char *ll, objectVersionsDbInfo *out,
                               char **keyOut = nullptr, unsigned char **recOut = nullptr);
    qzbDObjectQueryResults *QueryObjectVersion(uint64_t id, char **objKey = nullptr,
                                               unsigned char **objRec = nullptr, char **idKey = nullptr,
                                               unsigned char **idRec = nullptr);
    qzbDObjectQueryResults *QueryActiveObject(const char *fs, const char *hl, const char *ll);
    LinkedList_t *qzDbObjDbLoadObjectVersionList(const char *fs, const char *hl, const char *ll,
                                                 objectVersionsDbInfo *out);

    int qzDbObjDbRebind(uint32_t fsid, const char *hl, const char *ll, uint8_t typeMask, uint32_t cgNum,
                        uint32_t mcNum);
    int RebindObjectVersion(uint64_t id, const char *mc);
    int qzDbObjDbExpireObject(uint32_t fsid, const char *hl, const char *ll, uint32_t cgNum,
                              uint8_t typeMask);
    int qzDbObjDbRenameObject(const char *fs, uint32_t fsid, const char *oldHl, const char *oldLl,
                              const char *newHl, const char *newLl);
    int DeleteObjectVersion(uint64_t id, int promote);
    int qzDbObjDbDeleteObjectVersion(uint64_t id, int unused);

    int qzDbObjDbAssignToGroup(uint64_t groupId, uint64_t objId, uint8_t groupType);
    LinkedList_t *LoadGroupMemberList(uint64_t leaderId, uint16_t level);
    int RebindGroup(LinkedList_t *list, const char *mc, uint16_t level);
    int DeleteGroup(LinkedList_t *list, uint16_t level);
    static void freeGroupMemberList(LinkedList_t *list);

    // The node's filespaces (qzDbFSQueryResults, FreeFSList releases it),
    // read from its filespace database; null with the last result set.
    LinkedList_t *loadFilespaceList();
    static void MemberListDestructor(void *item);

private:
    struct memberChain {
        uint64_t id;
        const memberChain *up;
    };
    LinkedList_t *loadMembers(uint64_t leaderId, uint16_t level, const memberChain *up);
    void lowerObjectCount();
    int versionsKey(const char *fs, const char *hl, const char *ll, char *key, keyCompInfo *info);

    clockFn clock;
    pthread_mutex_t counterMutex, delRenMutex;
    bool ownMutexes;
};
