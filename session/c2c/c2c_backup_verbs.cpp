// The client-to-client backup, restore and statistics verbs.
#include "session/c2c/c2c_backup_verbs.h"

#include <cstring>
#include <initializer_list>

#include "messages/trace.h"

// Translates between request or answer structures and the byte layout of the verbs. The pack
// functions start a verb with begin, write numbers at fixed offsets and texts through four-byte
// descriptors, and let end finish it under its verb code. The unpack functions open the verb
// against its expected code, check the descriptors they will use, and only then write outputs. The
// offsets are the protocol, so both ends must agree on each one.
static const char trSrcFile[] = __FILE_NAME__;

using namespace c2cfields;

namespace {

// 0 when every field at the descriptors lies inside the verb, else 136:
// parsers check all fields before they change an output.
int checkFields(const In &in, std::initializer_list<uint32_t> descs) {
    // Stops at the first bad descriptor. The data pointer and length are dropped, since only the
    // check matters here; the text is fetched again later.
    for (uint32_t desc : descs) {
        const uint8_t *data;
        uint16_t length;
        int rc = field(in, desc, &data, &length);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A text output that may be null; the field was checked before.
void textOut(const In &in, uint32_t desc, char *dest, size_t size = C2C_TEXT_OUT_SIZE) {
    // With the default size the caller's buffer must hold C2C_TEXT_OUT_SIZE bytes; no length is
    // passed in by the callers of the unpack functions.
    if (dest != nullptr)
        getText(in, desc, dest, size);
}

// A null pointer means the caller does not want the value. T is deduced from both arguments and
// must be the same in each, which is why callers cast a byte to int for an int output.
template <typename T> void put(T *out, T value) {
    if (out != nullptr)
        *out = value;
}

// The five words of a restore order travel as the record's words 1, 2, 4, 3, 5.
void restoreOrder(Out &o, uint32_t at, const uint32_t words[5]) {
    // Indexes into words, counted from 0. Words {10, 20, 30, 40, 50} are written as 10, 20, 40,
    // 30, 50; swapping the third and fourth is its own inverse.
    static const int order[5] = {0, 1, 3, 2, 4};
    for (int i = 0; i < 5; i++)
        u32(o, at + 4 * static_cast<uint32_t>(i), words[order[i]]);
}

} // namespace

// Returns C2C_RC_BAD_VERB when buffer or req is null, otherwise the result of end. The buffer must
// have room for the fixed part and the texts; no size is passed in.
int iccuPackDiBackup(uint8_t *buffer, const diBackupReq_t *req) {
    C2CTraceScope scope("iccuPackDiBackup");
    if (buffer == nullptr || req == nullptr)
        return scope.done(C2C_RC_BAD_VERB);
    const diBackupReq_t &r = *req;
    Out o;
    // The fixed part ends at C2C_BACKUP_VAR, where the variable part begins.
    begin(o, buffer, C2C_BACKUP_VAR, C2C_BACKUP_VAR, 0);
    u16(o, 14, r.confirms);
    text(o, 16, r.node);
    text(o, 20, r.fs);
    text(o, 24, r.hl);
    text(o, 28, r.ll);
    u8(o, 32, r.backupType);
    // The array order is the wire order: element i goes to byte 33 + i, so these eight fill 33 to
    // 40 and the next descriptor starts at 41. Moving an element changes the protocol.
    const uint32_t flags1[] = {r.fullyWildcarded, r.wildcarded, r.isSubdirsIncluded,
                               r.backupVolInfo,   r.dirsOnly,   r.filesOnly,
                               r.journaled,       r.solveSparseTree};
    for (uint32_t i = 0; i < 8; i++)
        u8(o, 33 + i, flags1[i]);
    text(o, 41, r.archDescription);
    const uint32_t flags2[] = {r.deleteAfterArchive, r.isEntireFilespace, r.isRootDir,
                               r.compression,        r.compressAlways,    r.skipNTPermissions,
                               r.skipNTSecurity};
    // Seven flags fill bytes 45 to 51, right after the four-byte descriptor at 41.
    for (uint32_t i = 0; i < 7; i++)
        u8(o, 45 + i, flags2[i]);
    u8(o, 52, r.incrSpeed);
    u8(o, 53, r.tapePrompt);
    text(o, 54, r.overrideInclExclList);
    u32(o, 58, r.backHives);
    u8(o, 62, r.backupRegistry);
    u32(o, 63, r.objectType);
    u8(o, 67, r.archSymLink);
    u8(o, 68, r.imageTOC);
    u8(o, 69, r.finished);
    u8(o, 70, r.dRecover);
    u8(o, 71, r.txnFilesOnly);
    text(o, 72, r.DRImageDestination);
    text(o, 76, r.driveLetter);
    u32(o, 88, r.nlsMsgId);
    u8(o, 92, r.bumpSpecsCount);
    u32(o, 93, r.actionType);
    text(o, 97, r.velqCfgPath);
    text(o, 101, r.optFilePath);
    text(o, 105, r.virtualFS);
    text(o, 109, r.virtualHL);
    // A 64-bit id travels as two words, high half first: 0x0000000100000002 is written as 1 at 113
    // and 2 at 117.
    u32(o, 113, static_cast<uint32_t>(r.parentGroupId >> 32));
    u32(o, 117, static_cast<uint32_t>(r.parentGroupId));
    u8(o, 121, r.isRemoteNode);
    text(o, 122, r.remoteNodeName);
    text(o, 126, r.remoteNodeHlAddress);
    text(o, 130, r.remoteNodeLlAddress);
    // Without VSS information bytes 134 to 149 are not written here. The fields from 150 on keep
    // their offsets either way, since the layout does not shrink.
    if (r.vssInfo != nullptr) {
        const diBackupVssInfo_t &v = *r.vssInfo;
        text(o, 134, v.request);
        text(o, 138, v.backupXML);
        text(o, 142, v.providerId);
        u8(o, 146, v.vssBackupType);
        u8(o, 147, v.isPartialFileSupport);
        u8(o, 148, v.backupDestination);
        u8(o, 149, v.isBackupPreview);
    }
    u8(o, 150, r.isUseVSS);
    text(o, 151, r.zimMC);
    text(o, 155, r.localMC);
    u32(o, 159, r.vssBitMap);
    int rc = end(o, C2C_VERB_BACKUP);
    // Only a verb that end completed is traced; after a failure the buffer may not hold a whole
    // verb.
    if (rc == 0)
        traceVerb(trSrcFile, __LINE__, buffer);
    return scope.done(rc);
}

// Any output pointer may be null. After a non-zero return no output has been changed, so callers
// must not read them.
int iccuUnpackDiBackupResp(const uint8_t *verb, char *fs, char *hl, char *ll, uint64_t *fileSize,
                           uint8_t *type, short *resultCode, uint8_t *msgType, char *reopenTime) {
    C2CTraceScope scope("iccuUnpackDiBackupResp");
    traceVerb(trSrcFile, __LINE__, verb);
    In in;
    int rc = open(in, verb, C2C_VERB_BACKUP_RESP, C2C_BACKUP_RESP_VAR);
    // These are the descriptors of the four texts copied below. Checking them together keeps a bad
    // last one from leaving the outputs half filled.
    if (rc == 0)
        rc = checkFields(in, {14, 18, 22, 38});
    if (rc != 0)
        return scope.done(rc);
    textOut(in, 14, fs);
    textOut(in, 18, hl);
    textOut(in, 22, ll);
    // The high word is widened before the shift, as a 32-bit value cannot be shifted by 32. High 1
    // and low 5 give 4294967301.
    put(fileSize, (static_cast<uint64_t>(getU32(in, 26)) << 32) | getU32(in, 30));
    put(type, getU8(in, 34));
    // The result is a signed code carried in 16 bits: 0xFFFF comes out as -1.
    put(resultCode, static_cast<short>(getU16(in, 35)));
    put(msgType, getU8(in, 37));
    textOut(in, 38, reopenTime);
    return scope.done(0);
}

int iccuPackDiBeginRestore(uint8_t *buffer) {
    C2CTraceScope scope("iccuPackDiBeginRestore");
    if (buffer == nullptr)
        return scope.done(C2C_RC_BAD_VERB);
    Out o;
    // Both lengths are the same because this verb has no variable part.
    begin(o, buffer, C2C_BEGIN_RESTORE_LENGTH, C2C_BEGIN_RESTORE_LENGTH, 0);
    int rc = end(o, C2C_VERB_BEGIN_RESTORE);
    traceVerb(trSrcFile, __LINE__, buffer);
    return scope.done(rc);
}

// Hands over the settings the other side answers with, each through an optional pointer. Outputs
// are changed only when the verb and its one text descriptor are good.
int iccuUnpackDiBeginRestoreResp(const uint8_t *verb, uint8_t *replace, uint8_t *tapePrompt,
                                 uint8_t *procSubDirs, int *skipNTPermissions, int *skipNTSecurity,
                                 uint8_t *replaceForced, uint8_t *tapePromptForced,
                                 uint8_t *procSubDirsForced, uint8_t *skipNTPermsForced,
                                 uint8_t *skipNTSecForced, int *arDelPermitted,
                                 char *dfltEvtLogRestDest, int *imageIncremental,
                                 int *imageDeleteFiles) {
    C2CTraceScope scope("iccuUnpackDiBeginRestoreResp");
    traceVerb(trSrcFile, __LINE__, verb);
    In in;
    int rc = open(in, verb, C2C_VERB_BEGIN_RESTORE_RESP, C2C_BEGIN_RESTORE_RESP_VAR);
    if (rc == 0)
        rc = checkFields(in, {25});
    if (rc != 0)
        return scope.done(rc);
    put(replace, getU8(in, 14));
    put(tapePrompt, getU8(in, 15));
    put(procSubDirs, getU8(in, 16));
    // Read from a single byte like its neighbours, but widened because the output is an int; so
    // are the other int outputs below.
    put(skipNTPermissions, static_cast<int>(getU8(in, 17)));
    put(skipNTSecurity, static_cast<int>(getU8(in, 18)));
    put(replaceForced, getU8(in, 19));
    put(tapePromptForced, getU8(in, 20));
    put(procSubDirsForced, getU8(in, 21));
    put(skipNTPermsForced, getU8(in, 22));
    put(skipNTSecForced, getU8(in, 23));
    put(arDelPermitted, static_cast<int>(getU8(in, 24)));
    textOut(in, 25, dfltEvtLogRestDest);
    // The descriptor at 25 takes four bytes, so the single bytes go on at 29.
    put(imageIncremental, static_cast<int>(getU8(in, 29)));
    put(imageDeleteFiles, static_cast<int>(getU8(in, 30)));
    return scope.done(0);
}

// Differs from the backup request in placing each text and binary field even when it is empty,
// through the t and b helpers. The request fields are copied as they are, without checks on their
// values or combinations.
int iccuPackDiRestore(uint8_t *buffer, const diRestoreReq_t *req) {
    C2CTraceScope scope("iccuPackDiRestore");
    if (buffer == nullptr || req == nullptr)
        return scope.done(C2C_RC_BAD_VERB);
    const diRestoreReq_t &r = *req;
    Out o;
    begin(o, buffer, C2C_RESTORE_VAR, C2C_RESTORE_VAR, 1);
    // Every text is placed, an empty one with length 0.
    auto t = [&](uint32_t desc, const char *s) { text(o, desc, s, true); };
    // Binary fields carry their own length, so zero bytes inside them survive; the length is 16
    // bits wide.
    auto b = [&](uint32_t desc, const uint8_t *p, uint16_t n) { bin(o, desc, p, n, true); };
    t(14, r.node);
    u16(o, 18, r.confirms);
    t(20, r.fsName);
    t(24, r.hl);
    t(28, r.ll);
    t(32, r.destination);
    u8(o, 36, r.restoreType);
    u32(o, 37, static_cast<uint32_t>(r.vudObjectType));
    u8(o, 41, r.finished);
    u32(o, 42, static_cast<uint32_t>(r.fsID));
    u32(o, 46, static_cast<uint32_t>(r.versIdHi));
    u32(o, 50, static_cast<uint32_t>(r.versIdLo));
    // Five words of four bytes fill 54 to 73, so objState follows at 74.
    restoreOrder(o, 54, r.restoreOrder);
    u8(o, 74, r.objState);
    b(75, r.objInfo, r.objInfoLen);
    const uint32_t flags1[] = {r.fullyWildcarded, r.wildcarded, r.procSubDirs,
                               r.restEntireFileSpace, r.restoreVolInfo};
    for (uint32_t i = 0; i < 5; i++)
        u8(o, 79 + i, flags1[i]);
    u8(o, 84, r.replaceFile);
    const uint32_t flags2[] = {r.overwrite, r.restoreIfNewer, r.dirsOnly, r.filesOnly,
                               r.preservePath};
    for (uint32_t i = 0; i < 5; i++)
        u8(o, 85 + i, flags2[i]);
    // A date takes seven bytes: 90 to 96 here, with the next field at 97. The dates at 119 and 164
    // are spaced the same way.
    date(o, 90, r.pitDate);
    u8(o, 97, r.skipNTPermissions);
    u8(o, 98, r.skipNTSecurity);
    u8(o, 99, r.tapePrompt);
    t(100, r.descr);
    u32(o, 104, static_cast<uint32_t>(r.restHives));
    u8(o, 108, r.regActivate);
    u32(o, 109, static_cast<uint32_t>(r.imageSizeHi));
    u32(o, 113, static_cast<uint32_t>(r.imageSizeLo));
    u8(o, 117, r.imageIncremental);
    u8(o, 118, r.imageDeleteFiles);
    date(o, 119, r.imageInsertDate);
    t(126, r.objectSetName);
    u8(o, 130, r.bsIsLocal);
    u8(o, 131, r.groupType);
    u32(o, 132, static_cast<uint32_t>(r.groupObjIdHi));
    u32(o, 136, static_cast<uint32_t>(r.groupObjIdLo));
    b(140, r.baseObjInfo, r.baseObjInfoLen);
    // Goes through the same helper as the order at 54, so the two orders share one wire layout and
    // must be changed together.
    restoreOrder(o, 144, r.baseRestoreOrder);
    date(o, 164, r.insDate);
    u8(o, 171, r.bIsGroupLeader);
    u32(o, 172, static_cast<uint32_t>(r.tocSetToken));
    u32(o, 176, static_cast<uint32_t>(r.nlsMsgId));
    t(180, r.groupPathName);
    // The descriptor at 180 ends at 183; bytes 184 to 192 are not set by this function.
    u8(o, 193, r.bActivatedb);
    u8(o, 194, r.bApplyLogs);
    // The 8-bit action type as a u16 at 195; 197 and 198 stay zero.
    u16(o, 195, r.actionType);
    t(199, r.velqCfgPath);
    t(203, r.optFilePath);
    // Passed on as bytes with its length, not interpreted here.
    b(207, r.qryRespData, r.qryRespDataLen);
    u32(o, 211, static_cast<uint32_t>(r.backDelType));
    t(215, r.virtualFS);
    t(219, r.virtualHL);
    t(224, r.requestToken);
    u32(o, 228, static_cast<uint32_t>(r.vssBitMap));
    t(232, r.vssRMSList);
    t(236, r.vssRestOpts);
    int rc = end(o, C2C_VERB_RESTORE);
    if (rc == 0)
        traceVerb(trSrcFile, __LINE__, buffer);
    return scope.done(rc);
}

// Follows the order of the backup answer: open, check all seven descriptors, then write. The file
// size comes out as separate high and low words, which the caller has to join.
int iccuUnpackDiRestoreResp(const uint8_t *verb, uint32_t *fsID, char *srcHL, char *srcLL,
                            char *destFS, char *destHL, char *destLL, uint32_t *fileSizeHi,
                            uint32_t *fileSizeLo, uint16_t *type, short *resultCode,
                            uint8_t *msgType, char *reopenTime, uint16_t *compGroupType,
                            char *genericString) {
    C2CTraceScope scope("iccuUnpackDiRestoreResp");
    traceVerb(trSrcFile, __LINE__, verb);
    In in;
    int rc = open(in, verb, C2C_VERB_RESTORE_RESP, C2C_RESTORE_RESP_VAR);
    // Each descriptor read by textOut below must be listed here; a text added later needs its
    // offset in both places.
    if (rc == 0)
        rc = checkFields(in, {18, 22, 26, 30, 34, 51, 57});
    if (rc != 0)
        return scope.done(rc);
    // The file-space id is read whole, as the 32-bit field it is declared.
    put(fsID, getU32(in, 14));
    textOut(in, 18, srcHL);
    textOut(in, 22, srcLL);
    textOut(in, 26, destFS);
    textOut(in, 30, destHL);
    textOut(in, 34, destLL);
    put(fileSizeHi, getU32(in, 38));
    put(fileSizeLo, getU32(in, 42));
    put(type, getU16(in, 46));
    put(resultCode, static_cast<short>(getU16(in, 48)));
    put(msgType, getU8(in, 50));
    textOut(in, 51, reopenTime);
    put(compGroupType, getU16(in, 55));
    textOut(in, 57, genericString);
    return scope.done(0);
}

// Fills *stats and up to maxMiniStats records of miniStats. All refusals come before the first
// write, so after a non-zero return both are unchanged. On success stats->numMiniStat tells how
// many records are valid.
int iccuUnpackDiStatsNew(const uint8_t *verb, diStatsNew_t *stats, miniStatList *miniStats,
                         uint32_t maxMiniStats) {
    C2CTraceScope scope("iccuUnpackDiStatsNew");
    traceVerb(trSrcFile, __LINE__, verb);
    In in;
    int rc = open(in, verb, C2C_VERB_STATS_NEW, C2C_STATS_NEW_VAR);
    if (rc == 0 && stats == nullptr)
        rc = C2C_RC_BAD_VERB;
    if (rc != 0)
        return scope.done(rc);
    uint32_t count = getU32(in, 87);
    // The count comes from the verb, so it is held to both the protocol maximum and the caller's
    // room before it drives a loop. With room for 10, a count of 11 is refused rather than cut to
    // 10. A null miniStats is allowed when the count is 0.
    if (count > C2C_MINI_STAT_MAX || count > maxMiniStats || (count != 0 && miniStats == nullptr)) {
        TRACE(TR_C2C, "iccuUnpackDiStatsNew: %u mini statistics refused (room for %u)\n", count,
              maxMiniStats < C2C_MINI_STAT_MAX ? maxMiniStats : C2C_MINI_STAT_MAX);
        return scope.done(C2C_RC_PROTOCOL);
    }
    uint8_t usingJournal = getU8(in, 131);
    rc = checkFields(in, {74, 78});
    // The descriptor at 132 has meaning only when the journal byte is 1, so it is not checked
    // otherwise and cannot make the verb fail.
    if (rc == 0 && usingJournal == 1)
        rc = checkFields(in, {132});
    // The four descriptors of each record are checked in a pass of their own, so a bad one in the
    // last record is found before the first is stored.
    for (uint32_t n = 0; rc == 0 && n < count; n++) {
        uint32_t e = C2C_MINI_STAT_FIRST + C2C_MINI_STAT_SIZE * n;
        rc = checkFields(in, {e + 12, e + 16, e + 20, e + 24});
    }
    if (rc != 0)
        return scope.done(rc);

    diStatsNew_t &s = *stats;
    s.funcType = getU8(in, 14);
    s.objectsExamined = getU32(in, 19);
    s.objectsCompleted = getU32(in, 23);
    s.objectsFailed = getU32(in, 27);
    s.objectsDeleted = getU32(in, 31);
    getDate(in, 35, &s.elapTime);
    // Reads a 64-bit value whose high word is at hi and low word at hi + 4; the one at 42
    // therefore takes bytes 42 to 49 and the next starts at 50.
    auto u64 = [&](uint32_t hi) {
        return (static_cast<uint64_t>(getU32(in, hi)) << 32) | getU32(in, hi + 4);
    };
    s.transferRate = u64(42);
    s.aggrTransferRate = u64(50);
    s.aggrRateProgress = getU32(in, 58);
    s.networkRateProgress = getU32(in, 62);
    s.totalBytes = u64(66);
    getText(in, 74, s.lastErrMsg, sizeof s.lastErrMsg);
    getText(in, 78, s.statusMsg, sizeof s.statusMsg);
    s.validFlag = getU32(in, 82);
    s.completedFlag = getU8(in, 86);
    s.numMiniStat = count;
    s.objectsExpired = getU32(in, 91);
    s.objectsRebound = getU32(in, 95);
    s.objectsUpdated = getU32(in, 99);
    s.postCompressBytes = u64(107);
    s.preCompressBytes = u64(115);
    s.compressRatio = getU32(in, 123);
    s.usingJournal = usingJournal;
    // In other cases journaledFs keeps what the caller had in it, so usingJournal must be tested
    // before it is read.
    if (usingJournal == 1)
        getText(in, 132, s.journaledFs, sizeof s.journaledFs);
    s.lanfreeEnabled = getU8(in, 136);
    // The four byte counts are set only when the flag is 1; otherwise they keep their earlier
    // values, so callers should clear the structure first or test lanfreeEnabled.
    if (s.lanfreeEnabled == 1) {
        s.VsAgntBytesSent = u64(137);
        s.VsAgntBytesRecv = u64(145);
        s.VsAgntDataBytesSent = u64(153);
        s.VsAgntDataBytesRecv = u64(161);
    }
    s.tsType = getU8(in, 188);
    for (uint32_t n = 0; n < count; n++) {
        // Must be the same formula as in the checking pass. Record 2 starts at C2C_MINI_STAT_FIRST
        // plus twice C2C_MINI_STAT_SIZE, and offsets 0 to 33 within it are read.
        uint32_t e = C2C_MINI_STAT_FIRST + C2C_MINI_STAT_SIZE * n;
        miniStatList &m = miniStats[n];
        m.taskletId = getU32(in, e);
        m.count = (static_cast<uint64_t>(getU32(in, e + 4)) << 32) | getU32(in, e + 8);
        getText(in, e + 12, m.text1, sizeof m.text1);
        getText(in, e + 16, m.text2, sizeof m.text2);
        getText(in, e + 20, m.text3, sizeof m.text3);
        // The fourth text is written to at most 1025 bytes of its field.
        getText(in, e + 24, m.text4, 1025);
        m.number = getU32(in, e + 28);
        m.byte1 = getU8(in, e + 32);
        m.byte2 = getU8(in, e + 33);
    }
    return scope.done(0);
}
