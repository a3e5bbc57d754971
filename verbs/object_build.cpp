// Shared pieces of the object verbs' builders.
#include "verbs/object_build.h"

#include <cstdio>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "session/session_object.h"
#include "verbs/signon_verbs.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A text of our own in guarded memory, with room behind it for the
// delimiter the slash hack may append.
class TextCopy {
public:
    explicit TextCopy(const char *text) {
        size_t n = text != nullptr ? strlen(text) : 0;
        p_ = static_cast<char *>(VUD_MALLOC(n + 2));
        if (p_ != nullptr) {
            if (n > 0)
                memcpy(p_, text, n);
            p_[n] = '\0';
            p_[n + 1] = '\0';
        }
    }
    ~TextCopy() {
        if (p_ != nullptr)
            VUD_FREE(p_);
    }
    TextCopy(const TextCopy &) = delete;
    TextCopy &operator=(const TextCopy &) = delete;
    char *get() { return p_; }

private:
    char *p_ = nullptr;
};

bool given(const char *text) {
    return text != nullptr && *text != '\0';
}

} // namespace

bool cuObjBuildBegin(Sess_o *session, cuVerbBuild_t *build, uint32_t varOffset) {
    uint8_t *verb = session->sessGetBufferP();
    if (verb == nullptr)
        return false;
    cuBuildBegin(build, verb, varOffset, SESS_VERB_BUFFER_SIZE);
    return true;
}

int cuObjAddNames(cuVerbBuild_t *build, uint32_t hlField, uint32_t llField, const char *hl,
                  const char *ll, const cuNameRule &rule, Sess_o *session, cliType_t clientType) {
    if (!given(hl) && !given(ll))
        return 0;
    TextCopy hlWork(hl), llWork(ll);
    if (hlWork.get() == nullptr || llWork.get() == nullptr)
        return CU_RC_NOMEM;
    char *llP = llWork.get();
    cuInsertSlashHack(hlWork.get(), &llP, rule.delimiter, clientType);
    if (rule.upperWith != nullptr) {
        cuUpper(hlWork.get(), clientType, rule.upperWith);
        cuUpper(llP, clientType, rule.upperWith);
    }
    int rc = cuBuildAddText(build, hlField, rule.hlKind, rule.hlEncoding, hlWork.get(), session,
                            clientType);
    if (rc == 0)
        rc = cuBuildAddText(build, llField, rule.llKind, rule.llEncoding, llP, session,
                            clientType);
    return rc;
}

int cuObjAddText(cuVerbBuild_t *build, uint32_t field, uint8_t kind, encode_t encoding,
                 const char *text, Sess_o *session, cliType_t clientType) {
    if (!given(text)) {
        cuSetVchar(build->verb, field, nfVchar{0, 0});
        return 0;
    }
    TextCopy work(text);
    if (work.get() == nullptr)
        return CU_RC_NOMEM;
    return cuBuildAddText(build, field, kind, encoding, work.get(), session, clientType);
}

int cuObjSend(Sess_o *session, cuVerbBuild_t *build, uint32_t code, const char *builder,
              const char *verbName, uint32_t maskFrom, uint32_t maskLength) {
    if (cuBuildEnd(build, code) == 0) {
        TRACE(TR_VERBINFO, "%s: the %s verb would be longer than its header allows\n", builder,
              verbName);
        return CU_RC_TOO_BIG;
    }
    cuTraceSentVerb(build->verb, maskFrom, maskLength);
    int rc = session->sessSendVerb(build->verb);
    if (rc != 0)
        TRACE(TR_VERBINFO, "%s: Received rc: %d trying to send %s verb\n", builder, rc, verbName);
    return rc;
}

void cuObjIdHex(const uint8_t *id, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < 28; i++) {
        out[2 * i] = digits[id[i] >> 4];
        out[2 * i + 1] = digits[id[i] & 0x0F];
    }
    out[56] = '\0';
}
