"""Overhead of `generator` over a plain hand-written PyTorch loop.

Both run the same work per item and step, in this process, on the same model:
the same transform (korvex's `roll`), the model, the softmax and the keep-best
copy of the input, the logit objective, the gradient with respect to the item,
the same gradient-blur schedule through korvex's `blur`, and an Adam step.
The plain loop has no Logger, no stores for logging and no progress bar; the
generator runs at verbosity 0 with step images only at step 1 and the end.

Prints the per-step time of each and their ratio (targets: at most 1.10 on
the digits CNN, 1.05 on ResNet-18 at 224 x 224). Runs alternate and the
median of the repeats is reported, which keeps a busy machine's noise out of
the ratio as far as possible; the ratio of the fastest runs is printed too.

    python bench/generation_overhead.py [--repeats 11] [--threads 4]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from korvex.common_utils.config import Config, UserConfig, VisionConfig  # noqa: E402
from korvex.vision import generation  # noqa: E402
from korvex.vision.objectives import logit_objective  # noqa: E402
from korvex.vision.transforms import blur, roll  # noqa: E402

from models import digits_cnn, one_hot  # noqa: E402

BLUR_MAX, BLUR_MIN = 0.25, 0.05


def blur_schedule(size, max_steps):
    """The generator's schedule without a range test: odd sizes shrinking geometrically."""
    sizes = np.geomspace(min(size * BLUR_MAX, size), max(size * BLUR_MIN, 1), max_steps, dtype=np.int32)
    return [int(k) - 1 if k % 2 == 0 else int(k) for k in sizes]


def plain_loop(model, target_mask, start, transform, steps, lr):
    """What one would write by hand for the same result: each item optimised
    alone, keeping the image with the best target probability, and the
    model's logits for the kept images."""
    model.eval()
    size = start.shape[-1]
    schedule = blur_schedule(size, steps)
    with torch.no_grad():
        orig_probs = torch.softmax(model(start), dim=-1)
    items = [torch.nn.Parameter(start[ix:ix + 1].clone()) for ix in range(len(start))]
    optimisers = [torch.optim.Adam([x], lr=lr) for x in items]
    targets = [target_mask[ix:ix + 1] for ix in range(len(start))]
    best = [None] * len(items)
    best_mass = [(orig_probs[ix:ix + 1] * targets[ix]).sum() for ix in range(len(items))]
    for step in range(1, steps + 1):
        for ix, x in enumerate(items):
            logits = model(transform(x))
            probs = torch.softmax(logits, dim=-1)
            mass = (probs * targets[ix]).sum()
            if step == 1 or mass >= best_mass[ix]:
                best[ix], best_mass[ix] = x.detach().clone(), mass.detach()
            loss = logit_objective(logits=logits, target_mask=targets[ix]).sum()
            (gradient,) = torch.autograd.grad(loss, x)
            k = schedule[step - 1]
            if k > 1:
                gradient = blur(gradient, ks=k, sigma=k / 6)
            x.grad = gradient
            optimisers[ix].step()
    best = torch.cat(best)
    with torch.no_grad():
        return best, model(best)


def korvex_run(model, target_mask, start, transform, steps, lr):
    size = start.shape[-1]
    config = Config(
        user_config=UserConfig(verbose=0),
        vision_config=VisionConfig(max_steps=steps, log_freq=steps, lr=lr, find_lr_steps=0, use_blur=True,
                                   blur_max=BLUR_MAX, blur_min=BLUR_MIN, logit_clamp=False,
                                   input_dim=(size, size), class_list=[str(c) for c in range(target_mask.shape[1])],
                                   target_classes=[0], target_class_ix=[0]),
    )
    images, _, _ = generation.generator(config, model, target_mask.numpy(), start, transforms=[transform],
                                        channel_slice=np.s_[:, :start.shape[1]])
    return images


def per_step_times(model, target_mask, start, steps, lr, repeats):
    size = start.shape[-1]
    transform = roll(size, size, 0.1)
    times = {"plain": [], "generator": []}
    for _ in range(repeats):
        for name, run in (("plain", plain_loop), ("generator", korvex_run)):
            np.random.seed(0)
            torch.manual_seed(0)
            begin = time.perf_counter()
            run(model, target_mask, start, transform, steps, lr)
            times[name].append((time.perf_counter() - begin) / steps)
    return times["plain"], times["generator"]


def report(name, plain, korvex, target):
    plain_median, korvex_median = statistics.median(plain), statistics.median(korvex)
    # Each generator run follows its plain run at once, so the two share the
    # machine's load of that moment: the median of the pairs' ratios.
    ratio = statistics.median(k / p for p, k in zip(plain, korvex))
    verdict = "ok" if ratio <= target else "ABOVE TARGET"
    print(f"{name:<28} plain {plain_median * 1e3:8.2f} ms/step   generator {korvex_median * 1e3:8.2f} ms/step   "
          f"ratio {ratio:5.3f} (target <= {target:.2f}, {verdict}; fastest runs: {min(korvex) / min(plain):5.3f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=11)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    os.chdir(tempfile.mkdtemp(prefix="korvex-bench-"))  # the Logger's "korvex_files/" goes here

    # Warm-up call, so neither side pays the first call's one-off costs.
    classes = list(range(10))
    model = digits_cnn(size=16)
    start = 0.5 + 0.05 * torch.randn(10, 1, 16, 16)
    mask = torch.from_numpy(one_hot(classes))
    per_step_times(model, mask, start, steps=5, lr=0.05, repeats=1)
    plain, korvex = per_step_times(model, mask, start, steps=60, lr=0.05, repeats=args.repeats)
    report("digits CNN, 10 items, 16x16", plain, korvex, 1.10)

    from torchvision.models import resnet18

    torch.manual_seed(0)
    model = resnet18(weights=None)
    start = 0.5 + 0.05 * torch.randn(2, 3, 224, 224)
    mask = torch.from_numpy(one_hot([1, 2], 1000))
    plain, korvex = per_step_times(model, mask, start, steps=10, lr=0.05, repeats=args.repeats)
    report("ResNet-18, 2 items, 224x224", plain, korvex, 1.05)


if __name__ == "__main__":
    main()
