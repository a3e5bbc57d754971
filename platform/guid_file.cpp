/*
 * Keeps a 16-byte machine identifier in a file and prepares the environment for finding message
 * catalogues. psGetGuid is the main path: it reads the file and, on GUID_RC_NOT_FOUND, generates
 * an identifier, writes it and reads it back through the qov_guid_ wrappers. Reading and writing
 * both take their path from guidPath, so an override redirects them together. psSetNlsPath stands
 * apart from this and keeps its strings in static variables, because the environment goes on
 * pointing at them.
 */
#include "platform/guid_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "foundation/environment.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"

static const char trSrcFile[] = __FILE_NAME__;

static const char installPath[] = "/opt/velmar/guid/";

// The file in use and the directory that must hold it (with a trailing "/").
static std::string guidPathOverride;

static const char *guidPath() {
    return guidPathOverride.empty() ? GUID_FILE_PATH : guidPathOverride.c_str();
}

// For an override of "/tmp/x/id" this is "/tmp/x/"; a bare "id" gives "./", the current directory.
static std::string guidDir() {
    if (guidPathOverride.empty())
        return "/etc/";
    size_t slash = guidPathOverride.rfind('/');
    return slash == std::string::npos ? "./" : guidPathOverride.substr(0, slash + 1);
}

void psGuidSetFilePathForTesting(const char *path) {
    guidPathOverride = path ? path : "";
}

static bool allZero(const unsigned char *bytes) {
    for (unsigned i = 0; i < GUID_LEN; ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

int psReadGuid(unsigned char out[GUID_LEN]) {
    FILE *f = fopen(guidPath(), "rb");
    if (f == nullptr)
        return GUID_RC_NOT_FOUND;
    int rc = GUID_RC_NOT_FOUND;
    char line[256];
    unsigned char id[GUID_LEN];
    // fgets stops after the header's newline, which leaves the stream at the first identifier
    // byte. The comparison covers the 53 characters before that newline. The bytes go to id first,
    // so out stays untouched unless every test passes.
    if (fgets(line, sizeof line, f) != nullptr &&
        strncmp(line, GUID_FILE_HEADER, GUID_HEADER_LEN - 1) == 0 &&
        fread(id, 1, GUID_LEN, f) == GUID_LEN && !allZero(id)) {
        memcpy(out, id, GUID_LEN);
        rc = 0;
    }
    fclose(f);
    return rc;
}

// write may take only part of the data, so the loop advances by what was accepted. An interrupted
// call is repeated; any other error, or no progress at all, ends it.
static bool writeAll(int fd, const unsigned char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int psWriteGuid(const void *identifier) {
    if (identifier == nullptr)
        return GUID_RC_NOT_WRITTEN;
    struct stat st;
    std::string dir = guidDir();
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return GUID_RC_NOT_WRITTEN;

    unsigned char content[GUID_FILE_LEN];
    // Copies 54 bytes without the string's terminating null, so the identifier starts at offset 54
    // and ends at 70.
    memcpy(content, GUID_FILE_HEADER, GUID_HEADER_LEN);
    memcpy(content + GUID_HEADER_LEN, identifier, GUID_LEN);

    // A new temporary beside the file (created exclusively, so no existing
    // file or link is followed), then renamed over it.
    std::string temp = std::string(guidPath()) + ".XXXXXX";
    // mkstemp replaces the X characters inside temp itself, so rename and unlink below use the
    // real name.
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        TRACE(TR_GENERAL, "psWriteGuid: cannot create a file in %s, errno %d\n", dir.c_str(),
              errno);
        return GUID_RC_NOT_WRITTEN;
    }
    // mkstemp creates the file readable by its owner alone, hence the fchmod. fsync comes before
    // the rename so that the final name does not come to stand for data that has not reached the
    // disk.
    bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, content, sizeof content) && fsync(fd) == 0;
    // close can still report a write error, so its result counts before the rename is tried.
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(temp.c_str(), guidPath()) != 0)
        ok = false;
    if (!ok) {
        TRACE(TR_GENERAL, "psWriteGuid: writing %s failed, errno %d\n", guidPath(), errno);
        unlink(temp.c_str());
        return GUID_RC_NOT_WRITTEN;
    }
    return 0;
}

int psGenerateGuid(unsigned char out[GUID_LEN]) {
    memset(out, 0, GUID_LEN);
    uuid_t uu;
    uuid_generate_time(uu);
    memcpy(out, uu, GUID_LEN);
    return 0;
}

int qov_guid_init() {
    return 0;
}

int qov_guid_terminate() {
    return 0;
}

int qov_guid_generate(unsigned char out[GUID_LEN]) {
    return psGenerateGuid(out);
}

int qov_guid_read(unsigned char out[GUID_LEN]) {
    return psReadGuid(out);
}

int qov_guid_write(const void *identifier) {
    return psWriteGuid(identifier);
}

int psGetGuid(unsigned char out[GUID_LEN]) {
    // Cleared first, and filled from id only at the end, so every error return leaves zero bytes
    // in out.
    memset(out, 0, GUID_LEN);
    int rc = qov_guid_init();
    if (rc != 0)
        return rc;
    unsigned char id[GUID_LEN];
    rc = qov_guid_read(id);
    if (rc == GUID_RC_NOT_FOUND) {
        rc = qov_guid_generate(id);
        if (rc == 0)
            rc = qov_guid_write(id);
        // Another process may have written its own identifier meanwhile;
        // what the file holds now is the machine's.
        if (rc == 0)
            rc = qov_guid_read(id);
    }
    if (rc != 0)
        return rc;
    memcpy(out, id, GUID_LEN);
    return 0;
}

int psGetInstallPath(char *out) {
    if (out)
        strcpy(out, installPath);
    return 0;
}

// "LANG=" and the message locale; it stays in the environment.
static char langSetting[256];
// The NLSPATH setting now in the environment, freed when replaced.
static char *nlsPathSetting = nullptr;

// The locale that the environment selects for messages, as setlocale would
// take it: LC_ALL, then LC_MESSAGES, then LANG.
static const char *messageLocale() {
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = getenv(name);
        if (value && *value)
            return value;
    }
    return nullptr;
}

int psSetNlsPath() {
    const char *locale = messageLocale();
    // "LANG=" takes 5 of the 256 bytes and the terminating null one, so a locale of up to 250
    // characters fits; a longer one is replaced by en_US.
    if (locale == nullptr || strcmp(locale, "C") == 0 ||
        strlen("LANG=") + strlen(locale) >= sizeof langSetting)
        locale = "en_US";
    snprintf(langSetting, sizeof langSetting, "LANG=%s", locale);
    // putenv stores the pointer, not a copy, so the buffer must outlive this call.
    putenv(langSetting);

    std::string setting = std::string("NLSPATH=") + installPath + "%L/%N.cat";
    const char *old = euGetEnv("NLSPATH");
    if (old)
        setting += std::string(":") + old;
    char *text = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(setting.size() + 1)));
    if (text == nullptr)
        return -1;
    memcpy(text, setting.c_str(), setting.size() + 1);
    if (putenv(text) != 0) {
        VUD_FREE(text);
        return -1;
    }
    // Freed only now: until putenv succeeded, the environment still pointed at the earlier text.
    if (nlsPathSetting)
        VUD_FREE(nlsPathSetting);
    nlsPathSetting = text;
    return 0;
}
