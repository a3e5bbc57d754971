// Console input and prompts of the command-line programs: the saved terminal
// mode, passwords read without echo from the controlling terminal, replies
// matched against the response letters of a catalogue message, the console
// size used to lay out lists, the wait callback, the administrative-user
// prompt, growable arrays of argument texts, and the exit and signal hooks.
//
// Everything runs on the calling thread.  The console state and the
// interrupt flag are process-wide and unguarded: only the main thread of a
// command prompts.
#pragma once

#include <cstdint>
#include <cwchar>

#include "messages/trace.h"

struct Sess_o;

// The terminal every console function talks to.
constexpr char CL_TTY_PATH[] = "/dev/tty";
// The screen-clearing program, run by its absolute path (never looked up
// along PATH).
constexpr char CL_TPUT_PATH[] = "/usr/bin/tput";

// Messages of the console functions.
enum {
    MSG_TOO_MANY_PASSWORD_ARGS = 1102,
    MSG_WAIT_START = 11073,
    MSG_WAIT_REMAINING = 11074,
    MSG_INVALID_RESPONSE = 11165,
    MSG_CONTINUE_YN = 11166,
    MSG_ENTER_KEY_NAME = 11292,
    MSG_WAIT_ENDED = 11347,
};

// Results of the wait callback.
constexpr int CL_WAIT_GO_ON = 140;
constexpr int CL_WAIT_QUIT = 101;

// ---- Terminal mode --------------------------------------------------------

// Reads the terminal mode of "/dev/tty" into the saved mode; the success
// flag tells whether that worked.  Always 0.
int clUtConsoleInit();
// Writes the saved mode back when it was read and the process is in the
// terminal's foreground process group.
void clUtConsoleTerm();
int clConsoleInit(void *initRecord); // clUtConsoleInit; 0
void clConsoleTerm();                // clUtConsoleTerm

// ---- Passwords ------------------------------------------------------------

// One line from the terminal without echo, at most size - 1 characters kept
// (the rest of the line is read and dropped).  clUtReadPassword upper-cases
// the ASCII letters, clUtReadPasswordCS keeps the case.  0, or -1 when the
// terminal cannot be used: "/dev/tty" does not open, its mode cannot be read
// or set, reading fails, or the input ends before anything was typed.
// SIGINT while reading ends the read, restores the terminal and the old
// SIGINT action, and then raises SIGINT in the process.
// Under the test flag ENABLESCRIPTINPUT the line comes from standard input
// instead (-1 at its end).
int clUtReadPassword(char *buffer, uint16_t size);
int clUtReadPasswordCS(char *buffer, uint16_t size);

// ---- Replies ----------------------------------------------------------------

// One line of at most 79 characters from standard input, without its
// newline and leading blanks; at most length characters go to out, which
// holds length + 1 bytes.  0, or -1 (out empty) when standard input has
// ended.
int ReadAnswer(char *out, int length);
// Reads replies until one matches the response letters of message number:
// i + 1 for letter i (a line feed letter matches the empty reply), for "*"
// 256 + the reply's first character (the reply copied to outText when
// given), for "#" the negated number typed.  Shows message 11165 with the
// choices after a reply that matches nothing.  0 without reading when the
// message has no letters, and 0 when standard input ends.
int CheckResp(unsigned number, char *outText);
// Shows message 11166; 1 when the first response letter was chosen, else
// 0 (also at the end of input).
int PromptYN();

// ---- Console size and screen ------------------------------------------------

// 23 rows and 800 columns when standard output is a regular file, a FIFO or
// the system console; otherwise 23 and 79, or the terminal's window size
// when it can be read.  Null arguments leave everything unchanged.
void clUtGetScreenSize(int *rows, int *columns);
void clcGetScreenSize(int *rows, int *columns);
// Runs "tput clear" and waits for it; the program's exit status, 901 when it
// cannot be started, 131 when the wait fails.
int ClearScrn();

int clUtIsStdinRedirected();  // 1 when standard input is not a terminal
int clUtIsStdoutRedirected(); // 1 when standard output is not a terminal
// 1 when input is read line by line without the line editor: the EDITOR
// option is off (or there are no options yet) or standard input is
// redirected.
int clUtUseFget();

// ---- Wait callback ------------------------------------------------------------

// The status record handed to the wait callback by its caller.
struct clcSleepStatus {
    int32_t showProgress; // show the start, the time left and the end
    int32_t quiet;        // nothing is shown and no key is read
};

// The step callback of a wait (vudSleep, foundation/dates.h): kind 0 shows
// message 11073, 1 checks for the quit key, 2 shows the time left in place,
// 3 shows message 11347, 5 sleeps a second.  status is a clcSleepStatus.
// 101 when the user pressed "Q" or "q", else 140.
int clcSleepCallbackFunc(short kind, void *timer, void *status);

// ---- Administrative user and password -----------------------------------------

// Asks once per session (*prompted) for an administrative user and password
// through the login callback and hands them to the session.
int clPromptForAdminUser(Sess_o *session, int *prompted);
// With 3 or more arguments shows message 1102 on standard error and returns
// 1; otherwise changes the node password (arguments: old, new; upper-cased
// in place).
int SetPassword(cliType_t type, char **arguments, uint16_t count, Sess_o *session);

// ---- Parsing space ----------------------------------------------------------------

constexpr int CL_PARSING_SPACE_STEP = 20;

// Makes room for one more text in *array (count used, capacity slots): a
// first array of 20 null slots, then 20 slots more whenever the count has
// reached the capacity.  When memory runs out the texts are freed (with
// freeTexts), the array freed and set to null, the count set to 0, and the
// result is 102; else 0.
int clGetParsingSpace(char ***array, int *count, int *capacity, int freeTexts);
int clGetParsingSpace(wchar_t ***array, int *count, int *capacity, int freeTexts);

// ---- Exit and signal hooks ------------------------------------------------------

// Writes the out-of-memory report with the line to standard output, releases
// the memory list and ends the process with exit code 12.
[[noreturn]] void clOutOfMemory(int line);
void clUtCleanUp(); // SIGINT, SIGQUIT and SIGTERM ignored
[[noreturn]] void clUtExit(int code);
int clUtCanPrintInCleanUp();      // 1
int clUtExitingNotification(int); // 0
// The SIGINT handler of the password readers: sets the interrupt flag.
void clcutilCatch(int signal);

// Cooperative yield that long loops call; nothing to do on this platform.
void SwitchProcess(short);
