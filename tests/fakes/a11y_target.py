#!/usr/bin/python3
# A small GTK 3 window for the accessibility tests. It records its state (whether it is active,
# the text of its entries, the buttons clicked) as JSON in the file given as second argument,
# rewritten after every change.
#
#   a11y_target.py form STATE   entries, a password entry, sensitive labels, a hidden subtree
#   a11y_target.py many STATE   one entry and 100 buttons in rows of ten
#   a11y_target.py labels STATE one entry holding "valeur" per label of A11Y_TARGET_LABELS, a JSON
#                               list; entry i is 0.i and records its text under "i"
#   a11y_target.py club STATE   "Nom complet" (0.0, "Jean Dupont"), "Courriel" (0.1) and the
#                               button "Envoyer" (0.2); SIGUSR1 puts a "Téléphone" entry above
#                               them all, and records "grown"
# A third argument gives the window's title ("Formulaire d'essai" otherwise).
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

variant, state_path = sys.argv[1], sys.argv[2]
title = sys.argv[3] if len(sys.argv) > 3 else "Formulaire d'essai"
state = {"active": False, "entries": {}, "clicks": []}


def save():
    tmp = state_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False)
    os.replace(tmp, state_path)


def entry(key, text="", name=None, visible=True):
    widget = Gtk.Entry()
    widget.set_text(text)
    widget.set_visibility(visible)
    if name is not None:
        widget.get_accessible().set_name(name)
    state["entries"][key] = text

    def changed(w):
        state["entries"][key] = w.get_text()
        save()

    widget.connect("changed", changed)
    return widget


def button(label, cls=Gtk.Button):
    widget = cls(label=label) if label else cls()

    def clicked(_):
        state["clicks"].append(label)
        save()

    widget.connect("clicked", clicked)
    return widget


window = Gtk.Window(title=title)
window.connect("destroy", Gtk.main_quit)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.add(box)

if variant == "form":
    name_label = Gtk.Label(label="Nom")
    name_entry = entry("nom", "Jean")
    name_label.set_mnemonic_widget(name_entry)
    box.add(name_label)                                              # 0.0
    box.add(name_entry)                                              # 0.1
    box.add(entry("commentaire", "".join(str(i % 10) for i in range(200)),
                  name="Commentaire"))                               # 0.2
    box.add(entry("anonyme"))                                        # 0.3
    box.add(entry("acces", "s3cret", name="Accès", visible=False))   # 0.4
    box.add(entry("pin", name="Code PIN"))                           # 0.5
    box.add(button("Valider"))                                       # 0.6
    box.add(button("Épingler"))                                      # 0.7
    box.add(button(None))                                            # 0.8
    box.add(button("Se souvenir de moi", Gtk.CheckButton))           # 0.9
    hidden = Gtk.Box()
    hidden.add(entry("cache", name="Caché"))
    hidden.add(button("Invisible"))
    hidden.set_no_show_all(True)
    box.add(hidden)                                                  # 0.10
    removable = Gtk.Box()
    removable.add(entry("temporaire", name="Temporaire"))            # 0.11.0
    box.add(removable)                                               # 0.11
    remove = button("Retirer")

    def drop(_):
        for child in removable.get_children():
            child.destroy()

    remove.connect("clicked", drop)
    box.add(remove)                                                  # 0.12
    described = entry("ville")
    described.get_accessible().set_description("  Ville ")
    box.add(described)                                               # 0.13
elif variant == "many":
    box.add(entry("recherche", name="Recherche"))
    for row in range(10):
        line = Gtk.Box()
        for col in range(10):
            line.add(button("B%d%d" % (row, col)))
        box.add(line)
elif variant == "labels":
    for i, label in enumerate(json.loads(os.environ["A11Y_TARGET_LABELS"])):
        box.add(entry(str(i), "valeur", name=label))
elif variant == "club":
    box.add(entry("nom", "Jean Dupont", name="Nom complet"))
    box.add(entry("courriel", name="Courriel"))
    box.add(button("Envoyer"))

    def grow():
        phone = entry("telephone", name="Téléphone")
        box.pack_start(phone, False, False, 0)
        box.reorder_child(phone, 0)
        phone.show()
        state["grown"] = True
        save()
        return GLib.SOURCE_REMOVE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 10, grow)
else:
    sys.exit("unknown variant " + variant)


def activity(w, _):
    state["active"] = w.is_active()
    save()


window.connect("notify::is-active", activity)
save()
window.show_all()
window.present()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
Gtk.main()
