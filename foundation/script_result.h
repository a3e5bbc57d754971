// The outcome of a snapshot script, shown from the return-code file the
// script leaves behind.
#pragma once

// Reads the decimal number at the start of rcFile and shows its message:
// 40-43, 46, 57, 58 and 60 each have one; 48 and 51-56 name the missing
// software package (7952); 50 shows the text that follows the number on its
// line (7951); any other number shows 7953 with the number.  A file that
// cannot be opened or holds no number shows 7956.  The file is left in place.
void DisplayShellRC(const char *rcFile);
