// PowerShell script files: the script folder "ps", the runner and the sweep of old files.
#pragma once

#include <string>

#include "core/util.h"
#include "core/win32.h"

std::string vtPSDir();
// The file's bytes: UTF-8 byte-order mark, the two prefix lines (CR LF), then the script.
std::string vtPSContenido(const std::string& script);
Result<std::string> vtPSArchivo(const std::string& script);
// Runs a script hidden; output trimmed (not on time-out), exit code, error. The interpreter is
// `pwsh` found on PATH (tests put a fake there); without one it fails with a Spanish error.
RunOut runPS(const std::string& script, int timeoutMs);
Result<int> vtPSDetached(const std::string& script);
// The ps start-up step: removes vanto-*.ps1 older than 3 hours, 20 s after start, once.
void psInicio();
// The sweep itself: vanto-*.ps1 of the script folder modified more than 3 hours ago go.
void psBarrer();
// Single-quoted PowerShell literal: ' and U+2018..U+201B doubled.
std::string psQuote(const std::string& s);
