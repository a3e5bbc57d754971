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

// --- how a server context reads and answers --------------------------------

#include <cstring>

#include "hsm/cluster/soap_namespaces.h"

void soapUseCanonicalNamespaces(struct soap *soap) {
    struct Namespace *ns = soap->local_namespaces;
    if (ns == nullptr)
        return;
    for (; ns->id != nullptr; ++ns) {
        const char *canonical = nullptr;
        if (soap->version == 2 && strcmp(ns->id, "SOAP-ENV") == 0)
            canonical = "http://www.w3.org/2003/05/soap-envelope";
        else if (soap->version == 2 && strcmp(ns->id, "SOAP-ENC") == 0)
            canonical = "http://www.w3.org/2003/05/soap-encoding";
        if (ns->out != nullptr && canonical != nullptr && strcmp(ns->out, canonical) == 0)
            continue;
        if (ns->out != nullptr) {
            SOAP_FREE(soap, ns->out);
            ns->out = nullptr;
        }
        if (canonical != nullptr) {
            size_t n = strlen(canonical) + 1;
            char *copy = static_cast<char *>(SOAP_MALLOC(soap, n));
            if (copy != nullptr) {
                memcpy(copy, canonical, n);
                ns->out = copy;
            }
        }
    }
}

void soapReadStrictly(struct soap *soap) {
    soap_set_mode(soap, SOAP_XML_STRICT);
    soap->fignore = [](struct soap *, const char *) -> int { return SOAP_OK; };
}

void soapAnswerWithCanonicalNamespaces(struct soap *soap) {
    // Runs before the answer is counted and written, for responses and
    // faults alike.
    soap->fprepareinitsend = [](struct soap *s) -> int {
        soapUseCanonicalNamespaces(s);
        return SOAP_OK;
    };
}
