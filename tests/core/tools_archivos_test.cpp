/*
 * Runs the file tools on real files in a temporary tree and compares both the answer they give and
 * what is left on disk afterwards. A test lays out files with `put`, calls a tool through `run`
 * with JSON arguments, and reads the Result with `text0`, `errOf` or `parsed`. The tests that need
 * the tree share a fixture, which replaces process-wide state: the environment, `cfg` (under
 * `cfgMu`) and the global `confirmBox`. That box must be put back before the fixture dies, because
 * its replacement holds a pointer to it. The pattern matcher and the script for the Windows
 * recycle bin are also tested directly, without the fixture.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/main.h"
#include "core/tools.h"
#include "core/tools_archivos.h"
#include "core/tools_base.h"

namespace fs = std::filesystem;

namespace {

// A private tree under a temporary HOME (the trash lives there), a fresh configuration and a
// stand-in for the confirmation box that records what it was asked.
class Archivos : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vanto-archivos-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("HOME", dir_.c_str(), 1);
    // With XDG_DATA_HOME set, the trash would follow it out of the temporary folder. Without it,
    // the trash lands in `.local/share/Trash` under HOME, where the trash tests look.
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_CONFIG_HOME", (dir_ + "/.config").c_str(), 1);
    {
      // The braces around this end the lock before the rest of the setup runs. The tools called
      // later in the same thread can then take `cfgMu` themselves.
      std::unique_lock l(cfgMu);
      cfg = Config{};
    }
    savedBox_ = confirmBox;
    // Records the question and answers at once with `answer_`, so no test waits for a person. The
    // number 6 is the one that lets a deletion go ahead.
    confirmBox = [this](const std::string& text, const std::string&, uint32_t, uint32_t) {
      std::lock_guard l(boxMu_);
      asked_.push_back(text);
      return answer_;
    };
    // The tree is a subfolder of the temporary HOME, so the configuration and the trash beside it
    // do not turn up in listings and searches of the tree.
    root_ = dir_ + "/arbol";
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Restored first, as the replacement captured `this` and would otherwise point at a destroyed
    // fixture once the next test starts.
    confirmBox = savedBox_;
    {
      std::unique_lock l(cfgMu);
      cfg = Config{};
    }
    // The error code keeps remove_all from throwing out of the teardown when something cannot be
    // removed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Takes the lock exclusively, since it writes the shared configuration. SetUp and TearDown both
  // reset it, so the setting lasts for one test.
  void confirmBorrar(bool on) {
    std::unique_lock l(cfgMu);
    cfg.confirm_borrar = on;
  }
  std::string p(const std::string& rel) const { return root_ + "/" + rel; }
  // Makes the missing parent folders, then replaces whatever the file held. The stream is a
  // temporary that dies at the end of its statement, so the bytes are flushed and the file closed
  // before the caller goes on.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(p(rel)).parent_path());
    std::ofstream(p(rel), std::ios::binary) << bytes;
  }
  // A file that cannot be opened also gives an empty string. A test that must tell a missing file
  // from an empty one has to ask `fs::exists` too.
  static std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  std::string dir_, root_;
  std::mutex boxMu_;
  std::vector<std::string> asked_;
  // Starts as a yes, so tests that do not care about the question get their deletion done whether
  // or not it is asked.
  int answer_ = 6;
  decltype(confirmBox) savedBox_;
};

// The tools take a Json reference they may write to. Taking `args` by value gives them a private
// copy, and a caller's own object stays as it was.
Result<ToolResult> run(Result<ToolResult> (*fn)(Json&), Json args) { return fn(args); }

// Failures come back as marked text instead of ending the test, so a failed comparison prints the
// tool's error next to the wanted text.
std::string text0(const Result<ToolResult>& r) {
  if (!r) return "<error: " + r.error().msg + ">";
  if (r->content.empty()) return "<sin contenido>";
  return r->content[0].value("text", "<sin texto>");
}
// A success gives a marker that equals none of the expected messages, so a tool that wrongly
// succeeds fails the comparison.
std::string errOf(const Result<ToolResult>& r) { return r ? "<sin error>" : r.error().msg; }

// Uses EXPECT because the ASSERT macros only work in functions returning void. On text that is not
// JSON the failure is noted and a null value returned, so the test carries on.
Json parsed(const Result<ToolResult>& r) {
  auto j = parseJSON(text0(r));
  EXPECT_TRUE(j.has_value()) << text0(r);
  return j ? *j : Json();
}

// lutimes sets the time of a link itself and does not follow it. A failed ASSERT here leaves just
// this helper, not the test that called it.
void setMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(lutimes(path.c_str(), tv), 0);
}

// ---- listar_carpeta -----------------------------------------------------------------------

TEST_F(Archivos, ListingIsSortedByNameWithFieldsInDeclaredOrder) {
  put("b.txt", "abc");
  put("C.bin", "");
  fs::create_directories(p("a"));
  put("ñ.txt", "12345");
  const char* tz = getenv("TZ");
  // Copied into a string, as the pointer from getenv may no longer be valid once setenv changes
  // the variable.
  std::string oldTz = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 1741529100 is 2025-03-09 14:05:00 in UTC. The zone is fixed above so that the date in the
  // wanted text does not depend on the machine.
  for (auto n : {"b.txt", "C.bin", "a", "ñ.txt"}) setMtime(p(n), 1741529100);
  auto r = run(tListarCarpeta, {{"ruta", root_}});
  // The zone is put back before the first ASSERT, which would leave the test at once and let UTC
  // leak into the following ones.
  if (tz) setenv("TZ", oldTz.c_str(), 1); else unsetenv("TZ");
  tzset();
  ASSERT_TRUE(r) << errOf(r);
  // The text itself: keys of the map sorted, each record in its own order, one-space indentation.
  std::string want = "{\n"
                     " \"elementos\": [\n"
                     "  {\n   \"nombre\": \"C.bin\",\n   \"tipo\": \"archivo\",\n   \"modificado\": \"2025-03-09 14:05:00\"\n  },\n"
                     "  {\n   \"nombre\": \"a\",\n   \"tipo\": \"carpeta\",\n   \"modificado\": \"2025-03-09 14:05:00\"\n  },\n"
                     "  {\n   \"nombre\": \"b.txt\",\n   \"tipo\": \"archivo\",\n   \"bytes\": 3,\n   \"modificado\": \"2025-03-09 14:05:00\"\n  },\n"
                     "  {\n   \"nombre\": \"ñ.txt\",\n   \"tipo\": \"archivo\",\n   \"bytes\": 5,\n   \"modificado\": \"2025-03-09 14:05:00\"\n  }\n"
                     " ],\n"
                     " \"ruta\": \"" + root_ + "\",\n"
                     " \"total\": 4\n"
                     "}";
  // Order is by bytes, not by alphabet: `C` (0x43) comes before `a` (0x61), and `ñ` (first byte
  // 0xC3) goes last. Neither the folder nor the empty `C.bin` has a `bytes` field.
  EXPECT_EQ(text0(r), want);
}

TEST_F(Archivos, ListingLimitsTotalsAndEmptyLists) {
  fs::create_directories(p("muchos"));
  // Starting at 1000 gives every name the same width, f1000 to f1699, so sorting by name equals
  // sorting by number and f1000 must come first.
  for (int i = 0; i < 700; i++) std::ofstream(p("muchos/f" + std::to_string(1000 + i)));
  fs::create_directories(p("vacia"));
  // `total` counts the whole folder whatever the limit is. Without a limit 500 records come back,
  // 2.9 is cut down to 2, and zero or less gives null. 1e300 does not fit any integer type, so it
  // has to be bounded rather than simply cast, and then gives all 700.
  struct Case {
    std::string ruta;
    Json limite;
    size_t total;
    int records;  // -1: elementos null
  } cases[] = {
      {"muchos", nullptr, 700, 500},
      {"muchos", 3, 700, 3},
      {"muchos", 2.9, 700, 2},
      {"muchos", 0, 700, -1},
      {"muchos", -4, 700, -1},
      {"muchos", 1e300, 700, 700},
      {"vacia", nullptr, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ruta + " " + c.limite.dump());
    Json a = {{"ruta", p(c.ruta)}};
    // A null limit in the table means the argument is left out, which is how the default is
    // reached.
    if (!c.limite.is_null()) a["limite"] = c.limite;
    auto j = parsed(run(tListarCarpeta, a));
    EXPECT_EQ(j["total"], c.total);
    if (c.records < 0) {
      // `contains` is asked first because reading a missing key with [] would insert a null, and
      // the null check would then pass without the key being in the answer.
      EXPECT_TRUE(j.contains("elementos") && j["elementos"].is_null());
    } else {
      ASSERT_TRUE(j["elementos"].is_array());
      EXPECT_EQ(j["elementos"].size(), static_cast<size_t>(c.records));
      EXPECT_EQ(j["elementos"][0]["nombre"], "f1000");
    }
  }
  EXPECT_NE(errOf(run(tListarCarpeta, {{"ruta", p("no-existe")}})).find("no-existe"), std::string::npos);
}

TEST_F(Archivos, ListingWithoutPathGivesTheDriveRoots) {
  auto j = parsed(run(tListarCarpeta, Json::object()));
  ASSERT_TRUE(j["unidades"].is_array());
  EXPECT_EQ(j["unidades"][0], "/");
  // The drive list is the only key: no `ruta`, `total` or `elementos` come along with it.
  EXPECT_EQ(j.size(), 1u);
}

// ---- leer_archivo -------------------------------------------------------------------------

TEST_F(Archivos, ReadChoosesImageTextOrBase64BySizeAndMode) {
  const size_t MiB = 1048576;
  // The sizes lie on both sides of the limits. As an image 3 MiB passes and 6 MiB does not; as
  // text 2 MiB is too much unless the mode asks for it, and then it is cut to 1 MiB. The bytes are
  // no real PNG, so the choice rests on the file name, in either letter case.
  std::string png3(3 * MiB, 'x'), png6(6 * MiB, 'x'), text2(2 * MiB, 'a');
  put("foto.PNG", png3);
  put("grande.png", png6);
  put("texto.txt", text2);
  put("corto.txt", "hola ñandú");
  // The length is given and the first three bytes are not valid UTF-8. Without a mode the file
  // therefore goes out as base64; as text each of the three becomes one U+FFFD and " ok" stays.
  put("binario.dat", std::string("\x89\xff\xfe ok", 6));
  struct Case {
    std::string file, modo;
    std::string kind;  // image, text, base64
  } cases[] = {
      {"foto.PNG", "", "image"},        {"foto.PNG", "base64", "base64"}, {"grande.png", "", "base64"},
      {"texto.txt", "", "base64"},      {"texto.txt", "texto", "text"},   {"corto.txt", "", "text"},
      {"corto.txt", "otro", "base64"},  {"binario.dat", "", "base64"},    {"binario.dat", "texto", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.modo);
    Json a = {{"ruta", p(c.file)}};
    // An empty `modo` means the argument is not sent. An unknown mode such as `otro` gives base64
    // even for a short, valid text.
    if (!c.modo.empty()) a["modo"] = c.modo;
    auto r = run(tLeerArchivo, a);
    ASSERT_TRUE(r) << errOf(r);
    std::string bytes = get(p(c.file));
    // An image answer has two items, the picture and then its path as text; the other two kinds
    // put everything into one.
    if (c.kind == "image") {
      ASSERT_EQ(r->content.size(), 2u);
      EXPECT_EQ(r->content[0], imageItem(base64Encode(bytes), "image/png"));
      EXPECT_EQ(r->content[1], textItem(p(c.file)));
    } else if (c.kind == "text") {
      ASSERT_EQ(r->content.size(), 1u);
      std::string t = text0(r);
      EXPECT_TRUE(isValidUtf8(t));
      EXPECT_LE(t.size(), MiB);
      std::string want = c.file == "texto.txt"     ? bytes.substr(0, MiB)
                         : c.file == "binario.dat" ? "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok"
                                                   : bytes;
      EXPECT_EQ(t, want);
    } else {
      Json j = parsed(r);
      EXPECT_EQ(j, (Json{{"ruta", p(c.file)}, {"bytes", bytes.size()}, {"base64", base64Encode(bytes)}}));
    }
  }
}

TEST_F(Archivos, ReadAsTextNeverSplitsACharacterAtTheCut) {
  // "ñ" (2 bytes) straddles the 1 MiB mark.
  std::string s(1048575, 'a');
  s += "ñ and more";
  put("largo.txt", s);
  auto t = text0(run(tLeerArchivo, {{"ruta", p("largo.txt")}, {"modo", "texto"}}));
  // The first byte of `ñ` is at offset 1048575, the last one within the limit, and its second byte
  // is outside. The whole character is left out, with no replacement mark, so the text is one byte
  // shorter than 1 MiB.
  EXPECT_EQ(t, std::string(1048575, 'a'));
}

TEST_F(Archivos, ReadLimitsAndErrors) {
  // 15 MiB is 15 * 1048576 = 15728640 bytes. Exactly that much is still read, and a single byte
  // more is refused with the real size in the message.
  std::string exact(15728640, 'q');
  put("exacto.bin", exact);
  put("grande.bin", exact + "z");
  auto r = run(tLeerArchivo, {{"ruta", p("exacto.bin")}});
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_EQ(parsed(r)["bytes"], 15728640);
  EXPECT_EQ(errOf(run(tLeerArchivo, {{"ruta", p("grande.bin")}})), "archivo demasiado grande (15728641 bytes, máx 15 MB)");
  fs::create_directories(p("carpeta"));
  EXPECT_EQ(errOf(run(tLeerArchivo, {{"ruta", p("carpeta")}})), "es una carpeta; usa listar_carpeta");
  EXPECT_NE(errOf(run(tLeerArchivo, {{"ruta", p("falta.txt")}})).find("falta.txt"), std::string::npos);
}

// ---- escribir_archivo, crear_carpeta ------------------------------------------------------

TEST_F(Archivos, WriteCreatesOverwritesAppendsAndDecodes) {
  // The steps run in order on one file, and the third builds on the second. The size told is what
  // was written, not the size of the file: `+más` is 5 bytes although the file then holds 11. The
  // last step shows that `es_base64` also accepts the word `sí`, and that a NUL byte survives.
  struct Step {
    Json args;
    std::string answer, content;
  } steps[] = {
      {{{"contenido", "hola"}}, "Guardado %s (4 bytes)", "hola"},
      {{{"contenido", "adiós"}}, "Guardado %s (6 bytes)", "adiós"},
      {{{"contenido", "+más"}, {"agregar", true}}, "Guardado %s (5 bytes)", "adiós+más"},
      {{{"contenido", base64Encode(std::string("\0\x01\xff", 3))}, {"es_base64", "sí"}}, "Guardado %s (3 bytes)",
       std::string("\0\x01\xff", 3)},
  };
  // Neither `nueva` nor `sub` exists yet, so the first step also shows that missing parent folders
  // are made.
  std::string file = p("nueva/sub/archivo.txt");
  for (auto& s : steps) {
    SCOPED_TRACE(s.args.dump());
    s.args["ruta"] = file;
    EXPECT_EQ(text0(run(tEscribirArchivo, s.args)), replaceAll(s.answer, "%s", file));
    EXPECT_EQ(get(file), s.content);
  }
}

TEST_F(Archivos, WriteWithBadBase64WritesNothing) {
  // In turn: characters outside the alphabet, missing padding, padding in the middle, and the URL
  // variant of the alphabet, which is not accepted.
  for (std::string bad : {"no es base64!", "abc", "ab=c", "a-_b"}) {
    SCOPED_TRACE(bad);
    // Named by length, so the two inputs of four characters share `4.bin`. That does no harm as
    // long as neither is written.
    std::string file = p("b64/" + std::to_string(bad.size()) + ".bin");
    EXPECT_EQ(errOf(run(tEscribirArchivo, {{"ruta", file}, {"contenido", bad}, {"es_base64", true}})), "base64 inválido");
    EXPECT_FALSE(fs::exists(file));
  }
  put("existente.txt", "intacto");
  // The answer is ignored on purpose. What counts is that an existing file keeps its content, so
  // decoding has to succeed before the file is opened for writing.
  run(tEscribirArchivo, {{"ruta", p("existente.txt")}, {"contenido", "%%%"}, {"es_base64", true}});
  EXPECT_EQ(get(p("existente.txt")), "intacto");
}

TEST_F(Archivos, CreateFolderWithParentsAndFileInTheWay) {
  EXPECT_EQ(text0(run(tCrearCarpeta, {{"ruta", p("x/y/z")}})), "Carpeta lista: " + p("x/y/z"));
  EXPECT_TRUE(fs::is_directory(p("x/y/z")));
  // Asking for a folder that already exists is a success with the same text. A file at that place,
  // or anywhere above it, is an error.
  EXPECT_EQ(text0(run(tCrearCarpeta, {{"ruta", p("x/y")}})), "Carpeta lista: " + p("x/y"));
  put("archivo", "a");
  EXPECT_FALSE(run(tCrearCarpeta, {{"ruta", p("archivo")}}));
  EXPECT_FALSE(run(tCrearCarpeta, {{"ruta", p("archivo/dentro")}}));
}

// ---- mover_archivo, copiar_archivo --------------------------------------------------------

TEST_F(Archivos, MoveIntoFolderReplacesFileAndRefusesItself) {
  put("a.txt", "A");
  fs::create_directories(p("dest"));
  // A destination that is an existing folder receives the entry under its own name, while an
  // existing file, as in the next move, is replaced.
  EXPECT_EQ(text0(run(tMoverArchivo, {{"origen", p("a.txt")}, {"destino", p("dest")}})), "Movido a " + p("dest/a.txt"));
  EXPECT_EQ(get(p("dest/a.txt")), "A");
  put("b.txt", "B");
  EXPECT_EQ(text0(run(tMoverArchivo, {{"origen", p("b.txt")}, {"destino", p("dest/a.txt")}})), "Movido a " + p("dest/a.txt"));
  EXPECT_EQ(get(p("dest/a.txt")), "B");
  EXPECT_FALSE(fs::exists(p("b.txt")));

  // Onto itself, through its own folder, or onto another link of the same file.
  EXPECT_EQ(errOf(run(tMoverArchivo, {{"origen", p("dest/a.txt")}, {"destino", p("dest")}})),
            "el origen y el destino son el mismo archivo");
  // Two hard links are different paths to one file, so comparing paths does not catch this. POSIX
  // rename does nothing in that case and still reports success, which would leave the origin in
  // place after an announced move.
  fs::create_hard_link(p("dest/a.txt"), p("dest/enlace.txt"));
  EXPECT_EQ(errOf(run(tMoverArchivo, {{"origen", p("dest/a.txt")}, {"destino", p("dest/enlace.txt")}})),
            "el origen y el destino son el mismo archivo");
  EXPECT_EQ(get(p("dest/a.txt")), "B");

  fs::create_directories(p("dest/sub"));
  EXPECT_EQ(errOf(run(tMoverArchivo, {{"origen", p("dest")}, {"destino", p("dest/sub")}})),
            "no se puede mover una carpeta dentro de sí misma");
  EXPECT_TRUE(fs::exists(p("dest/a.txt")));
  EXPECT_FALSE(run(tMoverArchivo, {{"origen", p("falta")}, {"destino", p("otra")}}));
}

TEST_F(Archivos, CopyFolderRecreatesTreeAndCountsFiles) {
  put("src/uno.txt", "1");
  put("src/s1/dos.txt", "22");
  put("src/s1/s2/tres.txt", "333");
  fs::create_directories(p("src/vacia"));
  // The count covers files alone: uno, dos and tres make 3, while the empty folder is recreated
  // without being counted.
  EXPECT_EQ(text0(run(tCopiarArchivo, {{"origen", p("src")}, {"destino", p("copia")}})),
            "Copiado a " + p("copia") + " (3 archivos)");
  EXPECT_EQ(get(p("copia/s1/s2/tres.txt")), "333");
  EXPECT_TRUE(fs::is_directory(p("copia/vacia")));
  // Into an existing folder: under the source's own name.
  EXPECT_EQ(text0(run(tCopiarArchivo, {{"origen", p("src")}, {"destino", p("copia")}})),
            "Copiado a " + p("copia/src") + " (3 archivos)");
  EXPECT_EQ(get(p("copia/src/s1/dos.txt")), "22");
  EXPECT_EQ(text0(run(tCopiarArchivo, {{"origen", p("src/uno.txt")}, {"destino", p("copia")}})),
            "Copiado a " + p("copia/uno.txt") + " (1 archivos)");
}

TEST_F(Archivos, CopyOntoItselfOrIntoItselfIsRefusedAndKeepsTheData) {
  put("f/x.txt", "datos");
  fs::create_directories(p("f/sub"));
  // The check has to work on the final target, not on the argument. Copying `f/x.txt` to `f` means
  // `f/x.txt` again, and `f` to the tree means `f` itself.
  struct Case {
    std::string from, to, err;
  } cases[] = {
      {"f/x.txt", "f/x.txt", "el origen y el destino son el mismo archivo"},
      {"f/x.txt", "f", "el origen y el destino son el mismo archivo"},
      {"f", "f/sub", "no se puede copiar una carpeta dentro de sí misma"},
      {"f", "f/nueva", "no se puede copiar una carpeta dentro de sí misma"},
      {"f", ".", "no se puede copiar una carpeta dentro de sí misma"},  // . is the tree: becomes ./f
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    std::string to = c.to == "." ? root_ : p(c.to);
    EXPECT_EQ(errOf(run(tCopiarArchivo, {{"origen", p(c.from)}, {"destino", to}})), c.err);
    // Opening the destination for writing would empty the source when both are one file, so the
    // content is looked at after every refusal.
    EXPECT_EQ(get(p("f/x.txt")), "datos");
  }
  // The refusal must come before any folder is made, or an empty `nueva` or `sub/f` would be left
  // behind.
  EXPECT_FALSE(fs::exists(p("f/nueva")));
  EXPECT_FALSE(fs::exists(p("f/sub/f")));
  EXPECT_FALSE(run(tCopiarArchivo, {{"origen", p("falta")}, {"destino", p("x")}}));
  EXPECT_FALSE(copyFile(p("falta"), p("x")));
}

// ---- borrar -------------------------------------------------------------------------------

TEST_F(Archivos, DeleteRefusesRootsBeforeAsking) {
  confirmBorrar(true);
  // Paths that are relative, empty or name another mount point such as /proc get the same refusal
  // as "/" itself. Asking for confirmation is switched on, so a path that got past this check
  // would show up in `asked_`.
  for (std::string r : {"/", ".", "..", "", "/proc"}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(errOf(run(tBorrar, {{"ruta", r}, {"permanente", true}})), "no se permite borrar una unidad completa");
  }
  EXPECT_TRUE(asked_.empty());
  // A path that does not exist fails before the question too, so nobody is asked about nothing.
  EXPECT_FALSE(run(tBorrar, {{"ruta", p("falta")}}));
  EXPECT_TRUE(asked_.empty());
}

TEST_F(Archivos, DeleteAsksAndOnlyYesGoesAhead) {
  confirmBorrar(true);
  // Only 6 deletes. Any other number counts as a refusal, and the message is the same for a no and
  // for a lack of answer. Both ways of deleting are tried with a yes and with something else.
  struct Case {
    int answer;
    bool permanente;
    bool deleted;
  } cases[] = {{6, true, true}, {7, true, false}, {32000, true, false}, {6, false, true}, {2, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer) + (c.permanente ? " permanente" : " papelera"));
    // Written anew for each case, because a case answered with 6 has removed it.
    put("v/borrame.txt", "x");
    asked_.clear();
    answer_ = c.answer;
    auto r = run(tBorrar, {{"ruta", p("v/borrame.txt")}, {"permanente", c.permanente}});
    ASSERT_EQ(asked_.size(), 1u);
    std::string q = c.permanente ? "La IA quiere BORRAR PERMANENTEMENTE:\n" : "La IA quiere enviar a la Papelera:\n";
    EXPECT_EQ(asked_[0], q + p("v/borrame.txt") + "\n\n(Sin respuesta en 60 s se cancela)");
    EXPECT_EQ(!fs::exists(p("v/borrame.txt")), c.deleted);
    if (c.deleted) {
      EXPECT_TRUE(r) << errOf(r);
    } else {
      EXPECT_EQ(errOf(r), "la persona en la PC rechazó la acción (o no respondió en 60 s)");
    }
  }
}

TEST_F(Archivos, PermanentDeleteRemovesLinksNotTheirTargets) {
  put("fuera/valioso.txt", "no tocar");
  put("quitar/a/b.txt", "b");
  // A link to a folder inside the deleted tree. The walk must remove the link as an entry, since
  // entering it would empty `fuera`.
  fs::create_directory_symlink(p("fuera"), p("quitar/a/enlace"));
  EXPECT_EQ(text0(run(tBorrar, {{"ruta", p("quitar")}, {"permanente", true}})), "Borrado permanentemente: " + p("quitar"));
  EXPECT_FALSE(fs::exists(p("quitar")));
  EXPECT_EQ(get(p("fuera/valioso.txt")), "no tocar");
}

TEST_F(Archivos, TrashKeepsFileAndItsInfoAndNamesCollisions) {
  std::string trash = dir_ + "/.local/share/Trash";
  // The space and the percent sign tell the two uses of the name apart: the entry under `files`
  // keeps it as it is, while the `Path` line in its info file has it encoded as %20 and %25.
  put("c/mi archivo%.txt", "primero");
  EXPECT_EQ(text0(run(tBorrar, {{"ruta", p("c/mi archivo%.txt")}})), "Enviado a la Papelera: " + p("c/mi archivo%.txt"));
  put("c/mi archivo%.txt", "segundo");
  EXPECT_TRUE(run(tBorrar, {{"ruta", p("c/mi archivo%.txt")}}));
  put("c/carpeta/dentro.txt", "d");
  EXPECT_TRUE(run(tBorrar, {{"ruta", p("c/carpeta")}}));
  EXPECT_FALSE(fs::exists(p("c/mi archivo%.txt")));
  EXPECT_EQ(get(trash + "/files/mi archivo%.txt"), "primero");
  // The second entry of the same name gets the suffix `.2`, and its info file carries the same
  // suffix, so the two can still be matched.
  EXPECT_EQ(get(trash + "/files/mi archivo%.txt.2"), "segundo");
  EXPECT_EQ(get(trash + "/files/carpeta/dentro.txt"), "d");
  std::string info = get(trash + "/info/mi archivo%.txt.2.trashinfo");
  std::string head = "[Trash Info]\nPath=" + p("c/mi%20archivo%25.txt") + "\nDeletionDate=";
  EXPECT_TRUE(startsWith(info, head)) << info;
  // The date changes with every run but its width does not. Comparing the total length checks its
  // form, the final newline included, without knowing the time.
  EXPECT_EQ(info.size(), head.size() + std::string("2025-01-01T00:00:00\n").size()) << info;
  struct stat st;
  ASSERT_EQ(stat(trash.c_str(), &st), 0);
  // Checks that the trash folder, created by the first deletion, is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PapeleraScript, QuotesThePathAndPicksTheCall) {
  // Inside a PowerShell string in single quotes, a quote is written twice. A single one would end
  // the string in the middle of the path. The function just builds text, so this runs on any
  // system.
  EXPECT_EQ(papeleraScript("C:\\a\\O'Brien.txt", false),
            "Add-Type -AssemblyName Microsoft.VisualBasic\n"
            "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteFile('C:\\a\\O''Brien.txt', "
            "[Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs, "
            "[Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin)\n"
            "Write-Output 'OK'");
  // The second argument says that the path is a folder, which needs another call than a file does.
  EXPECT_NE(papeleraScript("C:\\d", true).find("::DeleteDirectory('C:\\d', "), std::string::npos);
}

// ---- info_archivo, buscar_archivos --------------------------------------------------------

TEST_F(Archivos, InfoOfFileAndFolder) {
  put("i/f.txt", "12345");
  auto j = parsed(run(tInfoArchivo, {{"ruta", p("i/f.txt")}}));
  EXPECT_EQ(j["ruta"], p("i/f.txt"));
  EXPECT_EQ(j["carpeta"], false);
  EXPECT_EQ(j["bytes"], 5);
  // 19 characters is the length of a date such as "2025-03-09 14:05:00".
  EXPECT_EQ(j["modificado"].get<std::string>().size(), 19u);
  EXPECT_EQ(parsed(run(tInfoArchivo, {{"ruta", p("i")}}))["carpeta"], true);
  EXPECT_FALSE(run(tInfoArchivo, {{"ruta", p("i/falta")}}));
}

TEST_F(Archivos, SearchPatternsOrderAndLimits) {
  put("s/B.PDF", "");
  put("s/a.pdf", "");
  put("s/sub/c.Pdf", "");
  put("s/sub/factura-2024.txt", "");
  put("s/x.txt", "");
  put("s/[x].txt", "");
  fs::create_directories(p("s/pdf.d"));
  // This link points back to `s`, so following it would go round without end. It is still found by
  // its own name, as the `bucle` case shows.
  fs::create_directory_symlink(p("s"), p("s/sub/bucle"));  // never entered
  // Matching ignores letter case and looks at the name, not the path. The starting folder counts
  // as well: `s` finds itself, and `*` with limit 3 gives `s` before its content. A malformed
  // class such as `[` matches nothing, although `[x].txt` is there, and gives null rather than an
  // error.
  struct Case {
    std::string patron;
    Json limite;
    std::vector<std::string> found;  // relative to the tree; empty: null
  } cases[] = {
      {"*.PDF", nullptr, {"s/B.PDF", "s/a.pdf", "s/sub/c.Pdf"}},
      {"*.pdf", 2, {"s/B.PDF", "s/a.pdf"}},
      {"*factura*", nullptr, {"s/sub/factura-2024.txt"}},
      {"?.txt", nullptr, {"s/x.txt"}},
      {"[ab].*", nullptr, {"s/B.PDF", "s/a.pdf"}},
      {"[^a-c]*.pdf", nullptr, {}},
      {"pdf*", nullptr, {"s/pdf.d"}},
      {"[", nullptr, {}},
      {"[]x].txt", nullptr, {}},
      {"[z-", nullptr, {}},
      {"s", nullptr, {"s"}},
      {"*", 3, {"s", "s/B.PDF", "s/[x].txt"}},
      {"*.pdf", 0, {}},
      {"bucle", nullptr, {"s/sub/bucle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patron + " " + c.limite.dump());
    Json a = {{"carpeta", p("s")}, {"patron", c.patron}};
    if (!c.limite.is_null()) a["limite"] = c.limite;
    auto j = parsed(run(tBuscarArchivos, a));
    EXPECT_EQ(j["carpeta"], p("s"));
    if (c.found.empty()) {
      // The key must be there with a null value; as with the listing, [] alone could not tell that
      // from a missing key.
      EXPECT_TRUE(j.contains("encontrados") && j["encontrados"].is_null()) << j.dump();
    } else {
      std::vector<std::string> want;
      for (auto& f : c.found) want.push_back(p(f));
      EXPECT_EQ(j["encontrados"], Json(want));
    }
  }
  // A folder that does not exist gives an ordinary answer with nothing found, not an error.
  auto missing = parsed(run(tBuscarArchivos, {{"carpeta", p("no-hay")}, {"patron", "*"}}));
  EXPECT_TRUE(missing["encontrados"].is_null());
}

TEST(Patron, MatcherTable) {
  struct Case {
    const char* pat;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "", true},           {"*", "abc", true},         {"a*c", "abbbc", true},    {"a*c", "abcd", false},
      {"?", "ñ", true},          {"??", "ñ", false},         {"[a-c]x", "bx", true},    {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},   {"[^a-c]x", "ax", false},   {"[ñ]", "ñ", true},        {"a\\b", "a\\b", true},
      {"[", "[", false},         {"[a", "a", false},         {"[]", "]", false},        {"[a-]", "a", false},
      {"x[", "y", false},        {"*.txt", "a.txt.bak", false}, {"[-a]", "a", false}, {"[a-b-c]", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(patronCoincide(c.pat, c.name), c.match) << c.pat << " ~ " << c.name;
}


// ---- hostile paths: links, special files, NUL ----------------------------------------------

// Every way a path can end or pass through a link, deleted for good and to the trash: what is
// left on disk afterwards is what counts.
TEST_F(Archivos, DeleteNeverFollowsALinkWhereverItStands) {
  // Lets the cases that begin with `Descargas` lead into `d` of the private tree instead of a real
  // downloads folder.
  knownFolderSource = [this](const std::string& which) { return which == "Downloads" ? p("d") : ""; };
  resetFolderCacheForTests();
  // A slash or `/.` after a link makes the system resolve the link, so a plain call would act on
  // the target. The tool has to drop such endings, backslashes included, and take the link itself.
  // A link in the middle of the path is refused instead, even one that stays within the tree.
  struct Case {
    std::string ruta;
    bool permanente;
    std::string gone;  // relative; empty: refused
  } cases[] = {
      {p("d/enlace"), true, "d/enlace"},
      {p("d/enlace/"), true, "d/enlace"},
      {p("d/enlace/."), true, "d/enlace"},
      {p("d/enlace//"), true, "d/enlace"},
      {p("d/enlace/./"), true, "d/enlace"},
      {p("d/enlace") + "\\", true, "d/enlace"},
      {"Descargas\\enlace\\", true, "d/enlace"},
      {"Descargas/enlace/.", true, "d/enlace"},
      {"Descargas\\enlace\\", false, "d/enlace"},
      {p("d/enlace/."), false, "d/enlace"},
      {p("d/enlace_archivo/"), true, "d/enlace_archivo"},
      {p("d/enlace_archivo/."), false, "d/enlace_archivo"},
      {p("d/roto/"), true, "d/roto"},
      {p("d/enlace/valioso.txt"), true, ""},   // a link in the middle
      {p("d/enlace/sub"), false, ""},
      {p("d/medio/sub2"), true, ""},            // a link to a folder of the tree itself
      {"Descargas\\enlace\\sub\\", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ruta + (c.permanente ? " permanente" : " papelera"));
    std::error_code ec;
    // The layout is built again for each case, because the one before may have removed one of its
    // links.
    fs::remove_all(p("d"), ec);
    fs::remove_all(p("fuera"), ec);
    put("fuera/valioso.txt", "no tocar");
    put("fuera/sub/x.txt", "x");
    put("d/real/sub2/y.txt", "y");
    fs::create_directory_symlink(p("fuera"), p("d/enlace"));
    fs::create_symlink(p("fuera/valioso.txt"), p("d/enlace_archivo"));
    fs::create_directory_symlink(p("d/real"), p("d/medio"));
    // Its target does not exist, so any check that follows links would take the link itself for
    // missing.
    fs::create_directory_symlink(p("no-existe"), p("d/roto"));
    confirmBorrar(true);
    asked_.clear();
    auto r = run(tBorrar, {{"ruta", c.ruta}, {"permanente", c.permanente}});
    // Looked at before the answer, and for refused cases too: whatever the tool says, the targets
    // must be whole.
    EXPECT_EQ(get(p("fuera/valioso.txt")), "no tocar");
    EXPECT_EQ(get(p("fuera/sub/x.txt")), "x");
    EXPECT_EQ(get(p("d/real/sub2/y.txt")), "y");
    if (c.gone.empty()) {
      // The refusal comes before the question, so the owner is not asked about a path that will
      // not be deleted anyway.
      EXPECT_NE(errOf(r).find("la ruta pasa por un enlace"), std::string::npos) << errOf(r);
      EXPECT_TRUE(asked_.empty());
      continue;
    }
    ASSERT_TRUE(r) << errOf(r);
    EXPECT_EQ(text0(r), (c.permanente ? "Borrado permanentemente: " : "Enviado a la Papelera: ") + p(c.gone));
    ASSERT_EQ(asked_.size(), 1u);
    // The box has to show the cleaned path of the link, for example `d/enlace` when `d/enlace/./`
    // was asked for, so that the owner agrees to what is really removed.
    EXPECT_NE(asked_[0].find(":\n" + p(c.gone) + "\n\n"), std::string::npos) << asked_[0];
    // symlink_status looks at the entry itself. `fs::exists` follows links and would call `roto`
    // gone while it is still there.
    EXPECT_FALSE(fs::symlink_status(p(c.gone)).type() != fs::file_type::not_found) << "quedó " << c.gone;
    if (!c.permanente)
      EXPECT_EQ(fs::symlink_status(dir_ + "/.local/share/Trash/files/" + fs::path(c.gone).filename().string()).type(),
                fs::file_type::symlink);
  }
}

// The owner answers what the box showed: a path that leads elsewhere by the time he answers
// (the entry or a folder above it swapped for a link) deletes nothing.
TEST_F(Archivos, DeleteRefusedWhenThePathChangesWhileAsking) {
  // The first case swaps the entry itself, the second a folder above it, where the last part of
  // the path still has the same name.
  struct Case {
    std::string ruta, mover, enlace;  // while asking: rename `mover` away, link `enlace` to fuera
  } cases[] = {
      {"d/victima", "d/victima", "d/victima"},
      {"d/p/x", "d/p", "d/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ruta);
    std::error_code ec;
    fs::remove_all(p("d"), ec);
    fs::remove_all(p("fuera"), ec);
    // After the swap `d/p/x` leads to `fuera/x`, which exists. A tool that trusted its earlier
    // check would find something to delete there.
    put("fuera/x/valioso.txt", "no tocar");
    put("fuera/victima/valioso.txt", "no tocar");
    put(c.ruta + "/dentro.txt", "mio");
    confirmBorrar(true);
    // Uses the moment of the question to swap the path and then says yes, so the refusal can only
    // come from a second check made after the answer.
    confirmBox = [&](const std::string&, const std::string&, uint32_t, uint32_t) {
      fs::rename(p(c.mover), p(c.mover + ".movida"));
      fs::create_directory_symlink(p("fuera"), p(c.enlace));
      return 6;
    };
    for (bool permanente : {true, false}) {
      auto r = run(tBorrar, {{"ruta", p(c.ruta)}, {"permanente", permanente}});
      EXPECT_NE(errOf(r).find("la ruta cambió mientras se preguntaba; no se borró nada"), std::string::npos) << errOf(r);
      EXPECT_EQ(get(p("fuera/x/valioso.txt")), "no tocar");
      EXPECT_EQ(get(p("fuera/victima/valioso.txt")), "no tocar");
      EXPECT_TRUE(fs::is_directory(p("fuera")));
      // Put the path back for the second way.
      fs::remove(p(c.enlace));
      // The link has to be gone by now, since a folder cannot be renamed onto a link. `fs::remove`
      // took away the link and not what it points to.
      fs::rename(p(c.mover + ".movida"), p(c.mover));
    }
    std::string left = c.ruta + "/dentro.txt";
    EXPECT_EQ(get(p(left)), "mio");
  }
}

// Devices, pipes and sockets are refused before they are opened for reading: nothing blocks,
// nothing is read without end, nothing is created at the destination.
TEST_F(Archivos, SpecialFilesAreRefusedBeforeReading) {
  // Opening a pipe for reading waits until somebody writes to it, and nobody does here. The type
  // must therefore be known before the open, or the test would hang.
  ASSERT_EQ(mkfifo(p("tubo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sp = p("enchufe");
  // The path in a socket address has a fixed size. The strict comparison leaves room for the
  // closing NUL that the copy below includes.
  ASSERT_LT(sp.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
  // Binding is what creates the socket file in the tree.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The type that counts is that of the target: a link to a device is refused as a device.
  fs::create_symlink("/dev/zero", p("cero"));
  // Makes the `copias` folder, so a failed copy cannot be put down to a missing destination.
  put("copias/.keep", "");
  struct Case {
    std::string ruta, tipo;
  } cases[] = {
      {"/dev/zero", "es un dispositivo"}, {"/dev/urandom", "es un dispositivo"}, {p("cero"), "es un dispositivo"},
      {p("tubo"), "es una tubería"},       {p("enchufe"), "es un socket"},
  };
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ruta);
    std::string leer = errOf(run(tLeerArchivo, {{"ruta", c.ruta}}));
    EXPECT_NE(leer.find(c.tipo + ", no un archivo común"), std::string::npos) << leer;
    std::string copiar = errOf(run(tCopiarArchivo, {{"origen", c.ruta}, {"destino", p("copias/salida")}}));
    EXPECT_NE(copiar.find(c.tipo + ", no un archivo común"), std::string::npos) << copiar;
    EXPECT_FALSE(fs::exists(p("copias/salida")));
    // The function beneath the tool is called directly too, as it must refuse by itself and not
    // rely on the tool's check.
    EXPECT_FALSE(copyFile(c.ruta, p("copias/salida")));
    EXPECT_FALSE(fs::exists(p("copias/salida")));
  }
  // A pipe inside a copied folder ends the copy with the same text instead of blocking it.
  put("arbol2/a.txt", "a");
  ASSERT_EQ(mkfifo(p("arbol2/b-tubo").c_str(), 0600), 0);
  EXPECT_NE(errOf(run(tCopiarArchivo, {{"origen", p("arbol2")}, {"destino", p("copia2")}})).find("es una tubería"),
            std::string::npos);
  // Nor is a pipe or a device written into.
  put("origen.txt", "datos");
  EXPECT_NE(errOf(run(tCopiarArchivo, {{"origen", p("origen.txt")}, {"destino", p("tubo")}})).find("no se escribe en él"),
            std::string::npos);
  EXPECT_NE(errOf(run(tEscribirArchivo, {{"ruta", p("tubo")}, {"contenido", "x"}})).find("es una tubería"),
            std::string::npos);
  EXPECT_NE(errOf(run(tEscribirArchivo, {{"ruta", "/dev/null"}, {"contenido", "x"}})).find("es un dispositivo"),
            std::string::npos);
  // An upper bound for all the refusals together. They need no reading, so they should take a
  // small part of it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ::close(sock);
  // The kernel's own files tell no size yet are finite: they are read whole.
  auto st = run(tLeerArchivo, {{"ruta", "/proc/self/status"}});
  ASSERT_TRUE(st) << errOf(st);
  EXPECT_NE(text0(st).find("VmRSS"), std::string::npos);
  EXPECT_EQ(text0(run(tCopiarArchivo, {{"origen", "/proc/self/status"}, {"destino", p("estado.txt")}})),
            "Copiado a " + p("estado.txt") + " (1 archivos)");
  EXPECT_NE(get(p("estado.txt")).find("VmRSS"), std::string::npos);
}

// A NUL inside a path would cut it at the system's door and name another file: refused, and
// nothing is created, read or deleted under the cut name.
TEST_F(Archivos, PathWithNulIsRefusedNotCut) {
  put("cortado", "sigue aquí");
  // The NUL is added as a one-character string because a literal would end at it. What stands
  // before it names a real file, so a cut path would hit `cortado` and be noticed.
  const std::string nul = p("cortado") + std::string(1, '\0') + "resto";
  const std::string want = "la ruta tiene un carácter nulo; no se usa una ruta cortada";
  // Without the question, the path check is the only thing between these calls and a deletion.
  confirmBorrar(false);
  EXPECT_EQ(errOf(run(tBorrar, {{"ruta", nul}, {"permanente", true}})), want);
  EXPECT_EQ(errOf(run(tBorrar, {{"ruta", nul}})), want);
  EXPECT_EQ(errOf(run(tEscribirArchivo, {{"ruta", nul}, {"contenido", "pisado"}})), want);
  EXPECT_EQ(errOf(run(tLeerArchivo, {{"ruta", nul}})), want);
  EXPECT_EQ(errOf(run(tCopiarArchivo, {{"origen", nul}, {"destino", p("otro")}})), want);
  // Both paths of a copy are checked, so the NUL is tried in the destination as well.
  EXPECT_EQ(errOf(run(tCopiarArchivo, {{"origen", p("cortado")}, {"destino", nul}})), want);
  EXPECT_EQ(errOf(run(tMoverArchivo, {{"origen", nul}, {"destino", p("otro")}})), want);
  EXPECT_EQ(errOf(run(tInfoArchivo, {{"ruta", nul}})), want);
  // Here nothing follows the NUL. The cut path would be the same folder, and it is refused all the
  // same.
  EXPECT_EQ(errOf(run(tListarCarpeta, {{"ruta", root_ + std::string(1, '\0')}})), want);
  EXPECT_EQ(errOf(run(tCrearCarpeta, {{"ruta", p("nueva") + std::string(1, '\0') + "x"}})), want);
  EXPECT_EQ(errOf(run(tBuscarArchivos, {{"carpeta", nul}, {"patron", "*"}})), want);
  EXPECT_EQ(get(p("cortado")), "sigue aquí");
  EXPECT_FALSE(fs::exists(p("otro")));
  // `nueva` is the name that would be left after the cut, so its absence shows that nothing was
  // created under it.
  EXPECT_FALSE(fs::exists(p("nueva")));
}

// Many stars on long names: a matcher that tries every split takes minutes; this one answers at
// once, with the same answers as the table above.
TEST_F(Archivos, SearchWithManyStarsEndsAtOnce) {
  std::string largo(60, 'a');
  for (int i = 0; i < 50; i++) put("e/" + largo + std::to_string(i), "");
  put("e/" + largo + "b", "");
  std::string estrellas;
  // Gives "*a" fifteen times. On a name with sixty `a`, the ways to share them out among the stars
  // run into the trillions, and a name that does not match makes a simple matcher try them all.
  for (int i = 0; i < 15; i++) estrellas += "*a";
  auto t0 = std::chrono::steady_clock::now();
  auto j = parsed(run(tBuscarArchivos, {{"carpeta", p("e")}, {"patron", estrellas + "*b"}}));
  // Fifty names end in a digit and one in `b`, so exactly one is found. The search for `c` fails
  // on every name, which is the slowest case for a matcher that goes back.
  EXPECT_EQ(j["encontrados"], Json::array({p("e/" + largo + "b")}));
  auto none = parsed(run(tBuscarArchivos, {{"carpeta", p("e")}, {"patron", estrellas + "*c"}}));
  EXPECT_TRUE(none["encontrados"].is_null());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The stars must leave the last character to `?`. In the next line the class needs a `b` or `c`
  // at the end, and a name made of `a` alone has none.
  EXPECT_TRUE(patronCoincide(estrellas + "?", largo + "x"));
  EXPECT_FALSE(patronCoincide(estrellas + "[b-c]", largo));
}

// The 40 s limit is looked at inside the walk, also in the middle of a large folder.
TEST_F(Archivos, SearchStopsAtItsDeadlineInsideTheWalk) {
  for (int i = 0; i < 3000; i++) put("g/f" + std::to_string(i), "");
  clk::setScale(1e-9);  // 40 s of the clock seam pass in 40 ns
  // The limit is far above the number of files, so it cannot be what ends the walk early.
  auto j = parsed(run(tBuscarArchivos, {{"carpeta", p("g")}, {"patron", "*"}, {"limite", 100000}}));
  clk::setScale(1);
  size_t n = j["encontrados"].is_null() ? 0 : j["encontrados"].size();
  // A full walk would find 3001 entries, the 3000 files and `g` itself. Fewer than that means the
  // deadline cut it short. How many fewer depends on timing, and none at all is fine.
  EXPECT_LT(n, 3001u);
}

}  // namespace
