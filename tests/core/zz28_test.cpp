// Text entry: the way chosen, the paced typing, the paste that gives the clipboard back, the
// check against the focused control, and the Windows scripts with the readers of their output.
#include "core/zz28.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/imagen.h"
#include "core/tools.h"
#include "core/tools_base.h"
#include "entrada_sink.h"
#include "xventana.h"

namespace {
std::string run(Json a) {
  auto r = tEscribirTexto(a);
  return r && !r->content.empty() ? r->content[0].value("text", "") : "";
}
}  // namespace

TEST(TextoEntrada, Normalisation) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {"a\r\nb\rc\n", "a\nb\nc"}, {"x \n \n ", "x"}, {"\t x\t", "\t x\t"}, {"\n \r\n", ""}, {"", ""}}) {
    EXPECT_EQ(vtNormTxt(c.in), c.want) << c.in;
  }
}

TEST(TextoEntrada, PasteWaitGrowsWithTheText) {
  EXPECT_EQ(vtPegarEspera(0), 700);
  EXPECT_EQ(vtPegarEspera(10000), 950);
  EXPECT_EQ(vtPegarEspera(200000), 3000);
}

TEST(TextoEntrada, PasteScriptCarriesTheTextOnlyAsBase64) {
  std::string t = "Hola ' ñ\r\n€";
  std::string s = psPegarTexto(t);
  EXPECT_NE(s.find("FromBase64String('" + base64Encode(t) + "')"), std::string::npos);
  EXPECT_EQ(s.find("Hola"), std::string::npos);
  EXPECT_NE(s.find("SendWait('^v')"), std::string::npos);
  EXPECT_NE(s.find("Start-Sleep -Milliseconds 700"), std::string::npos);
  // The clipboard goes back in a finally block, so a failure after the change still restores it.
  size_t fin = s.find("} finally {");
  ASSERT_NE(fin, std::string::npos);
  EXPECT_GT(s.find("SetDataObject($d, $true)"), fin);
  EXPECT_GT(s.find("Clipboard]::Clear()"), fin);
  EXPECT_LT(s.find("SetText($t"), fin);
}

TEST(TextoEntrada, PasteOutputReader) {
  struct Case { RunOut in; bool ok; std::string want; };
  for (const auto& c : std::vector<Case>{
           {{"PEGADO\r\nOK", 0, ""}, true, "OK"},
           {{"PEGADO\nOK-SIN-RESTAURAR\n", 0, ""}, true, "OK-SIN-RESTAURAR"},
           // Failed before Ctrl+V: typed instead.
           {{"Exception calling \"SetText\"", 1, ""}, false, "no se pudo pegar: Exception calling \"SetText\""},
           {{"", -1, "tiempo de espera agotado"}, false, "tiempo de espera agotado"},
           // Ctrl+V went out, then something failed: never typed a second time.
           {{"PEGADO\nAlgo falló", 1, ""}, true, "OK-SIN-RESTAURAR"},
           {{"PEGADO", -1, "tiempo de espera agotado"}, true, "OK-SIN-RESTAURAR"},
       }) {
    auto r = vtPegarSalida(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in.out;
    EXPECT_EQ(r ? *r : r.error().msg, c.want);
  }
}

TEST(TextoEntrada, FocusedReadScriptAndReader) {
  std::string s = psLeerEnfocado();
  EXPECT_NE(s.find("GetText(2000000)"), std::string::npos);
  EXPECT_NE(s.find("'SINLECTURA'"), std::string::npos);
  struct Case { RunOut in; bool legible; std::string text; };
  for (const auto& c : std::vector<Case>{
           {{"T:" + base64Encode("Hola ñandú") + "\r\n", 0, ""}, true, "Hola ñandú"},
           {{"SINLECTURA", 0, ""}, false, ""},
           {{"T:%%%", 0, ""}, false, ""},
           {{"T:" + base64Encode("x"), -1, "tiempo de espera agotado"}, false, ""},
       }) {
    Lectura l = vtLeerEnfocadoSalida(c.in);
    EXPECT_EQ(l.legible, c.legible) << c.in.out;
    EXPECT_EQ(l.text, c.text);
  }
}

TEST(TextoEntrada, SpeedIsRapidoUntilItsModuleSaysOtherwise) { EXPECT_EQ(vtVelocidad(), "rapido"); }

class TextoSink : public SinkTest {
 protected:
  void TearDown() override {
    ganchos.velocidad = nullptr;
    ganchos.textoEnfocado = nullptr;
    SinkTest::TearDown();
  }
  std::string typed() {
    std::u16string u;
    std::string out;
    for (const auto& e : events()) {
      if (e.kind != 'k') continue;
      if (e.flags == 4) u += static_cast<char16_t>(e.scan);
      else if (e.flags == 0 && e.vk == 0x0D) u += u'\n';
    }
    for (size_t i = 0; i < u.size(); ++i) {
      char32_t c = u[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size()) c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
      out += fromCodePoint(c);
    }
    return out;
  }
};

TEST_F(TextoSink, TypedInPiecesOfEightWithOneEnterPerLine) {
  std::string t = "abcdefg\r\nhij😀 ñ";
  Json a = {{"texto", t}, {"modo", "teclear"}, {"verificar", false}};
  std::string r = run(a);
  EXPECT_TRUE(startsWith(r, "Tecleados 15 caracteres en ")) << r;
  EXPECT_TRUE(endsWith(r, " s.")) << r;
  EXPECT_EQ(typed(), "abcdefg\nhij😀 ñ");
  auto w = waits();
  EXPECT_EQ(std::count(w.begin(), w.end(), 4), 2);  // two pieces of at most 8 characters
}

TEST_F(TextoSink, SlowSpeedPausesAfterEachCharacterUnlessAPauseIsGiven) {
  int asked = 0;
  ganchos.velocidad = [&] {
    ++asked;
    return std::string("lento");
  };
  vtEscribirTexto("abc", {{"modo", "teclear"}, {"verificar", false}});
  auto w = waits();
  EXPECT_EQ(std::count(w.begin(), w.end(), 30), 3);
  EXPECT_EQ(asked, 1);
  clear();
  vtEscribirTexto("abc", {{"modo", "teclear"}, {"verificar", false}, {"retraso_ms", 5}});
  w = waits();
  EXPECT_EQ(std::count(w.begin(), w.end(), 5), 3);
  EXPECT_EQ(asked, 1);  // the setting is not read when a pause is given
}

// What the focused control holds decides the reply's last sentence; the desktop's reader is asked
// again for a moment while the text is not complete yet.
TEST_F(TextoSink, TheReadBackDecidesTheReply) {
  const std::string ok = ". Comprobado: el texto completo quedó escrito.";
  const std::string sin = ". No pude comprobar lo escrito en esta ventana (no deja leer su texto); revisa con captura_pantalla.";
  const std::string alerta = ". ALERTA: el texto NO quedó completo en la ventana. Vuelve a intentarlo con modo=pegar y revisa con captura_pantalla.";
  const std::string aviso = ". Aviso: el final sí quedó, pero el texto no está idéntico; puede que la app cambie saltos de línea o espacios. Revisa con captura_pantalla.";
  const std::string cola = "y este final de cuarenta letras justas!!";  // 40 characters
  ASSERT_EQ(codePoints(cola).size(), 40u);
  struct Case {
    std::string written;
    std::vector<Result<std::string>> reads;  // the last one repeats
    std::string want;
    int asked;
  };
  const std::vector<Case> cases = {
      {"hola\r\nmundo", {std::string("antes hola\nmundo\n\n")}, ok, 1},
      {"\n \n", {std::string("algo")}, ok, 1},
      {"Документы 😀", {std::string("")}, sin, 1},
      {"Документы 😀", {fail("sin bus")}, sin, 1},
      {"Документы 😀", {std::string("Документы")}, alerta, 6},
      {"Primera línea, " + cola, {std::string("Primera linea, " + cola)}, aviso, 6},
      // Still taking the keys at the first read, complete at the third.
      {"Документы 😀", {std::string("Доку"), std::string("Документы"), std::string("Документы 😀")}, ok, 3},
      // A read that fails meanwhile keeps what was read before.
      {"Документы 😀", {std::string("Доку"), fail("ocupado")}, alerta, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    int asked = 0;
    ganchos.textoEnfocado = [&]() -> Result<std::string> {
      return c.reads[std::min<size_t>(static_cast<size_t>(asked++), c.reads.size() - 1)];
    };
    std::string r = vtEscribirTexto(c.written, {{"modo", "teclear"}, {"verificar", true}});
    EXPECT_TRUE(endsWith(r, c.want)) << r;
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(TextoSink, EmptyTextTypesNothing) {
  EXPECT_EQ(vtEscribirTexto("", Json::object()), "Tecleados 0 caracteres en 0.0 s.");
  EXPECT_TRUE(events().empty());
}

TEST_F(TextoSink, WayAndVerificationByLength) {
  // 60 characters typed without a check; the check is asked for from 61 on.
  std::string r60 = vtEscribirTexto(std::string(60, 'a'), Json::object());
  EXPECT_TRUE(endsWith(r60, " s.")) << r60;
  std::string r61 = vtEscribirTexto(std::string(61, 'a'), Json::object());
  EXPECT_NE(r61.find(" s. "), std::string::npos) << r61;  // a sentence about the check follows
}

// A pause asked for in the trillions is a second per character at most, and all the pauses of
// one write add up to a minute at most: the write-text lock is never held for weeks.
TEST_F(TextoSink, PauseIsCappedPerCharacterAndInAll) {
  struct Case {
    Json retraso;
    size_t chars;
    int64_t each;  // the pause after each character
  } cases[] = {
      {1e12, 3, 1000}, {2147483647, 2, 1000}, {1000, 200, 300}, {999.9, 50, 999}, {5, 3, 5}, {1e300, 61000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retraso.dump() + " x " + std::to_string(c.chars));
    clear();
    std::string r = run({{"texto", std::string(c.chars, 'x')}, {"modo", "teclear"}, {"verificar", false}, {"retraso_ms", c.retraso}});
    EXPECT_TRUE(startsWith(r, "Tecleados " + std::to_string(c.chars) + " caracteres en ")) << r;
    auto w = waits();
    int64_t total = 0;
    for (auto ms : w) total += ms;
    EXPECT_LE(*std::max_element(w.begin(), w.end()), 1000);
    if (c.each > 0) {
      EXPECT_EQ(std::count(w.begin(), w.end(), c.each), static_cast<long>(c.chars));
      EXPECT_LE(total, 60000);
    } else {
      EXPECT_EQ(std::count(w.begin(), w.end(), 4), static_cast<long>((c.chars + 7) / 8));  // no pause: pieces
    }
  }
}

// However slowly the keys go out, typing ends after five minutes and says how far it got.
TEST_F(TextoSink, TypingTimeIsCappedAndTheReplySaysHowFar) {
  auto fast = sink.key;
  sink.key = [fast](const keybdInput& k) {
    fast(k);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // 10 s of the scaled clock
  };
  clk::setScale(1e-4);
  std::string r = vtEscribirTexto(std::string(100, 'x'), {{"modo", "teclear"}, {"verificar", false}});
  EXPECT_TRUE(startsWith(r, "Tecleados ")) << r;
  EXPECT_NE(r.find(" de 100 caracteres en "), std::string::npos) << r;
  EXPECT_TRUE(endsWith(r, " (se acabó el tiempo máximo para teclear).")) << r;
  size_t typed = 0;
  for (const auto& e : events()) typed += e.kind == 'k' && e.flags == 4;
  EXPECT_LT(typed, 100u);
  EXPECT_GT(typed, 0u);
}

// ---- on the desktop ------------------------------------------------------------------------

class TextoX11 : public ::testing::Test {
 protected:
  XVentana win;
  void SetUp() override {
    NEED_DISPLAY();
    // Real input: no sink here, but waits stay scaled down.
    clk::setScale(0.05);
    ASSERT_TRUE(win.open("Entrada de prueba", 100, 100, 400, 200));
    win.focus();
    ASSERT_TRUE(XVentana::waitFor([&] { return win.focused(); }, 3000));
  }
  void TearDown() override {
    win.close();
    clk::setScale(1);
  }
};

TEST_F(TextoX11, SpanishTextArrivesTypedAndPasted) {
  const std::string t = "Hola ñandú, ¿qué tal? €5";
  for (const char* modo : {"teclear", "pegar"}) {
    win.clearText();
    ASSERT_TRUE(clipboardSet("lo que Velmiro tenía"));
    std::string r = run({{"texto", t}, {"modo", modo}});
    EXPECT_TRUE(XVentana::waitFor([&] { return win.text() == t; }, 5000)) << modo << ": " << win.text();
    if (std::string(modo) == "pegar") {
      EXPECT_TRUE(startsWith(r, "Pegados 24 caracteres en ")) << r;
      EXPECT_NE(r.find("(el portapapeles de Velmiro quedó como estaba)"), std::string::npos) << r;
      auto back = clipboardGet();
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, "lo que Velmiro tenía");
    } else {
      EXPECT_TRUE(startsWith(r, "Tecleados 24 caracteres en ")) << r;
    }
  }
}

TEST_F(TextoX11, LongTextIsPastedOnce) {
  std::string t;
  for (int i = 0; i < 30; ++i) t += "línea " + std::to_string(i) + "\n";
  ASSERT_GT(codePoints(t).size(), 200u);
  // An empty clipboard is empty again afterwards.
  ASSERT_TRUE(clipboardSet(""));
  std::string r = vtEscribirTexto(t, Json::object());
  EXPECT_TRUE(startsWith(r, "Pegados ")) << r;
  EXPECT_TRUE(XVentana::waitFor([&] { return win.text() == t; }, 5000)) << win.text();
  auto back = clipboardGet();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");
}

// An image on the clipboard is still the same image after a paste, for every program that asks;
// the clipboard's text reads as empty while it holds no text.
TEST_F(TextoX11, AnImageOnTheClipboardIsGivenBackAfterAPaste) {
  if (findProgram("xclip").empty()) GTEST_SKIP() << "falta xclip";
  Image img;
  img.w = 40, img.h = 30;
  img.px.assign(static_cast<size_t>(img.w) * img.h * 4, 0);
  for (size_t i = 0; i < img.px.size(); i += 4) img.px[i] = static_cast<uint8_t>(i), img.px[i + 3] = 255;
  auto png = encodePNG(img);
  ASSERT_TRUE(png);
  auto file = makeTempFile("clip", ".png", *png);
  ASSERT_TRUE(file);
  ASSERT_EQ(std::system(("xclip -selection clipboard -t image/png -i '" + *file + "'").c_str()), 0);
  // xclip takes the clipboard from its background child, a moment after it returned.
  auto hasImage = [&] {
    auto f = clipboardFormats();
    return f && std::any_of(f->begin(), f->end(), [&](const ClipFormato& x) { return x.tipo == "image/png" && x.datos == *png; });
  };
  ASSERT_TRUE(XVentana::waitFor(hasImage, 5000));
  auto text = clipboardGet();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  win.clearText();
  std::string r = run({{"texto", "Документы 😀"}, {"modo", "pegar"}});
  EXPECT_TRUE(XVentana::waitFor([&] { return win.text() == "Документы 😀"; }, 5000)) << win.text();
  EXPECT_NE(r.find("(el portapapeles de Velmiro quedó como estaba)"), std::string::npos) << r;
  // Another program reads the image back, byte for byte.
  auto back = vtCorrerOcultoSalida(5000, "xclip", {"-selection", "clipboard", "-o", "-t", "image/png"});
  EXPECT_TRUE(back.err.empty()) << back.err;
  EXPECT_TRUE(back.out == *png) << back.out.size() << " bytes of " << png->size() << ": " << back.out.substr(0, 60);
  EXPECT_TRUE(hasImage());
  text = clipboardGet();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  std::remove(file->c_str());
}
