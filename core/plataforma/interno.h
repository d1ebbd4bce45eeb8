// What the pieces of the Linux platform layer share among themselves; callers use core/win32.h.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/win32.h"


// Keeps a top-level window above the others (EWMH state "above") and makes it the active one.
void ventanaEncima(uint64_t handle);

// A child process started by the layer: own process group, stdin from /dev/null.
struct Hijo {
  int pid = -1;
  int outFd = -1;  // stdout+stderr pipe, -1 when not collected
};
// argv[0] must be a path (see findProgram). collect: stdout and stderr go to a pipe; otherwise
// to /dev/null. stdinText: when set, written to the child's stdin through a pipe and closed.
Result<Hijo> spawnHijo(const std::vector<std::string>& argv, bool collect, const std::string* stdinText = nullptr,
                       const std::string& cwd = "");
// Reads the child's output until it ends or the time-out passes; kills the whole group then.
struct Espera {
  std::string out;
  bool timedOut = false;
  int status = 0;  // exit code, or 128 + signal
};
// A stop asked on st ends the wait as the time-out does (the agent is ending: the group goes too).
Espera awaitHijo(Hijo h, int timeoutMs, std::stop_token st = {});
// A background task reaps the process once it ends; then runs done (may be empty).
void reapLater(int pid, std::function<void()> done = {});

// The mixer commands of a volume action (each an argument list, the program first): pactl first,
// amixer where pactl cannot; empty for the media keys.
std::vector<std::vector<std::string>> volumenPactl(const std::string& accion, int cambio, int actual);
std::vector<std::vector<std::string>> volumenAmixer(const std::string& accion, int cambio);

// Tests: called by a capture while it holds the capture connection, so that a test can show what
// goes on meanwhile (input, window queries). Empty otherwise.
extern std::function<void()> captureHeldForTests;
