// The command line of the file-system administration command (command id
// 17): a sub-command word, options with their values, then the file systems.
// Both syntaxes store the word's flag and the option values (as decimal
// text) in the control block.
#pragma once

// Keyword syntax: argument i (1 for the first after the program name),
// already split: keyword upper-cased without its "-", value as typed.
void hsmFsAdminWord(const char *arg);
void hsmFsAdminOption(int index, const char *arg, const char *keyword, char *value);
// Letter syntax: the whole command line.
void hsmFsAdminLetters(int argc, char **argv);
