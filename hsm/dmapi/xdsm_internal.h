// What the sources of the facade share: the entry/exit trace that keeps
// errno, and the text forms of ids for argument traces.
#pragma once

#include <cerrno>
#include <cstdio>

#include "hsm/dmapi/dmi_session_ids.h"
#include "messages/trace.h"

class XdsmEnterExit {
public:
    explicit XdsmEnterExit(const char *name) : name_(name) {
        if (TR_ENTER) {
            int saved = errno;
            TRACE_Fkt("xdsmapi", 0)(TR_ENTER, "ENTER =====> %s\n", name_);
            errno = saved;
        }
    }
    ~XdsmEnterExit() {
        if (TR_EXIT) {
            int saved = errno;
            TRACE_Fkt("xdsmapi", 0)(TR_EXIT, "EXIT  <===== %s\n", name_);
            errno = saved;
        }
    }
    XdsmEnterExit(const XdsmEnterExit &) = delete;
    XdsmEnterExit &operator=(const XdsmEnterExit &) = delete;

private:
    const char *name_;
};

// Session id and token as text, for one trace line.
struct XdsmIdText {
    char text[DMI_ID_TEXT_SIZE];
    const char *sid(uint64_t id) { return dmiSessionIDToString(id, text); }
    const char *token(dm_token_t t) { return dmiTokenToString(t, text); }
};

// The hex dump of a buffer under SMXDSMDETAIL.
void xdsmTraceHexDump(const char *trSrc, const void *data, size_t length);
