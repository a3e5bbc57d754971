// Object enumeration.
#include "fileio/obj_enum.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio/back_operand.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/file_primitives.h"
#include "restore/incl_excl.h"

// Hands out the paths of an object's file list one per call, keeping its place in a scan handle
// between calls. A scan runs from objEnumScanBegin through repeated objEnumGetNextObj calls with
// the same object until 121 comes back, then objEnumScanEnd. Literal names are returned directly;
// patterns and recursive entries are first expanded into a list that the handle owns and later
// calls drain. In snapshot mode the volume part of a path is exchanged for its snapshot volume on
// the way out, and exchanged back before exclude patterns are tested. A separate routine makes the
// same exchange throughout a file of path names.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The normal end of a scan, not a failure. The index does not move past the end, so a further call
// with the same list returns it again.
constexpr int RC_END = 121;
constexpr const char kNoVolList[] = "request for alt. volume scan but no volume list passeed.";

// Message 5250 to the error log and the trace.
void reportError(const char *function, const std::string &text, int rc, unsigned line) {
    // The message text is allocated by nlMessage and freed here. If no message could be built, the
    // trace still gets the function, text and code.
    char *message = nullptr;
    nlMessage(&message, 5250, function, text.c_str(), rc, trSrcFile, line);
    if (message != nullptr) {
        LogMsg(message);
        TRACE(TR_OBJENUM, "%s", message);
        VUD_FREE(message);
    } else {
        TRACE(TR_OBJENUM, "%s: %s rc %d\n", function, text.c_str(), rc);
    }
}

// Building a std::string from a null pointer is undefined, so list fields that may be null pass
// through here.
std::string orEmpty(const char *s) {
    return s != nullptr ? s : "";
}

bool isDelimiter(char c) {
    return c == '/' || c == '\\';
}

// The volume begins name at a delimiter.
bool volumeBegins(const char *volume, const char *name) {
    // The comparison ignores case. "/home" begins "/home" and "/home/a" but not "/homes", because
    // a delimiter or the end must follow. A volume that itself ends in a delimiter, such as "/",
    // needs none after it. An empty volume begins nothing.
    size_t n = strlen(volume);
    if (n == 0 || StrniCmp(volume, name, n) != 0)
        return false;
    return name[n] == '\0' || isDelimiter(name[n]) || isDelimiter(volume[n - 1]);
}

// The size counts the terminator, so the longest text that fits has size - 1 characters. Text that
// does not fit is refused whole, never cut, and out stays as it was.
bool copyBounded(char *out, unsigned size, const std::string &text) {
    if (text.size() >= size)
        return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// The text variant passes false for questionToo, so there a name whose only special character is
// '?' counts as literal.
bool hasPattern(const char *name, bool questionToo) {
    return name != nullptr && (strchr(name, '*') != nullptr || (questionToo && strchr(name, '?')));
}

// The path as text of an expansion-list item.
const char *expandedPath(LinkedList_t *list, uint32_t index) {
    // The pointer leads into the list's own item, so it must not be used after dropExpansion has
    // deleted the list.
    llNode_t *node = llGetItemAt(list, index);
    return node != nullptr ? static_cast<const char *>(llGetData(list, node)) : nullptr;
}

// The entry being expanded stays current until its list is used up; this is where objIndex finally
// moves past it. A null list is accepted, which the empty-result case in walk needs.
void dropExpansion(objEnumScanHandle_t *h) {
    if (h->expandList != nullptr)
        delete_LinkedList(h->expandList);
    h->expandList = nullptr;
    h->bExpanding = 0;
    h->expandIndex = 0;
    ++h->objIndex;
}

// The base directory of an entry in the snapshot mode: mapped to its
// snapshot volume.  0, or the code (reported).
int mapToSnapshot(objEnumScanHandle_t *h, objEnum_t *obj, std::string &base, char *volOut,
                  bool textVariant, bool *baseIsRoot) {
    const char *fn = "objEnumGetNextObj";
    if (h->volList == nullptr) {
        reportError(fn, kNoVolList, 109, __LINE__);
        return 109;
    }
    char vol[OBJENUM_VOL_SIZE], snap[OBJENUM_VOL_SIZE], rest[OBJENUM_PATH_SIZE];
    // Here the whole base is matched against the volume list. With volume "/home" and snapshot
    // "/snap1", base "/home/a/b" leaves the rest "/a/b" and becomes "/snap1/a/b". baseIsRoot keeps
    // the caller's value on this path.
    if (obj->bDirectVolMatch) {
        int rc = GetBestVolumeMatch(base.c_str(), h->volList, vol, snap, rest);
        if (rc != 0) {
            reportError(fn, "GetBestVolumeMatch() for file '" + base + "' failed.", rc, __LINE__);
            return rc;
        }
        base = std::string(snap) + rest;
        // The result can be ignored: vol already fits a buffer of this size.
        if (volOut != nullptr)
            copyBounded(volOut, OBJENUM_VOL_SIZE, vol);
        return 0;
    }
    int rc = 0;
    // Otherwise the file space is parsed out of the base and only that name is looked up. From
    // here on each return must first delete spec.
    fileSpec_t *spec = parseBackOperand(base.c_str(), &rc, 1);
    if (spec == nullptr) {
        reportError(fn, "Cannot allocate memory for filespec", 102, __LINE__);
        return 102;
    }
    const std::string fs = orEmpty(spec->fs);
    // The text variant wants an item whose name equals the file space, while the other takes the
    // longest volume that begins it. SearchOnVolume may also replace the item's volName with the
    // spelling in fs, so vol is copied after the search.
    if (textVariant) {
        llNode_t *node = llFindItem(h->volList, const_cast<char *>(fs.c_str()), [](void *d, void *k) {
            return static_cast<dsCompare_t>(
                SearchOnVolume(static_cast<objEnumVolItem_t *>(d), static_cast<char *>(k)));
        });
        objEnumVolItem_t *item =
            node != nullptr ? static_cast<objEnumVolItem_t *>(llGetData(h->volList, node)) : nullptr;
        if (item == nullptr) {
            reportError(fn, "Unable to find volume '" + fs + "' for file '" + base +
                                "' in snap volume list", 109, __LINE__);
            fmDeleteFileSpec(spec);
            return 109;
        }
        snprintf(vol, sizeof vol, "%s", orEmpty(item->volName).c_str());
        snprintf(snap, sizeof snap, "%s", orEmpty(item->snapVolName).c_str());
        // The whole file space name matched, so nothing of it is left over.
        rest[0] = '\0';
    } else if (GetBestVolumeMatch(fs.c_str(), h->volList, vol, snap, rest) != 0) {
        reportError(fn, "Unable to find volume '" + fs + "' for file '" + base +
                            "' in snap volume list", 109, __LINE__);
        fmDeleteFileSpec(spec);
        return 109;
    }
    // The file space is read through its snapshot volume.
    fmSetVolNameAlias(spec, snap);
    fmSetSpecUseVolAlias(spec, 1);
    // Whatever follows the file space is kept. With fs "/home", snapshot "/snap1" and an empty
    // rest, "/home/a" becomes "/snap1/a". This relies on fs being the beginning of base; substr
    // throws if fs is longer.
    base = std::string(snap) + rest + base.substr(fs.size());
    // Tells walk that the base is the top of a volume, so that it does not hand out that directory
    // as an object of its own.
    if (baseIsRoot != nullptr)
        *baseIsRoot = spec->bFnIsRoot != 0 || base == snap;
    if (volOut != nullptr)
        copyBounded(volOut, OBJENUM_VOL_SIZE, vol);
    fmDeleteFileSpec(spec);
    return 0;
}

// Tests path for exclusion: 0 kept, 1 excluded, or an error (reported).
int excludedOrError(const char *path, objEnum_t *obj, LinkedList_t *volList) {
    // Errors come back negated so that one int can carry kept, excluded and failed. This depends
    // on ExcludeFile's codes being positive; walk turns the sign back.
    int excluded = 0;
    int rc = ExcludeFile(path, obj, volList, &excluded);
    if (rc != 0) {
        reportError("objEnumGetNextObj",
                    std::string("ExcludeFile() failed for path '") + path + "'", rc, __LINE__);
        return -rc;
    }
    if (excluded)
        TRACE(TR_OBJENUM, "%s(): Skipping excluded file '%s'\n", "objEnumGetNextObj", path);
    return excluded;
}

// Serves both public overloads. The text variant applies no exclusion, reports the alternate
// location instead of reading from it, and does not return a base directory itself. Each pass of
// the loop either continues a pending expansion or opens the entry at objIndex. typeOut and volOut
// are written only when an entry is opened, so calls that drain an expansion leave them untouched.
int walk(objEnumScanHandle_t *h, objEnum_t *obj, char *pathOut, char *volOut, uint8_t *typeOut,
         char *altOut, bool textVariant) {
    const char *fn = "objEnumGetNextObj";
    if (h == nullptr || obj == nullptr || pathOut == nullptr)
        return 109;
    for (;;) {
        if (h->bExpanding) {
            llNode_t *entryNode = llGetItemAt(obj->fileList, h->objIndex);
            objEnumFile_t *entry = entryNode != nullptr
                                       ? static_cast<objEnumFile_t *>(llGetData(obj->fileList, entryNode))
                                       : nullptr;
            // The index advances before the item is checked, so an item that is null, too long or
            // excluded is passed over and not met again.
            while (h->expandIndex < llGetNumItems(h->expandList)) {
                const char *p = expandedPath(h->expandList, h->expandIndex++);
                if (p == nullptr || !copyBounded(pathOut, OBJENUM_PATH_SIZE, p))
                    continue;
                if (textVariant) {
                    if (altOut != nullptr) {
                        std::string alt = entry != nullptr ? orEmpty(entry->altLocation) : "";
                        if (!alt.empty()) {
                            // The last component of the alternate location gives way to the found
                            // path without its first character: "/alt/dir/x" and "/file" give
                            // "/alt/dir/file". The test for an empty p keeps p + 1 from pointing
                            // past the terminator.
                            size_t slash = alt.rfind('/');
                            alt = alt.substr(0, slash == std::string::npos ? 0 : slash + 1) +
                                  (p[0] != '\0' ? p + 1 : p);
                        }
                        copyBounded(altOut, OBJENUM_PATH_SIZE, alt);
                    }
                    return 0;
                }
                int ex = excludedOrError(pathOut, obj, h->volList);
                if (ex < 0)
                    return -ex;
                if (ex == 0) {
                    TRACE(TR_OBJENUM, "%s(): returning file '%s'\n", fn, pathOut);
                    return 0;
                }
            }
            // The list is used up, so the same call goes on to the next entry.
            dropExpansion(h);
        }

        llNode_t *node = obj->fileList != nullptr ? llGetItemAt(obj->fileList, h->objIndex) : nullptr;
        if (node == nullptr)
            return RC_END;
        objEnumFile_t *entry = static_cast<objEnumFile_t *>(llGetData(obj->fileList, node));
        if (typeOut != nullptr)
            *typeOut = entry->objType;
        const std::string alt = orEmpty(entry->altLocation);
        std::string base = orEmpty(entry->path);
        if (!textVariant && !alt.empty()) {
            TRACE(TR_OBJENUM, "%s(): Use alternate location '%s'\n", fn, alt.c_str());
            base = alt;
        }
        if (textVariant && altOut != nullptr)
            copyBounded(altOut, OBJENUM_PATH_SIZE, alt);
        bool baseIsRoot = false;
        if (obj->bAltVolume) {
            // A failure returns before objIndex has moved, so another call would start on the same
            // entry again.
            int rc = mapToSnapshot(h, obj, base, volOut, textVariant, &baseIsRoot);
            if (rc != 0)
                return rc;
        }
        const std::string name = orEmpty(entry->fileName);
        const bool pattern = hasPattern(entry->fileName, !textVariant);
        const std::string full = base + "/" + name;
        if (!pattern && !entry->bRecursive) {
            // The index moves before any of the returns below, so an entry that is excluded or too
            // long does not hold up the scan. The literal path is handed out without a look at the
            // file system.
            ++h->objIndex;
            if (!copyBounded(pathOut, OBJENUM_PATH_SIZE, full)) {
                reportError(fn, "path too long: '" + full + "'", 109, __LINE__);
                return 109;
            }
            if (textVariant)
                return 0;
            int ex = excludedOrError(pathOut, obj, h->volList);
            if (ex < 0)
                return -ex;
            if (ex == 1)
                continue;
            TRACE(TR_OBJENUM, "%s(): returning file '%s'\n", fn, pathOut);
            return 0;
        }

        LinkedList_t *list = nullptr;
        int rc = psFileEnumEntries(base.c_str(), name.c_str(), entry->bRecursive, &list,
                                   obj->bIncludeDirs ? 3 : 1);
        // Code 110 in the path variant goes back to the caller without a message; other failures
        // are reported. The entry stays current in either case.
        if (rc != 0) {
            if (textVariant || rc != 110) {
                char text[OBJENUM_PATH_SIZE * 2 + 128];
                snprintf(text, sizeof text, "%s failed for path '%s' file '%s' recursive '%s'",
                         textVariant ? "dsFileEnumEntries()" : "psFileEnumEntries()", base.c_str(),
                         name.c_str(), entry->bRecursive ? "YES" : "NO");
                reportError(fn, text, rc, __LINE__);
            }
            if (list != nullptr)
                delete_LinkedList(list);
            return rc;
        }
        // The handle owns the list from here. It is deleted by dropExpansion, or by objEnumScanEnd
        // if the scan stops early.
        h->expandList = list;
        h->expandIndex = 0;
        h->bExpanding = 1;
        // The expansion state is set before this test so that dropExpansion can undo all of it and
        // step to the next entry.
        if (list == nullptr || llGetNumItems(list) == 0) {
            // Nothing found: on with the next entry.
            TRACE(TR_OBJENUM, "%s(): No files found for '%s', getting next object\n", fn,
                  full.c_str());
            dropExpansion(h);
            continue;
        }
        if (!textVariant && obj->bIncludeDirs && !baseIsRoot) {
            // The directory itself first; its entries on the next calls.
            if (!copyBounded(pathOut, OBJENUM_PATH_SIZE, base))
                return 109;
            // An excluded directory does not take its contents with it: with 1 the loop goes on to
            // the expansion list, where each path is tested by itself.
            int ex = excludedOrError(pathOut, obj, h->volList);
            if (ex < 0)
                return -ex;
            if (ex == 0)
                return 0;
        }
        // The expansion list is handed out from the top of the loop.
    }
}

} // namespace

// The zeroed handle is the starting state: first entry, no expansion pending. volList is borrowed,
// so it must outlive the scan and stays the caller's to delete.
int objEnumScanBegin(objEnumScanHandle_t **handle, LinkedList_t *volList) {
    if (handle == nullptr)
        return 109;
    auto *h = static_cast<objEnumScanHandle_t *>(VUD_CALLOC(1, sizeof(objEnumScanHandle_t)));
    if (h == nullptr)
        return 102;
    h->volList = volList;
    TRACE(TR_OBJENUM, "%s(): being object enumeration scan.\n", "objEnumScanBegin");
    *handle = h;
    return 0;
}

// May be called in the middle of an expansion; the undelivered paths are dropped with their list.
void objEnumScanEnd(objEnumScanHandle_t *handle) {
    if (handle == nullptr)
        return;
    if (handle->expandList != nullptr)
        delete_LinkedList(handle->expandList);
    VUD_FREE(handle);
}

// The overloads differ just in the type of the last argument, so a bare nullptr there is ambiguous
// and needs a cast.
int objEnumGetNextObj(objEnumScanHandle_t *handle, objEnum_t *object, char *pathOut, char *volOut,
                      uint8_t *typeOut) {
    return walk(handle, object, pathOut, volOut, typeOut, nullptr, false);
}

// typeOut is passed as null, so this form gives the caller no object type.
int objEnumGetNextObj(objEnumScanHandle_t *handle, objEnum_t *object, char *pathOut, char *volOut,
                      char *altOut) {
    return walk(handle, object, pathOut, volOut, nullptr, altOut, true);
}

// The entry owns its four strings; each may be null but must come from the allocator that VUD_FREE
// belongs to.
int objEnumDeleteFileEntry(objEnumFile_t *entry) {
    if (entry == nullptr)
        return 0;
    for (char *s : {entry->path, entry->fileName, entry->altLocation, entry->extra})
        if (s != nullptr)
            VUD_FREE(s);
    VUD_FREE(entry);
    return 0;
}

// Has the void * signature that a generic item callback needs, and drops the result, which is 0 in
// each case.
void objEnumFileDestructor(void *entry) {
    objEnumDeleteFileEntry(static_cast<objEnumFile_t *>(entry));
}

// Both lists go with the object, so neither may be shared with another object or used afterwards.
int objEnumDeleteEnumEntry(objEnum_t *object) {
    if (object == nullptr)
        return 0;
    if (object->fileList != nullptr)
        delete_LinkedList(object->fileList);
    if (object->excludeList != nullptr)
        delete_LinkedList(object->excludeList);
    VUD_FREE(object);
    return 0;
}

// Finds the longest listed volume that begins name. Given "/" and "/home", the name "/home/a"
// yields volume "/home" and rest "/a". A miss is traced but not reported; that is left to the
// callers.
int GetBestVolumeMatch(const char *name, LinkedList_t *list, char *volOut, char *snapOut,
                       char *restOut) {
    const char *fn = "GetBestVolumeMatch";
    if (name == nullptr || list == nullptr || volOut == nullptr || snapOut == nullptr ||
        restOut == nullptr) {
        reportError(fn, "Invalid parameter passed", 109, __LINE__);
        return 109;
    }
    objEnumVolItem_t *best = nullptr;
    size_t bestLength = 0;
    for (llNode_t *n = llGetNextItem(list, nullptr); n != nullptr; n = llGetNextItem(list, n)) {
        auto *item = static_cast<objEnumVolItem_t *>(llGetData(list, n));
        if (item == nullptr || item->volName == nullptr)
            continue;
        size_t length = strlen(item->volName);
        // The strict comparison lets the first of several equally long names win.
        if (length > bestLength && volumeBegins(item->volName, name)) {
            best = item;
            bestLength = length;
        }
    }
    if (best == nullptr) {
        TRACE(TR_OBJENUM, "%s(): did not find a match for '%s'\n", fn, name);
        return OBJENUM_RC_NO_VOLUME_MATCH;
    }
    // An item without a snapshot name still counts as a match and gives an empty snapOut, which
    // callers have to test for. If a later copy does not fit, the earlier buffers have already
    // been written.
    if (!copyBounded(volOut, OBJENUM_VOL_SIZE, best->volName) ||
        !copyBounded(snapOut, OBJENUM_VOL_SIZE, orEmpty(best->snapVolName)) ||
        !copyBounded(restOut, OBJENUM_PATH_SIZE, name + bestLength))
        return 109;
    TRACE(TR_OBJENUM, "%s(): Found volume '%s' snapVol '%s' path '%s'\n", fn, volOut, snapOut,
          restOut);
    return 0;
}

// Returns the list's comparison codes: 0 equal ignoring case, 1 when the item's name sorts after
// name or either argument is null, 2 when it sorts before.
int SearchOnVolume(objEnumVolItem_t *item, const char *name) {
    if (item == nullptr || name == nullptr)
        return 1;
    // Names have no UNC form on this platform: the non-UNC form is the name.
    int c = StriCmp(orEmpty(item->volName).c_str(), name);
    if (c == 0 && item->bNonUNC) {
        // The copy is made before the old name is freed, so a failed allocation leaves the item
        // intact, and the match is still returned.
        char *copy = StrDup(name);
        if (copy != nullptr) {
            if (item->volName != nullptr)
                VUD_FREE(item->volName);
            item->volName = copy;
        }
    }
    return c == 0 ? 0 : (c > 0 ? 1 : 2);
}

// The verdict goes to *excluded; the return value speaks only of errors. Without exclude patterns
// the volume list is not consulted at all.
int ExcludeFile(const char *path, objEnum_t *object, LinkedList_t *volList, int *excluded) {
    const char *fn = "ExcludeFile";
    if (excluded == nullptr || path == nullptr || object == nullptr)
        return 109;
    *excluded = 0;
    if (object->excludeList == nullptr || llIsEmpty(object->excludeList))
        return 0;
    specialchars sc{};
    mxSetSpecialChars(12, &sc);
    std::string subject = path;
    // In snapshot mode the path is turned back into its real name before matching: with snapshot
    // "/snap1" of "/home", "/snap1/a" is tested as "/home/a".
    if (object->bAltVolume) {
        objEnumVolItem_t *found = nullptr;
        for (llNode_t *n = volList != nullptr ? llGetNextItem(volList, nullptr) : nullptr;
             n != nullptr; n = llGetNextItem(volList, n)) {
            auto *item = static_cast<objEnumVolItem_t *>(llGetData(volList, n));
            // Empty snapshot names must be skipped, since a comparison over zero characters would
            // match any path.
            if (item != nullptr && item->snapVolName != nullptr && item->snapVolName[0] != '\0' &&
                strncmp(path, item->snapVolName, strlen(item->snapVolName)) == 0) {
                found = item;
                break;
            }
        }
        // A path under no listed snapshot volume is an error here, not a path that is kept.
        if (found == nullptr || found->volName == nullptr || found->volName[0] == '\0') {
            reportError(fn, kNoVolList, 109, __LINE__);
            return 109;
        }
        subject = std::string(found->volName) + subject.substr(strlen(found->snapVolName));
    }
    // Putting the real volume name back can lengthen the path, so it is cut to what a path buffer
    // could hold.
    if (subject.size() >= OBJENUM_PATH_SIZE)
        subject.resize(OBJENUM_PATH_SIZE - 1);
    // One buffer serves all patterns in turn. mxCompile is given its size in bytes, 4096 * 4 =
    // 16384, not in elements.
    std::vector<uint32_t> program(4096);
    for (llNode_t *n = llGetNextItem(object->excludeList, nullptr); n != nullptr;
         n = llGetNextItem(object->excludeList, n)) {
        const char *pattern = static_cast<const char *>(llGetData(object->excludeList, n));
        if (pattern == nullptr)
            continue;
        int used = 0;
        // A pattern that does not compile is passed over, and the remaining ones still apply.
        if (mxCompile(pattern, program.data(), int(program.size() * sizeof(uint32_t)), &used, &sc,
                      MX_KIND_PLAIN) != 0)
            continue;
        if (mxMatch(program.data(), subject.c_str(), &sc, 1) == 1) {
            *excluded = 1;
            TRACE(TR_OBJENUM, "%s(): File '%s' excluded from object enumeration.\n", fn, path);
            break;
        }
    }
    return 0;
}

// Rewrites a list of paths, one per line, with snapshot volumes in place of the real ones. Without
// bit 0 in flags it does nothing and succeeds, even for a null file.
int objEnumAuditFileSub(const char *file, uint32_t flags, LinkedList_t *volList) {
    const char *fn = "objEnumAuditFileSub";
    if ((flags & 1) == 0)
        return 0;
    if (file == nullptr)
        return 109;
    TRACE(TR_OBJENUM, "%s(): Enter with file '%s'\n", fn, file);
    FILE *in = fopen(file, "r");
    if (in == nullptr) {
        reportError(fn, std::string("Can't open temp file '") + file + "' for read\n", 104, __LINE__);
        return 104;
    }
    // The new list goes to a temporary file beside the old one and replaces
    // it only when it is complete.
    std::string temp = std::string(file) + ".tmp";
    // O_EXCL makes sure the file is newly created, not an existing one reopened. A leftover of
    // that name is removed and creation tried once more.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && unlink(temp.c_str()) == 0)
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    // The rename puts a new file in place of the old, so the old permission bits are copied over.
    // Failing to do so does not stop the rewrite.
    if (fd >= 0 && fstat(fileno(in), &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    // Once fdopen succeeds, out owns the descriptor and fclose closes it; close is needed only
    // when fdopen fails.
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        if (fd >= 0)
            close(fd);
        fclose(in);
        reportError(fn, "Can't open temp file '" + temp + "' for write\n", 104, __LINE__);
        return 104;
    }
    char *line = static_cast<char *>(VUD_MALLOC(OBJENUM_PATH_SIZE));
    char *vol = static_cast<char *>(VUD_MALLOC(OBJENUM_VOL_SIZE));
    char *snap = static_cast<char *>(VUD_MALLOC(OBJENUM_VOL_SIZE));
    char *rest = static_cast<char *>(VUD_MALLOC(OBJENUM_PATH_SIZE));
    int rc = 0;
    if (line == nullptr || vol == nullptr || snap == nullptr || rest == nullptr)
        rc = 102;
    while (rc == 0 && fgets(line, OBJENUM_PATH_SIZE, in) != nullptr) {
        TRACE(TR_OBJENUM, "%s(): Processing line: %s", fn, line);
        // fgets keeps the newline, so it ends up in rest: "/home/a\n" is written as "/snap1"
        // followed by "/a\n", and no newline has to be added. A line that matches no volume ends
        // the rewrite with an error.
        rc = GetBestVolumeMatch(line, volList, vol, snap, rest);
        if (rc != 0) {
            reportError(fn, std::string("GetBestVolumeMatch() for file '") + line + "' failed.", rc,
                        __LINE__);
            break;
        }
        // The volume has no snapshot, so the line is left out of the new list.
        if (snap[0] == '\0') {
            TRACE(TR_OBJENUM, "%s(): can't find an entry for volume '%s'\n", fn, vol);
            continue;
        }
        TRACE(TR_OBJENUM, "%s(): Substituting volume '%s'\n", fn, snap);
        TRACE(TR_OBJENUM, "%s(): Writing new entry: %s%s", fn, snap, rest);
        if (fputs(snap, out) == EOF || fputs(rest, out) == EOF)
            rc = 104;
    }
    // fgets returns null for a read error as well as at the end. Without this test a partly read
    // list would replace the whole one.
    if (rc == 0 && ferror(in))
        rc = 104;
    // The order matters: fflush moves the buffered text to the system, fsync then to the disk, and
    // only after that may the rename make it the real list.
    if (rc == 0 && (fflush(out) != 0 || fsync(fileno(out)) != 0))
        rc = 104;
    // The stream is closed on failure too, but its own error counts only if there was none before.
    if (fclose(out) != 0 && rc == 0)
        rc = 104;
    fclose(in);
    // The temporary file lies in the same directory, so the rename replaces the old list in one
    // step. After any earlier error it is not reached and the old list stays.
    if (rc == 0 && rename(temp.c_str(), file) != 0)
        rc = 104;
    if (rc != 0)
        unlink(temp.c_str());
    for (char *p : {line, vol, snap, rest})
        if (p != nullptr)
            VUD_FREE(p);
    return rc;
}
