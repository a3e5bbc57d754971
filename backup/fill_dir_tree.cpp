// The server's inventory into a producer's directory tree or disk cache.
#include "backup/fill_dir_tree.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/backup_object.h"
#include "backup/backup_spec.h"
#include "backup/func_spec_info.h"
#include "backup/txn_block.h"
#include "backup/txn_producer.h"
#include "backup/txn_spec.h"
#include "fileio/backup_group.h"
#include "fileio/dir_tree.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "session/session_check.h"
#include "session/session_object.h"
#include "transforms/backup_cache.h"
#include "verbs/backup_resp_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/object_verbs.h"
#include "verbs/server_attrib.h"
#include "verbs/txn_verbs.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int QUERY_END = 121;
constexpr int QUERY_NONE = 2;
constexpr uint8_t QUERY_ACTIVE = 1;
constexpr uint8_t QUERY_ANY_STATE = 255;
constexpr uint8_t QUERY_NO_ORDERING = 2;
// The server keeps the owner of every object it lists to the session's
// node (function 6): directories of any owner are asked for.
constexpr uint8_t FUNC_OWNER_BY_NODE = 6;
constexpr int CB_GO_ON = 140;
constexpr int CB_CACHE_ENTRY = 97;
constexpr int CB_CACHE_DONE = 99;
constexpr uint32_t TIMER_KIND_OBJECTS = 18;
constexpr uint16_t CACHE_KEY_LENGTH = 1280;
constexpr int FDT_MAX_REOPENS = 4;

std::string text(const char *s) {
    return s != nullptr ? s : "";
}

char delimiterOf(const fileSpec_t *spec) {
    return spec->dirDelimiter != 0 ? spec->dirDelimiter : '/';
}

bool hasWildcards(const std::string &s) {
    return s.find_first_of("*?") != std::string::npos;
}

// The server's path against the request's high-level name with its
// wildcards ("*" any run of characters, "?" one).
bool pathMatches(const std::string &pattern, std::string path, bool caseSensitive) {
    std::string p = pattern;
    if (!caseSensitive) {
        for (char &c : p)
            c = char(toupper(static_cast<unsigned char>(c)));
        for (char &c : path)
            c = char(toupper(static_cast<unsigned char>(c)));
    }
    for (char &c : p)
        c = c == '*' ? BA_PATTERN_ANY : c == '?' ? BA_PATTERN_ONE : c;
    return baMatchEncoded(p.c_str(), path.c_str()) != 0;
}

void traceMessage(int number, int rc) {
    if (TR_INCR || TR_DIROPS)
        trNlsPrintf(trSrcFile, __LINE__, unsigned(number), rc);
}

// What group mode does with each answer: the prefix a query by name puts
// before the high-level name under a virtual file space (made local again),
// and the group the file space's files must belong to.
struct GroupMode {
    bool on = false;
    std::string prefix; // empty: the names are local already
    bool haveGroup = false;
    uint64_t groupId = 0;

    // The answer's high-level name without the prefix the query put on.
    void makeLocal(std::vector<char> &hl, char delim) const {
        if (prefix.empty() || strncmp(hl.data(), prefix.c_str(), prefix.size()) != 0)
            return;
        size_t cut = prefix.size();
        if (hl[cut] == '|')
            ++cut;
        else if (hl[cut] != '\0' && hl[cut] != delim)
            return; // another file space whose name begins the same
        memmove(hl.data(), hl.data() + cut, strlen(hl.data() + cut) + 1);
    }
    bool isMember(const ServerAttrib &s) const {
        if (!haveGroup)
            return false;
        for (uint16_t i = 0; i < s.groupInfoCount && s.groupInfo != nullptr; ++i)
            if (s.groupInfo[i].groupId == groupId)
                return true;
        return false;
    }
};

bool given(const char *s) {
    return s != nullptr && s[0] != '\0';
}

GroupMode groupModeOf(const fdtQuery &q, const fileSpec_t *spec) {
    GroupMode g;
    if (q.backType != 32)
        return g;
    g.on = true;
    // The prefix as the query's names carry it (the verb layer's rule):
    // the real volume name behind an alias, else the file-space name.
    if (given(spec->virtualFSName) && spec->keepPath == 0 &&
        text(spec->virtualFSName) != text(spec->fs)) {
        const bool actual = spec->bUseVolAlias == 1 || spec->useActualVolName == 1;
        g.prefix = actual ? text(spec->actualVolName) : text(spec->fs);
    }
    const char *name = spec->bUseVolAlias == 1 && given(spec->volNameAlias) ? spec->volNameAlias
                                                                            : spec->fs;
    if (groupEntry_t *e = groupTable_t::gtFindGroup(q.groups, name != nullptr ? name : "")) {
        g.haveGroup = true;
        g.groupId = e->groupId;
    }
    return g;
}

// Reads the answers of the query sent to their end: 0 at the end of the
// list, else the code that ended it.
int readAnswers(Sess_o *session, fdtQuery &q, fileSpec_t *spec, fdtReceiver &r, uint32_t *count) {
    const bool files = q.listKind == FDT_LIST_FILES;
    const std::string hlPattern = text(spec->hl);
    const bool filterByPath = files && q.queryScope == 2 && hasWildcards(hlPattern);
    const bool caseSensitive = spec->bIsFSCaseSensitive != 0;
    const GroupMode group = groupModeOf(q, spec);
    const char delim = delimiterOf(spec);
    std::vector<char> hl(6001), ll(513);
    unsigned answers = 0;
    for (;;) {
        uint32_t fsId = 0;
        Attrib a{};
        ServerAttrib s{};
        backQryExtra extra{};
        extra.wantGroupInfo = group.on;
        hl[0] = ll[0] = '\0';
        int rc = cuGetBackQryResp(session, &fsId, hl.data(), uint32_t(hl.size()), ll.data(),
                                  uint32_t(ll.size()), &a, nullptr, &s, spec->fsCsType, extra);
        bool member = false;
        if (rc == 0 && group.on) {
            group.makeLocal(hl, delim);
            member = group.isMember(s);
        }
        if (s.groupInfo != nullptr)
            VUD_FREE(s.groupInfo);
        if (rc == QUERY_END || rc == QUERY_NONE)
            return 0;
        if (rc != 0)
            return rc;
        if (++answers % 100 == 0) {
            int cb = r.every100();
            if (cb != CB_GO_ON) {
                traceMessage(FDT_MSG_STOPPED, cb);
                cuFlushServerStream(session);
                return cb;
            }
        }
        a.insDate = s.insDate;
        if (filterByPath && !pathMatches(hlPattern, hl.data(), caseSensitive))
            continue;
        if (files && group.on && !member)
            continue;
        TRACE(TR_DIRDETAIL, "FillDirTree:'%s%s'\n", hl.data(), ll.data());
        fdtObject o{hl.data(), ll.data(), &a, s.objId};
        rc = r.add(o);
        if (rc == 102 || rc == -1) {
            cuFlushServerStream(session);
            return 102;
        }
        if (rc != 0) {
            cuFlushServerStream(session);
            return rc;
        }
        ++*count;
    }
}

using SpecPtr = std::unique_ptr<fileSpec_t, int (*)(fileSpec_t *)>;

// The request's name record (fileSpec_t) under other names: a copy in a
// pool of its own (a copy in the request's pool would go with it) that keeps
// what the query's names are made of (file space, virtual file space and
// volume names, case, delimiter).
SpecPtr namedLike(const fileSpec_t *from, const std::string &hl, const std::string &ll) {
    SpecPtr spec(fmFileSpecDup(from), fmDeleteFileSpec);
    if (spec && (fmSetPathName(spec.get(), hl.c_str()) != 0 ||
                 fmSetFileName(spec.get(), ll.c_str()) != 0))
        spec.reset();
    if (spec)
        spec->baseDirFd = -1;
    return spec;
}

int backupQuery(Sess_o *session, const fdtQuery &q, const fileSpec_t *spec, const char *owner,
                uint8_t state) {
    return cuBackQry(session, q.node, spec, uint8_t(q.listKind), 0, 0, owner, state,
                     QUERY_NO_ORDERING, nullptr, !q.patterns && !TEST_WILDCARDALWAYS.set);
}

} // namespace

int fdtServerPass(Sess_o *session, fdtQuery &q, fdtReceiver &r, uint32_t *countOut) {
    uint32_t count = 0;
    if (countOut != nullptr)
        *countOut = 0;
    if (session == nullptr || q.spec == nullptr)
        return 109;
    const bool dirs = q.listKind == FDT_LIST_DIRS;
    // 1. The owner pattern.
    const std::string ownerText = text(q.owner);
    const std::string owner =
        ownerText.empty() || (dirs && session->sessTestFuncMap(FUNC_OWNER_BY_NODE) != 0)
            ? std::string("*")
            : ownerText;
    // 2. The transaction.
    int rc = cuBeginTxn(session);
    if (rc != 0) {
        traceMessage(FDT_MSG_BEGIN_FAILED, rc);
        return rc;
    }
    // 3. The query's own copy of the names.  This platform converts no
    // names, so no duplicate is made for a conversion.
    const char delim = delimiterOf(q.spec);
    std::string hl = text(q.spec->hl), ll = text(q.spec->ll);
    if (hl == std::string(1, delim))
        hl.clear();
    const uint8_t state = q.backType == 32 ? QUERY_ANY_STATE : QUERY_ACTIVE;
    // 4. The scope.  Group mode asks by name: the answers of an
    // active-objects query carry no group lists, and it would list every
    // file space of a virtual one.
    const bool wholeFs =
        q.backType != 32 && ownerText.empty() && q.entireFs &&
        (q.queryScope == 1 || q.diskCacheMethod == 1 || (q.queryScope == 2 && dirs));
    SpecPtr spec = namedLike(q.spec, hl, ll);
    if (!spec)
        return 102;
    if (wholeFs) {
        rc = cuBackActiveQry(session, spec->fsID, uint8_t(q.listKind));
    } else {
        q.queryScope = 2;
        if (q.dirContents)
            ll = std::string(1, delim) + "*";
        spec = namedLike(q.spec, hl, ll);
        if (!spec)
            return 102;
        if (dirs && q.subdirs) {
            // The directories at the named level first, then every level
            // below it in the main query.
            rc = backupQuery(session, q, spec.get(), owner.c_str(), state);
            if (rc == 0)
                rc = readAnswers(session, q, spec.get(), r, &count);
            if (rc == 0)
                rc = cuBeginTxn(session);
            if (rc == 0) {
                spec = namedLike(q.spec, hl + delim + "*", ll);
                if (!spec)
                    rc = 102;
            }
            if (rc != 0) {
                if (countOut != nullptr)
                    *countOut = count;
                return rc;
            }
        }
        rc = backupQuery(session, q, spec.get(), owner.c_str(), state);
    }
    // 5. A query that could not go out.
    if (rc != 0) {
        traceMessage(FDT_MSG_QUERY_FAILED, rc);
        if (countOut != nullptr)
            *countOut = count;
        return rc;
    }
    // 6. The answers.
    rc = readAnswers(session, q, spec.get(), r, &count);
    // 7. How many.
    if (TR_INCR || TR_DIROPS)
        trNlsPrintf(trSrcFile, __LINE__, FDT_MSG_COUNT, static_cast<unsigned>(count),
                    dirs ? "sub-directory" : "file");
    if (countOut != nullptr)
        *countOut = count;
    return rc;
}

namespace {

// The objects of a pass into the producer's tree or its disk cache.
class TreeReceiver : public fdtReceiver {
public:
    TreeReceiver(backupPrivObject_t *obj, backupSpec *request, int listKind)
        : obj_(obj), request_(request), files_(listKind == FDT_LIST_FILES) {}
    int add(const fdtObject &o) override {
        std::string path = std::string(o.hl) + o.ll;
        if (request_->diskCacheMethod != 0) {
            auto *cache = static_cast<baCache *>(request_->dirCache);
            if (cache == nullptr)
                return FDT_RC_CACHE_FAILED;
            int rc = cache->baCacheAddEntry(path.c_str(), o.attrib, o.objId, 0);
            if (rc != 0)
                return FDT_RC_CACHE_FAILED;
            if (obj_->callback != nullptr) {
                TxnBlock b;
                memset(&b, 0, sizeof b);
                b.fileSpec = request_->fileSpec;
                b.attrib = *o.attrib;
                rc = obj_->callback(CB_CACHE_ENTRY, &b, obj_->callbackData);
                if (rc != CB_GO_ON)
                    return rc;
            }
            return 0;
        }
        if (files_) {
            std::string dir = o.hl;
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            const char *name = o.ll[0] == '/' ? o.ll + 1 : o.ll;
            return dtInsFile(obj_->dirTree, dir.c_str(), name, o.attrib, o.objId);
        }
        int rc = dtInsDir(obj_->dirTree, path.c_str(), o.attrib, nullptr, o.objId);
        return rc == 1 ? 0 : rc;
    }
    int every100() override {
        if (obj_->callback == nullptr)
            return CB_GO_ON;
        _TimerMsg t;
        memset(&t, 0, sizeof t);
        t.timerKind = TIMER_KIND_OBJECTS;
        return obj_->callback(TXN_CB_STATISTICS, &t, obj_->callbackData);
    }

private:
    backupPrivObject_t *obj_;
    backupSpec *request_;
    bool files_;
};

int reportFailed(backupPrivObject_t *obj, backupSpec *request, int rc) {
    if (obj->callback == nullptr)
        return CB_GO_ON;
    TxnBlock b;
    memset(&b, 0, sizeof b);
    b.fileSpec = request->fileSpec;
    b.txnRc = rc;
    return obj->callback(TXN_CB_FAILED, &b, obj->callbackData);
}

// A pass repeated after each successful reopen of a session that failed,
// a bounded number of times: a server that drops every query would else
// hold the request for ever.
int passWithReopen(backupPrivObject_t *obj, int listKind, backupSpec *request) {
    int first = FillDirTree2(obj, listKind, request);
    int rc = first;
    for (int reopens = 0; rc < -49 && reopens < FDT_MAX_REOPENS; ++reopens) {
        // The producer's reopen callback reports each step (72, 73, 80-82).
        int reopen = ReopenSess(obj->session, tlHandleReopenCallBackProd, obj->producer.priv);
        if (reopen != 0) {
            rc = reopen == 500 ? first : reopen;
            break;
        }
        rc = FillDirTree2(obj, listKind, request);
    }
    return rc;
}

} // namespace

int FillDirTree2(backupPrivObject_t *obj, int listKind, backupSpec *request) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr ||
        (listKind != FDT_LIST_FILES && listKind != FDT_LIST_DIRS))
        return 109;
    if (request->diskCacheMethod == 0 && obj->dirTree == nullptr) {
        const fileSpec_t *spec = request->fileSpec;
        obj->dirTree = dtCreate(spec->fsID, spec->fs != nullptr ? spec->fs : "");
        if (obj->dirTree == nullptr)
            return 102;
    }
    fdtQuery q;
    q.spec = request->fileSpec;
    q.node = obj->session->sessGetString(5);
    q.owner = obj->session->sessGetString(8);
    q.listKind = listKind;
    q.queryScope = request->queryScope == 2 ? 2 : 1;
    q.diskCacheMethod = request->diskCacheMethod;
    q.entireFs = request->entireFs != 0;
    q.dirContents = request->dirContents != 0;
    q.subdirs = request->subdirs != 0;
    q.backType = request->backType;
    q.groups = request->priorTable;
    TreeReceiver receiver(obj, request, listKind);
    int rc = fdtServerPass(obj->session, q, receiver, nullptr);
    request->queryScope = uint8_t(q.queryScope);
    return rc;
}

int FillDirTree(backupPrivObject_t *obj, int listKind, backupSpec *request) {
    if (obj == nullptr || request == nullptr || obj->session == nullptr)
        return 109;
    int rc = passWithReopen(obj, listKind, request);
    if (rc == FDT_RC_CACHE_FAILED && request->diskCacheMethod != 0) {
        // A fresh disk cache, filled again from the start.
        reportFailed(obj, request, FDT_RC_CACHE_FAILED);
        if (auto *old = static_cast<baCache *>(request->dirCache)) {
            old->baCacheClose(1);
            delete old;
            request->dirCache = nullptr;
        }
        auto *cache = new (std::nothrow) baCache(CACHE_KEY_LENGTH, BACACHE_RECORD_LEN);
        if (cache == nullptr)
            return 102;
        const fileSpec_t *spec = request->fileSpec;
        rc = cache->baCacheInit(spec->fs != nullptr ? spec->fs : "",
                                request->diskCacheLoc[0] != '\0' ? request->diskCacheLoc : nullptr,
                                0);
        if (rc != 0) {
            delete cache;
            return rc;
        }
        request->dirCache = cache;
        rc = CheckSession(obj->session, SESS_NO_POLICY);
        if (rc == 0)
            rc = passWithReopen(obj, FDT_LIST_DIRS, request);
        if (rc == 0 && listKind == FDT_LIST_FILES)
            rc = passWithReopen(obj, FDT_LIST_FILES, request);
    }
    if (request->diskCacheMethod != 0) {
        // The end of the cache's filling; a cache failure (of the pass or
        // as the report answers) fails the request's object.
        TxnBlock empty;
        memset(&empty, 0, sizeof empty);
        int cb = obj->callback != nullptr ? obj->callback(CB_CACHE_DONE, &empty, obj->callbackData)
                                          : CB_GO_ON;
        if (cb >= 700 && cb <= 702)
            rc = cb;
        if (rc >= 700 && rc <= 702) {
            reportFailed(obj, request, rc);
            AddFailCount(&obj->producer);
            tlSetFuncSpecRC(&obj->producer, rc);
            tlAbort(&obj->producer);
            return 140;
        }
    }
    return rc;
}
