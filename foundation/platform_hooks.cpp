// Empty platform hooks: power management is not supported here.
#include "foundation/platform_hooks.h"

int psSupportsPowerMgmt() {
    return 0;
}

int psPwrMgmtGetVudSleepTime() {
    return 0;
}
