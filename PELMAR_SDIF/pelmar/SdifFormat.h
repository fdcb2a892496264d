// The binary container of SDIF files, format version 3: signatures, data type codes, the fixed header
// sizes and the values that mark ASCII-chunk frames. Every multi-byte value in a file is big-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace sdif {

static_assert(std::endian::native == std::endian::little,
              "the SDIF core byte-reverses every value and assumes a little-endian host");

// Four 8-bit characters, the first one in the most significant byte ("1MTD" is 0x314D5444);
// 0 means no signature.
using SdifSignature = std::uint32_t;

constexpr SdifSignature SdifSignatureConst(char a, char b, char c, char d) {
    return (SdifSignature(std::uint8_t(a)) << 24) | (SdifSignature(std::uint8_t(b)) << 16) |
           (SdifSignature(std::uint8_t(c)) << 8) | SdifSignature(std::uint8_t(d));
}

constexpr SdifSignature eSDIF = SdifSignatureConst('S', 'D', 'I', 'F');
constexpr SdifSignature e1NVT = SdifSignatureConst('1', 'N', 'V', 'T');
constexpr SdifSignature e1TYP = SdifSignatureConst('1', 'T', 'Y', 'P');
constexpr SdifSignature e1IDS = SdifSignatureConst('1', 'I', 'D', 'S');
constexpr SdifSignature eEmptySignature = 0;

// Data type codes: the low byte is the byte width of one value, the high byte the kind
// (0x00 floating point, 0x01 signed, 0x02 unsigned, 0x03 text).
enum SdifDataTypeET : std::uint32_t {
    eFloat4 = 0x0004,
    eFloat8 = 0x0008,
    eInt1 = 0x0101,
    eInt2 = 0x0102,
    eInt4 = 0x0104,
    eInt8 = 0x0108,  // known but not handled
    eUInt1 = 0x0201,
    eUInt2 = 0x0202,
    eUInt4 = 0x0204,
    eUInt8 = 0x0208,  // known but not handled
    eText = 0x0301,
};

constexpr std::uint32_t SdifFormatVersion = 3;
constexpr std::uint32_t SdifTypesVersion = 1;

constexpr std::uint32_t SdifGeneralHeaderSize = 16;  // "SDIF", chunk size, two versions
constexpr std::uint32_t SdifGeneralHeaderChunkSize = 8;
constexpr std::uint32_t SdifFrameHeaderSize = 24;  // signature, size, time, stream ID, matrix count
constexpr std::uint32_t SdifFrameHeaderSizeAfterSize = 16;
constexpr std::uint32_t SdifMatrixHeaderSize = 16;
constexpr std::uint32_t SdifAlignment = 8;

// A frame size field that says the size is not known: the reader walks the matrices instead.
constexpr std::uint32_t SdifUnknownSize = 0xFFFFFFFF;

// ASCII-chunk frames carry the most negative finite time and these stream IDs.
constexpr double SdifAsciiChunkTime = std::numeric_limits<double>::lowest();
constexpr std::int32_t SdifTypesChunkID = -2;
constexpr std::int32_t SdifNameValueReadID = -3;  // every name-value table read from a file
constexpr std::int32_t SdifStreamIDsChunkID = -4;

}  // namespace sdif
