// The namespace table of the management interface.  The SOAP runtime's own
// default table (namespaces) is this one too.
#include "agent/brivane_main.h"
#include "agent/soap_types.h"

#include "brivane.nsmap"

struct Namespace *brivaneNamespaces() {
    return namespaces;
}
