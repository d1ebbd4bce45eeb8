// The brain's HTTP requests to model servers.
#pragma once

#include <string>

#include "core/main_remoto.h"
#include "core/util.h"

// A key only leaves over https, or over plain http to this PC or the LAN (as the cloud tool loop).
Status vtClaveSegura(const std::string& url, const std::string& key);
// One GET with a whole-request time-out, the key as a Bearer header when not empty, at most cap
// bytes of the body kept. Redirects are never followed.
Result<HttpAnswer> vtHttpGet(const std::string& url, const std::string& key, clk::Ms timeout, size_t cap);
