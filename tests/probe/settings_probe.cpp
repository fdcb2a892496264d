// The settings probe, a test-only program: reads a command line as korvane does (pre-scan,
// pre-pass, catalogue, parser) and prints the settings it was asked for.
//
//   krv_settings_probe <path>[,<path>...] -- <korvane arguments>
//   krv_settings_probe <path>[,<path>...] --checked <korvane arguments>
//
// Prints "result=<0|1>" and one "path=value" line per field. A failure prints what korvane
// prints and ends with the same status. "--checked" also runs the consistency checks after a
// scan that leaves the run going.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/checkpar.h"
#include "driver/krv.h"
#include "probe_fields.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/globals.h"

int main(int argc, char** argv) {
    const std::string separator = argc < 3 ? "" : argv[2];
    if (separator != "--" && separator != "--checked") {
        std::fprintf(stderr, "usage: %s <path>[,<path>...] --|--checked <arguments>\n", argv[0]);
        return 2;
    }
    probe::Fields fields;
    probe::add_general_fields(fields);
    probe::add_input_fields(fields);
    probe::add_analysis_fields(fields);
    probe::add_transform_fields(fields);
    probe::add_synthesis_fields(fields);
    probe::add_envelope_fields(fields);
    probe::add_transient_fields(fields);
    probe::add_voicing_fields(fields);

    std::vector<std::string> paths;
    for (std::string list = argv[1]; !list.empty();) {
        size_t comma = list.find(',');
        paths.push_back(list.substr(0, comma));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    for (const std::string& path : paths) {
        if (!fields.find(path)) {
            std::fprintf(stderr, "settings probe: no field %s\n", path.c_str());
            return 2;
        }
    }

    // The probe's own name stands in for the program's, so the catalogue is found beside it.
    std::vector<const char*> args{argv[0]};
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);

    install_output_callbacks(true);
    CommandLineRun run;
    try {
        read_command_line(static_cast<int>(args.size()), args.data(), run);
        if (separator == "--checked" && run.parseResult == 0) checkpar(*run.settings);
    } catch (...) {
        int code = report_failure();
        if (!is_quiet()) output_callbacks().status(nullptr, lang_getmessage("krv:terminate"));
        set_error_stream("stderr");
        return code & 0xff;
    }
    std::printf("result=%d\n", run.parseResult);
    for (const std::string& path : paths)
        std::printf("%s=%s\n", path.c_str(), (*fields.find(path))(*run.settings).c_str());
    return 0;
}
