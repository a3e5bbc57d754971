// The records of the system and file-system operations filled from the
// values of the space-management API library, one element per getter or
// member in the record's order, texts copied into the request's SOAP
// context; and the library configuration filled from a request's record.
// Every step may raise HsmException (a library call, or no SOAP memory for
// a text); the caller holds the factory lock.
#pragma once

#include <string>

#include "agent/soap_types.h"
#include "emulation/mirelda/mirelda.h"

namespace vhsm {

void fillConfiguration(struct soap *soap, const HsmConfiguration &from, vhsm__HsmConfiguration &to);
void fillConnection(struct soap *soap, const HsmConnection &from, vhsm__HsmConnection &to);
void fillPolicy(struct soap *soap, const HsmZimPolicy &from, vhsm__HsmZimPolicy &to);
void fillMgmtClass(struct soap *soap, const HsmMgmtClass &from, vhsm__HsmMgmtClass &to);

void fillMfsConfiguration(struct soap *soap, const HsmMfsConfiguration &from,
                          vhsm__HsmMfsConfiguration &to);
void fillFsStatistics(struct soap *soap, const HsmFsStatistics &from, vhsm__HsmFsStatistics &to);
void fillMfsStatistics(const HsmMfsStatistics &from, vhsm__HsmMfsStatistics &to);
void fillSpaceUsage(const HsmFsStatistics &fs, const HsmMfsStatistics &mfs,
                    vhsm__HsmFsSpaceUsage &to);
void fillScoutProgress(struct soap *soap, const HsmGetScoutProgress &from,
                       vhsm__HsmGetScoutProgress &to);
void fillReconcileProgress(const HsmGetReconcileProgress &from, vhsm__HsmGetReconcileProgress &to);
void fillAutomigProgress(const HsmGetAutomigProgress &from, vhsm__HsmGetAutomigProgress &to);

// Every one of the twelve values of the request replaces the one of to
// (an absent text counts as the empty text).
void applyMfsConfiguration(const vhsm__HsmMfsConfiguration &from, HsmMfsConfiguration &to);

// The text of a request element (absent or nil: the empty text).
inline std::string requestText(const char *text) {
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace vhsm
