# Another X client that holds Ctrl+Shift+Space, as a program that took the shortcut first would.
# Prints "ready" once the grab is in place and keeps it until it is ended.
import ctypes
import signal
import sys

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

XK_SPACE = 0x20
SHIFT_MASK = 1 << 0
CONTROL_MASK = 1 << 2
GRAB_MODE_ASYNC = 1

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no X display")
x11.XGrabKey(display, x11.XKeysymToKeycode(display, XK_SPACE), CONTROL_MASK | SHIFT_MASK, x11.XDefaultRootWindow(display), 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC)
x11.XSync(display, 0)
print("ready", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
