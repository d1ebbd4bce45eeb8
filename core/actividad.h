// The activity log: the last 300 lines of what the agent did, shown by the panel and handed to the
// activity-record hook.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

struct LogEntry {
  std::string t, origen, accion;
  bool ok = false;
  std::string res;
};
JRec logEntryJson(const LogEntry& e);
void addLog(const std::string& origen, const std::string& accion, bool ok, const std::string& res);
std::vector<LogEntry> logSnapshot();  // oldest first
