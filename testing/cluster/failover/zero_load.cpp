// Preloaded into a node's watch daemon by the failover test: the load
// average reads 0, so that the failover waits its base delay only and not
// 30 s more per unit of the machine's load (the C library reads the load
// with sysinfo, which no file of the node's can stand in for).
#include <cstdlib>

extern "C" int getloadavg(double loadavg[], int nelem) {
    if (nelem < 0)
        return -1;
    for (int i = 0; i < nelem && i < 3; i++)
        loadavg[i] = 0.0;
    return nelem < 3 ? nelem : 3;
}
