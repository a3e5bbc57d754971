// Texts of packed dates for the file layer's reports.
#pragma once

#include <cwchar>

struct nfDate;

// Writes the time of day of date as "hh:mm:ss", two digits each, joined by
// the time separator of the current TIMEFORMAT; out holds at least 9 bytes
// (characters for the wide form).  Returns out.
char *dateNfTimeToString(const nfDate *date, char *out);
wchar_t *dateNfTimeToString(const nfDate *date, wchar_t *out);
