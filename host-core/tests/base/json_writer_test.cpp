#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace {

using json::Value;

std::string as_json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"/", "\"/\""},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é😀 \xE2\x80\xA8", "\"é😀 \xE2\x80\xA8\""},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      // Invalid UTF-8 never escapes the writer: each maximal invalid subpart becomes U+FFFD.
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xe2\x82", "\"\xEF\xBF\xBD\""},
      {"x\xc3", "\"x\xEF\xBF\xBD\""},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Plain text copied whole, and escapes right at either end of otherwise plain text.
      {"", "\"\""},
      {std::string(300, 'k'), "\"" + std::string(300, 'k') + "\""},
      {"\nplain", R"("\nplain")"},
      {"plain\"", R"("plain\"")"},
      {"plain\xC3\xA9", "\"plain\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(as_json_string(c.in), c.out) << c.in;
}

TEST(JsonWriter, StringsAreAppendedAfterWhatTheBufferHolds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"({"k":"")"},
      {"plain", R"({"k":"plain")"},
      {"with \"quote\"", R"({"k":"with \"quote\"")"},
      {"bad \xff", "{\"k\":\"bad \xEF\xBF\xBD\""},
  };
  for (const auto& [in, expected] : cases) {
    std::string out = "{\"k\":";
    json::append_string(out, in);
    EXPECT_EQ(out, expected) << in;
  }
}

TEST(JsonWriter, EscapingMatchesLibraryDumpForEveryAsciiByte) {
  for (int c = 0; c < 0x80; ++c) {
    std::string s = "a" + std::string(1, static_cast<char>(c)) + "z";
    EXPECT_EQ(as_json_string(s), Value(s).dump(-1, ' ', false)) << "byte " << c;
  }
}

// Long strings are scanned several bytes at a time: a byte that needs care must be found at every
// place in such a string, next to plain bytes on both sides.
TEST(JsonWriter, EscapingInLongStringsAtEveryPosition) {
  const std::string plain = "abcdefghijklmnopqrstu";  // 21 bytes: two whole words and a tail
  for (size_t at = 0; at < plain.size(); ++at) {
    for (int c = 0; c < 0x80; ++c) {
      std::string s = plain;
      s[at] = static_cast<char>(c);
      ASSERT_EQ(as_json_string(s), Value(s).dump(-1, ' ', false)) << "byte " << c << " at " << at;
    }
    std::string accented = plain;
    accented.replace(at, 1, "\xC3\xA9");
    EXPECT_EQ(as_json_string(accented), "\"" + accented + "\"") << at;
    std::string invalid = plain;
    invalid[at] = '\xFF';
    std::string expected = plain;
    expected.replace(at, 1, "\xEF\xBF\xBD");
    EXPECT_EQ(as_json_string(invalid), "\"" + expected + "\"") << at;
  }
}

TEST(JsonWriter, CompactSortsKeysByBytes) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({3, "x", nullptr, true, false});
  v["B"] = Value::object({{"z", 1}, {"y", 2}});
  v["é"] = 4;
  v["aa"] = Value::object();
  v[""] = Value::array();
  EXPECT_EQ(json::to_compact(v),
            R"({"":[],"B":{"y":2,"z":1},"a":[3,"x",null,true,false],"aa":{},"b":1,"é":4})");
  EXPECT_EQ(json::to_compact(v), v.dump(-1, ' ', false));
}

TEST(JsonWriter, Numbers) {
  struct Case {
    Value v;
    std::string out;
  };
  const std::vector<Case> cases = {
      {Value(0), "0"},
      {Value(-7), "-7"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value(INT64_MIN), "-9223372036854775808"},
      {Value(1.0), "1.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1.5), "1.5"},
      {Value(123.456), "123.456"},
      {Value(1e3), "1000.0"},
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e16"},
      {Value(1.5e17), "1.5e17"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "0.00001"},
      {Value(1e-6), "1e-6"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(1.7976931348623157e308), "1.7976931348623157e308"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.v), c.out);
  // Every written double reads back as the same double.
  for (double d : {0.1, 1.0 / 3, 2.5e-300, 6.02214076e23, 1e21, 9007199254740993.0}) {
    auto back = json::parse(json::to_compact(Value(d)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<double>(), d);
  }
}

TEST(JsonWriter, RoundTripKeepsNumberClasses) {
  const std::string text =
      R"({"a":1.0,"b":1,"c":-1,"d":1e3,"e":"é\u0001\u007f","f":[{"y":null,"x":[]}]})";
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::to_compact(*v),
            "{\"a\":1.0,\"b\":1,\"c\":-1,\"d\":1000.0,\"e\":\"é\\u0001\x7f\","
            "\"f\":[{\"x\":[],\"y\":null}]}");
  EXPECT_EQ(*json::parse(json::to_compact(*v)), *v);
}

TEST(JsonWriter, Pretty) {
  auto v = json::parse(R"({"b":{},"a":[1,{"k":"v","j":[]}],"c":"x"})");
  ASSERT_TRUE(v.has_value());
  const std::string expected =
      "{\n"
      "  \"a\": [\n"
      "    1,\n"
      "    {\n"
      "      \"j\": [],\n"
      "      \"k\": \"v\"\n"
      "    }\n"
      "  ],\n"
      "  \"b\": {},\n"
      "  \"c\": \"x\"\n"
      "}";
  EXPECT_EQ(json::to_pretty(*v), expected);
  EXPECT_EQ(json::to_pretty(*v), v->dump(2));
  EXPECT_EQ(json::to_pretty(Value::array()), "[]");
  EXPECT_EQ(json::to_pretty(Value("s")), "\"s\"");
}

TEST(JsonWriter, CanonicalForm) {
  Value entity = {
      {"domain", "application"},        {"entityId", "application"},    {"deleted", false},
      {"requiresApproval", false},      {"secretBearing", false},       {"mappingRequired", false},
      {"payload", {{"theme", "dark"}}}, {"resourceIds", Value::array()}};
  EXPECT_EQ(json::to_canonical(entity),
            R"({"deleted":false,"domain":"application","entityId":"application",)"
            R"("mappingRequired":false,"payload":{"theme":"dark"},"requiresApproval":false,)"
            R"("resourceIds":[],"secretBearing":false})");
  Value mixed = {{"Z", 1}, {"a", Value::array({2, 1})}, {"s", "/\x7f\t"}, {"f", 0.5}};
  EXPECT_EQ(json::to_canonical(mixed), "{\"Z\":1,\"a\":[2,1],\"f\":0.5,\"s\":\"/\x7f\\t\"}");
}

TEST(JsonWriter, StreamingWriterKeepsDeclaredOrder) {
  std::string out = "prefix:";
  json::Writer w(out);
  w.begin_object()
      .field("zeta", "z\n")
      .field("alpha", int64_t{-3})
      .field("flag", true)
      .key("nested")
      .value(Value::parse(R"({"b":2,"a":1})"))
      .key("list")
      .begin_array()
      .integer(1)
      .string("two")
      .null()
      .begin_object()
      .end_object()
      .end_array()
      .key("raw")
      .raw(R"({"kept":"as is","a":0})")
      .field("u", uint64_t{UINT64_MAX})
      .key("d")
      .number(2.0)
      .end_object();
  EXPECT_EQ(out,
            "prefix:{\"zeta\":\"z\\n\",\"alpha\":-3,\"flag\":true,\"nested\":{\"a\":1,\"b\":2},"
            "\"list\":[1,\"two\",null,{}],\"raw\":{\"kept\":\"as is\",\"a\":0},"
            "\"u\":18446744073709551615,\"d\":2.0}");
}

TEST(JsonWriter, StreamingWriterIntegerShorthands) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("a", 5LL)
      .field("b", size_t{7})
      .field("c", uint32_t{4294967295u})
      .field("d", short{-2})
      .field("e", false)
      .end_object();
  EXPECT_EQ(out, R"({"a":5,"b":7,"c":4294967295,"d":-2,"e":false})");
}

TEST(JsonWriter, StreamingWriterPretty) {
  std::string out;
  json::Writer w(out, json::Writer::Style::kPretty);
  w.begin_array()
      .begin_object()
      .field("id", "p")
      .key("perms")
      .begin_array()
      .end_array()
      .key("fs")
      .value(Value::parse(R"({"y":[1],"x":{}})"))
      .end_object()
      .end_array();
  EXPECT_EQ(out,
            "[\n"
            "  {\n"
            "    \"id\": \"p\",\n"
            "    \"perms\": [],\n"
            "    \"fs\": {\n"
            "      \"x\": {},\n"
            "      \"y\": [\n"
            "        1\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "]");
}

// byte_array is a one-pass form of begin_array, unsigned_integer per byte, end_array: the bytes
// it writes must be those, in either style and wherever the array stands.
TEST(JsonWriter, ByteArrayWritesWhatTheElementLoopWrites) {
  std::vector<uint8_t> every(256);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  // Elements of one, two and three digits next to each other and last.
  const std::vector<std::vector<uint8_t>> arrays = {
      {}, {0}, {255}, {0, 0}, {255, 7}, {7, 255}, {9, 10, 99, 100, 255}, every};
  for (const auto style : {json::Writer::Style::kCompact, json::Writer::Style::kPretty}) {
    for (const auto& bytes : arrays) {
      auto write = [&](bool fast) {
        std::string out = "prefix";  // the writer appends to what the buffer holds
        json::Writer w(out, style);
        auto one = [&] {
          if (fast) {
            w.byte_array(bytes);
          } else {
            w.begin_array();
            for (uint8_t b : bytes) w.unsigned_integer(b);
            w.end_array();
          }
        };
        w.begin_object().key("a");
        one();
        w.key("list").begin_array().unsigned_integer(1);
        one();
        one();
        w.end_array().field("z", 2).end_object();
        return out;
      };
      const std::string want = write(false);
      EXPECT_EQ(write(true), want);
      if (style == json::Writer::Style::kCompact) {
        auto back = json::parse(want.substr(6));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ((*back)["a"].get<std::vector<uint8_t>>(), bytes);
      }
    }
  }
}

TEST(JsonWriter, InvalidUtf8InKeysAndValuesNeverFails) {
  Value v = Value::object();
  v["k\xff"] = "v\xfe";
  EXPECT_EQ(json::to_compact(v), "{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}");
  std::string out;
  json::Writer w(out);
  w.begin_object().field("a\xc3", "\xe0\x80").end_object();
  EXPECT_EQ(out, "{\"a\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  // The output is always readable again.
  EXPECT_TRUE(json::parse(out).has_value());
}

TEST(JsonWriter, DeepValuesAreWrittenWithoutLimit) {
  Value v = Value::array();
  Value* cur = &v;
  for (int i = 0; i < 200; ++i) {
    cur->push_back(Value::array());
    cur = &(*cur)[0];
  }
  std::string text = json::to_compact(v);
  EXPECT_EQ(text, std::string(201, '[') + std::string(201, ']'));
  EXPECT_EQ(json::parse(text).error().message, "recursion limit exceeded at line 1 column 128");
}

}  // namespace
