// Layout checks of the connection object: the socket functions and their
// callers rely on the order of its fields, so any change that moves one of
// them stops the build here.
#include "session/comm_object.h"

#include <type_traits>

static_assert(std::is_standard_layout_v<Comm_p>);
static_assert(std::is_trivially_copyable_v<Comm_p>, "objects are zero-filled and copied");

#define COMM_BEFORE(a, b) static_assert(offsetof(Comm_p, a) < offsetof(Comm_p, b), #a " before " #b)

COMM_BEFORE(zimSide, sock);
COMM_BEFORE(lastError, tlsSocket);
COMM_BEFORE(tlsSocket, entries);
COMM_BEFORE(entries, method);
COMM_BEFORE(method, commInfo);
COMM_BEFORE(commInfo, methodNum);
COMM_BEFORE(sock, sock6);
COMM_BEFORE(sock6, useV4);
COMM_BEFORE(useV4, useV6);
COMM_BEFORE(useV6, shutDown);
COMM_BEFORE(shutDown, pollSec);
COMM_BEFORE(pollSec, pollMsec);
COMM_BEFORE(pollMsec, socketFunctionsLoaded);
COMM_BEFORE(socketFunctionsLoaded, sysAccept);
COMM_BEFORE(sysSelect, tcpAccept);
COMM_BEFORE(tcpSocket, inetPton);
COMM_BEFORE(getHostByName, getValue);
COMM_BEFORE(getValue, lastError);

// The call table is one run of pointers from accept to gethostbyname.
static_assert(offsetof(Comm_p, getHostByName) - offsetof(Comm_p, sysAccept) == 38 * sizeof(void *),
              "39 socket-call slots");

static_assert(sizeof(commEntryTable_t) == 22 * sizeof(void *), "22 entry slots");
