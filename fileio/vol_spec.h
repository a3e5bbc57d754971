// The volume specification that the path parsers fill.
#pragma once

struct volSpec_t {
    char dirDelimiter; // the directory-separator character, '/' here
};
