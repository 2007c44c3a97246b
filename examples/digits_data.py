"""What the digits examples share, whatever the framework: scikit-learn's
bundled 8 x 8 digits, the report of a prototype phase (which digit the model
sees in each prototype, and the entanglement table), of an isolation phase
(each item's target classes before and after), and of a saliency map (where it
is written, how to read it back, a text rendering)."""
import os

import numpy as np

DIGITS = [str(d) for d in range(10)]


def load_digits_images():
    """The digits as an N x 8 x 8 float32 array in [0, 1], and their labels."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    return (digits.images / 16.0).astype("float32"), digits.target


def print_entanglement(columns, table):
    """The entanglement table as a matrix: one row per prototype, one column
    per digit, each cell how strongly the prototype excites that digit."""
    at = {name: k for k, name in enumerate(columns)}
    matrix = np.zeros((10, 10))
    for row in table:
        matrix[int(row[at["target_class"]]), int(row[at["output_class"]])] = float(row[at["entanglement"]])
    print("\nEntanglement (row: prototype for digit, column: digit excited):")
    print("      " + "".join(f"{d:>6}" for d in DIGITS))
    for target, cells in zip(DIGITS, matrix):
        print(f"{target:>6}" + "".join(f"{v:6.2f}" for v in cells))


def report_prototypes(classes, logits, logger):
    """Prints the digit the model sees in each prototype and the entanglement
    table; the run goes on."""
    seen = np.argmax(logits, axis=-1)
    print("\nDigit the model sees in each prototype:")
    for target, digit in zip(classes, seen):
        print(f"  prototype for {target}: {digit}  {'ok' if digit == target else 'MISSED'}")
    columns, table = logger.get_table()
    if table is not None:
        print_entanglement(columns, table)
    return seen


def report(classes, logits, logger):
    """Prints the digit the model sees in each prototype and the entanglement
    table, then finishes the run."""
    seen = report_prototypes(classes, logits, logger)
    logger.finish()
    print(f"\n{int(np.sum(seen == classes))}/10 prototypes assigned to their digit; "
          f"step images under {os.path.abspath('korvex_files')}/")


# ----------------------------------------------------------------- isolation

def softmax(logits):
    """Probabilities from logits, along the last axis."""
    logits = np.asarray(logits, dtype="float64")
    e = np.exp(logits - logits.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


def most_entangled(logger, base, count):
    """The `count` other digits that the prototype of `base` excites most,
    read from the prototype phase's entanglement table."""
    columns, table = logger.get_table()
    at = {name: k for k, name in enumerate(columns)}
    rows = [row for row in table if row[at["target_class"]] == DIGITS[base] and row[at["output_class"]] != DIGITS[base]]
    rows.sort(key=lambda row: -float(row[at["entanglement"]]))
    return [DIGITS.index(row[at["output_class"]]) for row in rows[:count]]


def report_isolation(base, targets, logits_before, logits_after, logger):
    """Prints each item's target class before and after the isolation phase,
    and the entanglement table rows the phase gave an image to."""
    before, after = softmax(logits_before), softmax(logits_after)
    print(f"\nIsolation of real {base}s toward the digits its prototype excites most:")
    for item, target in enumerate(targets):
        print(f"  item {item}: target {target}: p={before[item, target]:.2f} before, {after[item, target]:.2f} after; "
              f"the model sees {np.argmax(before[item])} before, {np.argmax(after[item])} after")
    columns, table = logger.get_table()
    at = {name: k for k, name in enumerate(columns)}
    print(f"Entanglement table rows of prototype {base} with an image:")
    for row in table:
        if row[at["target_class"]] == DIGITS[base] and row[at["input"]] is not None:
            print(f"  digit {row[at['output_class']]}: {row[at['input']]}")


# ------------------------------------------------------------------ saliency

SHADES = " .:-=+*#%@"


def saliency_png(config, row, label, type="feature_isolation"):
    """Where a saliency phase leaves its final map: one PNG per explained class
    (row of the target mask), named after the run kind, the step and the
    class. The last depth is logged at step `config.max_steps`."""
    return os.path.join("korvex_files", f"{type}_{config.max_steps}_{row}_{label}.png")


def read_saliency_png(path):
    """The image and its saliency map, read back from a saliency PNG.

    The file holds the image scaled to [0, 1] with the map appended as its
    last channel: a grey image is written as grey + alpha ("LA"), a colour
    image as "RGBA". The map is the alpha channel, stored 0 (no evidence) to
    255 (the most); both come back scaled to [0, 1]."""
    from PIL import Image

    pixels = np.asarray(Image.open(path), dtype="float32") / 255.0
    return pixels[..., :-1], pixels[..., -1]


def render(plane):
    """Rows of text, one shade per pixel (two characters wide), dark to bright."""
    plane = np.asarray(plane, dtype="float32")
    span = float(plane.max() - plane.min()) or 1.0
    levels = np.rint((plane - plane.min()) / span * (len(SHADES) - 1)).astype(int)
    return ["".join(SHADES[v] * 2 for v in row) for row in levels]


def print_saliency(path, digit, probability):
    """Prints where the map is, how to read it back, and the map next to the digit."""
    image, saliency = read_saliency_png(path)
    print(f"\nSaliency of digit {digit} (model: p={probability:.2f}) written to {os.path.abspath(path)}")
    print("Read it back: np.asarray(PIL.Image.open(path))[..., -1] is the map "
          "(the alpha channel; the channels before it are the image).")
    left, right = render(image[..., 0]), render(saliency)
    width = len(left[0])
    print("\n" + "digit".center(width) + "   " + "saliency".center(width))
    for a, b in zip(left, right):
        print(f"{a}   {b}")
