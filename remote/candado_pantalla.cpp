// The lock screen's state: putting it up and down, the text it shows and the PIN typed at it. Key
// presses come in order from the platform's one reader thread, so a digit is never handled after
// the Enter that followed it.
#include <openssl/crypto.h>

#include "core/actividad.h"
#include "core/tareas.h"
#include "remote/candado.h"

VtCandPlat vtCandPlat = vtCandPlatX11();

namespace {

std::mutex vtCandPantallaMu;  // on and off, one at a time (outer)
std::mutex vtCandVentanaMu;   // the screen's generation, the typed text and the message (inner)
uint64_t vtCandVentana = 0;   // the generation of the screen that is up; 0: none
uint64_t gGeneracion = 0;
std::string vtCandTecleado;
std::string vtCandMensaje;

void borrar(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

size_t caracteres(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// The first n characters.
void cortar(std::string& s, size_t n) {
  size_t k = 0;
  for (size_t i = 0; i < s.size(); i++)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && k++ == n) {
      OPENSSL_cleanse(s.data() + i, s.size() - i);
      s.resize(i);
      return;
    }
}

void quitarUltimo(std::string& s) {
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) i--;
  if (i > 0) i--;
  OPENSSL_cleanse(s.data() + i, s.size() - i);
  s.resize(i);
}

void repintar() {
  bool puesta;
  {
    std::lock_guard l(vtCandVentanaMu);
    puesta = vtCandVentana != 0;
  }
  if (puesta && vtCandPlat.mostrar) vtCandPlat.mostrar(vtCandTexto());
}

// The screen ended by itself (its process or its connection died) while the lock was on: the
// server released its grabs with it, so it is put up again at once and the owner is told.
void murio(uint64_t gen) {
  {
    std::lock_guard l(vtCandVentanaMu);
    if (vtCandVentana != gen) return;
    vtCandVentana = 0;
    borrar(vtCandTecleado);
    vtCandMensaje.clear();
  }
  addLog("seguridad", "la pantalla de bloqueo se cerró sola; la pongo de nuevo", false, "");
  vtTareaEn("pantalla de bloqueo de nuevo", clk::Ms(300), [] {
    if (vtCandCopia().total) (void)vtCandPantalla(true);
  });
}

}  // namespace

VtCandTeclaEv vtCandTeclaVk(uint16_t vk, bool shift) {
  VtCandTeclaEv e;
  if (vk == 8) e.tipo = VtCandTeclaEv::Borrar;
  else if (vk == 27) e.tipo = VtCandTeclaEv::Esc;
  else if (vk == 13) e.tipo = VtCandTeclaEv::Enter;
  else if (vk >= 48 && vk <= 57) e.tipo = VtCandTeclaEv::Caracter, e.cp = vk;
  else if (vk >= 96 && vk <= 105) e.tipo = VtCandTeclaEv::Caracter, e.cp = vk - 48;
  else if (vk >= 65 && vk <= 90) e.tipo = VtCandTeclaEv::Caracter, e.cp = shift ? vk : vk + 32;
  return e;
}

Status vtCandPantalla(bool on) {
  std::lock_guard p(vtCandPantallaMu);
  uint64_t v, gen = 0;
  {
    std::lock_guard l(vtCandVentanaMu);
    v = vtCandVentana;
    if (!on) {
      vtCandVentana = 0;
      borrar(vtCandTecleado);
      vtCandMensaje.clear();
    } else if (!v) {
      gen = ++gGeneracion;
      vtCandVentana = gen;
    }
  }
  if (!on) {
    if (v && vtCandPlat.cerrar) vtCandPlat.cerrar();
    return ok();
  }
  if (v) return ok();
  Status s = vtCandPlat.abrir ? vtCandPlat.abrir(
                                    vtCandTexto(),
                                    [gen](const VtCandTeclaEv& ev) {
                                      {
                                        std::lock_guard l(vtCandVentanaMu);
                                        if (vtCandVentana != gen) return;
                                      }
                                      vtCandTecla(ev);
                                    },
                                    [gen] { murio(gen); })
                              : fail("");
  if (!s) {
    std::lock_guard l(vtCandVentanaMu);
    if (vtCandVentana == gen) vtCandVentana = 0;
    return fail("no pude crear la pantalla de bloqueo");
  }
  return ok();
}

bool vtCandPantallaPuesta() {
  std::lock_guard l(vtCandVentanaMu);
  return vtCandVentana != 0;
}

std::string vtCandTexto() {
  size_t n;
  std::string msg;
  {
    std::lock_guard l(vtCandVentanaMu);
    n = caracteres(vtCandTecleado);
    msg = vtCandMensaje;
  }
  std::string s = "VANTO CONTROL\n\nEquipo bloqueado por Velmiro\n\nEscribe tu PIN y presiona Enter\n\n";
  if (n == 0) s += "_";
  for (size_t i = 0; i < n; i++) s += "● ";
  if (!msg.empty()) s += "\n\n" + msg;
  return s;
}

void vtCandTecla(const VtCandTeclaEv& ev) {
  if (ev.tipo == VtCandTeclaEv::Enter) {
    std::string pin;
    {
      std::lock_guard l(vtCandVentanaMu);
      pin = vtCandTecleado;
      borrar(vtCandTecleado);
    }
    if (pin.empty()) return;
    Status s = vtCandPinOK(pin);
    borrar(pin);
    if (!s) {
      {
        std::lock_guard l(vtCandVentanaMu);
        vtCandMensaje = s.error().msg;
      }
      repintar();
      return;
    }
    vtCandDesbloquearTodo("Velmiro con su PIN en la PC");
    return;
  }
  {
    std::lock_guard l(vtCandVentanaMu);
    if (ev.tipo == VtCandTeclaEv::Borrar) quitarUltimo(vtCandTecleado);
    else if (ev.tipo == VtCandTeclaEv::Esc) borrar(vtCandTecleado);
    else if (ev.tipo == VtCandTeclaEv::Caracter && ev.cp >= 0x20 && ev.cp != 0x7f) {
      // Room for 64 characters of 4 bytes from the start: no growth leaves a copy behind.
      if (vtCandTecleado.capacity() < 260) vtCandTecleado.reserve(260);
      vtCandTecleado += fromCodePoint(ev.cp);
    }
    cortar(vtCandTecleado, 64);
    vtCandMensaje.clear();
  }
  repintar();
}
