// The columns of the text tables and raw-float files of the analysis data writers: their names,
// which output kinds they fit, their printf formats, the inline column list of the command line
// and the column description file.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bin columns: written once per element of a frame (bin, peak, formant, f0 candidate).
enum BinColumnCode : int {
    kColumnIndex = 0,
    kColumnBinFrequency = 1,
    kColumnReal = 2,
    kColumnImaginary = 3,
    kColumnFrequency = 4,
    kColumnMidicents = 6,
    kColumnAmplitude = 8,
    kColumnAmplitudeDb = 9,
    kColumnAmplitude8Db = 10,
    kColumnPhase = 11,
    kColumnPlotPhase = 12,
    kColumnSpl = 13,
    kColumnTruePitch = 14,
    kColumnWeight = 15,
    kColumnScore = 16,
    kColumnCoefficient = 17,
    kColumnBandwidth = 18,
    kColumnFilterCoefficient = 19,
};

// Frame columns: written once per frame.
enum FrameColumnCode : int {
    kColumnNumber = 1,
    kColumnTime = 2,
};

// A column: its code and the printf format of its value, which holds exactly one conversion
// of a double (f, e, g or E) with the separators around it.
struct ColumnNode {
    int code;
    std::string format;
};
using ColumnList = std::vector<ColumnNode>;

struct ColumnName {
    const char* name;
    int code;
};
std::span<const ColumnName> bin_column_names();
std::span<const ColumnName> frame_column_names();

// The longest column word looked up; longer words are cut.
inline constexpr size_t kColumnWordLength = 511;

// A word of a column list as it is looked up: at most 511 characters, lower-cased.
std::string column_word(std::string_view word);
// The row of the word in the table (exact comparison), or -1.
int findColumnName(std::span<const ColumnName> table, const std::string& word);
// Whether a bin column fits the data of an output kind (1 to 10).
bool column_valid(int code, int kind);

ColumnList& addColumn(ColumnList& list, int code, std::string format);
// Appends the codes with the default formats: "\n%f\t" for the first code, "%f\t" after it.
void addDefaultColumns(ColumnList& list, std::initializer_list<int> codes);

// Checks a user format and turns its escapes (backslash-t, backslash-n) into the characters
// in place. Returns the number of conversions, or -1 for anything but %[-][width][.precision]
// followed by f, e, g or E, and for any other escape.
int countFormatConversions(std::string& format);

// The columns a writer is given, with the texts printed around its frame columns.
struct ColumnSet {
    ColumnList bins;
    ColumnList frames;
    std::optional<std::string> prefix;
    std::optional<std::string> suffix;
};

// The inline list of the command line ("t,freq,amp"): unknown names and names that do not fit
// the kind draw warnings; a list without any name is fatal.
void parse_inline_columns(const char* text, int kind, ColumnSet& set);
// The column description file: at most four lines of names with optional quoted formats, and
// "#" lines that give the texts printed before or after the frame columns.
void read_column_file(const char* name, int kind, ColumnSet& set);
// One line of a column description file into a list: an optional quoted format, then the names.
void parseColumnLine(const std::string& line, std::span<const ColumnName> table, ColumnList& list);

// Prints one value with a column format, with '.' as the decimal point whatever the locale.
void print_column_value(std::FILE* stream, const std::string& format, double value);
