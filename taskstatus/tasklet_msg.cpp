// Tasklet messages: constructors that clear every field and destructors
// that free the texts each class owns.
#include "taskstatus/tasklet_msg.h"

#include <cassert>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"

namespace {

// Builds and frees the message objects that workers send. Constructors put the fields into a known
// empty state, the sender fills in texts through ccSetString or the full-name setters, and the
// destructors release whatever was set. As unset texts stay null and freeText skips null, a
// half-filled message can be deleted at any point. Classes derived from ZolTaskletMsgName free
// their own texts first, and its destructor then frees the three name parts.
void freeText(char *&field) {
    if (field != nullptr) {
        VUD_FREE(field);
        field = nullptr;
    }
}

} // namespace

// With awaitAnswer at 0 the task deletes the message after processing it. A sender that wants an
// answer must set it to 1 before queueing, or it would read a deleted message.
ZolTaskletMsg::ZolTaskletMsg(ZolTaskletStatus *sender, uint16_t k)
    : tasklet(sender), kind(k), substate(0), statusId(0), rc(0), awaitAnswer(0), answerTime(0) {}

// Virtual in the class, because the task deletes messages through the base pointer and the derived
// destructors must still free their texts.
ZolTaskletMsg::~ZolTaskletMsg() = default;

int ZolTaskletMsg::ccSetString(const char *source, char **field) {
    // Each field can be set once. In builds without assertions a second call would overwrite the
    // pointer and lose the first text.
    assert(*field == nullptr);
    if (source == nullptr)
        return 0;
    *field = StrDup(source);
    return *field == nullptr ? 102 : 0;
}

ZolTaskletMsgName::ZolTaskletMsgName(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsg(sender, k), fileSpace(nullptr), highLevel(nullptr), lowLevel(nullptr) {}

ZolTaskletMsgName::~ZolTaskletMsgName() {
    freeText(fileSpace);
    freeText(highLevel);
    freeText(lowLevel);
}

int ZolTaskletMsgName::ccSetFullName(const char *fs, const char *hl, const char *ll) {
    // Stops at the first failure: if highLevel cannot be copied, fileSpace stays set, lowLevel
    // stays null, and the destructor frees what is there. A null part counts as success.
    if (ccSetString(fs, &fileSpace) != 0 || ccSetString(hl, &highLevel) != 0 ||
        ccSetString(ll, &lowLevel) != 0)
        return 102;
    return 0;
}

ZolTaskletMsgStatus::ZolTaskletMsgStatus(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgName(sender, k), statusValue(0), statusInsert(0), byteCount(0), text1(nullptr),
      text2(nullptr), text3(nullptr), statusText(nullptr) {}

ZolTaskletMsgStatus::~ZolTaskletMsgStatus() {
    freeText(text1);
    freeText(text2);
    freeText(text3);
    freeText(statusText);
}

ZolTaskletMsgSent::ZolTaskletMsgSent(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgName(sender, k), sessionNumber(0), objectType(0), attribFlags(0), size(0),
      isType4(0), isDirectory(0), sentKind(69) {}

// Has no destructor of its own, because the key buffer and key names are borrowed. They must stay
// valid until the answer has arrived.
ZolTaskletMsgKey::ZolTaskletMsgKey(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgName(sender, k), keyBuffer(nullptr), answer(0), keyFileSpace(nullptr),
      keyHighLevel(nullptr), keyLowLevel(nullptr) {}

ZolTaskletMsgEncNotAuthorized::ZolTaskletMsgEncNotAuthorized(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgName(sender, k), objFileSpace(nullptr), objHighLevel(nullptr),
      objLowLevel(nullptr), answer(0) {}

// The answer has to start at 0: rememberedPrompt in the task takes 0 as no choice made and keeps
// nothing for later messages.
ZolTaskletMsgNamePrompt::ZolTaskletMsgNamePrompt(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgName(sender, k), size(0), answer(0), spare(0) {}

ZolTaskletMsgWait::ZolTaskletMsgWait(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgName(sender, k), waitText1(nullptr), waitText2(nullptr), waitFlag(0),
      waitReason(0), answer(0) {}

ZolTaskletMsgWait::~ZolTaskletMsgWait() {
    freeText(waitText1);
    freeText(waitText2);
}

ZolTaskletMsgRestored::ZolTaskletMsgRestored(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgName(sender, k), srcFileSpace(nullptr), srcHighLevel(nullptr),
      srcLowLevel(nullptr), extraText(nullptr), size(0), objectType(0), restoreMode(0),
      restoreFlags(0), restoredKind(0) {}

ZolTaskletMsgRestored::~ZolTaskletMsgRestored() {
    freeText(srcFileSpace);
    freeText(srcHighLevel);
    freeText(srcLowLevel);
    freeText(extraText);
}

// Fills the source name, which is separate from the inherited name, under the same rules as
// ccSetFullName.
int ZolTaskletMsgRestored::ccSetSrcFullName(const char *fs, const char *hl, const char *ll) {
    if (ccSetString(fs, &srcFileSpace) != 0 || ccSetString(hl, &srcHighLevel) != 0 ||
        ccSetString(ll, &srcLowLevel) != 0)
        return 102;
    return 0;
}

ZolTaskletMsgFailed::ZolTaskletMsgFailed(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgName(sender, k), failedRc(0), objectText(nullptr), messageText(nullptr),
      statusInsert(0), attribFlags(0) {}

ZolTaskletMsgFailed::~ZolTaskletMsgFailed() {
    freeText(objectText);
    freeText(messageText);
}

// Adds only numbers, so the inherited destructor frees everything this message owns.
ZolTaskletMsgFailedPrompt::ZolTaskletMsgFailedPrompt(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgFailed(sender, k), answer(0), retried(0) {}

ZolTaskletMsgFileError::ZolTaskletMsgFileError(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsgName(sender, k), size(0), size2(0), presetMode(0), applyToAll(0),
      skipAllSet(0), attribFlags(0), errorText(nullptr), answer(0), errorKind(0) {
    // The initialiser list leaves the two dates out; these calls give them their starting value.
    dateSetMinusInfinite(&date1);
    dateSetMinusInfinite(&date2);
}

ZolTaskletMsgFileError::~ZolTaskletMsgFileError() {
    freeText(errorText);
}

// The task counts reopens by the inherited substate, which starts at 0 and changes nothing until
// the sender sets it.
ZolTaskletMsgReopen::ZolTaskletMsgReopen(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsg(sender, k), reopenText(nullptr) {}

ZolTaskletMsgReopen::~ZolTaskletMsgReopen() {
    freeText(reopenText);
}

ZolTaskletMsgPrompt::ZolTaskletMsgPrompt(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsg(sender, k), answer(0) {}

ZolTaskletMsgFilesProcessed::ZolTaskletMsgFilesProcessed(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsg(sender, k), filesProcessed(0) {}

// The task adds these counters to its totals, so they must hold the amounts since the last such
// message: 100 and then 50 give 150.
ZolTaskletMsgLanFreeStats::ZolTaskletMsgLanFreeStats(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsg(sender, k), lanFreeCounters{0, 0, 0, 0} {}

ZolTaskletMsgRemoteOperation::ZolTaskletMsgRemoteOperation(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsg(sender, k), opCode(0), opRecord(nullptr), opFlag1(0), opFlag2(0),
      srcFileSpace(nullptr), srcHighLevel(nullptr), srcLowLevel(nullptr), destFileSpace(nullptr),
      destHighLevel(nullptr), destLowLevel(nullptr), opSize(0), opText1(nullptr), opText2(nullptr),
      opFlag3(0), opFlag4(0), opFlag5(0) {
    dateSetMinusInfinite(&opDate);
}

ZolTaskletMsgRemoteOperation::~ZolTaskletMsgRemoteOperation() {
    // Freed by hand because the record is a byte buffer and freeText takes only char pointers.
    if (opRecord != nullptr) {
        VUD_FREE(opRecord);
        opRecord = nullptr;
    }
    freeText(srcFileSpace);
    freeText(srcHighLevel);
    freeText(srcLowLevel);
    freeText(destFileSpace);
    freeText(destHighLevel);
    freeText(destLowLevel);
    freeText(opText1);
    freeText(opText2);
}

// The record comes zeroed, so volumeName starts as an empty text. Whoever fills it must test
// volume for null first.
ZolTaskletMsgBackupset::ZolTaskletMsgBackupset(ZolTaskletStatus *sender, uint16_t k)
    : ZolTaskletMsg(sender, k),
      volume(static_cast<ZolBackupsetVolume *>(VUD_CALLOC(1, sizeof(ZolBackupsetVolume)))) {}

ZolTaskletMsgBackupset::~ZolTaskletMsgBackupset() {
    // One free is enough, as the record keeps its name inline and holds no pointers.
    if (volume != nullptr) {
        VUD_FREE(volume);
        volume = nullptr;
    }
}
