// The distributed-migration operations' helpers: the controller of this
// agent process and the file-system queries of the factory.
#pragma once

#include <string>

class cDHSMMigrateController;

// The controller, made by the first migration request (null before).
cDHSMMigrateController *DHSMController();
// Makes it when there is none (once, also for concurrent callers); raises
// cTextException when it cannot be built, and the next call tries again.
cDHSMMigrateController *DHSMStartController();
// Stops and destroys the controller (tests, shutdown).
void DHSMDropController();

// Whether the name is in the managed file-system table, entries of other
// nodes included.
bool IsFileSystemLocallAvailable(const std::string &fileSystem);
// False only for a file system managed by another node alone.
bool IsFileSystemLocallyManaged(const std::string &fileSystem);
// The file system of the table, other nodes' included, on which the
// absolute path lies ("" when none).
std::string DHSMManagedFileSystemOf(const std::string &path);
