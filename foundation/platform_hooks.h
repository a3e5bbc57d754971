// Hooks that other platforms fill and this one leaves empty: performance
// counters, power management, the end of a backup.
#pragma once

struct PerformanceCounterData_t;
struct Sess_o;

// Performance counters: nothing to set up, report or clean up.
int psInitPerformanceCounterData(PerformanceCounterData_t *data); // 0
void psReportPerformanceCounterData(PerformanceCounterData_t *data);
void psCleanupPerformanceCounterData(PerformanceCounterData_t *data);

// 0: this platform has no power management.
int psSupportsPowerMgmt();
int psPwrMgmtGetTotalTimeSlept(); // 0
void psPwrMgmtZeroTotalTimeSlept();
int psPwrMgmtGetCallBackSleepTime(); // 0
// Seconds a power-managed sleep must add to a running vudSleep; always 0.
int psPwrMgmtGetVudSleepTime();
void *psPowerThread(void *argument);             // 0
int psSetTimeToWakeUp(unsigned long wakeUpTime); // 0

// 0: nothing to do at the end of a backup.
int LinuxBackupEnd(Sess_o *session);
