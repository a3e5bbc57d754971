// Small client services shared by the engines: the character rule of
// encryption-key passwords and signal installation.
#pragma once

// The characters an encryption-key password may hold.
extern const char validEncryptPwdChars[];

// 1 when key is not empty and every character is in validEncryptPwdChars,
// else 0 (also for null).
int isValidEncryptPwd(const char *key);

// Installs handler for signal with an empty blocked-signal mask and the flag
// SA_NOCLDSTOP; the previous action is not kept.  The result of sigaction.
int install_sig_handler(int signal, void (*handler)(int));
