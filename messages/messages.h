// Numbered messages: the message object, showing and logging messages.
#pragma once

#include <cstdio>

typedef int (*nlsOutFunc)(const char *text);
struct nlsObject_t;

nlsObject_t *newNlsGlobalObject(nlsOutFunc *callbacks, int localeMode);
void destroyNlsGlobalObject();

// Severity value of a message number; 255 when the catalogue has no such message.
int nlGetMsgSev(unsigned number);

int nlprintf(unsigned number, ...);
int nlfprintf(FILE *stream, unsigned number, ...);
char *nlMessage(char **textOut, unsigned number, ...);
int nlsprintf(char **textOut, unsigned number, ...);
char *nlLogMessage(char **textOut, unsigned number, ...);
int LogMsg(const char *text);
int LogSchedMsg(const char *text);
int LogAuditMsg(const char *text);
