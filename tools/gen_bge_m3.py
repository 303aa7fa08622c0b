#!/usr/bin/env python3
"""Writes a random-weight sentence-embedding model with the interface of the BGE-M3 int8 export, and
a tokenizer.json of the same kind (SentencePiece Unigram with a precompiled character map).

The graph takes "input_ids", "attention_mask" and (optionally) "token_type_ids" [B, S] int64 and
returns "last_hidden_state" [B, S, 1024]. Inside: a float16 token table, learned positions, then
a few encoder layers whose projections are int8 weights run the way dynamic quantisation runs them
(DynamicQuantizeLinear + MatMulInteger), single-head masked attention, GELU feed-forward and layer
norms. The vectors are noise; the work per token is real.

    gen_bge_m3.py OUT_DIR [--variant good|no-token-types|no-hidden|narrow] [--layers 3]

Variants for the loader's error paths: "no-token-types" declares only two inputs, "no-hidden" names
its output "sentence_embedding", "narrow" returns a width of 768. They skip the encoder layers.
"""
import argparse
import json
import os
import random

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
FFN = 4096
MAX_POS = 514

# A compiled SentencePiece rule table holding the one rule "\uFF21" -> "A".
PRECOMPILED = "FAAAAAC4AwDv/AIAvIACAKEdAAAAAACAQQA="


def vocabulary(seed):
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    pieces = ["<s>", "<pad>", "</s>", "<unk>", "\u2581"]
    singles = list(letters + letters.upper() + "0123456789.,!?'\"-:;()[]%&@#") + ["\u00e9", "\u00e8", "\u00fc", "\u00f6"]
    pieces += singles + ["\u2581" + c for c in singles]
    bigrams = [a + b for a in letters for b in letters]
    pieces += bigrams + ["\u2581" + b for b in bigrams]
    seen = set(pieces)
    while len(pieces) < 8000:
        n = rng.choice((3, 4, 5))
        p = "".join(rng.choice(letters) for _ in range(n))
        if rng.random() < 0.5:
            p = "\u2581" + p
        if p not in seen:
            seen.add(p)
            pieces.append(p)
    vocab = []
    for i, p in enumerate(pieces):
        vocab.append([p, 0.0 if i < 4 else -12.0 + 1.5 * len(p.replace("\u2581", "")) + rng.random()])
    return vocab


def tokenizer_json(vocab):
    special = dict(single_word=False, lstrip=False, rstrip=False, normalized=False, special=True)
    return {
        "version": "1.0",
        "truncation": None,
        "padding": {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": None, "pad_id": 1,
                    "pad_type_id": 0, "pad_token": "<pad>"},
        "added_tokens": [dict(id=i, content=t, **special) for i, t in enumerate(["<s>", "<pad>", "</s>", "<unk>"])],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": PRECOMPILED},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": "\u2581"},
        ]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                               "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}},
        },
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }


def t(name, array):
    return numpy_helper.from_array(np.ascontiguousarray(array), name)


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def op(self, op_type, inputs, **attrs):
        out = self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def const(self, base, array):
        n = self.name(base)
        self.inits.append(t(n, array))
        return n

    def qlinear(self, rng, x, n_in, n_out):
        """x @ W + b with int8 weights, the way dynamic quantisation runs a MatMul."""
        w = rng.standard_normal((n_in, n_out)).astype(np.float32) / np.sqrt(n_in)
        scale = np.float32(np.abs(w).max() / 127.0)
        wq = np.clip(np.round(w / scale), -127, 127).astype(np.int8)
        wq_name = self.const("wq", wq)
        wzp = self.const("wzp", np.array(0, np.int8))
        b = self.const("b", (rng.standard_normal(n_out) * 0.02).astype(np.float32))
        ws = self.const("ws", np.array(scale, np.float32))
        xq = self.name("xq")
        xs = self.name("xs")
        xzp = self.name("xzp")
        self.nodes.append(helper.make_node("DynamicQuantizeLinear", [x], [xq, xs, xzp]))
        acc = self.op("MatMulInteger", [xq, wq_name, xzp, wzp])
        accf = self.op("Cast", [acc], to=TensorProto.FLOAT)
        s = self.op("Mul", [xs, ws])
        y = self.op("Mul", [accf, s])
        return self.op("Add", [y, b])

    def layer_norm(self, x, dim):
        g = self.const("ln_g", np.ones(dim, np.float32))
        b = self.const("ln_b", np.zeros(dim, np.float32))
        return self.op("LayerNormalization", [x, g, b], axis=-1, epsilon=1e-5)


def build(variant, layers, seed, vocab_size):
    rng = np.random.default_rng(seed)
    width = 768 if variant == "narrow" else 1024
    if variant != "good":
        layers = 0
    g = Graph()
    table = g.const("tok_table", (rng.standard_normal((vocab_size, width)) * 0.5).astype(np.float16))
    pos_table = g.const("pos_table", (rng.standard_normal((MAX_POS, width)) * 0.1).astype(np.float32))
    type_table = g.const("type_table", (rng.standard_normal((1, width)) * 0.1).astype(np.float32))

    emb16 = g.op("Gather", [table, "input_ids"])
    emb = g.op("Cast", [emb16], to=TensorProto.FLOAT)
    # Positions 2.. as RoBERTa counts them; every sequence of the batch uses the same rows.
    shape = g.op("Shape", ["input_ids"])
    seq = g.op("Slice", [shape, g.const("s1", np.array([1], np.int64)), g.const("s2", np.array([2], np.int64)),
                         g.const("s0", np.array([0], np.int64))])
    end = g.op("Add", [seq, g.const("two", np.array([2], np.int64))])
    pos = g.op("Slice", [pos_table, g.const("two", np.array([2], np.int64)), end,
                         g.const("axis0", np.array([0], np.int64))])
    x = g.op("Add", [emb, pos])
    if variant != "no-token-types":
        typ = g.op("Gather", [type_table, "token_type_ids"])
        x = g.op("Add", [x, typ])
    x = g.layer_norm(x, width)

    # Additive mask [B, 1, S]: 0 for tokens, -10000 for padding.
    maskf = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    mask3 = g.op("Unsqueeze", [maskf, g.const("axis1", np.array([1], np.int64))])
    bias = g.op("Mul", [g.op("Sub", [mask3, g.const("one_f", np.array(1.0, np.float32))]),
                        g.const("big", np.array(10000.0, np.float32))])
    inv_sqrt = g.const("inv_sqrt", np.array(1.0 / np.sqrt(width), np.float32))
    for _ in range(layers):
        q = g.qlinear(rng, x, width, width)
        k = g.qlinear(rng, x, width, width)
        v = g.qlinear(rng, x, width, width)
        kt = g.op("Transpose", [k], perm=[0, 2, 1])
        scores = g.op("Add", [g.op("Mul", [g.op("MatMul", [q, kt]), inv_sqrt]), bias])
        attn = g.op("Softmax", [scores], axis=-1)
        ctx = g.op("MatMul", [attn, v])
        o = g.qlinear(rng, ctx, width, width)
        x = g.layer_norm(g.op("Add", [x, o]), width)
        h = g.qlinear(rng, x, width, FFN)
        # tanh-free GELU approximation: h * sigmoid(1.702 h)
        h = g.op("Mul", [h, g.op("Sigmoid", [g.op("Mul", [h, g.const("gelu", np.array(1.702, np.float32))])])])
        f = g.qlinear(rng, h, FFN, width)
        x = g.layer_norm(g.op("Add", [x, f]), width)

    out_name = "sentence_embedding" if variant == "no-hidden" else "last_hidden_state"
    g.nodes.append(helper.make_node("Identity", [x], [out_name]))
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])]
    if variant != "no-token-types":
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "sequence"]))
    outputs = [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, ["batch", "sequence", width])]
    graph = helper.make_graph(g.nodes, "bge_m3_random", inputs, outputs, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="gen_bge_m3")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--variant", default="good", choices=["good", "no-token-types", "no-hidden", "narrow"])
    ap.add_argument("--layers", type=int, default=3)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    vocab = vocabulary(args.seed)
    with open(os.path.join(args.out_dir, "bge-m3-tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocab), f, ensure_ascii=False)
    model = build(args.variant, args.layers, args.seed, len(vocab))
    onnx.save(model, os.path.join(args.out_dir, "bge-m3-int8.onnx"))


if __name__ == "__main__":
    main()
