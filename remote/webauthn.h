// The owner's phone passkeys (Web Authentication, ES256, relying party "localhost"): the keys in
// llaves-telefono.json, the challenges and the one-shot pass in memory, the route /panel/webauthn
// and its card. A successful proof is a second factor for vtDuenoSegundo within 120 s.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/util.h"

struct HttpReply;
struct HttpRequest;

struct vtPasskey {
  std::string id;      // the credential id as the page sent it (unpadded base64url), trimmed
  std::string nombre;  // "Teléfono" when the owner gave none
  std::string pub;     // SubjectPublicKeyInfo (DER) in padded standard base64
  uint32_t cuenta = 0; // signature counter of the last accepted use
  std::string creada;  // local "YYYY-MM-DD HH:MM"
};

// The passkey lock: a leaf (nothing else is taken while it is held).
extern std::mutex vtWAMu;
// The steady clock of the challenge and pass windows (tests move it; default clk::mono).
extern std::function<clk::MonoTime()> vtWAReloj;

std::string vtWAArchivo();
// The caller holds vtWAMu. A missing or damaged file is an empty list (a damaged one is kept aside).
std::vector<vtPasskey> vtWACargarL();
Status vtWAGuardarL(const std::vector<vtPasskey>& lista);
bool vtWAHay();
// The one-shot pass: true when a proof passed less than 120 s ago; cleared in every case.
bool vtWAConsumir();

// Base64 in the URL or the standard alphabet, padded or not.
Result<std::string> vtB64u(const std::string& text);
std::string vtB64uCodificar(std::string_view bytes);
std::string vtWAReto();
Status vtWACliente(const std::string& cliente, const std::string& tipo);
Result<uint32_t> vtWAAuth(const std::string& auth);
// The SHA-256 of "localhost" and the user handle (base64url) that every registration uses.
std::string vtWARpIdHash();
std::string vtWAUsuario();

// One action of the route on its decoded body: the reply object (ok, error and what it adds).
Json vtWAAccion(const Json& body);
void vtPanelWebAuthnHandler(HttpReply& w, HttpRequest& r);
// Start-up: the route /panel/webauthn and the card "Llave del teléfono".
void webauthnInicio();
// Tests: forget the challenges and the pass.
void vtWAReiniciarParaPruebas();
