"""Cost of trying the model before a run opens.

Both generators check the model on the run's own first pass, the untouched
items cut through channel_slice and preprocessed, which the run keeps, and
score the first item the way the steps hand it (PyTorch: in every run, with
gradients, through the transforms; TensorFlow: where the pass did not, as in
alpha runs, whole through the transforms), all before the run's Logger
opens. Each case times one generator call up to the Logger (a stand-in
Logger that stops the call) with a tiny CNN and a batch of 8 items, against
baselines timed in the same run: the run's own pass done by hand, which the
run made after the Logger before the trial existed, and that pass with the
trial's one-item work done by hand.

Target: a call about 1x its baseline (the rest being the argument checks),
and the trial's cost beyond the run's own pass about one forward pass of one
item (PyTorch, TensorFlow alpha runs; several in alpha runs, where the
compositing draws a background of the image's size and costs more than the
tiny CNN: the price of trying the transforms, not a fault), none on
TensorFlow without alpha.

Prints, per case, the median call and baseline, their ratio, the median own
pass, and the call's cost beyond it in forward passes of one item.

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

    def own_pass(batch):
        with torch.no_grad():
            model(batch[colour].clone())

    def step(batch, transform):
        model(transform(torch.nn.Parameter(batch[:1].clone())))

    return forward, [
        ("pytorch rgb", lambda: call_to_logger(generation, config("pt", 1), model, rgb, channel_slice=colour),
         lambda: own_pass(rgb), lambda: (own_pass(rgb), step(rgb, lambda x: x))),
        ("pytorch rgba use_alpha", lambda: call_to_logger(
            generation, config("pt", 1, use_alpha=True), model, rgba, channel_slice=colour, alpha_slice=alpha,
            transforms=[composite]), lambda: own_pass(rgba), lambda: (own_pass(rgba), step(rgba, composite))),
    ]


def tensorflow_cases(side):
    model = tiny_keras_cnn()
    rgb = np.random.default_rng(0).random((ITEMS, side, side, 3), dtype="float32")
    rgba = np.random.default_rng(0).random((ITEMS, side, side, 4), dtype="float32")
    colour, alpha = np.s_[..., :3], np.s_[..., 3:]
    composite = synthesis_tf.add_alpha(colour, alpha)

    def forward():
        model(tf.convert_to_tensor(rgb[:1]))

    def own_pass(batch):
        model(tf.convert_to_tensor(batch)[colour])

    def one_item(batch, transform):
        model(transform(tf.convert_to_tensor(batch[:1])))

    return forward, [
        ("tensorflow rgb", lambda: call_to_logger(synthesis_tf, config("tf", 3), model, rgb, channel_slice=colour),
         lambda: own_pass(rgb), lambda: (own_pass(rgb), one_item(rgb, lambda x: x))),
        ("tensorflow rgba use_alpha", lambda: call_to_logger(
            synthesis_tf, config("tf", 3, use_alpha=True), model, rgba, channel_slice=colour, alpha_slice=alpha,
            transforms=[composite]), lambda: own_pass(rgba), lambda: (own_pass(rgba), one_item(rgba, composite))),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    generation.Logger = synthesis_tf.Logger = stop_at_logger

    print(f"{'case':28} {'side':>6} {'call ms':>9} {'baseline ms':>12} {'ratio':>7} {'own pass ms':>12} "
          f"{'beyond it, in forwards':>23}")
    for side in SIDES:
        for make_cases in (pytorch_cases, tensorflow_cases):
            forward, cases = make_cases(side)
            one_forward = median_seconds(forward, args.repeats)
            for name, call, own_pass, baseline in cases:
                seconds = median_seconds(call, args.repeats)
                by_hand = median_seconds(baseline, args.repeats)
                own = median_seconds(own_pass, args.repeats)
                print(f"{name:28} {side:>6} {seconds * 1e3:9.1f} {by_hand * 1e3:12.1f} {seconds / by_hand:7.2f} "
                      f"{own * 1e3:12.1f} {(seconds - own) / one_forward:23.2f}")


if __name__ == "__main__":
    main()
