# The application a user dictates into: a GTK window with one text field, which pastes on Ctrl+V by
# asking for the CLIPBOARD selection as any editor does. Under Xvfb (no window manager) it names
# itself the active window in the root window's _NET_ACTIVE_WINDOW, as a window manager would; GTK
# sets its _NET_WM_PID. Prints "ready" once shown, then a JSON line {"text": ...} whenever the
# field's text changes. Ends when its standard input closes.
import ctypes
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

XA_WINDOW, PROP_MODE_REPLACE, REVERT_TO_PARENT = 33, 0, 2


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="Paste target")
window.set_default_size(400, 80)
window.move(100, 600)
field = Gtk.Entry()
window.add(field)
field.connect("changed", lambda e: say(json.dumps({"text": e.get_text()})))


def activate():
    xid = window.get_window().get_xid()
    display = x11.XOpenDisplay(None)
    active = ctypes.c_ulong(xid)
    x11.XChangeProperty(display, x11.XDefaultRootWindow(display), x11.XInternAtom(display, b"_NET_ACTIVE_WINDOW", 0),
                        XA_WINDOW, 32, PROP_MODE_REPLACE, ctypes.byref(active), 1)
    x11.XSetInputFocus(display, xid, REVERT_TO_PARENT, 0)
    x11.XSync(display, 0)
    field.grab_focus()
    say("ready")
    return False


def on_input(source, condition):
    if not source.readline():
        Gtk.main_quit()
        return False
    return True


window.connect("map-event", lambda *a: GLib.idle_add(activate) and False)
window.show_all()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
Gtk.main()
