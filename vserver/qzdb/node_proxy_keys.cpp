// Keys of the node, proxy and policy database, the result queue of the
// queries, and the names of the entry types.
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "vserver/qzdb/node_proxy_db.h"

// Turns policy, node and proxy names into flat database keys and back, and passes query results
// through a FIFO queue. The public key builders share one helper that joins the names after a type
// prefix and can record where each name lies. The parsers share one splitter, which prefers that
// record to searching for separators. On the queue side, qzQueueResult wraps each result in an
// allocated entry, and qzTakeQueryResult unwraps it, frees the entry and hands the result to its
// caller.
static const char trSrcFile[] = __FILE_NAME__;

#define NPDIAG(...) trLogDiagMsg(trSrcFile, __LINE__, TR_QZDB_NPDB, __VA_ARGS__)

const char *qzDbEntryTypeName(uint32_t type) {
    switch (type) {
    case 0:
        return "Global";
    case 3:
        return "Filespace";
    case 4:
        return "FSID";
    case 5:
        return "Policy Domain";
    case 6:
        return "Policy Set";
    case 7:
        return "Policy Management Class";
    case 8:
        return "Policy Copy Group";
    case 9:
        return "Proxy Rule";
    case 10:
        return "User Node";
    // Types 1 and 2 have no name here and also end up in this branch, so the result is never null
    // and can go straight into a message.
    default:
        return "***Unknown***";
    }
}

namespace {

// Builds prefix + names joined by "::", recording each name's place.
char *build(const char *fn, const char *prefix, const char *const *names, int count, char *key,
            keyCompInfo *info) {
    if (!key) {
        NPDIAG("%s(): NULL or Empty string, returning NULL.", fn);
        return nullptr;
    }
    // All names are checked before the first byte is written, so a rejected call leaves both key
    // and info untouched.
    for (int i = 0; i < count; i++) {
        if (!names[i] || !*names[i]) {
            NPDIAG("%s(): NULL or Empty string, returning NULL.", fn);
            return nullptr;
        }
    }
    // From here on, at is the write position. The caller's buffer must hold the prefix, the names,
    // two bytes for each separator and the terminator.
    size_t at = strlen(prefix);
    memcpy(key, prefix, at);
    if (info)
        memset(info, 0, sizeof *info);
    for (int i = 0; i < count; i++) {
        if (i > 0) {
            memcpy(key + at, "::", 2);
            at += 2;
        }
        size_t n = strlen(names[i]);
        // Offsets count from the start of the key, prefix included. For names "D1" and "P1" after
        // the 13-byte "::POLICYSET::", the entries are offset 13, length 2 and offset 17, length
        // 2. Only four places are recorded.
        if (info && i < 4) {
            info->len[i] = static_cast<uint16_t>(n);
            info->off[i] = static_cast<uint16_t>(at);
        }
        memcpy(key + at, names[i], n);
        at += n;
    }
    key[at] = '\0';
    TRACE(TR_QZDB_NPDB, "%s(): key '%s'\n", fn, key);
    return key;
}

// Copies n bytes and terminates them, cutting the text to fit. room counts the terminator and must
// be at least 1, since room - 1 is unsigned.
void copyCut(char *out, const char *from, size_t n, size_t room) {
    if (n > room - 1)
        n = room - 1;
    memcpy(out, from, n);
    out[n] = '\0';
}

// Splits a key after its prefix into count parts (rooms give each output's
// size), with the stored component information when there is one.
int parse(const char *fn, const char *key, size_t prefixLen, char *const *outs,
          const size_t *rooms, int count, const keyCompInfo *info) {
    if (!key || !*key) {
        NPDIAG("%s(): Empty or NULL string, returning NULL.", fn);
        return -1;
    }
    // Every output must be given, because the loops below write all of them without a further
    // test.
    for (int i = 0; i < count; i++) {
        if (!outs[i]) {
            NPDIAG("%s(): Empty or NULL string, returning NULL.", fn);
            return -1;
        }
    }
    size_t keyLen = strlen(key);
    if (keyLen < prefixLen) {
        NPDIAG("%s(): Empty or NULL string, returning NULL.", fn);
        return -1;
    }
    // A zero first length means that no places were recorded, as build refuses empty names. A
    // single name needs no places: it is all that follows the prefix.
    bool useInfo = info && count > 1 && info->len[0] != 0;
    if (useInfo) {
        for (int i = 0; i < count; i++) {
            size_t off = info->off[i];
            if (off > keyLen)
                return -1;
            // The last name runs to the end of the key, so its stored length isn't used. The
            // others take theirs, which lets a name contain "::" and still come back whole.
            size_t n = i == count - 1 ? keyLen - off : info->len[i];
            if (off + n > keyLen)
                return -1;
            copyCut(outs[i], key + off, n, rooms[i]);
        }
        return 0;
    }
    const char *p = key + prefixLen;
    for (int i = 0; i < count; i++) {
        // Without recorded places the first "::" ends a name, and the last name keeps any further
        // ones. If separators run out, p rests on the terminator and the remaining outputs become
        // empty strings.
        const char *sep = i == count - 1 ? nullptr : strstr(p, "::");
        size_t n = sep ? static_cast<size_t>(sep - p) : strlen(p);
        copyCut(outs[i], p, n, rooms[i]);
        p = sep ? sep + 2 : p + n;
    }
    return 0;
}

// Output buffer sizes with the terminator included. Callers of the parse functions must supply at
// least this much for each name.
constexpr size_t PN = QZ_POLICY_NAME_MAX + 1, NN = QZ_NODE_NAME_MAX + 1;

} // namespace

char *buildDomainKey(const char *d, char *key, keyCompInfo *info) {
    const char *n[] = {d};
    return build("buildDomainKey", "::POLICYDOM::", n, 1, key, info);
}
char *buildPSKey(const char *d, const char *p, char *key, keyCompInfo *info) {
    const char *n[] = {d, p};
    return build("buildPSKey", "::POLICYSET::", n, 2, key, info);
}
char *buildMCKey(const char *d, const char *p, const char *m, char *key, keyCompInfo *info) {
    const char *n[] = {d, p, m};
    return build("buildMCKey", "::POLICYMC::", n, 3, key, info);
}
char *buildCGKey(const char *d, const char *p, const char *m, const char *g, char *key,
                 keyCompInfo *info) {
    const char *n[] = {d, p, m, g};
    return build("buildCGKey", "::POLICYCG::", n, 4, key, info);
}
char *buildUserKey(const char *node, char *key, keyCompInfo *info) {
    const char *n[] = {node};
    return build("buildUserKey", "::USERNODE::", n, 1, key, info);
}
char *buildProxyRuleKey(const char *target, const char *agent, char *key, keyCompInfo *info) {
    const char *n[] = {target, agent};
    return build("buildProxyRuleKey", "::PROXYRULE::", n, 2, key, info);
}

// The number passed to parse is the length of the builder's prefix: "::POLICYDOM::" has 13
// characters. Changing a prefix means changing its number here too.
int parseDomainKey(const char *key, char *d, const keyCompInfo *) {
    char *o[] = {d};
    size_t r[] = {PN};
    return parse("parseDomainKey", key, 13, o, r, 1, nullptr);
}
int parsePSKey(const char *key, char *d, char *p, const keyCompInfo *info) {
    char *o[] = {d, p};
    size_t r[] = {PN, PN};
    return parse("parsePSKey", key, 13, o, r, 2, info);
}
int parseMCKey(const char *key, char *d, char *p, char *m, const keyCompInfo *info) {
    char *o[] = {d, p, m};
    size_t r[] = {PN, PN, PN};
    return parse("parseMCKey", key, 12, o, r, 3, info);
}
int parseCGKey(const char *key, char *d, char *p, char *m, char *g, const keyCompInfo *info) {
    char *o[] = {d, p, m, g};
    size_t r[] = {PN, PN, PN, PN};
    return parse("parseCGKey", key, 12, o, r, 4, info);
}
int parseUserKey(const char *key, char *node, const keyCompInfo *) {
    char *o[] = {node};
    size_t r[] = {NN};
    return parse("parseUserKey", key, 12, o, r, 1, nullptr);
}
int parseProxyRuleKey(const char *key, char *target, char *agent, const keyCompInfo *info) {
    char *o[] = {target, agent};
    size_t r[] = {NN, NN};
    return parse("parseProxyRuleKey", key, 13, o, r, 2, info);
}

// ---------------------------------------------------------------------------
// Result queue

char *qzDupString(const char *s) {
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *d = static_cast<char *>(VUD_MALLOC(static_cast<unsigned>(n)));
    if (d)
        memcpy(d, s, n);
    return d;
}

int qzQueueResult(qzQueryHandle *h, int type, int code, void *result) {
    qzQueueEntry *e = static_cast<qzQueueEntry *>(VUD_CALLOC(1, sizeof(qzQueueEntry)));
    if (!e) {
        NPDIAG("queueQueryResult(): memory allocation error .");
        return 102;
    }
    // The given type counts only for a successful result. Any other code turns the entry into an
    // end marker or an error entry.
    if (code == 0)
        e->resultType = static_cast<uint32_t>(type);
    else
        e->resultType = code == QZ_RC_END_OF_QUERY ? uint32_t{qzQueryEnd} : uint32_t{qzQueryError};
    e->code = code;
    e->result = result;
    // All results are queued before the caller takes the first: the queue
    // grows rather than wait for a consumer that is this very thread.
    fifoObject *q = h->queue;
    // With a maximum of 100 and 99 entries queued, room is 1, and the size is changed before the
    // insert.
    int room = q->fifoQreturnMaxQSize(q) - static_cast<int>(q->fifoQreturnNumEntries(q));
    if (room < 2)
        q->fifoQchangeMaxQSize(q, q->fifoQreturnMaxQSize(q));
    int rc = q->fifoQinsert(q, e);
    if (rc != 0) {
        NPDIAG("queueQueryResult(): fifoQInsert: rc=%d .", rc);
        // Only the entry is released when the insert fails. The result still belongs to the
        // caller, who sees the nonzero code.
        VUD_FREE(e);
    }
    return rc;
}

int qzTakeQueryResult(qzQueryHandle *h, void **result) {
    // Cleared first, so that a caller finds null after an early return, an error or the end of the
    // query.
    if (result)
        *result = nullptr;
    if (!h || !h->queue)
        return -1;
    void *item = nullptr;
    int rc = h->queue->fifoQget(h->queue, &item);
    if (rc != 0)
        return rc;
    qzQueueEntry *e = static_cast<qzQueueEntry *>(item);
    if (!e)
        return -1;
    int code = e->code;
    if (code == 0 && result)
        *result = e->result;
    else if (code != QZ_RC_END_OF_QUERY)
        NPDIAG("GetNextQueryResult(): query error, rc=%d .", code);
    // The entry ends here, while the result it carried lives on with the caller.
    VUD_FREE(e);
    return code;
}
