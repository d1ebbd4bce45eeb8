// The assistant in the owner's panel (its card "Vanto · asistente" and the three routes behind it)
// and for AIs (the tool vanto_orden, which runs an order with the rights of an AI, never the owner's).
#pragma once

#include "core/json.h"

struct HttpReply;
struct HttpRequest;

// /panel/vanto/state: the settings without the model keys, the listen state and the chat history.
void vantoStateHandler(HttpReply& w, HttpRequest& r);
// /panel/vanto/chat: one typed order {texto}, run with the origin "panel".
void vantoChatHandler(HttpReply& w, HttpRequest& r);
// /panel/vanto/save: changes the settings; keys that the body lacks stay as they are.
void vantoSaveHandler(HttpReply& w, HttpRequest& r);

// Bodies of the chat and save routes are read up to this many bytes; a longer one is refused.
inline constexpr size_t kVtPanelBodyCap = 1048576;

// At the vanto module's step: the three routes, the card and the tool vanto_orden.
void vantoPanelInicio();
