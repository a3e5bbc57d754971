// The agent's SOAP value types: the start-indexed arrays of 64-bit numbers
// and of management-class records, and the byte strings.
#include "agent/soap_types.h"

#include <cstring>
#include <new>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"

// Holds the value types that SOAP messages carry: byte strings, which can also hold a 64-bit
// number, and arrays whose first index need not be 0. Byte strings live in the soap context and
// are released or replaced there. The arrays allocate their own buffers, and the owned flag tells
// whether the destructor may free the current one. Index i is stored at i - __offset throughout.
static const char trSrcFile[] = __FILE_NAME__;

// The lowest byte comes first: the bytes 0x34, 0x12 give 0x1234 = 4660. Null bytes give 0, bytes
// past the eighth are ignored, and a shorter string is not sign-extended.
int64_t hexBinaryValue(const unsigned char *bytes, int size) {
    uint64_t value = 0;
    for (int i = 0; bytes && i < size && i < 8; ++i)
        value |= uint64_t(bytes[i]) << (8 * i);
    return int64_t(value);
}

// Releases bytes the context holds (nothing for bytes it does not know) and
// allocates fresh ones there.
static unsigned char *allocInSoap(struct soap *soap, unsigned char *old, int n) {
    // Without a context nothing is released or allocated. Otherwise old is invalid after the call,
    // even when null comes back, so callers must overwrite their pointer with the result.
    if (!soap)
        return nullptr;
    if (old)
        soap_dealloc(soap, old);
    if (n <= 0)
        return nullptr;
    return static_cast<unsigned char *>(soap_malloc(soap, size_t(n)));
}

// The inverse of hexBinaryValue; bytes must have room for eight. Shifting the unsigned copy keeps
// negative values well defined: -2 becomes 0xFE followed by seven times 0xFF.
static void fillBytes(unsigned char *bytes, int64_t value) {
    uint64_t v = uint64_t(value);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}

int64_t headerValue(const ::xsd__hexBinary &value) {
    return hexBinaryValue(value.__ptr, value.__size);
}

void setHeaderValue(struct soap *soap, ::xsd__hexBinary &target, int64_t value) {
    target.__ptr = allocInSoap(soap, target.__ptr, 8);
    // The size follows the pointer, so a failed allocation leaves an empty value and not a length
    // without bytes.
    target.__size = target.__ptr ? 8 : 0;
    if (target.__ptr)
        fillBytes(target.__ptr, value);
}

namespace vhsm {

// --- byte strings ---------------------------------------------------------

xsd__hexBinary::xsd__hexBinary() : __ptr(nullptr), __size(0) {}

xsd__hexBinary::xsd__hexBinary(struct soap *soap, int n) : __ptr(nullptr), __size(0) {
    // The pointer has to be null before this call, because alloc hands it on as the old bytes to
    // release.
    alloc(soap, n);
}

unsigned char *xsd__hexBinary::location() const {
    return __ptr;
}
int xsd__hexBinary::size() const {
    return __size;
}
LONG64 xsd__hexBinary::get() const {
    return hexBinaryValue(__ptr, __size);
}

unsigned char *xsd__hexBinary::alloc(struct soap *soap, int n) {
    __ptr = allocInSoap(soap, __ptr, n);
    __size = __ptr ? n : 0;
    return __ptr;
}

void xsd__hexBinary::fill(struct soap *soap, LONG64 value) {
    if (alloc(soap, 8))
        fillBytes(__ptr, value);
}

xsd__base64Binary::xsd__base64Binary() : __ptr(nullptr), __size(0) {}

xsd__base64Binary::xsd__base64Binary(struct soap *soap, int n) : __ptr(nullptr), __size(0) {
    __ptr = allocInSoap(soap, nullptr, n);
    __size = __ptr ? n : 0;
}

unsigned char *xsd__base64Binary::location() const {
    return __ptr;
}
int xsd__base64Binary::size() const {
    return __size;
}

// --- vector_long ----------------------------------------------------------

static LONG64 *newLongs(int n) {
    if (n <= 0)
        return nullptr;
    auto *p = static_cast<LONG64 *>(VUD_MALLOC(unsigned(n) * sizeof(LONG64)));
    if (!p)
        throw std::bad_alloc();
    // Zeroing matters to resize, which copies only the overlap and leaves the other elements as
    // they are here.
    memset(p, 0, size_t(n) * sizeof(LONG64));
    return p;
}

vector_long::vector_long() : __ptr(nullptr), __size(0), __offset(0), soap(nullptr), owned(false) {}

vector_long::vector_long(struct soap *s)
    : __ptr(nullptr), __size(0), __offset(0), soap(s), owned(false) {}

vector_long::vector_long(struct soap *s, int n)
    : __ptr(nullptr), __size(0), __offset(0), soap(s), owned(false) {
    resize(0, n);
}

vector_long::vector_long(struct soap *s, int l, int h)
    : __ptr(nullptr), __size(0), __offset(0), soap(s), owned(false) {
    // h is the last index here, whereas resize takes the index after the last: l = 3 and h = 5
    // call resize(3, 6) and give three elements.
    resize(l, h + 1);
}

vector_long::~vector_long() {
    if (owned && __ptr)
        VUD_FREE(__ptr);
}

int vector_long::start() const {
    return __offset;
}
int vector_long::end() const {
    return __offset + __size - 1;
}
int vector_long::size() const {
    return __size;
}
void vector_long::resize(int n) {
    resize(0, n);
}

// Elements keep their index, not their position. Going from indices 2 to 4 to resize(3, 7), the
// loop copies old indices 3 and 4 into positions 0 and 1, and the two new ones are 0.
void vector_long::resize(int l, int h) {
    int n = h - l;
    if (n < 0)
        n = 0;
    // An array always has a buffer once sized, also for no elements: the
    // wire form of an empty array then still says "xsd:long[0]".
    if (l == __offset && n == __size && __ptr)
        return;
    // Allocated before the old buffer is touched, so a bad_alloc leaves the array unchanged.
    LONG64 *fresh = newLongs(n > 0 ? n : 1);
    if (__ptr) {
        for (int i = (l > __offset ? l : __offset); i < l + n && i < __offset + __size; ++i)
            fresh[i - l] = __ptr[i - __offset];
        if (owned)
            VUD_FREE(__ptr);
    }
    __ptr = fresh;
    __size = n;
    __offset = l;
    owned = true;
}

// Does not check the index, unlike the call operator, which gives 0 outside the range.
LONG64 &vector_long::operator[](int i) const {
    return __ptr[i - __offset];
}

LONG64 vector_long::operator()(int i) const {
    if (i >= __offset && i < __offset + __size)
        return __ptr[i - __offset];
    return 0;
}

void vector_long::print() const {
    for (int i = 0; i < __size; ++i)
        TRACE(TR_SM, "%10ld \n", static_cast<long>(__ptr[i]));
    TRACE(TR_SM, "\n");
}

// --- vector_HsmMgmtClass --------------------------------------------------

vector_HsmMgmtClass::vector_HsmMgmtClass()
    : __ptr(nullptr), __size(0), __offset(0), soap(nullptr), owned(false), madeRecords(0) {}

vector_HsmMgmtClass::vector_HsmMgmtClass(struct soap *s)
    : __ptr(nullptr), __size(0), __offset(0), soap(s), owned(false), madeRecords(0) {}

vector_HsmMgmtClass::vector_HsmMgmtClass(struct soap *s, int n)
    : __ptr(nullptr), __size(0), __offset(0), soap(s), owned(false), madeRecords(0) {
    resize(0, n);
}

vector_HsmMgmtClass::vector_HsmMgmtClass(struct soap *s, int l, int h)
    : __ptr(nullptr), __size(0), __offset(0), soap(s), owned(false), madeRecords(0) {
    resize(l, h + 1);
}

// The records this array made: destroyed the last first, then freed.
static void destroyRecords(vhsm__HsmMgmtClass *records, int n) {
    // The records were built by placement new in raw memory, so freeing alone would not run their
    // destructors.
    for (int i = n - 1; i >= 0; --i)
        records[i].~vhsm__HsmMgmtClass();
    VUD_FREE(records);
}

vector_HsmMgmtClass::~vector_HsmMgmtClass() {
    // Uses madeRecords and not __size, because an empty array still holds one constructed record.
    if (owned && __ptr)
        destroyRecords(__ptr, madeRecords);
}

int vector_HsmMgmtClass::start() const {
    return __offset;
}
int vector_HsmMgmtClass::end() const {
    return __offset + __size - 1;
}
int vector_HsmMgmtClass::size() const {
    return __size;
}
void vector_HsmMgmtClass::resize(int n) {
    resize(0, n);
}

// Unlike vector_long, this keeps no contents: unless start and size are unchanged, the old records
// are destroyed and default ones made.
void vector_HsmMgmtClass::resize(int l, int h) {
    int n = h - l;
    if (n < 0)
        n = 0;
    if (l == __offset && n == __size && __ptr)
        return;
    if (owned && __ptr)
        destroyRecords(__ptr, madeRecords);
    // Cleared before allocating, so that after a bad_alloc the destructor does not destroy the old
    // records a second time.
    __ptr = nullptr;
    owned = false;
    // At least one record, so that an empty array keeps its wire form.
    int records = n > 0 ? n : 1;
    void *raw = VUD_MALLOC(unsigned(records) * sizeof(vhsm__HsmMgmtClass));
    if (!raw)
        throw std::bad_alloc();
    __ptr = static_cast<vhsm__HsmMgmtClass *>(raw);
    for (int i = 0; i < records; ++i) {
        new (&__ptr[i]) vhsm__HsmMgmtClass();
        __ptr[i].soap_default(soap);
    }
    owned = true;
    madeRecords = records;
    __size = n;
    __offset = l;
}

vhsm__HsmMgmtClass &vector_HsmMgmtClass::operator[](int i) const {
    return __ptr[i - __offset];
}

// The checked access: null outside the range, where operator[] would index past the records.
vhsm__HsmMgmtClass *vector_HsmMgmtClass::operator()(int i) const {
    if (i >= __offset && i < __offset + __size)
        return &__ptr[i - __offset];
    return nullptr;
}

void vector_HsmMgmtClass::print() const {
    TRACE(TR_SM, "Object has %d elements, start = %d\n", __size, __offset);
}

} // namespace vhsm
