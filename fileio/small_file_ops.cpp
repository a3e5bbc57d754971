// Small file operations of the file layer.
#include "fileio/small_file_ops.h"

#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "fileio/file_spec.h"
#include "foundation/strings.h"
#include "platform/automount.h"
#include "platform/fs_option_values.h"

// Gathers small helpers that mostly pass straight through to the C library or the platform layer
// and adapt the results. IsVirtual walks the configured mount points by index until a null entry
// ends them. The stdio wrappers share the stream in fioStruct: fioFopen sets it, fioFclose clears
// it, and the calls in between need an open stream.
int IsVirtual(const char *path) {
    if (path == nullptr)
        return 0;
    for (unsigned i = 0; const char *vmp = fsOptVirtualMountPoint(i); ++i)
        if (StrCmp(vmp, path) == 0)
            return 1;
    return 0;
}

int fioStartKey(char *buffer) {
    int rc = gethostname(buffer, FIO_START_KEY_SIZE);
    // gethostname may leave a truncated name without a terminator, so the last byte is set
    // regardless of rc.
    buffer[FIO_START_KEY_SIZE - 1] = '\0';
    return rc;
}

int fioCheckIsSpecialFS(fileSpec_t *spec) {
    const char *name = fmGetFullName(spec);
    return name != nullptr ? psGetFileAccess(spec, name) : 0;
}

int fioCmpObjectName(fileSpec_t *, const char *name1, const char *name2, const Attrib *,
                     const Attrib *, int, int caseFlag) {
    // Tested first, so two null names give 1 and not 0.
    if (name2 == nullptr)
        return 1;
    if (name1 == nullptr)
        return -1;
    return caseFlag == 1 ? StrCmp(name2, name1) : strcasecmp(name2, name1);
}

int fioFopen(const char *path, const char *mode, fioStruct *f) {
    f->stream = fopen64(path, mode);
    return f->stream != nullptr ? 0 : -1;
}
int fioFclose(fioStruct *f) {
    // A stream that is already closed, or failed to open, counts as success; clearing the pointer
    // below makes a second close harmless.
    int rc = f->stream != nullptr ? fclose(f->stream) : 0;
    f->stream = nullptr;
    return rc;
}
int fioFflush(fioStruct *f) {
    return fflush(f->stream);
}
int fioFputs(fioStruct *f, const char *text) {
    return fputs(text, f->stream);
}
char *fioFgets(fioStruct *f, int size, char *buffer) {
    return fgets(buffer, size, f->stream);
}
int fioFseek(fioStruct *f, int64_t offset, int whence) {
    return fseeko64(f->stream, offset, whence);
}
int fioFread(fioStruct *f, void *buffer, size_t length) {
    // The length is one item, so a partial read gives 0: asking for 100 bytes with 60 left fails,
    // although the buffer may have been changed.
    return fread(buffer, length, 1, f->stream) == 1 ? 1 : 0;
}
int fioFwrite(fioStruct *f, const void *data, size_t length) {
    return fwrite(data, length, 1, f->stream) == 1 ? 1 : 0;
}
