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
