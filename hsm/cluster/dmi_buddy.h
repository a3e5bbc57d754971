// Finding the DMAPI session of another space-management daemon of this
// node by its session name.
#pragma once

#include <cstdint>

// The id of the DMAPI session registered under the session name of the
// named daemon of this node: a name containing "rec" is the recall daemon,
// "mon" the monitor, "sct" or "scout" the scout, "roo" the root daemon,
// "wat" the watch daemon (tested in this order, so program names and
// session names both map).  With expected not 0 only that session counts.
// 0 for another name, when no such session exists, when this node has no
// instance number or when the sessions cannot be listed.
uint64_t dmiQueryBuddy(const char *name, uint64_t expected);
