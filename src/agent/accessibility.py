# -*- coding: utf-8 -*-
# Lists the controls of the active window over the accessibility bus, then fills and presses them
# in the window they were listed in, found again from the listing's target.
# Run as `python3 - COMMAND ARGS...` with this text on standard input:
#   list                      the active window's fields and buttons, and its target
#   set ID TEXT TARGET        fill the field listed as ID
#   press ID TARGET           activate the control listed as ID
import json
import os
import re
import sys
import unicodedata

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

FIELDS = ("entry", "text", "spin button", "combo box", "editbar")
BUTTONS = ("push button", "button", "toggle button", "check box", "radio button", "link",
           "menu item")
# Passwords, secret codes and payment data are never shown to the model nor filled, even inside
# longer words. The label is compared in its compatibility form (accents composed, ligatures and
# wide letters as plain ones); "d'accès" takes a straight or a typographic apostrophe, and the
# accents of the French words may be left out.
SENSITIVE = re.compile(
    "mot de passe|password|passe|carte|card|cvv|cvc|iban|bic|code secret|pin"
    "|cryptogramme|expiration|passphrase|code d['\u2019]acc[eè]s|code de s[eé]curit[eé]"
    "|security code|secret", re.IGNORECASE)
MAX_ELEMENTS = 80
MAX_DEPTH = 60
MAX_VALUE = 80


def write(stream, text):
    # The locale may not be UTF-8; the caller always reads UTF-8. Undecodable arguments keep
    # their original bytes.
    stream.buffer.write(text.encode("utf-8", "surrogateescape"))
    stream.flush()


def fail(message):
    write(sys.stderr, message + "\n")
    sys.exit(1)


def active_window():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.get_state_set().contains(Atspi.StateType.ACTIVE):
                return window
    return None


def stripped(text):
    return (text or "").strip()


def label_of(node):
    name = stripped(node.get_name())
    if name:
        return name
    for relation in node.get_relation_set() or []:
        if (relation.get_relation_type() == Atspi.RelationType.LABELLED_BY
                and relation.get_n_targets() > 0):
            return stripped(relation.get_target(0).get_name())
    return stripped(node.get_description())


def value_of(node):
    if "Text" not in node.get_interfaces():
        return ""
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or ""


def is_sensitive(role, label):
    return (role == "password text"
            or SENSITIVE.search(unicodedata.normalize("NFKC", label)) is not None)


def walk(node, path, found, nodes, depth=0):
    if node is None or depth > MAX_DEPTH or len(found) >= MAX_ELEMENTS:
        return
    try:
        role = node.get_role_name()
        states = node.get_state_set()
    except Exception:
        return
    # The window and its direct children are walked even when not showing.
    if not states.contains(Atspi.StateType.SHOWING) and depth > 1:
        return
    label = label_of(node)
    if not is_sensitive(role, label):
        if role in FIELDS and states.contains(Atspi.StateType.EDITABLE):
            found.append({"id": path, "kind": "champ", "label": label,
                          "value": value_of(node)[:MAX_VALUE]})
            nodes[path] = node.path
        elif role in BUTTONS and label:
            found.append({"id": path, "kind": role, "label": label})
            nodes[path] = node.path
    for k in range(node.get_child_count()):
        child_path = path + "." + str(k) if path else str(k)
        walk(node.get_child_at_index(k), child_path, found, nodes, depth + 1)


def bus_name(node):
    try:
        return node.app.bus_name if node.app is not None else None
    except Exception:
        return None


def process_of(node):
    try:
        return node.get_process_id()
    except Exception:
        return None


def target_of(window, found, nodes):
    # What finds this window again for a later "set" or "press", whether it is still the active
    # one or not: its application's connection to the accessibility bus (never reused while the
    # bus lives) and the window's own object there, with what each listed id stood for. Without
    # them the window cannot be found again, and nothing will be done there.
    return json.dumps({"app": bus_name(window), "pid": process_of(window),
                       "window": window.path, "name": window.get_name() or "",
                       "nodes": {e["id"]: [nodes[e["id"]], e["kind"], e["label"]] for e in found}},
                      ensure_ascii=False)


def listed_window(target):
    name = target.get("name", "")
    if not target.get("app") or not target.get("window"):
        fail("je ne sais pas dans quelle fenêtre agir")
    desktop = Atspi.get_desktop(0)
    matches = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or bus_name(app) != target["app"]:
            continue
        if target.get("pid") is None or process_of(app) != target["pid"]:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and window.path == target["window"]:
                matches.append(window)
    window = "la fenêtre « {} »".format(name) if name else "la fenêtre"
    if not matches:
        fail("{} n'est plus là".format(window))
    if len(matches) > 1:
        fail("je ne distingue plus {} d'une autre".format(window))
    return matches[0]


def still_listed(node, role, listed):
    path, kind, label = listed
    if node.path != path or label_of(node) != label:
        return False
    if kind == "champ":
        return role in FIELDS and node.get_state_set().contains(Atspi.StateType.EDITABLE)
    return role == kind


def find(element_id, target_text):
    # Only in the window that was listed, and only the element listed under this id there.
    try:
        target = json.loads(target_text)
    except ValueError:
        target = None
    if not isinstance(target, dict):
        fail("je ne sais pas dans quelle fenêtre agir")
    node = listed_window(target)
    listed = target.get("nodes", {}).get(element_id)
    if listed is None:
        fail("élément {} introuvable".format(element_id))
    for part in element_id.split(".") if element_id else []:
        node = node.get_child_at_index(int(part)) if node is not None else None
    if node is None:
        fail("élément {} introuvable".format(element_id))
    role = node.get_role_name()
    if is_sensitive(role, label_of(node)):
        fail("champ sensible : je ne le remplis pas")
    if not still_listed(node, role, listed):
        label = listed[2]
        fail("« {} » n'est plus où je l'ai vu : je n'y touche pas".format(label) if label
             else "ce champ n'est plus où je l'ai vu : je n'y touche pas")
    return node


def list_command():
    window = active_window()
    found = []
    nodes = {}
    walk(window, "", found, nodes)
    listing = {"window": (window.get_name() or "") if window is not None else "",
               "elements": found}
    if window is not None:
        listing["target"] = target_of(window, found, nodes)
    write(sys.stdout, json.dumps(listing, ensure_ascii=False) + "\n")


def set_command(element_id, text, target):
    node = find(element_id, target)
    Atspi.Component.grab_focus(node)
    if not Atspi.EditableText.set_text_contents(node, text):
        fail("ce champ refuse la saisie")


def press_command(element_id, target):
    node = find(element_id, target)
    if "Action" not in node.get_interfaces():
        fail("ce bouton ne réagit pas")
    try:
        done = Atspi.Action.do_action(node, 0)
    except GLib.Error:
        done = False
    if not done:
        fail("ce bouton ne réagit pas")


def main(args):
    command = args[0] if args else ""
    if command == "list":
        list_command()
    elif command == "set":
        set_command(args[1], args[2], args[3] if len(args) > 3 else "")
    elif command == "press":
        press_command(args[1], args[2] if len(args) > 2 else "")


# The caller passes UTF-8 whatever the locale: take the arguments back as their own bytes.
main([os.fsencode(arg).decode("utf-8", "surrogateescape") for arg in sys.argv[1:]])
