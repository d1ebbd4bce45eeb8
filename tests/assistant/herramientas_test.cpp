// Orders that reach the real base tools (files, folders, opening and closing programs) in a
// private home: what the owner sees happen on the PC.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/assistant/vanto_fixture.h"

namespace {

class VantoReal : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<TempHome>();
    resetRegistryForTests();
    ganchos = {};
    {
      std::unique_lock l(cfgMu);
      cfg = Config{};
    }
    vtAjustesReiniciarParaPruebas();
    savedAviso_ = vtAvisoPC;
    savedSource_ = knownFolderSource;
    vtAvisoPC = [](const std::string&, const std::string&) {};
    std::string h = home_->dir;
    knownFolderSource = [h](const std::string& which) { return h + "/" + which; };
    resetFolderCacheForTests();
    toolsInicio();
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    vtAvisoPC = savedAviso_;
    knownFolderSource = savedSource_;
    resetFolderCacheForTests();
    resetRegistryForTests();
    vtAjustesReiniciarParaPruebas();
    home_.reset();
  }
  std::string h() const { return home_->dir; }

  std::unique_ptr<TempHome> home_;
  decltype(vtAvisoPC) savedAviso_;
  decltype(knownFolderSource) savedSource_;
  std::string savedPath_;
};

std::string texto0(const ToolResult& r) {
  for (auto& c : r.content)
    if (c.value("type", "") == "text") return c.value("text", "");
  return "";
}

TEST_F(VantoReal, FoldersAreMade) {
  EXPECT_EQ(vantoHandle("crear carpeta fotos", "panel").texto, "Listo, creé la carpeta fotos.");
  EXPECT_TRUE(std::filesystem::is_directory(h() + "/fotos"));
  // The folder word resolves to the owner's known folder; the backslash is this system's separator.
  EXPECT_EQ(vantoHandle("crea una carpeta viajes en documentos", "panel").texto, "Listo, creé la carpeta viajes.");
  EXPECT_TRUE(std::filesystem::is_directory(h() + "/MyDocuments/viajes"));
  EXPECT_FALSE(std::filesystem::exists(h() + "/MyDocuments\\viajes"));
}

TEST_F(VantoReal, FilesAreFoundAndRead) {
  std::filesystem::create_directories(h() + "/notas");
  std::ofstream(h() + "/notas/informe-2026.txt") << "hola mundo\n";
  std::ofstream(h() + "/notas/foto.jpg") << "x";

  VtRespuesta r = vantoHandle("busca el informe", "panel");
  EXPECT_EQ(r.texto, "Encontré uno: informe-2026.txt.");
  ASSERT_TRUE(r.resultado);
  EXPECT_NE(texto0(*r.resultado).find("informe-2026.txt"), std::string::npos);

  r = vantoHandle("lee el archivo informe", "panel");
  EXPECT_EQ(r.texto, "Listo, te muestro el contenido en el panel.");
  ASSERT_TRUE(r.resultado);
  EXPECT_EQ(texto0(*r.resultado), "hola mundo\n");
  EXPECT_EQ(vtGetHist().back().herramienta, "leer_archivo");

  r = vantoHandle("léeme foto", "panel");
  EXPECT_EQ(r.texto, "Ese archivo no es de texto, no lo puedo leer en voz.");
  EXPECT_EQ(vantoHandle("busca nadaparecido", "panel").texto, "No encontré archivos con ese nombre.");
}

TEST_F(VantoReal, OpenAndCloseAPrograms) {
  // No program of the table's name: the failure is said, never "Listo".
  setenv("PATH", (h() + "/vacio").c_str(), 1);
  VtRespuesta r = vantoHandle("abre la calculadora", "panel");
  EXPECT_EQ(r.texto.rfind("No se pudo: ", 0), 0u) << r.texto;
  EXPECT_FALSE(r.ok);

  // A calculator under the table's name: it is started.
  std::filesystem::create_directories(h() + "/bin");
  std::string marca = h() + "/calc-abierta";
  {
    std::ofstream f(h() + "/bin/calc");
    f << "#!/bin/sh\necho abierta > '" << marca << "'\n";
  }
  ::chmod((h() + "/bin/calc").c_str(), 0755);
  setenv("PATH", (h() + "/bin:" + savedPath_).c_str(), 1);
  r = vantoHandle("abre la calculadora", "panel");
  EXPECT_EQ(r.texto, "Listo, abrí calculadora.");
  for (int i = 0; i < 100 && !std::filesystem::exists(marca); ++i) clk::sleep(std::chrono::milliseconds(50));
  EXPECT_TRUE(std::filesystem::exists(marca));

  // Nothing of the table's close name runs here.
  r = vantoHandle("cierra la calculadora", "panel");
  EXPECT_EQ(r.texto.rfind("No se pudo: ", 0), 0u) << r.texto;
  EXPECT_EQ(vtGetHist().back().herramienta, "cerrar_app");
}

}  // namespace
