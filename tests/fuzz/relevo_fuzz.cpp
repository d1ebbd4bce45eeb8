// The live viewer's relay bridge: what the relay server forwards (method, path with its query,
// body) reaches the viewer's routes. Each input is the method, a line feed, the path, a line feed
// and the body; one viewer link with control has a fixed token, so that inputs reach its page,
// frames and actions. The panic's platform work and the capture are stand-ins.
#include <cstdint>
#include <cstdlib>

#include "core/tools_sistema.h"
#include "fuzz_comun.h"
#include "remote/enlaces.h"
#include "remote/visor.h"

namespace {
const std::string kToken = std::string(24, 'a') + std::string(24, 'b');

void enlaceFijo() {
  if (vtEnlBuscar(kToken)) return;
  vtEnlace e;
  e.Token = kToken;
  e.Nombre = "Visor en vivo";
  e.Creado = clk::now();
  e.Vence = e.Creado + std::chrono::hours(1000);
  e.Tipo = "vivo";
  e.Control = true;
  std::lock_guard l(vtEnlMu);
  vtEnlCargar();
  vtEnlaces[e.Token] = e;
  vtEnlGuardar();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzSetUp();
  clk::setScale(0.001);
  energiaBloquear = []() -> Status { return ok(); };
  vtApagarDispositivos = [] { return VtApagado{}; };
  vtSesionConsulta = [] { return SesionEstado::Libre; };
  // A small solid screen.
  vtVivoCapturar = []() -> Result<Capture> {
    Capture c;
    c.img.w = 64, c.img.h = 40;
    c.img.px.assign(static_cast<size_t>(64 * 40 * 4), 200);
    return c;
  };
  enlacesInicio();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enlaceFijo();
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\n');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\n', a + 1);
  std::string metodo = in.substr(0, a);
  std::string ruta = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  std::string cuerpo = b == std::string::npos ? "" : in.substr(b + 1);
  vtRelevoRespuesta r = vtRelevoHTTP(metodo, ruta, cuerpo);
  if (r.status < 100 || r.status > 599) std::abort();
  return 0;
}
