"""Per-step cost of the transforms the PyTorch generator calls on every step
(compose over the "xl" set with alpha, add_alpha for the log images, blur of
one item's gradient), against the same operations written as plain Python
functions, run in the same process. Prints one ratio per path (compiled /
plain); below 1.0 means the compiled module adds less overhead.

    scripts/dev python bench/transforms_step.py [--size 64] [--repeat 300]
"""
import argparse
import timeit

import numpy as np
import torch
from torchvision.transforms import GaussianBlur, RandomResizedCrop  # noqa: F401
from torchvision.transforms.functional import InterpolationMode, affine

import korvex.vision.transforms as T

COLOUR, ALPHA = np.s_[:, :3], np.s_[:, 3:]


def plain_add_alpha(channel_slice, alpha_slice):
    def inner(x):
        colour = x[channel_slice]
        if colour.min() == colour.max():
            background = torch.rand_like(colour)
        else:
            background = colour.detach()
            flat = background.view(background.shape[0], -1)
            background = flat[:, torch.randperm(flat.shape[1])].view(background.size())
        alpha = torch.clamp(x[alpha_slice], 0, 1)
        return colour * alpha + background * (1 - alpha)

    return inner


def plain_random_transform(height, width, degrees, translate, scale):
    def inner(x):
        angle = torch.randint(-degrees, degrees, (1,)).item() if degrees != 0 else 0
        shift = [width * translate[0] * (2 * torch.rand(1).item() - 1),
                 height * translate[1] * (2 * torch.rand(1).item() - 1)]
        factor = scale[0] + torch.rand(1).item() * (scale[1] - scale[0])
        moved = affine(x, angle=angle, translate=shift, scale=factor, shear=0,
                       interpolation=InterpolationMode.BILINEAR, fill=0)
        if x.sum() == 0:
            return moved
        background = x.clone().detach()
        flat = background.view(background.shape[0], -1)
        background = flat[:, torch.randperm(flat.shape[1])].view(x.size())
        return torch.where(moved.mean(dim=1, keepdim=True) == 0, background, moved)

    return inner


def plain_compose(transforms):
    def inner(x):
        for t in transforms:
            x = t(x)
        return x

    return inner


def plain_blur(x, ks=3, sigma=1):
    if ks % 2 == 0:
        ks += 1
    return GaussianBlur(ks, sigma=sigma)(x)


def timed(fn, repeat):
    fn()  # warm-up
    return min(timeit.repeat(fn, number=repeat, repeat=3)) / repeat


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=300)
    args = parser.parse_args()
    torch.set_num_threads(1)
    n = args.size
    batch = torch.rand(1, 4, n, n, requires_grad=True)
    gradient = torch.rand(1, 4, n, n)

    compiled_set = T.compose(T.get_transforms("xl", n, n, COLOUR, ALPHA, True))
    plain_set = plain_compose([plain_add_alpha(COLOUR, ALPHA),
                               plain_random_transform(n, n, 30, (0.2, 0.2), (0.7, 1.3))])
    compiled_alpha, plain_alpha = T.add_alpha(COLOUR, ALPHA), plain_add_alpha(COLOUR, ALPHA)
    paths = [
        ("compose(xl set, alpha)", lambda: compiled_set(batch), lambda: plain_set(batch)),
        ("add_alpha", lambda: compiled_alpha(batch), lambda: plain_alpha(batch)),
        ("blur(ks=5)", lambda: T.blur(gradient, ks=5, sigma=5 / 6), lambda: plain_blur(gradient, ks=5, sigma=5 / 6)),
    ]
    for name, compiled, plain in paths:
        c, p = timed(compiled, args.repeat), timed(plain, args.repeat)
        print(f"{name:24s} compiled {c * 1e6:8.1f} us  plain {p * 1e6:8.1f} us  ratio {c / p:5.2f}")


if __name__ == "__main__":
    main()
