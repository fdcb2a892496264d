/*
 * Builds the column lists from words given inline or from a small file, and prints one value with
 * a column's format. Both parsers normalise a word with column_word, look it up in the bin and
 * frame tables and append its code through addColumn. Formats quoted in a file go through
 * countFormatConversions and cut_pieces first, so that each parsed column ends up with one
 * conversion for a double. print_column_value relies on this when it hands the format to the C
 * print functions.
 */
#include "modules/odata/ocanal-data_columns.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <new>

#include "runtime/langmessages.h"

namespace {

// Several spellings share one code. Entries must be lower case and no longer than
// kColumnWordLength, because column_word changes the typed word that way before the lookup; an
// entry outside these limits could not match.
constexpr ColumnName kBinNames[] = {
    {"i", kColumnIndex},
    {"ind", kColumnIndex},
    {"index", kColumnIndex},
    {"chan", kColumnBinFrequency},
    {"chan_freq", kColumnBinFrequency},
    {"pr", kColumnReal},
    {"partie_reelle", kColumnReal},
    {"pi", kColumnImaginary},
    {"partie_imaginaire", kColumnImaginary},
    {"f", kColumnFrequency},
    {"fhz", kColumnFrequency},
    {"freq", kColumnFrequency},
    {"frequence", kColumnFrequency},
    {"fmc", kColumnMidicents},
    {"midicents", kColumnMidicents},
    {"a", kColumnAmplitude},
    {"amp", kColumnAmplitude},
    {"ampl", kColumnAmplitude},
    {"amplitude", kColumnAmplitude},
    {"adb", kColumnAmplitudeDb},
    {"amp_db", kColumnAmplitudeDb},
    {"ampl_db", kColumnAmplitudeDb},
    {"amplitude_db", kColumnAmplitudeDb},
    {"amp8db", kColumnAmplitude8Db},
    {"ph", kColumnPhase},
    {"phase", kColumnPhase},
    {"plot_phase", kColumnPlotPhase},
    {"spl", kColumnSpl},
    {"tsp", kColumnTruePitch},
    {"truesp", kColumnTruePitch},
    {"truepitch", kColumnTruePitch},
    {"w", kColumnWeight},
    {"weight", kColumnWeight},
    {"sc", kColumnScore},
    {"score", kColumnScore},
    {"coeff", kColumnCoefficient},
    {"coeff_pitch", kColumnCoefficient},
    {"l", kColumnBandwidth},
    {"largeur", kColumnBandwidth},
    {"largeur_formant", kColumnBandwidth},
    {"cf", kColumnFilterCoefficient},
    {"coeff_filtre", kColumnFilterCoefficient},
};

constexpr ColumnName kFrameNames[] = {
    {"n", kColumnNumber},
    {"number", kColumnNumber},
    {"t", kColumnTime},
    {"time", kColumnTime},
};

// Bit k set: the column fits output kind k.
constexpr unsigned kKinds1to6 = 0x7e;
// Indexed by column code, so the rows must follow the order of the code values and a new code
// needs its own row. 0x1e is binary 11110, bits 1 to 4. Bit 0 is clear in every row, so kind 0
// fits no column.
constexpr unsigned kValidKinds[] = {
    0x1e,       // 0: kinds 1 to 4
    0x0e,       // 1
    0x0e,       // 2
    0x0e,       // 3
    kKinds1to6, // 4
    kKinds1to6, // 5
    kKinds1to6, // 6
    0x06,       // 7: kinds 1 and 2
    kKinds1to6, // 8
    kKinds1to6, // 9
    kKinds1to6, // 10
    0x0e,       // 11
    0x0e,       // 12
    0x10,       // 13: kind 4
    0x10,       // 14
    0x10,       // 15
    0x20,       // 16: kind 5
    0x20,       // 17
    0x40,       // 18: kind 6
    0x22,       // 19: kinds 1 and 5
};

constexpr const char* kListSeparators = ",; \t\n";
// The line break stands before the first column, not after the last, so a row begins by ending the
// previous one.
constexpr const char* kDefaultFirst = "\n%f\t";
constexpr const char* kDefaultNext = "%f\t";

std::string keyed(const char* key) { return lang_getmessage(key); }

template <class... Args>
std::string keyed(const char* key, Args... args) {
    std::string text;
    format_string(text, lang_getmessage(key), args...);
    return text;
}

void warn(const std::string& text) { print_warning("\n*** WARNING: %s\n", text.c_str()); }
[[noreturn]] void fail(const std::string& text) { fatal_error("\n*** ERROR: %s\n", text.c_str()); }

// The words of a text between any of the separators.
std::vector<std::string_view> words_of(std::string_view text, const char* separators) {
    // The views point into the given text, which must outlive them. Runs of separators give no
    // empty words: "f,,a" yields f and a.
    std::vector<std::string_view> words;
    size_t begin = text.find_first_not_of(separators);
    while (begin != std::string_view::npos) {
        const size_t end = text.find_first_of(separators, begin);
        words.push_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) break;
        begin = text.find_first_not_of(separators, end);
    }
    return words;
}

bool is_conversion_letter(char c) { return c == 'f' || c == 'e' || c == 'g' || c == 'E'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The pieces of a format of n >= 1 conversions: the first up to the second '%', each further one
// from its '%' up to the next.
std::vector<std::string> cut_pieces(const std::string& format) {
    // Every '%' begins a conversion here, since countFormatConversions rejects "%%". "F=%f A=%g"
    // is cut into "F=%f A=" and "%g", the leading text staying with the first piece.
    std::vector<size_t> starts;
    for (size_t p = format.find('%'); p != std::string::npos; p = format.find('%', p + 1)) starts.push_back(p);
    std::vector<std::string> pieces;
    if (starts.empty()) return pieces;
    starts[0] = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : format.size();
        pieces.push_back(format.substr(starts[k], end - starts[k]));
    }
    return pieces;
}

// Only the first entry of the whole list opens a new line; columns appended later, with from above
// 0, continue the same row.
void give_default_formats(ColumnList& list, size_t from) {
    for (size_t i = from; i < list.size(); ++i) list[i].format = i == 0 ? kDefaultFirst : kDefaultNext;
}

}  // namespace

std::span<const ColumnName> bin_column_names() { return kBinNames; }
std::span<const ColumnName> frame_column_names() { return kFrameNames; }

std::string column_word(std::string_view word) {
    std::string text(word.substr(0, kColumnWordLength));
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

int findColumnName(std::span<const ColumnName> table, const std::string& word) {
    for (size_t row = 0; row < table.size(); ++row)
        if (word == table[row].name) return static_cast<int>(row);
    return -1;
}

bool column_valid(int code, int kind) {
    // Both bounds are checked before the table is indexed and the mask shifted; a shift by 32 or
    // more would be undefined.
    if (code < 0 || code >= static_cast<int>(std::size(kValidKinds)) || kind < 0 || kind > 31) return false;
    return (kValidKinds[code] >> kind) & 1u;
}

ColumnList& addColumn(ColumnList& list, int code, std::string format) {
    try {
        list.push_back({code, std::move(format)});
    } catch (const std::bad_alloc&) {
        fail(keyed("ocanal-data:allocerror"));
    }
    return list;
}

// The line break goes to the first code of this call, whatever the list already holds.
void addDefaultColumns(ColumnList& list, std::initializer_list<int> codes) {
    bool first = true;
    for (int code : codes) {
        addColumn(list, code, first ? kDefaultFirst : kDefaultNext);
        first = false;
    }
}

// A state machine over the text that also turns \t and \n into their characters. "%-8.3f\t" passes
// through flag, width and precision and counts 1. "%d", "%s", "%*f" or "%%" gives -1, which
// matters because each piece is later printed with exactly one double. On -1 the caller's string
// is unchanged, as the converted copy is moved in only at the end.
int countFormatConversions(std::string& format) {
    enum State { Text, Escape, Conversion, Flag, Width, Precision };
    State state = Text;
    int count = 0;
    std::string converted;
    converted.reserve(format.size());
    for (size_t i = 0;; ++i) {
        const bool end = i == format.size();
        const char c = end ? '\0' : format[i];
        switch (state) {
            case Text:
                if (end) {
                    format = std::move(converted);
                    return count;
                }
                if (c == '%') {
                    ++count;
                    state = Conversion;
                } else if (c == '\\') {
                    state = Escape;
                    continue;  // the backslash is replaced with its character
                }
                break;
            case Escape:
                if (end || (c != 't' && c != 'n')) return -1;
                converted += c == 't' ? '\t' : '\n';
                state = Text;
                continue;
            case Conversion:
            case Flag:
            case Width:
            case Precision:
                if (end) return -1;
                if (is_conversion_letter(c)) {
                    state = Text;
                } else if (is_digit(c) && state != Precision) {
                    state = Width;
                } else if (is_digit(c)) {
                    // stays in the precision
                } else if (c == '-' && state == Conversion) {
                    state = Flag;
                } else if (c == '.' && state != Precision) {
                    state = Precision;
                } else {
                    return -1;
                }
                break;
        }
        converted += c;
    }
}

// Unlike in a column file, an unknown word is warned about and skipped. A column that does not fit
// the kind is warned about but still added. A null text counts as empty, and a list without words
// is fatal.
void parse_inline_columns(const char* text, int kind, ColumnSet& set) {
    const std::string_view list = text ? text : "";
    if (list.find_first_not_of(kListSeparators) == std::string_view::npos) fail(keyed("ocanal-data:missingargs"));
    for (std::string_view piece : words_of(list, kListSeparators)) {
        const std::string word = column_word(piece);
        int row = findColumnName(kBinNames, word);
        if (row >= 0) {
            const int code = kBinNames[row].code;
            if (!column_valid(code, kind)) warn(keyed("ocanal-data:wrongpar", word.c_str()));
            const bool first = set.bins.empty();
            // The index is passed as a double, so %g is used to show 3 rather than 3.000000.
            const char* format = code == kColumnIndex ? (first ? "\n%g\t" : "%g\t") : (first ? kDefaultFirst : kDefaultNext);
            addColumn(set.bins, code, format);
            continue;
        }
        row = findColumnName(kFrameNames, word);
        if (row >= 0) {
            const int code = kFrameNames[row].code;
            const bool first = set.frames.empty();
            const char* format = code == kColumnNumber ? (first ? "\n%g\t" : "%g\t") : (first ? kDefaultFirst : kDefaultNext);
            addColumn(set.frames, code, format);
            continue;
        }
        warn(keyed("ocanal-data:unknownpar", word.c_str()));
    }
    set.prefix.emplace(1, '\n');
}

// The line "%f %g" freq amp gives freq the piece "%f " and amp the piece "%g". Without quotes the
// whole line is read as names with default formats. An unknown name or an unclosed quote is fatal,
// while a bad format, or one whose conversions do not match the number of names, costs the line
// its own formats.
void parseColumnLine(const std::string& line, std::span<const ColumnName> table, ColumnList& list) {
    std::string format;
    std::string_view names = line;
    const size_t open = line.find('"');
    const bool quoted = open != std::string::npos;
    if (quoted) {
        const size_t close = line.find('"', open + 1);
        if (close == std::string::npos) fail(keyed("ocanal-data:parserror"));
        format = line.substr(open + 1, close - open - 1);
        names = std::string_view(line).substr(close + 1);
    }
    bool defaults = !quoted;
    int conversions = 0;
    if (quoted) {
        conversions = countFormatConversions(format);
        if (conversions < 0) {
            warn(keyed("ocanal-data:formaterror"));
            defaults = true;
        }
    }
    // Each piece holds exactly one conversion when the counts agree; otherwise none is used.
    const std::vector<std::string> pieces = defaults ? std::vector<std::string>() : cut_pieces(format);
    const size_t first = list.size();
    int count = 0;
    for (std::string_view piece : words_of(names, kListSeparators)) {
        const std::string word = column_word(piece);
        const int row = findColumnName(table, word);
        if (row < 0) fail(keyed("ocanal-data:unknownpar", word.c_str()));
        addColumn(list, table[row].code, static_cast<size_t>(count) < pieces.size() ? pieces[count] : kDefaultNext);
        ++count;
    }
    if (!defaults && count != conversions) {
        warn(keyed("ocanal-data:numberargs"));
        defaults = true;
    }
    if (defaults) give_default_formats(list, first);
}

// Takes up to four lines that are not blank, enough for a frame line and a bin line with a '#'
// line before each. A file without such lines leaves the set unchanged.
void read_column_file(const char* name, int kind, ColumnSet& set) {
    std::FILE* file = std::fopen(name, "r");
    if (!file) fail(keyed("ocanal-data:openerror", name));
    // Lines are read in pieces of at most 511 characters: a longer line goes on as the next one.
    std::vector<std::string> lines;
    char buffer[512];
    while (lines.size() < 4 && std::fgets(buffer, sizeof buffer, file)) {
        std::string line(buffer);
        if (line == "\n" || line == "\r\n") continue;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    std::fclose(file);
    if (lines.empty()) return;

    std::optional<std::string> header;  // the text of a "#" line, for the next column line
    for (const std::string& line : lines) {
        if (line.empty()) break;
        if (line[0] == '#') {
            header = line.substr(1);
            continue;
        }
        bool binLine = false;
        bool frameLine = false;
        // The first word found in either table decides the kind of line. The quote is a separator
        // here, so that a word touching it is still recognised.
        for (std::string_view piece : words_of(line, ",; \t\"")) {
            const std::string word = column_word(piece);
            binLine = findColumnName(kBinNames, word) >= 0;
            frameLine = !binLine && findColumnName(kFrameNames, word) >= 0;
            if (binLine || frameLine) break;
        }
        if (frameLine) {
            // The '#' text becomes the prefix ahead of a frame line and the suffix ahead of a bin
            // line; the reset keeps it from serving a second line.
            if (header) set.prefix = std::move(*header);
            header.reset();
            parseColumnLine(line, kFrameNames, set.frames);
        } else if (binLine) {
            if (header) set.suffix = std::move(*header);
            header.reset();
            // Remembers where this line's columns begin, so that those of an earlier bin line are
            // not checked twice. A misfit is reported but stays in the list.
            const size_t first = set.bins.size();
            parseColumnLine(line, kBinNames, set.bins);
            for (size_t i = first; i < set.bins.size(); ++i)
                if (!column_valid(set.bins[i].code, kind))
                    warn(keyed("ocanal-data:invalidpar", static_cast<int>(i)));
        } else {
            warn(keyed("ocanal-data:nocolumnline", line.c_str()));
        }
    }
}

// The format must hold one conversion for a double. In a locale with a decimal comma, "%.2f\t" and
// 3.14159 give the number "3,14", written as "3", '.', "14" and then the tab. Replacing the point
// in the number alone keeps commas in the surrounding text intact.
void print_column_value(std::FILE* stream, const std::string& format, double value) {
    const char* point = std::localeconv()->decimal_point;
    if (point[0] == '.' && point[1] == '\0') {
        std::fprintf(stream, format.c_str(), value);
        return;
    }
    // Another locale's decimal point: only the number is formatted, then its point replaced.
    const size_t start = format.find('%');
    // Flag, width and precision contain none of these letters, so the first one found ends the
    // conversion.
    const size_t letter = start == std::string::npos ? start : format.find_first_of("feEg", start + 1);
    if (letter == std::string::npos) {
        std::fputs(format.c_str(), stream);
        return;
    }
    const std::string conversion = format.substr(start, letter + 1 - start);
    std::string number(64, '\0');
    int length = std::snprintf(number.data(), number.size(), conversion.c_str(), value);
    // snprintf returns the full length needed: %f of 1e100 takes 108 characters, so the number is
    // formatted again with room for its terminator.
    if (length >= static_cast<int>(number.size())) {
        number.resize(static_cast<size_t>(length) + 1);
        length = std::snprintf(number.data(), number.size(), conversion.c_str(), value);
    }
    number.resize(length > 0 ? static_cast<size_t>(length) : 0);
    const size_t at = number.find(point);
    std::fwrite(format.data(), 1, start, stream);
    if (at == std::string::npos) {
        std::fwrite(number.data(), 1, number.size(), stream);
    } else {
        // The locale's point can be longer than one byte, so its own length is skipped.
        const size_t after = at + std::strlen(point);
        std::fwrite(number.data(), 1, at, stream);
        std::fputc('.', stream);
        std::fwrite(number.data() + after, 1, number.size() - after, stream);
    }
    std::fputs(format.c_str() + letter + 1, stream);
}
