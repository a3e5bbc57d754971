// The return-code map and the return-code log.
#include "taskstatus/rc_log.h"

#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/system_log.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"

// Turns return codes into message numbers and logs a message for an object through the session.
// ccMap asks lookUp, which tries a computed run, then rcTable, then the key list with ownMessage;
// a code that none of them knows is written to the log and gets the general message. ccLog is
// separate from the map: its caller passes the message number, and rc only shapes the inserts. The
// tables are constant, so the mapping itself shares no changing state.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Codes with a message of their own.  A run of codes maps either onto one
// message or onto a run of messages (message = first message + code - first
// code).
struct RcRange {
    // Both ends belong to the run.
    int first;
    int last;
    uint16_t message;
    bool oneMessage; // every code of the run gives message
};

// Code 22 falls in the run 20 to 23 and gives 1320 + 2 = 1322, while 145 and 146 both give 14014.
// The first matching run wins, so runs must not overlap. An entry here also takes precedence over
// ownMessage: 27 gives 1353 and not 1327.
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

// Every code with a message of its own, as closed runs in ascending order.
struct RcKeys {
    int first;
    int last;
};
// This list decides whether a code left open by rcTable counts as known. Such a code gets its
// message from ownMessage, possibly the general one, but without the log entry: -452 quietly gives
// 11574. Adding a code here therefore silences the report of it.
const RcKeys rcKeys[] = {
    {-452, -450}, {-370, -361}, {-304, -303}, {-254, -254}, {-191, -190}, {-72, -71},
    {-54, -50},   {-1, -1},     {1, 18},      {20, 27},     {29, 30},     {32, 34},
    {36, 36},     {38, 38},     {40, 43},     {45, 59},     {61, 71},     {73, 75},
    {78, 80},     {101, 102},   {104, 120},   {122, 122},   {124, 133},   {135, 139},
    {144, 158},   {160, 168},   {170, 171},   {173, 176},   {178, 179},   {184, 192},
    {197, 199},   {203, 204},   {207, 211},   {231, 245},   {247, 250},   {253, 255},
    {257, 257},   {264, 271},   {274, 274},   {280, 282},   {285, 285},   {287, 289},
    {291, 292},   {295, 295},   {297, 298},   {400, 400},   {402, 402},   {404, 406},
    {408, 412},   {419, 421},   {424, 428},   {430, 430},   {433, 433},   {435, 435},
    {438, 439},   {500, 500},   {600, 601},   {612, 612},   {645, 646},   {654, 663},
    {665, 665},   {668, 668},   {670, 674},   {682, 682},   {700, 703},   {811, 811},
    {816, 816},   {821, 821},   {828, 828},   {863, 867},   {918, 920},   {924, 924},
    {928, 928},   {930, 930},   {933, 935},   {940, 940},   {950, 950},   {958, 958},
    {960, 961},   {963, 963},   {965, 965},   {980, 981},   {986, 987},   {990, 990},
    {992, 993},   {996, 998},   {2000, 2002}, {2004, 2004}, {2006, 2012}, {2014, 2035},
    {2041, 2041}, {2050, 2050}, {2060, 2065}, {2070, 2070}, {2080, 2082}, {2090, 2090},
    {2100, 2107}, {2110, 2114}, {2120, 2120}, {2200, 2200}, {2210, 2210}, {2228, 2231},
    {2300, 2302}, {2400, 2405}, {3006, 3008}, {3018, 3021}, {3024, 3024}, {3026, 3026},
    {3030, 3031}, {4001, 4001}, {4004, 4007}, {4009, 4009}, {4011, 4011}, {4050, 4050},
    {4100, 4110}, {4119, 4121}, {4130, 4130}, {4132, 4133}, {4135, 4136}, {4140, 4142},
    {4144, 4144}, {4149, 4150}, {4152, 4154}, {4156, 4159}, {4161, 4163}, {4165, 4190},
    {4192, 4199}, {4212, 4213}, {4218, 4218}, {4221, 4222}, {4300, 4321}, {4323, 4325},
    {4328, 4333}, {4336, 4339}, {4341, 4351}, {4353, 4354}, {4358, 4359}, {4401, 4437},
    {4580, 4584}, {4600, 4607}, {4651, 4651}, {4654, 4655}, {4657, 4661}, {5601, 5618},
    {5702, 5702}, {5705, 5705}, {5710, 5710}, {5717, 5717}, {5722, 5722}, {5748, 5751},
    {5801, 5805}, {5821, 5822}, {5824, 5825}, {5827, 5832}, {5850, 5850}, {6000, 6000},
    {6004, 6004}, {6006, 6007}, {6050, 6054}, {6111, 6111}, {6300, 6302},
};

// Tests every run in turn and does not depend on their order.
bool isKey(int rc) {
    for (const RcKeys &k : rcKeys)
        if (rc >= k.first && rc <= k.last)
            return true;
    return false;
}

// The messages of the keys that the runs above leave open: the codes of the
// include-exclude patterns and of option values have the messages of the
// option layer, the other small codes follow the runs of message 1300 +
// code; the rest share the general message of a failure, without the
// report of an unknown code that a code outside the map gets.
uint16_t ownMessage(int rc) {
    switch (rc) {
    case 147:
    case 412:
        return 1040;
    case 148:
        return 1041;
    case 149:
        return 1042;
    case 400:
        return 1038;
    case 402:
        return 1043;
    case 411:
        return 1039;
    default:
        break;
    }
    // Reached only by small codes that rcTable leaves open, for example 24, which gives 1324, or
    // 64, which gives 1364.
    if (rc >= 1 && rc <= 99)
        return static_cast<uint16_t>(1300 + rc);
    return RCMAP_FALLBACK_MESSAGE;
}

// Writes the message only when it answers true; on false the caller's variable stays as it was.
bool lookUp(int rc, uint16_t *message) {
    // -51 to -54 give 1031 to 1034: descending codes, ascending messages.
    if (rc >= -54 && rc <= -51) {
        *message = static_cast<uint16_t>(1031 + (-51 - rc));
        return true;
    }
    // Has to come before the key test, because many codes stand in both tables and only rcTable
    // holds their specific message.
    for (const RcRange &r : rcTable) {
        if (rc < r.first || rc > r.last)
            continue;
        *message = r.oneMessage ? r.message : static_cast<uint16_t>(r.message + (rc - r.first));
        return true;
    }
    // 0 is in neither table, so success is an unknown code here and ccMap would log it. Callers
    // should map failures only.
    if (!isKey(rc))
        return false;
    *message = ownMessage(rc);
    return true;
}

} // namespace

uint16_t ZolRCMap::ccMap(int rc) {
    TRACE(TR_ENTER, "ccMap: rc %d\n", rc);
    uint16_t message;
    if (lookUp(rc, &message))
        return message;
    // Stays null if the message could not be built; the log entry is then skipped, but the caller
    // still gets the general message.
    char *text = nullptr;
    nlLogMessage(&text, RCMAP_UNKNOWN_CODE_MESSAGE, rc);
    if (text != nullptr) {
        psLogMsg(6, text, 1);
        TRACE(TR_GENERAL, "%s", text);
        // The text was allocated for this call and is released here, after both the log and the
        // trace have used it.
        VUD_FREE(text);
    }
    return RCMAP_FALLBACK_MESSAGE;
}

// The choice goes by the return code and not by the message number, so ccLog must be given the
// code that belongs to its message.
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
    // A local copy, so that the name can be cut or emptied without touching the caller's string.
    // At most 2303 characters fit beside the terminator.
    char name[2304];
    size_t length = strlen(whole);
    if (length > sizeof name - 1)
        length = sizeof name - 1;
    memcpy(name, whole, length);
    name[length] = '\0';

    if (cacheFlag)
        kind |= CU_EVENT_CACHE;
    bool nameOnly = ccLogNameOnly(rc);
    // Only the copy is emptied. That is enough, because 185 is not a name-only code and so name,
    // not whole, is logged below.
    if (rc == 185 && strcmp(whole, "/") == 0)
        name[0] = '\0';
    // Only the low byte is passed on: 157 stays 157, and -1 becomes 255. 0 stands for no extra
    // insert and selects the calls without one.
    int rcInsert = (number == 14014 || number == 14015) ? (rc & 0xFF) : 0;
    // The name-only calls do not pass the two texts, so these need a value only for the others.
    if (!nameOnly) {
        if (text2 == nullptr)
            text2 = "";
        if (text3 == nullptr)
            text3 = "";
    }
    // Leaves before the lock is taken, so there is nothing to release.
    if (number == 0)
        return 0;

    // Without a session the event is still logged, just without a lock.
    if (session != nullptr)
        session->sessLock(GETLOCK);
    int msg = static_cast<int>(number);
    int result;
    // The four calls differ in their inserts, whose number and order have to fit the text of the
    // message. The name-only calls pass whole, so the cut at 2303 characters does not apply to
    // them.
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
    // The lock taken above is given back on this path; the result of the log call is dropped in
    // favour of the result of the release.
    return session->sessLock(FREELOCK);
}
