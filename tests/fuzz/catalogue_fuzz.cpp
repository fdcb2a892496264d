// The message catalogue loader on one category file.
#include <stdlib.h>

#include <exception>
#include <fstream>

#include "fuzz_support.h"
#include "runtime/krverror.h"
#include "runtime/message_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    krvfuzz::InputFolder root;
    const std::string folder = root.path() + "/english.messages/krv2.99";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/krvGeneral.english.msg", std::ios::binary)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    setenv("KRVADMIN", root.path().c_str(), 1);
    try {
        MessageCatalogue catalogue;
        catalogue.load(root.path(), "english");
        for (const MessageCatalogue::Entry& e : catalogue.entries()) catalogue_message(catalogue, e.key.c_str());
    } catch (const std::exception&) {  // refused with a message, as the program refuses it
    }
    return 0;
}
