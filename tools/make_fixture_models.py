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


# ---------------------------------------------------------------- detectors
#
# The detectors' stand-ins give constant outputs with planted candidates, so
# the tests can check decoding, suppression and the coordinate strings end to
# end through ONNX Runtime. Every output still depends on the input (plus
# 0 x its mean) so a wrong feed fails the run. The encrypted copies are Fernet
# tokens under DETECTOR_FIXTURE_KEY (also written to detector_fixture.key);
# tests put that key in the key settings' environment overrides.

DETECTOR_FIXTURE_KEY = "b3JpdmVudGEtZGV0ZWN0b3ItZml4dHVyZS1rZXktMzI="


def constant_model(input_name, input_shape, outputs, name):
    """outputs: list of (name, float32 array). Each output = array + 0 * mean(input)."""
    nodes = [
        helper.make_node("ReduceMean", [input_name], ["input_mean"], keepdims=0),
        helper.make_node("Mul", ["input_mean", "zero"], ["input_zero"]),
    ]
    inits = [init("zero", np.array(0.0, dtype=np.float32))]
    outs = []
    for out_name, array in outputs:
        nodes.append(helper.make_node("Add", ["input_zero", out_name + "_planted"], [out_name]))
        inits.append(init(out_name + "_planted", array.astype(np.float32)))
        outs.append(helper.make_tensor_value_info(out_name, TensorProto.FLOAT, list(array.shape)))
    inputs = [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, input_shape)]
    return make_model(nodes, inputs, outs, inits, name)


def save_encrypted(ctx, model, name):
    from cryptography.fernet import Fernet  # Debian's python3-cryptography

    onnx.checker.check_model(model)
    token = Fernet(DETECTOR_FIXTURE_KEY.encode("ascii")).encrypt(model.SerializeToString())
    tmp = ctx.path(name) + ".tmp"
    with open(tmp, "wb") as f:
        f.write(token)
    os.replace(tmp, ctx.path(name))
    with open(ctx.path("detector_fixture.key"), "w", encoding="ascii") as f:
        f.write(DETECTOR_FIXTURE_KEY)


def yolox_row(out, row, stride, cell_x, cell_y, cx, cy, w, h, obj, probs):
    """Plants a candidate with its box centre and size in input pixels."""
    out[0, row, 0] = cx / stride - cell_x
    out[0, row, 1] = cy / stride - cell_y
    out[0, row, 2] = np.log(w / stride)
    out[0, row, 3] = np.log(h / stride)
    out[0, row, 4] = obj
    for cls, p in probs.items():
        out[0, row, 5 + cls] = p


def yolox_planted_output():
    """(1, 3549, 18) for a 640 x 480 picture (letterbox ratio 0.65)."""
    out = np.zeros((1, 3549, 18), dtype=np.float32)
    r = 0.65

    def corners(x1, y1, x2, y2):
        return ((x1 + x2) / 2 * r, (y1 + y2) / 2 * r, (x2 - x1) * r, (y2 - y1) * r)

    a = corners(10.6, 20.2, 300.9, 400.4)
    yolox_row(out, 3380 + 4 * 13 + 3, 32, 3, 4, *a, 1.0, {3: 0.75})      # class 3, 0.75
    yolox_row(out, 2704 + 8 * 26 + 6, 16, 6, 8, *a, 1.0, {5: 0.6})       # same box, class 5
    c = corners(400.3, 50.3, 600.3, 200.3)
    yolox_row(out, 10 * 52 + 40, 8, 40, 10, *c, 0.5, {1: 0.4})           # class 1, 0.2
    yolox_row(out, 3380 + 11 * 13 + 6, 32, 6, 11, 200.0, 380.0, 40.0, 40.0, 0.7, {7: 0.5})  # below the picture
    # Huge and non-finite values: never an integer conversion of them.
    out[0, 2 * 52, :4] = [1e30, 0.0, 0.0, 0.0]
    out[0, 2 * 52, 4] = 1.0
    out[0, 2 * 52, 5 + 10] = 0.32
    out[0, 0, :5] = [0.0, 0.0, 100.0, 0.0, 1.0]                           # exp overflows
    out[0, 0, 5 + 12] = 0.9
    out[0, 1, 4] = np.nan
    out[0, 1, 5] = 1.0
    return out


@fixture("yolox_planted.onnx", "yolox_planted.fernet", "yolox_empty.onnx", "yolox_empty.fernet",
         "detector_fixture.key")
def subject_detector(ctx):
    planted = constant_model("images", [1, 3, 416, 416], [("output", yolox_planted_output())],
                             "subject_detector")
    ctx.save(planted, "yolox_planted.onnx")
    save_encrypted(ctx, planted, "yolox_planted.fernet")
    empty = constant_model("images", [1, 3, 416, 416], [("output", np.zeros((1, 3549, 18)))],
                           "subject_detector_empty")
    ctx.save(empty, "yolox_empty.onnx")
    save_encrypted(ctx, empty, "yolox_empty.fernet")  # as installed: the pipeline finds nothing


@fixture("face_planted.onnx", "face_planted.fernet")
def face_detector(ctx):
    """Scores (1, 16, 2) and corner fractions (1, 16, 4)."""
    n = 16
    scores = np.zeros((1, n, 2), dtype=np.float32)
    scores[0, :, 0] = 1.0
    boxes = np.zeros((1, n, 4), dtype=np.float32)
    rows = [
        ((0.25, 0.5, 0.5, 0.75), 0.9),        # the face
        ((0.26, 0.5, 0.5, 0.75), 0.88),       # overlaps it: suppressed
        ((0.625, 0.125, 0.75, 0.375), 0.95),  # a second face
        ((0.05, 0.05, 0.15, 0.15), 0.85),     # at the threshold: not taken
    ]
    for i, (box, p) in enumerate(rows):
        boxes[0, i] = box
        scores[0, i] = (1.0 - p, p)
    model = constant_model("input", [1, 3, 480, 640], [("scores", scores), ("boxes", boxes)], "face_detector")
    ctx.save(model, "face_planted.onnx")
    save_encrypted(ctx, model, "face_planted.fernet")


@fixture("face_bright.onnx", "face_bright.fernet")
def face_detector_by_brightness(ctx):
    """The face detector's signature with one face (the same box as
    face_planted's first) whose score follows the picture's brightness: a
    light picture has a face, a dark one none. Pictures are fed as
    (value - 127) / 128, so the mean is about +1 for white and -1 for black."""
    n = 16
    background = np.zeros((1, n, 2), dtype=np.float32)
    background[0, :, 0] = 1.0
    delta = np.zeros((1, n, 2), dtype=np.float32)
    delta[0, 0] = (-1.0, 1.0)
    boxes = np.zeros((1, n, 4), dtype=np.float32)
    boxes[0, 0] = (0.25, 0.5, 0.5, 0.75)
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["input_mean"], keepdims=0),
        helper.make_node("Mul", ["input_mean", "steepness"], ["scaled"]),
        helper.make_node("Sigmoid", ["scaled"], ["face_score"]),
        helper.make_node("Mul", ["delta", "face_score"], ["shift"]),
        helper.make_node("Add", ["background", "shift"], ["scores"]),
        helper.make_node("Mul", ["input_mean", "zero"], ["input_zero"]),
        helper.make_node("Add", ["input_zero", "boxes_planted"], ["boxes"]),
    ]
    inits = [init("steepness", np.array(20.0, dtype=np.float32)), init("zero", np.array(0.0, dtype=np.float32)),
             init("background", background), init("delta", delta), init("boxes_planted", boxes)]
    inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 480, 640])]
    outputs = [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, n, 2]),
               helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, n, 4])]
    model = make_model(nodes, inputs, outputs, inits, "face_detector_by_brightness")
    ctx.save(model, "face_bright.onnx")
    save_encrypted(ctx, model, "face_bright.fernet")


def retina_anchor(row, size=640):
    """Anchor row `row` of the 640 x 640 table (min sizes per level, strides 8/16/32)."""
    levels = [([16, 32], 8), ([64, 128], 16), ([256, 512], 32)]
    for min_sizes, step in levels:
        f = -(-size // step)
        count = f * f * len(min_sizes)
        if row < count:
            cell, k = divmod(row, len(min_sizes))
            i, j = divmod(cell, f)
            return ((j + 0.5) * step / size, (i + 0.5) * step / size, min_sizes[k] / size, min_sizes[k] / size)
        row -= count
    raise ValueError(row)


def retina_encode(row, box):
    """Encoding of a letterbox box (pixels) against anchor `row`."""
    pcx, pcy, pw, ph = retina_anchor(row)
    x1, y1, x2, y2 = (v / 640.0 for v in box)
    cx, cy, w, h = (x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1
    return ((cx - pcx) / (0.1 * pw), (cy - pcy) / (0.1 * ph), np.log(w / pw) / 0.2, np.log(h / ph) / 0.2)


@fixture("retinaface_planted.onnx")
def retinaface_detector(ctx):
    """A 1280 x 720 picture letterboxes with scale 0.5 and 140 rows on top."""
    n = 16800
    loc = np.zeros((1, n, 4), dtype=np.float32)
    conf = np.zeros((1, n, 2), dtype=np.float32)
    conf[0, :, 0] = 1.0
    landms = np.zeros((1, n, 10), dtype=np.float32)

    def plant(row, picture_box, score):
        lb = (picture_box[0] * 0.5, picture_box[1] * 0.5 + 140, picture_box[2] * 0.5, picture_box[3] * 0.5 + 140)
        loc[0, row] = retina_encode(row, lb)
        conf[0, row] = (1.0 - score, score)

    plant(12800 + (18 * 40 + 15) * 2 + 1, (400.4, 200.4, 600.4, 440.4), 0.9)   # the face
    plant(12800 + (18 * 40 + 15) * 2 + 0, (404.4, 204.4, 600.4, 440.4), 0.8)   # overlaps it
    plant(16000 + (12 * 20 + 2) * 2 + 0, (100.6, 500.6, 300.6, 700.6), np.float32(0.3))  # widened: above 0.3
    plant(12800 + (5 * 40 + 30) * 2 + 0, (900.6, 20.6, 1000.6, 120.6),
          np.nextafter(np.float32(0.3), np.float32(0)))                        # just below
    model = constant_model("input0", [1, 3, 640, 640], [("loc", loc), ("conf", conf), ("landms", landms)],
                           "retinaface")
    ctx.save(model, "retinaface_planted.onnx")


@fixture("yolov8_planted.onnx")
def jewellery_detector(ctx):
    """(1, 4 + 2, 8) over a 640 x 640 input."""
    out = np.zeros((1, 6, 8), dtype=np.float32)
    cands = [
        ((320.0, 320.0, 64.0, 64.0), (0.8, 0.1)),
        ((330.0, 320.0, 64.0, 64.0), (0.1, 0.75)),   # overlaps the first: suppressed
        ((100.0, 100.0, 40.0, 40.0), (0.5, 0.5)),    # tie: class 0
        ((500.0, 100.0, 40.0, 40.0), (0.3, 0.2)),    # at the wrapper's threshold: dropped
    ]
    for i, (box, cls) in enumerate(cands):
        out[0, :4, i] = box
        out[0, 4:, i] = cls
    ctx.save(constant_model("images", [1, 3, 640, 640], [("output0", out)], "jewellery_detector"),
             "yolov8_planted.onnx")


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
