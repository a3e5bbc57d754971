// The scout's answers to the other daemons' calls through its SOAP
// dispatcher (daemon type 1): whether this scout manages a file system (a
// managed file system of the node owned by this node), a file's change of
// state after its migration, and a scan asked for now.  The other scout
// operations are not offered: their callers get the dispatcher's
// not-available fault.
#pragma once

#include <string>

// True when fileSystem is a managed file system whose owner is this node.
bool scoutManagesFileSystem(const std::string &fileSystem);

// Registers the handlers with the started dispatcher (it throws when the
// dispatcher is not started).
void scoutRegisterSoapHandlers();
