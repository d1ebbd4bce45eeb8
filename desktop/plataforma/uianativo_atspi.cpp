// The native provider here: the desktop's accessibility bus (AT-SPI2 through libatspi) gives what
// UI Automation gives on Windows: each top-level window's elements with role, name, description,
// enabled state and screen bounds, and the actions on them. The X11 windows of the platform layer
// are matched to the bus's applications by process id and title.
#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include "desktop/uianativo.h"

namespace {

// libatspi shares one bus connection and is not made for several threads at once: every call into
// it goes under this lock. Recursive, since releasing a held element takes it too.
std::recursive_mutex atspiMu;
// Read and written under atspiMu. It becomes true only after a successful start, so a failed
// attempt is repeated by the next request.
bool atspiListo = false;

// Call with atspiMu held and before any other use of the bus. With neither address in the
// environment it fails without touching libatspi.
Status asegurarL() {
  if (atspiListo) return ok();
  const char* a = std::getenv("AT_SPI_BUS_ADDRESS");
  const char* s = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if ((!a || !*a) && (!s || !*s)) return fail("el bus de accesibilidad no está disponible (no hay sesión de D-Bus)");
  // 0 means started and 1 means already started, so both are accepted.
  if (atspi_init() > 1) return fail("el bus de accesibilidad no está disponible");
  // A program that does not answer costs at most this much per call.
  atspi_set_timeout(2000, 4000);
  atspiListo = true;
  return ok();
}

// libatspi's own signals wait in the connection until a main loop reads them; without one they
// would pile up, so each request first lets them through.
void drenarL() {
  // FALSE makes this non-blocking: it handles what is ready and stops.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Owns one reference and drops it at the end of the scope; null is allowed. Copying is disabled
// because two owners would release the same reference twice.
struct Obj {
  AtspiAccessible* p = nullptr;
  explicit Obj(AtspiAccessible* a = nullptr) : p(a) {}
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  ~Obj() {
    if (p) g_object_unref(p);
  }
};

// Takes over the caller's reference. The deleter locks by itself because the last copy may be
// dropped long after the request that created it, on whatever thread holds it.
std::shared_ptr<void> guardar(AtspiAccessible* a) {
  return std::shared_ptr<void>(a, [](void* q) {
    std::lock_guard l(atspiMu);
    g_object_unref(q);
  });
}

// Takes ownership of the string and frees it, so a libatspi result can be passed in directly.
// Null, which failed calls give, becomes empty text.
std::string texto(gchar* s) {
  if (!s) return "";
  std::string r = validUtf8(s);
  g_free(s);
  return r;
}

// Maps several AT-SPI roles onto one UI Automation control type number, with 50025 for roles that
// are not listed. Both the slow and the fast walk use it, so an element has the same type in
// either.
int tipoDeRol(AtspiRole r) {
  switch (r) {
    case ATSPI_ROLE_PUSH_BUTTON: case ATSPI_ROLE_TOGGLE_BUTTON: return 50000;
    case ATSPI_ROLE_CALENDAR: case ATSPI_ROLE_DATE_EDITOR: return 50001;
    case ATSPI_ROLE_CHECK_BOX: return 50002;
    case ATSPI_ROLE_COMBO_BOX: return 50003;
    case ATSPI_ROLE_TEXT: case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: return 50004;
    case ATSPI_ROLE_LINK: return 50005;
    case ATSPI_ROLE_IMAGE: case ATSPI_ROLE_ICON: case ATSPI_ROLE_IMAGE_MAP: return 50006;
    case ATSPI_ROLE_LIST_ITEM: return 50007;
    case ATSPI_ROLE_LIST: case ATSPI_ROLE_LIST_BOX: return 50008;
    case ATSPI_ROLE_MENU: return 50009;
    case ATSPI_ROLE_MENU_BAR: return 50010;
    case ATSPI_ROLE_MENU_ITEM: case ATSPI_ROLE_CHECK_MENU_ITEM: case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return 50011;
    case ATSPI_ROLE_PROGRESS_BAR: case ATSPI_ROLE_LEVEL_BAR: return 50012;
    case ATSPI_ROLE_RADIO_BUTTON: return 50013;
    case ATSPI_ROLE_SCROLL_BAR: return 50014;
    case ATSPI_ROLE_SLIDER: return 50015;
    case ATSPI_ROLE_SPIN_BUTTON: return 50016;
    case ATSPI_ROLE_STATUS_BAR: return 50017;
    case ATSPI_ROLE_PAGE_TAB_LIST: return 50018;
    case ATSPI_ROLE_PAGE_TAB: return 50019;
    case ATSPI_ROLE_LABEL: case ATSPI_ROLE_STATIC: case ATSPI_ROLE_CAPTION: case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH: return 50020;
    case ATSPI_ROLE_TOOL_BAR: return 50021;
    case ATSPI_ROLE_TOOL_TIP: return 50022;
    case ATSPI_ROLE_TREE: case ATSPI_ROLE_TREE_TABLE: return 50023;
    case ATSPI_ROLE_TREE_ITEM: return 50024;
    case ATSPI_ROLE_GROUPING: case ATSPI_ROLE_SECTION: case ATSPI_ROLE_FORM: case ATSPI_ROLE_BLOCK_QUOTE: return 50026;
    case ATSPI_ROLE_TABLE_CELL: case ATSPI_ROLE_TABLE_ROW: return 50029;
    case ATSPI_ROLE_DOCUMENT_FRAME: case ATSPI_ROLE_DOCUMENT_WEB: case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL: case ATSPI_ROLE_ARTICLE: return 50030;
    case ATSPI_ROLE_FRAME: case ATSPI_ROLE_WINDOW: case ATSPI_ROLE_DIALOG: case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return 50032;
    case ATSPI_ROLE_PANEL: case ATSPI_ROLE_FILLER: case ATSPI_ROLE_SCROLL_PANE: case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_SPLIT_PANE: case ATSPI_ROLE_LAYERED_PANE: case ATSPI_ROLE_ROOT_PANE: case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME: case ATSPI_ROLE_OPTION_PANE: return 50033;
    case ATSPI_ROLE_HEADER: return 50034;
    case ATSPI_ROLE_TABLE_COLUMN_HEADER: case ATSPI_ROLE_TABLE_ROW_HEADER: case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER: return 50035;
    case ATSPI_ROLE_TABLE: return 50036;
    case ATSPI_ROLE_SEPARATOR: return 50038;
    default: return 50025;
  }
}

// A snapshot of one moment. With no state set everything stays false, so such an element counts as
// off screen and the walk skips it.
struct Estados {
  bool showing = false, enabled = false, editable = false, checked = false, indeterminate = false,
       expandable = false, expanded = false, checkable = false;
};

Estados estadosL(AtspiAccessible* a) {
  Estados e;
  AtspiStateSet* s = atspi_accessible_get_state_set(a);
  if (!s) return e;
  // Both states are required here, while for enabled below either one is enough. The fast listing
  // repeats these rules on raw bits, so a change here belongs there too.
  e.showing = atspi_state_set_contains(s, ATSPI_STATE_SHOWING) && atspi_state_set_contains(s, ATSPI_STATE_VISIBLE);
  e.enabled = atspi_state_set_contains(s, ATSPI_STATE_ENABLED) || atspi_state_set_contains(s, ATSPI_STATE_SENSITIVE);
  e.editable = atspi_state_set_contains(s, ATSPI_STATE_EDITABLE);
  // Check boxes report CHECKED and toggle buttons PRESSED. Joining them lets "alternar" compare a
  // single flag for both.
  e.checked = atspi_state_set_contains(s, ATSPI_STATE_CHECKED) || atspi_state_set_contains(s, ATSPI_STATE_PRESSED);
  e.indeterminate = atspi_state_set_contains(s, ATSPI_STATE_INDETERMINATE);
  e.expandable = atspi_state_set_contains(s, ATSPI_STATE_EXPANDABLE);
  e.expanded = atspi_state_set_contains(s, ATSPI_STATE_EXPANDED);
  e.checkable = atspi_state_set_contains(s, ATSPI_STATE_CHECKABLE);
  g_object_unref(s);
  return e;
}

// The window of the platform layer: its process and title.
bool datosVentana(uint64_t hwnd, int& pid, std::string& title) {
  // pid and title are written only when the window is found; otherwise the caller keeps its
  // initial values.
  for (const auto& w : listWindows())
    if (w.handle == hwnd) {
      pid = w.pid, title = w.title;
      return true;
    }
  return false;
}

// The bus's top-level element for an X11 window: the application of the same process, then its
// window of the same title (else the active one, else the first one on screen).
AtspiAccessible* raizL(uint64_t hwnd) {
  int pid = 0;
  std::string title;
  // Without a process id there is nothing to match against the bus.
  if (!datosVentana(hwnd, pid, title) || pid <= 0) return nullptr;
  Obj desk(atspi_get_desktop(0));
  if (!desk.p) return nullptr;
  int napps = atspi_accessible_get_child_count(desk.p, nullptr);
  for (int i = 0; i < napps; ++i) {
    Obj app(atspi_accessible_get_child_at_index(desk.p, i, nullptr));
    if (!app.p) continue;
    // Only applications of the window's own process are considered. If one of them yields no
    // window the search goes on, as a process may appear on the bus more than once.
    if (static_cast<int>(atspi_accessible_get_process_id(app.p, nullptr)) != pid) continue;
    int n = atspi_accessible_get_child_count(app.p, nullptr);
    int exact = -1, active = -1, first = -1;
    std::vector<AtspiAccessible*> ws;
    for (int k = 0; k < n; ++k) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app.p, k, nullptr);
      if (!w) continue;
      // Positions refer to ws and not to k, because children that could not be fetched are left
      // out.
      int at = static_cast<int>(ws.size());
      ws.push_back(w);
      if (exact < 0 && texto(atspi_accessible_get_name(w, nullptr)) == title) exact = at;
      if (AtspiStateSet* s = atspi_accessible_get_state_set(w)) {
        if (active < 0 && atspi_state_set_contains(s, ATSPI_STATE_ACTIVE)) active = at;
        if (first < 0 && atspi_state_set_contains(s, ATSPI_STATE_SHOWING)) first = at;
        g_object_unref(s);
      }
    }
    // An exact title wins, then the active window, then the first one showing. If none applies k
    // is -1 and the loop below releases everything.
    int k = exact >= 0 ? exact : active >= 0 ? active : first;
    AtspiAccessible* pick = nullptr;
    for (int i = 0; i < static_cast<int>(ws.size()); ++i) {
      // The chosen window keeps its reference, which passes to the caller; the others are released
      // here.
      if (i == k) pick = ws[static_cast<size_t>(i)];
      else g_object_unref(ws[static_cast<size_t>(i)]);
    }
    if (pick) return pick;
  }
  return nullptr;
}

// Walks the descendants in document order; subtrees that are not on screen are left out whole.
bool recorrerL(AtspiAccessible* a, const std::function<bool(UianElem&&)>& visit, int depth) {
  // Branches deeper than 64 levels are cut, but the walk goes on with their siblings. The result
  // is false only when the visitor asked to stop.
  if (depth > 64) return true;
  int n = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (!c) continue;
    Estados st = estadosL(c);
    if (!st.showing) {
      g_object_unref(c);
      continue;
    }
    UianElem e;
    e.typeId = tipoDeRol(atspi_accessible_get_role(c, nullptr));
    e.name = texto(atspi_accessible_get_name(c, nullptr));
    e.aid = texto(atspi_accessible_get_accessible_id(c, nullptr));
    e.help = texto(atspi_accessible_get_description(c, nullptr));
    e.enabled = st.enabled;
    // An element without the component interface, or without extents, is still reported and keeps
    // its default rectangle.
    if (AtspiComponent* comp = atspi_accessible_get_component_iface(c)) {
      if (AtspiRect* r = atspi_component_get_extents(comp, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
        e.r = {r->x, r->y, r->width, r->height};
        g_free(r);
      }
      g_object_unref(comp);
    }
    // The handle needs its own reference: the visitor may keep or drop the element, while this
    // loop still needs c to go down into its children.
    g_object_ref(c);
    e.handle = guardar(c);
    bool more = visit(std::move(e));
    // The parent is reported before its children, which gives document order. A stop request
    // travels up through the return value.
    if (more) more = recorrerL(c, visit, depth + 1);
    g_object_unref(c);
    if (!more) return false;
  }
  return true;
}

// ---- the listing in few round trips ------------------------------------------------------
//
// Walking one element at a time costs a round trip to the program per fact (name, role, states,
// bounds, children). A listing only reads, so it asks for the facts of a whole level of the tree
// at once and then reads the answers: the program answers them one after the other, without the
// walk waiting in between. Actions keep the walk above, which holds the elements themselves.

struct Nodo {
  // Bus name and object path together address the object, so no libatspi object has to be created
  // for it.
  std::string bus, path;
  // The state set as two 32-bit words, read by tiene.
  uint32_t st[2] = {0, 0};
  uint32_t role = 0;
  std::string name, desc, aid;
  Rect r;
  // Positions in the shared node vector rather than pointers, because the vector moves its
  // contents when it grows.
  std::vector<size_t> kids;
  bool showing = false;
};

// Limit for the whole tree, counting the root and hidden nodes. Once it is reached no more
// children are added.
constexpr size_t kMaxNodos = 20000;
constexpr int kEsperaMs = 2000;

// Queues a call and returns without waiting, which is what allows whole levels to be asked for
// together. args, when given, appends the call's arguments. A null result means it could not be
// sent, and respuesta accepts that.
DBusPendingCall* pedir(DBusConnection* c, const Nodo& n, const char* iface, const char* method,
                       const std::function<void(DBusMessage*)>& args = {}) {
  DBusMessage* m = dbus_message_new_method_call(n.bus.c_str(), n.path.c_str(), iface, method);
  if (!m) return nullptr;
  if (args) args(m);
  DBusPendingCall* pc = nullptr;
  if (!dbus_connection_send_with_reply(c, m, &pc, kEsperaMs)) pc = nullptr;
  // The connection holds its own reference while the message is queued.
  dbus_message_unref(m);
  return pc;
}

// The reply of a pending call (nullptr on an error reply or none at all).
DBusMessage* respuesta(DBusPendingCall* pc) {
  // Consumes the pending call; the caller must unref the message it gets. A time-out arrives as an
  // error reply and so also ends as nullptr.
  if (!pc) return nullptr;
  dbus_pending_call_block(pc);
  DBusMessage* r = dbus_pending_call_steal_reply(pc);
  dbus_pending_call_unref(pc);
  if (r && dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_ERROR) {
    dbus_message_unref(r);
    return nullptr;
  }
  return r;
}

std::string leerTexto(DBusMessageIter* it) {
  // The type is checked first because get_basic writes whatever type is there into the pointer.
  // The text belongs to the message, so it is copied; the iterator does not move.
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING) return "";
  const char* s = nullptr;
  dbus_message_iter_get_basic(it, &s);
  return s ? validUtf8(s) : "";
}

// a(so): the children as (bus name, object path).
bool leerHijos(DBusMessage* r, std::vector<std::pair<std::string, std::string>>& out) {
  // False means the reply was missing or was not an array. An element without children answers
  // with an empty array, which is true with nothing added.
  DBusMessageIter it, arr;
  if (!r || !dbus_message_iter_init(r, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return false;
  dbus_message_iter_recurse(&it, &arr);
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
    DBusMessageIter st;
    dbus_message_iter_recurse(&arr, &st);
    std::string bus = leerTexto(&st);
    dbus_message_iter_next(&st);
    const char* path = nullptr;
    if (dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_OBJECT_PATH) dbus_message_iter_get_basic(&st, &path);
    // The bus names a missing object with this null path, and it must not become a node.
    if (path && std::strcmp(path, "/org/a11y/atspi/null") != 0) out.emplace_back(bus, path);
    dbus_message_iter_next(&arr);
  }
  return true;
}

void leerEstado(DBusMessage* r, Nodo& n) {
  DBusMessageIter it, arr;
  if (!r || !dbus_message_iter_init(r, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return;
  dbus_message_iter_recurse(&it, &arr);
  // Further words are ignored and missing ones stay 0, which reads as "state not set".
  for (int i = 0; i < 2 && dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_UINT32; ++i) {
    dbus_message_iter_get_basic(&arr, &n.st[i]);
    dbus_message_iter_next(&arr);
  }
}

bool tiene(const Nodo& n, AtspiStateType s) {
  unsigned k = static_cast<unsigned>(s);
  // State 40, for example, is bit 8 of word 1. Numbers from 64 on have no word here and count as
  // not set.
  return k < 64 && (n.st[k / 32] >> (k % 32)) & 1u;
}

void leerPropiedades(DBusMessage* r, Nodo& n) {
  DBusMessageIter it, arr;
  if (!r || !dbus_message_iter_init(r, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return;
  dbus_message_iter_recurse(&it, &arr);
  // The reply lists the properties in no promised order, so they are matched by key. The value
  // sits inside a variant that has to be opened first.
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter e, v;
    dbus_message_iter_recurse(&arr, &e);
    std::string key = leerTexto(&e);
    dbus_message_iter_next(&e);
    if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&e, &v);
      if (key == "Name") n.name = leerTexto(&v);
      else if (key == "Description") n.desc = leerTexto(&v);
      else if (key == "AccessibleId") n.aid = leerTexto(&v);
    }
    dbus_message_iter_next(&arr);
  }
}

void leerRol(DBusMessage* r, Nodo& n) {
  // A reply of another type puts the role back to 0, which tipoDeRol maps to its default.
  if (r && !dbus_message_get_args(r, nullptr, DBUS_TYPE_UINT32, &n.role, DBUS_TYPE_INVALID)) n.role = 0;
}

void leerRect(DBusMessage* r, Nodo& n) {
  DBusMessageIter it, st;
  if (!r || !dbus_message_iter_init(r, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return;
  dbus_message_iter_recurse(&it, &st);
  int32_t v[4] = {0, 0, 0, 0};
  // A shorter structure leaves the remaining numbers at 0.
  for (int i = 0; i < 4 && dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_INT32; ++i) {
    dbus_message_iter_get_basic(&st, &v[i]);
    dbus_message_iter_next(&st);
  }
  n.r = {v[0], v[1], v[2], v[3]};
}

// The on-screen tree below the root, level by level. False when the program does not answer
// these calls (the walk one element at a time is then used).
bool arbolRapidoL(AtspiAccessible* root, std::vector<Nodo>& nodes) {
  AtspiObject* o = ATSPI_OBJECT(root);
  // Takes the connection and address straight from the libatspi object. If a piece is missing the
  // fast way is not possible, and nodes is left untouched.
  if (!o->app || !o->app->bus || !o->app->bus_name || !o->path) return false;
  DBusConnection* c = o->app->bus;
  nodes.clear();
  // The root becomes node 0 and is marked as showing without asking. visitarRapido starts there
  // and reports only what lies below it.
  Nodo r0;
  r0.bus = o->app->bus_name;
  r0.path = o->path;
  r0.showing = true;
  nodes.push_back(std::move(r0));
  std::vector<size_t> level{0};
  // One pass per level, in two batches: first the children of the level, then the facts of those
  // children. The time therefore grows with the depth more than with the number of elements.
  for (int depth = 0; depth <= 64 && !level.empty(); ++depth) {
    // The children of this level, asked for all at once.
    std::vector<DBusPendingCall*> pcs;
    for (size_t i : level) pcs.push_back(pedir(c, nodes[i], "org.a11y.atspi.Accessible", "GetChildren"));
    // Pushes the queued calls out before the first wait, so the program can work on them together.
    dbus_connection_flush(c);
    std::vector<size_t> next;
    for (size_t k = 0; k < level.size(); ++k) {
      DBusMessage* m = respuesta(pcs[k]);
      std::vector<std::pair<std::string, std::string>> kids;
      bool okKids = leerHijos(m, kids);
      if (m) dbus_message_unref(m);
      // Without a child list the tree would have a hole, so the whole attempt is dropped and the
      // caller uses the slower walk.
      if (!okKids) return false;
      for (auto& [bus, path] : kids) {
        if (nodes.size() >= kMaxNodos) break;
        Nodo n;
        // An empty bus name means the child belongs to the same connection as its parent.
        n.bus = bus.empty() ? nodes[level[k]].bus : bus;
        n.path = path;
        // The current size is the position the new node is about to get, so both lists are filled
        // before push_back.
        nodes[level[k]].kids.push_back(nodes.size());
        next.push_back(nodes.size());
        nodes.push_back(std::move(n));
      }
    }
    if (next.empty()) break;
    // The facts of the new level: states, role, texts and bounds, all asked before any is read.
    struct Cuatro { DBusPendingCall *st, *role, *props, *rect; };
    std::vector<Cuatro> q;
    q.reserve(next.size());
    for (size_t i : next) {
      // The reference stays valid because nodes does not grow in this loop.
      const Nodo& n = nodes[i];
      q.push_back({pedir(c, n, "org.a11y.atspi.Accessible", "GetState"),
                   pedir(c, n, "org.a11y.atspi.Accessible", "GetRole"),
                   pedir(c, n, "org.freedesktop.DBus.Properties", "GetAll",
                         [](DBusMessage* m) {
                           const char* iface = "org.a11y.atspi.Accessible";
                           dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID);
                         }),
                   pedir(c, n, "org.a11y.atspi.Component", "GetExtents", [](DBusMessage* m) {
                     uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
                     dbus_message_append_args(m, DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
                   })});
    }
    dbus_connection_flush(c);
    // From here level collects the nodes to expand in the next pass.
    level.clear();
    for (size_t k = 0; k < next.size(); ++k) {
      Nodo& n = nodes[next[k]];
      // Reads a reply and releases it. A missing reply leaves the node's defaults: without states
      // it counts as hidden, without extents it keeps its default rectangle.
      auto take = [](DBusPendingCall* pc, const std::function<void(DBusMessage*)>& read) {
        DBusMessage* m = respuesta(pc);
        if (m) {
          read(m);
          dbus_message_unref(m);
        }
      };
      take(q[k].st, [&](DBusMessage* m) { leerEstado(m, n); });
      take(q[k].role, [&](DBusMessage* m) { leerRol(m, n); });
      take(q[k].props, [&](DBusMessage* m) { leerPropiedades(m, n); });
      take(q[k].rect, [&](DBusMessage* m) { leerRect(m, n); });
      n.showing = tiene(n, ATSPI_STATE_SHOWING) && tiene(n, ATSPI_STATE_VISIBLE);
      // Only showing nodes are expanded, so a hidden subtree costs no further calls. The node
      // itself stays in the list and is passed over when visiting.
      if (n.showing) level.push_back(next[k]);
    }
  }
  return true;
}

// Reports the collected tree in the same parent-first order as recorrerL. These elements carry no
// handle, so they can be listed but not acted on.
bool visitarRapido(const std::vector<Nodo>& nodes, size_t i, const std::function<bool(UianElem&&)>& visit) {
  for (size_t k : nodes[i].kids) {
    const Nodo& n = nodes[k];
    if (!n.showing) continue;
    UianElem e;
    e.typeId = tipoDeRol(static_cast<AtspiRole>(n.role));
    e.name = n.name;
    e.aid = n.aid;
    e.help = n.desc;
    e.enabled = tiene(n, ATSPI_STATE_ENABLED) || tiene(n, ATSPI_STATE_SENSITIVE);
    e.r = n.r;
    if (!visit(std::move(e))) return false;
    if (!visitarRapido(nodes, k, visit)) return false;
  }
  return true;
}

// Lower-cased, so the names callers look for must be in lower case too.
std::string nombresAccion(AtspiAction* act, int i) { return lower(texto(atspi_action_get_action_name(act, i, nullptr))); }

// The first action whose name is one of the wanted ones (in the order given); -1 when none.
int accionPorNombre(AtspiAction* act, std::initializer_list<const char*> wanted) {
  // The wanted names form the outer loop, so the caller's preference decides and not the program's
  // order: for actions "press", "click" and wanted "click", "press" the result is 1.
  int n = atspi_action_get_n_actions(act, nullptr);
  for (const char* w : wanted)
    for (int i = 0; i < n; ++i)
      if (nombresAccion(act, i) == w) return i;
  return -1;
}

// With orFirst an element whose action names are all unfamiliar gets its first action. It returns
// false when there is no action interface, no suitable action or the call fails.
bool hacerAccion(AtspiAccessible* a, std::initializer_list<const char*> wanted, bool orFirst) {
  AtspiAction* act = atspi_accessible_get_action_iface(a);
  if (!act) return false;
  int i = accionPorNombre(act, wanted);
  if (i < 0 && orFirst && atspi_action_get_n_actions(act, nullptr) > 0) i = 0;
  bool done = i >= 0 && atspi_action_do_action(act, i, nullptr);
  g_object_unref(act);
  return done;
}

// A toolkit may carry an action out from its own loop a moment later: the new state is waited for.
Estados esperarCambio(AtspiAccessible* a, const std::function<bool(const Estados&)>& listo) {
  Estados e = estadosL(a);
  // Up to 50 waits of 20 ms, about a second besides the calls themselves. The last state is
  // returned even if the change never came, so the caller reports what is really there.
  for (int i = 0; i < 50 && !listo(e); ++i) {
    clk::sleep(clk::Ms(20));
    e = estadosL(a);
  }
  return e;
}

// An empty string means the action is unknown, does not apply to this element or did not succeed.
// A success is described in words, and no branch returns an error.
Result<std::string> actuarL(AtspiAccessible* a, const std::string& accion, const std::string& txt) {
  AtspiRole role = atspi_accessible_get_role(a, nullptr);
  if (accion == "enfocar") {
    AtspiComponent* c = atspi_accessible_get_component_iface(a);
    bool done = c && atspi_component_grab_focus(c, nullptr);
    if (c) g_object_unref(c);
    return std::string(done ? "enfocado" : "");
  }
  if (accion == "invocar") {
    return std::string(hacerAccion(a, {"click", "press", "activate", "jump", "open"}, true) ? "invocado" : "");
  }
  if (accion == "escribir") {
    Estados st = estadosL(a);
    if (AtspiEditableText* et = atspi_accessible_get_editable_text_iface(a)) {
      // An editable text interface settles the matter: if the state says read-only or the call
      // fails, the value interface is not tried.
      bool done = st.editable && atspi_editable_text_set_text_contents(et, txt.c_str(), nullptr);
      g_object_unref(et);
      return std::string(done ? "escrito" : "");
    }
    if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
      double d = 0;
      // Only a finite number is written; text such as "abc" or "inf" leaves the control as it is
      // and gives an empty result.
      bool done = parseDouble(trimSpaces(txt), d) && std::isfinite(d) && atspi_value_set_current_value(v, d, nullptr);
      g_object_unref(v);
      return std::string(done ? "escrito" : "");
    }
    return std::string();
  }
  if (accion == "leer") {
    // The value comes first, then the text, then the name, so an element with both value and text
    // reports its value.
    if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
      std::string t = texto(atspi_value_get_text(v, nullptr));
      // Not every control describes its value in words, so the number itself is used when the text
      // is empty.
      if (t.empty()) t = fmtNumber(atspi_value_get_current_value(v, nullptr));
      g_object_unref(v);
      return "valor: " + t;
    }
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
      int n = atspi_text_get_character_count(t, nullptr);
      // At most 4000 characters are asked for, which keeps the reply small for long documents.
      std::string s = texto(atspi_text_get_text(t, 0, std::min(n, 4000), nullptr));
      g_object_unref(t);
      // A field's text is its value, as UI Automation reads an edit box; other text is a document's.
      bool campo = role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT ||
                   role == ATSPI_ROLE_SPIN_BUTTON || role == ATSPI_ROLE_COMBO_BOX;
      return (campo ? "valor: " : "texto: ") + s;
    }
    return "nombre: " + texto(atspi_accessible_get_name(a, nullptr));
  }
  if (accion == "expandir" || accion == "contraer") {
    bool want = accion == "expandir";
    Estados st = estadosL(a);
    const char* done = want ? "expandido" : "contraído";
    // Combo boxes and menus are let through even when they do not announce that they expand.
    if (!st.expandable && role != ATSPI_ROLE_COMBO_BOX && role != ATSPI_ROLE_MENU) return std::string();
    // Must come before the action: names such as "press" or "click" may toggle, and would close
    // something that is already open.
    if (st.expandable && st.expanded == want) return std::string(done);
    // No fallback to the first action here, since an unrelated one could do something other than
    // expand or collapse.
    if (!hacerAccion(a, {want ? "expand" : "collapse", "expand or contract", "press", "activate", "click", "open"}, false))
      return std::string();
    return std::string(done);
  }
  if (accion == "alternar") {
    Estados st = estadosL(a);
    bool toggles = st.checkable || role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_TOGGLE_BUTTON ||
                   role == ATSPI_ROLE_CHECK_MENU_ITEM;
    if (!toggles) return std::string();
    if (!hacerAccion(a, {"toggle", "click", "press", "activate"}, true)) return std::string();
    // st was read before the action ran, so this is the old state that the wait compares with.
    bool before = st.checked;
    Estados after = esperarCambio(a, [before](const Estados& e) { return e.checked != before; });
    // Indeterminate is tested first because a mixed box may also report itself as checked.
    return std::string("alternado: ") + (after.indeterminate ? "Indeterminate" : after.checked ? "On" : "Off");
  }
  if (accion == "seleccionar") {
    Obj parent(atspi_accessible_get_parent(a, nullptr));
    if (parent.p) {
      if (AtspiSelection* s = atspi_accessible_get_selection_iface(parent.p)) {
        // Selection belongs to the container in AT-SPI, so the element is selected through its
        // parent by position. If that is not possible its own "select" action is tried.
        int idx = atspi_accessible_get_index_in_parent(a, nullptr);
        bool done = idx >= 0 && atspi_selection_select_child(s, idx, nullptr);
        g_object_unref(s);
        if (done) return std::string("seleccionado");
      }
    }
    return std::string(hacerAccion(a, {"select"}, false) ? "seleccionado" : "");
  }
  return std::string();
}

}  // namespace

// conElementos decides the route: true walks the live objects and gives handles for later actions,
// false tries the batched listing. The lock is held while visit runs, so a slow visitor delays
// other requests.
Status uianElementosAtspi(uint64_t hwnd, const std::function<bool(UianElem&&)>& visit, bool conElementos) {
  std::lock_guard l(atspiMu);
  if (auto st = asegurarL(); !st) return st;
  drenarL();
  Obj root(raizL(hwnd));
  if (!root.p) return fail("no pude abrir la ventana con UI Automation");
  std::vector<Nodo> nodes;
  // The tree is complete before the first visit, so a failed attempt has reported nothing and the
  // walk below produces no duplicates.
  if (!conElementos && arbolRapidoL(root.p, nodes)) {
    // The result is ignored: a visitor that stops early has what it wanted, and that is not an
    // error.
    visitarRapido(nodes, 0, visit);
    return ok();
  }
  recorrerL(root.p, visit, 0);
  return ok();
}

// Fills the table of functions through which the rest of the program reaches this desktop. Nothing
// is contacted here; the bus is opened by the first request that needs it.
UianProveedor uianProveedorPlataforma() {
  UianProveedor p;
  p.completo = true;
  p.ventanas = [] {
    std::vector<UianVentana> out;
    for (const auto& w : listWindows()) {
      UianVentana v;
      v.handle = w.handle;
      // Listed windows are mapped or minimised: both count as visible, as on Windows.
      v.visible = true;
      v.title = w.title;
      if (w.pid > 0) {
        char link[4096];
        // readlink adds no terminator, so the text is built from the returned length. When the
        // link cannot be read exe keeps its default.
        ssize_t n = ::readlink(("/proc/" + std::to_string(w.pid) + "/exe").c_str(), link, sizeof link - 1);
        if (n > 0) v.exe = uianExe(validUtf8(std::string_view(link, static_cast<size_t>(n))));
      }
      out.push_back(std::move(v));
    }
    return out;
  };
  p.frente = [] { return foregroundWindow(); };
  // An unknown window gives an empty title.
  p.titulo = [](uint64_t h) {
    int pid = 0;
    std::string t;
    datosVentana(h, pid, t);
    return t;
  };
  // Elements from here hold a handle and can be passed to actuar. Those from listar normally have
  // none and are meant for reading.
  p.elementos = [](uint64_t hwnd, const std::function<bool(UianElem&&)>& visit) -> Status {
    return uianElementosAtspi(hwnd, visit, true);
  };
  p.listar = [](uint64_t hwnd, const std::function<bool(UianElem&&)>& visit) -> Status {
    return uianElementosAtspi(hwnd, visit, false);
  };
  p.actuar = [](UianElem& e, const std::string& accion, const std::string& txt) -> Result<std::string> {
    std::lock_guard l(atspiMu);
    // Without a handle there is no object to act on, so this is an error and not the empty answer
    // that actuarL gives for a failed action.
    if (!e.handle) return fail("usar el método anterior");
    return actuarL(static_cast<AtspiAccessible*>(e.handle.get()), accion, txt);
  };
  return p;
}

namespace {

// A separate check that reads one state; an element without a state set counts as not focused.
bool enfocadoEn(AtspiAccessible* a) {
  AtspiStateSet* s = atspi_accessible_get_state_set(a);
  if (!s) return false;
  bool f = atspi_state_set_contains(s, ATSPI_STATE_FOCUSED);
  g_object_unref(s);
  return f;
}

// The focused element under a window: one question to the program where it answers collections,
// else a walk of what is on screen (at most a few thousand elements, and a few seconds, however
// slowly the program answers).
AtspiAccessible* enfocadoL(AtspiAccessible* root) {
  if (AtspiCollection* c = atspi_accessible_get_collection_iface(root)) {
    // The rule asks only for the focused state; the empty lists for attributes, roles and
    // interfaces set no condition. One match is enough.
    AtspiStateSet* want = atspi_state_set_new(nullptr);
    atspi_state_set_add(want, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(want, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
                                                ATSPI_Collection_MATCH_ALL, FALSE);
    GError* err = nullptr;
    GArray* found = atspi_collection_get_matches(c, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &err);
    g_object_unref(rule);
    g_object_unref(want);
    g_object_unref(c);
    AtspiAccessible* pick = nullptr;
    if (found) {
      for (guint i = 0; i < found->len; ++i) {
        // The array hands over a reference for each entry: the first is kept for the caller and
        // any others are released. Freeing the array does not release them.
        AtspiAccessible* a = g_array_index(found, AtspiAccessible*, i);
        if (!pick) pick = a;
        else g_object_unref(a);
      }
      g_array_free(found, TRUE);
    }
    if (err) g_error_free(err);
    // A clean answer with no match is final and returns nullptr. Only an error with nothing found
    // leads to the walk below.
    if (pick || !err) return pick;
  }
  // The stack owns a reference to whatever it holds. The root gets an extra one because it still
  // belongs to the caller.
  std::vector<AtspiAccessible*> pila{static_cast<AtspiAccessible*>(g_object_ref(root))};
  AtspiAccessible* pick = nullptr;
  const auto fin = clk::mono() + std::chrono::seconds(6);
  for (int visto = 0; !pila.empty() && visto < 5000 && clk::mono() < fin; ++visto) {
    AtspiAccessible* a = pila.back();
    pila.pop_back();
    // The root itself is not accepted, since the search is for a control inside the window. On a
    // match the stack's reference passes to pick, so the release below is skipped.
    if (!pick && a != root && enfocadoEn(a)) {
      pick = a;
      continue;
    }
    // Once something is found no more children are added, and the remaining passes only release
    // what is on the stack.
    if (!pick && (a == root || estadosL(a).showing)) {
      int n = atspi_accessible_get_child_count(a, nullptr);
      // Children are pushed last to first so that the first one is taken next, which gives
      // document order. At most 1000 per parent are looked at.
      for (int i = std::min(n, 1000) - 1; i >= 0; --i)
        if (AtspiAccessible* k = atspi_accessible_get_child_at_index(a, i, nullptr)) pila.push_back(k);
    }
    g_object_unref(a);
  }
  // Releases what was left when the element limit or the time ran out.
  for (auto* a : pila) g_object_unref(a);
  return pick;
}

}  // namespace

Result<std::string> uianTextoEnfocado() {
  std::lock_guard l(atspiMu);
  if (auto st = asegurarL(); !st) return std::unexpected(st.error());
  drenarL();
  uint64_t h = foregroundWindow();
  if (!h) return fail("no hay una ventana activa");
  Obj root(raizL(h));
  if (!root.p) return fail("la ventana activa no se deja leer");
  // This and root are declared after the lock, so their references are dropped while it is still
  // held.
  Obj f(enfocadoL(root.p));
  if (!f.p) return fail("ningún control de la ventana activa tiene el foco");
  // Its whole text first (up to two million characters), then its value.
  std::string s;
  if (AtspiText* t = atspi_accessible_get_text_iface(f.p)) {
    int n = atspi_text_get_character_count(t, nullptr);
    // An empty text leaves s empty, so the value below gets its turn.
    if (n > 0) s = texto(atspi_text_get_text(t, 0, std::min(n, 2000000), nullptr));
    g_object_unref(t);
  }
  // Controls such as sliders may have no text of their own; their value is given in words if there
  // are any and else as a number. If this is empty too, the result is an empty string and not an
  // error.
  if (s.empty())
    if (AtspiValue* v = atspi_accessible_get_value_iface(f.p)) {
      s = texto(atspi_value_get_text(v, nullptr));
      if (s.empty()) s = fmtNumber(atspi_value_get_current_value(v, nullptr));
      g_object_unref(v);
    }
  return s;
}
