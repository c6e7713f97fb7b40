/*
 * Runs the HTTP client against servers inside the test process and pins down what it sends, which
 * redirects it follows, and how it reports failure. A typical test registers handlers on a
 * FakeServer, sends a Request through send or a ServiceClient, then checks the result and what the
 * handlers recorded. Handlers have to be in place before the request that needs them, and a route
 * that skips record leaves no trace in seen(). Results carry ok() for whether an answer was
 * obtained at all, separate from its status. Address, origin and charset rules are plain
 * functions, checked by tables without a server.
 */
#include "util/http.h"

#include "support/fake_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <thread>

namespace {

using util::http::Request;
using util::http::send;

using testsupport::FakeServer;

// Checks both ends of a call: the response shows what the client made of the answer, the server's
// record what really went over the wire.
TEST(Http, ServiceClientSendsPathBearerAndJson) {
  FakeServer fake;
  fake.server().Post("/api/desktop/sync/delete", [&](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    // A 2xx status other than 200, so success() has to accept the range and not one value.
    res.status = 202;
    res.set_content("{\"ok\":true}", "application/json");
  });
  fake.server().Get("/missing", [&](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  util::http::ServiceClient client(fake.base());
  auto r = client.post_json("/api/desktop/sync/delete", R"({"document_id":"f1","keep_cloud":true})", "tok-1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(r->content_type, "application/json");

  // A status outside 2xx is an answer, not a failure; no token means no header.
  auto missing = client.get("/missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success());
  EXPECT_EQ(missing->body, "nope");

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"document_id":"f1","keep_cloud":true})");
  EXPECT_EQ(seen[1].authorization, "");
}

// Follows two chains: /same to /final within the service, and /away to the other server's
// /elsewhere and on to /back. The second shows that a token once dropped stays dropped, even when
// the chain returns to its own origin.
TEST(Http, TokenNeverFollowsARedirectToAnotherOrigin) {
  // Both servers listen on the same host, so the port alone makes them different origins. Both
  // must exist before the handlers, which hold references to them.
  FakeServer service, other;
  other.server().Get("/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
    other.record(req);
    res.set_redirect(service.base() + "/back");  // and back again: still no token
  });
  service.server().Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
    service.record(req);
    res.set_redirect("/final");
  });
  service.server().Get("/away", [&](const httplib::Request& req, httplib::Response& res) {
    service.record(req);
    res.set_redirect(other.base() + "/elsewhere");
  });
  for (const char* path : {"/final", "/back"}) {
    // The handler outlives this loop, so it may refer to service but must not use path.
    service.server().Get(path, [&](const httplib::Request& req, httplib::Response& res) {
      service.record(req);
      res.set_content("done", "text/plain");
    });
  }

  util::http::ServiceClient client(service.base());
  auto same = client.get("/same", "tok");
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->body, "done");
  // The response reports the address finally reached, made absolute although the redirect gave
  // just "/final".
  EXPECT_EQ(same->url, service.base() + "/final");
  auto away = client.get("/away", "tok");
  ASSERT_TRUE(away.ok()) << away.error();
  EXPECT_EQ(away->body, "done");

  auto s = service.seen();
  // Two requests per chain reach the service; the middle of the second chain is in the other
  // server's record.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].authorization, "Bearer tok");  // /same
  EXPECT_EQ(s[1].authorization, "Bearer tok");  // /final, same origin
  EXPECT_EQ(s[2].authorization, "Bearer tok");  // /away
  EXPECT_EQ(s[3].authorization, "");            // /back, after leaving the origin
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_EQ(other.seen()[0].authorization, "");

  // A token meant for the service is not sent to an address outside it in the first place.
  Request download;
  download.url = other.base() + "/elsewhere";
  download.bearer_token = "tok";
  // The request's address and the token's origin differ from the start, so the token must be
  // withheld before any redirect is involved.
  download.token_origin = service.base();
  // With no redirects allowed, the call ends at the other server's redirect, so it fails with an
  // error although that one request was sent and recorded.
  download.options.max_redirects = 0;
  auto d = send(download);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "too many redirects (more than 0)");
  ASSERT_EQ(other.seen().size(), 2u);
  EXPECT_EQ(other.seen().back().authorization, "");
}

TEST(Http, RedirectsAreLimitedAndPostBecomesGetAfter303) {
  FakeServer fake;
  // /hop/n takes exactly n redirects to reach "end": /hop/3 goes to 2, 1 and 0.
  fake.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) res.set_content("end", "text/plain");
    else res.set_redirect("/hop/" + std::to_string(n - 1));
  });
  fake.server().Post("/submit", [&](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.set_redirect("/result", 303);
  });
  fake.server().Post("/keep", [&](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.set_redirect("/result", 307);
  });
  // The same path answers GET with "got" and POST with "posted", so the body alone tells which
  // method arrived after the redirect.
  fake.server().Get("/result", [&](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.set_content("got", "text/plain");
  });
  fake.server().Post("/result", [&](const httplib::Request& req, httplib::Response& res) {
    fake.record(req);
    res.set_content("posted", "text/plain");
  });
  fake.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });

  struct Case {
    int hops, limit;
    bool ok;
  };
  // The limit counts redirects, not requests, and is inclusive: 3 hops pass under a limit of 3,
  // the fourth fails, and a limit of 0 still allows a direct answer.
  for (const Case& c : {Case{3, 3, true}, Case{4, 3, false}, Case{0, 0, true}, Case{1, 0, false}, Case{10, 10, true}}) {
    Request r;
    r.url = fake.base() + "/hop/" + std::to_string(c.hops);
    r.options.max_redirects = c.limit;
    auto res = send(r);
    EXPECT_EQ(res.ok(), c.ok) << c.hops << "/" << c.limit;
    if (res.ok()) EXPECT_EQ(res->body, "end");
    else EXPECT_EQ(res.error(), "too many redirects (more than " + std::to_string(c.limit) + ")");
  }

  util::http::ServiceClient client(fake.base());
  ASSERT_EQ(client.post_json("/submit", "{\"a\":1}")->body, "got");
  ASSERT_EQ(client.post_json("/keep", "{\"a\":2}")->body, "posted");
  auto seen = fake.seen();
  // The hop handlers do not record, so the four entries are /submit, its /result, /keep, its
  // /result. Indexes 1 and 3 are the redirected requests: 303 turned POST into a GET without a
  // body, 307 kept both method and body.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "{\"a\":2}");

  // A redirect must not widen the set of allowed schemes, or a server could point the client at a
  // local file.
  auto to_file = client.get("/to-file");
  ASSERT_FALSE(to_file.ok());
  EXPECT_EQ(to_file.error(), "redirect to an unsupported address: file:///etc/passwd");
}

// Each way a transfer can fail has its own error kind, so a caller can tell a timeout, an
// oversized answer, its own stop and an unreachable server apart without reading the text.
TEST(Http, TransportFailuresAndLimits) {
  FakeServer fake;
  fake.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Far longer than the 200 ms the client allows below, so the timeout is hit even on a busy
    // machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  fake.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });

  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    Request r;
    r.url = url;
    auto res = send(r);
    ASSERT_FALSE(res.ok()) << url;
    // rfind from position 0 can match just at the start, so this tests a prefix; the scheme's name
    // follows it.
    EXPECT_EQ(res.error().rfind("unsupported URL scheme: ", 0), 0u) << res.error();
  }
  Request bad;
  bad.url = "not a url";
  EXPECT_FALSE(send(bad).ok());
  Request plain;
  plain.url = fake.base() + "/big";
  // With https_only set, plain http is reported just like a scheme that is not supported at all.
  plain.options.https_only = true;
  auto refused_plain = send(plain);
  ASSERT_FALSE(refused_plain.ok());
  EXPECT_EQ(refused_plain.error(), "unsupported URL scheme: http");

  Request slow;
  slow.url = fake.base() + "/slow";
  slow.options.timeout = std::chrono::milliseconds(200);
  auto timed_out = send(slow);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
  EXPECT_EQ(timed_out.error_kind(), util::ErrorKind::timed_out);

  Request big;
  big.url = fake.base() + "/big";
  // The body has 100,000 bytes, so the cap of 1,000 must turn the answer into an error and not a
  // shortened body.
  big.options.max_body_bytes = 1000;
  auto too_big = send(big);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), "response too large");
  EXPECT_EQ(too_big.error_kind(), util::ErrorKind::too_large);

  // Streaming: every byte reaches the sink, none the response body.
  size_t streamed = 0;
  // The request is reused, so the cap has to be raised again; left at 1,000 it would end the
  // streamed transfer as well.
  big.options.max_body_bytes = util::http::kDefaultMaxBodyBytes;
  big.sink = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  auto ok = send(big);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(streamed, 100000u);
  EXPECT_EQ(ok->body, "");
  // The sink's return value steers the transfer: true asks for more, false stops it, and the call
  // then fails as cancelled and not as a network error.
  big.sink = [](std::string_view) { return false; };
  auto stopped = send(big);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error_kind(), util::ErrorKind::cancelled);

  // Nothing listens on a port that was just closed.
  std::string closed;
  {
    FakeServer gone;
    // The address is kept in a string declared outside the block, since the server is gone when
    // the block ends.
    closed = gone.base();
  }
  Request refused;
  refused.url = closed + "/x";
  auto r = send(refused);
  ASSERT_FALSE(r.ok());
  // The message must name the host, so that a failed connection can be traced to its target.
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
  EXPECT_EQ(r.error_kind(), util::ErrorKind::network);
}

// With a total timeout of zero meaning no limit, a dead call is ended by the 30-second connect
// limit or the 60-second stall limit.
TEST(Http, ServiceCallsHaveBoundedWaits) {
  const util::http::Options o = util::http::service_options();
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.stall_timeout, std::chrono::seconds(60));
  EXPECT_EQ(o.timeout.count(), 0);  // a slow but moving answer is never cut off
}

// Every answer has a cap, held in memory or streamed: the default one unless the caller asks for more.
TEST(Http, EveryAnswerHasADefaultCap) {
  FakeServer fake;
  // One byte over is the smallest body the default cap must refuse.
  const size_t over = util::http::kDefaultMaxBodyBytes + 1;
  fake.server().Get("/over", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(over, 'x'), "application/octet-stream");
  });
  Request held;
  held.url = fake.base() + "/over";
  auto refused = send(held);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_kind(), util::ErrorKind::too_large);

  // Copied while held still has the default cap; the cap raised further down applies to held
  // alone.
  Request streamed = held;
  size_t received = 0;
  streamed.sink = [&](std::string_view bytes) {
    received += bytes.size();
    return true;
  };
  auto cut = send(streamed);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error_kind(), util::ErrorKind::too_large);
  // The sink may have been given part of the body before the failure, but never more than the cap.
  // A caller that streams to a file must therefore expect a partial one.
  EXPECT_LE(received, util::http::kDefaultMaxBodyBytes);

  // The cap now equals the body's size, which must pass: the limit is inclusive.
  held.options.max_body_bytes = over;
  auto asked = send(held);
  ASSERT_TRUE(asked.ok()) << asked.error();
  EXPECT_EQ(asked->body.size(), over);
}

// Downloads and uploads at an address handed out for one transfer never step down from https on a redirect.
TEST(Http, TransfersFromHttpsStayOnHttps) {
  // The address's own scheme decides. A plain http address has to leave https_only off, or its
  // first request would already be refused.
  EXPECT_TRUE(util::http::transfer_options("https://storage.example/f?sig=1").https_only);
  EXPECT_FALSE(util::http::transfer_options("http://127.0.0.1:8/f").https_only);
  EXPECT_EQ(util::http::transfer_options("https://storage.example/f").stall_timeout,
            util::http::service_options().stall_timeout);
}

TEST(Http, OriginsAndLoopback) {
  // An origin is the scheme, the lowercase host and the port, the last left out when it is the
  // scheme's default. Port 80 therefore vanishes under http but stays under https. IPv6 hosts keep
  // their brackets, and text without a scheme gives an empty origin.
  const std::pair<const char*, const char*> origins[] = {
      {"https://Example.COM/a/b?c", "https://example.com"},
      {"https://example.com:443/x", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"https://example.com:80/", "https://example.com:80"},
      {"http://[::1]:3000/x", "http://[::1]:3000"},
      {"no scheme here", ""},
  };
  for (const auto& [url, origin] : origins) EXPECT_EQ(util::http::origin_of(url), origin) << url;

  const std::pair<const char*, bool> loopback[] = {
      {"http://localhost:3000", true},   {"http://127.0.0.1", true},        {"http://127.1.2.3:9/x", true},
      {"http://[::1]:8080/", true},      {"https://localhost", false},      {"http://128.0.0.1", false},
      {"http://127.0.0.1.evil.com", false}, {"http://localhost.evil.com", false}, {"http://10.0.0.1", false},
      {"http://127.0.0.256", false},     {"ftp://127.0.0.1", false},
  };
  for (const auto& [url, expected] : loopback) EXPECT_EQ(util::http::is_loopback_http(url), expected) << url;
}

// Both servers have a /file with different text, so the body shows which one answered.
TEST(Http, StayOnOriginRefusesRedirectsThatLeaveIt) {
  FakeServer service, other;
  other.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    other.record(req);
    res.set_content("other", "text/plain");
  });
  service.server().Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
  service.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("mine", "text/plain");
  });
  service.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.base() + "/file");
  });

  Request r;
  r.options.stay_on_origin = true;
  r.url = service.base() + "/same";
  auto same = send(r);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->body, "mine");

  r.url = service.base() + "/away";
  auto away = send(r);
  ASSERT_FALSE(away.ok());
  // The error names the origin that was refused, without the path.
  EXPECT_EQ(away.error(), "redirect to another origin refused: " + other.base());
  EXPECT_EQ(away.error_kind(), util::ErrorKind::refused);
  // The refusal comes before anything is sent, so the other server has no request to record.
  EXPECT_TRUE(other.seen().empty());
}

// Callers may size a buffer or a progress display from on_response, so it has to come before the
// body, once, and for the final answer and not for a redirect on the way.
TEST(Http, OnResponseTellsTheFinalStatusAndLengthOnce) {
  FakeServer fake;
  fake.server().Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/body"); });
  fake.server().Get("/body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "application/octet-stream");
  });
  fake.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  struct Case {
    const char* path;
    long status;
    std::optional<uint64_t> length;
  };
  // /hop answers with a redirect first, yet 200 and 5000 are expected, the values of /body. /empty
  // shows that an error status without a body is reported too, with length 0.
  for (const Case& c : {Case{"/hop", 200, 5000}, Case{"/empty", 404, 0}}) {
    std::vector<std::pair<long, std::optional<uint64_t>>> calls;
    size_t streamed = 0;
    Request r;
    r.url = fake.base() + c.path;
    r.on_response = [&](long status, std::optional<uint64_t> length) { calls.emplace_back(status, length); };
    r.sink = [&](std::string_view bytes) {
      // Checked inside the sink, because after the call the order of headers and body could no
      // longer be seen.
      EXPECT_EQ(calls.size(), 1u) << "body before its headers";
      streamed += bytes.size();
      return true;
    };
    auto res = send(r);
    ASSERT_TRUE(res.ok()) << res.error();
    ASSERT_EQ(calls.size(), 1u) << c.path;
    EXPECT_EQ(calls[0].first, c.status) << c.path;
    EXPECT_EQ(calls[0].second, c.length) << c.path;
    // For /empty this also shows that the sink received no bytes.
    EXPECT_EQ(streamed, c.length.value_or(0)) << c.path;
  }
}

TEST(Http, ReasonPhrases) {
  EXPECT_EQ(util::http::reason_phrase(404), "Not Found");
  EXPECT_EQ(util::http::reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(util::http::reason_phrase(200), "OK");
  // A code without a known phrase gives an empty string, not an error.
  EXPECT_EQ(util::http::reason_phrase(299), "");
}

}  // namespace

namespace {

// Builds a socket address from text and asks whether it is non-public. IPv4 is tried first;
// inet_pton returns 1 only for text valid in the given family, so anything else is parsed as IPv6,
// and text that is neither fails the test by name.
bool non_public(const char* text) {
  // sockaddr_storage is large and aligned enough for both families. The family must be filled in
  // before the check, which gets a plain sockaddr and has nothing else to tell the two layouts
  // apart.
  sockaddr_storage storage{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
    storage.ss_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1) << text;
    storage.ss_family = AF_INET6;
  }
  return util::http::is_non_public_address(reinterpret_cast<const sockaddr&>(storage));
}

}  // namespace

TEST(Http, NonPublicAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.0.0.2", true},       {"0.0.0.0", true},          {"10.1.2.3", true},
      {"172.16.0.1", true},       {"172.31.255.255", true},  {"172.32.0.1", false},      {"192.168.1.1", true},
      {"169.254.169.254", true},  {"100.64.0.1", true},      {"224.0.0.1", true},        {"255.255.255.255", true},
      {"8.8.8.8", false},         {"93.184.216.34", false},  {"::1", true},              {"::", true},
      {"fe80::1", true},          {"fd00::1", true},         {"ff02::1", true},          {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},  {"::ffff:8.8.8.8", false}, {"64:ff9b::a9fe:a9fe", true}, {"2001:db8::1", true},
      {"2606:4700::1111", false},
      // IPv4 wrapped in IPv6 is judged by the IPv4 address; the other ranges never lead to the public internet.
      {"::ffff:0:127.0.0.1", true}, {"::ffff:0:10.0.0.1", true}, {"64:ff9b::808:808", false}, {"64:ff9b:1::808:808", true},
      {"64:ff9b:1:ffff::1", true}, {"2002:7f00:1::1", true},
      {"2002:c0a8:101::1", true}, {"2002:a9fe:a9fe::", true}, {"2002:808:808::1", false},
      {"2001::1", true}, {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true}, {"2001:4860::8888", false},
      {"100::1", true}, {"100::ffff:ffff:ffff:ffff", true},
      // Reserved for relays, benchmarks, identifiers, documentation and segment routing.
      {"192.88.99.1", true}, {"192.88.98.1", false}, {"2001:2::1", true}, {"2001:2:1::1", false},
      {"2001:10::1", true}, {"2001:1f:ffff::1", true}, {"2001:20::1", true}, {"2001:2f:ffff::1", true},
      {"2001:30::1", false}, {"3fff::1", true}, {"3fff:fff::1", true}, {"3fff:1000::1", false},
      {"5f00::1", true}, {"5f01::1", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(non_public(address), expected) << address;
}

// Whatever the charset, the result is UTF-8. A missing or unknown charset falls back to reading
// the body as UTF-8, and bytes that cannot be decoded are replaced, not dropped, so a bad byte
// never fails the call.
TEST(Http, BodiesAreDecodedByTheirCharset) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  // In the rows, "a\xFF" and "b" are separate literals because a hex escape takes every hex digit
  // that follows, and b is one. The byte E9 is U+00E9 in ISO-8859-1 and becomes C3 A9. In the
  // Shift_JIS row 82 A0 is one character, while the lone 82 at the end lacks its second byte and
  // becomes the replacement.
  struct Case {
    std::string body, content_type, expected;
  } cases[] = {
      {"caf\xC3\xA9", "text/html", "caf\xC3\xA9"},
      {"caf\xE9", "text/html; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/html;charset=\"windows-1252\"", "caf\xC3\xA9"},
      {"\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
      {"a\xFF" "b", "text/html; charset=utf-8", "a" + replacement + "b"},
      {"a\xFF" "b", "text/html", "a" + replacement + "b"},
      {"a\xFF" "b", "text/html; charset=no-such-charset", "a" + replacement + "b"},
      {"\x82\xA0x\x82", "text/html; charset=shift_jis", "\xE3\x81\x82x" + replacement},
  };
  for (const auto& c : cases) EXPECT_EQ(util::http::decode_body(c.body, c.content_type), c.expected) << c.content_type;
}

// The check sees the address about to be connected to, not the URL's text, so a host name or a
// redirect cannot bypass it.
TEST(Http, AddressCheckRefusesEveryConnectionItDislikesRedirectsIncluded) {
  testsupport::FakeServer first, second;
  // The port is what follows the last colon; the colon after "http" comes earlier.
  const std::string second_port = second.base().substr(second.base().rfind(':') + 1);
  first.server().Get("/hop", [&](const httplib::Request& req, httplib::Response& res) {
    first.record(req);
    // A name and not a number, so it must be resolved before the check can judge it.
    res.set_redirect("http://localhost:" + second_port + "/target");
  });
  second.server().Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    second.record(req);
    res.set_content("reached", "text/plain");
  });
  std::vector<std::string> asked;
  util::http::Request r;
  r.url = first.base() + "/hop";
  r.options.address_check = [&](const sockaddr& a) -> util::Status {
    asked.push_back(util::http::address_text(a));
    if (util::http::address_text(a) == first.base().substr(7)) return {};
    return util::err("refused here", util::ErrorKind::refused);
  };
  auto response = util::http::send(r);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "refused here");
  EXPECT_EQ(response.error_kind(), util::ErrorKind::refused);  // the check's own error, kind and all
  EXPECT_EQ(first.seen().size(), 1u);
  // Refused at the connection, so no request reached the second server.
  EXPECT_TRUE(second.seen().empty());
  // At least two and not exactly two, since localhost may resolve to both an IPv4 and an IPv6
  // address, each of which can be asked about.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], first.base().substr(7));
}
