// How a SOAP server context of the system reads and answers: in the
// runtime's strict XML mode (a document that is not well formed is refused
// with the runtime's fault) with unknown elements still skipped, and with
// the canonical namespace names of its table in every answer (the SOAP 1.2
// ones for a SOAP 1.2 request), never a name that a request used and the
// table matched by one of its patterns.
#pragma once

struct soap;

// Strict mode without refusing unknown elements: they are skipped.
void soapReadStrictly(struct soap *soap);

// Sets the table's names of the context back to the canonical ones.
void soapUseCanonicalNamespaces(struct soap *soap);
// Lets every answer of the context (response or fault) carry them: sets
// the context's hook that runs before an answer is written.
void soapAnswerWithCanonicalNamespaces(struct soap *soap);
