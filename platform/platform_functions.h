// Platform answers that are fixed on this system, and the few small
// functions that here need no more than a system call: local time,
// directory reading, wide-text conversion, special-file stubs.
#pragma once

#include <cstddef>
#include <ctime>
#include <cwchar>
#include <dirent.h>

struct fileSpec_t;
struct Attrib;
struct FileHandle;
struct psSpecialFileFlags_t;

// Return code of the cluster services, which this platform does not have.
constexpr int PS_RC_NO_CLUSTER_SERVICES = 4605;

// Fixed answers.
int psSupportsLanFree();
int psSupportsSnapshot();
int psSupportsImage();
int psSupportsNas();
int psIsDRSupported();
int psImageRebootMachine();
int psIsFileSystemEfsEnabled(fileSpec_t *spec);
int psEfsEncryptionApplies(int, fileSpec_t *, Attrib *, int);
int psCheck4EfsEquivalence(int, Attrib *, Attrib *);
int psOpen4rawEfs(char *, int, unsigned);
int psModAttrToSend(fileSpec_t *, Attrib *);
int setExtendedAttributes(char *, int, int, unsigned short, unsigned short);
int psSetSystemObjectSpec(fileSpec_t *, void *);
int psSetVolStatusBits(fileSpec_t *);
int psIsNSSVolume(fileSpec_t *);
int psIsSpecialFile(fileSpec_t *, short, psSpecialFileFlags_t *);
void psConstructDRFSName(char *);
int psCuUtConvertFromHFS(char *, unsigned char);
int psCuUtConvertFromHFS(wchar_t *, unsigned char);
int psCuUtConvertToHFS(char *, unsigned char);
int psCuUtConvertToHFS(wchar_t *, unsigned char);
int psSetCodePage(int);
void psOEMToAnsi(char *);
char *psConvertOemString(char *text);
int psDoesWcsMapToMbs(const wchar_t *);
char *psParseBrackets(const char *path, char *out);
void *psGetClusterHandle(int *rc);
int psGetClusterName(void *, char *, int *length);
void psSignalInit();

// localtime_r of *time into out; its result.  Defined with the time-of-day
// functions (platform/date_time.cpp).
struct tm *psLocalTime(const long *time, struct tm &out);

// The next directory entry, copied to entry with *result = entry; at the
// end 0 with *result null.  The error number when reading fails, 109 for a
// null argument.
int psReadDir(DIR *dir, struct dirent *entry, struct dirent **result);
// Fills buffer with length random bytes from the kernel's generator (an
// interrupted call is repeated); false when the generator fails.
bool psKernelRandom(void *buffer, size_t length);
// Clears length bytes of a secret so that the store is not optimised away;
// a null buffer is left alone.
void psWipe(void *buffer, size_t length);

// A copy of the file spec's actual volume name in the file spec's
// own memory pool.
char *psGetRealVolume(fileSpec_t *spec);

// Special files do not occur on this platform (psIsSpecialFile says 0);
// these keep the file-access layer's calls well defined.
void *psSpecialOpen(FileHandle *, short, fileSpec_t *);
int psSpecialClose(FileHandle *handle);
int psSpecialRead(FileHandle *, void *, unsigned length, unsigned *done);
int psSpecialWrite(FileHandle *, void *, unsigned length, unsigned *done);

// Wide-text conversion (wchar_t is 32 bits here).  Every output is
// terminated within its size.
//
// Copies at most size - 1 wide characters, terminates at or before size - 1.
int psUcsToLocal(const wchar_t *in, wchar_t *out, unsigned size);
// Copies length wide characters (fewer when in ends first), terminates.
int psUcsToLocal(const wchar_t *in, unsigned length, wchar_t *out, unsigned);
// To the local multibyte code set in at most size bytes with the terminator;
// a conversion error is not reported (out becomes empty).
int psUcsToLocal(const wchar_t *in, char *out, unsigned size);
int psUcsToLocal(const wchar_t *in, unsigned, char *out, unsigned size);
// Copies length wide characters, terminates, *bytes = byte length of out.
int psLocalToUcs(const wchar_t *in, unsigned length, wchar_t *out, unsigned, unsigned *bytes);
// From the local multibyte code set into at most size wide characters with
// the terminator; *bytes = characters x 4 and 0, or *bytes = 0 and -1 on a
// conversion error.
int psLocalToUcs(const char *in, unsigned, wchar_t *out, unsigned size, unsigned *bytes);
