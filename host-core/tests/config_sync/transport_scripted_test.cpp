// The WebDAV transport against a scripted server on loopback: the exact requests it sends, the
// outcome of each status, the body limits, broken and silent servers, and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "common/files.h"
#include "common/scripted_http.h"
#include "common/wait.h"
#include "config_sync/transport/errors.h"
#include "config_sync/transport/http.h"
#include "config_sync/transport/webdav.h"
#include "runtime/cancel.h"
#include "text/base64.h"

namespace ct = config_sync::transport;
using test_http::Recorded;
using test_http::Reply;
using test_http::ScriptedServer;

namespace {

constexpr const char* kRedirect =
    "CONFIG_SYNC_REDIRECT: use the direct WebDAV endpoint; redirects are not followed";
constexpr const char* kNetwork =
    "CONFIG_SYNC_NETWORK: WebDAV connection failed; check the network and TLS certificate";
constexpr const char* kTooLarge = "CONFIG_SYNC_LIMIT_EXCEEDED: remote object is too large";
constexpr uint64_t k64MiB = 67'108'864;

ct::WebDavTransport transport(const ScriptedServer& s, std::string directory = "sync",
                              std::string user = "", std::string password = "",
                              std::optional<uint16_t> missing = std::nullopt) {
  ct::WebDavConfig c;
  c.endpoint = s.url("/dav");
  c.directory = std::move(directory);
  c.username = std::move(user);
  c.app_password = std::move(password);
  c.missing_object_status = missing;
  c.allow_insecure_http = true;
  auto t = ct::WebDavTransport::create(c);
  EXPECT_TRUE(t.has_value()) << t.error().message;
  return std::move(*t);
}

std::string message(const Error& e) { return e.message; }

TEST(WebDavRequests, EachOperationSendsExactlyItsRequest) {
  ScriptedServer server([](const Recorded& rq) {
    if (rq.method == "GET") return Reply::with_body(200, "hello").header("ETag", "\"t1\"");
    if (rq.method == "PROPFIND") return Reply::with_body(207, "<multistatus/>");
    return Reply::status_only(201);
  });
  ASSERT_TRUE(server.ok());
  auto t = transport(server, "sync", "  alice ", " pa:ss ");

  ASSERT_TRUE(t.put_if_none("vault/a", "one").value());
  ASSERT_TRUE(t.put_if_match("vault/a", "two", "\"t1\"").value());
  ASSERT_TRUE(t.put_unconditional("vault/a", "three").has_value());
  auto file = t.get("vault/a");
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_EQ((*file)->body, "hello");
  EXPECT_EQ((*file)->etag, "\"t1\"");
  ASSERT_TRUE(t.remove("vault/a").has_value());
  ASSERT_TRUE(t.list_children("vault").has_value());

  const auto rqs = server.requests();
  ASSERT_EQ(rqs.size(), 6u);
  // Account name trimmed, password used as given.
  const std::string auth = "Basic " + text::base64_encode(std::string_view("alice: pa:ss "));
  struct Expect {
    const char* method;
    const char* body;
    std::map<std::string, std::string> headers;
  };
  const Expect expect[] = {
      {"PUT", "one", {{"if-none-match", "*"}}},
      {"PUT", "two", {{"if-match", "\"t1\""}}},
      {"PUT", "three", {}},
      {"GET", "", {}},
      {"DELETE", "", {}},
      {"PROPFIND", nullptr, {{"depth", "1"}, {"content-type", "application/xml; charset=utf-8"}}},
  };
  for (size_t i = 0; i < rqs.size(); ++i) {
    SCOPED_TRACE(expect[i].method);
    EXPECT_EQ(rqs[i].method, expect[i].method);
    EXPECT_EQ(rqs[i].target, i == 5 ? "/dav/sync/vault" : "/dav/sync/vault/a");
    EXPECT_EQ(rqs[i].header("authorization"), auth);
    EXPECT_FALSE(rqs[i].header("expect").has_value());
    EXPECT_FALSE(rqs[i].header("cookie").has_value());
    for (const auto& [k, v] : expect[i].headers) EXPECT_EQ(rqs[i].header(k), v) << k;
    if (expect[i].body) {
      EXPECT_EQ(rqs[i].body, expect[i].body);
    }
    // Only the listing names a content type; a PUT body is not passed off as a form.
    if (std::string(expect[i].method) == "PUT") {
      EXPECT_FALSE(rqs[i].header("content-type"));
    }
    for (const char* h : {"if-none-match", "if-match", "depth"}) {
      if (!expect[i].headers.contains(h)) {
        EXPECT_FALSE(rqs[i].header(h).has_value()) << h;
      }
    }
  }
  EXPECT_EQ(rqs[5].body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:propfind xmlns:D=\"DAV:\"><D:prop>"
            "<D:resourcetype/></D:prop></D:propfind>");
  EXPECT_EQ(rqs[5].body.size(), 113u);
  // One after another, the requests share one connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// An empty body, also one given by a view without any storage behind it, goes out as an empty
// body with its length, not as a request whose body would come from somewhere else.
TEST(WebDavRequests, AnEmptyBodyIsSentAsAnEmptyBody) {
  ScriptedServer server([](const Recorded&) { return Reply::status_only(201); });
  ASSERT_TRUE(server.ok());
  auto t = transport(server);
  const std::string empty;
  for (std::string_view body :
       {std::string_view(), std::string_view(""), std::string_view(empty)}) {
    ASSERT_TRUE(t.put_unconditional("vault/a", body).has_value());
  }
  const auto rqs = server.requests();
  ASSERT_EQ(rqs.size(), 3u);
  for (const auto& rq : rqs) {
    EXPECT_EQ(rq.method, "PUT");
    EXPECT_EQ(rq.body, "");
    EXPECT_EQ(rq.header("content-length"), "0");
    EXPECT_FALSE(rq.header("transfer-encoding").has_value());
  }
}

TEST(WebDavRequests, NoAccountMeansNoAuthorizationHeader) {
  ScriptedServer server([](const Recorded&) { return Reply::status_only(404); });
  auto t = transport(server, "", "", "ignored");
  ASSERT_TRUE(t.get("x").has_value());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(server.requests()[0].header("authorization").has_value());
  EXPECT_EQ(server.requests()[0].target, "/dav/x");
}

TEST(WebDavRequests, NoNetrcNoCookiesAndThePasswordInNoErrorText) {
  // A .netrc in the home folder naming this server must not add credentials, and a cookie the
  // server sets must not come back.
  test_files::TempDir home("velt-home");
  test_files::write(home / ".netrc", "machine 127.0.0.1 login netrc-user password netrc-pass\n");
  const char* old_home = getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  ScriptedServer server([](const Recorded&) {
    return Reply::status_only(401).header("Set-Cookie", "session=abc; Path=/");
  });
  auto anonymous = transport(server, "");
  auto first = anonymous.get("x");
  auto second = anonymous.get("x");
  if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  const auto rqs = server.requests();
  ASSERT_EQ(rqs.size(), 2u);
  for (const auto& rq : rqs) {
    EXPECT_FALSE(rq.header("authorization").has_value());
    EXPECT_FALSE(rq.header("cookie").has_value());
  }

  auto with_account = transport(server, "", "alice", "s3cret-app-password");
  auto refused = with_account.get("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "CONFIG_SYNC_AUTH: WebDAV GET returned 401 Unauthorized");
  std::string all = refused.error().message;
  for (const auto& c : refused.error().causes) all += c;
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
}

TEST(WebDavRequests, OneTransportServesSeveralThreadsAtOnce) {
  ScriptedServer server([](const Recorded& rq) {
    if (rq.method == "GET") return Reply::with_body(200, rq.target);
    return Reply::status_only(201);
  });
  auto t = transport(server, "");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) {
        const std::string path = "t" + std::to_string(i) + "-" + std::to_string(j);
        auto put = t.put_unconditional(path, "x");
        auto got = t.get(path);
        if (put && got && *got && (*got)->body == "/dav/" + path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
}

TEST(WebDavRequests, EmptyPasswordIsStillSent) {
  ScriptedServer server([](const Recorded&) { return Reply::status_only(404); });
  auto t = transport(server, "", "bob", "");
  ASSERT_TRUE(t.get("x").has_value());
  EXPECT_EQ(server.requests()[0].header("authorization"),
            "Basic " + text::base64_encode(std::string_view("bob:")));
}

// Runs one operation and renders its outcome as text: "true"/"false"/"ok"/"absent"/"body:..."
// or the error message.
std::string run(const ct::WebDavTransport& t, const std::string& op) {
  if (op == "get") {
    auto r = t.get("f");
    if (!r) return message(r.error());
    return *r ? "body:" + (*r)->body : "absent";
  }
  if (op == "put_if_none") {
    auto r = t.put_if_none("f", "x");
    return r ? (*r ? "true" : "false") : message(r.error());
  }
  if (op == "put_if_match") {
    auto r = t.put_if_match("f", "x", "\"e\"");
    return r ? (*r ? "true" : "false") : message(r.error());
  }
  if (op == "put_unconditional") {
    auto r = t.put_unconditional("f", "x");
    return r ? "ok" : message(r.error());
  }
  if (op == "delete") {
    auto r = t.remove("f");
    return r ? "ok" : message(r.error());
  }
  if (op == "ensure_collection") {
    auto r = t.ensure_collection("f");
    return r ? "ok" : message(r.error());
  }
  if (op == "list_children") {
    auto r = t.list_children("f");
    return r ? "ok" : message(r.error());
  }
  return "unknown op";
}

TEST(WebDavRequests, OutcomeByStatus) {
  struct Case {
    const char* op;
    int status;
    std::optional<uint16_t> missing;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"get", 200, {}, "body:payload"},
      {"get", 206, {}, "body:payload"},
      {"get", 404, {}, "absent"},
      {"get", 502, {}, "CONFIG_SYNC_SERVER: WebDAV GET returned 502 Bad Gateway"},
      {"get", 502, 502, "absent"},
      {"get", 410, {}, "CONFIG_SYNC_REMOTE: WebDAV GET returned 410 Gone"},
      {"get", 401, {}, "CONFIG_SYNC_AUTH: WebDAV GET returned 401 Unauthorized"},
      {"put_if_none", 201, {}, "true"},
      {"put_if_none", 204, {}, "true"},
      {"put_if_none", 412, {}, "false"},
      {"put_if_none", 409, {}, "CONFIG_SYNC_CONFLICT: WebDAV create returned 409 Conflict"},
      {"put_if_none", 404, 502, "CONFIG_SYNC_NOT_FOUND: WebDAV create returned 404 Not Found"},
      {"put_if_match", 204, {}, "true"},
      {"put_if_match", 412, {}, "false"},
      {"put_if_match", 423, {}, "CONFIG_SYNC_CONFLICT: WebDAV conditional write returned 423 Locked"},
      {"put_unconditional", 201, {}, "ok"},
      {"put_unconditional", 412, {},
       "CONFIG_SYNC_REMOTE: WebDAV unconditional write returned 412 Precondition Failed"},
      {"put_unconditional", 507, {},
       "CONFIG_SYNC_QUOTA: WebDAV unconditional write returned 507 Insufficient Storage"},
      {"delete", 204, {}, "ok"},
      {"delete", 404, {}, "ok"},
      {"delete", 502, 502, "CONFIG_SYNC_SERVER: WebDAV delete returned 502 Bad Gateway"},
      {"delete", 403, {}, "CONFIG_SYNC_PERMISSION: WebDAV delete returned 403 Forbidden"},
      {"ensure_collection", 201, {}, "ok"},
      {"ensure_collection", 405, {}, "ok"},
      {"ensure_collection", 412, {}, "ok"},
      {"ensure_collection", 409, {},
       "CONFIG_SYNC_NOT_FOUND: WebDAV folder does not exist on the server; check the endpoint URL"},
      {"list_children", 207, {}, "ok"},
      {"list_children", 405, {}, "CONFIG_SYNC_UNSUPPORTED: WebDAV directory listing is not supported"},
      {"list_children", 501, {}, "CONFIG_SYNC_UNSUPPORTED: WebDAV directory listing is not supported"},
      {"list_children", 403, {},
       "CONFIG_SYNC_PERMISSION: WebDAV directory listing returned 403 Forbidden"},
      {"list_children", 404, {},
       "CONFIG_SYNC_NOT_FOUND: WebDAV directory listing returned 404 Not Found"},
  };
  std::atomic<int> status{200};
  ScriptedServer server([&](const Recorded&) {
    return Reply::with_body(status.load(), "payload").header("ETag", "\"e\"");
  });
  ASSERT_TRUE(server.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.status));
    status = c.status;
    auto t = transport(server, "", "", "", c.missing);
    EXPECT_EQ(run(t, c.op), c.expect);
  }
}

TEST(WebDavRequests, EveryRedirectStatusFailsEveryOperation) {
  std::atomic<int> status{300};
  ScriptedServer server([&](const Recorded&) {
    return Reply::status_only(status.load()).header("Location", "http://127.0.0.1:1/elsewhere");
  });
  auto t = transport(server, "");
  for (int s : {300, 301, 302, 303, 304, 307, 308, 399}) {
    status = s;
    for (const char* op : {"get", "put_if_none", "put_if_match", "put_unconditional", "delete",
                           "ensure_collection", "list_children"}) {
      EXPECT_EQ(run(t, op), kRedirect) << op << " " << s;
    }
    auto sent = t.send("GET", "f", {}, std::nullopt);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message, kRedirect);
  }
  for (const auto& rq : server.requests()) EXPECT_NE(rq.target, "/elsewhere");
}

TEST(WebDavRequests, EnsureCollectionMakesEveryLevelInTurn) {
  std::map<std::string, int> answers;
  ScriptedServer server([&](const Recorded& rq) {
    auto it = answers.find(rq.target);
    return Reply::status_only(it == answers.end() ? 201 : it->second);
  });
  auto t = transport(server, "Team Sync/laptop");
  answers["/dav/Team%20Sync/"] = 405;  // exists
  ASSERT_TRUE(t.ensure_collection("vault/v1").has_value());
  std::vector<std::string> targets;
  for (const auto& rq : server.requests()) {
    EXPECT_EQ(rq.method, "MKCOL");
    EXPECT_TRUE(rq.body.empty());
    targets.push_back(rq.target);
  }
  // A collection's URL ends with "/".
  EXPECT_EQ(targets, (std::vector<std::string>{"/dav/Team%20Sync/", "/dav/Team%20Sync/laptop/",
                                               "/dav/Team%20Sync/laptop/vault/",
                                               "/dav/Team%20Sync/laptop/vault/v1/"}));

  // A failing level stops the chain: no request for the levels below it.
  answers["/dav/Team%20Sync/laptop/"] = 403;
  const size_t before = server.request_count();
  auto failed = t.ensure_collection("vault");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "CONFIG_SYNC_PERMISSION: WebDAV collection create returned 403 Forbidden");
  EXPECT_EQ(server.request_count(), before + 2);
}

TEST(WebDavRequests, RefusedInputsSendNothing) {
  ScriptedServer server([](const Recorded&) { return Reply::status_only(201); });
  auto t = transport(server);
  auto unsafe = t.put_if_none("../x", "a");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error().message, "CONFIG_SYNC_INVALID: unsafe remote object path");
  for (const char* tag : {"\"a\r\nX-Injected: 1\"", "\"a\x7f\"", "\"a\x01\""}) {
    auto bad = t.put_if_match("f", "a", tag);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "invalid WebDAV ETag");
  }
  EXPECT_EQ(server.request_count(), 0u);
  // A tab and bytes above 127 are fine in a tag and go out unchanged.
  ASSERT_TRUE(t.put_if_match("f", "a", "\"a\tb\xC3\xA9\"").has_value());
  EXPECT_EQ(server.requests().at(0).header("if-match"), "\"a\tb\xC3\xA9\"");
}

TEST(WebDavBodies, SixtyFourMiBIsTheLimitDeclaredOrNot) {
  std::atomic<int> mode{0};
  const std::string exact(k64MiB, 'x');
  const std::string over(k64MiB + 1, 'y');
  ScriptedServer server([&](const Recorded&) {
    Reply r;
    r.status = 200;
    switch (mode.load()) {
      case 0: r.body = exact; break;  // declared, exactly the limit
      case 1:                         // declared one byte more: refused before any byte
        r.declared_length = k64MiB + 1;
        break;
      case 2:  // undeclared, exactly the limit
        r.kind = Reply::Kind::kUndeclared;
        r.body = exact;
        break;
      case 3:  // undeclared, one byte more
        r.kind = Reply::Kind::kUndeclared;
        r.body = over;
        break;
    }
    return r;
  });
  auto t = transport(server);
  const char* expect[] = {"whole", kTooLarge, "whole", kTooLarge};
  for (int m = 0; m < 4; ++m) {
    SCOPED_TRACE(m);
    mode = m;
    auto r = t.get("big");
    if (std::string(expect[m]) == "whole") {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->body.size(), k64MiB);
      EXPECT_EQ((*r)->body, exact);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, expect[m]);
    }
  }
}

// The client holds what arrives of a body before read_body asks for it, up to 64 KiB, and pauses
// the transfer past that: either way the body reads whole and in order, within its limit or
// refused past it. A response dropped unread leaves the client ready for the next request; one
// whose transfer was paused (a body past the held size) takes its connection with it. (A short
// body keeps the connection only when it had arrived by the drop, which timing decides.)
TEST(WebDavBodies, BodiesAroundTheHeldSizeReadWholeAndInOrder) {
  auto client = ct::HttpClient::make();
  ASSERT_TRUE(client.has_value());
  std::atomic<size_t> size{0};
  std::atomic<bool> declared{true};
  auto body_of = [](size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return b;
  };
  ScriptedServer server([&](const Recorded&) {
    Reply r = Reply::with_body(200, body_of(size.load()));
    if (!declared.load()) r.kind = Reply::Kind::kUndeclared;
    return r;
  });
  const ct::Request rq{.method = "GET", .url = server.url("/f")};
  for (bool with_length : {true, false}) {
    declared = with_length;
    for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                     size_t{300000}}) {
      SCOPED_TRACE(testing::Message() << "declared " << with_length << " size " << n);
      size = n;
      auto whole = client->send(rq);
      ASSERT_TRUE(whole.has_value()) << whole.error().message;
      auto got = whole->read_body(n);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(*got == body_of(n)) << got->size();
      if (n == 0) continue;
      auto over = client->send(rq);
      ASSERT_TRUE(over.has_value()) << over.error().message;
      auto refused = over->read_body(n - 1);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message, kTooLarge);
    }
  }

  declared = true;
  for (auto [n, connections] : {std::pair<size_t, size_t>{1000, 0}, {300000, 2}}) {
    SCOPED_TRACE(n);
    ScriptedServer counted([&](const Recorded&) { return Reply::with_body(200, body_of(n)); });
    const ct::Request at{.method = "GET", .url = counted.url("/f")};
    {
      auto unread = client->send(at);
      ASSERT_TRUE(unread.has_value()) << unread.error().message;
    }
    auto next = client->send(at);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    auto got = next->read_body(n);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->size(), n);
    if (connections != 0) {
      EXPECT_EQ(counted.connections_accepted(), connections);
    }
  }
}

TEST(WebDavBodies, OversizedListingIsRefused) {
  ScriptedServer server([](const Recorded&) {
    Reply r;
    r.status = 207;
    r.declared_length = k64MiB + 1;
    return r;
  });
  auto t = transport(server);
  auto r = t.list_children("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kTooLarge);
}

TEST(WebDavFailures, ResetAndRefusedConnectionsAreTheNetworkText) {
  ScriptedServer server([](const Recorded&) { return Reply::reset(); });
  auto t = transport(server);
  for (const char* op : {"get", "put_if_none", "delete", "list_children"}) {
    EXPECT_EQ(run(t, op), kNetwork) << op;
  }
  // A body cut off before its declared end is a broken transfer, not a short file.
  server.set_script([](const Recorded&) {
    Reply r = Reply::with_body(200, "short");
    r.declared_length = 100;
    return r;
  });
  EXPECT_EQ(run(t, "get"), kNetwork);

  uint16_t closed_port;
  {
    ScriptedServer gone([](const Recorded&) { return Reply::status_only(200); });
    closed_port = gone.port();
  }
  ct::WebDavConfig c;
  c.endpoint = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  c.allow_insecure_http = true;
  auto refused = ct::WebDavTransport::create(c);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(run(*refused, "get"), kNetwork);
}

// A missing file's answer is read to its end when short, so the next request goes over the same
// connection; a long one is not read, and its connection is closed instead.
TEST(WebDavConnections, AShortMissingAnswerKeepsTheConnection) {
  struct Case {
    const char* name;
    size_t page_bytes;
    size_t connections;
  };
  for (const Case& c : {Case{"empty", 0, 1}, Case{"error page", 512, 1},
                        Case{"64 KiB", 64 * 1024, 1}, Case{"longer", 64 * 1024 + 1, 2}}) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Recorded& rq) {
      if (rq.target.ends_with("/gone")) return Reply::with_body(404, std::string(c.page_bytes, 'x'));
      return Reply::with_body(200, "here");
    });
    auto t = transport(server);
    auto gone = t.get("gone");
    ASSERT_TRUE(gone.has_value()) << gone.error().message;
    EXPECT_FALSE(gone->has_value());
    auto here = t.get("here");
    ASSERT_TRUE(here.has_value()) << here.error().message;
    ASSERT_TRUE(here->has_value());
    EXPECT_EQ((*here)->body, "here");
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.connections_accepted(), c.connections);
  }
}

// A reused connection that dies after a request went out without an answer: a request with a
// body is not sent again (the server may have acted on it: a second conditional PUT would be
// answered 412 for the client's own write), while a GET is retried on a fresh connection. Small
// bodies go out with the request head and large ones after it: both are covered.
TEST(WebDavConnections, ABodyIsNeverSentTwiceAfterACut) {
  struct Case {
    const char* name;
    std::function<std::string(ct::WebDavTransport&)> op;
    std::string want;
    size_t requests;  // the first GET included
  };
  const std::vector<Case> cases = {
      {"put_if_none",
       [](ct::WebDavTransport& t) {
         auto r = t.put_if_none("obj", std::string(5000, 'b'));
         return r ? std::string(*r ? "created" : "exists") : r.error().message;
       },
       kNetwork, 2},
      {"put_if_none, a body too large to go out with the head",
       [](ct::WebDavTransport& t) {
         auto r = t.put_if_none("obj", std::string(100 * 1024, 'b'));
         return r ? std::string(*r ? "created" : "exists") : r.error().message;
       },
       kNetwork, 2},
      {"put_if_match",
       [](ct::WebDavTransport& t) {
         auto r = t.put_if_match("obj", "new head", "\"t1\"");
         return r ? std::string(*r ? "written" : "changed") : r.error().message;
       },
       kNetwork, 2},
      {"put_unconditional",
       [](ct::WebDavTransport& t) {
         auto r = t.put_unconditional("obj", "bytes");
         return r ? std::string("written") : r.error().message;
       },
       kNetwork, 2},
      {"get",
       [](ct::WebDavTransport& t) {
         auto r = t.get("obj");
         return r ? (*r ? (*r)->body : std::string("missing")) : r.error().message;
       },
       "fresh", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    ScriptedServer server([&](const Recorded& rq) {
      const int n = ++seen;
      if (n == 1) return Reply::with_body(200, "warm");  // opens the connection to reuse
      if (n == 2) return Reply::reset();                 // took the request, then died
      // A second copy of a write finds the first one's effect.
      return Reply::with_body(rq.method == "GET" ? 200 : 412, "fresh");
    });
    auto t = transport(server);
    ASSERT_TRUE(t.get("warm").has_value());
    EXPECT_EQ(c.op(t), c.want);
    EXPECT_EQ(server.request_count(), c.requests);
  }
}

// Runs `op` on a thread of its own under a cancellable context; reports how it ended.
struct Background {
  std::shared_ptr<runtime::RequestCtx> ctx;
  std::atomic<bool> finished{false};
  std::atomic<int> cancelled{-1};  // the CancelReason, or -1
  std::string outcome;
  std::thread thread;

  template <class Op>
  Background(std::shared_ptr<runtime::RequestCtx> c, Op op) : ctx(std::move(c)) {
    thread = std::thread([this, op] {
      runtime::CtxScope scope(ctx);
      try {
        outcome = op();
      } catch (const runtime::Cancelled& e) {
        cancelled = static_cast<int>(e.reason());
      }
      finished = true;
    });
  }
  ~Background() {
    if (thread.joinable()) thread.join();
  }
};

TEST(WebDavWaiting, AStalledServerIsWaitedForUntilTheCallerCancels) {
  ScriptedServer server([](const Recorded&) { return Reply::hang(); });
  auto t = transport(server);
  for (const char* op : {"get", "put_if_none", "list_children"}) {
    SCOPED_TRACE(op);
    const size_t hanging_before = server.hanging();
    Background bg(runtime::RequestCtx::make(), [&] { return run(t, op); });
    ASSERT_EVENTUALLY(server.hanging() == hanging_before + 1);
    // The transport has no time-out of its own: it is still waiting for the answer.
    EXPECT_FALSE(bg.finished.load());
    bg.ctx->cancel();
    ASSERT_EVENTUALLY(bg.finished.load(), std::chrono::milliseconds(5000));
    EXPECT_EQ(bg.cancelled.load(), static_cast<int>(runtime::CancelReason::kCancelled));
  }
}

TEST(WebDavWaiting, ABudgetThatRunsOutDropsTheRequest) {
  ScriptedServer server([](const Recorded&) { return Reply::hang(); });
  auto t = transport(server);
  Background bg(runtime::RequestCtx::with_budget_ms(300), [&] { return run(t, "get"); });
  ASSERT_EVENTUALLY(bg.finished.load());
  EXPECT_EQ(bg.cancelled.load(), static_cast<int>(runtime::CancelReason::kDeadline));
}

TEST(WebDavWaiting, CancellationStopsABodyInFlight) {
  // The head and part of the body arrive, then nothing: the read of the rest waits until the
  // caller gives up, and nothing of the body is kept.
  ScriptedServer server([](const Recorded&) {
    Reply r = Reply::with_body(200, std::string(1000, 'a'));
    r.declared_length = 1 << 20;
    r.hang_after = true;
    return r;
  });
  auto t = transport(server);
  Background bg(runtime::RequestCtx::make(), [&] { return run(t, "get"); });
  ASSERT_EVENTUALLY(server.hanging() == 1);
  EXPECT_FALSE(bg.finished.load());
  bg.ctx->cancel();
  ASSERT_EVENTUALLY(bg.finished.load(), std::chrono::milliseconds(5000));
  EXPECT_EQ(bg.cancelled.load(), static_cast<int>(runtime::CancelReason::kCancelled));

  // A context that has ended already sends nothing at all.
  auto done = runtime::RequestCtx::make();
  done->cancel();
  Background early(done, [&] { return run(t, "get"); });
  ASSERT_EVENTUALLY(early.finished.load());
  EXPECT_EQ(early.cancelled.load(), static_cast<int>(runtime::CancelReason::kCancelled));
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
