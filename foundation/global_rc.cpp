// Placeholder bodies of the process return code; GlobalRC's own work replaces them.
#include "foundation/global_rc.h"

GlobalRC *GlobalRC::instanceP = nullptr;

GlobalRC::GlobalRC() : mutex(pkCreateMutex()) {}
GlobalRC::~GlobalRC() {
    pkDestroyMutex(mutex);
    instanceP = nullptr;
}
GlobalRC *GlobalRC::Instance() {
    if (!instanceP)
        instanceP = new GlobalRC();
    return instanceP;
}
int GlobalRC::set(int) {
    return 0;
}
int GlobalRC::get() {
    return rc;
}
int GlobalRC::getMacroMax() {
    return rcMacroMax;
}
int GlobalRC::getMax() {
    return rcMax;
}
int GlobalRC::clearRC() {
    rc = 0;
    return 1;
}
int GlobalRC::clearMacroRC() {
    rc = rcMacroMax = 0;
    return 1;
}
int GlobalRC::clearAllRC() {
    rc = rcMacroMax = rcMax = 0;
    return 1;
}
