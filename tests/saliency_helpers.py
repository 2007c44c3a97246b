"""Shared pieces of the saliency tests on both frameworks: models whose
logits are the means of planted boxes or patches, a spy Logger, readers of
which window a perturbed image had replaced, the grid's expected blocks at
any image size, and the calls that must be refused up front."""
import time

import numpy as np
import torch

SIDE = 32
# (row start, row stop, column start, column stop) of each class's box; the
# last class is the mean of the whole image.
BOXES = [(4, 10, 20, 26), (20, 28, 2, 8)]
NUM_CLASSES = len(BOXES) + 1
TARGETS = np.array([[1, 0, 0], [0, 1, 0]])

# normalise's cases, x and its min-max scaling: the divisor is never below 1e-4.
NORMALISE_CASES = {
    "range": ([0.0, 1.0, 3.0], [0.0, 1 / 3, 1.0]),
    "constant": ([2.0, 2.0], [0.0, 0.0]),
    "range-below-floor": ([0.0, 5e-5], [0.0, 0.5]),
}


def image(height=SIDE, width=SIDE, seed=0):
    """A (1, 3, H, W) float32 image with every value in [1, 2), so that the
    zeros of the "fade" substrate show exactly which pixels were replaced."""
    rng = np.random.default_rng(seed)
    return (1 + rng.random((1, 3, height, width))).astype(np.float32)


def box_logits(images, mean, stack):
    """Each box's mean over channels and pixels, then the whole image's."""
    columns = [mean(images[:, :, r0:r1, c0:c1]) for r0, r1, c0, c1 in BOXES]
    return stack(columns + [mean(images)])


class TorchBoxModel(torch.nn.Module):
    """The planted-box model on PyTorch. Keeps a copy of every batch it is given."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def forward(self, x):
        self.seen.append(x.detach().clone().numpy())
        return box_logits(x, lambda v: v.mean(dim=(1, 2, 3)), lambda cols: torch.stack(cols, dim=1))


def spy_logger():
    """A Logger class that records its calls, and the list it records to."""
    calls = []

    class SpyLogger:
        def __init__(self, *args, **kwargs):
            calls.append(("init", args, kwargs))

        def update(self, *args, **kwargs):
            calls.append(("update", args, kwargs))

        def verbose_log(self, *args, **kwargs):
            calls.append(("verbose_log", args, kwargs))

    return SpyLogger, calls


def spy_on(monkeypatch, module):
    """Gives a saliency module a spy Logger and a tqdm that passes its
    iterable through; returns the list of the Logger's calls."""
    logger_class, calls = spy_logger()
    monkeypatch.setattr(module, "Logger", logger_class)
    monkeypatch.setattr(module, "tqdm", quiet_tqdm)
    return calls


def quiet_tqdm(iterable, **kwargs):
    """tqdm without the bar."""
    return iterable


def logged_depths(calls):
    """(step, final, args) of each verbose_log call."""
    return [(args[0], kwargs["final"], args) for name, args, kwargs in calls if name == "verbose_log"]


def assert_maps_peak_on_boxes(maps):
    """Each class's (H, W) saliency map is far brighter inside its box than
    outside it, and brightest on the box or next to it."""
    for k, (r0, r1, c0, c1) in enumerate(BOXES):
        inside = np.zeros((SIDE, SIDE), bool)
        inside[r0:r1, c0:c1] = True
        assert maps[k][inside].mean() > 3 * maps[k][~inside].mean()
        row, column = np.unravel_index(maps[k].argmax(), maps[k].shape)
        assert r0 - 1 <= row <= r1 and c0 - 1 <= column <= c1


def replaced_block(perturbed):
    """(row start, row stop, column start, column stop) of the zeros that the
    "fade" substrate left in a (1, C, H, W) image of values >= 1."""
    zeros = np.asarray(perturbed)[0, 0] == 0
    rows, columns = np.nonzero(zeros.any(axis=1))[0], np.nonzero(zeros.any(axis=0))[0]
    return rows[0], rows[-1] + 1, columns[0], columns[-1] + 1


def is_untouched(batch, untouched):
    return all(np.array_equal(one, untouched) for one in batch)


def untouched_batches(images_seen):
    """The batches that hold only the untouched image: the up-front check's
    (alone, then twice in one batch), then one per batch size the windows
    come in, which a window is compared with."""
    return [batch for batch in images_seen if is_untouched(batch, images_seen[0][0])]


def window_batches(images_seen):
    """The sizes of the batches that hold perturbed copies, in order."""
    first = images_seen[0][0]
    return [len(batch) for batch in images_seen
            if not is_untouched(batch, first) and np.mean(batch[0] == first) >= 0.5]


def window_batch_sizes(images_seen):
    """The sizes of the batches that hold perturbed copies."""
    return set(window_batches(images_seen))


def depth_calls(images_seen, num_classes):
    """Groups the model's inputs by depth: the untouched image first, then
    per depth the perturbed images one by one, (1, C, H, W) each, whatever
    batches they came in, closed by the num_classes blends. The untouched
    image is left out, in batches of its own and where it fills up a batch
    of windows. A perturbed copy keeps most pixels of the untouched image; a
    blend, made of the normalised image, keeps none."""
    first = images_seen[0]
    rest = (image for batch in images_seen for image in batch if not np.array_equal(image, first[0]))
    depths, current, blends = [], [], 0
    for image in rest:
        if np.mean(image == first[0]) < 0.5:
            blends += 1
            if blends == num_classes:
                depths.append(current)
                current, blends = [], 0
        else:
            assert blends == 0, "a depth's blends come after all its perturbed images"
            current.append(image[None])
    assert not current and blends == 0, "every depth ends with the blends"
    return first, depths


def windows_in_order(num_cells):
    """Window cell bounds (x1, x2, y1, y2), columns outer, rows inner."""
    return [(max(x, 0), min(x + 2, num_cells), max(y, 0), min(y + 2, num_cells))
            for x in range(-1, num_cells) for y in range(-1, num_cells)]


def window_of(block, x_cell, y_cell):
    r0, r1, c0, c1 = block
    return (c0 // x_cell, c1 // x_cell, r0 // y_cell, r1 // y_cell)


def scale_half_pixel(mask, height, width):
    """Bilinear upscaling of (N, 1, n, n) cell masks with pixel centres
    aligned, cell k's centre at the centre of its pixels: the credit a window
    spreads where the cells divide the image evenly."""
    resized = torch.nn.functional.interpolate(torch.tensor(mask), (height, width), mode="bilinear",
                                              align_corners=False)
    return resized.numpy()


def windows_reaching(saliency, num_cells, mode, scale=scale_half_pixel):
    """The windows whose saliency peak reaches the threshold for at least one
    class, and those too close to the threshold to call (relative 1e-4).

    saliency: (N, 1, H, W) NumPy maps; scale(mask, H, W) resamples a
    (N, 1, n, n) NumPy mask to (N, 1, H, W)."""
    if mode == "mean":
        threshold = saliency.mean(axis=(-1, -2))
    else:
        low, high = saliency.min(axis=(-1, -2)), saliency.max(axis=(-1, -2))
        threshold = low + (high - low) / 2
    reached, unsure = set(), set()
    for window in windows_in_order(num_cells):
        x1, x2, y1, y2 = window
        mask = np.zeros((saliency.shape[0], 1, num_cells, num_cells), np.float32)
        mask[:, :, y1:y2, x1:x2] = 1
        peak = np.maximum(scale(mask, *saliency.shape[-2:]) * saliency, 0).max(axis=(-1, -2))
        if np.any(np.abs(peak - threshold) <= 1e-4 * np.abs(threshold)):
            unsure.add(window)
        elif np.any(peak >= threshold):
            reached.add(window)
    return reached, unsure


# ------------------------------------------------- grids at any image size

def cell_starts(num_cells, length):
    """First pixel of each cell and the end of the last: cell k of n covers
    [floor(k L / n), floor((k + 1) L / n)), so the cells cover the axis."""
    return [k * length // num_cells for k in range(num_cells + 1)]


def expected_blocks(num_cells, height, width):
    """The pixel block of each window, in the order windows are built."""
    rows, columns = cell_starts(num_cells, height), cell_starts(num_cells, width)
    return [(rows[y1], rows[y2], columns[x1], columns[x2])
            for x1, x2, y1, y2 in windows_in_order(num_cells)]


def blocks_when_cells_were_whole(num_cells, height, width):
    """The blocks of cells W // n wide and H // n high, as they were laid out
    before the grid covered the whole image."""
    x_cell, y_cell = width // num_cells, height // num_cells
    return [(y1 * y_cell, y2 * y_cell, x1 * x_cell, x2 * x_cell) for x1, x2, y1, y2 in windows_in_order(num_cells)]


def depth_blocks(images_seen, num_classes):
    """The blocks replaced at each depth, in the order they were evaluated."""
    _, depths = depth_calls(images_seen, num_classes)
    return [[replaced_block(image) for image in images] for images in depths]


# --------------------------------------------------------- planted evidence

PATCH = 8


def patch_logits(images, patch, mean, stack):
    """Class 0: the mean of one planted PATCH x PATCH patch at (row, column);
    class 1: the mean of the whole image."""
    row, column = patch
    return stack([mean(images[:, :, row:row + PATCH, column:column + PATCH]), mean(images)])


def patch_placements(side):
    """Patch corners over the whole image, the last rows and columns included."""
    last = side - PATCH
    return [(0, 0), (side // 2 - 3, side // 3), (last, last), (last, 5), (7, last), (last - 3, last - 5)]


def peak_in_patch(saliency_map, patch):
    row, column = np.unravel_index(np.argmax(saliency_map), saliency_map.shape)
    return patch[0] <= row < patch[0] + PATCH and patch[1] <= column < patch[1] + PATCH


class StandInModel:
    """A plain callable standing in for a model whose cost is each call's own
    (a small model on small images) or each image's (a large one): it waits
    that long, then gives the planted patch's logits. Keeps every batch. With
    `most_images`, it raises on a larger batch, as a model with a fixed
    buffer, or one that runs out of memory, does; or, `dropping`, it scores
    only that many of its images."""

    def __init__(self, patch_scores, per_call=0.0, per_image=0.0, most_images=None, dropping=False):
        self.patch_scores, self.per_call, self.per_image, self.seen = patch_scores, per_call, per_image, []
        self.most_images, self.dropping = most_images, dropping

    def __call__(self, x):
        self.seen.append(np.asarray(x).copy())
        if self.most_images is not None and len(x) > self.most_images:
            if self.dropping:
                x = x[:self.most_images]
            else:
                raise RuntimeError(f"this model takes at most {self.most_images} images, got {len(x)}")
        time.sleep(self.per_call + self.per_image * len(x))
        return self.patch_scores(x)


# What a stand-in model costs, with the side of the image it explains and
# the threshold mode: each call 4 or 5 ms, on small images (16 and 32
# pixels), whose batches the search's own work costs next to nothing; or
# each image several times what the search's own work costs a batch on
# either framework (1 to 2 ms on TensorFlow), on an image of 32 pixels
# (about 100 images at batch_size 1) and on one of 48 whose mean threshold
# perturbs about 250.
MODEL_COSTS = {"per-call-16": (dict(per_call=0.004), 16, "mid-range"),
               "per-call-32": (dict(per_call=0.005), 32, "mid-range"),
               "per-image-32": (dict(per_image=0.006), 32, "mid-range"),
               "per-image-48": (dict(per_image=0.003), 48, "mean")}
STAND_IN_PATCH = (4, 6)


def rungs_below(size):
    """The batch sizes a search may come to `size` from: one or two rungs
    below it on the ladder 1, 2, 4, 8, ..."""
    below = 1 << (size - 1).bit_length() - 1
    return {below, max(below // 2, 1)}


def assert_batches_grow_from_measured_sizes(images_seen):
    """No batch of windows is sent blind: each size above 2 first comes after
    a batch of windows one or two rungs below it on the ladder 1, 2, 4, 8, ..."""
    sizes = window_batches(images_seen)
    for size in set(sizes) - {1, 2}:
        assert rungs_below(size) & set(sizes[:sizes.index(size)]), (size, sizes)


def assert_batches_follow_what_the_model_costs(cost, seen, maps):
    """Where each call's own cost dominates, batches grow to batch_size, the
    growth costing a few calls over the fewest batch_size allows; where
    each image's does, at most a tenth more images than batch_size 1. Every
    batch_size gives the same maps.

    seen: the batches each run gave the stand-in, by batch_size (1 and one
    larger); maps: its final maps, by batch_size."""
    (batch_size,) = set(seen) - {1}
    sizes = [len(batch) for batch in seen[batch_size]]
    assert max(sizes) <= batch_size
    assert_batches_grow_from_measured_sizes(seen[batch_size])
    _, depths = depth_calls(seen[batch_size], 1)
    if cost.startswith("per-call"):
        assert batch_size in window_batches(seen[batch_size])
        # The untouched image alone, in a pair and in one batch of batch_size;
        # each depth's windows and its blend; then, while batches grow, a few
        # batches and one untouched batch at each size on the way.
        fewest = 3 + sum(-(-len(depth) // batch_size) + 1 for depth in depths)
        on_the_way = 3 * (batch_size - 1).bit_length()
        assert len(sizes) <= fewest + on_the_way, (sizes, fewest)
    else:
        one_at_a_time = sum(len(batch) for batch in seen[1])
        assert sum(sizes) <= 1.1 * one_at_a_time, (sizes, one_at_a_time)
    np.testing.assert_allclose(maps[batch_size], maps[1], rtol=1e-5, atol=1e-6)


# A model that fails on a batch larger than any it took is refused naming
# batch_size and the largest batch it scored.
# A model that cannot take more than 8 images: whether it raises on more or
# scores only 8 of them, and what the refusal says it did.
BEYOND_EIGHT_IMAGES = {"raising": (False, "raised RuntimeError"), "dropping": (True, "returned 8 rows of scores")}


def batch_beyond_what_worked(what):
    return (r"model could not score a batch of 16 images \(it " + what + r"\), though it scored batches of up to 8: "
            r".*pass batch_size=8")


def first_cells(side):
    """Cells per side before the first depth doubles them."""
    return int(max(np.ceil(np.log2(side)), 1) / 2)


def assert_windows_cover_the_image(images_seen, side):
    """Every depth's windows are whole cells of a grid that covers the image:
    the first depth tries them all, and the bottom-right window, one cell, is
    perturbed at every depth."""
    num_cells = first_cells(side)
    for depth, blocks in enumerate(depth_blocks(images_seen, 1), start=1):
        num_cells *= 2
        expected = expected_blocks(num_cells, side, side)
        assert set(blocks) <= set(expected) and len(set(blocks)) == len(blocks)
        if depth == 1:
            assert blocks == expected[::-1]
        assert blocks[0] == expected[-1] and expected[-1][1::2] == (side, side)


def missed_placements(spy, side, explain):
    """The patch placements whose final map does not peak inside the patch;
    explain(patch) runs one map for a model planted at patch."""
    missed = []
    for patch in patch_placements(side):
        spy.clear()
        explain(patch)
        if not peak_in_patch(logged_depths(spy)[-1][2][6][0, -1], patch):
            missed.append(patch)
    return missed


class TorchPatchModel(torch.nn.Module):
    """The planted-patch model on PyTorch: class 0 is the mean of the patch,
    class 1 the whole image's. Keeps the size of every batch, and a copy of it
    unless told not to."""

    def __init__(self, patch, keep=True):
        super().__init__()
        self.patch, self.keep, self.seen, self.sizes = patch, keep, [], []

    def forward(self, x):
        self.sizes.append(len(x))
        if self.keep:
            self.seen.append(x.detach().clone().numpy())
        return patch_logits(x, self.patch, lambda v: v.mean(dim=(1, 2, 3)), lambda cols: torch.stack(cols, dim=1))


# ------------------------------------------------- calls refused up front

class _WithTable:
    """A logger that an earlier phase left a result table on."""
    table = [[None]]


# Each call that cannot run, as keyword arguments over a runnable 32-px call
# with the "fade" substrate, and the error that names the argument at fault.
REFUSALS = {
    "3-axes": (dict(x=np.ones((3, 32, 32))), r"input must be one image .* got shape \(3, 32, 32\)"),
    "5-axes": (dict(x=np.ones((1, 1, 3, 32, 32))), r"input must be one image .* got shape \(1, 1, 3, 32, 32\)"),
    "two-images": (dict(x=np.ones((2, 3, 32, 32))), r"input must be one image .* got shape \(2, 3, 32, 32\)"),
    "too-small": (dict(x=np.ones((1, 3, 3, 32))), "input is too small .* at least 4 pixels, got 3"),
    # An image laid out channels last: its channels on the axis of the width.
    "channels-last-rgb": (dict(x=np.ones((1, 224, 224, 3))),
                          r"input looks channels-last, \(1, H, W, C\): got shape \(1, 224, 224, 3\); it must be one "
                          r"image shaped \(1, C, H, W\)"),
    "channels-last-grey": (dict(x=np.ones((1, 28, 28, 1))), r"input looks channels-last.* \(1, 28, 28, 1\)"),
    "channels-last-rgba": (dict(x=np.ones((1, 224, 224, 4))), r"input looks channels-last.* \(1, 224, 224, 4\)"),
    "channels-last-rgba-small": (dict(x=np.ones((1, 6, 5, 4))), r"input looks channels-last.* \(1, 6, 5, 4\)"),
    "too-narrow": (dict(x=np.ones((1, 3, 32, 3))), "input is too small .* at least 4 pixels, got 3"),
    "depth-0": (dict(max_depth=0), "max_depth must be -1 .* got 0"),
    "depth-below-1": (dict(max_depth=-2), "max_depth must be -1 .* got -2"),
    "depth-fraction": (dict(max_depth=2.5), "max_depth must be -1 .* got 2.5"),
    "depth-none": (dict(max_depth=None), "max_depth must be -1 .* got None"),
    "depth-bool": (dict(max_depth=True), "max_depth must be -1 .* got True"),
    "no-rows": (dict(targets=np.zeros((0, 3), int)), "target_mask must have at least one row"),
    "row-without-1": (dict(targets=np.array([[1, 0, 0], [0, 0, 2]])), "target_mask row 1 has no entry equal to 1"),
    "unknown-substrate": (dict(substrate="smoke"), "substrate must be 'noise', 'blur', 'fade' .* got 'smoke'"),
    "substrate-not-an-array": (dict(substrate=None), "substrate must be 'noise', 'blur', 'fade' .* got None"),
    "substrate-shape": (dict(substrate=np.zeros((1, 3, 16, 16))),
                        r"substrate must be shaped like input \(1, 3, 32, 32\), got shape \(1, 3, 16, 16\)"),
    "interp-mode": (dict(interp_mode="bicubic"), "interp_mode must be 'bilinear' or 'nearest', got 'bicubic'"),
    "prototype": (dict(type="prototype"), "type must be .* got 'prototype'"),
    "unknown-type": (dict(type="portrait"), "type must be .* got 'portrait'"),
    "isolation-without-base": (dict(type="isolation", logger=_WithTable()), "base_classes must name one"),
    "isolation-without-base-new-logger": (dict(type="isolation"), "base_classes must name one"),
    "channels-last": (dict(channel_ix=3), r"config.vision_config.channel_ix must be 1 .* got channel_ix 3"),
    "channel-ix-none": (dict(channel_ix=None), r"config.vision_config.channel_ix must be 1 .* got channel_ix None"),
    "var-one-class": (dict(targets=np.array([[1, 0, 0]]), threshold_mode="var"),
                      "threshold_mode 'var' .* at least two rows, got 1"),
    "base-not-a-target": (dict(base_classes=[2]), r"base_classes must start with a class of .* \[0, 1\] .* got \[2\]"),
    "base-not-a-list": (dict(base_classes=1), r"base_classes must start with a class of .* got 1"),
    "batch-size-0": (dict(batch_size=0), "batch_size must be a whole number of at least 1, got 0"),
    "batch-size-fraction": (dict(batch_size=2.5), "batch_size must be a whole number of at least 1, got 2.5"),
}



class Output:
    """An object that holds the logits, as some model libraries return."""

    def __init__(self, logits):
        self.logits = logits


# Models whose outputs a saliency map cannot score: what each returns in place
# of its logits (given the logits and the images), the target rows, and the
# error, raised after the one call on the untouched image.
ONE_ROW = "model must return one row of class scores per image .* it "
UNSCORABLE = {
    "tuple": (lambda logits, x: (logits,), TARGETS, ONE_ROW + "returned a value of type tuple"),
    "dict": (lambda logits, x: {"logits": logits}, TARGETS, ONE_ROW + "returned a value of type dict"),
    "logits-attribute": (lambda logits, x: Output(logits), TARGETS, ONE_ROW + "returned a value of type Output"),
    "per-pixel": (lambda logits, x: x, TARGETS, ONE_ROW + r"returned an array shaped \(1, 3, 32, 32\)"),
    "one-score-per-batch": (lambda logits, x: logits[0], TARGETS, ONE_ROW + r"returned an array shaped \(3,\)"),
    "fewer-classes-than-the-mask": (lambda logits, x: logits[:, :2], np.array([[1, 0, 0], [0, 0, 1]]),
                                    "target_mask row 1 names class 2, but model returned 2 class scores per image"),
    "mask-wider-than-the-outputs": (lambda logits, x: logits[:, :2], np.array([[1, 0, 0], [0, 1, 0]]),
                                    r"the model gives 2 logits per image and target_mask has 3 columns: pass a "
                                    r"target_mask of one column per logit \(2\)"),
}

# The run configuration's targets, which name a base class.
TARGET_CLASSES = [0, 1]


# ------------------------------------------------------------ element types

def typed_images():
    """The test image as each real element type a caller may hold."""
    x = image()
    return {"float64": x.astype(np.float64), "float16": x.astype(np.float16), "uint8": (x * 100).astype(np.uint8),
            "bool": x > 1.5}


# ------------------------------------------------------------ score types

# The refusal of scores no float32 can hold, and of a model that takes one
# image per call at a batch_size above 1.
NOT_REAL_SCORES = "model must return real-valued class scores, which a saliency map uses as float32; it returned {}"
ONE_IMAGE_PER_CALL = "model could not score a batch of two images .* pass batch_size=1"

# A model that ends with a squeeze returns (K,) for one image and (B, K) for
# B images. A run can send a batch of one at any batch_size (the last windows
# of a depth, or the blends of one explained class), so it is refused up
# front with every batch_size and any number of explained classes.
SQUEEZED_OUTPUT = ONE_ROW + r"returned an array shaped \(3,\)"
EXPLAINED = {"one-class": TARGETS[:1], "two-classes": TARGETS}


def linear_box_weights():
    """(K, C H W) weights whose product with a flattened image is each box's
    mean, then the whole image's: the box model as one linear layer."""
    weights = np.zeros((NUM_CLASSES, 3, SIDE, SIDE))
    for k, (r0, r1, c0, c1) in enumerate(BOXES):
        weights[k, :, r0:r1, c0:c1] = 1 / (3 * (r1 - r0) * (c1 - c0))
    weights[-1] = 1 / weights[-1].size
    return weights.reshape(NUM_CLASSES, -1)


def only_the_untouched_image(images_seen):
    """Whether every image the model was given is the untouched test image."""
    return all(np.array_equal(one, image()[0]) for batch in images_seen for one in batch)
