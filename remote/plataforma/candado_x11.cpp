// The PC lock on X11: the lock screen is the program vanto-candado (its own process and its own X
// connection, so that its death releases its device grabs with the connection and the agent sees
// it end), driven over two pipes by one reader thread here; its window is left out of the AIs'
// composed capture as the privacy screen is. The app lock's windows are unmapped and mapped again
// on a role connection of their own.
#include "remote/candado.h"
#include "remote/remoto.h"
#include "core/tareas.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "core/plataforma/x11.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#undef Status

extern char** environ;

namespace {

// The lock-screen program: beside the agent (or one folder up, for the test programs), else on PATH.
std::string programa() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec)
    for (auto dir = self.parent_path(); !dir.empty(); dir = dir == dir.parent_path() ? "" : dir.parent_path()) {
      auto p = dir / "vanto-candado";
      if (::access(p.c_str(), X_OK) == 0) return p.string();
      if (dir != self.parent_path()) break;
    }
  return findProgram("vanto-candado");
}

// The running screen: its process and the write end of its input.
struct Pantalla {
  pid_t pid = -1;
  int in = -1;
  bool cerrando = false;
  clk::MonoTime cerrandoDesde{};
  uint64_t ventana = 0;
};
std::mutex gMu;
std::shared_ptr<Pantalla> gActual;
std::atomic<uint64_t> gVentana{0};

std::string escapar(const std::string& t) {
  std::string o;
  for (char c : t) {
    if (c == '\\') o += "\\\\";
    else if (c == '\n') o += "\\n";
    else if (c != '\r') o += c;
  }
  return o;
}

void escribirL(Pantalla& p, const std::string& linea) {
  if (p.in < 0) return;
  if (writeAll(p.in, linea + "\n") != 0) {
    ::close(p.in);
    p.in = -1;
  }
}

void cerrarEntradaL(Pantalla& p) {
  if (p.in >= 0) ::close(p.in);
  p.in = -1;
}

bool lanzar(Pantalla& p, int& outFd) {
  std::string prog = programa();
  if (prog.empty()) return false;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return false;
  }
  // The screen ends with the agent however the agent ends: the parent-death signal, asked by the
  // thread that lives as long as the screen (it fires when the creating thread ends).
  std::vector<std::string> args;
  std::string sp = findProgram("setpriv");
  if (!sp.empty()) args = {sp, "--pdeathsig", "KILL", "--"};
  args.push_back(prog);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, av[0], &fa, &at, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  p.pid = pid;
  p.in = in[1];
  outFd = out[0];
  return true;
}

VtCandTeclaEv leerTecla(const std::string& resto) {
  VtCandTeclaEv e;
  if (resto == "borrar") e.tipo = VtCandTeclaEv::Borrar;
  else if (resto == "esc") e.tipo = VtCandTeclaEv::Esc;
  else if (resto == "enter") e.tipo = VtCandTeclaEv::Enter;
  else if (startsWith(resto, "car ")) {
    int64_t cp = 0;
    if (parseInt(resto.substr(4), cp) && cp >= 0x20 && cp <= 0x10FFFF) e.tipo = VtCandTeclaEv::Caracter, e.cp = static_cast<char32_t>(cp);
  }
  return e;
}

// The screen's life: started, watched and reaped on this one thread. Every way out reports to
// the caller of abrir once.
void hilo(std::stop_token st, std::shared_ptr<Pantalla> p, std::shared_ptr<std::promise<bool>> listo, std::string texto,
          std::function<void(const VtCandTeclaEv&)> tecla, std::function<void()> murio) {
  bool informado = false;
  auto informar = [&](bool bien) {
    if (!informado) listo->set_value(bien);
    informado = true;
  };
  int out = -1;
  {
    std::lock_guard l(gMu);
    if (!lanzar(*p, out)) {
      informar(false);
      return;
    }
  }
  auto limite = clk::mono() + std::chrono::seconds(10);
  bool excluida = false, arriba = false;
  std::string buf;
  for (;;) {
    bool matar = false;
    {
      std::lock_guard l(gMu);
      if (st.stop_requested() && !p->cerrando) p->cerrando = true, p->cerrandoDesde = clk::mono(), cerrarEntradaL(*p);
      if (p->cerrando && clk::mono() - p->cerrandoDesde > std::chrono::seconds(2)) matar = true;
    }
    if (!arriba && clk::mono() > limite) matar = true;
    if (matar) ::kill(p->pid, SIGKILL);
    pollfd f{out, POLLIN, 0};
    int r = ::poll(&f, 1, 200);
    if (r <= 0) continue;
    char b[1024];
    ssize_t n = ::read(out, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(b, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string linea = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (startsWith(linea, "ventana ")) {
        int64_t id = 0;
        if (!parseInt(linea.substr(8), id) || id <= 0) continue;
        // Out of the capture before it shows: the windows' pixmaps never start with its pixels.
        excluida = vtCapturaExcluir(static_cast<uint64_t>(id));
        std::lock_guard l(gMu);
        p->ventana = static_cast<uint64_t>(id);
        escribirL(*p, "texto " + escapar(texto));
        escribirL(*p, "mostrar");
      } else if (startsWith(linea, "listo")) {
        arriba = true;
        gVentana = p->ventana;
        informar(true);
      } else if (startsWith(linea, "error")) {
        std::lock_guard l(gMu);
        cerrarEntradaL(*p);
      } else if (startsWith(linea, "tecla ") && arriba) {
        bool cerrando;
        {
          std::lock_guard l(gMu);
          cerrando = p->cerrando;
        }
        if (!cerrando) tecla(leerTecla(linea.substr(6)));
      }
    }
  }
  ::close(out);
  int status = 0;
  while (::waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool cerrando;
  {
    std::lock_guard l(gMu);
    cerrarEntradaL(*p);
    cerrando = p->cerrando;
    if (gActual == p) gActual.reset();
  }
  if (gVentana == p->ventana) gVentana = 0;
  if (excluida) vtCapturaIncluir(p->ventana);
  informar(false);
  if (arriba && !cerrando && murio) murio();
}

Status abrir(const std::string& texto, std::function<void(const VtCandTeclaEv&)> tecla, std::function<void()> murio) {
  auto p = std::make_shared<Pantalla>();
  auto listo = std::make_shared<std::promise<bool>>();
  auto fut = listo->get_future();
  {
    std::lock_guard l(gMu);
    // A screen still closing goes at once: never two grabbing at the same time.
    if (gActual && gActual->pid > 0) {
      gActual->cerrando = true;
      cerrarEntradaL(*gActual);
    }
    gActual = p;
  }
  bool empezo = vtTarea("pantalla de bloqueo", [p, listo, texto, tecla, murio](std::stop_token st) {
    hilo(st, p, listo, texto, tecla, murio);
  });
  if (!empezo) {
    std::lock_guard l(gMu);
    if (gActual == p) gActual.reset();
    return fail("no pude crear la pantalla de bloqueo");
  }
  if (!fut.get()) return fail("no pude crear la pantalla de bloqueo");
  return ok();
}

void mostrar(const std::string& texto) {
  std::lock_guard l(gMu);
  if (gActual && !gActual->cerrando) escribirL(*gActual, "texto " + escapar(texto));
}

void cerrar() {
  std::lock_guard l(gMu);
  if (!gActual) return;
  // The end of its input ends it: it lets go of the devices and the window itself.
  gActual->cerrando = true;
  gActual->cerrandoDesde = clk::mono();
  cerrarEntradaL(*gActual);
}

// ---- the app lock's windows ------------------------------------------------------------------

std::mutex gVentMu;
DesktopConnPtr gVent;
std::string gVentNombre;

Display* ventL() {
  const char* env = std::getenv("DISPLAY");
  std::string quiero = env ? env : "";
  if (gVent && (!desktopConnAlive(*gVent) || quiero != gVentNombre)) gVent.reset();
  if (!gVent) gVent = openDesktopConn("bloqueo de apps"), gVentNombre = quiero;
  return gVent ? xDisplayOf(*gVent) : nullptr;
}

std::string tituloL(Display* d, Window w) {
  Atom at;
  int fmt;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string t;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1 << 14, False,
                         XInternAtom(d, "UTF8_STRING", False), &at, &fmt, &n, &after, &data) == Success &&
      data) {
    if (fmt == 8) t.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  if (t.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      t = name;
      XFree(name);
    }
  }
  return validUtf8(t);
}

int pidL(Display* d, Window w) {
  Atom at;
  int fmt;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  int pid = 0;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &at, &fmt, &n, &after,
                         &data) == Success &&
      data) {
    if (fmt == 32 && n == 1) pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return pid;
}

bool existeL(Display* d, Window w) {
  XWindowAttributes wa{};
  return XGetWindowAttributes(d, w, &wa) != 0;
}

}  // namespace

uint64_t vtCandVentanaX11() { return gVentana.load(); }

VtCandPlat vtCandPlatX11() { return VtCandPlat{abrir, mostrar, cerrar}; }

VtCandVentanas vtCandVentanasPlataforma() {
  VtCandVentanas v;
  v.listar = [] {
    std::vector<VtCandVentana> out;
    for (const auto& w : listWindows()) out.push_back({w.handle, processImagePath(w.pid), w.title});
    return out;
  };
  v.ocultar = [](uint64_t h) {
    std::lock_guard l(gVentMu);
    Display* d = ventL();
    if (!d || !existeL(d, static_cast<Window>(h))) return false;
    // The window manager lets go of an unmapped window; mapped again, it takes it back.
    XUnmapWindow(d, static_cast<Window>(h));
    XSync(d, False);
    return true;
  };
  v.mostrar = [](uint64_t h) {
    std::lock_guard l(gVentMu);
    Display* d = ventL();
    if (!d || !existeL(d, static_cast<Window>(h))) return false;
    XMapWindow(d, static_cast<Window>(h));
    XSync(d, False);
    return true;
  };
  v.existe = [](uint64_t h) {
    std::lock_guard l(gVentMu);
    Display* d = ventL();
    bool e = d && existeL(d, static_cast<Window>(h));
    if (d) XSync(d, False);
    return e;
  };
  v.datos = [](uint64_t h) {
    VtCandVentana out{h, "", ""};
    std::lock_guard l(gVentMu);
    Display* d = ventL();
    if (!d || !existeL(d, static_cast<Window>(h))) return out;
    int pid = pidL(d, static_cast<Window>(h));
    out.title = tituloL(d, static_cast<Window>(h));
    if (pid > 0) out.exe = processImagePath(pid);
    return out;
  };
  return v;
}
