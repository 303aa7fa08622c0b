#!/usr/bin/env python3
"""Writes a random-weight personal-data token-classification model with the interface of the XLM-R
int8 export the detector loads, and its tokenizer.json (SentencePiece Unigram of the XLM-R kind,
made the way gen_bge_m3.py makes it).

The graph takes "input_ids" and "attention_mask" [1, L] int64 and returns "logits" [1, L, 69]
float. Inside: a float token table masked by the attention mask, two feed-forward layers whose int8
weights run the way dynamic quantisation runs them (DynamicQuantizeLinear + MatMulInteger), and an
int8 classification head. The scores are noise; the work per token is real.

    gen_pii_ner.py OUT_DIR [--variant good|no-mask|wide]

Variants for the error paths: "no-mask" declares only "input_ids", "wide" returns 70 columns.
"""
import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_bge_m3 import OPSET, Graph, tokenizer_json, vocabulary  # noqa: E402

WIDTH = 384
FFN = 1024


def build(variant, seed, vocab_size):
    rng = np.random.default_rng(seed)
    labels = 70 if variant == "wide" else 69
    g = Graph()
    table = g.const("tok_table", (rng.standard_normal((vocab_size, WIDTH)) * 0.5).astype(np.float32))
    x = g.op("Gather", [table, "input_ids"], axis=0)  # [1, L, W]
    if variant != "no-mask":
        axes = g.const("axes", np.array([2], np.int64))
        m = g.op("Unsqueeze", ["attention_mask", axes])
        mf = g.op("Cast", [m], to=TensorProto.FLOAT)
        x = g.op("Mul", [x, mf])
    h = g.qlinear(rng, x, WIDTH, FFN)
    h = g.op("Relu", [h])
    h = g.qlinear(rng, h, FFN, WIDTH)
    x = g.layer_norm(g.op("Add", [x, h]), WIDTH)
    logits = g.qlinear(rng, x, WIDTH, labels)
    g.nodes.append(helper.make_node("Identity", [logits], ["logits"]))
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "sequence"])]
    if variant != "no-mask":
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "sequence"]))
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "sequence", labels])]
    graph = helper.make_graph(g.nodes, "pii_ner_random", inputs, outputs, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="gen_pii_ner")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--variant", default="good", choices=["good", "no-mask", "wide"])
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    vocab = vocabulary(args.seed)
    with open(os.path.join(args.out_dir, "eu-pii-tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocab), f, ensure_ascii=False)
    onnx.save(build(args.variant, args.seed, len(vocab)), os.path.join(args.out_dir, "eu-pii-xlmr-int8.onnx"))


if __name__ == "__main__":
    main()
