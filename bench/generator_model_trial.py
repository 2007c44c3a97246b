"""Cost of trying the model on the start's first item before a run opens.

Both generators score the start's first item the ways the run will hand it
to the model (cut through channel_slice and preprocessed; in alpha runs also
whole through the transforms) before the run's Logger opens. Each case times
one generator call up to the Logger (a stand-in Logger that stops the call)
with a tiny CNN, against a baseline timed in the same run: the trial's own
work done by hand on one item. Without alpha that is one forward pass; with
alpha it is one forward pass, then the user's transforms once on one item
(here the compositing, which draws a background of the image's size) and a
second forward pass. The batch holds 8 items, so a trial that scored or
transformed the batch would show as a ratio near 8.

Target: a call about 1x its baseline (0.9 to 1.3 measured on a CPU), the
rest being the argument checks. Against one forward pass alone, an alpha call
costs several times more (3 to 13 times measured on a CPU, from 256 to 1024
pixels a side, varying with load), since the compositing costs more than the
tiny CNN: that is the price of trying the transforms, not a fault.

Prints, per case, the median call and baseline, their ratio, the median
forward pass and the call's ratio to it.

    scripts/dev python bench/generator_model_trial.py [--repeats 5]
"""
import argparse
import os
import statistics
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import tensorflow as tf  # noqa: E402
import keras  # noqa: E402

from korvex.common_utils.config import Config, UserConfig, VisionConfig  # noqa: E402
from korvex.vision import generation, synthesis_tf  # noqa: E402

SIDES = [256, 512, 1024]
ITEMS = 8


class LoggerReached(Exception):
    """Raised where the run's Logger would open: the checks are done."""


def stop_at_logger(*args):
    raise LoggerReached


class TinyTorchCNN(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.head = torch.nn.Linear(8, 10)

    def forward(self, x):
        return self.head(torch.relu(self.conv(x)).mean(dim=(2, 3)))


def tiny_keras_cnn():
    return keras.Sequential([keras.Input((None, None, 3)), keras.layers.Conv2D(8, 3, padding="same",
                                                                              activation="relu"),
                             keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(10)])


def config(mode, channel_ix, **vision):
    settings = dict(max_steps=2, log_freq=1, find_lr_steps=0, use_blur=False, mode=mode, channel_ix=channel_ix,
                    class_list=[str(k) for k in range(10)], target_classes=[0], target_class_ix=[0])
    settings.update(vision)
    return Config(user_config=UserConfig(device="cpu", verbose=0), vision_config=VisionConfig(**settings))


def median_seconds(action, repeats):
    action()  # warm-up
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        action()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def call_to_logger(module, run_config, model, batch, **slices):
    mask = np.eye(10, dtype="float32")[[0] * ITEMS]
    try:
        module.generator(run_config, model, mask, batch, **slices)
    except LoggerReached:
        return
    raise AssertionError("the checks refused a valid call, or the Logger was never reached")


def pytorch_cases(side):
    model = TinyTorchCNN().eval()
    rgb, rgba = torch.rand(ITEMS, 3, side, side), torch.rand(ITEMS, 4, side, side)
    colour, alpha = np.s_[:, :3], np.s_[:, 3:]
    composite = generation.add_alpha(colour, alpha)

    def forward():
        with torch.no_grad():
            model(rgb[:1].clone())

    def forward_transform_forward():
        forward()
        with torch.no_grad():
            model(composite(rgba[:1].clone()))

    return forward, [
        ("pytorch rgb", lambda: call_to_logger(generation, config("pt", 1), model, rgb, channel_slice=colour),
         forward),
        ("pytorch rgba use_alpha", lambda: call_to_logger(
            generation, config("pt", 1, use_alpha=True), model, rgba, channel_slice=colour, alpha_slice=alpha,
            transforms=[composite]), forward_transform_forward),
    ]


def tensorflow_cases(side):
    model = tiny_keras_cnn()
    rgb = np.random.default_rng(0).random((ITEMS, side, side, 3), dtype="float32")
    rgba = np.random.default_rng(0).random((ITEMS, side, side, 4), dtype="float32")
    colour, alpha = np.s_[..., :3], np.s_[..., 3:]
    composite = synthesis_tf.add_alpha(colour, alpha)

    def forward():
        model(tf.convert_to_tensor(rgb[:1]))

    def forward_transform_forward():
        forward()
        model(composite(tf.convert_to_tensor(rgba[:1])))

    return forward, [
        ("tensorflow rgb", lambda: call_to_logger(synthesis_tf, config("tf", 3), model, rgb, channel_slice=colour),
         forward),
        ("tensorflow rgba use_alpha", lambda: call_to_logger(
            synthesis_tf, config("tf", 3, use_alpha=True), model, rgba, channel_slice=colour, alpha_slice=alpha,
            transforms=[composite]), forward_transform_forward),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    generation.Logger = synthesis_tf.Logger = stop_at_logger

    print(f"{'case':28} {'side':>6} {'call ms':>9} {'baseline ms':>12} {'ratio':>7} {'forward ms':>11} "
          f"{'x forward':>10}")
    for side in SIDES:
        for make_cases in (pytorch_cases, tensorflow_cases):
            forward, cases = make_cases(side)
            one_forward = median_seconds(forward, args.repeats)
            for name, call, baseline in cases:
                seconds = median_seconds(call, args.repeats)
                by_hand = median_seconds(baseline, args.repeats)
                print(f"{name:28} {side:>6} {seconds * 1e3:9.1f} {by_hand * 1e3:12.1f} {seconds / by_hand:7.2f} "
                      f"{one_forward * 1e3:11.1f} {seconds / one_forward:10.2f}")


if __name__ == "__main__":
    main()
