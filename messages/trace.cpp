// Placeholder bodies of the trace facility; the trace facility replaces them.
#include "messages/trace.h"

#include <cerrno>

#define TR_CLASS(name, var, comm) unsigned char var = 0;
#include "messages/trace_classes.def"
#undef TR_CLASS

TestFlag TEST_AUDITLOGRC = {0, 0, nullptr};
TestFlag TEST_DISABLE_DIAG_LOGMSGS = {0, 0, nullptr};

void TRACE_Fkt::operator()(unsigned char flag, const char *format, ...) {
    if (!flag)
        return;
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    trVPrintf(file_, line_, format, ap);
    va_end(ap);
    errno = saved;
}

int trPrintf(const char *, unsigned, const char *, ...) { return 0; }
int trVPrintf(const char *, unsigned, const char *, va_list) { return 0; }
int trLogDiagMsg(const char *, unsigned, unsigned char, const char *, ...) { return 0; }
int trCanOutPut() { return 0; }
int trNlsPrintf(const char *, unsigned, unsigned, ...) { return 0; }
int trNlsLogPrintf(const char *, unsigned, unsigned char, unsigned, ...) { return 0; }
TestFlag TEST_MEMPOOLSIZE = {0, 0, nullptr};
