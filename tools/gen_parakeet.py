#!/usr/bin/env python3
"""Writes a Parakeet TDT model as ONNX graphs with random weights, plus a small tokenizer.json.

The graphs have the interface the engine runs: an encoder from 128 log-mel bands per 10 ms frame
("audio_signal" [1, 128, T], "length" [1]) to encoder frames of 80 ms ("outputs" [1, D, ceil(T/8)],
"encoded_lengths" [1]), its weights in an external "<name>-encoder.onnx.data" file beside it, and a
decoder-joint network (one encoder frame "encoder_outputs" [1, D, 1], the previous token "targets"
[1, 1], "target_length" [1] and the two-layer LSTM state "input_states_1/2" [2, 1, 640]) that scores
the text pieces, blank and five durations ("outputs" [1, 1, 1, V + 1 + 5]) and returns the new
state ("output_states_1/2"). The tokenizer is a SentencePiece-style Unigram vocabulary whose
`<blank>` is the last token. The transcripts are noise; the work per step is real.

    gen_parakeet.py OUT_DIR [--name parakeet-ultra] [--dim 1024] [--variant good|bad-state|bad-encoder]

The variants break one shape on purpose, for the engine's error paths: "bad-state" returns states
of [2, 1, 320], "bad-encoder" returns a two-dimensional encoder output.
"""
import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
PRED = 640
DURATIONS = 5
SUBSAMPLING = 8
MELS = 128

# Piece texts in id order; "▁" marks the start of a word as SentencePiece writes it.
PIECES = (
    ["<unk>", "▁", "▁the", "▁hello", "▁world", "▁page", "▁a", "▁Mor", "vane", "▁Tal", "vora", "s", "ing", "ed",
     ",", ".", "?", "!", "'"]
    + [str(d) for d in range(10)]
    + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    + ["▁" + chr(c) for c in range(ord("a"), ord("z") + 1)]
    + ["<0x0A>", "<pad>"]
)


def tokenizer_json():
    vocab = []
    for i, piece in enumerate(PIECES):
        # Longer pieces score higher, so whole words win over letters.
        score = 0.0 if piece.startswith("<") else -10.0 + len(piece)
        vocab.append([piece, score])
    blank = len(PIECES)
    special = dict(single_word=False, lstrip=False, rstrip=False, normalized=False, special=True)
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            # Already in the model's vocabulary: counted once.
            dict(id=0, content="<unk>", **special),
            dict(id=blank, content="<blank>", **special),
        ],
        "normalizer": None,
        "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "post_processor": None,
        "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 0, "vocab": vocab, "byte_fallback": False},
    }


def tensor(name, array):
    return numpy_helper.from_array(np.ascontiguousarray(array), name)


def encoder_model(rng, dim, variant):
    w = (rng.standard_normal((dim, MELS, SUBSAMPLING)) * 0.05).astype(np.float32)
    b = (rng.standard_normal(dim) * 0.05).astype(np.float32)
    nodes = [
        # Frames of 80 ms: a strided convolution over 8 feature frames, the last one zero-padded.
        helper.make_node("Conv", ["audio_signal", "conv_w", "conv_b"], ["conv"], kernel_shape=[SUBSAMPLING],
                         strides=[SUBSAMPLING], pads=[0, SUBSAMPLING - 1]),
        helper.make_node("Tanh", ["conv"], ["encoded"]),
        helper.make_node("Add", ["length", "sub_minus_one"], ["length_up"]),
        helper.make_node("Div", ["length_up", "sub"], ["encoded_lengths"]),
    ]
    inits = [tensor("conv_w", w), tensor("conv_b", b), tensor("sub_minus_one", np.array([SUBSAMPLING - 1], np.int64)),
             tensor("sub", np.array([SUBSAMPLING], np.int64))]
    out_shape = [1, dim, "frames"]
    if variant == "bad-encoder":
        nodes.append(helper.make_node("Squeeze", ["encoded", "axis0"], ["outputs"]))
        inits.append(tensor("axis0", np.array([0], np.int64)))
        out_shape = [dim, "frames"]
    else:
        nodes.append(helper.make_node("Identity", ["encoded"], ["outputs"]))
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, MELS, "time"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, out_shape),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="gen_parakeet")


def lstm_weights(rng, prefix, input_size):
    scale = 1.0 / np.sqrt(PRED)
    return [
        tensor(prefix + "_w", (rng.uniform(-scale, scale, (1, 4 * PRED, input_size))).astype(np.float32)),
        tensor(prefix + "_r", (rng.uniform(-scale, scale, (1, 4 * PRED, PRED))).astype(np.float32)),
        tensor(prefix + "_b", (rng.uniform(-scale, scale, (1, 8 * PRED))).astype(np.float32)),
    ]


def decoder_model(rng, dim, vocab_with_blank, variant):
    outputs = vocab_with_blank + DURATIONS
    state_width = PRED // 2 if variant == "bad-state" else PRED
    inits = [
        tensor("embedding", (rng.standard_normal((vocab_with_blank, PRED)) * 0.1).astype(np.float32)),
        tensor("enc_proj", (rng.standard_normal((dim, PRED)) / np.sqrt(dim)).astype(np.float32)),
        tensor("pred_proj", (rng.standard_normal((PRED, PRED)) / np.sqrt(PRED)).astype(np.float32)),
        tensor("out_w", (rng.standard_normal((PRED, outputs)) / np.sqrt(PRED)).astype(np.float32)),
        tensor("out_b", (rng.standard_normal(outputs) * 0.1).astype(np.float32)),
        tensor("enc_shape", np.array([1, dim], np.int64)),
        tensor("scores_shape", np.array([1, 1, 1, outputs], np.int64)),
        tensor("split", np.array([1, 1], np.int64)),
        tensor("axis1", np.array([1], np.int64)),
        tensor("zero", np.array([0.0], np.float32)),
        tensor("state_starts", np.array([0], np.int64)),
        tensor("state_ends", np.array([state_width], np.int64)),
        tensor("state_axes", np.array([2], np.int64)),
    ] + lstm_weights(rng, "lstm1", PRED) + lstm_weights(rng, "lstm2", PRED)
    nodes = [
        # Prediction network: the previous token's embedding through a two-layer LSTM.
        helper.make_node("Gather", ["embedding", "targets"], ["emb"]),  # [1, 1, 640] as (seq, batch, ...)
        helper.make_node("Split", ["input_states_1", "split"], ["h1", "h2"], axis=0),
        helper.make_node("Split", ["input_states_2", "split"], ["c1", "c2"], axis=0),
        helper.make_node("LSTM", ["emb", "lstm1_w", "lstm1_r", "lstm1_b", "", "h1", "c1"], ["y1", "yh1", "yc1"],
                         hidden_size=PRED),
        helper.make_node("Squeeze", ["y1", "axis1"], ["x2"]),
        helper.make_node("LSTM", ["x2", "lstm2_w", "lstm2_r", "lstm2_b", "", "h2", "c2"], ["y2", "yh2", "yc2"],
                         hidden_size=PRED),
        helper.make_node("Concat", ["yh1", "yh2"], ["states_h"], axis=0),
        helper.make_node("Concat", ["yc1", "yc2"], ["states_c"], axis=0),
        helper.make_node("Slice", ["states_h", "state_starts", "state_ends", "state_axes"], ["output_states_1"]),
        helper.make_node("Slice", ["states_c", "state_starts", "state_ends", "state_axes"], ["output_states_2"]),
        helper.make_node("Reshape", ["y2", "enc_shape_pred"], ["g"]),
        # Joint: both projections, ReLU, scores of the pieces, blank and the durations.
        helper.make_node("Reshape", ["encoder_outputs", "enc_shape"], ["f"]),
        helper.make_node("MatMul", ["f", "enc_proj"], ["fp"]),
        helper.make_node("MatMul", ["g", "pred_proj"], ["gp"]),
        helper.make_node("Add", ["fp", "gp"], ["joint"]),
        helper.make_node("Relu", ["joint"], ["joint_act"]),
        helper.make_node("MatMul", ["joint_act", "out_w"], ["logits_mm"]),
        helper.make_node("Add", ["logits_mm", "out_b"], ["logits"]),
        # target_length is part of the interface; it must not change the scores.
        helper.make_node("Cast", ["target_length"], ["tl"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["tl", "zero"], ["tl0"]),
        helper.make_node("Add", ["logits", "tl0"], ["logits_tl"]),
        helper.make_node("Reshape", ["logits_tl", "scores_shape"], ["outputs"]),
    ]
    inits.append(tensor("enc_shape_pred", np.array([1, PRED], np.int64)))
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, dim, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, 1, PRED]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, 1, PRED])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, outputs]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, 1, state_width]),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, 1, state_width])],
        inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="gen_parakeet")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("--name", default="parakeet-ultra")
    parser.add_argument("--dim", type=int, default=1024)
    parser.add_argument("--variant", default="good", choices=["good", "bad-state", "bad-encoder"])
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    os.makedirs(args.out_dir, exist_ok=True)
    encoder_path = os.path.join(args.out_dir, args.name + "-encoder.onnx")
    data_name = args.name + "-encoder.onnx.data"
    if os.path.exists(os.path.join(args.out_dir, data_name)):
        os.remove(os.path.join(args.out_dir, data_name))

    encoder = encoder_model(rng, args.dim, args.variant)
    onnx.checker.check_model(encoder)
    onnx.save_model(encoder, encoder_path, save_as_external_data=True, all_tensors_to_one_file=True,
                    location=data_name, size_threshold=64)

    decoder = decoder_model(rng, args.dim, len(PIECES) + 1, args.variant)
    onnx.checker.check_model(decoder)
    onnx.save_model(decoder, os.path.join(args.out_dir, args.name + "-decoder.onnx"))

    with open(os.path.join(args.out_dir, args.name + "-tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
