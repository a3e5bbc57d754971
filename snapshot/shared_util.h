// The shared utility object that the program hosting the backup engine
// supplies: memory and the recording of numbered messages for the disk
// mapper.  Nothing in this tree implements it; the host sets SharedUtilP
// before a mapper is made (the plug-ins' client utility table, ClientUtilP,
// is a record of its own).
#pragma once

#include <cstddef>

class SharedUtil {
public:
    virtual ~SharedUtil() = default;
    virtual void *suAlloc(size_t size) = 0;
    virtual void suFree(void *p) = 0;
    // A copy of text through suAlloc, or null.
    virtual char *suStrDup(const char *text) = 0;
    // Records message number with its inserts (already formatted, one text)
    // into buf of size bytes, terminated.
    virtual void suMessage(char *buf, size_t size, unsigned number, const char *inserts) = 0;
};

// Set by the host program; null until then.
extern SharedUtil *SharedUtilP;
