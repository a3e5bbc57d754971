// The text of a system error number, kept by the object that asked for it.
#pragma once

class OSStringError {
public:
    OSStringError();
    ~OSStringError();
    OSStringError(const OSStringError &) = delete;
    OSStringError &operator=(const OSStringError &) = delete;

    // The system's text for errnum, valid until the next call or the
    // object's destruction; null when memory is short.
    char *psGetErrorTranslation(unsigned errnum);

private:
    char *text; // vudMalloc'd copy of the last text, null at first
};
