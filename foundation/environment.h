// The product's environment variables, read into named slots at start-up;
// single variables set and read; the extended-permission switch of set-id
// programs.
//
// Programs that run set-user-id or set-group-id (or with file capabilities)
// take the directory and path variables only through secure_getenv, so a
// caller's environment never chooses the files such a program opens.
#pragma once

// Longest variable name of a table row, without its terminator.
constexpr unsigned EU_VAR_NAME_LEN = 35;

// One row of an environment table: the variable's name and the slot that
// receives a copy of its value.  A row with an empty name ends the table.
struct envVarListEntry {
    char varName[EU_VAR_NAME_LEN + 1];
    char **varValue;
};

// The slots of the default table; null until euGetEnvironment and for an
// unset variable.  Each holds a vudMalloc copy.
extern char *envVUD_LOG;
extern char *envVUD_DIR;
extern char *envVUD_CONFIG;
extern char *envLANG;
extern char *envVUDI_LOG;
extern char *envVUDI_DIR;
extern char *envVUDI_CONFIG;
extern char *envODBC_CONFIG;
extern char *envODBC_DIR;
extern char *envODBC_LOG;
extern char *envSAGUI;
extern char *envVUD_CDP;

// The default table of the process: the twelve product variables above in
// this order, then the ending row.
extern envVarListEntry dfltVarList[];

// Fills each row's slot (the default table when table is null) with a copy of
// the variable's value, or null when it is not set.  A value enclosed in a
// pair of the same quote character (apostrophe or double quote) is copied
// without them; the environment itself is left alone.
void euGetEnvironment(envVarListEntry *table);
// Frees every slot's copy and sets the slots to null.
void euFreeEnvironment(envVarListEntry *table);

// 1 when name is one of the directory or path variables that a set-id program
// must not take from its caller (the product's directory, configuration and
// log variables, NLSPATH, PATH and PWD).
int euIsPathVariable(const char *name);
// The value of a variable: secure_getenv for path variables, getenv for the
// others.  Null when unset (and for a path variable in a set-id program).
const char *euGetEnv(const char *name);

// Sets name to value (null or empty: the empty string); the environment
// keeps its own copy.  1 when set; 0 for a null or empty name or a failure.
int psPutEnvVariable(const char *name, const char *value);
// 1 and the value copied to out when the variable is set and its value is
// shorter than size; otherwise out (when given) becomes empty and 0.  0 also
// for a null or empty name, a null out or a size of 0.
int psGetEnvVariable(const char *name, char *out, short size);

// Extended permissions.  They start enabled.  The first disable records the
// real and effective user and group ids; when the program runs set-id for a
// caller other than root, a disable sets (real, effective, saved) ids to
// (real, real, privileged) and an enable back to (real, privileged,
// privileged), so the privileged ids stay available as saved ids.  Otherwise
// the switches only toggle the state.
//
// vudDisableExtPerms: 1 when already disabled, else 0 after disabling.
// vudEnableExtPerms: 1 when already enabled, else 0 after enabling.
// Both leave errno as it was on success.  When the system refuses a change
// of ids the switch stops there: it returns -1 with errno set by the failed
// call and the state stays as it was (an enable whose group change fails
// first lowers the user id again).
int vudDisableExtPerms();
int vudEnableExtPerms();
// 1 while extended permissions are enabled.
int vudInExtPermsState();

class clientOptions;
// Nothing to override on this platform.
void clOverrideOptions(clientOptions *options);
// Nothing to reset on this platform; 0.
int clConsoleReset(void *startInfo);
