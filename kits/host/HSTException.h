#pragma once
// The configuration errors of the kit host, raised only at start-up: name "HSTException" and a
// reason that tells the developer what to fix.

#include <stdexcept>
#include <string>

class HSTException : public std::runtime_error {
public:
    explicit HSTException(const std::string& reason) : std::runtime_error(reason) {}
    static const char* name() { return "HSTException"; }
    std::string reason() const { return what(); }
};
