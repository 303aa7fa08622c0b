# Makes a window of another process the active one, as a window manager would under Xvfb (which has
# none): a window whose _NET_WM_PID is the given pid, named in the root window's _NET_ACTIVE_WINDOW.
# Argument: the pid. Prints "ready" once both properties are set, and keeps the window until its
# standard input closes.
import ctypes
import sys

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [
    ctypes.c_ulong
] * 2
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

XA_CARDINAL, XA_WINDOW, PROP_MODE_REPLACE = 6, 33, 0

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no X display")
root = x11.XDefaultRootWindow(display)
window = x11.XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0)
pid = ctypes.c_ulong(int(sys.argv[1]))
x11.XChangeProperty(display, window, x11.XInternAtom(display, b"_NET_WM_PID", 0), XA_CARDINAL, 32, PROP_MODE_REPLACE,
                    ctypes.byref(pid), 1)
active = ctypes.c_ulong(window)
x11.XChangeProperty(display, root, x11.XInternAtom(display, b"_NET_ACTIVE_WINDOW", 0), XA_WINDOW, 32,
                    PROP_MODE_REPLACE, ctypes.byref(active), 1)
x11.XSync(display, 0)
print("ready", flush=True)
sys.stdin.read()
