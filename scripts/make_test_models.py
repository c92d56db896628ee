#!/usr/bin/python3
"""Writes tiny stand-ins of the four vision models for the tests.

Each model has the real input and output layout (names, element counts, shapes) and computes
simple known functions of its input:

- centerface.onnx: the heat map is the red channel averaged over 4x4 blocks and divided by 255,
  so a white 4x4 block on a multiple of 4 gives exactly one face centre; box size, offset and
  keypoints are constant planes.
- face_landmark_with_attention.onnx: constant landmark outputs (see landmark_constants); the
  left eye's aspect ratio is 0.2, the right eye's 1.
- open_closed_eye.onnx: open probability = max of the input tensor + 0.5.
- expression.onnx: eight zero logits, valence 0.25, arousal 0.4.

Broken variants: a detector without the keypoint output, a landmarker without "output_lips", one whose left iris has 12 values, an eye
classifier with a single output value, one whose open probability is NaN, an expression model
with 9 values, and a file that is not ONNX at all.

Usage: make_test_models.py OUTPUT_DIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

IR_VERSION = 8
OPSET = 17

CENTERFACE_SCALE = (3.0, 2.5)  # log(box height / 4), log(box width / 4)
CENTERFACE_OFFSET = (0.25, 0.5)  # vertical, horizontal, in cells
CENTERFACE_KEYPOINTS = (0.3, 0.2, 0.3, 0.8, 0.5, 0.5, 0.75, 0.3, 0.75, 0.7)  # (y, x) per point
EXPRESSION_OUTPUT = (0, 0, 0, 0, 0, 0, 0, 0, 0.25, 0.4)


def landmark_constants():
    i = np.arange(468, dtype=np.float32)
    mesh = np.stack([i % 97 + 0.5, i % 89 + 0.25, i * 0.125], axis=1).reshape(-1)
    j = np.arange(71, dtype=np.float32)
    left_eye = np.stack([100 + 0.5 * j, 50 + 0.25 * j], axis=1)
    # The left eye's six aspect-ratio points (refinement entries 0, 11, 13, 8, 5, 3) give a ratio
    # of 0.2, between the closed and the open threshold, so the eye classifier decides that eye.
    for entry, point in {0: (100, 50), 8: (120, 50), 11: (105, 46), 3: (105, 50),
                         13: (115, 46), 5: (115, 50)}.items():
        left_eye[entry] = point
    left_eye = left_eye.reshape(-1)
    right_eye = np.stack([20 + 0.5 * j, 60 + 0.25 * j], axis=1).reshape(-1)
    k = np.arange(80, dtype=np.float32)
    lips = np.stack([96 + 0.125 * k, 150 - 0.125 * k], axis=1).reshape(-1)
    m = np.arange(5, dtype=np.float32)
    left_iris = np.stack([110 + m, 52 + m], axis=1).reshape(-1)
    right_iris = np.stack([30 + m, 62 + m], axis=1).reshape(-1)
    return {
        "conv_faceflag": np.zeros(1, dtype=np.float32),
        "output_mesh_identity": mesh.astype(np.float32),
        "output_left_eye": left_eye.astype(np.float32),
        "output_right_eye": right_eye.astype(np.float32),
        "output_left_iris": left_iris.astype(np.float32),
        "output_right_iris": right_iris.astype(np.float32),
        "output_lips": lips.astype(np.float32),
    }


def const(name, values):
    array = np.asarray(values, dtype=np.float32)
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_v"))


def int_const(name, values):
    array = np.asarray(values, dtype=np.int64)
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_v"))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="lumivar-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def image_input(name, height, width):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 3, height, width])


def float_output(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def input_zero(nodes, input_name):
    """A scalar 0 that depends on the input, so that outputs stay functions of it."""
    nodes.append(helper.make_node("ReduceMax", [input_name], ["in_max"], keepdims=0))
    nodes.append(const("zero_f", 0.0))
    nodes.append(helper.make_node("Mul", ["in_max", "zero_f"], ["in_zero"]))
    return "in_zero"


def make_centerface(path, keypoints=True):
    nodes = [
        int_const("red_start", [0]), int_const("red_end", [1]), int_const("red_axis", [1]),
        helper.make_node("Slice", ["input.1", "red_start", "red_end", "red_axis"], ["red"]),
        helper.make_node("AveragePool", ["red"], ["red_pooled"], kernel_shape=[4, 4], strides=[4, 4]),
        const("byte_max", 255.0),
        helper.make_node("Div", ["red_pooled", "byte_max"], ["537"]),
        const("zero", 0.0),
        helper.make_node("Mul", ["537", "zero"], ["zero_plane"]),
    ]

    def planes(output, values):
        names = []
        for index, value in enumerate(values):
            nodes.append(const(f"{output}_c{index}", value))
            nodes.append(helper.make_node("Add", ["zero_plane", f"{output}_c{index}"],
                                          [f"{output}_p{index}"]))
            names.append(f"{output}_p{index}")
        nodes.append(helper.make_node("Concat", names, [output], axis=1))

    planes("538", CENTERFACE_SCALE)
    planes("539", CENTERFACE_OFFSET)
    outputs = [float_output("537", [1, 1, "h", "w"]), float_output("538", [1, 2, "h", "w"]),
               float_output("539", [1, 2, "h", "w"])]
    if keypoints:
        planes("540", CENTERFACE_KEYPOINTS)
        outputs.append(float_output("540", [1, 10, "h", "w"]))
    graph = helper.make_graph(nodes, "centerface", [image_input("input.1", "H", "W")], outputs)
    save(graph, path)


def make_landmarker(path, drop=None, resize=None):
    nodes = []
    zero = input_zero(nodes, "input_1")
    outputs = []
    for name, values in landmark_constants().items():
        if name == drop:
            continue
        if resize and name == resize[0]:
            values = np.arange(resize[1], dtype=np.float32)
        nodes.append(const(name + "_c", values.reshape(1, -1)))
        nodes.append(helper.make_node("Add", [name + "_c", zero], [name]))
        outputs.append(float_output(name, [1, values.size]))
    graph = helper.make_graph(nodes, "face_landmarks", [image_input("input_1", 192, 192)], outputs)
    save(graph, path)


def make_eye_state(path, count=2, nan=False):
    nodes = [helper.make_node("ReduceMax", ["input.1"], ["in_max"], keepdims=0),
             const("half", 0.5), const("one", 1.0), int_const("shape", [1, 1])]
    if nan:
        nodes += [const("nan", float("nan")), helper.make_node("Add", ["in_max", "nan"], ["p"])]
    else:
        nodes.append(helper.make_node("Add", ["in_max", "half"], ["p"]))
    nodes += [helper.make_node("Sub", ["one", "p"], ["q"]),
              helper.make_node("Reshape", ["p", "shape"], ["p2"]),
              helper.make_node("Reshape", ["q", "shape"], ["q2"])]
    if count == 2:
        nodes.append(helper.make_node("Concat", ["q2", "p2"], ["output"], axis=1))
    else:
        nodes.append(helper.make_node("Identity", ["p2"], ["output"]))
    graph = helper.make_graph(nodes, "open_closed_eye", [image_input("input.1", 32, 32)],
                              [float_output("output", [1, count])])
    save(graph, path)


def make_expression(path, values=EXPRESSION_OUTPUT):
    nodes = []
    zero = input_zero(nodes, "input")
    nodes.append(const("logits_c", np.asarray(values, dtype=np.float32).reshape(1, -1)))
    nodes.append(helper.make_node("Add", ["logits_c", zero], ["output"]))
    graph = helper.make_graph(nodes, "expression", [image_input("input", 224, 224)],
                              [float_output("output", [1, len(values)])])
    save(graph, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    make_centerface(os.path.join(out, "centerface.onnx"))
    make_centerface(os.path.join(out, "centerface_three_outputs.onnx"), keypoints=False)
    make_landmarker(os.path.join(out, "face_landmark_with_attention.onnx"))
    make_landmarker(os.path.join(out, "landmarker_missing_lips.onnx"), drop="output_lips")
    make_landmarker(os.path.join(out, "landmarker_left_iris_12.onnx"), resize=("output_left_iris", 12))
    make_eye_state(os.path.join(out, "open_closed_eye.onnx"))
    make_eye_state(os.path.join(out, "eye_state_one_value.onnx"), count=1)
    make_eye_state(os.path.join(out, "eye_state_nan.onnx"), nan=True)
    make_expression(os.path.join(out, "expression.onnx"))
    make_expression(os.path.join(out, "expression_nine_values.onnx"), EXPRESSION_OUTPUT[:9])
    with open(os.path.join(out, "not_a_model.onnx"), "w") as f:
        f.write("this is not an ONNX model\n")


if __name__ == "__main__":
    main()
