// Memory pools named by small integer handles: blocks are taken one by one
// and released together when the pool is destroyed.
#pragma once

// The shared empty string that mpStrDup hands out for "" (not pool memory).
extern char EmptyString[1];

int vudpCreate(unsigned kilobytes, const char *file, unsigned line);
void *mpAlloc(int handle, unsigned len);
char *mpStrDup(int handle, const char *s);
void vudpDestroy(int handle, const char *file, unsigned line);
