// Process-wide state of the communication methods: the table of per-method
// initialise and terminate functions and the communication mutex.
#pragma once

enum commGlobalFuncType_t { commGlobalInit = 0, commGlobalTerminateFunc = 1 };

typedef int (*commGlobalFunc_t)(int method);

void commInitGlobalFuncTable();
int commInstallGlobalFunc(int method, commGlobalFuncType_t kind, commGlobalFunc_t func);
int commCallGlobalFunc(int method, commGlobalFuncType_t kind);
int commInit(int method);
int commTerminate(int method);
int commGlobalTerminate();
int commMutexInit();
int commMutexDestroy();

// Under the communication mutex: installs the method's terminate function and
// then its init function; when the init function was installed now, runs it
// and remembers its result.  Returns the result of that first init, also on
// every later call, so a failed first init keeps being reported.
int commInitMethodOnce(int method, commGlobalFunc_t init, commGlobalFunc_t term);
// The communication mutex (opens of all connections run under it).
int commMutexLock();
int commMutexUnlock();
