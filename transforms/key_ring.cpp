/*
 * Keeps the process's encryption keys in one linked list that each handle walks with its own
 * cursor. A get steps to the next entry; if the list is empty and the handle stores locally, it
 * reads the password-file record and puts the slots on the list through the same add that new keys
 * use. A new key travels from keyBuffer to the list and then to the password file. The list is
 * shared under a nested mutex, and the password-file mutex is taken inside it. Until
 * keyInitGlobalKeyRing has succeeded, add and get return null.
 */
#include "transforms/key_ring.h"

#include <cstdio>
#include <cstring>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "platform/platform_functions.h"
#include "session/password_file.h"
#include "session/password_globals.h"
#include "session/process_identity.h"
#include "session/session_object.h"

static const char trSrcFile[] = __FILE_NAME__;

struct keyRingPriv_t {
    char authNode[KEY_TEXT_SIZE]; // the session's authorizing node (text 76)
    // Borrowed, not owned; it may be null, and then the password file is neither read nor written.
    Sess_o *session;
    uint32_t cursor;              // id of the current entry; 0: none
    uint32_t fromLocalStorage;    // the ring was filled from the password file
    // Set up once from authNode when the handle is made and handed to each password-file call; it
    // is wiped with the rest of this struct.
    uint8_t pswdKey[PSWD_KEY_SIZE];
    char current[KEY_TEXT_SIZE];  // the handle's copy of the key it handed out
};

namespace {

keyRing_t *globalKeyRing = nullptr;

constexpr uint8_t KEY_REQUEST_ENCRYPTION = 1; // trusted-agent request type
constexpr int PASSWORDACCESS_GENERATE = 1;

// Holds the ring's mutex for a scope.
struct RingLock {
    keyRing_t *ring;
    // The mutex has to be nested: keyGetKeyFromRing holds it while calling keyAddKeyToRing and
    // keySetKeyValid, which lock it again.
    explicit RingLock(keyRing_t *r) : ring(r) { pkAcquireMutexNested(ring->mutex); }
    ~RingLock() { pkReleaseMutexNested(ring->mutex); }
};

// The target needs max + 1 bytes, while the source needs no terminator within max. A slot filled
// with 64 characters gives n = 64, and the terminator lands at index 64 of a 65-byte buffer.
void copyText(char *to, const char *from, size_t max) {
    size_t n = strnlen(from, max);
    memcpy(to, from, n);
    to[n] = '\0';
}

// The text the handle hands out: its own copy, the old one wiped first.
char *handOut(keyRingObject *ring, const keyEntry_t *e) {
    // Without the wipe the tail of a longer old key would stay behind the new terminator: "xyz"
    // copied over "abcdefgh" overwrites four bytes and leaves "efgh".
    psWipe(ring->priv->current, KEY_TEXT_SIZE);
    copyText(ring->priv->current, e->keyText, KEY_TEXT_SIZE - 1);
    return ring->priv->current;
}

keyEntry_t *entryById(keyRing_t *r, uint32_t id) {
    for (keyEntry_t *e = r->first; e != nullptr; e = e->next)
        if (e->id == id)
            return e;
    return nullptr;
}

// Ids grow along the list: the entry after the cursor is the first with a
// larger id, whether or not the cursor's own entry is still there.
keyEntry_t *entryAfter(keyRing_t *r, uint32_t id) {
    // With entries 1 and 3 left and a cursor of 2, this gives entry 3, so a walk goes on past a
    // removed key.
    for (keyEntry_t *e = r->first; e != nullptr; e = e->next)
        if (e->id > id)
            return e;
    return nullptr;
}

// Does not unlink the entry; the caller reads its next pointer beforehand and holds the list's
// only path to it.
void freeEntry(keyEntry_t *e) {
    psWipe(e->keyText, sizeof e->keyText);
    VUD_FREE(e);
}

const char *optText(const char *s) {
    return s != nullptr ? s : "";
}

// The password-file facts of the handle's session: the file composed from
// PASSWORDDIR, the record key of the authorizing node.
struct StoreAccess {
    Sess_o *s;
    clientOptions *o;
    char path[PSWD_PATH_SIZE];
    char node[KEY_TEXT_SIZE];
    pswdFileInfo info;
    const char *server;

    // The session must not be null. The file facts are a copy, so setting path and key leaves the
    // session's own record unchanged. info.path points into this object, so a copied StoreAccess
    // would still refer to the path buffer of the first.
    StoreAccess(Sess_o *session, const keyRingPriv_t *priv) : s(session), o(session->options) {
        psSetPswdFileOption(o != nullptr ? o->passworddir : "", nullptr, path);
        copyText(node, priv->authNode, KEY_TEXT_SIZE - 1);
        info = s->pswdFI != nullptr ? *s->pswdFI : pswdFileInfo{};
        info.path = path;
        memcpy(info.key, priv->pswdKey, PSWD_KEY_SIZE);
        info.keyReady = 1;
        server = psGetServerName(s->sessGetString(34), o != nullptr ? o->servername : "");
    }
    ~StoreAccess() { psWipe(info.key, sizeof info.key); }
    const char *pswdDir() const { return o != nullptr ? o->passworddir : ""; }
    const char *dsDir() const { return o != nullptr ? optText(o->dsDir) : ""; }
};

// Fills out (PSWD_KEY_SLOTS_SIZE + 1 bytes, cleared) with the stored
// encryption-key record; false when it cannot be read.
bool readLocalEncryptKey(keyRingObject *ring, char *out) {
    memset(out, 0, PSWD_KEY_SLOTS_SIZE + 1);
    Sess_o *s = ring->priv->session;
    if (s == nullptr)
        return false;
    if (psGetpswdA()) {
        StoreAccess a(s, ring->priv);
        // Both callers already hold the ring's mutex, so the order is ring first, password file
        // second; taking them the other way round elsewhere could deadlock.
        pswdFMutexLock();
        int rc = dsGetPassword(&a.info, PSWD_TYPE_ENCRYPTION, out, ring->priv->pswdKey, s->password,
                               a.node, a.server, a.pswdDir(), a.dsDir(), nullptr, a.path,
                               ring->migrateMode ? 1 : 0);
        pswdFMutexUnlock();
        if (rc != 0) {
            psWipe(out, PSWD_KEY_SLOTS_SIZE + 1);
            return false;
        }
    } else if (s->options != nullptr && s->options->passwordaccess == PASSWORDACCESS_GENERATE &&
               s->callbacks.encrypt != nullptr) {
        // Goes in as the room available and is used afterwards as the length of the text. The
        // limit below keeps the terminator inside out, whose last index is PSWD_KEY_SLOTS_SIZE.
        uint32_t length = PSWD_KEY_SLOTS_SIZE;
        int rc = s->callbacks.encrypt(s, nullptr, 0, reinterpret_cast<uint8_t *>(out), &length,
                                      KEY_REQUEST_ENCRYPTION, ring->priv->pswdKey);
        if (rc != 0) {
            psWipe(out, PSWD_KEY_SLOTS_SIZE + 1);
            return false;
        }
        out[length < PSWD_KEY_SLOTS_SIZE ? length : PSWD_KEY_SLOTS_SIZE] = '\0';
    }
    TRACE(TR_ENCRYPT, "ReadLocalEncryptKey(): read an encrypt key from local storage.\n");
    return true;
}

// The outcome is only traced: when the write fails, the key stays usable on the ring but is not
// stored. dsSetPassword is given a private copy, so it never touches the ring entry's text.
void writeLocalEncryptKey(keyRingObject *ring, const char *text) {
    Sess_o *s = ring->priv->session;
    if (s == nullptr)
        return;
    char *copy = static_cast<char *>(VUD_MALLOC(KEY_TEXT_SIZE));
    if (copy == nullptr)
        return;
    copyText(copy, text, KEY_TEXT_SIZE - 1);
    StoreAccess a(s, ring->priv);
    pswdFMutexLock();
    int rc = dsSetPassword(&a.info, PSWD_TYPE_ENCRYPTION, copy, ring->priv->pswdKey, s->password,
                           a.node, a.server, a.pswdDir(), a.dsDir(), nullptr, a.path);
    pswdFMutexUnlock();
    TRACE(TR_ENCRYPT, "WriteLocalEncryptKey(): wrote encrypt key to local storage; rc=%d\n", rc);
    psWipe(copy, KEY_TEXT_SIZE);
    VUD_FREE(copy);
}

} // namespace

keyRing_t *keyGetGlobalKeyRing() {
    return globalKeyRing;
}

void keyInitGlobalKeyRing() {
    if (globalKeyRing != nullptr)
        return;
    auto *ring = static_cast<keyRing_t *>(VUD_CALLOC(1, sizeof(keyRing_t)));
    if (ring == nullptr)
        return;
    ring->mutex = pkCreateMutex();
    if (ring->mutex == nullptr) {
        TRACE(TR_ENCRYPT, "keyInitGlobalKeyRing(): can't create mutex.\n");
        VUD_FREE(ring);
        return;
    }
    // Published only once the mutex exists, so code that finds a non-null ring can lock it without
    // a further check.
    globalKeyRing = ring;
}

// Takes no lock and destroys the mutex, so no other thread may still be using the ring, and entry
// pointers obtained earlier are dead afterwards.
void keyDestroyGlobalKeyRing() {
    keyRing_t *ring = globalKeyRing;
    if (ring == nullptr)
        return;
    for (keyEntry_t *e = ring->first; e != nullptr;) {
        keyEntry_t *next = e->next;
        freeEntry(e);
        e = next;
    }
    pkDestroyMutex(ring->mutex);
    VUD_FREE(ring);
    globalKeyRing = nullptr;
}

keyRingObject *new_keyRingObject(Sess_o *session, int encryptKey, int runAsService, int *rc) {
    if (rc != nullptr)
        *rc = 0;
    auto *ring = static_cast<keyRingObject *>(VUD_CALLOC(1, sizeof(keyRingObject)));
    char *buffer = static_cast<char *>(VUD_CALLOC(1, KEY_TEXT_SIZE));
    auto *priv = static_cast<keyRingPriv_t *>(VUD_CALLOC(1, sizeof(keyRingPriv_t)));
    // All three blocks are needed; if one is missing, the others are released here so that a
    // failure leaves nothing allocated.
    if (ring == nullptr || buffer == nullptr || priv == nullptr) {
        if (priv != nullptr)
            VUD_FREE(priv);
        if (buffer != nullptr)
            VUD_FREE(buffer);
        if (ring != nullptr)
            VUD_FREE(ring);
        if (rc != nullptr)
            *rc = 102;
        return nullptr;
    }
    ring->add = keyAddKeyToRing;
    ring->get = keyGetKeyFromRing;
    ring->reset = keyResetKeyRing;
    ring->setValid = keySetKeyValid;
    ring->dup = keyDupKeyObject;
    ring->promptAllowed = runAsService == 0 ? 1 : 0;
    ring->storeLocally = encryptKey != ENCRYPTKEY_PROMPT ? 1 : 0;
    ring->keyBuffer = buffer;
    ring->migrateMode = 0;
    ring->priv = priv;
    priv->session = session;
    if (session != nullptr)
        copyText(priv->authNode, optText(session->sessGetString(76)), KEY_TEXT_SIZE - 1);
    // Has to follow the copy into authNode, which is its input.
    psSetUpCryptoKey(priv->pswdKey, priv->authNode);
    return ring;
}

void delete_keyRingObject(keyRingObject *ring) {
    if (ring == nullptr)
        return;
    if (ring->priv != nullptr) {
        // The struct holds both the record key and the last key text handed out, so it is wiped
        // whole before release.
        psWipe(ring->priv, sizeof(keyRingPriv_t));
        VUD_FREE(ring->priv);
    }
    if (ring->keyBuffer != nullptr) {
        psWipe(ring->keyBuffer, KEY_TEXT_SIZE);
        VUD_FREE(ring->keyBuffer);
    }
    VUD_FREE(ring);
}

keyRingObject *keyDupKeyObject(keyRingObject *ring, Sess_o *session) {
    if (ring == nullptr)
        return nullptr;
    int rc = 0;
    // Turns the two flags back into constructor arguments. A handle made with GENERATE is copied
    // as SAVE, which gives the same storeLocally because the constructor only tests for PROMPT.
    // The cursor, migrateMode and fromLocalStorage are not carried over and start at 0.
    keyRingObject *copy =
        new_keyRingObject(session, ring->storeLocally ? ENCRYPTKEY_SAVE : ENCRYPTKEY_PROMPT,
                          ring->promptAllowed ? 0 : 1, &rc);
    return rc == 0 ? copy : nullptr;
}

char *keyAddKeyToRing(keyRingObject *ring) {
    keyRing_t *r = globalKeyRing;
    if (ring == nullptr || r == nullptr)
        return nullptr;
    RingLock lock(r);
    auto *e = static_cast<keyEntry_t *>(VUD_CALLOC(1, sizeof(keyEntry_t)));
    if (e == nullptr) {
        ring->priv->cursor = 0;
        TRACE(TR_ENCRYPT, "keyAddKeyToRing(): PutKeyOnRing failed.\n");
        return nullptr;
    }
    copyText(e->keyText, ring->keyBuffer, KEY_TEXT_SIZE - 1);
    // Walks to the end to find both the link to fill and the highest id. Since keyResetKeyRing
    // spares the last entry, ids are not reused while the ring lives, and a cursor cannot come to
    // mean a different key.
    keyEntry_t **tail = &r->first;
    uint32_t lastId = 0;
    while (*tail != nullptr) {
        lastId = (*tail)->id;
        tail = &(*tail)->next;
    }
    e->id = lastId + 1;
    *tail = e;
    ring->priv->cursor = e->id;
    TRACE(TR_ENCRYPT, "PutKeyOnRing(): placed key(%d) on encrypt key ring.\n", e->id);
    // Keys that came from the password file are not written back to it, which is why the get sets
    // fromLocalStorage before it adds them.
    if (ring->storeLocally && psGetpswdA() && !ring->priv->fromLocalStorage)
        writeLocalEncryptKey(ring, e->keyText);
    psWipe(ring->keyBuffer, KEY_TEXT_SIZE);
    return handOut(ring, e);
}

char *keyGetKeyFromRing(keyRingObject *ring) {
    keyRing_t *r = globalKeyRing;
    if (ring == nullptr || r == nullptr)
        return nullptr;
    // Held through the password-file read as well, so a second handle that finds the ring empty
    // waits and then sees the entries instead of filling it twice.
    RingLock lock(r);
    keyRingPriv_t *priv = ring->priv;
    keyEntry_t *e = nullptr;
    // With entries 1 and 2, successive gets give 1, 2, null and then 1 again, because running off
    // the end clears the cursor.
    if (priv->cursor != 0) {
        e = entryAfter(r, priv->cursor);
        if (e == nullptr) {
            priv->cursor = 0;
            psWipe(priv->current, KEY_TEXT_SIZE);
            return nullptr;
        }
    } else if (r->first != nullptr) {
        e = r->first;
    }
    if (e != nullptr) {
        priv->cursor = e->id;
        TRACE(TR_ENCRYPT, "keyGetKeyFromRing(): obtained encrypt key(%d) from key ring.\n", e->id);
        return handOut(ring, e);
    }
    if (!ring->storeLocally)
        return nullptr;

    char stored[PSWD_KEY_SLOTS_SIZE + 1];
    if (!readLocalEncryptKey(ring, stored))
        return nullptr;
    // An empty first slot counts as no stored key, and the later slots are not looked at.
    if (stored[0] == '\0') {
        psWipe(stored, sizeof stored);
        return nullptr;
    }
    priv->fromLocalStorage = 1;
    // The slots start at offsets 0, 64 and 128. A slot may be full without a terminator, so it is
    // copied by length. Stored keys are marked valid at once, which keeps them through a later
    // reset.
    for (unsigned slot = 0; slot < 3; ++slot) {
        const char *text = stored + slot * PSWD_KEY_SLOT_SIZE;
        if (text[0] == '\0')
            continue;
        copyText(ring->keyBuffer, text, PSWD_KEY_SLOT_SIZE);
        if (keyAddKeyToRing(ring) != nullptr)
            keySetKeyValid(ring);
    }
    psWipe(stored, sizeof stored);
    if (r->first == nullptr) {
        priv->cursor = 0;
        return nullptr;
    }
    // The adds left the cursor and the handed-out copy on the last slot's key. Going back to the
    // head makes this call return the first key and the next one the second.
    priv->cursor = r->first->id;
    return handOut(ring, r->first);
}

void keySetKeyValid(keyRingObject *ring) {
    keyRing_t *r = globalKeyRing;
    if (ring == nullptr || r == nullptr)
        return;
    RingLock lock(r);
    if (ring->priv->cursor == 0)
        return;
    // The cursor's text: its entry's, or the copy handed out when the entry
    // has been removed meanwhile.
    keyEntry_t *cur = entryById(r, ring->priv->cursor);
    const char *text = cur != nullptr ? cur->keyText : ring->priv->current;
    // Matching is by text, not id: if entries 1 and 3 hold the same text and the cursor is 3,
    // entry 1 is the one marked.
    for (keyEntry_t *e = r->first; e != nullptr; e = e->next) {
        if (strcmp(e->keyText, text) == 0) {
            if (!e->valid) {
                e->valid = 1;
                TRACE(TR_ENCRYPT, "keySetKeyValid(): mark key(%d) valid.\n", e->id);
            }
            return;
        }
    }
    TRACE(TR_ENCRYPT, "keySetKeyValid(): can't find input key.\n");
}

void keyResetKeyRing(keyRingObject *ring) {
    keyRing_t *r = globalKeyRing;
    if (ring == nullptr)
        return;
    ring->priv->cursor = 0;
    if (r == nullptr)
        return;
    RingLock lock(r);
    keyEntry_t **link = &r->first;
    // Stops at the last entry whether or not it is valid. From 1 (valid), 2 and 3 (not valid),
    // entry 2 goes and 1 and 3 stay, so the next add gets id 4. After a removal link stays put,
    // since it already leads to the following entry.
    while (*link != nullptr && (*link)->next != nullptr) {
        keyEntry_t *e = *link;
        if (!e->valid) {
            TRACE(TR_ENCRYPT, "DelKeyFromRing(): removing key(%d) from ring.\n", e->id);
            *link = e->next;
            freeEntry(e);
        } else {
            link = &e->next;
        }
    }
}
