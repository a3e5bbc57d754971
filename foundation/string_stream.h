// The system's output and input string streams: plain standard string
// streams under their own names.
#pragma once

#include <sstream>
#include <string>

class zimostringstream : public std::ostringstream {
public:
    zimostringstream();
    ~zimostringstream() override;
};

class zimistringstream : public std::istringstream {
public:
    explicit zimistringstream(const std::string &text);
    ~zimistringstream() override;
};
