#!/usr/bin/python3
# A GTK window with one focused entry, as a user's program would: every change of the entry's
# text is written whole to the file argv[2]; an entry that takes at most N characters when argv[3]
# is N (a form field with a length cap). Usage: entrada_gtk.py TITLE FILE [N]. Ends when killed.
import os
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk

titulo, salida = sys.argv[1], sys.argv[2]
win = Gtk.Window(title=titulo)
win.set_default_size(600, 80)
win.move(80, 80)
entrada = Gtk.Entry()
if len(sys.argv) > 3:
    entrada.set_max_length(int(sys.argv[3]))


def guardar(e):
    tmp = salida + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(e.get_text())
    os.replace(tmp, salida)


entrada.connect("changed", guardar)
win.add(entrada)
win.connect("destroy", Gtk.main_quit)
win.show_all()
entrada.grab_focus()
Gtk.main()
