// Instrumentation object.  Nothing initialises a class yet, so the object
// is inactive and every entry returns at once.
#include "messages/instrumentation.h"

instrObject instrObj;

int instrObject::beginCategory(categories) {
    if (!active)
        return 0;
    return started;
}

int instrObject::endCategory(categories) {
    if (!active)
        return 0;
    return started;
}

void instrObject::newThread(unsigned long) {}

void instrObject::endThread(unsigned long) {}
