// What the program shows about a session's connection (the login
// callback's kind 8), and the object-set session to the in-process virtual
// server that restores from backup sets.
#pragma once

struct Sess_o;

// The record of kind 8 (slot 0 of the login record points at it).  Texts
// are made from the message catalogue for the report and freed after it;
// "" where a text does not apply.  status is "NOT CONNECTED" for a session
// that is not signed on (the other texts are then empty), else "".
struct scConnectionInfo_t {
    const char *status;
    const char *serverName, *serverType;
    char *archiveRetention; // the server has capability 31: yes or no
    char *serverLevel;
    const char *agentName, *agentType; // through a storage agent only
    char *agentLevel;
    char *lastAccess;
    char *authority; // the user id's authority (attribute 49)
    char *backupDelete, *archiveDelete;
    const char *tls; // the TLS information of the connection
    char *dedup;
    const char *node, *owner, *fromNode, *fromOwner; // attributes 76, 8, 38, 39
};

// Hands the connection information to the login callback (kind 8).
void ConnectionInfo(Sess_o *session);

// A new object-set session on the session's options: it keeps no
// password-file access of its own (PASSWORDACCESS is prompt while it is
// made, unless ENCRYPTKEY is save), takes the authentication state and the
// password of session, and goes over the in-process method.  Null when it
// cannot be made.
Sess_o *CreateVSSession(Sess_o *session);
// The same, checked (CheckSession without policy loading); null when either
// fails (the new session is then freed).
Sess_o *getVSSession(Sess_o *session);
