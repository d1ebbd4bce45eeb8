// The native provider here: the desktop's accessibility bus (AT-SPI2 through libatspi) gives what
// UI Automation gives on Windows: each top-level window's elements with role, name, description,
// enabled state and screen bounds, and the actions on them. The X11 windows of the platform layer
// are matched to the bus's applications by process id and title.
#include <atspi/atspi.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "desktop/uianativo.h"

namespace {

// libatspi shares one bus connection and is not made for several threads at once: every call into
// it goes under this lock. Recursive, since releasing a held element takes it too.
std::recursive_mutex atspiMu;
bool atspiListo = false;

Status asegurarL() {
  if (atspiListo) return ok();
  const char* a = std::getenv("AT_SPI_BUS_ADDRESS");
  const char* s = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if ((!a || !*a) && (!s || !*s)) return fail("el bus de accesibilidad no está disponible (no hay sesión de D-Bus)");
  if (atspi_init() > 1) return fail("el bus de accesibilidad no está disponible");
  // A program that does not answer costs at most this much per call.
  atspi_set_timeout(2000, 4000);
  atspiListo = true;
  return ok();
}

// libatspi's own signals wait in the connection until a main loop reads them; without one they
// would pile up, so each request first lets them through.
void drenarL() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

struct Obj {
  AtspiAccessible* p = nullptr;
  explicit Obj(AtspiAccessible* a = nullptr) : p(a) {}
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  ~Obj() {
    if (p) g_object_unref(p);
  }
};

std::shared_ptr<void> guardar(AtspiAccessible* a) {
  return std::shared_ptr<void>(a, [](void* q) {
    std::lock_guard l(atspiMu);
    g_object_unref(q);
  });
}

std::string texto(gchar* s) {
  if (!s) return "";
  std::string r = validUtf8(s);
  g_free(s);
  return r;
}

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

struct Estados {
  bool showing = false, enabled = false, editable = false, checked = false, indeterminate = false,
       expandable = false, expanded = false, checkable = false;
};

Estados estadosL(AtspiAccessible* a) {
  Estados e;
  AtspiStateSet* s = atspi_accessible_get_state_set(a);
  if (!s) return e;
  e.showing = atspi_state_set_contains(s, ATSPI_STATE_SHOWING) && atspi_state_set_contains(s, ATSPI_STATE_VISIBLE);
  e.enabled = atspi_state_set_contains(s, ATSPI_STATE_ENABLED) || atspi_state_set_contains(s, ATSPI_STATE_SENSITIVE);
  e.editable = atspi_state_set_contains(s, ATSPI_STATE_EDITABLE);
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
  if (!datosVentana(hwnd, pid, title) || pid <= 0) return nullptr;
  Obj desk(atspi_get_desktop(0));
  if (!desk.p) return nullptr;
  int napps = atspi_accessible_get_child_count(desk.p, nullptr);
  for (int i = 0; i < napps; ++i) {
    Obj app(atspi_accessible_get_child_at_index(desk.p, i, nullptr));
    if (!app.p) continue;
    if (static_cast<int>(atspi_accessible_get_process_id(app.p, nullptr)) != pid) continue;
    int n = atspi_accessible_get_child_count(app.p, nullptr);
    int exact = -1, active = -1, first = -1;
    std::vector<AtspiAccessible*> ws;
    for (int k = 0; k < n; ++k) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app.p, k, nullptr);
      if (!w) continue;
      int at = static_cast<int>(ws.size());
      ws.push_back(w);
      if (exact < 0 && texto(atspi_accessible_get_name(w, nullptr)) == title) exact = at;
      if (AtspiStateSet* s = atspi_accessible_get_state_set(w)) {
        if (active < 0 && atspi_state_set_contains(s, ATSPI_STATE_ACTIVE)) active = at;
        if (first < 0 && atspi_state_set_contains(s, ATSPI_STATE_SHOWING)) first = at;
        g_object_unref(s);
      }
    }
    int k = exact >= 0 ? exact : active >= 0 ? active : first;
    AtspiAccessible* pick = nullptr;
    for (int i = 0; i < static_cast<int>(ws.size()); ++i) {
      if (i == k) pick = ws[static_cast<size_t>(i)];
      else g_object_unref(ws[static_cast<size_t>(i)]);
    }
    if (pick) return pick;
  }
  return nullptr;
}

// Walks the descendants in document order; subtrees that are not on screen are left out whole.
bool recorrerL(AtspiAccessible* a, const std::function<bool(UianElem&&)>& visit, int depth) {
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
    if (AtspiComponent* comp = atspi_accessible_get_component_iface(c)) {
      if (AtspiRect* r = atspi_component_get_extents(comp, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
        e.r = {r->x, r->y, r->width, r->height};
        g_free(r);
      }
      g_object_unref(comp);
    }
    g_object_ref(c);
    e.handle = guardar(c);
    bool more = visit(std::move(e));
    if (more) more = recorrerL(c, visit, depth + 1);
    g_object_unref(c);
    if (!more) return false;
  }
  return true;
}

std::string nombresAccion(AtspiAction* act, int i) { return lower(texto(atspi_action_get_action_name(act, i, nullptr))); }

// The first action whose name is one of the wanted ones (in the order given); -1 when none.
int accionPorNombre(AtspiAction* act, std::initializer_list<const char*> wanted) {
  int n = atspi_action_get_n_actions(act, nullptr);
  for (const char* w : wanted)
    for (int i = 0; i < n; ++i)
      if (nombresAccion(act, i) == w) return i;
  return -1;
}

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
  for (int i = 0; i < 50 && !listo(e); ++i) {
    clk::sleep(clk::Ms(20));
    e = estadosL(a);
  }
  return e;
}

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
      bool done = st.editable && atspi_editable_text_set_text_contents(et, txt.c_str(), nullptr);
      g_object_unref(et);
      return std::string(done ? "escrito" : "");
    }
    if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
      double d = 0;
      bool done = parseDouble(trimSpaces(txt), d) && std::isfinite(d) && atspi_value_set_current_value(v, d, nullptr);
      g_object_unref(v);
      return std::string(done ? "escrito" : "");
    }
    return std::string();
  }
  if (accion == "leer") {
    if (AtspiValue* v = atspi_accessible_get_value_iface(a)) {
      std::string t = texto(atspi_value_get_text(v, nullptr));
      if (t.empty()) t = fmtNumber(atspi_value_get_current_value(v, nullptr));
      g_object_unref(v);
      return "valor: " + t;
    }
    if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
      int n = atspi_text_get_character_count(t, nullptr);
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
    if (!st.expandable && role != ATSPI_ROLE_COMBO_BOX && role != ATSPI_ROLE_MENU) return std::string();
    if (st.expandable && st.expanded == want) return std::string(done);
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
    bool before = st.checked;
    Estados after = esperarCambio(a, [before](const Estados& e) { return e.checked != before; });
    return std::string("alternado: ") + (after.indeterminate ? "Indeterminate" : after.checked ? "On" : "Off");
  }
  if (accion == "seleccionar") {
    Obj parent(atspi_accessible_get_parent(a, nullptr));
    if (parent.p) {
      if (AtspiSelection* s = atspi_accessible_get_selection_iface(parent.p)) {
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
        ssize_t n = ::readlink(("/proc/" + std::to_string(w.pid) + "/exe").c_str(), link, sizeof link - 1);
        if (n > 0) v.exe = uianExe(validUtf8(std::string_view(link, static_cast<size_t>(n))));
      }
      out.push_back(std::move(v));
    }
    return out;
  };
  p.frente = [] { return foregroundWindow(); };
  p.titulo = [](uint64_t h) {
    int pid = 0;
    std::string t;
    datosVentana(h, pid, t);
    return t;
  };
  p.elementos = [](uint64_t hwnd, const std::function<bool(UianElem&&)>& visit) -> Status {
    std::lock_guard l(atspiMu);
    if (auto st = asegurarL(); !st) return st;
    drenarL();
    Obj root(raizL(hwnd));
    if (!root.p) return fail("no pude abrir la ventana con UI Automation");
    recorrerL(root.p, visit, 0);
    return ok();
  };
  p.actuar = [](UianElem& e, const std::string& accion, const std::string& txt) -> Result<std::string> {
    std::lock_guard l(atspiMu);
    if (!e.handle) return fail("usar el método anterior");
    return actuarL(static_cast<AtspiAccessible*>(e.handle.get()), accion, txt);
  };
  return p;
}
