// A provider configuration document parsed once.
//
// Turning one provider row into its public record reads several values out of the same
// `config_json` text (bindings, thinking levels, headers, limits, ...). Each read-back has a
// text form and a form over a ParsedConfig; the row mapping parses the text once and hands the
// same ParsedConfig to all of them. Both forms give identical results.
//
// Thread safety: an immutable value; share it freely once built.
#pragma once

#include <string_view>

#include "error.h"
#include "json/reader.h"

namespace providers {

class ParsedConfig {
 public:
  // Parses with the strict JSON reader; a text that is not JSON is kept as its failure.
  explicit ParsedConfig(std::string_view text) : doc_(json::parse(text)) {}

  // The parsed document (any JSON value), or nullptr when the text is not JSON.
  const json::Value* value() const { return doc_ ? &*doc_ : nullptr; }
  // The root object, or nullptr when the text is not JSON or its root is not an object.
  const json::Value* object() const { return doc_ && doc_->is_object() ? &*doc_ : nullptr; }
  // The reader's failure, or nullptr when the text parsed.
  const Error* error() const { return doc_ ? nullptr : &doc_.error(); }

 private:
  Result<json::Value> doc_;
};

}  // namespace providers
