"""Small helpers of run logging: class labels, captions, scaling and the
entanglement measure."""
import numbers

import numpy as np

# Joins the labels of an item that targets several classes.
LABEL_SEPARATOR = "_"
CAPTION_SEPARATOR = ", "


def _class_label(class_ix, class_list):
    """The name of one class index, or the index as text without a class list."""
    if isinstance(class_ix, str):
        return class_ix
    index = int(class_ix)
    if class_list is None:
        return str(index)
    return str(class_list[index])


def _as_index_list(target):
    """An item's targets as a list: one index, or a sequence of indices."""
    if isinstance(target, (numbers.Integral, str)):
        return [target]
    return list(np.asarray(target).reshape(-1).tolist())


def get_labels(target_classes, class_list, probs=None):
    """Labels for targets, or one caption per item when `probs` is given.

    target_classes: one entry per item, either a class index or a list of class
        indices (an item with several targets gets their labels joined by "_").
    class_list: class names by index; None labels a class by its index.
    probs: optional items x classes probabilities. When given, the result is one
        caption per item, "label (p)" for each of its target classes with p to
        three decimals, joined by ", ".

    >>> get_labels([[0], [1, 2]], ["cat", "dog", "fox"])
    ['cat', 'dog_fox']
    >>> get_labels([[1]], ["cat", "dog"], np.array([[0.25, 0.75]]))
    ['dog (0.750)']
    """
    if probs is None:
        return [
            LABEL_SEPARATOR.join(_class_label(c, class_list) for c in _as_index_list(target))
            for target in target_classes
        ]
    probs = np.asarray(probs)
    captions = []
    for item, target in enumerate(target_classes):
        parts = [
            f"{_class_label(c, class_list)} ({float(probs[item, int(c)]):.3f})"
            for c in _as_index_list(target)
        ]
        captions.append(CAPTION_SEPARATOR.join(parts))
    return captions


def normalise(array):
    """Min-max scaling of the whole array to [0, 1].

    Floating-point input keeps its type; other input becomes float64. The
    range is that of the finite values, and a non-finite value (NaN, an
    infinity) becomes 0, so one bad pixel leaves the rest of an image visible.
    An array without a range gives zeros, never a division by zero, and a
    range past the type's largest number is scaled as well as any other.
    """
    array = np.asarray(array)
    if not np.issubdtype(array.dtype, np.floating):
        array = array.astype(np.float64)
    finite = np.isfinite(array)
    if not finite.any():
        return np.zeros_like(array)
    low, high = array.min(where=finite, initial=np.inf), array.max(where=finite, initial=-np.inf)
    with np.errstate(over="ignore"):  # an overflow is met just below
        span = high - low
    if np.isinf(span):
        # A range wider than the type's largest number: its halves fit.
        array, low, high = array / 2, low / 2, high / 2
        span = high - low
    if not span > 0:
        return np.zeros_like(array)
    return np.where(finite, (array - low) / span, array.dtype.type(0))


def calc_entanglement(orig_logits, logits):
    """How much each output class rose with each target's prototype.

    For item j (the prototype of target j) and output class c:

        rise[j, c]         = logits[j, c] - orig_logits[j, c]
        entanglement[j, c] = rise[j, c] / max_k |rise[j, k]|

    that is, each class's logit change from the untouched input to the
    prototype, relative to the largest absolute change of that item, so every
    value lies in [-1, 1]. The class that rose most scores +1 unless another
    fell further (the target itself, when optimisation succeeded); a class
    that rose half as much scores 0.5, one that fell scores below 0. An item
    whose logits did not change at all scores 0 everywhere. A change that is
    not finite (a NaN or infinite logit) stays in its own cell as NaN or an
    infinity, and the item's other classes are scaled by its finite changes.
    Both arguments are items x classes arrays of the same shape; the result
    is an items x classes float64 array.
    """
    rise = np.asarray(logits, dtype=np.float64) - np.asarray(orig_logits, dtype=np.float64)
    if rise.ndim != 2:
        raise ValueError(f"expected items x classes logits, got shape {rise.shape}")
    finite = np.isfinite(rise)
    scale = np.abs(rise).max(axis=1, keepdims=True, where=finite, initial=0.0)
    safe_scale = np.where(scale > 0, scale, 1.0)
    relative = np.where(scale > 0, rise / safe_scale, 0.0)
    return np.where(finite, relative, rise)
