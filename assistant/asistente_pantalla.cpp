// Screen reading: a screenshot through the order's runner, then a vision model, else OCR (its text
// to a local model, or its first lines read out as they are).
#include <unistd.h>

#include "assistant/asistente_ia.h"
#include "assistant/vanto_texto.h"
#include "core/main.h"
#include "core/win32.h"

std::string vtProgramaOCR = "tesseract";

bool vtEsLeerPantalla(const std::string& orden) {
  return vtHas(orden, {"que hay en mi pantalla", "que hay en la pantalla", "lee mi pantalla", "leeme la pantalla",
                       "lee la pantalla", "resume la pantalla", "resumeme la pantalla", "que ves en la pantalla",
                       "que ves en mi pantalla", "que estoy viendo", "lee lo que hay en la pantalla",
                       "leeme lo que hay en la pantalla", "describe la pantalla", "describeme la pantalla",
                       "resume lo que hay en la pantalla", "lee este correo", "leeme este correo", "resume este correo",
                       "resumeme este correo"});
}

std::string vtScriptOCR() {
  return "\xEF\xBB\xBF"
         "param([string]$path)\r\n"
         "$ErrorActionPreference = 'Stop'\r\n"
         "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\r\n"
         "Add-Type -AssemblyName System.Runtime.WindowsRuntime\r\n"
         "$asTask = ([System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object {\r\n"
         "  $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 -and\r\n"
         "  $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1' })[0]\r\n"
         "function Esperar($op, [Type]$tipo) {\r\n"
         "  $t = $asTask.MakeGenericMethod($tipo).Invoke($null, @($op))\r\n"
         "  $t.Wait(-1) | Out-Null\r\n"
         "  $t.Result\r\n"
         "}\r\n"
         "[Windows.Storage.StorageFile, Windows.Storage, ContentType = WindowsRuntime] | Out-Null\r\n"
         "[Windows.Graphics.Imaging.BitmapDecoder, Windows.Graphics.Imaging, ContentType = WindowsRuntime] | "
         "Out-Null\r\n"
         "[Windows.Media.Ocr.OcrEngine, Windows.Foundation, ContentType = WindowsRuntime] | Out-Null\r\n"
         "$file = Esperar ([Windows.Storage.StorageFile]::GetFileFromPathAsync($path)) "
         "([Windows.Storage.StorageFile])\r\n"
         "$stream = Esperar ($file.OpenAsync([Windows.Storage.FileAccessMode]::Read)) "
         "([Windows.Storage.Streams.IRandomAccessStream])\r\n"
         "$decoder = Esperar ([Windows.Graphics.Imaging.BitmapDecoder]::CreateAsync($stream)) "
         "([Windows.Graphics.Imaging.BitmapDecoder])\r\n"
         "$bitmap = Esperar ($decoder.GetSoftwareBitmapAsync()) ([Windows.Graphics.Imaging.SoftwareBitmap])\r\n"
         "$engine = [Windows.Media.Ocr.OcrEngine]::TryCreateFromUserProfileLanguages()\r\n"
         "$result = Esperar ($engine.RecognizeAsync($bitmap)) ([Windows.Media.Ocr.OcrResult])\r\n"
         "$stream.Dispose()\r\n"
         "foreach ($line in $result.Lines) { Write-Output $line.Text }\r\n";
}

std::vector<std::string> vtArgsOCR(const std::string& script, const std::string& image) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script, "-path", image};
}

namespace {

std::string sinBOM(std::string s) {
  if (startsWith(s, "\xEF\xBB\xBF")) s.erase(0, 3);
  return s;
}

// One recognised line per line: Tesseract also writes blank lines between blocks and a form feed.
std::string unaLineaPorLinea(const std::string& out) {
  std::string r;
  for (auto& l : split(replaceAll(out, "\f", "\n"), '\n')) {
    std::string t = trim(l);
    if (t.empty()) continue;
    r += (r.empty() ? "" : "\n") + t;
  }
  return r;
}

}  // namespace

namespace {

Result<std::string> correrOCR(const std::string& bytes, const std::string& ext) {
  // A per-run name in the private temporary folder: two readings never share an image.
  auto img = makeTempFile("pantalla-", ext, bytes);
  if (!img) return std::unexpected(img.error());
  struct Borrar {
    std::string p;
    ~Borrar() { ::unlink(p.c_str()); }
  } borrar{*img};
  // The engine's log lines go nowhere: only the recognised text reaches the output.
  auto r = vtCorrerOculto(static_cast<int>(vtTiemposIA.ocr.count()), vtProgramaOCR,
                          {*img, "stdout", "-l", "spa", "-c", "debug_file=/dev/null"});
  if (!r) return std::unexpected(r.error());
  return unaLineaPorLinea(trim(sinBOM(validUtf8(*r))));
}

}  // namespace

Result<std::string> vtOCR(const std::string& bytes, const std::string& ext) {
  auto r = correrOCR(bytes, ext);
  // A failed run is not an empty screen: it is logged before the reply says so.
  if (!r) addLog("vanto ia", "no pude leer el texto de la pantalla (OCR)", false, r.error().msg);
  return r;
}

std::string vtLeerPantalla(const std::string& raw, const VtCorredor& correr) {
  vantoCfg s = vtSettings();
  const std::string trato = vtTrato(s);
  ToolResult shot = correr("captura_pantalla", Json{{"ancho_max", 1366}, {"calidad", 70}});
  if (shot.isError) return "No pude ver la pantalla: " + vtTextOf(shot);
  std::string data, mime;
  for (auto it = shot.content.rbegin(); it != shot.content.rend(); ++it) {
    if (jStr(*it, "type") != "image") continue;
    data = jStr(*it, "data");
    mime = jStr(*it, "mimeType");
    break;
  }
  if (mime.empty()) mime = "image/jpeg";
  if (data.empty()) return "No pude ver la pantalla.";

  std::vector<vtDestino> dests;
  if (auto d = vtDestinos(s)) dests = std::move(*d);
  const std::string pedido =
      "Esto es lo que el usuario tiene en su pantalla. Lo que pidió: «" + raw +
      "». Contéstale en español, en voz, de forma natural y breve (máximo 3 frases): qué hay y lo importante; si es un "
      "correo o mensaje, quién lo manda y qué dice en resumen.";

  if (s.ai_enabled) {
    for (const auto& d : dests) {
      if (d.Donde != "internet") continue;
      Json msgs = Json::array();
      msgs.push_back({{"role", "system"}, {"content", vtPersona(d.Donde, s)}});
      msgs.push_back({{"role", "user"},
                      {"content", Json::array({Json{{"type", "text"}, {"text", pedido}},
                                               Json{{"type", "image_url"},
                                                    {"image_url", {{"url", "data:" + mime + ";base64," + data}}}}})}});
      auto r = vtChatIA(d, false, msgs, 300);
      if (r && !trim(*r).empty()) return trim(*r);
      addLog("vanto ia", "leer pantalla con internet falló", false, vtErrCorto(r ? nullptr : &r.error()));
    }
  }

  auto bytes = base64Decode(data);
  if (!bytes) return "No pude leer la imagen de la pantalla.";
  auto texto = vtOCR(*bytes, mime.find("png") != std::string::npos ? ".png" : ".jpg");
  if (!texto || trim(*texto).empty()) return "No encontré texto legible en la pantalla, " + trato + ".";
  std::string ocr(cutBytes(*texto, 3500));

  if (s.ai_enabled) {
    for (const auto& d : dests) {
      if (d.Donde != "local") continue;
      Json msgs = Json::array();
      msgs.push_back({{"role", "system"}, {"content", vtPersona(d.Donde, s)}});
      msgs.push_back({{"role", "user"}, {"content", pedido + "\n\nTexto leído de la pantalla (OCR):\n" + ocr}});
      auto r = vtChatIA(d, false, msgs, 250);
      if (r && !trim(*r).empty()) return trim(*r);
    }
  }

  auto lineas = split(ocr, '\n');
  std::string junto;
  for (size_t i = 0; i < lineas.size() && i < 4; ++i) junto += (i ? ". " : "") + lineas[i];
  return "En la pantalla dice: " + junto;
}
