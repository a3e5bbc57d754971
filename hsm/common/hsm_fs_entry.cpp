// The managed file-system entry: construction, effective values, validation
// and the conversion of texts into an entry.
#include "hsm/common/hsm_fs_entry.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdlib>

#include "hsm/cluster/node_instance.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/migration/migration_helpers.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/global_options.h"

// Turns texts into one file system's space-management settings, works out the values in force and
// checks them against their bounds. Settings keep their stored form, so a default marker such as
// -1 for the quota stays in the field, and the effective functions resolve it when asked. The name
// must be set before initFsDependentValues runs, because that call fetches the file-system
// defaults the quota and stub size fall back on. convertValues follows this order: name, defaults,
// one ConvertValue call per text, then isValid on request. Failed range checks are reported
// through nlprintf and a false result, not by an exception.
static const char trSrcFile[] = __FILE_NAME__;

EntryInvalidException::EntryInvalidException(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
}
// Defined out of line so that, on platforms with the key function rule, the virtual table and type
// information are emitted once, in this object file.
EntryInvalidException::~EntryInvalidException() = default;

AcquireFileLockException::AcquireFileLockException(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
}
AcquireFileLockException::~AcquireFileLockException() = default;

const std::string HsmFsEntry::DEFAULT_FS_STANZA;
const char *const HsmFsEntry::DFLT = "-";

namespace {

const char *who() { return hsmWhoAmI(nullptr); }

} // namespace

// Both node fields start as this node's instance number, not as their file default 0, so a fresh
// entry counts as local in isLocalFs. The file-system defaults start at -1, meaning not known.
HsmFsEntry::HsmFsEntry()
    : m_hwm(DEFAULT_HWM), m_lwm(DEFAULT_LWM), m_premigPercent(DEFAULT_PREMIG_PERCENT),
      m_ageFactor(DEFAULT_AGE_FACTOR), m_sizeFactor(DEFAULT_SIZE_FACTOR), m_quota(DEFAULT_QUOTA),
      m_maxCand(DEFAULT_MAX_CAND), m_minPartial(DEFAULT_MIN_PARTIAL),
      m_minStream(DEFAULT_MIN_STREAM), m_minMigFilesize(DEFAULT_MIN_MIG_FILESIZE),
      m_stubsize(DEFAULT_STUBSIZE), m_fsStanza(DEFAULT_FS_STANZA),
      m_spPreferredNode(getInstanceNo()), m_spOwnerNode(getInstanceNo()), m_mtime(0),
      m_defaultQuota(-1), m_defaultStubsize(-1), m_maxFiles(DEFAULT_MAX_FILES),
      m_checkPremigPercent(1) {}

// Delegation sets all fields to defaults first; the query then needs the name, so it has to come
// last.
HsmFsEntry::HsmFsEntry(const char *fsName) : HsmFsEntry() {
    m_fsName = fsName != nullptr ? fsName : "";
    initFsDependentValues();
}

HsmFsEntry::HsmFsEntry(const std::string &fsName) : HsmFsEntry() {
    m_fsName = fsName;
    initFsDependentValues();
}

// Overwrites both defaults on each call, so nothing from an earlier name survives. After a failed
// query, -1 lies below the minimum of 0, and an entry that relies on that default fails isValid.
void HsmFsEntry::initFsDependentValues() {
    uint64_t quotaMB = 0;
    // The upper bound guards the cast: a larger unsigned quota would turn negative as int64_t.
    if (!m_fsName.empty() && getQuotaDefault(m_fsName.c_str(), &quotaMB) == 0 &&
        quotaMB <= (uint64_t)INT64_MAX)
        m_defaultQuota = (int64_t)quotaMB;
    else
        m_defaultQuota = -1;
    unsigned stub = 0;
    if (getStubSizeDefault(m_fsName.c_str(), &stub) == 0 && stub <= (unsigned)INT32_MAX)
        m_defaultStubsize = (int32_t)stub;
    else
        m_defaultStubsize = -1;
    TRACE(TR_SMFSTABLEDETAIL, "(%s:initFsDependentValues): fs '%s' quota %" PRId64 " stub %d\n",
          who(), m_fsName.c_str(), m_defaultQuota, m_defaultStubsize);
}

bool HsmFsEntry::isLocalFs() const { return m_spOwnerNode == (int32_t)getInstanceNo(); }

// The cached text is refreshed on each call that falls back to the option, so a changed option is
// picked up. The result refers to a member: it must not outlive the entry, and a later call can
// change the text behind it.
const std::string &HsmFsEntry::getFsStanza() const {
    if (m_fsStanza == DEFAULT_FS_STANZA) {
        m_effectiveFsStanza = optionsP != nullptr ? optionsP->migrateserver : "";
        return m_effectiveFsStanza;
    }
    return m_fsStanza;
}

int64_t HsmFsEntry::effectiveQuota() const {
    return m_quota == DEFAULT_QUOTA ? m_defaultQuota : m_quota;
}

int32_t HsmFsEntry::effectiveStubsize() const {
    return m_stubsize == DEFAULT_STUBSIZE ? m_defaultStubsize : m_stubsize;
}

// Without a stored percentage, takes the smaller of the low threshold and the gap between the
// thresholds. Thresholds 90 and 80 give a gap of 10, hence 10; 90 and 30 give a gap of 60, hence
// 30.
int32_t HsmFsEntry::effectivePremigPercent() const {
    if (m_premigPercent != DEFAULT_PREMIG_PERCENT)
        return m_premigPercent;
    // Computed in 64 bits because the thresholds may still be unchecked and their difference could
    // overflow 32 bits. The result never exceeds m_lwm, so just the lower bound needs clamping.
    int64_t gap = (int64_t)m_hwm - m_lwm;
    int64_t v = m_lwm < gap ? m_lwm : gap;
    return v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

bool HsmFsEntry::isValid() const {
    if (m_fsName.empty()) {
        nlprintf(9009, who(), "[empty]");
        return false;
    }
    const int32_t intMax = 2147483647;
    // The &= operator does not short-circuit, so one call reports all values out of range, not
    // just the first.
    bool ok = true;
    ok &= isInRange(m_hwm, MIN_HWM, MAX_HWM, "HThreshold");
    // The bound is the entry's own high threshold, not MAX_LWM: with 70 as high threshold, a low
    // threshold of 80 fails.
    ok &= isInRange(m_lwm, MIN_LWM, m_hwm, "Lthreshold");
    // convertValues clears the switch when it got no percentage text. A stored percentage of 20
    // then does not fail the entry when the low threshold is lowered to 10.
    if (m_checkPremigPercent == 1)
        ok &= isInRange(effectivePremigPercent(), MIN_PREMIG_PERCENT, m_lwm, "Pmpercentage");
    ok &= isInRange(m_ageFactor, MIN_AGE_FACTOR, MAX_AGE_FACTOR, "Agefactor");
    ok &= isInRange(m_sizeFactor, MIN_SIZE_FACTOR, MAX_SIZE_FACTOR, "SIzefactor");
    // The effective value is checked, since the stored marker -1 would itself be out of range.
    ok &= isInRange(effectiveQuota(), MIN_QUOTA, MAX_QUOTA, "Quota");
    ok &= isInRange(m_maxCand, MIN_MAX_CAND, MAX_MAX_CAND, "Maxcandidates");
    ok &= isInRange(m_minPartial, MIN_MIN_PARTIAL, MAX_MIN_PARTIAL, "MINPartialrecallsize");
    ok &= isInRange(m_minStream, MIN_MIN_STREAM, MAX_MIN_STREAM, "MINStreamfilesize");
    ok &= isInRange(m_minMigFilesize, MIN_MIN_MIG_FILESIZE, MAX_MIN_MIG_FILESIZE,
                    "MINMigfilesize");
    ok &= isInRange(effectiveStubsize(), MIN_STUBSIZE, MAX_STUBSIZE, "STubsize");
    ok &= isInRange(m_maxFiles, MIN_MAX_FILES, MAX_MAX_FILES, "MAXFiles");
    ok &= isInRange(m_spPreferredNode, MIN_SP_PREFERRED_NODE, intMax, "SPPreferredNode");
    ok &= isInRange(m_spOwnerNode, MIN_SP_OWNER_NODE, intMax, "SPOwnerNode");
    if (!ok)
        nlprintf(9009, who(), m_fsName.c_str());
    return ok;
}

// A missing name returns before anything changes. A failed validity check comes after the fields
// are set, so the entry keeps the rejected values and a caller needing the old ones must copy it
// beforehand.
int HsmFsEntry::convertValues(const char *fsName, const char *hwm, const char *lwm,
                              const char *premig, const char *ageFactor, const char *sizeFactor,
                              const char *stubsize, const char *quota, const char *preferredNode,
                              const char *ownerNode, const char *maxCand, const char *minPartial,
                              const char *minStream, const char *minMigFilesize,
                              const char *stanza, const char *maxFiles, int checkValidity) {
    if (fsName == nullptr || fsName[0] == '\0') {
        nlprintf(9009, who(), "[empty]");
        return 0;
    }
    m_fsName = fsName;
    initFsDependentValues();
    ConvertValue(hwm, m_hwm, DEFAULT_HWM, "HThreshold");
    ConvertValue(lwm, m_lwm, DEFAULT_LWM, "Lthreshold");
    ConvertValue(premig, m_premigPercent, DEFAULT_PREMIG_PERCENT, "Pmpercentage");
    ConvertValue(ageFactor, m_ageFactor, DEFAULT_AGE_FACTOR, "Agefactor");
    ConvertValue(sizeFactor, m_sizeFactor, DEFAULT_SIZE_FACTOR, "SIzefactor");
    ConvertValue(stubsize, m_stubsize, DEFAULT_STUBSIZE, "STubsize");
    ConvertValue(quota, m_quota, DEFAULT_QUOTA, "Quota");
    ConvertValue(preferredNode, m_spPreferredNode, DEFAULT_SP_PREFERRED_NODE, "SPPreferrednode");
    ConvertValue(ownerNode, m_spOwnerNode, DEFAULT_SP_OWNER_NODE, "SPOwnernode");
    ConvertValue(maxCand, m_maxCand, DEFAULT_MAX_CAND, "Maxcandidates");
    ConvertValue(minPartial, m_minPartial, DEFAULT_MIN_PARTIAL, "MINPartialrecallsize");
    ConvertValue(minStream, m_minStream, DEFAULT_MIN_STREAM, "MINStreamfilesize");
    ConvertValue(minMigFilesize, m_minMigFilesize, DEFAULT_MIN_MIG_FILESIZE, "MINMigfilesize");
    ConvertValue(stanza, m_fsStanza, DEFAULT_FS_STANZA, "SErver");
    ConvertValue(maxFiles, m_maxFiles, DEFAULT_MAX_FILES, "MAXFiles");
    // The text "-" counts as given, so resetting the percentage to its default still has it
    // checked.
    m_checkPremigPercent = (premig != nullptr && premig[0] != '\0') ? 1 : 0;
    if (checkValidity == 1 && !isValid())
        return 0;
    return 1;
}

bool isInRange(const int32_t &value, const int32_t &min, const int32_t &max,
               const std::string &name) {
    if (min <= value && value <= max)
        return true;
    outOfRangeError(name, value, min, max);
    return false;
}

bool isInRange(const int64_t &value, const int64_t &min, const int64_t &max,
               const std::string &name) {
    if (min <= value && value <= max)
        return true;
    outOfRangeError(name, value, min, max);
    return false;
}

void outOfRangeError(const std::string &name, int32_t value, int32_t min, int32_t max) {
    nlprintf(9007, who(), name.c_str(), value, min, max);
}

void outOfRangeError(const std::string &name, int64_t value, int64_t min, int64_t max) {
    // Message 9005 takes its numbers as texts; the named strings keep them alive during the call.
    std::string v = std::to_string(value), lo = std::to_string(min), hi = std::to_string(max);
    nlprintf(9005, who(), name.c_str(), v.c_str(), lo.c_str(), hi.c_str());
}

int64_t hsmTextToInt64(const char *text) {
    if (text == nullptr)
        return 0;
    int saved = errno;
    // Parsing stops at the first character that does not fit: "12abc" gives 12. Overflow yields
    // the nearest 64-bit bound, and the errno it sets is undone below, so callers see no trace of
    // it.
    long long v = strtoll(text, nullptr, 10);
    errno = saved;
    return (int64_t)v;
}

int32_t hsmTextToInt32(const char *text) {
    int64_t v = hsmTextToInt64(text);
    // Clamping replaces a silent wrap: "5000000000" becomes 2147483647, whereas a plain cast would
    // typically leave 705032704.
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

void ConvertValue(const char *text, int32_t &value, const int32_t &deflt, const std::string &name) {
    if (text == nullptr || text[0] == '\0') {
        TRACE(TR_SMFSTABLEDETAIL, "(%s:ConvertValue): %s kept %d\n", who(), name.c_str(), value);
        return;
    }
    // The whole text must equal "-" to select the default; "-5" is read as a number. A text of
    // blanks is not empty, so it sets 0 and does not keep the old value.
    value = std::string(text) == HsmFsEntry::DFLT ? deflt : hsmTextToInt32(text);
    TRACE(TR_SMFSTABLEDETAIL, "(%s:ConvertValue): %s = %d\n", who(), name.c_str(), value);
}

void ConvertValue(const char *text, int64_t &value, const int64_t &deflt, const std::string &name) {
    if (text == nullptr || text[0] == '\0') {
        TRACE(TR_SMFSTABLEDETAIL, "(%s:ConvertValue): %s kept %" PRId64 "\n", who(), name.c_str(),
              value);
        return;
    }
    value = std::string(text) == HsmFsEntry::DFLT ? deflt : hsmTextToInt64(text);
    TRACE(TR_SMFSTABLEDETAIL, "(%s:ConvertValue): %s = %" PRId64 "\n", who(), name.c_str(), value);
}

void ConvertValue(const char *text, std::string &value, const std::string &deflt,
                  const std::string &name) {
    if (text == nullptr || text[0] == '\0') {
        TRACE(TR_SMFSTABLEDETAIL, "(%s:ConvertValue): %s kept '%s'\n", who(), name.c_str(),
              value.c_str());
        return;
    }
    // The text is taken as it stands, without trimming, so "-" cannot be stored as a literal
    // value.
    value = std::string(text) == HsmFsEntry::DFLT ? deflt : std::string(text);
    TRACE(TR_SMFSTABLEDETAIL, "(%s:ConvertValue): %s = '%s'\n", who(), name.c_str(),
          value.c_str());
}
