// The password file: the passwords a client needs without asking a person.
//
// A 71-byte header (the text of message 11342, zero-padded) and records back
// to back to the end of the file.  Record head (23 bytes): type, marker 0xEF,
// version (3 now, 1 for records under the old host key), then five u32
// big-endian field lengths; then the five fields without terminators: "NULL",
// the server (entity) name, the node name (user id), the node name (user id)
// enciphered, the password enciphered.  Every process of the system reads and
// writes the file through the three operations below.
#pragma once

#include <cstdint>

#include "session/password_file_info.h"

constexpr unsigned PSWD_HEADER_SIZE = 71;
constexpr unsigned PSWD_RECORD_HEAD_SIZE = 23;
constexpr uint8_t PSWD_RECORD_MARKER = 0xEF;
constexpr uint8_t PSWD_VERSION_CURRENT = 3;
constexpr uint8_t PSWD_VERSION_HOST_KEY = 1;
// Longest field a record may hold (the saved records' prefixed names).
constexpr unsigned PSWD_FIELD_MAX = 65;

// Record types.
constexpr uint8_t PSWD_TYPE_SERVER = 0;     // the node's password on a server
constexpr uint8_t PSWD_TYPE_ENCRYPTION = 1; // client encryption-key passwords
constexpr uint8_t PSWD_TYPE_TSA = 2;        // never stored here
constexpr uint8_t PSWD_TYPE_NAS = 3;        // NAS filer
constexpr uint8_t PSWD_TYPE_VM = 4;         // virtual-machine backup host
constexpr uint8_t PSWD_TYPE_PELLBORN = 5;   // Pellborn server

// The key-password output of a type-1 read: three slots of 64 bytes, the
// current password, then the saved ones.
constexpr unsigned PSWD_KEY_SLOT_SIZE = 64;
constexpr unsigned PSWD_KEY_SLOTS_SIZE = 3 * PSWD_KEY_SLOT_SIZE;
// A password output: 64 characters and the terminator.
constexpr unsigned PSWD_BUFFER_SIZE = 65;

// The default directory and the fixed file name.
constexpr const char PSWD_DEFAULT_DIR[] = "/etc/pelk/";
constexpr const char PSWD_FILE_NAME[] = "ZIM.PWD";
// Size of a password-file path buffer.
constexpr unsigned PSWD_PATH_SIZE = 1280;

// Return codes.
constexpr int PSWD_RC_NOT_FOUND = 168; // no file, record, key or usable record
constexpr int PSWD_RC_FILE_ERROR = -1; // directory or file cannot be made, opened or read
constexpr int PSWD_RC_WRITE_FAILED = 165;
constexpr int PSWD_RC_NO_MEMORY = 102;
// A node name that does not decipher to itself.
constexpr unsigned PSWD_MSG_WRONG_KEY = 9180;

// True for the record types of other entities (3, 4, 5).
bool isOtherType(uint8_t type);

// The path of the password file into out (PSWD_PATH_SIZE bytes): dir when it
// is not empty, else "/etc/pelk/", a "/" when missing, then "ZIM.PWD".  The
// second text is ignored.  Returns out; empty when the path does not fit.
char *psSetPswdFileOption(const char *dir, const char *ignored, char *out);

// The 16-byte key of a name; always 1.
int psSetUpCryptoKey(uint8_t key[PSWD_KEY_SIZE], const char *name);
int psCreateCryptoKey(uint8_t key[PSWD_KEY_SIZE], const char *name);
// The host key (from the cluster name when the node is in an available
// cluster, else from the host name); 0 when no host name can be had.
int getCryptoKeyV1(uint8_t key[PSWD_KEY_SIZE]);

// Reads a record.  Type 0: the password into pswdOut (65 bytes) for server
// and node.  Type 1: the key passwords into keyPswdOut (192 bytes: current,
// saved under the node key, saved under the host key).  Types 3 to 5: the
// password into pswdOut and the user id into nodeOrUserId for the entity,
// under entityKey.  convert allows a type-1 record under the host key to be
// rewritten.  The file is filePath when given, else the information's path.
// 0; 168 (no record, file, key or usable record: the output is emptied),
// the cipher's code, or the code of a conversion write.  Type 2 gives 168,
// types above 5 return 0 at once.
int dsGetPassword(pswdFileInfo *info, uint8_t type, char *keyPswdOut, const uint8_t *entityKey,
                  char *pswdOut, char *nodeOrUserId, const char *serverOrEntity,
                  const char *pswdDir, const char *dsDir, const char *ignored, const char *filePath,
                  int convert);

// Writes or replaces the record of type, server (entity) and node (user id).
// The stored password: the key password for type 1, the password for types
// 3 to 5, for type 0 the password or, when that is empty, the key password.
// 0; -1 (no information, file cannot be made, opened or read), 102, 165 or
// the cipher's code.  Type 2 gives -1, types above 5 return 0.
int dsSetPassword(pswdFileInfo *info, uint8_t type, const char *keyPswd, const uint8_t *entityKey,
                  const char *pswd, const char *nodeOrUserId, const char *serverOrEntity,
                  const char *pswdDir, const char *dsDir, const char *ignored,
                  const char *filePath);

// Removes every record of the type for server and node (types 3 to 5: for
// the entity).  A file left without any record is removed.  0.
int dsDeletePasswordRecord(pswdFileInfo *info, uint8_t type, const char *pswd, const char *nodeName,
                           const char *serverOrEntity, const char *pswdDir, const char *dsDir,
                           const char *ignored, const char *filePath);
