// The backup-set server: the object-set requests of a signed-on session,
// each answered by reading the backup set again from the start of its first
// volume, the filter list of a request and the search for the wanted set.
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <new>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "platform/wire_fields.h"
#include "restore/incl_excl.h"
#include "verbs/verb_fields.h"
#include "vserver/backupset/backupset_server.h"
#include "vserver/backupset/backupset_verbs.h"
#include "vserver/backupset/volume_reader.h"
#include "vserver/core/session_manager.h"
#include "vserver/core/vs_session.h"

// Serves a client session from a backup set that is read as one forward stream of verbs. A handler
// decodes its request, gets the session's reader through CheckInitPvrSession and lets
// LocateObjectSet leave the wanted header in the session's buffer object. The loops that follow
// take a fresh pool buffer before each read, because forwarding a verb gives its buffer away.
// Requests that filter keep their patterns in the session's vsFilterList slot, filled by
// AddFilterItem and tested by WantObject. The exchange normally closes with an EndTxn verb whose
// abort code is derived from the local return code.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_PROTOCOL = 136;
constexpr int RC_NO_MEMORY = 102;
// Marks the normal end of a scan: a loop sets it at the first verb past the part it needs, and the
// handler turns it into 0 or RC_NOTHING_FOUND before it answers.
constexpr int RC_END = 121;
constexpr int RC_NOTHING_FOUND = 2;
constexpr int RC_NO_SUCH_SET = 42;
constexpr int RC_NOT_BACKUP_SET = 253;
constexpr int RC_UPLEVEL_SET = 4218;
// A pattern or joined name that does not fit the work buffer.
constexpr int RC_TOO_LONG = CU_RC_NAME_TOO_LONG;
// One bound for patterns, joined names and their wide copies, terminator included, so the longest
// text is WORK_SIZE - 1 characters.
constexpr size_t WORK_SIZE = VS_BSET_WORK_SIZE;
constexpr int PATTERN_DIALECT = 12;
constexpr size_t COMPILE_MIN = 2048;

// Gives the verb of the buffer object back.
void releaseCurrent(ZolVirtualServerSession *s) {
    JyxccBuffer *b = s->getSessionBufferObject();
    if (b != nullptr && b->data != nullptr) {
        uint8_t *verb = b->data;
        // Detached before the return, so the buffer object never points at memory that the pool
        // may hand out again.
        b->Attach(nullptr, 0);
        s->returnSessionBuffer(verb);
    }
}

// The current verb goes back and a fresh pool buffer takes its place:
// false without one.
bool freshCurrent(ZolVirtualServerSession *s) {
    releaseCurrent(s);
    // The old verb is already gone here, so a failure leaves the buffer object empty; the callers
    // then stop with RC_PROTOCOL.
    uint8_t *buffer = s->getSessionBuffer();
    if (buffer == nullptr)
        return false;
    s->getSessionBufferObject()->Attach(buffer, JyxccSession::poolBufferSize());
    return true;
}

// Sends the current verb as it was read.
int forward(ZolVirtualServerSession *s) {
    JyxccBuffer *b = s->getSessionBufferObject();
    uint8_t *verb = b->data;
    // The buffer object lets go before the send, so a later releaseCurrent cannot give the same
    // buffer back a second time. It stays empty until freshCurrent fills it, which must happen
    // before the next read.
    b->Attach(nullptr, 0);
    return s->sessSendVerb(verb);
}

// A verb with 8 in its third byte has a long header with a four-byte length at offset 8; any other
// verb has a two-byte length at its start.
uint32_t verbLength(const uint8_t *verb) {
    return verb[2] == 8 ? (uint32_t)GetFour(verb + 8) : (uint32_t)GetTwo(verb);
}

const char *dataTypeName(uint8_t type) {
    return type == 0 ? "FILE" : type == 1 ? "IMAGE" : "APPL";
}

// a + b + c into out (WORK_SIZE bytes): false when it does not fit.
bool join(char *out, const char *a, const char *b, const char *c) {
    // All lengths are taken before anything is written: when a is out itself, copying b overwrites
    // the terminator of a.
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
    // The comparison keeps a byte for the terminator. Parts of WORK_SIZE - 1 characters in total
    // fit; one more is refused, with out left as it was.
    if (la + lb + lc >= WORK_SIZE)
        return false;
    memmove(out, a, la); // a may be out itself
    memmove(out + la, b, lb);
    memmove(out + la + lb, c, lc);
    out[la + lb + lc] = '\0';
    return true;
}

bool endsWithStar(const char *text) {
    // The length test comes first because an empty text has no last character to look at.
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == '*';
}

// The work buffer of a request.
struct WorkBuffer {
    // Null when the allocation fails, so a handler must test p before use. The destructor frees
    // the buffer on each of the handler's many early returns.
    char *p = static_cast<char *>(VUD_MALLOC(WORK_SIZE));
    ~WorkBuffer() {
        if (p != nullptr)
            VUD_FREE(p);
    }
};

// Adds a narrow pattern as an include item of the session's list.
int addInclude(ZolVirtualServerSession *s, const char *pattern) {
    wchar_t wide[WORK_SIZE];
    size_t n = 0;
    // Each byte is widened through unsigned char, so 0xE9 becomes the character 0xE9 and not a
    // sign-extended value. AddFilterItem can then turn it back into the same single byte for the
    // raw form.
    for (; pattern[n] != '\0' && n + 1 < WORK_SIZE; n++)
        wide[n] = (wchar_t)(unsigned char)pattern[n];
    wide[n] = L'\0';
    // The list head lives in the session. AddFilterItem may put a new item in front, so the head
    // has to be stored again afterwards.
    auto *head = static_cast<filterItem_t *>(s->sessGetPointer(vsFilterList));
    int rc = ZolVirtualServerSessionManager::AddFilterItem(&head, wide, 1);
    s->sessSetPointer(vsFilterList, head);
    return rc;
}

} // namespace

bool vsFsQueryPattern(const char *fsName, char *out) {
    return join(out, endsWithStar(fsName) ? "" : fsName, "/.../*", "");
}

bool vsRestorePattern(const char *fsName, const char *hl, const char *ll, char *out) {
    if (!join(out, endsWithStar(fsName) ? "" : fsName, hl, ""))
        return false;
    // A file space ending in a star was dropped above, so a star found here comes from the
    // high-level name.
    if (endsWithStar(out)) {
        out[strlen(out) - 1] = '\0';
        if (!join(out, out, ".../", ""))
            return false;
    }
    return join(out, out, ll, "");
}

// ---- Filter items ---------------------------------------------------------------------------

int ZolVirtualServerSessionManager::AddFilterItem(filterItem_t **head, const wchar_t *pattern,
                                                  int mode) {
    // Compiles the pattern and puts it at the front of the list with its byte form. An equal item
    // already in the list makes the call a success that changes nothing. Failures before that
    // point leave the list as it was.
    size_t length = wcslen(pattern);
    if (length >= WORK_SIZE) {
        TRACE(TR_CONFIG, "AddFilterItem: pattern of %zu characters refused\n", length);
        return RC_TOO_LONG;
    }
    specialchars sc{};
    mxSetSpecialChars(PATTERN_DIALECT, &sc);
    // Each character may take a program word of its own, with the run
    // headers around them.
    size_t compileSize = (length + 16) * 2 * sizeof(uint32_t);
    // The computed size passes the minimum only for long patterns: 240 characters give (240 + 16)
    // * 8 = 2048 bytes, so a pattern of 10 characters, at 208, is raised to 2048.
    if (compileSize < COMPILE_MIN)
        compileSize = COMPILE_MIN;
    auto *program = static_cast<uint32_t *>(VUD_CALLOC(1, compileSize));
    if (program == nullptr)
        return RC_NO_MEMORY;
    int used = 0;
    int rc = mxCompile(pattern, program, (int)compileSize, &used, &sc, MX_KIND_PLAIN);
    if (rc != 0) {
        VUD_FREE(program);
        TRACE(TR_CONFIG, "Pattern compilation failed, mxCompile rc= %d\n", rc);
        // Compiler results become return codes of the server. Running out of room shares 411 with
        // unknown results, but only the unknown ones are logged.
        switch (rc) {
        case MX_RC_NO_ROOM: return 411;
        case MX_RC_BAD_END: return 412;
        case MX_RC_NOT_FOLLOWED: return 148;
        case MX_RC_NOT_PRECEDED: return 149;
        default:
            trLogDiagMsg(trSrcFile, __LINE__, TR_CONFIG, "Unknown error from mxCompile, rc = %d\n",
                         rc);
            return 411;
        }
    }
    // The item is allocated to the size of the compiled program, which sits at its end; used
    // counts bytes, as the copy below shows. The generous compile buffer is only temporary.
    auto *item = static_cast<filterItem_t *>(
        VUD_CALLOC(1, offsetof(filterItem_t, compiled) + (size_t)used + 3));
    // The raw form: each character of the pattern as one byte when it is
    // one, else in the locale's multibyte form.
    size_t rawSize = length * MB_LEN_MAX + 1;
    char *raw = static_cast<char *>(VUD_MALLOC(rawSize));
    // Either allocation may have failed alone, so each is tested before it is freed; the compiled
    // program goes back as well.
    if (item == nullptr || raw == nullptr) {
        if (item != nullptr)
            VUD_FREE(item);
        if (raw != nullptr)
            VUD_FREE(raw);
        VUD_FREE(program);
        return RC_NO_MEMORY;
    }
    item->mode = (uint32_t)(mode & 0xFF);
    item->source = 0;
    memcpy(item->compiled, program, (size_t)used);
    VUD_FREE(program);
    size_t at = 0;
    for (size_t i = 0; i < length; i++) {
        // Characters below 0x100 undo the widening done by addInclude and bypass the locale, so
        // bytes of a name come back unchanged.
        if ((unsigned)pattern[i] < 0x100) {
            raw[at++] = (char)pattern[i];
        } else {
            // A new conversion state for each character keeps a failed conversion from affecting
            // the next one.
            mbstate_t st{};
            size_t n = wcrtomb(raw + at, pattern[i], &st);
            if (n == (size_t)-1)
                raw[at++] = '?';
            else
                at += n;
        }
    }
    raw[at] = '\0';
    item->rawForm = raw;

    // Duplicates are found by mode and byte form together, so the same text may stand once as an
    // include and once as an exclude. On a match the new item and its raw form are freed, and the
    // older item keeps its place.
    for (filterItem_t *i = *head; i != nullptr; i = i->next) {
        if (i->mode == item->mode && i->rawForm != nullptr && strcmp(i->rawForm, raw) == 0) {
            VUD_FREE(raw);
            VUD_FREE(item);
            item = nullptr;
            break;
        }
    }
    if (item != nullptr) {
        // New items go to the front, and WantObject takes the first match, so a pattern added
        // later overrides an earlier one.
        item->next = *head;
        *head = item;
    }
    if (TR_VERBINFO)
        for (filterItem_t *i = *head; i != nullptr; i = i->next)
            TRACE(TR_VERBINFO, "AddFilterItem: modeInclExcl = %d, source = %d, rawForm = %s\n",
                  (int)i->mode, (int)i->source, i->rawForm);
    return 0;
}

// Decides by the first item whose pattern matches: mode 2 rejects the name, any other mode accepts
// it. A name that matches nothing, an empty list and a name of WORK_SIZE bytes or more are all
// rejected, so a request without a pattern selects no objects.
bool ZolVirtualServerSessionManager::WantObject(const filterItem_t *head, const char *name) {
    specialchars sc{};
    // The matcher needs the same dialect that AddFilterItem compiled with, since the compiled
    // programs and this table are used together.
    mxSetSpecialChars(PATTERN_DIALECT, &sc);
    if (strlen(name) >= WORK_SIZE) {
        TRACE(TR_VERBINFO, "WantObject(): name of %zu bytes refused\n", strlen(name));
        return false;
    }
    if (head == nullptr) {
        TRACE(TR_VERBINFO, "WantObject(): no filter list for %s\n", name);
        return false;
    }
    for (const filterItem_t *i = head; i != nullptr; i = i->next) {
        if (mxMatch(i->compiled, name, &sc, 1)) {
            if (i->mode == 2) {
                TRACE(TR_VERBINFO, "WantObject(): false for %s\n", name);
                return false;
            }
            TRACE(TR_VERBINFO, "WantObject(): true for %s\n", name);
            return true;
        }
        TRACE(TR_VERBINFO, "WantObject(): no match for %s with pattern\n", name);
    }
    TRACE(TR_VERBINFO, "WantObject(): false for %s\n", name);
    return false;
}

// ---- The reader and the search ---------------------------------------------------------------

int ZolVirtualServerSessionManager::CheckInitPvrSession(ZolVirtualServerSession *s,
                                                        ZolPvrSession **out) {
    // The slot holds an untyped pointer that was stored as the base class, so it must be read back
    // as the base before the cast down. Going straight to the derived type could give a wrong
    // address.
    auto *base = static_cast<ZolPvrSessionBase *>(s->sessGetPointer(vsPvrSession));
    auto *reader = static_cast<ZolPvrSession *>(base);
    if (reader == nullptr) {
        reader = new (std::nothrow) ZolPvrSession(s);
        if (reader == nullptr) {
            *out = nullptr;
            return RC_NO_MEMORY;
        }
        // The reader stays in the session and serves later requests; only the first request
        // creates it.
        s->sessSetPointer(vsPvrSession, static_cast<ZolPvrSessionBase *>(reader));
    }
    *out = reader;
    // Runs for a reused reader too, so each request asks for the volume anew. The caller has its
    // reader pointer even when this step fails.
    return reader->getVolume(s, 1, 1);
}

int ZolVirtualServerSessionManager::LocateObjectSet(JyxccBuffer *b, ZolPvrSession *reader,
                                                    const char *node, uint8_t dataType) {
    // Reads verbs until a header fits the node and data type, and returns 0 with that header still
    // in b, where callers decode or forward it. The reader then stands just behind the header, so
    // the next read gives the first verb of the set's contents.
    uint64_t offset = 0;
    uint32_t frames = 0;
    bool first = true;
    for (;;) {
        int rc = reader->readVerb(b);
        if (rc == PVR_RC_STOPPED) {
            TRACE(TR_VERBINFO, "LocateObjectSet(): User aborted operation.\n");
            return rc;
        }
        // An unreadable first verb means the input is no backup set at all, code 253; the same
        // result further on is passed up as a read error.
        if (rc == PVR_RC_INVALID_VERB) {
            if (first) {
                TRACE(TR_VERBINFO, "LocateObjectSet(): ObjectSetInsNorm verb not first verb in "
                                   "backupset; Invalid bset file.\n");
                return RC_NOT_BACKUP_SET;
            }
            TRACE(TR_VERBINFO, "LocateObjectSet(): Invalid verb found.\n");
            return rc;
        }
        if (rc != 0) {
            TRACE(TR_VERBINFO, "LocateObjectSet(): Error %d reading next verb in backupset.\n",
                  rc);
            return rc;
        }
        const uint8_t *verb = b->data;
        uint32_t code = cuGetVerbCode(verb);
        // Counts the bytes passed so far, the current verb included, for the size in the closing
        // trace line.
        offset += verbLength(verb);
        // A backup set must open with its header verb; a readable verb of another kind in first
        // place gives the same 253.
        if (first && code != VS_VB_OBJECTSETINSNORM) {
            TRACE(TR_VERBINFO, "LocateObjectSet(): ObjectSetInsNorm verb not first verb in "
                               "backupset; Invalid bset file.\n");
            return RC_NOT_BACKUP_SET;
        }
        first = false;
        bool found = false;
        int end = 0;
        switch (code) {
        case VS_VB_OBJECTSETINSNORM: {
            ObjectSetInsNormData h;
            rc = vscuGetObjectSetInsNorm(verb, &h);
            if (rc != 0)
                return rc;
            TRACE(TR_VERBINFO,
                  "LocateObjectSet(): BSETVerb: ObjectSetInsNorm version %u node %s type %s\n",
                  h.version, h.nodeName.getAsString(), dataTypeName(h.dataType));
            // Headers of version 1 or lower are accepted without comparing node or type; newer
            // ones must match both.
            if (h.version <= 1 ||
                (strcmp(h.nodeName.getAsString(), node) == 0 &&
                 (dataType == VS_TYPE_ANY || dataType == h.dataType)))
                found = true;
            break;
        }
        case VS_VB_OBJECTSETMTOC: {
            ObjectSetMTOCData m;
            vscuGetObjectSetMTOC(verb, &m);
            TRACE(TR_VERBINFO, "LocateObjectSet(): BSETVerb: ObjectSetMTOC node %s\n",
                  m.nodeName.getAsString());
            // Without verb tracing the search gives up here with code 42. With it the scan goes
            // on, so that the verbs behind this one are traced too, and the index verb or a read
            // error ends it.
            if (!(TR_VERBINFO || TR_VERBDETAIL))
                end = RC_NO_SUCH_SET;
            break;
        }
        case VS_VB_OBJECTSETMTOCINDEX:
            end = RC_NO_SUCH_SET;
            break;
        case VS_VB_OBJECTSETVOL: {
            char devClass[8193];
            int xrc = vscuGetStreamText(verb, 17, 29, KIND_DELIMITER, devClass, sizeof devClass);
            // The text serves only the trace, so a field that cannot be read does not stop the
            // search.
            if (xrc != 0)
                TRACE(TR_SESSION, "LocateObjectSet: caught %d\n", xrc);
            else
                TRACE(TR_VERBINFO, "LocateObjectSet(): BSETVerb: ObjectSetVol %s\n", devClass);
            break;
        }
        case VS_VB_FRAMEDDATA:
            frames++;
            break;
        case VS_VB_ENDFRAMEDDATA:
            TRACE(TR_VERBINFO, "LocateObjectSet(): BSETVerb: EndFramedData after %u frames\n",
                  frames);
            // The counter starts again for each run of framed data, so the trace shows frames per
            // run.
            frames = 0;
            break;
        default:
            TRACE(TR_VERBINFO, "LocateObjectSet(): BSETVerb: verb %#x\n", code);
            break;
        }
        if (found || end != 0) {
            TRACE(TR_VERBINFO, "LocateObjectSet(): BSETVerb: Backupset set size %u.%u\n",
                  (unsigned)(offset >> 32), (unsigned)offset);
            return found ? 0 : end;
        }
    }
}

// ---- The requests ---------------------------------------------------------------------------

namespace {

// The answer to a failed volume or search step: EndTxn with the abort code.
void failWithEndTxn(ZolVirtualServerSessionManager *m, ZolVirtualServerSession *s, int rc) {
    // The result of the send is dropped: the caller is already failing and keeps its own code.
    m->cu.vscuSendEndTxnResp(s, ZolVirtualServerSessionManager::RcToAbortCode(rc));
    s->sessFlush();
}

// EndTxn, the client's next verb, EndObjectNoQueryRestore: the end of a
// no-query restore.  The result of the last send.
int endRestore(ZolVirtualServerSessionManager *m, ZolVirtualServerSession *s, int rc) {
    // The same abort code goes into both closing verbs, so the client sees one outcome for the
    // restore.
    int abortCode = ZolVirtualServerSessionManager::RcToAbortCode(rc);
    int sendRc = m->cu.vscuSendEndTxnResp(s, abortCode);
    if (sendRc != 0)
        return sendRc;
    // The client's verb is received between the two answers and its content is not examined; a
    // failed receive ends the sequence before the second answer.
    uint8_t *verb = nullptr;
    int recvRc = s->sessRecvVerb(&verb);
    if (recvRc != 0) {
        TRACE(TR_VERBINFO, "Rc from sessRecv() = %d\n", recvRc);
        return recvRc;
    }
    // The session gives up its hold on the received verb and the buffer object takes it over. The
    // old current verb must go back first, or attaching would lose it.
    s->clearCurRecvBufferP(verb);
    releaseCurrent(s);
    s->getSessionBufferObject()->Attach(verb, JyxccSession::poolBufferSize());
    sendRc = vscuSendEndObjectNoQueryResp(s, (uint8_t)abortCode);
    s->sessFlush();
    return sendRc;
}

} // namespace

int ZolVirtualServerSessionManager::DoObjectSetQuery(ZolVirtualServerSession *s, void *) {
    char node[65] = {};
    // Only the node name is wanted; null arguments skip the other fields of the request.
    int rc = vscuGetObjectSetQueryRequest(s, node, sizeof node, nullptr, 0, nullptr, 0, nullptr,
                                          0, nullptr, nullptr, nullptr);
    if (rc != 0)
        return rc;
    ZolPvrSession *reader = nullptr;
    if ((rc = CheckInitPvrSession(s, &reader)) != 0) {
        failWithEndTxn(this, s, rc);
        return rc;
    }
    // From here on a failed search also releases the volume, which CheckInitPvrSession had opened.
    if ((rc = LocateObjectSet(s->getSessionBufferObject(), reader, node, 0)) != 0) {
        failWithEndTxn(this, s, rc);
        reader->releaseVolume();
        TRACE(TR_VERBINFO, "Error: Invalid backupset file or device name entered.\n");
        return rc;
    }
    rc = vscuSendObjectSetQueryResp(s);
    if (!freshCurrent(s))
        return RC_PROTOCOL;
    // A failed response is still followed by EndTxn, which carries that failure as its abort code.
    return cu.vscuSendEndTxnResp(s, RcToAbortCode(rc));
}

int ZolVirtualServerSessionManager::DoObjectDescQry(ZolVirtualServerSession *s, void *) {
    char node[65] = {};
    int rc = vscuGetObjectDescQryRequest(s, node, sizeof node, nullptr);
    if (rc != 0)
        return rc;
    ZolPvrSession *reader = nullptr;
    if ((rc = CheckInitPvrSession(s, &reader)) != 0) {
        failWithEndTxn(this, s, rc);
        return rc;
    }
    JyxccBuffer *b = s->getSessionBufferObject();
    // On success b holds the header of the set, and the description is read from that verb below.
    if ((rc = LocateObjectSet(b, reader, node, 0)) != 0) {
        failWithEndTxn(this, s, rc);
        reader->releaseVolume();
        TRACE(TR_VERBINFO, "Error: Invalid backupset file or device name entered.\n");
        return rc;
    }
    char *descr = new (std::nothrow) char[8193];
    if (descr == nullptr)
        return RC_NO_MEMORY;
    rc = vscuGetStreamText(b->data, 35, 122, KIND_DELIMITER, descr, 8193);
    if (rc != 0) {
        TRACE(TR_SESSION, "DoObjectDescQry: caught %d\n", rc);
        delete[] descr;
        return rc;
    }
    rc = vscuSendObjectDescQryResp(s, descr, (uint32_t)strlen(descr));
    delete[] descr;
    if (!freshCurrent(s))
        return RC_PROTOCOL;
    return cu.vscuSendEndTxnResp(s, RcToAbortCode(rc));
}

int ZolVirtualServerSessionManager::DoObjectSetFsQuery(ZolVirtualServerSession *s, void *) {
    char node[65] = {}, fsName[1025] = {};
    uint8_t dataType = 0;
    int rc = vscuGetObjectSetFsQueryRequest(s, node, sizeof node, fsName, sizeof fsName, nullptr,
                                            0, nullptr, &dataType, nullptr);
    if (rc != 0)
        return rc;
    WorkBuffer work;
    if (work.p == nullptr) {
        failWithEndTxn(this, s, RC_NO_MEMORY);
        TRACE(TR_SESSION, "DoObjectSetFsQuery: Error allocating %d bytes of memory.\n",
              (int)WORK_SIZE);
        // The client has been told through EndTxn, so the handler itself reports 0, as it does
        // when the reader cannot be set up.
        return 0;
    }
    ZolPvrSession *reader = nullptr;
    if ((rc = CheckInitPvrSession(s, &reader)) != 0) {
        failWithEndTxn(this, s, rc);
        TRACE(TR_PVR, "DoObjectSetFsQuery: Error initializing PVR.\n");
        return 0;
    }
    // Patterns left by an earlier request would otherwise widen this one.
    s->sessCleanFilterList();
    if (vsFsQueryPattern(fsName, work.p))
        addInclude(s, work.p);
    JyxccBuffer *b = s->getSessionBufferObject();
    if ((rc = LocateObjectSet(b, reader, node, dataType)) != 0) {
        failWithEndTxn(this, s, rc);
        reader->releaseVolume();
        TRACE(TR_VERBINFO, "Error: Invalid backupset file or device name entered.\n");
        s->sessCleanFilterList();
        return rc;
    }
    // Fetched only after the pattern was added, because adding an item changes the head of the
    // list.
    const auto *filters = static_cast<const filterItem_t *>(s->sessGetPointer(vsFilterList));
    unsigned accepted = 0;
    for (rc = 0; rc == 0;) {
        if (!freshCurrent(s)) {
            s->sessCleanFilterList();
            return RC_PROTOCOL;
        }
        if ((rc = reader->readVerb(b)) != 0)
            break;
        const uint8_t *verb = b->data;
        uint32_t code = cuGetVerbCode(verb);
        // Entries lie before the table of contents, so reaching it ends the scan normally.
        if (code == VS_VB_OBJECTSETTOC || code == VS_VB_OBJECTSETTOCINDEX) {
            rc = RC_END;
            break;
        }
        if (code != VS_VB_OBJECTINSNORM)
            continue;
        uint8_t version = verb[12], objType = 0;
        uint16_t codepage = 0;
        // The field readers throw an int when a field cannot be read; it becomes the return code,
        // and the client hears of it through EndTxn.
        try {
            objType = cuGetU8(verb, 35);
            codepage = cuGetU16(verb, 118);
        } catch (int code2) {
            rc = code2;
            break;
        }
        // Passed over before the type test, so a tagged entry of another type does not end the
        // listing early.
        if (version > 1 && codepage == VS_CODEPAGE_TAGGED)
            continue;
        // The first untagged entry that is not a file space ends the listing; the objects behind
        // it are not read.
        if (objType != VS_OBJTYPE_FILESPACE) {
            rc = RC_END;
            break;
        }
        char entryFs[1025], fsType[33];
        uint8_t info[513];
        uint32_t infoLength = 0;
        if ((rc = vscuGetStreamText(verb, 26, 149, KIND_OBJSET_FS_NAME, entryFs,
                                    sizeof entryFs)) != 0 ||
            (rc = vscuGetStreamText(verb, 30, 149, KIND_DELIMITER, fsType, sizeof fsType)) != 0 ||
            (rc = vscuGetStreamBytes(verb, 56, 149, info, sizeof info, &infoLength)) != 0) {
            TRACE(TR_SESSION, "DoObjectSetFsQuery: caught %d\n", rc);
            break;
        }
        if (!join(work.p, entryFs, "/", "") || !WantObject(filters, work.p))
            continue;
        accepted++;
        char delimiter = (char)verb[34];
        // No real dates are given for a file space here; all three date fields carry plus
        // infinity.
        nfDate infinite{};
        dateSetPlusInfinite(&infinite);
        rc = vscuSendObjectSetFsQueryResp(s, entryFs, 0, fsType, info, infoLength, &delimiter,
                                          version >= 2 ? codepage : 0, &infinite, &infinite,
                                          &infinite, 0);
    }
    // Only a normal end is translated: no accepted file space gives 2, otherwise 0. Read and send
    // errors keep their code.
    if (rc == RC_END)
        rc = accepted == 0 ? RC_NOTHING_FOUND : 0;
    s->sessCleanFilterList();
    if (!freshCurrent(s))
        return RC_PROTOCOL;
    cu.vscuSendEndTxnResp(s, RcToAbortCode(rc));
    s->sessFlush();
    return rc;
}

int ZolVirtualServerSessionManager::DoObjectSetContentsQuery(ZolVirtualServerSession *s, void *) {
    char node[65] = {};
    int rc = vscuGetObjectSetContentsQueryRequest(s, node, sizeof node, nullptr, nullptr);
    if (rc != 0)
        return rc;
    ZolPvrSession *reader = nullptr;
    if ((rc = CheckInitPvrSession(s, &reader)) != 0) {
        failWithEndTxn(this, s, rc);
        return rc;
    }
    JyxccBuffer *b = s->getSessionBufferObject();
    if ((rc = LocateObjectSet(b, reader, node, 0)) != 0) {
        failWithEndTxn(this, s, rc);
        reader->releaseVolume();
        TRACE(TR_VERBINFO, "Error: Invalid backupset file or device name entered.\n");
        return rc;
    }
    ObjectSetInsNormData header;
    rc = vscuGetObjectSetInsNorm(b->data, &header);
    TRACE(TR_VERBINFO, "DoObjectSetContentsQuery: header version %u protocol %u\n",
          header.version, header.protocol);
    // Unlike the file space query, this loop goes on through the table of contents and stops at
    // its index. Objects and table entries are both sent, and file space entries are left out of
    // both.
    while (rc == 0) {
        if (!freshCurrent(s))
            return RC_PROTOCOL;
        if ((rc = reader->readVerb(b)) != 0)
            break;
        const uint8_t *verb = b->data;
        uint32_t code = cuGetVerbCode(verb);
        if (code == VS_VB_OBJECTSETTOC) {
            ObjectSetTOCData toc;
            // An entry that does not decode is passed over.
            if (vscuGetObjectSetTOC(verb, &toc) == 0 && toc.objType != VS_OBJTYPE_FILESPACE)
                rc = vscuSendObjectSetTOCResp(s, toc.fsName.getAsString(), toc.hl.getAsString(),
                                              toc.ll.getAsString());
        } else if (code == VS_VB_OBJECTSETTOCINDEX) {
            rc = RC_END;
        } else if (code == VS_VB_OBJECTINSNORM) {
            ObjectInsNormData entry;
            rc = vscuGetObjectInsNorm(verb, &entry);
            // The verb goes to the client as it stands in the buffer, which leaves the buffer
            // object empty until the next pass.
            if (rc == 0 && entry.objType != VS_OBJTYPE_FILESPACE)
                rc = forward(s);
        }
    }
    // An empty set is no error here: reaching the index gives 0 even if nothing was sent.
    if (rc == RC_END)
        rc = 0;
    if (!freshCurrent(s))
        return RC_PROTOCOL;
    return cu.vscuSendEndTxnResp(s, RcToAbortCode(rc));
}

int ZolVirtualServerSessionManager::DoObjectNoQueryRestore(ZolVirtualServerSession *s, void *) {
    ObjectNoQueryRestoreData request;
    int rc = vscuGetObjectNoQueryRestoreRequest(s, &request);
    if (rc != 0)
        return rc;
    WorkBuffer work;
    if (work.p == nullptr) {
        TRACE(TR_SESSION, "vsObjectNoQueryRestore: Error allocating %d bytes of memory.\n",
              (int)WORK_SIZE);
        return endRestore(this, s, RC_NO_MEMORY);
    }
    ZolPvrSession *reader = nullptr;
    // Failures after decoding go through endRestore, because the client expects the full closing
    // sequence and not just an EndTxn.
    if ((rc = CheckInitPvrSession(s, &reader)) != 0)
        return endRestore(this, s, rc);

    // The pattern: the file space (none when it ends in a wildcard), the
    // high-level name with a trailing "*" standing for every level below,
    // and the low-level name.
    s->sessCleanFilterList();
    bool fits = vsRestorePattern(request.fsName, request.hl, request.ll, work.p);
    if (!fits) {
        TRACE(TR_VERBINFO, "DoObjectNoQueryRestore: pattern longer than %d refused\n",
              (int)WORK_SIZE - 1);
        return endRestore(this, s, RC_TOO_LONG);
    }
    addInclude(s, work.p);
    JyxccBuffer *b = s->getSessionBufferObject();
    if ((rc = LocateObjectSet(b, reader, request.node, request.dataType)) != 0) {
        int result = endRestore(this, s, rc);
        reader->releaseVolume();
        TRACE(TR_VERBINFO, "Error: Invalid backupset file or device name entered.\n");
        s->sessCleanFilterList();
        return result;
    }
    ObjectSetInsNormData header;
    // A header of protocol 8 or higher sets code 4218. The header is still forwarded, but the loop
    // below is skipped and the restore closes with that code.
    if ((rc = vscuGetObjectSetInsNorm(b->data, &header)) == 0 && header.protocol >= 8) {
        TRACE(TR_VERBINFO,
              "BackupSet: Cannot process backupset generated by an uplevel server.\n");
        rc = RC_UPLEVEL_SET;
    }
    int sendRc = forward(s);
    // A failed send counts only when there is no earlier error, so the uplevel code is not
    // overwritten.
    if (rc == 0)
        rc = sendRc;
    const auto *filters = static_cast<const filterItem_t *>(s->sessGetPointer(vsFilterList));
    // Set by each object entry and kept for the verbs behind it, so the data of an object is
    // forwarded or dropped together with its entry. It starts false, so nothing is sent before the
    // first accepted entry.
    bool sending = false;
    unsigned count = 0;
    while (rc == 0) {
        if (!freshCurrent(s)) {
            s->sessCleanFilterList();
            return RC_PROTOCOL;
        }
        if ((rc = reader->readVerb(b)) != 0)
            break;
        const uint8_t *verb = b->data;
        uint32_t code = cuGetVerbCode(verb);
        if (code == VS_VB_OBJECTSETTOC || code == VS_VB_OBJECTSETTOCINDEX) {
            rc = RC_END;
            break;
        }
        if (code == VS_VB_OBJECTINSNORM) {
            uint8_t version = verb[12], objType = 0;
            uint16_t codepage = 0;
            try {
                objType = cuGetU8(verb, 35);
                codepage = cuGetU16(verb, 118);
            } catch (int thrown) {
                rc = thrown;
                break;
            }
            // Switching off here also drops the verbs that follow the tagged entry.
            if (version > 1 && codepage == VS_CODEPAGE_TAGGED) {
                sending = false;
            } else if (objType == VS_OBJTYPE_FILESPACE) {
                count++;
                sending = true;
            } else {
                char fs[1025], hl[1025], ll[256], owner[65];
                if ((rc = vscuGetStreamText(verb, 26, 149, KIND_OBJSET_FS_NAME, fs, sizeof fs)) !=
                        0 ||
                    (rc = vscuGetStreamText(verb, 36, 149, KIND_HL_NAME, hl, sizeof hl)) != 0 ||
                    (rc = vscuGetStreamText(verb, 40, 149, KIND_LL_NAME, ll, sizeof ll)) != 0 ||
                    (rc = vscuGetStreamText(verb, 52, 149, KIND_OWNER, owner, sizeof owner)) !=
                        0) {
                    TRACE(TR_SESSION, "DoObjectNoQueryRestore: caught %d\n", rc);
                    break;
                }
                // Cleared before the tests, so an entry of the wrong type or with a name too long
                // cannot inherit the decision made for the previous object.
                sending = false;
                if (request.objType == VS_TYPE_ANY || request.objType == objType) {
                    // The three parts are joined without separators, as in the pattern: "/home",
                    // "/docs/" and "a.txt" are tested as "/home/docs/a.txt".
                    if (join(work.p, fs, hl, ll))
                        sending = WantObject(filters, work.p);
                    else
                        TRACE(TR_VERBINFO, "DoObjectNoQueryRestore: name longer than %d passed "
                                           "over\n",
                              (int)WORK_SIZE - 1);
                    if (sending)
                        count++;
                }
            }
        }
        // Runs for every kind of verb, not just object entries; a failed send ends the loop
        // through rc.
        if (sending)
            rc = forward(s);
    }
    // Reaching the table of contents is success if anything was counted, else code 2; other codes
    // go to the client unchanged.
    if (rc == RC_END)
        rc = count == 0 ? RC_NOTHING_FOUND : 0;
    // The list is emptied before the last step that can return early, so no pattern stays behind
    // for the next request.
    s->sessCleanFilterList();
    if (!freshCurrent(s))
        return RC_PROTOCOL;
    return endRestore(this, s, rc);
}
