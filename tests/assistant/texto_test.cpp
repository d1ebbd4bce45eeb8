#include <gtest/gtest.h>

#include "assistant/vanto_texto.h"

namespace {

TEST(VantoTexto, Normalize) {
  struct {
    std::string in, out;
  } t[] = {
      {"¡Vanto, ÁBRE «Chrome»!", "vanto abre «chrome»"},
      {"¿?", ""},
      {"  Qué   HORA\tes\n", "que hora es"},
      {"ÑANDÚ Ü", "nandu u"},
      {"À la façon", "à la façon"},          // only the seven Spanish letters are folded
      {"sube\u00A0el\u2003volumen\u3000ya", "sube el volumen ya"},  // NBSP and other Unicode blanks
      {"50% de-volumen", "50% de-volumen"},
      {"a\xff" "b", "a\uFFFDb"},             // an invalid byte becomes U+FFFD
      {"\xC3", "\uFFFD"},
      {"Ελλάδα", "ελλάδα"},
      {"it's \"ok\": yes; no.", "its ok yes no"},
  };
  for (auto& c : t) EXPECT_EQ(vtNormalize(c.in), c.out) << c.in;
}

TEST(VantoTexto, PhraseTests) {
  EXPECT_TRUE(vtHas("desbloquea la pc", {"bloquea"}));
  EXPECT_FALSE(vtHas("desbloquea la pc", std::vector<std::string>{}));
  EXPECT_FALSE(vtHasPalabra("desbloquea la pc", {"bloquea"}));
  EXPECT_FALSE(vtHasPalabra("abre el bloqueador", {"bloquea"}));
  EXPECT_TRUE(vtHasPalabra("por favor bloquea", {"bloquea"}));
  EXPECT_TRUE(vtHasPalabra("apaga la pc ya", {"apaga la pc"}));

  auto r = vtStripPrefixes("abre chrome", {"abrir", "abre"});
  EXPECT_TRUE(r.hallado);
  EXPECT_EQ(r.resto, "chrome");
  r = vtStripPrefixes("abre", {"abre"});
  EXPECT_TRUE(r.hallado);
  EXPECT_EQ(r.resto, "");
  r = vtStripPrefixes("abrelo", {"abre"});
  EXPECT_FALSE(r.hallado);
  EXPECT_EQ(r.resto, "abrelo");

  EXPECT_EQ(vtStripArticles("la la casa"), "casa");
  EXPECT_EQ(vtStripArticles("mis fotos"), "mis fotos");
  EXPECT_EQ(vtStripArticles("el"), "");
  EXPECT_EQ(vtStripArticles("mi una los perros"), "perros");

  auto n = vtFirstNum("sube 1234");
  EXPECT_TRUE(n.hallado);
  EXPECT_EQ(n.valor, 123);
  n = vtFirstNum("sube el volumen");
  EXPECT_FALSE(n.hallado);
  EXPECT_EQ(n.valor, 0);
  EXPECT_EQ(vtFirstNum("al 7 y 80").valor, 7);
  EXPECT_EQ(vtFirstNum("٣ y 4").valor, 4);  // ASCII digits only
}

TEST(VantoTexto, TextOfAResult) {
  ToolResult r{{imageItem("AAAA", "image/jpeg"), textItem("segundo")}, false};
  EXPECT_EQ(vtTextOf(r), "segundo");
  ToolResult raro{{Json{{"type", "text"}, {"text", 5}}, textItem("no")}, false};
  EXPECT_EQ(vtTextOf(raro), "");
  EXPECT_EQ(vtTextOf(ToolResult{}), "");
}

TEST(VantoTexto, Sites) {
  EXPECT_EQ(vtSitios().size(), 20u);
  auto s = vtSitio("tik tok");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nombre, "TikTok");
  EXPECT_FALSE(vtSitio("youtube music"));
  EXPECT_EQ(vtSitio("correo")->nombre, "Gmail");
  EXPECT_EQ(vtSitio("x")->nombre, "X");
  for (auto& f : vtSitios()) EXPECT_EQ(std::string(f.url).rfind("https://", 0), 0u) << f.clave;
}

TEST(VantoTexto, TrimAndFirstWord) {
  EXPECT_EQ(vtRecortar("\u00A0 hola mundo\u3000"), "hola mundo");
  EXPECT_EQ(vtRecortar(" \t "), "");
  EXPECT_EQ(vtSinPrimeraPalabra("¡Escribe Hola, Mundo!"), "Hola, Mundo!");
  EXPECT_EQ(vtSinPrimeraPalabra("escribe\u00A0ñu"), "ñu");
  EXPECT_EQ(vtSinPrimeraPalabra("sola"), "");
}

}  // namespace
