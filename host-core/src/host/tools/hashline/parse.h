// The hashline edit language: the ops text the Edit tool receives, parsed into operations.
//
// An ops text is LF-separated lines: an optional first line that is a section header
// "[path#TAG]" (the version the ops were written against), then operation headers, each PUT
// with a colon followed by its "+" body rows:
//
//   PUT <locator>:      then one or more "+row" lines: replace the range / insert at the gap
//   PUT <locator> @reg  paste the lines of register reg
//   CUT <locator>       delete the lines (CUT <locator> @reg also stores them in reg)
//   REM                 delete the file
//   MV <dest>           move the file to dest (optionally in single or double quotes)
//
// Locators: N.=M (lines N to M), <N (gap before line N), >N (gap after line N), >$ (end of
// file), and the block forms N* and >N*, which parse but which the engine refuses. Blank lines
// are ignored and end a body; a line beginning with "-" is never valid.
//
// Limits: at most kMaxOpsBytes bytes of ops text and kMaxOps operations. Failures are tool
// errors with fixed texts: EDIT_PARSE_FAILED for syntax, EDIT_RANGE_INVALID for a reversed
// range, INVALID_ARGUMENT for the two limits; the first failure ends parsing.
//
// Pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_error.h"

namespace tools::hashline::parse {

inline constexpr size_t kMaxOpsBytes = 262144;
inline constexpr size_t kMaxOps = 200;
inline constexpr size_t kMaxRegisterName = 32;

struct Locator {
  enum Kind { kRange, kBlock, kBefore, kAfter, kEnd, kAfterBlock };
  Kind kind = kEnd;
  uint32_t first = 0;  // the line of every form but kEnd; the first line of a range
  uint32_t last = 0;   // the last line of a range (first <= last); else equal to first

  bool operator==(const Locator&) const = default;
};

struct ParsedOp {
  enum Kind { kPut, kCut, kRem, kMv };
  Kind kind = kRem;
  Locator locator;                 // PUT, CUT
  std::vector<std::string> rows;   // PUT: the body rows without "+"; empty for a paste
  std::optional<std::string> reg;  // PUT: the register pasted; CUT: the register filled
  std::string dest;                // MV: as written, quotes removed

  bool operator==(const ParsedOp&) const = default;
};

struct OpsHeader {
  std::string path;  // as written
  std::string tag;   // upper-cased
};

struct ParsedOps {
  std::vector<ParsedOp> ops;  // 1 to kMaxOps, in text order
  std::optional<OpsHeader> header;
};

ToolResult<ParsedOps> parse_ops(std::string_view ops_text);

// One locator token, such as "3.=5", "<1", ">$" or "7*".
ToolResult<Locator> parse_locator(std::string_view token);
// A positive decimal line number without leading zeros that fits in 32 bits.
ToolResult<uint32_t> parse_line(std::string_view s);
// "@name" with a name of 1 to 32 of A-Z a-z 0-9 _ -; answers the name without "@".
ToolResult<std::string> parse_register(std::string_view token);

}  // namespace tools::hashline::parse
