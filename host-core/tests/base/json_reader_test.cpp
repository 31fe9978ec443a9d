#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"

namespace {

using json::Value;

// ---------------------------------------------------------------------------------------------
// Records shaped like the ones the host reads.

struct Msg {
  std::string id;
  std::string role;
  std::optional<std::string> tool_name;
  bool is_error = false;
  Value blocks;
  std::optional<Value> meta;
  std::string created_at;
};

const json::RecordFields<Msg>& json_record_fields(const Msg*) {
  static const json::RecordFields<Msg> record_fields(
      "MessageRecord",
      {json::required("id", &Msg::id), json::required("role", &Msg::role),
       json::optional("toolName", &Msg::tool_name), json::defaulted("isError", &Msg::is_error),
       json::required("blocks", &Msg::blocks), json::optional("meta", &Msg::meta),
       json::required("createdAt", &Msg::created_at)});
  return record_fields;
}

struct Compaction {
  std::string id;
  int64_t tokens_before = 0;
};

const json::RecordFields<Compaction>& json_record_fields(const Compaction*) {
  static const json::RecordFields<Compaction> record_fields(
      "CompactionRecord", {json::required("id", &Compaction::id),
                           json::required("tokensBefore", &Compaction::tokens_before)});
  return record_fields;
}

struct Ui {
  std::optional<uint32_t> width;
  std::optional<uint64_t> big;
};

const json::RecordFields<Ui>& json_record_fields(const Ui*) {
  static const json::RecordFields<Ui> record_fields(
      "PluginUiMeta", {json::optional("width", &Ui::width), json::optional("big", &Ui::big)});
  return record_fields;
}

struct Revision {
  std::string root;
  std::vector<Msg> messages;
  std::map<std::string, std::string> turns;
};

const json::RecordFields<Revision>& json_record_fields(const Revision*) {
  static const json::RecordFields<Revision> record_fields(
      "RevisionRecord", {json::required("rootUserId", &Revision::root),
                         json::required("messages", &Revision::messages),
                         json::defaulted("turns", &Revision::turns)});
  return record_fields;
}

struct Request {
  std::optional<Value> id;
  std::string method;
  std::optional<Value> params;
};

const json::RecordFields<Request>& json_record_fields(const Request*) {
  static const json::RecordFields<Request> record_fields(
      "JsonRpcRequest",
      {json::optional("id", &Request::id), json::required("method", &Request::method),
       json::optional("params", &Request::params)},
      {.allow_array = true});
  return record_fields;
}

// A positional record whose trailing non-required fields may be left out.
struct Binding {
  std::string id;
  std::optional<std::string> alias;
  uint32_t window = 0;
  std::string name;  // required, after defaulted fields
};

const json::RecordFields<Binding>& json_record_fields(const Binding*) {
  static const json::RecordFields<Binding> record_fields(
      "Binding",
      {json::required("id", &Binding::id), json::optional("alias", &Binding::alias),
       json::defaulted("window", &Binding::window), json::required("name", &Binding::name)},
      {.allow_array = true, .array_defaults = true});
  return record_fields;
}

struct Short {
  std::string id;
  std::optional<std::string> alias;
  uint32_t window = 7;
};

const json::RecordFields<Short>& json_record_fields(const Short*) {
  static const json::RecordFields<Short> record_fields(
      "Short",
      {json::required("id", &Short::id), json::optional("alias", &Short::alias),
       json::defaulted("window", &Short::window)},
      {.allow_array = true, .array_defaults = true});
  return record_fields;
}

// A positional record whose tail may be left out: `b` and `d` keep their defaults when the array
// stops before them; `c` has no such default.
struct Tail {
  std::string a;
  int64_t b = 7;
  std::optional<std::string> c;
  bool d = true;
};

const json::RecordFields<Tail>& json_record_fields(const Tail*) {
  static const json::RecordFields<Tail> record_fields(
      "Tail",
      {json::required("a", &Tail::a), json::array_default(json::defaulted("b", &Tail::b)),
       json::optional("c", &Tail::c), json::array_default(json::defaulted("d", &Tail::d))},
      {.allow_array = true});
  return record_fields;
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

std::string nest(int levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// ---------------------------------------------------------------------------------------------
// Generic parsing.

struct ParseCase {
  std::string text;
  std::string error;  // empty: must parse
};

TEST(JsonParse, SyntaxAndPositions) {
  const std::vector<ParseCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {" {}  \t\r\n", ""},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", ""},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << "input: " << c.text;
    }
  }
}

TEST(JsonParse, DepthLimitIs127Levels) {
  EXPECT_TRUE(json::parse(nest(127)).has_value());
  EXPECT_EQ(error_of(json::parse(nest(128))), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(json::parse(objects).has_value());
  std::string deeper;
  for (int i = 0; i < 127; ++i) deeper += "{\"a\":";
  deeper += "[]" + std::string(127, '}');
  EXPECT_EQ(error_of(json::parse(deeper)), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonParse, NumberClassesStayApart) {
  struct Case {
    std::string text;
    Value::value_t type;
  };
  const std::vector<Case> cases = {
      {"5", Value::value_t::number_unsigned},
      {"0", Value::value_t::number_unsigned},
      {"-5", Value::value_t::number_integer},
      {"-0", Value::value_t::number_integer},
      {"1.0", Value::value_t::number_float},
      {"1e3", Value::value_t::number_float},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"-9223372036854775809", Value::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->type(), c.type) << c.text;
  }
  EXPECT_EQ(json::parse("18446744073709551615")->get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(json::parse("-9223372036854775808")->get<int64_t>(), INT64_MIN);
  EXPECT_EQ(json::parse("0.1")->get<double>(), 0.1);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  auto r = json::parse(R"(["\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000", "é😀"])");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ((*r)[0].get<std::string>(), std::string("é😀/\"\\\b\f\n\r\t\0", 15));
  EXPECT_EQ((*r)[1].get<std::string>(), "é😀");
}

TEST(JsonParse, RepeatedKeyInGenericValueKeepsLast) {
  auto r = json::parse(R"({"a":1,"a":{"b":2}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Value::parse(R"({"a":{"b":2}})"));
}

// ---------------------------------------------------------------------------------------------
// Records.

struct RecordCase {
  std::string text;
  std::string error;  // empty: must read
};

template <class T>
void run_cases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    auto r = json::read_record<T>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << "input: " << c.text;
    }
  }
}

TEST(JsonRecord, MessageRules) {
  const std::string base = R"("id":"m1","role":"user","blocks":[],"createdAt":"t")";
  run_cases<Msg>({
      {"{" + base + "}", ""},
      {"{" + base + "}  \t\r\n", ""},
      {"{" + base + "} x", "trailing characters at line 1 column 55"},
      {R"({"id":"m1","role":"user","createdAt":"t"})",
       "missing field `blocks` at line 1 column 41"},
      {R"({"id":"m1","role":"user","blocks":[],"created_at":"t"})",
       "missing field `createdAt` at line 1 column 54"},
      {R"({"id":"m1","id":"m2","role":"user","blocks":[],"createdAt":"t"})",
       "duplicate field `id` at line 1 column 16"},
      {"{" + base + R"(,"toolName":null,"toolName":"x"})",
       "duplicate field `toolName` at line 1 column 80"},
      {"{" + base + R"(,"extra":1,"extra":{"deep":[1,2]}})", ""},
      {"{" + base + R"(,"type":"message"})", ""},
      {"{" + base + R"(,"isError":"x"})",
       "invalid type: string \"x\", expected a boolean at line 1 column 66"},
      {"{" + base + R"(,"isError":null})",
       "invalid type: null, expected a boolean at line 1 column 67"},
      {"{" + base + R"(,"id":5})", "duplicate field `id` at line 1 column 58"},
      {R"({"id":5,"role":"user","blocks":[],"createdAt":"t"})",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":{},"role":"user","blocks":[],"createdAt":"t"})",
       "invalid type: map, expected a string at line 1 column 7"},
      {"{" + base + R"(,"extra":[1,})", "expected value at line 1 column 65"},
      {R"("abc")",
       "invalid type: string \"abc\", expected struct MessageRecord at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct MessageRecord at line 1 column 1"},
      {"null", "invalid type: null, expected struct MessageRecord at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected struct MessageRecord at line 1 column 1"},
      {"{" + base + ",\n\"meta\":" + nest(200) + "}",
       "recursion limit exceeded at line 2 column 134"},
      {"{" + base + ",\"meta\":" + nest(126) + "}", ""},
      {"{" + base + ",\"meta\":" + nest(127) + "}",
       "recursion limit exceeded at line 1 column 187"},
  });
}

TEST(JsonRecord, NullHandlingAndDefaults) {
  auto r = json::read_record<Msg>(
      R"({"id":"m","role":"r","toolName":null,"meta":null,"blocks":null,"createdAt":"t"})");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_FALSE(r->tool_name.has_value());
  EXPECT_FALSE(r->meta.has_value());
  EXPECT_TRUE(r->blocks.is_null());
  EXPECT_FALSE(r->is_error);

  auto full = json::read_record<Msg>(
      R"({"id":"m","role":"r","toolName":"Bash","isError":true,"meta":{"b":1,"a":2},)"
      R"("blocks":[{"type":"text","text":"hé"}],"createdAt":"t"})");
  ASSERT_TRUE(full.has_value()) << error_of(full);
  EXPECT_EQ(full->tool_name, "Bash");
  EXPECT_TRUE(full->is_error);
  EXPECT_EQ(full->meta, Value::parse(R"({"a":2,"b":1})"));
  EXPECT_EQ(full->blocks[0]["text"], "hé");
}

TEST(JsonRecord, IntegerFieldRefusesFractionsExponentsAndRange) {
  run_cases<Compaction>({
      {R"({"id":"c","tokensBefore":-5})", ""},
      {R"({"id":"c","tokensBefore":9223372036854775807})", ""},
      {R"({"id":"c","tokensBefore":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 28"},
      {R"({"id":"c","tokensBefore":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 28"},
      {R"({"id":"c","tokensBefore":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 28"},
      {R"({"id":"c","tokensBefore":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
      {R"({"id":"c","tokensBefore":"5"})",
       "invalid type: string \"5\", expected i64 at line 1 column 28"},
      {R"({"id":"c","tokensBefore":null})", "invalid type: null, expected i64 at line 1 column 29"},
  });
  auto r = json::read_record<Compaction>(R"({"id":"c","tokensBefore":-5})");
  EXPECT_EQ(r->tokens_before, -5);
}

TEST(JsonRecord, UnsignedFieldRefusesFloatsAndNegatives) {
  run_cases<Ui>({
      {R"({"width":4294967295,"big":18446744073709551615})", ""},
      {R"({"width":null})", ""},
      {R"({"width":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
      {R"({"width":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 12"},
      {R"({"width":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"width":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"big":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"big":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
  });
  auto r = json::read_record<Ui>(R"({"width":4294967295,"big":18446744073709551615})");
  EXPECT_EQ(r->width, 4294967295u);
  EXPECT_EQ(r->big, UINT64_MAX);
}

TEST(JsonRecord, NestedRecordsListsAndMaps) {
  const std::string msg = R"({"id":"m","role":"r","blocks":[],"createdAt":"t"})";
  auto r = json::read_record<Revision>(R"({"rootUserId":"u","messages":[)" + msg + "," + msg +
                                       R"(],"turns":{"m":"t1"}})");
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_EQ(r->messages.size(), 2u);
  EXPECT_EQ(r->turns.at("m"), "t1");

  auto empty_turns = json::read_record<Revision>(R"({"rootUserId":"u","messages":[],"turns":{}})");
  ASSERT_TRUE(empty_turns.has_value());
  EXPECT_TRUE(empty_turns->turns.empty());

  run_cases<Revision>({
      {R"({"rootUserId":"u","messages":[)" + msg + R"(,{"id":"x"}]})",
       "missing field `role` at line 1 column 90"},
      {R"({"rootUserId":"u","messages":[],"turns":{"m":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 46"},
      {R"({"rootUserId":"u","messages":[],"turns":null})",
       "invalid type: null, expected a map at line 1 column 44"},
      {R"({"rootUserId":"u","messages":{}})",
       "invalid type: map, expected a sequence at line 1 column 30"},
  });
}

TEST(JsonRecord, RequestObjectAndPositionalForms) {
  run_cases<Request>({
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", ""},
      {R"({"jsonrpc":"2.0","jsonrpc":"1.0","method":"m"})", ""},
      {R"({"id":1})", "missing field `method` at line 1 column 8"},
      {R"({"id":1,"id":2,"method":"m"})", "duplicate field `id` at line 1 column 13"},
      {R"({"id":null,"id":1,"method":"m"})", "duplicate field `id` at line 1 column 16"},
      {R"({"method":"m","params":null,"params":{}})",
       "duplicate field `params` at line 1 column 37"},
      {R"([1,"m",{"a":1}])", ""},
      {R"([null,"m",null])", ""},
      {R"([1,"m"])",
       "invalid length 2, expected struct JsonRpcRequest with 3 elements at line 1 column 7"},
      {R"([1,"m",{},4])", "trailing characters at line 1 column 11"},
      {R"([{"id":1,"method":"a"}])",
       "invalid length 1, expected struct JsonRpcRequest with 3 elements at line 1 column 23"},
      {R"([1,null,{}])", "invalid type: null, expected a string at line 1 column 7"},
      {R"("x")", "invalid type: string \"x\", expected struct JsonRpcRequest at line 1 column 3"},
  });
  auto obj = json::read_record<Request>(R"({"id":"abc","method":"m","params":null,"x":1})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->id, Value("abc"));
  EXPECT_FALSE(obj->params.has_value());
  auto arr = json::read_record<Request>(R"([null,"m",{"a":1}])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_FALSE(arr->id.has_value());
  EXPECT_EQ(arr->params, Value::parse(R"({"a":1})"));
}

TEST(JsonRecord, PositionalFormWithTrailingDefaults) {
  run_cases<Short>({
      {R"(["a"])", ""},
      {R"(["a",null])", ""},
      {R"(["a","b",3])", ""},
      {R"([])", "invalid length 0, expected struct Short with 3 elements at line 1 column 2"},
      {R"(["a","b",3,4])", "trailing characters at line 1 column 12"},
      {R"(["a",null,null])", "invalid type: null, expected u32 at line 1 column 14"},
  });
  // A required field after the defaulted ones still has to be there; the length named is
  // its position.
  run_cases<Binding>({
      {R"(["a",null,1,"n"])", ""},
      {R"(["a"])", "invalid length 3, expected struct Binding with 4 elements at line 1 column 5"},
  });
  auto one = json::read_record<Short>(R"(["a"])");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->id, "a");
  EXPECT_FALSE(one->alias.has_value());
  EXPECT_EQ(one->window, 7u);
  EXPECT_EQ(error_of(json::read_record<Short>(Value::parse(R"([])"))),
            "invalid length 0, expected struct Short with 3 elements");
  auto full = json::read_record<Short>(Value::parse(R"(["a","b",3])"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->alias, "b");
  EXPECT_EQ(full->window, 3u);
}

TEST(JsonRecord, ReadingFromParsedValueHasSameRulesWithoutPositions) {
  struct Case {
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"id":"c","tokensBefore":3,"usage":{"x":1}})", ""},
      {R"({"id":"c"})", "missing field `tokensBefore`"},
      {R"({"id":"c","tokensBefore":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"c","tokensBefore":-1})", ""},
      {R"({"id":7,"tokensBefore":1})", "invalid type: integer `7`, expected a string"},
      {R"([1,2])", "invalid type: sequence, expected struct CompactionRecord"},
      {R"("c")", "invalid type: string \"c\", expected struct CompactionRecord"},
  };
  for (const auto& c : cases) {
    auto r = json::read_record<Compaction>(Value::parse(c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.value << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.value;
    }
  }
  EXPECT_EQ(error_of(json::read_record<Request>(Value::parse(R"([1,"m",{},4])"))),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(error_of(json::read_record<Request>(Value::parse(R"([1])"))),
            "invalid length 1, expected struct JsonRpcRequest with 3 elements");
  EXPECT_EQ(error_of(json::read_record<Ui>(Value::parse(R"({"width":-1})"))),
            "invalid value: integer `-1`, expected u32");
  // Values built in code hold non-negative integers as signed; they read like parsed ones.
  Value built = Value::object();
  built["width"] = int64_t{200000};
  built["big"] = int64_t{0};
  auto from_code = json::read_record<Ui>(built);
  ASSERT_TRUE(from_code.has_value()) << error_of(from_code);
  EXPECT_EQ(from_code->width, 200000u);
  EXPECT_EQ(from_code->big, 0u);
  built["width"] = int64_t{-1};
  EXPECT_EQ(error_of(json::read_record<Ui>(built)), "invalid value: integer `-1`, expected u32");
  built["width"] = int64_t{4294967296};
  EXPECT_EQ(error_of(json::read_record<Ui>(built)),
            "invalid value: integer `4294967296`, expected u32");
  auto nested = json::read_record<Revision>(Value::parse(
      R"({"rootUserId":"u","messages":[{"id":"m","role":"r","blocks":null,"createdAt":"t"}]})"));
  ASSERT_TRUE(nested.has_value()) << error_of(nested);
  EXPECT_TRUE(nested->messages[0].blocks.is_null());
}

TEST(JsonRecord, PositionalFormMayStopBeforeFieldsWithArrayDefaults) {
  struct Case {
    std::string value;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"(["x",1,"y",false])", ""},
      {R"(["x",1,"y"])", ""},   // d keeps its default
      {R"(["x",1,null])", ""},  // c given as null
      {R"(["x",1])", "invalid length 2, expected struct Tail with 4 elements"},
      {R"(["x"])", "invalid length 2, expected struct Tail with 4 elements"},  // b skipped, c not
      {R"([])", "invalid length 0, expected struct Tail with 4 elements"},
      {R"(["x",1,"y",false,5])", "invalid length 5, expected fewer elements in array"},
      {R"(["x",null,"y"])", "invalid type: null, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = json::read_record<Tail>(Value::parse(c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.value << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.value;
    }
  }
  auto short_form = json::read_record<Tail>(R"(["x",3,"y"])");
  ASSERT_TRUE(short_form.has_value()) << error_of(short_form);
  EXPECT_EQ(short_form->b, 3);
  EXPECT_EQ(short_form->c, "y");
  EXPECT_TRUE(short_form->d);
  EXPECT_EQ(error_of(json::read_record<Tail>(R"(["x"])")),
            "invalid length 2, expected struct Tail with 4 elements at line 1 column 5");
}

TEST(JsonRecord, ReadAsPlainContainers) {
  auto list = json::read_as<std::vector<std::string>>(R"(["a","b"])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(error_of(json::read_as<std::vector<std::string>>(R"(["a",1])")),
            "invalid type: integer `1`, expected a string at line 1 column 6");
  auto opt = json::read_as<std::vector<std::optional<int32_t>>>("[1,null,-2]");
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ((*opt)[1], std::nullopt);
  EXPECT_EQ((*opt)[2], -2);
}

// Byte arrays (millions of small integers in stored sync state) are read on a short path; it must
// read what the full rules read and leave every refusal to them, with the same text.
TEST(JsonRecord, ByteArraysReadAsTheFullRulesDo) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[0,7,10,99,100,255]", {0, 7, 10, 99, 100, 255}, ""},
      {" [ 1 ,\n\t2\r\n] ", {1, 2}, ""},
      {"[]", {}, ""},
      {"[256]", {}, "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[1,01]", {}, "invalid number at line 1 column 5"},
      {"[1.0]", {}, "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
      {"[1e2]", {}, "invalid type: floating point `100.0`, expected u8 at line 1 column 4"},
      {"[2E0]", {}, "invalid type: floating point `2.0`, expected u8 at line 1 column 4"},
      {"[-1]", {}, "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"[-0]", {0}, ""},  // the full rules take it, as a signed zero
      {"[18446744073709551616]", {},
       "invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 21"},
      {"[0000000000000000000001]", {}, "invalid number at line 1 column 3"},
      {"[7x]", {}, "expected `,` or `]` at line 1 column 3"},
      {"[1,]", {}, "trailing comma at line 1 column 4"},
      {"[\"7\"]", {}, "invalid type: string \"7\", expected u8 at line 1 column 4"},
      {"[null]", {}, "invalid type: null, expected u8 at line 1 column 5"},
      {"[3", {}, "EOF while parsing a list at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = json::read_as<std::vector<uint8_t>>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << error_of(r);
      EXPECT_EQ(*r, c.bytes) << c.text;
    } else {
      EXPECT_EQ(error_of(r), c.error) << "input: " << c.text;
    }
  }
  // Wider types keep their whole range on the short path.
  auto wide = json::read_as<std::vector<uint64_t>>("[9999999999999999999,18446744073709551615]");
  ASSERT_TRUE(wide.has_value()) << error_of(wide);
  EXPECT_EQ(*wide, (std::vector<uint64_t>{9999999999999999999ull, UINT64_MAX}));
}

struct Named {
  std::string name;
};

const json::RecordFields<Named>& json_record_fields(const Named*) {
  static const json::RecordFields<Named> record_fields(
      "Named", {json::custom<Named>("name", json::Presence::kRequired,
                                    [](json::Input& in, Named& n) -> Status {
                                      if (auto s = in.read_string(n.name); !s) return s;
                                      if (n.name.empty()) {
                                        return std::unexpected(in.error("name must not be empty"));
                                      }
                                      return {};
                                    })});
  return record_fields;
}

TEST(JsonRecord, CustomFieldReader) {
  EXPECT_EQ(json::read_record<Named>(R"({"name":"x"})")->name, "x");
  EXPECT_EQ(error_of(json::read_record<Named>(R"({"name":""})")),
            "name must not be empty at line 1 column 10");
  EXPECT_EQ(error_of(json::read_record<Named>(R"({})")), "missing field `name` at line 1 column 2");
}

}  // namespace

namespace {

// Differential check against nlohmann's parser on many small mutations of a valid document:
// both must accept the same texts (inside the depth limit) and agree on the value.
// Applies `edits` random one-character edits (insert, erase or replace at a random place, with
// a character of `alphabet`), drawing from `next`.
template <class Next>
void mutate_text(std::string& text, int edits, const std::string& alphabet, Next& next) {
  for (int e = 0; e < edits; ++e) {
    const size_t pos = next() % (text.size() + 1);
    const char c = alphabet[next() % alphabet.size()];
    switch (next() % 3) {
      case 0:
        text.insert(pos, 1, c);
        break;
      case 1:
        if (pos < text.size()) text.erase(pos, 1);
        break;
      default:
        if (pos < text.size()) text[pos] = c;
    }
  }
}

TEST(JsonParse, AgreesWithLibraryParserOnMutatedInputs) {
  const std::string seed =
      R"({"a":[1,-2.5e3,true,false,null,"s\u00e9\n"],"b":{"c":"d\"e","f":[]},"g":0.125,)"
      R"("h":"é😀","i":-0,"j":18446744073709551615})";
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \\u/tfnrlsa\x01\xc3\xa9\xff";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto mutate = [&](std::string& text, int edits) { mutate_text(text, edits, alphabet, next); };
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seed;
    int edits = 1 + static_cast<int>(next() % 3);
    mutate(text, edits);
    auto ours = json::parse(text);
    bool theirs_ok = Value::accept(text);
    ASSERT_EQ(ours.has_value(), theirs_ok) << text << "\n" << error_of(ours);
    if (ours) {
      ++accepted;
      EXPECT_EQ(*ours, Value::parse(text)) << text;
    }
  }
  EXPECT_GT(accepted, 100);
}

// A record that refuses keys it does not declare (strict start records).
struct Strict {
  std::string a;
  std::optional<std::string> b;
};

const json::RecordFields<Strict>& json_record_fields(const Strict*) {
  static const json::RecordFields<Strict> record_fields(
      "Strict", {json::required("a", &Strict::a), json::optional("b", &Strict::b)},
      {.deny_unknown = true});
  return record_fields;
}

struct StrictOne {
  std::string a;
};

const json::RecordFields<StrictOne>& json_record_fields(const StrictOne*) {
  static const json::RecordFields<StrictOne> record_fields(
      "StrictOne", {json::required("a", &StrictOne::a)}, {.deny_unknown = true});
  return record_fields;
}

TEST(JsonRecord, DenyUnknownKeys) {
  run_cases<Strict>({
      {R"({"a":"x","b":null})", ""},
      {R"({"a":"x","c":1})", "unknown field `c`, expected one of `a`, `b` at line 1 column 13"},
      // Refused before the missing key is noticed, and before its value is looked at.
      {R"({"c":[})", "unknown field `c`, expected one of `a`, `b` at line 1 column 5"},
      {R"({"a":"x","a":"y"})", "duplicate field `a` at line 1 column 13"},
  });
  run_cases<StrictOne>(
      {{R"({"a":"x","z":1})", "unknown field `z`, expected `a` at line 1 column 13"}});
  auto v = json::read_record<Strict>(Value::parse(R"({"a":"x","zz":1})"));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "unknown field `zz`, expected one of `a`, `b`");
}

}  // namespace

namespace {

// A skipped member is checked without being built; it must pass and fail exactly as the same
// value read into a field does (same texts, same positions: the two keys have one length).
TEST(ReadRecord, SkippedMembersFollowTheRulesOfReadOnes) {
  const std::string deep(130, '[');
  const std::vector<std::string> values = {
      R"([1,2,{"a":[true,false,null],"b":"x\"y\\u00e9"}])",
      R"({"k":-0.5e-3,"l":123456789012345678901234567890,"m":1E5})",
      "[1,2",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      "{1:2}",
      R"({"a":1 "b":2})",
      "[1 2]",
      "\"\x01\"",
      R"("\ud800")",
      R"("\q")",
      "\"\xff\"",
      "\"abc",
      "1e400",
      "-1e400",
      "1e-400",
      "-",
      "01",
      "1.",
      "1e",
      "1e+",
      "tru",
      "nul",
      "falsy",
      "+1",
      ".5",
      deep,
      std::string(301, '9'),
      "1" + std::string(400, '0'),
      "0." + std::string(400, '0') + "1",
  };
  for (const std::string& v : values) {
    auto as_field =
        json::read_record<Msg>(R"({"id":"a","role":"u","createdAt":"t","blocks":)" + v + "}");
    auto skipped = json::read_record<Msg>(
        R"({"id":"a","role":"u","createdAt":"t","blocks":[],"zzzzzz":)" + v + "}");
    auto as_field_later = json::read_record<Msg>(
        R"({"id":"a","role":"u","createdAt":"t","zzzzzz":[],"blocks":)" + v + "}");
    ASSERT_EQ(as_field_later.has_value(), skipped.has_value()) << v;
    if (!skipped) {
      EXPECT_EQ(error_of(skipped), error_of(as_field_later)) << v;
    }
    EXPECT_EQ(as_field.has_value(), skipped.has_value()) << v;
  }
}

}  // namespace

namespace {

// Skipping a value takes a quick scan first and falls back to the full rules: over mutated
// inputs (escapes, surrogates, exponents, nesting) it must accept exactly what parsing accepts
// and fail with the same text.
TEST(ReadRecord, SkippingAgreesWithParsingOnMutatedInputs) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,-2.5e3,true,false,null,"s\u00e9\n"],"b":{"c":"d\"e","f":[]},"g":0.125})",
      R"([{"k":"\ud83d\ude00","l":"\u0041\/\b\f\r\t"},[[[]]],{},-0,1E+2,3e-7])",
      R"({"cost":{"input":1.5e-05,"total":0.03},"ops":[{"id":"op-1","n":18446744073709551615}]})",
      std::string(126, '[') + std::string(126, ']'),
      R"([1,2,{"a":0,"b":[7],"c":"x"},9,[]])",
  };
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \\u/tfnrlsaD8d\x01\xc3\xa9\xff\t";
  uint64_t state = 0xD1B54A32D192ED03ull;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto mutate = [&](std::string& text, int edits) { mutate_text(text, edits, alphabet, next); };
  int accepted = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = seeds[round % seeds.size()];
    const int edits = static_cast<int>(next() % 3);  // some rounds keep the seed as it is
    mutate(text, edits);
    auto parsed = json::parse(text);
    auto skipped = json::detail::read_text(text, [](json::Input& in) { return in.skip_value(); });
    ASSERT_EQ(parsed.has_value(), skipped.has_value()) << text;
    if (parsed) {
      ++accepted;
    } else {
      EXPECT_EQ(skipped.error().message, parsed.error().message) << text;
    }
  }
  EXPECT_GT(accepted, 500);
}

}  // namespace

