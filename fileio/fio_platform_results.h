// Answers of the file layer to questions that other platforms settle
// differently: name spaces, drive letters, encrypted files, DFS mount points
// and object scans.  The backup and restore engines rely on exactly these.
#pragma once

#include <cstdint>

struct fileSpec_t;
struct Attrib;

int fioGetLegacyAcl(fileSpec_t *spec, Attrib *attrib);       // 0
int fioIsStagingDirSecure();                                 // 1
int fioGetObjectAttrib(fileSpec_t *spec, Attrib *attrib);    // 906
int fioSetGroupAttrib(fileSpec_t *spec, Attrib *attrib);     // 906
int fioPathCase(fileSpec_t *spec);                           // 0
int fioNameCase(fileSpec_t *spec);                           // 0
int fioIsFilesizeSupported(const Attrib *attrib);            // 1
int fioIsEncrypted(const Attrib *attrib);                    // 0
int fioCheckObjAccess(const char *path, int mode, int flags); // 126
int getAfsMountPoint(const char *path, void *a, void *b, int *out);        // 0, out 0
int getDfsMountPoint(const char *path, void *a, void *b, int *out);        // 0, out 0
int createDfsMountPoint(const char *path, void *a);                        // 0
int fioUnixNumToName(uint32_t number, char *buffer);                       // 0
const char *fioGetAltName(const Attrib *attrib);                           // ""
int fioGetNameSpace(const Attrib *attrib);                                 // 2
int fioGetDriveLetter(const Attrib *attrib);                               // 0
int fioGetName(fileSpec_t *spec, void *a, void *b, void *c, unsigned len); // 0
int fioIsPathVolMountPoint(const Attrib *attrib);                          // 0
int fioIsPathMSDfsJunction(const Attrib *attrib);                          // 0
void *fioObjScanBegin(int scanType, void *arg);                            // null
int fioGetNextObj(void *scan, void *entry, int scanType);                  // 0
void fioObjScanClose(void *scan, int scanType);                            // nothing
int fioResetArchiveAttribute(Attrib *attrib, fileSpec_t *spec);            // 906
int fioSetFileShortName(fileSpec_t *spec, Attrib *attrib);                 // 0
int fioIsUnknownAttribFormat(const Attrib *attrib);                        // 0
// 1 when the platform's encrypted-file test applies to the object; 0 here.
int fioSkipOsEncryptedFile(Attrib *attrib, fileSpec_t *spec);
int fioSkipOsCompressedFile(Attrib *attrib, fileSpec_t *spec);
