"""Cost of the generators' up-front checks of a batch's channels.

Both generators check `channel_slice` and `alpha_slice` against the batch
before the run's Logger opens. The check needs only the batch's shape and the
index objects, so its cost must not grow with the batch. Each case times one
generator call up to the Logger (a stand-in Logger that stops the call), on
batches of one item and of many, at 512 x 512 and 1024 x 1024, with the
slices of the README and with the index forms each framework takes besides.
The model, the mean of each item, keeps the trial of the first item on the
model (which every call makes last) cheap: what remains is the check.

Prints the median and the fastest time per call, each with its ratio to the
same case with one item of 512 x 512 (target: a few ms at any batch, ratios
near 1; the fastest runs keep a busy machine's noise out of the ratio).

    scripts/dev python bench/generator_channel_check.py [--repeats 7]
"""
import argparse
import os
import statistics
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import tensorflow as tf  # noqa: E402

from korvex.common_utils.config import Config, UserConfig, VisionConfig  # noqa: E402
from korvex.vision import generation, synthesis_tf  # noqa: E402

BATCHES = [(1, 512), (32, 512), (16, 1024)]


class LoggerReached(Exception):
    """Raised where the run's Logger would open: the checks are done."""


def stop_at_logger(*args):
    raise LoggerReached


def config(mode, channel_ix):
    vision = VisionConfig(max_steps=1, log_freq=1, find_lr_steps=0, use_blur=False, mode=mode,
                          channel_ix=channel_ix, class_list=["a", "b"], target_classes=[0], target_class_ix=[0])
    return Config(user_config=UserConfig(device="cpu", verbose=0), vision_config=vision)


def torch_batch(items, side, channels):
    return torch.full((items, channels, side, side), 0.5)


def tf_batch(items, side, channels):
    return tf.fill((items, side, side, channels), 0.5)


# name, module, mode, channel_ix, batch maker, channels, vision settings, channel_slice, alpha_slice
CASES = [
    ("pytorch rgb np.s_[:, :3]", generation, "pt", 1, torch_batch, 3, {}, np.s_[:, :3], None),
    ("pytorch rgba list + mask, use_alpha", generation, "pt", 1, torch_batch, 4, dict(use_alpha=True),
     np.s_[:, [0, 1, 2]], np.s_[:, np.array([False, False, False, True])]),
    ("tensorflow rgb np.s_[..., :3]", synthesis_tf, "tf", 3, tf_batch, 3, {}, np.s_[..., :3], None),
    ("tensorflow rgba ::-1 + 3:, use_alpha", synthesis_tf, "tf", 3, tf_batch, 4, dict(use_alpha=True),
     np.s_[..., 2::-1], np.s_[..., 3:]),
]


def mean_logits(batch):
    """Two logits per item, from its mean: whatever its channels or size."""
    if isinstance(batch, torch.Tensor):
        mean = batch.mean(dim=(1, 2, 3))
        return torch.stack([mean, -mean], dim=1)
    mean = tf.reduce_mean(batch, axis=(1, 2, 3))
    return tf.stack([mean, -mean], axis=1)


def time_check(module, run_config, mask, batch, channel_slice, alpha_slice):
    started = time.perf_counter()
    try:
        module.generator(run_config, mean_logits, mask, batch, channel_slice=channel_slice, alpha_slice=alpha_slice)
    except LoggerReached:
        return time.perf_counter() - started
    raise AssertionError("the check refused a valid call, or the Logger was never reached")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    generation.Logger = synthesis_tf.Logger = stop_at_logger

    print(f"{'case':42} {'batch':>14} {'ms':>8} {'ratio':>7} {'min ms':>8} {'ratio':>7}")
    for name, module, mode, channel_ix, make_batch, channels, settings, channel_slice, alpha_slice in CASES:
        base = None
        for items, side in BATCHES:
            run_config = config(mode, channel_ix)
            for key, value in settings.items():
                setattr(run_config.vision_config, key, value)
            batch = make_batch(items, side, channels)
            mask = np.eye(2, dtype="float32")[[0] * items]
            time_check(module, run_config, mask, batch, channel_slice, alpha_slice)  # warm-up
            times = [time_check(module, run_config, mask, batch, channel_slice, alpha_slice)
                     for _ in range(args.repeats)]
            seconds, fastest = statistics.median(times), min(times)
            base = base or (seconds, fastest)
            print(f"{name:42} {f'{items} x {side}²':>14} {seconds * 1e3:8.2f} {seconds / base[0]:7.2f} "
                  f"{fastest * 1e3:8.2f} {fastest / base[1]:7.2f}")


if __name__ == "__main__":
    main()
