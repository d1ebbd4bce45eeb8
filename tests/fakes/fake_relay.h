// A fake relay server: answers agent_poll from a queue of canned replies, records every poll and
// every agent_result, can refuse result posts, and notes whatever the agent sent wrong.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/fakes/fake_http.h"

class FakeRelay {
 public:
  explicit FakeRelay(std::string key = "clave-del-agente") : key_(std::move(key)), http_([this](const FakeRequest& r) { return handle(r); }) {}

  // The relay address as the owner would write it in the panel (it already holds a query).
  std::string base() const { return http_.url("/agente.php?v=2"); }
  const std::string& key() const { return key_; }

  // Canned replies to the next polls; once empty every poll gets {"ok":true}.
  void pushPoll(FakeResponse r) {
    std::lock_guard l(mu_);
    polls_.push_back(std::move(r));
  }
  void pushPollJson(const Json& j, int status = 200) { pushPoll(FakeResponse{status, encodeJSON(j)}); }
  // The next n result posts are refused (ok false).
  void failResults(int n) {
    std::lock_guard l(mu_);
    failResults_ = n;
  }
  // Called for every poll as it arrives (in the server's thread), before the reply is chosen.
  void onPoll(std::function<void(const Json& body)> f) {
    std::lock_guard l(mu_);
    onPoll_ = std::move(f);
  }

  std::vector<Json> polls() {
    std::lock_guard l(mu_);
    return pollBodies_;
  }
  // Every result post received, refused ones included.
  std::vector<Json> resultAttempts() {
    std::lock_guard l(mu_);
    return resultBodies_;
  }
  // Result posts that were accepted.
  std::vector<Json> results() {
    std::lock_guard l(mu_);
    return accepted_;
  }
  std::vector<std::string> problems() {
    std::lock_guard l(mu_);
    return problems_;
  }
  // Waits (at most 30 s, so that a broken agent fails the test instead of hanging it) until pred
  // holds; pred runs under the fake's lock and sees the polls and the accepted results.
  bool waitFor(const std::function<bool(const std::vector<Json>& polls, const std::vector<Json>& attempts)>& pred) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return pred(pollBodies_, resultBodies_); });
  }
  bool waitPolls(size_t n) {
    return waitFor([n](const std::vector<Json>& p, const std::vector<Json>&) { return p.size() >= n; });
  }

 private:
  void check(bool good, const std::string& what) {
    if (!good) problems_.push_back(what);
  }

  FakeResponse handle(const FakeRequest& r) {
    std::unique_lock l(mu_);
    check(r.method == "POST", "método " + r.method);
    check(r.header("content-type") == "application/json", "Content-Type " + r.header("content-type"));
    check(r.header("user-agent") == "VantoControlWindows/2.9.3", "User-Agent " + r.header("user-agent"));
    check(r.hasHeader("x-agent-key") && r.header("x-agent-key") == key_, "X-Agent-Key " + r.header("x-agent-key"));
    auto body = parseJSON(r.body);
    check(body && body->is_object(), "cuerpo no es un objeto JSON: " + r.body.substr(0, 80));
    Json b = body && body->is_object() ? *body : Json::object();
    check(b.contains("device_id") && b["device_id"].is_string(), "falta device_id");

    FakeResponse res{200, R"({"ok":true})"};
    if (r.target == "/agente.php?v=2&action=agent_poll") {
      check(b.contains("name") && b["name"].is_string(), "falta name");
      check(b.contains("info") && b["info"].is_object(), "falta info");
      if (b.contains("tools")) check(b["tools"].is_array(), "tools no es una lista");
      pollBodies_.push_back(b);
      auto hook = onPoll_;
      if (!polls_.empty()) {
        res = std::move(polls_.front());
        polls_.pop_front();
      }
      l.unlock();
      if (hook) hook(b);
      l.lock();
    } else if (r.target == "/agente.php?v=2&action=agent_result") {
      check(b.contains("id"), "falta id");
      check(b.contains("result") && b["result"].is_object() && b["result"].contains("content"), "falta result");
      resultBodies_.push_back(b);
      if (failResults_ > 0) {
        --failResults_;
        res = FakeResponse{503, R"({"ok":false,"error":"ocupado"})"};
      } else {
        accepted_.push_back(b);
      }
    } else {
      problems_.push_back("dirección " + r.target);
      res = FakeResponse{404, "no"};
    }
    cv_.notify_all();
    return res;
  }

  std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FakeResponse> polls_;
  int failResults_ = 0;
  std::function<void(const Json&)> onPoll_;
  std::vector<Json> pollBodies_, resultBodies_, accepted_;
  std::vector<std::string> problems_;
  FakeHttp http_;  // last: it stops (and joins its threads) before the members above go away
};
