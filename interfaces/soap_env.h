// What the SOAP runtime shares between the interfaces of this directory:
// soapcpp2 -penv turns this file into the serialisers of the SOAP header,
// the fault and its detail in the global namespace (see soapcpp2.cmake).
// The interfaces' own operations and records stay in their headers, each
// in a C++ namespace of its own.  A SOAP header record that an interface
// sends is declared here, as `struct SOAP_ENV__Header`.
