#!/usr/bin/env python3
"""Writes a streaming Sortformer diarizer as an ONNX graph with random weights.

The graph has the interface the engine runs, chunk by chunk:
  inputs   "chunk" [1, T, 128] f32 (log-mel frames, T a multiple of 8), "chunk_lengths" [1] i64,
           "spkcache" [1, S, 512] f32, "spkcache_lengths" [1] i64, "fifo" [1, F, 512] f32,
           "fifo_lengths" [1] i64
  outputs  "preds_diar" [1, S + F + T/8, 8] (speaker probabilities per 80 ms frame: cache, FIFO,
           chunk), "preds_hires" [1, 8 (S + F + T/8), 8] (the same at 10 ms) and
           "chunk_pre_encode_embs" [1, T/8, 512]
  metadata "learnable_sil_emb" (512 comma-separated floats) and the streaming sizes.

Inside: a pre-encoder that folds 8 feature frames into one 512-wide frame, then `--layers` blocks
(a feed-forward network of `--ffn` units, single-head self-attention and a second feed-forward
network, each with a residual and a layer norm) over cache, FIFO and chunk frames together, then
the two sigmoid heads. All blocks
share one set of weights, so the work per chunk matches a deep model while the file stays small.
The defaults (17 blocks, 2048 units) cost about what the real diarizer costs per chunk; the tests
pass `--layers 1 --ffn 512` for speed. The predictions are noise; the work per step is real.

    gen_sortformer.py OUT.onnx [--layers 17] [--ffn 2048] [--seed 7] [--external-data]
                               [--variant good|static|...]

`--external-data` stores the weights in "OUT.onnx.data" beside the graph, as the int8 catalog
model does. The variants other than "good" break one part of the interface on purpose, for the
engine's error paths (see VARIANTS).
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
MELS = 128
EMB = 512
SPK = 8
SUB = 8

VARIANTS = {
    "good": "the interface as the engine expects it",
    "static": "chunk declared with a fixed length of 3040 frames",
    "static-wrong": "chunk declared with a fixed length of 1000 frames",
    "no-hires": "no preds_hires output",
    "no-embs": "no chunk_pre_encode_embs output",
    "no-fifo": "no fifo input",
    "mels-80": "chunk declared with 80 mel bins",
    "int32-lengths": "chunk_lengths declared as int32",
    "diar-4spk": "preds_diar declared and computed with 4 speaker columns",
    "hires-2d": "preds_hires declared and computed with two axes",
    "embs-256": "chunk_pre_encode_embs declared and computed 256 wide",
    "short-diar": "preds_diar (shapes left open) holds only the chunk's frames, not the cache and FIFO ones",
    "short-hires": "preds_hires (shapes left open) holds only the chunk's 10 ms rows",
    "wide-diar-dynamic": "preds_diar with its speaker axis left open, 4 columns at run time",
    "int-diar": "preds_diar computed as int64",
    "sil-nan": "learnable_sil_emb holds a NaN",
    "sil-511": "learnable_sil_emb holds 511 numbers",
    "sil-513-one-bad": "learnable_sil_emb holds 513 pieces, one of them not a number",
}


def tensor(name, array):
    return numpy_helper.from_array(np.ascontiguousarray(array), name)


def build(args):
    rng = np.random.default_rng(args.seed)
    v = args.variant
    inits = []
    nodes = []

    def const(name, array):
        inits.append(tensor(name, array))
        return name

    def node(op, ins, outs, **kw):
        nodes.append(helper.make_node(op, ins, outs, **kw))
        return outs[0]

    def weight(name, shape, scale):
        return const(name, (rng.standard_normal(shape) * scale).astype(np.float32))

    # Pre-encoder: 8 feature frames of 128 bins make one 1024-wide row, projected to 512.
    node("Reshape", ["chunk", const("fold_shape", np.array([1, -1, MELS * SUB], np.int64))], ["folded"])
    pre = node("MatMul", ["folded", weight("pre_w", (MELS * SUB, EMB), 1.0 / np.sqrt(MELS * SUB))], ["pre_mm"])
    pre = node("Add", [pre, weight("pre_b", (EMB,), 0.1)], ["pre_add"])
    embs_width = 256 if v == "embs-256" else EMB
    if embs_width != EMB:
        node("Slice", [pre, const("s0", np.array([0], np.int64)), const("s256", np.array([256], np.int64)),
                       const("s2", np.array([2], np.int64))], ["chunk_pre_encode_embs"])
    else:
        node("Identity", [pre], ["chunk_pre_encode_embs"])

    # Cache, FIFO and chunk frames go through the blocks together.
    fifo_in = "fifo" if v != "no-fifo" else "spkcache"
    x = node("Concat", ["spkcache", fifo_in, pre], ["joined"], axis=1)
    d = EMB
    wq = weight("wq", (d, d), 1.0 / np.sqrt(d))
    wk = weight("wk", (d, d), 1.0 / np.sqrt(d))
    wv = weight("wv", (d, d), 1.0 / np.sqrt(d))
    wo = weight("wo", (d, d), 1.0 / np.sqrt(d))
    w1 = weight("ffn_w1", (d, args.ffn), 1.0 / np.sqrt(d))
    w2 = weight("ffn_w2", (args.ffn, d), 1.0 / np.sqrt(args.ffn))
    gamma = const("ln_g", np.ones(d, np.float32))
    beta = const("ln_b", np.zeros(d, np.float32))
    scale = const("att_scale", np.array(1.0 / np.sqrt(d), np.float32))
    half = const("half", np.array(0.5, np.float32))
    def ffn(x, p):
        h = node("MatMul", [x, w1], [p + "h"])
        h = node("Relu", [h], [p + "hr"])
        f = node("MatMul", [h, w2], [p + "f"])
        f = node("Mul", [f, half], [p + "fh"])
        x = node("Add", [x, f], [p + "r"])
        return node("LayerNormalization", [x, gamma, beta], [p + "n"], axis=-1)

    for i in range(args.layers):
        p = f"l{i}_"
        x = ffn(x, p + "ffa_")
        q = node("MatMul", [x, wq], [p + "q"])
        k = node("MatMul", [x, wk], [p + "k"])
        val = node("MatMul", [x, wv], [p + "v"])
        kt = node("Transpose", [k], [p + "kt"], perm=[0, 2, 1])
        s = node("MatMul", [q, kt], [p + "s"])
        s = node("Mul", [s, scale], [p + "ss"])
        a = node("Softmax", [s], [p + "a"], axis=-1)
        c = node("MatMul", [a, val], [p + "c"])
        o = node("MatMul", [c, wo], [p + "o"])
        x = node("Add", [x, o], [p + "r1"])
        x = node("LayerNormalization", [x, gamma, beta], [p + "n1"], axis=-1)
        x = ffn(x, p + "ffb_")

    # Heads: speaker probabilities per 80 ms frame, and 8 rows of 10 ms per frame.
    diar_cols = 4 if v == "diar-4spk" else SPK
    diar_src = x
    if v == "short-diar":
        # Only the chunk's rows: the last rows(pre) rows of x.
        node("Shape", [pre], ["pre_shape"])
        node("Gather", ["pre_shape", const("one", np.array([1], np.int64))], ["pre_rows"])
        node("Neg", ["pre_rows"], ["neg_rows"])
        diar_src = node("Slice", [x, "neg_rows", const("big", np.array([1 << 40], np.int64)),
                                  const("ax1", np.array([1], np.int64))], ["diar_rows"])
    logits = node("MatMul", [diar_src, weight("diar_w", (d, diar_cols if v != "wide-diar-dynamic" else SPK),
                                              4.0 / np.sqrt(d))], ["diar_logits"])
    if v == "wide-diar-dynamic":
        # 4 columns at run time through a slice end that shape inference cannot see: 0 × length + 4.
        node("Mul", ["chunk_lengths", const("zero_i", np.array([0], np.int64))], ["zero_len"])
        node("Add", ["zero_len", const("four", np.array([4], np.int64))], ["cols_end"])
        logits = node("Slice", [logits, const("c0", np.array([0], np.int64)), "cols_end",
                                const("ax2", np.array([2], np.int64))], ["diar_cols"])
    if v == "int-diar":
        node("Cast", [logits], ["preds_diar"], to=TensorProto.INT64)
    else:
        node("Sigmoid", [logits], ["preds_diar"])

    hires_src = pre if v == "short-hires" else x
    hi = node("MatMul", [hires_src, weight("hires_w", (d, SUB * SPK), 4.0 / np.sqrt(d))], ["hires_logits"])
    hi = node("Reshape", [hi, const("hires_shape", np.array([1, -1, SPK], np.int64))], ["hires_rows"])
    if v == "hires-2d":
        hi = node("Sigmoid", [hi], ["hires_sig"])
        node("Squeeze", [hi, const("ax0", np.array([0], np.int64))], ["preds_hires"])
    elif v != "no-hires":
        node("Sigmoid", [hi], ["preds_hires"])

    # Declared interface.
    if v == "static":
        t_dim = 3040
    elif v == "static-wrong":
        t_dim = 1000
    else:
        t_dim = "chunk_frames"
    mels = 80 if v == "mels-80" else MELS
    len_type = TensorProto.INT32 if v == "int32-lengths" else TensorProto.INT64
    inputs = [
        helper.make_tensor_value_info("chunk", TensorProto.FLOAT, [1, t_dim, mels]),
        helper.make_tensor_value_info("chunk_lengths", len_type, [1]),
        helper.make_tensor_value_info("spkcache", TensorProto.FLOAT, [1, "cache_frames", EMB]),
        helper.make_tensor_value_info("spkcache_lengths", TensorProto.INT64, [1]),
        helper.make_tensor_value_info("fifo", TensorProto.FLOAT, [1, "fifo_frames", EMB]),
        helper.make_tensor_value_info("fifo_lengths", TensorProto.INT64, [1]),
    ]
    if v == "no-fifo":
        inputs = [i for i in inputs if i.name != "fifo"]
    # Unused length inputs still need a consumer for the runtime to accept them: fold them into a
    # zero that is added to the predictions.
    len_inputs = [i.name for i in inputs if i.name.endswith("_lengths")]
    for name in len_inputs:
        node("Cast", [name], [name + "_f"], to=TensorProto.FLOAT)
    node("Sum", [n + "_f" for n in len_inputs], ["len_sum"])
    node("Mul", ["len_sum", const("zero", np.array([0.0], np.float32))], ["len_zero"])
    # Route through the embeddings output so every input is used.
    last = nodes[[i for i, n in enumerate(nodes) if "chunk_pre_encode_embs" in n.output][0]]
    last.output[0] = "embs_raw"
    node("Add", ["embs_raw", "len_zero"], ["chunk_pre_encode_embs"])

    open_dims = v in ("short-diar", "short-hires", "wide-diar-dynamic")
    diar_shape = [1, "diar_frames", diar_cols]
    if open_dims:
        diar_shape = [None, None, None]
    diar_type = TensorProto.INT64 if v == "int-diar" else TensorProto.FLOAT
    outputs = [helper.make_tensor_value_info("preds_diar", diar_type, diar_shape)]
    if v == "hires-2d":
        outputs.append(helper.make_tensor_value_info("preds_hires", TensorProto.FLOAT, ["hires_frames", SPK]))
    elif v != "no-hires":
        hires_shape = [None, None, None] if open_dims else [1, "hires_frames", SPK]
        outputs.append(helper.make_tensor_value_info("preds_hires", TensorProto.FLOAT, hires_shape))
    if v != "no-embs":
        outputs.append(helper.make_tensor_value_info("chunk_pre_encode_embs", TensorProto.FLOAT,
                                                     [1, "chunk_out_frames", embs_width]))
    else:
        # Still computed (the graph needs a sink for the length inputs): exposed under another name.
        nodes[-1].output[0] = "pre_encoded"
        outputs.append(helper.make_tensor_value_info("pre_encoded", TensorProto.FLOAT, [1, "chunk_out_frames", EMB]))

    graph = helper.make_graph(nodes, "sortformer", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="gen_sortformer")
    model.ir_version = 8

    sil = rng.standard_normal(EMB).astype(np.float32) * 0.1
    pieces = [repr(float(x)) for x in sil]
    if v == "sil-nan":
        pieces[17] = "nan"
    elif v == "sil-511":
        pieces = pieces[:511]
    elif v == "sil-513-one-bad":
        pieces.insert(100, "not-a-number")
    meta = {
        "learnable_sil_emb": ", ".join(pieces),
        "chunk_len": "340",
        "fifo_len": "40",
        "spkcache_len": "264",
        "right_context": "40",
        "spkcache_update_period": "300",
    }
    onnx.helper.set_model_props(model, meta)
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out")
    ap.add_argument("--layers", type=int, default=17)
    ap.add_argument("--ffn", type=int, default=2048)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--external-data", action="store_true")
    ap.add_argument("--variant", default="good", choices=sorted(VARIANTS))
    args = ap.parse_args()
    model = build(args)
    onnx.checker.check_model(model)
    out = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    if args.external_data:
        data = os.path.basename(out) + ".data"
        if os.path.exists(os.path.join(os.path.dirname(out), data)):
            os.remove(os.path.join(os.path.dirname(out), data))
        onnx.save_model(model, out, save_as_external_data=True, all_tensors_to_one_file=True, location=data,
                        size_threshold=1024)
    else:
        onnx.save_model(model, out)


if __name__ == "__main__":
    main()
