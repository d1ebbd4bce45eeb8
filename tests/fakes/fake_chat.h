// A fake chat-completions service: answers from a script of replies and records every request
// (body, Authorization header, path); notes what a request lacked.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/fakes/fake_http.h"

class FakeChat {
 public:
  FakeChat() : http_([this](const FakeRequest& r) { return handle(r); }) {}

  std::string base() const { return http_.url("/v1"); }

  void push(FakeResponse r) {
    std::lock_guard l(mu_);
    replies_.push_back(std::move(r));
  }
  // A final answer in words.
  void pushAnswer(const std::string& content) {
    push(FakeResponse{200, encodeJSON(Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}},
                                           {"usage", {{"total_tokens", 42}}}})});
  }
  // A message that asks for tool calls: each {id, name, arguments (object or text)}.
  void pushCalls(const std::vector<Json>& calls) {
    Json tc = Json::array();
    for (const auto& c : calls)
      tc.push_back({{"id", c["id"]}, {"type", "function"},
                    {"function", {{"name", c["name"]}, {"arguments", c["arguments"]}}}});
    push(FakeResponse{200, encodeJSON(Json{{"choices", {{{"message", {{"role", "model"}, {"content", nullptr}, {"tool_calls", tc}}}}}}})});
  }
  // Once the script is spent every request gets this.
  void setDefault(FakeResponse r) {
    std::lock_guard l(mu_);
    default_ = std::move(r);
  }

  std::vector<Json> bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }
  std::vector<std::string> auths() {
    std::lock_guard l(mu_);
    return auths_;
  }
  std::vector<std::string> problems() {
    std::lock_guard l(mu_);
    return problems_;
  }

 private:
  FakeResponse handle(const FakeRequest& r) {
    std::lock_guard l(mu_);
    auto bad = [&](bool good, const std::string& what) {
      if (!good) problems_.push_back(what);
    };
    bad(r.method == "POST", "método " + r.method);
    bad(r.target == "/v1/chat/completions", "dirección " + r.target);
    bad(r.header("content-type") == "application/json", "Content-Type " + r.header("content-type"));
    auto b = parseJSON(r.body);
    bad(b && b->is_object(), "cuerpo no es un objeto JSON");
    Json body = b && b->is_object() ? *b : Json::object();
    bad(body.contains("messages") && body["messages"].is_array(), "faltan messages");
    bad(body.contains("tools") && body["tools"].is_array(), "faltan tools");
    bad(body.value("tool_choice", "") == "auto", "tool_choice");
    bad(body.value("max_tokens", 0) == 900, "max_tokens");
    bad(body.contains("temperature") && body["temperature"] == 0.4, "temperature");
    bodies_.push_back(body);
    auths_.push_back(r.hasHeader("authorization") ? r.header("authorization") : "(ninguna)");
    if (replies_.empty()) return default_;
    FakeResponse res = std::move(replies_.front());
    replies_.pop_front();
    return res;
  }

  std::mutex mu_;
  std::deque<FakeResponse> replies_;
  FakeResponse default_{500, "sin guion"};
  std::vector<Json> bodies_;
  std::vector<std::string> auths_, problems_;
  FakeHttp http_;
};
