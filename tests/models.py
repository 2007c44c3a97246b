"""Small models and data for tests, examples and benchmarks.

Everything here is made on the spot from data that ships with scikit-learn
(the 8 x 8 handwritten digits), so no test reaches a model hub. Results are
cached per process: the first call trains, later calls reuse the model.

    images, labels = digits_images(size=16)   # N x 1 x 16 x 16 in [0, 1]
    model = digits_cnn(size=16)               # trained CNN, eval mode
"""
import contextlib
import copy
import functools

import numpy as np
import torch
import torch.nn.functional as F

DIGIT_CLASSES = [str(d) for d in range(10)]


@functools.lru_cache(maxsize=None)
def _digits(size):
    from sklearn.datasets import load_digits

    digits = load_digits()
    images = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    if size != 8:
        images = F.interpolate(images, size=(size, size), mode="bilinear", align_corners=False)
    labels = torch.tensor(digits.target, dtype=torch.long)
    return images, labels


def digits_images(size=8):
    """The digits as an N x 1 x size x size float tensor in [0, 1], and their labels.

    Each call returns new tensors, so a caller may change them freely."""
    images, labels = _digits(size)
    return images.clone(), labels.clone()


class DigitsCNN(torch.nn.Module):
    """Two convolutions and a linear head; works for any input size >= 8."""

    def __init__(self, n_classes=10, width=16):
        super().__init__()
        self.conv1 = torch.nn.Conv2d(1, width, 3, padding=1)
        self.conv2 = torch.nn.Conv2d(width, 2 * width, 3, padding=1)
        self.pool = torch.nn.AdaptiveAvgPool2d(4)
        self.head = torch.nn.Linear(2 * width * 16, n_classes)

    def forward(self, x):
        x = F.relu(self.conv1(x))
        x = F.relu(self.conv2(x))
        return self.head(self.pool(x).flatten(1))


@contextlib.contextmanager
def few_threads(n=2):
    """Run small models on a few threads: on a busy machine, PyTorch's default
    of one thread per core makes tiny convolutions many times slower."""
    before = torch.get_num_threads()
    torch.set_num_threads(min(n, before))
    try:
        yield
    finally:
        torch.set_num_threads(before)


@functools.lru_cache(maxsize=None)
def _trained_cnn(size, epochs, seed):
    with few_threads():
        return _train_cnn(size, epochs, seed)


def _train_cnn(size, epochs, seed):
    generator = torch.Generator().manual_seed(seed)
    with torch.random.fork_rng():
        torch.manual_seed(seed)
        model = DigitsCNN()
    images, labels = _digits(size)
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3)
    model.train()
    for _ in range(epochs):
        order = torch.randperm(len(images), generator=generator)
        for batch in order.split(64):
            optimiser.zero_grad()
            F.cross_entropy(model(images[batch]), labels[batch]).backward()
            optimiser.step()
    model.eval()
    model.zero_grad(set_to_none=True)
    for p in model.parameters():
        p.requires_grad_(True)
    return model


def digits_cnn(size=8, epochs=8, seed=0):
    """A small CNN trained on the digits at size x size (a few seconds on a CPU).

    Returns a fresh copy each call (eval mode, no gradients), so a test may
    move it, switch its mode or inspect its gradients without affecting others."""
    return copy.deepcopy(_trained_cnn(size, epochs, seed))


def accuracy(model, size=8):
    """Share of the digits that `model` classifies correctly."""
    images, labels = _digits(size)
    with torch.no_grad():
        return (model(images).argmax(-1) == labels).float().mean().item()


def one_hot(classes, n_classes=10):
    """Items-by-classes target mask with one 1 per item, as a NumPy array."""
    mask = np.zeros((len(classes), n_classes), dtype=np.float32)
    mask[np.arange(len(classes)), classes] = 1.0
    return mask
