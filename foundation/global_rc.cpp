// The process return code.
#include "foundation/global_rc.h"

#include <algorithm>
#include <iterator>

#include "messages/messages.h"
#include "messages/trace.h"

// Maps message numbers to return-code levels and keeps three running maxima of them behind one
// mutex. set() works out the level first and takes the mutex only to compare and store; the
// getters and clear methods use the same mutex, but go ahead without it when lock() fails. A mutex
// failure is itself shown as a message, which leads back into set() on the same thread.
static const char trSrcFile[] = __FILE_NAME__;

GlobalRC *GlobalRC::instanceP = nullptr;

// Internal-error message, shown with the source file, line and a text.
static constexpr int MSG_INTERNAL_ERROR = 9999;
// Audit-log write failure; its level is set by test flag AUDITLOGRC.
static constexpr int MSG_AUDIT_LOG_FAILED = 2046;

// Levels are compared as plain numbers, so their order must follow their gravity.
static constexpr int RC_OK = 0;
static constexpr int RC_WARNING = 4;
static constexpr int RC_SKIPPED = 8;
static constexpr int RC_ERROR = 12;

// Severity values of the catalogue's letters that give a level.
static constexpr int SEV_K = 3;
static constexpr int SEV_W = 5;
static constexpr int SEV_E = 6;
static constexpr int SEV_S = 7;

// Messages that give level 4 whatever their severity (sorted).
static const int warningMessages[] = {
    326,   1086,  1115,  1136,  1147,  1154,  1159,  1228,  1242,  1243,  1269,  1413,  1469,
    1753,  1754,  1802,  1803,  1804,  1946,  1947,  3008,  5154,  5279,  5823,  14005, 14007,
    14008, 14017, 14018, 14025, 14037, 14042, 14044, 14045, 14084, 14973, 14987,
};
// Checks the count alone. The binary search also needs ascending order, so a new number must go in
// its sorted place.
static_assert(std::size(warningMessages) == 37);

// The first matching rule wins: a listed number such as 1086 gives 4 even if the catalogue rates
// it an error.
static int levelOf(int msgNum) {
    if (std::binary_search(std::begin(warningMessages), std::end(warningMessages), msgNum))
        return RC_WARNING;
    if (msgNum == MSG_AUDIT_LOG_FAILED) {
        if (!TEST_AUDITLOGRC.set)
            return RC_ERROR;
        // A positive flag number becomes the level as it stands, so 4 gives 4; zero or a negative
        // number gives 8.
        return TEST_AUDITLOGRC.number > 0 ? TEST_AUDITLOGRC.number : RC_SKIPPED;
    }
    if (msgNum == MSG_INTERNAL_ERROR)
        return RC_ERROR;
    switch (nlGetMsgSev(static_cast<unsigned>(msgNum))) {
    case SEV_E:
    case SEV_S:
    case SEV_K:
        return RC_ERROR;
    case SEV_W:
        return RC_SKIPPED;
    default:
        // Other severities give 0, which never raises the code because rc is never below 0.
        return RC_OK;
    }
}

// Set while this thread shows a lock-failure message.  Showing a message
// calls set() again; when the mutex fails there too, the nested failure is
// only traced, so a missing mutex cannot make the report recurse.
static thread_local bool reportingLockFailure = false;

// The line passed in is that of the method that wanted the mutex, not of lock() or unlock().
static void reportLockFailure(const char *text, unsigned line) {
    TRACE(TR_EXTRC, "%s", text);
    if (reportingLockFailure)
        return;
    reportingLockFailure = true;
    nlprintf(MSG_INTERNAL_ERROR, trSrcFile, line, text);
    reportingLockFailure = false;
}

// Returns 0 only when the mutex is held; callers must call unlock() only after that result.
int GlobalRC::lock(unsigned line) {
    int result = pkAcquireMutex(mutex);
    if (result != 0)
        reportLockFailure("Unable to acquire global rc mutex\n", line);
    return result;
}

int GlobalRC::unlock(unsigned line) {
    int result = pkReleaseMutex(mutex);
    if (result != 0)
        reportLockFailure("Unable to release global rc mutex\n", line);
    return result;
}

GlobalRC::GlobalRC() : mutex(pkCreateMutex()) {}

// Resetting instanceP lets a later Instance() build a fresh object with all codes at 0; pointers
// handed out earlier are no longer valid.
GlobalRC::~GlobalRC() {
    pkDestroyMutex(mutex);
    mutex = nullptr;
    instanceP = nullptr;
}

GlobalRC *GlobalRC::Instance() {
    if (!instanceP)
        instanceP = new GlobalRC();
    return instanceP;
}

int GlobalRC::set(int msgNum) {
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::set() entry.\n");
    TRACE(TR_EXTRC_DETAIL, "msgNum = %d.\n", msgNum);
    // The level is found before the lock is taken: finding it may ask the
    // message layer, which itself raises the code while holding its own lock.
    int msgRC = levelOf(msgNum);
    // Stays 0 when the mutex is not obtained; the message's level is then not recorded.
    int raised = 0;
    if (lock(__LINE__) == 0) {
        TRACE(TR_EXTRC_DETAIL, "Before processing, rc = %d, rcMacroMax = %d, rcMax = %d.\n", rc,
              rcMacroMax, rcMax);
        TRACE(TR_EXTRC_DETAIL, "msgRC = %d.\n", msgRC);
        // Testing rc alone is enough: rc <= rcMacroMax <= rcMax holds after every set and clear,
        // so a level not above rc cannot exceed the other two.
        if (msgRC > rc) {
            TRACE(TR_EXTRC, "msgNum = %d changed the Global RC.\n", msgNum);
            TRACE(TR_EXTRC, "Old values: rc = %d, rcMacroMax = %d, rcMax = %d.\n", rc, rcMacroMax,
                  rcMax);
            rc = msgRC;
            // The maxima may already be higher after a clear. With rc 0 and both maxima 12, a
            // level of 8 makes rc 8 and leaves them at 12.
            if (rcMacroMax < msgRC)
                rcMacroMax = msgRC;
            if (rcMax < rc)
                rcMax = rc;
            TRACE(TR_EXTRC, "New values: rc = %d, rcMacroMax = %d, rcMax = %d.\n", rc, rcMacroMax,
                  rcMax);
            raised = 1;
        }
        TRACE(TR_EXTRC_DETAIL, "After processing, rc = %d, rcMacroMax = %d, rcMax = %d.\n", rc,
              rcMacroMax, rcMax);
        if (unlock(__LINE__) != 0)
            raised = 0;
    }
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::set() exit.\n");
    return raised;
}

int GlobalRC::get() {
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::get() entry.\n");
    bool locked = lock(__LINE__) == 0;
    // Copied under the mutex so that the trace and the result agree even if another thread changes
    // rc afterwards.
    int value = rc;
    TRACE(TR_EXTRC_DETAIL, "rc = %d.\n", value);
    if (locked)
        unlock(__LINE__);
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::get() exit.\n");
    return value;
}

// Can be higher than get() once clearRC() has run.
int GlobalRC::getMacroMax() {
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::getMacroMax() entry.\n");
    bool locked = lock(__LINE__) == 0;
    int value = rcMacroMax;
    TRACE(TR_EXTRC_DETAIL, "rcMacroMax = %d.\n", value);
    if (locked)
        unlock(__LINE__);
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::getMacroMax() exit.\n");
    return value;
}

int GlobalRC::getMax() {
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::getMax() entry.\n");
    bool locked = lock(__LINE__) == 0;
    int value = rcMax;
    TRACE(TR_EXTRC_DETAIL, "rcMax = %d.\n", value);
    if (locked)
        unlock(__LINE__);
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::getMax() exit.\n");
    return value;
}

// Leaves both maxima alone, so they still remember the worst level of earlier commands.
int GlobalRC::clearRC() {
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::clearRC() entry.\n");
    bool locked = lock(__LINE__) == 0;
    TRACE(TR_EXTRC_DETAIL, "Before processing, rc = %d.\n", rc);
    rc = 0;
    TRACE(TR_EXTRC_DETAIL, "After processing, rc = %d.\n", rc);
    if (locked)
        unlock(__LINE__);
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::clearRC() exit.\n");
    return 1;
}

int GlobalRC::clearMacroRC() {
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::clearMacroRC() entry.\n");
    bool locked = lock(__LINE__) == 0;
    TRACE(TR_EXTRC_DETAIL, "Before processing, rc = %d, rcMacroMax = %d.\n", rc, rcMacroMax);
    // rc must go to 0 as well. If it stayed at 8, a later level of 8 would not pass the test in
    // set() and rcMacroMax would wrongly remain 0.
    rc = 0;
    rcMacroMax = 0;
    TRACE(TR_EXTRC_DETAIL, "After processing, rc = %d, rcMacroMax = %d.\n", rc, rcMacroMax);
    if (locked)
        unlock(__LINE__);
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::clearMacroRC() exit.\n");
    return 1;
}

// Resets the three codes under a single hold of the mutex, so no set() that holds it can fall
// between them.
int GlobalRC::clearAllRC() {
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::clearAllRC() entry.\n");
    bool locked = lock(__LINE__) == 0;
    rc = 0;
    rcMacroMax = 0;
    rcMax = 0;
    if (locked)
        unlock(__LINE__);
    TRACE(TR_EXTRC_DETAIL, "GlobalrC::clearAllRC() exit.\n");
    return 1;
}
