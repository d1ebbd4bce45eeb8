// The design tools. Blender and the browser run from argument vectors in a folder of their own,
// with a time-out that ends their whole process group.
#include "desktop/creativo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "assets/assets.h"
#include "core/main.h"
#include "core/ps.h"
#include "desktop/gestos.h"

namespace {

bool existe(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

int64_t tamano(const std::string& p) {
  struct stat st{};
  if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

// A design file: written whole, mode 0644 (the owner's own documents, meant to be opened).
Status escribir644(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("no se pudo escribir " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0644);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail("no se pudo escribir " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("no se pudo escribir " + path + ": " + std::strerror(errno));
  return ok();
}

void borrar(const std::string& p) {
  if (!p.empty()) ::unlink(p.c_str());
}

std::string barras(std::string p) { return replaceAll(std::move(p), "\\", "/"); }

// A file address: "file://" and the absolute path with what an address cannot hold escaped.
std::string direccionArchivo(const std::string& path) {
  std::string p = barras(path), out = "file://";
  if (p.empty() || p[0] != '/') out += "/";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : p) {
    if (std::isalnum(c) || c >= 0x80 || std::strchr("/-._~:@!$&'()*+,;=", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string pyLiteral(const Json& v) { return encodeJSON(v); }

bool esRoot() { return ::geteuid() == 0; }

// A new temporary file "vanto-2d-" + 8 hex digits + ext in the private temporary folder.
Result<std::string> temporal2D(const std::string& ext, std::string_view bytes) {
  std::string dir = privateTmpDir();
  for (int i = 0; i < 20; i++) {
    std::string p = joinPath(dir, "vanto-2d-" + randHex(4) + ext);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(std::string("no se pudo crear un archivo temporal: ") + std::strerror(errno));
    }
    ::close(fd);
    if (auto st = escribir644(p, bytes); !st) {
      ::unlink(p.c_str());
      return std::unexpected(st.error());
    }
    return p;
  }
  return fail("no se pudo crear un archivo temporal");
}

}  // namespace

// ---- shared with the video tools -----------------------------------------------------------

std::string vtNombreSeguro(const std::string& wish, const std::string& prefix) {
  std::string s = trim(wish);
  if (s.empty()) s = prefix + "-" + fmtLocal(clk::now(), "%Y-%m-%d_%H%M%S");
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || std::strchr("<>:\"/\\|?*", c)) out += '_';
    else out += static_cast<char>(c);
  }
  out = trim(out);
  // Windows drops trailing dots and blanks from a name: "a." and "a" would be one file.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  out = std::string(cutBytes(out, 120));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return prefix + "-" + fmtLocal(clk::now(), "%Y-%m-%d_%H%M%S");
  // CON, PRN, AUX, NUL, COM1-9, LPT1-9, also before an extension ("nul.txt").
  std::string base = upper(out.substr(0, out.find('.')));
  base = trimSpaces(base);
  static const char* reservados[] = {"CON", "PRN", "AUX", "NUL"};
  bool res = false;
  for (const char* r : reservados) res = res || base == r;
  if (base.size() == 4 && (startsWith(base, "COM") || startsWith(base, "LPT")) && base[3] >= '1' && base[3] <= '9')
    res = true;
  if (res) out = "_" + out;
  return out;
}

std::optional<Content> vtImagenContenido(const std::string& path) {
  auto b = readFile(path);
  if (!b || b->empty()) return std::nullopt;
  return imageItem(base64Encode(*b), endsWith(lower(path), ".jpg") ? "image/jpeg" : "image/png");
}

// ---- helpers -------------------------------------------------------------------------------

std::string vtCarpetaDisenos() {
  std::string docs = userFolder("MyDocuments");
  if (docs.empty()) docs = joinPath(homeDir(), "Documents");
  std::string dir = joinPath(docs, "VANTO Diseños");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0755);
  return dir;
}

std::string vtBuscarNavegador() {
  if (const char* s = std::getenv("VANTO_NAVEGADOR")) {
    std::string p = trim(s);
    if (!p.empty() && existe(p)) return p;
    if (!p.empty()) {
      if (std::string f = findProgram(p); !f.empty()) return f;
    }
  }
  auto env = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v ? v : "";
  };
  const std::pair<std::string, const char*> fijos[] = {
      {env("ProgramFiles(x86)"), "Microsoft/Edge/Application/msedge.exe"},
      {env("ProgramFiles"), "Microsoft/Edge/Application/msedge.exe"},
      {env("ProgramFiles"), "Google/Chrome/Application/chrome.exe"},
      {env("LOCALAPPDATA"), "Google/Chrome/Application/chrome.exe"},
  };
  for (const auto& [base, rel] : fijos)
    if (!base.empty() && existe(joinPath(base, rel))) return joinPath(base, rel);
  for (const char* n : {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"})
    if (std::string p = findProgram(n); !p.empty()) return p;
  return "";
}

std::string vtIndentar(const std::string& code) {
  std::string c = replaceAll(code, "\r\n", "\n");
  std::string out;
  for (const std::string& line : split(c, '\n')) out += "    " + replaceAll(line, "\t", "    ") + "\n";
  out += "    pass\n";
  return out;
}

std::vector<std::string> vtLineasCon(const std::string& out, const std::string& marker) {
  std::vector<std::string> r;
  for (const std::string& raw : split(out, '\n')) {
    std::string l = trim(raw);
    if (startsWith(l, marker)) r.push_back(trim(std::string_view(l).substr(marker.size())));
  }
  return r;
}

std::string vtEjecutarScript(const std::string& folder, const std::string& program, const std::vector<std::string>& args) {
  std::string a;
  for (const auto& x : args) a += " " + psQuote(x);
  return "Set-Location -LiteralPath " + psQuote(folder) + "\n& " + psQuote(program) + a +
         " 2>&1 | Out-String -Width 500\nexit $LASTEXITCODE\n";
}

RunOut vtEjecutar(const std::string& folder, int timeoutMs, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOut r = runHiddenArgvEn(timeoutMs, argv, folder);
  if (!r.err.empty() && r.out.empty()) r.out = r.err;
  return r;
}

void vtEsperarArchivo(const std::string& path, clk::Ms longest) {
  auto fin = clk::mono() + longest;
  int64_t antes = -1;
  for (;;) {
    int64_t t = tamano(path);
    if (t > 0 && t == antes) return;
    antes = t;
    if (clk::mono() >= fin) return;
    clk::sleep(clk::Ms(400));
  }
}

// ---- 3D ------------------------------------------------------------------------------------

std::vector<std::string> vtFormatos(const std::string& exportar) {
  std::vector<std::string> r;
  for (const std::string& f : split(exportar, ','))
    if (!trim(f).empty()) r.push_back(f);
  return r;
}

std::string vtScriptBlender(const Cabecera3D& h, const std::string& codigo) {
  Json exp = Json::array();
  for (const auto& f : h.exportar) exp.push_back(validUtf8(f));
  // JSON's strings and lists are Python literals too: a quote or a backslash stays a character.
  std::string s =
      "import bpy, sys, os, math, traceback\n"
      "from mathutils import Vector\n"
      "VT_OUT = " + pyLiteral(Json(validUtf8(h.out))) + "\n"
      "VT_NOMBRE = " + pyLiteral(Json(validUtf8(h.nombre))) + "\n"
      "VT_EXPORT = " + pyLiteral(exp) + "\n"
      "VT_PREVIEW = " + (h.preview ? "True" : "False") + "\n"
      "VT_LIMPIAR = " + (h.limpiar ? "True" : "False") + "\n"
      "if VT_LIMPIAR:\n"
      "    bpy.ops.wm.read_factory_settings(use_empty=True)\n"
      "print(\"VT: inicio\")\n"
      "try:\n";
  s += vtIndentar(codigo);
  s += vtAsset_blender_cola_py;
  return s;
}

std::vector<std::string> vtLeerBlender(const RunOut& r, std::string* guardado, std::string* vista) {
  std::string out = validUtf8(r.out);
  std::vector<std::string> lines;
  if (out.find("VT_ERROR_EN_TU_CODIGO") != std::string::npos)
    lines.push_back(
        "TU CÓDIGO TUVO UN ERROR (abajo el detalle); lo que sí se creó se guardó igual. Corrígelo y vuelve a llamar "
        "con nuevo=false para seguir sobre lo hecho.");
  auto g = vtLineasCon(out, "VT_GUARDADO ");
  if (!g.empty()) {
    lines.push_back("Guardado: " + g[0]);
    if (guardado) *guardado = g[0];
  }
  auto e = vtLineasCon(out, "VT_EXPORTADO ");
  if (!e.empty()) {
    std::string j;
    for (const auto& x : e) j += (j.empty() ? "" : ", ") + x;
    lines.push_back("Exportado: " + j);
  }
  for (const std::string& rest : vtLineasCon(out, "VT: "))
    if (startsWith(rest, "objetos=") || startsWith(rest, "fallo") || startsWith(rest, "no se pudo") ||
        startsWith(rest, "formato"))
      lines.push_back(rest);
  if (vista) {
    auto v = vtLineasCon(out, "VT_VISTA ");
    *vista = v.empty() ? "" : v[0];
  }
  size_t tb = out.find("Traceback");
  if (tb != std::string::npos) {
    lines.push_back("Detalle:\n" + vtCola(trim(std::string_view(out).substr(tb)), 1800));
  } else if (r.code != 0 && g.empty()) {
    lines.push_back("Blender terminó con código " + std::to_string(r.code) + ":\n" + vtCola(trim(out), 1500));
  }
  return lines;
}

namespace {

std::string unir(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "\n" : "") + v[i];
  return s;
}

Result<ToolResult> tDiseno3D(Json& a) {
  std::string blender = vtBuscarBlender();
  if (blender.empty()) return fail("no encontré Blender instalado");
  std::string dir = vtCarpetaDisenos();
  std::string n = vtNombreSeguro(sArg(a, "nombre", ""), "diseno3d");
  std::string abrir = trim(sArg(a, "archivo_blend", ""));
  if (!abrir.empty()) abrir = expandPath(abrir);
  bool nuevo = bArg(a, "nuevo", true);
  if (!nuevo && abrir.empty() && existe(joinPath(dir, n + ".blend"))) abrir = joinPath(dir, n + ".blend");
  if (!abrir.empty() && !existe(abrir)) return fail("no encuentro " + abrir);
  std::string codigo = sArg(a, "codigo", "");
  if (auto st = needConfirm("comandos", "La IA quiere diseñar en Blender: " + n + "\n" + vtCodigoParaConfirmar(codigo));
      !st)
    return std::unexpected(st.error());
  Cabecera3D h{dir, n, vtFormatos(sArg(a, "exportar", "")), bArg(a, "vista_previa", true), nuevo && abrir.empty()};
  auto script = vtGuardarScript("blender", ".py", vtScriptBlender(h, codigo));
  if (!script) return std::unexpected(script.error());
  int64_t t = satInt(nArg(a, "tiempo_max", 300), 300);
  if (t < 10 || t > 1800) t = 300;
  std::vector<std::string> args{"-b"};
  if (!abrir.empty()) args.push_back(abrir);
  args.insert(args.end(), {"--python", *script});
  RunOut r = vtEjecutar(dir, static_cast<int>(t * 1000), blender, args);
  std::string guardado, vista;
  std::vector<std::string> lines = vtLeerBlender(r, &guardado, &vista);
  if (bArg(a, "abrir_en_blender", false) && !guardado.empty()) {
    // Blender itself, with the saved file: no shell line between them.
    if (startDetachedArgv({blender, guardado}, dir)) lines.push_back("Lo abrí en Blender para que lo veas.");
  }
  ToolResult res = txt(unir(lines));
  if (!vista.empty())
    if (auto img = vtImagenContenido(vista)) {
      res.content.push_back(*img);
      res.content.push_back(
          textItem("Arriba: vista previa del resultado (" + vista + "). Revísala y corrige si algo no quedó como se pidió."));
    }
  addLog("vanto", "diseño 3D " + n, !guardado.empty(), "");
  return res;
}

}  // namespace

// ---- 2D ------------------------------------------------------------------------------------

bool vtEsSVG(const std::string& code) { return lower(cutBytes(code, 400)).find("<svg") != std::string::npos; }

bool vtViewBox(const std::string& code, int& w, int& h) {
  size_t pos = 0;
  for (;;) {
    pos = code.find("viewBox", pos);
    if (pos == std::string::npos) return false;
    size_t i = pos + 7;
    pos = i;
    auto blancos = [&] {
      while (i < code.size() && (code[i] == ' ' || code[i] == '\t' || code[i] == '\n' || code[i] == '\r')) ++i;
    };
    blancos();
    if (i >= code.size() || code[i] != '=') continue;
    ++i;
    blancos();
    if (i >= code.size() || (code[i] != '"' && code[i] != '\'')) continue;
    ++i;
    blancos();
    double v[4];
    bool bien = true;
    for (int k = 0; k < 4 && bien; ++k) {
      if (k > 0) {
        size_t antes = i;
        while (i < code.size() && (code[i] == ' ' || code[i] == ',' || code[i] == '\t' || code[i] == '\n')) ++i;
        if (i == antes) bien = false;
      }
      size_t j = i;
      if (j < code.size() && code[j] == '-' && k < 2) ++j;
      while (j < code.size() && (std::isdigit(static_cast<unsigned char>(code[j])) || code[j] == '.')) ++j;
      if (!bien || !parseDouble(std::string_view(code).substr(i, j - i), v[k])) bien = false;
      i = j;
    }
    if (!bien) continue;
    w = static_cast<int>(satInt(v[2], 0, 0, 1'000'000));
    h = static_cast<int>(satInt(v[3], 0, 0, 1'000'000));
    return true;
  }
}

std::string vtConXmlns(const std::string& code) {
  if (code.find("xmlns=") != std::string::npos) return code;
  size_t p = lower(code).find("<svg");
  if (p == std::string::npos) return code;
  return code.substr(0, p + 4) + " xmlns=\"http://www.w3.org/2000/svg\"" + code.substr(p + 4);
}

namespace {

// Nothing leaves the page and nothing but pictures and fonts comes into it: no fetch, no frame, no
// form, no network; files may be drawn as images only.
std::string politica(bool scripts) {
  return std::string("default-src 'none'; img-src file: data: blob:; style-src 'unsafe-inline' file: data:; "
                     "font-src file: data:; media-src 'none'; frame-src 'none'; child-src 'none'; object-src 'none'; "
                     "connect-src 'none'; form-action 'none'; base-uri 'none'; script-src ") +
         (scripts ? "'unsafe-inline'" : "'none'");
}

}  // namespace

std::string vtPaginaSVG(const std::string& svgPath, int w, int h) {
  std::string ws = std::to_string(w), hs = std::to_string(h);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<meta http-equiv=\"Content-Security-Policy\" content=\"" +
         politica(false) +
         "\">\n<style>html,body{margin:0;padding:0;background:transparent}img{display:block;width:" + ws +
         "px;height:" + hs + "px}</style></head>\n<body><img src=\"" + direccionArchivo(svgPath) +
         "\"></body></html>\n";
}

std::string vtPaginaHTML(const std::string& html, bool scripts) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + politica(scripts) + "\">";
  // After a doctype, so that the page keeps its mode; before anything else of it.
  std::string l = lower(cutBytes(html, 400));
  size_t d = l.find("<!doctype");
  if (d != std::string::npos && trim(l.substr(0, d)).empty()) {
    size_t e = html.find('>', d);
    if (e != std::string::npos) return html.substr(0, e + 1) + "\n" + meta + "\n" + html.substr(e + 1);
  }
  return meta + "\n" + html;
}

std::vector<std::string> vtArgsNavegador(const std::string& profile, int w, int h, bool scripts) {
  std::vector<std::string> v{"--headless=new", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                             // the closed machine: nothing in the background, nothing out
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=http://127.0.0.1:9",
                             "--proxy-bypass-list=<-loopback>", "--user-data-dir=" + profile,
                             "--default-background-color=00000000",
                             "--window-size=" + std::to_string(w) + "," + std::to_string(h)};
  // Scripts stay off for a drawing through the page's own rules (blink's setting would also stop
  // the screenshot itself).
  (void)scripts;
  // The sandbox will not start as root; a user keeps it.
  if (esRoot()) v.push_back("--no-sandbox");
  return v;
}

namespace {

constexpr int kNavegadorMs = 90'000;

// The browser draws without window: it is kept off the owner's display altogether (a headless
// Chromium still opens a connection to it when it finds one).
RunOut correrNavegador(const std::string& dir, const std::string& nav, const std::vector<std::string>& args) {
  std::string env = findProgram("env");
  if (env.empty()) return vtEjecutar(dir, kNavegadorMs, nav, args);
  std::vector<std::string> a{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", nav};
  a.insert(a.end(), args.begin(), args.end());
  return vtEjecutar(dir, kNavegadorMs, env, a);
}

Result<ToolResult> tDiseno2D(Json& a) {
  std::string nav = vtBuscarNavegador();
  if (nav.empty()) return fail("no encontré Edge ni Chrome para dibujar el diseño");
  std::string code = trim(sArg(a, "codigo", ""));
  if (code.empty()) return fail("falta el código SVG o HTML");
  std::string dir = vtCarpetaDisenos();
  std::string n = vtNombreSeguro(sArg(a, "nombre", ""), "diseno2d");
  int w = static_cast<int>(satInt(nArg(a, "ancho", 0), 0, -10'000'000, 10'000'000));
  int h = static_cast<int>(satInt(nArg(a, "alto", 0), 0, -10'000'000, 10'000'000));
  bool svg = vtEsSVG(code);
  if (svg && (w == 0 || h == 0)) {
    int vw = 0, vh = 0;
    if (vtViewBox(code, vw, vh)) {
      if (w == 0) w = vw;
      if (h == 0) h = vh;
    }
  }
  if (w < 1) w = 1080;
  if (h < 1) h = 1080;
  if (w > 6000 || h > 6000) return fail("máximo 6000 x 6000 px");
  std::string fuente, pagina;
  if (!svg) {
    fuente = joinPath(dir, n + ".html");
    if (auto st = escribir644(fuente, code); !st) return std::unexpected(st.error());
    pagina = vtPaginaHTML(code, true);
  } else {
    code = vtConXmlns(code);
    fuente = joinPath(dir, n + ".svg");
    if (auto st = escribir644(fuente, code); !st) return std::unexpected(st.error());
    pagina = vtPaginaSVG(fuente, w, h);
  }
  std::string tmp = privateTmpDir();
  auto tmpPagina = temporal2D(".html", pagina);
  if (!tmpPagina) return std::unexpected(tmpPagina.error());
  // A fresh profile for each run, removed after: two drawings at once never share one.
  std::string perfil = joinPath(joinPath(cfgDir(), "navegador-2d"), randHex(4));
  (void)makeDirs(perfil);
  std::string png = joinPath(dir, n + ".png"), pdf = joinPath(dir, n + ".pdf");
  std::string tmpPng = joinPath(tmp, "vanto-2d-" + randHex(4) + ".png");
  std::string tmpPdf = joinPath(tmp, "vanto-2d-" + randHex(4) + ".pdf");
  struct Limpieza {
    std::vector<std::string> files;
    std::string perfil;
    ~Limpieza() {
      for (const auto& f : files) borrar(f);
      std::error_code ec;
      std::filesystem::remove_all(perfil, ec);
    }
  } limpieza{{*tmpPagina, tmpPng, tmpPdf}, perfil};
  std::string url = direccionArchivo(*tmpPagina);
  borrar(png);
  // An older PDF must not pass for this call's.
  borrar(pdf);
  std::vector<std::string> base = vtArgsNavegador(perfil, w, h, !svg);
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--screenshot=" + tmpPng, url});
  RunOut r = correrNavegador(tmp, nav, args);
  vtEsperarArchivo(tmpPng, clk::Ms(20'000));
  if (tamano(tmpPng) > 0) {
    if (auto b = readFile(tmpPng)) {
      if (!escribir644(png, *b)) borrar(png);  // a half-written picture is no picture
    }
    borrar(tmpPng);
  }
  if (tamano(png) <= 0) {
    borrar(png);
    return fail("no se pudo dibujar: " + vtCola(trim(validUtf8(r.out)), 400));
  }
  std::string texto = "Guardado: " + fuente + "\nPNG: " + png;
  if (bArg(a, "pdf", false)) {
    std::vector<std::string> pa = base;
    pa.insert(pa.end(), {"--no-pdf-header-footer", "--print-to-pdf=" + tmpPdf, url});
    (void)correrNavegador(tmp, nav, pa);
    vtEsperarArchivo(tmpPdf, clk::Ms(20'000));
    if (tamano(tmpPdf) > 0)
      if (auto b = readFile(tmpPdf)) {
        if (!escribir644(pdf, *b)) borrar(pdf);
        borrar(tmpPdf);
      }
    if (tamano(pdf) > 0) texto += "\nPDF: " + pdf;
  }
  if (bArg(a, "abrir", false)) (void)shellOpen(png, "", "");
  ToolResult res = txt(texto);
  if (auto img = vtImagenContenido(png)) {
    res.content.push_back(*img);
    res.content.push_back(textItem("Arriba: así quedó. Revísalo y mejóralo si hace falta (llama otra vez con el mismo nombre)."));
  }
  addLog("vanto", "diseño 2D " + n, true, "");
  return res;
}

}  // namespace

void creativoInicio() {
  const std::string carpeta = "Documentos\\VANTO Diseños";
  reg(Tool{"diseno_3d",
           "Diseño 3D con Blender, de principio a fin: corre tu código bpy, GUARDA el .blend en " + carpeta +
               ", EXPORTA (stl, obj, glb, fbx, ply) y te DEVUELVE UNA IMAGEN de cómo quedó (cámara y luz automáticas si "
               "no pones) para que lo revises y corrijas. Para seguir editando un diseño, pasa archivo_blend (o el mismo "
               "nombre) con nuevo=false. abrir_en_blender=true lo abre en Blender para que Velmiro lo vea. No uses "
               "bpy.ops que necesiten ventana (view3d).",
           "programas",
           schema({
               {"codigo", pStr("Código Python para Blender (bpy ya importado; Vector y math disponibles)")},
               {"nombre", pStr("Nombre del diseño (sin extensión)")},
               {"nuevo", pBool("true (por defecto) = escena vacía; false = sobre archivo_blend o el diseño con ese nombre")},
               {"archivo_blend", pStr("Archivo .blend para seguir editando")},
               {"exportar", pStr("Formatos separados por coma: stl,obj,glb,fbx,ply (opcional)")},
               {"vista_previa", pBool("Devolver imagen del resultado (por defecto true)")},
               {"abrir_en_blender", pBool("Abrir el resultado en Blender a la vista (por defecto false)")},
               {"tiempo_max", pNum("Segundos (por defecto 300, máx 1800)")},
           }),
           tDiseno3D});
  reg(Tool{"diseno_2d",
           "Diseño 2D (logos, carteles, iconos, banners, ilustraciones vectoriales, tarjetas, portadas): escribe el "
           "diseño en SVG (o HTML/CSS para composiciones con texto), VANTO lo guarda en " +
               carpeta +
               ", lo dibuja con el navegador y te DEVUELVE LA IMAGEN para que la revises y mejores. Exporta a PNG (y PDF "
               "si pides). Puedes incrustar imágenes de la PC con rutas file:///C:/... ",
           "programas",
           schema(
               {
                   {"codigo", pStr("SVG completo (<svg ...>...</svg>) o HTML")},
                   {"nombre", pStr("Nombre (sin extensión)")},
                   {"ancho", pNum("Ancho en px (por defecto el del SVG o 1080)")},
                   {"alto", pNum("Alto en px (por defecto el del SVG o 1080)")},
                   {"pdf", pBool("También exportar PDF (por defecto false)")},
                   {"abrir", pBool("Abrir el PNG para que Velmiro lo vea (por defecto false)")},
               },
               {"codigo"}),
           tDiseno2D});
}
