// The agent's start-up and request serving (the program's main routine).
#pragma once

struct soap;
struct Namespace;

// Workers serving requests at once; a request read whole waits for one
// (brivane_connection.h reads it without one).
constexpr int BRIVANE_MAX_WORKERS = 64;

// The whole program: start-up, the accept loop, and its end.  Answers the
// exit code of the loop's end; the failures of start-up end the process.
int brivaneMain(int argc, char **argv);

// Turns the process into a daemon; 0 or the number of the failed step.
int sessdetach();
// The agent's own trace, from its option file.
void StartTracing();
// Prepares the listening context (time-outs, encoding style, TLS).
bool SetupSOAP(struct soap *soap);
// Serves the one request of a context and frees the context.
void serve_request(struct soap *soap);
// Thread start routine of an admitted connection (ServeConnection).
void *process_request(void *arg);
void *brivaneWaitSignal(void *arg);

// The namespace table of the management interface.
struct Namespace *brivaneNamespaces();
