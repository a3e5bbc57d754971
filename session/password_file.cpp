// The password file: reading, writing and deleting records.
//
// Readers take the whole file in one read and never lock it: writers replace
// it whole by renaming a complete temporary beside it, so a reader sees the
// old or the new file.  Writers and deleters serialise between processes with
// an exclusive lock on the file, and within a process with fileOp.
#include "session/password_file.h"
#include "platform/platform_functions.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/build_path.h"
#include "fileio/file_subsystem_info.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/threads.h"
#include "session/password_cipher.h"
#include "session/traditional_crypt.h"

// Keeps passwords in a file of records, each made of a head and five fields. dsGetPassword,
// dsSetPassword and dsDeletePasswordRecord choose the arguments for a record type and pass them to
// the read, write and delete functions, which work under fileOp. Reads step through the bytes with
// parseRecord; writes and deletes turn them into a list, leave out the matched entries and rename
// a complete new file over the old one. Keys are hashed from the node, entity or host name, and
// the enciphered name in a record shows on reading whether the key fits.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The modulus of the key hash.  Every program of the system uses this value;
// files written with another one cannot be read.
constexpr uint32_t KEY_MODULUS = 73856093u;
// Text fields of the records written now.
constexpr unsigned TEXT_MAX = 64;
// Fills the first field of a new record. Lookups compare the second and third fields only; this
// one is shown in the trace.
constexpr const char OWNER_TEXT[] = "NULL";
// Marker bytes before the names of the saved encryption-key records.
constexpr uint8_t SAVED_HOST_KEY = 1;
constexpr uint8_t SAVED_NODE_KEY = 2;

// Must not be taken twice by one thread. psReadPswdFile holds it while it stores a converted
// record, and therefore calls psWriteRecordPswdFile directly and not psWritePswdFile, which locks.
pthread_mutex_t fileOp = PTHREAD_MUTEX_INITIALIZER;

// Puts the number together from single bytes, high byte first, so the byte order of the machine
// does not matter and p needs no alignment: 00 00 01 02 gives 258.
uint32_t getU32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void putU32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Null counts as empty, and text is cut at 64 bytes. Lookups and writes both measure with this
// function, so a longer name still finds the record that was written for it.
size_t textLen(const char *s) {
    return s ? strnlen(s, TEXT_MAX) : 0;
}

// crypt takes salt characters from "./0-9A-Za-z" only; the blanks of a short
// hash (and anything else) are mapped into that set.
char saltChar(char c) {
    static const char valid[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
        c == '/')
        return c;
    // A blank is 32, and valid[32] is 'U'. The mapping goes into the key, so a change to it would
    // make existing records unreadable.
    return valid[static_cast<unsigned char>(c) % 64];
}

// ---- Records in memory ------------------------------------------------------

// One record of the file as the rewrite keeps it.
struct pswdListEnt {
    // Set on the record that is being replaced or deleted; the rewrite leaves such entries out.
    int matched;
    int damaged; // a head without the marker, kept as it stands
    uint8_t head[PSWD_RECORD_HEAD_SIZE];
    uint32_t fieldsLen;
    uint8_t *fields; // the five fields back to back
};

// The list calls this for its entries, and MakePswdList calls it for an entry that did not get
// into the list, so fields may still be null. The wipe covers the terminating byte allocated past
// fieldsLen.
void DelListEnt(void *p) {
    auto *e = static_cast<pswdListEnt *>(p);
    if (e == nullptr)
        return;
    if (e->fields) {
        psWipe(e->fields, e->fieldsLen + 1);
        VUD_FREE(e->fields);
    }
    psWipe(e, sizeof *e);
    VUD_FREE(e);
}

// A view of one record inside a buffer.
struct RecordView {
    // These pointers own nothing: a view is good only while the FileBytes or the list entry behind
    // it exists.
    const uint8_t *head;
    const uint8_t *field[5];
    uint32_t len[5];
    uint32_t total;
};

// The value end stands both for the true end of the file and for a rest that cannot be read. A
// caller that must keep the rest compares its position with the length.
enum class Parsed { record, damaged, end };

// The record at pos.  A head whose lengths are out of bounds or whose fields
// run past the end ends the readable part; a head without the marker but
// with sound lengths is a damaged record that is stepped over.
Parsed parseRecord(const uint8_t *buf, size_t len, size_t pos, RecordView *rec) {
    if (pos + PSWD_RECORD_HEAD_SIZE > len)
        return Parsed::end;
    const uint8_t *h = buf + pos;
    uint64_t total = 0;
    for (int i = 0; i < 5; i++) {
        // The five lengths stand at offsets 3, 7, 11, 15 and 19 of the head, after type, marker
        // and version.
        rec->len[i] = getU32(h + 3 + 4 * i);
        // This bound is what lets callers decipher a field into a stack buffer of PSWD_FIELD_MAX
        // bytes without checking again.
        if (rec->len[i] > PSWD_FIELD_MAX)
            return Parsed::end;
        total += rec->len[i];
    }
    if (pos + PSWD_RECORD_HEAD_SIZE + total > len)
        return Parsed::end;
    rec->head = h;
    rec->total = static_cast<uint32_t>(total);
    const uint8_t *f = h + PSWD_RECORD_HEAD_SIZE;
    for (int i = 0; i < 5; i++) {
        rec->field[i] = f;
        f += rec->len[i];
    }
    // The marker is tested last, when the lengths have proved sound, so the caller can step over a
    // damaged record by its total.
    return h[1] == PSWD_RECORD_MARKER ? Parsed::record : Parsed::damaged;
}

// The lengths must be equal before any bytes are compared, so a name that only begins like the
// wanted one does not match.
bool fieldIs(const RecordView &r, int i, const char *text) {
    size_t n = textLen(text);
    return r.len[i] == n && memcmp(r.field[i], text, n) == 0;
}
// A saved name is one byte longer than the plain one: "ABC" is stored as the marker and then the
// three letters. An ordinary lookup with fieldIs therefore fails on the length and passes the
// saved copies by.
bool fieldIsSaved(const RecordView &r, int i, uint8_t marker, const char *text) {
    size_t n = textLen(text);
    return r.len[i] == n + 1 && r.field[i][0] == marker && memcmp(r.field[i] + 1, text, n) == 0;
}

// A file's bytes.
struct FileBytes {
    uint8_t *data = nullptr;
    size_t len = 0;
    ~FileBytes() {
        if (data) {
            psWipe(data, len);
            VUD_FREE(data);
        }
    }
};

// The whole of an open file; false on a read error or without memory.
bool readAll(int fd, FileBytes *out) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    // The allocator takes an unsigned size: a larger file is refused, never
    // read into a buffer made for a cut size.
    if (static_cast<uint64_t>(st.st_size) >= UINT_MAX / 2)
        return false;
    // The extra byte lets the loop see the end without growing: a file of 100 bytes gets 101, the
    // first read brings 100 and the next returns 0. The buffer doubles only if the file turns out
    // longer than fstat said.
    size_t cap = static_cast<size_t>(st.st_size) + 1;
    out->data = static_cast<uint8_t *>(VUD_MALLOC(static_cast<unsigned>(cap)));
    if (out->data == nullptr)
        return false;
    out->len = 0;
    while (true) {
        if (out->len == cap) {
            if (cap >= UINT_MAX / 2)
                return false;
            size_t ncap = cap * 2;
            auto *n = static_cast<uint8_t *>(VUD_MALLOC(static_cast<unsigned>(ncap)));
            if (n == nullptr)
                return false;
            // The old block is wiped before it is freed; a plain realloc could leave its bytes
            // behind.
            memcpy(n, out->data, out->len);
            psWipe(out->data, out->len);
            VUD_FREE(out->data);
            out->data = n;
            cap = ncap;
        }
        // Reading at an explicit offset starts at byte 0 wherever the descriptor's own position
        // stands.
        ssize_t r = pread(fd, out->data + out->len, cap - out->len, static_cast<off_t>(out->len));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            return true;
        out->len += static_cast<size_t>(r);
    }
}

// A growing output buffer.
struct OutBuf {
    uint8_t *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    // Once set, later calls of add do nothing. Callers can thus add a whole file piece by piece
    // and test this once, before replaceFile.
    bool failed = false;
    ~OutBuf() {
        if (data) {
            psWipe(data, cap);
            VUD_FREE(data);
        }
    }
    void add(const void *p, size_t n) {
        if (failed || n == 0)
            return;
        if (len + n > cap) {
            // Capacity starts at 1024 and doubles until the data fits: 1000 bytes held and 100
            // more lead to 2048.
            size_t ncap = cap ? cap : 1024;
            while (ncap < len + n)
                ncap *= 2;
            // The allocator takes an unsigned size.
            if (ncap > UINT_MAX) {
                failed = true;
                return;
            }
            auto *d = static_cast<uint8_t *>(VUD_MALLOC(static_cast<unsigned>(ncap)));
            if (d == nullptr) {
                failed = true;
                return;
            }
            if (data) {
                memcpy(d, data, len);
                psWipe(data, cap);
                VUD_FREE(data);
            }
            data = d;
            cap = ncap;
        }
        memcpy(data + len, p, n);
        len += n;
    }
    void addByte(uint8_t b) { add(&b, 1); }
};

// The header is the text of a message, cut or filled with zeros to a fixed size. Reading skips it
// by that size and never compares it, so the text may differ between files.
void addHeader(OutBuf *out) {
    uint8_t header[PSWD_HEADER_SIZE] = {};
    char *text = nullptr;
    nlMessage(&text, 11342);
    if (text != nullptr) {
        memcpy(header, text, strnlen(text, PSWD_HEADER_SIZE));
        VUD_FREE(text);
    }
    out->add(header, sizeof header);
}

// A head: type, marker, version and the five lengths.
void addHead(OutBuf *out, uint8_t type, uint8_t version, const uint32_t len[5]) {
    uint8_t head[PSWD_RECORD_HEAD_SIZE];
    head[0] = type;
    head[1] = PSWD_RECORD_MARKER;
    head[2] = version;
    for (int i = 0; i < 5; i++)
        putU32(head + 3 + 4 * i, len[i]);
    out->add(head, sizeof head);
}

void logNameMessage(unsigned number, const char *name) {
    char *text = nullptr;
    nlLogMessage(&text, number, name ? name : "");
    if (text != nullptr)
        VUD_FREE(text);
}

const char *typeName(uint8_t type) {
    switch (type) {
    case PSWD_TYPE_SERVER:
        return "Server";
    case PSWD_TYPE_ENCRYPTION:
        return "Encryption";
    case PSWD_TYPE_TSA:
        return "Tsa";
    case PSWD_TYPE_NAS:
    case PSWD_TYPE_VM:
    case PSWD_TYPE_PELLBORN:
        return "Other Type";
    default:
        return "Unknown";
    }
}

// A path given by the caller wins, and an empty one counts as not given. The result can be null or
// empty, which the read, write and delete functions check for.
const char *filePathOf(pswdFileInfo *info, const char *filePath) {
    if (filePath != nullptr && *filePath != '\0')
        return filePath;
    return info ? info->path : nullptr;
}

// ---- The file between processes ---------------------------------------------

// Opens the password file for update and locks it exclusively.  The lock is
// taken on the file that the path names once locked: a file that another
// process replaced or removed meanwhile is let go and the path opened again.
// Never follows a symbolic link.  The descriptor, or -1 with errno set.
int openLocked(const char *path, bool create) {
    for (int attempt = 0; attempt < 1000; attempt++) {
        int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        if (fd < 0)
            return -1;
        int rc;
        do
            rc = flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        struct stat held, named;
        // Example: this process waits for the lock on inode 10 while another renames inode 11 over
        // the path. The lock then arrives on 10 but the path names 11, so the file is opened
        // again. Without the comparison the old contents would be rewritten and the other
        // process's record lost.
        if (rc == 0 && fstat(fd, &held) == 0 && lstat(path, &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            if (!S_ISREG(held.st_mode)) {
                close(fd);
                errno = EINVAL;
                return -1;
            }
            return fd;
        }
        // close may change errno, so the value left by flock is kept for the caller.
        int e = errno;
        close(fd);
        // Only a failed lock gives up here; a file that was replaced or removed leads to another
        // attempt, up to 1000 in all.
        if (rc != 0) {
            errno = e;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

// Replaces the file at path by data: a temporary in the same directory,
// written, flushed, given mode 0600 (and to the program's owner when the
// program is set-user-id), then renamed over the file.  0 or 165.
int replaceFile(const char *path, const OutBuf &data, const pswdFileInfo *info) {
    // The temporary stands beside the target because rename cannot cross file systems. mkostemp
    // writes the real name into this string, and the rename and the unlink below use it.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        TRACE(TR_PASSWORD, "replaceFile: no temporary beside %s, errno %d.\n", path, errno);
        return PSWD_RC_WRITE_FAILED;
    }
    bool ok = fchmod(fd, 0600) == 0;
    // Mode and owner are set on the temporary, so the file never shows under its real name with
    // other ones.
    if (ok && info != nullptr && info->setUid)
        ok = fchown(fd, info->ownerUid, info->ownerGid) == 0;
    size_t done = 0;
    while (ok && done < data.len) {
        ssize_t n = write(fd, data.data + done, data.len - done);
        // An interrupted write is tried again, and a short one goes on from done.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename; after a crash the name could otherwise point to
    // an incomplete file.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that it runs even when an earlier step failed.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok) {
        TRACE(TR_PASSWORD, "replaceFile: writing %s failed, errno %d.\n", path, errno);
        unlink(tmp.c_str());
        return PSWD_RC_WRITE_FAILED;
    }
    // The directory is flushed too, so that the rename itself lasts. "/a/b" gives "/a", "/b" gives
    // "/", and a bare name gives ".". A failure here does not count, as the new file is already in
    // place.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// What a rewrite reads of the file.
struct RewriteList {
    LinkedList_t *list = nullptr;
    bool hasSaved = false; // saved encryption-key records for this server and node exist
    FileBytes bytes;       // the file as read
    size_t tailStart = 0;  // start of the unreadable rest (bytes.len when none)
    ~RewriteList() {
        if (list)
            delete_LinkedList(list);
    }
};

// Reads the file into entries (MakePswdList) and marks the ones of type for
// server (entity) and node.  0, or -1 on a read error or without memory.
int MakePswdList(int fd, uint8_t type, const char *server, const char *node, RewriteList *rl) {
    // The list owns its entries through DelListEnt, so each early return leaves the freeing to the
    // destructor of RewriteList.
    rl->list = new_LinkedList(DelListEnt, 0);
    if (rl->list == nullptr || !readAll(fd, &rl->bytes))
        return PSWD_RC_FILE_ERROR;
    const uint8_t *buf = rl->bytes.data;
    size_t len = rl->bytes.len;
    // A file shorter than the header, such as the empty one openLocked has just created, yields
    // neither records nor an unreadable rest.
    size_t pos = len < PSWD_HEADER_SIZE ? len : PSWD_HEADER_SIZE;
    bool other = isOtherType(type);
    while (true) {
        RecordView r;
        Parsed p = parseRecord(buf, len, pos, &r);
        if (p == Parsed::end)
            break;
        auto *e = static_cast<pswdListEnt *>(VUD_CALLOC(1, sizeof(pswdListEnt)));
        if (e == nullptr)
            return PSWD_RC_FILE_ERROR;
        e->damaged = p == Parsed::damaged;
        memcpy(e->head, r.head, PSWD_RECORD_HEAD_SIZE);
        e->fieldsLen = r.total;
        e->fields = static_cast<uint8_t *>(VUD_MALLOC(r.total + 1));
        if (e->fields == nullptr) {
            DelListEnt(e);
            return PSWD_RC_FILE_ERROR;
        }
        memcpy(e->fields, r.head + PSWD_RECORD_HEAD_SIZE, r.total);
        e->fields[r.total] = 0;
        // A damaged record is never matched, so no write or delete removes it.
        if (!e->damaged && r.head[0] == type) {
            // For the other types the entity alone decides. A new user id for the same entity
            // therefore replaces the old record and does not add a second one.
            if (fieldIs(r, 1, server) && (other || fieldIs(r, 2, node)))
                e->matched = 1;
            if (!other && ((fieldIsSaved(r, 1, SAVED_HOST_KEY, server) &&
                            fieldIsSaved(r, 2, SAVED_HOST_KEY, node)) ||
                           (fieldIsSaved(r, 1, SAVED_NODE_KEY, server) &&
                            fieldIsSaved(r, 2, SAVED_NODE_KEY, node))))
                rl->hasSaved = true;
        }
        if (e->damaged)
            TRACE(TR_PASSWORD, "MakePswdList: damaged record at offset %zu kept as it is.\n", pos);
        // Adding at the bottom keeps the records in the order of the file.
        if (llInsertAtBottom(rl->list, e) == nullptr) {
            DelListEnt(e);
            return PSWD_RC_FILE_ERROR;
        }
        pos += PSWD_RECORD_HEAD_SIZE + r.total;
    }
    rl->tailStart = pos;
    if (pos < len)
        TRACE(TR_PASSWORD, "MakePswdList: %zu unreadable bytes at offset %zu kept as they are.\n",
              len - pos, pos);
    return 0;
}

// An entry's fields as a view.
RecordView viewOf(const pswdListEnt *e) {
    RecordView r;
    r.head = e->head;
    r.total = e->fieldsLen;
    const uint8_t *f = e->fields;
    for (int i = 0; i < 5; i++) {
        r.len[i] = getU32(e->head + 3 + 4 * i);
        r.field[i] = f;
        f += r.len[i];
    }
    return r;
}

// A saved copy of an encryption-key record: the names behind the marker,
// the other fields as given.
void addSavedRecord(OutBuf *out, const pswdListEnt *e, uint8_t marker, uint8_t version,
                    const uint8_t *field5) {
    // Only the two names grow, by one marker byte each. The enciphered node name is copied
    // unchanged, and psReadPswdFile later uses it to tell whether the copy was made from a record
    // under the host key. field5 must hold as many bytes as the original's last field.
    RecordView r = viewOf(e);
    uint32_t len[5] = {r.len[0], r.len[1] + 1, r.len[2] + 1, r.len[3], r.len[4]};
    addHead(out, e->head[0], version, len);
    out->add(r.field[0], r.len[0]);
    out->addByte(marker);
    out->add(r.field[1], r.len[1]);
    out->addByte(marker);
    out->add(r.field[2], r.len[2]);
    out->add(r.field[3], r.len[3]);
    out->add(field5, r.len[4]);
}

// Writes the record (the caller holds fileOp).
int psWriteRecordPswdFile(pswdFileInfo *info, uint8_t type, const uint8_t *entityKey,
                          const char *pswd, const char *nodeOrUser, const char *server,
                          const char *path) {
    bool other = isOtherType(type);
    if (info == nullptr || path == nullptr || *path == '\0')
        return PSWD_RC_FILE_ERROR;
    // The node key is made once and kept in the record, so later calls with the same info reuse it
    // whatever name they pass.
    if (!other && !info->keyReady)
        info->keyReady = psSetUpCryptoKey(info->key, nodeOrUser);
    // Other entities bring their own key; without it the write ends with 109 before the directory
    // or the file is touched.
    const uint8_t *key = other ? entityKey : info->key;
    if (key == nullptr)
        return 109;

    // The directory, with its parents when it is missing.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    struct stat st;
    // Only a missing directory is built. Any other error from stat, and a path that is not a
    // directory, are logged and end the write.
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || fioBuildPath(dir.c_str()) != 0) {
            logNameMessage(1834, dir.c_str());
            return PSWD_RC_FILE_ERROR;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        logNameMessage(1834, dir.c_str());
        return PSWD_RC_FILE_ERROR;
    }

    int fd = openLocked(path, true);
    if (fd < 0) {
        TRACE(TR_PASSWORD, "psWriteRecordPswdFile: cannot open %s, errno %d.\n", path, errno);
        logNameMessage(1834, path);
        return PSWD_RC_FILE_ERROR;
    }
    fchmod(fd, 0600);
    if (info->setUid && fchown(fd, info->ownerUid, info->ownerGid) != 0)
        TRACE(TR_PASSWORD, "psWriteRecordPswdFile: chown failed, errno %d.\n", errno);

    RewriteList rl;
    int rc = MakePswdList(fd, type, server, nodeOrUser, &rl);
    if (rc != 0) {
        close(fd);
        return rc;
    }

    OutBuf out;
    addHeader(&out);
    // No copies are made for the other types, nor when some exist already: those are unmatched
    // entries and the loop carries them over.
    bool savedDone = rl.hasSaved || other;
    uint8_t hostKey[PSWD_KEY_SIZE];
    int haveHostKey = 0;
    uint8_t converted[PSWD_FIELD_MAX];
    for (llNode_t *n = llGetNextItem(rl.list, nullptr); n != nullptr && rc == 0;
         n = llGetNextItem(rl.list, n)) {
        auto *e = static_cast<pswdListEnt *>(llGetData(rl.list, n));
        // Unmatched entries, damaged ones among them, are copied byte for byte without being
        // deciphered, so this works for records under any key.
        if (!e->matched) {
            out.add(e->head, PSWD_RECORD_HEAD_SIZE);
            out.add(e->fields, e->fieldsLen);
            continue;
        }
        // The matched record is simply not copied. Its replacement is added after the loop, so an
        // updated record moves behind the others.
        if (type != PSWD_TYPE_ENCRYPTION || savedDone)
            continue;
        // The first rewrite of an encryption-key record keeps two saved
        // copies of it: the old password as it stands (host key), and the
        // same password under the node key.
        savedDone = true;
        RecordView r = viewOf(e);
        // Reading tells the two copies apart by their marker and does not look at their version
        // byte.
        addSavedRecord(&out, e, SAVED_HOST_KEY, PSWD_VERSION_CURRENT, r.field[4]);
        if (!haveHostKey)
            haveHostKey = getCryptoKeyV1(hostKey);
        if (!haveHostKey) {
            TRACE(TR_PASSWORD, "psWriteRecordPswdFile: no host key, one saved record only.\n");
            continue;
        }
        rc = pswdCipherData(PSWD_DECIPHER, hostKey, r.field[4], r.len[4], converted);
        // The cipher keeps the length, so the text can be enciphered in place and r.len[4] holds
        // for the copy too.
        if (rc == 0)
            rc = pswdCipherData(PSWD_ENCIPHER, info->key, converted, r.len[4], converted);
        if (rc == 0)
            addSavedRecord(&out, e, SAVED_NODE_KEY, PSWD_VERSION_HOST_KEY, converted);
    }
    psWipe(hostKey, sizeof hostKey);
    psWipe(converted, sizeof converted);

    uint8_t field4[TEXT_MAX], field5[TEXT_MAX];
    uint32_t nodeLen = static_cast<uint32_t>(textLen(nodeOrUser));
    uint32_t pswdLen = static_cast<uint32_t>(textLen(pswd));
    if (rc == 0) {
        // The name is stored a second time under the key. When a later read deciphers it and gets
        // the same name, the key is the right one.
        rc = pswdCipherData(PSWD_ENCIPHER, key, reinterpret_cast<const uint8_t *>(nodeOrUser),
                            nodeLen, field4);
        if (rc != 0)
            TRACE(TR_PASSWORD, "psWriteRecordPswdFile: Failed to encrypt nodename rc = %d\n", rc);
    }
    if (rc == 0)
        rc = pswdCipherData(PSWD_ENCIPHER, key, reinterpret_cast<const uint8_t *>(pswd), pswdLen,
                            field5);
    if (rc == 0) {
        uint32_t serverLen = static_cast<uint32_t>(textLen(server));
        // Server "ABC", node "N1" and a password of 8 characters give the lengths 4, 3, 2, 2 and
        // 8, so 19 bytes follow the head. They must agree with the five add calls below, or the
        // reader loses its place in the file.
        uint32_t len[5] = {4, serverLen, nodeLen, nodeLen, pswdLen};
        addHead(&out, type, PSWD_VERSION_CURRENT, len);
        out.add(OWNER_TEXT, 4);
        out.add(server, serverLen);
        out.add(nodeOrUser, nodeLen);
        out.add(field4, nodeLen);
        out.add(field5, pswdLen);
        // Bytes that could not be read as records stay at the end.
        out.add(rl.bytes.data + rl.tailStart, rl.bytes.len - rl.tailStart);
        // After a failed allocation the buffer is incomplete, so it is not written and the old
        // file stays.
        rc = out.failed ? PSWD_RC_NO_MEMORY : replaceFile(path, out, info);
    }
    psWipe(field4, sizeof field4);
    psWipe(field5, sizeof field5);
    // The lock sits on the file that was just replaced. A process waiting for it now finds another
    // inode under the path and opens that one.
    close(fd);
    TRACE(TR_PASSWORD, "psWriteRecordPswdFile: %s record for %s: rc %d.\n", typeName(type),
          server ? server : "", rc);
    return rc;
}

int psWritePswdFile(pswdFileInfo *info, uint8_t type, const uint8_t *entityKey, const char *pswd,
                    const char *nodeOrUser, const char *server, const char *path) {
    // Holds the mutex over the whole read, rebuild and rename, so two threads cannot both start
    // from the same old contents.
    psMutexLock(&fileOp, 1);
    int rc = psWriteRecordPswdFile(info, type, entityKey, pswd, nodeOrUser, server, path);
    psMutexUnlock(&fileOp);
    return rc;
}

// Copies length bytes of text into a terminated output of size bytes.
void putText(char *out, unsigned size, const uint8_t *text, uint32_t length) {
    // One byte is kept for the terminator: with size 8, a length of 7 copies 7 bytes and a length
    // of 8 also copies 7.
    uint32_t n = length < size ? length : size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

// Finds the record, deciphers its password into out and checks the key against the enciphered
// name. For the other types nodeOrUser is an output that receives the user id; for the rest it is
// part of the lookup. With an encryption key out is a row of slots, the current password first and
// then the saved copies that hold a key.
int psReadPswdFile(pswdFileInfo *info, uint8_t type, char *out, const uint8_t *entityKey,
                   char *nodeOrUser, const char *server, const char *path, int convert) {
    if (info == nullptr)
        return PSWD_RC_NOT_FOUND;
    bool other = isOtherType(type);
    unsigned outSize = type == PSWD_TYPE_ENCRYPTION ? PSWD_KEY_SLOTS_SIZE : PSWD_BUFFER_SIZE;
    if (out == nullptr || path == nullptr || *path == '\0')
        return PSWD_RC_NOT_FOUND;
    psMutexLock(&fileOp, 1);
    // Slots that are not filled below stay empty strings.
    if (type == PSWD_TYPE_ENCRYPTION)
        memset(out, 0, outSize);
    if (!other && !info->keyReady)
        info->keyReady = psSetUpCryptoKey(info->key, nodeOrUser);

    FileBytes bytes;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    bool readable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readAll(fd, &bytes);
    if (fd >= 0)
        close(fd);
    // A file that is missing, not regular or unreadable gives the same answer as a missing record.
    if (!readable) {
        TRACE(TR_PASSWORD, "psReadPswdFile: cannot read %s.\n", path);
        out[0] = '\0';
        psMutexUnlock(&fileOp);
        return PSWD_RC_NOT_FOUND;
    }

    // The views point into bytes, which lives until the function returns.
    RecordView match{}, savedV1{}, savedV3{};
    bool found = false, haveV1 = false, haveV3 = false;
    size_t pos = bytes.len < PSWD_HEADER_SIZE ? bytes.len : PSWD_HEADER_SIZE;
    while (true) {
        RecordView r;
        Parsed p = parseRecord(bytes.data, bytes.len, pos, &r);
        if (p == Parsed::end)
            break;
        pos += PSWD_RECORD_HEAD_SIZE + r.total;
        if (p == Parsed::damaged) {
            TRACE(TR_PASSWORD, "psReadPswdFile: damaged record skipped.\n");
            continue;
        }
        if (r.head[0] != type)
            continue;
        if (fieldIs(r, 1, server) && (other || fieldIs(r, 2, nodeOrUser))) {
            match = r;
            found = true;
            // One match is enough for other records. For an encryption key the search goes on to
            // the end, as its saved copies may stand on either side of it; a later plain match
            // replaces an earlier one.
            if (type != PSWD_TYPE_ENCRYPTION)
                break;
        } else if (type == PSWD_TYPE_ENCRYPTION) {
            if (fieldIsSaved(r, 1, SAVED_HOST_KEY, server) &&
                fieldIsSaved(r, 2, SAVED_HOST_KEY, nodeOrUser)) {
                savedV1 = r;
                haveV1 = true;
            } else if (fieldIsSaved(r, 1, SAVED_NODE_KEY, server) &&
                       fieldIsSaved(r, 2, SAVED_NODE_KEY, nodeOrUser)) {
                savedV3 = r;
                haveV3 = true;
            }
        }
    }
    // Saved copies alone do not count: without a current record the answer is not found.
    if (!found) {
        TRACE(TR_PASSWORD, "No record found.\n");
        out[0] = '\0';
        psMutexUnlock(&fileOp);
        return PSWD_RC_NOT_FOUND;
    }
    TRACE(TR_PASSWORD, "psReadPswdFile: %s record of user id %.*s, version %d.\n", typeName(type),
          static_cast<int>(match.len[0]), reinterpret_cast<const char *>(match.field[0]),
          match.head[2]);

    char userId[PSWD_BUFFER_SIZE] = {};
    if (other) {
        // The user id is kept apart from the caller's buffer because the key check needs it even
        // when nodeOrUser is null. That buffer needs PSWD_BUFFER_SIZE bytes, since strcpy does not
        // check.
        putText(userId, sizeof userId, match.field[2], match.len[2]);
        if (nodeOrUser != nullptr)
            strcpy(nodeOrUser, userId);
    }
    const uint8_t *key = other ? entityKey : info->key;
    uint8_t pswd[PSWD_FIELD_MAX + 1] = {};
    uint8_t check[PSWD_FIELD_MAX + 1] = {};
    uint8_t hostKey[PSWD_KEY_SIZE] = {};
    int rc = 0;
    uint8_t version = match.head[2];
    if (key == nullptr) {
        rc = PSWD_RC_NOT_FOUND;
        out[0] = '\0';
    } else if (version == PSWD_VERSION_HOST_KEY) {
        // An encryption key under the host key is converted only when the caller asks for it
        // through convert; the other types are converted without asking.
        if (type == PSWD_TYPE_ENCRYPTION && !convert) {
            TRACE(TR_PASSWORD, "Encryption key password - ignoring it (will prompt the user).\n");
            out[0] = '\0';
            rc = PSWD_RC_NOT_FOUND;
        } else if (!getCryptoKeyV1(hostKey)) {
            out[0] = '\0';
            rc = PSWD_RC_NOT_FOUND;
        } else {
            rc = pswdCipherData(PSWD_DECIPHER, hostKey, match.field[4], match.len[4], pswd);
            if (rc == 0) {
                // The stored record has the current version and key, so the next read takes the
                // branch below and no longer needs the host key.
                putText(out, type == PSWD_TYPE_ENCRYPTION ? PSWD_KEY_SLOT_SIZE : PSWD_BUFFER_SIZE,
                        pswd, match.len[4]);
                // Stored again at once under the record key of now.
                rc = psWriteRecordPswdFile(info, type, entityKey, out, other ? userId : nodeOrUser,
                                           server, path);
                if (rc == 0 && type == PSWD_TYPE_ENCRYPTION)
                    nlprintf(2218, nodeOrUser ? nodeOrUser : "", server ? server : "");
            } else {
                out[0] = '\0';
            }
        }
    } else if (version == PSWD_VERSION_CURRENT) {
        rc = pswdCipherData(PSWD_DECIPHER, key, match.field[4], match.len[4], pswd);
        if (rc == 0)
            rc = pswdCipherData(PSWD_DECIPHER, key, match.field[3], match.len[3], check);
        // The caller of an other type does not know the user id beforehand, so the deciphered name
        // is compared with the plain one in the same record.
        const char *expect = other ? userId : nodeOrUser;
        if (rc == 0 && !(match.len[3] == textLen(expect) &&
                         memcmp(check, expect ? expect : "", match.len[3]) == 0)) {
            // A wrong key gives noise in place of the name. The mismatch is logged and set in
            // GlobalRC, but the return code is that of a missing record, so out stays empty and a
            // caller can go on to prompt.
            char *text = nullptr;
            nlLogMessage(&text, PSWD_MSG_WRONG_KEY, server ? server : "");
            if (text != nullptr)
                VUD_FREE(text);
            GlobalRC::Instance()->set(PSWD_MSG_WRONG_KEY);
            rc = PSWD_RC_NOT_FOUND;
        }
        if (rc != 0) {
            out[0] = '\0';
        } else if (type != PSWD_TYPE_ENCRYPTION) {
            putText(out, PSWD_BUFFER_SIZE, pswd, match.len[4]);
        } else {
            putText(out, PSWD_KEY_SLOT_SIZE, pswd, match.len[4]);
            // A saved copy keeps the node-name check of the record it was
            // made from.  Only a copy of a host-key record holds a key: one
            // made from a record under the node key deciphers to noise and
            // fills no slot.
            const bool haveHost = (haveV3 || haveV1) && getCryptoKeyV1(hostKey);
            auto savedIsKey = [&](const RecordView &saved) {
                if (!haveHost)
                    return false;
                // In a copy of a host-key record the host key gives back the node name. This
                // overwrites check, which the comparison above no longer needs.
                int crc = pswdCipherData(PSWD_DECIPHER, hostKey, saved.field[3], saved.len[3],
                                         check);
                bool ok = crc == 0 && saved.len[3] == textLen(nodeOrUser) &&
                          memcmp(check, nodeOrUser ? nodeOrUser : "", saved.len[3]) == 0;
                if (!ok)
                    TRACE(TR_PASSWORD, "psReadPswdFile: saved copy %d holds no key, skipped.\n",
                          saved.field[1][0]);
                return ok;
            };
            // Slots fill without a gap: with both copies the one under the node key takes slot 1
            // and the one under the host key slot 2; with the latter alone it takes slot 1.
            unsigned slot = 1;
            if (haveV3 && savedIsKey(savedV3)) {
                rc = pswdCipherData(PSWD_DECIPHER, info->key, savedV3.field[4], savedV3.len[4],
                                    pswd);
                // A failed decipherment passes length 0, which leaves an empty string in the slot
                // and not half a key.
                putText(out + PSWD_KEY_SLOT_SIZE * slot++, PSWD_KEY_SLOT_SIZE, pswd,
                        rc == 0 ? savedV3.len[4] : 0);
            }
            if (haveV1 && savedIsKey(savedV1)) {
                rc = pswdCipherData(PSWD_DECIPHER, hostKey, savedV1.field[4], savedV1.len[4],
                                    pswd);
                putText(out + PSWD_KEY_SLOT_SIZE * slot, PSWD_KEY_SLOT_SIZE, pswd,
                        rc == 0 ? savedV1.len[4] : 0);
            }
        }
    } else {
        TRACE(TR_PASSWORD, "Unsupported record version: %d\n", version);
        out[0] = '\0';
        rc = PSWD_RC_NOT_FOUND;
    }
    psWipe(pswd, sizeof pswd);
    psWipe(check, sizeof check);
    psWipe(hostKey, sizeof hostKey);
    psMutexUnlock(&fileOp);
    return rc;
}

int psDeletePasswordRecord(pswdFileInfo *info, uint8_t type, const char *node, const char *server,
                           const char *path) {
    if (path == nullptr || *path == '\0')
        return 0;
    psMutexLock(&fileOp, 1);
    int rc = 0;
    int fd = openLocked(path, false);
    if (fd < 0) {
        // The file is opened without being created, and a missing one is a success: there is
        // nothing to delete.
        if (errno != ENOENT) {
            TRACE(TR_PASSWORD, "psDeletePasswordRecord: cannot open %s, errno %d.\n", path, errno);
            rc = PSWD_RC_FILE_ERROR;
        }
        psMutexUnlock(&fileOp);
        return rc;
    }
    RewriteList rl;
    rc = MakePswdList(fd, type, server, node, &rl);
    if (rc == 0) {
        // Matched entries still count in the list. Deleting the last record therefore leaves a
        // file with only its header, and a later delete finds that empty and removes it.
        if (llIsEmpty(rl.list) && rl.tailStart >= rl.bytes.len) {
            if (unlink(path) != 0)
                rc = PSWD_RC_FILE_ERROR;
        } else {
            OutBuf out;
            addHeader(&out);
            for (llNode_t *n = llGetNextItem(rl.list, nullptr); n != nullptr;
                 n = llGetNextItem(rl.list, n)) {
                auto *e = static_cast<pswdListEnt *>(llGetData(rl.list, n));
                // Saved copies of an encryption key carry marked names and are not matched, so
                // they outlive the deletion of the record itself.
                if (!e->matched) {
                    out.add(e->head, PSWD_RECORD_HEAD_SIZE);
                    out.add(e->fields, e->fieldsLen);
                }
            }
            out.add(rl.bytes.data + rl.tailStart, rl.bytes.len - rl.tailStart);
            rc = out.failed ? PSWD_RC_NO_MEMORY : replaceFile(path, out, info);
        }
    }
    close(fd);
    psMutexUnlock(&fileOp);
    TRACE(TR_PASSWORD, "psDeletePasswordRecord: %s record for %s: rc %d.\n", typeName(type),
          server ? server : "", rc);
    return rc;
}

} // namespace

// Types whose record is found by the entity alone, holds a user id in place of the node, and is
// enciphered under a key from the caller.
bool isOtherType(uint8_t type) {
    return type == PSWD_TYPE_NAS || type == PSWD_TYPE_VM || type == PSWD_TYPE_PELLBORN;
}

char *psSetPswdFileOption(const char *dir, const char *, char *out) {
    if (out == nullptr)
        return nullptr;
    std::string path = (dir != nullptr && *dir != '\0') ? dir : PSWD_DEFAULT_DIR;
    // "/a/b" and "/a/b/" lead to the same file.
    if (path.back() != '/')
        path += '/';
    path += PSWD_FILE_NAME;
    // A path that does not fit with its terminator becomes empty and is not cut. Reads then report
    // not found and writes a file error, so no wrong file is touched.
    if (path.size() >= PSWD_PATH_SIZE)
        out[0] = '\0';
    else
        memcpy(out, path.c_str(), path.size() + 1);
    return out;
}

int psCreateCryptoKey(uint8_t key[PSWD_KEY_SIZE], const char *name) {
    const char *n = name ? name : "";
    uint32_t h = 1;
    // h runs on from the first half into the second, so the halves differ. For "AB" it goes 1, 65,
    // 4290 and then 278850, 18404100. The product wraps at 32 bits before the modulus is taken; a
    // wider type would give other keys for longer names.
    for (int half = 0; half < 2; half++) {
        for (const char *p = n; *p; p++)
            h = static_cast<uint32_t>(h * static_cast<unsigned char>(*p)) % KEY_MODULUS;
        // Blanks fill the number to eight places: 4290 has four in front, so both salt characters
        // become 'U', while 18404100 gives the salt "18".
        char text[16];
        snprintf(text, sizeof text, "%8u", h);
        char salt[3] = {saltChar(text[0]), saltChar(text[1]), '\0'};
        char result[128];
        // crypt puts the salt in its first two characters, so the key half starts behind them.
        // When crypt gives no usable result, the eight digits themselves are taken; a key is made
        // in either case.
        if (psCrypt(text, salt, result, sizeof result) && strlen(result) >= 10)
            memcpy(key + 8 * half, result + 2, 8);
        else
            memcpy(key + 8 * half, text, 8);
        psWipe(text, sizeof text);
        psWipe(result, sizeof result);
    }
    return 1;
}

// The name is cut to the buffer size before hashing, so the characters past that limit have no
// part in the key.
int psSetUpCryptoKey(uint8_t key[PSWD_KEY_SIZE], const char *name) {
    char copy[PSWD_BUFFER_SIZE];
    snprintf(copy, sizeof copy, "%s", name ? name : "");
    int rc = psCreateCryptoKey(key, copy);
    psWipe(copy, sizeof copy);
    return rc;
}

// Makes the key from the machine's name and not the node's. In a cluster the cluster name is used,
// which gives its members the same key. A record under this key can no longer be read once that
// name changes.
int getCryptoKeyV1(uint8_t key[PSWD_KEY_SIZE]) {
    if (fsubIsClusterEnabled()) {
        const char *cluster = fsubGetClusterName();
        return psSetUpCryptoKey(key, cluster ? cluster : "");
    }
    char host[65] = {};
    // A long host name may come back without a terminator, so the last byte is set below.
    if (gethostname(host, 64) != 0)
        return 0;
    host[64] = '\0';
    return psSetUpCryptoKey(key, host);
}

// An encryption key goes to keyPswdOut, the other types to pswdOut. PSWD_TYPE_TSA passes a null
// record on purpose of the lookup below, which answers that with not found. An unknown type
// returns 0 and leaves the outputs untouched.
int dsGetPassword(pswdFileInfo *info, uint8_t type, char *keyPswdOut, const uint8_t *entityKey,
                  char *pswdOut, char *nodeOrUserId, const char *serverOrEntity, const char *,
                  const char *, const char *, const char *filePath, int convert) {
    const char *path = filePathOf(info, filePath);
    switch (type) {
    case PSWD_TYPE_SERVER:
        return psReadPswdFile(info, type, pswdOut, nullptr, nodeOrUserId, serverOrEntity, path,
                              convert);
    case PSWD_TYPE_ENCRYPTION:
        return psReadPswdFile(info, type, keyPswdOut, nullptr, nodeOrUserId, serverOrEntity, path,
                              convert);
    case PSWD_TYPE_TSA:
        return psReadPswdFile(nullptr, type, nullptr, nullptr, nodeOrUserId, serverOrEntity, path,
                              convert);
    case PSWD_TYPE_NAS:
    case PSWD_TYPE_VM:
    case PSWD_TYPE_PELLBORN:
        return psReadPswdFile(info, type, pswdOut, entityKey, nodeOrUserId, serverOrEntity, path,
                              convert);
    default:
        return 0;
    }
}

int dsSetPassword(pswdFileInfo *info, uint8_t type, const char *keyPswd, const uint8_t *entityKey,
                  const char *pswd, const char *nodeOrUserId, const char *serverOrEntity,
                  const char *, const char *, const char *, const char *filePath) {
    if (type == PSWD_TYPE_TSA)
        return PSWD_RC_FILE_ERROR;
    if (type > PSWD_TYPE_PELLBORN)
        return 0;
    if (info == nullptr)
        return PSWD_RC_FILE_ERROR;
    const char *stored;
    // A server record takes keyPswd when pswd is null or empty; an encryption record takes only
    // keyPswd, and the other types only pswd. A null choice is stored as an empty password.
    if (type == PSWD_TYPE_ENCRYPTION)
        stored = keyPswd;
    else if (type == PSWD_TYPE_SERVER)
        stored = (pswd != nullptr && *pswd != '\0') ? pswd : keyPswd;
    else
        stored = pswd;
    return psWritePswdFile(info, type, entityKey, stored ? stored : "", nodeOrUserId,
                           serverOrEntity, filePathOf(info, filePath));
}

int dsDeletePasswordRecord(pswdFileInfo *info, uint8_t type, const char *, const char *nodeName,
                           const char *serverOrEntity, const char *, const char *, const char *,
                           const char *filePath) {
    // No key is needed: records are matched by their plain names, and nothing is deciphered. A
    // null info is accepted as long as a path is given.
    return psDeletePasswordRecord(info, type, nodeName, serverOrEntity, filePathOf(info, filePath));
}
