// Hashline tags and LF text: how file bytes become the text the file tools show and edit, and
// the four-digit tag that names one version of it.
//
// Every text that is tagged, split, shown or edited is LF text: valid UTF-8 whose only line
// separator is LF. A file's bytes become LF text with `normalize_file`, which also remembers
// whether the file used CRLF endings and began with a byte-order mark, so that an edited text
// is written back with the endings and mark it had (`encode_bytes`).
//
// A TAG is four upper-case hex digits: the last two bytes of the SHA-256 of the text with the
// trailing spaces, tabs and CRs of every line removed. Texts that differ only in trailing
// blanks share a tag; being 16 bits, different texts may also share one, so versions are told
// apart by text and tag together.
//
// Read markup: the Read tool shows a file as a section header "[path#TAG]" followed by
// numbered lines "N:text". `strip_write_markup` removes that markup again when the agent pastes
// a read window into Write.
//
// Every function is pure (no files, locks or shared state), never fails, and is safe to call
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/sha256.h"

namespace tools::hashline::tag {

// Binary sniffing looks at no more than this many leading bytes.
inline constexpr size_t kBinarySampleBytes = 4096;

struct NormalizedFile {
  std::string text;   // LF text
  bool crlf = false;  // CRLF endings strictly outnumbered bare LF endings
  bool bom = false;   // the bytes began with EF BB BF
};

// Drops a leading UTF-8 byte-order mark, decodes the rest lossily (U+FFFD per ill-formed
// unit), decides the CRLF flag, then turns every CRLF and every remaining lone CR into LF.
NormalizedFile normalize_file(std::string_view bytes);
// The same, taking the bytes over: valid UTF-8 without a mark or a CR, the usual case, becomes
// the text without being copied.
NormalizedFile normalize_owned_bytes(std::string&& bytes);
// The same, telling through `plain` whether the bytes were their own LF text (no mark, no CR,
// valid UTF-8), so that the text is exactly the bytes.
NormalizedFile normalize_owned_bytes(std::string&& bytes, bool& plain);

// The bytes to write for an LF text: every LF becomes CRLF when `crlf`, and EF BB BF goes in
// front when `bom`. Encoding normalize_file's result with its own flags gives back the bytes
// read whenever they were valid UTF-8 with uniform LF or uniform CRLF endings.
std::string encode_bytes(std::string_view lf_text, bool crlf, bool bom);

// The TAG of an LF text (four upper-case hex digits). Line structure and a final LF count;
// trailing U+0020, U+0009 and U+000D of each line do not.
std::string tag_of_lf_text(std::string_view lf_text);

// Where the hashing of one text for its tag stood at line ends along the way (one mark every
// 64 KiB or so), so that the tag of an edited copy, which begins with the same bytes up to its
// first change, is hashed on from the last mark before that change instead of from the start.
class TagMarks {
 public:
  TagMarks();
  ~TagMarks();
  TagMarks(TagMarks&&) noexcept;
  TagMarks& operator=(TagMarks&&) noexcept;

  bool empty() const { return marks_.empty(); }
  // Memory held, roughly (for caches that bound what they keep).
  size_t memory_bytes() const;

 private:
  friend std::string tag_of_lf_text(std::string_view, TagMarks*);
  friend std::string tag_of_edited_text(std::string_view, size_t, const TagMarks&, TagMarks*);
  struct Mark {
    size_t at;  // an LF of the text; the state holds the trimmed text before it
    std::unique_ptr<text::Sha256> state;
  };
  std::vector<Mark> marks_;
};

// tag_of_lf_text, keeping marks along the way in `marks` (replacing what it held) when given.
std::string tag_of_lf_text(std::string_view lf_text, TagMarks* marks);

// The tag of `lf_text`, whose first `common` bytes equal those of the text `marks` were taken
// from (any marks, none included: it then hashes the whole text). Equals tag_of_lf_text. With
// `new_marks` (not `marks` itself), also marks of `lf_text` for a later edit of it: copies of
// the marks that lie before its first change, and new ones after it.
std::string tag_of_edited_text(std::string_view lf_text, size_t common, const TagMarks& marks,
                               TagMarks* new_marks = nullptr);

// The TAG for the SHA-256 of a text already trimmed as tag_of_lf_text trims it (for a caller
// that hashed the trimmed text itself, in pieces).
std::string tag_of_trimmed_digest(const text::Sha256Digest& digest);

// True for exactly four ASCII hex digits, either case: the form a tag may be written in.
bool is_tag_form(std::string_view s);

// The lines of an LF text, without separators: none for the empty text; a final LF ends the
// last line rather than starting an empty one. The views point into `lf_text`, which must
// outlive them.
std::vector<std::string_view> split_lines(std::string_view lf_text);
// The number of lines split_lines would give, without building them.
size_t count_lines(std::string_view lf_text);

// The lines joined by LF, plus one LF at the end when `trailing` (so no lines and trailing
// give a lone LF).
std::string join_lines(std::span<const std::string_view> lines, bool trailing);
std::string join_lines(std::span<const std::string> lines, bool trailing);

// True when the bytes are to be treated as binary: the first kBinarySampleBytes hold a zero
// byte, or more than 30 % of them are control bytes (below 0x09, or 0x0E..0x1F).
bool looks_binary_bytes(std::string_view bytes);

// "[" + path + "#" + tag + "]".
std::string section_header(std::string_view path, std::string_view tag);

struct SectionHeader {
  std::string path;  // may be empty and may contain '#'
  std::string tag;   // as written (either case)
};

// Reads one line as a section header: trailing CRs and LFs are ignored; "[" must be the first
// character and "]" the last; the tag is the four hex digits after the last "#". Anything
// else (leading blanks, trailing blanks, three or five digits) is not a header.
std::optional<SectionHeader> parse_section_header(std::string_view line);

// When the first line of the text is a section header, drops it and removes the "N:" prefix
// (N one or more ASCII digits) of every later line that has one; a final LF is kept. A text
// whose first line is not a header comes back unchanged.
std::string strip_write_markup(std::string_view text);

}  // namespace tools::hashline::tag
