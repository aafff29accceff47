// Raised when a process cannot be launched; `what` tells why.
#pragma once

#include <exception>
#include <string>

class ProcessException : public std::exception {
public:
    explicit ProcessException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
