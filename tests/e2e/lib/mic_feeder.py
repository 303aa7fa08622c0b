# A quiet room for the private sound server's microphone: writes faint noise (not digital silence)
# into the pipe source's FIFO at the real rate of 16 kHz mono 16-bit, and, when a line "speak"
# arrives on standard input, the raw utterance once in its place. Prints "spoken" when the
# utterance's last sample has been written (it is heard a moment later: the pipe holds a little
# ahead). Ends when its standard input closes.
# Arguments: the FIFO, the utterance as raw s16le 16 kHz mono.
import os
import random
import select
import sys
import time

RATE = 16000
STEP = 0.01  # seconds between writes
AHEAD = 0.3  # seconds kept waiting in the pipe, so that a busy machine's pauses leave no gaps

fifo, utterance_file = sys.argv[1], sys.argv[2]
with open(utterance_file, "rb") as f:
    utterance = f.read()
rng = random.Random(7)
noise = b"".join(rng.randint(-16, 16).to_bytes(2, "little", signed=True) for _ in range(RATE))

out = os.open(fifo, os.O_WRONLY)
start = time.monotonic()
written = 0  # samples
noise_at = 0
speech = None  # bytes still to speak
while True:
    ready, _, _ = select.select([sys.stdin], [], [], STEP)
    if ready:
        line = sys.stdin.readline()
        if not line:
            break
        if line.strip() == "speak":
            speech = utterance
    due = int((time.monotonic() - start + AHEAD) * RATE)
    chunk = b""
    finished = False
    while written < due:
        n = min(due - written, 1600)
        if speech:
            piece, speech = speech[: n * 2], speech[n * 2 :]
            n = len(piece) // 2
            chunk += piece
            if not speech:
                speech = None
                finished = True
        else:
            take = noise[noise_at * 2 : (noise_at + n) * 2]
            if len(take) < n * 2:
                noise_at = 0
                take = noise[: n * 2]
            noise_at += n
            chunk += take
        written += n
    if chunk:
        os.write(out, chunk)
    if finished:
        print("spoken", flush=True)
