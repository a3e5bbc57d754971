#include "foundation/version_table.h"

// Build number of this program's own version (6.2.2, generation 4).
int vrlmVerify() {
    return 30;
}
