// The one HTTP client: both verbs, no redirects, the body cap, and the kinds of its failures.
#include "core/http_cliente.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/fakes/fake_http.h"

TEST(HttpCliente, GetAndPostReachThePeerAsSent) {
  std::mutex mu;
  std::vector<FakeRequest> seen;
  FakeHttp srv([&](const FakeRequest& q) {
    std::lock_guard l(mu);
    seen.push_back(q);
    return FakeResponse{201, "{\"ok\":true}"};
  });
  HttpClient c(std::chrono::seconds(5), 1 << 20);
  auto g = httpGet(c, srv.url("/ping"), {"X-Api-Key: k1"});
  ASSERT_TRUE(g) << g.error().msg;
  EXPECT_EQ(g->status, 201);
  EXPECT_EQ(g->body, "{\"ok\":true}");
  auto p = httpPost(c, srv.url("/api/_stop"), {"X-Api-Key: k2"}, "");
  ASSERT_TRUE(p) << p.error().msg;
  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/ping");
  EXPECT_EQ(seen[0].header("x-api-key"), "k1");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("x-api-key"), "k2");
}

TEST(HttpCliente, ARedirectIsAnsweredNotFollowedAndTheBodyStopsAtTheCap) {
  std::atomic<int> hits{0};
  FakeHttp srv([&](const FakeRequest& q) {
    hits++;
    if (q.target == "/moved") {
      FakeResponse r{302, ""};
      r.headers.push_back({"Location", "/elsewhere"});
      return r;
    }
    return FakeResponse{200, std::string(5000, 'x')};
  });
  HttpClient c(std::chrono::seconds(5), 1000);
  auto moved = httpGet(c, srv.url("/moved"));
  ASSERT_TRUE(moved) << moved.error().msg;
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(hits.load(), 1);
  auto big = httpGet(c, srv.url("/big"));
  ASSERT_TRUE(big) << big.error().msg;
  EXPECT_EQ(big->body, std::string(1000, 'x'));
}

TEST(HttpCliente, FailuresCarryTheirKind) {
  FakeHttp slow([](const FakeRequest&) {
    FakeResponse r{200, "{}"};
    r.stallMs = 10000;
    return r;
  });
  // A stop request: cancelado.
  std::stop_source stop;
  HttpClient c(std::chrono::seconds(20), 1 << 20);
  auto f = std::async(std::launch::async, [&] { return httpGet(c, slow.url("/"), {}, stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.request_stop();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelado);
  // The whole exchange's limit: tiempo, with the verb and host in the message.
  HttpClient quick(std::chrono::seconds(1), 1 << 20);
  auto t = httpGet(quick, slow.url("/"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ErrorKind::tiempo);
  EXPECT_TRUE(startsWith(t.error().msg, "Get 127.0.0.1: ")) << t.error().msg;
}
