// A directory entry's name as the session-log clean-up reads it: a name it
// takes for a log must be 1 to 16 hexadecimal digits and ".sess", stand for
// a session other than 0, and come back as the same name (in upper case)
// when the id is written out again; every other name is refused.
//
// Input: the name's bytes (a NUL ends it early).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_session_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string name(reinterpret_cast<const char *>(data), size);
    name = name.c_str();
    uint64_t sid = 0;
    if (dmiSessionLogNameToID(name.c_str(), &sid) != 0)
        return 0;
    if (sid == 0 || name.size() < 6 || name.size() > 21)
        abort();
    std::string digits = name.substr(0, name.size() - 5);
    if (name.compare(name.size() - 5, 5, ".sess") != 0)
        abort();
    for (char &c : digits) {
        if (!isxdigit(static_cast<unsigned char>(c)))
            abort();
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    while (digits.size() > 1 && digits[0] == '0')
        digits.erase(0, 1);
    char hex[DMI_ID_TEXT_SIZE];
    if (digits != dmiSessionIDToString(sid, hex))
        abort();
    return 0;
}
