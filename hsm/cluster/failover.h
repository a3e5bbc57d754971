// Taking over the managed file systems of a failed node.
#pragma once

#include <cstdint>

// Starts the recovery of the file systems the failed node owned that this
// node takes over; its result is only traced.  0.
int processNSRmigfsForFailover(int16_t failedNode);
