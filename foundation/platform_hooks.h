// Hooks that other platforms fill and this one leaves empty.
#pragma once

// 0: this platform has no power management.
int psSupportsPowerMgmt();
// Seconds a power-managed sleep must add to a running vudSleep; always 0.
int psPwrMgmtGetVudSleepTime();

struct PerformanceCounterData_t;
// 0: this platform keeps no performance counters, so records stay inactive.
int psInitPerformanceCounterData(PerformanceCounterData_t *data);
void psReportPerformanceCounterData(PerformanceCounterData_t *data);
void psCleanupPerformanceCounterData(PerformanceCounterData_t *data);
