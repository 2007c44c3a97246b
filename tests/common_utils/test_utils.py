"""Run-logging utilities: labels and captions, min-max scaling and the
entanglement measure."""
import numpy as np
import pytest

from korvex.common_utils.utils import calc_entanglement, get_labels, normalise

CLASSES = ["tench", "goldfish", "shark"]


@pytest.mark.parametrize("targets, class_list, expected", [
    ([[0], [1, 2], []], CLASSES, ["tench", "goldfish_shark", ""]),
    ([2, np.int64(0)], CLASSES, ["shark", "tench"]),
    ([[1]], None, ["1"]),
], ids=["per-item-lists", "flat-indices", "no-class-list"])
def test_get_labels(targets, class_list, expected):
    assert get_labels(targets, class_list) == expected


def test_get_labels_captions():
    probs = np.array([[0.1, 0.25, 0.65], [0.5, 0.5, 0.0]], dtype=np.float32)
    assert get_labels([[2], [0, 1]], CLASSES, probs) == ["shark (0.650)", "tench (0.500), goldfish (0.500)"]


def test_normalise():
    np.testing.assert_allclose(normalise(np.array([2.0, 4.0, 3.0])), [0.0, 1.0, 0.5])
    assert normalise(np.full((2, 2), 7.0)).tolist() == [[0.0, 0.0], [0.0, 0.0]]
    assert normalise(np.arange(3, dtype=np.float32)).dtype == np.float32
    assert normalise(np.arange(3)).dtype == np.float64


def test_calc_entanglement():
    orig = np.zeros((3, 3), dtype=np.float32)
    logits = np.array([[2.0, 1.0, -1.0], [0.0, 0.0, 0.0], [-4.0, 2.0, 0.0]], dtype=np.float32)
    result = calc_entanglement(orig, logits)
    np.testing.assert_allclose(result, [[1.0, 0.5, -0.5], [0.0, 0.0, 0.0], [-1.0, 0.5, 0.0]])
    assert result.shape == (3, 3) and result.dtype == np.float64
    np.testing.assert_allclose(calc_entanglement(logits, logits + 1), np.ones((3, 3)))
