// OSStringError: errno values as text for messages.
#include "foundation/error_text.h"

#include "foundation/guarded_memory.h"

#include <cstring>

OSStringError::OSStringError() : text(nullptr) {}

OSStringError::~OSStringError() {
    if (text)
        VUD_FREE(text);
}

char *OSStringError::psGetErrorTranslation(unsigned errnum) {
    if (text) {
        VUD_FREE(text);
        text = nullptr;
    }
    char buffer[2303];
    buffer[0] = '\0';
    // The GNU form gives back either the buffer or a static text.
    const char *found = strerror_r(static_cast<int>(errnum), buffer, sizeof buffer);
    if (!found)
        found = buffer;
    size_t length = strlen(found);
    text = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(length + 1)));
    if (text)
        memcpy(text, found, length + 1);
    return text;
}
