// Text entry: short texts typed, long ones pasted through the clipboard (given back afterwards),
// then the focused control read back to tell the AI whether the whole text arrived.
#include "core/zz28.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/ganchos.h"
#include "core/ps.h"
#include "core/tools_base.h"


std::string vtVelocidad() { return ganchos.velocidad ? ganchos.velocidad() : "rapido"; }

namespace {

// Two writes never interleave their keystrokes.
std::mutex vtEscribirMu;

constexpr int kMaxRetrasoMs = 1000;
constexpr int64_t kMaxPausasMs = 60000;
constexpr auto kMaxTecleo = std::chrono::seconds(300);
constexpr int kRelecturas = 5;

void esperar(int64_t ms) { clk::sleep(clk::Ms(ms)); }

std::string seg1(clk::MonoTime t0) {
  double s = std::chrono::duration<double>(clk::mono() - t0).count();
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", s);
  return b;
}

std::string cpJoin(const std::vector<char32_t>& cps, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) s += fromCodePoint(cps[i]);
  return s;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  for (auto& l : split(s, '\n')) {
    std::string t = trim(l);
    if (!t.empty()) v.push_back(t);
  }
  return v;
}

}  // namespace

std::string vtNormTxt(const std::string& s) {
  std::string t = replaceAll(replaceAll(s, "\r\n", "\n"), "\r", "\n");
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

size_t typeTextPausado(const std::string& text, int pauseMs) {
  if (pauseMs <= 0 && vtVelocidad() == "lento") pauseMs = 30;
  // CR LF becomes one Enter first, so that no piece boundary can split it into two.
  auto cps = codePoints(replaceAll(text, "\r\n", "\n"));
  // A pause is a pace, not a wait: at most 1 s per character and one minute in all, as the other
  // input tools bound their durations; the whole typing ends after five minutes whatever the
  // text, so the write-text lock is never held longer.
  if (pauseMs > 0) {
    pauseMs = std::min(pauseMs, kMaxRetrasoMs);
    if (!cps.empty()) pauseMs = static_cast<int>(std::min<int64_t>(pauseMs, kMaxPausasMs / static_cast<int64_t>(cps.size())));
  }
  const auto deadline = clk::mono() + kMaxTecleo;
  size_t done = 0;
  for (size_t i = 0; i < cps.size(); i += 8) {
    if (clk::mono() > deadline) break;
    size_t j = std::min(cps.size(), i + 8);
    typeText(cpJoin(cps, i, j), pauseMs > 0 ? pauseMs : 0);
    if (pauseMs <= 0) esperar(4);
    done = j;
  }
  return cps.size() - done;
}

int vtPegarEspera(size_t chars) { return static_cast<int>(std::min<size_t>(chars / 40 + 700, 3000)); }

std::string psPegarTexto(const std::string& text) {
  std::string b64 = base64Encode(text);
  int wait = vtPegarEspera(codePoints(text).size());
  // The owner's clipboard is given back in "finally", whatever fails after it was changed; the
  // marker PEGADO tells the reader that Ctrl+V went out, so the text is not typed again.
  return "$ErrorActionPreference = 'Stop'\r\n"
         "Add-Type -AssemblyName System.Windows.Forms\r\n"
         "$t = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" + b64 + "'))\r\n"
         "$d = New-Object System.Windows.Forms.DataObject\r\n"
         "$hay = $false\r\n"
         "try { $o = [System.Windows.Forms.Clipboard]::GetDataObject(); if ($o) { foreach ($f in $o.GetFormats()) { "
         "try { $v = $o.GetData($f); if ($v -ne $null) { $d.SetData($f, $v); $hay = $true } } catch {} } } } catch {}\r\n"
         "$r = 'OK'\r\n"
         "try {\r\n"
         "  [System.Windows.Forms.Clipboard]::SetText($t, [System.Windows.Forms.TextDataFormat]::UnicodeText)\r\n"
         "  Start-Sleep -Milliseconds 60\r\n"
         "  [System.Windows.Forms.SendKeys]::SendWait('^v')\r\n"
         "  Write-Output 'PEGADO'\r\n"
         "  Start-Sleep -Milliseconds " + std::to_string(wait) + "\r\n"
         "} finally {\r\n"
         "  if ($hay) { try { [System.Windows.Forms.Clipboard]::SetDataObject($d, $true) } catch { $r = 'OK-SIN-RESTAURAR' } }\r\n"
         "  else { try { [System.Windows.Forms.Clipboard]::Clear() } catch {} }\r\n"
         "}\r\n"
         "Write-Output $r\r\n";
}

Result<std::string> vtPegarSalida(const RunOut& r) {
  auto ls = lines(validUtf8(r.out));
  bool pegado = std::find(ls.begin(), ls.end(), "PEGADO") != ls.end();
  std::string last = ls.empty() ? "" : ls.back();
  if (!r.err.empty()) {
    if (pegado) return std::string("OK-SIN-RESTAURAR");
    std::string out = trim(validUtf8(r.out));
    return fail(out.empty() ? r.err : r.err + ": " + cutEllipsis(out, 500));
  }
  if (startsWith(last, "OK")) return last;
  if (pegado) return std::string("OK-SIN-RESTAURAR");
  std::string out;
  for (const auto& l : ls)
    if (l != "PEGADO") out += (out.empty() ? "" : "\n") + l;
  return fail("no se pudo pegar: " + cutEllipsis(out, 500));
}

Result<std::string> vtPegarTexto(const std::string& text) {
  int wait = vtPegarEspera(codePoints(text).size());
  // Every format the owner's clipboard held (an image, HTML, a file list...) is given back.
  auto prev = clipboardFormats();
  bool hay = prev && !prev->empty();
  auto restore = [&]() -> bool {
    if (!hay) {
      (void)clipboardSet("");
      return true;
    }
    // Text alone goes back through the program that keeps it after the agent ends.
    const ClipFormato* utf8 = nullptr;
    bool soloTexto = true;
    for (const auto& f : *prev) {
      if (f.tipo == "UTF8_STRING") utf8 = &f;
      soloTexto = soloTexto && (f.tipo == "UTF8_STRING" || f.tipo == "STRING" || f.tipo == "TEXT" ||
                                f.tipo == "COMPOUND_TEXT" || startsWith(f.tipo, "text/plain"));
    }
    if (soloTexto && utf8 && utf8->formato == 8) return clipboardSet(utf8->datos).has_value();
    return clipboardRestore(*prev).has_value();
  };
  if (auto st = clipboardSet(text); !st) {
    restore();
    return fail("no se pudo pegar: " + st.error().msg);
  }
  esperar(60);
  if (auto st = pressCombo("ctrl+v"); !st) {
    restore();
    return fail("no se pudo pegar: " + st.error().msg);
  }
  esperar(wait);
  return std::string(restore() ? "OK" : "OK-SIN-RESTAURAR");
}

std::string psLeerEnfocado() {
  return "$ErrorActionPreference = 'SilentlyContinue'\r\n"
         "Add-Type -AssemblyName UIAutomationClient\r\n"
         "Add-Type -AssemblyName UIAutomationTypes\r\n"
         "$e = [System.Windows.Automation.AutomationElement]::FocusedElement\r\n"
         "$s = ''\r\n"
         "if ($e) {\r\n"
         "  $p = $null\r\n"
         "  if ($e.TryGetCurrentPattern([System.Windows.Automation.TextPattern]::Pattern, [ref]$p)) { $s = "
         "$p.DocumentRange.GetText(2000000) }\r\n"
         "  if (-not $s) { $v = $null; if ($e.TryGetCurrentPattern([System.Windows.Automation.ValuePattern]::Pattern, "
         "[ref]$v)) { $s = $v.Current.Value } }\r\n"
         "}\r\n"
         "if (-not $s) { 'SINLECTURA' } else { 'T:' + [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes($s)) }\r\n";
}

Lectura vtLeerEnfocadoSalida(const RunOut& r) {
  if (!r.err.empty()) return {};
  std::string t = trim(r.out);
  if (!startsWith(t, "T:")) return {};
  auto d = base64Decode(t.substr(2));
  if (!d) return {};
  return {validUtf8(*d), true};
}

Lectura vtLeerEnfocado() {
  // The desktop's accessibility provider reads the focused control; without it, the platform
  // layer. An empty answer means nothing could be read, as an unreadable control.
  auto t = ganchos.textoEnfocado ? ganchos.textoEnfocado() : focusedText();
  if (!t || t->empty()) return {};
  return {validUtf8(*t), true};
}

std::string vtEscribirTexto(const std::string& text, const Json& args) {
  std::lock_guard l(vtEscribirMu);
  auto cps = codePoints(text);
  const size_t n = cps.size();
  std::string modo = lower(sArg(args, "modo", "auto"));
  std::string way = modo == "pegar" || modo == "teclear" ? modo : (n <= 200 ? "teclear" : "pegar");
  bool verificar = args.is_object() && args.contains("verificar") && !args["verificar"].is_null()
                       ? bArg(args, "verificar", false)
                       : (n > 60 || way == "pegar");
  int pause = static_cast<int>(satInt(nArg(args, "retraso_ms", 0), 0, INT32_MIN, INT32_MAX));
  auto t0 = clk::mono();
  std::string report;
  // "k de n" when the typing time ran out before the end of the text.
  auto cuantos = [n](size_t left) {
    return left ? std::to_string(n - std::min(left, n)) + " de " + std::to_string(n) : std::to_string(n);
  };
  const std::string corte = " (se acabó el tiempo máximo para teclear)";
  if (way == "pegar") {
    auto r = vtPegarTexto(text);
    if (r) {
      report = "Pegados " + std::to_string(n) + " caracteres en " + seg1(t0) + " s" +
               (*r == "OK-SIN-RESTAURAR" ? " (no pude devolver lo que Velmiro tenía copiado)"
                                         : " (el portapapeles de Velmiro quedó como estaba)");
    } else {
      size_t left = typeTextPausado(text, pause);
      report = "No pude pegar (" + r.error().msg + "); lo tecleé: " + cuantos(left) + " caracteres" + (left ? corte : "");
    }
  } else {
    size_t left = typeTextPausado(text, pause);
    report = "Tecleados " + cuantos(left) + " caracteres en " + seg1(t0) + " s" + (left ? corte : "");
  }
  if (!verificar) return report + ".";
  esperar(150);
  Lectura got = vtLeerEnfocado();
  if (!got.legible)
    return report + ". No pude comprobar lo escrito en esta ventana (no deja leer su texto); revisa con captura_pantalla.";
  std::string leido = vtNormTxt(got.text), escrito = vtNormTxt(text);
  // A program may still be taking the last keys (a busy one, or many rebound keys): a short
  // while more before it is told that the text is incomplete.
  for (int i = 0; i < kRelecturas && leido.find(escrito) == std::string::npos; ++i) {
    esperar(200);
    Lectura otra = vtLeerEnfocado();
    if (otra.legible) leido = vtNormTxt(otra.text);
  }
  if (leido.find(escrito) != std::string::npos) return report + ". Comprobado: el texto completo quedó escrito.";
  auto wc = codePoints(escrito);
  std::string tail = cpJoin(wc, wc.size() > 40 ? wc.size() - 40 : 0, wc.size());
  if (leido.find(tail) == std::string::npos)
    return report + ". ALERTA: el texto NO quedó completo en la ventana. Vuelve a intentarlo con modo=pegar y revisa con captura_pantalla.";
  return report + ". Aviso: el final sí quedó, pero el texto no está idéntico; puede que la app cambie saltos de línea o espacios. Revisa con captura_pantalla.";
}

Result<ToolResult> tEscribirTexto(Json& args) { return txt(vtEscribirTexto(sArg(args, "texto", ""), args)); }
