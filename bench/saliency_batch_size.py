"""What batch_size costs a saliency map, on both frameworks and at image
sides from 16 to 224, against other builds of korvex in the same run.

Per framework and side, one map of a random image (seeded, default "noise"
substrate) with an untrained ResNet-18 (PyTorch, torchvision's, 10 classes)
and a small untrained Keras CNN (TensorFlow, three convolutions), at
batch_size 1 and at the default (16): the fastest wall time of --repeat runs,
the model's calls and the images it scored, each over batch_size 1's of the
same build.

Each build runs in a worker process of its own (a source tree with its
modules built in place, as `scripts/dev build` leaves it; this tree's by
default, and each --baseline NAME=SRC), the workers taking the maps in turn,
so that all builds meet the same load. The last column gives, per framework
and side, the default batch_size's time over the best of the other builds'.

Target: the default at most as slow as the best other build at every side
(a ratio of 1 or below, within the noise of a shared machine).

    scripts/dev python bench/saliency_batch_size.py [--repeat 3] [--threads 2]
        [--sides 16 32 64 128 224] [--baseline main=/path/to/main/src ...]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

SIDES = (16, 32, 64, 128, 224)
BATCH_SIZES = (1, 16)
FRAMEWORKS = ("pytorch", "tensorflow")
NUM_CLASSES = 10
THIS_TREE = str(Path(__file__).resolve().parents[1] / "src")


# ------------------------------------------------------------------ worker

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


def target_mask():
    import numpy as np

    return np.eye(NUM_CLASSES, dtype="int64")[:1]


def torch_maps(threads):
    import numpy as np
    import torch
    import torchvision
    from korvex.vision import saliency

    torch.set_num_threads(threads)
    saliency.Logger, saliency.tqdm = QuietLogger, lambda iterable, **kwargs: iterable
    torch.manual_seed(0)
    sizes = []

    class Counted(torch.nn.Module):  # a module: older builds take no plain callable
        def __init__(self):
            super().__init__()
            self.net = torchvision.models.resnet18(num_classes=NUM_CLASSES)

        def forward(self, x):
            sizes.append(len(x))
            return self.net(x)

    model = Counted().eval()

    def explain(image, batch_size):
        sizes.clear()
        torch.manual_seed(0)  # the same noise substrate in every run
        saliency.hierarchical_perturbation(config("cpu"), model, torch.tensor(target_mask()), torch.tensor(image),
                                           batch_size=batch_size)
        return list(sizes)

    return explain


def tensorflow_maps(threads):
    import keras
    import tensorflow as tf
    from korvex.vision import attribution_tf

    tf.config.threading.set_intra_op_parallelism_threads(threads)
    tf.config.threading.set_inter_op_parallelism_threads(threads)
    attribution_tf.Logger, attribution_tf.tqdm = QuietLogger, lambda iterable, **kwargs: iterable
    keras.utils.set_random_seed(0)  # Keras 3 layers draw their weights from Keras' own seed
    layers = keras.layers
    net = keras.Sequential([keras.Input((None, None, 3)), layers.Conv2D(32, 3, padding="same", activation="relu"),
                            layers.MaxPooling2D(), layers.Conv2D(64, 3, padding="same", activation="relu"),
                            layers.MaxPooling2D(), layers.Conv2D(64, 3, padding="same", activation="relu"),
                            layers.GlobalAveragePooling2D(), layers.Dense(NUM_CLASSES)])
    sizes = []

    def model(x):
        sizes.append(int(x.shape[0]))
        return net(tf.transpose(x, (0, 2, 3, 1)))  # the search hands channels-first images

    def explain(image, batch_size):
        sizes.clear()
        tf.random.set_seed(0)
        attribution_tf.hierarchical_perturbation(config("CPU"), model, target_mask(), image, batch_size=batch_size)
        return list(sizes)

    return explain


def worker(threads):
    """Answers each request line "framework side batch_size" with one JSON line."""
    import numpy as np

    makers, made = {"pytorch": torch_maps, "tensorflow": tensorflow_maps}, {}
    for line in sys.stdin:
        framework, side, batch_size = line.split()
        if framework not in made:
            made[framework] = makers[framework](threads)
        image = np.random.default_rng(0).random((1, 3, int(side), int(side))).astype(np.float32)
        start = time.perf_counter()
        sizes = made[framework](image, int(batch_size))
        seconds = time.perf_counter() - start
        print(json.dumps({"images": sum(sizes), "calls": len(sizes), "seconds": seconds}), flush=True)


# -------------------------------------------------------------------- main

class Build:
    """A worker process running one build's maps. Its errors (and the
    frameworks' start-up chatter) go to a file, shown if it stops."""

    def __init__(self, name, src, threads):
        environment = dict(os.environ, PYTHONPATH=src)
        self.name, self.errors = name, tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen([sys.executable, __file__, "--worker", "--threads", str(threads)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                        env=environment)

    def run(self, framework, side, batch_size):
        self.process.stdin.write(f"{framework} {side} {batch_size}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            self.errors.seek(0)
            raise RuntimeError(f"build {self.name} stopped on {framework} {side} {batch_size}:\n{self.errors.read()}")
        return json.loads(answer)

    def close(self):
        self.process.stdin.close()
        self.process.wait()
        self.errors.close()


def measure(builds, framework, side, repeat):
    """{build: {batch_size: (images, calls, seconds)}}, fastest of repeat runs."""
    for build in builds:
        build.run(framework, 16, 1)  # warm-up: imports, first calls, kernels, allocator
    best = {build.name: {} for build in builds}
    for _ in range(repeat):
        for batch_size in BATCH_SIZES:
            for build in builds:
                row = build.run(framework, side, batch_size)
                kept = best[build.name].get(batch_size)
                if kept is None or row["seconds"] < kept[2]:
                    best[build.name][batch_size] = (row["images"], row["calls"], row["seconds"])
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2, help="each framework's threads (a shared machine)")
    parser.add_argument("--sides", type=int, nargs="+", default=list(SIDES))
    parser.add_argument("--frameworks", nargs="+", default=list(FRAMEWORKS), choices=FRAMEWORKS)
    parser.add_argument("--baseline", action="append", default=[], metavar="NAME=SRC")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.threads)
    builds = [Build("this", THIS_TREE, args.threads)]
    builds += [Build(*entry.split("=", 1), args.threads) for entry in args.baseline]
    print(f"{'framework':<11}{'side':>5} {'build':<8}{'batch_size':>11}{'images':>8}{'calls':>7}{'seconds':>9}"
          f"{'images/bs1':>12}{'calls/bs1':>11}{'time/bs1':>10}{'time/best other':>17}", flush=True)
    try:
        for framework in args.frameworks:
            for side in args.sides:
                rows = measure(builds, framework, side, args.repeat)
                default = BATCH_SIZES[-1]
                for build in builds:
                    others = [rows[other.name][default][2] for other in builds if other is not build]
                    images_1, calls_1, seconds_1 = rows[build.name][1]
                    for batch_size, (images, calls, seconds) in rows[build.name].items():
                        versus = f"{seconds / min(others):>17.2f}" if batch_size == default and others else ""
                        print(f"{framework:<11}{side:>5} {build.name:<8}{batch_size:>11}{images:>8}{calls:>7}"
                              f"{seconds:>9.3f}{images / images_1:>12.3f}{calls / calls_1:>11.3f}"
                              f"{seconds / seconds_1:>10.3f}{versus}", flush=True)
    finally:
        for build in builds:
            build.close()


if __name__ == "__main__":
    main()
