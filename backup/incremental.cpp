#include "backup/incremental.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <sys/stat.h>

#include "backup/backup_object.h"
#include "backup/backup_spec.h"
#include "backup/fill_dir_tree.h"
#include "backup/selective.h"
#include "fileio/obj_query.h"
#include "options/binding.h"
#include "session/session_object.h"
#include "backup/func_spec_info.h"
#include "backup/migrated.h"
#include "backup/missing_dirs.h"
#include "backup/txn_block.h"
#include "backup/txn_producer.h"
#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/guarded_memory.h"
#include "verbs/backup_resp_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/server_attrib.h"
#include "verbs/txn_verbs.h"
#include "messages/trace.h"
#include "options/policy.h"
#include "platform/mount_table.h"
#include "transforms/backup_cache.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// The error classes the attribute reader leaves in the type word.
constexpr uint16_t ERROR_CLASS_MASK = ATTRIB_TYPE_ACL_FAILED | ATTRIB_TYPE_XATTR_FAILED;

// The code an object's error class is reported with, 0 for none.
int errorClassCode(int readRc, const Attrib &a) {
    if (readRc == RC_ACL_INFO_FAILED || (a.attrFlags & ERROR_CLASS_MASK) == ATTRIB_TYPE_ACL_FAILED)
        return RC_ACL_INFO_FAILED;
    if (readRc == RC_XATTR_INFO_FAILED || (a.attrFlags & ATTRIB_TYPE_XATTR_FAILED) != 0)
        return RC_XATTR_INFO_FAILED;
    return 0;
}

// One local entry of a directory.
struct LocalEntry {
    std::string name;
    bool haveAttrib = false; // the attributes could be read
    int readRc = 0;
    Attrib attrib{};
};

std::string joinPath(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The attributes of one object, read without following a link.
// The attributes of path; fsType, when not 0xFFFF, is the type of the file
// system that holds it (known from its directory), which spares the
// attribute read a file-system query per object.
int readAttrib(const std::string &path, Attrib *out, uint32_t fsType = 0xFFFF) {
    memset(out, 0, sizeof *out);
    size_t cut = path.find_last_of('/');
    std::string dir = cut == 0 ? "/" : path.substr(0, cut);
    std::string ll = path.substr(cut);
    fileSpec_t *spec = fmNewFileSpec(dir.c_str(), "", ll.c_str());
    if (spec == nullptr)
        return 102;
    spec->fsBasicType = fsType;
    int rc = fioGetAttrib(spec, out, 0);
    fmDeleteFileSpec(spec);
    return rc;
}

class Walk {
public:
    explicit Walk(incrRequest &r) : req(r) {}

    int run();
    int procBase(const std::string &dir, const incrServerObject *server, int *consumed);
    int compareOne(const std::string &path, const Attrib &attrib, const incrServerObject &server) {
        LocalEntry local;
        local.name = path;
        local.haveAttrib = true;
        local.attrib = attrib;
        return compareBoth(path, local, server);
    }

private:
    using Children = std::map<std::string, incrServerObject>; // by name

    int setUpCache();
    int loadServerDirs();
    int loadServerFiles(const std::string &dir);
    int directory(const std::string &dir);
    int readLocal(const std::string &dir, std::vector<LocalEntry> *dirs,
                  std::vector<LocalEntry> *files);
    int procList(const std::string &dir, std::vector<LocalEntry> &local, Children *server, bool dirs);
    int compare(const std::string &path, const LocalEntry *local, const incrServerObject *server,
                bool dirList);
    int compareBoth(const std::string &path, const LocalEntry &local, const incrServerObject &server);
    int expire(const incrServerObject &server);
    int expireBelow(const std::string &dir);
    int expirePass();
    // The request's name pattern passes for the last component of path.
    bool covers(const std::string &path) const;

    incrRequest &req;
    std::map<std::string, Children> serverDirs;  // by parent path
    std::map<std::string, Children> serverFiles; // by directory path
    std::unique_ptr<baCache> cache;
    bool cacheActive = false;
};

int Walk::loadServerDirs() {
    std::vector<incrServerObject> all;
    int rc = req.inventory->directories(req.top, &all);
    if (rc != 0)
        return rc;
    for (incrServerObject &o : all) {
        if (o.path == req.top)
            continue;
        size_t cut = o.path.find_last_of('/');
        std::string parent = cut == 0 ? "/" : o.path.substr(0, cut);
        std::string name = o.path.substr(cut + 1);
        serverDirs[parent][name] = o;
    }
    return 0;
}

int Walk::loadServerFiles(const std::string &dir) {
    std::vector<incrServerObject> all;
    int rc = req.inventory->files(req.top, dir, &all);
    if (rc != 0)
        return rc;
    for (incrServerObject &o : all) {
        size_t cut = o.path.find_last_of('/');
        std::string parent = cut == 0 ? "/" : o.path.substr(0, cut);
        serverFiles[parent][o.path.substr(cut + 1)] = o;
    }
    return 0;
}

bool Walk::covers(const std::string &path) const {
    if (req.entireFs || req.pattern.empty())
        return true;
    return baMatchEncoded(req.pattern.c_str(), path.c_str() + path.find_last_of('/') + 1) != 0;
}

int Walk::setUpCache() {
    if (!req.diskCache)
        return 0;
    if (!req.entireFs || req.backType != 0) {
        TRACE(TR_INCR, "baIncremental(): disk cache turned off: %s\n",
              !req.entireFs ? "not Entire filespace" : "not incremental backup");
        req.diskCache = false;
        return 0;
    }
    if (!req.sessionUser.empty() && req.sessionUser != "root") {
        req.sink->failed(req.top, INCR_RC_CACHE_NOT_ROOT, 0);
        req.diskCache = false;
        return 0;
    }
    cache = std::make_unique<baCache>(BACACHE_DEFAULT_KEY_SIZE, BACACHE_RECORD_LEN);
    const char *loc = req.diskCacheLoc.empty() ? nullptr : req.diskCacheLoc.c_str();
    int rc = cache->baCacheInit(req.top.c_str(), loc, 0);
    if (rc != 0) {
        // Reported and counted, and the function's code; the walk goes on
        // comparing with the server's view held in memory instead, loaded
        // per directory so that memory stays bounded as the cache would
        // have kept it.  Without a view every object would look new: all
        // would be sent again and nothing deleted would be expired.
        TRACE(TR_INCR, "baIncremental(): the disk cache could not be opened (rc %d): files per directory\n", rc);
        req.sink->failed(req.top, rc, 1);
        req.sink->functionRc(rc);
        cache.reset();
        req.diskCache = false;
        req.queryScope = 2;
        return 0;
    }
    if (req.migrated != nullptr) {
        // The gate's records go to the migrated-file cache beside it.  One
        // that cannot be opened is reported and counted like the disk
        // cache, its code becomes the function's, and the request ends
        // (140: the problem was reported) before any object is examined.
        rc = bmOpenDiskCache(req.migrated, req.top.c_str(), loc);
        if (rc != 0) {
            TRACE(TR_INCR, "baIncremental(): the migrated-file cache could not be opened (rc %d)\n", rc);
            req.sink->failed(req.top, rc, 1);
            req.sink->functionRc(rc);
            return INCR_RC_REPORTED;
        }
    }
    // The server's view goes into the cache as the inventory holds it: a
    // copy of the whole inventory first would double the memory the cache
    // is there to bound.
    rc = req.inventory->eachObject(req.top, [this](const incrServerObject &o) {
        return o.path == req.top ? 0 : cache->baCacheAddEntry(o.path.c_str(), &o.attrib, o.objId, 0);
    });
    if (rc != 0)
        return rc;
    cacheActive = true;
    return 0;
}

int Walk::run() {
    if (req.inventory == nullptr || req.sink == nullptr || req.top.empty())
        return 109;
    int rc = setUpCache();
    if (rc != 0)
        return rc;
    if (!req.diskCache) {
        rc = loadServerDirs();
        if (rc == 0 && req.queryScope == 1)
            rc = loadServerFiles("");
        if (rc != 0)
            return rc;
    }
    rc = directory(req.top);
    if (rc == INCR_RC_CACHE_ERROR)
        req.sink->failed(req.top, rc, 1);
    if (rc == 0 && cacheActive)
        rc = expirePass();
    if (cache) {
        cache->baCacheClose(TEST_PRESERVECACHEDB.set ? 0 : 1);
        cache.reset();
    }
    return rc;
}

int Walk::readLocal(const std::string &dir, std::vector<LocalEntry> *dirs,
                    std::vector<LocalEntry> *files) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return errno == ENOENT ? 104 : errno == EACCES ? 106 : INCR_RC_DIR_UNREADABLE;
    // The directory's file system, asked once: an entry that is not a
    // directory lies on it (a directory may be a mount point and is asked
    // for itself).
    uint32_t dirFsType = 0xFFFF;
    if (fileSpec_t *here = fmNewFileSpec(dir.c_str(), "", "")) {
        fioStatFSInfo info{};
        if (fioStatFS(here, &info) == 0)
            dirFsType = info.fsTypeCode;
        fmDeleteFileSpec(here);
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        LocalEntry entry;
        entry.name = e->d_name;
        // A request for part of the file space reads only the entries its
        // name covers; with sub-directories every directory is entered.
        const bool named = covers(joinPath(dir, entry.name));
        if (!named && !req.subdirs)
            continue;
        bool maybeDir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
        entry.readRc = readAttrib(joinPath(dir, entry.name), &entry.attrib, maybeDir ? 0xFFFF : dirFsType);
        entry.haveAttrib = entry.readRc == 0 || entry.readRc == RC_ACL_INFO_FAILED ||
                           entry.readRc == RC_XATTR_INFO_FAILED;
        bool isDir = entry.haveAttrib && fioObjType(&entry.attrib) == ATTRIB_KIND_DIR &&
                     !fioIsSymlinkAttrib(&entry.attrib);
        if (entry.haveAttrib && req.policy.policy != nullptr) {
            if (isDir)
                pbDirBind(req.policy.policy, &entry.attrib, 1);
            else
                pbFileBind(req.policy.policy, joinPath(dir, entry.name).c_str(), &entry.attrib, 1, 0, 0);
        }
        if (isDir || named)
            (isDir ? dirs : files)->push_back(entry);
    }
    closedir(d);
    auto byName = [](const LocalEntry &a, const LocalEntry &b) { return a.name < b.name; };
    std::sort(dirs->begin(), dirs->end(), byName);
    std::sort(files->begin(), files->end(), byName);
    return 0;
}

int Walk::directory(const std::string &dir) {
    std::vector<LocalEntry> dirs, files;
    int rc = readLocal(dir, &dirs, &files);
    if (rc == 104 || rc == 106)
        return 0;
    if (rc != 0) {
        req.sink->failed(dir, rc, 1);
        return 0;
    }
    Children none;
    auto sd = serverDirs.find(dir);
    rc = procList(dir, dirs, sd != serverDirs.end() ? &sd->second : &none, true);
    if (rc != 0)
        return rc;
    if (!req.diskCache && req.queryScope == 2) {
        rc = loadServerFiles(dir);
        if (rc != 0)
            return rc;
    }
    auto sf = serverFiles.find(dir);
    rc = procList(dir, files, sf != serverFiles.end() ? &sf->second : &none, false);
    if (req.queryScope == 2 && sf != serverFiles.end())
        serverFiles.erase(sf);
    if (rc != 0)
        return rc;
    if (!req.subdirs)
        return 0;
    for (const LocalEntry &d : dirs) {
        if (!d.haveAttrib)
            continue;
        std::string sub = joinPath(dir, d.name);
        if (sub.size() > INCR_MAX_PATH) {
            TRACE(TR_INCR,
                  "PrivIncrFileSpace(): The destination object '%s%s%s' exceeds maximum path "
                  "length %d. Skipping directory ...\n",
                  dir.c_str(), "/", d.name.c_str(), static_cast<int>(INCR_MAX_PATH));
            req.sink->failed(sub, INCR_RC_PATH_TOO_LONG, 1);
            continue;
        }
        rc = directory(sub);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int Walk::procList(const std::string &dir, std::vector<LocalEntry> &local, Children *server,
                   bool dirs) {
    if (cacheActive) {
        // One local entry at a time against its cache record, marked seen.
        for (const LocalEntry &l : local) {
            std::string path = joinPath(dir, l.name);
            baCacheRecord rec;
            int rc = cache->baCacheInspectEntry(path.c_str(), &rec);
            if (rc == CACHE_RC_NOT_FOUND) {
                rc = compare(path, &l, nullptr, dirs);
            } else if (rc == 0) {
                incrServerObject s;
                s.path = path;
                s.isDir = dirs;
                baCacheRecordAttrib(rec.attrib, &s.attrib);
                s.objId = rec.value;
                rc = compare(path, &l, &s, dirs);
            } else {
                TRACE(TR_INCR, "ProcList(): Error Accessing Disk Cache, baCacheInspectEntry(): rc = %d.\n",
                      rc);
                return INCR_RC_CACHE_ERROR;
            }
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    auto s = server->begin();
    auto l = local.begin();
    while (s != server->end() || l != local.end()) {
        int order = s == server->end() ? -1 : l == local.end() ? 1 : l->name.compare(s->first);
        int rc;
        if (order < 0) {
            rc = compare(joinPath(dir, l->name), &*l, nullptr, dirs);
            ++l;
        } else if (order > 0) {
            rc = compare(s->second.path, nullptr, &s->second, dirs);
            ++s;
        } else {
            rc = compare(joinPath(dir, l->name), &*l, &s->second, dirs);
            ++l;
            ++s;
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

int Walk::compare(const std::string &path, const LocalEntry *local, const incrServerObject *server,
                  bool dirList) {
    if (local != nullptr && server == nullptr) {
        if (!local->haveAttrib || !covers(path))
            return 0;
        int code = errorClassCode(local->readRc, local->attrib);
        if (code != 0) {
            req.sink->failed(path, code, 1);
            return 0;
        }
        Attrib bound = local->attrib;
        S_mclass *mc = req.policy.policy != nullptr ? nullptr : req.policy.boundClass;
        if (mc != nullptr) {
            bound.mcP = mc;
            bound.mcNum = mc->mcNum;
            bound.cgNum = mc->baCG != nullptr ? mc->baCG->bacgNum : 0;
        }
        int rc = req.sink->sendObject(path, bound, nullptr);
        return rc == INCR_RC_SKIPPED ? 0 : rc;
    }
    if (local == nullptr) {
        // Gone locally: only what the request's name covers is expired (a
        // directory outside it is not part of the request, nor is anything
        // below it).
        if (!covers(server->path))
            return 0;
        if (dirList) {
            int rc = expireBelow(server->path);
            if (rc != 0)
                return rc;
        }
        return expire(*server);
    }
    return compareBoth(path, *local, *server);
}

int Walk::compareBoth(const std::string &path, const LocalEntry &local,
                      const incrServerObject &server) {
    if (!local.haveAttrib)
        return 0;
    int code = errorClassCode(local.readRc, local.attrib);
    if (code != 0) {
        req.sink->failed(path, code, 1);
        return 0;
    }
    S_mclass *mc = req.policy.policy != nullptr ? local.attrib.mcP : req.policy.boundClass;
    bool group = req.backType == 32;
    if (mc == nullptr || mc->baCG == nullptr) {
        if (server.attrib.mcNum == 0)
            return 0;
        S_mclass *def = req.policy.defaultClass;
        uint32_t to = def != nullptr && def->baCG != nullptr ? def->mcNum : req.policy.graceMcNum;
        TRACE(TR_INCR, def != nullptr && def->baCG != nullptr
                           ? "No backup copy group. Rebind to the Default MC.\n"
                           : "The Default MC has no copy group! Rebind to Grace period MC.\n");
        return req.sink->rebind(path, server.attrib, to);
    }
    Attrib serverCopy = server.attrib;
    Attrib localCopy = local.attrib;
    if (req.policy.policy == nullptr) {
        localCopy.mcP = mc;
        localCopy.mcNum = mc->mcNum;
        localCopy.cgNum = mc->baCG->bacgNum;
    }

    incrDecisionIn in;
    in.answer = fioCmpAttribs(&serverCopy, &localCopy, nullptr);
    in.days = dateSub(&req.serverDate, &server.attrib.insDate);
    in.frequency = mc->baCG->bafrequency;
    in.copyMode = mc->baCG->bacopyMode;
    in.patternPasses = covers(path);
    in.groupMember = group;
    in.migrState = incrServerMigrState(server.attrib);
    in.serverMcNum = server.attrib.mcNum;
    in.localMcNum = mc->mcNum;
    incrDecisionOut out = incrDecide(in);
    if (out.frequencySkip)
        TRACE(TR_INCR, "CompareIncr(): skip %s due to frequency %d > days since last incremental %d\n",
              path.c_str(), static_cast<int>(in.frequency), static_cast<int>(in.days));
    if (out.send) {
        int rc = req.sink->sendObject(path, localCopy, &server.attrib);
        return rc == INCR_RC_SKIPPED ? 0 : rc;
    }
    if (out.queueAttribs) {
        int rc = req.sink->queueObject(INCR_KIND_ATTRIBS, path, localCopy, server.objId);
        if (rc != 0)
            return rc;
    }
    if (out.checkUpdate) {
        int rc = req.sink->updateAttribs(path, localCopy, server.attrib);
        if (rc != 0 && rc != INCR_RC_MIGRATED && rc != INCR_RC_SKIPPED) {
            TRACE(TR_INCR, "Return from tlBackUpdAttr, rc = %d.\n", rc);
            return rc;
        }
    }
    // Only with a known class of the server's version (the disk cache keeps
    // the stored attributes, not the binding).
    if (out.rebind && in.serverMcNum != 0)
        return req.sink->rebind(path, server.attrib, in.localMcNum);
    return 0;
}

int Walk::expire(const incrServerObject &server) {
    // An object the inventory gives without a class is not expired; records
    // of the disk cache carry no class and are all on the server.
    if (server.attrib.mcNum == 0 && !cacheActive)
        return 0;
    return req.sink->queueObject(INCR_KIND_EXPIRE, server.path, server.attrib, server.objId);
}

// Everything the server holds below a directory that is gone locally,
// deepest first: each level's files, then its directories.
int Walk::expireBelow(const std::string &dir) {
    auto sd = serverDirs.find(dir);
    if (sd != serverDirs.end()) {
        for (auto &[name, obj] : sd->second) {
            int rc = expireBelow(obj.path);
            if (rc == 0)
                rc = expire(obj);
            if (rc != 0)
                return rc;
        }
    }
    if (req.queryScope == 2) {
        int rc = loadServerFiles(dir);
        if (rc != 0)
            return rc;
    }
    auto sf = serverFiles.find(dir);
    if (sf != serverFiles.end()) {
        for (auto &[name, obj] : sf->second) {
            int rc = expire(obj);
            if (rc != 0)
                return rc;
        }
        if (req.queryScope == 2)
            serverFiles.erase(sf);
    }
    return 0;
}

struct ExpireContext {
    Walk *walk;
    incrRequest *req;
    int rc;
};

int Walk::expirePass() {
    ExpireContext ctx{this, &req, 0};
    void *current = nullptr;
    baCacheQueryUserData ud = {&ctx, &current, nullptr, nullptr};
    auto callback = [](const char *key, const void *record, void *userData) -> int {
        auto *u = static_cast<baCacheQueryUserData *>(userData);
        auto *c = static_cast<ExpireContext *>(u->callerData);
        const auto *r = static_cast<const baCacheRecord *>(record);
        Attrib a;
        baCacheRecordAttrib(r->attrib, &a);
        return c->req->sink->queueObject(INCR_KIND_EXPIRE, key, a, r->value);
    };
    return cache->baCacheQuery(callback, &ud, 0, nullptr);
}

int Walk::procBase(const std::string &dir, const incrServerObject *server, int *consumed) {
    LocalEntry local;
    local.name = dir;
    local.readRc = readAttrib(dir, &local.attrib);
    local.haveAttrib = local.readRc == 0 || local.readRc == RC_ACL_INFO_FAILED ||
                       local.readRc == RC_XATTR_INFO_FAILED;
    if (local.haveAttrib && fioObjType(&local.attrib) != ATTRIB_KIND_DIR)
        return 105;
    if (!local.haveAttrib) {
        // Absent locally: never compared with what the failed read left.
        *consumed = server != nullptr ? 0 : 1;
        return server != nullptr ? expire(*server) : 0;
    }
    *consumed = server != nullptr ? 1 : 2;
    return compare(dir, &local, server, false);
}

} // namespace

unsigned incrServerMigrState(const Attrib &server) {
    return (server.flagsA & ATTRIB_A_MIGSTATE_MASK) >> ATTRIB_A_MIGSTATE_SHIFT;
}

incrDecisionOut incrDecide(const incrDecisionIn &in) {
    incrDecisionOut out;
    int a = in.answer;
    if (in.specObjType == 6 || in.specObjType == 8 || in.specObjType == 9)
        a = 1;
    if (a == -1 && (in.groupMember || TEST_DISABLEATTRIBUPDATE.set))
        a = 1;
    out.answer = a;
    const bool absolute = in.copyMode != INCR_MODE_MODIFIED;
    const bool full = a == 1 || absolute || TEST_FULLINCR.set;
    bool step8 = false;
    if (in.days >= in.frequency) {
        if (full && in.patternPasses) {
            out.send = true;
            return out;
        }
        if (!full && a == -1 && in.patternPasses)
            out.queueAttribs = true;
        step8 = true;
    } else if (a == 0 && !absolute) {
        step8 = true;
    } else {
        out.frequencySkip = true;
    }
    if (step8 && !in.groupMember)
        out.checkUpdate = !(a == 0 && (in.migrState == 1 || in.migrState == 2));
    out.rebind = !in.groupMember && in.patternPasses && in.serverMcNum != in.localMcNum;
    return out;
}

int baIncrementalWalk(incrRequest &req) {
    Walk w(req);
    return w.run();
}

int incrProcBase(incrRequest &req, const std::string &dir, const incrServerObject *server,
                 int *consumed) {
    if (consumed == nullptr || req.sink == nullptr)
        return 109;
    Walk w(req);
    return w.procBase(dir, server, consumed);
}

int incrCompareOne(incrRequest &req, const std::string &path, const Attrib &local,
                   const incrServerObject &server) {
    if (req.sink == nullptr)
        return 109;
    Walk w(req);
    return w.compareOne(path, local, server);
}

// ---- The walk in the engine ------------------------------------------------

incrSessionInventory::incrSessionInventory(Sess_o *session, const std::string &fsPath, uint32_t fsId,
                                           const std::string &node, const std::string &owner)
    : session_(session), fs_(fsPath == "/" ? "" : fsPath), node_(node), owner_(owner), fsId_(fsId) {}

namespace {

// The answers of one pass as the walk's server objects, below top only.
class InventoryReceiver : public fdtReceiver {
public:
    InventoryReceiver(const std::string &fs, const std::string &top, bool dirs,
                      std::vector<incrServerObject> *out)
        : fs_(fs), top_(top + "/"), dirs_(dirs), out_(out) {}
    int add(const fdtObject &from) override {
        incrServerObject o;
        o.path = fs_ + from.hl + from.ll;
        if (o.path.compare(0, top_.size(), top_) != 0)
            return 0;
        o.attrib = *from.attrib;
        o.objId = from.objId;
        o.isDir = fioObjType(&o.attrib) == ATTRIB_KIND_DIR && !fioIsSymlinkAttrib(&o.attrib);
        // Each list keeps the objects its attributes say are of its kind
        // (a server that lists other types too adds nothing twice).
        if (o.isDir == dirs_)
            out_->push_back(std::move(o));
        return 0;
    }

private:
    std::string fs_, top_;
    bool dirs_;
    std::vector<incrServerObject> *out_;
};

} // namespace

int incrSessionInventory::load(const std::string &top) {
    if (loaded_ && loadedTop_ == top)
        return 0;
    dirs_.clear();
    files_.clear();
    filesByDir_.clear();
    if (session_ == nullptr || top.compare(0, fs_.size(), fs_) != 0)
        return 109;
    // The server's directories, then its files, by the passes that fill a
    // producer's directory tree: the whole file space in one query each,
    // or what lies below top.
    std::string below = top.substr(fs_.size());
    const bool wholeFs = below.empty() || below == "/";
    fileSpec_t *spec = fmNewFileSpec(fs_.empty() ? "/" : fs_.c_str(),
                                     wholeFs ? "" : (below + "*").c_str(), "/*");
    if (spec == nullptr)
        return 102;
    fmSetfsID(spec, fsId_);
    spec->bIsFSCaseSensitive = 1;
    int rc = 0;
    for (int kind : {FDT_LIST_DIRS, FDT_LIST_FILES}) {
        fdtQuery q;
        q.spec = spec;
        q.node = node_.empty() ? nullptr : node_.c_str();
        q.owner = owner_.c_str();
        q.listKind = kind;
        q.entireFs = wholeFs;
        q.patterns = true;
        InventoryReceiver receiver(fs_, top == "/" ? "" : top, kind == FDT_LIST_DIRS,
                                   kind == FDT_LIST_DIRS ? &dirs_ : &files_);
        rc = fdtServerPass(session_, q, receiver, nullptr);
        if (rc != 0)
            break;
    }
    fmDeleteFileSpec(spec);
    if (rc == 0) {
        for (size_t i = 0; i < files_.size(); ++i)
            filesByDir_[files_[i].path.substr(0, files_[i].path.find_last_of('/'))].push_back(i);
        loaded_ = true;
        loadedTop_ = top;
    }
    return rc;
}

int incrSessionInventory::directories(const std::string &top, std::vector<incrServerObject> *out) {
    int rc = load(top);
    if (rc == 0)
        out->insert(out->end(), dirs_.begin(), dirs_.end());
    return rc;
}

int incrSessionInventory::eachObject(const std::string &top,
                                     const std::function<int(const incrServerObject &)> &fn) {
    int rc = load(top);
    for (size_t i = 0; rc == 0 && i < dirs_.size(); ++i)
        rc = fn(dirs_[i]);
    for (size_t i = 0; rc == 0 && i < files_.size(); ++i)
        rc = fn(files_[i]);
    return rc;
}

int incrSessionInventory::files(const std::string &top, const std::string &dir,
                                std::vector<incrServerObject> *out) {
    int rc = load(top);
    if (rc != 0)
        return rc;
    if (dir.empty()) {
        out->insert(out->end(), files_.begin(), files_.end());
        return 0;
    }
    // The files of one directory through the index made at the load: one
    // lookup a directory, not a scan of the whole inventory.
    auto it = filesByDir_.find(dir);
    if (it != filesByDir_.end())
        for (size_t i : it->second)
            out->push_back(files_[i]);
    return 0;
}

incrProducerSink::incrProducerSink(txnProducerObject_t *producer, backupSpec *request,
                                   const std::string &fsPath, uint32_t fsId, bmContext *migrated,
                                   baStatusCallback_t callback, void *data)
    : producer_(producer), request_(request), fs_(fsPath == "/" ? "" : fsPath), fsId_(fsId),
      migrated_(migrated), callback_(callback), data_(data) {}

fileSpec_t *incrProducerSink::specOf(const std::string &path) {
    std::string rel = path.substr(fs_.size());
    size_t cut = rel.find_last_of('/');
    fileSpec_t *spec = fmNewFileSpec(fs_.empty() ? "/" : fs_.c_str(), rel.substr(0, cut).c_str(),
                                     rel.substr(cut).c_str());
    if (spec != nullptr) {
        fmSetfsID(spec, fsId_);
        spec->bIsFSCaseSensitive = 1;
    }
    return spec;
}

namespace {

// What an object sent from this client carries besides its binding.
void stamp(Attrib *a) {
    a->os = ATTRIB_OS_UNIX;
    a->clientKind = 1;
    a->build = ATTRIB_BUILD_LEVEL;
    a->mod = ATTRIB_MOD_LEVEL;
    a->bindInfo = 1;
}

} // namespace

int incrProducerSink::sendObject(const std::string &path, const Attrib &local, const Attrib *) {
    fileSpec_t *spec = specOf(path);
    if (spec == nullptr)
        return 102;
    Attrib a = local;
    stamp(&a);
    int rc = 0;
    if (migrated_ != nullptr)
        rc = procBackMigr(migrated_, spec, &a, 0, 0);
    if (rc == BM_RC_RECORDED || rc == BM_RC_SKIPPED) {
        fmDeleteFileSpec(spec);
        return rc == BM_RC_SKIPPED ? INCR_RC_SKIPPED : 0;
    }
    if (rc == 0) {
        int kind = baSendKindOf(a.attrFlags);
        rc = tlBackObj(producer_, kind != 0 ? kind : 1, request_, &a, spec);
    } else {
        failed(path, rc, 1);
        rc = 0;
    }
    fmDeleteFileSpec(spec);
    return rc;
}

int incrProducerSink::queueObject(int kind, const std::string &path, const Attrib &attrib, uint64_t) {
    fileSpec_t *spec = specOf(path);
    if (spec == nullptr)
        return 102;
    Attrib a = attrib;
    stamp(&a);
    int rc = tlBackObj(producer_, kind, request_, &a, spec);
    fmDeleteFileSpec(spec);
    return rc;
}

int incrProducerSink::updateAttribs(const std::string &path, const Attrib &, const Attrib &server) {
    if (migrated_ == nullptr)
        return INCR_RC_SKIPPED;
    fileSpec_t *spec = specOf(path);
    if (spec == nullptr)
        return 102;
    Attrib a = server;
    int rc = procBackMigr(migrated_, spec, &a, 10, 0);
    fmDeleteFileSpec(spec);
    if (rc == 0)
        return INCR_RC_SKIPPED; // a resident file: nothing changed for space management
    if (rc != BM_RC_RECORDED && rc != BM_RC_SKIPPED) {
        failed(path, rc, 1);
        return INCR_RC_SKIPPED;
    }
    return rc;
}

int incrProducerSink::rebind(const std::string &path, const Attrib &server, uint32_t mcNum) {
    fileSpec_t *spec = specOf(path);
    if (spec == nullptr)
        return 102;
    Attrib a = server;
    stamp(&a);
    int rc = tlBackRebind(producer_, spec, &a, mcNum);
    fmDeleteFileSpec(spec);
    return rc;
}

void incrProducerSink::functionRc(int rc) {
    if (producer_ != nullptr)
        tlSetFuncSpecRC(producer_, rc);
}

void incrProducerSink::failed(const std::string &path, int rc, int counted) {
    fileSpec_t *spec = specOf(path);
    if (spec == nullptr)
        return;
    TxnBlock b;
    memset(&b, 0, sizeof b);
    b.fileSpec = spec;
    b.txnRc = rc;
    if (callback_ != nullptr)
        callback_(TXN_CB_FAILED, &b, data_);
    if (counted && producer_ != nullptr)
        AddFailCount(producer_);
    fmDeleteFileSpec(spec);
}

int incrInventory::eachObject(const std::string &top,
                              const std::function<int(const incrServerObject &)> &fn) {
    std::vector<incrServerObject> all;
    int rc = directories(top, &all);
    if (rc == 0)
        rc = files(top, "", &all);
    for (size_t i = 0; rc == 0 && i < all.size(); ++i)
        rc = fn(all[i]);
    return rc;
}

std::string incrPatternOf(const fileSpec_t *spec) {
    std::string ll = spec != nullptr && spec->ll != nullptr ? spec->ll : "";
    if (!ll.empty() && ll[0] == '/')
        ll.erase(0, 1);
    std::string out;
    for (char c : ll)
        out += c == '*' ? BA_PATTERN_ANY : c == '?' ? BA_PATTERN_ONE : c;
    return out == std::string(1, BA_PATTERN_ANY) ? std::string() : out;
}

namespace {

// The walk of the request's directory in the producer run that is open:
// the server's view is loaded while the producer holds the session, the
// migrated files are recorded into *list.  A request for part of the file
// space (partial) covers only the names of its low-level name.
int incrWalk(backupPrivObject_t *obj, backupSpec *request, BackMigrList **list, bool sendMigrated) {
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    fileSpec_t *spec = request->fileSpec;
    const std::string fsPath = spec->fs != nullptr ? spec->fs : "";
    std::string top = (fsPath == "/" ? "" : fsPath) + (spec->hl != nullptr ? spec->hl : "");
    while (top.size() > 1 && top.back() == '/')
        top.pop_back();
    if (top.empty())
        top = "/";

    tlProducerSessLock(tlGetTxnQ(producer), session);
    tlSetTxnFilesOnly(producer, request->txnFilesOnly);
    const char *node = session->sessGetString(5);
    incrSessionInventory inventory(session, fsPath, spec->fsID, node != nullptr ? node : "", "");
    std::vector<incrServerObject> loaded;
    int rc = inventory.directories(top, &loaded);
    const bool expireNamed = request->objType == INCR_OBJTYPE_EXPIRE && request->dirSpec &&
                             !request->entireFs && !request->filesOnly && !request->emptyPath;
    if (rc == 0 && expireNamed)
        rc = inventory.files(top, "", &loaded);
    session->sessLock(FREELOCK);
    if (rc != 0)
        return rc;

    // The sink offers each file to the gate itself (the producer's own
    // gate is not installed, so no file is asked twice).
    bmWalkGate gate(obj, request, list);
    bmContext &migrated = *gate.context();
    incrProducerSink sink(producer, request, fsPath, spec->fsID, &migrated, obj->callback,
                          obj->callbackData);

    if (expireNamed) {
        // A name that no longer exists (a renamed directory's old name): the
        // object and what the server holds below it are expired, the
        // deepest first, the object with the default class's binding.
        std::sort(loaded.begin(), loaded.end(), [](const incrServerObject &a, const incrServerObject &b) {
            return a.path > b.path;
        });
        for (const incrServerObject &o : loaded) {
            rc = sink.queueObject(INCR_KIND_EXPIRE, o.path, o.attrib, o.objId);
            if (rc != 0)
                return rc;
        }
        Attrib named{};
        PolicySet *set = session->policy != nullptr ? psqGetPolHdr(session->policy, psqOwnNode) : nullptr;
        if (set != nullptr && set->defaultMC != nullptr) {
            named.mcP = set->defaultMC;
            named.mcNum = set->defaultMC->mcNum;
        }
        named.attrFlags = ATTRIB_SUBKIND_ORDINARY | ATTRIB_KIND_DIR | ATTRIB_TYPE_USABLE;
        return sink.queueObject(INCR_KIND_EXPIRE, top, named, 0);
    }

    incrRequest walk;
    walk.top = top;
    walk.queryScope = request->queryScope == 2 ? 2 : 1;
    // The disk cache as the request asks for it (the options, then the file
    // space's INCLUDE.FS statement); it needs a session run as root.
    walk.diskCache = request->diskCacheMethod != 0;
    walk.diskCacheLoc = request->diskCacheLoc;
    if (const char *owner = session->sessGetString(8))
        walk.sessionUser = owner;
    walk.entireFs = request->entireFs != 0;
    if (!walk.entireFs)
        walk.pattern = incrPatternOf(spec);
    walk.backType = request->backType == 32 ? 32 : 0;
    walk.subdirs = request->subdirs != 0 || request->entireFs != 0;
    dateLocal(&walk.serverDate);
    walk.policy.policy = session->policy;
    walk.inventory = &inventory;
    walk.sink = &sink;
    walk.migrated = &migrated;
    tlSetSparseTree(producer, 0);
    rc = baIncrementalWalk(walk);
    tlSetSparseTree(producer, request->sparseTree);
    // The disk-cache form lives only as long as this walk: what it holds
    // goes out now even for an entry of a list (whose in-memory list would
    // be sent with the list's end).
    if (rc == 0 && (sendMigrated || migrated.cacheMigr != nullptr))
        rc = gate.send(BM_KIND_BACKUP_FROM_COPY, "", 0);
    return rc;
}

} // namespace

int baIncremental(backupPrivObject_t *obj, backupSpec *request) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr || obj->session == nullptr)
        return 109;
    txnProducerObject_t *producer = &obj->producer;
    Sess_o *session = obj->session;
    tlProducerSessLock(tlGetTxnQ(producer), session);
    tlSetTxnType(producer, TXN_TYPE_INCR);
    int rc = request->backType == BACK_TYPE_SNAPDIFF
                 ? 0
                 : tlInit(producer, request->txnSetting1, request->txnSetting2);
    session->sessLock(FREELOCK);
    if (rc == 0)
        rc = PrepareSystemDrive(request, request->fileSpec->corrEntry, obj);
    if (rc != 0)
        return rc;
    if (!request->entireFs && request->objType != INCR_OBJTYPE_EXPIRE && request->sparseTree) {
        // The parents of the named directory the server lacks go first.
        tlSetSparseTree(producer, 1);
        rc = tlSolveSparseTree(producer, session, request, SPARSE_KIND_BACKUP, nullptr, nullptr);
        tlSetSparseTree(producer, request->sparseTree);
        if (rc != 0)
            return baEndWalk(obj, request, rc);
    }
    BackMigrList *list = nullptr;
    rc = incrWalk(obj, request, &list, true);
    DestroyBackMigrList(&list);
    if (rc == INCR_RC_REPORTED) {
        // Ended before any object was examined, the problem reported and
        // the function's code set: the list opened above goes unsent (an
        // end would tell the server the file space was backed up whole).
        tlAbort(producer);
        return rc;
    }
    return baEndWalk(obj, request, rc);
}

int baIncrementalEntry(backupPrivObject_t *obj, backupSpec *request, BackMigrList **migrated) {
    if (obj == nullptr || request == nullptr || request->fileSpec == nullptr || obj->session == nullptr ||
        migrated == nullptr)
        return 109;
    return incrWalk(obj, request, migrated, false);
}
