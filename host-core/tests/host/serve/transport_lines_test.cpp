// Line handling, id peeking and the outgoing line forms of the JSON-RPC transport.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "serve/lines.h"

namespace transport_lines_test {

namespace {

using nlohmann::json;

TEST(TransportPeekId, Table) {
  const std::string pad(3000, 'x');
  struct Case {
    std::string text;
    json id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"m","pad":")" + pad, 7},
      {R"({"id":"a\"b","method":"m","pad":")" + pad, "a\\\"b"},  // raw, escape kept
      {R"({"id": 12.5,"pad":")" + pad, 12},
      {R"({"id" :	null,"pad":")" + pad, nullptr},
      {R"({"id":-9223372036854775808,"pad":")" + pad, INT64_MIN},
      {R"({"id":9223372036854775808,"pad":")" + pad, nullptr},  // does not fit
      {R"({"id":true,"pad":")" + pad, nullptr},
      {R"({"id":"open)" + pad, nullptr},  // no closing quote inside the window
      {R"({"x":{"id":3},"id":4,"pad":")" + pad, 3},  // first match wins, nested or not
      {R"({"id" "no colon","y":{"id":5},"pad":")" + pad, 5},
      {R"({"method":"m","pad":")" + pad, nullptr},
      {R"({"id":{"b":1,"a":2},"method":"m"})", json{{"a", 2}, {"b", 1}}},  // parses whole
      {R"([1,"m",{}])", nullptr},  // a complete value that is not an object
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rpc::peek_jsonrpc_id(c.text), c.id) << c.text.substr(0, 60);
  }
}

TEST(TransportPeekId, CutInsideCharacterParsesWholeText) {
  // Byte 2048 falls inside "é": the whole text is the window, and it parses as one object
  // whose id comes after the first 2,048 bytes.
  std::string text = R"({"pad":")" + std::string(2048 - 8 - 1, 'x') + "é\",\"id\":42}";
  ASSERT_EQ(static_cast<unsigned char>(text[2048]) & 0xC0, 0x80);
  EXPECT_EQ(rpc::peek_jsonrpc_id(text), 42);
  // Without the split the id beyond the window is not seen.
  std::string ascii = R"({"pad":")" + std::string(2048, 'x') + "\",\"id\":42}";
  EXPECT_EQ(rpc::peek_jsonrpc_id(ascii), nullptr);
}

TEST(TransportLine, AnswersAndRequests) {
  struct Case {
    std::string line;
    enum { kNone, kRequest, kAnswer } kind;
    std::string expect;  // answer prefix, or the request's id as JSON
  } cases[] = {
      {"", Case::kNone, ""},
      {"  \t\r\n", Case::kNone, ""},
      {"\xC2\xA0\xE3\x80\x80\n", Case::kNone, ""},  // Unicode white space only
      {R"({"method":"m"})", Case::kNone, ""},
      {R"({"id":null,"method":"m"})", Case::kNone, ""},
      {"\xE3\x80\x80{\"id\":1,\"method\":\"m\"}\r\n", Case::kRequest, "1"},
      {R"(["x","m",null])", Case::kRequest, "\"x\""},
      {R"({"id":1,"method":"m","jsonrpc":"1","jsonrpc":"2"})", Case::kRequest, "1"},
      {R"({"id":1})",
       Case::kAnswer,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: missing field `method`)"},
      {R"({"id":1,"id":null,"method":"m"})",
       Case::kAnswer,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: duplicate field `id`)"},
      {R"({"id":1,"method":"m","params":1,"params":null})", Case::kAnswer,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: duplicate field `params`)"},
      {R"([{"id":1,"method":"m"}])", Case::kAnswer, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )"},
      {R"({"id":1,"method":"m")", Case::kAnswer, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )"},
      {"{\"id\":1,\"method\":\"m\xFF\"}", Case::kAnswer,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: invalid UTF-8)"},
  };
  for (const auto& c : cases) {
    rpc::LineOutcome out = rpc::handle_line(c.line);
    switch (c.kind) {
      case Case::kNone:
        EXPECT_TRUE(std::holds_alternative<rpc::NoAnswer>(out)) << c.line;
        break;
      case Case::kRequest: {
        auto* req = std::get_if<rpc::IncomingRequest>(&out);
        ASSERT_NE(req, nullptr) << c.line;
        EXPECT_EQ(req->id.dump(), c.expect);
        EXPECT_EQ(req->method, "m");
        EXPECT_EQ(req->params, json::object());
        break;
      }
      case Case::kAnswer: {
        auto* ans = std::get_if<std::string>(&out);
        ASSERT_NE(ans, nullptr) << c.line;
        EXPECT_EQ(ans->rfind(c.expect, 0), 0u) << *ans;
        EXPECT_EQ(ans->find("\"data\""), std::string::npos);
        EXPECT_EQ(ans->back(), '\n');
        break;
      }
    }
  }
}

TEST(TransportLine, ParamsKeptAsSent) {
  auto out = rpc::handle_line(R"({"params":{"b":[1.0,2],"a":-1},"method":"m","id":"x"})");
  auto& req = std::get<rpc::IncomingRequest>(out);
  EXPECT_EQ(rpc::response_line({req.id, req.params}),
            "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":{\"a\":-1,\"b\":[1.0,2]}}\n");
}

TEST(TransportRecords, DeclaredOrderAndLineFeed) {
  EXPECT_EQ(rpc::response_line({json(5), json{{"z", 1}, {"a", "é\u0001"}}}),
            "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"a\":\"é\\u0001\",\"z\":1}}\n");
  EXPECT_EQ(rpc::response_line({nullptr, rpc::rpc_err(1002, "m", "W")}),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":1002,\"message\":\"m\",\"data\":{"
            "\"errorCode\":\"W\"}}}\n");
  EXPECT_EQ(rpc::notification_line("tools.output", json{{"b", 2}, {"a", nullptr}}),
            "{\"jsonrpc\":\"2.0\",\"method\":\"tools.output\",\"params\":{\"a\":null,\"b\":2}}\n");
  EXPECT_EQ(rpc::too_long_answer(7),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":1002,\"message\":\"request line "
            "exceeds 64 MiB\",\"data\":{\"errorCode\":\"LIMIT_EXCEEDED\"}}}\n");
}

// A prepared result is written as the text it holds; any other binary value stays a byte array.
TEST(TransportRecords, PreparedResultWrittenAsItsText) {
  const std::string text = R"({"b":[1,{"c":"x"}],"a":null})";
  EXPECT_EQ(rpc::response_line({json("d"), rpc::prepared_json(text)}),
            "{\"jsonrpc\":\"2.0\",\"id\":\"d\",\"result\":" + text + "}\n");
  EXPECT_EQ(rpc::response_line({json(1), json::binary({1, 2}, 5)}),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[1,2]}\n");
  EXPECT_EQ(rpc::response_line({json(1), json::binary({1, 2})}),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[1,2]}\n");
}

}  // namespace

}  // namespace transport_lines_test
