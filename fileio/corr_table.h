// The server file-space table of a node: the file spaces the server holds
// for it, fetched through a session.
#pragma once

#include <pthread.h>

struct Sess_o;

struct corrSTable_t {
    // Fetches the node's file-space list from the server through the session;
    // 0 or a return code.
    int (*ctGetTable)(corrSTable_t *table, Sess_o *session);
    void *ctOps2to7[6]; // further operations of the table, not used here
    // Non-null when the node has a file space of exactly that name.
    void *(*ctFindItem)(corrSTable_t *table, int kind, const char *name);
    pthread_mutex_t mutex;
    char node[65]; // the node the table works for
};

// Makes the table work for the given node from now on (under its mutex).
void ctTempSetFromNode(corrSTable_t *table, const char *node);
