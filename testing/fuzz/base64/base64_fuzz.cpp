// Base64: any text either decodes or is refused, and any bytes encode and
// decode back to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    int len = static_cast<int>(size);

    // Decoding outside text, into a buffer of exactly the size allowed.
    std::vector<char> out(size + 1);
    int outLen = len + 1;
    Tolbe::Base64Decode(text, len, out.data(), outLen);
    std::string s(text, size);
    Tolbe::ConvertBase64ToString(s);
    std::vector<char> bin(size + 1);
    int binLen = len + 1;
    Tolbe::ConvertBase64ToBinary(std::string(text, size), bin.data(), binLen);

    // Encoding and decoding back.
    std::string encoded;
    if (!Tolbe::ConvertBinaryToBase64(text, len, encoded))
        abort();
    std::vector<char> back(encoded.size() + 1);
    int backLen = static_cast<int>(back.size());
    if (Tolbe::Base64Decode(encoded.data(), static_cast<int>(encoded.size()), back.data(),
                            backLen) != 0)
        abort();
    if (backLen != len || memcmp(back.data(), text, size) != 0)
        abort();

    // An output buffer one byte too small is refused, never overrun.
    int need = 4 * ((len + 2) / 3) + 5;
    std::vector<char> tight(static_cast<size_t>(need - 1));
    int tightLen = need - 1;
    Tolbe::Base64Encode(text, len, tight.data(), tightLen);
    return 0;
}
