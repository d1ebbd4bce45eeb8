// The text of an order in normalised form, the phrase tests on it, the first text of a tool result
// and the site table. Plain functions without state or locks.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools.h"

// Lower case (Unicode), á é í ó ú ü ñ folded, ! " ' , . : ; ? ¡ ¿ removed, white space (Unicode
// blanks included) collapsed to single blanks and trimmed; invalid bytes become U+FFFD.
std::string vtNormalize(std::string_view text);

// Any of the phrases as a plain substring (no word boundaries); an empty list gives false.
bool vtHas(std::string_view text, std::initializer_list<std::string_view> phrases);
bool vtHas(std::string_view text, const std::vector<std::string>& phrases);
// Any of the phrases standing as whole words (blank or an end on both sides) in a normalised text.
bool vtHasPalabra(std::string_view text, std::initializer_list<std::string_view> phrases);

struct VtResto {
  std::string resto;
  bool hallado = false;
};
// The first word (in list order) that the text begins with, followed by a blank, is removed and the
// rest trimmed; a text equal to a word gives an empty rest; no word: the text unchanged.
VtResto vtStripPrefixes(std::string_view text, std::initializer_list<std::string_view> words);
// Strips el la los las un una mi again and again.
std::string vtStripArticles(std::string_view text);

struct VtNumero {
  int valor = 0;
  bool hallado = false;
};
// The leftmost run of one to three ASCII digits (a longer run is cut after three).
VtNumero vtFirstNum(std::string_view text);

// The text of the first item whose type is "text"; empty when there is none or it is no text.
std::string vtTextOf(const ToolResult& r);

// The code point at byte i and its length in bytes; a malformed byte is U+FFFD of length 1.
size_t vtSiguiente(std::string_view s, size_t i, char32_t& cp);
// Unicode white space (ASCII blanks, NBSP, U+2000-U+200A, U+3000, U+0085, ...).
bool vtEsBlanco(char32_t c);
// Unicode white space trimmed at both ends.
std::string vtRecortar(std::string_view s);
// The text without its first word: everything up to and including its first white-space character,
// then trimmed ("" for a single word).
std::string vtSinPrimeraPalabra(std::string_view s);

struct VtSitio {
  std::string url;
  std::string nombre;  // display name used in replies
};
struct VtSitioFila {
  const char* clave;
  const char* nombre;
  const char* url;
};
// The twenty spoken site names, in table order.
const std::vector<VtSitioFila>& vtSitios();
// Exact look-up of a spoken (normalised) name.
std::optional<VtSitio> vtSitio(std::string_view name);
