// The hooks by which the core (and one subsystem) reaches into a later subsystem. One record, one
// argument order (origin, then tool, then the rest). Each member starts empty, which passes (gates),
// does nothing (hooks) or gives the core's own answer; the module that owns the feature fills it at
// its start-up step (stage 2) and nothing changes it afterwards. The core never calls a hook while
// one of its locks is held. Test stand-ins (boxes, power, runners) are not hooks: they live beside
// the code they replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/util.h"
#include "core/win32.h"

using Content = Json;  // as in core/tools.h

struct Ganchos {
  // ---- callTool's gates, asked in this order; a non-empty text refuses the call ----
  // Access gate: blocked connections and the categories of AI-client keys; records the call.
  std::function<std::string(const std::string& origin, const std::string& tool)> controlAcceso;
  // Live-viewer pause with the manual-control pause; also marks the call on the activity sign.
  std::function<std::string(const std::string& origin, const std::string& tool)> pausaIA;
  // Remote-mode filter; may rewrite the arguments.
  std::function<std::string(const std::string& origin, const std::string& tool, Json& args)> remotoFiltro;
  // Per-AI work filter.
  std::function<std::string(const std::string& origin, const std::string& tool)> trabajoFiltro;
  // Invisible-mode filter; may rewrite the arguments.
  std::function<std::string(const std::string& origin, const std::string& tool, Json& args)> invisibleFiltro;
  // Opens the work record; the returned function closes it when the call returns.
  std::function<std::function<void()>(const std::string& origin, const std::string& tool)> trabajoInicio;
  // Front-application exclusivity filter.
  std::function<std::string(const std::string& origin, const std::string& tool)> candadoFiltro;

  // ---- history around the tool run ----
  // Before the tool: the id of the history record ("" for none).
  std::function<std::string(const std::string& origin, const std::string& tool, const Json& args)> histAntes;
  // After the tool, unless it crashed.
  std::function<void(const std::string& origin, const std::string& tool, const std::string& id,
                     const std::vector<Content>& items, bool isError, const Error* err)>
      histDespues;
  // Remote-mode result cleaner (drops lines that name blocked applications).
  std::function<void(const std::string& origin, const std::string& tool, std::vector<Content>& items, bool& isError)>
      remotoLimpiar;

  // ---- other hooks of the core ----
  // The one screen-capture road of the AI tools (locked-session refusal, greying of blocked apps);
  // empty: the plain capture of the platform layer.
  std::function<Result<Capture>(bool all)> capturar;
  // The per-day activity record; handed every log line, must never block.
  std::function<void(const std::string& origen, const std::string& accion, bool ok, const std::string& res)> actividad;
  // The input speed setting ("rapido", "normal", "lento"); empty: "rapido".
  std::function<std::string()> velocidad;
  // Usage limits per AI provider, asked before every cloud request and fed after every 200 reply.
  std::function<Status(const std::string& base, const std::string& model, const std::string& key, const std::string& kind)>
      usoPermitir;
  std::function<void(const std::string& base, const std::string& model, const std::string& key, const std::string& kind,
                     const std::string& reply)>
      usoRegistrar;

  // ---- what later subsystems read of each other (each empty until its module stands) ----
  // Invisible mode is on (no marks, no fallback clicks); empty: false.
  std::function<bool()> invisibleActivo;
  // The panic button is on; empty: false.
  std::function<bool()> panicoActivo;
  // The activity sign's mark of one tool call (asked by the pause gate); empty: nothing.
  std::function<void(const std::string& origin, const std::string& tool)> marcarActividad;
  // Why AI tool calls must wait now (the owner's double Esc or mouse); empty or "": no pause.
  std::function<std::string()> motivoPausa;
  // A face or voice of the owner is enrolled (the biometrics file); empty: false.
  std::function<bool()> bioHay;
  // The one-shot biometric pass: a face or voice check passed less than 120 s ago; used up when
  // asked; empty: false.
  std::function<bool()> bioConsumir;

  // ---- what the assistant's orders reach in other subsystems (empty: "not available") ----
  // Presses the panic button for the source ("voz panel", ...); answers the summary of what it did.
  std::function<std::string(const std::string& origen)> panico;
  // A remote action ("privacidad_on", "privacidad_off", "activar", "desactivar") with PIN, new PIN
  // and list; answers its message, or the error in err.
  std::function<std::string(const std::string& accion, const std::string& pin, const std::string& nuevo,
                            const std::vector<std::string>& lista, std::string& err)>
      remotoAccion;
  // The memory-stick orders on a normalised order text; false when the text is none of them.
  std::function<bool(const std::string& orden, std::string& respuesta)> ordenMemorias;
  // The panic's revocation of every link of the link store; answers how many it removed.
  std::function<int(const std::string& origen)> revocarEnlaces;

  // ---- what the fast capture and the burst read of the pause guard and the live viewer ----
  // The owner's double-Esc stop counter (a new value for every stop); empty: 0, never stopped.
  std::function<int64_t()> generacionAlto;
  // The live viewer's control note for the AI (taken or given back), read once; empty: "".
  std::function<std::string()> estadoControl;
  // A notice on the owner's screen, at most one per key now and then; empty: nothing shown.
  std::function<void(const std::string& key, const std::string& text)> avisar;
};

extern Ganchos ganchos;
