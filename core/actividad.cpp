// The activity log of the agent.
#include "core/actividad.h"

#include <deque>
#include <mutex>

#include "core/ganchos.h"
#include "core/util.h"

namespace {
std::mutex logMu;
std::deque<LogEntry> logLines;
}  // namespace

JRec logEntryJson(const LogEntry& e) {
  JRec j;
  j["t"] = e.t;
  j["origen"] = e.origen;
  j["accion"] = e.accion;
  j["ok"] = e.ok;
  j["res"] = e.res;
  return j;
}

void addLog(const std::string& origen, const std::string& accion, bool okf, const std::string& res) {
  {
    std::lock_guard l(logMu);
    logLines.push_back({nowStamp(), origen, accion, okf, res});
    while (logLines.size() > 300) logLines.pop_front();
  }
  // Outside the log lock: the log lock is the innermost of all.
  if (ganchos.actividad) ganchos.actividad(origen, accion, okf, res);
}

std::vector<LogEntry> logSnapshot() {
  std::lock_guard l(logMu);
  return {logLines.begin(), logLines.end()};
}

