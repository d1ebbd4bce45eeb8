// The fixed command families: common orders turned into tool calls without any AI, tried in a fixed
// order, the first that applies answering.
#include <cstdio>
#include <ctime>

#include "assistant/asistente.h"
#include "assistant/vanto.h"
#include "assistant/vanto_familias.h"
#include "assistant/vanto_texto.h"
#include "assistant/voz.h"

namespace {

// Runs the tool; on success the reply is exito (and the result is handed back when devolver), on
// failure the failure reply. Answers whether the tool succeeded.
bool herramienta(VtOrden& o, const std::string& tool, Json args, const std::string& exito, bool devolver = false) {
  ToolResult r = o.correr(tool, std::move(args));
  // Console-style tools (closing a program) report a failure in their text without the flag.
  if (r.isError || startsWith(vtTextOf(r), "ERROR: ")) {
    o.respuesta = vtRespuestaFallo(r);
    o.ok = false;
    return false;
  }
  o.respuesta = exito;
  o.ok = true;
  if (devolver) o.resultado = std::move(r);
  return true;
}

void pregunta(VtOrden& o, std::string texto) {
  o.respuesta = std::move(texto);
  o.ok = false;
}

void local(VtOrden& o, std::string texto, bool ok = true) {
  o.respuesta = std::move(texto);
  o.ok = ok;
}

std::string quitarPrimerPrefijo(const std::string& t, std::initializer_list<std::string_view> ps) {
  for (auto p : ps)
    if (startsWith(t, p)) return vtRecortar(std::string_view(t).substr(p.size()));
  return t;
}

std::string baseName(const std::string& p) {
  size_t i = p.find_last_of("\\/");
  return i == std::string::npos ? p : p.substr(i + 1);
}

// The list "encontrados" of a search result; a text that cannot be read is an empty list.
std::vector<std::string> encontrados(const ToolResult& r) {
  std::vector<std::string> out;
  auto j = parseJSON(vtTextOf(r));
  if (!j || !j->is_object()) return out;
  auto it = j->find("encontrados");
  if (it == j->end() || !it->is_array()) return out;
  for (auto& x : *it)
    if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

std::string reemplazarPrimero(std::string s, std::string_view de, std::string_view por) {
  size_t i = s.find(de);
  if (i != std::string::npos) s.replace(i, de.size(), por);
  return s;
}

bool volumen(VtOrden& o) {
  const std::string& t = o.texto;
  auto n = vtFirstNum(t);
  if (n.hallado && vtHas(t, {" a ", " en ", " al ", "pon", "fija", "%", "por ciento"})) {
    herramienta(o, "volumen", Json{{"accion", "fijar"}, {"nivel", n.valor}},
                "Listo, volumen en " + std::to_string(n.valor) + " por ciento.");
    return true;
  }
  bool subir = vtHas(t, {"sube", "subir", "levanta", "mas"});
  if (subir || vtHas(t, {"baja", "bajar", "menos"})) {
    Json a{{"accion", subir ? "subir" : "bajar"}};
    if (n.hallado) a["pasos"] = std::min(n.valor, 50);
    herramienta(o, "volumen", std::move(a), subir ? "Listo, subí el volumen." : "Listo, bajé el volumen.");
    return true;
  }
  pregunta(o, "¿Quieres que suba, baje o fije el volumen?");
  return true;
}

void espacio(VtOrden& o) {
  ToolResult r = o.correr("info_sistema", Json::object());
  if (r.isError) {
    o.respuesta = vtRespuestaFallo(r);
    o.ok = false;
    return;
  }
  auto j = parseJSON(vtTextOf(r));
  const Json* d = nullptr;
  if (j && j->is_object())
    if (auto it = j->find("discos"); it != j->end() && it->is_array() && !it->empty() && (*it)[0].is_object())
      d = &(*it)[0];
  if (!d) {
    local(o, "No pude leer el espacio en disco.", false);
    return;
  }
  char buf[256];
  std::snprintf(buf, sizeof buf, "%.0f GB libres de %.0f.", jNum(*d, "libre_gb"), jNum(*d, "total_gb"));
  local(o, "En el disco " + jStr(*d, "unidad") + " quedan " + buf);
}

void buscar(VtOrden& o) {
  std::string nombre = vtStripArticles(quitarPrimerPrefijo(o.texto, {"buscame ", "busca ", "buscar ", "encuentra "}));
  if (nombre.empty()) {
    pregunta(o, "¿Qué archivo quieres que busque?");
    return;
  }
  ToolResult r = o.correr("buscar_archivos", Json{{"carpeta", homeDir()}, {"patron", "*" + nombre + "*"}, {"limite", 20}});
  if (r.isError) {
    o.respuesta = vtRespuestaFallo(r);
    o.ok = false;
    return;
  }
  auto l = encontrados(r);
  if (l.empty()) {
    local(o, "No encontré archivos con ese nombre.", false);
    return;
  }
  if (l.size() == 1) local(o, "Encontré uno: " + baseName(l[0]) + ".");
  else local(o, "Encontré " + std::to_string(l.size()) + " archivos con ese nombre. El primero es " + baseName(l[0]) + ".");
  o.resultado = std::move(r);
}

void leer(VtOrden& o) {
  std::string nombre = vtStripArticles(quitarPrimerPrefijo(o.texto, {"leeme ", "lee ", "leer "}));
  nombre = quitarPrimerPrefijo(nombre, {"archivo "});
  if (nombre.empty()) {
    pregunta(o, "¿Qué archivo quieres que lea?");
    return;
  }
  ToolResult r = o.correr("buscar_archivos", Json{{"carpeta", homeDir()}, {"patron", "*" + nombre + "*"}, {"limite", 5}});
  if (r.isError) {
    o.respuesta = vtRespuestaFallo(r);
    o.ok = false;
    return;
  }
  auto l = encontrados(r);
  if (l.empty()) {
    local(o, "No encontré ese archivo.", false);
    return;
  }
  std::string base = baseName(l[0]);
  size_t punto = base.rfind('.');
  std::string ext = punto == std::string::npos ? "" : lower(base.substr(punto));
  if (ext != ".txt" && ext != ".md" && ext != ".log" && ext != ".json" && ext != ".csv" && ext != ".ini") {
    local(o, "Ese archivo no es de texto, no lo puedo leer en voz.", false);
    return;
  }
  herramienta(o, "leer_archivo", Json{{"ruta", l[0]}, {"modo", "texto"}}, "Listo, te muestro el contenido en el panel.", true);
}

void carpeta(VtOrden& o) {
  std::string t = o.texto;
  for (std::string_view w : {"nueva carpeta", "carpeta", "crear", "crea"}) t = reemplazarPrimero(t, w, " ");
  std::string lugar;
  for (std::string_view w : {"descargas", "documentos", "escritorio", "imagenes", "musica", "videos"}) {
    std::string en = " en " + std::string(w);
    if (t.find(en) != std::string::npos) {
      t = reemplazarPrimero(t, en, " ");
      lugar = w;
      break;
    }
  }
  std::string nombre = vtStripArticles(vtNormalize(t));
  if (nombre.empty()) {
    pregunta(o, "¿Cómo se llama la carpeta?");
    return;
  }
  std::string ruta = lugar.empty() ? joinPath(homeDir(), nombre) : lugar + "\\" + nombre;
  herramienta(o, "crear_carpeta", Json{{"ruta", ruta}}, "Listo, creé la carpeta " + nombre + ".");
}

void abrir(VtOrden& o, const std::string& resto) {
  std::string nombre = vtStripArticles(resto);
  if (nombre.empty()) {
    pregunta(o, "¿Qué quieres que abra?");
    return;
  }
  if (startsWith(nombre, "carpeta ")) {
    std::string c = vtRecortar(std::string_view(nombre).substr(8));
    herramienta(o, "abrir", Json{{"objetivo", c}}, "Listo, abrí la carpeta " + c + ".");
    return;
  }
  if (auto it = o.ajustes.programs.find(nombre); it != o.ajustes.programs.end()) {
    herramienta(o, "abrir", Json{{"objetivo", it->second.open}}, "Listo, abrí " + nombre + ".");
    return;
  }
  if (auto s = vtSitio(nombre)) {
    herramienta(o, "abrir", Json{{"objetivo", s->url}}, "Listo, abrí " + s->nombre + ".");
    return;
  }
  herramienta(o, "abrir", Json{{"objetivo", nombre}}, "Listo, abrí " + nombre + ".");
}

void cerrar(VtOrden& o, const std::string& resto) {
  std::string nombre = vtStripArticles(resto);
  if (nombre.empty()) {
    pregunta(o, "¿Qué quieres que cierre?");
    return;
  }
  auto it = o.ajustes.programs.find(nombre);
  std::string objetivo = it != o.ajustes.programs.end() ? it->second.close : nombre;
  herramienta(o, "cerrar_app", Json{{"nombre", objetivo}}, "Listo, cerré " + nombre + ".");
}

}  // namespace

std::string vtRespuestaFallo(const ToolResult& r) {
  std::string t = vtTextOf(r);
  if (startsWith(t, "Error: ") || startsWith(t, "ERROR: ")) t = t.substr(7);
  t = std::string(cutBytes(vtRecortar(t), 120));
  return "No se pudo: " + (t.empty() ? std::string("algo falló") : t);
}

std::string vtHoraHablada(int h, int m) {
  int k = h % 12 == 0 ? 12 : h % 12;
  const char* parte = h <= 5 ? "de la madrugada" : h <= 11 ? "de la mañana" : h <= 18 ? "de la tarde" : "de la noche";
  char buf[96];
  if (m != 0 && k == 1) std::snprintf(buf, sizeof buf, "Es la 1 y %d %s.", m, parte);
  else if (m != 0) std::snprintf(buf, sizeof buf, "Son las %d y %d %s.", k, m, parte);
  else if (k == 1) std::snprintf(buf, sizeof buf, "Es la 1 en punto %s.", parte);
  else std::snprintf(buf, sizeof buf, "Son las %d en punto %s.", k, parte);
  return buf;
}

std::string vtFechaHablada(const std::tm& tm) {
  static const char* const dias[] = {"domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"};
  static const char* const meses[] = {"enero", "febrero", "marzo",     "abril",   "mayo",      "junio",
                                      "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};
  char buf[128];
  std::snprintf(buf, sizeof buf, "Hoy es %s %d de %s de %d.", dias[(tm.tm_wday % 7 + 7) % 7], tm.tm_mday,
                meses[(tm.tm_mon % 12 + 12) % 12], tm.tm_year + 1900);
  return buf;
}

std::string vtEscaparConsulta(const std::string& q) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : q) {
    if (c == ' ') out += '+';
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
             c == '.' || c == '~')
      out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string vtQuitarEntradaCruda(const std::string& raw) {
  // Word by word as typed, each word judged by its normalised form (punctuation-only words are
  // skipped), mirroring the preparation of the order text.
  struct Palabra {
    std::string norma;
    size_t fin;  // byte offset just after the word in raw
  };
  std::vector<Palabra> ps;
  for (size_t i = 0; i < raw.size();) {
    char32_t c;
    size_t n = vtSiguiente(raw, i, c);
    if (vtEsBlanco(c)) {
      i += n;
      continue;
    }
    size_t a = i;
    while (i < raw.size()) {
      n = vtSiguiente(raw, i, c);
      if (vtEsBlanco(c)) break;
      i += n;
    }
    std::string norma = vtNormalize(std::string_view(raw).substr(a, i - a));
    if (!norma.empty()) ps.push_back({norma, i});
  }
  size_t k = 0;
  auto quedan = [&] { return ps.size() - k; };
  if (quedan() >= 2 && ps[k].norma == "vanto") ++k;
  for (int pass = 0; pass < 3; ++pass) {
    if (quedan() < 2) break;
    bool ultimo = true;
    for (std::string_view r : {"ok", "si", "va", "oye", "anda", "este", "bueno"})
      if (ps[k].norma == r) {
        ++k;
        ultimo = false;
        break;
      }
    if (quedan() >= 3 && ps[k].norma == "por" && ps[k + 1].norma == "favor") k += 2;
    if (ultimo) break;
  }
  if (k == 0) return raw;
  return vtRecortar(std::string_view(raw).substr(ps[k - 1].fin));
}

bool vtFamilias(VtOrden& o, bool trasSaludo) {
  const std::string t = o.texto;
  if (vtHas(t, {"apaga la pantalla", "apagar la pantalla", "apaga el monitor"})) {
    herramienta(o, "energia", Json{{"accion", "apagar_pantalla"}}, "Listo, apagué la pantalla.");
    return true;
  }
  // The power and lock verbs count only as whole words: "desbloquea" or "bloqueador" lock nothing.
  if (vtHasPalabra(t, {"bloquea", "bloquear", "bloqueame", "bloquealo", "bloqueala"})) {
    herramienta(o, "energia", Json{{"accion", "bloquear"}}, "Listo, bloqueé la PC.");
    return true;
  }
  if (vtHasPalabra(t, {"apaga la compu", "apaga la computadora", "apaga la pc", "apaga el equipo", "apagar la compu",
                       "apagar la pc", "apagar la computadora"})) {
    herramienta(o, "energia", Json{{"accion", "apagar"}}, "Listo, apagando la compu.");
    return true;
  }
  if (vtHasPalabra(t, {"reinicia", "reiniciar"})) {
    herramienta(o, "energia", Json{{"accion", "reiniciar"}}, "Listo, reiniciando.");
    return true;
  }
  if (vtHasPalabra(t, {"suspende", "suspender"})) {
    herramienta(o, "energia", Json{{"accion", "suspender"}}, "Listo, suspendiendo.");
    return true;
  }
  if (vtHasPalabra(t, {"hiberna", "hibernar"})) {
    herramienta(o, "energia", Json{{"accion", "hibernar"}}, "Listo, hibernando.");
    return true;
  }
  if (vtHas(t, {"silencia"}) && vtHas(t, {"volumen", "sonido", "pc", "compu", "computadora"})) {
    herramienta(o, "volumen", Json{{"accion", "silenciar"}}, "Listo, silencié el sonido.");
    return true;
  }
  if (vtHas(t, {"volumen"})) return volumen(o);
  if (vtHas(t, {"siguiente cancion", "cancion siguiente", "siguiente tema", "la siguiente", "pasa la cancion"})) {
    herramienta(o, "volumen", Json{{"accion", "siguiente"}}, "Listo, siguiente canción.");
    return true;
  }
  if (vtHas(t, {"cancion anterior", "la anterior", "tema anterior", "regresa la cancion"})) {
    herramienta(o, "volumen", Json{{"accion", "anterior"}}, "Listo, canción anterior.");
    return true;
  }
  if (vtHas(t, {"pon musica", "reproduce musica", "reproduce la musica", "pon la musica", "sigue la musica", "reanuda"})) {
    herramienta(o, "volumen", Json{{"accion", "play_pausa"}}, "Listo, música sonando.");
    return true;
  }
  if (vtHas(t, {"pausa", "deten la musica", "para la musica", "deten la cancion"})) {
    herramienta(o, "volumen", Json{{"accion", "play_pausa"}}, "Listo, música en pausa.");
    return true;
  }
  if (t == "la hora" || t == "hora" || vtHas(t, {"que hora"})) {
    std::time_t now = std::chrono::system_clock::to_time_t(vtReloj());
    std::tm tm{};
    localtime_r(&now, &tm);
    local(o, vtHoraHablada(tm.tm_hour, tm.tm_min));
    return true;
  }
  if (vtHas(t, {"que dia es", "que fecha", "fecha de hoy", "dia de hoy"})) {
    std::time_t now = std::chrono::system_clock::to_time_t(vtReloj());
    std::tm tm{};
    localtime_r(&now, &tm);
    local(o, vtFechaHablada(tm));
    return true;
  }
  if (vtHas(t, {"espacio en disco", "cuanto espacio", "espacio queda", "espacio libre", "almacenamiento"})) {
    espacio(o);
    return true;
  }
  if (t == "hola" || startsWith(t, "hola ")) {
    // A greeting followed by an order runs the order.
    if (!trasSaludo && t != "hola") {
      VtOrden resto = o;
      resto.texto = vtRecortar(std::string_view(t).substr(5));
      resto.escrito = vtSinPrimeraPalabra(o.escrito);
      if (vtFamilias(resto, true)) {
        o = std::move(resto);
        o.texto = t;
        return true;
      }
    }
    local(o, "Hola. ¿Qué necesitas?");
    return true;
  }
  if (vtHas(t, {"captura", "pantallazo", "screenshot"})) {
    herramienta(o, "captura_pantalla", Json::object(), "Listo, tomé la captura.", true);
    return true;
  }
  if (startsWith(vtNormalize(o.escrito), "escribe ")) {
    std::string texto = vtSinPrimeraPalabra(o.escrito);
    if (texto.empty()) pregunta(o, "¿Qué quieres que escriba?");
    else herramienta(o, "escribir_texto", Json{{"texto", texto}}, "Listo, lo escribí.");
    return true;
  }
  auto busqueda = [&](std::initializer_list<std::string_view> ps, const char* base, const char* donde,
                      const char* preguntaVacia) {
    std::string q = t;
    for (auto p : ps)
      if (startsWith(q, p)) q = q.substr(p.size());
    q = vtRecortar(q);
    if (q.empty()) pregunta(o, preguntaVacia);
    else herramienta(o, "abrir", Json{{"objetivo", base + vtEscaparConsulta(q)}}, "Listo, busqué «" + q + "» en " + donde + ".");
  };
  for (std::string_view p : {"busca en google ", "buscar en google ", "busca en internet ", "buscar en internet ", "googlea "})
    if (startsWith(t, p)) {
      busqueda({"busca en google ", "buscar en google ", "busca en internet ", "buscar en internet ", "googlea "},
               "https://www.google.com/search?q=", "Google", "¿Qué quieres que busque?");
      return true;
    }
  for (std::string_view p : {"busca en youtube ", "buscar en youtube ", "pon en youtube ", "reproduce en youtube "})
    if (startsWith(t, p)) {
      busqueda({"busca en youtube ", "buscar en youtube ", "pon en youtube ", "reproduce en youtube "},
               "https://www.youtube.com/results?search_query=", "YouTube", "¿Qué quieres que busque en YouTube?");
      return true;
    }
  if (vtHas(t, {"clima", "que temperatura hace"})) {
    herramienta(o, "abrir", Json{{"objetivo", "https://www.google.com/search?q=" + vtEscaparConsulta("clima hoy")}},
                "Te muestro el clima de hoy.");
    return true;
  }
  if (vtHas(t, {"donde estas"})) {
    if (vtAvatarMostrar()) local(o, "Aquí estoy, " + vtTrato(o.ajustes) + ".");
    else local(o, "No pude abrir el avatar.", false);
    return true;
  }
  if (vtHas(t, {"avatar"}) && vtHas(t, {"muestra", "abre", "ensena", "quiero ver"})) {
    if (vtAvatarMostrar()) local(o, "Aquí estoy.");
    else local(o, "No pude abrir el avatar.", false);
    return true;
  }
  if (vtHas(t, {"avatar"}) && vtHas(t, {"oculta", "minimiza", "esconde"})) {
    bool ok = vtAvatarMinimizar();
    local(o, ok ? "Listo, minimicé el avatar." : "El avatar no está abierto.", ok);
    return true;
  }
  if (vtHas(t, {"busca ", "buscar ", "encuentra ", "buscame "})) {
    buscar(o);
    return true;
  }
  if (startsWith(t, "lee ") || startsWith(t, "leeme ") || startsWith(t, "leer ")) {
    leer(o);
    return true;
  }
  if (vtHas(t, {"carpeta"}) && (startsWith(t, "crea ") || startsWith(t, "crear ") || vtHas(t, {"nueva carpeta"}))) {
    carpeta(o);
    return true;
  }
  if (startsWith(t, "notifica ") || startsWith(t, "avisa ") || startsWith(t, "aviso ")) {
    std::string m = quitarPrimerPrefijo(t, {"notifica ", "avisa ", "aviso "});
    if (startsWith(m, "que ")) m = vtRecortar(std::string_view(m).substr(4));
    if (m.empty()) pregunta(o, "¿Qué aviso quieres mostrar?");
    else herramienta(o, "notificar", Json{{"mensaje", m}, {"titulo", "VANTO"}}, "Listo, mostré el aviso.");
    return true;
  }
  if (auto a = vtStripPrefixes(t, {"abre", "abreme", "abrir", "ejecuta", "ejecutar", "lanza", "inicia", "iniciar"}); a.hallado) {
    abrir(o, a.resto);
    return true;
  }
  if (auto c = vtStripPrefixes(t, {"cierra", "cerrar", "cierrame"}); c.hallado) {
    cerrar(o, c.resto);
    return true;
  }
  return false;
}
