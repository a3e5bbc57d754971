// The namespace table of the management interface.  The agent sets it on
// every context it makes (brivaneNamespaces); the runtime's default table
// (namespaces) is this one too, but weak, so that a program that links
// another interface's table keeps that one as its default.
#define SOAP_NMAC __attribute__((weak))

#include "agent/brivane_main.h"
#include "agent/soap_types.h"

namespace brivane_nsmap {
#include "brivane.nsmap"
} // namespace brivane_nsmap

#include "brivane.nsmap"

struct Namespace *brivaneNamespaces() { return brivane_nsmap::namespaces; }
