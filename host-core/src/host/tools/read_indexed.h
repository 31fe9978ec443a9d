// The Read tool's window of a file it already knows (tools/hashline/tag_cache.h): when the
// file's bytes are their own LF text and the start of every kLineStride-th line is known, the
// window is cut from positioned reads beginning at the nearest known line start before it,
// and the rest of the file is never read. The result equals format_read_window's over the whole
// text, given the known tag and line count.
//
// Thread safety: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tools/hashline/read_window.h"
#include "tools/hashline/tag_cache.h"

namespace tools {

// `facts` must be plain (TextFacts::plain) and describe the file open as `fd`, of `file_size`
// bytes. Failure: the operating system's error text of a failed read.
std::expected<hashline::ReadWindow, std::string> read_indexed_window(
    int fd, uint64_t file_size, const hashline::TextFacts& facts, std::string_view display_path,
    size_t offset, size_t limit);

}  // namespace tools
