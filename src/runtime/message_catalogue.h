// The message catalogue: key/text entries read from the category files of one language.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

class MessageCatalogue {
public:
    struct Entry {
        std::string key;
        std::string text;
    };

    // Reads every category file, trying `KRVADMIN`'s root (when set) and the root beside the
    // executable. A missing file is announced once; a malformed one is fatal (KernelExit -42).
    void load(const std::string& executableDir, const char* language);

    // The text of a key, or null when it is missing.
    const std::string* find(const char* key) const;

    bool empty() const { return mEntries.empty(); }
    const std::vector<Entry>& entries() const { return mEntries; }

    static constexpr size_t kMaxKey = 259;
    static constexpr size_t kMaxText = 16383;

private:
    std::vector<Entry> mEntries;
    std::unordered_map<std::string, size_t> mFirstIndex;  // the first entry of each key
};

// The text to print for a key: the catalogue's text when it takes the arguments the program passes
// for that key, else the key itself (a missing key also prints the "message:nomessage" notice).
const char* catalogue_message(const MessageCatalogue& catalogue, const char* key);

// The roots tried for a language: the executable-relative root, "../share/krv" when its language
// folder exists, else "../../share/krv".
std::string catalogue_executable_root(const std::string& executableDir, const std::string& language);
