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


@pytest.mark.parametrize("values, expected", [
    ([np.nan, 2.0, 4.0, 3.0], [0.0, 0.0, 1.0, 0.5]),
    ([2.0, np.inf, 4.0, -np.inf], [0.0, 0.0, 1.0, 0.0]),
    ([np.nan, 7.0, 7.0], [0.0, 0.0, 0.0]),
    ([np.nan, np.inf], [0.0, 0.0]),
], ids=["nan", "infinities", "nan-beside-constant", "nothing-finite"])
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_normalise_scales_by_the_finite_values(values, expected, dtype):
    # One bad pixel must not turn the whole image black.
    result = normalise(np.array(values, dtype=dtype))
    assert result.dtype == dtype
    np.testing.assert_array_equal(result, np.array(expected, dtype=dtype))


@pytest.mark.filterwarnings("error")  # no overflow warning for a user's image
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.longdouble],
                         ids=lambda dtype: np.dtype(dtype).name)
def test_normalise_scales_a_range_past_the_largest_number(dtype):
    largest = np.finfo(dtype).max
    values = np.array([np.nan, -largest, largest / 2, largest], dtype=dtype)
    result = normalise(values)
    assert result.dtype == dtype
    np.testing.assert_allclose(result.astype(np.float64), [0.0, 0.0, 0.75, 1.0], rtol=1e-3)


def test_calc_entanglement():
    orig = np.zeros((3, 3), dtype=np.float32)
    logits = np.array([[2.0, 1.0, -1.0], [0.0, 0.0, 0.0], [-4.0, 2.0, 0.0]], dtype=np.float32)
    result = calc_entanglement(orig, logits)
    np.testing.assert_allclose(result, [[1.0, 0.5, -0.5], [0.0, 0.0, 0.0], [-1.0, 0.5, 0.0]])
    assert result.shape == (3, 3) and result.dtype == np.float64
    np.testing.assert_allclose(calc_entanglement(logits, logits + 1), np.ones((3, 3)))


def test_calc_entanglement_keeps_a_non_finite_change_to_its_own_cell():
    orig = np.zeros((2, 3))
    logits = np.array([[2.0, np.nan, -1.0], [np.inf, 0.0, 0.0]])
    result = calc_entanglement(orig, logits)
    np.testing.assert_array_equal(result, [[1.0, np.nan, -0.5], [np.inf, 0.0, 0.0]])
