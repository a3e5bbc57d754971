// The preparation and clean-up around the backup of the volumes a Pellborn
// repository holds: the options checked and split into lists, one entry per
// repository client with its volumes exposed and mounted through the
// command runner (pellborn.h), and the dismount afterwards.
//
// Every message goes to the caller's report (number and inserts, in order)
// and to standard output.
#pragma once

#include <string>
#include <vector>

#include "snapshot/pellborn.h"

struct Sess_o;

constexpr unsigned PLB_MAX_VALUES = 10;

// The Pellborn options as the session's option values give them.
struct plbOptions {
    std::string policyName;   // PLBPOLICYNAME, comma-separated
    std::string server;       // PLBSERVER
    std::string clientName;   // PLBCLIENTNAME, comma-separated
    std::string volumeName;   // PLBVOLUMENAME, comma-separated
    std::string reposLocation; // PLBREPOSLOCATION
    std::string branch;       // PLBBRANCH
};

struct plbMessage {
    unsigned number;
    std::vector<std::string> inserts;
};

// What a run reports and where its scripts and mounts are.
struct plbContext {
    std::vector<plbMessage> messages;
    // Passed on to the command runner (tests set their own).
    std::string mountRoot = "/mnt/pellborn";
    std::string tempParent = "/tmp";
};

// Splits a comma list into at most 10 trimmed values: 0, or 2 when more
// than 10 were given (the first 10 kept).
int plbParseInputPlbObject(const std::string &text, std::vector<std::string> *values);

// Checks the options and the stored credentials and splits the lists; the
// repository location (with "/REP_" and the branch when one is set) into
// location.  0 or 109.
int plbBackupInit(Sess_o *session, const plbOptions &options, plbContext *context,
                  std::vector<std::string> *policies, std::vector<std::string> *clients,
                  std::vector<std::string> *volumes, std::string *location);

// One entry per repository client of the policies (the given clients, or
// every listed one), each with its volumes (the given ones, or every
// listed one) mounted; an entry stays only when a volume of it was
// mounted.  The list (of plbVmEntry_t, released by
// dsLinuxVMEntryFreeEnum) belongs to the caller.  counter goes up once per
// policy whose clients were all taken.  0, 102 or 109.
int plbGetPLBClientList(Sess_o *session, const plbOptions &options, plbContext *context,
                        LinkedList_t **list, const std::vector<std::string> &policies,
                        const std::vector<std::string> &clients,
                        const std::vector<std::string> &volumes, std::string *location,
                        int *counter);

// Dismounts every volume of the entry: 0, or -1 when one failed (the
// others are still dismounted).
int plbEndOffloadMount(const plbOptions &options, plbContext *context, plbVmEntry_t *entry);
// Dismounts one mount point: 0 or -1.
int plbEndOffloadMount(const plbOptions &options, plbContext *context, const char *mountPoint);
