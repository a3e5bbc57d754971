// Process-wide locks of the password file and the password operations.
#pragma once

int pswdFMutexInit();
int pswdFMutexDestroy();
int pswdOpMutexInit();
int pswdOpMutexDestroy();

// The password-file mutex: taken around every password-file access of the
// session layer and every exchange with the trusted agent.
int pswdFMutexLock();
int pswdFMutexUnlock();
