"""What batch_size costs a saliency map, on both frameworks.

A small conv net at 224 x 224 whose explained logit reads one planted patch
(a few hundred windows, where each batch size's untouched images weigh most):
one map at batch_size 1, 16 and 64, with the images the model scores, its
calls and the wall time, each over batch_size 1's in the same run.

Target: images at most 1.1 x those of batch_size 1 at every batch_size.

    scripts/dev python bench/saliency_batch_size.py [--side 224] [--repeat 3]
"""
import argparse
import os
import time
import types

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402

BATCH_SIZES = (1, 16, 64)
PATCH = (100, 60, 24)  # row, column, side


class QuietLogger:
    def __init__(self, *args, **kwargs):
        pass

    def update(self, *args, **kwargs):
        pass

    def verbose_log(self, *args, **kwargs):
        pass


def config(device):
    return types.SimpleNamespace(device=device, max_steps=100,
                                 vision_config=types.SimpleNamespace(target_classes=[0], channel_ix=1))


def torch_run():
    import torch
    from korvex.vision import saliency

    saliency.Logger, saliency.tqdm = QuietLogger, lambda iterable, **kwargs: iterable
    torch.manual_seed(0)
    row, column, side = PATCH

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv, self.head, self.sizes = torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.Linear(8, 2), []

        def forward(self, x):
            self.sizes.append(len(x))
            features = torch.relu(self.conv(x))[:, :, row:row + side, column:column + side]
            return self.head(features.mean(dim=(2, 3)))

    net = Net()  # one set of weights for every run

    def explain(image, batch_size):
        net.sizes = []
        saliency.hierarchical_perturbation(config("cpu"), net, torch.tensor([[1, 0]]), torch.tensor(image),
                                           substrate="fade", batch_size=batch_size)
        return net.sizes

    return explain


def tensorflow_run():
    import keras
    import tensorflow as tf
    from korvex.vision import attribution_tf

    attribution_tf.Logger, attribution_tf.tqdm = QuietLogger, lambda iterable, **kwargs: iterable
    keras.utils.set_random_seed(0)  # Keras 3 layers draw their weights from Keras' own seed, not TensorFlow's
    row, column, side = PATCH

    class Net:
        def __init__(self):
            self.conv, self.head = tf.keras.layers.Conv2D(8, 3, padding="same"), tf.keras.layers.Dense(2)
            self.trainable, self.sizes = True, []
            self.head(self.conv(tf.zeros((1, side, side, 3)))[:, 0, 0])  # weights made now, from Keras' seed alone

        def __call__(self, x):
            self.sizes.append(int(x.shape[0]))
            features = tf.nn.relu(self.conv(tf.transpose(x, (0, 2, 3, 1))))[:, row:row + side, column:column + side]
            return self.head(tf.reduce_mean(features, axis=(1, 2)))

    net = Net()

    def explain(image, batch_size):
        net.sizes = []
        attribution_tf.hierarchical_perturbation(config("CPU"), net, np.array([[1, 0]]), image, substrate="fade",
                                                 batch_size=batch_size)
        return net.sizes

    return explain


def measure(explain, image, repeat):
    explain(image, 1)  # warm-up: first calls, kernels, allocator
    rows = {}
    for batch_size in BATCH_SIZES:
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            sizes = explain(image, batch_size)
            times.append(time.perf_counter() - start)
        rows[batch_size] = (sum(sizes), len(sizes), min(times))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=224)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    image = np.random.default_rng(0).random((1, 3, args.side, args.side)).astype(np.float32)
    print(f"{'framework':<11}{'batch_size':>11}{'images':>8}{'calls':>7}{'seconds':>9}"
          f"{'images/bs1':>12}{'calls/bs1':>11}{'time/bs1':>10}")
    worst = 0.0
    for name, make in (("pytorch", torch_run), ("tensorflow", tensorflow_run)):
        rows = measure(make(), image, args.repeat)
        images_1, calls_1, seconds_1 = rows[1]
        for batch_size, (images, calls, seconds) in rows.items():
            worst = max(worst, images / images_1)
            print(f"{name:<11}{batch_size:>11}{images:>8}{calls:>7}{seconds:>9.3f}"
                  f"{images / images_1:>12.3f}{calls / calls_1:>11.3f}{seconds / seconds_1:>10.3f}")
    print(f"worst images over batch_size 1: {worst:.3f} (target at most 1.1)")


if __name__ == "__main__":
    main()
