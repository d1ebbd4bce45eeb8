#include "assistant/vanto_texto.h"

#include <utf8proc.h>

namespace {

char32_t pliega(char32_t c) {
  switch (c) {
    case U'á': return U'a';
    case U'é': return U'e';
    case U'í': return U'i';
    case U'ó': return U'o';
    case U'ú': return U'u';
    case U'ü': return U'u';
    case U'ñ': return U'n';
    default: return c;
  }
}

bool esQuitado(char32_t c) {
  switch (c) {
    case U'!': case U'"': case U'\'': case U',': case U'.': case U':': case U';': case U'?': case U'¡':
    case U'¿':
      return true;
    default:
      return false;
  }
}

bool bordeIzq(std::string_view t, size_t pos) { return pos == 0 || t[pos - 1] == ' '; }
bool bordeDer(std::string_view t, size_t end) { return end == t.size() || t[end] == ' '; }

}  // namespace

size_t vtSiguiente(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  size_t n;
  char32_t v, min;
  if (c0 >= 0xC2 && c0 <= 0xDF) n = 2, v = c0 & 0x1F, min = 0x80;
  else if (c0 >= 0xE0 && c0 <= 0xEF) n = 3, v = c0 & 0x0F, min = 0x800;
  else if (c0 >= 0xF0 && c0 <= 0xF4) n = 4, v = c0 & 0x07, min = 0x10000;
  else n = 0, v = 0, min = 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  cp = v;
  return n;
}

bool vtEsBlanco(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
      c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
    return true;
  return false;
}

std::string vtNormalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blanco = false;  // a blank is owed before the next kept character
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    i += vtSiguiente(text, i, c);
    if (c >= 'A' && c <= 'Z') c += 32;
    else if (c >= 0x80) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    c = pliega(c);
    if (esQuitado(c)) continue;
    if (vtEsBlanco(c)) {
      blanco = !out.empty();
      continue;
    }
    if (blanco) out += ' ';
    blanco = false;
    if (c < 0x80) out += static_cast<char>(c);
    else out += fromCodePoint(c);
  }
  return out;
}

bool vtHas(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

bool vtHas(std::string_view text, const std::vector<std::string>& phrases) {
  for (const auto& p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

bool vtHasPalabra(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (p.empty()) continue;
    for (size_t pos = text.find(p); pos != std::string_view::npos; pos = text.find(p, pos + 1))
      if (bordeIzq(text, pos) && bordeDer(text, pos + p.size())) return true;
  }
  return false;
}

VtResto vtStripPrefixes(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text == w) return {"", true};
    if (text.size() > w.size() && text.substr(0, w.size()) == w && text[w.size()] == ' ')
      return {vtRecortar(text.substr(w.size() + 1)), true};
  }
  return {std::string(text), false};
}

std::string vtStripArticles(std::string_view text) {
  std::string t(text);
  for (;;) {
    auto r = vtStripPrefixes(t, {"el", "la", "los", "las", "un", "una", "mi"});
    if (!r.hallado) return t;
    t = std::move(r.resto);
  }
}

VtNumero vtFirstNum(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    int v = 0;
    for (size_t k = 0; k < 3 && i + k < text.size() && text[i + k] >= '0' && text[i + k] <= '9'; ++k)
      v = v * 10 + (text[i + k] - '0');
    return {v, true};
  }
  return {0, false};
}

std::string vtTextOf(const ToolResult& r) {
  for (const auto& c : r.content) {
    if (!c.is_object()) continue;
    auto t = c.find("type");
    if (t == c.end() || !t->is_string() || t->get_ref<const std::string&>() != "text") continue;
    auto x = c.find("text");
    if (x == c.end() || !x->is_string()) return "";
    return x->get<std::string>();
  }
  return "";
}

std::string vtRecortar(std::string_view s) {
  size_t a = 0, end = 0;
  bool visto = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = vtSiguiente(s, i, c);
    if (!vtEsBlanco(c)) {
      if (!visto) a = i;
      visto = true;
      end = i + n;
    }
    i += n;
  }
  return visto ? std::string(s.substr(a, end - a)) : std::string();
}

std::string vtSinPrimeraPalabra(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = vtSiguiente(s, i, c);
    if (vtEsBlanco(c)) return vtRecortar(s.substr(i + n));
    i += n;
  }
  return "";
}

const std::vector<VtSitioFila>& vtSitios() {
  static const std::vector<VtSitioFila> t = {
      {"youtube", "YouTube", "https://www.youtube.com/"},
      {"facebook", "Facebook", "https://www.facebook.com/"},
      {"google", "Google", "https://www.google.com/"},
      {"gmail", "Gmail", "https://mail.google.com/"},
      {"correo", "Gmail", "https://mail.google.com/"},
      {"whatsapp", "WhatsApp", "https://web.whatsapp.com/"},
      {"tiktok", "TikTok", "https://www.tiktok.com/"},
      {"tik tok", "TikTok", "https://www.tiktok.com/"},
      {"instagram", "Instagram", "https://www.instagram.com/"},
      {"netflix", "Netflix", "https://www.netflix.com/"},
      {"twitch", "Twitch", "https://www.twitch.tv/"},
      {"amazon", "Amazon", "https://www.amazon.com/"},
      {"twitter", "X", "https://x.com/"},
      {"x", "X", "https://x.com/"},
      {"chatgpt", "ChatGPT", "https://chatgpt.com/"},
      {"mapas", "Google Maps", "https://www.google.com/maps"},
      {"mercado libre", "Mercado Libre", "https://www.mercadolibre.com/"},
      {"mercadolibre", "Mercado Libre", "https://www.mercadolibre.com/"},
      {"spotify", "Spotify", "https://open.spotify.com/"},
      {"telegram", "Telegram", "https://web.telegram.org/"},
  };
  return t;
}

std::optional<VtSitio> vtSitio(std::string_view name) {
  for (const auto& f : vtSitios())
    if (name == f.clave) return VtSitio{f.url, f.nombre};
  return std::nullopt;
}
