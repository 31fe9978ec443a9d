#include "common/error_object.h"

#include <gtest/gtest.h>

TEST(ErrorObject, RpcErrAlwaysCarriesData) {
  auto e = rpc::rpc_err(1007, "session not found", "SESSION_NOT_FOUND");
  EXPECT_EQ(e.to_json_text(),
            R"({"code":1007,"message":"session not found","data":{"errorCode":"SESSION_NOT_FOUND"}})");
}

TEST(ErrorObject, ParseErrorHasNoData) {
  auto e = rpc::parse_error("parse error: x");
  EXPECT_EQ(e.to_json_text(), R"({"code":-32700,"message":"parse error: x"})");
}

TEST(ErrorObject, MessageEscapesOnlyWhatJsonNeeds) {
  auto e = rpc::rpc_err(1000, "é \"q\" \\ \n\x7f", "INTERNAL");
  EXPECT_EQ(e.to_json_text(),
            "{\"code\":1000,\"message\":\"é \\\"q\\\" \\\\ \\n\x7f\",\"data\":{\"errorCode\":\"INTERNAL\"}}");
}
