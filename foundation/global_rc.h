// The process return code: the worst level of any message the process showed.
#pragma once

#include "platform/threads.h"

class GlobalRC {
public:
    static GlobalRC *Instance();
    ~GlobalRC();

    int set(int msgNum);
    int get();
    int getMacroMax();
    int getMax();
    int clearRC();
    int clearMacroRC();
    int clearAllRC();

private:
    GlobalRC();
    int rc = 0;
    int rcMacroMax = 0;
    int rcMax = 0;
    MutexDesc *mutex = nullptr;
    static GlobalRC *instanceP;
};
