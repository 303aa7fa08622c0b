# An X client that holds the whole X server, as a display that stops answering would: while it
# runs, no other client's request is carried out (their events still arrive). Prints "ready" once
# the grab is in place; lets go when ended (SIGTERM or SIGINT), before it exits.
import ctypes
import signal
import sys

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XGrabServer.argtypes = [ctypes.c_void_p]
x11.XUngrabServer.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no X display")
x11.XGrabServer(display)
x11.XSync(display, 0)
print("ready", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
x11.XUngrabServer(display)
x11.XSync(display, 0)
x11.XCloseDisplay(display)
