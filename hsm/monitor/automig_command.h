// The automigration command (vudautomig, command id 13), started by the
// space monitor as "vudautomig -2 <pool>::<fs>" for threshold migration and
// "vudautomig -2 ENOSPC <pool>::<fs>" for demand migration: one threshold
// migration run over the named storage pool of the file system (an empty
// pool name: the whole file system).
#pragma once

#include <string>

struct Sess_o;
class mountedFSTable;
class ThresholdMigrationTarget;

// Exit statuses for the monitor: 0 success; 102 failure without retry
// delay; any other value failure with a retry delay.
constexpr int AUTOMIG_EXIT_OK = 0;
constexpr int AUTOMIG_EXIT_USAGE = 2;

// Splits "<pool>::<fs>"; false (nothing set) without "::" or a file system.
bool automigSplitOperand(const std::string &operand, std::string &pool, std::string &fsName);

// The exit status of a run's result: the result itself, but 104 (which the
// monitor reads as an end without a reply to the waiting writers) becomes 1.
int automigExitStatus(int result);

// The run for the operand: the target made, one AutoMig over it.  The exit
// status; messages for what cannot be started.
int hsmAutomig(const char *operand, Sess_o *&session, mountedFSTable *mounted);

// Made for tests: the target of the operand's file system and pool, null
// with a message when it cannot be made.
ThresholdMigrationTarget *automigMakeTarget(const std::string &pool, const std::string &fsName);
