// The sessions of this node's daemons, found by name.
#include "hsm/cluster/dmi_buddy.h"

#include <cstdio>
#include <cstring>

#include "hsm/cluster/node_instance.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "messages/trace.h"

// Turns a daemon name and this node's instance number into a DMAPI session name and has
// dmiGetSidByName look up the id behind it. Nothing is kept between calls. Each failure ends in 0,
// so a caller tests one value, while the trace lines tell the cases apart.
static const char trSrcFile[] = __FILE_NAME__;

uint64_t dmiQueryBuddy(const char *name, uint64_t expected) {
    const char *fn = "dmiQueryBuddy";
    char who[256];
    const char *me = hsmWhoAmI(who);
    char wanted[DMI_ID_TEXT_SIZE];
    dmiSessionIDToString(expected, wanted);
    const char *daemon = name != nullptr ? name : "";
    TRACE(TR_DMI, "(%s:%s): Looking for session of %s with Id %s.\n", me, fn, daemon, wanted);
    const char *pattern = nullptr;
    if (strstr(daemon, "rec") != nullptr)
        pattern = "rec%hd";
    else if (strstr(daemon, "mon") != nullptr)
        pattern = "mon%hd";
    else if (strstr(daemon, "sct") != nullptr || strstr(daemon, "scout") != nullptr)
        pattern = "sct%hd";
    else if (strstr(daemon, "roo") != nullptr)
        pattern = "roo%hd";
    else if (strstr(daemon, "wat") != nullptr)
        pattern = "wat%hd";
    int16_t node = getInstanceNo();
    char session[64];
    // Both parts are needed to form the name: on node 3 a daemon name containing "rec" gives
    // "rec3". Without a pattern or a positive node number there is nothing to look up.
    if (pattern == nullptr || node <= 0) {
        TRACE(TR_DMI,
              "(%s:%s): Was not able to create session string for %s with Id %s returning "
              "NO_SESSION.\n",
              me, fn, daemon, wanted);
        return 0;
    }
    snprintf(session, sizeof session, pattern, node);
    uint64_t found = 0;
    if (dmiGetSidByName(session, found, expected) != 0) {
        TRACE(TR_DMI, "(%s:%s): dmiGetSidByName(%s %s): failed!\n", me, fn, session, wanted);
        return 0;
    }
    // found was set to 0 before the call, so a listing that worked but had no match is told from a
    // failed one by its trace.
    if (found == 0) {
        TRACE(TR_DMI, "(%s:%s): dmiGetSidByName(%s %s): session not found!\n", me, fn, session,
              wanted);
        return 0;
    }
    char text[DMI_ID_TEXT_SIZE];
    TRACE(TR_DMI, "(%s:%s): dmiGetSidByName(%s %s): returned session ID: %s\n", me, fn, session,
          wanted, dmiSessionIDToString(found, text));
    return found;
}
