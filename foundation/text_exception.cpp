/*
 * The formatting constructors write the message through vformat() into the object's own buffer,
 * and what() returns that buffer itself, so the pointer is good only while the exception object
 * lives.
 */
#include "foundation/text_exception.h"

#include <cstdio>

namespace {
// The buffer is 256 bytes; formatting is limited to 255 including the
// terminating zero, so at most 254 characters are kept.
constexpr size_t kFormatLimit = 255;
} // namespace

cTextException::cTextException() noexcept {
    m_text[0] = '\0';
}

cTextException::cTextException(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
}

cTextException::~cTextException() = default;

void cTextException::vformat(const char *fmt, va_list args) noexcept {
    m_text[sizeof(m_text) - 1] = '\0';
    // A negative result is a formatting error and leaves an empty message; 255 or more only means
    // that the text was cut, which is accepted.
    if (vsnprintf(m_text, kFormatLimit, fmt, args) < 0)
        m_text[0] = '\0';
}

const char *cTextException::what() const noexcept {
    return m_text;
}

XMLReadException::XMLReadException(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
}

XMLReadException::~XMLReadException() = default;

XMLWriteException::XMLWriteException(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vformat(fmt, args);
    va_end(args);
}

XMLWriteException::~XMLWriteException() = default;
