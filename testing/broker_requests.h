// The count of one request among those the broker has served, read from its
// dump's "requestsByOp", for tests that check how many requests a road makes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "testing/dmapi_hooks/dmemu.h"

namespace vudtest {

inline uint64_t brokerRequestsOf(uint32_t op) {
    std::string d = dmemu_dump();
    std::string key = "\"" + std::to_string(op) + "\":";
    size_t at = d.rfind("\"requestsByOp\":{");
    if (at == std::string::npos || (at = d.find(key, at)) == std::string::npos)
        return 0;
    return std::strtoull(d.c_str() + at + key.size(), nullptr, 10);
}

} // namespace vudtest
