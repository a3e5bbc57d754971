// Process-wide locks of the password file and the password operations.
#pragma once

int pswdFMutexInit();
int pswdFMutexDestroy();
int pswdOpMutexInit();
int pswdOpMutexDestroy();
