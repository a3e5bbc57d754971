// The configuration lock of a managed file system and the single-value moves
// between an entry and its XML document.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xml_utility.h"

class JyxpsFile;

// One configuration write or removal: holds the advisory write lock on
// "<fs>/.Tarnwell/hsmfsconfig.pid" (waiting) until released or destroyed.
class HsmFsConfigLock {
public:
    HsmFsConfigLock() = default;
    ~HsmFsConfigLock();
    HsmFsConfigLock(const HsmFsConfigLock &) = delete;
    HsmFsConfigLock &operator=(const HsmFsConfigLock &) = delete;

    // Takes the lock unless held already; true when held afterwards.
    bool lock(const std::string &fsName);
    void release();

    static const char *const m_lockFileName;

private:
    JyxpsFile *m_serLockHandP = nullptr;
};

// One element of the root: the value, or its file default when the element
// is missing or holds no number.
void readValue(Tolbe::cXML_Utility &doc, const std::string &name, int32_t &value,
               const int32_t &deflt);
void readValue(Tolbe::cXML_Utility &doc, const std::string &name, int64_t &value,
               const int64_t &deflt);
void readValue(Tolbe::cXML_Utility &doc, const std::string &name, std::string &value,
               const std::string &deflt);
// Stores one element with its "type" attribute unless the value equals its
// file default.
void storeValue(Tolbe::cXML_Utility &doc, const std::string &name, const std::string &typeName,
                int64_t value, int64_t deflt);
void storeValue(Tolbe::cXML_Utility &doc, const std::string &name, const std::string &typeName,
                const std::string &value, const std::string &deflt);
void storeValue(Tolbe::cXML_Utility &doc, const std::string &name, int64_t value, int64_t deflt);
void storeValue(Tolbe::cXML_Utility &doc, const std::string &name, const std::string &value,
                const std::string &deflt);
