// Unpacking a plug-in package: a ZIP archive whose entries are all stored uncompressed.
//
// Only the local file headers are walked, one after the other from offset 0; the central
// directory is never read, so an archive whose headers leave their sizes to a trailing data
// descriptor cannot be unpacked. Of each header only these fields are used (little-endian):
//
//   offset  size  field
//   0       4     signature 0x04034B50
//   8       2     compression method (must be 0, stored)
//   18      4     compressed size: the data bytes after the header, the file's content
//   22      4     uncompressed size: counted against the package size limit
//   26      2     name length
//   28      2     extra field length (skipped)
//   30      n     name (UTF-8; ending in '/' means a folder)
//
// Everything else (versions, flags, times, CRC-32) is ignored and never validated. A central
// directory header (0x02014B50) or the end record (0x06054B50) ends the walk with success, and
// so do fewer than 30 bytes left.
//
// Checks, in this order for every entry, the first failure ending the unpacking:
//   fewer than 22 bytes in all: "PLUGIN_INVALID: zip too small" (fewer than 30: nothing to do);
//   another signature: "PLUGIN_INVALID: bad zip local header";
//   data running past the end: "PLUGIN_INVALID: zip entry truncated";
//   a name that is not UTF-8: "PLUGIN_INVALID: zip name not utf8";
//   a method other than stored: "PLUGIN_INVALID: only store-compressed tarnplug supported";
//   declared uncompressed sizes summing above 52,428,800: "PLUGIN_INVALID: package exceeds 50MB
//   limit";
//   a 2,001st entry: "PLUGIN_INVALID: too many files in package";
//   a name holding U+0000: "PLUGIN_INVALID: unsupported path component" (the system would cut
//   the name at it);
//   the name refused by safe_join (install/safe_join.h): its error;
//   a file-system error: that error.
// Entries written before a failure stay on disk: the caller owns the destination and removes
// it whole.
//
// Safe from any thread for distinct destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error.h"

namespace plugins::install {

// The limits shared by the package reader and the folder copy.
inline constexpr uint64_t kMaxPackageBytes = 52'428'800;
inline constexpr size_t kMaxPackageFiles = 2000;

// The failure of a package past kMaxPackageBytes: "PLUGIN_INVALID: package exceeds 50MB limit".
Error package_too_large();

// Writes the entries of `package` below `destination` (which the caller has created); missing
// folders on an entry's way are created (mode 0700); a file replaces any file of its name.
Status extract_zip_bytes(std::string_view package, const std::filesystem::path& destination);

}  // namespace plugins::install
