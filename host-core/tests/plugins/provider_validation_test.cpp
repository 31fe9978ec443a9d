#include "plugins/manifest/provider_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using json::Value;
using plugins::provider_validation::validate_declared_provider_oauth;
using Words = std::vector<std::string>;

const Words kOauth = {"provider.register", "provider.oauth"};

struct OauthCase {
  std::string name;
  std::string entry;  // JSON text of the provider entry
  std::string kind;
  Words permissions;
  std::string error;  // empty: passes
};

// A label of `n` copies of `unit`, as JSON text.
std::string label(const std::string& unit, size_t n, const std::string& around = "") {
  std::string inner;
  for (size_t i = 0; i < n; ++i) inner += unit;
  return R"({"baseUrl":"https://x","oauth":{"loginLabel":")" + around + inner + around + "\"}}";
}

TEST(ValidateDeclaredProviderOauth, Table) {
  const std::string bad_label =
      "PLUGIN_INVALID: provider p oauth.loginLabel must be a non-empty string of at most 128 "
      "characters";
  const std::vector<OauthCase> cases = {
      // Not an OAuth provider: only the presence of an `oauth` member matters.
      {"api_key, no block", R"({"baseUrl":7})", "api_key", {}, ""},
      {"api_key with an empty block", R"({"oauth":{}})", "api_key", kOauth,
       "PLUGIN_INVALID: provider p oauth metadata requires authKind oauth"},
      {"none with a null block", R"({"oauth":null})", "none", kOauth,
       "PLUGIN_INVALID: provider p oauth metadata requires authKind oauth"},
      // OAuth: permission, then baseUrl, then the block.
      {"no permission, no block",
       R"({"baseUrl":"https://x"})",
       "oauth",
       {"provider.register"},
       "PLUGIN_INVALID: OAuth providers require the provider.oauth permission"},
      {"permission in another case",
       R"({"baseUrl":"https://x"})",
       "oauth",
       {"Provider.OAuth"},
       "PLUGIN_INVALID: OAuth providers require the provider.oauth permission"},
      {"no baseUrl", R"({"oauth":[]})", "oauth", kOauth,
       "PLUGIN_INVALID: provider p requires baseUrl for OAuth"},
      {"numeric baseUrl", R"({"baseUrl":5})", "oauth", kOauth,
       "PLUGIN_INVALID: provider p requires baseUrl for OAuth"},
      {"ftp baseUrl passes here", R"({"baseUrl":"ftp://x"})", "oauth", kOauth, ""},
      {"empty block", R"({"baseUrl":"https://x","oauth":{}})", "oauth", kOauth, ""},
      {"null block", R"({"baseUrl":"https://x","oauth":null})", "oauth", kOauth,
       "PLUGIN_INVALID: provider p oauth must be an object"},
      {"array block", R"({"baseUrl":"https://x","oauth":[]})", "oauth", kOauth,
       "PLUGIN_INVALID: provider p oauth must be an object"},
      // The first stranger in byte order is named, before the known members are judged.
      {"strangers", R"({"baseUrl":"https://x","oauth":{"zeta":1,"loginLabel":5,"alpha":2}})",
       "oauth", kOauth, "PLUGIN_INVALID: provider p oauth has unsupported field alpha"},
      {"upper case sorts first", R"({"baseUrl":"https://x","oauth":{"isSubscription":true,
           "Zeta":1,"b":2}})",
       "oauth", kOauth, "PLUGIN_INVALID: provider p oauth has unsupported field Zeta"},
      {"both members", R"({"baseUrl":"https://x","oauth":{"loginLabel":"Sign in",
           "isSubscription":false}})",
       "oauth", kOauth, ""},
      // loginLabel: a non-blank text of at most 128 UTF-16 units once trimmed.
      {"label 128 BMP characters", label("é", 128), "oauth", kOauth, ""},
      {"label 129 characters", label("a", 129), "oauth", kOauth, bad_label},
      {"label 64 astral characters", label("😀", 64), "oauth", kOauth, ""},
      {"label 65 astral characters", label("😀", 65), "oauth", kOauth, bad_label},
      {"label trimmed before counting", label("a", 128, "\u3000 "), "oauth", kOauth, ""},
      {"blank label", label(" ", 3), "oauth", kOauth, bad_label},
      {"empty label", label("a", 0), "oauth", kOauth, bad_label},
      {"label a number", R"({"baseUrl":"https://x","oauth":{"loginLabel":1}})", "oauth", kOauth,
       bad_label},
      {"label null", R"({"baseUrl":"https://x","oauth":{"loginLabel":null}})", "oauth", kOauth,
       bad_label},
      {"isSubscription a text", R"({"baseUrl":"https://x","oauth":{"isSubscription":"true"}})",
       "oauth", kOauth, "PLUGIN_INVALID: provider p oauth.isSubscription must be a boolean"},
      {"label judged before isSubscription",
       R"({"baseUrl":"https://x","oauth":{"isSubscription":1,"loginLabel":""}})", "oauth", kOauth,
       bad_label},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s =
        validate_declared_provider_oauth("p", Value::parse(c.entry), c.kind, c.permissions);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

}  // namespace
