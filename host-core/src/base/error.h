// Error values and Result<T>: how failures travel between modules.
//
// An Error is a message (the outermost text, which by convention begins with an upper-case code
// word such as "NOT_FOUND: session x") plus the chain of causes it wraps, outermost first. No
// exception but runtime::Cancelled crosses a module boundary; everything else is a Result.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Error {
  std::string message;              // the outermost text
  std::vector<std::string> causes;  // wrapped causes, outermost first

  // Wraps this error under an outer text: the outer text becomes the message and the current
  // message becomes the first cause.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// "CODE: description", or just the code when the description is empty.
Error err(std::string_view code, std::string_view description);
// An error whose text is given whole.
Error err(std::string message);

// Shorthand for returning an error from a function that returns a Result.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string_view code, std::string_view description) {
  return std::unexpected<Error>(err(code, description));
}
inline std::unexpected<Error> fail_text(std::string message) {
  return std::unexpected<Error>(err(std::move(message)));
}

// Adds an outer context text to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

// The leading code word of the message: the run of upper-case ASCII letters, digits and '_'
// at its start (starting with a letter), ended by ':', white space or the end of the text.
// Empty when the message does not begin with such a word.
std::string code_of(const Error& e);
std::string code_of_text(std::string_view message);

// The report `main` prints when the process ends with an error:
//   "Error: <message>\n" and, when there are causes, "\nCaused by:\n" with one line per cause
//   ("    cause" for a single one, "%5u: cause" numbered from 0 for several; further lines of a
//   multi-line cause are indented by four blanks, seven when numbered).
std::string error_report(const Error& e);
