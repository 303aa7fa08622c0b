#!/usr/bin/env python3
"""Writes a whisper model in whisper.cpp's ggml file layout with random weights.

The file has the exact hyper-parameters, mel filter bank, vocabulary block and tensor names and
shapes of the real checkpoint, so the loader, the encoder and the decoder do the same work as with
real weights; only the transcripts are noise. Used by tests and benchmarks that need a whisper
model of a given size without shipping one.

    gen_whisper_tiny.py OUT [--size tiny] [--seed 0]
"""
import argparse
import itertools
import os
import string
import struct
import sys

import numpy as np

GGML_FILE_MAGIC = 0x67676D6C  # "ggml", stored little-endian as "lmgg"
FTYPE_F32 = 0
FTYPE_F16 = 1

SAMPLE_RATE = 16000
N_FFT = 400

# n_audio_ctx, state, heads and layers per size; the text side mirrors the audio side.
SIZES = {
    "tiny": dict(n_state=384, n_head=6, n_layer=4),
    "base": dict(n_state=512, n_head=8, n_layer=6),
    "small": dict(n_state=768, n_head=12, n_layer=12),
    "medium": dict(n_state=1024, n_head=16, n_layer=24),
    "large-v3": dict(n_state=1280, n_head=20, n_layer=32, n_mels=128, n_vocab=51866),
}

# The loader reads this many plain tokens and appends the special, language and timestamp tokens
# itself; a multilingual vocabulary is recognised by n_vocab >= 51865.
N_TEXT_TOKENS = 50257


def hparams_for(size):
    dims = SIZES[size]
    return dict(
        n_vocab=dims.get("n_vocab", 51865),
        n_audio_ctx=1500,
        n_audio_state=dims["n_state"],
        n_audio_head=dims["n_head"],
        n_audio_layer=dims["n_layer"],
        n_text_ctx=448,
        n_text_state=dims["n_state"],
        n_text_head=dims["n_head"],
        n_text_layer=dims["n_layer"],
        n_mels=dims.get("n_mels", 80),
    )


def mel_filters(n_mels):
    """Slaney-scale, area-normalised triangular filters, as the real checkpoints carry."""
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0

    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, f / f_sp)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), f_sp * m)

    fft_freqs = np.linspace(0, SAMPLE_RATE / 2, 1 + N_FFT // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2 : n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights.astype(np.float32)


def vocabulary():
    """N_TEXT_TOKENS distinct byte strings: every single byte first, so any text can be tokenised,
    then common words and letter groups with and without a leading space."""
    tokens = [bytes([b]) for b in range(256)]
    seen = set(tokens)

    def add(tok):
        if tok not in seen and len(tokens) < N_TEXT_TOKENS:
            seen.add(tok)
            tokens.append(tok)

    words = (
        "the and of to in is you that it he was for on are as with his they at be this have from "
        "or one had by word but not what all were we when your can said there use an each which she "
        "do how their if will up other about out many then them these so some her would make like "
        "him into time has look two more go see number no way could people my than first been call "
        "who its now find long down day did get come made may part fellow americans ask country "
        "der die und nicht le la les est une el los que por il che non de het een"
    ).split()
    for w in words:
        add(w.encode())
        add(b" " + w.encode())
        add(b" " + w.capitalize().encode())
    letters = string.ascii_lowercase
    for n in (2, 3, 4):
        for combo in itertools.product(letters, repeat=n):
            piece = "".join(combo).encode()
            add(b" " + piece)
            add(piece)
            if len(tokens) == N_TEXT_TOKENS:
                return tokens
    return tokens


def sinusoids(length, channels):
    """The encoder's fixed positional embedding."""
    log_timescale_increment = np.log(10000) / (channels // 2 - 1)
    inv_timescales = np.exp(-log_timescale_increment * np.arange(channels // 2))
    scaled_time = np.arange(length)[:, None] * inv_timescales[None, :]
    return np.concatenate([np.sin(scaled_time), np.cos(scaled_time)], axis=1).astype(np.float32)


def tensor_specs(hp):
    """(name, numpy shape, kind) in checkpoint order; shapes are PyTorch's (outermost first)."""
    a, t = hp["n_audio_state"], hp["n_text_state"]
    specs = [
        ("encoder.positional_embedding", (hp["n_audio_ctx"], a), "sinusoid"),
        ("encoder.conv1.weight", (a, hp["n_mels"], 3), "weight"),
        ("encoder.conv1.bias", (a, 1), "bias"),
        ("encoder.conv2.weight", (a, a, 3), "weight"),
        ("encoder.conv2.bias", (a, 1), "bias"),
    ]

    def block(prefix, n, attn_names):
        out = []
        for attn in attn_names:
            out += [
                (f"{prefix}.{attn}.query.weight", (n, n), "weight"),
                (f"{prefix}.{attn}.query.bias", (n,), "bias"),
                (f"{prefix}.{attn}.key.weight", (n, n), "weight"),
                (f"{prefix}.{attn}.value.weight", (n, n), "weight"),
                (f"{prefix}.{attn}.value.bias", (n,), "bias"),
                (f"{prefix}.{attn}.out.weight", (n, n), "weight"),
                (f"{prefix}.{attn}.out.bias", (n,), "bias"),
                (f"{prefix}.{attn}_ln.weight", (n,), "norm"),
                (f"{prefix}.{attn}_ln.bias", (n,), "bias"),
            ]
        out += [
            (f"{prefix}.mlp.0.weight", (4 * n, n), "weight"),
            (f"{prefix}.mlp.0.bias", (4 * n,), "bias"),
            (f"{prefix}.mlp.2.weight", (n, 4 * n), "weight"),
            (f"{prefix}.mlp.2.bias", (n,), "bias"),
            (f"{prefix}.mlp_ln.weight", (n,), "norm"),
            (f"{prefix}.mlp_ln.bias", (n,), "bias"),
        ]
        return out

    for i in range(hp["n_audio_layer"]):
        specs += block(f"encoder.blocks.{i}", a, ["attn"])
    specs += [("encoder.ln_post.weight", (a,), "norm"), ("encoder.ln_post.bias", (a,), "bias")]
    specs += [
        ("decoder.positional_embedding", (hp["n_text_ctx"], t), "embedding"),
        ("decoder.token_embedding.weight", (hp["n_vocab"], t), "weight"),
    ]
    for i in range(hp["n_text_layer"]):
        specs += block(f"decoder.blocks.{i}", t, ["attn", "cross_attn"])
    specs += [("decoder.ln.weight", (t,), "norm"), ("decoder.ln.bias", (t,), "bias")]
    return specs


# Kept in f32 even in an f16 model, as real whisper model files keep them.
F32_NAMES = {"encoder.conv1.bias", "encoder.conv2.bias", "encoder.positional_embedding", "decoder.positional_embedding"}


def tensor_data(rng, shape, kind):
    if kind == "sinusoid":
        return sinusoids(*shape)
    if kind == "norm":
        return 1.0 + 0.02 * rng.standard_normal(shape, dtype=np.float32)
    scale = 0.01 if kind in ("bias", "embedding") else 0.02
    return scale * rng.standard_normal(shape, dtype=np.float32)


def write_model(path, size, seed):
    hp = hparams_for(size)
    rng = np.random.default_rng(seed)
    filters = mel_filters(hp["n_mels"])
    tokens = vocabulary()
    with open(path, "wb") as f:
        f.write(struct.pack("<I", GGML_FILE_MAGIC))
        for key in ("n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
                    "n_text_state", "n_text_head", "n_text_layer", "n_mels"):
            f.write(struct.pack("<i", hp[key]))
        f.write(struct.pack("<i", FTYPE_F16))

        f.write(struct.pack("<ii", *filters.shape))
        f.write(filters.astype("<f4").tobytes())

        f.write(struct.pack("<i", len(tokens)))
        for tok in tokens:
            f.write(struct.pack("<I", len(tok)))
            f.write(tok)

        for name, shape, kind in tensor_specs(hp):
            data = tensor_data(rng, shape, kind)
            if len(shape) < 2 or name in F32_NAMES:
                data, ftype = data.astype("<f4"), FTYPE_F32
            else:
                data, ftype = data.astype("<f2"), FTYPE_F16
            encoded = name.encode()
            # Dimensions go innermost first, as ggml counts them.
            f.write(struct.pack("<iii", len(shape), len(encoded), ftype))
            f.write(struct.pack(f"<{len(shape)}i", *reversed(shape)))
            f.write(encoded)
            f.write(data.tobytes())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--size", choices=sorted(SIZES), default="tiny")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    # Written beside the target and renamed, so an interrupted run never leaves a truncated model.
    tmp = args.out + ".tmp"
    write_model(tmp, args.size, args.seed)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
