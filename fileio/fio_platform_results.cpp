// The file layer's fixed answers on this platform.
#include "fileio/fio_platform_results.h"

#include "platform/platform_functions.h"

// Answers platform questions of the file layer, mostly with constants that depend on neither
// arguments nor shared state. The two mount-point lookups also clear the caller's out value, and
// the two skip tests pass their arguments on to psEfsEncryptionApplies. The three scan functions
// fit together: begin hands out a null handle, next returns 0 and close has nothing to release.
int fioGetLegacyAcl(fileSpec_t *, Attrib *) {
    return 0;
}
int fioIsStagingDirSecure() {
    return 1;
}
int fioGetObjectAttrib(fileSpec_t *, Attrib *) {
    return 906;
}
int fioSetGroupAttrib(fileSpec_t *, Attrib *) {
    return 906;
}
int fioPathCase(fileSpec_t *) {
    return 0;
}
int fioNameCase(fileSpec_t *) {
    return 0;
}
int fioIsFilesizeSupported(const Attrib *) {
    return 1;
}
int fioIsEncrypted(const Attrib *) {
    return 0;
}
int fioCheckObjAccess(const char *, int, int) {
    return 126;
}
int getAfsMountPoint(const char *, void *, void *, int *out) {
    // The out pointer is optional; when given it becomes 0, so the caller reads no stale value
    // after the 0 return.
    if (out != nullptr)
        *out = 0;
    return 0;
}
int getDfsMountPoint(const char *, void *, void *, int *out) {
    if (out != nullptr)
        *out = 0;
    return 0;
}
int createDfsMountPoint(const char *, void *) {
    return 0;
}
int fioUnixNumToName(uint32_t, char *) {
    return 0;
}
const char *fioGetAltName(const Attrib *) {
    return "";
}
int fioGetNameSpace(const Attrib *) {
    return 2;
}
int fioGetDriveLetter(const Attrib *) {
    return 0;
}
int fioGetName(fileSpec_t *, void *, void *, void *, unsigned) {
    return 0;
}
int fioIsPathVolMountPoint(const Attrib *) {
    return 0;
}
int fioIsPathMSDfsJunction(const Attrib *) {
    return 0;
}
void *fioObjScanBegin(int, void *) {
    return nullptr;
}
int fioGetNextObj(void *, void *, int) {
    return 0;
}
void fioObjScanClose(void *, int) {}
int fioResetArchiveAttribute(Attrib *, fileSpec_t *) {
    return 906;
}
int fioSetFileShortName(fileSpec_t *, Attrib *) {
    return 0;
}
int fioIsUnknownAttribFormat(const Attrib *) {
    return 0;
}
int fioSkipOsEncryptedFile(Attrib *attrib, fileSpec_t *spec) {
    // Folds the answer to exactly 1 or 0, so callers may compare with 1.
    return psEfsEncryptionApplies(0, spec, attrib, 0) ? 1 : 0;
}
int fioSkipOsCompressedFile(Attrib *attrib, fileSpec_t *spec) {
    return psEfsEncryptionApplies(0, spec, attrib, 0) ? 1 : 0;
}
