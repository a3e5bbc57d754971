// Error reports and command prompts of the command-line programs: the report
// of a failed option statement, the report of a failed operation's return
// code, the encryption-key prompt, the volume-mount prompt, and the two
// output primitives that write text in place.
//
// Every text is a catalogue message; reports go to standard error unless
// said otherwise, menus and choices to standard output.  The value of a
// secret option (PASSWORD and the like) never appears in a report: its line
// is shown as "KEYWORD ****".
#pragma once

#include <cstdint>
#include <cwchar>

struct Sess_o;
struct optError;
struct LinkedList_t;

// Messages of the reports and prompts.
enum {
    MSG_KEYS_DIFFER = 296,
    MSG_ERROR_STORED_EARLIER = 297,
    MSG_OPTION_HEADER = 1036,
    MSG_OPTION_FRAME = 11315,
    MSG_SERVER_UNREACHED = 1503,
    MSG_KEY_NOT_VALID = 5196,
    MSG_KEY_TTY_FAILED = 11415,
};

// Results of the key prompt besides 0 and 102.
constexpr int QVC_KEY_CANCEL = 101;
constexpr int QVC_KEY_SKIP = 159;
constexpr int QVC_KEY_SKIP_ALL = 962;
// Size of the key buffers; a key has at most 63 characters.
constexpr unsigned QVC_KEY_SIZE = 64;

// Results of the mount prompt.
constexpr int MOUNT_CHOICE_1 = 908;
constexpr int MOUNT_CHOICE_2 = 909;
constexpr int MOUNT_CHOICE_SKIP = 910;
constexpr int MOUNT_CHOICE_4 = 911;
constexpr int MOUNT_CHOICE_5 = 912;
constexpr int MOUNT_CHOICE_QUIT = 101;

// The answer of the pick-list functions, which these programs do not offer.
constexpr int PICK_NOT_OFFERED = 4321;

// The command-line report of an option error, on standard output; the
// result of the last message call.
int clReportOptionError(optError *err);
// The space-management report of an option error, framed by message 11315,
// on standard error (message 297 on standard output); "Not Supplied" stands
// for a missing line text.  0.
int ReportOptionErrorEx(int rc, int line, const char *keyword, const char *lineText,
                        const char *fileName);
// Copies the keyword and reports through ReportOptionErrorEx; nothing is
// reported (102) when the copy cannot be made.  The wide form converts the
// keyword to multibyte text first.
int ReportOptionError(int rc, int line, const char *keyword, const char *lineText,
                      const char *fileName);
int ReportOptionError(int rc, int line, const wchar_t *keyword, const char *lineText,
                      const char *fileName);

// Reports a failed operation's return code: the mapped message is recorded
// in the process return code; codes 0, 121, 144 and 159 need nothing more;
// 168 shows message 1503 with the server name; any other code is logged
// through the session.  sourceFile and sourceLine name the caller (trace).
int ProcessError2(int rc, Sess_o *session, const char *object, const char *text2, const char *text3,
                  int flag, const char *sourceFile, uint16_t sourceLine);

// Asks for an encryption key twice without echo and copies it to keyOut
// (QVC_KEY_SIZE bytes).  Mode 0 offers "enter the key" and "quit" first,
// mode 1 also the two skip choices; other modes ask at once.  0 with the
// key; 101 when the user quits, when input ends or when the terminal cannot
// be used; 159 and 962 for the skip choices of mode 1; 102 without memory.
int qvcKeyPrompt(char *keyOut, int mode);

// The volume-mount prompt: shows the three texts and the choices and reads
// one until a valid one comes (choice 3 only when skipping is allowed,
// choice 4 only when option 4 is allowed).  908 to 912 for choices 1 to 5,
// 101 for quit and when input ends.
int ciDoMountPrompt(const char *text1, const char *text2, const char *text3, int skipAllowed,
                    int option4Allowed);

// Writes the text to standard output character by character; the number
// written as an 8-bit count.
uint8_t putString(const uint8_t *text);
// Writes count backspaces; with erase each is followed by a blank and
// another backspace.
void doBackSpace(uint8_t count, int erase);

int pkPickHandler(void *, char *, int);     // 4321
int pkPickTopGroup(LinkedList_t *, char *); // 4321
