"""Learning-rate range test: the sweep, the window rule, divergence and the end
of the search, on PyTorch and TensorFlow loss tensors."""
import logging
import math
import sys

import numpy as np
import pytest
import torch

from korvex.common_utils.rate_probe import RateProbe

NAN = math.nan


def loss_tensor(mode, loss):
    # One row per objective; the probe reads row 0 and takes its mean.
    if mode == "tf":
        import tensorflow as tf

        return tf.constant([[loss, loss], [1e6, 1e6]], dtype=tf.float32)
    return torch.tensor([[loss, loss], [1e6, 1e6]])


def run_search(probe, losses, mode, extra_calls=2):
    """Drive the probe like a generator: consecutive i, each returned rate fed
    back. Returns the rates and the i at which the search ended."""
    lr, rates, stop = float(probe.min_lr), [], None
    for i, loss in enumerate(losses + [0.0] * extra_calls):
        searching_before = probe.find_lr
        given = lr
        lr = probe.update(i, lr, loss_tensor(mode, loss))
        rates.append(lr)
        if searching_before and not probe.find_lr:
            stop = i
        elif not searching_before or i % probe.lr_window:
            # Off a window boundary, or once done, the rate object comes back.
            assert lr is given
    return rates, stop


# (min_lr, max_lr, num_windows, num_steps, stop_lr_early, class_name)
WORKED = (0.01, 1.0, 2, 20, True, "cat")
WINDOW_OF_ONE = (1.0, 16.0, 4, 4, True, "cat")  # lr_window 1, mult 2.0
WINDOW_OF_TWO = (1.0, 4.0, 2, 5, True, "dog")  # lr_window 2 (5 // 2), mult 2.0

CASES = {
    # The first loss wins at i = 0; the window of calls 1..10 has a lower
    # worst loss; the window of calls 11..20 does not beat it.
    "worked-example-middle-window-wins": (
        WORKED, [5.0] + [3.0, 1.0] * 5 + [4.0, 0.5] * 5,
        [0.1] * 10 + [1.0] * 10 + [0.1] * 3, 0.1, "Setting lr for cat to 0.1", 20),
    "worked-example-last-window-wins": (
        WORKED, [5.0] + [3.0] * 10 + [2.0] * 10,
        [0.1] * 10 + [1.0] * 10 + [1.0] * 3, 1.0, "Setting lr for cat to 1.0", 20),
    # Worst loss of a window decides, not its best: 2.5 beats 3.0, then the
    # window [0.5, 2.6] loses to 2.5. The sweep ends at 2 * 2 < num_steps.
    "window-worst-loss-and-floor-division": (
        WINDOW_OF_TWO, [3.0, 1.0, 2.5, 0.5, 2.6],
        [2.0, 2.0, 4.0, 4.0, 2.0, 2.0, 2.0], 2.0, "Setting lr for dog to 2.0", 4),
    "window-of-one-multiplies-every-call": (
        WINDOW_OF_ONE, [4.0, 3.0, 2.0, 1.0, 0.5],
        [2.0, 4.0, 8.0, 16.0, 16.0, 16.0, 16.0], 16.0, "Setting lr for cat to 16.0", 4),
    "equal-worst-loss-does-not-replace-best": (
        WINDOW_OF_ONE, [2.0, 1.0, 1.0, 1.0, 1.0],
        [2.0, 4.0, 8.0, 16.0, 2.0, 2.0, 2.0], 2.0, "Setting lr for cat to 2.0", 4),
    "diverging-3.5-over-best-1-stops": (
        WINDOW_OF_ONE, [1.0, 2.0, 3.5],
        [2.0, 4.0, 1.0, 1.0, 1.0], 1.0, "Setting lr for cat to 1.0", 2),
    "exactly-twice-the-best-is-not-diverging": (
        WINDOW_OF_ONE, [1.0, 2.0, 3.0, 3.0, 3.0],
        [2.0, 4.0, 8.0, 16.0, 1.0, 1.0, 1.0], 1.0, "Setting lr for cat to 1.0", 4),
    "divergence-at-first-window-is-too-early": (
        WINDOW_OF_ONE, [1.0, 5.0, 0.5, 0.6, 0.7],
        [2.0, 4.0, 8.0, 16.0, 4.0, 4.0, 4.0], 4.0, "Setting lr for cat to 4.0", 4),
    "negative-losses-diverge-from-minus-one": (
        WINDOW_OF_ONE, [-1.0, -0.9, -0.5, 1.5],
        [2.0, 4.0, 8.0, 1.0, 1.0, 1.0], 1.0, "Setting lr for cat to 1.0", 3),
    "stop-lr-early-off-runs-to-the-end": (
        (1.0, 16.0, 4, 4, False, "cat"), [1.0, 2.0, 3.5, 3.5, 3.5],
        [2.0, 4.0, 8.0, 16.0, 1.0, 1.0, 1.0], 1.0, "Setting lr for cat to 1.0", 4),
    # NaN first loss is kept as best; nothing compares below it and nothing
    # diverges from it, so the starting rate is returned at the end.
    "nan-first-loss-keeps-starting-rate": (
        WINDOW_OF_ONE, [NAN, 0.5, 0.1, 100.0, 0.1],
        [2.0, 4.0, 8.0, 16.0, 1.0, 1.0, 1.0], 1.0, "Setting lr for cat to 1.0", 4),
    "nan-window-never-wins": (
        (1.0, 16.0, 4, 4, True, 7), [1.0, NAN, 0.5, 0.6, 0.7],
        [2.0, 4.0, 8.0, 16.0, 4.0, 4.0, 4.0], 4.0, "Setting lr for 7 to 4.0", 4),
}


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("settings, losses, rates, best_lr, line, stop", CASES.values(), ids=CASES.keys())
def test_search(mode, settings, losses, rates, best_lr, line, stop, caplog):
    caplog.set_level(logging.INFO)
    min_lr, max_lr, num_windows, num_steps, stop_lr_early, class_name = settings
    probe = RateProbe(min_lr, max_lr, num_windows, num_steps, stop_lr_early, mode, class_name)

    got_rates, got_stop = run_search(probe, losses, mode)

    assert got_rates == pytest.approx(rates)
    assert probe.best_lr == pytest.approx(best_lr)
    assert got_stop == stop
    assert [r.getMessage() for r in caplog.records] == [line]
    # One loss per searching call, nothing once done.
    assert len(probe.lr_losses) == stop + 1
    assert probe.lr_losses == pytest.approx(losses[: stop + 1], nan_ok=True)
    expected_type = np.float32 if mode == "tf" else float
    assert all(type(loss) is expected_type for loss in probe.lr_losses)


def test_attributes_in_order():
    probe = RateProbe(max_lr=1.0, min_lr=0.01, num_windows=2, num_steps=21, stop_lr_early=0,
                      mode="pt", class_name="cat")
    assert list(vars(probe).items()) == [
        ("min_lr", 0.01), ("max_lr", 1.0), ("num_windows", 2), ("lr_window", 10),
        ("best_loss", 999999999.0), ("best_lr", 0.01), ("lr_losses", []), ("mult", 10.0),
        ("lr", 0.01), ("stop_lr_early", 0), ("mode", "pt"), ("class_name", "cat"), ("find_lr", True),
    ]
    assert type(probe.lr_window) is int and type(probe.best_loss) is float
    # Integer settings still give a real factor.
    assert RateProbe(1, 8, 3, 3, True, "pt", "x").mult == pytest.approx(2.0)


@pytest.mark.parametrize(
    "args",
    [(0.01, 1.0, 0, 10, True, "pt", "c"), (0, 1.0, 2, 10, True, "pt", "c")],
    ids=["zero-windows", "zero-min-lr"],
)
def test_construction_division_by_zero(args):
    with pytest.raises(ZeroDivisionError):
        RateProbe(*args)


def test_fewer_steps_than_windows_fails_after_recording():
    probe = RateProbe(0.01, 1.0, 4, 3, True, "pt", "c")
    with pytest.raises(ZeroDivisionError):
        probe.update(0, 0.01, torch.ones(1, 1))
    assert probe.lr_losses == [1.0]


def test_tf_mode_imports_tensorflow_on_every_call(monkeypatch):
    probe = RateProbe(0.01, 1.0, 2, 4, True, "tf", "c")
    probe.find_lr = False
    monkeypatch.setitem(sys.modules, "tensorflow", None)
    with pytest.raises(ImportError):
        probe.update(0, 0.5, None)
    # Any other mode never imports it.
    other = RateProbe(0.01, 1.0, 2, 4, True, "pt", "c")
    assert other.update(0, 0.01, torch.ones(1, 1)) == pytest.approx(0.1)


def test_importing_the_module_does_not_load_tensorflow(run_python):
    result = run_python(
        """
        import sys, torch
        from korvex.common_utils.rate_probe import RateProbe
        probe = RateProbe(0.01, 1.0, 2, 4, True, "pt", "c")
        probe.update(0, 0.01, torch.ones(1, 1))
        print("tensorflow" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"
