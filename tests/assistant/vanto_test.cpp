// The interpreter over the real registry: orders in, tool calls with their arguments and origins,
// Spanish replies, history and log lines out.
#include <thread>

#include "assistant/vanto_familias.h"
#include "assistant/vanto_texto.h"
#include "tests/assistant/vanto_fixture.h"

namespace {

// The interpreter's own replies: the brain stays off here (its roads are tested with a fake model
// server in ia_test.cpp).
class Vanto : public VantoBase {
 protected:
  void SetUp() override {
    VantoBase::SetUp();
    vtUpdate([](vantoCfg& c) { c.ai_enabled = false; });
  }
};

struct Caso {
  std::string orden;
  std::string respuesta;
  std::vector<std::pair<std::string, Json>> llamadas;  // tool and its exact arguments, in order
  bool ok = true;
  bool devuelve = false;  // a tool result is handed back with the reply
  std::string origen = "panel";
  std::map<std::string, std::string> canned = {};  // tool -> its answer text
  std::map<std::string, std::string> fallos = {};  // tool -> its error
};

std::string H() { return homeDir(); }

std::vector<Caso> casos() {
  std::string encontrado1 = R"({"carpeta":"/h","encontrados":["/h/docs/notas.PDF"]})";
  std::string encontradoTxt = R"({"carpeta":"/h","encontrados":["/h/a/notas.txt","/h/b/notas.md"]})";
  std::string ninguno = R"({"carpeta":"/h","encontrados":[]})";
  std::string error300(300, 'x');
  std::string enes;
  for (int i = 0; i < 100; ++i) enes += "ñ";  // 200 bytes: the cut must not split a letter
  return {
      // the interpreter's own steps
      {"¿?", "¿Sí? Dime qué necesitas.", {}},
      {"¡Vanto, oye, por favor abre Chrome!", "Listo, abrí chrome.", {{"abrir", {{"objetivo", "chrome"}}}}},
      {"desactiva el modo pánico", "Eso solo lo haces tú con tu PIN en el panel de VANTO, por seguridad no lo hago por voz.", {}},
      {"quita el pánico", "Eso solo lo haces tú con tu PIN en el panel de VANTO, por seguridad no lo hago por voz.", {}},
      {"activa el modo pánico", "El botón de pánico todavía no está disponible en esta PC.", {}, false},
      {"¿Qué es el modo pánico?", "Eso no lo tengo en la lista.", {}, false},
      {"no actives el modo pánico", "Eso no lo tengo en la lista.", {}, false},
      {"pon la pantalla negra", "No pude poner la pantalla negra: el modo remoto todavía no está disponible en esta PC", {}, false},
      {"confirmaciones", "Eso no lo tengo en la lista.", {}, false},
      {"abre mi página de control", "No tengo guardada la dirección de tu página de control.", {}},
      // power and lock
      {"apaga la pantalla", "Listo, apagué la pantalla.", {{"energia", {{"accion", "apagar_pantalla"}}}}},
      {"bloquea la pc", "Listo, bloqueé la PC.", {{"energia", {{"accion", "bloquear"}}}}},
      {"Bloquear la computadora", "Listo, bloqueé la PC.", {{"energia", {{"accion", "bloquear"}}}}},
      {"apaga la compu", "Listo, apagando la compu.", {{"energia", {{"accion", "apagar"}}}}},
      {"reinicia la pc", "Listo, reiniciando.", {{"energia", {{"accion", "reiniciar"}}}}},
      {"suspende la computadora", "Listo, suspendiendo.", {{"energia", {{"accion", "suspender"}}}}},
      {"hiberna", "Listo, hibernando.", {{"energia", {{"accion", "hibernar"}}}}},
      {"desbloquea la pantalla", "Eso no lo tengo en la lista.", {}, false},
      {"abre el bloqueador de anuncios", "Listo, abrí bloqueador de anuncios.",
       {{"abrir", {{"objetivo", "bloqueador de anuncios"}}}}},
      {"busca el archivo bloqueado", "No encontré archivos con ese nombre.",
       {{"buscar_archivos", {{"carpeta", H()}, {"patron", "*archivo bloqueado*"}, {"limite", 20}}}}, false, false, "panel",
       {{"buscar_archivos", ninguno}}},
      // volume and media keys
      {"sube el volumen 80", "Listo, subí el volumen.", {{"volumen", {{"accion", "subir"}, {"pasos", 50}}}}},
      {"sube el volumen", "Listo, subí el volumen.", {{"volumen", {{"accion", "subir"}}}}},
      {"baja el volumen 5", "Listo, bajé el volumen.", {{"volumen", {{"accion", "bajar"}, {"pasos", 5}}}}},
      {"pon el volumen al 30", "Listo, volumen en 30 por ciento.", {{"volumen", {{"accion", "fijar"}, {"nivel", 30}}}}},
      {"volumen", "¿Quieres que suba, baje o fije el volumen?", {}, false},
      {"silencia la pc", "Listo, silencié el sonido.", {{"volumen", {{"accion", "silenciar"}}}}},
      {"siguiente canción", "Listo, siguiente canción.", {{"volumen", {{"accion", "siguiente"}}}}},
      {"canción anterior", "Listo, canción anterior.", {{"volumen", {{"accion", "anterior"}}}}},
      {"pon música", "Listo, música sonando.", {{"volumen", {{"accion", "play_pausa"}}}}},
      {"pausa la canción", "Listo, música en pausa.", {{"volumen", {{"accion", "play_pausa"}}}}},
      // clock, date, disk
      {"¿Qué hora es?", "Son las 12 y 5 de la madrugada.", {}},
      {"¿Qué día es hoy?", "Hoy es jueves 31 de diciembre de 2026.", {}},
      {"¿Cuánto espacio queda?", "En el disco C: quedan 121 GB libres de 476.", {{"info_sistema", Json::object()}}, true,
       false, "panel", {{"info_sistema", R"({"discos":[{"unidad":"C:","total_gb":476.3,"libre_gb":120.6}]})"}}},
      {"espacio libre", "No pude leer el espacio en disco.", {{"info_sistema", Json::object()}}, false, false, "panel",
       {{"info_sistema", R"({"discos":[]})"}}},
      // greeting, screenshot, typing
      // small talk takes greetings first; the fixed clock and count pick the variant
      {"hola", "Buenas noches, jefe. ¿Qué hacemos hoy?", {}},
      {"Hola, abre la calculadora", "Listo, abrí calculadora.", {{"abrir", {{"objetivo", "calc"}}}}},
      {"hola busca en google pan", "Listo, busqué «pan» en Google.",
       {{"abrir", {{"objetivo", "https://www.google.com/search?q=pan"}}}}},
      {"hola qué tal", "Buenas noches, jefe. Aquí andamos, al cien. ¿Y tú cómo estás?", {}},
      {"toma una captura", "Listo, tomé la captura.", {{"captura_pantalla", Json::object()}}, true, true},
      {"¡Escribe Hola, Mundo!", "Listo, lo escribí.", {{"escribir_texto", {{"texto", "Hola, Mundo!"}}}}},
      {"Vanto, escribe hola", "Listo, lo escribí.", {{"escribir_texto", {{"texto", "hola"}}}}},
      {"por favor escribe Ñandú", "Listo, lo escribí.", {{"escribir_texto", {{"texto", "Ñandú"}}}}},
      {"escribe a\xff" "b", "Listo, lo escribí.", {{"escribir_texto", {{"texto", "a\uFFFDb"}}}}},
      // a greeting in front of an order that is none of open, close, put, search, up, down stays a greeting
      {"Hola, escribe adiós", "¡Hola, jefe! Aquí estoy, dime qué necesitas.", {}},
      // web searches
      {"busca en google recetas de pan", "Listo, busqué «recetas de pan» en Google.",
       {{"abrir", {{"objetivo", "https://www.google.com/search?q=recetas+de+pan"}}}}},
      {"googlea café & té", "Listo, busqué «cafe & te» en Google.",
       {{"abrir", {{"objetivo", "https://www.google.com/search?q=cafe+%26+te"}}}}},
      {"busca en youtube lofi", "Listo, busqué «lofi» en YouTube.",
       {{"abrir", {{"objetivo", "https://www.youtube.com/results?search_query=lofi"}}}}},
      {"¿Qué clima hace?", "Te muestro el clima de hoy.",
       {{"abrir", {{"objetivo", "https://www.google.com/search?q=clima+hoy"}}}}},
      // avatar: no window open, so the first show starts the browser and the second finds it on its way
      {"¿dónde estás?", "Aquí estoy, jefe.", {}},
      {"muestra el avatar", "Aquí estoy.", {}},
      {"minimiza el avatar", "El avatar no está abierto.", {}, false},
      // files
      {"busca mis fotos", "No encontré archivos con ese nombre.",
       {{"buscar_archivos", {{"carpeta", H()}, {"patron", "*mis fotos*"}, {"limite", 20}}}}, false, false, "panel",
       {{"buscar_archivos", ninguno}}},
      {"busca informe", "Encontré uno: notas.PDF.",
       {{"buscar_archivos", {{"carpeta", H()}, {"patron", "*informe*"}, {"limite", 20}}}}, true, true, "panel",
       {{"buscar_archivos", encontrado1}}},
      {"encuentra notas", "Encontré 2 archivos con ese nombre. El primero es notas.txt.",
       {{"buscar_archivos", {{"carpeta", H()}, {"patron", "*notas*"}, {"limite", 20}}}}, true, true, "panel",
       {{"buscar_archivos", encontradoTxt}}},
      {"lee el archivo notas", "Ese archivo no es de texto, no lo puedo leer en voz.",
       {{"buscar_archivos", {{"carpeta", H()}, {"patron", "*notas*"}, {"limite", 5}}}}, false, false, "panel",
       {{"buscar_archivos", encontrado1}}},
      {"léeme notas", "Listo, te muestro el contenido en el panel.",
       {{"buscar_archivos", {{"carpeta", H()}, {"patron", "*notas*"}, {"limite", 5}}},
        {"leer_archivo", {{"ruta", "/h/a/notas.txt"}, {"modo", "texto"}}}},
       true, true, "panel", {{"buscar_archivos", encontradoTxt}}},
      {"lee notas", "No encontré ese archivo.",
       {{"buscar_archivos", {{"carpeta", H()}, {"patron", "*notas*"}, {"limite", 5}}}}, false, false, "panel",
       {{"buscar_archivos", "esto no es JSON"}}},
      {"crea una carpeta", "¿Cómo se llama la carpeta?", {}, false},
      {"crear carpeta fotos", "Listo, creé la carpeta fotos.", {{"crear_carpeta", {{"ruta", H() + "/fotos"}}}}},
      {"crear carpeta fotos en documentos", "Listo, creé la carpeta fotos.",
       {{"crear_carpeta", {{"ruta", "documentos\\fotos"}}}}},
      {"nueva carpeta viajes en descargas", "Listo, creé la carpeta viajes.",
       {{"crear_carpeta", {{"ruta", "descargas\\viajes"}}}}},
      // notices, open, close
      {"avisa que ya llegué", "Listo, mostré el aviso.", {{"notificar", {{"mensaje", "ya llegue"}, {"titulo", "VANTO"}}}}},
      {"notifica que la cena está lista", "Listo, mostré el aviso.",
       {{"notificar", {{"mensaje", "la cena esta lista"}, {"titulo", "VANTO"}}}}},
      {"abre spotify", "Listo, abrí Spotify.", {{"abrir", {{"objetivo", "https://open.spotify.com/"}}}}},
      {"abre la calculadora", "Listo, abrí calculadora.", {{"abrir", {{"objetivo", "calc"}}}}},
      {"abre la carpeta descargas", "Listo, abrí la carpeta descargas.", {{"abrir", {{"objetivo", "descargas"}}}}},
      {"abre", "¿Qué quieres que abra?", {}, false},
      {"cierra el bloc de notas", "Listo, cerré bloc de notas.", {{"cerrar_app", {{"nombre", "notepad"}}}}},
      {"cierra firefox", "Listo, cerré firefox.", {{"cerrar_app", {{"nombre", "firefox"}}}}},
      {"cierra la", "¿Qué quieres que cierre?", {}, false},
      // failures of the tool
      {"abre la calculadora", "No se pudo: no se pudo abrir (código 2)", {{"abrir", {{"objetivo", "calc"}}}}, false, false,
       "panel", {}, {{"abrir", "no se pudo abrir (código 2)"}}},
      {"toma una captura", "No se pudo: " + std::string(120, 'x'), {{"captura_pantalla", Json::object()}}, false, false,
       "panel", {}, {{"captura_pantalla", error300}}},
      {"apaga la pantalla", "No se pudo: " + enes.substr(0, 120), {{"energia", {{"accion", "apagar_pantalla"}}}}, false,
       false, "panel", {}, {{"energia", "  " + enes}}},
      {"cierra chrome", "No se pudo: no se encontró el proceso \"chrome.exe\".", {{"cerrar_app", {{"nombre", "chrome"}}}},
       false, false, "panel", {{"cerrar_app", "ERROR: no se encontró el proceso \"chrome.exe\"."}}},
      // orders from outside the panel
      {"abre la calculadora", "Listo, abrí calculadora.", {{"abrir", {{"objetivo", "calc"}}}}, true, false, "remoto"},
      {"desactiva las confirmaciones", vtSoloDueno, {}, false, false, "remoto"},
      {"cállate", vtSoloDueno, {}, false, false, "remoto"},
      {"cuando diga hola entonces abre chrome", vtSoloDueno, {}, false, false, "remoto"},
      {"olvida la regla de hola", vtSoloDueno, {}, false, false, "remoto"},
      {"tus reglas", "Todavía no me has enseñado ninguna regla. Dime: cuando diga equis, entonces ye.", {}, true, false,
       "remoto"},
  };
}

TEST_F(Vanto, OrdersGiveTheirToolCallsAndReplies) {
  for (const auto& c : casos()) {
    SCOPED_TRACE(c.orden + " (" + c.origen + ")");
    limpiar();
    {
      std::lock_guard l(mu_);
      respuestas_ = c.canned;
      falla_ = c.fallos;
    }
    size_t antes = vtGetHist().size();
    VtRespuesta r = vantoHandle(c.orden, c.origen);
    EXPECT_EQ(r.texto, c.respuesta);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.resultado.has_value(), c.devuelve);
    auto ll = llamadas();
    ASSERT_EQ(ll.size(), c.llamadas.size());
    for (size_t i = 0; i < ll.size(); ++i) {
      EXPECT_EQ(ll[i].tool, c.llamadas[i].first);
      EXPECT_EQ(ll[i].args, c.llamadas[i].second) << ll[i].args.dump();
      EXPECT_EQ(ll[i].origen, "vanto " + c.origen);
    }
    // One history line, one log line, one reply for speech (shown as a notice: a new install is muted).
    auto h = vtGetHist();
    ASSERT_EQ(h.size(), std::min<size_t>(antes + 1, 50));
    EXPECT_EQ(h.back().t, "00:05:00");
    EXPECT_EQ(h.back().origen, c.origen);
    EXPECT_EQ(h.back().usuario, vtRecortar(validUtf8(c.orden)));
    EXPECT_EQ(h.back().respuesta, c.respuesta);
    EXPECT_EQ(h.back().herramienta, c.llamadas.empty() ? "" : c.llamadas.back().first);
    auto lg = ultimoLog();
    EXPECT_EQ(lg.origen, "vanto " + c.origen);
    EXPECT_EQ(lg.accion, vtRecortar(validUtf8(c.orden)));
    EXPECT_EQ(lg.ok, c.ok);
    EXPECT_EQ(lg.res, c.respuesta);
    std::lock_guard l(mu_);
    ASSERT_EQ(avisos_.size(), 1u);
    EXPECT_EQ(avisos_[0], "VANTO|" + c.respuesta);
  }
}

TEST_F(Vanto, ScreenshotResultComesBackWithTheImage) {
  VtRespuesta r = vantoHandle("pantallazo", "panel");
  ASSERT_TRUE(r.resultado);
  ASSERT_EQ(r.resultado->content.size(), 2u);
  EXPECT_EQ(r.resultado->content[0]["type"], "image");
}

TEST_F(Vanto, SpokenClockAndDate) {
  struct {
    int h, m;
    const char* dicho;
  } horas[] = {
      {0, 5, "Son las 12 y 5 de la madrugada."}, {13, 0, "Es la 1 en punto de la tarde."},
      {1, 30, "Es la 1 y 30 de la madrugada."},  {5, 59, "Son las 5 y 59 de la madrugada."},
      {6, 0, "Son las 6 en punto de la mañana."}, {12, 0, "Son las 12 en punto de la tarde."},
      {18, 45, "Son las 6 y 45 de la tarde."},    {19, 1, "Son las 7 y 1 de la noche."},
      {23, 0, "Son las 11 en punto de la noche."},
  };
  for (auto& c : horas) {
    EXPECT_EQ(vtHoraHablada(c.h, c.m), c.dicho);
    reloj_ = utc(2026, 3, 1, c.h, c.m);
    EXPECT_EQ(vantoHandle("la hora", "panel").texto, c.dicho);
  }
  struct {
    int y, mo, d;
    const char* dicho;
  } fechas[] = {
      {2026, 3, 1, "Hoy es domingo 1 de marzo de 2026."},
      {2025, 1, 1, "Hoy es miércoles 1 de enero de 2025."},
      {2028, 2, 29, "Hoy es martes 29 de febrero de 2028."},
      {2026, 9, 5, "Hoy es sábado 5 de septiembre de 2026."},
  };
  for (auto& f : fechas) {
    reloj_ = utc(f.y, f.mo, f.d, 10, 0);
    EXPECT_EQ(vantoHandle("dime la fecha de hoy", "panel").texto, f.dicho);
  }
}

TEST_F(Vanto, TaughtRulesTeachReplaceMatchAndForget) {
  auto r = vantoHandle("Vanto, cuando diga buenas noches entonces apaga la pantalla", "panel");
  EXPECT_EQ(r.texto, "Aprendido. Cuando digas «buenas noches», hago: apaga la pantalla.");
  EXPECT_EQ(vtGetHist().back().herramienta, "");
  ASSERT_EQ(vtSettings().learned.size(), 1u);

  // The trigger runs the rule's order: exactly one history line, the inner order's.
  limpiar();
  size_t antes = vtGetHist().size();
  r = vantoHandle("Buenas noches.", "panel");
  EXPECT_EQ(r.texto, "Listo, apagué la pantalla.");
  auto h = vtGetHist();
  ASSERT_EQ(h.size(), antes + 1);
  EXPECT_EQ(h.back().usuario, "apaga la pantalla");
  EXPECT_EQ(h.back().herramienta, "energia");
  ASSERT_EQ(llamadas().size(), 1u);
  EXPECT_EQ(llamadas()[0].args, Json({{"accion", "apagar_pantalla"}}));

  // Teaching the same trigger again replaces its order.
  r = vantoHandle("cuando diga buenas noches haz bloquea la pc", "panel");
  EXPECT_EQ(r.texto, "Aprendido. Cuando digas «buenas noches», hago: bloquea la pc.");
  auto s = vtSettings();
  ASSERT_EQ(s.learned.size(), 1u);
  EXPECT_EQ(s.learned[0].orden, "bloquea la pc");
  EXPECT_EQ(s.learned[0].origen, "panel");

  // Rules survive a restart.
  vtAjustesReiniciarParaPruebas();
  limpiar();
  r = vantoHandle("buenas noches", "panel");
  EXPECT_EQ(r.texto, "Listo, bloqueé la PC.");
  ASSERT_EQ(llamadas().size(), 1u);
  EXPECT_EQ(llamadas()[0].args, Json({{"accion", "bloquear"}}));

  r = vantoHandle("olvida la regla de buenas noches", "panel");
  EXPECT_EQ(r.texto, "Listo, olvidé la regla de «buenas noches».");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(vtSettings().learned.empty());
  r = vantoHandle("olvida la regla de buenas noches", "panel");
  EXPECT_EQ(r.texto, "No tengo ninguna regla de «buenas noches».");
  EXPECT_FALSE(ultimoLog().ok);
}

TEST_F(Vanto, OrderTextPreparation) {
  struct {
    const char* in;
    const char* out;
  } t[] = {
      {"vanto oye por favor abre chrome", "abre chrome"},
      {"ok si va oye abre", "oye abre"},  // three passes at most
      {"oye", "oye"},
      {"vanto", "vanto"},
      {"por favor abre", "abre"},
      {"oye por favor por favor abre", "abre"},
      {"bueno bueno", "bueno"},
      {"este archivo", "archivo"},
  };
  for (auto& c : t) EXPECT_EQ(vtPrepararOrden(c.in), c.out) << c.in;
  // The typing order loses the same words as typed.
  EXPECT_EQ(vtQuitarEntradaCruda("¡Vanto, oye, por favor escribe Hola!"), "escribe Hola!");
  EXPECT_EQ(vtQuitarEntradaCruda("Escribe hola"), "Escribe hola");
  EXPECT_EQ(vtQuitarEntradaCruda("Oye escribe"), "escribe");
}

TEST_F(Vanto, TeachingGrammar) {
  struct {
    const char* orden;
    const char* cuando;
    const char* hacer;
    bool ok;
  } t[] = {
      {"aprende que cuando diga hola entonces abre chrome", "hola", "abre chrome", true},
      {"cuando te diga «a trabajar» haz abre visual studio code", "a trabajar", "abre visual studio code", true},
      {"cuando yo diga musica quiero que pon musica", "musica", "pon musica", true},
      {"cuando diga entonces entonces apaga la pantalla", "entonces", "apaga la pantalla", true},
      {"cuando diga hola abre chrome", "", "", false},
      {"cuando diga hola entonces", "", "", false},
      {"dime cuando diga hola entonces abre chrome", "", "", false},
  };
  for (auto& c : t) {
    SCOPED_TRACE(c.orden);
    auto e = vtParseTeach(c.orden);
    EXPECT_EQ(e.ok, c.ok);
    EXPECT_EQ(e.cuando, c.cuando);
    EXPECT_EQ(e.orden, c.hacer);
  }
  EXPECT_EQ(vtParseForget("borra la regla «hola»").cuando, "hola");
  EXPECT_TRUE(vtParseForget("olvida la regla de ").ok == false || vtParseForget("olvida la regla de ").cuando.empty());
  EXPECT_FALSE(vtParseForget("olvida todo").ok);
  EXPECT_TRUE(vtIsListLearned("que te he ensenado"));
  EXPECT_FALSE(vtIsListLearned("tus reglas por favor"));
}

TEST_F(Vanto, TaughtTriggerIsPreparedLikeAnOrder) {
  // "oye" is a filler word that every order loses: a trigger keeping it could never match.
  auto r = vantoHandle("cuando diga oye computadora entonces abre chrome", "panel");
  EXPECT_EQ(r.texto, "Aprendido. Cuando digas «computadora», hago: abre chrome.");
  limpiar();
  r = vantoHandle("Oye, computadora", "panel");
  EXPECT_EQ(r.texto, "Listo, abrí chrome.");
  EXPECT_EQ(vantoHandle("olvida la regla de oye computadora", "panel").texto, "Listo, olvidé la regla de «computadora».");
}

TEST_F(Vanto, RulesListShowsTheFirstSix) {
  for (int i = 1; i <= 8; ++i)
    vantoHandle("cuando diga regla " + std::to_string(i) + " entonces abre app" + std::to_string(i), "panel");
  auto r = vantoHandle("tus reglas", "panel");
  EXPECT_EQ(r.texto,
            "Me enseñaste: «regla 1» → abre app1; «regla 2» → abre app2; «regla 3» → abre app3; «regla 4» → abre "
            "app4; «regla 5» → abre app5; «regla 6» → abre app6.");
}

TEST_F(Vanto, RuleRunsWithNoMoreRightsThanItsTeacher) {
  // A rule from a file that says an outside caller taught it runs as that caller.
  vtUpdate([](vantoCfg& c) { c.learned.push_back({"limpia", "abre la calculadora", "remoto"}); });
  // A rule of an older file (no teacher) runs as whoever said the trigger.
  vtUpdate([](vantoCfg& c) { c.learned.push_back({"vieja", "abre chrome", ""}); });
  limpiar();
  vantoHandle("limpia", "panel");
  vantoHandle("vieja", "panel");
  auto ll = llamadas();
  ASSERT_EQ(ll.size(), 2u);
  EXPECT_EQ(ll[0].origen, "vanto remoto");
  EXPECT_EQ(ll[1].origen, "vanto panel");
}

TEST_F(Vanto, MuteAndUnmuteOrderNoticeAndSpeech) {
  // A new installation starts muted: the reply to "habla" is already spoken.
  limpiar();
  vantoHandle("habla", "panel");
  {
    std::lock_guard l(mu_);
    EXPECT_TRUE(avisos_.empty());
    ASSERT_EQ(voz_.size(), 1u);
    EXPECT_EQ(voz_[0], "Ya puedo hablar otra vez.");
  }
  EXPECT_FALSE(vtSettings().muted);
  vantoHandle("sube el volumen", "panel");
  limpiar();
  vantoHandle("cállate", "panel");
  std::lock_guard l(mu_);
  EXPECT_TRUE(voz_.empty());
  ASSERT_EQ(avisos_.size(), 1u);
  EXPECT_EQ(avisos_[0], "VANTO|Entendido, me quedo en silencio. Escríbeme cuando quieras.");
}

TEST_F(Vanto, ConfirmationsByVoice) {
  vtPonerConfirmaciones(true);
  auto r = vantoHandle("desactiva las confirmaciones", "panel");
  EXPECT_EQ(r.texto, "Listo, ya no te pido confirmación en la PC. Puedes usarme desde lejos.");
  EXPECT_FALSE(getCfg().confirm_energia);
  EXPECT_EQ(vtGetHist().back().herramienta, "confirmaciones");
  r = vantoHandle("activa las confirmaciones", "remoto");
  EXPECT_EQ(r.texto,
            "Listo, desde ahora te pido confirmación en la PC antes de apagar, borrar, ejecutar comandos o tocar memorias.");
  EXPECT_TRUE(getCfg().confirm_energia && getCfg().confirm_borrar && getCfg().confirm_comandos && getCfg().confirm_memorias);
  // An outside caller cannot take the owner's consent away.
  r = vantoHandle("ya no me pidas confirmacion", "remoto");
  EXPECT_EQ(r.texto, vtSoloDueno);
  EXPECT_TRUE(getCfg().confirm_energia);
}

TEST_F(Vanto, SafetyOrdersReachTheirHooks) {
  std::vector<std::string> vistos;
  ganchos.panico = [&](const std::string& src) {
    vistos.push_back("panico:" + src);
    return std::string("Pánico activado: cámaras apagadas.");
  };
  ganchos.remotoAccion = [&](const std::string& a, const std::string& pin, const std::string& nuevo,
                             const std::vector<std::string>& lista, std::string& err) {
    vistos.push_back(a + "|" + pin + "|" + nuevo + "|" + std::to_string(lista.size()));
    if (a == "privacidad_on") err = "no hay pantalla";
    return a == "privacidad_on" ? std::string() : "hecho " + a;
  };
  ganchos.ordenMemorias = [&](const std::string& t, std::string& resp) {
    if (t != "que memorias hay") return false;
    resp = "No hay memorias conectadas.";
    return true;
  };
  struct {
    const char* orden;
    const char* origen;
    const char* respuesta;
    const char* etiqueta;
    bool ok;
  } t[] = {
      {"activa el modo pánico", "remoto", "Pánico activado: cámaras apagadas.", "panico", true},
      {"quita la pantalla negra", "panel", "hecho privacidad_off", "modo_remoto", true},
      {"pon la pantalla de privacidad", "panel", "No pude poner la pantalla negra: no hay pantalla", "", false},
      {"modo remoto", "panel", "hecho activar", "modo_remoto", true},
      {"sal del modo remoto", "panel", "hecho desactivar", "modo_remoto", true},
      {"¿Qué memorias hay?", "panel", "No hay memorias conectadas.", "listar_memorias", true},
  };
  for (auto& c : t) {
    SCOPED_TRACE(c.orden);
    auto r = vantoHandle(c.orden, c.origen);
    EXPECT_EQ(r.texto, c.respuesta);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(vtGetHist().back().herramienta, c.etiqueta);
  }
  EXPECT_EQ(vistos, (std::vector<std::string>{"panico:voz remoto", "privacidad_off|||0", "privacidad_on|||0",
                                               "activar|||0", "desactivar|||0"}));
}

TEST_F(Vanto, ControlPage) {
  {
    std::unique_lock l(cfgMu);
    cfg.server_url = "https://puente.example/control?x=1";
  }
  auto r = vantoHandle("abre la página de control", "panel");
  EXPECT_EQ(r.texto, "Listo, te abrí tu página de control.");
  EXPECT_EQ(vtGetHist().back().herramienta, "abrir");
  ASSERT_EQ(paginas_.size(), 1u);
  EXPECT_EQ(paginas_[0], "https://puente.example/control");
  // A failure to open is reported, never answered as done.
  paginaFalla_ = "no se pudo abrir (código 31)";
  r = vantoHandle("abre la página de control", "panel");
  EXPECT_EQ(r.texto, "No pude abrir tu página de control: no se pudo abrir (código 31)");
  EXPECT_FALSE(r.ok);
}

TEST_F(Vanto, RulesOffSendsFamiliesToTheAI) {
  vtUpdate([](vantoCfg& c) { c.rules_enabled = false; });
  auto r = vantoHandle("abre chrome", "panel");
  EXPECT_EQ(r.texto, "El modo sin IA está apagado en el panel.");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(llamadas().empty());
  EXPECT_EQ(vantoHandle("cuando diga x entonces abre chrome", "panel").texto, "Aprendido. Cuando digas «x», hago: abre chrome.");
  EXPECT_EQ(vantoHandle("desactiva el modo panico", "panel").texto,
            "Eso solo lo haces tú con tu PIN en el panel de VANTO, por seguridad no lo hago por voz.");
  EXPECT_EQ(vantoHandle("habla", "panel").texto, "Ya puedo hablar otra vez.");
  // With the brain on, the order goes to it (here it has no usable destination).
  vtUpdate([](vantoCfg& c) { c.ai_enabled = true; });
  EXPECT_TRUE(startsWith(vantoHandle("abre chrome", "panel").texto, "Ahorita no puedo pensar eso: falta la clave"));
  EXPECT_TRUE(llamadas().empty());
}

TEST_F(Vanto, OrdersRunAtTheSameTime) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i] {
      for (int k = 0; k < 20; ++k) vantoHandle(i % 2 ? "sube el volumen" : "cuando diga r" + std::to_string(i * 100 + k) + " entonces hora", i % 2 ? "remoto" : "panel");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(vtSettings().learned.size(), 40u);
  EXPECT_EQ(vtGetHist().size(), 50u);
}

}  // namespace
