/*
 * Packs a broken-down time into the seven bytes of nfDate, turning the C library's offsets into
 * calendar values: tm_year 124 and tm_mon 0 become 2024 and 1.
 */
#include "foundation/packed_date.h"

#include "platform/wire_fields.h"

int dateConvert(const struct tm *t, nfDate *date) {
    SetTwo(date->year, static_cast<unsigned short>(t->tm_year + 1900));
    date->mon = static_cast<unsigned char>(t->tm_mon + 1);
    date->day = static_cast<unsigned char>(t->tm_mday);
    date->hour = static_cast<unsigned char>(t->tm_hour);
    date->min = static_cast<unsigned char>(t->tm_min);
    date->sec = static_cast<unsigned char>(t->tm_sec);
    return t->tm_sec;
}
