// The exception of the vector and matrix library.
#pragma once

#include <exception>
#include <string>

namespace norvix {

class error : public std::exception {
public:
    explicit error(const char* text) : mMessage(std::string("norvix error: ") + (text ? text : "")) {}
    error(const char* message, int line, const char* file)
        : mMessage(std::string("norvix error: in file ") + (file ? file : "") + " " + std::to_string(line) + "\n" +
                   (message ? message : "")) {}
    error(const error&) = default;
    ~error() override = default;

    const char* what() const noexcept override { return mMessage.c_str(); }
    virtual const char* location() const noexcept { return mSecond.c_str(); }

protected:
    std::string mMessage;
    std::string mSecond;  // a second text, empty unless a thrower names where it happened
};

}  // namespace norvix
