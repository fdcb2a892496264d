// The program's exception family. Every failure carries a category code, a message and
// the exit value that the driver turns into the process status.
#pragma once

#include <exception>
#include <string>

namespace krv_2_99_94 {

// Each object owns its message, hence the hand-written copy operations and destructor: the default
// ones would share or leak the pointer. Catch by reference to keep the derived type.
class KRVError : public std::exception {
public:
    KRVError();
    KRVError(const char* prefix, const char* text, int category, int exitValue);
    KRVError(const std::string& message, int category, int exitValue);
    KRVError(const KRVError& other);
    KRVError& operator=(const KRVError& other);
    ~KRVError() override;

    // The pointer belongs to the object and ends with it, or with the next assignment to it.
    const char* what() const noexcept override { return mMessage; }
    int exitValue() const { return mExitValue; }
    int category() const { return mCategory; }

    // A heap copy of the root class, the way an exception crosses threads; null when out of memory.
    KRVError* clone() const;

    // Stands in for an empty message, so an error built from "" reports this text.
    static constexpr const char* kDefaultMessage = "KRVError  exception without error message\n";

private:
    // Either part may be null and then counts as empty; throws std::bad_alloc when the allocation
    // fails.
    void assign(const char* prefix, const char* text);

    int mCategory;
    // Comes from malloc, so it must be released with free, not delete.
    char* mMessage = nullptr;
    int mExitValue;
};

class RunTimeError : public KRVError {
public:
    RunTimeError(const std::string& text, int category, int exitValue) : KRVError(text, category, exitValue) {}
};

// Separate from std::logic_error: a handler for that type does not catch this one.
class LogicError : public KRVError {
public:
    LogicError(const std::string& text, int category, int exitValue) : KRVError(text, category, exitValue) {}
};

// Takes the exit value first and the text second, unlike its base, and adds no prefix to the text.
class KernelExit : public RunTimeError {
public:
    KernelExit(int exitValue, const std::string& text) : RunTimeError(text, 17, exitValue) {}
};

// context and text are joined without a separator: "rate" and " too low" end the message as "rate
// too low".
class ParameterError : public RunTimeError {
public:
    ParameterError(const std::string& context, int exitValue)
        : RunTimeError("Korvane::Parameter Error::" + context, 19, exitValue) {}
    ParameterError(const std::string& context, const std::string& text, int exitValue)
        : RunTimeError("Korvane::Parameter Error::" + context + text, 19, exitValue) {}
};

// The prefix ends without "::", so any separator before the context has to be part of it.
class ParameterFileError : public RunTimeError {
public:
    ParameterFileError(const std::string& context, int exitValue)
        : RunTimeError("Korvane::ParameterFileError" + context, 20, exitValue) {}
    ParameterFileError(const std::string& context, const std::string& text, int exitValue)
        : RunTimeError("Korvane::ParameterFileError" + context + text, 20, exitValue) {}
};

// The exit value is fixed at -1. Null arguments count as empty, and if nothing is left the default
// message is used.
class OutOfMemory : public RunTimeError {
public:
    explicit OutOfMemory(const char* name) : RunTimeError(name ? name : "", 21, -1) {}
    OutOfMemory(const char* prefix, const char* text)
        : RunTimeError(std::string(prefix ? prefix : "") + (text ? text : ""), 21, -1) {}
};

// Sits under LogicError, so a handler for RunTimeError does not catch it.
class InternalError : public LogicError {
public:
    InternalError(const std::string& context, int exitValue)
        : LogicError("Korvane::InternalError::" + context, 33, exitValue) {}
    InternalError(const std::string& context, const std::string& text, int exitValue)
        : LogicError("Korvane::InternalError::" + context + text, 33, exitValue) {}
};

}  // namespace krv_2_99_94

namespace krv {
using namespace krv_2_99_94;
}
