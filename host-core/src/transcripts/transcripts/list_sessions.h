// Listing the sessions folder for files of one kind (internal helper of the lookups and side
// files). Thread safety: pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace transcripts {

// Ids of the files in <data root>/sessions whose names end with `suffix` and whose part before
// it is a valid session id that does not end with `excluded_tail`; sorted by bytes. A missing
// folder lists nothing; an unlistable one fails with "read <folder>"; an unreadable entry fails
// without context; names that are not UTF-8 are passed over.
Result<std::vector<std::string>> list_session_files(const std::filesystem::path& data_root,
                                                    std::string_view suffix,
                                                    std::optional<std::string_view> excluded_tail);

}  // namespace transcripts
