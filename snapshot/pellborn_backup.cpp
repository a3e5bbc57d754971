/*
 * Turns the options of a Pellborn backup into a list of machine entries whose volumes are already
 * mounted, and dismounts those volumes again. plbBackupInit checks the options and yields the
 * policy, client and volume names and the repository location, which plbGetPLBClientList then
 * takes. That function lists the clients of each policy, and createVmEntry builds an entry for a
 * client and mounts its volumes through getVolumesFromDump. The plbEndOffloadMount overloads undo
 * the mounts, for a whole entry or for one mount point. Each public function that runs Pellborn
 * commands makes its own psPellbornHlpr and releases it on return, so state passes between the
 * calls only through their arguments.
 */
#include "snapshot/pellborn_backup.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <strings.h>

#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/sockets.h"
#include "taskstatus/plugin_records.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Prints a message and, when there is a context, also records it there. Only the first four
// inserts are printed, with missing ones given as empty strings, while the context receives them
// all.
void say(plbContext *context, unsigned number, std::vector<std::string> inserts = {}) {
    const char *a[4] = {"", "", "", ""};
    for (size_t i = 0; i < inserts.size() && i < 4; ++i)
        a[i] = inserts[i].c_str();
    // The pointers in a refer to the strings in inserts, so printing has to come before inserts is
    // moved into the context.
    nlprintf(number, a[0], a[1], a[2], a[3]);
    if (context != nullptr)
        context->messages.push_back({number, std::move(inserts)});
}

// Strips blanks only; tabs and other white space stay part of the value. A string of nothing but
// blanks becomes empty.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// On failure the result is null and *rc holds the code that the callers return. On success the
// caller owns the helper.
psPellbornHlpr *helper(const plbOptions &options, plbContext *context, int *rc) {
    psPellbornHlpr *h = psPellbornHlpr::instance(options.server.c_str(), rc);
    if (h == nullptr) {
        TRACE(TR_SNAPSHOT, "The Pellborn command object cannot be loaded: %d.\n", *rc);
        return nullptr;
    }
    // The context's directories replace the helper's defaults before the helper is handed out, so
    // every mount or dismount made through it already sees them.
    if (context != nullptr) {
        h->mountRoot = context->mountRoot;
        h->tempParent = context->tempParent;
    }
    return h;
}

// The listed name equal to the given one without regard to case, or null.
const char *listed(char **names, int count, const std::string &given) {
    // The result points into names and keeps the listing's spelling, which is what the later
    // commands receive. It must not be used after plbFreeNames.
    for (int i = 0; i < count; ++i)
        if (strcasecmp(names[i], given.c_str()) == 0)
            return names[i];
    return nullptr;
}

// Mounts the chosen volumes of one client, or all listed ones when volumes is empty. One
// successful mount is enough for 0: with three volumes of which two fail, the entry is still kept.
// With no match, or no successful mount, the result is -1.
int getVolumesFromDump(psPellbornHlpr *h, Sess_o *session, plbContext *context,
                       plbVmEntry_t *entry, const std::string &policy, char *client,
                       const std::vector<std::string> &volumes, const std::string &location) {
    char **names = nullptr;
    int count = 0;
    // The listing is made with the client name as given; the mounts that follow may change the
    // characters in client.
    int rc = h->getPellbornInformation(session, PLB_VOLUMES, &names, &count, location.c_str(),
                                       policy.c_str(), client);
    if (rc != 0 || count == 0 || names == nullptr) {
        say(context, 7937, {"Volumes", "Client", client});
        return -1;
    }
    int selected = 0, mounted = 0;
    // A failed mount is reported but does not stop the remaining volumes. A volume that is mounted
    // already gets its own reason text and does not count as mounted here.
    auto mount = [&](const char *volume) {
        ++selected;
        say(context, 7922, {volume, policy, client});
        int code = h->executePLBMountVolume(session, entry, location.c_str(), policy.c_str(), client,
                                            volume, PLB_MOUNT, entry->vmMountpointDirStringfilelevel);
        if (code == 0) {
            ++mounted;
            return;
        }
        char *reason = nullptr;
        if (code == PLB_RC_ALREADY_MOUNTED)
            nlMessage(&reason, 7910);
        else
            nlMessage(&reason, 7909, code);
        say(context, 7908, {policy, client, volume, reason != nullptr ? reason : ""});
        // The text made by nlMessage belongs to this function; say has copied it by now.
        if (reason != nullptr)
            VUD_FREE(reason);
    };
    if (!volumes.empty()) {
        for (const std::string &v : volumes) {
            const char *name = listed(names, count, v);
            if (name != nullptr)
                mount(name);
            else
                say(context, 7936, {"Pellborn Volume", v});
        }
    } else {
        for (int i = 0; i < count; ++i)
            mount(names[i]);
    }
    plbFreeNames(names, count);
    return selected == 0 || mounted == 0 ? -1 : 0;
}

// Builds the entry of one client, mounts its volumes and appends it to list. It gives 0, 102 when
// memory runs out, or -1 when a name does not fit or nothing could be mounted. After success the
// list owns the entry.
int createVmEntry(psPellbornHlpr *h, Sess_o *session, plbContext *context, LinkedList_t *list,
                  const std::string &policy, const char *client,
                  const std::vector<std::string> &volumes, const std::string &location) {
    auto *entry = static_cast<plbVmEntry_t *>(VUD_CALLOC(1, sizeof(plbVmEntry_t)));
    if (entry == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                     "plbCreateVmEntry: Out of memory creating new_LinkedList\n");
        return 102;
    }
    // The strcpy calls below depend on this check. The limit leaves room for the terminating zero:
    // with PLB_NAME_SIZE 255, a name of 254 characters fits and one of 255 is refused. hostAddress
    // has the same size as vmName, so one test covers both.
    if (strlen(client) >= sizeof entry->vmName || policy.size() >= sizeof entry->plbPolicyName) {
        VUD_FREE(entry);
        return -1;
    }
    strcpy(entry->hostAddress, client);
    strcpy(entry->vmName, client);
    strcpy(entry->plbPolicyName, policy.c_str());
    if (h->getStagingDirectory(entry) != 0) {
        VUD_FREE(entry);
        return -1;
    }
    // Mounting turns blanks in the client name into "_" in place, so it works on a copy. The name
    // in the caller's listing stays as it was.
    std::string clientCopy = client;
    if (getVolumesFromDump(h, session, context, entry, policy, &clientCopy[0], volumes, location) !=
        0) {
        TRACE(TR_SNAPSHOT, "No volumes found in dump\n");
        say(context, 7937, {"Volumes", "Client", client});
        // From the mounts on, the entry may own lists, so it is released with
        // dsLinuxVMEntryFreeEnum and not with a plain VUD_FREE as above.
        dsLinuxVMEntryFreeEnum(entry);
        return -1;
    }
    entry->vmFinalRC = -1;
    entry->vmFinalRCInternal = -1;
    if (list->InsertAtBottom(list, entry) == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                     "vmGetVMList: Out of memory creating new_LinnkedList\n");
        dsLinuxVMEntryFreeEnum(entry);
        return 102;
    }
    return 0;
}

// Adapts the entry release to the untyped item callback that new_LinkedList takes.
void freeEntry(void *item) {
    dsLinuxVMEntryFreeEnum(static_cast<plbVmEntry_t *>(item));
}

bool startsWithDigit(const std::string &s) {
    // isdigit is undefined for negative values, which a plain char can hold, hence the cast. Only
    // the first character counts, so a host name that begins with a digit is treated like an
    // address.
    return !s.empty() && isdigit(static_cast<unsigned char>(s[0]));
}

} // namespace

// Splits a comma-separated option into trimmed names, dropping empty ones: "a, b,,c" gives "a",
// "b" and "c". An empty text gives 0 and no values. One name more than PLB_MAX_VALUES gives 2,
// with the names found so far left in values.
int plbParseInputPlbObject(const std::string &text, std::vector<std::string> *values) {
    values->clear();
    size_t at = 0;
    // The test admits at equal to the size, which happens after a trailing comma; substr then
    // yields an empty value, which is dropped, and the loop ends.
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        std::string value = trim(text.substr(at, comma == std::string::npos ? std::string::npos
                                                                            : comma - at));
        if (!value.empty()) {
            if (values->size() == PLB_MAX_VALUES)
                return 2;
            values->push_back(value);
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    TRACE(TR_SNAPSHOT, "Found %d Pellborn Objects .\n", static_cast<int>(values->size()));
    return 0;
}

// Checks the options and splits them into the output lists, giving 0 or 109, or the helper's own
// code when it cannot be made. Each refusal is reported through say. *location is written only
// after all checks have passed, but the name lists may already be filled when a later check fails.
int plbBackupInit(Sess_o *session, const plbOptions &o, plbContext *context,
                  std::vector<std::string> *policies, std::vector<std::string> *clients,
                  std::vector<std::string> *volumes, std::string *location) {
    int rc = 0;
    psPellbornHlpr *h = helper(o, context, &rc);
    if (h == nullptr)
        return rc;
    std::unique_ptr<psPellbornHlpr> owner(h);
    TRACE(TR_SNAPSHOT, "plbBackupInit(): policy '%s', server '%s', client '%s', volume '%s', "
                       "location '%s', branch '%s'.\n",
          o.policyName.c_str(), o.server.c_str(), o.clientName.c_str(), o.volumeName.c_str(),
          o.reposLocation.c_str(), o.branch.c_str());
    if (o.policyName.empty()) {
        say(context, 9280, {"PLBPolicyName"});
        if (o.server.empty())
            say(context, 9280, {"PLBServer"});
        return 109;
    }
    if (o.server.empty()) {
        say(context, 9280, {"PLBServer"});
        return 109;
    }
    if (o.clientName.empty() && !o.volumeName.empty()) {
        say(context, 7939);
        return 109;
    }
    std::string domain, userId;
    char password[PLB_PASSWORD_SIZE] = {};
    // The credentials are read here only to learn whether they are complete, so that a missing
    // password is reported before any listing starts. They are not handed to the caller.
    rc = h->getPellbornCredentials(session, &domain, &userId, password);
    bool complete = rc == 0 && !userId.empty() && password[0] != '\0';
    // The password is wiped before the result is acted on, so the early return below cannot leave
    // it on the stack.
    piRecWipe(password, sizeof password);
    if (!complete) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                     "Pellborn Server User and Password for PLBServer<%s> Pellborn Userid <%s> "
                     "could not be read from encrypted pwd file\n",
                     o.server.c_str(), userId.c_str());
        say(context, 7919, {o.server});
        return 109;
    }
    // An option holding only commas and blanks passes the earlier test for empty but yields no
    // names, so it is refused here.
    if (plbParseInputPlbObject(o.policyName, policies) != 0 || policies->empty()) {
        say(context, 7942, {"PLBPolicyName"});
        return 109;
    }
    if (!o.clientName.empty()) {
        if (plbParseInputPlbObject(o.clientName, clients) != 0) {
            say(context, 7942, {"PLBClientName"});
            return 109;
        }
        // Client names can be given only with a single policy, and below, volume names only with a
        // single client. Policies "A,B" together with client "x" end in 109, because it would be
        // unclear which policy "x" belongs to.
        if (policies->size() > 1 && !clients->empty()) {
            say(context, 7943, {"PLBClientName", "PLBPolicyName"});
            return 109;
        }
        if (!o.volumeName.empty()) {
            if (plbParseInputPlbObject(o.volumeName, volumes) != 0) {
                say(context, 7942, {"PLBVolumeName"});
                return 109;
            }
            if (clients->size() > 1 && !volumes->empty()) {
                say(context, 7943, {"PLBVolumeName", "PLBClientName"});
                return 109;
            }
        }
    }
    if (o.reposLocation.empty()) {
        say(context, 9280, {"PLBReposLocation"});
        return 109;
    }
    *location = o.reposLocation;
    // A branch selects a subdirectory: location "/repo" with branch "7" becomes "/repo/REP_7".
    // plbGetPLBClientList can fall back to the plain location.
    if (!o.branch.empty())
        *location += "/REP_" + o.branch;
    return 0;
}

// Makes *list and fills it with one entry for each client that had a volume mounted. Trouble with
// one policy or client is reported or traced and the rest continue, so 0 can come with an empty
// list and the caller has to look at the entries. The caller owns the list.
int plbGetPLBClientList(Sess_o *session, const plbOptions &o, plbContext *context,
                        LinkedList_t **list, const std::vector<std::string> &policies,
                        const std::vector<std::string> &clients,
                        const std::vector<std::string> &volumes, std::string *location,
                        int *counter) {
    int rc = 0;
    psPellbornHlpr *h = helper(o, context, &rc);
    if (h == nullptr)
        return rc;
    std::unique_ptr<psPellbornHlpr> owner(h);
    if (location == nullptr || location->empty())
        say(context, 9280, {"PLBReposLocation"});
    if (policies.empty()) {
        say(context, 9280, {"PLBPolicyName"});
        return 109;
    }
    if (list == nullptr)
        return 109;
    // *list has to be null on entry, since it is overwritten with the new list and an existing one
    // would be lost.
    if (*list != nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                     "plbGetPLBClientList: Error Invalid parm *vmListPP is '%p' \n", *list);
        return 109;
    }
    *list = new_LinkedList(freeEntry, 0);
    if (*list == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                     "vmGetPLBClientList: Out of memory creating new_LinkedList\n");
        return 102;
    }
    for (const std::string &policy : policies) {
        char **names = nullptr;
        int count = 0;
        rc = h->getPellbornInformation(session, PLB_CLIENTS, &names, &count, location->c_str(),
                                       policy.c_str(), nullptr);
        // Without a branch there is no other location to try, so the policy is skipped. A missing
        // domain gets its own hint, because the stored user id has to be changed to cure it.
        if (rc != 0 && o.branch.empty()) {
            if (rc == PLB_RC_NO_DOMAIN) {
                trLogDiagMsg(trSrcFile, __LINE__, TR_GENERAL,
                             "Use vudc SET PASSWORD -type=Pellborn 'Pellborn hostname' '%s' "
                             "'password' to set domain.\n",
                             PLB_STORED_FORM);
                say(context, 7941, {o.server});
            } else {
                say(context, 7936, {"Policy", policy});
            }
            continue;
        }
        // With a branch, any failure leads to a second listing at the location without the branch.
        // If that succeeds, *location is replaced, so the mounts, the policies that follow and the
        // caller all use the plain location.
        if (rc != 0) {
            say(context, 7907, {*location, o.reposLocation});
            rc = h->getPellbornInformation(session, PLB_CLIENTS, &names, &count,
                                           o.reposLocation.c_str(), policy.c_str(), nullptr);
            if (rc != 0) {
                say(context, 7936, {"Policy", policy});
                continue;
            }
            *location = o.reposLocation;
        }
        if (count == 0 || names == nullptr)
            continue;
        if (!clients.empty()) {
            for (const std::string &given : clients) {
                const char *name = listed(names, count, given);
                if (name == nullptr) {
                    say(context, 7936, {"Pellborn Client", given});
                    continue;
                }
                // The entry's result is only traced; a client that fails does not keep the others
                // from being processed.
                int entryRc = createVmEntry(h, session, context, *list, policy, name, volumes,
                                            *location);
                TRACE(TR_SNAPSHOT, "plbGetPLBClientList(): entry of %s: %d.\n", name, entryRc);
            }
        } else {
            for (int i = 0; i < count; ++i) {
                int entryRc = createVmEntry(h, session, context, *list, policy, names[i], volumes,
                                            *location);
                TRACE(TR_SNAPSHOT, "plbGetPLBClientList(): entry of %s: %d.\n", names[i], entryRc);
            }
            if (counter != nullptr)
                ++*counter;
        }
        plbFreeNames(names, count);
    }
    // Complete the entries: host, node and machine names.
    for (llNode_t *n = (*list)->head; n != nullptr; n = n->next) {
        // Names are completed only now because the mounts above needed the client as listed.
        // "alpha.site[beta]" gives host "alpha.site", node "beta" and machine "alpha";
        // "alpha.site" without brackets gives "alpha" for both node and machine.
        auto *e = static_cast<plbVmEntry_t *>(n->data);
        // A copy, since the shortened host is later printed back into the same field.
        std::string host = e->hostAddress;
        // An address is replaced by its name when the lookup finds one; otherwise it stays whole
        // as host, node and machine name.
        if (startsWithDigit(host)) {
            char name[PLB_NAME_SIZE] = {};
            if (psTcpGetnameforIP(host.c_str(), name) == 0 && name[0] != '\0')
                host = name;
        }
        std::string node;
        size_t bracket = host.rfind('[');
        if (bracket != std::string::npos) {
            node = host.substr(bracket + 1);
            size_t close = node.rfind(']');
            if (close != std::string::npos)
                node.resize(close);
            host.resize(bracket);
        } else {
            // An address is a name of its own, never cut at its first dot.
            node = host;
            if (!startsWithDigit(host) && node.find('.') != std::string::npos)
                node.resize(node.find('.'));
        }
        std::string vmName = host;
        if (!startsWithDigit(host) && vmName.find('.') != std::string::npos)
            vmName.resize(vmName.find('.'));
        snprintf(e->hostAddress, sizeof e->hostAddress, "%s", host.c_str());
        snprintf(e->zimNodeName, sizeof e->zimNodeName, "%s", node.c_str());
        snprintf(e->vmName, sizeof e->vmName, "%s", vmName.c_str());
        e->vmFinalRC = -1;
        e->vmFinalRCInternal = -1;
    }
    return 0;
}

// Dismounts every volume recorded in the entry by its iSCSI target. An entry without a file-system
// list has nothing mounted and gives 0. The entry and its list are left for the caller to release.
int plbEndOffloadMount(const plbOptions &o, plbContext *context, plbVmEntry_t *entry) {
    if (entry == nullptr || entry->vmFSListP == nullptr)
        return 0;
    int rc = 0;
    psPellbornHlpr *h = helper(o, context, &rc);
    if (h == nullptr)
        return rc;
    std::unique_ptr<psPellbornHlpr> owner(h);
    int result = 0;
    for (llNode_t *n = entry->vmFSListP->head; n != nullptr; n = n->next) {
        auto *fs = static_cast<plbFsEntry_t *>(n->data);
        if (fs == nullptr)
            return 102;
        say(context, 7935, {fs->fsName});
        int code = h->disMountPlbVolume(entry, fs->iscsiTarget);
        // A failure is remembered as -1 and the loop goes on, so one stuck volume does not leave
        // the others mounted.
        if (code != 0) {
            say(context, 7938, {fs->fsName, std::to_string(code)});
            TRACE(TR_SNAPSHOT, "Unable to dismount Path %s return code from mount command is %d.\n",
                  fs->fsAccess, code);
            result = -1;
        }
    }
    return result;
}

// Dismounts a single mount point when no entry is at hand. Any dismount failure becomes -1, with
// the actual code only in the trace; a helper that cannot be made returns its own code.
int plbEndOffloadMount(const plbOptions &o, plbContext *context, const char *mountPoint) {
    if (mountPoint == nullptr || mountPoint[0] == '\0') {
        TRACE(TR_SNAPSHOT, "Error - Input Mount point is NULL\n");
        return -1;
    }
    int rc = 0;
    psPellbornHlpr *h = helper(o, context, &rc);
    if (h == nullptr)
        return rc;
    std::unique_ptr<psPellbornHlpr> owner(h);
    rc = h->disMountPlbVolume(mountPoint);
    if (rc != 0) {
        TRACE(TR_SNAPSHOT, "Unable to dismount Path %s return code from mount command is %d.\n",
              mountPoint, rc);
        return -1;
    }
    return 0;
}
