// The process-wide ring of encryption key texts.
#pragma once

#include <cstdint>

#include "platform/threads.h"

struct keyEntry_t {
    char keyText[65]; // up to 64 characters and the terminator
    uint32_t id;
    uint32_t valid;
    keyEntry_t *next;
};

struct keyRing_t {
    MutexDesc *mutex;
    keyEntry_t *first;
};

void keyInitGlobalKeyRing();
void keyDestroyGlobalKeyRing();
keyRing_t *keyGetGlobalKeyRing();
