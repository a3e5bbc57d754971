// The exception class of the object-oriented parts: a fixed buffer holding a
// printf-style message, and the exception types of the XML configuration code.
#pragma once

#include <cstdarg>
#include <exception>

class cTextException : public std::exception {
public:
    // Formats the message like printf; a message longer than 254 characters is
    // cut there.  Nothing is allocated, so throwing never fails on memory.
    explicit cTextException(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    ~cTextException() override;
    const char *what() const noexcept override;

protected:
    // For derived classes, which format through vformat() in their own
    // variadic constructors.
    cTextException() noexcept;
    void vformat(const char *fmt, va_list args) noexcept;

private:
    char m_text[256];
};

// Derived types only give the caller something to catch; they keep the text
// exactly as the base does.
class XMLReadException : public cTextException {
public:
    explicit XMLReadException(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    ~XMLReadException() override;
};

class XMLWriteException : public cTextException {
public:
    explicit XMLWriteException(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    ~XMLWriteException() override;
};
