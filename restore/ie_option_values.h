// Option values of include statements: the name=value tokens after the
// pattern of INCLUDE.FS, INCLUDE.IMAGE, INCLUDE.FS.NAS, INCLUDE.SIZE and the
// Dedup statements, parsed into an object hung on the statement
// (mxInclExcl::optionValues).  The object is made by the first valid value
// and freed with its statement (CleanUpOptValues).
#pragma once

#include <cstdint>
#include <cwchar>

#include "restore/incl_excl.h"

class clientOptions;

// The base of the file-system and size classes: a client options object of
// its own that holds the values the ordinary option validation stores.
class ZolIEOptVal {
public:
    ZolIEOptVal();
    ~ZolIEOptVal();
    ZolIEOptVal(const ZolIEOptVal &) = delete;
    ZolIEOptVal &operator=(const ZolIEOptVal &) = delete;

    clientOptions *privateOptions = nullptr;
    int32_t valid = 0; // 1 when privateOptions exists
};

// INCLUDE.FS and INCLUDE.IMAGE.
class ZolIEOptValFs : public ZolIEOptVal {
public:
    ZolIEOptValFs();

    int32_t memoryEfficientMode = 0; // MEMORYEFFICIENTBACKUP: 0 no, 1 yes
    int32_t diskCacheMethod = 0;     // 1 for DISKCACHEMETHOD
    char diskCacheLocation[1280] = {};
    int32_t ovMemoryEfficient = 0;
    int32_t ovDiskCacheMethod = 0;
    int32_t ovDiskCacheLocation = 0;
    uint8_t snapshotProviderFs = 0; // 0 NONE, 1 PRUA, 2 VSS, 4 KOLFS2
    int32_t ovSnapshotProviderFs = 0;
    int32_t ovDynamicImage = 0;
    uint8_t dynamicImage = 2; // 1 yes, 2 no
    int32_t ovImageGapSize = 0;
    uint8_t snapshotProviderImage = 3; // 0 NONE, 1 PRUA, 2 VSS, 3 LINUX_LVM, 4 KOLFS2
    int32_t ovSnapshotProviderImage = 0;
    int32_t ovPreSnapshotCmd = 0;
    int32_t ovPostSnapshotCmd = 0;
    int32_t ovSnapshotCacheLocation = 0;
    int32_t ovSnapshotCacheSize = 0;
    int32_t ovSnapshotFsIdleRetries = 0;
    int32_t ovSnapshotFsIdleWait = 0;

    // Stores one value of statement (made on first use); 0 or an error.
    static int validateOptVal(uint16_t id, const char *name, const char *value,
                              mxInclExcl *statement);
    void resetOptVal();
    void setOverrideFlag(uint16_t id, int32_t flag);
};

// INCLUDE.FS.NAS.
class ZolIEOptValNAS {
public:
    int32_t set = 0; // 1 once TOC is given
    uint8_t toc = 0; // 0 no, 1 yes, 2 preferred
    uint16_t tocSourceKind = 0;

    static int validateOptVal(uint16_t id, const char *name, const char *value,
                              mxInclExcl *statement);
};

// INCLUDE.DEDUP and EXCLUDE.DEDUP.
class ZolIEOptValIEObjType {
public:
    uint8_t objType = 0; // 0 FILE, 1 IMAGE, 2 SYSTEMSTATE, 3 SYSTEMOBJECT, 4 ASR

    static int validateOptVal(uint16_t id, const char *name, const char *value,
                              mxInclExcl *statement);
};

// INCLUDE.SIZE: the value goes to the statement's sizeThreshold; no object.
class ZolIEOptValSize : public ZolIEOptVal {
public:
    static int validateOptVal(uint16_t id, const char *name, const char *value,
                              mxInclExcl *statement);
};

// 1 when a statement of this mode and function takes option values.
int mxSupportsOptionValues(uint16_t mode, uint8_t function);
// Parses every remaining token of *cursor as name=value into statement,
// appending each token to the statement text (stmtText, stmtSize bytes).
int mxParseOptionValues(char **cursor, mxInclExcl *statement, char *stmtText, size_t stmtSize);
int mxParseOptionValues(wchar_t **cursor, mxInclExcl *statement, char *stmtText, size_t stmtSize);
// Splits one token at its first '='; 0, 102, 400 (no '='), 402.
int mxParseOptionValueBuffer(const char *token, char *name, char *value, char *stmtText,
                             size_t stmtSize);
// Checks name against the statement's allowed options and stores the value.
int mxValidateOptionValue(const char *name, const char *value, mxInclExcl *statement);
// Frees the statement's option-values object.
void CleanUpOptValues(mxInclExcl *statement);
// A copy of the statement's option values for a copied statement (may be
// null for none); false without memory.
bool CopyOptValues(const mxInclExcl *from, mxInclExcl *to);
// The name of a snapshot provider value (image: of SNAPSHOTPROVIDERIMAGE;
// listing: the words of the statement listing, else those of the trace).
const char *ieSnapshotProviderName(uint8_t value, bool image, bool listing);
// Writes the values to the trace when flag is set; 0, or 102 without a statement.
int TraceIEOptValues(unsigned char flag, const mxInclExcl *statement);
