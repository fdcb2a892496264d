// The text tokenizers of the ASCII chunks, over a stream and over an SdifString. Character classes
// are those of the "C" locale whatever the process locale, and never see a negative char.
#include <cstring>

#include "PELMAR_SDIF/pelmar/SdifErrMess.h"
#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/SdifString.h"

namespace sdif {

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_print(int c) { return c >= 0x20 && c <= 0x7E; }

// c as a stream gives it (0 to 255) or as an SdifString gives it (a signed byte); never the NUL.
bool is_stop(int c, const char* S) {
    // NUL is refused first because strchr would match the terminator of S. The cast lets both
    // forms of a byte compare alike: 200 from a stream and -56 from an SdifString become the same
    // char. An EOF of -1 looks like the byte 0xFF here, so stream readers must test for EOF before
    // they ask.
    if (c == 0 || c < -128 || c > 255 || S == nullptr) return false;
    return std::strchr(S, static_cast<char>(c)) != nullptr;
}

// The caller's buffer of N bytes: at most N - 1 characters, always followed by a zero.
class Token {
public:
    // With N = 0 the buffer is not touched at all, so it may then be null.
    Token(char* buffer, std::size_t N) : mBuffer(buffer), mSize(N) {
        if (mSize != 0) mBuffer[0] = '\0';
    }
    // With N = 5 the token is full after four characters (4 + 1 >= 5), which keeps the fifth byte
    // for the zero. N = 0 and N = 1 are full from the start.
    bool full() const { return mLength + 1 >= mSize; }
    // Does no bounds check of its own: the caller must have seen full() return false just before.
    void push(int c) {
        mBuffer[mLength++] = static_cast<char>(c);
        mBuffer[mLength] = '\0';
    }
    // Reports the token that does not fit; its text is what was stored.
    int too_long() const {
        SDIF_REPORT(nullptr, SDIF_ERR_TOKEN_TOO_LONG, mSize != 0 ? mBuffer : "");
        return SdifTextTokenTooLong;
    }

private:
    char* mBuffer;
    std::size_t mSize;
    std::size_t mLength = 0;
};

// Lets a caller pass a null counter. The scratch belongs to the calling function, so the returned
// pointer is good until that function returns.
std::size_t* or_scratch(std::size_t* counter, std::size_t& scratch) { return counter != nullptr ? counter : &scratch; }

// Shared loop of the stream readers; counter must not be null here. With S = "," and stopAtSpace
// set, the text "ab  ,x" stores "ab", takes both blanks and the comma, returns ',' and adds 4 to
// the counter. Without stopAtSpace the blanks are stored as well.
int scan_stream(std::FILE* stream, char* buffer, std::size_t N, std::size_t* counter, const char* S,
                bool stopAtSpace) {
    Token token(buffer, N);
    for (;;) {
        const int c = std::getc(stream);
        // A NUL and the end of the stream both return before the counter is touched, so neither is
        // counted.
        if (c == 0) return std::feof(stream) ? SdifTextEndOfFile : 0;
        if (c == EOF) return SdifTextEndOfFile;
        if (is_stop(c, S)) {
            ++*counter;
            return c;
        }
        if (stopAtSpace && is_space(c)) {
            ++*counter;
            *counter += SdiffReadSpace(stream);
            // Looking past the white space makes "ab ," give the same result as "ab,". If the
            // stream ends here the result is SdifTextWordEnded, and the end shows up at the next
            // read; the SdifString reader returns SdifTextEndOfFile at once.
            const int d = std::getc(stream);  // consumed either way, not counted
            return d != EOF && is_stop(d, S) ? d : SdifTextWordEnded;
        }
        // The length is tested only when a character is to be stored, so that a word of N - 1
        // characters followed by its stop character fits.
        if (token.full()) return token.too_long();
        ++*counter;
        token.push(c);
    }
}

}  // namespace

std::size_t SdiffReadSpace(std::FILE* stream) {
    std::size_t skipped = 0;
    int c;
    while ((c = std::getc(stream)) != EOF && is_space(c)) ++skipped;
    // At the end of the stream the reader that follows sees the end itself (result 4); a report
    // here would be fatal for a text that merely ends inside a declaration.
    if (c == EOF) return skipped;
    // The first character that is not white space goes back, so the next reader starts on it and
    // it is not part of the returned count.
    if (std::ungetc(c, stream) == EOF) {
        char text[64];
        std::snprintf(text, sizeof text, "ungetc failed : (%d,%c) ", c, c);
        SDIF_REPORT(nullptr, SDIF_ERR_END_OF_FILE, text);
    }
    return skipped;
}

// Asks for the end before each read, so an empty or exhausted string gives 0.
std::size_t SdifStringSkipSpace(SdifString* string) {
    std::size_t skipped = 0;
    while (!SdifStringAtEnd(string)) {
        if (!is_space(SdifStringReadChar(string))) {
            SdifStringUnreadChar(string);
            break;
        }
        ++skipped;
    }
    return skipped;
}

// Leading white space is not skipped: a text that starts with a blank gives an empty word.
int SdifTextScanWordHere(std::FILE* stream, char* buffer, std::size_t N, std::size_t* counter, const char* S) {
    std::size_t scratch = 0;
    return scan_stream(stream, buffer, N, or_scratch(counter, scratch), S, true);
}

int SdifTextScanWord(std::FILE* stream, char* buffer, std::size_t N, std::size_t* counter, const char* S) {
    std::size_t scratch = 0;
    counter = or_scratch(counter, scratch);
    *counter += SdiffReadSpace(stream);
    // The blanks skipped above and the characters of the word add to the same counter.
    return scan_stream(stream, buffer, N, counter, S, true);
}

int SdifTextScanUpTo(std::FILE* stream, char* buffer, std::size_t N, std::size_t* counter, const char* S) {
    std::size_t scratch = 0;
    return scan_stream(stream, buffer, N, or_scratch(counter, scratch), S, false);
}

// The end is tested before each read, so the last character of the text is still stored or
// recognised as a stop character. SdifStringScanUpTo tests in the other order.
int SdifStringScanWordHere(SdifString* string, char* buffer, std::size_t N, const char* S) {
    Token token(buffer, N);
    for (;;) {
        if (SdifStringAtEnd(string)) return SdifTextEndOfFile;
        const int c = SdifStringReadChar(string);
        if (c == 0) return 0;
        if (is_stop(c, S)) return c;
        if (is_space(c)) {
            SdifStringSkipSpace(string);
            // A word followed by nothing but white space ends with 4, with its characters kept in
            // the buffer.
            if (SdifStringAtEnd(string)) return SdifTextEndOfFile;
            const int d = SdifStringReadChar(string);
            return is_stop(d, S) ? d : SdifTextWordEnded;
        }
        if (token.full()) return token.too_long();
        token.push(c);
    }
}

int SdifStringScanWord(SdifString* string, char* buffer, std::size_t N, const char* S) {
    SdifStringSkipSpace(string);
    return SdifStringScanWordHere(string, buffer, N, S);
}

int SdifStringScanUpTo(SdifString* string, char* buffer, std::size_t N, const char* S) {
    Token token(buffer, N);
    for (;;) {
        const int c = SdifStringReadChar(string);
        // Tested after taking the character: the last one ends the reading unseen.
        if (SdifStringAtEnd(string)) return SdifTextEndOfFile;
        if (c == 0) return 0;
        if (is_stop(c, S)) return c;
        if (token.full()) return token.too_long();
        token.push(c);
    }
}

// Discards printable characters and white space that are not in S. The character that ends the
// skip is consumed and counted; a NUL or the end of the stream is not counted.
int SdifTextSkipTo(std::FILE* stream, std::size_t* counter, const char* S) {
    std::size_t scratch = 0;
    counter = or_scratch(counter, scratch);
    for (;;) {
        const int c = std::getc(stream);
        if (c == 0) return 0;
        if (c == EOF) return SdifTextEndOfFile;
        ++*counter;
        if (is_stop(c, S) || (!is_space(c) && !is_print(c))) return c;
    }
}

int SdifStringSkipTo(SdifString* string, std::size_t* counter, const char* S) {
    std::size_t scratch = 0;
    counter = or_scratch(counter, scratch);
    for (;;) {
        // If the string is at its end after this read, the result is 4 and the character just
        // taken is neither tested nor counted.
        const int c = SdifStringReadChar(string);
        if (SdifStringAtEnd(string)) return SdifTextEndOfFile;
        if (c == 0) return 0;
        ++*counter;
        if (is_stop(c, S) || (!is_space(c) && !is_print(c))) return c;
    }
}

int SdifTextScanSignature(std::FILE* stream, SdifSignature* signature, std::size_t* counter) {
    std::size_t scratch = 0;
    counter = or_scratch(counter, scratch);
    int c;
    // Skips leading white space and leaves the first other character in c, which the loop below
    // tests before it reads more.
    do {
        c = std::getc(stream);
        if (c == EOF) {
            *signature = 0;
            return SdifTextEndOfFile;
        }
        ++*counter;
    } while (is_space(c));
    SdifSignature collected = 0;
    for (int i = 0;;) {
        if (SdifReservedCharTest(c) || is_space(c)) break;
        // The first character goes to the top byte: "1TRC" gives 0x31545243, and "AB," gives
        // 0x41420000. The cast to unsigned char keeps a byte above 0x7F from spreading its sign
        // over the characters already collected.
        collected |= SdifSignature(static_cast<unsigned char>(c)) << (24 - 8 * i);
        // After four characters the reading stops without looking at what follows, and the fourth
        // character itself is the result. A shorter token consumes the character that ends it.
        if (++i == 4) break;
        c = std::getc(stream);
        if (c == EOF) {
            *signature = 0;
            return SdifTextEndOfFile;
        }
        ++*counter;
    }
    *signature = collected;
    return c;
}

// Unlike the stream form, this one keeps what it collected when the text ends early: "AB" alone
// gives 0x41420000 and returns 'B'. The result 4 is left for a text with nothing after its white
// space.
int SdifStringScanSignature(SdifString* string, SdifSignature* signature) {
    SdifStringSkipSpace(string);
    SdifSignature collected = 0;
    int last = SdifTextEndOfFile;
    for (int i = 0; i < 4 && !SdifStringAtEnd(string);) {
        const int c = SdifStringReadChar(string);
        last = c;
        if (SdifReservedCharTest(c) || is_space(c)) break;
        collected |= SdifSignature(static_cast<unsigned char>(c)) << (24 - 8 * i);
        ++i;
    }
    *signature = collected;
    return last;
}

// In these methods Stream takes precedence when it is set; String is used without a test, so one
// of the two must be set before any call.
std::size_t SdifTextInput::SkipSpace() {
    if (Stream == nullptr) return SdifStringSkipSpace(String);
    const std::size_t n = SdiffReadSpace(Stream);
    Count += n;
    return n;
}

int SdifTextInput::ScanSignature(SdifSignature* signature) {
    return Stream ? SdifTextScanSignature(Stream, signature, &Count) : SdifStringScanSignature(String, signature);
}

int SdifTextInput::ScanWord(char* buffer, std::size_t N, const char* S) {
    return Stream ? SdifTextScanWord(Stream, buffer, N, &Count, S) : SdifStringScanWord(String, buffer, N, S);
}

int SdifTextInput::ScanUpTo(char* buffer, std::size_t N, const char* S) {
    return Stream ? SdifTextScanUpTo(Stream, buffer, N, &Count, S) : SdifStringScanUpTo(String, buffer, N, S);
}

int SdifTextInput::SkipTo(const char* S) {
    std::size_t scratch = 0;
    return Stream ? SdifTextSkipTo(Stream, &Count, S) : SdifStringSkipTo(String, &scratch, S);
}

bool SdifTextInput::AtEnd() {
    if (Stream == nullptr) return SdifStringAtEnd(String) != 0;
    // A stream shows its end after a failed read, so one character is read and put back. Count
    // does not change.
    const int c = std::getc(Stream);
    if (c == EOF) return true;
    std::ungetc(c, Stream);
    return false;
}

bool SdifReservedCharTest(int c) { return is_stop(c, SdifReservedChars); }

// A null text is returned as it is. Carriage returns and other white space stay unchanged.
char* SdifFlattenWhiteSpace(char* text) {
    for (char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p == '\t' || *p == '\n') *p = ' ';
    }
    return text;
}

}  // namespace sdif
