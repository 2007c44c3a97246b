"""Hierarchical perturbation on PyTorch, on a model whose logits are the means
of planted boxes: the saliency must find the boxes."""
import re
import time
import types

import numpy as np
import pytest
import torch
from PIL import Image
from torchvision.transforms.functional import gaussian_blur

import korvex.vision.saliency as saliency

from saliency_helpers import (NORMALISE_CASES, NUM_CLASSES, REFUSALS, SIDE, TARGET_CLASSES, TARGETS, UNSCORABLE,
                              NOT_REAL_SCORES, ONE_IMAGE_PER_CALL, EXPLAINED, SQUEEZED_OUTPUT, box_logits,
                              linear_box_weights, only_the_untouched_image, quiet_tqdm, spy_logger, typed_images,
                              untouched_batches, window_batch_sizes)
from saliency_helpers import TorchBoxModel as BoxModel
from saliency_helpers import (BEYOND_EIGHT_IMAGES, batch_beyond_what_worked, MODEL_COSTS, STAND_IN_PATCH, StandInModel,
                              assert_batches_follow_what_the_model_costs, patch_logits)
from saliency_helpers import TorchPatchModel as PatchModel
from saliency_helpers import (PATCH, assert_maps_peak_on_boxes, assert_windows_cover_the_image,
                              blocks_when_cells_were_whole, depth_blocks, depth_calls, expected_blocks, first_cells, image,
                              logged_depths, missed_placements, spy_on, windows_in_order, windows_reaching)


@pytest.fixture
def spy(monkeypatch):
    return spy_on(monkeypatch, saliency)


def config(max_steps=100, channel_ix=1):
    return types.SimpleNamespace(device="cpu", max_steps=max_steps,
                                 vision_config=types.SimpleNamespace(target_classes=TARGET_CLASSES,
                                                                     channel_ix=channel_ix))


def run(model=None, x=None, targets=TARGETS, channel_ix=1, **kwargs):
    model = model or BoxModel()
    x = torch.tensor(image()) if x is None else x
    return saliency.hierarchical_perturbation(config(channel_ix=channel_ix), model, torch.tensor(targets), x,
                                              **kwargs)



@pytest.mark.parametrize("substrate", ["fade", "noise", "blur"])
def test_saliency_peaks_on_each_class_box(spy, substrate):
    torch.manual_seed(0)
    blends, logits, logger = run(substrate=substrate)
    final_step, final, args = logged_depths(spy)[-1]
    maps = args[6][:, -1]  # input_a: the normalised image, then the saliency channel
    assert_maps_peak_on_boxes(maps)
    assert blends.shape == (2, 3, SIDE, SIDE) and logits.shape == (2, NUM_CLASSES)
    assert isinstance(blends, torch.Tensor) and not blends.requires_grad
    np.testing.assert_allclose(blends.numpy(), args[5])
    np.testing.assert_allclose(logits.numpy(), args[1])


@pytest.mark.parametrize("max_depth, steps", [(-1, [33, 66, 100]), (2, [50, 100]), (10, [33, 66, 100]), (1, [100])],
                         ids=["automatic", "two", "clamped", "one"])
def test_logs_each_depth_then_the_last_as_final(spy, max_depth, steps):
    blends, logits, logger = run(substrate="fade", max_depth=max_depth)
    (name, args, kwargs), logs = spy[0], logged_depths(spy)
    assert name == "init" and not kwargs
    assert args[0].max_steps == 100 and args[2:4] == ([], [args[3][0]])
    assert isinstance(args[3][0], torch.nn.Identity)
    assert args[4:] == (None, None, "feature_isolation")
    assert [step for step, _, _ in logs] == steps
    assert [final for _, final, _ in logs] == [False] * (len(steps) - 1) + [True]
    step, final, values = logs[-1]
    assert values[3] is None and values[4] == [None, None] and values[8] is None
    shapes = [v.shape for v in (values[1], values[2], values[5], values[6], values[7])]
    assert shapes == [(2, 3), (2, 3), (2, 3, SIDE, SIDE), (2, 4, SIDE, SIDE), (2, 3, SIDE, SIDE)]
    assert all(isinstance(v, np.ndarray) for v in values[1:3] + values[5:8])
    np.testing.assert_allclose(values[2].sum(axis=1), 1, rtol=1e-6)
    assert isinstance(logger, saliency.Logger)


def test_a_depth_that_perturbs_no_window_ends_the_search(spy):
    # Logits that turn NaN once a window is replaced leave a NaN saliency, so
    # no window of depth 2 reaches its threshold: depth 1's record is sent
    # again as the final one, under the same step, and its blends returned.
    class NaNOnceTouched(BoxModel):
        def forward(self, x):
            touched = x.flatten(1).amin(dim=1, keepdim=True) == 0
            return torch.where(touched, float("nan"), super().forward(x))

    model = NaNOnceTouched()
    blends, _, _ = run(model, substrate="fade")
    logs = logged_depths(spy)
    assert [(step, final) for step, final, _ in logs] == [(33, False), (33, True)]
    # Depth 1 scored each of its 25 windows once, then its 2 blends.
    _, depths = depth_calls(model.seen, 2)
    assert [len(windows) for windows in depths] == [25]
    for earlier, final in zip(logs[0][2][1:8], logs[1][2][1:8]):
        np.testing.assert_array_equal(earlier, final)
    np.testing.assert_array_equal(blends.numpy(), logs[1][2][5])


@pytest.mark.parametrize("type, base_classes, base_class_ix", [
    ("sample_isolation", [1], 1), ("sample_isolation", None, 0), ("isolation", np.array([0, 1]), 0),
    ("feature_isolation", None, None)], ids=["base", "sample", "base-array", "neither"])
def test_a_given_logger_is_re_armed_and_returned(spy, type, base_classes, base_class_ix):
    given = saliency.Logger()
    spy.clear()
    _, _, logger = run(substrate="fade", max_depth=1, logger=given, type=type, base_classes=base_classes)
    assert logger is given
    assert spy[0][0] == "update" and spy[0][1][4] is base_classes and spy[0][1][5:] == (base_class_ix, type)
    assert not [call for call in spy if call[0] == "init"]


@pytest.mark.parametrize("mode", ["mid-range", "mean"])
@pytest.mark.parametrize("side, max_depth", [(32, -1), (48, -1), (256, 2)], ids=["32", "48", "256"])
def test_only_windows_reaching_the_threshold_are_perturbed(spy, mode, side, max_depth):
    # Sizes where the cells of every depth divide the image: the windows keep
    # their blocks of H // n by W // n pixels, and a window is perturbed where
    # the earlier depths' saliency, spread over each window's cells by a
    # bilinear upscaling centred on its pixels, reaches the threshold.
    model = BoxModel()
    run(model, torch.tensor(image(side, side)), substrate="fade", threshold_mode=mode, max_depth=max_depth)
    depths = depth_blocks(model.seen, 2)
    logs = logged_depths(spy)
    num_cells = first_cells(side)
    for depth, blocks in enumerate(depths, start=1):
        num_cells *= 2
        whole_cells = blocks_when_cells_were_whole(num_cells, side, side)
        if depth == 1:
            # Nothing is known yet: every window is perturbed, evaluated from
            # the last one built to the first.
            assert blocks == whole_cells[::-1]
            continue
        assert 0 < len(blocks) < (num_cells + 1) ** 2 and len(set(blocks)) == len(blocks)
        assert set(blocks) <= set(whole_cells)
        perturbed = {windows_in_order(num_cells)[whole_cells.index(b)] for b in blocks}
        if depth == 2:
            # Depth 1's saliency, up to a positive factor per class: the logged
            # map is (1 + saliency) scaled to [0, 1], and saliency is 0 far
            # from the boxes.
            reached, unsure = windows_reaching(logs[0][2][6][:, -1:], num_cells, mode)
            assert perturbed - unsure == reached - unsure


@pytest.mark.parametrize("side", [64, 224])
def test_windows_cover_the_image_when_cells_do_not_divide_it(spy, side):
    # Evidence in the last rows and columns, which whole cells of side // n
    # pixels never reached at the finest depths.
    model = PatchModel((side - PATCH, side - PATCH))
    run(model, torch.tensor(image(side, side)), targets=[[1, 0]], substrate="fade")
    assert_windows_cover_the_image(model.seen, side)


@pytest.mark.parametrize("side", [64, 224])
def test_planted_evidence_is_found_where_it_is(spy, side):
    def explain(patch):
        run(PatchModel(patch, keep=False), torch.tensor(image(side, side)), targets=[[1, 0]], substrate="fade")
    assert missed_placements(spy, side, explain) == []


@pytest.mark.parametrize("threshold_mode", ["mid-range", "var"])
def test_batches_give_the_maps_of_one_window_at_a_time(spy, threshold_mode):
    maps, windows = {}, {}
    for batch_size in (1, 7, 16):
        spy.clear()
        model = BoxModel()
        run(model, torch.tensor(image(64, 64)), substrate="fade", threshold_mode=threshold_mode,
            batch_size=batch_size)
        maps[batch_size] = np.stack([args[6] for _, _, args in logged_depths(spy)])
        windows[batch_size] = depth_blocks(model.seen, 2)
        assert max(len(batch) for batch in model.seen) <= batch_size  # the blends too
        # The untouched image alone, then twice in one batch when batch_size
        # allows two; later on its own once at each other size windows come in.
        up_front = [1, 2][:batch_size]
        assert [len(batch) for batch in untouched_batches(model.seen[:len(up_front)])] == up_front
        later = [len(batch) for batch in untouched_batches(model.seen)][len(up_front):]
        assert sorted(later) == sorted(window_batch_sizes(model.seen) - set(up_front))
    for batch_size in (7, 16):
        assert windows[batch_size] == windows[1]
        np.testing.assert_allclose(maps[batch_size], maps[1], rtol=1e-5, atol=1e-6)


def stand_in_patch_scores(x):
    # In NumPy: torch's own threads, which start on batches above a size,
    # would cost a stand-in more than it says.
    return torch.as_tensor(patch_logits(np.asarray(x), STAND_IN_PATCH, lambda v: v.mean(axis=(1, 2, 3)),
                                        lambda cols: np.stack(cols, axis=1)))


@pytest.mark.parametrize("cost", MODEL_COSTS)
def test_batches_follow_what_the_model_costs(spy, cost):
    seen, maps = {}, {}
    costs, side, threshold_mode = MODEL_COSTS[cost]
    for batch_size in (1, 16):
        spy.clear()
        model = StandInModel(stand_in_patch_scores, **costs)
        run(model, torch.tensor(image(side, side)), targets=[[1, 0]], substrate="fade", threshold_mode=threshold_mode,
            batch_size=batch_size)
        seen[batch_size], maps[batch_size] = model.seen, logged_depths(spy)[-1][2][6]
    assert_batches_follow_what_the_model_costs(cost, seen, maps)


@pytest.mark.parametrize("dropping, what", BEYOND_EIGHT_IMAGES.values(), ids=BEYOND_EIGHT_IMAGES.keys())
def test_a_model_that_fails_on_a_larger_batch_than_it_took_is_refused_naming_batch_size(spy, dropping, what):
    # Each call costs, so batches grow to the model's limit and past it.
    model = StandInModel(stand_in_patch_scores, per_call=0.004, most_images=8, dropping=dropping)
    with pytest.raises(ValueError, match=batch_beyond_what_worked(what)) as refusal:
        run(model, torch.tensor(image(32, 32)), targets=[[1, 0]], substrate="fade")
    assert isinstance(refusal.value.__cause__, RuntimeError) != dropping
    sizes = [len(batch) for batch in model.seen]
    assert sizes[-1] == 16 and max(sizes[:-1]) == 8  # nothing sent after the refused batch


def test_var_threshold_with_two_classes_perturbs_every_window_first(spy):
    model = BoxModel()
    run(model, substrate="fade", threshold_mode="var", max_depth=1)
    _, depths = depth_calls(model.seen, 2)
    assert len(depths[0]) == 25


def test_grid_of_a_non_square_image_follows_its_shorter_side(spy):
    # 18 x 27: 2 starting cells, so 4 cells per side at depth 1, 6 or 7
    # pixels wide and 4 or 5 high, covering every row and column.
    model = BoxModel()
    x = torch.tensor(image(18, 27))
    run(model, x, substrate="fade", max_depth=1)
    blocks = depth_blocks(model.seen, 2)[0]
    assert blocks == expected_blocks(4, 18, 27)[::-1]
    assert blocks[0] == (13, 18, 20, 27)  # the last window built: the bottom-right cell
    assert {(r0, r1) for r0, r1, _, _ in blocks} == {(0, 4), (0, 9), (4, 13), (9, 18), (13, 18)}


def test_tensor_substrate_is_used_unchanged_and_input_untouched(spy):
    model = BoxModel()
    x = torch.tensor(image())
    original = x.clone()
    grey = torch.full_like(x, 0.25)
    blends, _, _ = run(model, x, substrate=grey, max_depth=1)
    _, depths = depth_calls(model.seen, 2)
    r0, r1, c0, c1 = 28, 32, 28, 32  # bottom-right cell, evaluated first
    assert np.all(depths[0][0][:, :, r0:r1, c0:c1] == 0.25)
    torch.testing.assert_close(x, original)
    assert not model.training
    n_saliency = torch.tensor(logged_depths(spy)[-1][2][6][:, -1:])
    n_input = torch.tensor(logged_depths(spy)[-1][2][7])
    torch.testing.assert_close(blends, n_input * n_saliency + 0.25 * (1 - n_saliency))


def test_multi_class_rows_take_their_first_class(spy):
    both = np.array([[0, 1, 1], [1, 0, 1]])
    _, logits, _ = run(targets=both, substrate="fade", max_depth=1)
    _, reference, _ = run(targets=np.array([[0, 1, 0], [1, 0, 0]]), substrate="fade", max_depth=1)
    torch.testing.assert_close(logits, reference)


@pytest.mark.parametrize("kwargs, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_calls_that_cannot_run_are_refused_before_the_logger_and_the_model(spy, kwargs, message):
    model = BoxModel()
    with pytest.raises(ValueError, match=message):
        run(model, **{"substrate": "fade", **kwargs})
    assert spy == [] and model.seen == []


@pytest.mark.parametrize("dtype", ["float64", "float16", "uint8", "bool"])
@pytest.mark.parametrize("as_tensor", [False, True], ids=["array", "tensor"])
def test_inputs_of_any_real_type_are_scored_as_float32_copies(spy, dtype, as_tensor):
    x = typed_images()[dtype]
    x = torch.tensor(x) if as_tensor else x
    original = x.clone() if as_tensor else x.copy()
    model = BoxModel()
    blends, logits, _ = run(model, x, substrate="fade", max_depth=1)
    assert {batch.dtype for batch in model.seen} == {np.dtype(np.float32)}
    np.testing.assert_array_equal(model.seen[0][0], np.asarray(original, np.float32)[0])
    assert blends.dtype == torch.float32 and torch.isfinite(logits).all()
    np.testing.assert_array_equal(np.asarray(x), np.asarray(original))


@pytest.mark.parametrize("call, message", [
    (lambda f: f(config(), BoxModel(), TARGETS), r"hierarchical_perturbation\(\) takes at least 4 positional arguments \(3 given\)"),
    (lambda f: f(*range(13)), r"hierarchical_perturbation\(\) takes at most 12 positional arguments \(13 given\)"),
    (lambda f: f(config(), BoxModel(), TARGETS, image(), depth=2), "unexpected keyword argument 'depth'"),
], ids=["too-few", "too-many", "unknown-keyword"])
def test_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(saliency.hierarchical_perturbation)


def test_a_failing_logger_stops_the_call_before_any_window_is_scored(monkeypatch):
    def refuse(*args):
        raise RuntimeError("no logger")

    monkeypatch.setattr(saliency, "Logger", refuse)
    model = BoxModel()
    with pytest.raises(RuntimeError, match="no logger"):
        run(model)
    assert len(model.seen) == 2  # the untouched image, alone and in a pair, scored before the Logger


class Unscorable(BoxModel):
    """The box model, returning what `output(logits, images)` makes of its logits."""

    def __init__(self, output):
        super().__init__()
        self.output = output

    def forward(self, x):
        return self.output(super().forward(x), x)


@pytest.mark.parametrize("output, targets, message", UNSCORABLE.values(), ids=UNSCORABLE.keys())
def test_outputs_that_cannot_be_scored_are_refused_before_the_logger(spy, output, targets, message):
    model = Unscorable(output)
    with pytest.raises(ValueError, match=message):
        run(model, targets=targets, substrate="fade")
    assert spy == [] and model.seen and only_the_untouched_image(model.seen)


class Typed(BoxModel):
    """The box model, its scores made by `make(images)` from the images."""

    def __init__(self, make):
        super().__init__()
        self.make = make

    def forward(self, x):
        self.seen.append(x.detach().clone().numpy())
        return self.make(x)


def box_scores(x):
    return box_logits(x, lambda v: v.mean(dim=(1, 2, 3)), lambda cols: torch.stack(cols, dim=1))


# Scores of each real type a model may return, and the float32 scores the map
# must come from: the same values, made float32.
REAL_SCORES = {
    "float64": lambda x: box_scores(x.double()),
    "float16": lambda x: box_scores(x).half(),
    "bfloat16": lambda x: box_scores(x).bfloat16(),
    "int64": lambda x: (box_scores(x) * 1000).long(),
    "bool": lambda x: box_scores(x) > 1.5,
}


@pytest.mark.parametrize("batch_size", [16, 1])
@pytest.mark.parametrize("make", REAL_SCORES.values(), ids=REAL_SCORES.keys())
def test_scores_of_any_real_type_are_used_as_float32(spy, make, batch_size):
    _, logits, _ = run(Typed(make), substrate="fade", batch_size=batch_size)
    typed = [args for _, _, args in logged_depths(spy)]
    spy.clear()
    _, expected_logits, _ = run(Typed(lambda x: make(x).float()), substrate="fade", batch_size=batch_size)
    expected = [args for _, _, args in logged_depths(spy)]
    assert len(typed) == len(expected)
    for got, want in zip(typed, expected):
        assert got[1].dtype == got[2].dtype == np.float32
        np.testing.assert_array_equal(got[6], want[6])  # the maps
    assert logits.dtype == torch.float32
    torch.testing.assert_close(logits, expected_logits)


class LinearBoxModel(torch.nn.Module):
    """The box model as one linear layer, computing in `dtype`."""

    def __init__(self, dtype):
        super().__init__()
        self.linear = torch.nn.Linear(3 * SIDE * SIDE, NUM_CLASSES, bias=False, dtype=dtype)
        with torch.no_grad():
            self.linear.weight.copy_(torch.tensor(linear_box_weights()))

    def forward(self, x):
        return self.linear(x.to(self.linear.weight.dtype).flatten(1))


def test_a_float64_model_gives_the_maps_of_its_float32_copy(spy):
    maps = {}
    for dtype in (torch.float64, torch.float32):
        spy.clear()
        run(LinearBoxModel(dtype), substrate="fade")
        maps[dtype] = np.stack([args[6] for _, _, args in logged_depths(spy)])
    np.testing.assert_allclose(maps[torch.float64], maps[torch.float32], rtol=1e-4, atol=1e-5)
    assert_maps_peak_on_boxes(maps[torch.float64][-1][:, -1])


def linear_box_net(dtype):
    """The box model as one linear layer of `dtype`, which takes only images of its own dtype."""
    linear = torch.nn.Linear(3 * SIDE * SIDE, NUM_CLASSES, bias=False, dtype=dtype)
    net = torch.nn.Sequential(torch.nn.Flatten(), linear)
    with torch.no_grad():
        net[1].weight.copy_(torch.tensor(linear_box_weights()))
    return net


class Float32HeadFirst(torch.nn.Module):
    """`net` under a float32 head registered before it: weights of two dtypes, the first float32."""

    def __init__(self, net):
        super().__init__()
        self.head = torch.nn.Identity()
        self.head.scale = torch.nn.Parameter(torch.ones(()))
        self.body = net

    def forward(self, x):
        return self.body(x).float() * self.head.scale


class ParametersNotTorchs:
    """`net` behind an object whose parameters() is its own, and fails."""

    def __init__(self, net):
        self.net = net

    def parameters(self):
        raise RuntimeError("this object keeps no parameters")

    def __call__(self, x):
        return self.net(x)


# A model of another dtype than the float32 image it is handed: id, the net,
# the model made of it, and the wrapper the refusal advises.
OTHER_DTYPE_MODELS = [
    ("bfloat16-module", torch.bfloat16, lambda net: net, "lambda x: net(x.to(torch.bfloat16))"),
    ("float64-in-a-lambda", torch.float64, lambda net: (lambda x: net(x)), "lambda x: net(x.to(dtype))"),
    ("bfloat16-under-a-float32-head", torch.bfloat16, Float32HeadFirst, "lambda x: net(x.to(dtype))"),
    ("float64-parameters-not-torchs", torch.float64, ParametersNotTorchs, "lambda x: net(x.to(dtype))"),
]


@pytest.mark.parametrize("dtype, make, advice", [pytest.param(*case[1:], id=case[0]) for case in OTHER_DTYPE_MODELS])
def test_a_model_of_another_dtype_is_refused_before_the_logger_with_a_wrapper_that_runs_it(spy, dtype, make, advice):
    net = linear_box_net(dtype)
    with pytest.raises(ValueError, match="hands it the image as float32") as refused:
        run(make(net), substrate="fade")
    assert advice in str(refused.value), refused.value
    assert isinstance(refused.value.__cause__, RuntimeError) and spy == []
    wrapped = eval(advice, {"torch": torch, "net": net, "dtype": dtype})
    _, logits, _ = run(wrapped, substrate="fade")
    assert torch.isfinite(logits).all()


@pytest.mark.parametrize("dtype", [torch.complex64, torch.complex128], ids=["complex64", "complex128"])
def test_scores_no_float32_can_hold_are_refused_before_the_logger(spy, dtype):
    model = Typed(lambda x: box_scores(x).to(dtype))
    with pytest.raises(ValueError, match=re.escape(NOT_REAL_SCORES.format(f"scores of type {dtype}"))):
        run(model, substrate="fade")
    assert spy == [] and only_the_untouched_image(model.seen)


class OneImagePerCall(BoxModel):
    """A model written for one image: it asserts that it got one."""

    def forward(self, x):
        assert x.shape[0] == 1, "one image at a time"
        return super().forward(x)


class FirstImageOnly(BoxModel):
    """A model written for one image that scores only the first of a batch."""

    def forward(self, x):
        return super().forward(x[:1])


@pytest.mark.parametrize("model_class, returned", [
    (OneImagePerCall, "raised AssertionError"), (FirstImageOnly, "returned an array shaped (1, 3)")],
    ids=["asserts", "first-image-only"])
def test_a_model_that_takes_one_image_per_call_needs_batch_size_1(spy, model_class, returned):
    model = model_class()
    with pytest.raises(ValueError, match=ONE_IMAGE_PER_CALL) as refusal:
        run(model, substrate="fade")
    assert f"(it {returned})" in str(refusal.value)
    assert spy == [] and only_the_untouched_image(model.seen)
    if model_class is OneImagePerCall:
        assert isinstance(refusal.value.__cause__, AssertionError)
    run(model, substrate="fade", batch_size=1)
    one_at_a_time = np.stack([args[6] for _, _, args in logged_depths(spy)])
    spy.clear()
    run(BoxModel(), substrate="fade", batch_size=1)
    np.testing.assert_array_equal(one_at_a_time, np.stack([args[6] for _, _, args in logged_depths(spy)]))


class Float32Raising(torch.nn.Module):
    """A float32 model whose own check fails, its words naming a dtype."""

    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(3 * SIDE * SIDE, NUM_CLASSES)

    def forward(self, x):
        raise RuntimeError(f"expected shape (1, 3, 224, 224) with dtype float32, got {tuple(x.shape)}")


# A model failing on the image alone for a reason of its own: id, the model,
# and its error's words. Float32 weights are the image's dtype, so an error
# naming dtypes is not the image's dtype to cast.
OWN_ERRORS = [
    ("reshape", lambda: Typed(lambda x: torch.zeros(()).reshape(5)), "shape '\\[5\\]' is invalid"),
    ("float32-weights-computing-in-float64",
     lambda: torch.nn.Sequential(torch.nn.Flatten(), Typed(lambda x: x.double()),
                                 torch.nn.Linear(3 * SIDE * SIDE, NUM_CLASSES)), "must have the same dtype"),
    ("float32-embedding", lambda: torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Embedding(10, NUM_CLASSES)),
     "scalar types"),
    ("float32-error-naming-a-dtype", Float32Raising, "with dtype float32"),
]


@pytest.mark.parametrize("make, words", [pytest.param(*case[1:], id=case[0]) for case in OWN_ERRORS])
def test_a_model_that_fails_on_one_image_too_raises_its_own_error(spy, make, words):
    model = make()
    with pytest.raises(RuntimeError, match=words):
        run(model, substrate="fade")
    seen = model.seen if isinstance(model, Typed) else [[None]]
    assert spy == [] and [len(batch) for batch in seen] == [1]


def conv_net(in_channels):
    return torch.nn.Sequential(torch.nn.Conv2d(in_channels, 4, 3), torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
                               torch.nn.Linear(4, NUM_CLASSES))


@pytest.mark.parametrize("model_channels, image_channels", [(1, 3), (3, 1)], ids=["colour-on-grey", "grey-on-colour"])
def test_an_image_of_other_channels_than_the_model_takes_is_refused_before_the_logger(spy, model_channels,
                                                                                       image_channels):
    x = torch.tensor(image()[:, :image_channels])
    with pytest.raises(ValueError, match=re.escape(f"the model cannot score input (1, {image_channels}, 32, 32) "
                                                   "(RuntimeError: ")) as refusal:
        run(conv_net(model_channels), x, substrate="fade")
    assert str(refusal.value).endswith(f"laid out (1, C, H, W): its first layer's in_channels is {model_channels}, "
                                       f"the image's channels {image_channels}")
    assert isinstance(refusal.value.__cause__, RuntimeError) and spy == []


class ToGrey(torch.nn.Module):
    """Preprocessing first: a colour image to the one channel the net takes."""

    def forward(self, x):
        return x.mean(dim=1, keepdim=True)


class Reshaping(torch.nn.Module):
    """A step that fails on any image: what follows it never runs."""

    def forward(self, x):
        return x.reshape(5)


class LaterConvFirst(torch.nn.Module):
    """A net whose second convolution is defined before its first, and whose
    head takes SIDE x SIDE images only."""

    def __init__(self):
        super().__init__()
        self.second = torch.nn.Conv2d(4, 4, 1)
        self.first = torch.nn.Conv2d(3, 4, 1)
        self.head = torch.nn.Linear(4 * SIDE * SIDE, NUM_CLASSES)

    def forward(self, x):
        return self.head(self.second(self.first(x)).flatten(1))


# A model holding a convolution of other in_channels than the image, failing
# for a reason of its own: id, the model, the image's side, and the error.
NOT_THE_CHANNELS = [
    ("float64-after-a-grey-conversion", lambda: torch.nn.Sequential(ToGrey(), conv_net(1).double()), SIDE,
     ValueError, "hands it the image as float32"),
    ("float64-later-conv-defined-first", lambda: LaterConvFirst().double(), SIDE, ValueError,
     "hands it the image as float32"),
    ("head-of-another-size-later-conv-defined-first", LaterConvFirst, 2 * SIDE, RuntimeError,
     "cannot be multiplied"),
    ("reshape-before-a-lazy-conv", lambda: torch.nn.Sequential(Reshaping(), torch.nn.LazyConv2d(4, 3),
                                                               torch.nn.Conv2d(4, 4, 3)), SIDE, RuntimeError,
     "shape '\\[5\\]' is invalid"),
]


@pytest.mark.parametrize("make, side, error, words", [pytest.param(*case[1:], id=case[0]) for case in NOT_THE_CHANNELS])
def test_a_model_failing_for_another_reason_than_the_channels_is_not_told_of_channels(spy, make, side, error, words):
    with pytest.raises(error, match=words) as refusal:
        run(make(), torch.tensor(image(side, side)), substrate="fade")
    assert "channels" not in str(refusal.value) and spy == []


class Squeezing(BoxModel):
    """The box model ending with .squeeze(): (K,) for one image, (B, K) for more."""

    def forward(self, x):
        return super().forward(x).squeeze()


@pytest.mark.parametrize("batch_size", [1, 2, 16])
@pytest.mark.parametrize("targets", EXPLAINED.values(), ids=EXPLAINED.keys())
def test_a_model_that_squeezes_its_batch_axis_is_refused_before_the_logger(spy, targets, batch_size):
    model = Squeezing()
    with pytest.raises(ValueError, match=SQUEEZED_OUTPUT):
        run(model, targets=targets, substrate="fade", batch_size=batch_size)
    assert spy == [] and only_the_untouched_image(model.seen)


class NormalisingInPlace(BoxModel):
    """The box model behind a normalisation folded into forward, written in place."""

    def forward(self, x):
        return super().forward(x.sub_(1.5).div_(0.25))


class Normalising(BoxModel):
    """The same normalisation on a new tensor."""

    def forward(self, x):
        return super().forward((x - 1.5) / 0.25)


@pytest.mark.parametrize("batch_size", [1, 2, 16])
def test_a_model_that_writes_its_input_gives_the_maps_of_one_that_does_not(spy, batch_size):
    # The model may write the tensors it is given; the untouched image and the
    # blends it scores are kept by the search, so it must get its own copies.
    results = {}
    for model_class in (NormalisingInPlace, Normalising):
        spy.clear()
        blends, logits, _ = run(model_class(), substrate="fade", batch_size=batch_size)
        maps = np.stack([args[6] for _, _, args in logged_depths(spy)])
        results[model_class] = (maps, blends.numpy(), logits.numpy())
    for in_place, new_tensor in zip(results[NormalisingInPlace], results[Normalising]):
        np.testing.assert_array_equal(in_place, new_tensor)


class CostlyCalls(BoxModel):
    """The box model, each call costing 3 ms, so that batches grow to batch_size."""

    def forward(self, x):
        time.sleep(0.003)
        return super().forward(x)


def test_numpy_integers_are_whole_numbers(spy):
    model = CostlyCalls()
    run(model, substrate="fade", max_depth=np.int64(2), batch_size=np.int32(3), channel_ix=np.int64(1))
    assert [step for step, _, _ in logged_depths(spy)] == [50, 100]
    assert max(len(batch) for batch in model.seen) == 3


def test_blur_kernel_at_224_is_15(spy):
    # The square root of 224 is 14.97: truncated to 14, then made odd.
    x = image(224, 224)
    model = BoxModel()
    run(model, torch.tensor(x), substrate="blur", max_depth=1)
    first = depth_calls(model.seen, 2)[1][0][0]  # the bottom-right window, evaluated first
    window = np.s_[..., 196:, 196:]
    for k_size, matches in ((15, True), (13, False), (17, False)):
        blurred = gaussian_blur(torch.tensor(x), k_size).numpy()
        assert np.allclose(first[window], blurred[window], atol=1e-5) == matches, k_size


def test_progress_bars_say_what_they_count(monkeypatch):
    bars = []
    monkeypatch.setattr(saliency, "Logger", spy_logger()[0])
    monkeypatch.setattr(saliency, "tqdm", lambda iterable, **kwargs: bars.append(kwargs) or iterable)
    run(x=torch.tensor(image(64, 64)), substrate="fade")
    assert [bar["desc"] for bar in bars] == [f"depth {depth}/3: {work} windows"
                                             for depth in (1, 2, 3) for work in ("testing", "scoring")]


@pytest.mark.parametrize("x, expected", NORMALISE_CASES.values(), ids=NORMALISE_CASES.keys())
def test_normalise_scales_the_whole_tensor(x, expected):
    torch.testing.assert_close(saliency.normalise(torch.tensor(x)), torch.tensor(expected))
    torch.testing.assert_close(saliency.normalise(x=torch.tensor(x)), torch.tensor(expected))


def logger_config(verbose=1):
    from korvex.common_utils.config import Config, UserConfig, VisionConfig

    return Config(user_config=UserConfig(verbose=verbose),
                  vision_config=VisionConfig(class_list=["top", "bottom", "all"], target_classes=TARGET_CLASSES,
                                             max_steps=10))


@pytest.mark.parametrize("verbose", [1, 2])
def test_runs_with_the_run_logger(tmp_path, monkeypatch, verbose):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(saliency, "tqdm", quiet_tqdm)
    blends, logits, logger = saliency.hierarchical_perturbation(logger_config(verbose), BoxModel(), TARGETS,
                                                                torch.tensor(image()), substrate="fade", max_depth=2)
    assert isinstance(logger, saliency.Logger)
    names = sorted(p.name for p in (tmp_path / "korvex_files").iterdir())
    assert names == [f"feature_isolation_{step}_{i}_{label}.png"
                     for step in (10, 5) for i, label in enumerate(["top", "bottom"])]
    assert logger.get_table() == (None, None)


def test_the_readme_idiom_of_a_replaced_vision_config_names_the_maps(tmp_path, monkeypatch):
    """dataclasses.replace of the record with a replaced vision_config: the
    maps are named with its step count and its labels."""
    import dataclasses

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(saliency, "tqdm", quiet_tqdm)
    config = logger_config()
    config = dataclasses.replace(config, vision_config=dataclasses.replace(config.vision_config, max_steps=7,
                                                                           class_list=["oben", "unten", "ganz"]))
    saliency.hierarchical_perturbation(config, BoxModel(), TARGETS, torch.tensor(image()), substrate="fade",
                                       max_depth=2)
    names = sorted(p.name for p in (tmp_path / "korvex_files").iterdir())
    assert names == sorted(f"feature_isolation_{step}_{i}_{label}.png"
                           for step in (7, 3) for i, label in enumerate(["oben", "unten"]))


@pytest.mark.parametrize("type, base_classes, infix", [
    ("feature_isolation", [1], "base_bottom_target_"),
    ("isolation", [0, 1], "base_top_target_"),
    ("sample_isolation", None, "sample_0_"),
], ids=["feature-base", "isolation-base", "sample"])
@pytest.mark.parametrize("given", [False, True], ids=["new-logger", "given-logger"])
def test_base_class_names_labels_and_files(tmp_path, monkeypatch, type, base_classes, infix, given):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(saliency, "tqdm", quiet_tqdm)
    logger = saliency.Logger(logger_config(), TARGETS, [], [], None, None, "baseline") if given else None
    _, _, logger = saliency.hierarchical_perturbation(logger_config(), BoxModel(), TARGETS, torch.tensor(image()),
                                                      type=type, base_classes=base_classes, substrate="fade",
                                                      max_depth=1, logger=logger)
    assert logger.base_class_labels_str == infix and logger.type == type
    names = sorted(p.name for p in (tmp_path / "korvex_files").iterdir())
    assert names == [f"{type}_10_{i}_{infix}{label}.png" for i, label in enumerate(["top", "bottom"])]


@pytest.mark.parametrize("class_list, base_classes", [(None, [2]), (["top"], [1])],
                         ids=["not-a-target", "no-label"])
def test_an_unnameable_base_class_leaves_a_given_logger_as_it_was(tmp_path, monkeypatch, class_list, base_classes):
    monkeypatch.chdir(tmp_path)
    logger = saliency.Logger(logger_config(), TARGETS, [], [], None, None, "baseline")
    before = dict(vars(logger))
    config = logger_config()
    config.vision_config.class_list = class_list or config.vision_config.class_list
    with pytest.raises(ValueError, match="base_classes must start with a class of"):
        saliency.hierarchical_perturbation(config, BoxModel(), TARGETS, torch.tensor(image()),
                                           base_classes=base_classes, logger=logger)
    assert vars(logger) == before


class Ignoring(BoxModel):
    """Logits that do not depend on the image."""

    def forward(self, x):
        return torch.zeros_like(super().forward(x)) + torch.tensor([1.0, 2.0, 3.0])


class Rising(BoxModel):
    """Logits that only rise when a window is faded to zeros."""

    def forward(self, x):
        return -super().forward(x)


class RisingRoundedByBatch(Rising):
    """Rising logits that a batch of 4 or more rounds one step lower, as a
    plain linear layer does on some CPUs, where a larger batch picks another
    matrix kernel: every window then seems to lower every logit a little."""

    def forward(self, x):
        scores = super().forward(x)
        return scores if len(x) < 4 else torch.nextafter(scores, torch.tensor(-np.inf))


class RisingRoundedByPlace(Rising):
    """Rising logits that rows after the second of a batch round one step
    lower, as a matrix kernel that takes rows two at a time may round the
    rows left over: the same image scores otherwise at another place of a
    batch of the same size."""

    def forward(self, x):
        scores = super().forward(x)
        return torch.cat([scores[:2], torch.nextafter(scores[2:], torch.tensor(-np.inf))])


@pytest.mark.parametrize("model, evidence", [
    pytest.param(Ignoring, False, id="model-ignores-image"), pytest.param(Rising, False, id="logit-only-rises"),
    pytest.param(BoxModel, True, id="evidence"),
    pytest.param(RisingRoundedByBatch, False, id="batch-sized-rounding"),
    pytest.param(RisingRoundedByPlace, False, id="place-in-batch-rounding")])
def test_a_map_without_evidence_is_written_transparent(tmp_path, monkeypatch, model, evidence):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(saliency, "tqdm", quiet_tqdm)
    saliency.hierarchical_perturbation(logger_config(), model(), TARGETS, torch.tensor(image()), substrate="fade",
                                       max_depth=2)
    for path in sorted((tmp_path / "korvex_files").iterdir()):
        with Image.open(path) as png:
            assert png.mode == "RGBA"
            alpha = np.asarray(png)[..., -1]
        if evidence:
            assert alpha.max() == 255 and alpha.min() < 128, path.name
        else:
            assert alpha.max() == 0, path.name


# A model given as a plain callable: id, and how it is made of a module model.
PLAIN_CALLABLES = [
    ("function", lambda net: (lambda x: net(x))),
    ("bound-method", lambda net: net.forward),
]


@pytest.mark.parametrize("make", [pytest.param(case[1], id=case[0]) for case in PLAIN_CALLABLES])
def test_a_model_given_as_a_plain_callable_gives_the_maps_of_its_module(spy, make):
    blends, logits, _ = run(BoxModel(), substrate="fade")
    plain_blends, plain_logits, _ = run(make(BoxModel()), substrate="fade")
    torch.testing.assert_close(plain_blends, blends)
    torch.testing.assert_close(plain_logits, logits)


@pytest.mark.parametrize("model", [pytest.param("not a model", id="text"), pytest.param(3, id="number")])
def test_a_model_that_is_not_callable_is_refused_before_the_logger(spy, model):
    with pytest.raises(TypeError, match="model must be callable: a torch.nn.Module"):
        run(model, substrate="fade")
    assert spy == []
