/*
 * Builds each stream on its standard base with a fixed open mode, output or input.
 */
#include "foundation/string_stream.h"

zimostringstream::zimostringstream() : std::ostringstream(std::ios_base::out) {}

zimostringstream::~zimostringstream() = default;

zimistringstream::zimistringstream(const std::string &text)
    : std::istringstream(text, std::ios_base::in) {}

zimistringstream::~zimistringstream() = default;
