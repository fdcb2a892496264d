// Window names: a name with a size and a parameter, as the window options give them. Unknown
// names and sizes too small for a window are refused with a message.
#include <cstring>
#include <exception>
#include <string>

#include "dsp/krv_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const int windowSize = (data[0] | data[1] << 8) & 0x3fff;  // up to 16383 samples
    float parameter;
    std::memcpy(&parameter, data + 2, sizeof parameter);
    const std::string name(reinterpret_cast<const char*>(data + 6), size - 6);
    try {
        SWindow window;
        window.initByName(name.c_str(), windowSize, parameter);
        window.normfact();
        float code = 0;
        window.getWindowCode(code);
    } catch (const std::exception&) {  // refused with a message, as the program refuses it
    }
    SWindow::nameToType(name.c_str());
    return 0;
}
