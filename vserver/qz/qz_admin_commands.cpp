/*
 * Runs one-line administrative commands against the node-proxy, filespace and object databases of
 * a store, and sends the replies through a callback. ProcessAdminCommand splits and upper-cases
 * the line, finds the command in a table of abbreviations and calls its handler with the words.
 * Two outcomes travel separately: a handler's return value is a hard failure that ends the command
 * without a closing line, while `result` tells the caller how the command itself fared. Handlers
 * open a database, work and close it again, and loadNodes supplies the node names for those that
 * go through the per-node databases.
 */
#include "vserver/qz/qz_admin_commands.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "foundation/tokens.h"
#include "messages/trace.h"
#include "vserver/qzdb/qzdb_store.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// As the first word of a line this lets the command through whether or not TEST_ENABLEVS is set.
// It is compared after upper-casing, so its case does not matter.
constexpr char MARKER[] = "*KZR*";
constexpr char DELIMS[] = " \t\n\r\f";
// A return code for a missing store, database or send function, not to be confused with
// RES_MISSING, which goes into `result` when an UPDATE finds nothing to change.
constexpr int RC_MISSING = 113;

// Values for `result`. A command can return 0 and still have failed with one of these.
constexpr uint16_t RES_OK = 0, RES_SYNTAX = 2, RES_OPERANDS = 3, RES_DB = 4, RES_EXISTS = 10, RES_MISSING = 11;

// A null word matches nothing. The minimum is the shortest accepted form, so the callers choose it
// long enough to tell their keywords apart: DEFINE and DELETE share "DE" and ask for three
// letters.
bool abbrev(const char *word, const char *keyword, int minimum) {
    return word && Abbrev(word, keyword, minimum) == 1;
}

// The cast matters: toupper is undefined for negative values, which a plain char above 127 can be.
void upcase(char *s) {
    for (; *s; s++)
        *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
}

// Cuts a name that is too long to fit and always terminates it; a null input gives an empty name.
void copyName(char *out, size_t room, const char *in) { snprintf(out, room, "%s", in ? in : ""); }

const char *const helpRows[] = {
    "\n************** INTERNAL USE ONLY ! **************\n\n",
    "   DEFINE DOMAIN domain\n",
    "   DEFINE POLICYSET domain policyset\n",
    "   DEFINE MGMTCLASS domain policyset mgmtclass\n",
    "   DEFINE COPYGROUP domain policyset mgmtclass copygroup\n",
    "                       [VERE=n] [VERD=n] [RETE=n] [RETO=n]\n",
    "   \n",
    "   DELETE FILESPACE nodename filespace\n",
    "   DELETE FILESPACE nodename *\n",
    "   DELETE DOMAIN domain\n",
    "   DELETE POLICYSET domain policyset\n",
    "   DELETE MGMTCLASS domain policyset mgmtclass\n",
    "   DELETE COPYGROUP domain policyset mgmtclass copygroup\n",
    "   \n",
    "   DUMP [file-name]\n",
    "   \n",
    "   HELP\n",
    "   \n",
    "   QUERY NODE\n",
    "   QUERY PROXY\n",
    "   QUERY FILESPACE\n",
    "   QUERY DOMAIN domain\n",
    "   QUERY POLICYSET domain policyset\n",
    "   QUERY MGMTCLASS domain policyset mgmtclass \n",
    "   QUERY COPYGROUP domain policyset mgmtclass copygroup\n",
    "   \n",
    "   REGISTER NODE nodename\n",
    "   \n",
    "   REMOVE NODE nodename\n",
    "   \n",
    "   SHOW VERSION nodename\n",
    "   \n",
    "   UPDATE DOMAIN domain\n",
    "   UPDATE POLICYSET domain policyset\n",
    "   UPDATE MGMTCLASS domain policyset mgmtclass\n",
    "   UPDATE COPYGROUP domain policyset mgmtclass copygroup\n",
    "                       [VERE=n] [VERD=n] [RETE=n] [RETO=n]\n",
    "\n************** INTERNAL USE ONLY ! **************\n",
};

// A dump file: one name in the dump directory, never a link.
bool dumpNameValid(const char *name) {
    // The name is appended to the dump directory, so a slash or the two dot names could lead out
    // of it. The length may be 1 to 255 bytes.
    return name && *name && strlen(name) < 256 && !strchr(name, '/') && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

} // namespace

// Owns a list of node names and frees it on any return. To hand the list to another owner, set
// `list` to null in the old one, or both destructors would delete it.
struct ZolQzAdminCommands::nodeList {
    LinkedList_t *list = nullptr;
    ~nodeList() {
        if (list)
            delete_LinkedList(list);
    }
};

// Without a given directory the dumps go below the store's staging directory. When there is no
// store or that path does not fit, dumpDir stays empty, which DUMP_Command refuses; a path cut
// short could name some other directory.
ZolQzAdminCommands::ZolQzAdminCommands(VSQZ *s, const char *dumpDirectory, sendFn fn, void *ctx)
    : store(s), send(fn), context(ctx) {
    if (dumpDirectory)
        copyName(dumpDir, sizeof dumpDir, dumpDirectory);
    else if (!s || snprintf(dumpDir, sizeof dumpDir, "%s/.ZimQzDumps", s->stagingDirectory()) >=
                       static_cast<int>(sizeof dumpDir))
        dumpDir[0] = '\0';
}

// Sends one piece of reply text and returns the callback's code. A text longer than
// QZ_ADM_TEXT_MAX is cut to that length in a temporary copy; the rest is not sent. Returns 102
// when there is no memory for the copy.
int ZolQzAdminCommands::text(const char *t) {
    if (!send)
        return RC_MISSING;
    if (strlen(t) <= QZ_ADM_TEXT_MAX)
        return send(context, t);
    char *cut = static_cast<char *>(VUD_MALLOC(QZ_ADM_TEXT_MAX + 1));
    if (!cut)
        return 102;
    memcpy(cut, t, QZ_ADM_TEXT_MAX);
    cut[QZ_ADM_TEXT_MAX] = '\0';
    int rc = send(context, cut);
    VUD_FREE(cut);
    return rc;
}

// False means just that no list could be made. When the database does not open, the answer is true
// with an empty list, so a caller for whom that is an error must test for it, as QUERY_Command
// does. It opens and closes the node-proxy database itself and is called while that is closed.
bool ZolQzAdminCommands::loadNodes(nodeList &out) {
    out.list = new_LinkedList(StandardFreeDestructor, 0);
    if (!out.list)
        return false;
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    if (np->qzDbNodeProxyDbOpen(1, 60, 0) != 0)
        return true;
    qzNodeCriteria c;
    memset(&c, 0, sizeof c);
    qzQueryHandle *h = np->qzDbNodeProxyDbQueryBegin(qzQueryUserNode, &c);
    if (h) {
        void *r = nullptr;
        while (np->qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0) {
            // The name is duplicated because the query result it sits in is freed before the next
            // one is fetched. The list takes over the copy on a successful insert.
            char *name = qzDupString(static_cast<qzDbNodeQueryResults *>(r)->node);
            if (name && !llInsertAtBottom(out.list, name))
                VUD_FREE(name);
            qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryUserNode, r);
        }
        qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
    }
    np->qzDbNodeProxyDbClose(0, 0);
    return true;
}

// ---------------------------------------------------------------------------
// Parsing and dispatch

int ZolQzAdminCommands::ProcessAdminCommand(const char *line, uint16_t &result) {
    // All parts are checked here once, so the handlers use the databases without testing them.
    // `result` is not set on this return.
    if (!store || !send || !store->getNodeProxyDb() || !store->getFilespaceDb() || !store->getObjectDb())
        return RC_MISSING;
    result = RES_OK;
    // A null line is treated as an empty one and ends as a syntax error. The copy is needed
    // because strtok_r writes terminators into the text it splits.
    char *copy = qzDupString(line ? line : "");
    if (!copy) {
        result = RES_DB;
        return text("\n");
    }
    char *argv[QZ_ADM_MAX_WORDS] = {};
    uint16_t argc = 0;
    char *save = nullptr;
    char *word = strtok_r(copy, DELIMS, &save);
    if (!word) {
        result = RES_SYNTAX;
    } else {
        upcase(word);
        // After the marker the command proper starts with the next word. Without it the first word
        // already is the command, and it is accepted only while TEST_ENABLEVS is set.
        if (strcmp(word, MARKER) == 0)
            word = strtok_r(nullptr, DELIMS, &save);
        else if (!TEST_ENABLEVS.set)
            result = RES_SYNTAX;
        // Does not run at all once `result` holds an error. All words are upper-cased, names and
        // values too: "def dom abc" arrives in the handler as DEF, DOM and ABC.
        for (; result == RES_OK && word; word = strtok_r(nullptr, DELIMS, &save)) {
            if (argc == QZ_ADM_MAX_WORDS) {
                // More words than the vector holds: the line is refused.
                result = RES_OPERANDS;
                break;
            }
            upcase(word);
            argv[argc++] = word;
        }
        // Reached by a line that holds the marker and nothing else.
        if (result == RES_OK && argc == 0)
            result = RES_SYNTAX;
    }
    int rc = 0;
    if (result == RES_OK) {
        struct row {
            const char *keyword;
            int minimum;
            int (ZolQzAdminCommands::*run)(char **, uint16_t, uint16_t &);
        };
        // The first row that matches wins. A row with a null handler, as for ROLLBACK, makes the
        // word a known command for which nothing is run.
        static const row table[] = {
            {"DEFINE", 3, &ZolQzAdminCommands::DEFINE_Command},
            {"DELETE", 3, &ZolQzAdminCommands::DELETE_Command},
            {"DUMP", 2, &ZolQzAdminCommands::DUMP_Command},
            {"HELP", 1, &ZolQzAdminCommands::HELP_Command},
            {"QUERY", 1, &ZolQzAdminCommands::QUERY_Command},
            {"RECLAIMSPACE", 9, &ZolQzAdminCommands::RECLAIMSPACE_Command},
            {"REGISTER", 3, &ZolQzAdminCommands::REGISTER_Command},
            {"REMOVE", 3, &ZolQzAdminCommands::REMOVE_Command},
            {"ROLLBACK", 4, nullptr},
            {"SHOW", 2, &ZolQzAdminCommands::SHOW_Command},
            {"UPDATE", 3, &ZolQzAdminCommands::UPDATE_Command},
        };
        const row *hit = nullptr;
        for (const row &r : table)
            if (abbrev(argv[0], r.keyword, r.minimum)) {
                hit = &r;
                break;
            }
        if (!hit)
            result = RES_SYNTAX;
        else if (hit->run)
            rc = (this->*hit->run)(argv, argc, result);
    }
    // The words in argv point into this copy, so it must outlive the handler.
    VUD_FREE(copy);
    if (rc != 0)
        return rc;
    // The closing line tells success from failure; on failure it is blank and the reason is found
    // in `result`.
    return text(result == RES_OK ? "\nCommand completed successfully.\n" : "\n");
}

// ---------------------------------------------------------------------------
// QUERY, SHOW, DUMP

int ZolQzAdminCommands::QUERY_Command(char **argv, uint16_t argc, uint16_t &result) {
    // The words count from the command itself, so 2 means the command and the kind of thing to
    // list.
    if (argc < 2) {
        result = RES_OPERANDS;
        return 0;
    }
    nodeList nodes;
    // The node names are loaded whatever is queried, so a store without any node answers RES_DB to
    // a policy query as well.
    if (!loadNodes(nodes) || llIsEmpty(nodes.list)) {
        result = RES_DB;
        return 0;
    }
    const char *kind = argv[1];
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    char line[1400];
    if (abbrev(kind, "NODE", 1)) {
        text("\nNodes\n-----------------------------------------\n");
        for (llNode_t *n = llGetNextItem(nodes.list, nullptr); n; n = llGetNextItem(nodes.list, n)) {
            snprintf(line, sizeof line, "%s\n", static_cast<char *>(llGetData(nodes.list, n)));
            text(line);
        }
    } else if (abbrev(kind, "PROXY", 4)) {
        // Remembered so that the close below is made only for an open that succeeded.
        bool opened = np->qzDbNodeProxyDbOpen(1, 60, 0) == 0;
        qzProxyCriteria c;
        memset(&c, 0, sizeof c);
        qzQueryHandle *h = np->qzDbNodeProxyDbQueryBegin(qzQueryProxyRule, &c);
        if (h) {
            text("\nProxy Relationships (Target -- Agent)\n--------------------------------------\n");
            void *r = nullptr;
            while (np->qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0) {
                auto *p = static_cast<qzDbProxyQueryResults *>(r);
                snprintf(line, sizeof line, "%s -- %s\n", p->target, p->agent);
                text(line);
                qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(qzQueryProxyRule, r);
            }
            qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
        }
        if (opened)
            np->qzDbNodeProxyDbClose(0, 0);
    } else if (abbrev(kind, "FILESPACE", 2)) {
        text("\nFilespaces (NODENAME -- FILESPACE)\n--------------------------------------\n");
        qzDbFilespaceDatabase *fs = store->getFilespaceDb();
        for (llNode_t *n = llGetNextItem(nodes.list, nullptr); n; n = llGetNextItem(nodes.list, n)) {
            const char *node = static_cast<char *>(llGetData(nodes.list, n));
            // The stored node name may be in mixed case while the typed word has been upper-cased,
            // hence the comparison without case.
            if (argc > 2 && strcasecmp(argv[2], node) != 0)
                continue;
            // Filespaces are kept per node, so the database is opened and closed once for each. A
            // node whose database does not open is left out and the listing goes on.
            if (fs->qzDbFSDbOpen(node, 1, 60, 0) != 0)
                continue;
            qzQueryHandle *h = fs->qzDbFSDbQueryBegin(nullptr);
            if (h) {
                qzDbFSQueryResults *r = nullptr;
                while (fs->qzDbFSDbGetNextQueryResult(h, &r) == 0) {
                    snprintf(line, sizeof line, "%s -- %s\n", node, r->fsName);
                    text(line);
                    qzDbFilespaceDatabase::qzDbFSDbFree(r);
                }
                qzDbFilespaceDatabase::qzDbFSDbQueryEnd(h);
            }
            fs->qzDbFSDbClose(0, 0);
        }
    } else {
        struct policyKind {
            const char *keyword;
            int minimum;
            qzDbQueryType_t type;
            const char *heading;
        };
        // The four policy kinds differ in query type, heading and output format, and share the
        // loop below. COPYGROUP asks for three letters, the others for two.
        static const policyKind kinds[] = {
            {"DOMAIN", 2, qzQueryDomain, "\nDOMAINS\n--------------------------------------\n"},
            {"POLICYSET", 2, qzQueryPolicySet, "\nPOLICYSETS\n--------------------------------------\n"},
            {"MGMTCLASS", 2, qzQueryMgmtClass, "\nMGMTCLASS\n--------------------------------------\n"},
            {"COPYGROUP", 3, qzQueryCopyGroup, "\nCOPYGROUPS\n--------------------------------------\n"},
        };
        const policyKind *k = nullptr;
        for (const policyKind &p : kinds)
            if (abbrev(kind, p.keyword, p.minimum)) {
                k = &p;
                break;
            }
        if (!k) {
            result = RES_OPERANDS;
            return 0;
        }
        bool opened = np->qzDbNodeProxyDbOpen(1, 60, 0) == 0;
        text(k->heading);
        qzPolicyCriteria c;
        memset(&c, 0, sizeof c);
        if (argc > 2)
            copyName(c.domain, sizeof c.domain, argv[2]);
        // The domain narrows all four queries. The further names are used for copy groups alone;
        // each one may be left off from the right.
        if (k->type == qzQueryCopyGroup) {
            if (argc > 3)
                copyName(c.policySet, sizeof c.policySet, argv[3]);
            if (argc > 4)
                copyName(c.mgmtClass, sizeof c.mgmtClass, argv[4]);
            if (argc > 5)
                copyName(c.copyGroup, sizeof c.copyGroup, argv[5]);
        }
        qzQueryHandle *h = np->qzDbNodeProxyDbQueryBegin(k->type, &c);
        if (h) {
            void *r = nullptr;
            while (np->qzDbNodeProxyDbGetNextQueryResult(h, &r) == 0) {
                auto *p = static_cast<qzDbPolicyQueryResults *>(r);
                switch (k->type) {
                case qzQueryDomain:
                    snprintf(line, sizeof line, "%s\n", p->domain);
                    break;
                case qzQueryPolicySet:
                    snprintf(line, sizeof line, "%s:%s\n", p->domain, p->policySet);
                    break;
                case qzQueryMgmtClass:
                    snprintf(line, sizeof line, "%s:%s:%s\n", p->domain, p->policySet, p->mgmtClass);
                    break;
                default: {
                    // The data area starts at record byte 40: versions
                    // kept at 42, deleted 44, retained extra 46, only 48.
                    snprintf(line, sizeof line, "%s:%s:%s:%s::VERE=%d,VERD=%d,RETE=%d,RETO=%d\n", p->domain,
                             p->policySet, p->mgmtClass, p->copyGroup, qzGet16(p->data + 2), qzGet16(p->data + 4),
                             qzGet16(p->data + 6), qzGet16(p->data + 8));
                    break;
                }
                }
                text(line);
                qzDbNodeProxyDatabase::qzDbNodeProxyDbFreeQueryResult(k->type, r);
            }
            qzDbNodeProxyDatabase::qzDbNodeProxyDbQueryEnd(h);
        }
        if (opened)
            np->qzDbNodeProxyDbClose(0, 0);
    }
    return 0;
}

int ZolQzAdminCommands::SHOW_Command(char **argv, uint16_t argc, uint16_t &result) {
    if (argc < 3)
        result = RES_OPERANDS;
    else if (!abbrev(argv[1], "VERSION", 4))
        result = RES_SYNTAX;
    return 0;
}

int ZolQzAdminCommands::DUMP_Command(char **argv, uint16_t argc, uint16_t &result) {
    // A typed name has been upper-cased with the rest of the line, so "my.txt" becomes MY.TXT in
    // the dump directory.
    const char *name = argc > 1 ? argv[1] : "VSDBDUMP.TXT";
    char msg[400];
    snprintf(msg, sizeof msg, "\nDumping ZIM Client Virtual Server databases to file '%s'...\n", name);
    text(msg);
    nodeList nodes;
    // Starts out as an empty list, so the walk over the nodes below has something valid to go
    // through even when the names cannot be loaded.
    nodes.list = new_LinkedList(StandardFreeDestructor, 0);
    if (!nodes.list)
        return 102;
    char path[1600];
    // The length test catches a path that snprintf had to cut, which would otherwise open a file
    // with a different name.
    if (!dumpNameValid(name) || !dumpDir[0] ||
        snprintf(path, sizeof path, "%s/%s", dumpDir, name) >= static_cast<int>(sizeof path)) {
        TRACE(TR_SESSION, "DUMP_Command(): refused dump file name '%s'.\n", name);
        result = RES_OPERANDS;
        return 0;
    }
    // A directory left from an earlier dump is fine; whether it really is a directory is settled
    // by the next check.
    if (mkdir(dumpDir, 0700) != 0 && errno != EEXIST) {
        result = RES_DB;
        return 0;
    }
    struct stat st;
    // lstat does not follow a link, so a link in the directory's place fails the S_ISDIR test. The
    // owner must be the effective user, and neither group nor others may write: 0755 passes, while
    // 0775 & 022 leaves 020 and is refused.
    if (lstat(dumpDir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022)) {
        TRACE(TR_SESSION, "DUMP_Command(): dump directory '%s' refused.\n", dumpDir);
        result = RES_DB;
        return 0;
    }
    // O_NOFOLLOW makes the open fail when the name is a symbolic link. O_APPEND keeps what is
    // there, so the databases' dumps follow each other and a repeated DUMP adds to the same file.
    // The mode 0600 counts only when the file is created.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Checked on the open descriptor and not on the name, so the answer is about the very file
    // that will be written.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        result = RES_DB;
        return 0;
    }
    // Each dump opens its file by name for appending: it is given this open
    // file, so no name is looked up again.
    char fdPath[64];
    // The path leads to the file just as long as the descriptor is open, so fd is closed after the
    // last dump and not before.
    snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", fd);

    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    if (np->qzDbNodeProxyDbOpen(1, 60, 0) != 0) {
        result = RES_DB;
    } else {
        np->qzDbNodeProxyDbDumpDatabase(fdPath);
        np->qzDbNodeProxyDbClose(0, 0);
        nodeList all;
        // Called after the close above, since loadNodes opens the same database again.
        if (loadNodes(all)) {
            // Takes over the loaded list: the empty one is freed first, and `all` is emptied so
            // that its destructor leaves the names alone.
            delete_LinkedList(nodes.list);
            nodes.list = all.list;
            all.list = nullptr;
        }
    }
    qzDbFilespaceDatabase *fs = store->getFilespaceDb();
    for (llNode_t *n = llGetNextItem(nodes.list, nullptr); n; n = llGetNextItem(nodes.list, n)) {
        const char *node = static_cast<char *>(llGetData(nodes.list, n));
        if (fs->qzDbFSDbOpen(node, 1, 60, 0) == 0) {
            fs->dumpDatabase(fdPath);
            fs->qzDbFSDbClose(0, 0);
        }
        // Object databases are opened under a lock, and ObjDbUnlock is the counterpart; it is
        // called just when the lock was obtained.
        if (store->ObjDbLockAndOpen(node) == 0) {
            store->getObjectDb()->dumpDatabase(fdPath);
            store->ObjDbUnlock();
        }
    }
    close(fd);
    return 0;
}

// ---------------------------------------------------------------------------
// DEFINE, UPDATE, DELETE, REGISTER, REMOVE, RECLAIMSPACE

int ZolQzAdminCommands::UPDATE_Command(char **argv, uint16_t argc, uint16_t &result) {
    // Shares the whole code path: DEFINE_Command reads the operation from argv[0], so the word
    // must be passed on unchanged.
    return DEFINE_Command(argv, argc, result);
}

int ZolQzAdminCommands::DEFINE_Command(char **argv, uint16_t argc, uint16_t &result) {
    static const char fn[] = "ZolQZVirtualServerSessionManager::DEFINE_Command";
    // Any first word that does not abbreviate DEFINE means an update, as this handler is reached
    // from DEFINE and UPDATE alone.
    polOperationType_t op = abbrev(argv[0], "DEFINE", 3) ? polOpDefine : polOpUpdate;
    const char *kind = argc > 1 ? argv[1] : "";
    // The four keywords begin with different letters, so at most one of these flags is true.
    bool dom = abbrev(kind, "DOMAIN", 2), ps = abbrev(kind, "POLICYSET", 2), mc = abbrev(kind, "MGMTCLASS", 2),
         cg = abbrev(kind, "COPYGROUP", 3);
    // The command and the kind count as words too: a domain needs 3 in all, a policy set 4, a
    // management class 5 and a copy group 6.
    if (argc < 2 || (dom && argc == 2) || (ps && argc <= 3) || (mc && argc <= 4) || (cg && argc <= 5)) {
        TRACE(TR_SESSION, "%s(): Invalid number of arguments.\n", fn);
        result = RES_OPERANDS;
        return 0;
    }
    // Catches a forgotten name with a setting in its place. DEFINE COPYGROUP D P M VERE=3 has the
    // required 6 words, but the setting stands where the copy group's name belongs.
    for (unsigned i = 2; i <= 5 && i < argc; i++)
        if (strchr(argv[i], '=')) {
            TRACE(TR_SESSION, "%s(): Bad characters found in policy name.\n", fn);
            result = RES_OPERANDS;
            return 0;
        }
    const char *what = dom ? "DOMAIN" : ps ? "POLICYSET" : mc ? "MGMTCLASS" : "COPYGROUP";
    if (!dom && !ps && !mc && !cg) {
        TRACE(TR_SESSION, "%s(): Unknown command.\n", fn);
        result = RES_SYNTAX;
        return 0;
    }
    // The name is reserved for both DEFINE and UPDATE. The test reads argv[4], which the word
    // count above guarantees for a management class.
    if (mc && strcasecmp(argv[4], "DEFAULT") == 0) {
        TRACE(TR_SESSION, "%s(): DEFAULT is not allowed as MC name.\n", fn);
        result = RES_OPERANDS;
        return 0;
    }
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    if (np->qzDbNodeProxyDbOpen(1, 60, 0) != 0) {
        TRACE(TR_SESSION, "%s(): Could not open node-proxy database.\n", fn);
        result = RES_DB;
        return 0;
    }
    int rc;
    if (dom) {
        rc = np->qzDbNodeProxyDbAddDomain(argv[2], 30, "", op, 1);
    } else if (ps) {
        rc = np->qzDbNodeProxyDbAddPS(argv[2], argv[3], 1, "", op, 1);
    } else if (mc) {
        rc = np->qzDbNodeProxyDbAddMC(argv[2], argv[3], argv[4], 0, "", op, 1, nullptr);
    } else {
        // The starting values, in the order of the keys below. They apply to UPDATE as well: a
        // setting that is not typed is passed on with its value from here, so UPDATE ... VERE=5
        // sends 5, 1, 30, 60.
        uint16_t values[4] = {2, 1, 30, 60};
        // The order must match `values` and the arguments of the call below. Four letters are the
        // least that tells the keys apart, since VER and RET each begin two of them.
        static const char *const keys[4] = {"VEREXISTS", "VERDELETED", "RETEXTRA", "RETONLY"};
        for (unsigned i = 6; i < argc; i++) {
            char part[2][64] = {};
            int parts = 0;
            const char *p = argv[i];
            // Splits the word at its equals signs and skips runs of them: "VERE=5" and "VERE==5"
            // both give VERE and 5. "VERE=" gives a single part and is skipped later on; anything
            // after a second part is ignored.
            while (*p && parts < 2) {
                while (*p == '=')
                    p++;
                if (!*p)
                    break;
                size_t n = strcspn(p, "=");
                // Each part holds 63 characters and the terminator. The step below still uses the
                // full length n, so the tail of an overlong part is not read as the next one.
                snprintf(part[parts++], sizeof part[0], "%.*s", static_cast<int>(n < 63 ? n : 63), p);
                p += n;
            }
            int which = -1;
            for (int k = 0; parts == 2 && k < 4; k++)
                if (abbrev(part[0], keys[k], 4))
                    which = k;
            unsigned long v = 0;
            if (parts == 2) {
                // The word for no limit is stored as 10000, the highest value accepted, so typing
                // 10000 means the same.
                if (abbrev(part[1], "NOLIMIT", 3))
                    v = 10000;
                else
                    v = strtoul(part[1], nullptr, 10);
                // Digits only, as many as there are: "70000" is over the
                // limit, "1X" reads 1, a leading sign or blank reads 0.
                if (!isdigit(static_cast<unsigned char>(part[1][0])) && !abbrev(part[1], "NOLIMIT", 3))
                    v = 0;
            }
            // A setting that is unknown or too large is skipped and its earlier value stays; the
            // command does not fail. The bound also makes the cast to 16 bits lossless, and a
            // number too long for strtoul comes back as its maximum and is caught here too.
            if (which < 0 || v > 10000) {
                TRACE(TR_SESSION, "%s(): Unexpected argument, skipping...\n", fn);
                continue;
            }
            values[which] = static_cast<uint16_t>(v);
        }
        rc = np->qzDbNodeProxyDbAddCG(argv[2], argv[3], argv[4], argv[5], values[0], values[1], values[2],
                                      values[3], "", op, 1, nullptr);
    }
    // An existing item matters just to DEFINE and a missing one just to UPDATE; these get codes of
    // their own and any other failure becomes RES_DB. All branches go on to the close below.
    if (rc == QZ_RC_EXISTS && op == polOpDefine) {
        TRACE(TR_SESSION, "%s(): %s already exists.\n", fn, what);
        result = RES_EXISTS;
    } else if (rc == QZ_RC_NOT_FOUND && op == polOpUpdate) {
        TRACE(TR_SESSION, "%s(): %s does not exist.\n", fn, what);
        result = RES_MISSING;
    } else if (rc != 0) {
        TRACE(TR_SESSION, "%s(): Could not define/update the %s.\n", fn, what);
        result = RES_DB;
    }
    np->qzDbNodeProxyDbClose(0, 0);
    return 0;
}

int ZolQzAdminCommands::DELETE_Command(char **argv, uint16_t argc, uint16_t &result) {
    static const char fn[] = "ZolQZVirtualServerSessionManager::DELETE_Command";
    const char *kind = argc > 1 ? argv[1] : "";
    bool fsk = abbrev(kind, "FILESPACE", 2), dom = abbrev(kind, "DOMAIN", 2), ps = abbrev(kind, "POLICYSET", 2),
         mc = abbrev(kind, "MGMTCLASS", 2), cg = abbrev(kind, "COPYGROUP", 3);
    // FILESPACE needs the node and the filespace name, so like POLICYSET it wants 4 words.
    if (argc < 2 || ((fsk || ps) && argc <= 3) || (dom && argc == 2) || (mc && argc <= 4) || (cg && argc <= 5)) {
        TRACE(TR_SESSION, "%s(): Invalid number of arguments.\n", fn);
        result = RES_OPERANDS;
        return 0;
    }
    if (fsk) {
        qzDbFilespaceDatabase *fs = store->getFilespaceDb();
        // The node name is checked before it is used to open that node's database.
        if (!qzNodeNameValid(argv[2]) || fs->qzDbFSDbOpen(argv[2], 1, 60, 0) != 0) {
            TRACE(TR_SESSION, "%s(): Could not open filespace database.\n", fn);
            result = RES_DB;
            return 0;
        }
        // The names first, then the deletes: the query's results are all
        // taken before the database changes.
        LinkedList_t *names = new_LinkedList(StandardFreeDestructor, 0);
        qzQueryHandle *h = names ? fs->qzDbFSDbQueryBegin(nullptr) : nullptr;
        if (h) {
            qzDbFSQueryResults *r = nullptr;
            while (fs->qzDbFSDbGetNextQueryResult(h, &r) == 0) {
                // "*" takes all filespaces of the node. Otherwise case is ignored, because the
                // typed name was upper-cased; names that differ in case alone are therefore all
                // collected.
                if (strcmp(argv[3], "*") == 0 || strcasecmp(r->fsName, argv[3]) == 0) {
                    char *n = qzDupString(r->fsName);
                    if (n && !llInsertAtBottom(names, n))
                        VUD_FREE(n);
                }
                qzDbFilespaceDatabase::qzDbFSDbFree(r);
            }
            qzDbFilespaceDatabase::qzDbFSDbQueryEnd(h);
        }
        // Stops at the first failure. The filespaces deleted before it stay deleted, and those
        // after it are kept.
        for (llNode_t *n = names ? llGetNextItem(names, nullptr) : nullptr; n; n = llGetNextItem(names, n))
            if (fs->qzDbFSDbDelete(static_cast<char *>(llGetData(names, n))) != 0) {
                TRACE(TR_SESSION, "%s(): Could not delete the FILESPACE.\n", fn);
                result = RES_DB;
                break;
            }
        if (names)
            delete_LinkedList(names);
        fs->qzDbFSDbClose(0, 0);
        return 0;
    }
    if (!dom && !ps && !mc && !cg) {
        TRACE(TR_SESSION, "%s(): Unknown command.\n", fn);
        result = RES_SYNTAX;
        return 0;
    }
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    if (np->qzDbNodeProxyDbOpen(1, 60, 0) != 0) {
        TRACE(TR_SESSION, "%s(): Could not open node-proxy database.\n", fn);
        result = RES_DB;
        return 0;
    }
    // One of the four flags is set at this point, so the last branch can only be a copy group. The
    // word count checked above covers the argv entries that each branch reads.
    int rc = dom  ? np->qzDbNodeProxyDbDeleteDomain(argv[2])
             : ps ? np->qzDbNodeProxyDbDeletePS(argv[2], argv[3])
             : mc ? np->qzDbNodeProxyDbDeleteMC(argv[2], argv[3], argv[4])
                  : np->qzDbNodeProxyDbDeleteCG(argv[2], argv[3], argv[4], argv[5]);
    if (rc != 0) {
        TRACE(TR_SESSION, "%s(): Could not delete the %s.\n", fn,
              dom ? "DOMAIN" : ps ? "POLICYSET" : mc ? "MGMTCLASS" : "COPYGROUP");
        result = RES_DB;
    }
    np->qzDbNodeProxyDbClose(0, 0);
    return 0;
}

int ZolQzAdminCommands::REGISTER_Command(char **argv, uint16_t argc, uint16_t &result) {
    static const char fn[] = "ZolQZVirtualServerSessionManager::REGISTER_Command";
    if (argc < 3) {
        TRACE(TR_SESSION, "%s(): Invalid number of arguments.\n", fn);
        result = RES_OPERANDS;
        return 0;
    }
    // The database is opened before the second word is looked at, so with a database that does not
    // open even a wrong word gives RES_DB instead of RES_SYNTAX.
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    if (np->qzDbNodeProxyDbOpen(1, 60, 0) != 0) {
        TRACE(TR_SESSION, "%s(): Could not open node-proxy database.\n", fn);
        result = RES_DB;
        return 0;
    }
    // The steps are chained: the name is checked, then the user is added, and the proxy rules
    // follow only when the user was added. Each branch falls through to the single close at the
    // end.
    if (!abbrev(argv[1], "NODE", 1)) {
        TRACE(TR_SESSION, "%s(): Unknown command.\n", fn);
        result = RES_SYNTAX;
    } else if (!qzNodeNameValid(argv[2]) || np->qzDbNodeProxyDbAddUser(argv[2], 0, "", "", "", "STANDARD", 1) != 0) {
        TRACE(TR_SESSION, "%s(): Could not register the NODE.\n", fn);
        result = RES_DB;
    } else if (np->qzDbNodeProxyDbAddProxyRulesForUser(argv[2], proxyRulesAsTargetAndAgent) != 0) {
        TRACE(TR_SESSION, "%s(): Could not add proxy rules for the NODE.\n", fn);
        result = RES_DB;
    }
    np->qzDbNodeProxyDbClose(0, 0);
    return 0;
}

int ZolQzAdminCommands::REMOVE_Command(char **argv, uint16_t argc, uint16_t &result) {
    static const char fn[] = "ZolQZVirtualServerSessionManager::REMOVE_Command";
    if (argc < 3) {
        TRACE(TR_SESSION, "%s(): Invalid number of arguments.\n", fn);
        result = RES_OPERANDS;
        return 0;
    }
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    if (np->qzDbNodeProxyDbOpen(1, 60, 0) != 0) {
        TRACE(TR_SESSION, "%s(): Could not open node-proxy database.\n", fn);
        result = RES_DB;
        return 0;
    }
    // Takes just the node's entry out of the node-proxy database; the node's filespace and object
    // databases are not touched by this handler.
    if (!abbrev(argv[1], "NODE", 1)) {
        TRACE(TR_SESSION, "%s(): Unknown command.\n", fn);
        result = RES_SYNTAX;
    } else if (np->qzDbNodeProxyDbDeleteUser(argv[2]) != 0) {
        TRACE(TR_SESSION, "%s(): Could not remove the NODE.\n", fn);
        result = RES_DB;
    }
    np->qzDbNodeProxyDbClose(0, 0);
    return 0;
}

int ZolQzAdminCommands::RECLAIMSPACE_Command(char **, uint16_t, uint16_t &result) {
    // Sent ahead of the work, so the user sees a message before the wait.
    text("\nReclaiming space in the VSDB files, please wait...\n");
    nodeList nodes;
    nodes.list = new_LinkedList(StandardFreeDestructor, 0);
    if (!nodes.list) {
        TRACE(TR_SESSION, "%s(): Ran out of memory.\n", "ZolQZVirtualServerSessionManager::RECLAIMSPACE_Command");
        return 102;
    }
    qzDbNodeProxyDatabase *np = store->getNodeProxyDb();
    // A first open to see whether the database can be used at all; if not, the command ends before
    // any file is changed. It is closed again right away because loadNodes does its own open.
    if (np->qzDbNodeProxyDbOpen(1, 60, 0) != 0) {
        result = RES_DB;
        return 0;
    }
    np->qzDbNodeProxyDbClose(0, 0);
    nodeList all;
    if (loadNodes(all)) {
        // Hands over the list as DUMP_Command does. If loading failed, the empty list stays and
        // only the node-proxy database is reclaimed.
        delete_LinkedList(nodes.list);
        nodes.list = all.list;
        all.list = nullptr;
    }
    if (np->qzDbNodeProxyDbOpen(1, 60, 0) == 0) {
        np->dbReclaimSpace(0, nullptr);
        np->qzDbNodeProxyDbClose(0, 0);
    }
    qzDbFilespaceDatabase *fs = store->getFilespaceDb();
    for (llNode_t *n = llGetNextItem(nodes.list, nullptr); n; n = llGetNextItem(nodes.list, n)) {
        const char *node = static_cast<char *>(llGetData(nodes.list, n));
        // An empty name cannot stand for a node's databases, so it is passed over.
        if (!*node)
            continue;
        // Each node's two databases are tried independently: one that does not open or lock is
        // skipped, and `result` stays as it is.
        if (fs->qzDbFSDbOpen(node, 1, 60, 0) == 0) {
            fs->dbReclaimSpace(0, nullptr);
            fs->qzDbFSDbClose(0, 0);
        }
        if (store->ObjDbLockAndOpen(node) == 0) {
            store->getObjectDb()->dbReclaimSpace(0, nullptr);
            store->ObjDbUnlock();
        }
    }
    return 0;
}

int ZolQzAdminCommands::HELP_Command(char **, uint16_t, uint16_t &) {
    // The text goes out row by row, so each piece is measured against the size limit of text() on
    // its own.
    for (const char *row : helpRows)
        text(row);
    return 0;
}
