// What the SOAP runtime shares between the interfaces of this directory:
// soapcpp2 -penv turns this file into the serialisers of the SOAP header,
// the fault and its detail in the global namespace (see soapcpp2.cmake).
// The interfaces' own operations and records stay in their headers, each
// in a C++ namespace of its own.  A SOAP header record that an interface
// sends is declared here, as `struct SOAP_ENV__Header`.

//gsoap vhsm schema namespace: urn:vhsm

// A byte string as hexBinary text; the header's transaction values travel as
// 8 bytes, least significant first (the agent's helpers in agent/soap_types.h
// read and fill them).
struct xsd__hexBinary {
    unsigned char *__ptr;
    int __size;
};

// The header of the management interface (prefix vhsm): the session key and
// the two transaction values.  Each element is read at most once, in any
// order; a missing one stays empty, other header elements are skipped.
struct SOAP_ENV__Header {
    LONG64 vhsm__SessionKey 0:1;
    struct xsd__hexBinary vhsm__TransactionNumber 0:1;
    struct xsd__hexBinary vhsm__TransactionKey 0:1;
};
