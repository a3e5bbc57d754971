// The identity of the running space-management program: the base name of the
// program ("vudrootd", "vudrecall", ...) that start-up records, and that the
// layers below read to decide what the program may do and to prefix trace
// lines.
#pragma once

// Records text (at most 255 characters) as the identity; null records
// "unknown".
void hsmSetWhoAmI(const char *text);

// The identity, also copied into buffer (256 bytes) when one is given.
// "unknown" until an identity has been recorded.
const char *hsmWhoAmI(char *buffer);
