// The encryption key ring: the key texts a process has in use, so that a key
// entered or read once serves every later file, and a restore can try the
// keys one after another until one proves right.
//
// Two levels.  The process-wide ring (keyInitGlobalKeyRing at start-up,
// keyDestroyGlobalKeyRing at clean-up) is a list of key entries in insertion
// order under one nested mutex.  Any number of keyRingObject handles, one per
// user (a transaction producer, a restore controller, a session opening),
// each with its own cursor and the settings of its session; a handle belongs
// to one thread.
//
// With ENCRYPTKEY SAVE or GENERATE the keys are also kept in the password
// file (record type 1, three 64-byte slots) and read from there when the ring
// is empty; with PROMPT they live only in the process.
//
// Key texts handed out by a handle are the handle's own copy of the entry
// (its current key): they stay valid until the handle's next operation or
// its deletion, even when another handle removes the entry meanwhile.  The
// cursor is the current entry's id, so a removed entry never leaves it
// dangling.  Every key text is wiped before its memory is released or reused.
#pragma once

#include <cstdint>

#include "platform/threads.h"
#include "session/password_file_info.h"

struct Sess_o;

constexpr unsigned KEY_TEXT_SIZE = 65; // up to 64 characters and the terminator

// ENCRYPTKEY values.
constexpr int ENCRYPTKEY_PROMPT = 0;
constexpr int ENCRYPTKEY_SAVE = 1;
constexpr int ENCRYPTKEY_GENERATE = 2;

struct keyEntry_t {
    char keyText[KEY_TEXT_SIZE];
    uint32_t id;    // the previous last entry's id + 1; 1 for the first
    uint32_t valid; // proved right on real data, or read from the password file
    keyEntry_t *next;
};

struct keyRing_t {
    MutexDesc *mutex; // nested
    keyEntry_t *first;
};

void keyInitGlobalKeyRing();
void keyDestroyGlobalKeyRing();
keyRing_t *keyGetGlobalKeyRing();

struct keyRingPriv_t;

struct keyRingObject {
    char *(*add)(keyRingObject *ring);   // keyAddKeyToRing
    char *(*get)(keyRingObject *ring);   // keyGetKeyFromRing
    void (*reset)(keyRingObject *ring);  // keyResetKeyRing
    void (*setValid)(keyRingObject *ring); // keySetKeyValid
    keyRingObject *(*dup)(keyRingObject *ring, Sess_o *session); // keyDupKeyObject
    uint32_t promptAllowed; // RUNASSERVICE is not set: the user may be asked
    uint32_t storeLocally;  // ENCRYPTKEY is not PROMPT: the password file keeps keys
    char *keyBuffer;        // KEY_TEXT_SIZE bytes: the key text for the next add
    uint32_t migrateMode;   // the password-file read rewrites an old record
    keyRingPriv_t *priv;
};

// A handle for the session (null: no session, keys in the process only).
// *rc 0; 102 with null on an allocation failure.
keyRingObject *new_keyRingObject(Sess_o *session, int encryptKey, int runAsService, int *rc);
void delete_keyRingObject(keyRingObject *ring);

// The next key of the ring after the cursor (the head without a cursor; at
// the end null, and the following call starts at the head again).  An empty
// ring with storeLocally is filled from the password file first.
char *keyGetKeyFromRing(keyRingObject *ring);
// Appends keyBuffer's text as a new entry (stored in the password file too
// when storeLocally and the ring was not filled from it), moves the cursor to
// it and wipes keyBuffer.  Its text, or null when it could not be added.
char *keyAddKeyToRing(keyRingObject *ring);
// Marks the cursor's key valid.
void keySetKeyValid(keyRingObject *ring);
// Clears the cursor and removes every entry that is not valid, except the
// last entry of the list.
void keyResetKeyRing(keyRingObject *ring);
// A handle for another session with the same settings; null on failure.
keyRingObject *keyDupKeyObject(keyRingObject *ring, Sess_o *session);
