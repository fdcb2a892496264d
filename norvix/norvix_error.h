// The exception of the vector and matrix library.
#pragma once

#include <exception>
#include <string>

namespace norvix {

class error : public std::exception {
public:
    explicit error(const char* text) : mMessage(std::string("norvix error: ") + (text ? text : "")) {}
    explicit error(const std::string& text) : mMessage("norvix error: " + text) {}
    error(const char* message, int line, const char* file)
        : mMessage(std::string("norvix error: in file ") + (file ? file : "") + " " + std::to_string(line) + "\n" +
                   (message ? message : "")) {}
    // A thrower that names where it happened keeps that as the location text.
    error(const char* location, const char* message)
        : mMessage(std::string("norvix error: ") + (message ? message : "")), mSecond(location ? location : "") {}
    error(const error&) = default;
    ~error() override = default;

    const char* what() const noexcept override { return mMessage.c_str(); }
    virtual const char* location() const noexcept { return mSecond.c_str(); }

protected:
    std::string mMessage;
    std::string mSecond;  // the location text, empty unless a thrower names where it happened
};

// Out-of-line throwers keep the string building out of the inlined container code.
[[noreturn]] void throwError(const char* text);
[[noreturn]] void throwError(const std::string& text);

}  // namespace norvix
