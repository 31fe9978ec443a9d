// Failures built the way their producers build them, for tests that feed a failure to code
// which decides by its code.
#pragma once

#include <string>

#include "error.h"

namespace test_errors {

// A failure whose code is the word its text begins with ("CONFIG_SYNC_LOCKED: x" carries
// "CONFIG_SYNC_LOCKED"), as every producer that writes "CODE: ..." sets it; a text that does not
// begin with a code word carries none.
inline Error as_produced(std::string text) {
  std::string code = code_of_text(text);
  return err_coded(code, std::move(text));
}

}  // namespace test_errors
