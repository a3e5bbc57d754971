// Empty platform hooks: no performance counters, no power management, no
// work at the end of a backup on this platform.
#include "foundation/platform_hooks.h"

int psInitPerformanceCounterData(PerformanceCounterData_t *) {
    return 0;
}

void psReportPerformanceCounterData(PerformanceCounterData_t *) {}

void psCleanupPerformanceCounterData(PerformanceCounterData_t *) {}

int psSupportsPowerMgmt() {
    return 0;
}

int psPwrMgmtGetTotalTimeSlept() {
    return 0;
}

void psPwrMgmtZeroTotalTimeSlept() {}

int psPwrMgmtGetCallBackSleepTime() {
    return 0;
}

int psPwrMgmtGetVudSleepTime() {
    return 0;
}

void *psPowerThread(void *) {
    return nullptr;
}

int psSetTimeToWakeUp(unsigned long) {
    return 0;
}

int LinuxBackupEnd(Sess_o *) {
    return 0;
}
