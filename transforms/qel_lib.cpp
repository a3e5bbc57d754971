#include "transforms/qel_lib.h"

// No cryptographic library is loaded yet in this build, so there is nothing to release.
void qelGlobalCleanUp() {}
