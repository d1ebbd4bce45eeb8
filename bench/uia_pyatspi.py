#!/usr/bin/python3
# The same listing as ui_controles done by a process per call: Debian's pyatspi walks the window
# whose title is argv[1] (the on-screen descendants: role, name, description, id, states, bounds)
# and prints them as JSON.
import json
import sys

import pyatspi

titulo = sys.argv[1]
escritorio = pyatspi.Registry.getDesktop(0)


def ventana():
    for app in escritorio:
        if app is None:
            continue
        for w in app:
            if w is not None and w.name == titulo:
                return w
    return None


out = []


def recorrer(a):
    for c in a:
        if c is None:
            continue
        st = c.getState()
        if not (st.contains(pyatspi.STATE_SHOWING) and st.contains(pyatspi.STATE_VISIBLE)):
            continue
        try:
            e = c.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            r = [e.x, e.y, e.width, e.height]
        except NotImplementedError:
            r = [0, 0, 0, 0]
        out.append({"rol": c.getRoleName(), "nombre": c.name, "ayuda": c.description,
                    "id": c.accessibleId, "activo": st.contains(pyatspi.STATE_ENABLED), "r": r})
        recorrer(c)


w = ventana()
if w is None:
    sys.exit(1)
recorrer(w)
print(json.dumps({"ventana": titulo, "controles": out}))
