#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audit/redact.h"

namespace audit_redact_test {

using json = nlohmann::json;

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string fmt_key(int i) { return (i < 10 ? "k0" : "k") + std::to_string(i); }

// Sets $HOME for one test and puts the old value back.
class HomeGuard {
 public:
  explicit HomeGuard(const char* home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home, 1);
  }
  ~HomeGuard() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(AuditRedactString, RulesInOrder) {
  const TextCase cases[] = {
      // URL user information
      {"url credentials", "get https://ann:pw@example.com/x/y now",
       "get https://***:***@example.com/x/y now"},
      {"url scheme case", "HTTP://ann:pw@h", "HTTP://***:***@h"},
      {"url user without password", "get https://ann@example.com/x",
       "get https://ann@example.com/x"},
      // Bearer / Basic
      {"bearer header", "Authorization: Bearer abcdefghijkl",
       "Authorization: ***REDACTED*** ***REDACTED***"},
      {"bearer alone", "use bearer abcdefgh.ijk-_=+/ later", "use bearer ***REDACTED*** later"},
      {"basic keeps case", "BASIC dXNlcjpwYXNzd29yZA==", "BASIC ***REDACTED***"},
      {"short bearer", "bearer abc1234", "bearer abc1234"},
      // key-value pairs
      {"query token", "x?token=abc123&y=1", "x?token=***REDACTED***&y=1"},
      {"password colon", "password: hunter2, next", "password: ***REDACTED***, next"},
      {"client secret", "client_secret=xyz;", "client_secret=***REDACTED***;"},
      {"api-key", "API-KEY = k1}", "API-KEY = ***REDACTED***}"},
      {"set-cookie", "Set-Cookie: sid=1", "Set-Cookie: ***REDACTED***"},
      {"private key", "private-key=\"abc\"", "private-key=\"abc\""},
      {"quoted stops value", "secret='s3cr3t' rest", "secret='s3cr3t' rest"},
      {"refresh token", "refresh_token=r1 id-token:i2",
       "refresh_token=***REDACTED*** id-token:***REDACTED***"},
      {"not a word start", "mytoken=abc", "mytoken=abc"},
      // vendor tokens
      {"sk key", "key sk-abcdefghij12 end", "key ***REDACTED*** end"},
      {"sk too short", "sk-abc", "sk-abc"},
      {"rk key upper", "RK-ABCDEFGHIJ", "***REDACTED***"},
      {"github", "ghp_abcdefgh1234 and github_pat_11ABCDEFG", "***REDACTED*** and ***REDACTED***"},
      {"gitlab slack", "glpat-abcdefgh12 xoxb-12345678-abc", "***REDACTED*** ***REDACTED***"},
      {"aws google", "AKIAIOSFODNN7EXAMPLE AIzaSyA1234567", "***REDACTED*** ***REDACTED***"},
      {"inside a word", "mask-abcdefghijklmn", "mask-abcdefghijklmn"},
      // paths
      {"path in text", "open /tmp/a.txt failed", "open <local-path> failed"},
      {"lone slash", "a / b", "a <local-path> b"},
      {"path at start", "/etc/passwd: denied", "<local-path> denied"},
      {"relative path", "dir/sub stays", "dir/sub stays"},
      {"after equals", "path=C:\\Users\\x,next", "path=<local-path>,next"},
      {"unc in parens", "(\\\\server\\share) ok", "(<local-path>) ok"},
      {"after quote", "file '/a/b' gone", "file '<local-path>' gone"},
      {"drive after blank", "a/b/c x:/y", "a/b/c <local-path>"},
      {"two paths", "/a /b", "<local-path> <local-path>"},
      {"unicode space before path", "x\u3000/tmp/y", "x\u3000<local-path>"},
      // plain
      {"plain text", "nothing to see", "nothing to see"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(audit::redact_string(c.in), c.out) << c.name;
}

TEST(AuditRedactString, LongTextsAreCutByCharacters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {repeat("a", 2048), repeat("a", 2048)},
      {repeat("a", 3000), repeat("a", 2048) + "\u2026[truncated]"},
      {repeat("\u00e9", 2049), repeat("\u00e9", 2048) + "\u2026[truncated]"},
      {repeat("\U0001F511", 2048), repeat("\U0001F511", 2048)},
  };
  for (const auto& c : cases) EXPECT_EQ(audit::redact_string(c.in), c.out) << c.in.size();
  // The cut comes after the replacements: a long path collapses first.
  EXPECT_EQ(audit::redact_string("x /" + repeat("p", 5000)), "x <local-path>");
}

TEST(AuditRedactString, IllFormedTextIsRepairedNotRejected) {
  EXPECT_EQ(audit::redact_string("a\xff token=x"), "a\uFFFD token=***REDACTED***");
}

TEST(AuditRedactString, LargeInputsFinish) {
  // Many near-misses for the URL rule: each start runs to the end of the text.
  const std::string hostile = repeat("http://a:", 20000);
  EXPECT_EQ(audit::redact_string(hostile), hostile.substr(0, 2048) + "\u2026[truncated]");
}

TEST(AuditRedactPath, Table) {
  const std::optional<std::string_view> home = "/home/u";
  struct Case {
    const char* in;
    std::optional<std::string_view> home;
    const char* out;
  } cases[] = {
      {"/home/u", home, "<home>"},
      {"/home/u/proj/a.txt", home, "<home>proj/a.txt"},
      {"/home/u/token=abc", home, "<home>token=***REDACTED***"},
      {"/home/u/x /tmp/y", home, "<home>x <local-path>"},
      {"/home/user2", home, "<local-path>"},
      {"/var/x", home, "<local-path>"},
      {"\\\\server\\share", home, "<local-path>"},
      {"C:stuff", home, "<local-path>"},
      {"src/main", home, "src/main"},
      {"src/token=1", home, "src/token=***REDACTED***"},
      {"", home, ""},
      {"C:\\Users\\u\\x", std::string_view("C:\\Users\\u"), "<home>x"},
      {"/home/u", std::nullopt, "<local-path>"},
      {"/home/u", std::string_view(""), "<local-path>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit::redact_path(c.in, c.home), c.out) << c.in;
  }
}

TEST(AuditRedactValue, SensitiveKeysAreMaskedWhateverTheirValue) {
  const json in = {
      {"apiKey", "k"},
      {"nested", {{"Authorization", {{"scheme", "Bearer"}}}}},
      {"tokenCount", 5},
      {"name", "ok"},
      // Additional key names treated as secret.
      {"X-Api-Key", "a"},
      {"api-key", "b"},
      {"Passphrase", "c"},
      {"cookie", json::array({1})},
      {"Credential", "d"},
      {"credentials", {{"u", "v"}}},
      {"privateKey", "e"},
      {"ssh_private_key", "f"},
      {"keyboard", "qwerty"},
  };
  const json out = audit::redact_value_internal(in, 0);
  const json expected = {
      {"apiKey", "***REDACTED***"},     {"nested", {{"Authorization", "***REDACTED***"}}},
      {"tokenCount", "***REDACTED***"}, {"name", "ok"},
      {"X-Api-Key", "***REDACTED***"},  {"api-key", "***REDACTED***"},
      {"Passphrase", "***REDACTED***"}, {"cookie", "***REDACTED***"},
      {"Credential", "***REDACTED***"}, {"credentials", "***REDACTED***"},
      {"privateKey", "***REDACTED***"}, {"ssh_private_key", "***REDACTED***"},
      {"keyboard", "qwerty"},
  };
  EXPECT_EQ(out, expected);
}

TEST(AuditRedactValue, PathKeys) {
  HomeGuard guard("/home/u");
  const json in = {
      {"workspacePath", 7},
      {"ProjectRoot", "/home/u"},
      {"cwd", "/home/u/src"},
      {"targetDir", "/var/x"},
      {"FILENAME", "C:x"},
      {"workspace", "src/main"},
      {"outputFile", {{"note", "/tmp/z here"}}},
      {"pathological", "/x"},  // ends in "cal", not a path key: text rules apply
      {"message", "/home/u/x"},
  };
  const json expected = {
      {"workspacePath", 7},
      {"ProjectRoot", "<home>"},
      {"cwd", "<home>src"},
      {"targetDir", "<local-path>"},
      {"FILENAME", "<local-path>"},
      {"workspace", "src/main"},
      {"outputFile", {{"note", "<local-path> here"}}},
      {"pathological", "<local-path>"},
      {"message", "<local-path>"},
  };
  EXPECT_EQ(audit::redact_value_internal(in, 0), expected);
}

TEST(AuditRedactValue, ListsAndObjectsAreCut) {
  json list = json::array();
  for (int i = 0; i < 40; ++i) list.push_back(i);
  json out = audit::redact_value_internal(list, 0);
  ASSERT_EQ(out.size(), 33u);
  EXPECT_EQ(out[31], 31);
  EXPECT_EQ(out[32], "[8 items omitted]");

  json exact = json::array();
  for (int i = 0; i < 32; ++i) exact.push_back(i);
  EXPECT_EQ(audit::redact_value_internal(exact, 0), exact);

  json obj = json::object();
  for (int i = 0; i < 50; ++i) obj[fmt_key(i)] = i;
  out = audit::redact_value_internal(obj, 0);
  EXPECT_EQ(out.size(), 49u);
  EXPECT_EQ(out["_omittedFields"], 2);
  EXPECT_TRUE(out["_omittedFields"].is_number_unsigned());
  EXPECT_TRUE(out.contains("k47"));
  EXPECT_FALSE(out.contains("k48"));

  // An own "_omittedFields" entry is replaced by the count.
  json clash = json::object();
  clash["_omittedFields"] = "mine";
  for (int i = 0; i < 49; ++i) clash[fmt_key(i)] = i;
  out = audit::redact_value_internal(clash, 0);
  EXPECT_EQ(out["_omittedFields"], 2);
  EXPECT_EQ(out.size(), 48u);
}

TEST(AuditRedactValue, DepthLimit) {
  // The payload and four levels below it survive; the fifth level is cut.
  json five = 1;
  for (int i = 0; i < 5; ++i) five = json{{"a", five}};
  EXPECT_EQ(audit::redact_value_internal(five, 0), five);

  json six = json::object();
  for (int i = 0; i < 5; ++i) six = json{{"a", six}};
  json expected = "[DepthLimited]";
  for (int i = 0; i < 5; ++i) expected = json{{"a", expected}};
  EXPECT_EQ(audit::redact_value_internal(six, 0), expected);

  json lists = json::array({json::array(
      {json::array({json::array({json::array({json::array({"deep"}), "/tmp/s"})})})})});
  EXPECT_EQ(audit::redact_value_internal(lists, 0),
            json::parse(R"([[[[["[DepthLimited]","<local-path>"]]]]])"));
  EXPECT_EQ(audit::redact_value_internal(json::array({1}), 5), "[DepthLimited]");
  EXPECT_EQ(audit::redact_value_internal("token=1", 9), "token=***REDACTED***");
}

TEST(AuditRedactValue, ScalarsStay) {
  for (const json& v : {json(nullptr), json(true), json(-3), json(7u), json(1.0)}) {
    const json out = audit::redact_value_internal(v, 0);
    EXPECT_EQ(out, v);
    EXPECT_EQ(out.type(), v.type());
  }
}

}  // namespace

}  // namespace audit_redact_test
