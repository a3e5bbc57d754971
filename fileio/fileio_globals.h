// Process-wide locks of the file-I/O layer and of the remote-files list.
#pragma once

int fioMutexInit();
int fioMutexDestroy();
int remoteFilesMutexInit();
int remoteFilesMutexDestroy();

// The layer's file mutex (guards the record of the paths threads write).
int fioMutexLock();
int fioMutexUnlock();
