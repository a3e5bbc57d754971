// The record of one file found by an object query over a managed file
// system, and its XML element QueryResult.  It can travel on the object
// queues (a cQueueBaseObject).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/xml_utility.h"
#include "hsm/common/external_object_id.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/monitor/failure_message.h"

class QueryResult : public cQueueBaseObject {
public:
    enum Status { Resident = 0, Premigrated = 1, Migrated = 2 };

    // Empty; the three times are the time of construction, the status
    // resident.
    QueryResult();
    // Reads the QueryResult child of the document's current element (or
    // the current element itself when it has none); the cursor ends where
    // it stood.
    explicit QueryResult(Tolbe::cXML_Utility &doc);
    ~QueryResult() override;

    // Copies the handle's bytes; true (false only without room, when the
    // record keeps the length without bytes).
    bool setDMAPIHandle(xdsm_handle_t handle);
    // Copies the 28 bytes; false for a null id or without room.
    bool setExtObjID(const s_midExtObjId *id);

    // Appends the QueryResult element under the cursor; the cursor ends
    // where it stood.
    void WriteToXML(Tolbe::cXML_Utility &doc) const;

    static void StoreString(Tolbe::cXML_Utility &doc, const std::string &name,
                            const std::string &value);
    static void StoreTime(Tolbe::cXML_Utility &doc, const std::string &name, time_t value);
    static void StoreUint32(Tolbe::cXML_Utility &doc, const std::string &name, uint32_t value);
    static void StoreUint64(Tolbe::cXML_Utility &doc, const std::string &name, uint64_t value);
    static void ReadString(Tolbe::cXML_Utility &doc, const std::string &name, std::string &value,
                           const std::string &deflt);
    static void ReadTime(Tolbe::cXML_Utility &doc, const std::string &name, time_t &value,
                         time_t deflt);
    static void ReadUint32(Tolbe::cXML_Utility &doc, const std::string &name, uint32_t &value,
                           uint32_t deflt);
    static void ReadUint64(Tolbe::cXML_Utility &doc, const std::string &name, uint64_t &value,
                           uint64_t deflt);

    s_midExtObjId *ExtObjIDP = nullptr;
    xdsm_handle_t DmapiHandle{nullptr, 0};
    std::string Alias;
    uint64_t ObjectSize = 0;
    int ObjectStatus = Resident;
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    time_t TimeAccess;
    time_t TimeModification;
    time_t TimeChange;
};
