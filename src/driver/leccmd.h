// The command line: the pre-pass for "-quiet" and "-logfile", the parser that fills the
// settings object, number-or-file option values and the help printer.
#pragma once

class Globals;

// Acts on "-quiet" and "-logfile" at once, before the catalogue is loaded, so that all
// later output obeys them. Misuse of either throws ParameterError.
void leccmd_initverb(int argc, const char* const* argv);

// Parses argv[1..argc-1] into settings. Returns 1 when the run ends here with success (help
// printed, or only the driver's control options given: controlOnly), else 0. Failures throw
// ParameterError (exit value -1) or, for a few, KernelExit through fatal_error (-42).
int leccmd_parse(int argc, const char* const* argv, Globals& settings, bool controlOnly);

// Stores the value of an option that takes a number or a break-point file; letter names the
// option ('D' dilation, 'H' 'h' 'k' 'e' transpositions, 'X' 'x' 'Y' 'y' 'q' 'g').
// Texts are kept as pointers: text must outlive settings.
void fileornumber(const char* text, char letter, Globals& settings);

// Prints the help for a help option text ("-h", "-h<letter>", "-h<letter>html", or none):
// the heading, then the usage summary or the sections of the letter. programPath gives the
// program name used in the text; "korvane" when it is null or empty.
void print_help(const char* programPath, const char* topic);
