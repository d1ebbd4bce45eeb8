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

// A fake model server as the assistant's brain meets it: the Ollama model list (/api/tags), the
// OpenAI-compatible model list and chat route under /v1. Chat answers come from a script (the
// tool loop's requests and plain chat requests share it); the lists have one canned reply each.
// Every request is recorded, and what a request of its kind should not carry is noted.
struct PeticionModelo {
  std::string method, path, auth;  // auth: "(ninguna)" when absent
  Json body;                       // null for GETs
};

class FakeModelos {
 public:
  FakeModelos() : http_([this](const FakeRequest& r) { return handle(r); }) {}

  std::string root() const { return http_.url(""); }
  std::string base() const { return http_.url("/v1"); }

  void setTags(FakeResponse r) {
    std::lock_guard l(mu_);
    tags_ = std::move(r);
  }
  // {"models": [{"name", "size"}]} from (name, size) pairs.
  void setTagsList(const std::vector<std::pair<std::string, int64_t>>& models) {
    Json m = Json::array();
    for (const auto& [n, s] : models) m.push_back({{"name", n}, {"size", s}});
    setTags(FakeResponse{200, encodeJSON(Json{{"models", m}})});
  }
  void setModels(FakeResponse r) {
    std::lock_guard l(mu_);
    models_ = std::move(r);
  }
  void setModelsList(const std::vector<std::string>& ids) {
    Json d = Json::array();
    for (const auto& id : ids) d.push_back({{"id", id}, {"object", "model"}});
    setModels(FakeResponse{200, encodeJSON(Json{{"object", "list"}, {"data", d}})});
  }
  void push(FakeResponse r) {
    std::lock_guard l(mu_);
    chat_.push_back(std::move(r));
  }
  static FakeResponse answer(const std::string& content, int stallMs = 0) {
    FakeResponse r{200, encodeJSON(Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}})};
    r.stallMs = stallMs;
    return r;
  }
  void pushAnswer(const std::string& content) { push(answer(content)); }
  void pushCalls(const std::vector<Json>& calls) {
    Json tc = Json::array();
    for (const auto& c : calls)
      tc.push_back({{"id", c["id"]}, {"type", "function"},
                    {"function", {{"name", c["name"]}, {"arguments", c["arguments"]}}}});
    push(FakeResponse{200, encodeJSON(Json{{"choices", {{{"message", {{"role", "assistant"}, {"tool_calls", tc}}}}}}})});
  }

  std::vector<PeticionModelo> requests() {
    std::lock_guard l(mu_);
    return reqs_;
  }
  // The chat requests only, in order.
  std::vector<PeticionModelo> chats() {
    std::lock_guard l(mu_);
    std::vector<PeticionModelo> out;
    for (const auto& r : reqs_)
      if (r.path == "/v1/chat/completions") out.push_back(r);
    return out;
  }
  int count(const std::string& path) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& r : reqs_) n += r.path == path;
    return n;
  }
  std::vector<std::string> problems() {
    std::lock_guard l(mu_);
    return problems_;
  }
  void clear() {
    std::lock_guard l(mu_);
    reqs_.clear();
  }

 private:
  FakeResponse handle(const FakeRequest& r) {
    std::lock_guard l(mu_);
    auto bad = [&](bool good, const std::string& what) {
      if (!good) problems_.push_back(r.target + ": " + what);
    };
    PeticionModelo p{r.method, r.target, r.hasHeader("authorization") ? r.header("authorization") : "(ninguna)", nullptr};
    if (p.auth != "(ninguna)") bad(startsWith(p.auth, "Bearer ") && p.auth.size() > 7, "Authorization " + p.auth);
    if (r.target == "/api/tags" || r.target == "/v1/models") {
      bad(r.method == "GET", "método " + r.method);
      bad(r.body.empty(), "una lista no lleva cuerpo");
      reqs_.push_back(p);
      return r.target == "/api/tags" ? tags_ : models_;
    }
    if (r.target != "/v1/chat/completions") {
      problems_.push_back("dirección " + r.target);
      reqs_.push_back(p);
      return FakeResponse{404, "404 page not found", "text/plain"};
    }
    bad(r.method == "POST", "método " + r.method);
    bad(r.header("content-type") == "application/json", "Content-Type " + r.header("content-type"));
    auto b = parseJSON(r.body);
    bad(b && b->is_object(), "cuerpo no es un objeto JSON");
    Json body = b && b->is_object() ? *b : Json::object();
    bad(body.contains("model") && body["model"].is_string() && !body["model"].get<std::string>().empty(), "falta model");
    bad(body.contains("messages") && body["messages"].is_array() && !body["messages"].empty(), "faltan messages");
    for (const auto& m : body.value("messages", Json::array()))
      bad(m.is_object() && m.contains("role") && m["role"].is_string(), "mensaje sin role");
    if (body.contains("tools")) {
      bad(body.value("tool_choice", "") == "auto", "tool_choice");
      bad(body.value("max_tokens", 0) == 900, "max_tokens del agente");
      bad(body.contains("temperature") && body["temperature"] == 0.4, "temperature del agente");
    } else {
      int mt = body.value("max_tokens", 0);
      bad(mt == 350 || mt == 200 || mt == 300 || mt == 250, "max_tokens " + std::to_string(mt));
      bad(body.contains("temperature") && body["temperature"] == 0.5, "temperature");
      bad(body.contains("stream") && body["stream"] == false, "stream");
      if (body.contains("response_format")) bad(body["response_format"] == Json{{"type", "json_object"}}, "response_format");
    }
    p.body = body;
    reqs_.push_back(p);
    if (chat_.empty()) return FakeResponse{500, "{\"error\":\"sin guion\"}"};
    FakeResponse res = std::move(chat_.front());
    chat_.pop_front();
    return res;
  }

  std::mutex mu_;
  FakeResponse tags_{404, "404 page not found", "text/plain"};
  FakeResponse models_{404, "404 page not found", "text/plain"};
  std::deque<FakeResponse> chat_;
  std::vector<PeticionModelo> reqs_;
  std::vector<std::string> problems_;
  FakeHttp http_;
};
