// The owner's panel page, put together from fragments. The frame (assets/panel.html: palette,
// header, navigation, the shared script) holds no card; every module hands in its own card at its
// start-up step, as an asset of its own folder, and the page shows the cards in the order of the
// card places below, whatever the order of the start-up steps.
//
// A card fragment is one HTML file: the card's markup (a <section class="card">, whose first <h2>
// is the heading the navigation groups match; a name filled in at load, such as the service's
// domain, goes in a <span class="vt-dominio"> and is left out of that match), and, anywhere in
// it, any number of <style> and <script> blocks. Styles go into the page's one style sheet and
// scripts into its one script, in card order, before the page starts; so a card's script may use
// the shared script (api, toast, esc, copy, $, vtTarea) and registers its start-up with
// vtAlArrancar(fn) and what it redraws at every panel state with vtAlEstado(fn).
//
// How a later folder adds its card (the same for desktop/, assistant/, remote/ and the others):
//   desktop/CMakeLists.txt:
//     vanto_embed(vanto_desktop_assets PREFIX desktop HEADER desktop/assets.h
//                 FILES ${CMAKE_CURRENT_SOURCE_DIR}/tarjetas/pantalla.html)
//     target_link_libraries(vanto_desktop PUBLIC vanto_desktop_assets)
//   at its start-up step:
//     #include "desktop/assets.h"
//     panelPieza("pantalla", vtAsset_desktop_pantalla_html);   // inside card 4
//   or, for a card of its own:
//     panelTarjeta(kTarjetaMonitor, vtAsset_security_monitor_html);
// Pieces go into the holes that cards and the frame leave for other modules
// (<!--{{hueco:NAME}}-->): "vincular" (card 2, the account form), "pantalla" and "colores"
// (card 4), "tema" (the header's theme picker). A piece is written like a card fragment.
#pragma once

#include <string>
#include <string_view>

// The card places in page order.
enum TarjetaPuesto : int {
  kTarjetaCuenta = 1,        // "Mi cuenta"
  kTarjetaRemota = 2,        // "Conexión remota"
  kTarjetaRed = 3,           // "Red local (WiFi / cable)"
  kTarjetaPermisos = 4,      // "Permisos de la IA"
  kTarjetaBotones = 5,       // the button row (no heading)
  kTarjetaVanto = 6,         // "Vanto · asistente"
  kTarjetaModoRemoto = 7,    // "Modo remoto · bloqueo · pánico"
  kTarjetaConexiones = 8,    // "Conexiones · ¿quién está conectado?"
  kTarjetaActividad = 9,     // "Actividad"
  kTarjetaMonitor = 10,      // "Monitor de seguridad"
  kTarjetaCasa = 11,         // "Modo casa"
  kTarjetaLlave = 12,        // "Llave del teléfono"
  kTarjetaPreguntas = 13,    // "Preguntas secretas"
  kTarjetaRutas = 14,        // "Rutas de transferencia"
  kTarjetaNube = 15,         // "Tu nube"
  kTarjetaBio = 16,          // "Tu cara y tu voz"
  kTarjetaDueno = 17,        // "Dueño: clave maestra y desbloqueo"
  kTarjetaSentidos = 18,     // "Oídos y cámaras de las IAs"
  kTarjetaBoveda = 19,       // "Bóveda de contraseñas"
  kTarjetaMedios = 20,       // "Medios y Liberar espacio"
  kTarjetaCerebro = 21,      // "VANTO Cerebro"
  kTarjetaTrabajo = 22,      // "Modo de trabajo"
  kTarjetaCandado = 23,      // "Bloqueo del equipo"
  kTarjetaQuien = 24,        // "Quién se conectó (IAs)"
  kTarjetaCola = 25,         // "Cola de videos a redes"
  kTarjetaConectar = 26,     // "Conectar una IA"
  kTarjetaUso = 27,          // "Uso de API"
  kTarjetaApps = 28,         // "Apps en uso por IA"
  kTarjetaHistorial = 29,    // "Historial, rutinas y velocidad"
};

// Hands in the card of a place; a second card for the same place replaces the first.
void panelTarjeta(int puesto, std::string_view fragmento);
// Hands in a piece for a hole that a card (or the frame) leaves; a second one replaces the first.
void panelPieza(std::string_view hueco, std::string_view fragmento);
// The page as served, but for the token: the frame with every card, piece, style and script.
std::string panelPagina();
// Tests: forget every card and piece.
void panelOlvidarParaPruebas();
