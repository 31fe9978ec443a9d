// Random UUIDs, version 4, in the 36-character lower-case hyphenated form
// ("xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx", N one of 8, 9, a, b).
//
// The 122 random bits come from the secure random generator, so ids cannot be guessed.
// Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace text {

Result<std::string> try_new_uuid_v4();

// As above; a failing secure random generator (which leaves no safe way to make an id) ends
// the process after logging the reason.
std::string new_uuid_v4();

// True for exactly the form `new_uuid_v4` produces (lower-case hex, version 4, RFC variant).
bool is_uuid_v4_text(std::string_view s);

}  // namespace text
