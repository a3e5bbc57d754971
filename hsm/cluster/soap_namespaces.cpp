// The namespace table of the daemon interface (prefix hsm), which every
// context of the interface sets on itself (hsmNamespaces).  The runtime's
// global default table (namespaces) is this one too, but weak: a program
// that links another interface's default table keeps whichever comes
// first, and no context of this interface depends on it.
#define SOAP_NMAC __attribute__((weak))

#include "stdsoap2.h"

#include "hsm/cluster/soap_client.h"

namespace hsm_nsmap {
#include "hsm.nsmap"
} // namespace hsm_nsmap

#include "hsm.nsmap"

struct Namespace *hsmNamespaces() { return hsm_nsmap::namespaces; }
