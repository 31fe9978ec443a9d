#include "turn/permission_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/files.h"
#include "db/model.h"

namespace permission_mode_test {

namespace {

using json = nlohmann::json;
using permissions::effective_permission_mode;

TEST(EffectivePermissionMode, SessionSettingsAndScope) {
  const std::optional<json> none;
  const std::optional<json> empty = json::object();
  auto with_default = [](json v) { return std::optional<json>(json{{"defaultPermissionMode", v}}); };
  struct Case {
    std::optional<std::string_view> session;
    std::optional<json> settings;
    std::optional<std::string_view> scope;
    const char* want;
  } cases[] = {
      // The session's own mode counts unless it is unset or "inherit".
      {"ask", with_default("auto"), std::nullopt, "ask"},
      {"accept-edits", none, std::nullopt, "accept-edits"},
      {"auto", with_default("ask"), std::nullopt, "auto"},
      {"bogus", with_default("auto"), std::nullopt, "bogus"},  // passed on; decides as ask
      // Inherited: the setting when it is a concrete mode, else "ask".
      {"inherit", with_default("auto"), std::nullopt, "auto"},
      {"inherit", with_default("accept-edits"), std::nullopt, "accept-edits"},
      {"inherit", with_default("ask"), std::nullopt, "ask"},
      {std::nullopt, with_default("auto"), std::nullopt, "auto"},
      {"inherit", with_default("inherit"), std::nullopt, "ask"},
      {"inherit", with_default("Auto"), std::nullopt, "ask"},
      {"inherit", with_default(2), std::nullopt, "ask"},
      {"inherit", with_default(nullptr), std::nullopt, "ask"},
      {"inherit", empty, std::nullopt, "ask"},
      {"inherit", none, std::nullopt, "ask"},
      {"inherit", json::array({"auto"}), std::nullopt, "ask"},
      // A call's scope overrides either way when it is a concrete mode.
      {"ask", none, "auto", "auto"},
      {"auto", none, "ask", "ask"},
      {"inherit", with_default("auto"), "accept-edits", "accept-edits"},
      {"accept-edits", none, "inherit", "accept-edits"},
      {"inherit", with_default("auto"), "inherit", "auto"},
      {"ask", none, "bogus", "ask"},
      {"ask", none, "", "ask"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_permission_mode(c.session, c.settings, c.scope), c.want)
        << (c.session ? *c.session : "<unset>") << " / "
        << (c.settings ? c.settings->dump() : "<none>") << " / "
        << (c.scope ? *c.scope : "<none>");
  }
}

TEST(EffectivePermissionMode, ReadsTheSessionRowAndTheSettings) {
  test_files::TempDir tmp("velt-permission-mode");
  auto opened = db::model::Database::open(tmp.path() / "tarn.sqlite");
  ASSERT_TRUE(opened) << opened.error().message;
  db::model::Database& db = *opened;
  for (auto [id, mode] : {std::pair{"s-inherit", "inherit"}, {"s-ask", "ask"}}) {
    auto n = db.conn.execute(
        "INSERT INTO sessions (id, title, created_at, updated_at, permission_mode) "
        "VALUES (?1, 't', 1000, 1000, ?2)",
        std::string(id), std::string(mode));
    ASSERT_TRUE(n) << n.error().message;
  }
  auto mode = [&](std::string_view id, std::optional<std::string_view> scope = std::nullopt) {
    auto r = effective_permission_mode(db, id, scope);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->value_or("<no session>") : "<error>";
  };
  EXPECT_EQ(mode("s-inherit"), "ask");  // nothing stored
  ASSERT_TRUE(db.set_setting("app", json{{"defaultPermissionMode", "auto"}}));
  EXPECT_EQ(mode("s-inherit"), "auto");
  EXPECT_EQ(mode("s-ask"), "ask");
  EXPECT_EQ(mode("s-ask", "accept-edits"), "accept-edits");
  EXPECT_EQ(mode("s-inherit", "ask"), "ask");
  EXPECT_EQ(mode("missing"), "<no session>");
  EXPECT_EQ(mode("missing", "auto"), "<no session>");
}

}  // namespace

}  // namespace permission_mode_test
