// The two output sinks shared by the plug-in model's writers (internal to plugins/model).
//
// Each record's fields are walked once, by a template `emit(Out&, const Record&)` that states
// the record's keys in field order and its omission rules; the sink decides where they go:
//   ValueSink   into a generic JSON object (which orders its keys by bytes);
//   PrettySink  straight into pretty text through json::Writer, in field order.
// So the value form and the file form of a record can never disagree about which keys appear.
// The `emit` overloads live in namespace plugins::model beside the records, so the sinks find
// them by argument-dependent lookup; each is defined in the .cpp of its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/activation.h"
#include "json/writer.h"
#include "plugins/model/summary.h"

namespace plugins::model {

class ValueSink {
 public:
  explicit ValueSink(json::Value& object) : map_(object.get_ref<json::Value::object_t&>()) {}

  void text(std::string_view k, std::string_view s) { put(k, json::Value(s)); }
  void boolean(std::string_view k, bool b) { put(k, json::Value(b)); }
  void unsigned_int(std::string_view k, uint64_t n) { put(k, json::Value(n)); }
  void null(std::string_view k) { put(k, json::Value(nullptr)); }
  void any(std::string_view k, const json::Value& v) { put(k, v); }
  void any(std::string_view k, json::Value&& v) { put(k, std::move(v)); }
  void strings(std::string_view k, const std::vector<std::string>& list) {
    json::Value arr = json::Value::array();
    auto& a = arr.get_ref<json::Value::array_t&>();
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(s);
    put(k, std::move(arr));
  }
  void scope(std::string_view k, const activation::ActivationScope& s) {
    put(k, activation::scope_to_json(s));
  }
  template <class R>
  void record(std::string_view k, const R& r) {
    put(k, value_of(r));
  }
  template <class R>
  void records(std::string_view k, const std::vector<R>& list) {
    json::Value arr = json::Value::array();
    auto& a = arr.get_ref<json::Value::array_t&>();
    a.reserve(list.size());
    for (const auto& r : list) a.push_back(value_of(r));
    put(k, std::move(arr));
  }
  // Locale maps have a pretty writer only; no value of them is ever built.
  void i18n(std::string_view, const PluginDisplayI18nMap&) = delete;

  template <class R>
  static json::Value value_of(const R& r) {
    json::Value v = json::Value::object();
    ValueSink sink(v);
    emit(sink, r);
    return v;
  }

 private:
  void put(std::string_view k, json::Value v) {
    map_.insert_or_assign(std::string(k), std::move(v));
  }

  json::Value::object_t& map_;
};

class PrettySink {
 public:
  explicit PrettySink(json::Writer& w) : w_(w) {}

  void text(std::string_view k, std::string_view s) { w_.key(k).string(s); }
  void boolean(std::string_view k, bool b) { w_.key(k).boolean(b); }
  void unsigned_int(std::string_view k, uint64_t n) { w_.key(k).unsigned_integer(n); }
  void null(std::string_view k) { w_.key(k).null(); }
  void any(std::string_view k, const json::Value& v) { w_.key(k).value(v); }
  void strings(std::string_view k, const std::vector<std::string>& list) {
    w_.key(k).begin_array();
    for (const auto& s : list) w_.string(s);
    w_.end_array();
  }
  void scope(std::string_view k, const activation::ActivationScope& s) {
    w_.key(k).begin_object().field("mode", activation::mode_text(s.mode));
    strings("projects", s.projects);
    w_.end_object();
  }
  template <class R>
  void record(std::string_view k, const R& r) {
    w_.key(k);
    object(r);
  }
  template <class R>
  void records(std::string_view k, const std::vector<R>& list) {
    w_.key(k).begin_array();
    for (const auto& r : list) object(r);
    w_.end_array();
  }
  // Locales in ascending byte order (the map's own order).
  void i18n(std::string_view k, const PluginDisplayI18nMap& map) {
    w_.key(k).begin_object();
    for (const auto& [locale, texts] : map) record(locale, texts);
    w_.end_object();
  }
  template <class R>
  void object(const R& r) {
    w_.begin_object();
    emit(*this, r);
    w_.end_object();
  }

 private:
  json::Writer& w_;
};

// Helpers for the common omission rules.
template <class Out>
void text_if(Out& out, std::string_view k, const std::optional<std::string>& s) {
  if (s) out.text(k, *s);
}
template <class Out>
void text_or_null(Out& out, std::string_view k, const std::optional<std::string>& s) {
  if (s) {
    out.text(k, *s);
  } else {
    out.null(k);
  }
}

// Records shared by the summary and the catalogue writers.
template <class Out>
void emit(Out& out, const PluginDisplayI18n& t) {
  text_if(out, "name", t.name);
  text_if(out, "description", t.description);
  text_if(out, "safetyNotes", t.safety_notes);
}

template <class Out>
void emit(Out& out, const MarketProvenance& p) {
  out.text("sourceRepository", p.source_repository);
  text_if(out, "sourceRef", p.source_ref);
  text_if(out, "sourceCommit", p.source_commit);
  text_if(out, "sourcePath", p.source_path);
  text_if(out, "builder", p.builder);
  text_if(out, "builtAt", p.built_at);
}

}  // namespace plugins::model
