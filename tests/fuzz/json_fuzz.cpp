// The JSON reader and writer: whatever reads must write as JSON that reads back, and a second
// round writes the same text (maps and records alike); the raw-member readers agree with it.
#include <cstdint>
#include <cstdlib>

#include "core/json.h"

namespace {
template <class J, class P>
void roundTrip(std::string_view text, P parse) {
  auto v = parse(text);
  if (!v) return;
  for (int indent : {-1, 1}) {
    std::string once = encodeJSON(*v, indent);
    auto back = parse(once);
    if (!back) std::abort();
    std::string twice = encodeJSON(*back, indent);
    auto again = parse(twice);
    if (!again || encodeJSON(*again, indent) != twice) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<Json>(text, [](std::string_view t) { return parseJSON(t); });
  roundTrip<JRec>(text, [](std::string_view t) { return parseJSONOrdered(t); });
  auto v = parseJSON(text);
  if (auto id = rawJSONMember(text, "id")) {
    if (!v || !v->is_object() || !v->contains("id")) std::abort();
    if (!parseJSON(*id)) std::abort();  // the raw text is JSON of its own
  }
  if (auto el = rawJSONElements(text)) {
    if (!v || !v->is_array() || el->size() != v->size()) std::abort();
    for (const auto& e : *el)
      if (!parseJSON(e)) std::abort();
  }
  return 0;
}
