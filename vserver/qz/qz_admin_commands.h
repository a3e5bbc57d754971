// The administrative command language of the snapshot-manager mode: one
// command line ("*KZR*" command [operands]) split into upper-cased words,
// the command picked by its abbreviation and run against the store's
// databases.  Text responses go out through the sender given at
// construction; ProcessAdminCommand ends with the closing text, and the
// caller sends the final response with the result code.
//
// DUMP writes only into the dump directory given at construction: the
// file name is one name (no '/', never "." or ".."), the file is opened
// without following a symbolic link and made 0600.
#pragma once

#include <cstdint>

class VSQZ;

constexpr unsigned QZ_ADM_MAX_WORDS = 256;
constexpr unsigned QZ_ADM_TEXT_MAX = 32763;

class ZolQzAdminCommands {
public:
    // A text response; its result is the send's.
    using sendFn = int (*)(void *context, const char *text);

    ZolQzAdminCommands(VSQZ *store, const char *dumpDirectory, sendFn send, void *context);

    // 0 when the command ran to its end (result holds its outcome), 113
    // without a store or sender, 102 out of memory.
    int ProcessAdminCommand(const char *text, uint16_t &result);

    int DEFINE_Command(char **argv, uint16_t argc, uint16_t &result);
    int DELETE_Command(char **argv, uint16_t argc, uint16_t &result);
    int DUMP_Command(char **argv, uint16_t argc, uint16_t &result);
    int HELP_Command(char **argv, uint16_t argc, uint16_t &result);
    int QUERY_Command(char **argv, uint16_t argc, uint16_t &result);
    int RECLAIMSPACE_Command(char **argv, uint16_t argc, uint16_t &result);
    int REGISTER_Command(char **argv, uint16_t argc, uint16_t &result);
    int REMOVE_Command(char **argv, uint16_t argc, uint16_t &result);
    int SHOW_Command(char **argv, uint16_t argc, uint16_t &result);
    int UPDATE_Command(char **argv, uint16_t argc, uint16_t &result);

private:
    int text(const char *t);
    struct nodeList;
    bool loadNodes(nodeList &out);

    VSQZ *store;
    char dumpDir[1280];
    sendFn send;
    void *context;
};
