// Reminders and alarms read from orders at fixed clock times, their spoken times, the loop's checks
// (on time, late, missed, in the future) and small talk.
#include <algorithm>
#include <set>

#include "core/tareas.h"
#include "tests/assistant/vanto_fixture.h"

namespace {

class Recordatorios : public VantoBase {
 protected:
  void TearDown() override {
    vtTareasParar();
    clk::setScale(1.0);
    unsetenv("TZ");
    setenv("TZ", "UTC", 1);
    tzset();
    VantoBase::TearDown();
  }
  void a(int y, int mo, int d, int h, int mi) { reloj_ = utc(y, mo, d, h, mi); }
  static vtRecordatorio entrada(clk::WallTime cuando, std::string texto, bool alarma) {
    vtRecordatorio r;
    r.id = cuando.time_since_epoch().count();
    r.cuando = cuando;
    r.texto = std::move(texto);
    r.alarma = alarma;
    return r;
  }
};

struct CasoParse {
  int h, m;  // now, on 2026-12-31 UTC
  std::string orden;
  bool ok;
  int dia = 0, hh = 0, mm = 0, ss = 0;  // due: day of the month past 31 means January 2027
  std::string texto;
  bool alarma = false;
};

TEST_F(Recordatorios, ParseTable) {
  const std::vector<CasoParse> casos = {
      {15, 0, "recuerdame en 10 minutos sacar la comida", true, 31, 15, 10, 0, "sacar la comida"},
      {15, 0, "recuerdame en una hora y media que llame a mama", true, 31, 16, 30, 0, "llame a mama"},
      {15, 0, "recuerdame dentro de 2 horas regar las plantas", true, 31, 17, 0, 0, "regar las plantas"},
      {15, 0, "ponme un recordatorio en 30 segundos de que apague", true, 31, 15, 0, 30, "apague"},
      {15, 0, "recuerdame en cuarenta y cinco minutos salir", true, 31, 15, 45, 0, "salir"},
      {15, 0, "recuerdame para en 5 minutos a mirar", true, 31, 15, 5, 0, "mirar"},
      {8, 0, "pon una alarma a las 7", true, 31, 19, 0, 0, "", true},
      {20, 0, "pon una alarma a las 7", true, 32, 7, 0, 0, "", true},
      {8, 0, "pon una alarma a las 7 de la manana", true, 32, 7, 0, 0, "", true},
      {15, 0, "recuerdame manana a las 9 y cuarto ir al banco", true, 32, 9, 15, 0, "ir al banco"},
      {15, 0, "avisame a las 10 de la noche", true, 31, 22, 0, 0, ""},
      {10, 0, "alarma a las 3 pm", true, 31, 15, 0, 0, "", true},
      {10, 0, "recuerdame a la 1 de la tarde comer", true, 31, 13, 0, 0, "comer"},
      {23, 0, "despiertame a las 6 y media", true, 32, 6, 30, 0, "", true},
      {15, 0, "recuerdame a las 7 en punto que salga", true, 31, 19, 0, 0, "salga"},
      {15, 0, "pon una alarma a las 25", false},
      {15, 0, "recuerdame a las 7 y 75", true, 31, 19, 0, 0, "y 75"},
      {15, 0, "recuerdame algo", false},
      {15, 0, "abre la calculadora", false},
      // amounts at or below zero, or too large to hold, are refused
      {15, 0, "recuerdame en -5 minutos algo", false},
      {15, 0, "recuerdame en 0 segundos algo", false},
      {15, 0, "recuerdame en 99999999999 horas algo", false},
      {15, 0, "recuerdame en 99999999999999999999999 minutos algo", false},
      {15, 0, "recuerdame a las -3", false},
      {15, 0, "recuerdame a las 7 y -5 algo", true, 31, 19, 0, 0, "y -5 algo"},
      // midnight, and half an hour
      {15, 0, "recuerdame a las 12 de la noche tomar agua", true, 32, 0, 0, 0, "tomar agua"},
      {15, 0, "pon una alarma a las 12 de la madrugada", true, 32, 0, 0, 0, "", true},
      {8, 0, "recuerdame a las 12 de la tarde comer", true, 31, 12, 0, 0, "comer"},
      {15, 0, "recuerdame en media hora sacar la ropa", true, 31, 15, 30, 0, "sacar la ropa"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.orden + " a las " + std::to_string(c.h));
    a(2026, 12, 31, c.h, c.m);
    VtRecordatorioLeido r = vtParseRecordatorio(c.orden);
    ASSERT_EQ(r.ok, c.ok);
    if (!c.ok) continue;
    clk::WallTime due = c.dia > 31 ? utc(2027, 1, c.dia - 31, c.hh, c.mm) : utc(2026, 12, c.dia, c.hh, c.mm);
    EXPECT_EQ(r.cuando, due + std::chrono::seconds(c.ss)) << fmtLocal(r.cuando, "%F %T");
    EXPECT_EQ(r.texto, c.texto);
    EXPECT_EQ(r.alarma, c.alarma);
  }
}

TEST_F(Recordatorios, TomorrowKeepsItsClockTimeAcrossTheChangeToSummerTime) {
  // No zone files needed: the rule is written out. The clocks go forward on 2026-03-29.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  reloj_ = utc(2026, 3, 28, 19, 0);  // 20:00 local
  VtRecordatorioLeido r = vtParseRecordatorio("pon una alarma manana a las 7");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.cuando, utc(2026, 3, 29, 5, 0));  // 07:00 summer time
  EXPECT_EQ(vtHoraDicha(r.cuando), "a las 7 en punto de la mañana de mañana");
}

TEST_F(Recordatorios, NumbersAndJoiningWords) {
  struct C {
    std::string in;
    bool ok;
    long long n;
    std::string resto;
  };
  for (const C& c : std::vector<C>{{"12 minutos", true, 12, "minutos"},
                                   {"-5 x", true, -5, "x"},
                                   {"+3  a  b", true, 3, "a b"},
                                   {"cuarenta y cinco minutos", true, 45, "minutos"},
                                   {"cuarenta y dos", true, 40, "y dos"},
                                   {"una hora", true, 1, "hora"},
                                   {"media", true, 30, ""},
                                   {"algo", false, 0, ""},
                                   {"", false, 0, ""},
                                   {"-", false, 0, ""},
                                   {"99999999999999999999", false, 0, ""}}) {
    SCOPED_TRACE(c.in);
    VtNumLeido r = vtNum(c.in);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.numero, c.n);
      EXPECT_EQ(r.resto, c.resto);
    }
  }
  EXPECT_EQ(vtQuitaQue(" que llame "), "llame");
  EXPECT_EQ(vtQuitaQue("de que apague"), "apague");
  EXPECT_EQ(vtQuitaQue("para a ir"), "a ir");  // once only
  EXPECT_EQ(vtQuitaQue("a mirar"), "mirar");
  EXPECT_EQ(vtQuitaQue("quesos"), "quesos");
}

TEST_F(Recordatorios, SpokenTimes) {
  a(2026, 12, 31, 10, 0);
  struct C {
    clk::WallTime t;
    std::string dicho;
  };
  for (const C& c : std::vector<C>{
           {utc(2026, 12, 31, 15, 5), "a las 3 y 5 de la tarde"},
           {utc(2026, 12, 31, 0, 30), "a las 12 y 30 de la madrugada"},
           {utc(2026, 12, 31, 12, 0), "a las 12 en punto de la tarde"},
           {utc(2026, 12, 31, 18, 59), "a las 6 y 59 de la tarde"},
           {utc(2026, 12, 31, 19, 0), "a las 7 en punto de la noche"},
           {utc(2026, 12, 31, 6, 0), "a las 6 en punto de la mañana"},
           {utc(2027, 1, 1, 7, 0), "a las 7 en punto de la mañana de mañana"},
           {utc(2027, 1, 2, 19, 0), "a las 7 en punto de la noche del 2 de enero de 2027"},
           {utc(2027, 12, 31, 10, 0), "a las 10 en punto de la mañana del 31 de diciembre de 2027"},
       }) {
    EXPECT_EQ(vtHoraDicha(c.t), c.dicho);
  }
  a(2026, 6, 10, 10, 0);
  EXPECT_EQ(vtHoraDicha(utc(2026, 6, 13, 9, 1)), "a las 9 y 1 de la mañana del 13 de junio");
}

TEST_F(Recordatorios, OrdersCreateListAndClear) {
  a(2026, 12, 31, 15, 0);
  EXPECT_EQ(vantoHandle("Recuérdame en 10 minutos sacar la comida", "panel").texto,
            "Listo, jefe, te recuerdo sacar la comida a las 3 y 10 de la tarde.");
  EXPECT_EQ(vtGetHist().back().herramienta, "recordatorio");
  EXPECT_EQ(vantoHandle("avísame a las 10 de la noche", "panel").texto, "Listo, te aviso a las 10 en punto de la noche.");
  EXPECT_EQ(vantoHandle("pon una alarma mañana a las 7 y media", "panel").texto,
            "Listo, alarma puesta a las 7 y 30 de la mañana de mañana.");
  vtUpdate([](vantoCfg& c) { c.trato = "Ana"; });
  EXPECT_EQ(vantoHandle("recuérdame en 50 horas pagar la luz", "panel").texto,
            "Listo, Ana, te recuerdo pagar la luz a las 5 en punto de la tarde del 2 de enero de 2027.");
  EXPECT_EQ(vantoHandle("recuérdame en 1 hora", "panel").texto, "Listo, te aviso a las 4 en punto de la tarde.");
  EXPECT_EQ(vantoHandle("recuérdame en 2 minutos tomar agua", "panel").texto,
            "Listo, Ana, te recuerdo tomar agua a las 3 y 2 de la tarde.");

  // Sorted by due time; the list names the first four of six.
  auto lista = vtSettings().recordatorios;
  ASSERT_EQ(lista.size(), 6u);
  EXPECT_TRUE(std::is_sorted(lista.begin(), lista.end(), [](auto& x, auto& y) { return x.cuando < y.cuando; }));
  EXPECT_EQ(vantoHandle("¿Qué recordatorios tengo?", "panel").texto,
            "Tienes 6: tomar agua a las 3 y 2 de la tarde; sacar la comida a las 3 y 10 de la tarde; alarma a las 4 en "
            "punto de la tarde; alarma a las 10 en punto de la noche.");
  // The list phrase comes before the clear phrase.
  EXPECT_EQ(vantoHandle("mis alarmas borra las alarmas", "panel").texto.substr(0, 10), "Tienes 6: ");

  // They are in the file: a new start reads them back.
  vtAjustesReiniciarParaPruebas();
  EXPECT_EQ(vtSettings().recordatorios.size(), 6u);
  EXPECT_EQ(vtSettings().recordatorios[0].texto, "tomar agua");

  EXPECT_EQ(vantoHandle("borra los recordatorios", "panel").texto, "Listo, borré tus recordatorios y alarmas.");
  EXPECT_TRUE(vtSettings().recordatorios.empty());
  EXPECT_EQ(vantoHandle("mis recordatorios", "panel").texto, "No tienes recordatorios ni alarmas pendientes, Ana.");
  // An opening without a time is not a reminder order: it goes on down the interpreter.
  EXPECT_FALSE(vtOrdenRecordatorio("recuerdame algo").manejada);
}

TEST_F(Recordatorios, CheckFiresWhatIsDueWithNoticeLogHistoryAndSpeech) {
  clk::WallTime t = utc(2026, 12, 31, 7, 0);
  reloj_ = t;
  vtUpdate([&](vantoCfg& c) {
    c.muted = false;  // a new settings file starts muted
    c.recordatorios = {entrada(t - std::chrono::minutes(11), "", true),       // missed
                       entrada(t - std::chrono::minutes(5), "", true),        // late alarm
                       entrada(t, "llamar a Ana", false),                     // on time
                       entrada(t - std::chrono::seconds(1), "", false),       // reminder without text
                       entrada(t - std::chrono::minutes(2), "medicina", true),
                       entrada(t + std::chrono::seconds(1), "después", false)};  // future: kept
  });
  EXPECT_EQ(vtRecordatoriosTick(), 5);
  auto quedan = vtSettings().recordatorios;
  ASSERT_EQ(quedan.size(), 1u);
  EXPECT_EQ(quedan[0].texto, "después");

  const std::vector<std::string> msgs = {"Mientras la PC estaba apagada se pasó un recordatorio de las 06:49.",
                                         "¡jefe, es hora! Tu alarma de las 06:55.", "jefe, te recuerdo: llamar a Ana.",
                                         "jefe, me pediste que te avisara a esta hora.", "¡jefe, es hora! medicina."};
  std::vector<std::string> avisos;
  for (auto& m : msgs) avisos.push_back("VANTO · Recordatorio|" + m);
  EXPECT_EQ(avisos_, avisos);
  // Alarms on time or up to 10 minutes late are said twice; the missed one once.
  EXPECT_EQ(voz_, (std::vector<std::string>{msgs[0], msgs[1], msgs[1], msgs[2], msgs[3], msgs[4], msgs[4]}));
  auto h = vtGetHist();
  ASSERT_EQ(h.size(), 5u);
  for (size_t i = 0; i < h.size(); ++i) {
    EXPECT_EQ(h[i].origen, "recordatorio");
    EXPECT_EQ(h[i].usuario, "");
    EXPECT_EQ(h[i].respuesta, msgs[i]);
    EXPECT_EQ(h[i].t, "07:00:00");
  }
  // The log keeps its last lines: the five newest are the loop's.
  auto lg = logSnapshot();
  ASSERT_GE(lg.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const auto& l = lg[lg.size() - 5 + i];
    EXPECT_EQ(l.origen, "vanto recordatorio");
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(l.res, msgs[i]);
  }
  EXPECT_EQ(lg[lg.size() - 3].accion, "llamar a Ana");

  // Nothing due: nothing happens.
  limpiar();
  EXPECT_EQ(vtRecordatoriosTick(), 0);
  EXPECT_TRUE(avisos_.empty());
}

TEST_F(Recordatorios, MutedStillShowsButDoesNotSpeak) {
  clk::WallTime t = utc(2026, 12, 31, 7, 0);
  reloj_ = t;
  vtUpdate([&](vantoCfg& c) {
    c.muted = true;
    c.trato = "  Luis ";
    c.recordatorios = {entrada(t - std::chrono::hours(1), "pagar", false)};
  });
  EXPECT_EQ(vtRecordatoriosTick(), 1);
  EXPECT_EQ(avisos_, (std::vector<std::string>{
                         "VANTO · Recordatorio|Mientras la PC estaba apagada se pasó un recordatorio de las 06:00: pagar."}));
  EXPECT_TRUE(voz_.empty());
}

TEST_F(Recordatorios, AReminderSetBeforeARestartFiresAfterIt) {
  a(2026, 12, 31, 15, 0);
  vantoHandle("recuérdame en 10 minutos sacar la comida", "panel");
  vantoHandle("pon una alarma a las 4 de la tarde", "panel");
  // The agent stops; it is started again an hour later.
  vtAjustesReiniciarParaPruebas();
  limpiar();
  a(2026, 12, 31, 16, 5);
  EXPECT_EQ(vtRecordatoriosTick(), 2);
  EXPECT_EQ(avisos_, (std::vector<std::string>{
                         "VANTO · Recordatorio|Mientras la PC estaba apagada se pasó un recordatorio de las 15:10: sacar "
                         "la comida.",
                         "VANTO · Recordatorio|¡jefe, es hora! Tu alarma de las 16:00."}));
  vtAjustesReiniciarParaPruebas();
  EXPECT_TRUE(vtSettings().recordatorios.empty());
}

TEST_F(Recordatorios, TheLoopChecksEveryTenSecondsOnTheClockSeam) {
  clk::setScale(0.001);
  std::mutex m;
  std::vector<clk::Ms> esperas;
  clk::setSleepObserver([&](clk::Ms d) {
    std::lock_guard l(m);
    esperas.push_back(d);
  });
  clk::WallTime t = utc(2026, 12, 31, 7, 0);
  reloj_ = t;
  vtUpdate([&](vantoCfg& c) { c.recordatorios = {entrada(t, "regar", false)}; });
  ASSERT_TRUE(vtTarea("recordatorios", vtRecordatoriosLoop));
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(mu_);
      if (!avisos_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  vtTareasParar();
  clk::setSleepObserver(nullptr);
  EXPECT_EQ(avisos_, (std::vector<std::string>{"VANTO · Recordatorio|jefe, te recuerdo: regar."}));
  ASSERT_FALSE(esperas.empty());
  EXPECT_EQ(esperas[0], std::chrono::seconds(10));
}

TEST_F(Recordatorios, AnEntryAddedWhileTheLoopFiresIsNeverLost) {
  // Orders add reminders due at once while the loop runs: each is fired once, none dropped.
  clk::setScale(0.0001);
  clk::WallTime t = utc(2026, 12, 31, 7, 0);
  reloj_ = t;
  ASSERT_TRUE(vtTarea("recordatorios", vtRecordatoriosLoop));
  for (int i = 0; i < 200; ++i) {
    vtUpdate([&](vantoCfg& c) { c.recordatorios.push_back(entrada(t, "r" + std::to_string(i), false)); });
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 500 && !vtSettings().recordatorios.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  vtTareasParar();
  std::set<std::string> vistos;
  {
    std::lock_guard l(mu_);
    for (auto& a : avisos_) EXPECT_TRUE(vistos.insert(a).second) << a;
  }
  EXPECT_EQ(vistos.size(), 200u);
}

// ---- small talk ----

struct CasoCharla {
  std::string orden;
  int hora;
  std::vector<std::string> variantes;  // empty: not small talk
};

TEST_F(Recordatorios, SmallTalkGroups) {
  const std::vector<CasoCharla> casos = {
      {"hola", 9, {"Buenos días, jefe. ¿En qué te ayudo?", "¡Hola, jefe! Aquí estoy, dime qué necesitas.",
                   "Buenos días, jefe. ¿Qué hacemos hoy?"}},
      {"buenas tardes", 12, {"Buenas tardes, jefe. ¿En qué te ayudo?", "¡Hola, jefe! Aquí estoy, dime qué necesitas.",
                             "Buenas tardes, jefe. ¿Qué hacemos hoy?"}},
      {"hola como estas", 4, {"Buenas noches, jefe. Aquí andamos, al cien. ¿Y tú cómo estás?",
                              "¡Hola, jefe! Muy bien, gracias por preguntar. ¿Cómo te va a ti?",
                              "Buenas noches, jefe. Todo en orden por aquí. ¿Cómo amaneciste?"}},
      {"buenas noches vanto", 22, {"Buenas noches, jefe. ¿En qué te ayudo?", "¡Hola, jefe! Aquí estoy, dime qué necesitas.",
                                   "Buenas noches, jefe. ¿Qué hacemos hoy?"}},
      {"hola abre la calculadora", 9, {}},
      {"hola sube el volumen", 9, {}},
      {"que tal", 9, {"Muy bien, jefe, listo para lo que necesites. ¿Y tú cómo estás?",
                      "Al cien, jefe. Gracias por preguntar. ¿Cómo te va a ti?", "Todo en orden por aquí. ¿Cómo estás tú, jefe?"}},
      {"y tu que tal te va en el trabajo", 9, {}},
      {"estoy bien gracias", 9, {"Me da gusto, jefe. ¿En qué te ayudo?", "Qué bueno. Aquí estoy para lo que se ofrezca.",
                                 "Excelente, jefe. Tú dime."}},
      {"estoy cansado", 9, {"Ánimo, jefe. Si quieres te pongo música tranquila o te ayudo con lo pendiente para que descanses.",
                            "Lo siento, jefe. Dime en qué te ayudo para quitarte carga de encima."}},
      {"gracias por todo", 9, {"De nada, jefe.", "Para eso estoy.", "Cuando quieras, jefe.", "Con gusto."}},
      {"quien eres", 9, {"Soy Vanto, tu asistente personal. Controlo tu computadora y platico contigo cuando quieras."}},
      {"estas", 9, {"Sí, aquí estoy, jefe. ¿Qué necesitas?", "Fuerte y claro, jefe.", "Aquí ando. Dime."}},
      {"me escuchas", 9, {"Sí, aquí estoy, jefe. ¿Qué necesitas?", "Fuerte y claro, jefe.", "Aquí ando. Dime."}},
      {"me voy a dormir", 9, {"Que descanses, jefe.", "Buenas noches, jefe. Aquí me quedo cuidando."}},
      {"abre el bloc de notas", 9, {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.orden);
    a(2026, 12, 31, c.hora, 0);
    VtManejo m = vtCharla(c.orden, vtSettings());
    EXPECT_EQ(m.manejada, !c.variantes.empty());
    if (m.manejada) EXPECT_NE(std::find(c.variantes.begin(), c.variantes.end(), m.respuesta), c.variantes.end()) << m.respuesta;
  }
}

TEST_F(Recordatorios, PickerCountsItsCallsAndTheClock) {
  const std::vector<std::string> v = {"a", "b", "c", "d"};
  reloj_ = utc(2026, 12, 31, 9, 0) + std::chrono::nanoseconds(3);
  uint64_t ns = static_cast<uint64_t>(reloj_.time_since_epoch() / std::chrono::nanoseconds(1));
  vtElegirReiniciarParaPruebas();
  for (uint64_t n = 1; n <= 9; ++n) EXPECT_EQ(vtElegir(v), v[(n + ns % 7) % 4]);
  // Many callers at once: every call is counted once.
  vtElegirReiniciarParaPruebas();
  std::vector<std::thread> hilos;
  for (int i = 0; i < 8; ++i)
    hilos.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) (void)vtElegir(v);
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(vtElegir(v), v[(8001 + ns % 7) % 4]);
}

}  // namespace
