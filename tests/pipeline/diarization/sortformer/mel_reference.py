#!/usr/bin/env python3
"""Reference log-mel features for the Sortformer front end, written from the description alone in
numpy: reads float32 samples, writes float32 rows of 128 values for frames A..B.

    mel_reference.py SAMPLES.f32 OUT.f32 A B
"""
import sys

import numpy as np

SR, NFFT, HOP, WIN, MELS = 16000, 512, 160, 400, 128


def bf16(x):
    bits = np.asarray(x, np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(np.float32)


def slaney_hz(mel):
    f_sp = 200.0 / 3
    min_log_mel = 1000.0 / f_sp
    step = np.log(6.4) / 27.0
    return np.where(mel < min_log_mel, f_sp * mel, 1000.0 * np.exp(step * (mel - min_log_mel)))


def slaney_mel(hz):
    f_sp = 200.0 / 3
    step = np.log(6.4) / 27.0
    return 1000.0 / f_sp + np.log(hz / 1000.0) / step if hz >= 1000.0 else hz / f_sp


def filterbank():
    edges = slaney_hz(np.linspace(0.0, slaney_mel(SR / 2), MELS + 2))
    bins = np.arange(NFFT // 2 + 1) * SR / NFFT
    fb = np.zeros((MELS, NFFT // 2 + 1), np.float32)
    for i in range(MELS):
        lower = (bins - edges[i]) / (edges[i + 1] - edges[i])
        upper = (edges[i + 2] - bins) / (edges[i + 2] - edges[i + 1])
        tri = np.maximum(0.0, np.minimum(lower, upper)).astype(np.float32)
        fb[i] = tri * np.float32(2.0 / (edges[i + 2] - edges[i]))
    return bf16(fb)


def window():
    n = np.arange(WIN)
    hann = bf16((0.5 - 0.5 * np.cos(2.0 * np.pi * n / (WIN - 1))).astype(np.float32))
    w = np.zeros(NFFT, np.float32)
    w[(NFFT - WIN) // 2:(NFFT - WIN) // 2 + WIN] = hann
    return w


def main():
    x = np.fromfile(sys.argv[1], dtype="<f4")
    out, a, b = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    y = x.copy()
    y[1:] = x[1:] + np.float32(-0.97) * x[:-1]
    padded = np.concatenate([np.zeros(NFFT // 2, np.float32), y, np.zeros(NFFT, np.float32)])
    frames = np.stack([padded[f * HOP:f * HOP + NFFT] for f in range(a, b)]) * window()
    spec = np.fft.rfft(frames.astype(np.float64), n=NFFT, axis=1)
    re, im = spec.real.astype(np.float32), spec.imag.astype(np.float32)
    power = re * re + im * im
    energy = (filterbank() @ power.T).astype(np.float32)
    feats = np.log(energy + np.float32(2.0 ** -24)).astype(np.float32).T
    np.ascontiguousarray(feats, dtype="<f4").tofile(out)


if __name__ == "__main__":
    main()
