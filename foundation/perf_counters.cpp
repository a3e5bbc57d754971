// Performance counters; see perf_counters.h.
#include "foundation/perf_counters.h"

#include "foundation/dates.h"
#include "foundation/platform_hooks.h"

#include <cmath>
#include <cstring>

int initPerformanceCounterData(PerformanceCounterData_t *data) {
    if (data == nullptr)
        return 0;
    // Clearing comes before the platform call, which would otherwise see old values.
    memset(data, 0, sizeof *data);
    data->active = psInitPerformanceCounterData(data);
    if (data->active) {
        data->timer = dsCreateTimer();
        if (data->timer == nullptr) {
            data->active = 0;
            return 0;
        }
    }
    // Also reached when counting is inactive, so 1 does not mean that the record is being counted.
    return 1;
}

void reportPerformanceCounterData(PerformanceCounterData_t *data) {
    if (data == nullptr || !data->active)
        return;
    // Whole seconds only: 600 bytes after 2.9 seconds give 600 / 2 = 300. Below one second the
    // rates keep their last values, zeros after init.
    double seconds = std::floor(dsElapsedTime(data->timer));
    if (seconds != 0) {
        const double counters[6] = {
            static_cast<double>(data->bytesTransferred),
            static_cast<double>(data->bytesBeforeCompression),
            static_cast<double>(data->objectsProcessed),
            static_cast<double>(data->counter4),
            static_cast<double>(data->counter5),
            static_cast<double>(data->counter6),
        };
        for (int i = 0; i < 6; i++)
            data->rates[i] = counters[i] / seconds;
    }
    psReportPerformanceCounterData(data);
}

void cleanupPerformanceCounterData(PerformanceCounterData_t *data) {
    if (data == nullptr || !data->active)
        return;
    // Cleared first, so a second cleanup or a later report does nothing. The platform is called
    // last, with the timer already gone.
    data->active = 0;
    dsDestroyTimer(data->timer);
    data->timer = nullptr;
    psCleanupPerformanceCounterData(data);
}
