#!/usr/bin/env python3
"""Writes the small stand-in ONNX models the tests (and the benchmark) run.

No real weights are available to the project, so every model here is built
from scratch with random weights from a fixed seed: the same inputs, outputs,
element types and dynamic batch dimension as the installed models, so the
whole pipeline can be exercised end to end.

Usage:
    make_fixture_models.py --out DIR [--offset X] [--only NAME ...] [--list]
                           [--stamp FILE]

Each fixture is a function registered with @fixture("file name"). It gets a
Context (output folder, weight offset, seeded random generator) and writes
one or more files. To add a model, write a builder and decorate it; nothing
else needs to change (CMake reruns the whole script when it changes).

Needs only Debian's python3-onnx and python3-numpy.
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8  # what ONNX Runtime 1.21 and onnx 1.12 both accept

FIXTURES = {}


def fixture(*names, default=True):
    """Registers a builder that writes the files `names` (default: built
    unless --only names something else)."""

    def register(func):
        for name in names:
            FIXTURES[name] = (func, default)
        return func

    return register


class Context:
    def __init__(self, out_dir, offset, seed=20240611):
        self.out_dir = out_dir
        self.offset = offset
        self.seed = seed

    def rng(self, salt):
        # One generator per fixture, so adding a fixture changes no other.
        return np.random.default_rng([self.seed, sum(map(ord, salt))])

    def path(self, name):
        return os.path.join(self.out_dir, name)

    def save(self, model, name):
        onnx.checker.check_model(model)
        tmp = self.path(name) + ".tmp"
        onnx.save(model, tmp)
        os.replace(tmp, self.path(name))


# ---------------------------------------------------------------- helpers

def init(name, array):
    return numpy_helper.from_array(np.ascontiguousarray(array), name)


def make_model(nodes, inputs, outputs, initializers, name):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializers)
    model = helper.make_model(graph, producer_name="oriventa-fixtures",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    return model


def shifted(model, offset):
    """A copy of `model` whose every initializer element is raised by
    `offset`, as the protected embedding model files are stored."""
    out = onnx.ModelProto()
    out.CopyFrom(model)
    for i, tensor in enumerate(out.graph.initializer):
        array = numpy_helper.to_array(tensor).copy()
        array += array.dtype.type(offset)
        out.graph.initializer[i].CopyFrom(numpy_helper.from_array(array, tensor.name))
    return out


def patch_embedder(rng, side, patch, channels, width, prefix):
    """Conv patch embedding -> flatten -> dense -> tanh: a picture
    [batch, 3, side, side] becomes [batch, width]. The output depends on
    every input channel with different weights, so colour matters."""
    grid = side // patch
    conv_w = rng.normal(0.0, 0.05, (channels, 3, patch, patch)).astype(np.float32)
    conv_b = rng.normal(0.0, 0.05, (channels,)).astype(np.float32)
    dense_w = rng.normal(0.0, 1.0 / np.sqrt(channels * grid * grid),
                         (channels * grid * grid, width)).astype(np.float32)
    dense_b = rng.normal(0.0, 0.05, (width,)).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["image", prefix + "conv_w", prefix + "conv_b"], [prefix + "patches"],
                         kernel_shape=[patch, patch], strides=[patch, patch]),
        helper.make_node("Flatten", [prefix + "patches"], [prefix + "flat"], axis=1),
        helper.make_node("MatMul", [prefix + "flat", prefix + "dense_w"], [prefix + "proj"]),
        helper.make_node("Add", [prefix + "proj", prefix + "dense_b"], [prefix + "biased"]),
        helper.make_node("Tanh", [prefix + "biased"], ["features"]),
    ]
    inits = [init(prefix + "conv_w", conv_w), init(prefix + "conv_b", conv_b),
             init(prefix + "dense_w", dense_w), init(prefix + "dense_b", dense_b)]
    return nodes, inits


def picture_model(rng, side, name):
    nodes, inits = patch_embedder(rng, side, 16, 4, 512, "")
    inputs = [helper.make_tensor_value_info("image", TensorProto.FLOAT, ["batch", 3, side, side])]
    outputs = [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", 512])]
    return make_model(nodes, inputs, outputs, inits, name)


def text_model(rng, vocab_rows=1024, context=52, dim=8):
    """int64 token ids [batch, 52] -> [batch, 512]; every position has its own
    weights, so the order of the ids matters."""
    table = rng.normal(0.0, 1.0, (vocab_rows, dim)).astype(np.float32)
    dense_w = rng.normal(0.0, 1.0 / np.sqrt(context * dim), (context * dim, 512)).astype(np.float32)
    dense_b = rng.normal(0.0, 0.05, (512,)).astype(np.float32)
    nodes = [
        helper.make_node("Gather", ["table", "text"], ["embedded"], axis=0),
        helper.make_node("Flatten", ["embedded"], ["flat"], axis=1),
        helper.make_node("MatMul", ["flat", "dense_w"], ["proj"]),
        helper.make_node("Add", ["proj", "dense_b"], ["biased"]),
        helper.make_node("Tanh", ["biased"], ["text_features"]),
    ]
    inputs = [helper.make_tensor_value_info("text", TensorProto.INT64, ["batch", context])]
    outputs = [helper.make_tensor_value_info("text_features", TensorProto.FLOAT, ["batch", 512])]
    inits = [init("table", table), init("dense_w", dense_w), init("dense_b", dense_b)]
    return make_model(nodes, inputs, outputs, inits, "text_embedding")


# ---------------------------------------------------------------- fixtures

@fixture("img_model.onnx", "img_model_plain.onnx")
def picture_embedding(ctx):
    """The picture model as stored (weights shifted) and its plain twin."""
    model = picture_model(ctx.rng("img_model"), 224, "picture_embedding")
    ctx.save(model, "img_model_plain.onnx")
    ctx.save(shifted(model, ctx.offset), "img_model.onnx")


@fixture("FaceRec.onnx")
def face_embedding(ctx):
    """The face model: plain weights, 112 x 112 crops."""
    ctx.save(picture_model(ctx.rng("FaceRec"), 112, "face_embedding"), "FaceRec.onnx")


@fixture("txt_model.onnx", "txt_model_plain.onnx")
def text_embedding(ctx):
    model = text_model(ctx.rng("txt_model"))
    ctx.save(model, "txt_model_plain.onnx")
    ctx.save(shifted(model, ctx.offset), "txt_model.onnx")


@fixture("int_initializer.onnx")
def integer_initializer(ctx):
    """A stored picture model whose graph also carries an int64 initializer
    (a Reshape target): the weight shift cannot take it."""
    rng = ctx.rng("int_initializer")
    nodes, inits = patch_embedder(rng, 224, 16, 4, 512, "")
    nodes[-1].output[0] = "tanh_out"
    nodes.append(helper.make_node("Reshape", ["tanh_out", "shape"], ["features"]))
    inits.append(init("shape", np.array([-1, 512], dtype=np.int64)))
    inputs = [helper.make_tensor_value_info("image", TensorProto.FLOAT, ["batch", 3, 224, 224])]
    outputs = [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", 512])]
    ctx.save(make_model(nodes, inputs, outputs, inits, "integer_initializer"), "int_initializer.onnx")


# ---------------------------------------------------------------- driver

def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=False, help="output folder")
    parser.add_argument("--offset", type=float, default=0.5,
                        help="weight shift of the protected embedding models")
    parser.add_argument("--only", nargs="*", default=None, help="file names to build")
    parser.add_argument("--list", action="store_true", help="list the fixture file names")
    parser.add_argument("--stamp", help="file to touch when everything was written")
    args = parser.parse_args(argv)

    if args.list:
        for name, (_, default) in sorted(FIXTURES.items()):
            print(name if default else name + " (on request)")
        return 0
    if not args.out:
        parser.error("--out is required")

    os.makedirs(args.out, exist_ok=True)
    ctx = Context(args.out, args.offset)
    wanted = args.only if args.only else [n for n, (_, d) in FIXTURES.items() if d]
    unknown = [n for n in wanted if n not in FIXTURES]
    if unknown:
        parser.error("unknown fixture(s): " + ", ".join(unknown))
    done = set()
    for name in wanted:
        func = FIXTURES[name][0]
        if func not in done:
            func(ctx)
            done.add(func)
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("\n".join(sorted(wanted)) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
