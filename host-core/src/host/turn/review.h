// Change review: what the start-up sweep needs of the review folders.
//
// Every session with review data has a folder named by its id in `review-changes` of the data
// root.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

namespace review {

// Deletes the review folder of every session not in `known_session_ids`. Files lying directly
// in `review-changes`, unreadable entries and every failure are left alone; never fails.
void sweep(const std::filesystem::path& data_root,
           const std::unordered_set<std::string>& known_session_ids);

// Deletes one session's review folder; errors are ignored.
void remove_session(const std::filesystem::path& data_root, const std::string& session_id);

}  // namespace review
