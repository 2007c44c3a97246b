"""What batch_size costs a saliency map, on the model kinds whose costs
differ most, against other builds of korvex in the same run.

Kinds (each one map of a random image, seeded, default "noise" substrate,
one explained class of 10):

    per-image   PyTorch stand-in whose cost is each image's: 2 ms an image
    per-call    PyTorch stand-in whose cost is each call's: 5 ms a call
    mixed       PyTorch stand-in costing both: 2 ms a call and 1 ms an image
    conv        a small untrained two-layer conv net (PyTorch), cheap per
                image, whose large batches outgrow a CPU's caches
    resnet18    an untrained ResNet-18 (PyTorch, torchvision's)
    keras-cnn   a small untrained Keras CNN (TensorFlow, three convolutions)

at the sides given per kind (--sides overrides them all) and at batch_size
1, 4 and the default (16): the fastest wall time of --repeat runs, the
model's calls and the images it scored. Per kind and side, the default's
row adds its time over the better of batch_size 1 and 4 of the same build
(target: at most about 1.1) and over the default of each other build
(target: 1 or below, within the noise of a shared machine).

With --memory, the peak resident memory one map adds (ResNet-18, default
batch_size, max_depth 3) at each side of --memory-sides, per build, each
map in a fresh worker (target: at most each other build's).

Each build runs in a worker process of its own (a source tree with its
modules built in place, as `scripts/dev build` leaves it; this tree's by
default, and each --baseline NAME=SRC), the workers taking the maps in turn,
so that all builds meet the same load.

    scripts/dev python bench/saliency_batch_size.py [--repeat 3] [--threads 2]
        [--kinds per-image conv ...] [--sides 32 64] [--baseline main=/path/to/main/src ...]
        [--memory] [--memory-sides 224 512]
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

DEFAULT_BATCH_SIZE = 16
BATCH_SIZES = (1, 4, DEFAULT_BATCH_SIZE)
NUM_CLASSES = 10
THIS_TREE = str(Path(__file__).resolve().parents[1] / "src")

# Each kind's sides, and (per call, per image) seconds of the stand-ins.
KIND_SIDES = {"per-image": (32,), "per-call": (32,), "mixed": (32,), "conv": (224,), "resnet18": (32, 64, 128, 224),
              "keras-cnn": (16, 32, 64, 128)}
STAND_IN_COSTS = {"per-image": (0.0, 0.002), "per-call": (0.005, 0.0), "mixed": (0.002, 0.001)}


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


def torch_net(kind):
    """The PyTorch model of a kind, as a module: older builds take no plain callable."""
    import numpy as np
    import torch
    import torchvision

    if kind == "resnet18":
        return torchvision.models.resnet18(num_classes=NUM_CLASSES)
    if kind == "conv":
        return torch.nn.Sequential(torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.ReLU(),
                                   torch.nn.Conv2d(16, 16, 3, padding=1), torch.nn.ReLU(),
                                   torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
                                   torch.nn.Linear(16, NUM_CLASSES))
    per_call, per_image = STAND_IN_COSTS[kind]
    weights = np.random.default_rng(0).standard_normal((3, NUM_CLASSES)).astype(np.float32)

    class StandIn(torch.nn.Module):
        """Waits what the kind costs; scores in NumPy, so that torch's own
        threads cost it nothing more."""

        def forward(self, x):
            time.sleep(per_call + per_image * len(x))
            return torch.as_tensor(x.numpy().mean(axis=(2, 3)) @ weights)

    return StandIn()


def torch_maps(kind, threads):
    import torch
    from korvex.vision import saliency

    torch.set_num_threads(threads)
    saliency.Logger, saliency.tqdm = QuietLogger, lambda iterable, **kwargs: iterable
    torch.manual_seed(0)
    sizes = []

    class Counted(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.net = torch_net(kind)

        def forward(self, x):
            sizes.append(len(x))
            return self.net(x)

    model = Counted().eval()

    def explain(image, batch_size, max_depth=-1):
        sizes.clear()
        torch.manual_seed(0)  # the same noise substrate in every run
        saliency.hierarchical_perturbation(config("cpu"), model, torch.tensor(target_mask()), torch.tensor(image),
                                           batch_size=batch_size, max_depth=max_depth)
        return list(sizes)

    return explain


def tensorflow_maps(kind, threads):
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

    def explain(image, batch_size, max_depth=-1):
        sizes.clear()
        tf.random.set_seed(0)
        attribution_tf.hierarchical_perturbation(config("CPU"), model, target_mask(), image, batch_size=batch_size,
                                                 max_depth=max_depth)
        return list(sizes)

    return explain


def memory_kb(field):
    """A field of this process's status, in kB: VmRSS now, VmHWM its peak
    (since the last write of 5 to clear_refs)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def worker(threads):
    """Answers each request line "kind side batch_size max_depth" with one
    JSON line: the images and calls of one map, its seconds, and the peak
    resident memory it added over the memory before it."""
    import numpy as np

    made = {}
    for line in sys.stdin:
        kind, side, batch_size, max_depth = line.split()
        if kind not in made:
            made[kind] = (tensorflow_maps if kind == "keras-cnn" else torch_maps)(kind, threads)
        image = np.random.default_rng(0).random((1, 3, int(side), int(side))).astype(np.float32)
        Path("/proc/self/clear_refs").write_text("5")  # the peak starts again from now
        before = memory_kb("VmRSS")
        start = time.perf_counter()
        sizes = made[kind](image, int(batch_size), int(max_depth))
        seconds = time.perf_counter() - start
        print(json.dumps({"images": sum(sizes), "calls": len(sizes), "largest": max(sizes), "seconds": seconds,
                          "peak_mb": (memory_kb("VmHWM") - before) / 1024}), flush=True)


# -------------------------------------------------------------------- main

class Build:
    """A worker process running one build's maps. Its errors (and the
    frameworks' start-up chatter) go to a file, shown if it stops."""

    def __init__(self, name, src, threads):
        environment = dict(os.environ, PYTHONPATH=src)
        self.name, self.src, self.threads, self.errors = name, src, threads, tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen([sys.executable, __file__, "--worker", "--threads", str(threads)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                        env=environment)

    def run(self, kind, side, batch_size, max_depth=-1):
        self.process.stdin.write(f"{kind} {side} {batch_size} {max_depth}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            self.errors.seek(0)
            raise RuntimeError(f"build {self.name} stopped on {kind} {side} {batch_size}:\n{self.errors.read()}")
        return json.loads(answer)

    def close(self):
        self.process.stdin.close()
        self.process.wait()
        self.errors.close()


def measure(builds, kind, side, repeat):
    """{build: {batch_size: (images, calls, seconds)}}, fastest of repeat runs."""
    for build in builds:
        build.run(kind, 16, 1)  # warm-up: imports, first calls, kernels, allocator
    best = {build.name: {} for build in builds}
    for _ in range(repeat):
        for batch_size in BATCH_SIZES:
            for build in builds:
                row = build.run(kind, side, batch_size)
                kept = best[build.name].get(batch_size)
                if kept is None or row["seconds"] < kept[2]:
                    best[build.name][batch_size] = (row["images"], row["calls"], row["seconds"])
    return best


def timings(builds, kinds, sides, repeat):
    others = [f"/{build.name}" for build in builds[1:]]
    print(f"{'kind':<10}{'side':>5} {'build':<8}{'batch_size':>11}{'images':>8}{'calls':>7}{'seconds':>9}"
          f"{'/best of 1, 4':>14}" + "".join(f"{name:>10}" for name in others), flush=True)
    for kind in kinds:
        for side in sides or KIND_SIDES[kind]:
            rows = measure(builds, kind, side, repeat)
            for build in builds:
                best_small = min(rows[build.name][1][2], rows[build.name][4][2])
                for batch_size, (images, calls, seconds) in rows[build.name].items():
                    line = f"{kind:<10}{side:>5} {build.name:<8}{batch_size:>11}{images:>8}{calls:>7}{seconds:>9.3f}"
                    if batch_size == DEFAULT_BATCH_SIZE:
                        line += f"{seconds / best_small:>14.2f}"
                        line += "".join(f"{seconds / rows[other.name][batch_size][2]:>10.2f}"
                                        for other in builds[1:] if other is not build)
                    print(line, flush=True)


def memory(builds, sides):
    """The peak memory one map adds, each in a fresh worker of its build."""
    print(f"\n{'peak memory of one map':<24}{'side':>5} {'build':<8}{'MB':>8}{'calls':>7}{'largest':>9}", flush=True)
    for side in sides:
        for build in builds:
            fresh = Build(build.name, build.src, build.threads)
            try:
                fresh.run("resnet18", 16, 1)  # imports and first calls, outside the peak
                row = fresh.run("resnet18", side, DEFAULT_BATCH_SIZE, 3)
            finally:
                fresh.close()
            print(f"{'resnet18, max_depth 3':<24}{side:>5} {build.name:<8}{row['peak_mb']:>8.0f}{row['calls']:>7}"
                  f"{row['largest']:>9}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2, help="each framework's threads (a shared machine)")
    parser.add_argument("--kinds", nargs="*", default=list(KIND_SIDES), choices=list(KIND_SIDES))
    parser.add_argument("--sides", type=int, nargs="+", help="the sides of every kind (default: each kind's own)")
    parser.add_argument("--baseline", action="append", default=[], metavar="NAME=SRC")
    parser.add_argument("--memory", action="store_true", help="measure the peak memory of one map too")
    parser.add_argument("--memory-sides", type=int, nargs="+", default=[224, 512])
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.threads)
    builds = [Build("this", THIS_TREE, args.threads)]
    builds += [Build(*entry.split("=", 1), args.threads) for entry in args.baseline]
    try:
        if args.kinds:
            timings(builds, args.kinds, args.sides, args.repeat)
        if args.memory:
            memory(builds, args.memory_sides)
    finally:
        for build in builds:
            build.close()


if __name__ == "__main__":
    main()
