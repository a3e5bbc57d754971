// The generated management interface (namespace vhsm) and the helpers of
// its own value types: the 64-bit values of the SOAP header as 8-byte
// hexBinary strings, least significant byte first.
#pragma once

#include <cstdint>

// The shared header record and fault (global namespace; the interface itself
// is compiled with WITH_NOGLOBAL, which would hide them), then the interface.
#pragma push_macro("WITH_NOGLOBAL")
#undef WITH_NOGLOBAL
#include "envH.h"
#pragma pop_macro("WITH_NOGLOBAL")
#include "vhsmH.h"

// The header record's byte string (the shared one of interfaces/soap_env.h)
// read as a 64-bit number: the first 8 bytes, least significant first;
// fewer bytes count as zero bytes, further bytes are ignored.
int64_t hexBinaryValue(const unsigned char *bytes, int size);
int64_t headerValue(const ::xsd__hexBinary &value);
// Stores the 8 bytes of value in the context (the old bytes released there).
void setHeaderValue(struct soap *soap, ::xsd__hexBinary &target, int64_t value);
