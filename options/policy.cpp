// The policy object: fetching and parsing the policy set, the lookups by
// class name and number, the overrides and include-exclude lists, and the
// dump of a set into the trace.
#include "options/policy.h"

#include <cstdlib>
#include <cstring>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/wire_fields.h"
#include "restore/incl_excl.h"
#include "session/code_set.h"
#include "session/session_object.h"
#include "verbs/verb_services.h"

// Turns the server's tagged items into a policy set and answers lookups from it. A set, its
// classes, copy groups and strings live in one memory pool, so dropping the set frees them
// together and ends the life of class pointers handed out earlier. psqSendQuery fills the own or
// the other node's set reply by reply, while psqSetObjectFromVerbPsDataBuf fills the other set
// from a buffer. Both add made-up classes after the items. Only a query for the own node goes on
// to bind overrides and INCLUDE entries, so psqPolicyObjectUpdate has to attach the options first.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Item codes of the policy-set reply.
enum : uint16_t {
    IT_DOMAIN_NAME = 2010,
    IT_PS_NAME = 2020,
    IT_ACT_DATE = 2030,
    IT_DEF_MC_NAME = 2040,
    IT_DEF_MC_NUM = 2050,
    IT_GP_MC_NUM = 2060,
    IT_GP_BACK_RET = 2070,
    IT_GP_ARCH_RET = 2080,
    IT_MC = 3000,
    IT_MC_NAME = 3010,
    IT_MC_NUM = 3020,
    IT_MC_DESCR = 3030,
    IT_MC_SM_TECHNIQUE = 3040,
    IT_MC_AUTOMIG_NONUSE = 3050,
    IT_MC_MIG_REQ_BACKUP = 3060,
    IT_MC_MIG_DEST = 3070,
    IT_MC_EXT_FLAG = 3080,
    IT_BACKUP_CG = 4000,
    IT_ARCHIVE_CG = 4001,
    IT_CG_NAME = 4010,
    IT_CG_NUM = 4020,
    IT_CG_FREQUENCY = 4030,
    IT_CG_VER_EXISTS = 4040,
    IT_CG_VER_DELETED = 4050,
    IT_CG_RET_EXTRA = 4060,
    IT_CG_RET_ONLY = 4070,
    IT_CG_RETENTION = 4080,
    IT_CG_COPY_SER = 4090,
    IT_CG_COPY_MODE = 4100,
    IT_CG_DEST = 4110,
    IT_CG_LANFREE = 4120,
    IT_CG_NONNATIVE = 4125,
    IT_CG_RETAIN_INIT = 4140,
    IT_CG_RETAIN_MIN = 4150,
    IT_CG_DEDUP = 4160,
};

constexpr uint16_t GRACE_NAME_LEN = 14; // strlen("<Grace Period>")
// An INCLUDE entry with this function value may name a missing class without a message when
// bindIncludes is told to skip such entries.
constexpr uint8_t IE_FUNC_NAS = 16;
constexpr unsigned MSG_MC_MISSING_IN_FILE = 9989;
constexpr unsigned MSG_MC_MISSING_IN_OPTSET = 9990;
constexpr int SESS_TEXT_NODE = 5;
constexpr int SESS_TEXT_PLATFORM = 7;
constexpr int SESS_CODE_SET = 10;
// When the session has this function, archiveDirClass prefers the default class and otherwise the
// shortest retention; without it the longest retention wins.
constexpr uint8_t FUNC_ARCH_DIR_BY_DEFAULT = 9;

// What one parse works on.
struct PsParse {
    // Its pool receives every record and string the parse creates, so error paths free nothing one
    // by one.
    PolicySet *set;
    // The code set the incoming text is in, handed to the conversion in CpyStrItem.
    uint8_t charset;
};

// One item of an item area.
struct Item {
    uint16_t length; // header included
    uint16_t code;
    // Points into the caller's buffer, not at a copy, so it is good only as long as that buffer
    // is.
    uint8_t *data;
    uint32_t dataLength;
};

// Splits the next item off [*cursor, end): 0 with the item, 1 at the end,
// PSQ_RC_BAD_ITEM when the item's length does not fit the area.
int GetItemFields(uint8_t **cursor, uint8_t *end, Item *item) {
    uint8_t *p = *cursor;
    if (p >= end)
        return 1;
    // The length and the code take two bytes each, so with fewer than four bytes left, reading
    // them would run past the area.
    if (end - p < 4)
        return PSQ_RC_BAD_ITEM;
    item->length = static_cast<uint16_t>(GetTwo(p));
    item->code = static_cast<uint16_t>(GetTwo(p + 2));
    // The lower bound also keeps the walk moving: a length of 0 would leave the cursor in place
    // for ever. A length of exactly 4 is accepted and means an item with no data.
    if (item->length < 4 || item->length > end - p)
        return PSQ_RC_BAD_ITEM;
    item->data = p + 4;
    // A length of 10 gives 6 data bytes here, and the cursor then moves on by the full 10.
    item->dataLength = item->length - 4u;
    *cursor = p + item->length;
    return 0;
}

// Null when the pool cannot supply the block. The zeroing matters to the callers: a null copy
// group pointer means none seen yet, and fields whose item never arrives read as 0.
void *poolZero(int pool, unsigned size) {
    void *block = mpAlloc(pool, size);
    if (block != nullptr)
        memset(block, 0, size);
    return block;
}

// Converts the item's text in place to the client's code set and copies it
// into the pool with a terminator.
int CpyStrItem(const PsParse &ctx, const Item &item, char **out) {
    // The conversion changes the reply buffer itself, so an item's text must go through here only
    // once. The same dataLength is used before and after it.
    Cvt2ClientCS(ctx.charset, item.data, item.dataLength);
    char *copy = static_cast<char *>(mpAlloc(ctx.set->pool, item.dataLength + 1));
    if (copy == nullptr)
        return PSQ_RC_NO_MEMORY;
    // Empty data gives an empty string, not null. If the same item comes twice, the later copy
    // takes over the pointer and the earlier one stays in the pool until the set is destroyed.
    memcpy(copy, item.data, item.dataLength);
    copy[item.dataLength] = '\0';
    *out = copy;
    return 0;
}

// This and the two wider readers ask only for a minimum length: extra bytes are ignored, and when
// the data is too short the target keeps its old value.
int getU8(const Item &item, uint8_t *out) {
    if (item.dataLength < 1)
        return PSQ_RC_BAD_ITEM;
    *out = item.data[0];
    return 0;
}

int getU16(const Item &item, uint16_t *out) {
    if (item.dataLength < 2)
        return PSQ_RC_BAD_ITEM;
    *out = static_cast<uint16_t>(GetTwo(item.data));
    return 0;
}

int getU32(const Item &item, uint32_t *out) {
    if (item.dataLength < 4)
        return PSQ_RC_BAD_ITEM;
    *out = GetFour(item.data);
    return 0;
}

// A 0/1 flag from the item byte: 1 when it is non-zero.
int getFlag(const Item &item, uint32_t *out) {
    uint8_t b = 0;
    int rc = getU8(item, &b);
    if (rc == 0)
        *out = b != 0 ? 1 : 0;
    return rc;
}

// Walks the items of [data, data + length) and hands each to fn: 0 when all
// were taken, else the first non-zero answer of fn or of the split.
template <class Fn> int forEachItem(uint8_t *data, uint32_t length, Fn fn) {
    // The data of a class or copy group item is itself an item area, so the same walk is used at
    // each level. A class item of length 30, for example, hands its 26 data bytes to an inner
    // walk.
    uint8_t *cursor = data, *end = data + length;
    Item item;
    int rc;
    while ((rc = GetItemFields(&cursor, end, &item)) == 0) {
        rc = fn(item);
        if (rc != 0)
            return rc;
    }
    // The split answers 1 at a clean end, which is success here; PSQ_RC_BAD_ITEM goes out
    // unchanged.
    return rc == 1 ? 0 : rc;
}

// The fields both kinds of copy group have, by member.
template <class CG> struct CGFields;
// Pointers to members let one template fill and dump both record types although their members are
// named differently. A new shared field needs an entry in both specialisations.
template <> struct CGFields<baCopyGroup> {
    static constexpr auto name = &baCopyGroup::bacgName;
    static constexpr auto num = &baCopyGroup::bacgNum;
    static constexpr auto frequency = &baCopyGroup::bafrequency;
    static constexpr auto copySer = &baCopyGroup::bacopySer;
    static constexpr auto copyMode = &baCopyGroup::bacopyMode;
    static constexpr auto dest = &baCopyGroup::badestName;
    static constexpr auto lanFree = &baCopyGroup::babLanFreeDest;
    static constexpr auto nonNative = &baCopyGroup::babNonNativeDest;
    static constexpr auto dedup = &baCopyGroup::babDeduplicate;
};
template <> struct CGFields<arCopyGroup> {
    static constexpr auto name = &arCopyGroup::arcgName;
    static constexpr auto num = &arCopyGroup::arcgNum;
    static constexpr auto frequency = &arCopyGroup::arfrequency;
    static constexpr auto copySer = &arCopyGroup::arcopySer;
    static constexpr auto copyMode = &arCopyGroup::arcopyMode;
    static constexpr auto dest = &arCopyGroup::ardestName;
    static constexpr auto lanFree = &arCopyGroup::arbLanFreeDest;
    static constexpr auto nonNative = &arCopyGroup::arbNonNativeDest;
    static constexpr auto dedup = &arCopyGroup::arbDeduplicate;
};

// An item of a copy group that both kinds share; other items are passed over.
template <class CG> int commonCGItem(const PsParse &ctx, const Item &item, CG *cg) {
    using F = CGFields<CG>;
    // The target is reached through the member table, so the readers write straight into the
    // record of whichever kind is being parsed.
    switch (item.code) {
    case IT_CG_NAME:
        return CpyStrItem(ctx, item, &(cg->*F::name));
    case IT_CG_NUM:
        return getU32(item, &(cg->*F::num));
    case IT_CG_FREQUENCY:
        return getU16(item, &(cg->*F::frequency));
    case IT_CG_COPY_SER:
        return getU8(item, &(cg->*F::copySer));
    case IT_CG_COPY_MODE:
        return getU8(item, &(cg->*F::copyMode));
    case IT_CG_DEST:
        return CpyStrItem(ctx, item, &(cg->*F::dest));
    case IT_CG_LANFREE:
        return getFlag(item, &(cg->*F::lanFree));
    case IT_CG_NONNATIVE:
        return getFlag(item, &(cg->*F::nonNative));
    case IT_CG_DEDUP:
        return getFlag(item, &(cg->*F::dedup));
    default:
        return 0; // not ours: passed over
    }
}

// A copy group of the class: a zeroed record in the pool placed in *slot,
// the set marked as having one, its items read (own ones by ownItem).
template <class CG, class Fn>
int ProcessCG(const PsParse &ctx, CG **slot, uint32_t *hasCG, uint8_t *data, uint32_t length,
              Fn ownItem) {
    // The record goes into its slot before its items are read, so a group that fails halfway stays
    // attached to its class, and the has-group mark stays set.
    CG *cg = static_cast<CG *>(poolZero(ctx.set->pool, sizeof(CG)));
    if (cg == nullptr)
        return PSQ_RC_NO_MEMORY;
    *slot = cg;
    *hasCG = 1;
    int rc = forEachItem(data, length, [&](const Item &item) {
        // ownItem answers -1 for a code it does not know, and the shared fields are tried next.
        // Result codes must therefore not be negative, or a failure would be taken for an unknown
        // item.
        int own = ownItem(item, cg);
        return own >= 0 ? own : commonCGItem(ctx, item, cg);
    });
    if (rc != 0)
        return rc;
    // Done after the walk so that the test switch wins over the value the server sent.
    if (TEST_DEDUP_LANFREE.set)
        cg->*CGFields<CG>::dedup = 1;
    return 0;
}

int ProcessBCG(const PsParse &ctx, S_mclass *mc, uint8_t *data, uint32_t length) {
    return ProcessCG(ctx, &mc->baCG, &ctx.set->hasBackupCG, data, length,
                     [](const Item &item, baCopyGroup *cg) {
                         // These limits exist only in backup groups; the -1 passes the other codes
                         // on to commonCGItem.
                         switch (item.code) {
                         case IT_CG_VER_EXISTS:
                             return getU16(item, &cg->baverDataExst);
                         case IT_CG_VER_DELETED:
                             return getU16(item, &cg->baverDataDltd);
                         case IT_CG_RET_EXTRA:
                             return getU16(item, &cg->baretXtraVers);
                         case IT_CG_RET_ONLY:
                             return getU16(item, &cg->baretOnlyVers);
                         default:
                             return -1;
                         }
                     });
}

int ProcessACG(const PsParse &ctx, S_mclass *mc, uint8_t *data, uint32_t length) {
    return ProcessCG(ctx, &mc->arCG, &ctx.set->hasArchiveCG, data, length,
                     [](const Item &item, arCopyGroup *cg) {
                         // The retention read here is what archiveDirClass compares when it has to
                         // pick a class for directories.
                         switch (item.code) {
                         case IT_CG_RETENTION:
                             return getU16(item, &cg->arRetention);
                         case IT_CG_RETAIN_INIT:
                             return getU8(item, &cg->arRetainInit);
                         case IT_CG_RETAIN_MIN:
                             return getU16(item, &cg->arRetainMin);
                         default:
                             return -1;
                         }
                     });
}

// One management class (item 3000): put at the head of the class list,
// then its inner items; when its name is the default class name, a copy
// named "DEFAULT" becomes the default class.
int ProcessMC(const PsParse &ctx, uint8_t *data, uint32_t length) {
    PolicySet *set = ctx.set;
    S_mclass *mc = static_cast<S_mclass *>(poolZero(set->pool, sizeof(S_mclass)));
    if (mc == nullptr)
        return PSQ_RC_NO_MEMORY;
    // Linking at the head reverses the order of arrival: classes A, B, C end up as C, B, A. The
    // class is linked before its items are read, so it can be on the list without a name, which is
    // why the name lookups test mcName for null.
    mc->next = set->mcList;
    set->mcList = mc;

    int rc = forEachItem(data, length, [&](const Item &item) {
        uint8_t b = 0;
        int rc = 0;
        switch (item.code) {
        case IT_MC_NAME:
            rc = CpyStrItem(ctx, item, &mc->mcName);
            // The longest name only grows, starting from the length newSet puts in. The cast loses
            // nothing, because an item's 16-bit length leaves at most 65531 bytes for the text.
            if (rc == 0 && strlen(mc->mcName) > set->longestMCName)
                set->longestMCName = static_cast<uint16_t>(strlen(mc->mcName));
            break;
        case IT_MC_NUM:
            rc = getU32(item, &mc->mcNum);
            break;
        case IT_MC_DESCR:
            rc = CpyStrItem(ctx, item, &mc->mcDescr);
            break;
        case IT_MC_SM_TECHNIQUE:
            rc = getU8(item, &mc->smTechnique);
            break;
        case IT_MC_AUTOMIG_NONUSE:
            rc = getU16(item, &mc->autoMigNonUse);
            break;
        case IT_MC_MIG_REQ_BACKUP:
            rc = getU8(item, &b);
            // Stricter than getFlag: only the value 1 counts as yes, so a byte of 2 gives 0 here
            // but would give 1 there. If the read fails, b is still 0 and rc carries the error.
            mc->migReqBakup = b == 1 ? 1 : 0;
            break;
        case IT_MC_MIG_DEST:
            rc = CpyStrItem(ctx, item, &mc->migDestName);
            break;
        case IT_MC_EXT_FLAG:
            rc = getFlag(item, &mc->mcExtFlag);
            break;
        case IT_BACKUP_CG:
            // A class has one slot per kind of group, so a second one is refused instead of
            // replacing the first. The test relies on the class record having been zeroed.
            if (mc->baCG != nullptr) {
                TRACE(TR_POLICY,
                      "ProcessBCG: Got more than one copy group in a management class\n");
                rc = PSQ_RC_TWO_BACKUP_CG;
            } else {
                rc = ProcessBCG(ctx, mc, item.data, item.dataLength);
            }
            break;
        case IT_ARCHIVE_CG:
            if (mc->arCG != nullptr) {
                TRACE(TR_POLICY,
                      "ProcessACG: Got more than one copy group in a management class\n");
                rc = PSQ_RC_TWO_ARCHIVE_CG;
            } else {
                rc = ProcessACG(ctx, mc, item.data, item.dataLength);
            }
            break;
        default:
            break;
        }
        return rc;
    });
    if (rc != 0)
        return rc;

    // Runs after the walk, so the name may stand anywhere among the class's items. The default
    // name and number, however, must have been read before the class they refer to: a class parsed
    // ahead of them does not become the default.
    if (set->defMCName != nullptr && mc->mcName != nullptr &&
        strcmp(mc->mcName, set->defMCName) == 0) {
        S_mclass *def = static_cast<S_mclass *>(mpAlloc(set->pool, sizeof(S_mclass)));
        char *name = mpStrDup(set->pool, "DEFAULT");
        // One test covers both allocations; whichever succeeded simply stays in the pool.
        if (def == nullptr || name == nullptr)
            return PSQ_RC_NO_MEMORY;
        *def = *mc;
        // The copy is shallow and shares its copy groups and description with the original, which
        // works because both live in the same pool. The number is taken from the set, not from the
        // class's own item.
        def->mcNum = set->defMCNum;
        def->mcName = name;
        // The copy is not a member of the class list; keeping the copied link would lead a walk
        // from it into the middle of that list.
        def->next = nullptr;
        set->defaultMC = def;
    }
    return 0;
}

// The items of one reply verb at the top level.
int parseTopItems(const PsParse &ctx, uint8_t *data, uint32_t length) {
    PolicySet *set = ctx.set;
    // Called once per reply, with results adding up in the same set, so classes may be spread over
    // several replies.
    return forEachItem(data, length, [&](const Item &item) {
        int rc = 0;
        switch (item.code) {
        case IT_DOMAIN_NAME:
            rc = CpyStrItem(ctx, item, &set->domainName);
            break;
        case IT_PS_NAME:
            rc = CpyStrItem(ctx, item, &set->psName);
            break;
        case IT_DEF_MC_NAME:
            rc = CpyStrItem(ctx, item, &set->defMCName);
            break;
        case IT_ACT_DATE:
            // Copies no more than the field holds. Shorter data fills only the front of the field
            // and leaves the remaining bytes as they were.
            memcpy(set->actDate, item.data,
                   item.dataLength < sizeof set->actDate ? item.dataLength : sizeof set->actDate);
            break;
        case IT_DEF_MC_NUM:
            rc = getU32(item, &set->defMCNum);
            break;
        case IT_GP_MC_NUM:
            rc = getU32(item, &set->gpMCNum);
            break;
        case IT_GP_BACK_RET:
            rc = getU16(item, &set->gpBackRetention);
            break;
        case IT_GP_ARCH_RET:
            rc = getU16(item, &set->gpArchRetention);
            break;
        case IT_MC:
            rc = ProcessMC(ctx, item.data, item.dataLength);
            // Only classes parsed to the end are counted, although a failed one is already on the
            // list.
            if (rc == 0)
                set->numMCs++;
            break;
        default:
            // An unknown code ends the parse with an error here, whereas inside classes and copy
            // groups unknown codes are passed over.
            TRACE(TR_SESSION, "psqSendQuery: Unknown item in PSQryResp verb\n");
            rc = PSQ_RC_BAD_ITEM;
            break;
        }
        return rc;
    });
}

void destroySet(PolicySet *&set) {
    if (set == nullptr)
        return;
    // The header lies in the pool it names, so the number is read out first and the caller's slot
    // cleared before the memory goes. Class pointers taken from the set, such as mcP in override
    // records, must not be used afterwards.
    int pool = set->pool;
    set = nullptr;
    VUDP_DESTROY(pool);
}

// A fresh, empty header in a new pool, placed in slot.
int newSet(PolicySet *&slot) {
    int pool = VUDP_CREATE(1);
    if (pool <= 0)
        return PSQ_RC_NO_MEMORY;
    PolicySet *set = static_cast<PolicySet *>(poolZero(pool, sizeof(PolicySet)));
    if (set == nullptr) {
        // Without a header nothing records the pool number, so the pool has to be destroyed on the
        // spot. The slot is written only on success.
        VUDP_DESTROY(pool);
        return PSQ_RC_NO_MEMORY;
    }
    set->pool = pool;
    // The grace-period class does not pass through ProcessMC, so its name length is the starting
    // value that real names have to exceed.
    set->longestMCName = GRACE_NAME_LEN;
    slot = set;
    return 0;
}

// The class is not linked into the class list: walks, name lookups and the name list do not meet
// it, and it is reached only through its own pointer in the set.
S_mclass *madeUpClass(PolicySet *set, const char *name, uint32_t number) {
    S_mclass *mc = static_cast<S_mclass *>(poolZero(set->pool, sizeof(S_mclass)));
    if (mc == nullptr)
        return nullptr;
    mc->mcName = mpStrDup(set->pool, name);
    if (mc->mcName == nullptr)
        return nullptr;
    mc->mcNum = number;
    return mc;
}

// The "<Unknown>" and grace-period classes.
int addMadeUpClasses(PolicySet *set) {
    S_mclass *unknown = madeUpClass(set, "<Unknown>", 0);
    // Takes the grace-period number as it stands now, so the items must have been parsed before.
    S_mclass *grace = madeUpClass(set, "<Grace Period>", set->gpMCNum);
    if (unknown == nullptr || grace == nullptr)
        return PSQ_RC_NO_MEMORY;
    set->unknownMC = unknown;
    set->gracePeriodMC = grace;
    return 0;
}

PolicySet *chooseSet(policyObject_t *policy, psqCallType type) {
    if (policy == nullptr)
        return nullptr;
    policyPrivate_t *p = policy->priv;
    // Only psqOwnNode is tied to the own set. Other call types see the other node's set while
    // there is one and fall back to the own set, so their answers change when that set comes or
    // goes. The result is null before the first set is made.
    if (type != psqOwnNode && p->otherSet != nullptr)
        return p->otherSet;
    return p->ownSet;
}

bool isPlatformNas(Sess_o *session) {
    return session != nullptr && strcmp(session->sessGetString(SESS_TEXT_PLATFORM), "ZIMNAS") == 0;
}

// Distinguishes a record that names a class from one that is missing or left empty; psqGetMC would
// answer an empty name with the default class.
bool nameSet(const overRideMC *record) {
    return record != nullptr && record->mcName != nullptr && record->mcName[0] != '\0';
}

void traceDirClass(const S_mclass *mc, const char *kindOfGroup) {
    if (mc != nullptr)
        TRACE(TR_POLICY, "psqSendQuery: Using '%s' as the directory MC\n", mc->mcName);
    else
        TRACE(TR_POLICY,
              "psqSendQuery: No management classes could be found with %s copy group, "
              "dirMC.mcP == NULL.\n",
              kindOfGroup);
}

// The class for directories in archives when ARCHMC is not set.
S_mclass *archiveDirClass(policyObject_t *policy, Sess_o *session) {
    PolicySet *set = policy->priv->ownSet;
    S_mclass *def = set->defaultMC;
    S_mclass *choice = nullptr;
    // With this function the default class wins whenever it has an archive group, whatever its
    // retention. Otherwise the smallest retention is taken: from 30, 365 and 3650 the answer is
    // 30.
    if (session->sessTestFuncMap(FUNC_ARCH_DIR_BY_DEFAULT)) {
        if (def != nullptr && def->arCG != nullptr)
            return def;
        for (S_mclass *mc = set->mcList; mc != nullptr; mc = mc->next)
            if (mc->arCG != nullptr && NativeDestCheck(session, mc->arCG->arbNonNativeDest) &&
                (choice == nullptr || mc->arCG->arRetention < choice->arCG->arRetention))
                choice = mc;
        return choice;
    }
    // Here the default class is only the first candidate, and a listed class must keep archives
    // strictly longer to replace it. With 365 for the default, a class of 365 leaves it in place
    // and one of 3650 wins. The destination check applies to the listed classes, not to this
    // candidate.
    if (def != nullptr && def->arCG != nullptr)
        choice = def;
    for (S_mclass *mc = set->mcList; mc != nullptr; mc = mc->next)
        if (mc->arCG != nullptr && NativeDestCheck(session, mc->arCG->arbNonNativeDest) &&
            (choice == nullptr || mc->arCG->arRetention > choice->arCG->arRetention))
            choice = mc;
    return choice;
}

// Of the classes with a backup copy group for this kind of destination, the
// one that keeps the only version longest (the first among equals).
S_mclass *backupDirClass(policyObject_t *policy, Sess_o *session) {
    S_mclass *choice = nullptr;
    // Null when no class qualifies. With values 30, 60, 60 in list order the first 60 stays, since
    // only a larger value replaces it. As the list is in reverse order of arrival, that is the
    // later received of the two.
    for (S_mclass *mc = policy->priv->ownSet->mcList; mc != nullptr; mc = mc->next)
        if (mc->baCG != nullptr && NativeDestCheck(session, mc->baCG->babNonNativeDest) &&
            (choice == nullptr || mc->baCG->baretOnlyVers > choice->baCG->baretOnlyVers))
            choice = mc;
    return choice;
}

// Upper-cases the record's name and resolves it in the own set.
S_mclass *resolveNamed(policyObject_t *policy, overRideMC *record) {
    // Changes the caller's option text in place. The comparison in psqGetMC is case-sensitive, so
    // a lower-case option would miss an upper-case class name. mcP becomes null when nothing
    // matches, which also clears a pointer from an earlier set.
    StrUpper(record->mcName);
    record->mcP = psqGetMC(policy, record->mcName, psqOwnNode);
    return record->mcP;
}

// Resolves a record whose class must have a backup copy group: 0, notFound
// when no class has its name, noBackupCG when the class has no such group.
int resolveBackupClass(policyObject_t *policy, overRideMC *record, int notFound, int noBackupCG) {
    S_mclass *mc = resolveNamed(policy, record);
    if (mc == nullptr) {
        TRACE(TR_POLICY, "The management class '%s' is invalid\n", record->mcName);
        return notFound;
    }
    // The record keeps pointing at the class even though the answer is an error.
    if (mc->baCG == nullptr) {
        TRACE(TR_POLICY,
              "Management Class '%s' used for directory objects does not have a backup copy "
              "group\n",
              mc->mcName);
        return noBackupCG;
    }
    return 0;
}

// Binds the include entries of one list to their classes.
int bindIncludes(policyObject_t *policy, mxInclExcl *head, bool includesOnly, bool skipNas) {
    policyPrivate_t *p = policy->priv;
    S_mclass *def = p->ownSet->defaultMC;
    for (mxInclExcl *e = head; e != nullptr; e = e->next) {
        // Mode 1 marks the includes. The size list is bound without this filter, so its entries
        // get a class whatever their mode.
        if (includesOnly && e->mode != 1)
            continue;
        // An entry without a class name gets the default class here and causes no message.
        S_mclass *mc = psqGetMC(policy, e->mgmtClassName, psqOwnNode);
        // A class that does not exist is reported but does not fail the query: the entry falls
        // back to the default class. psqSendQuery has made sure there is one before it gets here.
        if (mc == nullptr) {
            if (!(skipNas && e->function == IE_FUNC_NAS)) {
                const char *file = inclExclObj::GetIEFileName(p->inclExcl, e->sourceIndex);
                if (file == nullptr)
                    return PSQ_RC_NO_MEMORY;
                // Line number 0 stands for an entry from the client option set, which has no file
                // position to report.
                if (e->lineNumber != 0) {
                    nlprintf(MSG_MC_MISSING_IN_FILE, e->mgmtClassName, file,
                             static_cast<int>(e->lineNumber));
                    TRACE(TR_POLICY,
                          "psqSendQuery: Management class %s specified on the INCLUDE statement "
                          "in %s file at line %d does not exist.\n",
                          e->mgmtClassName, file, static_cast<int>(e->lineNumber));
                } else {
                    nlprintf(MSG_MC_MISSING_IN_OPTSET, e->mgmtClassName);
                    TRACE(TR_POLICY,
                          "psqSendQuery: Management class %s specified on the INCLUDE statement "
                          "in client option set does not exist.\n",
                          e->mgmtClassName);
                }
            }
            mc = def;
        }
        // Points into the own set's pool, so the entries have to be bound again after each new
        // query, as resolveOwnSet does.
        e->mc = mc;
    }
    return 0;
}

// The overrides and the INCLUDE classes of the own node's set.
int resolveOwnSet(policyObject_t *policy, Sess_o *session) {
    // An unknown archive or backup class is remembered in rc while the other steps go on. A
    // failing directory or virtual-machine class returns at once, and the steps after it are not
    // run.
    policyPrivate_t *p = policy->priv;
    int rc = 0;

    // Archive class.
    if (p->archmc != nullptr) {
        if (nameSet(p->archmc)) {
            if (resolveNamed(policy, p->archmc) == nullptr)
                rc = PSQ_RC_MC_NOT_FOUND;
        } else {
            p->archmc->mcP = nullptr; // nothing of an earlier set stays
        }
        // Puts the option record back in force, replacing a record given through psqSetOverRideMC.
        p->override6 = p->archmc;
    }

    // Directories in archives.
    if (nameSet(p->archmc))
        p->archDirMC.mcP = p->archmc->mcP;
    else
        p->archDirMC.mcP = archiveDirClass(policy, session);
    traceDirClass(p->archDirMC.mcP, "an archive");
    p->override8 = &p->archDirMC;

    // Directories in backups.
    if (nameSet(p->dirmc)) {
        int drc =
            resolveBackupClass(policy, p->dirmc, PSQ_RC_DIRMC_NOT_FOUND, PSQ_RC_DIRMC_NO_BACKUP_CG);
        // Only an unknown name is forgiven on such a session; a class that exists but has no
        // backup group is still an error.
        if (drc == PSQ_RC_DIRMC_NOT_FOUND && isPlatformNas(session)) {
            TRACE(TR_POLICY, "Ignore DIRMC option for NAS backup\n");
            return 0;
        }
        if (drc != 0)
            return drc;
    } else {
        // Chosen even when there is no DIRMC record to hold it; the result then serves only the
        // trace.
        S_mclass *mc = backupDirClass(policy, session);
        if (p->dirmc != nullptr)
            p->dirmc->mcP = mc;
        traceDirClass(mc, "a backup");
    }
    if (p->dirmc != nullptr)
        p->override7 = p->dirmc;

    // Backup class; directories in backups use it too.
    if (nameSet(p->backmc)) {
        // An unknown name sets rc, but both overrides below still point at the record, whose mcP
        // is then null.
        if (resolveNamed(policy, p->backmc) == nullptr)
            rc = PSQ_RC_MC_NOT_FOUND;
        p->override9 = p->backmc;
        // Must follow the directory step, which has already set the same override: a named backup
        // class takes precedence over DIRMC.
        p->override7 = p->backmc;
    } else if (p->backmc != nullptr) {
        p->backmc->mcP = nullptr;
    }

    // Virtual-machine class.
    if (nameSet(p->vmmc)) {
        // Set before the class is checked, so the record is in force even when an error is
        // returned. Without a name the override becomes null, so a getter's caller can tell that
        // no such class was asked for.
        p->override10 = p->vmmc;
        int vrc =
            resolveBackupClass(policy, p->vmmc, PSQ_RC_VMMC_NOT_FOUND, PSQ_RC_VMMC_NO_BACKUP_CG);
        if (vrc != 0)
            return vrc;
    } else {
        p->override10 = nullptr;
    }

    // INCLUDE classes.
    int brc = 0;
    // The cell is read only now, so entries added to the list since the options were attached are
    // bound too. Each list runs only if the one before it succeeded.
    if (p->fileList != nullptr)
        brc = bindIncludes(policy, *p->fileList, true, true);
    if (brc == 0 && p->fileListFs7 != nullptr)
        brc = bindIncludes(policy, *p->fileListFs7, true, false);
    if (brc == 0 && p->sizeIncl != nullptr)
        brc = bindIncludes(policy, *p->sizeIncl, false, false);
    // A failure while binding the lists outranks a class name that was not found earlier.
    return brc != 0 ? brc : rc;
}

// ---- Dump -----------------------------------------------------------------------------

void dumpLine(int width, const char *label, const char *value) {
    // The label is right-aligned to the given width, which lines up the colons, and a null value
    // prints as empty.
    TRACE(TR_POLICY, "%*s: %s\n", width, label, value != nullptr ? value : "");
}

void dumpNumber(int width, const char *label, unsigned long value) {
    // Room enough for a 64-bit value, which takes at most 20 digits and a terminator.
    char text[24];
    snprintf(text, sizeof text, "%lu", value);
    dumpLine(width, label, text);
}

const char *copySerText(uint8_t value) {
    switch (value) {
    case 1:
        return "Static";
    case 2:
        return "Shared Static";
    case 3:
        return "Shared Dynamic";
    // Zero and values outside the list also read as Dynamic, including the zero of a group that
    // brought no such item.
    default:
        return "Dynamic";
    }
}

const char *copyModeText(uint8_t value) {
    return value == 1 ? "Modified" : "Absolute";
}

const char *smTechniqueText(uint8_t value) {
    switch (value) {
    case 1:
        return "Auto";
    case 2:
        return "Selective";
    case 3:
        return "None";
    // A class whose reply had no technique item keeps the 0 from its zeroed record and is shown
    // this way.
    default:
        return "Not supported - old server";
    }
}

// Name, number and frequency of a copy group; its own lines come next.
template <class CG> void dumpCGHead(int width, const CG *cg) {
    using F = CGFields<CG>;
    dumpLine(width, "Name", cg->*F::name);
    dumpNumber(width, "Number", cg->*F::num);
    dumpNumber(width, "Frequency", cg->*F::frequency);
}

// The lines of a copy group after its own ones.
template <class CG> void dumpCGTail(int width, const CG *cg) {
    using F = CGFields<CG>;
    dumpLine(width, "Copy Serial", copySerText(cg->*F::copySer));
    dumpLine(width, "Copy Mode", copyModeText(cg->*F::copyMode));
    dumpLine(width, "Destination", cg->*F::dest);
    dumpLine(width, "Lan Free destination", cg->*F::lanFree ? "Yes" : "No");
    dumpLine(width, "Deduplicate Data", cg->*F::dedup ? "YES" : "NO");
}

void dumpClass(const S_mclass *mc) {
    char quoted[1024];
    TRACE(TR_POLICY, "################## MANAGEMENT CLASS ################\n");
    dumpLine(32, "Name", mc->mcName);
    dumpNumber(32, "Number", mc->mcNum);
    // Descriptions of up to 1021 characters fit whole with both quotes and the terminator; longer
    // ones are cut off and lose the closing quote.
    snprintf(quoted, sizeof quoted, "'%s'", mc->mcDescr != nullptr ? mc->mcDescr : "");
    dumpLine(32, "Description", quoted);
    dumpLine(32, "Space Management Technique", smTechniqueText(mc->smTechnique));
    dumpNumber(32, "Auto Migrate on Non-Usage", mc->autoMigNonUse);
    dumpLine(32, "Backup Required Before Migration", mc->migReqBakup ? "Yes" : "No");
    // A missing destination is spelled out here, where dumpLine alone would show a blank.
    dumpLine(32, "Destination for Migrated Files",
             mc->migDestName != nullptr ? mc->migDestName : "<NULL>");
    if (const baCopyGroup *cg = mc->baCG) {
        TRACE(TR_POLICY, "    ---- BACKUP Copy Group ----\n");
        dumpCGHead(21, cg);
        dumpNumber(21, "Ver Data Exists", cg->baverDataExst);
        dumpNumber(21, "Ver Data Deleted", cg->baverDataDltd);
        dumpNumber(21, "Retain Extra Vers", cg->baretXtraVers);
        dumpNumber(21, "Retain Only Vers", cg->baretOnlyVers);
        dumpCGTail(21, cg);
    }
    if (const arCopyGroup *cg = mc->arCG) {
        TRACE(TR_POLICY, "    ---- ARCHIVE Copy Group ----\n");
        dumpCGHead(20, cg);
        dumpNumber(20, "Retain Vers", cg->arRetention);
        dumpCGTail(20, cg);
    }
}

} // namespace

// ---- Object -------------------------------------------------------------------------------

policyObject_t *new_PolicyObject(clientOptions *options) {
    // The zeroed blocks matter: both sets start as null, which destroySet and chooseSet accept, so
    // the first query and early lookups need no special case.
    policyObject_t *policy = static_cast<policyObject_t *>(VUD_CALLOC(1, sizeof(policyObject_t)));
    if (policy == nullptr)
        return nullptr;
    policy->priv = static_cast<policyPrivate_t *>(VUD_CALLOC(1, sizeof(policyPrivate_t)));
    if (policy->priv == nullptr) {
        VUD_FREE(policy);
        return nullptr;
    }
    // Callers can reach the functions through the object, so a new operation needs its pointer set
    // here as well.
    policy->psqSetObjectFromVerbPsDataBuf = psqSetObjectFromVerbPsDataBuf;
    policy->psqSendQuery = psqSendQuery;
    policy->psqEnableQuery = psqEnableQuery;
    policy->psqDisableQuery = psqDisableQuery;
    policy->psqGetMC = psqGetMC;
    policy->psqGetMC_N = psqGetMC_N;
    policy->psqGetMCName = psqGetMCName;
    policy->psqGetPolHdr = psqGetPolHdr;
    policy->psqGetMCList = psqGetMCList;
    policy->psqSetOverRideMC = psqSetOverRideMC;
    policy->psqGetOverRideMC = psqGetOverRideMC;
    policy->psqSetInclExcl = psqSetInclExcl;
    policy->psqGetInclExcl = psqGetInclExcl;
    policy->psqSetDirExcl = psqSetDirExcl;
    policy->psqGetDirExcl = psqGetDirExcl;
    policy->psqGetSizeIncl = psqGetSizeIncl;
    policy->psqSetSizeIncl = psqSetSizeIncl;
    policy->psqPolicyGetAuditLogging = psqPolicyGetAuditLogging;
    policy->psqPolicySetAuditLogging = psqPolicySetAuditLogging;
    policy->psqPolicyObjectUpdate = psqPolicyObjectUpdate;
    policy->priv->queryEnabled = 1;
    if (options != nullptr)
        psqPolicyObjectUpdate(policy, options);
    return policy;
}

void delete_PolicyObject(policyObject_t *policy) {
    if (policy == nullptr)
        return;
    // Only the two sets and the object's own blocks are freed. The option records and lists are
    // borrowed from the options object and are left alone.
    destroySet(policy->priv->ownSet);
    destroySet(policy->priv->otherSet);
    VUD_FREE(policy->priv);
    VUD_FREE(policy);
}

int psqPolicyObjectUpdate(policyObject_t *policy, clientOptions *options) {
    policyPrivate_t *p = policy->priv;
    // Without options nothing changes, and the call merely reports the current audit setting.
    if (options == nullptr)
        return p->auditLogging;
    inclExclObj *ie = options->inclExcl;
    // From here on the addresses of members inside the options object are kept, not copies. Later
    // option changes are therefore seen at once, and the options must outlive this object or be
    // replaced by another update.
    p->inclExcl = ie;
    p->fileList = ie != nullptr ? &ie->fileInExList : nullptr;
    p->fileListFs7 = ie != nullptr ? &ie->dfsFileInExList : nullptr;
    p->dirExcl = ie != nullptr ? &ie->dirExList : nullptr;
    p->fsExcl = ie != nullptr ? &ie->fsExList : nullptr;
    p->dirExclFs7 = ie != nullptr ? &ie->dfsDirExList : nullptr;
    p->sizeIncl = ie != nullptr ? &ie->sizeInExList : nullptr;
    p->archmc = &options->archmc;
    p->backmc = &options->backmc;
    p->dirmc = &options->dirmc;
    p->vmmc = &options->vmmc;
    // Resets the overrides to the option records, dropping those given through psqSetOverRideMC.
    // No name is resolved here; that waits for the next query for the own node.
    p->override6 = p->archmc;
    p->override9 = p->backmc;
    p->override7 = p->dirmc;
    p->override8 = &p->archDirMC;
    p->override10 = p->vmmc;
    p->auditLogging = options->auditlogging;
    return p->auditLogging;
}

void psqEnableQuery(policyObject_t *policy) {
    policy->priv->queryEnabled = 1;
}

void psqDisableQuery(policyObject_t *policy) {
    policy->priv->queryEnabled = 0;
}

int psqSendQuery(policyObject_t *policy, Sess_o *session, const char *node) {
    policyPrivate_t *p = policy->priv;
    // A disabled query counts as success and leaves the existing sets untouched.
    if (!p->queryEnabled)
        return 0;
    const char *own = session->sessGetString(SESS_TEXT_NODE);
    const char *target = own;
    PolicySet **slot = &p->ownSet;
    bool other = false;
    if (node != nullptr && node[0] != '\0') {
        // Naming the own node explicitly also drops the other node's set, so that lookups of other
        // call types return to the own set. A null or empty node queries the own node too but
        // keeps the other set.
        if (strcmp(node, own) != 0) {
            target = node;
            slot = &p->otherSet;
            other = true;
        } else {
            destroySet(p->otherSet);
        }
    }
    // The old set goes before the server is asked, so a failed query does not leave the earlier
    // data to fall back on.
    destroySet(*slot);
    int rc = newSet(*slot);
    if (rc != 0)
        return rc;
    PolicySet *set = *slot;

    rc = cuPSQry(session, target);
    if (rc != 0)
        return rc;
    PsParse ctx{set, session->sessGetUint8(SESS_CODE_SET)};
    uint8_t *data = nullptr;
    uint16_t length = 0;
    // Each 0 delivers one reply, parsed into the same set before the next is fetched. The loop
    // ends on a non-zero answer, of which only 121 counts as the regular end.
    while ((rc = cuGetPSQryResp(session, &data, &length)) == 0) {
        rc = parseTopItems(ctx, data, length);
        if (rc != 0)
            return rc;
    }
    if (rc != 121)
        return rc;

    // Has to wait for the last reply, since the grace-period number may come in any of them.
    if (addMadeUpClasses(set) != 0) {
        destroySet(*slot);
        return PSQ_RC_NO_MEMORY;
    }
    // Binding falls back on the default class, so a set without one is discarded and the slot goes
    // back to null.
    if (set->defaultMC == nullptr) {
        destroySet(*slot);
        return PSQ_RC_NO_DEFAULT_MC;
    }
    if (TR_POLICY) {
        TRACE(TR_POLICY, "psqSendQuery: Active policy set for node: '%s'\n", target);
        DumpPS(set);
    }
    // Overrides and INCLUDE entries are bound to the own set only, so a query for another node
    // leaves them as they are.
    if (other)
        return 0;
    return resolveOwnSet(policy, session);
}

int psqSetObjectFromVerbPsDataBuf(policyObject_t *policy, uint8_t charset, uint8_t *data,
                                  uint16_t length, int append) {
    policyPrivate_t *p = policy->priv;
    // Appending continues the set of an earlier call, for data that comes in several buffers; with
    // no set to continue, a new one is started.
    if (!append || p->otherSet == nullptr) {
        destroySet(p->otherSet);
        int rc = newSet(p->otherSet);
        if (rc != 0)
            return rc;
    }
    // The text conversion works inside the caller's buffer, so the same data cannot be passed in a
    // second time.
    PsParse ctx{p->otherSet, charset};
    int rc = parseTopItems(ctx, data, length);
    if (rc != 0)
        return rc;
    // Repeated after each buffer, so the grace-period class follows the latest number; the
    // previous pair stays unused in the pool. A default class is not required here, so looking it
    // up may give null.
    if (addMadeUpClasses(p->otherSet) != 0)
        return PSQ_RC_NO_MEMORY;
    if (TR_POLICY) {
        TRACE(TR_POLICY, "psqSetObjectFromVerbPsDataBuf: Active policy set for node\n");
        DumpPS(p->otherSet);
    }
    return 0;
}

// ---- Lookups --------------------------------------------------------------------------

S_mclass *psqGetMC(policyObject_t *policy, const char *name, psqCallType type) {
    PolicySet *set = chooseSet(policy, type);
    if (set == nullptr)
        return nullptr;
    // DEFAULT is answered before the list is searched and gives the renamed copy, not the class it
    // was made from. The comparison is exact, so callers bring names in the right case.
    if (name == nullptr || name[0] == '\0' || strcmp(name, "DEFAULT") == 0)
        return set->defaultMC;
    for (S_mclass *mc = set->mcList; mc != nullptr; mc = mc->next)
        if (mc->mcName != nullptr && strcmp(mc->mcName, name) == 0)
            return mc;
    return nullptr;
}

S_mclass *psqGetMC_N(policyObject_t *policy, uint32_t number, psqCallType type) {
    PolicySet *set = chooseSet(policy, type);
    if (set == nullptr)
        return nullptr;
    // The default comes first, so its number yields the copy named DEFAULT although the original
    // class is on the list too. Grace period, list and the unknown class follow in that order, so
    // a completed set does not answer null.
    if (set->defaultMC != nullptr && number == set->defMCNum)
        return set->defaultMC;
    if (number == set->gpMCNum && set->gracePeriodMC != nullptr)
        return set->gracePeriodMC;
    for (S_mclass *mc = set->mcList; mc != nullptr; mc = mc->next)
        if (mc->mcNum == number)
            return mc;
    return set->unknownMC;
}

const char *psqGetMCName(policyObject_t *policy, uint32_t number, psqCallType type) {
    PolicySet *set = chooseSet(policy, type);
    if (set == nullptr)
        return nullptr;
    // Tested ahead of the default class, unlike in psqGetMC_N, and answered with a constant. Other
    // names belong to the set: the caller must not free them, and they last only as long as it
    // does.
    if (number == set->gpMCNum)
        return "<Grace Period>";
    S_mclass *mc = psqGetMC_N(policy, number, type);
    return mc != nullptr ? mc->mcName : nullptr;
}

PolicySet *psqGetPolHdr(policyObject_t *policy, psqCallType type) {
    return chooseSet(policy, type);
}

int MCCmp(const void *a, const void *b) {
    // qsort passes the addresses of the array's elements, so each argument is a pointer to a
    // string pointer.
    return StrColl(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

char **psqGetMCList(policyObject_t *policy, psqCallType type) {
    PolicySet *set = chooseSet(policy, type);
    if (set == nullptr)
        return nullptr;
    // Counting and filling use the same null test, so the second walk writes exactly as many names
    // as were counted.
    size_t count = 0;
    for (S_mclass *mc = set->mcList; mc != nullptr; mc = mc->next)
        if (mc->mcName != nullptr)
            count++;
    // One extra slot holds the closing null: three names take four slots. The caller owns the
    // array, but the strings in it still belong to the set's pool.
    char **names = static_cast<char **>(VUD_MALLOC((count + 1) * sizeof(char *)));
    if (names == nullptr)
        return nullptr;
    size_t i = 0;
    for (S_mclass *mc = set->mcList; mc != nullptr; mc = mc->next)
        if (mc->mcName != nullptr)
            names[i++] = mc->mcName;
    // Sorts only the counted names; the closing null is written afterwards and does not reach
    // MCCmp.
    qsort(names, count, sizeof(char *), MCCmp);
    names[count] = nullptr;
    return names;
}

// ---- Overrides and lists --------------------------------------------------------------

void psqSetOverRideMC(policyObject_t *policy, uint8_t kind, overRideMC *record) {
    // Only the pointer is stored, so the record must stay alive while it is set. Its class is not
    // resolved here, and an unknown kind is ignored.
    policyPrivate_t *p = policy->priv;
    switch (kind) {
    case PSQ_MC_ARCHIVE:
        p->override6 = record;
        break;
    case PSQ_MC_DIR:
        p->override7 = record;
        break;
    case PSQ_MC_ARCH_DIR:
        p->override8 = record;
        break;
    case PSQ_MC_BACKUP:
        p->override9 = record;
        break;
    case PSQ_MC_VM:
        p->override10 = record;
        break;
    default:
        break;
    }
}

// The record may be null, or its mcP may be, when no class was named or found.
overRideMC *psqGetOverRideMC(policyObject_t *policy, uint8_t kind) {
    policyPrivate_t *p = policy->priv;
    switch (kind) {
    case PSQ_MC_ARCHIVE:
        return p->override6;
    case PSQ_MC_DIR:
        return p->override7;
    case PSQ_MC_ARCH_DIR:
        return p->override8;
    case PSQ_MC_BACKUP:
        return p->override9;
    case PSQ_MC_VM:
        return p->override10;
    default:
        return nullptr;
    }
}

// Takes the address of the list head, not the head, so the list may change later without another
// call. Other kinds are ignored.
void psqSetInclExcl(policyObject_t *policy, uint8_t kind, mxInclExcl **cell) {
    if (kind == PSQ_IE_FILE)
        policy->priv->fileList = cell;
    else if (kind == PSQ_IE_FILE_FS7)
        policy->priv->fileListFs7 = cell;
}

mxInclExcl *psqGetInclExcl(policyObject_t *policy, uint8_t kind) {
    mxInclExcl **cell = kind == PSQ_IE_FILE       ? policy->priv->fileList
                        : kind == PSQ_IE_FILE_FS7 ? policy->priv->fileListFs7
                                                  : nullptr;
    // An unknown kind, a list that was not attached and an empty list all give null.
    return cell != nullptr ? *cell : nullptr;
}

void psqSetDirExcl(policyObject_t *policy, uint8_t kind, mxDirExcl **cell) {
    if (kind == PSQ_IE_DIR)
        policy->priv->dirExcl = cell;
    else if (kind == PSQ_IE_FS)
        policy->priv->fsExcl = cell;
    else if (kind == PSQ_IE_DIR_FS7)
        policy->priv->dirExclFs7 = cell;
}

mxDirExcl *psqGetDirExcl(policyObject_t *policy, uint8_t kind) {
    mxDirExcl **cell = kind == PSQ_IE_DIR       ? policy->priv->dirExcl
                       : kind == PSQ_IE_FS      ? policy->priv->fsExcl
                       : kind == PSQ_IE_DIR_FS7 ? policy->priv->dirExclFs7
                                                : nullptr;
    return cell != nullptr ? *cell : nullptr;
}

mxInclExcl *psqGetSizeIncl(policyObject_t *policy) {
    mxInclExcl **cell = policy->priv->sizeIncl;
    return cell != nullptr ? *cell : nullptr;
}

void psqSetSizeIncl(policyObject_t *policy, mxInclExcl **cell) {
    // The next query for the own node binds the entries of the list set here.
    policy->priv->sizeIncl = cell;
}

int psqPolicyGetAuditLogging(policyObject_t *policy) {
    return policy->priv->auditLogging;
}

void psqPolicySetAuditLogging(policyObject_t *policy, int value) {
    // Holds until the next psqPolicyObjectUpdate with options, which overwrites it.
    policy->priv->auditLogging = value;
}

bool NativeDestCheck(Sess_o *session, int nonNative) {
    // A class qualifies only when both sides agree: a NAS session takes non-native destinations,
    // other sessions take native ones. Without a session it counts as not NAS.
    return nonNative ? isPlatformNas(session) : !isPlatformNas(session);
}

void DumpPS(PolicySet *set) {
    // Leaves before the date is converted and the list walked when policy tracing is off.
    if (set == nullptr || !TR_POLICY)
        return;
    TRACE(TR_POLICY, "DumpPS ---------  Active Policy Set Dump  ----------\n");
    dumpLine(19, "Domain Name", set->domainName);
    dumpLine(19, "Act. PS Name", set->psName);
    nfDate date;
    // The date is kept as raw bytes, so it is copied into a proper date record before it is
    // formatted.
    memcpy(&date, set->actDate, sizeof date);
    char dateText[2 * DATE_TEXT_SIZE];
    dateNfDateToString(&date, dateText);
    dumpLine(19, "Act. date/time", dateText);
    dumpLine(19, "Default MC Name", set->defMCName);
    dumpNumber(19, "Def MC num. tag", set->defMCNum);
    dumpNumber(19, "GPMC number", set->gpMCNum);
    dumpNumber(19, "GPMC Back Retention", set->gpBackRetention);
    dumpNumber(19, "GPMC Arch Retention", set->gpArchRetention);
    dumpNumber(19, "Number of MCs", set->numMCs);
    dumpNumber(19, "Longest MC name", set->longestMCName);
    dumpLine(19, "Has a backup CG", set->hasBackupCG ? "True" : "False");
    dumpLine(19, "Has an archive CG", set->hasArchiveCG ? "True" : "False");
    // Shows the classes in list order, the last received first. The DEFAULT copy and the made-up
    // classes are not on the list and do not appear.
    for (const S_mclass *mc = set->mcList; mc != nullptr; mc = mc->next)
        dumpClass(mc);
}
