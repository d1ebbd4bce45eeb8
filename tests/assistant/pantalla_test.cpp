// Screen reading: the order phrases, its failure replies, the OCR run (its time-out, its failures
// logged, the image gone after every run), the Windows script as text, and on the virtual display
// a real window read back through a real capture and the real Tesseract on each of the four roads.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "assistant/asistente_ia.h"
#include "assistant/vanto_texto.h"
#include "core/captura.h"
#include "tests/assistant/vanto_fixture.h"
#include "tests/fakes/fake_chat.h"

namespace {

namespace fs = std::filesystem;

// Screenshots still lying in the private temporary folder.
int capturasSueltas() {
  int n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(privateTmpDir(), ec))
    if (startsWith(e.path().filename().string(), "pantalla-")) ++n;
  return n;
}

std::string pngBlanco(int w, int h) {
  Image img;
  img.w = w, img.h = h;
  img.px.assign(static_cast<size_t>(w) * h * 4, 255);
  return *encodePNG(img);
}

ToolResult conImagen(const std::string& bytes, const std::string& mime) {
  return ToolResult{{textItem("antes"), imageItem("AAAA", "image/jpeg"), imageItem(base64Encode(bytes), mime),
                     textItem("captura")},
                    false};
}

class LeerPantalla : public VantoBase {
 protected:
  void SetUp() override {
    VantoBase::SetUp();
    vtIAReiniciarParaPruebas();
    savedT_ = vtTiemposIA;
    savedProg_ = vtProgramaOCR;
  }
  void TearDown() override {
    vtTiemposIA = savedT_;
    vtProgramaOCR = savedProg_;
    VantoBase::TearDown();
  }
  // A stand-in OCR program: a shell script with the given body (it gets the image path as $1).
  std::string programa(const std::string& cuerpo) {
    std::string p = home_->dir + "/ocr-" + randHex(3) + ".sh";
    std::ofstream(p) << "#!/bin/sh\n" << cuerpo << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  bool logHas(const std::string& accion, const std::string& res) {
    for (auto& e : logSnapshot())
      if (e.origen == "vanto ia" && e.accion == accion && e.res.find(res) != std::string::npos) return true;
    return false;
  }
  VtCorredor fijo(ToolResult r) {
    return [this, r](const std::string& n, Json a) {
      std::lock_guard l(mu_);
      llamadas_.push_back({n, a, ""});
      return r;
    };
  }

  VtTiemposIA savedT_;
  std::string savedProg_;
};

TEST_F(LeerPantalla, OrderPhrases) {
  for (const char* t : {"que hay en mi pantalla", "leeme la pantalla", "resumeme la pantalla", "que estoy viendo",
                        "describeme la pantalla", "oye vanto leeme este correo que me llego", "resume este correo"})
    EXPECT_TRUE(vtEsLeerPantalla(t)) << t;
  for (const char* t : {"lee el archivo", "toma una captura de pantalla", "pantalla negra", "que ves"})
    EXPECT_FALSE(vtEsLeerPantalla(t)) << t;
}

TEST_F(LeerPantalla, FailureReplies) {
  EXPECT_EQ(vtLeerPantalla("lee la pantalla", fijo(ToolResult{{textItem("La sesión de Windows está bloqueada")}, true})),
            "No pude ver la pantalla: La sesión de Windows está bloqueada");
  EXPECT_EQ(vtLeerPantalla("lee la pantalla", fijo(ToolResult{{}, true})), "No pude ver la pantalla: ");
  EXPECT_EQ(vtLeerPantalla("lee la pantalla", fijo(ToolResult{{textItem("sin imagen")}, false})),
            "No pude ver la pantalla.");
  EXPECT_EQ(vtLeerPantalla("lee la pantalla", fijo(ToolResult{{imageItem("%%%no-base64", "image/png")}, false})),
            "No pude leer la imagen de la pantalla.");
  auto l = llamadas();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0].tool, "captura_pantalla");
  EXPECT_EQ(l[0].args, (Json{{"ancho_max", 1366}, {"calidad", 70}}));
  // Through the interpreter: the fixture's capture refuses, the refusal is passed on.
  falla_["captura_pantalla"] = "sin pantalla";
  EXPECT_EQ(vantoHandle("¿Qué hay en mi pantalla?", "panel").texto, "No pude ver la pantalla: Error: sin pantalla");
}

TEST_F(LeerPantalla, BlankScreenWithTheRealEngine) {
  if (findProgram("tesseract").empty()) GTEST_SKIP() << "sin tesseract";
  EXPECT_EQ(vtLeerPantalla("lee la pantalla", fijo(conImagen(pngBlanco(300, 120), "image/png"))),
            "No encontré texto legible en la pantalla, jefe.");
  vtUpdate([](vantoCfg& c) { c.trato = "Don Velmiro"; });
  EXPECT_EQ(vtLeerPantalla("lee la pantalla", fijo(conImagen(pngBlanco(300, 120), "image/png"))),
            "No encontré texto legible en la pantalla, Don Velmiro.");
  EXPECT_EQ(capturasSueltas(), 0);
}

TEST_F(LeerPantalla, OcrRunsTheProgramOnAPrivateImageAndCleansItsOutput) {
  std::string registro = home_->dir + "/args.txt";
  vtProgramaOCR = programa("for a in \"$@\"; do echo \"$a\"; done > " + registro +
                           "\nls -l \"$1\" >> " + registro +
                           "\nprintf '\\357\\273\\277Hola jefe\\n\\n  Factura 1  \\n\\fdos\\ntres\\ncuatro\\ncinco\\n'");
  auto t = vtOCR("bytes de imagen", ".png");
  ASSERT_TRUE(t) << t.error().msg;
  EXPECT_EQ(*t, "Hola jefe\nFactura 1\ndos\ntres\ncuatro\ncinco");
  auto lines = split(trim(*readFile(registro)), '\n');
  ASSERT_GE(lines.size(), 7u);
  EXPECT_TRUE(startsWith(lines[0], privateTmpDir() + "/pantalla-")) << lines[0];
  EXPECT_TRUE(endsWith(lines[0], ".png"));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 6),
            (std::vector<std::string>{"stdout", "-l", "spa", "-c", "debug_file=/dev/null"}));
  EXPECT_TRUE(startsWith(lines[6], "-rw-------")) << lines[6];  // the image existed, owner-only
  EXPECT_EQ(capturasSueltas(), 0);
  // The spoken road: the first four lines.
  EXPECT_EQ(vtLeerPantalla("lee la pantalla", fijo(conImagen("x", "image/jpeg"))),
            "En la pantalla dice: Hola jefe. Factura 1. dos. tres");
  EXPECT_TRUE(endsWith(split(trim(*readFile(registro)), '\n')[0], ".jpg"));
}

TEST_F(LeerPantalla, OcrFailuresAreLoggedAndTheImageIsDeleted) {
  // A program that fails.
  vtProgramaOCR = programa("echo 'Error, no se pudo abrir' >&2; exit 1");
  EXPECT_EQ(vtLeerPantalla("lee la pantalla", fijo(conImagen("x", "image/png"))),
            "No encontré texto legible en la pantalla, jefe.");
  EXPECT_TRUE(logHas("no pude leer el texto de la pantalla (OCR)", "el programa terminó con el código 1"));
  EXPECT_EQ(capturasSueltas(), 0);
  // A missing program.
  vtProgramaOCR = home_->dir + "/no-existe";
  EXPECT_FALSE(vtOCR("x", ".png"));
  EXPECT_TRUE(logHas("no pude leer el texto de la pantalla (OCR)", "no se encontró el programa"));
  // A program that hangs is ended at the time-out.
  vtTiemposIA.ocr = clk::Ms(300);
  vtProgramaOCR = programa("sleep 30");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vtLeerPantalla("lee la pantalla", fijo(conImagen("x", "image/png"))),
            "No encontré texto legible en la pantalla, jefe.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(logHas("no pude leer el texto de la pantalla (OCR)", "tardó demasiado"));
  EXPECT_EQ(capturasSueltas(), 0);
}

TEST_F(LeerPantalla, TwoReadingsAtOnceNeverShareAnImage) {
  std::string registro = home_->dir + "/rutas.txt";
  vtProgramaOCR = programa("echo \"$1\" >> " + registro + "\nsleep 0.3\ncat \"$1\"");
  Result<std::string> a, b;
  std::thread t1([&] { a = vtOCR("primera", ".png"); });
  std::thread t2([&] { b = vtOCR("segunda", ".png"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "primera");
  EXPECT_EQ(*b, "segunda");
  auto rutas = split(trim(*readFile(registro)), '\n');
  ASSERT_EQ(rutas.size(), 2u);
  EXPECT_NE(rutas[0], rutas[1]);
  EXPECT_EQ(capturasSueltas(), 0);
}

TEST_F(LeerPantalla, WindowsScriptAsText) {
  std::string s = vtScriptOCR();
  EXPECT_TRUE(startsWith(s, "\xEF\xBB\xBFparam([string]$path)"));
  for (const char* w : {"[Console]::OutputEncoding = [System.Text.Encoding]::UTF8", "System.Runtime.WindowsRuntime",
                        "AsTask", "IAsyncOperation`1", "Windows.Storage.StorageFile", "GetFileFromPathAsync($path)",
                        "FileAccessMode]::Read", "Windows.Graphics.Imaging.BitmapDecoder", "SoftwareBitmap",
                        "Windows.Media.Ocr.OcrEngine", "TryCreateFromUserProfileLanguages()", "RecognizeAsync",
                        "$stream.Dispose()", "foreach ($line in $result.Lines) { Write-Output $line.Text }"})
    EXPECT_NE(s.find(w), std::string::npos) << w;
  EXPECT_EQ(vtArgsOCR("C:\\v\\tmp\\ocr.ps1", "C:\\v\\tmp\\pantalla.png"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                      "C:\\v\\tmp\\ocr.ps1", "-path", "C:\\v\\tmp\\pantalla.png"}));
}

// ---- on the virtual display: a real window, the real capture and the real Tesseract ---------

// A window showing one text in a large font (tests/fakes/xtexto); it ends when its input closes.
class VentanaTexto {
 public:
  bool abrir(const std::string& texto) {
    int in[2], out[2];
    if (::pipe(in) || ::pipe(out)) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string prog = std::string(VANTO_BINARY_DIR) + "/tests/xtexto";
      ::execl(prog.c_str(), prog.c_str(), texto.c_str(), "48", "0", "0", "1100", "300", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    entrada_ = in[1];
    char buf[16] = {};
    ssize_t n = ::read(out[0], buf, sizeof buf - 1);  // "listo" once drawn
    ::close(out[0]);
    return n > 0 && std::string(buf).find("listo") == 0;
  }
  ~VentanaTexto() {
    if (entrada_ >= 0) ::close(entrada_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int entrada_ = -1;
};

class LeerPantallaX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || findProgram("tesseract").empty()) return;
    ventana_ = new VentanaTexto();
    if (!ventana_->abrir("Factura pendiente: 120 €")) {
      delete ventana_;
      ventana_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete ventana_;
    ventana_ = nullptr;
  }
  void SetUp() override {
    if (!ventana_) GTEST_SKIP() << "sin pantalla virtual o sin tesseract";
    home_ = std::make_unique<TempHome>();
    resetRegistryForTests();
    ganchos = {};
    vtAjustesReiniciarParaPruebas();
    vtIAReiniciarParaPruebas();
    savedAviso_ = vtAvisoPC;
    vtAvisoPC = [](const std::string&, const std::string&) {};
    toolsInicio();
    b_ = srv.base();
  }
  void TearDown() override {
    if (!home_) return;
    EXPECT_TRUE(srv.problems().empty()) << srv.problems().front();
    EXPECT_EQ(capturasSueltas(), 0);
    vtAvisoPC = savedAviso_;
    resetRegistryForTests();
    vtAjustesReiniciarParaPruebas();
    home_.reset();
  }
  std::string leer() {
    return vtLeerPantalla("qué dice la pantalla", [](const std::string& n, Json a) {
      return callTool(n, std::move(a), "vanto panel");
    });
  }
  bool logHas(const std::string& accion) {
    for (auto& e : logSnapshot())
      if (e.origen == "vanto ia" && e.accion == accion) return true;
    return false;
  }
  static bool conImagenes(const PeticionModelo& p) { return encodeJSON(p.body).find("image_url") != std::string::npos; }

  static VentanaTexto* ventana_;
  std::unique_ptr<TempHome> home_;
  decltype(vtAvisoPC) savedAviso_;
  FakeModelos srv;
  std::string b_;
};
VentanaTexto* LeerPantallaX11::ventana_ = nullptr;

TEST_F(LeerPantallaX11, AiOffReadsTheOcrLines) {
  vtUpdate([](vantoCfg& c) { c.ai_enabled = false; });
  auto r = vantoHandle("Vanto, lee la pantalla", "panel");
  EXPECT_TRUE(startsWith(r.texto, "En la pantalla dice: ")) << r.texto;
  EXPECT_NE(r.texto.find("Factura pendiente: 120 €"), std::string::npos) << r.texto;
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(LeerPantallaX11, CloudVisionAnswers) {
  vtUpdate([this](vantoCfg& c) {
    c.ai_enabled = true;
    c.ai_mode = "internet";
    c.cloud_base_url = b_;
    c.cloud_model = "x-flash";
    c.cloud_key = "k";
  });
  srv.pushAnswer(" Tienes una factura pendiente de 120 euros. ");
  EXPECT_EQ(leer(), "Tienes una factura pendiente de 120 euros.");
  auto c = srv.chats();
  ASSERT_EQ(c.size(), 1u);
  Json m = c[0].body["messages"];
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["content"], vtPersona("internet", vtSettings()));
  Json parts = m[1]["content"];
  ASSERT_TRUE(parts.is_array());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"],
            "Esto es lo que el usuario tiene en su pantalla. Lo que pidió: «qué dice la pantalla». Contéstale en "
            "español, en voz, de forma natural y breve (máximo 3 frases): qué hay y lo importante; si es un correo o "
            "mensaje, quién lo manda y qué dice en resumen.");
  EXPECT_EQ(parts[1]["type"], "image_url");
  std::string url = parts[1]["image_url"]["url"];
  EXPECT_TRUE(startsWith(url, "data:image/jpeg;base64,/9j/")) << url.substr(0, 40);
  EXPECT_EQ(c[0].body["max_tokens"], 300);
  EXPECT_EQ(c[0].auth, "Bearer k");
}

TEST_F(LeerPantallaX11, CloudFailsThenTheOcrLines) {
  vtUpdate([this](vantoCfg& c) {
    c.ai_enabled = true;
    c.ai_mode = "internet";
    c.cloud_base_url = b_;
    c.cloud_model = "x-flash";
    c.cloud_key = "k";
  });
  srv.push(FakeResponse{503, "saturado"});
  std::string r = leer();
  EXPECT_TRUE(startsWith(r, "En la pantalla dice: ")) << r;
  EXPECT_NE(r.find("Factura pendiente: 120 €"), std::string::npos) << r;
  EXPECT_TRUE(logHas("leer pantalla con internet falló"));
  EXPECT_EQ(srv.chats().size(), 1u);
}

TEST_F(LeerPantallaX11, LocalModeSendsNoImage) {
  vtUpdate([this](vantoCfg& c) {
    c.ai_enabled = true;
    c.ai_mode = "local";
    c.local_on = true;
    c.ai_base_url = b_;
    c.ai_model = "llama3";
    c.cloud_key = "k";  // a key changes nothing in local mode
  });
  srv.push(FakeResponse{500, "ocupado"});  // a failing local model is not logged; the lines are read
  size_t antes = logSnapshot().size();
  std::string r = leer();
  EXPECT_NE(r.find("Factura pendiente: 120 €"), std::string::npos) << r;
  srv.pushAnswer("Dice que tienes una factura pendiente de 120 euros.");
  EXPECT_EQ(leer(), "Dice que tienes una factura pendiente de 120 euros.");
  auto c = srv.chats();
  ASSERT_EQ(c.size(), 2u);
  for (auto& p : c) EXPECT_FALSE(conImagenes(p));
  std::string u = c[1].body["messages"][1]["content"];
  EXPECT_NE(u.find("». Contéstale en español"), std::string::npos);
  EXPECT_NE(u.find("\n\nTexto leído de la pantalla (OCR):\n"), std::string::npos);
  EXPECT_NE(u.find("Factura pendiente: 120 €"), std::string::npos) << u;
  EXPECT_EQ(c[1].body["max_tokens"], 250);
  EXPECT_EQ(c[1].body["messages"][0]["content"], vtPersona("local", vtSettings()));
  auto log = logSnapshot();
  for (size_t i = antes; i < log.size(); ++i) EXPECT_NE(log[i].origen, "vanto ia") << log[i].accion;
}

}  // namespace
