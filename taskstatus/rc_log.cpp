// The return-code map and the return-code log.
#include "taskstatus/rc_log.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/system_log.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Codes with a message of their own.  A run of codes maps either onto one
// message or onto a run of messages (message = first message + code - first
// code).
struct RcRange {
    int first;
    int last;
    uint16_t message;
    bool oneMessage; // every code of the run gives message
};

const RcRange rcTable[] = {
    {-50, -50, 1017, true},     {-1, -1, 5283, true},       {1, 18, 1301, false},
    {20, 23, 1320, false},      {27, 27, 1353, true},       {40, 40, 11575, true},
    {51, 59, 1351, false},      {61, 63, 1361, false},      {101, 101, 1074, true},
    {102, 102, 1030, true},     {104, 106, 14005, false},   {111, 111, 14009, true},
    {117, 117, 14009, true},    {122, 122, 14020, true},    {124, 124, 14000, true},
    {133, 133, 14001, true},    {139, 139, 14014, true},    {145, 146, 14014, true},
    {150, 150, 14020, true},    {151, 151, 14014, true},    {157, 157, 14014, true},
    {185, 185, 1115, true},     {287, 287, 14020, true},    {600, 600, 14003, true},
    {601, 601, 14002, true},    {940, 940, 1353, true},     {2006, 2011, 214, false},
    {2014, 2020, 221, false},   {4001, 4001, 1611, true},   {4006, 4007, 1611, true},
    {4009, 4009, 1611, true},   {4100, 4101, 1064, true},   {4102, 4102, 1030, true},
    {4103, 4103, 1064, true},   {4105, 4106, 1064, true},   {4120, 4121, 1064, true},
    {4135, 4135, 1067, true},   {4136, 4136, 1064, true},   {4150, 4150, 1064, true},
    {4156, 4156, 1064, true},   {4157, 4157, 1067, true},   {4167, 4168, 1067, true},
    {4169, 4169, 1030, true},   {4170, 4174, 1067, true},   {4175, 4175, 14009, true},
    {4176, 4181, 1067, true},   {4183, 4183, 1067, true},   {4189, 4189, 1064, true},
    {4300, 4314, 1912, false},  {4341, 4341, 1949, true},   {4342, 4343, 1950, true},
    {4344, 4344, 1948, true},   {4345, 4345, 1950, true},   {4346, 4347, 1951, true},
    {4348, 4348, 1973, true},   {4349, 4349, 1976, true},   {4358, 4358, 14081, true},
    {4401, 4401, 24401, true},  {4402, 4403, 24409, true},  {4404, 4405, 24404, true},
    {4406, 4407, 24407, true},  {4408, 4414, 24408, false}, {4415, 4415, 24407, true},
    {4416, 4421, 24416, false}, {4422, 4422, 24421, true},  {4423, 4425, 24423, false},
    {4426, 4426, 24407, true},  {4427, 4431, 24427, false}, {4432, 4433, 24430, true},
    {4434, 4436, 24434, false}, {4437, 4437, 24407, true},  {5601, 5601, 1619, true},
    {6300, 6300, 1376, true},   {6301, 6302, 9378, false},
};

bool lookUp(int rc, uint16_t *message) {
    // -51 to -54 give 1031 to 1034: descending codes, ascending messages.
    if (rc >= -54 && rc <= -51) {
        *message = static_cast<uint16_t>(1031 + (-51 - rc));
        return true;
    }
    for (const RcRange &r : rcTable) {
        if (rc < r.first || rc > r.last)
            continue;
        *message = r.oneMessage ? r.message : static_cast<uint16_t>(r.message + (rc - r.first));
        return true;
    }
    return false;
}

} // namespace

uint16_t ZolRCMap::ccMap(int rc) {
    TRACE(TR_ENTER, "ccMap: rc %d\n", rc);
    uint16_t message;
    if (lookUp(rc, &message))
        return message;
    char *text = nullptr;
    nlLogMessage(&text, RCMAP_UNKNOWN_CODE_MESSAGE, rc);
    if (text != nullptr) {
        psLogMsg(6, text, 1);
        TRACE(TR_GENERAL, "%s", text);
        VUD_FREE(text);
    }
    return RCMAP_FALLBACK_MESSAGE;
}

bool ccLogNameOnly(int rc) {
    switch (rc) {
    case 124:
    case 133:
    case 600:
    case 601:
    case 919:
    case 4358:
        return true;
    default:
        return false;
    }
}

int ZolRCLog::ccLog(Sess_o *session, uint8_t kind, uint32_t number, int rc, const char *object,
                    const char *text2, const char *text3, int cacheFlag, uint16_t) {
    const char *whole = object != nullptr ? object : "";
    char name[2304];
    size_t length = strlen(whole);
    if (length > sizeof name - 1)
        length = sizeof name - 1;
    memcpy(name, whole, length);
    name[length] = '\0';

    if (cacheFlag)
        kind |= CU_EVENT_CACHE;
    bool nameOnly = ccLogNameOnly(rc);
    if (rc == 185 && strcmp(whole, "/") == 0)
        name[0] = '\0';
    int rcInsert = (number == 14014 || number == 14015) ? (rc & 0xFF) : 0;
    if (!nameOnly) {
        if (text2 == nullptr)
            text2 = "";
        if (text3 == nullptr)
            text3 = "";
    }
    if (number == 0)
        return 0;

    if (session != nullptr)
        session->sessLock(GETLOCK);
    int msg = static_cast<int>(number);
    int result;
    if (!nameOnly && rcInsert != 0)
        result = cuLogEvent(kind, session, msg, name, text2, text3, rcInsert);
    else if (nameOnly && rcInsert != 0)
        result = cuLogEvent(kind, session, msg, whole, rcInsert);
    else if (nameOnly)
        result = cuLogEvent(kind, session, msg, whole);
    else
        result = cuLogEvent(kind, session, msg, name, text2, text3);
    if (session == nullptr)
        return result;
    return session->sessLock(FREELOCK);
}
