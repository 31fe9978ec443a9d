// Package archives built for tests: raw ZIP local headers written byte by byte (so hostile names,
// false sizes and methods can be made), shell commands for the real zip tools, and a snapshot of
// a folder tree to compare two unpackings.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../common/files.h"

namespace zip_fixture {

struct RawEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  int64_t declared = -1;  // uncompressed size written; -1: the data's size
};

inline void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Local headers only (no central directory), each followed by its data.
inline std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out;
  for (const RawEntry& e : entries) {
    put32(out, 0x04034B50);
    put16(out, 20);        // version needed
    put16(out, 0);         // flags
    put16(out, e.method);  // method
    put16(out, 0);         // time
    put16(out, 0);         // date
    put32(out, 0);         // crc (never checked)
    put32(out, static_cast<uint32_t>(e.data.size()));
    put32(out, static_cast<uint32_t>(e.declared < 0 ? e.data.size() : e.declared));
    put16(out, static_cast<uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.data;
  }
  return out;
}

// Runs a command through the shell; its exit status (0 on success).
inline int sh(const std::string& command) { return std::system(command.c_str()); }

// Relative path -> content ("<dir>" for a folder) of every entry below `root`.
inline std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(entry.path(), root).string();
    out[rel] = entry.is_directory() ? std::string("<dir>") : test_files::read(entry.path());
  }
  return out;
}

}  // namespace zip_fixture
