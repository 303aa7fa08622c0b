# A small window that offers files for dragging, as a file manager would: the end-to-end test drags
# from it onto the application's window with the pointer (xdotool). Arguments: the window's x and y,
# then the files' URIs. Prints "ready" once the window is on screen.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, uris = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]

window = Gtk.Window(title="drag source")
window.set_default_size(200, 120)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)


def on_get(_widget, _context, data, _info, _time):
    data.set_uris(uris)


def on_end(_widget, _context):
    print("drag ended", flush=True)


box.connect("drag-data-get", on_get)
box.connect("drag-end", on_end)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.timeout_add(300, lambda: print("ready", flush=True) and False)
Gtk.main()
