// Binding objects to management classes.  The include-exclude lists come
// from the policy object (which points at the option object's lists); each
// list is walked in its stored order and the first statement that decides
// wins.
#include "options/binding.h"

#include <cstdio>
#include <cstring>

#include "fileio/dir_exclude.h"
#include "fileio/file_attrib.h"
#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "foundation/tokens.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/policy.h"
#include "platform/system_info.h"
#include "restore/incl_excl.h"

// Decides whether an object is included or excluded and which management class it gets. IncludeObj
// walks the statement list for the object's kind and operation, and the first statement that
// decides ends the walk; without one, the default class applies. pbFileBind stores that result in
// the Attrib, then applies class overrides and finally the size statements, so later steps replace
// the class of earlier ones. Directories are bound from overrides and directory excludes instead.
// The pattern queries repeat the walk to show which statement matched. Lists and classes belong to
// the policy object and are only pointed at.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// A size statement whose class lacks the copy group the operation needs.
constexpr unsigned MSG_SIZE_CLASS_NO_CG = 7500;

// Statement modes and function codes.
constexpr uint16_t IE_INCLUDE = 1;
constexpr uint16_t IE_EXCLUDE = 2;
enum : uint8_t {
    F_ALL = 1,
    F_ARCHIVE = 2,
    F_BACKUP = 3,
    F_HSM = 4,
    F_HSM_IMPLICIT = 5,
    F_FILE = 7,
    F_FILE_BACKUP = 8,
    F_FILE_SPACEMGMT = 9,
    F_IMAGE = 11,
    F_SYSTEM_OBJECT = 15,
    F_NAS = 16,
    F_SYSTEM_STATE = 18,
    F_SYMLINK = 20,
};
constexpr uint32_t ALL_OBJECT_TYPES = 0x80000000u;
constexpr int FS_TYPE_OWN_LISTS = 7; // file-system type with lists of its own
// A displayed pattern: the longest statement token and a "/.../" prefix.
constexpr unsigned PATTERN_TEXT_SIZE = MAX_QUOTED_TOKEN + 8;
// Guards the snprintf calls that put mode, function and pattern together in a caller's buffer of
// PB_IE_TEXT_SIZE.
static_assert(PB_IE_TEXT_SIZE > PATTERN_TEXT_SIZE + 64, "room for mode and function names");

bool isBackup(cliFuncState_t s) {
    return s == 0 || s == 1;
}
bool isArchive(cliFuncState_t s) {
    return s == 3 || s == 4;
}
bool isImage(cliFuncState_t s) {
    return s == 14 || s == 15 || s == 21;
}
bool isGroup(cliFuncState_t s) {
    return s == 25 || s == 26 || s == 27;
}
constexpr cliFuncState_t ST_ARCHIVE_ONLY = 3;
constexpr cliFuncState_t ST_SPACEMGMT = 7;
constexpr cliFuncState_t ST_NAS = 17;
constexpr cliFuncState_t ST_VM_FULL = 43;

// The link kind is a value within a masked group of bits, so the whole group is compared and not a
// single bit.
bool isSymlink(uint16_t flags) {
    return (flags & ATTRIB_FLAG_LINK_MASK) == ATTRIB_FLAG_LINK;
}
bool isVmFs(uint16_t flags) {
    return (flags & ATTRIB_FLAG_VMFS) == ATTRIB_FLAG_VMFS;
}
bool isSystemStateKind(uint32_t kind) {
    return kind == PB_OBJ_SYSTEM_STATE || kind == PB_OBJ_SYSTEM_STATE_2 ||
           kind == PB_OBJ_SYSTEM_STATE_3;
}

// The functions whose matching statements act in the same states for
// excludes and includes.
bool sharedDecides(uint8_t function, cliFuncState_t state) {
    // Reached through the default branches of excludeDecides and includeDecides, so a function
    // handled there by a case of its own never gets here.
    switch (function) {
    case F_ARCHIVE:
        return state == ST_ARCHIVE_ONLY;
    case F_NAS:
        return state == ST_NAS;
    case F_IMAGE:
        return isImage(state);
    default:
        return false;
    }
}

// Whether a matching exclude statement of this function excludes in state.
bool excludeDecides(uint8_t function, cliFuncState_t state) {
    // False does not mean included: the walk goes on to the next statement. An F_ALL exclude in
    // state 3 gives false, so archives pass it by, while in state 1 it excludes.
    switch (function) {
    case F_ALL:
        return state != ST_ARCHIVE_ONLY && !isImage(state);
    case F_BACKUP:
    case F_FILE:
    case F_FILE_BACKUP:
        return isBackup(state);
    case F_HSM:
    case F_FILE_SPACEMGMT:
        return state == ST_SPACEMGMT;
    default:
        return sharedDecides(function, state);
    }
}

// Whether a matching include statement of this function includes in state.
bool includeDecides(uint8_t function, cliFuncState_t state) {
    // Differs from the exclude side: F_ALL also acts in state 3, F_BACKUP and F_FILE also act for
    // group states, and F_FILE_BACKUP and the space management functions do not include at all.
    switch (function) {
    case F_ALL:
        return !isImage(state);
    case F_BACKUP:
    case F_FILE:
        return isBackup(state) || isGroup(state);
    default:
        return sharedDecides(function, state);
    }
}

// The pattern characters and case rule of a match.  NAS operations use the
// NAS dialect and ignore case; everything else uses the Unix dialect and
// the file system's case sensitivity.  The sets are made once and never
// change afterwards.
const specialchars &dialectChars(int dialect) {
    static const specialchars unixChars = [] {
        specialchars sc{};
        mxSetSpecialChars(12, &sc);
        return sc;
    }();
    static const specialchars nasChars = [] {
        specialchars sc{};
        mxSetSpecialChars(24, &sc);
        return sc;
    }();
    return dialect == 24 ? nasChars : unixChars;
}

struct Matcher {
    // Points at one of the static sets of dialectChars, so a Matcher owns nothing and can be
    // copied.
    const specialchars *chars;
    int caseSensitive;

    Matcher(cliFuncState_t state, int fsType) {
        if (state == ST_NAS) {
            chars = &dialectChars(24);
            caseSensitive = 0;
        } else {
            chars = &dialectChars(12);
            // Asked once per Matcher, with an empty path, so the answer depends on the file-system
            // type alone and holds for the whole walk.
            caseSensitive = fioFsIsCaseSensitive(static_cast<uint32_t>(fsType), "", 0);
        }
    }
    bool operator()(const uint32_t *pattern, const char *path) const {
        // Only a result of 1 counts as a match; any other value is treated as no match.
        return mxMatch(pattern, path, chars, caseSensitive) == 1;
    }
};

mxInclExcl *fileList(policyObject_t *policy, int fsType) {
    return policy->psqGetInclExcl(policy,
                                  fsType == FS_TYPE_OWN_LISTS ? PSQ_IE_FILE_FS7 : PSQ_IE_FILE);
}

// The first symbolic-link statement from e on that matches path, or null.
mxInclExcl *nextSymlinkStatement(mxInclExcl *e, const char *path, const Matcher &match) {
    // The function is tested before the pattern, so patterns of other statements are not matched
    // at all.
    while (e != nullptr && (e->function != F_SYMLINK || !match(e->pattern, path)))
        e = e->next;
    return e;
}

S_mclass *defaultClass(policyObject_t *policy) {
    PolicySet *set = policy->psqGetPolHdr(policy, psqOwnNode);
    // Null when the policy has no header for the own node, so callers have to cope with a null
    // class.
    return set != nullptr ? set->defaultMC : nullptr;
}

S_mclass *overrideClass(policyObject_t *policy, uint8_t kind) {
    overRideMC *o = policy->psqGetOverRideMC(policy, kind);
    return o != nullptr ? o->mcP : nullptr;
}

// For trace and message texts, where a null pointer must not reach a %s.
const char *className(const S_mclass *mc) {
    return mc != nullptr && mc->mcName != nullptr ? mc->mcName : "";
}

// Names of a statement for the trace.
struct Names {
    // The two display calls get no buffer size, so the longest mode name must fit in 16 bytes and
    // the longest function name in 32, terminators included.
    char mode[16];
    char function[32];
    char pattern[PATTERN_TEXT_SIZE];

    explicit Names(const mxInclExcl *e) {
        mxGetDisplayMode(e->mode, mode);
        mxGetDisplayFunction(e->function, function);
        // When the compiled pattern cannot be displayed, the text kept in the statement is shown,
        // or nothing if there is none.
        if (mxDisplayPattern(e->pattern, pattern, sizeof pattern) != 0)
            snprintf(pattern, sizeof pattern, "%s", e->patternText != nullptr ? e->patternText : "");
    }
};

const char *statementClass(const mxInclExcl *e) {
    return e->mgmtClassName != nullptr && e->mgmtClassName[0] != '\0' ? e->mgmtClassName
                                                                      : "not specified";
}

void traceIncluded(const char *path, const mxInclExcl *e) {
    // Tested here as well, so that the names are not built for every object while the trace class
    // is off.
    if (!TR_INCLEXCL)
        return;
    Names n(e);
    TRACE(TR_INCLEXCL, "File '%s' is included by pattern '%s %s %s', mc='%s'\n", path, n.mode,
          n.function, n.pattern, statementClass(e));
}

void traceExcluded(const char *path, const mxInclExcl *e) {
    if (!TR_INCLEXCL)
        return;
    Names n(e);
    // The mode is used twice, the first time with a "d" added to make a participle of it.
    TRACE(TR_INCLEXCL, "File '%s' is %sd by pattern '%s %s %s'\n", path, n.mode, n.mode, n.function,
          n.pattern);
}

// An exclusion by a statement the program adds for the operating system
// does not hold for an object of a virtual machine's file system unless a
// statement of the options file or of the server excludes it too.
bool osExcludeHolds(const mxInclExcl *excluding, const char *path, const Matcher &match) {
    TRACE(TR_INCLEXCL, "Backup VM: found OS dictated EXCLUDE, will try to search opt file\n");
    // Starts behind the excluding statement, since those before it did not decide. Only the mode,
    // the source and the pattern are compared, not the function; sources 0 and 1 are the options
    // file and the server.
    for (const mxInclExcl *e = excluding->next; e != nullptr; e = e->next) {
        if (e->mode != IE_EXCLUDE || (e->sourceIndex != 0 && e->sourceIndex != 1) ||
            !match(e->pattern, path))
            continue;
        char mode[16];
        mxGetDisplayMode(e->mode, mode);
        TRACE(TR_INCLEXCL, "Found %s %s in %s list, will honor\n", mode, path,
              e->sourceIndex == 1 ? "SERVER" : "OPTFILE");
        return true;
    }
    TRACE(TR_INCLEXCL, "Include file '%s', it's from virtual FS\n", path);
    return false;
}

// Keeps a pointer to the policy's class, so the policy must outlive the use of the attribute. A
// missing class gives 0 for both numbers, and a class without the wanted copy group gives 0 for
// cgNum only.
void setClass(Attrib *a, S_mclass *mc, bool archive) {
    a->mcP = mc;
    a->mcNum = mc != nullptr ? mc->mcNum : 0;
    if (archive)
        a->cgNum = mc != nullptr && mc->arCG != nullptr ? mc->arCG->arcgNum : 0;
    else
        a->cgNum = mc != nullptr && mc->baCG != nullptr ? mc->baCG->bacgNum : 0;
}

// Explicit and implicit excludes count alike for binding; only the stored state tells them apart.
bool excludedState(uint8_t bindState) {
    return bindState == PB_EXCLUDED || bindState == PB_IMPLICIT_EXCLUDE;
}

} // namespace

// Returns one of the PB_ bind states and sets *mcOut, which stays null for an exclusion and can be
// null for an inclusion too. source is written only when a statement is responsible, so the caller
// should initialise it.
int IncludeObj(policyObject_t *policy, uint32_t objKind, const char *path, S_mclass **mcOut,
               cliFuncState_t state, int fsType, uint16_t attrFlags, uint32_t &source,
               int bypassExclude) {
    TRACE(TR_INCLEXCL, "IncludeObj: File system type is %d\n", fsType);
    *mcOut = nullptr;
    if (path == nullptr)
        path = "";
    const Matcher match(state, fsType);
    mxInclExcl *head = fileList(policy, fsType);

    // Symbolic-link statements, for backups.
    if (isSymlink(attrFlags) && state <= 2) {
        // The increment steps past a statement that is neither include nor exclude; without it the
        // search would find the same one again. If none decides, the link goes through the general
        // walk below like any other object.
        for (mxInclExcl *e = head; (e = nextSymlinkStatement(e, path, match)) != nullptr;
             e = e->next) {
            if (e->mode == IE_INCLUDE) {
                *mcOut = e->mc;
                source = e->sourceIndex;
                traceIncluded(path, e);
                return PB_INCLUDED;
            }
            if (e->mode == IE_EXCLUDE) {
                source = e->sourceIndex;
                traceExcluded(path, e);
                return PB_EXCLUDED;
            }
        }
    }

    // Decided before the general walk, so no statement there can exclude such an object. The class
    // named by the VM override is looked up for the own node, and the default class stands in if
    // that fails.
    if (state == ST_VM_FULL) {
        overRideMC *vm = policy->psqGetOverRideMC(policy, PSQ_MC_VM);
        S_mclass *mc = vm != nullptr ? policy->psqGetMC(policy, vm->mcName, psqOwnNode) : nullptr;
        *mcOut = mc != nullptr ? mc : defaultClass(policy);
        TRACE(TR_INCLEXCL, "VM Group Full File '%s' implicitly included.\n", path);
        return PB_IMPLICIT_INCLUDE;
    }

    // Worked out once before the loop. A system state kind on a system without that support does
    // not take the system state branch below.
    const bool systemState = isSystemStateKind(objKind) && dsGetSystemInfo()->systemStateSupported;
    for (mxInclExcl *e = head; e != nullptr; e = e->next) {
        if (objKind == PB_OBJ_FILE) {
            if (!match(e->pattern, path))
                continue;
            if (e->mode == IE_EXCLUDE) {
                // Comes before the function is looked at, so any matching exclude ends the walk
                // here with the default class, and includes further down are not reached.
                if (bypassExclude || isGroup(state)) {
                    *mcOut = defaultClass(policy);
                    source = e->sourceIndex;
                    if (bypassExclude)
                        TRACE(TR_INCLEXCL, "bypassExclude enabled exclude will be ignored\n");
                    else
                        TRACE(TR_INCLEXCL, "Group object '%s' is implicitly included, mc='%s'\n",
                              path, className(*mcOut));
                    return PB_IMPLICIT_INCLUDE;
                }
                if (excludeDecides(e->function, state)) {
                    source = e->sourceIndex;
                    traceExcluded(path, e);
                    // Source 2 marks statements added for the operating system. If no other
                    // exclude backs this one, the object is included with the default class,
                    // though source still names the statement.
                    if (isVmFs(attrFlags) && e->sourceIndex == 2 &&
                        !osExcludeHolds(e, path, match)) {
                        *mcOut = defaultClass(policy);
                        return PB_IMPLICIT_INCLUDE;
                    }
                    return PB_EXCLUDED;
                }
                // This function is not known to excludeDecides, because it has a result of its
                // own, PB_IMPLICIT_EXCLUDE.
                if (e->function == F_HSM_IMPLICIT && state == ST_SPACEMGMT) {
                    source = e->sourceIndex;
                    TRACE(TR_INCLEXCL, "File '%s' implicitly excluded.\n", path);
                    return PB_IMPLICIT_EXCLUDE;
                }
            } else if (e->mode == IE_INCLUDE && includeDecides(e->function, state)) {
                *mcOut = e->mc;
                source = e->sourceIndex;
                traceIncluded(path, e);
                return PB_INCLUDED;
            }
        } else if (systemState) {
            // The pattern is not compared here: the first system state include applies to every
            // object of these kinds.
            if (e->mode == IE_INCLUDE && e->function == F_SYSTEM_STATE) {
                *mcOut = e->mc;
                source = e->sourceIndex;
                TRACE(TR_INCLEXCL, "System state '%s(%#8.8x)' is exlicitly included, mc='%s'\n",
                      path, objKind, statementClass(e));
                return PB_INCLUDED;
            }
        } else if (objKind == 32 || objKind == 64) {
            // No statement applies to these kinds, so the walk ends at once and the default class
            // below is used.
            break;
        } else if (e->mode == IE_INCLUDE && e->function == F_SYSTEM_OBJECT &&
                   (e->objType == ALL_OBJECT_TYPES || e->objType == objKind)) {
            *mcOut = e->mc;
            source = e->sourceIndex;
            TRACE(TR_INCLEXCL, "System object '%s(%#8.8x)' is explicitly included, mc='%s'\n", path,
                  objKind, statementClass(e));
            return PB_INCLUDED;
        }
    }

    *mcOut = defaultClass(policy);
    // Also reached with an empty list. source is left as the caller set it.
    TRACE(TR_INCLEXCL, "File '%s' implicitly included.\n", path);
    return PB_IMPLICIT_INCLUDE;
}

void IncludeSizeObj(policyObject_t *policy, const char *path, Attrib *attrib,
                    cliFuncState_t state) {
    // States above 3 have no size binding, so the class already bound stays.
    if (state > 3 || path == nullptr)
        return;
    specialchars chars{};
    mxSetSpecialChars(12, &chars);
    int caseSensitive = fioFsIsCaseSensitive(attrib->fsType, "", 0);
    for (mxInclExcl *e = policy->psqGetSizeIncl(policy); e != nullptr; e = e->next) {
        // The threshold itself qualifies: with 1000, an object of 1000 bytes matches and one of
        // 999 does not. A statement without a class is passed over.
        if (e->mc == nullptr || attrib->objSize < e->sizeThreshold ||
            mxMatch(e->pattern, path, &chars, caseSensitive) != 1)
            continue;
        bool archive = state == ST_ARCHIVE_ONLY;
        // Binds only to a class with the copy group the operation needs, archive for state 3 and
        // backup otherwise. If it is missing, the message is logged, the return code is set and
        // the search goes on, so a later statement can still bind the object.
        if (archive ? e->mc->arCG != nullptr : e->mc->baCG != nullptr) {
            setClass(attrib, e->mc, archive);
            TRACE(TR_INCLEXCL, "%s(): Binding file '%s' to mgmtclass '%s' based on file size.\n",
                  "IncludeSizeObj", path, className(e->mc));
            return;
        }
        // The message text is allocated for this function, which frees it after logging. It stays
        // null when no text could be made, and the return code is set even then.
        char *text = nullptr;
        nlMessage(&text, MSG_SIZE_CLASS_NO_CG, path, className(e->mc), "INCLUDE.SIZE");
        if (text != nullptr) {
            LogMsg(text);
            TRACE(TR_INCLEXCL, "%s", text);
            VUD_FREE(text);
        }
        GlobalRC::Instance()->set(MSG_SIZE_CLASS_NO_CG);
    }
}

void pbFileBind(policyObject_t *policy, const char *path, Attrib *attrib, cliFuncState_t state,
                uint32_t objKind, int bypassExclude) {
    S_mclass *mc = nullptr;
    uint32_t source = 0;
    int result = IncludeObj(policy, objKind, path, &mc, state, attrib->fsType, attrib->attrFlags,
                            source, bypassExclude);
    // Stored first, because the steps below read the state back from the attribute.
    pbSetBindState(attrib, static_cast<uint8_t>(result));
    // An implicit include does not store a source, even where IncludeObj named a statement that
    // was overruled.
    if (result != PB_IMPLICIT_INCLUDE)
        pbSetBindSource(attrib, source);

    // Test aid: objects above N MiB are excluded (the limit in 64 bits).
    if (TEST_EXCLUDESIZE.set && TEST_EXCLUDESIZE.number >= 0 &&
        attrib->objSize > (static_cast<uint64_t>(TEST_EXCLUDESIZE.number) << 20))
        pbSetBindState(attrib, PB_EXCLUDED);

    // Read back from the attribute and not from result, so that the size test above counts. With a
    // number of 5 the limit is 5 << 20 = 5242880 bytes: an object of exactly that size stays, one
    // byte more is excluded.
    bool excluded = excludedState(pbGetBindState(attrib));
    // IncludeObj gives no class for an exclusion, so the default class is used to leave the
    // attribute with a class where the policy has one.
    if (excluded)
        mc = defaultClass(policy);

    // An override wins over the class of the matching statement. It changes the class only: an
    // excluded object stays excluded.
    if (isArchive(state)) {
        if (S_mclass *o = overrideClass(policy, PSQ_MC_ARCHIVE))
            mc = o;
        setClass(attrib, mc, true);
    } else if (state == 1) {
        if (S_mclass *o = overrideClass(policy, PSQ_MC_BACKUP))
            mc = o;
        setClass(attrib, mc, false);
    } else if (state == ST_SPACEMGMT || state == 14 || state == 21) {
        // cgNum is not touched in these states, and for an excluded object mcNum keeps its earlier
        // value too, although mcP is replaced.
        attrib->mcP = mc;
        if (!excluded)
            attrib->mcNum = mc != nullptr ? mc->mcNum : 0;
    } else {
        attrib->mcP = mc;
        if (!excluded)
            setClass(attrib, mc, false);
    }

    // Comes last, so a matching size statement replaces even an override class. The bind state is
    // not changed by it.
    IncludeSizeObj(policy, path, attrib, state);
}

// Without an override class for directories, the directory counts as excluded and its numbers are
// 0; the default class is not tried.
void pbDirBind(policyObject_t *policy, Attrib *attrib, cliFuncState_t state) {
    bool archive = isArchive(state);
    S_mclass *mc = overrideClass(policy, archive ? PSQ_MC_ARCH_DIR : PSQ_MC_DIR);
    setClass(attrib, mc, archive);
    pbSetBindState(attrib, mc != nullptr ? PB_IMPLICIT_INCLUDE : PB_EXCLUDED);
    if (state == ST_VM_FULL) {
        // The VM class replaces the directory class and lifts an exclusion that came from a
        // missing one. Without a VM class the result above stands.
        if (S_mclass *vm = overrideClass(policy, PSQ_MC_VM)) {
            setClass(attrib, vm, false);
            pbSetBindState(attrib, PB_IMPLICIT_INCLUDE);
        }
    }
}

void pbDirBindWithName(policyObject_t *policy, const char *dirName, Attrib *attrib,
                       cliFuncState_t state, uint32_t objKind) {
    if (isArchive(state)) {
        // For archives, directory excludes are not consulted and no source is stored; having a
        // class is enough to be included.
        S_mclass *mc = overrideClass(policy, PSQ_MC_ARCH_DIR);
        setClass(attrib, mc, true);
        pbSetBindState(attrib, mc != nullptr ? PB_IMPLICIT_INCLUDE : PB_EXCLUDED);
        return;
    }
    S_mclass *mc = overrideClass(policy, PSQ_MC_DIR);
    setClass(attrib, mc, false);
    if (mc == nullptr) {
        // The exclude lists are not searched in this case, since a directory without a class is
        // excluded anyway.
        pbSetBindState(attrib, PB_EXCLUDED);
        return;
    }
    uint32_t source = 0;
    // The class is already bound at this point and stays bound when the directory turns out to be
    // excluded; only state and source come from this check.
    int result = fioCheckDirExclude(policy, dirName, attrib->fsType, objKind, source);
    pbSetBindState(attrib, static_cast<uint8_t>(result));
    pbSetBindSource(attrib, source);
}

// An object that was included still counts as excluded when its class lacks the copy group the
// operation needs. A null attribute gives 0.
int pbIsConsideredExcluded(const Attrib *attrib, cliFuncState_t state) {
    if (attrib == nullptr)
        return 0;
    if (excludedState(pbGetBindState(attrib)))
        return 1;
    const S_mclass *mc = attrib->mcP;
    switch (state) {
    case 0:
    case 1:
    case 2:
    case 14:
    case 15:
    case 21:
    case 25:
    case 26:
    case 27:
    case 32:
        // These states need a backup copy group, state 3 below needs an archive one, and for other
        // states the bind state alone decides.
        return mc == nullptr || mc->baCG == nullptr ? 1 : 0;
    case 3:
        return mc == nullptr || mc->arCG == nullptr ? 1 : 0;
    default:
        return 0;
    }
}

// Returns 1 with the text of the first matching statement, include or exclude, or 0 with out and
// source untouched. out must have room for PB_IE_TEXT_SIZE bytes. The function test is
// mxIEFuncMatches and not the rules IncludeObj uses, so a change to those does not carry over
// here.
int pbGetIEFilePattern(policyObject_t *policy, const char *path, cliFuncState_t state, int fsType,
                       uint16_t attrFlags, char *out, uint32_t &source) {
    if (path == nullptr || out == nullptr)
        return 0;
    TRACE(TR_INCLEXCL, "pbGetIEFilePattern(): Getting pattern for object '%s' \n", path);
    const Matcher match(state, fsType);
    mxInclExcl *head = fileList(policy, fsType);

    if (isSymlink(attrFlags) && state <= 2) {
        if (mxInclExcl *e = nextSymlinkStatement(head, path, match)) {
            Names n(e);
            // This text differs from the one below: mode and function are separated by a space,
            // not raised to upper case, and the pattern is not quoted.
            snprintf(out, PB_IE_TEXT_SIZE, "%s %s %s", n.mode, n.function, n.pattern);
            source = e->sourceIndex;
            return 1;
        }
    }

    TRACE(TR_INCLEXCL, "=== File: %s ===\n", path);
    for (mxInclExcl *e = head; e != nullptr; e = e->next) {
        TRACE(TR_INCLEXCL, "   Comparing pattern: %s\n",
              e->patternText != nullptr ? e->patternText : "");
        if (!match(e->pattern, path) || !mxIEFuncMatches(state, e->function))
            continue;
        Names n(e);
        StrUpper7Bit(n.mode);
        StrUpper7Bit(n.function);
        // Only these four functions appear in the text. An archive exclude reads like
        // EXCLUDE.ARCHIVE "pattern", while a statement for F_ALL gives just EXCLUDE "pattern".
        bool named = e->function == F_ARCHIVE || e->function == F_BACKUP || e->function == F_FILE ||
                     e->function == F_FILE_BACKUP;
        snprintf(out, PB_IE_TEXT_SIZE, "%s%s%s \"%s\"", n.mode, named ? "." : "",
                 named ? n.function : "", n.pattern);
        source = e->sourceIndex;
        char mode[16];
        // Fetched again for the trace, because n.mode was raised to upper case in place above.
        mxGetDisplayMode(e->mode, mode);
        TRACE(TR_INCLEXCL, "File '%s' is %sd by pattern '%s', mc='%s'\n", path, mode, out,
              statementClass(e));
        return 1;
    }
    return 0;
}

int pbGetIEDirPattern(policyObject_t *policy, const char *path, cliFuncState_t state, int fsType,
                      uint16_t /*attrFlags*/, char *out, uint32_t &source) {
    if (path == nullptr || out == nullptr)
        return 0;
    TRACE(TR_INCLEXCL, "pbGetIEDirPattern: fsType is %d\n", fsType);
    const Matcher match(state, fsType);
    // File-system type 7 has directory lists of its own, as it has file lists.
    uint8_t kind = fsType == FS_TYPE_OWN_LISTS ? PSQ_IE_DIR_FS7 : PSQ_IE_DIR;
    for (mxDirExcl *e = policy->psqGetDirExcl(policy, kind); e != nullptr; e = e->next) {
        char pattern[4 * PATTERN_TEXT_SIZE];
        // A pattern that cannot be displayed is shown as empty, but it is still matched, since
        // matching uses the compiled form.
        if (mxDisplayPattern(e->pattern, pattern, sizeof pattern) != 0)
            pattern[0] = '\0';
        TRACE(TR_INCLEXCL, "Checking pattern %s for match...\n", pattern);
        if (!match(e->pattern, path))
            continue;
        // A pattern of many multibyte characters can outgrow the display
        // text: it is shown cut, and the trace says so.
        if (snprintf(out, PB_IE_TEXT_SIZE, "EXCLUDE.DIR \"%s\"", pattern) >=
            static_cast<int>(PB_IE_TEXT_SIZE))
            TRACE(TR_INCLEXCL, "pbGetIEDirPattern: the pattern is cut to %u bytes for display\n",
                  PB_IE_TEXT_SIZE - 1);
        // The source is set only for the statement that matched; with no match, out and source
        // stay as they were.
        source = e->sourceIndex;
        TRACE(TR_INCLEXCL, "Directory '%s' explicitly excluded by pattern '%s'\n", path, pattern);
        return 1;
    }
    return 0;
}
