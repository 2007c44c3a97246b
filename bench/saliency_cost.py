"""Cost, memory and quality of saliency maps on both frameworks.

For each framework, in a process of its own (so that peak memory is its own):
- a randomly initialised classifier (torchvision resnet18 on PyTorch, Keras
  MobileNetV2 on TensorFlow), one map with the default batches: model
  evaluations, wall time, extra peak RSS, and the evaluations as a fraction
  of an exhaustive occlusion at the finest cell, that is every window of the
  finest grid (computed, not run);
- the same first depths batched and one window at a time (batch_size=1),
  which perturb the same windows: the ratio of their wall times;
- a model with planted evidence (its logit is the mean of an 8 x 8 patch),
  one map per patch placement, the last rows and columns included: pointing
  (the map's peak lies in the patch) and mass-in-box (the share of the map's
  mass inside the patch).
Then the TensorFlow cost per window over PyTorch's.

Memory: one full map (every depth) at 384 x 384 per process, for each twin,
each model (resnet18(weights=None) on PyTorch and the same network built in
Keras; a trivial model that pools each channel and maps the three means to
1000 logits) and 1, 2 and 3 explained classes (the model's top classes on the
image): the peak RSS (ru_maxrss) over the baseline taken once the model is
built and has scored one batch of 16 images.

Targets: batched over one-at-a-time at most 0.5; TensorFlow over PyTorch per
window at most 2; extra peak RSS of a full map at 384 under 1024 MB.

    scripts/dev python bench/saliency_cost.py [--side 224] [--timing-depth 2] [--skip-timing] [--skip-memory]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
os.environ.setdefault("WANDB_MODE", "disabled")

import numpy as np  # noqa: E402

PATCH = 8


def placements(side, count=12, seed=0):
    """Patch corners: the four corners of the image, then random ones."""
    last = side - PATCH
    rng = np.random.default_rng(seed)
    fixed = [(0, 0), (0, last), (last, 0), (last, last)]
    return fixed + [tuple(int(v) for v in rng.integers(0, last + 1, 2)) for _ in range(count - len(fixed))]


def test_image(side, seed=0):
    """A smooth random image in [0, 1], (1, 3, side, side)."""
    rng = np.random.default_rng(seed)
    coarse = rng.random((1, 3, side // 8 + 1, side // 8 + 1))
    return np.kron(coarse, np.ones((1, 1, 8, 8)))[:, :, :side, :side].astype(np.float32)


# ------------------------------------------------------------ measurements

def clear_peak_rss():
    """Resets the process's peak RSS (Linux), so the next peak is one map's."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def rss_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Counting:
    """A TensorFlow model that counts the images it scores."""

    def __init__(self, net):
        self.net, self.images, self.trainable = net, 0, True

    def __call__(self, x):
        self.images += int(x.shape[0])
        return self.net(x)


def one_map(explain, model, image, target_mask, **kwargs):
    """(images scored, seconds, extra peak RSS in MB, the logged map)."""
    counted = model.counting()
    baseline = rss_kb("VmRSS")
    clear_peak_rss()
    start = time.perf_counter()
    maps = explain(counted, image, target_mask, **kwargs)
    seconds = time.perf_counter() - start
    return counted.images, seconds, (rss_kb("VmHWM") - baseline) / 1024, maps


def best_seconds(work, repeat=2):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def batch_over_single(score, images):
    """The model's own time for 64 images in batches of 16 over one at a time:
    the floor of what batching can save."""
    batched = best_seconds(lambda: [score(images[i:i + 16]) for i in range(0, 64, 16)])
    single = best_seconds(lambda: [score(images[i:i + 1]) for i in range(64)])
    return batched / single


def finest_windows(side):
    """Windows of the finest depth at the automatic depth: (n + 1)^2."""
    num_cells = int(max(np.ceil(np.log2(side)), 1) / 2)
    depth = int(np.log2(side / num_cells)) - 1
    return (num_cells * 2 ** depth + 1) ** 2


def planted_scores(explain, planted_model, side):
    pointing, mass = [], []
    image = test_image(side, seed=1)
    for patch in placements(side):
        saliency = explain(planted_model(patch).counting(), image, np.array([[1, 0]]), substrate="fade")[0]
        row, column = np.unravel_index(np.argmax(saliency), saliency.shape)
        inside = np.zeros_like(saliency, dtype=bool)
        inside[patch[0]:patch[0] + PATCH, patch[1]:patch[1] + PATCH] = True
        pointing.append(inside[row, column])
        mass.append(saliency[inside].sum() / max(saliency.sum(), 1e-12))
    return float(np.mean(pointing)), float(np.mean(mass))


def measure(framework, side, timing_depth):
    backend = TorchBench() if framework == "torch" else TensorFlowBench()
    image = test_image(side)
    model = backend.classifier(side)
    target = int(np.argmax(backend.logits(model, image)))
    target_mask = np.eye(backend.num_classes)[[target]]
    backend.explain(model.counting(), image, target_mask, max_depth=1)  # warm-up: first calls, kernels, allocator
    images, seconds, extra_mb, _ = one_map(backend.explain, model, image, target_mask)
    # Best of two alternating pairs: the machine may be shared.
    batched, single = [], []
    for _ in range(2):
        batched.append(one_map(backend.explain, model, image, target_mask, max_depth=timing_depth)[1])
        single.append(one_map(backend.explain, model, image, target_mask, max_depth=timing_depth, batch_size=1)[1])
    batched, single = min(batched), min(single)
    model_alone = backend.batch_over_single(model, image)
    pointing, mass = planted_scores(backend.explain, backend.planted, side)
    return dict(framework=framework, model=backend.model_name, images=images, seconds=seconds, extra_mb=extra_mb,
                per_window_ms=1000 * seconds / images, exhaustive_fraction=images / finest_windows(side),
                batched_over_single=batched / single, model_alone=model_alone, timing_depth=timing_depth, pointing=pointing, mass=mass)


def max_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def measure_memory(framework, model_name, classes, side):
    """One full map in this process: its peak RSS over the built, warmed model's."""
    backend = TorchBench() if framework == "torch" else TensorFlowBench()
    image = test_image(side)
    model = backend.resnet18(side) if model_name == "resnet18" else backend.trivial()
    logits = backend.logits(model, image)
    target_mask = np.eye(backend.num_classes)[np.argsort(-logits)[:classes]]
    backend.logits(model, np.repeat(image, 16, axis=0))  # warm: the model's own working set for one batch
    baseline = max_rss_mb()
    start = time.perf_counter()
    counted = model.counting()
    backend.explain(counted, image, target_mask)
    return dict(framework=framework, model=model_name, classes=classes, side=side, extra_mb=max_rss_mb() - baseline,
                baseline_mb=baseline, seconds=time.perf_counter() - start, images=counted.images)


# ------------------------------------------------------------ frameworks

class TorchBench:
    model_name = "resnet18(weights=None)"
    num_classes = 1000

    def __init__(self):
        import torch
        import torchvision
        from korvex.vision import saliency

        self.torch, self.torchvision, self.saliency = torch, torchvision, saliency
        torch.manual_seed(0)
        saliency.tqdm = lambda iterable, **kwargs: iterable

    def classifier(self, side):
        net = self.torchvision.models.resnet18(weights=None).eval()
        return TorchModel(net, self.torch)

    def resnet18(self, side):
        return self.classifier(side)

    def trivial(self):
        nn = self.torch.nn
        net = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(3, self.num_classes)).eval()
        return TorchModel(net, self.torch)

    def logits(self, model, image):
        with self.torch.no_grad():
            return model.net(self.torch.tensor(image)).numpy()[0]

    def planted(self, patch):
        return TorchModel(TorchPatch(patch, self.torch), self.torch)

    def batch_over_single(self, model, image):
        images = self.torch.tensor(np.repeat(image, 64, axis=0))
        with self.torch.no_grad():
            return batch_over_single(model.net, images)

    def explain(self, model, image, target_mask, **kwargs):
        calls = []
        self.saliency.Logger = recording_logger(calls)
        kwargs.setdefault("substrate", "blur")
        self.saliency.hierarchical_perturbation(bench_config("cpu"), model, target_mask, image, **kwargs)
        return calls[-1][6][:, -1]


class TorchModel:
    def __init__(self, net, torch):
        self.net, self.torch = net, torch

    def counting(self):
        """A module that scores with the net and counts the images."""
        net = self.net

        class Counted(self.torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.net, self.images = net, 0

            def forward(self, x):
                self.images += x.shape[0]
                return self.net(x)

        return Counted()


def TorchPatch(patch, torch):
    row, column = patch

    class Patch(torch.nn.Module):
        def forward(self, x):
            inside = x[:, :, row:row + PATCH, column:column + PATCH].mean(dim=(1, 2, 3))
            return torch.stack([inside, x.mean(dim=(1, 2, 3))], dim=1)

    return Patch()


class TensorFlowBench:
    model_name = "keras MobileNetV2(weights=None)"
    num_classes = 1000

    def __init__(self):
        import keras
        import tensorflow as tf
        from korvex.vision import attribution_tf

        self.tf, self.keras, self.attribution = tf, keras, attribution_tf
        keras.utils.set_random_seed(0)
        attribution_tf.tqdm = lambda iterable, **kwargs: iterable

    def classifier(self, side):
        net = self.keras.applications.MobileNetV2(weights=None, input_shape=(side, side, 3),
                                                  classifier_activation=None)
        return TensorFlowModel(lambda x: net(self.tf.transpose(x, (0, 2, 3, 1)), training=False))

    def logits(self, model, image):
        return np.asarray(model.net(self.tf.constant(image)))[0]

    def trivial(self):
        layers = self.keras.layers
        net = self.keras.Sequential([layers.GlobalAveragePooling2D(), layers.Dense(self.num_classes)])
        return TensorFlowModel(lambda x: net(self.tf.transpose(x, (0, 2, 3, 1))))

    def resnet18(self, side):
        return TensorFlowModel(keras_resnet18(self.keras, self.tf, side, self.num_classes))

    def batch_over_single(self, model, image):
        return batch_over_single(model.net, self.tf.constant(np.repeat(image, 64, axis=0)))

    def planted(self, patch):
        tf = self.tf
        row, column = patch

        def net(x):
            inside = tf.reduce_mean(x[:, :, row:row + PATCH, column:column + PATCH], axis=(1, 2, 3))
            return tf.stack([inside, tf.reduce_mean(x, axis=(1, 2, 3))], axis=1)

        return TensorFlowModel(net)

    def explain(self, model, image, target_mask, **kwargs):
        calls = []
        self.attribution.Logger = recording_logger(calls)
        kwargs.setdefault("substrate", "blur")
        self.attribution.hierarchical_perturbation(bench_config("CPU"), model, target_mask, image, **kwargs)
        return calls[-1][6][:, -1]


def keras_resnet18(keras, tf, side, num_classes):
    """resnet18's layers in Keras, randomly initialised: a 7 x 7 stem, four
    stages of two basic blocks (64, 128, 256, 512 filters), average pooling
    and a dense layer; takes channels-first batches like the PyTorch one."""
    layers = keras.layers

    def conv_bn(x, filters, kernel, stride):
        x = layers.Conv2D(filters, kernel, strides=stride, padding="same", use_bias=False)(x)
        return layers.BatchNormalization(epsilon=1e-5)(x)

    def block(x, filters, stride):
        shortcut = x
        y = layers.ReLU()(conv_bn(x, filters, 3, stride))
        y = conv_bn(y, filters, 3, 1)
        if stride != 1 or x.shape[-1] != filters:
            shortcut = conv_bn(x, filters, 1, stride)
        return layers.ReLU()(layers.Add()([y, shortcut]))

    inputs = keras.Input((side, side, 3))
    x = layers.ReLU()(conv_bn(inputs, 64, 7, 2))
    x = layers.MaxPooling2D(3, strides=2, padding="same")(x)
    for filters, stride in ((64, 1), (128, 2), (256, 2), (512, 2)):
        x = block(block(x, filters, stride), filters, 1)
    x = layers.Dense(num_classes)(layers.GlobalAveragePooling2D()(x))
    net = keras.Model(inputs, x)
    return lambda images: net(tf.transpose(images, (0, 2, 3, 1)), training=False)


class TensorFlowModel:
    def __init__(self, net):
        self.net = net

    def counting(self):
        return Counting(self.net)


def bench_config(device):
    import types

    return types.SimpleNamespace(device=device, max_steps=100, vision_config=types.SimpleNamespace(target_classes=[]))


def recording_logger(calls):
    """A Logger that keeps each depth's values instead of writing files."""

    class Recording:
        def __init__(self, *args):
            pass

        def update(self, *args):
            pass

        def verbose_log(self, *args, **kwargs):
            calls.append(args)

    return Recording


# ------------------------------------------------------------ report

def child_result(command):
    out = subprocess.run([sys.executable, __file__] + command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_child(framework, args):
    return child_result(["--child", framework, "--side", str(args.side), "--timing-depth", str(args.timing_depth)])


MEMORY_SIDE = 384


def memory_table():
    """One process per twin x model x explained classes; prints each row as it comes."""
    print(f"Full map at {MEMORY_SIDE} x {MEMORY_SIDE}: extra peak RSS over the warmed model (target < 1024 MB)")
    print(f"  {'twin':<11}{'model':<10}{'classes':>8}{'extra MB':>10}{'baseline MB':>13}{'images':>8}{'seconds':>9}")
    rows = []
    # The quick trivial model first, then resnet18 with both twins side by side.
    cases = [(framework, "trivial", classes) for framework in ("torch", "tf") for classes in (1, 2, 3)]
    cases += [(framework, "resnet18", classes) for classes in (1, 2, 3) for framework in ("torch", "tf")]
    for framework, model, classes in cases:
        row = child_result(["--memory", framework, model, str(classes)])
        rows.append(row)
        print(f"  {'PyTorch' if framework == 'torch' else 'TensorFlow':<11}{model:<10}{classes:>8}"
              f"{row['extra_mb']:>10.0f}{row['baseline_mb']:>13.0f}{row['images']:>8}{row['seconds']:>9.1f}",
              flush=True)
    print(f"  largest extra peak: {max(row['extra_mb'] for row in rows):.0f} MB")


def report(result, side):
    print(f"{result['framework']}: {result['model']} at {side} x {side}")
    print(f"  one map: {result['images']} model evaluations, {result['seconds']:.2f} s "
          f"({result['per_window_ms']:.2f} ms per evaluation), extra peak RSS {result['extra_mb']:.0f} MB")
    print(f"  evaluations / exhaustive occlusion at the finest cell ({finest_windows(side)} windows): "
          f"{result['exhaustive_fraction']:.3f}")
    print(f"  depths 1-{result['timing_depth']}, batched / one at a time: {result['batched_over_single']:.2f} "
          f"(target <= 0.5; the model alone, 16 images at once / one at a time: {result['model_alone']:.2f})")
    print(f"  planted 8 x 8 patch, {len(placements(side))} placements: pointing {result['pointing']:.2f}, "
          f"mass-in-box {result['mass']:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=224)
    parser.add_argument("--timing-depth", type=int, default=2,
                        help="depths run batched and one at a time for the ratio")
    parser.add_argument("--skip-timing", action="store_true", help="only the memory table")
    parser.add_argument("--skip-memory", action="store_true", help="only the cost and quality at --side")
    parser.add_argument("--child", choices=["torch", "tf"])
    parser.add_argument("--memory", nargs=3, metavar=("TWIN", "MODEL", "CLASSES"))
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.child, args.side, args.timing_depth)))
        return
    if args.memory:
        framework, model, classes = args.memory
        print(json.dumps(measure_memory(framework, model, int(classes), MEMORY_SIDE)))
        return
    if not args.skip_timing:
        results = {framework: run_child(framework, args) for framework in ("torch", "tf")}
        for result in results.values():
            report(result, args.side)
        ratio = results["tf"]["per_window_ms"] / results["torch"]["per_window_ms"]
        print(f"TensorFlow / PyTorch cost per window: {ratio:.2f} (target <= 2)", flush=True)
    if not args.skip_memory:
        memory_table()


if __name__ == "__main__":
    main()
