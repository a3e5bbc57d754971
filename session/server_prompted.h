// The process-wide provider of server-prompted connections.  No program of
// this system installs one yet; while none is installed every session
// connects itself and may reopen itself after a lost connection.
#pragma once

struct sessPromptedProvider_t {
    // Non-zero while prompted mode is on (the server opens the connections).
    int (*isPrompted)(void *anchor);
    void *anchor;
};

// Installs provider (null removes it).  The record must outlive its use.
void sessSetPromptedProvider(const sessPromptedProvider_t *provider);

// 1 when a provider is installed and reports prompted mode, else 0.
int sessServerPrompted();
