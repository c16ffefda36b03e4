// The numbers of the ZIP format that more than one part of the unpacking
// reads: general purpose flag bits, compression methods and the host systems
// of the "version made by" field, as the format's APPNOTE numbers them.
#ifndef UNZIP_ZIP_FORMAT_H_
#define UNZIP_ZIP_FORMAT_H_

#include <cstdint>

namespace unzip {

// General purpose flags.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;  // sizes after the data
inline constexpr std::uint16_t kFlagPatchData = 0x0020;

// Compression methods.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

// Host systems.
inline constexpr std::uint8_t kHostDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;
inline constexpr std::uint8_t kHostOs2 = 6;
inline constexpr std::uint8_t kHostNtfs = 10;
inline constexpr std::uint8_t kHostVfat = 14;
inline constexpr std::uint8_t kHostOsX = 19;

}  // namespace unzip

#endif  // UNZIP_ZIP_FORMAT_H_
