// Writes object versions the way an insert records them, for the tests and
// the benchmark of the queries: a new object id, the version's entry, and
// the versions entry of its name, the previous active version made
// inactive.
#pragma once

#include <cstring>

#include "vserver/qzdb/objects_db.h"

namespace qztest {

inline uint64_t putVersion(qzDbObjectDatabase &db, const char *fs, const char *hl, const char *ll,
                           qzObjectFields f) {
    uint64_t id = db.createObjId(fs, hl, ll);
    if (id == 0)
        return 0;
    char key[QZ_KEY_SIZE + 1];
    keyCompInfo info;
    if (f.insertDate.year[0] == 0 && f.insertDate.year[1] == 0)
        dateLocal(&f.insertDate);
    if (!buildObjectKey(fs, hl, ll, 0, key, &info))
        return 0;
    unsigned char ver[QZ_RECORD_SIZE] = {};
    unsigned char *stored = db.dbQueryEntry(key);
    bool had = stored && stored != CACHE_QUERY_ERROR;
    if (had)
        memcpy(ver, stored, QZ_RECORD_SIZE);
    else {
        qzPut64(ver + 52, id);
        memcpy(ver + 60, &f.insertDate, 7);
    }
    uint64_t previous = qzGet64(ver + 44);
    if (previous && f.state == qzObjActive) {
        char old[QZ_KEY_SIZE + 1];
        buildObjectKey(fs, hl, ll, previous, old, nullptr);
        unsigned char *p = db.dbQueryEntry(old);
        if (p && p != CACHE_QUERY_ERROR) {
            unsigned char rec[QZ_RECORD_SIZE];
            memcpy(rec, p, QZ_RECORD_SIZE);
            rec[40] = qzObjInactive;
            memcpy(rec + 48, &f.insertDate, 7);
            db.dbUpdEntry(old, rec);
        }
    }
    qzHeaderWrite(ver, qzEntryVersions, &info);
    qzPut16(ver + 40, static_cast<uint16_t>(qzGet16(ver + 40) + 1));
    if (f.state == qzObjActive) {
        qzPut64(ver + 44, id);
        memset(ver + 67, 0, 33);
        strncpy(reinterpret_cast<char *>(ver + 67), f.mgmtClass ? f.mgmtClass : "", 32);
    }
    if (db.dbUpdEntry(key, ver) != 0)
        return 0;
    unsigned char rec[QZ_RECORD_SIZE] = {};
    buildObjectKey(fs, hl, ll, id, key, &info);
    qzHeaderWrite(rec, qzEntryObject, &info);
    qzFillObjectInfo(rec, id, f);
    return db.dbUpdEntry(key, rec) == 0 ? id : 0;
}

} // namespace qztest
