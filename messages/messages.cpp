// Placeholder bodies of the message layer; the message layer replaces them.
#include "messages/messages.h"

nlsObject_t *newNlsGlobalObject(nlsOutFunc *, int) {
    static char dummy;
    return reinterpret_cast<nlsObject_t *>(&dummy);
}
void destroyNlsGlobalObject() {}
int nlGetMsgSev(unsigned) {
    return 255;
}
int nlprintf(unsigned, ...) {
    return 0;
}
int nlfprintf(FILE *, unsigned, ...) {
    return 0;
}
char *nlMessage(char **textOut, unsigned, ...) {
    if (textOut)
        *textOut = nullptr;
    return nullptr;
}
int nlsprintf(char **textOut, unsigned, ...) {
    if (textOut)
        *textOut = nullptr;
    return 0;
}
char *nlLogMessage(char **textOut, unsigned, ...) {
    if (textOut)
        *textOut = nullptr;
    return nullptr;
}
int LogMsg(const char *) {
    return 0;
}
int LogSchedMsg(const char *) {
    return 0;
}
int LogAuditMsg(const char *) {
    return 0;
}
