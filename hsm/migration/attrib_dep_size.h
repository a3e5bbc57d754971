// The dependent length of a network attribute header now lives with the
// object sender's attribute functions.
#pragma once

#include "hsm/migration/net_attrib_send.h"
