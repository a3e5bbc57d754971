// The SOAP runtime's default namespace table: the daemon interface's
// (prefix hsm).  The runtime refers to this one global table; it is defined
// here once for every program, and a context of another interface sets its
// own table with soap_set_namespaces.
#include "stdsoap2.h"

#include "hsm.nsmap"
