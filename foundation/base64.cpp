/*
 * Turns bytes into Base64 text and back through two core routines that work on caller-supplied
 * buffers, three bytes or four characters at a time. In both, outLen carries the capacity in and
 * the length out, and keeps its old value on failure. The four converters wrap them for
 * std::string callers and change the string or the length only after a core routine has returned
 * 0.
 */
#include "foundation/base64.h"

#include <climits>
#include <cstring>
#include <vector>

namespace Tolbe {

const char _cpBase64Encoding[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

// One above the highest six-bit value, so it cannot be mistaken for a character's value, and
// masking it with 0x3F gives 0.
constexpr int kPad = 64;

// The value of a character in the alphabet, kPad for "=", -1 for others.
int DecodeValue(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return kPad;
    return -1;
}

} // namespace

int Base64Encode(const char *data, int len, char *out, int &outLen) {
    if (len < 0 || outLen < len)
        return -1;
    const long long capacity = outLen;
    // Unsigned bytes keep values from 0x80 up positive; as signed char they would shift into an
    // index outside the alphabet.
    const unsigned char *in = reinterpret_cast<const unsigned char *>(data);
    long long written = 0;
    for (int i = 0; i < len; i += 3) {
        // A group needs its four characters and room for the terminator.
        if (written + 5 > capacity) {
            if (written < capacity)
                out[written] = '\0';
            return -1;
        }
        int left = len - i;
        unsigned b1 = in[i];
        // Bytes missing from a short last group count as zero. The single byte 77 gives 77 >> 2 =
        // 19 (T) and (77 & 3) << 4 = 16 (Q), then two pads: "TQ==".
        unsigned b2 = left > 1 ? in[i + 1] : 0;
        unsigned b3 = left > 2 ? in[i + 2] : 0;
        out[written++] = _cpBase64Encoding[b1 >> 2];
        out[written++] = _cpBase64Encoding[((b1 & 0x03) << 4) | (b2 >> 4)];
        out[written++] = left > 1 ? _cpBase64Encoding[((b2 & 0x0F) << 2) | (b3 >> 6)] : '=';
        out[written++] = left > 2 ? _cpBase64Encoding[b3 & 0x3F] : '=';
        // Five bytes must stay free even after the last group, so three input bytes fail with a
        // capacity of 8 and succeed with 9.
        if (capacity < written + 5) {
            out[written] = '\0';
            return -1;
        }
    }
    if (written < capacity)
        out[written] = '\0';
    outLen = static_cast<int>(written);
    return 0;
}

int Base64Decode(const char *text, int len, char *out, int &outLen) {
    if (len < 0 || outLen < len)
        return -1;
    const long long capacity = outLen;
    long long kept = 0;
    for (int i = 0; i < len; i += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            // Characters missing at the end read as padding, so "TQ" decodes like "TQ==". A lone
            // last character is refused below, because its second place is then a pad.
            v[k] = i + k < len ? DecodeValue(text[i + k]) : kPad;
            if (v[k] < 0)
                return -1;
        }
        // Padding may only fill the end of the last group, and a group
        // carries at least one byte.
        bool padded = v[2] == kPad || v[3] == kPad;
        if (v[0] == kPad || v[1] == kPad || (v[2] == kPad && v[3] != kPad))
            return -1;
        if (padded && i + 4 < len)
            return -1;
        int count = v[2] == kPad ? 1 : (v[3] == kPad ? 2 : 3);
        // "TWE=" has the values 19, 22, 4 and pad, which give the bytes 77, 97 and 0; count is 2,
        // so the zero is dropped.
        unsigned char bytes[3] = {
            static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)),
            static_cast<unsigned char>(((v[1] & 0x0F) << 4) | ((v[2] & 0x3F) >> 2)),
            static_cast<unsigned char>(((v[2] & 0x03) << 6) | (v[3] & 0x3F)),
        };
        if (kept + count > capacity)
            return -1;
        memcpy(out + kept, bytes, static_cast<size_t>(count));
        kept += count;
    }
    // A group yields fewer bytes than it has characters, so only empty text with no capacity goes
    // without the terminator.
    if (kept < capacity)
        out[kept] = '\0';
    outLen = static_cast<int>(kept);
    return 0;
}

bool ConvertBinaryToBase64(const char *data, int len, std::string &out) {
    if (len < 0)
        return false;
    // Ten bytes per input byte cover the encoder's demand from the first byte on: 10 against 4 + 5
    // = 9.
    long long capacity = 10LL * len;
    if (capacity > INT_MAX)
        capacity = INT_MAX;
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1);
    int outLen = static_cast<int>(capacity);
    if (Base64Encode(data, len, buffer.data(), outLen) != 0)
        return false;
    out.assign(buffer.data(), static_cast<size_t>(outLen));
    return true;
}

bool ConvertStringToBase64(std::string &s) {
    if (s.size() > static_cast<size_t>(INT_MAX))
        return false;
    long long capacity = 10LL * static_cast<long long>(s.size()) + 1;
    if (capacity > INT_MAX)
        capacity = INT_MAX;
    std::vector<char> buffer(static_cast<size_t>(capacity));
    int outLen = static_cast<int>(capacity);
    if (Base64Encode(s.data(), static_cast<int>(s.size()), buffer.data(), outLen) != 0)
        return false;
    s.assign(buffer.data(), static_cast<size_t>(outLen));
    return true;
}

bool ConvertBase64ToBinary(std::string text, char *out, int &len) {
    if (len < 0 || text.size() > static_cast<size_t>(INT_MAX))
        return false;
    // The caller's len must be at least the text's length, padding included, although fewer bytes
    // come out: four characters need len 4.
    memset(out, 0, static_cast<size_t>(len));
    int outLen = len;
    if (Base64Decode(text.data(), static_cast<int>(text.size()), out, outLen) != 0)
        return false;
    len = outLen;
    return true;
}

bool ConvertBase64ToString(std::string &s) {
    // Equality is refused too, because the buffer is one byte longer than the text and its size
    // must fit an int.
    if (s.size() >= static_cast<size_t>(INT_MAX))
        return false;
    std::vector<char> buffer(s.size() + 1, '\0');
    int outLen = static_cast<int>(buffer.size());
    if (Base64Decode(s.data(), static_cast<int>(s.size()), buffer.data(), outLen) != 0)
        return false;
    s.assign(buffer.data(), strnlen(buffer.data(), static_cast<size_t>(outLen)));
    return true;
}

} // namespace Tolbe
