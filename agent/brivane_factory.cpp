// The agent factory: object registry, lock, texts in the SOAP context and
// the fault of a library exception.
#include "agent/brivane_factory.h"

#include <cctype>
#include <cstring>

#include "messages/trace.h"
#include "platform/date_time.h"
#include "platform/platform_functions.h"
#include "platform/threads.h"

// Keeps the registry of management objects handed to clients as numeric ids, and turns texts and
// exceptions into what a SOAP answer can carry. An object enters through RegisterObject, which
// records it both in the registry and in the list of the session bound to the calling thread.
// Lookups need both records, so an id works only while its session is bound, and deletion clears
// both. The registry methods take no lock themselves: callers hold the factory lock, normally
// through cFactoryLockGuard, once StartAgentThreading has made it live.
static const char trSrcFile[] = __FILE_NAME__;

cBrivaneFactory Factory;

// 0 means no session is bound; NewId never hands out 0, so the two cannot be confused.
static thread_local int64_t t_currentSession = 0;

static int64_t nowMilliseconds() {
    long seconds = 0, micros = 0;
    psGetTimeOfDay(&seconds, &micros);
    // Widened before the multiplication, so a 32-bit long cannot overflow: 12 s and 345678 us give
    // 12345 ms.
    return int64_t(seconds) * 1000 + micros / 1000;
}

// The mutex is only zeroed here, not initialised; m_threading stays 0 until StartAgentThreading,
// and the lock methods leave m_lock alone until then.
cBrivaneFactory::cBrivaneFactory()
    : dhsmSlave(0), dhsmWorkerPort(0), m_lastTick(nowMilliseconds()),
      m_options(new cBrivaneOptions()), m_threading(0) {
    memset(&m_lock, 0, sizeof m_lock);
}

cBrivaneFactory::~cBrivaneFactory() {
    for (const auto &entry : m_objects)
        TRACE(TR_SM, "Warning: object %lld still registered at exit\n",
              static_cast<long long>(entry.first));
    for (const auto &entry : m_sessions)
        TRACE(TR_SM, "Warning: session %lld still registered at exit\n",
              static_cast<long long>(entry.first));
    delete m_options;
    m_options = nullptr;
    if (m_threading)
        pthread_mutex_destroy(&m_lock);
    // Objects and sessions are left to the end of the process.
    m_objects.clear();
    m_sessions.clear();
}

// --- the lock ---------------------------------------------------------------

void cBrivaneFactory::StartAgentThreading() {
    // A second call must not initialise a mutex that may already be held.
    if (m_threading)
        return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread holding the lock may take it again in a nested call; each successful
    // lock needs its own unlock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_lock, &attr);
    pthread_mutexattr_destroy(&attr);
    m_threading = 1;
}

bool cBrivaneFactory::LockFactory() {
    if (!m_threading)
        return false;
    return pthread_mutex_lock(&m_lock) == 0;
}

bool cBrivaneFactory::TryLockFactory() {
    if (!m_threading)
        return false;
    return pthread_mutex_trylock(&m_lock) == 0;
}

void cBrivaneFactory::UnlockFactory() {
    if (m_threading)
        pthread_mutex_unlock(&m_lock);
}

// Also throws while threading is off, since LockFactory then returns false, so StartAgentThreading
// must run before the first guard is made.
cFactoryLockGuard::cFactoryLockGuard() : m_held(Factory.LockFactory()) {
    if (!m_held)
        throw HsmException("cBrivaneFactory::LockFactoryForProcessingRequest", BRIVANE_RC_LOCK,
                           "Unable to lock Brivane mutex!");
}

cFactoryLockGuard::~cFactoryLockGuard() {
    release();
}

void cFactoryLockGuard::release() {
    if (m_held) {
        // Cleared first, so that the destructor after an early release does not unlock again; with
        // a recursive mutex, a second unlock could drop the hold of an outer guard.
        m_held = false;
        Factory.UnlockFactory();
    }
}

// --- ids ----------------------------------------------------------------------

int64_t cBrivaneFactory::NewId(bool forSession) const {
    // Draws until an id is free. The id is not reserved, so the caller must insert it under the
    // same hold of the lock.
    for (;;) {
        uint64_t raw = 0;
        if (!psKernelRandom(&raw, sizeof raw))
            throw HsmException("cBrivaneFactory::NewId", BRIVANE_RC_SESSION,
                               "No random numbers for an id!");
        // Clears the sign bit, so ids are never negative; a raw value of 0x8000000000000000
        // becomes 0 and is drawn again.
        int64_t id = int64_t(raw & 0x7FFFFFFFFFFFFFFFULL);
        if (id == 0 || id == m_options->SessionKey)
            continue;
        if (forSession ? m_sessions.count(id) != 0 : m_objects.count(id) != 0)
            continue;
        return id;
    }
}

int64_t cBrivaneFactory::CurrentSession() {
    return t_currentSession;
}
void cBrivaneFactory::BindSession(int64_t sessionId) {
    t_currentSession = sessionId;
}

// --- objects --------------------------------------------------------------

int64_t cBrivaneFactory::RegisterObject(HsmBase *object, const char *what) {
    // Takes ownership of the object on every path; a null object yields 0, which is never a valid
    // id.
    if (!object) {
        TRACE(TR_ERROR, "%s\n", what);
        return 0;
    }
    // An object always belongs to a session: without one it is not kept.
    int64_t id = 0;
    cBrivaneSession *session = nullptr;
    try {
        session = &GetSession(CurrentSession());
        id = NewId(false);
    } catch (...) {
        // The caller passed its only pointer, so the object would leak if the session lookup or
        // the id draw threw.
        delete object;
        throw;
    }
    m_objects[id] = object;
    session->StoreObject(id);
    TRACE(TR_SM, "Registered object %lld\n", static_cast<long long>(id));
    return id;
}

int64_t cBrivaneFactory::new_HsmSystem() {
    return RegisterObject(new HsmSystem(), "Failed to create new HsmSystem");
}

int64_t cBrivaneFactory::new_HsmFileSystem() {
    return 0;
}

int64_t cBrivaneFactory::new_HsmFileSystem(HsmSystem *system, const char *mountPoint) {
    return RegisterObject(new HsmFileSystem(system, mountPoint ? mountPoint : ""),
                          "Failed to create new HsmFileSystem");
}

int64_t cBrivaneFactory::AddHsmFileSystem(const HsmFileSystem &fileSystem) {
    return RegisterObject(new HsmFileSystem(fileSystem),
                          "Unable to create copy of Filesystem object");
}

HsmBase *cBrivaneFactory::FindObject(const int64_t &objectId) {
    auto it = m_objects.find(objectId);
    if (it == m_objects.end()) {
        TRACE(TR_ERROR, "ObjecId not found!\n");
        return nullptr;
    }
    // An id names an object only in the session that made it.
    auto session = m_sessions.find(CurrentSession());
    if (session == m_sessions.end() || !session->second->HoldsObject(objectId)) {
        TRACE(TR_ERROR, "ObjecId %lld not held by session %lld!\n",
              static_cast<long long>(objectId), static_cast<long long>(CurrentSession()));
        return nullptr;
    }
    return it->second;
}

HsmSystem *cBrivaneFactory::FindHsmSystem(const int64_t &objectId) {
    // Null for an unknown id and also for an object of another kind, so callers need one check
    // only.
    return dynamic_cast<HsmSystem *>(FindObject(objectId));
}

HsmFileSystem *cBrivaneFactory::FindHsmFileSystem(const int64_t &objectId) {
    return dynamic_cast<HsmFileSystem *>(FindObject(objectId));
}

bool cBrivaneFactory::DeleteObject(const int64_t &objectId) {
    HsmBase *object = FindObject(objectId);
    if (!object)
        return false;
    // The parameter is a reference and could refer to an element of the containers changed below;
    // the copy stays valid.
    int64_t id = objectId;
    m_objects.erase(id);
    GetSession(CurrentSession()).RemoveObject(id);
    delete object;
    return true;
}

bool cBrivaneFactory::delete_HsmSystem(const int64_t &objectId) {
    return DeleteObject(objectId);
}
bool cBrivaneFactory::delete_HsmFileSystem(const int64_t &objectId) {
    return DeleteObject(objectId);
}

// --- texts and faults ----------------------------------------------------

std::string XmlText(const std::string &text) {
    static const char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD
    std::string out;
    out.reserve(text.size());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        // The lead byte gives the sequence length; 0 marks a stray continuation byte or an
        // impossible lead byte.
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool valid = len != 0 && i + len <= n;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        for (size_t k = 1; valid && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Shortest forms only, and only the characters of XML 1.0.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by length and rejects overlong forms: C0 80 decodes to 0 in two bytes,
        // below 0x80. A single NUL byte passes.
        if (valid && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
                      cp == 0xFFFE || cp == 0xFFFF ||
                      (cp < 0x20 && cp != 0 && cp != 0x09 && cp != 0x0A && cp != 0x0D)))
            valid = false;
        if (valid) {
            out.append(text, i, len);
            i += len;
        } else {
            out += kReplacement;
            // Advances one byte only, so a valid character after a broken sequence survives: E2 82
            // 41 gives two replacements and then A.
            i += 1;
        }
    }
    return out;
}

// The copy belongs to the context and ends with soap_end, so field must not be freed separately. A
// null context or failed allocation throws and leaves field unchanged.
void CopyStringToSoap(struct soap *soap, char *&field, std::string text) {
    // Converted before the size is taken, because a replaced byte grows to three.
    text = XmlText(text);
    char *copy = soap ? static_cast<char *>(soap_malloc(soap, text.size() + 1)) : nullptr;
    if (!copy)
        throw HsmException("cBrivaneFactory::CopyStringToSoap", BRIVANE_RC_SOAP_MEMORY,
                           "Failed to allocate soap memory!");
    // Also supplies the terminating NUL, which the memcpy leaves out.
    memset(copy, 0, text.size() + 1);
    memcpy(copy, text.data(), text.size());
    field = copy;
}

struct soap *operator<<(struct soap *soap, const HsmException &e) {
    TRACE(TR_ERROR, "HsmException: routine \"%s\", message \"%s\", rc %d, errno %d\n",
          e.getRoutine().c_str(), e.getMessage().c_str(), e.getReturnCode(), e.getErrno());
    // With errno 0, the lock fault begins "0|2007|Unable to lock Brivane mutex!|" and ends with
    // the routine.
    std::string text = XmlText(std::to_string(e.getErrno()) + "|" +
                               std::to_string(e.getReturnCode()) + "|" + e.getMessage() + "|" +
                               e.getRoutine());
    soap_receiver_fault(soap, text.c_str(), nullptr);
    return soap;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multibyte UTF-8 characters stay
// intact.
std::string upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

// Bytes 0x0A 0xFF give "0A-FF"; a null pointer or a count of 0 or less gives an empty string. A
// 32-byte digest becomes 95 characters.
std::string CreateHexString(const unsigned char *bytes, int count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; bytes && i < count; ++i) {
        if (i)
            out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string CreateHexString(const char *bytes, int count) {
    // Read as unsigned, since a negative char would index outside the digit table.
    return CreateHexString(reinterpret_cast<const unsigned char *>(bytes), count);
}
