// A transcript line made ready on one thread and written on another.
//
// An append does two things of different kinds: making the line (checking the session id and
// serialising the record, work that can fail on the record) and the file work (writing the line,
// with the header first for a new file, then forcing it to the device). A caller that has other
// work to do meanwhile prepares the line itself and hands the rest to a thread of its own.
//
// Thread safety: a PreparedAppend is a plain value; write_and_sync may run on any thread. As for
// every append, the caller excludes other writers of the session until it has returned.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "transcripts/files.h"
#include "transcripts/records.h"

namespace transcripts {

class PreparedAppend {
 public:
  PreparedAppend(std::filesystem::path path, std::string header, std::string line,
                 std::string context)
      : path_(std::move(path)),
        header_(std::move(header)),
        line_(std::move(line)),
        context_(std::move(context)) {}

  // Appends the line as append_message does (header first when the file is new, a line feed
  // before it when the file lacks its last one) and forces it to the device; the result lets the
  // caller take the line back when its own next step fails. Errors carry the same
  // "append transcript <path>" context; after one, the file is as it was.
  Result<AppendedLine> write_and_sync() const;

 private:
  std::filesystem::path path_;
  std::string header_;
  std::string line_;
  std::string context_;
};

// The line append_message would write for `record`. Errors: "invalid session id: …", the
// record's serialisation error.
Result<PreparedAppend> prepare_message(const std::filesystem::path& data_root, std::string_view id,
                                       std::string_view created_at, const MessageRecord& record);

}  // namespace transcripts
