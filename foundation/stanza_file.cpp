// Stanza files: reading single values and list stanzas, and rewriting the
// file through a temporary beside it.
#include "foundation/stanza_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "messages/trace.h"
#include "platform/stdio_wrappers.h"
#include "foundation/environment.h"

static const char trSrcFile[] = __FILE_NAME__;

void (*stanzaBeforeRenameHook)(const char *tempPath, const char *fileName) = nullptr;

namespace {

// The trace calls run before the arguments are checked, and a null pointer must not reach a %s.
const char *show(const char *text) {
    return text ? text : "(null)";
}

// Changes a to z alone, whatever the locale, so bytes outside ASCII must match exactly in stanza
// names.
void upperAscii(std::string &text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
}

// One line into buf (STANZA_LINE_BUFFER bytes): 1 for a line, 0 at the end
// of the file, -1 for a line longer than STANZA_MAX_LINE.  The last line of
// a file may lack its line feed.
int readLine(FILE *file, char *buf) {
    if (!pkFgets(buf, STANZA_LINE_BUFFER, file))
        return 0;
    // The buffer has room for 1061 characters and the terminator. A line of 1060 characters just
    // fits with its line feed; one of 1061 fills the buffer without a line feed and is reported as
    // too long.
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n')
        return 1;
    // Without a line feed the line either goes on or ends the file.
    return n > STANZA_MAX_LINE ? -1 : 1;
}

// The explicit end lets InsertStanzaStuff scan one line inside the text of a whole file. On a
// blank line the result is end, so callers test for that or for the terminator there.
const char *skipBlanks(const char *s, const char *end) {
    while (s < end && IsSpace(*s))
        s++;
    return s;
}

void trimTrailing(char *text) {
    size_t n = strlen(text);
    while (n > 0 && IsSpace(text[n - 1]))
        text[--n] = '\0';
}

// The key of an entry line [begin, end): from its first non-blank character
// up to the first "=" as it stands; false when the line has no "=".
bool entryKey(const char *begin, const char *end, std::string &key) {
    const char *s = skipBlanks(begin, end);
    const char *eq = static_cast<const char *>(memchr(s, '=', end - s));
    if (!eq)
        return false;
    // Blanks before the "=" stay in the key: "  port =1500" gives "port " with its blank, which is
    // not the same key as "port".
    key.assign(s, eq - s);
    return true;
}

// Reads the whole file from its start.
bool readAll(FILE *file, std::string &text) {
    text.clear();
    // Going back to the start also clears the end-of-file mark that an earlier search may have
    // left, without which the reads could stop at once.
    if (fseek(file, 0, SEEK_SET) != 0)
        return false;
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0)
        text.append(block, n);
    // fread returns 0 both at the end and on an error. A partly read text must not pass as the
    // whole file, since the writers would then drop the rest.
    return !ferror(file);
}

// A rename is a change to the directory, so the directory is synced too, or a crash could undo it.
// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". Failures are ignored because the new file
// is already in place.
void syncDirectoryOf(const char *fileName) {
    std::string dir(fileName);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else
        dir.resize(slash == 0 ? 1 : slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Makes a new temporary beside fileName; its descriptor, or -1.
int makeTemporary(const char *fileName, std::string &tempPath) {
    // The process id keeps processes apart and the atomic counter keeps threads apart, as in
    // "opt.123.0.tmp". The temporary lies in the same directory because a rename cannot cross file
    // systems.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        tempPath = std::string(fileName) + "." + std::to_string(getpid()) + "." +
                   std::to_string(counter.fetch_add(1)) + ".tmp";
        // O_EXCL refuses a name that already exists, for instance one left by an earlier process
        // with the same id; the loop then takes the next number. Any other error ends the attempts
        // at once.
        int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Writes before, the head line of stanza when head is set, the lines of
// insert and after into a temporary, and renames it over fileName.  old,
// when given, is the status of the file replaced: the new one gets its
// owner and permission bits.  The result is insert's once the new file is in
// place, else 0 (fileName untouched).
int replaceFile(const char *fileName, const struct stat *old, const std::string &before,
                const char *head, stanzaInsert_t insert, void *key, void *value,
                const std::string &after) {
    std::string tempPath;
    int fd = makeTemporary(fileName, tempPath);
    if (fd < 0) {
        TRACE(TR_ERROR, "Cannot create a temporary beside %s, errno %d\n", fileName, errno);
        return 0;
    }
    // The owner is set before the mode, since changing the owner can clear the set-id bits. Only
    // root tries it; for other users the new file belongs to the writing process. A failure here
    // does not stop the write.
    if (old) {
        if (geteuid() == 0 && fchown(fd, old->st_uid, old->st_gid) != 0)
            TRACE(TR_ERROR, "Cannot give %s the owner of %s\n", tempPath.c_str(), fileName);
        fchmod(fd, old->st_mode & 07777);
    }
    // From here the stream owns the descriptor and fclose closes it; only the failure branch has
    // to close it directly.
    FILE *out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        unlink(tempPath.c_str());
        return 0;
    }
    fwrite(before.data(), 1, before.size(), out);
    if (head)
        fprintf(out, "[%s]\n", head);
    int result = insert(out, key, value);
    fwrite(after.data(), 1, after.size(), out);
    // The order matters: fflush hands the buffered text to the system and fsync brings it to disk,
    // both before the rename, so the file name does not come to stand for contents that are not
    // stored yet. ferror catches failures of the writes above, whose results are not tested one by
    // one.
    bool ok = fflush(out) == 0 && !ferror(out) && fsync(fileno(out)) == 0;
    if (fclose(out) != 0)
        ok = false;
    if (ok && stanzaBeforeRenameHook)
        stanzaBeforeRenameHook(tempPath.c_str(), fileName);
    // When the write failed, the rename is not even tried. Either way the temporary is removed and
    // the old file stays.
    if (!ok || pkRename(tempPath.c_str(), fileName) != 0) {
        TRACE(TR_ERROR, "Cannot write %s, errno %d\n", fileName, errno);
        unlink(tempPath.c_str());
        return 0;
    }
    syncDirectoryOf(fileName);
    return result;
}

// The shared part of both writers.
int putStanza(const char *fileName, const char *stanza, void *key, void *value,
              stanzaInsert_t insert) {
    FILE *in = pkFopen(fileName, "r");
    if (!in) {
        // Only a missing file is made anew: one that exists but cannot be
        // read would lose its contents.
        if (errno != ENOENT)
            return 0;
        return replaceFile(fileName, nullptr, std::string(), stanza, insert, key, value,
                           std::string());
    }
    int result = 0;
    // Three outcomes are told apart here: the stanza was found and the file stands behind its head
    // line, the search stopped early, or the end was reached and the stanza must be added.
    if (FindStanza(stanza, in)) {
        result = InsertStanzaStuff(fileName, stanza, in, key, value, insert);
    } else if (!feof(in)) {
        // The search ended at a line too long to read: a stanza appended
        // behind it could never be read back.
        result = 0;
    } else {
        std::string text;
        struct stat st;
        if (readAll(in, text) && fstat(fileno(in), &st) == 0) {
            // Without this, a last line "a=1" and the new head would run together as "a=1[name]".
            if (!text.empty() && text.back() != '\n')
                text += '\n';
            result = replaceFile(fileName, &st, text, stanza, insert, key, value, std::string());
        }
    }
    fclose(in);
    return result;
}

// A text that fits one line of the file.
bool fitsLine(const char *text, size_t room) {
    // The room is counted without the line feed. A line feed inside the text would split it into
    // two lines, the second of which could be read as an entry or a head.
    return !strchr(text, '\n') && strlen(text) <= room;
}

} // namespace

bool ExpandEnvironmentStrings(const char *src, char *dst, unsigned size) {
    if (!dst || size == 0)
        return false;
    size_t used = 0;
    auto put = [&](const char *s, size_t n) {
        // The test uses >= to keep one byte for the terminator: with size 5, four characters fit
        // and a fifth is refused, since 4 + 1 is not less than 5.
        if (used + n >= size)
            return false;
        memcpy(dst + used, s, n);
        used += n;
        return true;
    };
    const char *p = src ? src : "";
    while (*p) {
        // A "$" without "{" behind it is copied as an ordinary character.
        if (p[0] == '$' && p[1] == '{') {
            const char *name = p + 2;
            const char *close = strchr(name, '}');
            size_t length = close ? static_cast<size_t>(close - name) : strlen(name);
            std::string variable(name, length);
            const char *v = euGetEnv(variable.c_str());
            // The value is copied as it stands: a "${NAME}" inside it is not expanded again.
            if (v && !put(v, strlen(v))) {
                dst[0] = '\0';
                return false;
            }
            p = close ? close + 1 : name + length;
        } else {
            if (!put(p, 1)) {
                dst[0] = '\0';
                return false;
            }
            p++;
        }
    }
    dst[used] = '\0';
    return true;
}

bool FindStanza(const char *stanza, FILE *file) {
    std::string head = std::string("[") + show(stanza) + "]";
    // Both the head and the line are put in upper case, which makes strstr ignore ASCII case.
    upperAscii(head);
    char buf[STANZA_LINE_BUFFER];
    for (;;) {
        int r = readLine(file, buf);
        if (r == 0)
            return false;
        // Returning here leaves the stream short of its end, and putStanza relies on that through
        // feof to tell this case from a stanza that is not there.
        if (r < 0) {
            pkPrintf(0,
                     "A line longer than %d was found while searching for stanza %s. Processing "
                     "for that stanza terminated.\n",
                     STANZA_MAX_LINE, show(stanza));
            TRACE(TR_ERROR, "FindStanza(): input line too long in stanza %s\n", show(stanza));
            return false;
        }
        std::string line(buf);
        upperAscii(line);
        const char *s = skipBlanks(line.c_str(), line.c_str() + line.size());
        // Comment lines are skipped before the match, so "; [name]" does not count as a head.
        if (*s == '\0' || *s == ';')
            continue;
        // The bracketed name may be followed by other text on the line, so "[name] ; note"
        // matches. The closing bracket keeps "[name2]" from matching "name".
        if (strstr(s, head.c_str()))
            return true;
    }
}

char *psGetStanzaStringValue(const char *stanza, const char *key, const char *deflt,
                             const char *fileName) {
    TRACE(TR_ENTER, "psGetStanzaStringValue(): Entry, file: %s, stanza: %s, value name: %s\n",
          show(fileName), show(stanza), show(key));
    const char *result = deflt;
    // Declared outside the block that reads the file, because result may point into it until the
    // value has been expanded.
    char buf[STANZA_LINE_BUFFER];
    // A null file name, stanza or key is treated like a file that cannot be opened and leads to
    // the default.
    FILE *file = (fileName && stanza && key) ? pkFopen(fileName, "r") : nullptr;
    if (file) {
        if (FindStanza(stanza, file)) {
            for (;;) {
                int r = readLine(file, buf);
                if (r == 0)
                    break;
                if (r < 0) {
                    pkPrintf(0,
                             "A line longer than %d was found in stanza %s. Processing of the "
                             "stanza terminated.\n",
                             STANZA_MAX_LINE, stanza);
                    TRACE(TR_ERROR, "GetPrivateProfileString(): input line too long in stanza %s\n",
                          stanza);
                    fclose(file);
                    return nullptr;
                }
                const char *end = buf + strlen(buf);
                const char *s = skipBlanks(buf, end);
                if (*s == '\0' || *s == ';')
                    continue;
                // The next head line ends the stanza, so a key of the same name further down is
                // not picked up.
                if (*s == '[')
                    break;
                std::string lineKey;
                // The first matching entry wins, which is why InsertStanzaStuff puts a new entry
                // directly behind the head.
                if (!entryKey(s, end, lineKey) || StriCmp(lineKey.c_str(), key) != 0)
                    continue;
                // entryKey has found a "=" in this line, so strchr cannot return null. Blanks
                // after the "=" remain part of the value.
                char *v = strchr(buf, '=') + 1;
                trimTrailing(v);
                result = v;
                break;
            }
        }
        fclose(file);
    }
    // An entry "key=" ends here with null: it counts as found, so the default does not replace it.
    // The default itself goes through the same expansion as a value from the file.
    if (!result || !*result)
        return nullptr;
    char expanded[STANZA_EXPAND_BUFFER];
    if (!ExpandEnvironmentStrings(result, expanded, sizeof expanded)) {
        TRACE(TR_ERROR, "psGetStanzaStringValue(): expanded value too long in stanza %s\n",
              show(stanza));
        return nullptr;
    }
    if (!*expanded)
        return nullptr;
    return StrDup(expanded);
}

int psGetStanzaStrings(const char *fileName, const char *stanza, char **values,
                       unsigned short *count, unsigned short max) {
    TRACE(TR_ENTER, "psGetStanzaStrings(): Entry, file: %s, stanza: %s\n", show(fileName),
          show(stanza));
    if (!values || !count)
        return 109;
    *count = 0;
    // The closing null needs a place of its own, so the caller's array must hold max + 1 pointers.
    values[0] = nullptr;
    FILE *file = (fileName && stanza) ? pkFopen(fileName, "r") : nullptr;
    if (!file)
        return 104;
    if (!FindStanza(stanza, file)) {
        fclose(file);
        return 104;
    }
    unsigned n = 0;
    // Frees the first n texts, so n must count exactly the entries that are set. The count handed
    // to the caller is still 0 at this point.
    auto dropAll = [&]() {
        for (unsigned i = 0; i < n; i++) {
            VUD_FREE(values[i]);
            values[i] = nullptr;
        }
        values[0] = nullptr;
    };
    char buf[STANZA_LINE_BUFFER];
    int rc = 0;
    for (;;) {
        int r = readLine(file, buf);
        if (r == 0)
            break;
        if (r < 0) {
            pkPrintf(0, "A line longer than %d was found in stanza %s. Processing terminated.\n",
                     STANZA_MAX_LINE, stanza);
            TRACE(TR_ERROR, "GetPrivateProfileSection(): input line too long in stanza %s\n",
                  stanza);
            rc = 104;
            break;
        }
        const char *end = buf + strlen(buf);
        const char *s = skipBlanks(buf, end);
        if (*s == '\0' || *s == ';')
            continue;
        if (*s == '[')
            break;
        // Tested when a further plain line turns up, so exactly max lines are fine. With max 2,
        // the third line frees the first two and gives 146 with a count of 3.
        if (n == max) {
            dropAll();
            fclose(file);
            *count = static_cast<unsigned short>(max + 1);
            return 146;
        }
        // s points into buf, so trimming buf also trims the text that is copied next.
        trimTrailing(buf);
        values[n] = StrDup(s);
        if (!values[n]) {
            rc = 102;
            break;
        }
        values[++n] = nullptr;
    }
    fclose(file);
    if (rc == 0 && n == 0)
        rc = 104;
    char expanded[STANZA_EXPAND_BUFFER];
    // Expansion is a second pass over the collected lines. A text is freed once its replacement
    // exists, so when a step fails, dropAll still finds a valid pointer in each of the n places.
    for (unsigned i = 0; rc == 0 && i < n; i++) {
        if (!ExpandEnvironmentStrings(values[i], expanded, sizeof expanded)) {
            TRACE(TR_ERROR, "psGetStanzaStrings(): expanded value too long in stanza %s\n", stanza);
            rc = 104;
            break;
        }
        char *copy = StrDup(expanded);
        if (!copy) {
            rc = 102;
            break;
        }
        VUD_FREE(values[i]);
        values[i] = copy;
    }
    if (rc != 0) {
        dropAll();
        return rc;
    }
    *count = static_cast<unsigned short>(n);
    return 0;
}

int ValueInsert(FILE *out, void *key, void *value) {
    fprintf(out, "%s=%s\n", static_cast<const char *>(key), static_cast<const char *>(value));
    return 1;
}

int ArrayInsert(FILE *out, void *, void *value) {
    for (const char *const *v = static_cast<const char *const *>(value); *v; v++)
        fprintf(out, "%s\n", *v);
    return 1;
}

int InsertStanzaStuff(const char *fileName, const char *, FILE *file, void *key, void *value,
                      stanzaInsert_t insert) {
    // The position has to be taken before readAll moves the stream. It then serves as an offset
    // into text: what lies before it, head line included, is kept as it is.
    long position = ftell(file);
    std::string text;
    struct stat st;
    if (position < 0 || !readAll(file, text) || fstat(fileno(file), &st) != 0 ||
        static_cast<size_t>(position) > text.size())
        return 0;

    std::string before = text.substr(0, position);
    if (!before.empty() && before.back() != '\n')
        before += '\n'; // the head was the last line and had no line feed
    // Example: with key x and value 5, a file of the lines [A], x=1, y=2, [B], x=3 is split behind
    // [A]. x=1 is dropped, and y=2, [B] and x=3 are collected here, so the new file reads [A],
    // x=5, y=2, [B], x=3.
    std::string after;
    const char *wanted = static_cast<const char *>(key);
    bool inStanza = true;
    size_t p = position;
    while (p < text.size()) {
        size_t lf = text.find('\n', p);
        size_t next = lf == std::string::npos ? text.size() : lf + 1;
        const char *begin = text.data() + p;
        const char *end = text.data() + next;
        bool keep = true;
        if (inStanza) {
            const char *s = skipBlanks(begin, end);
            if (s < end && *s == '[') {
                inStanza = false; // the next stanza and all after it stay
            } else if (s < end && *s == ';') {
                keep = true;
            } else if (wanted) {
                std::string lineKey;
                // Drops each older entry of the key, duplicates included, and keeps lines without
                // "=" and entries of other keys.
                keep = !(entryKey(begin, end, lineKey) && StriCmp(lineKey.c_str(), wanted) == 0);
            } else {
                // List mode: blank lines go as well as plain ones, because the comment test above
                // does not match them.
                keep = false;
            }
        }
        if (keep)
            after.append(begin, end - begin);
        p = next;
    }
    // The head is passed as null because before already ends with the head line.
    return replaceFile(fileName, &st, before, nullptr, insert, key, value, after);
}

int psPutStanzaStringValue(const char *stanza, const char *key, const char *value,
                           const char *fileName) {
    TRACE(TR_ENTER, "psPutStanzaStringValue(): Entry, file: %s, stanza: %s value Name: %s\n",
          show(fileName), show(stanza), show(key));
    if (!stanza || !fileName || !key || !*key || !value || !*value)
        return 0;
    // An entry that did not fit one line would make the stanza unreadable.
    size_t keyLength = strlen(key);
    // The 2 stands for the brackets of the head line and the 1 for the "=". A key of 4 characters
    // leaves 1060 - 4 - 1 = 1055 for the value. The key length is tested first, because the
    // unsigned subtraction would wrap round for a longer key.
    if (!fitsLine(stanza, STANZA_MAX_LINE - 2) || keyLength >= STANZA_MAX_LINE ||
        !fitsLine(key, STANZA_MAX_LINE) || !fitsLine(value, STANZA_MAX_LINE - keyLength - 1)) {
        TRACE(TR_ERROR, "psPutStanzaStringValue(): entry %s does not fit one line\n", key);
        return 0;
    }
    return putStanza(fileName, stanza, const_cast<char *>(key), const_cast<char *>(value),
                     ValueInsert);
}

int psPutStanzaStrings(const char *fileName, const char *stanza, const char *const *values) {
    TRACE(TR_ENTER, "psPutStanzaStrings(): Entry, file: %s, stanza: %s\n", show(fileName),
          show(stanza));
    if (!stanza || !fileName || !values || !fitsLine(stanza, STANZA_MAX_LINE - 2))
        return 0;
    // All values are checked before the file is touched, so one that does not fit leaves the old
    // list whole. An empty array passes and leaves a stanza without plain lines.
    for (const char *const *v = values; *v; v++) {
        if (!fitsLine(*v, STANZA_MAX_LINE)) {
            TRACE(TR_ERROR, "psPutStanzaStrings(): a value does not fit one line\n");
            return 0;
        }
    }
    // The null key is what makes InsertStanzaStuff replace the whole list instead of the entries
    // of one key.
    return putStanza(fileName, stanza, nullptr, const_cast<const char **>(values), ArrayInsert);
}
