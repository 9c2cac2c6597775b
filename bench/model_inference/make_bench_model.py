#!/usr/bin/env python3
"""Writes a stand-in with the size and shape of a ViT-B/16 picture encoder
(about 86 M parameters; 224 x 224 input, 512 outputs, dynamic batch) with
random weights, for the embedding benchmark. Never committed: about 350 MB.

Usage: make_bench_model.py OUT_FILE [SIDE]

SIDE (default 224) is the input picture's side; 112 gives a face-model-sized
twin.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17  # LayerNormalization
WIDTH, HEADS, LAYERS, MLP, PATCH, SIDE, EMBED = 768, 12, 12, 3072, 16, 224, 512
TOKENS = (SIDE // PATCH) ** 2


class Builder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.count = [], [], 0

    def weight(self, name, shape, scale=0.02):
        array = (self.rng.standard_normal(shape, dtype=np.float32) * scale).astype(np.float32)
        self.inits.append(numpy_helper.from_array(array, name))
        return name

    def const(self, name, values):
        # Shapes are Constant nodes, not initializers: the stored model's
        # weight shift only takes floating-point initializers.
        tensor = numpy_helper.from_array(np.array(values, dtype=np.int64), name + "_value")
        self.nodes.append(helper.make_node("Constant", [], [name], value=tensor))
        return name

    def op(self, kind, inputs, **attrs):
        self.count += 1
        out = f"{kind.lower()}_{self.count}"
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def layer_norm(self, x, prefix):
        g = self.weight(prefix + "_g", (WIDTH,), 0.0)
        self.inits[-1] = numpy_helper.from_array(np.ones(WIDTH, dtype=np.float32), g)
        b = self.weight(prefix + "_b", (WIDTH,))
        return self.op("LayerNormalization", [x, g, b], axis=-1, epsilon=1e-5)

    def dense(self, x, prefix, rows, cols):
        w = self.weight(prefix + "_w", (rows, cols))
        b = self.weight(prefix + "_b", (cols,))
        return self.op("Add", [self.op("MatMul", [x, w]), b])


def build():
    b = Builder(86)
    heads_shape = b.const("heads_shape", [0, TOKENS, HEADS, WIDTH // HEADS])
    tokens_shape = b.const("tokens_shape", [0, TOKENS, WIDTH])
    grid_shape = b.const("grid_shape", [0, WIDTH, TOKENS])

    x = b.op("Conv", ["image", b.weight("patch_w", (WIDTH, 3, PATCH, PATCH)), b.weight("patch_b", (WIDTH,))],
             kernel_shape=[PATCH, PATCH], strides=[PATCH, PATCH])
    x = b.op("Transpose", [b.op("Reshape", [x, grid_shape])], perm=[0, 2, 1])
    x = b.op("Add", [x, b.weight("position", (1, TOKENS, WIDTH))])
    scale = b.weight("attn_scale", (1,))
    b.inits[-1] = numpy_helper.from_array(np.array([1.0 / np.sqrt(WIDTH // HEADS)], dtype=np.float32), scale)
    half = b.weight("half", (1,))
    b.inits[-1] = numpy_helper.from_array(np.array([0.5], dtype=np.float32), half)
    one = b.weight("one", (1,))
    b.inits[-1] = numpy_helper.from_array(np.array([1.0], dtype=np.float32), one)
    rsqrt2 = b.weight("rsqrt2", (1,))
    b.inits[-1] = numpy_helper.from_array(np.array([1.0 / np.sqrt(2.0)], dtype=np.float32), rsqrt2)

    for i in range(LAYERS):
        p = f"l{i}"
        h = b.layer_norm(x, p + "_ln1")
        qkv = b.dense(h, p + "_qkv", WIDTH, 3 * WIDTH)
        q, k, v = (f"{p}_q", f"{p}_k", f"{p}_v")
        b.nodes.append(helper.make_node("Split", [qkv, b.const(p + "_split", [WIDTH] * 3)], [q, k, v], axis=-1))
        q, k, v = (b.op("Transpose", [b.op("Reshape", [t, heads_shape])], perm=[0, 2, 1, 3]) for t in (q, k, v))
        kt = b.op("Transpose", [k], perm=[0, 1, 3, 2])
        att = b.op("Softmax", [b.op("Mul", [b.op("MatMul", [q, kt]), scale])], axis=-1)
        ctx = b.op("Transpose", [b.op("MatMul", [att, v])], perm=[0, 2, 1, 3])
        ctx = b.op("Reshape", [ctx, tokens_shape])
        x = b.op("Add", [x, b.dense(ctx, p + "_proj", WIDTH, WIDTH)])
        h = b.layer_norm(x, p + "_ln2")
        h = b.dense(h, p + "_fc1", WIDTH, MLP)
        gelu = b.op("Mul", [b.op("Mul", [h, half]), b.op("Add", [b.op("Erf", [b.op("Mul", [h, rsqrt2])]), one])])
        x = b.op("Add", [x, b.dense(gelu, p + "_fc2", MLP, WIDTH)])

    x = b.op("ReduceMean", [b.layer_norm(x, "final_ln")], axes=[1], keepdims=0)
    b.nodes.append(helper.make_node("MatMul", [x, b.weight("head_w", (WIDTH, EMBED))], ["features"]))

    graph = helper.make_graph(
        b.nodes, "vit_b16_standin",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, ["batch", 3, SIDE, SIDE])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", EMBED])],
        b.inits)
    model = helper.make_model(graph, producer_name="oriventa-bench",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    params = sum(int(np.prod(t.dims)) for t in b.inits)
    return model, params


def main(argv):
    global SIDE, TOKENS
    if len(argv) not in (1, 2):
        print(__doc__, file=sys.stderr)
        return 2
    if len(argv) == 2:
        SIDE = int(argv[1])
        TOKENS = (SIDE // PATCH) ** 2
    model, params = build()
    tmp = argv[0] + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(argv[0])), exist_ok=True)
    onnx.save(model, tmp)
    os.replace(tmp, argv[0])
    print(f"wrote {argv[0]}: {params / 1e6:.1f} M parameters")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
