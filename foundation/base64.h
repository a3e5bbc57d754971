// Base64 (RFC 4648, with padding, no line breaks) for storing raw bytes and
// arbitrary strings in XML files.
#pragma once

#include <string>

namespace Tolbe {

// The alphabet, followed by the pad character "=" at index 64.
extern const char _cpBase64Encoding[];

// Encodes len bytes into out, which holds outLen bytes, followed by a zero
// byte.  Success needs outLen >= 4 * ceil(len / 3) + 5; on success outLen is
// the number of characters written.  Returns 0, or -1 when out is too small.
// No byte beyond outLen is written.
int Base64Encode(const char *data, int len, char *out, int &outLen);

// Decodes len characters into out (outLen bytes), followed by a zero byte; on
// success outLen is the number of bytes.  A last group may omit its padding.
// Returns -1 when outLen < len or the text is not Base64.  Zero bytes are
// data and are kept.
int Base64Decode(const char *text, int len, char *out, int &outLen);

bool ConvertBinaryToBase64(const char *data, int len, std::string &out);
// Replaces s by its encoding; false (s unchanged) on failure.
bool ConvertStringToBase64(std::string &s);
// Zero-fills len bytes of out, decodes text into them and sets len to the
// number of bytes; false when it does not fit or is not Base64.
bool ConvertBase64ToBinary(std::string text, char *out, int &len);
// Replaces s by its decoding up to the first zero byte; false (s unchanged)
// on failure.
bool ConvertBase64ToString(std::string &s);

} // namespace Tolbe
