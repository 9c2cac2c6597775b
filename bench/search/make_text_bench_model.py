#!/usr/bin/env python3
"""Writes a stand-in with the size and shape of the text encoder (a BERT-base
sized tower: 21128-row vocabulary, width 768, 12 layers, 52 tokens, 512
outputs, dynamic batch; about 100 M parameters) with random weights, for the
search benchmark. Input "text" (int64, batch x 52), output "text_features".
Its weights are stored unshifted: run it with weight offset 0. Never
committed: about 400 MB.

Usage: make_text_bench_model.py OUT_FILE
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "model_inference"))
import make_bench_model as vit  # noqa: E402  (Builder and the transformer layer shapes)

VOCAB, TOKENS, EMBED = 21128, 52, 512
WIDTH, HEADS, LAYERS, MLP = vit.WIDTH, vit.HEADS, vit.LAYERS, vit.MLP


def build():
    b = vit.Builder(52)
    heads_shape = b.const("heads_shape", [0, TOKENS, HEADS, WIDTH // HEADS])
    tokens_shape = b.const("tokens_shape", [0, TOKENS, WIDTH])
    x = b.op("Gather", [b.weight("token_table", (VOCAB, WIDTH)), "text"], axis=0)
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
        qkv = b.dense(x, p + "_qkv", WIDTH, 3 * WIDTH)
        q, k, v = (f"{p}_q", f"{p}_k", f"{p}_v")
        b.nodes.append(helper.make_node("Split", [qkv, b.const(p + "_split", [WIDTH] * 3)], [q, k, v], axis=-1))
        q, k, v = (b.op("Transpose", [b.op("Reshape", [t, heads_shape])], perm=[0, 2, 1, 3]) for t in (q, k, v))
        kt = b.op("Transpose", [k], perm=[0, 1, 3, 2])
        att = b.op("Softmax", [b.op("Mul", [b.op("MatMul", [q, kt]), scale])], axis=-1)
        ctx = b.op("Reshape", [b.op("Transpose", [b.op("MatMul", [att, v])], perm=[0, 2, 1, 3]), tokens_shape])
        x = b.layer_norm(b.op("Add", [x, b.dense(ctx, p + "_proj", WIDTH, WIDTH)]), p + "_ln1")
        h = b.dense(x, p + "_fc1", WIDTH, MLP)
        gelu = b.op("Mul", [b.op("Mul", [h, half]), b.op("Add", [b.op("Erf", [b.op("Mul", [h, rsqrt2])]), one])])
        x = b.layer_norm(b.op("Add", [x, b.dense(gelu, p + "_fc2", MLP, WIDTH)]), p + "_ln2")
    x = b.op("ReduceMean", [x], axes=[1], keepdims=0)
    b.nodes.append(helper.make_node("MatMul", [x, b.weight("head_w", (WIDTH, EMBED))], ["text_features"]))
    graph = helper.make_graph(
        b.nodes, "text_tower_standin",
        [helper.make_tensor_value_info("text", TensorProto.INT64, ["batch", TOKENS])],
        [helper.make_tensor_value_info("text_features", TensorProto.FLOAT, ["batch", EMBED])],
        b.inits)
    model = helper.make_model(graph, producer_name="oriventa-bench", opset_imports=[helper.make_opsetid("", vit.OPSET)])
    model.ir_version = 8
    return model, sum(int(np.prod(t.dims)) for t in b.inits)


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    model, params = build()
    tmp = argv[0] + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(argv[0])), exist_ok=True)
    onnx.save(model, tmp)
    os.replace(tmp, argv[0])
    print(f"wrote {argv[0]}: {params / 1e6:.1f} M parameters")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
