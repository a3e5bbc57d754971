// Empty platform hooks: power management and performance counters are not
// supported here.
#include "foundation/platform_hooks.h"

int psSupportsPowerMgmt() {
    return 0;
}

int psPwrMgmtGetVudSleepTime() {
    return 0;
}

int psInitPerformanceCounterData(PerformanceCounterData_t *) {
    return 0;
}

void psReportPerformanceCounterData(PerformanceCounterData_t *) {}

void psCleanupPerformanceCounterData(PerformanceCounterData_t *) {}
