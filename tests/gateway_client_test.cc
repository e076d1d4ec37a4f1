/*
 * Tests gateway_client against a local test_gateway, which answers with canned replies and records
 * every request it receives. Each test arranges answers with on(), calls api(), and then inspects
 * requests(). The fixture's call helper builds a fresh client for each call, using the gateway's
 * address and a call limit, under a 60-second context, while GATEWAY_TOKEN stays set for the whole
 * test. Tables of rows cover the exact wire form, status handling, body decoding and its size
 * limit, redirects and the token across hops, time limits and cancellation, token and target
 * validation, connection reuse, and path_segment encoding. Failures are compared by their exact
 * message.
 */
#include "common/backup/gateway_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/backup/inventory_reader.h"
#include "test_gateway.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// The process entry owns libcurl's global set-up; this binary has none.
class curl_environment : public ::testing::Environment {
 public:
  // libcurl's global set-up runs once before any test and its clean-up once after all of them.
  // gtest owns the environment object handed to AddGlobalTestEnvironment.
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registration happens during static initialisation, before the tests run; the variable exists
// only to trigger it.
[[maybe_unused]] ::testing::Environment* const curl_env =
    ::testing::AddGlobalTestEnvironment(new curl_environment);

constexpr const char* token = "test-token-5a1d";
const std::string unavailable = "internal API unavailable";

// `text` with every byte outside printable ASCII as \xNN, for traces.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes 0x20 through 0x7e pass through unchanged. Every other byte, including 0x7f and each
    // byte above it, becomes a four-character escape, so "a\nb" traces as a\x0Ab.
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    }
  }
  return out;
}

using header_list = std::vector<std::pair<std::string, std::string>>;

// The headers with lower-case names, sorted, so that lists compare whatever
// order libcurl writes them in.
header_list normalized(header_list headers) {
  // HTTP header names ignore case, so names are lower-cased; values stay as they are. Sorting then
  // makes the comparison independent of the order libcurl sends headers in.
  for (auto& [name, value] : headers)
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  std::sort(headers.begin(), headers.end());
  return headers;
}

std::string user_agent() {
  // The expected User-Agent is libcurl's default form, built from the version of the library
  // loaded at run time.
  return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

canned_answer ok_answer(std::string body = "[]") {
  return {.status = 200, .body = std::move(body)};
}

canned_answer redirect(int code, std::string location) {
  return {.status = code, .headers = {{"Location", std::move(location)}}};
}

// The error that the reader gives for `body` on its own.
std::string decoder_error(const std::string& body) {
  // The expected failure text comes from read_inventory itself, so tests that use it require the
  // client to pass the decoder's message through unchanged.
  service_list ignored;
  return read_inventory(body, &ignored).message();
}

class GatewayClientTest : public ::testing::Test {
 protected:
  // A new client for each call means no connection or state carries over between calls. call_limit
  // bounds the whole call, while the 60-second context stays out of the way.
  status call(std::string_view method, std::string_view path, service_list* destination,
              std::chrono::milliseconds call_limit = 20s) {
    gateway_client client({.address = gateway_.address(), .call_limit = call_limit});
    auto ctx = run_context::with_timeout(60s);
    return client.api(ctx, method, path, destination);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(gateway_.port()); }

  scoped_env token_{"GATEWAY_TOKEN", token};
  test_gateway gateway_;
};

TEST_F(GatewayClientTest, SendsExactlyTheWireForm) {
  struct row {
    std::string method;
    std::string path;
    bool destination;
    header_list extra;
  };
  // A GET carries exactly host, authorization, accept-encoding and user-agent. A body-less POST
  // also carries Content-Length: 0. Whether a destination list is given changes nothing on the
  // wire.
  const row rows[] = {
      {"GET", "/v1/gateway/databases", true, {}},
      {"GET", "/v1/gateway/secretspool", false, {}},
      {"POST",
       "/v1/gateway/caches/0b9e7c1e-2f4d-4c36-9a55-1d1f2a3b4c5d/backup",
       false,
       {{"content-length", "0"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path);
    // Clearing the log first means only this row's request is counted.
    gateway_.clear_requests();
    gateway_.on(r.method, r.path, ok_answer());
    service_list list;
    status s = call(r.method, r.path, r.destination ? &list : nullptr);
    EXPECT_TRUE(s.ok()) << s.message();

    const auto received = gateway_.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, r.method);
    EXPECT_EQ(received[0].target, r.path);
    EXPECT_EQ(received[0].body, "");
    header_list expected = {{"host", host()},
                            {"authorization", std::string("Bearer ") + token},
                            {"accept-encoding", "gzip"},
                            {"user-agent", user_agent()}};
    expected.insert(expected.end(), r.extra.begin(), r.extra.end());
    // Both sides are normalized, so case and order do not matter, but any extra or missing header
    // fails the row.
    EXPECT_EQ(normalized(received[0].headers), normalized(expected));
  }
}

TEST_F(GatewayClientTest, OnlyStatus200Succeeds) {
  struct row {
    std::string method;
    canned_answer answer;
    bool destination;
    std::string expected;  // "" for success
  };
  // Only 200 succeeds. 201, 204, a 302 with no Location, a 301 with an empty Location and the
  // error codes all fail with their status number. A 404 whose body is a valid array still leaves
  // the list empty.
  const row rows[] = {
      {"GET", ok_answer("[]"), true, ""},
      {"POST", ok_answer("{\"accepted\": true}"), false, ""},
      {"POST", {.status = 201, .body = "created"}, false, "internal API status 201"},
      {"POST", {.status = 204}, false, "internal API status 204"},
      {"GET", {.status = 404, .body = "[{\"id\":\"x\"}]"}, true, "internal API status 404"},
      {"GET", {.status = 500, .body = "[]"}, true, "internal API status 500"},
      {"GET", {.status = 302}, true, "internal API status 302"},
      {"POST", {.status = 307, .body = "moved"}, false, "internal API status 307"},
      {"GET", {.status = 301, .headers = {{"Location", ""}}}, true, "internal API status 301"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " answered " + std::to_string(r.answer.status));
    gateway_.on(r.method, "/v1/gateway/x", r.answer);
    service_list list;
    status s = call(r.method, "/v1/gateway/x", r.destination ? &list : nullptr);
    EXPECT_EQ(s.message(), r.expected);
    EXPECT_EQ(s.ok(), r.expected.empty());
    // The list stays empty in every row, including the successful "[]" and the POSTs without a
    // destination.
    EXPECT_TRUE(list.empty());
  }
}

// An answer whose body is not to be read never sends one: a client that
// waited for it would run into the call's limit.
TEST_F(GatewayClientTest, StopsWithoutReadingAnUnwantedBody) {
  struct row {
    std::string method;
    int code;
    bool destination;
    std::string expected;
  };
  const row rows[] = {
      {"GET", 404, true, "internal API status 404"},
      {"POST", 204, false, "internal API status 204"},
      {"POST", 200, false, ""},
      {"GET", 200, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method + " " + std::to_string(r.code));
    // The gateway declares 100 body bytes and then sends none. Under the 5-second limit, a client
    // that waited for the body would fail with "internal API unavailable" instead of the expected
    // message. A 404 with a destination and a 200 without one must both end without reading.
    canned_answer stalled{
        .status = r.code, .headers = {{"Content-Length", "100"}}, .stall_after_headers = true};
    gateway_.on(r.method, "/v1/gateway/x", stalled);
    service_list list;
    status s = call(r.method, "/v1/gateway/x", r.destination ? &list : nullptr, 5s);
    EXPECT_EQ(s.message(), r.expected);
  }
}

// The rest of the declared body never comes: a client that read on after the
// first value would run into the call's limit.
TEST_F(GatewayClientTest, StopsReadingAtTheEndOfTheFirstValue) {
  // The body is one complete array and a space, far short of the declared 1000 bytes. Success
  // shows the reader stops at the closing bracket.
  gateway_.on("GET", "/v1/gateway/databases",
              {.headers = {{"Content-Length", "1000"}}, .body = "[{\"id\":\"d1\"}] "});
  service_list list;
  status s = call("GET", "/v1/gateway/databases", &list, 5s);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(as_vector(list), std::vector<service>{{.ID = "d1"}});
}

// Plain and gzipped alike, within the answer limit. The limit counts decoded
// bytes: a gzip body far smaller than the limit still fails when its value
// ends beyond it.
TEST_F(GatewayClientTest, DecodesInventoryAnswersPlainAndGzipped) {
  const std::string first_value = "[{\"id\":\"first\"}]";
  struct row {
    std::string name;
    std::string body;
    bool ok;
    std::vector<service> records;
  };
  // A literal null counts as an empty list, and a null element gives a default service. An empty
  // body, an object or a number for a string field fail. A 9 MiB body whose array closes in its
  // first KiB succeeds, while an array still open after 9 MiB fails. The last two rows put the
  // closing bracket 1024 bytes inside and outside max_answer_bytes.
  const row rows[] = {
      {"empty list", "[]", true, {}},
      {"null", "null", true, {}},
      {"a whole record and a null",
       " [{\"id\":\"d1\",\"password\":\"pw\",\"db_user\":\"u\",\"db_name\":\"n\","
       "\"vm_ip\":\"10.0.0.7\"}, null]",
       true,
       {{"d1", "pw", "u", "n", "10.0.0.7"}, {}}},
      {"empty body", "", false, {}},
      {"an object", "{\"id\":\"d1\"}", false, {}},
      {"a number for a field", "[{\"id\":1}]", false, {}},
      {"9 MiB, a complete array in the first KiB",
       first_value + std::string(1024 - first_value.size(), ' ') + std::string(9 << 20, 'x'),
       true,
       {{.ID = "first"}}},
      {"array still open after the limit", "[\"" + std::string(9 << 20, 'a'), false, {}},
      {"value ends 1 KiB before the limit",
       "[" + std::string(max_answer_bytes - 1024, ' ') + "]",
       true,
       {}},
      {"value ends 1 KiB after the limit",
       "[" + std::string(max_answer_bytes + 1024, ' ') + "]",
       false,
       {}},
  };
  // Every row runs plain and gzipped. Because the limit counts decoded bytes, the body of spaces
  // that ends past max_answer_bytes still fails when gzipped, though it compresses to little.
  for (bool gzipped : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE((gzipped ? "gzip: " : "plain: ") + r.name);
      canned_answer answer = ok_answer(r.body);
      answer.gzip = gzipped;
      gateway_.on("GET", "/v1/gateway/databases", answer);
      service_list list;
      status s = call("GET", "/v1/gateway/databases", &list);
      if (r.ok) {
        EXPECT_TRUE(s.ok()) << s.message();
        EXPECT_EQ(as_vector(list), r.records);
      } else {
        EXPECT_FALSE(s.ok());
        // A failure must match decoder_error on the same body, whichever encoding carried it.
        EXPECT_EQ(s.message(), decoder_error(r.body));
      }
    }
  }
}

TEST_F(GatewayClientTest, FailsWhenTheBodyCannotBeRead) {
  std::string long_array = "[";
  // 2000 records make a body long enough that cutting it off or resetting partway leaves an
  // incomplete value.
  for (int i = 0; i < 2000; ++i) long_array += "{\"id\":\"resource-" + std::to_string(i) + "\"},";
  long_array += "null]";
  struct row {
    std::string name;
    canned_answer answer;
    std::chrono::milliseconds call_limit;
  };
  // Each row breaks the body in its own way after the headers: a reset partway through, a
  // truncated gzip stream, no body at all under a 500 ms limit, or a close at half the declared
  // Content-Length.
  const row rows[] = {
      {"reset mid-body", {.body = long_array, .reset_mid_body = true}, 20s},
      {"truncated gzip", {.body = long_array, .gzip = true, .truncate_gzip = true}, 20s},
      {"body never sent", {.body = long_array, .stall_after_headers = true}, 500ms},
      {"connection closed before the declared length",
       {.headers = {{"Content-Length", std::to_string(long_array.size())}, {"Connection", "close"}},
        .body = long_array.substr(0, long_array.size() / 2)},
       20s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    gateway_.on("GET", "/v1/gateway/databases", r.answer);
    service_list list;
    status s = call("GET", "/v1/gateway/databases", &list, r.call_limit);
    EXPECT_FALSE(s.ok());
    // Whatever went wrong, the failure message must not contain the token.
    EXPECT_EQ(s.message().find(token), std::string::npos);
  }
}

TEST_F(GatewayClientTest, FollowsRedirectToAnotherPortWithAuthorization) {
  test_gateway other;
  // The Location is an absolute URL on a second gateway at the same IP address but another port.
  // The token must follow it, and Host must name the new port.
  gateway_.on("GET", "/v1/gateway/databases", redirect(302, other.address() + "/moved/databases"));
  other.on("GET", "/moved/databases", ok_answer("[{\"id\":\"db-1\"}]"));

  service_list list;
  status s = call("GET", "/v1/gateway/databases", &list);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.begin()->ID, "db-1");
  const auto hop = other.requests();
  ASSERT_EQ(hop.size(), 1u);
  EXPECT_EQ(hop[0].header("Authorization"), std::string("Bearer ") + token);
  EXPECT_EQ(hop[0].header("Host"), "127.0.0.1:" + std::to_string(other.port()));
}

// Once a hop has left for another host, no later hop carries the token, not
// even one that comes back to the gateway.
TEST_F(GatewayClientTest, DropsAuthorizationForTheRestOfTheCallOnceItLeaves) {
  test_gateway elsewhere("127.0.0.2");
  gateway_.on("GET", "/start", redirect(307, elsewhere.address() + "/away"));
  elsewhere.on("GET", "/away", redirect(302, gateway_.address() + "/back"));
  gateway_.on("GET", "/back", ok_answer());

  service_list list;
  status s = call("GET", "/start", &list);
  ASSERT_TRUE(s.ok()) << s.message();

  const auto home = gateway_.requests();
  const auto away = elsewhere.requests();
  // The first request to the gateway carries the token, the one elsewhere does not, and the return
  // to /back stays without it.
  ASSERT_EQ(home.size(), 2u);
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(home[0].header("Authorization"), std::string("Bearer ") + token);
  EXPECT_FALSE(away[0].has_header("Authorization"));
  EXPECT_EQ(home[1].target, "/back");
  EXPECT_FALSE(home[1].has_header("Authorization"));
}

TEST_F(GatewayClientTest, RedirectStatusDecidesTheNextMethod) {
  struct row {
    int code;
    std::string next_method;
  };
  // 301, 302 and 303 turn the POST into a GET with no Content-Length. 307 and 308 keep the POST
  // with Content-Length: 0. The token goes along in every row, because the relative Location stays
  // on the same host.
  const row rows[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const row& r : rows) {
    SCOPED_TRACE("POST answered " + std::to_string(r.code));
    gateway_.clear_requests();
    gateway_.on("POST", "/v1/gateway/secretspool/p1/backup", redirect(r.code, "/accepted"));
    gateway_.on(r.next_method, "/accepted", ok_answer("done"));
    status s = call("POST", "/v1/gateway/secretspool/p1/backup", nullptr);
    EXPECT_TRUE(s.ok()) << s.message();

    const auto received = gateway_.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].method, r.next_method);
    EXPECT_EQ(received[1].target, "/accepted");
    EXPECT_EQ(received[1].header("Authorization"), std::string("Bearer ") + token);
    if (r.next_method == "POST")
      EXPECT_EQ(received[1].header("Content-Length"), "0");
    else
      EXPECT_FALSE(received[1].has_header("Content-Length"));
  }
}

TEST_F(GatewayClientTest, ResolvesRelativeLocations) {
  struct row {
    std::string location;
    std::string next_target;
  };
  // Locations resolve against /a/b/c. "d" replaces the last segment, giving /a/b/d. "../d" climbs
  // one level to /a/d. A query alone keeps the path. A scheme-relative Location naming the same
  // host and port is followed to /e.
  const row rows[] = {
      {"d", "/a/b/d"},
      {"../d", "/a/d"},
      {"/d?x=1", "/d?x=1"},
      {"?q=2", "/a/b/c?q=2"},
      {"//" + host() + "/e", "/e"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("Location: " + r.location);
    gateway_.clear_requests();
    gateway_.on("GET", "/a/b/c", redirect(302, r.location));
    gateway_.on("GET", r.next_target, ok_answer());
    service_list list;
    status s = call("GET", "/a/b/c", &list);
    EXPECT_TRUE(s.ok()) << s.message();
    const auto received = gateway_.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].target, r.next_target);
  }
}

TEST_F(GatewayClientTest, SendsAtMostTenRequestsPerCall) {
  struct row {
    int redirects;
    std::string expected;
  };
  // With 9 redirects, the tenth request reaches the final 200 and the call succeeds. With 10, the
  // tenth request is itself a redirect and the call fails without an eleventh. Both rows send
  // exactly 10 requests.
  const row rows[] = {{9, ""}, {10, unavailable}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.redirects) + " redirects in a row");
    gateway_.clear_requests();
    // Odd hops answer 307 and even hops 302, so one chain covers both kinds.
    for (int i = 0; i < r.redirects; ++i)
      gateway_.on("GET", "/hop/" + std::to_string(i),
                  redirect(i % 2 ? 307 : 302, "/hop/" + std::to_string(i + 1)));
    gateway_.on("GET", "/hop/" + std::to_string(r.redirects), ok_answer());
    service_list list;
    status s = call("GET", "/hop/0", &list);
    EXPECT_EQ(s.message(), r.expected);
    EXPECT_EQ(gateway_.requests().size(), 10u);
  }
}

TEST_F(GatewayClientTest, OneTimeLimitCoversEveryHop) {
  // Each hop is delayed 400 ms, under the 600 ms limit on its own, but the two together take 800
  // ms. The call fails only if the limit spans every hop rather than restarting at each one.
  gateway_.on("GET", "/first",
              {.status = 302, .headers = {{"Location", "/second"}}, .delay = 400ms});
  gateway_.on("GET", "/second", {.status = 200, .body = "[]", .delay = 400ms});
  service_list list;
  status s = call("GET", "/first", &list, 600ms);
  EXPECT_EQ(s.message(), unavailable);
}

TEST_F(GatewayClientTest, FailsWhenNothingListens) {
  std::string address;
  {
    // The gateway is destroyed at the end of this block, so its address no longer has a listener
    // when the client connects.
    test_gateway closed;
    address = closed.address();
  }
  gateway_client client({.address = address});
  auto ctx = run_context::with_timeout(60s);
  service_list list;
  EXPECT_EQ(client.api(ctx, "GET", "/v1/gateway/databases", &list).message(), unavailable);
}

TEST_F(GatewayClientTest, FailsWhenTheGatewayNeverAnswers) {
  gateway_.on("GET", "/v1/gateway/databases", {.hang = true});
  service_list list;
  EXPECT_EQ(call("GET", "/v1/gateway/databases", &list, 300ms).message(), unavailable);
  // The request arrived exactly once: the failure comes from the 300 ms limit, and no retry
  // followed.
  EXPECT_EQ(gateway_.requests().size(), 1u);
}

// The answer does come, late: a client that let the call outlive its limit or
// its context would succeed.
TEST_F(GatewayClientTest, GivesUpAtTheCallLimitOrTheContextWhicheverIsFirst) {
  struct row {
    std::string name;
    std::chrono::milliseconds call_limit;
    std::optional<std::chrono::milliseconds> context_timeout;
    std::optional<std::chrono::milliseconds> cancel_after;
  };
  // The answer is delayed 4 s. Each row sets one earlier bound at 300 ms: the client's call limit,
  // a context deadline, or a cancel from another thread on a background context.
  const row rows[] = {
      {"call limit", 300ms, std::nullopt, std::nullopt},
      {"context deadline", 60s, 300ms, std::nullopt},
      {"context cancelled", 60s, std::nullopt, 300ms},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    gateway_.on("GET", "/v1/gateway/databases", {.status = 200, .body = "[]", .delay = 4s});
    gateway_client client({.address = gateway_.address(), .call_limit = r.call_limit});
    auto ctx = r.context_timeout ? run_context::with_timeout(*r.context_timeout)
                                 : run_context::background();
    std::thread canceller;
    if (r.cancel_after)
      canceller = std::thread([&ctx, after = *r.cancel_after] {
        std::this_thread::sleep_for(after);
        ctx.cancel();
      });
    service_list list;
    status s = client.api(ctx, "GET", "/v1/gateway/databases", &list);
    // The thread is joined before the check, so it never outlives ctx.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(s.message(), unavailable);
  }
}

TEST_F(GatewayClientTest, EndedContextSendsNothing) {
  gateway_client client({.address = gateway_.address()});
  // A zero timeout has already expired by the time api is called. Both contexts must fail without
  // any request reaching the gateway.
  auto expired = run_context::with_timeout(0s);
  auto cancelled = run_context::background();
  cancelled.cancel();
  for (const run_context* ctx : {&expired, &cancelled}) {
    EXPECT_EQ(client.api(*ctx, "POST", "/v1/gateway/secretspool/p/backup", nullptr).message(),
              unavailable);
  }
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(GatewayClientTest, SendsTheTokenTrimmed) {
  struct row {
    std::optional<std::string> token;
    std::string header;
  };
  // Trailing blanks are trimmed, but leading ones stay after the space that follows "Bearer", so "
  // abc" gives "Bearer   abc". An unset, empty or all-blank token gives just "Bearer". Inner tabs,
  // spaces and bytes above 0x7f pass unchanged.
  const row rows[] = {
      {std::nullopt, "Bearer"},    {"", "Bearer"},
      {" \t ", "Bearer"},          {"abc", "Bearer abc"},
      {"abc  \t", "Bearer abc"},   {"  abc", "Bearer   abc"},
      {"a\tb c", "Bearer a\tb c"}, {"t\xc3\xb6ken", "Bearer t\xc3\xb6ken"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("token " + (r.token ? "\"" + printable(*r.token) + "\"" : "unset"));
    // A null value leaves GATEWAY_TOKEN unset for the row, as its trace label says.
    scoped_env env("GATEWAY_TOKEN", r.token ? r.token->c_str() : nullptr);
    gateway_.clear_requests();
    gateway_.on("GET", "/v1/gateway/caches", ok_answer());
    service_list list;
    status s = call("GET", "/v1/gateway/caches", &list);
    EXPECT_TRUE(s.ok()) << s.message();
    const auto received = gateway_.requests();
    ASSERT_EQ(received.size(), 1u);
    // Both sides go through printable, so a mismatch shows tabs and high bytes escaped.
    EXPECT_EQ(printable(received[0].header("Authorization")), printable(r.header));
  }
}

TEST_F(GatewayClientTest, AsksItsTokenSourceAtEveryCall) {
  // The process's GATEWAY_TOKEN (the fixture's) is not what is sent.
  int asked = 0;
  // The source counts its calls, and request i carries token-i. This shows the token is asked for
  // once per call and not kept between calls.
  gateway_client client({.address = gateway_.address(),
                         .token = [&asked] { return "token-" + std::to_string(++asked); }});
  gateway_.on("POST", "/v1/gateway/secretspool/p/backup", ok_answer());
  auto ctx = run_context::with_timeout(60s);
  for (int call = 1; call <= 3; ++call) {
    status s = client.api(ctx, "POST", "/v1/gateway/secretspool/p/backup", nullptr);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  const auto received = gateway_.requests();
  ASSERT_EQ(received.size(), 3u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].header("Authorization"), "Bearer token-" + std::to_string(i + 1));
  }
}

TEST_F(GatewayClientTest, TokenWithControlCharacterSendsNothing) {
  // A line feed, carriage return, 0x01 or 0x7f anywhere in the token makes the call fail before
  // anything is sent, even when it leads the token.
  const std::string tokens[] = {"secret\n", "secret\r\n", "sec\x01ret", "secret\x7f", "\nsecret"};
  gateway_.on("POST", "/v1/gateway/secretspool/p/backup", ok_answer());
  for (const std::string& bad : tokens) {
    SCOPED_TRACE("token \"" + printable(bad) + "\"");
    scoped_env env("GATEWAY_TOKEN", bad.c_str());
    // The exact text also shows that the token does not leak into it.
    EXPECT_EQ(call("POST", "/v1/gateway/secretspool/p/backup", nullptr).message(), unavailable);
  }
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(GatewayClientTest, SendsTheTargetAsFormed) {
  struct row {
    std::string path;
    std::string target;
  };
  // path_segment escapes /, ? and # inside an identifier so it stays one segment, and an empty
  // identifier leaves a double slash. Dot segments and existing percent escapes are sent exactly
  // as given. Only the space and the bytes above 0x7f get percent-encoded by the client.
  const row rows[] = {
      {"/v1/gateway/secretspool/" + path_segment("a/b?c#d") + "/backup",
       "/v1/gateway/secretspool/a%2Fb%3Fc%23d/backup"},
      {"/v1/gateway/secretspool/" + path_segment("") + "/backup",
       "/v1/gateway/secretspool//backup"},
      {"/v1/gateway/databases/" + path_segment("0b9e7c1e-2f4d:x") + "/backup",
       "/v1/gateway/databases/0b9e7c1e-2f4d:x/backup"},
      {"/v1/./gateway/../x", "/v1/./gateway/../x"},
      {"/a%2fb?x=%41", "/a%2fb?x=%41"},
      {"/a b\xc3\xa9", "/a%20b%C3%A9"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("path " + printable(r.path));
    gateway_.clear_requests();
    status s = call("POST", r.path, nullptr);
    // Nothing is registered for these paths, so the gateway answers 404. What the row checks is
    // the target it recorded.
    EXPECT_EQ(s.message(), "internal API status 404");
    const auto received = gateway_.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, r.target);
  }
}

TEST_F(GatewayClientTest, RequestThatCannotBeFormedSendsNothing) {
  struct row {
    std::string method;
    std::string path;
    std::string expected;
  };
  // Line breaks, a NUL (hence the explicit length 14), 0x7f and malformed escapes such as %zz, %4
  // or a lone % reject the target. A method with a space, or an empty one, is rejected too. No
  // request reaches the gateway in any row.
  const row rows[] = {
      {"GET", "/v1/gateway/a\nb", "invalid request target"},
      {"GET", "/v1/gateway/a\rb", "invalid request target"},
      {"GET", std::string("/v1/gateway/a\0b", 14), "invalid request target"},
      {"GET", "/v1/gateway/a\x7f", "invalid request target"},
      {"GET", "/v1/gateway/%zz", "invalid request target"},
      {"GET", "/v1/gateway/%4", "invalid request target"},
      {"GET", "/v1/gateway/%", "invalid request target"},
      {"GE T", "/v1/gateway/databases", "invalid request method"},
      {"", "/v1/gateway/databases", "invalid request method"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(printable(r.method) + " " + printable(r.path));
    service_list list;
    EXPECT_EQ(call(r.method, r.path, &list).message(), r.expected);
  }
  EXPECT_TRUE(gateway_.requests().empty());
}

// The gateway keeps the connection of a complete answer open, then closes it
// after reading the next request: a client that reused the connection would
// send that request again on a new one.
TEST_F(GatewayClientTest, NeverSendsARequestTwice) {
  const std::string notice = "/v1/gateway/secretspool/p1/backup";
  // An empty body is read to its end, so the connection could be reused.
  gateway_.on("GET", "/v1/gateway/secretspool", ok_answer(""));
  gateway_.on("POST", notice, {.close_without_answer = true});
  gateway_client client({.address = gateway_.address()});
  auto ctx = run_context::with_timeout(60s);
  service_list list;
  // The empty body fails to decode yet is read to its end, so the connection could be reused. The
  // POST must go out on a new connection: the gateway's close then yields "unavailable", and
  // exactly two requests arrive, not three.
  EXPECT_EQ(client.api(ctx, "GET", "/v1/gateway/secretspool", &list).message(), decoder_error(""));
  EXPECT_EQ(client.api(ctx, "POST", notice, nullptr).message(), unavailable);
  const auto received = gateway_.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].target, notice);
}

TEST(PathSegmentTest, EncodesEverythingButSegmentCharacters) {
  struct row {
    std::string text;
    std::string encoded;
  };
  // Letters, digits, -._~, the sub-delimiters, : and @ pass through. /, ?, #, %, space, other
  // ASCII symbols, control bytes and every byte above 0x7f get upper-case percent escapes. A
  // segment of only "." or ".." is escaped whole, while "..." and "..a" stay as they are.
  const row rows[] = {
      {"", ""},
      {"0b9e7c1e-2f4d-4c36-9a55-1d1f2a3b4c5d", "0b9e7c1e-2f4d-4c36-9a55-1d1f2a3b4c5d"},
      {"pool:Main-01", "pool:Main-01"},
      {"a._~z", "a._~z"},
      {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {std::string("\0\n\x7f", 3), "%00%0A%7F"},
      // Dot segments would move the request to another path.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"..a", "..a"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(printable(r.text));
    EXPECT_EQ(path_segment(r.text), r.encoded);
  }
}

}  // namespace
