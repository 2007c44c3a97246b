"""What both digits examples share, whatever the framework: scikit-learn's
bundled 8 x 8 digits, and the report of a prototype run (which digit the model
sees in each prototype, and the entanglement table)."""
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


def report(classes, logits, logger):
    """Prints the digit the model sees in each prototype and the entanglement
    table, then finishes the run."""
    seen = np.argmax(logits, axis=-1)
    print("\nDigit the model sees in each prototype:")
    for target, digit in zip(classes, seen):
        print(f"  prototype for {target}: {digit}  {'ok' if digit == target else 'MISSED'}")
    columns, table = logger.get_table()
    if table is not None:
        print_entanglement(columns, table)
    logger.finish()
    print(f"\n{int(np.sum(seen == classes))}/10 prototypes assigned to their digit; "
          f"step images under {os.path.abspath('korvex_files')}/")
