// Error values and Result<T>: how failures travel between modules.
//
// An Error is a message (the outermost text) plus the chain of causes it wraps, outermost first.
// A failure that callers tell apart carries its code word (such as "NOT_FOUND"), set where it
// happens; its text then begins with that word ("NOT_FOUND: session x"). Code that decides what to
// do about a failure asks the code (or, for a failure SQLite reported, its result code), never the
// text: the text is for people. No exception but runtime::Cancelled crosses a module boundary;
// everything else is a Result.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Error {
  std::string message;              // the outermost text
  std::vector<std::string> causes;  // wrapped causes, outermost first
  std::string code{};               // the code word of the outermost failure; empty when none
  int sqlite_code = 0;              // SQLite's extended result code of the root failure, or 0
  int os_errno = 0;                 // the errno of the root failure when the system reported
                                    // it (platform::os_error), or 0
  // Facts about the outermost failure that its code word cannot carry, for callers that react to
  // them; like the code, they describe the outermost failure only and context() clears them.
  uint16_t http_status = 0;  // the status a server answered with, when the failure is that answer
  bool auth_refused = false;  // an authentication check refused: a credential, or the tag of an
                              // authenticated cipher

  // Wraps this error under an outer text: the outer text becomes the message and the current
  // message becomes the first cause. The outer text states no code, so the code, the HTTP status
  // and auth_refused are cleared; the SQLite result code and errno stay, as they describe the
  // root failure.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The text after "CODE: " when the error carries a code and its text is written that way;
  // otherwise empty.
  std::string_view description() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// "CODE: description", or just the code when the description is empty; carries the code.
Error err(std::string_view code, std::string_view description);
// An error whose text is given whole; it carries no code.
Error err(std::string message);
// An error carrying `code` whose text is given whole, for a text that is not exactly
// "CODE: description" (one whose description may be empty yet keeps its ": ", or one whose code is
// not the text's first word).
Error err_coded(std::string_view code, std::string message);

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

// Forwarding a failure, in any function returning a std::expected with the same error type as
// `expr` (a Result or Status when that is an Error). The error is moved, never copied.
//
//   TRY(expr);                    // on failure, return expr's error
//   ASSIGN_OR_RETURN(lhs, expr);  // on failure, return expr's error; else lhs = its value
//                                 // (lhs may declare: `auto x`, `std::string x`)
//
// ASSIGN_OR_RETURN expands to more than one statement: use it only where a statement list may
// stand (never as the lone body of an unbraced if or loop), at most once per line.
#define TRY(expr)                                                             \
  do {                                                                        \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
  } while (0)

#define ERROR_CONCAT_INNER_(a, b) a##b
#define ERROR_CONCAT_(a, b) ERROR_CONCAT_INNER_(a, b)
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(ERROR_CONCAT_(assign_or_return_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)              \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// The leading code word of the text, read back from it (for tests and diagnostics; deciding code
// asks Error::code): the run of upper-case ASCII letters, digits and '_'
// at its start (starting with a letter), ended by ':', white space or the end of the text.
// Empty when the message does not begin with such a word.
std::string code_of(const Error& e);
std::string code_of_text(std::string_view message);

// The text a failure is shown with (in an answer's message, in a log line): the outermost text
// and, when the root failure was a system or SQLite call (os_errno or sqlite_code set), the text
// of each cause it wraps after ": ", outermost first ("append transcript <path>: flush <path>: No
// space left on device (os error 28)"), so that the cause is never lost on the way to the user. A
// cause whose text the shown text already ends with is not repeated. Any other failure shows its
// outermost text alone: its outer texts are written whole (codes and descriptions).
std::string shown_text(const Error& e);

// The report `main` prints when the process ends with an error:
//   "Error: <message>\n" and, when there are causes, "\nCaused by:\n" with one line per cause
//   ("    cause" for a single one, "%5u: cause" numbered from 0 for several; further lines of a
//   multi-line cause are indented by four blanks, seven when numbered).
std::string error_report(const Error& e);
