#!/usr/bin/python3
# What the desktop program's window shows, as the accessibility bus sees it
# (the web view's page included), one item a line:
#   a11y_page.py buttons   the names of the push buttons that show
#   a11y_page.py uri       the address of each web document
# Exits 1 when the program is not on the bus.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

WHAT = sys.argv[1] if len(sys.argv) > 1 else "buttons"
PROGRAM = "ombrel_search"


def walk(node, depth, out):
    if node is None or depth > 60:
        return
    try:
        role = node.get_role()
        if WHAT == "uri" and role == Atspi.Role.DOCUMENT_WEB:
            out.append((Atspi.Document.get_document_attributes(node) or {}).get("URI", ""))
        if WHAT == "buttons" and role in (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON) and \
                node.get_state_set().contains(Atspi.StateType.SHOWING):
            out.append(node.get_name() or "")
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1, out)
    except gi.repository.GLib.Error:
        pass  # a node that went away while it was read


def main():
    desktop = Atspi.get_desktop(0)
    found = False
    names = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            name = app.get_name() or ""
        except gi.repository.GLib.Error:
            continue
        if PROGRAM not in name and name not in ("com.ombrelsearch.app", "Kestrane Ombrel"):
            continue
        found = True
        walk(app, 0, names)
    for n in names:
        print(n)
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main())
