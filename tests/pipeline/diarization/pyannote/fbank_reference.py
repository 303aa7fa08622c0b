#!/usr/bin/env python3
"""Reference filter-bank features for the tests, computed in float64 with numpy.

    fbank_reference.py IN.f32 OUT.f32

IN holds little-endian float32 samples (16 kHz); OUT receives frames × 80 float32 features, frame-major:
frames of 400 samples every 160, scaled by 32768, DC removed, pre-emphasis 0.97 (the first sample
against itself), Hamming window, 512-point power spectrum (bins 0..255), 80 triangular mel filters
(mel = 1127 ln(1 + f/700), 20 Hz to 8 kHz), natural log floored at 2^-23, minus the mean over frames.
"""
import sys

import numpy as np


def mel_filters():
    mel = 1127.0 * np.log(1.0 + np.arange(256) * 31.25 / 700.0)
    filters = np.zeros((80, 256))
    for i in range(80):
        left = 31.748642 + 34.67024 * i
        centre = left + 34.67024
        right = centre + 34.67024
        up = (mel > left) & (mel <= centre)
        down = (mel > centre) & (mel < right)
        filters[i, up] = (mel[up] - left) / (centre - left)
        filters[i, down] = (right - mel[down]) / (right - centre)
    return filters


def main():
    x = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64)
    count = (len(x) - 400) // 160 + 1
    frames = np.stack([x[k * 160 : k * 160 + 400] for k in range(count)]) * 32768.0
    frames -= frames.mean(axis=1, keepdims=True)
    emphasised = np.empty_like(frames)
    emphasised[:, 1:] = frames[:, 1:] - 0.97 * frames[:, :-1]
    emphasised[:, 0] = frames[:, 0] - 0.97 * frames[:, 0]
    window = 0.54 - 0.46 * np.cos(2.0 * np.pi * np.arange(400) / 399.0)
    power = np.abs(np.fft.rfft(emphasised * window, n=512)) ** 2
    energies = power[:, :256] @ mel_filters().T
    features = np.log(np.maximum(energies, 2.0 ** -23))
    features -= features.mean(axis=0)
    features.astype("<f4").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
