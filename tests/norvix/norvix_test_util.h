// Helpers shared by the norvix tests.
#pragma once

#include <string>

#include "norvix/norvix_error.h"

namespace norvixtest {

// The text of the norvix::error that f throws, or "<no error>".
template <class F>
std::string errorText(F f) {
    try {
        f();
    } catch (const norvix::error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace norvixtest
