// The performance-counter record the task status samples while a task runs:
// six counters, the timer they are measured against and their rates per
// second.  The platform decides whether counting is active; this one never
// activates it, so on it the record stays cleared and inactive.
//
// A record belongs to the one thread that drives its task status; it has no
// lock.  The caller allocates and frees the record itself.
#pragma once

#include <cstdint>

struct PerformanceCounterData_t {
    uint64_t bytesTransferred;
    uint64_t bytesBeforeCompression;
    uint32_t objectsProcessed;
    uint64_t counter4;
    uint64_t counter5;
    uint32_t counter6;
    void *timer;     // dsCreateTimer, only while active
    double rates[6]; // per second, in the order of the six counters
    int32_t active;  // the platform's answer to psInitPerformanceCounterData
    int32_t reserved;
};

// Clears the record and asks the platform whether to count; an active record
// gets a timer.  1 on success; 0 for a null record, or when an active record
// gets no timer (it is then left inactive).
int initPerformanceCounterData(PerformanceCounterData_t *data);
// Only when active: each counter divided by the whole seconds elapsed on the
// timer (when not 0) into its rate, then the record to the platform.
void reportPerformanceCounterData(PerformanceCounterData_t *data);
// Only when active: clears the flag, destroys the timer, tells the platform.
void cleanupPerformanceCounterData(PerformanceCounterData_t *data);
