// Switches LC_NUMERIC to a locale whose decimal point is ',' for the length of a test.
// Uses an installed one, else compiles one with localedef into a temporary folder.
#pragma once

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace krv_test {

class CommaLocale {
public:
    CommaLocale() : saved_(std::setlocale(LC_NUMERIC, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"})
            if (trySet(name)) return;
        if (compiledFolder().empty()) return;
        setenv("LOCPATH", compiledFolder().c_str(), 1);
        trySet("de_DE.UTF-8");
    }
    ~CommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return active_; }

private:
    bool trySet(const char* name) {
        active_ = std::setlocale(LC_NUMERIC, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0;
        if (!active_) std::setlocale(LC_NUMERIC, saved_.c_str());
        return active_;
    }

    // Compiled once per test process; empty when localedef or its sources are missing.
    static const std::string& compiledFolder() {
        static const std::string folder = [] {
            namespace fs = std::filesystem;
            fs::path dir = fs::temp_directory_path() / ("krv_locale_" + std::to_string(getpid()));
            fs::create_directories(dir);
            std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) return std::string();
            static struct Remover {
                fs::path dir;
                ~Remover() { std::error_code ec; fs::remove_all(dir, ec); }
            } remover{dir};
            return dir.string();
        }();
        return folder;
    }

    std::string saved_;
    bool active_ = false;
};

}  // namespace krv_test
