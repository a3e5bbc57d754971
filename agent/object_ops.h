// The frame every system and file-system operation shares: the trace of
// its name, the header service of an ordinary request (before the lock),
// the factory lock for the rest (released on every path, before a fault is
// built), and the fault of any exception.  An HsmException becomes the
// request's fault as it is; any other exception (no memory, ...) leaves
// through the same door, as a fault of the operation's routine and code,
// so that nothing escapes into the SOAP runtime and the lock is free.
#pragma once

#include <cerrno>
#include <exception>
#include <new>

#include "agent/brivane_factory.h"
#include "messages/trace.h"

namespace vhsm {

template <typename Body>
int serveObjectOperation(struct soap *soap, const char *routine, int code, Body body) {
    if (TR_ENTER)
        TRACE_Fkt(__FILE_NAME__, __LINE__)(TR_ENTER, "Processing: %s\n", routine);
    try {
        Factory.HandleHeader(soap, HeaderRequest);
        cFactoryLockGuard lock;
        body(lock);
        return SOAP_OK;
    } catch (const HsmException &e) {
        soap << e;
    } catch (const std::bad_alloc &) {
        soap << HsmException(routine, code, "Not enough memory!", ENOMEM);
    } catch (const std::exception &e) {
        soap << HsmException(routine, code, e.what());
    } catch (...) {
        soap << HsmException(routine, code, "Unexpected failure!");
    }
    return SOAP_FAULT;
}

} // namespace vhsm
