// Process-wide locks of the file-I/O layer and of the remote-files list.
#pragma once

int fioMutexInit();
int fioMutexDestroy();
int remoteFilesMutexInit();
int remoteFilesMutexDestroy();
