// The link store: its file, lookup with expiry and limits, counting, removal, the panic's
// revocation and the addresses of a link.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "remote/enlaces.h"
#include "remote/visor.h"
#include "tests/core/http_test_util.h"
#include "tests/remote/remoto_fixture.h"

namespace {

vtEnlace enlace(const std::string& token, clk::WallTime creado, std::chrono::hours h, const std::string& tipo = "vivo") {
  vtEnlace e;
  e.Token = token;
  e.Nombre = "Visor en vivo";
  e.Creado = creado;
  e.Vence = creado + h;
  e.Quien = "IA";
  e.Tipo = tipo;
  e.Control = true;
  return e;
}

void guardar(const vtEnlace& e) {
  std::lock_guard l(vtEnlMu);
  vtEnlCargar();
  vtEnlaces[e.Token] = e;
  vtEnlGuardar();
}

}  // namespace

class EnlacesTest : public RemotoFixture {
 protected:
  clk::WallTime ahora = clk::now();
  Config antes = getCfg();

  void SetUp() override {
    RemotoFixture::SetUp();
    vtEnlReiniciarParaPruebas();
    vtEnlReloj = [this] { return ahora; };
    Config c;
    c.port = 8765;
    c.device_id = "pc 1&2";
    setCfg(c);
  }
  void TearDown() override {
    vtEnlReiniciarParaPruebas();
    vtEnlReloj = [] { return clk::now(); };
    vtEnlIPs = nullptr;
    setCfg(antes);
    RemotoFixture::TearDown();
  }
  static std::string archivo() {
    auto b = readFile(vtEnlArchivo());
    return b ? *b : "";
  }
};

TEST_F(EnlacesTest, ElArchivoGuardaCadaCampoEnSuOrdenYSeVuelveALeer) {
  vtEnlace v = vtCrearVisor(false, "IA", 1.5);
  EXPECT_EQ(v.Token.size(), 48u);
  EXPECT_EQ(v.Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(v.Vence - v.Creado, std::chrono::minutes(90));
  std::string f = archivo();
  auto j = parseJSONOrdered(f);
  ASSERT_TRUE(j && j->is_array() && j->size() == 1) << f;
  std::vector<std::string> claves;
  for (auto it = (*j)[0].begin(); it != (*j)[0].end(); ++it) claves.push_back(it.key());
  EXPECT_EQ(claves, (std::vector<std::string>{"token", "nombre", "rutas", "zip", "creado", "vence", "descargas", "max",
                                              "quien", "tipo", "control"}));
  EXPECT_TRUE((*j)[0]["rutas"].is_null());
  EXPECT_EQ((*j)[0]["tipo"], "vivo");
  EXPECT_NE(f.find("\n  {\n    \"token\""), std::string::npos) << "two-space indentation";
  EXPECT_EQ(std::filesystem::status(vtEnlArchivo()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A restart reads the same link back, to the nanosecond.
  vtEnlReiniciarParaPruebas();
  auto e = vtEnlBuscar(v.Token);
  ASSERT_TRUE(e) << e.error().msg;
  EXPECT_EQ(e->Creado, v.Creado);
  EXPECT_EQ(e->Vence, v.Vence);
  EXPECT_FALSE(e->Control);
  EXPECT_EQ(e->Quien, "IA");
}

TEST_F(EnlacesTest, BuscarRechazaLoCortoLoCaducadoYLoGastado) {
  guardar(enlace("corto1234", ahora, std::chrono::hours(1)));
  vtEnlace lleno = enlace(std::string(48, 'b'), ahora, std::chrono::hours(1), "");
  lleno.Max = 2;
  guardar(lleno);
  vtEnlace viejo = enlace(std::string(48, 'c'), ahora, std::chrono::hours(1));
  guardar(viejo);

  auto corto = vtEnlBuscar("corto1234");
  ASSERT_FALSE(corto);
  EXPECT_EQ(corto.error().msg, "enlace no válido o ya quitado");
  EXPECT_FALSE(vtEnlBuscar(std::string(48, 'f')));

  // Two counted uses, then the limit holds.
  EXPECT_TRUE(vtEnlBuscar(lleno.Token));
  vtEnlContar(lleno.Token);
  EXPECT_TRUE(vtEnlBuscar(lleno.Token));
  vtEnlContar(lleno.Token);
  auto gastado = vtEnlBuscar(lleno.Token);
  ASSERT_FALSE(gastado);
  EXPECT_EQ(gastado.error().msg, "este enlace ya se usó las veces permitidas");

  // Past its expiry a link is refused once as expired, then it is gone, also from the file.
  ahora += std::chrono::minutes(61);
  auto caducado = vtEnlBuscar(viejo.Token);
  ASSERT_FALSE(caducado);
  EXPECT_EQ(caducado.error().msg, "este enlace ya caducó");
  EXPECT_EQ(vtEnlBuscar(viejo.Token).error().msg, "enlace no válido o ya quitado");
  EXPECT_EQ(archivo().find(viejo.Token), std::string::npos);
  EXPECT_TRUE(vtListaEnlaces().empty());
}

TEST_F(EnlacesTest, QuitarPorPrefijoYRevocarTodo) {
  vtEnlace a = vtCrearVisor(true, "IA", 2), b = vtCrearVisor(true, "IA", 2), c = vtCrearVisor(false, "panel", 2);
  EXPECT_FALSE(vtQuitarEnlace(""));
  EXPECT_FALSE(vtQuitarEnlace("zzzzzzzz"));
  EXPECT_TRUE(vtQuitarEnlace(a.Token.substr(0, 8)));
  EXPECT_FALSE(vtEnlBuscar(a.Token));
  EXPECT_TRUE(vtEnlBuscar(b.Token));

  // The panic's hook revokes every link that is left and says how many.
  enlacesInicio();
  EXPECT_EQ(ganchos.revocarEnlaces("panel"), 2);
  ganchos.revocarEnlaces = nullptr;
  EXPECT_FALSE(vtEnlBuscar(b.Token));
  EXPECT_FALSE(vtEnlBuscar(c.Token));
  EXPECT_EQ(archivo(), "null");
  // A file that holds null is an empty table, and nothing is set aside.
  vtEnlReiniciarParaPruebas();
  EXPECT_TRUE(vtListaEnlaces().empty());
  EXPECT_FALSE(std::filesystem::exists(vtEnlArchivo() + ".danado"));
}

TEST_F(EnlacesTest, UnArchivoDanadoSeApartaYCuentaComoVacio) {
  ASSERT_TRUE(makeDirs(cfgDir()));
  ASSERT_TRUE(writeFile(vtEnlArchivo(), "[{\"token\": 5}"));
  EXPECT_TRUE(vtListaEnlaces().empty());
  auto apartado = readFile(vtEnlArchivo() + ".danado");
  ASSERT_TRUE(apartado);
  EXPECT_EQ(*apartado, "[{\"token\": 5}");
  // The next save writes only what was made since.
  vtEnlace v = vtCrearVisor(true, "IA", 2);
  auto j = parseJSON(archivo());
  ASSERT_TRUE(j && j->size() == 1);
  EXPECT_EQ((*j)[0]["token"], v.Token);
}

TEST_F(EnlacesTest, DireccionesSegunLaRedYElRelevo) {
  vtEnlIPs = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; };
  vtEnlace v = enlace(std::string(48, 'a'), ahora, std::chrono::hours(1));
  vtEnlace d = enlace(std::string(48, 'd'), ahora, std::chrono::hours(1), "");
  struct Caso {
    bool lan, remoto, listo;
    std::vector<std::string> vivo, descarga;
  };
  const std::string pc = "http://127.0.0.1:8765", wifi = "http://192.168.1.20:8765";
  const std::string lejos = "https://relevo.example/?action=";
  for (const Caso& c : std::vector<Caso>{
           {false, false, false, {pc + "/vivo/" + v.Token}, {pc + "/d/" + d.Token, pc + "/v/" + d.Token}},
           {true, false, false,
            {pc + "/vivo/" + v.Token, wifi + "/vivo/" + v.Token},
            {pc + "/d/" + d.Token, wifi + "/d/" + d.Token, pc + "/v/" + d.Token, wifi + "/v/" + d.Token}},
           {false, true, false, {pc + "/vivo/" + v.Token}, {pc + "/d/" + d.Token, pc + "/v/" + d.Token}},
           {false, true, true,
            {lejos + "vivo&d=pc+1%262&t=" + v.Token, pc + "/vivo/" + v.Token},
            {lejos + "dl&d=pc+1%262&t=" + d.Token, pc + "/d/" + d.Token, pc + "/v/" + d.Token}},
       }) {
    Config k = getCfg();
    k.allow_lan = c.lan;
    k.remote_enabled = c.remoto;
    k.server_url = "https://relevo.example/";
    setCfg(k);
    vtTunelPoner(c.listo ? "listo" : "sin probar");
    auto valores = [](const Json& u) {
      std::vector<std::string> out;
      for (const auto& [k, x] : u.items()) out.push_back(x.get<std::string>());
      return out;
    };
    // Keys sorted: desde_cualquier_lugar, en_esta_pc, misma_wifi, vista_previa_en_esta_pc, vista_previa_misma_wifi.
    EXPECT_EQ(valores(vtURLsEnlace(v)), c.vivo) << c.lan << c.remoto << c.listo;
    EXPECT_EQ(valores(vtURLsEnlace(d)), c.descarga) << c.lan << c.remoto << c.listo;
  }
}

TEST_F(EnlacesTest, LaListaVaDelMasNuevoAlMasViejo) {
  guardar(enlace(std::string(48, '1'), ahora - std::chrono::hours(2), std::chrono::hours(5)));
  guardar(enlace(std::string(48, '2'), ahora - std::chrono::hours(1), std::chrono::hours(5), ""));
  guardar(enlace(std::string(48, '3'), ahora - std::chrono::hours(3), std::chrono::hours(1)));  // expired
  auto l = vtListaEnlaces();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["id"], "22222222");
  EXPECT_EQ(l[0]["tipo"], "descarga");
  EXPECT_EQ(l[1]["id"], "11111111");
  EXPECT_EQ(l[1]["tipo"], "visor en vivo");
  EXPECT_EQ(l[1]["caduca"], fmtLocal(ahora + std::chrono::hours(3), "%Y-%m-%d %H:%M"));
}
