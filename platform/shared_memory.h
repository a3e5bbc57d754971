// Private System V shared-memory segments.
#pragma once

void *pkShmMalloc(unsigned size, int *id);
void pkReleaseShrMem(int id, void *address);
void pkDeleteSemaphores(void *);
