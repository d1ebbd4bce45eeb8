#!/usr/bin/python3
# A GTK window for the accessibility tests: a button, an entry, a label, a check box, an expander
# and a list of two colours, plus as
# many extra buttons as asked (argv[2]). It prints what happens to it, one line each, and ends on
# "salir" read from stdin, when closed or when killed.
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib

titulo = sys.argv[1] if len(sys.argv) > 1 else "Ventana de prueba"
extra = int(sys.argv[2]) if len(sys.argv) > 2 else 0

win = Gtk.Window(title=titulo)
win.set_default_size(420, 420)
win.move(60, 60)
caja = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
win.add(caja)

boton = Gtk.Button(label="Aceptar")
boton.connect("clicked", lambda *_: print("pulsado", flush=True))
caja.pack_start(boton, False, False, 0)

entrada = Gtk.Entry()
entrada.get_accessible().set_name("Clave")
entrada.connect("changed", lambda e: print("texto: " + e.get_text(), flush=True))
caja.pack_start(entrada, False, False, 0)

caja.pack_start(Gtk.Label(label="Etiqueta de prueba"), False, False, 0)

marca = Gtk.CheckButton(label="Recordar")
marca.connect("toggled", lambda m: print("marcado" if m.get_active() else "desmarcado", flush=True))
caja.pack_start(marca, False, False, 0)

desactivado = Gtk.Button(label="Borrar todo")
desactivado.set_sensitive(False)
caja.pack_start(desactivado, False, False, 0)

detalles = Gtk.Expander(label="Detalles")
detalles.add(Gtk.Label(label="Texto escondido"))
detalles.connect("notify::expanded", lambda e, _p: print("expandido" if e.get_expanded() else "contraido", flush=True))
caja.pack_start(detalles, False, False, 0)

colores = Gtk.ListBox()
for nombre in ("Rojo", "Verde"):
    fila = Gtk.ListBoxRow()
    fila.add(Gtk.Label(label=nombre))
    fila.get_accessible().set_name(nombre)
    colores.add(fila)
colores.connect("row-selected", lambda _l, fila: fila and print("elegido " + fila.get_accessible().get_name(), flush=True))
caja.pack_start(colores, False, False, 0)

if extra:
    scroll = Gtk.FlowBox()
    scroll.set_max_children_per_line(20)
    for i in range(extra):
        scroll.add(Gtk.Button(label="B%d" % i))
    caja.pack_start(scroll, True, True, 0)
    win.set_default_size(1200, 760)

win.connect("destroy", Gtk.main_quit)
win.connect("focus-in-event", lambda *_: print("foco", flush=True) and False)


def leer(fuente, _cond):
    linea = sys.stdin.readline()
    if not linea:
        return False
    if linea.strip() == "salir":
        Gtk.main_quit()
        return False
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, leer)
win.show_all()
GLib.idle_add(lambda: print("lista", flush=True) and False)
Gtk.main()
