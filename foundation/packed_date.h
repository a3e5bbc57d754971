// The packed date nfDate: seven bytes that compare correctly byte by byte.
//   0 2 year, big-endian
//   2 1 month 1-12
//   3 1 day 1-31
//   4 1 hour 0-23
//   5 1 minute 0-59
//   6 1 second 0-59
#pragma once

#include <ctime>

struct nfDate {
    unsigned char year[2];
    unsigned char mon;
    unsigned char day;
    unsigned char hour;
    unsigned char min;
    unsigned char sec;
};
static_assert(sizeof(nfDate) == 7);

// Packs a broken-down local time; returns tm_sec.
int dateConvert(const struct tm *t, nfDate *date);
