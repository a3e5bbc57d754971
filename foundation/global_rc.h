// The process return code: the worst level of any message the process showed.
//
// Every shown or logged message hands its number to set(), which turns it
// into a level (0, 4, 8 or 12) and raises the code when the level is higher:
//   rc          the command in progress       (cleared by clearRC)
//   rcMacroMax  the batch of commands         (cleared by clearMacroRC)
//   rcMax       the whole process             (cleared by clearAllRC)
// One object per process, guarded by its own mutex.
#pragma once

#include "platform/threads.h"

class GlobalRC {
public:
    // The one object, made on the first call; make it before a second thread exists.
    static GlobalRC *Instance();
    ~GlobalRC();

    // Raises the code to the level of msgNum; 1 when rc rose, else 0.
    int set(int msgNum);
    int get();
    int getMacroMax();
    int getMax();
    // Each returns 1.
    int clearRC();
    int clearMacroRC();
    int clearAllRC();

private:
    GlobalRC();
    int lock(unsigned line);
    int unlock(unsigned line);

    int rc = 0;
    int rcMacroMax = 0;
    int rcMax = 0;
    MutexDesc *mutex = nullptr;
    static GlobalRC *instanceP;

    friend struct GlobalRCTestAccess; // lets the tests take the mutex away
};
