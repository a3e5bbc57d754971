// The open-file record of the file-access layer.
#pragma once

struct FileHandle {
    void *specialData; // special-file data from psSpecialOpen
};
