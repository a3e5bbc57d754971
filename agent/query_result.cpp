// The query result record and its XML form.
#include "agent/query_result.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "foundation/base64.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"

// Turns one file record into a QueryResult XML element and back. WriteToXML emits the fields as
// typed children through the Store helpers, and the document constructor reads the same child
// names through the Read helpers, so a renamed element has to change on both sides. Alias and
// external id travel as Base64, the DMAPI handle as hex text beside its length. The record owns
// the external id block and the handle bytes; the destructor releases both.
static const char trSrcFile[] = __FILE_NAME__;

using Tolbe::cXML_Utility;

namespace {

// The words must match those the document constructor compares with. Any other number becomes an
// empty word, which reads back as Resident.
const char *statusWord(int status) {
    switch (status) {
    case QueryResult::Resident:
        return "resident";
    case QueryResult::Premigrated:
        return "premigrated";
    case QueryResult::Migrated:
        return "migrated";
    default:
        return "";
    }
}

// Attribute and text go to the active node, so the element is activated first and left at the end;
// otherwise the next field would nest inside it.
void store(cXML_Utility &doc, const std::string &name, const char *type, const std::string &text) {
    doc.CreateAndActivateNewElement(name);
    doc.SaveNodeAttribute("type", type);
    doc.SaveDataToNode(text);
    doc.DeactivateNode();
}

// The longest unsigned number of at most max at the start of the text.
template <typename T> bool readUnsigned(const std::string &text, T &out) {
    // Leading blanks and one plus sign are skipped, a minus sign is refused and text after the
    // digits is ignored: " +12x" gives 12. On false, out keeps its old value.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        i++;
    if (i < text.size() && text[i] == '+')
        i++;
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return false;
    T v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        T d = (T)(text[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. For uint32_t
        // with v = 429496729, digit 5 gives the limit (4294967295 - 5) / 10 = 429496729 and
        // passes; digit 6 gives 429496728 and fails.
        if (v > (std::numeric_limits<T>::max() - d) / 10)
            return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

} // namespace

QueryResult::QueryResult() {
    time_t now = time(nullptr);
    TimeAccess = TimeModification = TimeChange = now;
}

// The delegated constructor sets the defaults, but the time readers overwrite them: a time missing
// from the document ends as 0, not as the time of construction.
QueryResult::QueryResult(cXML_Utility &doc) : QueryResult() {
    // Remembered because only a child that was entered may be left at the end; otherwise the
    // cursor would move above its starting element.
    bool entered = doc.ActivateNode("QueryResult");
    ReadTime(doc, "TimeAccess", TimeAccess, 0);
    ReadTime(doc, "TimeModification", TimeModification, 0);
    ReadTime(doc, "TimeChange", TimeChange, 0);

    ReadString(doc, "Alias", Alias, "");
    // Decoded in a copy, so Alias keeps the text as read when the conversion fails.
    std::string alias = Alias;
    if (Tolbe::ConvertBase64ToString(alias))
        Alias = alias;
    else
        TRACE(TR_SM, "(%s) Could not convert alias from Base64 to String!\n", "QueryResult");

    std::string ext;
    ReadString(doc, "ExtObjIDP", ext, "");
    if (!ext.empty()) {
        ExtObjIDP = static_cast<s_midExtObjId *>(
            vudMalloc(sizeof(s_midExtObjId), trSrcFile, __LINE__));
        // Base64 yields three bytes for four characters, so the text length plus one is ample: 28
        // bytes arrive as 40 characters and get a buffer of 41.
        char *work = static_cast<char *>(vudMalloc((unsigned)ext.size() + 1, trSrcFile, __LINE__));
        // Either allocation can fail alone. The id block is released here, work further down, and
        // the record goes on without an external id.
        if (!ExtObjIDP || !work) {
            TRACE(TR_ERROR, "(%s): ERROR: could not allocate memory!\n", "QueryResult");
            if (ExtObjIDP)
                vudFree(ExtObjIDP, trSrcFile, __LINE__);
            ExtObjIDP = nullptr;
        } else {
            int len = (int)ext.size() + 1;
            if (!Tolbe::ConvertBase64ToBinary(ext, work, len))
                TRACE(TR_SM, "(%s) Could not convert extObjID from Base64 to Binary!\n",
                      "QueryResult");
            // Whatever did not decode stays zero.
            memset(ExtObjIDP, 0, sizeof *ExtObjIDP);
            memcpy(ExtObjIDP->bytes, work, std::min<size_t>(MID_EXT_OBJ_ID_SIZE, ext.size() + 1));
        }
        if (work)
            vudFree(work, trSrcFile, __LINE__);
    }

    uint32_t size = 0;
    ReadUint32(doc, "DmapiHandleSize", size, 0);
    std::string hex;
    ReadString(doc, "DmapiHandle", hex, "");
    if (size > 0) {
        unsigned char buffer[XDSM_HANDLE_TEXT_BYTES] = {};
        if (hex.size() <= 2 * XDSM_HANDLE_TEXT_BYTES && hex.size() % 2 == 0)
            hexStringToBuff(hex.c_str(), buffer, sizeof buffer);
        // The length comes from the document independently of the hex text, so it is checked
        // before that many bytes are taken from the fixed buffer. EINVAL is named directly because
        // no call has set errno here.
        if (size > XDSM_HANDLE_TEXT_BYTES) {
            TRACE(TR_SM, "(%s) Could not create DMAPI handle from buffer(%s), errno(%d), reason(%s).\n",
                  "QueryResult", hex.c_str(), EINVAL, strerror(EINVAL));
        } else if (handleSetWithString(&DmapiHandle, buffer, size) == 0) {
            TRACE(TR_SM, "(%s) Could not create DMAPI handle from buffer(%s), errno(%d), reason(%s).\n",
                  "QueryResult", hex.c_str(), errno, strerror(errno));
            handleInit(&DmapiHandle);
        }
    }

    std::string status;
    ReadString(doc, "ObjectStatus", status, "");
    // A missing or unknown word matches none of these and leaves Resident, the member's initial
    // value.
    if (status == "resident")
        ObjectStatus = Resident;
    else if (status == "migrated")
        ObjectStatus = Migrated;
    else if (status == "premigrated")
        ObjectStatus = Premigrated;

    ReadUint64(doc, "ObjectSize", ObjectSize, 0);
    ReadUint32(doc, "UserId", UserId, 0);
    ReadUint32(doc, "GroupId", GroupId, 0);
    if (entered)
        doc.DeactivateNode();
}

QueryResult::~QueryResult() {
    if (ExtObjIDP)
        vudFree(ExtObjIDP, trSrcFile, __LINE__);
    ExtObjIDP = nullptr;
    handleFree(&DmapiHandle);
    DmapiHandle.hanp = nullptr;
    DmapiHandle.hlen = 0;
}

bool QueryResult::setDMAPIHandle(xdsm_handle_t handle) {
    handleFree(&DmapiHandle);
    handleInit(&DmapiHandle);
    if (handle.hanp && handle.hlen > 0 && handleSetWithString(&DmapiHandle, handle.hanp, handle.hlen))
        return true;
    DmapiHandle.hanp = nullptr;
    // The length stays without bytes, which is why WriteToXML tests hanp as well as hlen before
    // converting the handle.
    DmapiHandle.hlen = handle.hlen;
    return true;
}

bool QueryResult::setExtObjID(const s_midExtObjId *id) {
    if (!id) {
        TRACE(TR_SM, "(%s): FAILURE -> Passed extObjID is NULL!\n", "QueryResult::setExtObjID");
        return false;
    }
    // A block the record already has is reused and overwritten, so repeated calls allocate once.
    if (!ExtObjIDP)
        ExtObjIDP = static_cast<s_midExtObjId *>(
            vudMalloc(sizeof(s_midExtObjId), trSrcFile, __LINE__));
    if (!ExtObjIDP) {
        TRACE(TR_SM, "(%s): FAILURE -> Memory allocation of extObjID does not work\n",
              "QueryResult::setExtObjID");
        return false;
    }
    memcpy(ExtObjIDP->bytes, id->bytes, MID_EXT_OBJ_ID_SIZE);
    return true;
}

void QueryResult::WriteToXML(cXML_Utility &doc) const {
    doc.CreateAndActivateNewElement("QueryResult");
    StoreTime(doc, "TimeAccess", TimeAccess);
    StoreTime(doc, "TimeModification", TimeModification);
    StoreTime(doc, "TimeChange", TimeChange);
    // Encoded in a copy because the record is const here. If encoding fails, an empty text is
    // written rather than plain text that the constructor would try to decode.
    std::string alias = Alias;
    if (!alias.empty() && !Tolbe::ConvertStringToBase64(alias))
        alias.clear();
    StoreString(doc, "Alias", alias);
    std::string ext;
    // A null id skips the conversion and writes an empty text, which the constructor reads back as
    // a null id.
    if (ExtObjIDP &&
        !Tolbe::ConvertBinaryToBase64(reinterpret_cast<const char *>(ExtObjIDP->bytes),
                                      MID_EXT_OBJ_ID_SIZE, ext)) {
        TRACE(TR_SM, "(%s) Could not convert extObjID from Binary to Base64!\n", "QueryResult");
        ext.clear();
    }
    StoreString(doc, "ExtObjIDP", ext);
    StoreUint32(doc, "DmapiHandleSize", (uint32_t)DmapiHandle.hlen);
    char hex[XDSM_HANDLE_HEX_SIZE] = {};
    if (DmapiHandle.hanp && DmapiHandle.hlen > 0)
        handleToHexString(DmapiHandle, hex, sizeof hex);
    StoreString(doc, "DmapiHandle", hex);
    StoreString(doc, "ObjectStatus", statusWord(ObjectStatus));
    StoreUint64(doc, "ObjectSize", ObjectSize);
    StoreUint32(doc, "UserId", UserId);
    StoreUint32(doc, "GroupId", GroupId);
    doc.DeactivateNode();
}

void QueryResult::StoreString(cXML_Utility &doc, const std::string &name, const std::string &v) {
    store(doc, name, "string", v);
}

void QueryResult::StoreTime(cXML_Utility &doc, const std::string &name, time_t v) {
    store(doc, name, "time", std::to_string((long long)v));
}

void QueryResult::StoreUint32(cXML_Utility &doc, const std::string &name, uint32_t v) {
    store(doc, name, "uint32", std::to_string(v));
}

void QueryResult::StoreUint64(cXML_Utility &doc, const std::string &name, uint64_t v) {
    store(doc, name, "uint64", std::to_string(v));
}

void QueryResult::ReadString(cXML_Utility &doc, const std::string &name, std::string &v,
                             const std::string &deflt) {
    if (!doc.ReadNodeDataFrom(name, v, deflt))
        v = deflt;
}

void QueryResult::ReadTime(cXML_Utility &doc, const std::string &name, time_t &v, time_t deflt) {
    std::string text;
    long long n = 0;
    if (!doc.ReadNodeDataFrom(name, text, "")) {
        v = deflt;
        return;
    }
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would turn a good
    // time into the default. Text without digits leaves end at its start. A minus sign is
    // accepted, unlike in the unsigned readers.
    errno = 0;
    n = strtoll(text.c_str(), &end, 10);
    v = end == text.c_str() || errno == ERANGE ? deflt : (time_t)n;
}

void QueryResult::ReadUint32(cXML_Utility &doc, const std::string &name, uint32_t &v,
                             uint32_t deflt) {
    std::string text;
    // Text such as "-5" or "4294967296" does not fit and gives the default, not a wrapped number.
    if (!doc.ReadNodeDataFrom(name, text, "") || !readUnsigned(text, v))
        v = deflt;
}

void QueryResult::ReadUint64(cXML_Utility &doc, const std::string &name, uint64_t &v,
                             uint64_t deflt) {
    std::string text;
    if (!doc.ReadNodeDataFrom(name, text, "") || !readUnsigned(text, v))
        v = deflt;
}
