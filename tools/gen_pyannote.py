#!/usr/bin/env python3
"""Writes the two models of the windowed speaker path as ONNX graphs with random weights.

pyannote-segmentation-3.0.onnx: "input_values" [1, 1, 160000] (10 s at 16 kHz) to "logits"
[1, 589, 7] (log-probabilities of the seven powerset classes per frame). A SincNet-like front end
(a 251-tap convolution with stride 10, two 5-tap convolutions, max pooling by 3 after each), four
bidirectional LSTM layers of 128 units, two linear layers and the classifier: about 1.5 M
parameters, the compute of the real model.

wespeaker-resnet34.onnx: "feats" [1, F, 80] (F dynamic) to "embs" [1, 256]. A ResNet34 over the
(80 × F) feature plane: a 3 × 3 stem of 32 channels, basic blocks [3, 4, 6, 3] of 32, 64, 128 and
256 channels (stride 2 from the second stage on), statistics pooling over time and a linear layer
to 256: about 6.6 M parameters.

    gen_pyannote.py OUT_DIR [--variant good|bad-size] [--seed N]

The "bad-size" variant writes small graphs with wrong output sizes for the error paths: 588 frames
of logits and a 512-value embedding.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
WINDOW = 160000
FRAMES = 589
CLASSES = 7
MELS = 80
EMBEDDING = 256


class Graph:
    def __init__(self, rng):
        self.rng = rng
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, base, array):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def weight(self, base, shape, fan_in, gain=1.0):
        w = self.rng.standard_normal(shape).astype(np.float32) * np.float32(gain * np.sqrt(2.0 / fan_in))
        return self.const(base, w)

    def op(self, op_type, inputs, base=None, **attrs):
        out = self.name(base or op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def op_to(self, op_type, inputs, output, **attrs):
        self.nodes.append(helper.make_node(op_type, inputs, [output], **attrs))
        return output

    def conv(self, x, c_in, c_out, kernel, stride=1, pad=0, gain=1.0):
        ks = kernel if isinstance(kernel, tuple) else (kernel,)
        fan_in = c_in * int(np.prod(ks))
        w = self.weight("conv_w", (c_out, c_in) + ks, fan_in, gain)
        b = self.const("conv_b", np.zeros(c_out, np.float32))
        strides = list(stride) if isinstance(stride, tuple) else [stride] * len(ks)
        return self.op("Conv", [x, w, b], kernel_shape=list(ks), strides=strides, pads=[pad] * (2 * len(ks)))

    def linear(self, x, d_in, d_out):
        w = self.weight("lin_w", (d_in, d_out), d_in)
        b = self.const("lin_b", np.zeros(d_out, np.float32))
        return self.op("Add", [self.op("MatMul", [x, w]), b])

    def model(self, inputs, outputs, name):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="gen_pyannote")
        m.ir_version = 8
        onnx.checker.check_model(m)
        return m


def segmentation(rng, frames=FRAMES, full=True):
    g = Graph(rng)
    x = "input_values"  # [1, 1, 160000]
    if full:
        # SincNet-like front end: 160000 -> 15975 -> 5325 -> 5321 -> 1773 -> 1769 -> 589.
        x = g.op("Abs", [g.conv(x, 1, 80, 251, stride=10)])
        x = g.op("MaxPool", [x], kernel_shape=[3], strides=[3])
        x = g.op("InstanceNormalization", [x, g.const("in_s", np.ones(80, np.float32)), g.const("in_b", np.zeros(80, np.float32))])
        x = g.op("LeakyRelu", [x], alpha=0.01)
        for c_in in (80, 60):
            x = g.op("MaxPool", [g.conv(x, c_in, 60, 5)], kernel_shape=[3], strides=[3])
            x = g.op("InstanceNormalization", [x, g.const("in_s", np.ones(60, np.float32)), g.const("in_b", np.zeros(60, np.float32))])
            x = g.op("LeakyRelu", [x], alpha=0.01)
        # [1, 60, 589] -> [589, 1, 60] for the LSTM stack.
        x = g.op("Transpose", [x], perm=[2, 0, 1])
        d_in = 60
        hidden = 128
        for _ in range(4):
            scale = 1.0 / np.sqrt(hidden)
            w = g.const("lstm_w", (rng.uniform(-scale, scale, (2, 4 * hidden, d_in))).astype(np.float32))
            r = g.const("lstm_r", (rng.uniform(-scale, scale, (2, 4 * hidden, hidden))).astype(np.float32))
            b = g.const("lstm_b", np.zeros((2, 8 * hidden), np.float32))
            node_out = g.name("lstm_y")
            g.nodes.append(helper.make_node("LSTM", [x, w, r, b], [node_out], hidden_size=hidden, direction="bidirectional"))
            # Y [589, 2, 1, 128] -> [589, 1, 2, 128] -> [589, 1, 256]
            x = g.op("Transpose", [node_out], perm=[0, 2, 1, 3])
            x = g.op("Reshape", [x, g.const("shape", np.array([0, 1, 2 * hidden], np.int64))])
            d_in = 2 * hidden
        x = g.op("Transpose", [x], perm=[1, 0, 2])  # [1, 589, 256]
        x = g.op("LeakyRelu", [g.linear(x, 256, 128)], alpha=0.01)
        x = g.op("LeakyRelu", [g.linear(x, 128, 128)], alpha=0.01)
        x = g.linear(x, 128, CLASSES)
        g.op_to("LogSoftmax", [x], "logits", axis=-1)
    else:
        # Frames from strided averages of the audio, one linear map to the classes.
        x = g.op("AveragePool", [x], kernel_shape=[WINDOW // frames], strides=[WINDOW // frames])
        x = g.op("Slice", [x, g.const("st", np.array([0], np.int64)), g.const("en", np.array([frames], np.int64)),
                           g.const("ax", np.array([2], np.int64))])
        x = g.op("Transpose", [x], perm=[0, 2, 1])  # [1, frames, 1]
        x = g.linear(x, 1, CLASSES)
        g.op_to("Identity", [x], "logits")
    return g.model([helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, 1, WINDOW])],
                   [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, frames, CLASSES])],
                   "pyannote_segmentation")


def basic_block(g, x, c_in, c_out, stride):
    y = g.op("Relu", [g.conv(x, c_in, c_out, (3, 3), stride=stride, pad=1)])
    y = g.conv(y, c_out, c_out, (3, 3), pad=1, gain=0.5)
    shortcut = x if stride == 1 and c_in == c_out else g.conv(x, c_in, c_out, (1, 1), stride=stride)
    return g.op("Relu", [g.op("Add", [y, shortcut])])


def embedding(rng, dim=EMBEDDING, full=True):
    g = Graph(rng)
    x = g.op("Transpose", ["feats"], perm=[0, 2, 1])  # [1, 80, F]
    if full:
        x = g.op("Unsqueeze", [x, g.const("axes", np.array([1], np.int64))])  # [1, 1, 80, F]
        x = g.op("Relu", [g.conv(x, 1, 32, (3, 3), pad=1)])
        c_in = 32
        for c_out, blocks, stride in ((32, 3, 1), (64, 4, 2), (128, 6, 2), (256, 3, 2)):
            for b in range(blocks):
                x = basic_block(g, x, c_in, c_out, stride if b == 0 else 1)
                c_in = c_out
        # [1, 256, 10, F'] -> [1, 2560, F']: mean and standard deviation over time.
        x = g.op("Reshape", [x, g.const("shape", np.array([1, 256 * 10, -1], np.int64))])
        mean = g.op("ReduceMean", [x], axes=[2], keepdims=1)
        centred = g.op("Sub", [x, mean])
        var = g.op("ReduceMean", [g.op("Mul", [centred, centred])], axes=[2], keepdims=0)
        std = g.op("Sqrt", [g.op("Add", [var, g.const("eps", np.array(1e-5, np.float32))])])
        mean = g.op("Squeeze", [mean, g.const("axes", np.array([2], np.int64))])
        x = g.op("Concat", [mean, std], axis=1)  # [1, 5120]
        x = g.linear(x, 5120, dim)
    else:
        x = g.op("ReduceMean", [x], axes=[2], keepdims=0)  # [1, 80]
        x = g.linear(x, MELS, dim)
    g.op_to("Identity", [x], "embs")
    return g.model([helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "frames", MELS])],
                   [helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, dim])],
                   "wespeaker_resnet34")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir")
    parser.add_argument("--variant", choices=["good", "bad-size"], default="good")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    rng = np.random.default_rng(args.seed)
    good = args.variant == "good"
    seg = segmentation(rng, FRAMES if good else FRAMES - 1, full=good)
    emb = embedding(rng, EMBEDDING if good else 2 * EMBEDDING, full=good)
    for model, name in ((seg, "pyannote-segmentation-3.0.onnx"), (emb, "wespeaker-resnet34.onnx")):
        tmp = os.path.join(args.out_dir, name + ".tmp")
        onnx.save(model, tmp)
        os.replace(tmp, os.path.join(args.out_dir, name))


if __name__ == "__main__":
    main()
