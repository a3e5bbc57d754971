// A password file of any content: every read of it either finds a record
// or gives a code, a write keeps the file readable and the record written
// reads back, and deleting it leaves no record of it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "session/password_file.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// info.path points into the static pathCopy, so the result stays usable after return, but only
// until the next call replaces the text.
pswdFileInfo infoFor(const std::string &path, const char *node) {
    static std::string pathCopy;
    pathCopy = path;
    pswdFileInfo info{};
    info.path = pathCopy.data();
    psSetUpCryptoKey(info.key, node);
    info.keyReady = 1;
    return info;
}

// out must have room for PSWD_BUFFER_SIZE bytes. The return value is dsGetPassword's own code,
// which callers compare with 0 or PSWD_RC_NOT_FOUND.
int readServer(pswdFileInfo *info, const char *file, char *out) {
    char node[PSWD_BUFFER_SIZE] = "NODE1";
    return dsGetPassword(info, PSWD_TYPE_SERVER, nullptr, nullptr, out, node, "SRV1", nullptr,
                         nullptr, nullptr, file, 0);
}

// Return codes are ignored, since arbitrary content may or may not hold any of these records; the
// reads only have to come back.
void readEveryType(pswdFileInfo *info, const char *file, const uint8_t *entity) {
    char out[PSWD_BUFFER_SIZE] = {};
    readServer(info, file, out);
    char slots[PSWD_KEY_SLOTS_SIZE] = {};
    char node[PSWD_BUFFER_SIZE] = "NODE1";
    dsGetPassword(info, PSWD_TYPE_ENCRYPTION, slots, nullptr, nullptr, node, "SRV1", nullptr,
                  nullptr, nullptr, file, 1);
    // These types are read with the entity key and an initially empty user buffer, where the
    // server read passes a null key and a filled-in node name.
    for (uint8_t type : {PSWD_TYPE_NAS, PSWD_TYPE_VM, PSWD_TYPE_PELLBORN}) {
        char user[PSWD_BUFFER_SIZE] = {};
        dsGetPassword(info, type, nullptr, entity, out, user, "FILER1", nullptr, nullptr, nullptr,
                      file, 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16)
        return 0;
    static const std::string path = vudfuzz::scratchPath("ZIM.PWD");
    const char *file = path.c_str();
    pswdFileInfo info = infoFor(path, "NODE1");
    uint8_t entity[PSWD_KEY_SIZE];
    // This key is derived from the entity's name, while info.key comes from the node name.
    psSetUpCryptoKey(entity, "FILER1");

    vudfuzz::writeFile(path, data, size);
    readEveryType(&info, file, entity);

    // A record written reads back, whatever the file held before.
    vudfuzz::writeFile(path, data, size);
    // A refused write is accepted; the checks below apply only when it reports success.
    int rc = dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, "NEWSECRET", "NODE1", "SRV1",
                           nullptr, nullptr, nullptr, file);
    if (rc == 0) {
        char out[PSWD_BUFFER_SIZE] = {};
        if (readServer(&info, file, out) != 0 || strcmp(out, "NEWSECRET") != 0) {
            fprintf(stderr, "the password written reads back as \"%s\"\n", out);
            abort();
        }
        // The other record types are read again, now from the file as the write left it.
        readEveryType(&info, file, entity);
        dsDeletePasswordRecord(&info, PSWD_TYPE_SERVER, nullptr, "NODE1", "SRV1", nullptr,
                               nullptr, nullptr, file);
        // Only this exact code passes, so any other error aborts as well. If the input already
        // held a record for NODE1 and SRV1, that one must be gone too. out may still contain the
        // earlier password, so it isn't examined.
        if (readServer(&info, file, out) != PSWD_RC_NOT_FOUND) {
            fprintf(stderr, "a deleted record still reads\n");
            abort();
        }
    }

    // The other entities' records, written and deleted.
    vudfuzz::writeFile(path, data, size);
    // The delete runs only after a successful write, and its result is not checked.
    if (dsSetPassword(&info, PSWD_TYPE_NAS, nullptr, entity, "FILERPW", "admin", "FILER1",
                      nullptr, nullptr, nullptr, file) == 0)
        dsDeletePasswordRecord(&info, PSWD_TYPE_NAS, nullptr, nullptr, "FILER1", nullptr,
                               nullptr, nullptr, file);
    // The input is restored so that this delete meets the raw content with no write before it,
    // where the record may be absent.
    vudfuzz::writeFile(path, data, size);
    dsDeletePasswordRecord(&info, PSWD_TYPE_SERVER, nullptr, "NODE1", "SRV1", nullptr, nullptr,
                           nullptr, file);
    return 0;
}
