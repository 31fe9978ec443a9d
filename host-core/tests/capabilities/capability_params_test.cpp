#include "rpc/capability_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/params.h"
#include "rpc/handler.h"

namespace {

using J = nlohmann::json;

// One answer of a reader: the value it read (as JSON) or its error.
struct Answer {
  J value;           // null when failed
  int64_t code = 0;  // 0 when read
  std::string error_code;
  std::string message;
  friend bool operator==(const Answer&, const Answer&) = default;
};

std::ostream& operator<<(std::ostream& o, const Answer& a) {
  return o << a.value.dump() << " " << a.code << " " << a.error_code << " " << a.message;
}

template <class T, class F>
Answer answer(const std::expected<T, rpc::JsonRpcError>& r, F to_json) {
  if (r) return {to_json(*r), 0, "", ""};
  return {nullptr, r.error().code, r.error().error_code.value_or(""), r.error().message};
}

J level_json(agent_capabilities::CapabilityLevel l) {
  return std::string(agent_capabilities::level_text(l));
}

Answer ok(J v) { return {std::move(v), 0, "", ""}; }
Answer bad(int64_t code, std::string word, std::string message) {
  return {nullptr, code, std::move(word), std::move(message)};
}

struct Case {
  std::string reader;
  std::string params;
  Answer want;
};

Answer run(const std::string& reader, const J& params) {
  if (reader == "scope")
    return answer(rpc::parse_scope(params),
                  [](const auto& s) { return activation::scope_to_json(s); });
  if (reader == "query")
    return answer(rpc::parse_capability_query(params), [](const rpc::CapabilityQuery& q) {
      return J{{"level", level_json(q.level)},
               {"projectPath", q.project_path ? J(*q.project_path) : J()}};
    });
  if (reader == "from" || reader == "to")
    return answer(rpc::parse_capability_target(params, reader), [](const rpc::CapabilityTarget& t) {
      return J{{"level", level_json(t.level)},
               {"projectPath", t.project_path ? J(*t.project_path) : J()}};
    });
  if (reader == "level")
    return answer(rpc::parse_optional_level(params),
                  [](const auto& l) { return l ? level_json(*l) : J("none"); });
  if (reader == "id")
    return answer(rpc::require_id(params), [](const std::string& s) { return J(s); });
  if (reader == "projectPath") {
    auto s = ::json::get_string(params, "projectPath");
    return ok(s ? J(*s) : J("absent"));
  }
  if (reader == "enabled") return ok(::json::get_bool(params, "enabled").value_or(true));
  if (reader == "grantedPermissions") {
    auto l = ::json::get_strict_string_list(params, "grantedPermissions");
    return ok(l ? J(*l) : J("absent"));
  }
  ADD_FAILURE() << reader;
  return {};
}

TEST(CapabilityParams, Table) {
  const std::string unknown_level = "CAPABILITY_INVALID: unknown level \"Project\"";
  const std::vector<Case> cases = {
      // Scope: `scope` wins when present, null included.
      {"scope", R"({})", ok(J{{"mode", "global"}, {"projects", J::array()}})},
      {"scope", R"({"mode":"projects","projects":["/a"]})",
       ok(J{{"mode", "projects"}, {"projects", {"/a"}}})},
      {"scope", R"({"scope":{"mode":"projects"},"mode":"global"})",
       ok(J{{"mode", "projects"}, {"projects", J::array()}})},
      {"scope", R"({"scope":{"mode":"global","projects":[" /x/ "]}})",
       ok(J{{"mode", "global"}, {"projects", {" /x/ "}}})},
      {"scope", R"({"scope":null,"mode":"global"})",
       bad(1002, "INVALID_PARAMS", "invalid type: null, expected struct ActivationScope")},
      {"scope", R"({"scope":{"projects":[]}})",
       bad(1002, "INVALID_PARAMS", "missing field `mode`")},
      {"scope", R"({"mode":"Projects"})",
       bad(1002, "INVALID_PARAMS", "unknown variant `Projects`, expected `global` or `projects`")},
      {"scope", R"({"projects":["/a",1]})",
       bad(1002, "INVALID_PARAMS", "invalid type: integer `1`, expected a string")},
      {"scope", R"({"mode":3})",
       bad(1002, "INVALID_PARAMS", "invalid type: integer `3`, expected a string")},
      // Query: path as sent, absent when blank; level compared exactly.
      {"query", R"({})", ok(J{{"level", "global"}, {"projectPath", nullptr}})},
      {"query", R"({"level":7,"projectPath":"  /p  "})",
       ok(J{{"level", "global"}, {"projectPath", "  /p  "}})},
      {"query", R"({"level":"project","projectPath":" /p\\ "})",
       ok(J{{"level", "project"}, {"projectPath", " /p\\ "}})},
      {"query", R"({"level":"Project"})", bad(1018, "CAPABILITY_INVALID", unknown_level)},
      {"query", R"({"level":"project","projectPath":"   "})",
       bad(1018, "CAPABILITY_INVALID", "projectPath required for project capability queries")},
      {"query", R"({"level":"project","projectPath":5})",
       bad(1018, "CAPABILITY_INVALID", "projectPath required for project capability queries")},
      // Target: the path normalised.
      {"from", R"({"from":{"level":"project","projectPath":" C:\\w\\r\\ "}})",
       ok(J{{"level", "project"}, {"projectPath", "C:/w/r"}})},
      {"from", R"({"from":{"level":"project","projectPath":"/"}})",
       ok(J{{"level", "project"}, {"projectPath", "/"}})},
      {"from", R"({"from":{"level":"global","projectPath":"/p/"}})",
       ok(J{{"level", "global"}, {"projectPath", "/p"}})},
      {"to", R"({"from":{"level":"global"}})", bad(1002, "INVALID_PARAMS", "to required")},
      {"to", R"({"to":{}})", bad(1002, "INVALID_PARAMS", "to.level must be 'global' or 'project'")},
      {"to", R"({"to":{"level":1}})",
       bad(1002, "INVALID_PARAMS", "to.level must be 'global' or 'project'")},
      {"to", R"({"to":{"level":"Project"}})", bad(1018, "CAPABILITY_INVALID", unknown_level)},
      {"to", R"({"to":{"level":"project","projectPath":" "}})",
       bad(1018, "CAPABILITY_INVALID",
           "CAPABILITY_INVALID: projectPath is required for project capabilities")},
      // Optional level: the same unknown word is 1002 here.
      {"level", R"({})", ok("none")},
      {"level", R"({"level":null})", ok("none")},
      {"level", R"({"level":false})", ok("none")},
      {"level", R"({"level":"project"})", ok("project")},
      {"level", R"({"level":"Project"})", bad(1002, "INVALID_PARAMS", unknown_level)},
      // Plain member forms.
      {"id", R"({"id":""})", ok("")},
      {"id", R"({"id":3})", bad(1002, "INVALID_PARAMS", "id required")},
      {"id", R"({})", bad(1002, "INVALID_PARAMS", "id required")},
      {"projectPath", R"({"projectPath":"  "})", ok("  ")},
      {"projectPath", R"({"projectPath":1})", ok("absent")},
      {"enabled", R"({"enabled":false})", ok(false)},
      {"enabled", R"({"enabled":"false"})", ok(true)},
      {"grantedPermissions", R"({"grantedPermissions":["a","b"]})", ok(J{"a", "b"})},
      {"grantedPermissions", R"({"grantedPermissions":["a",1]})", ok("absent")},
      {"grantedPermissions", R"({"grantedPermissions":"a"})", ok("absent")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.reader, J::parse(c.params)), c.want) << c.reader << " " << c.params;
}

}  // namespace
