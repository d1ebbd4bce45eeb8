#include "assistant/asistente_recordatorios.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <utility>

#include "assistant/asistente.h"
#include "assistant/vanto.h"
#include "assistant/vanto_texto.h"
#include "core/main.h"
#include "core/tareas.h"

namespace {

using namespace std::chrono_literals;

// Relative amounts beyond this are refused rather than overflowed into the past.
constexpr long long kMaxSegundos = 10LL * 366 * 24 * 3600;

struct Palabra {
  std::string_view w;
  int n;
};
constexpr std::array<Palabra, 21> kNumeros = {{{"un", 1},        {"una", 1},        {"uno", 1},      {"dos", 2},
                                               {"tres", 3},      {"cuatro", 4},     {"cinco", 5},    {"seis", 6},
                                               {"siete", 7},     {"ocho", 8},       {"nueve", 9},    {"diez", 10},
                                               {"once", 11},     {"doce", 12},      {"quince", 15},  {"veinte", 20},
                                               {"treinta", 30},  {"cuarenta", 40},  {"cuarenta y cinco", 45},
                                               {"cincuenta", 50}, {"media", 30}}};

bool empieza(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string> palabras(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string unir(const std::vector<std::string>& w, size_t desde) {
  std::string out;
  for (size_t i = desde; i < w.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += w[i];
  }
  return out;
}

const int* numeroDe(std::string_view w) {
  for (auto& p : kNumeros)
    if (p.w == w) return &p.n;
  return nullptr;
}

std::tm local(clk::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// The local calendar day of tm moved by dias, at hour:minute:00; the C library settles daylight
// saving, so "tomorrow at 7" stays 7:00 across a change of the clocks.
clk::WallTime aLas(std::tm tm, int dias, int hora, int minuto) {
  tm.tm_mday += dias;
  tm.tm_hour = hora;
  tm.tm_min = minuto;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

bool mismoDia(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

const char* const kMeses[] = {"enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
                              "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};

std::string hhmm(clk::WallTime t) { return fmtLocal(t, "%H:%M"); }

std::atomic<uint64_t> gElegidas{0};

bool comoEstas(const std::string& t) { return vtHas(t, {"como estas", "como te va", "que tal", "como andas", "que onda"}); }

}  // namespace

VtNumLeido vtNum(const std::string& texto) {
  auto w = palabras(texto);
  if (w.empty()) return {};
  std::string_view d = w[0];
  bool mas = !d.empty() && d[0] == '+';
  if (mas) d.remove_prefix(1);  // from_chars takes "-" but not "+"
  if (!d.empty() && ((d[0] >= '0' && d[0] <= '9') || (d[0] == '-' && !mas && d.size() > 1))) {
    long long n = 0;
    auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
    if (ec == std::errc() && ptr == d.data() + d.size()) return {n, unir(w, 1), true};
  }
  if (w.size() >= 3) {
    if (const int* v = numeroDe(w[0] + " " + w[1] + " " + w[2])) return {*v, unir(w, 3), true};
  }
  if (const int* v = numeroDe(w[0])) return {*v, unir(w, 1), true};
  return {};
}

std::string vtQuitaQue(const std::string& texto) {
  std::string t = vtRecortar(texto);
  for (std::string_view p : {"que ", "de que ", "para ", "a "}) {
    if (empieza(t, p)) return vtRecortar(std::string_view(t).substr(p.size()));
  }
  return t;
}

VtRecordatorioLeido vtParseRecordatorio(const std::string& orden) {
  VtRecordatorioLeido out;
  std::string cuerpo;
  bool hallado = false;
  for (std::string_view p : {"recuerdame ", "recordarme ", "avisame ", "pon un recordatorio ", "ponme un recordatorio ",
                             "crea un recordatorio "}) {
    if (empieza(orden, p)) {
      cuerpo = vtRecortar(std::string_view(orden).substr(p.size()));
      hallado = true;
      break;
    }
  }
  if (!hallado) {
    for (std::string_view p : {"pon una alarma ", "ponme una alarma ", "crea una alarma ", "despiertame ", "alarma "}) {
      if (empieza(orden, p)) {
        cuerpo = vtRecortar(std::string_view(orden).substr(p.size()));
        hallado = out.alarma = true;
        break;
      }
    }
  }
  if (!hallado) return {};
  if (empieza(cuerpo, "para ")) cuerpo = cuerpo.substr(5);
  clk::WallTime ahora = vtReloj();

  // In so many minutes, hours or seconds.
  for (std::string_view p : {"en ", "dentro de "}) {
    if (!empieza(cuerpo, p)) continue;
    std::string resto = vtRecortar(std::string_view(cuerpo).substr(p.size()));
    VtNumLeido n = vtNum(resto);
    auto w = palabras(n.resto);
    if (!n.ok || w.empty()) continue;
    long long unidad = 0;
    if (empieza(w[0], "minuto")) unidad = 60;
    else if (empieza(w[0], "hora")) unidad = 3600;
    else if (empieza(w[0], "segundo")) unidad = 1;
    if (!unidad) continue;
    // A past or zero offset would fire at once as a missed reminder; a huge one cannot be held.
    if (n.numero <= 0 || n.numero > kMaxSegundos / unidad) continue;
    long long seg = n.numero * unidad;
    // "media hora" is half an hour, not thirty hours.
    if (unidad == 3600 && palabras(resto)[0] == "media") seg = 1800;
    std::string texto = vtQuitaQue(unir(w, 1));
    if (empieza(texto, "y media")) {
      texto = vtQuitaQue(texto.substr(7));
      seg += 1800;
    }
    out.cuando = ahora + std::chrono::seconds(seg);
    out.texto = std::move(texto);
    out.ok = true;
    return out;
  }

  // At a clock time.
  bool manana = false;
  std::string resto;
  hallado = false;
  for (std::string_view p : {"manana a las ", "a las ", "a la "}) {
    if (empieza(cuerpo, p)) {
      manana = p == "manana a las ";
      resto = vtRecortar(std::string_view(cuerpo).substr(p.size()));
      hallado = true;
      break;
    }
  }
  if (!hallado) return {};
  VtNumLeido h = vtNum(resto);
  if (!h.ok || h.numero < 0 || h.numero > 23) return {};
  int hora = static_cast<int>(h.numero);
  int minuto = 0;
  std::string t = vtRecortar(h.resto);
  if (empieza(t, "y media")) {
    minuto = 30;
    t = vtRecortar(std::string_view(t).substr(7));
  } else if (empieza(t, "y cuarto")) {
    minuto = 15;
    t = vtRecortar(std::string_view(t).substr(8));
  } else if (empieza(t, "y ")) {
    VtNumLeido m = vtNum(t.substr(2));
    if (m.ok && m.numero >= 0 && m.numero < 60) {
      minuto = static_cast<int>(m.numero);
      t = vtRecortar(m.resto);
    }
  }
  if (empieza(t, "en punto")) t = vtRecortar(std::string_view(t).substr(8));
  bool parte = false, tarde = false, deNoche = false;
  for (std::string_view p : {"de la manana", "de la madrugada"}) {
    if (empieza(t, p)) {
      t = vtRecortar(std::string_view(t).substr(p.size()));
      parte = true;
      if (p == "de la madrugada") deNoche = true;
    }
  }
  for (std::string_view p : {"de la tarde", "de la noche", "pm", "p m"}) {
    if (empieza(t, p)) {
      t = vtRecortar(std::string_view(t).substr(p.size()));
      parte = tarde = true;
      if (p == "de la noche") deNoche = true;
    }
  }
  if (tarde && hora < 12) hora += 12;
  // "las 12 de la noche" and "de la madrugada" are midnight.
  if (deNoche && h.numero == 12) hora = 0;
  std::tm hoy = local(ahora);
  clk::WallTime cand = aLas(hoy, 0, hora, minuto);
  if (manana) out.cuando = aLas(hoy, 1, hora, minuto);
  else if (cand > ahora) out.cuando = cand;
  else if (!parte && hora < 12 && aLas(hoy, 0, hora + 12, minuto) > ahora) out.cuando = aLas(hoy, 0, hora + 12, minuto);
  else out.cuando = aLas(hoy, 1, hora, minuto);
  out.texto = vtQuitaQue(t);
  out.ok = true;
  return out;
}

std::string vtHoraDicha(clk::WallTime t) {
  std::tm tm = local(t);
  int h = tm.tm_hour, m = tm.tm_min;
  int h12 = (h == 0 || h == 12) ? 12 : (h > 12 ? h - 12 : h);
  const char* parte = h >= 6 && h <= 11    ? "de la mañana"
                      : h >= 12 && h <= 18 ? "de la tarde"
                      : h >= 19            ? "de la noche"
                                           : "de la madrugada";
  std::tm hoy = local(vtReloj());
  std::string extra;
  if (!mismoDia(tm, hoy)) {
    std::tm manana = local(aLas(hoy, 1, 12, 0));
    if (mismoDia(tm, manana)) {
      extra = " de mañana";
    } else {
      extra = " del " + std::to_string(tm.tm_mday) + " de " + kMeses[tm.tm_mon];
      if (tm.tm_year != hoy.tm_year) extra += " de " + std::to_string(tm.tm_year + 1900);
    }
  }
  if (m != 0) return "a las " + std::to_string(h12) + " y " + std::to_string(m) + " " + parte + extra;
  return "a las " + std::to_string(h12) + " en punto " + parte + extra;
}

VtManejo vtOrdenRecordatorio(const std::string& orden) {
  vantoCfg s = vtSettings();
  std::string trato = vtTrato(s);
  if (vtHas(orden, {"que recordatorios tengo", "mis recordatorios", "que alarmas tengo", "mis alarmas",
                    "tengo recordatorios", "tengo alarmas"})) {
    if (s.recordatorios.empty()) return {"No tienes recordatorios ni alarmas pendientes, " + trato + ".", true};
    std::string lista;
    for (size_t i = 0; i < s.recordatorios.size() && i < 4; ++i) {
      const auto& r = s.recordatorios[i];
      if (i) lista += "; ";
      lista += (r.texto.empty() ? std::string("alarma") : r.texto) + " " + vtHoraDicha(r.cuando);
    }
    return {"Tienes " + std::to_string(s.recordatorios.size()) + ": " + lista + ".", true};
  }
  if (vtHas(orden, {"borra los recordatorios", "borra todos los recordatorios", "cancela los recordatorios",
                    "quita los recordatorios", "borra las alarmas", "cancela las alarmas", "quita las alarmas",
                    "cancela la alarma", "quita la alarma"})) {
    vtUpdate([](vantoCfg& c) { c.recordatorios.clear(); });
    return {"Listo, borré tus recordatorios y alarmas.", true};
  }
  VtRecordatorioLeido r = vtParseRecordatorio(orden);
  if (!r.ok) return {};
  vtRecordatorio nuevo;
  nuevo.id = std::chrono::duration_cast<std::chrono::nanoseconds>(vtReloj().time_since_epoch()).count();
  nuevo.cuando = r.cuando;
  nuevo.texto = r.texto;
  nuevo.alarma = r.alarma;
  vtUpdate([&](vantoCfg& c) {
    c.recordatorios.push_back(nuevo);
    std::stable_sort(c.recordatorios.begin(), c.recordatorios.end(),
                     [](const vtRecordatorio& a, const vtRecordatorio& b) { return a.cuando < b.cuando; });
  });
  std::string cuando = vtHoraDicha(r.cuando);
  if (r.alarma) return {"Listo, alarma puesta " + cuando + ".", true};
  if (r.texto.empty()) return {"Listo, te aviso " + cuando + ".", true};
  return {"Listo, " + trato + ", te recuerdo " + r.texto + " " + cuando + ".", true};
}

int vtRecordatoriosTick() {
  clk::WallTime ahora = vtReloj();
  vantoCfg copia = vtSettings();
  bool hay = std::any_of(copia.recordatorios.begin(), copia.recordatorios.end(),
                         [&](const vtRecordatorio& r) { return r.cuando <= ahora; });
  if (!hay) return 0;
  // The due entries are taken out inside the one change, so an entry added meanwhile is either
  // fired here or kept for the next check, never dropped unannounced.
  std::vector<vtRecordatorio> vencidos;
  vtUpdate([&](vantoCfg& c) {
    std::vector<vtRecordatorio> quedan;
    for (auto& r : c.recordatorios) (r.cuando <= ahora ? vencidos : quedan).push_back(std::move(r));
    c.recordatorios = std::move(quedan);
  });
  std::string trato = vtTrato(copia);
  for (const auto& r : vencidos) {
    auto tarde = std::chrono::duration_cast<std::chrono::seconds>(ahora - r.cuando).count();
    std::string msg;
    if (tarde > 600) {
      msg = "Mientras la PC estaba apagada se pasó un recordatorio de las " + hhmm(r.cuando);
      msg += r.texto.empty() ? "." : ": " + r.texto + ".";
    } else if (r.alarma) {
      msg = r.texto.empty() ? "¡" + trato + ", es hora! Tu alarma de las " + hhmm(r.cuando) + "."
                            : "¡" + trato + ", es hora! " + r.texto + ".";
    } else {
      msg = r.texto.empty() ? trato + ", me pediste que te avisara a esta hora." : trato + ", te recuerdo: " + r.texto + ".";
    }
    if (vtAvisoPC) vtAvisoPC(msg, "VANTO · Recordatorio");
    addLog("vanto recordatorio", r.texto, true, msg);
    vtAddHist(fmtLocal(vtReloj(), "%H:%M:%S"), "recordatorio", "", msg, "");
    if (copia.muted || !vtOfrecerVoz) continue;
    std::string dicho = vtRecortar(msg);
    if (dicho.empty()) continue;
    (void)vtOfrecerVoz(dicho, copia.voice_rate);
    if (r.alarma && tarde <= 600) (void)vtOfrecerVoz(dicho, copia.voice_rate);
  }
  return static_cast<int>(vencidos.size());
}

void vtRecordatoriosLoop(std::stop_token st) {
  while (vtEsperar(st, std::chrono::seconds(10))) vtRecordatoriosTick();
}

std::string vtElegir(const std::vector<std::string>& variantes) {
  if (variantes.empty()) return "";
  uint64_t n = gElegidas.fetch_add(1) + 1;
  auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(vtReloj().time_since_epoch()).count());
  return variantes[(n + ns % 7) % variantes.size()];
}

void vtElegirReiniciarParaPruebas() { gElegidas = 0; }

VtManejo vtCharla(const std::string& orden, const vantoCfg& s) {
  std::string trato = vtTrato(s);
  int h = local(vtReloj()).tm_hour;
  std::string saludo = h >= 5 && h <= 11 ? "Buenos días" : h >= 12 && h <= 18 ? "Buenas tardes" : "Buenas noches";
  size_t nPalabras = palabras(orden).size();
  bool pregunta = comoEstas(orden);
  bool esSaludo = orden == "hola" || empieza(orden, "hola ") || empieza(orden, "buenos dias") ||
                  empieza(orden, "buenas tardes") || empieza(orden, "buenas noches") || empieza(orden, "buen dia");
  if (esSaludo && !vtHas(orden, {"abre", "cierra", "pon ", "busca", "sube", "baja"})) {
    if (pregunta)
      return {vtElegir({saludo + ", " + trato + ". Aquí andamos, al cien. ¿Y tú cómo estás?",
                        "¡Hola, " + trato + "! Muy bien, gracias por preguntar. ¿Cómo te va a ti?",
                        saludo + ", " + trato + ". Todo en orden por aquí. ¿Cómo amaneciste?"}),
              true};
    return {vtElegir({saludo + ", " + trato + ". ¿En qué te ayudo?", "¡Hola, " + trato + "! Aquí estoy, dime qué necesitas.",
                      saludo + ", " + trato + ". ¿Qué hacemos hoy?"}),
            true};
  }
  if (pregunta && nPalabras < 6)
    return {vtElegir({"Muy bien, " + trato + ", listo para lo que necesites. ¿Y tú cómo estás?",
                      "Al cien, " + trato + ". Gracias por preguntar. ¿Cómo te va a ti?",
                      "Todo en orden por aquí. ¿Cómo estás tú, " + trato + "?"}),
            true};
  if (vtHas(orden, {"estoy bien", "muy bien", "bien gracias", "todo bien"}) && nPalabras < 7)
    return {vtElegir({"Me da gusto, " + trato + ". ¿En qué te ayudo?", "Qué bueno. Aquí estoy para lo que se ofrezca.",
                      "Excelente, " + trato + ". Tú dime."}),
            true};
  if (vtHas(orden, {"estoy cansado", "estoy cansada", "estoy triste", "me siento mal", "estoy estresado",
                    "estoy estresada"}))
    return {vtElegir({"Ánimo, " + trato +
                          ". Si quieres te pongo música tranquila o te ayudo con lo pendiente para que descanses.",
                      "Lo siento, " + trato + ". Dime en qué te ayudo para quitarte carga de encima."}),
            true};
  if (vtHas(orden, {"gracias"}))
    return {vtElegir({"De nada, " + trato + ".", "Para eso estoy.", "Cuando quieras, " + trato + ".", "Con gusto."}), true};
  if (vtHas(orden, {"como te llamas", "quien eres", "tu nombre"}))
    return {"Soy Vanto, tu asistente personal. Controlo tu computadora y platico contigo cuando quieras.", true};
  if (vtHas(orden, {"estas ahi", "me escuchas", "me oyes"}) || orden == "estas")
    return {vtElegir({"Sí, aquí estoy, " + trato + ". ¿Qué necesitas?", "Fuerte y claro, " + trato + ".", "Aquí ando. Dime."}),
            true};
  if (vtHas(orden, {"buenas noches vanto", "me voy a dormir", "hasta manana"}))
    return {vtElegir({"Que descanses, " + trato + ".", "Buenas noches, " + trato + ". Aquí me quedo cuidando."}), true};
  return {};
}
