"""Hierarchical perturbation on TensorFlow, on the planted-box model, and its
agreement with the PyTorch module where both follow the same numbers."""
import re
import time
import types

import numpy as np
import pytest
import tensorflow as tf
import torch

import korvex.vision.attribution_tf as attribution
import korvex.vision.saliency as saliency
from PIL import Image
from torchvision.transforms.functional import gaussian_blur

from saliency_helpers import (NORMALISE_CASES, NUM_CLASSES, PATCH, REFUSALS, SIDE, TARGET_CLASSES, TARGETS, UNSCORABLE,
                              TorchBoxModel, TorchPatchModel, assert_maps_peak_on_boxes, assert_windows_cover_the_image,
                              box_logits, depth_blocks, depth_calls, image, logged_depths, missed_placements,
                              patch_logits, quiet_tqdm, replaced_block, spy_logger, spy_on, typed_images, window_of,
                              windows_in_order, windows_reaching)
from saliency_helpers import (EXPLAINED, NOT_REAL_SCORES, ONE_IMAGE_PER_CALL, SQUEEZED_OUTPUT, linear_box_weights,
                              only_the_untouched_image, untouched_batches, window_batch_sizes)
from saliency_helpers import (BEYOND_EIGHT_IMAGES, batch_beyond_what_worked, MODEL_COSTS, STAND_IN_PATCH, StandInModel,
                              assert_batches_follow_what_the_model_costs)


class BoxModel:
    """Logits: the mean of each planted box, then of the whole image. Keeps a
    copy of every batch it is given."""

    def __init__(self):
        self.trainable = True
        self.seen = []

    def __call__(self, x):
        self.seen.append(np.array(x))
        return box_logits(x, lambda v: tf.reduce_mean(v, axis=(1, 2, 3)), lambda cols: tf.stack(cols, axis=1))


class PatchModel(BoxModel):
    """Class 0 is the mean of a planted patch, class 1 the whole image's.
    Keeps the size of every batch."""

    def __init__(self, patch, keep=True):
        super().__init__()
        self.patch, self.keep, self.sizes = patch, keep, []

    def __call__(self, x):
        self.sizes.append(len(x))
        if self.keep:
            self.seen.append(np.array(x))
        return patch_logits(x, self.patch, lambda v: tf.reduce_mean(v, axis=(1, 2, 3)), lambda c: tf.stack(c, axis=1))


@pytest.fixture
def spy(monkeypatch):
    return spy_on(monkeypatch, attribution)


def config(device="CPU", channel_ix=1):
    return types.SimpleNamespace(device=device, max_steps=100,
                                 vision_config=types.SimpleNamespace(target_classes=TARGET_CLASSES,
                                                                     channel_ix=channel_ix))


def run(model=None, x=None, targets=TARGETS, channel_ix=1, **kwargs):
    model = model or BoxModel()
    return attribution.hierarchical_perturbation(config(channel_ix=channel_ix), model, targets,
                                                 image() if x is None else x, **kwargs)


@pytest.mark.parametrize("substrate", ["fade", "noise"])
def test_saliency_peaks_on_each_class_box(spy, substrate):
    tf.random.set_seed(0)
    model = BoxModel()
    blends, logits, logger = run(model, substrate=substrate)
    maps = logged_depths(spy)[-1][2][6][:, -1]
    assert_maps_peak_on_boxes(maps)
    assert isinstance(blends, np.ndarray) and isinstance(logits, np.ndarray)
    assert blends.shape == (2, 3, SIDE, SIDE) and logits.shape == (2, NUM_CLASSES)
    assert model.trainable is False


def test_logs_each_depth_with_numpy_values(spy):
    x = image()
    original = x.copy()
    run(x=x, substrate="fade", max_depth=2)
    (name, args, _), logs = spy[0], logged_depths(spy)
    assert name == "init" and args[2:] == ([], [tf.identity], None, None, "feature_isolation")
    assert [(step, final) for step, final, _ in logs] == [(50, False), (100, True)]
    values = logs[-1][2]
    assert values[3] is None and values[4] == [None, None] and values[8] is None
    assert all(isinstance(v, np.ndarray) for v in values[1:3] + values[5:8])
    assert [v.shape for v in values[5:8]] == [(2, 3, SIDE, SIDE), (2, 4, SIDE, SIDE), (2, 3, SIDE, SIDE)]
    np.testing.assert_array_equal(x, original)


@pytest.mark.parametrize("mode", ["mid-range", "mean"])
def test_only_windows_reaching_the_threshold_are_perturbed(spy, mode):
    model = BoxModel()
    run(model, substrate="fade", threshold_mode=mode, max_depth=2)
    _, depths = depth_calls(model.seen, 2)
    first = [window_of(replaced_block(i), 8, 8) for i in depths[0]]
    assert first == windows_in_order(4)[::-1]
    perturbed = [window_of(replaced_block(i), 4, 4) for i in depths[1]]
    earlier = logged_depths(spy)[0][2][6][:, -1:]
    reached, unsure = windows_reaching(earlier, 8, mode)
    assert set(perturbed) - unsure == reached - unsure
    assert 0 < len(perturbed) < 81


@pytest.mark.parametrize("side", [64, 224])
def test_windows_cover_the_image_when_cells_do_not_divide_it(spy, side):
    model = PatchModel((side - PATCH, side - PATCH))
    run(model, x=image(side, side), targets=np.array([[1, 0]]), substrate="fade")
    assert_windows_cover_the_image(model.seen, side)


@pytest.mark.parametrize("side", [64, 224])
def test_planted_evidence_is_found_where_it_is(spy, side):
    def explain(patch):
        run(PatchModel(patch, keep=False), x=image(side, side), targets=np.array([[1, 0]]), substrate="fade")
    assert missed_placements(spy, side, explain) == []


@pytest.mark.parametrize("interp_mode", ["bilinear", "nearest"])
def test_twins_credit_the_same_pixels(spy, monkeypatch, interp_mode):
    # 64 pixels in 6, 12 and 24 cells: both twins perturb the same windows
    # and spread each window's fall over the same pixels.
    torch_calls = spy_on(monkeypatch, saliency)
    x, patch = image(64, 64), (50, 29)
    run(PatchModel(patch, keep=False), x=x, targets=np.array([[1, 0]]), substrate="fade", interp_mode=interp_mode)
    saliency.hierarchical_perturbation(config("cpu"), TorchPatchModel(patch, keep=False), torch.tensor([[1, 0]]), torch.tensor(x),
                                       substrate="fade", interp_mode=interp_mode)
    tf_map, torch_map = logged_depths(spy)[-1][2][6], logged_depths(torch_calls)[-1][2][6]
    np.testing.assert_allclose(tf_map, torch_map, atol=1e-4)


@pytest.mark.parametrize("threshold_mode", ["mid-range", "var"])
def test_batches_give_the_maps_of_one_window_at_a_time(spy, threshold_mode):
    maps, windows = {}, {}
    for batch_size in (1, 7, 16):
        spy.clear()
        model = BoxModel()
        run(model, x=image(64, 64), substrate="fade", threshold_mode=threshold_mode, batch_size=batch_size)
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


@pytest.mark.parametrize("cost", MODEL_COSTS)
def test_batches_follow_what_the_model_costs(spy, cost):
    seen, maps = {}, {}
    costs, side, threshold_mode = MODEL_COSTS[cost]
    for batch_size in (1, 16):
        spy.clear()
        model = StandInModel(lambda x: patch_logits(x, STAND_IN_PATCH, lambda v: tf.reduce_mean(v, axis=(1, 2, 3)),
                                                    lambda cols: tf.stack(cols, axis=1)), **costs)
        run(model, x=image(side, side), targets=np.array([[1, 0]]), substrate="fade", threshold_mode=threshold_mode,
            batch_size=batch_size)
        seen[batch_size], maps[batch_size] = model.seen, logged_depths(spy)[-1][2][6]
    assert_batches_follow_what_the_model_costs(cost, seen, maps)


@pytest.mark.parametrize("dropping, what", BEYOND_EIGHT_IMAGES.values(), ids=BEYOND_EIGHT_IMAGES.keys())
def test_a_model_that_fails_on_a_larger_batch_than_it_took_is_refused_naming_batch_size(spy, dropping, what):
    # Each call costs, so batches grow to the model's limit and past it.
    model = StandInModel(lambda x: patch_logits(x, STAND_IN_PATCH, lambda v: tf.reduce_mean(v, axis=(1, 2, 3)),
                                                lambda cols: tf.stack(cols, axis=1)), per_call=0.004, most_images=8,
                         dropping=dropping)
    with pytest.raises(ValueError, match=batch_beyond_what_worked(what)) as refusal:
        run(model, x=image(32, 32), targets=np.array([[1, 0]]), substrate="fade")
    assert isinstance(refusal.value.__cause__, RuntimeError) != dropping
    sizes = [len(batch) for batch in model.seen]
    assert sizes[-1] == 16 and max(sizes[:-1]) == 8  # nothing sent after the refused batch


def test_var_threshold_refuses_one_class_on_both_twins_and_perturbs_every_window_first(spy, monkeypatch):
    # The twins' variances differ for one class (PyTorch's sample variance is
    # undefined, TensorFlow's population variance is 0), so both refuse it.
    monkeypatch.setattr(saliency, "Logger", spy_logger()[0])
    for explain in (lambda **kw: run(**kw),
                    lambda **kw: saliency.hierarchical_perturbation(config("cpu"), TorchBoxModel(), kw["targets"],
                                                                    torch.tensor(image()), threshold_mode="var")):
        with pytest.raises(ValueError, match="threshold_mode 'var' .* got 1"):
            explain(targets=TARGETS[:1], threshold_mode="var")
    model = BoxModel()
    run(model, substrate="fade", threshold_mode="var", max_depth=1)
    assert len(depth_calls(model.seen, 2)[1][0]) == 25


def test_agrees_with_pytorch_on_windows_blur_and_steps(spy, monkeypatch):
    torch_calls = spy_on(monkeypatch, saliency)
    x = image()
    tf_model, torch_model = BoxModel(), TorchBoxModel()
    run(tf_model, x=x, substrate="blur")
    saliency.hierarchical_perturbation(config("cpu"), torch_model, TARGETS, torch.tensor(x), substrate="blur")
    tf_first, tf_depths = depth_calls(tf_model.seen, 2)
    torch_first, torch_depths = depth_calls(torch_model.seen, 2)
    np.testing.assert_array_equal(tf_first, torch_first)
    # Depth 1 perturbs every window on both, in the same order, with the
    # same Gaussian blur filling each window.
    assert len(tf_depths[0]) == len(torch_depths[0]) == 25
    np.testing.assert_allclose(np.stack(tf_depths[0]), np.stack(torch_depths[0]), atol=1e-5)
    assert len(tf_depths) == len(torch_depths) == 3
    steps = [(step, final) for step, final, _ in logged_depths(spy)]
    assert steps == [(step, final) for step, final, _ in logged_depths(torch_calls)] == [
        (33, False), (66, False), (100, True)]


@pytest.mark.parametrize("kwargs, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_calls_that_cannot_run_are_refused_before_the_logger_and_the_model(spy, kwargs, message):
    model = BoxModel()
    with pytest.raises(ValueError, match=message):
        run(model, **{"substrate": "fade", **kwargs})
    assert spy == [] and model.seen == [] and model.trainable is True


@pytest.mark.parametrize("dtype", ["float64", "float16", "uint8", "bool"])
@pytest.mark.parametrize("as_tensor", [False, True], ids=["array", "tensor"])
def test_inputs_of_any_real_type_are_scored_as_float32(spy, dtype, as_tensor):
    original = typed_images()[dtype]
    x = tf.constant(original) if as_tensor else original.copy()
    model = BoxModel()
    blends, logits, _ = run(model, x=x, substrate="fade", max_depth=1)
    assert {batch.dtype for batch in model.seen} == {np.dtype(np.float32)}
    np.testing.assert_array_equal(model.seen[0][0], original.astype(np.float32)[0])
    assert blends.dtype == np.float32 and np.isfinite(logits).all()
    np.testing.assert_array_equal(np.asarray(x), original)


class Unscorable(BoxModel):
    """The box model, returning what `output(logits, images)` makes of its logits."""

    def __init__(self, output):
        super().__init__()
        self.output = output

    def __call__(self, x):
        return self.output(super().__call__(x), x)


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

    def __call__(self, x):
        self.seen.append(np.array(x))
        return self.make(x)


def box_scores(x):
    return box_logits(x, lambda v: tf.reduce_mean(v, axis=(1, 2, 3)), lambda cols: tf.stack(cols, axis=1))


# Scores of each real type a model may return: tensors cast to it, and a
# callable returning NumPy.
REAL_SCORES = {
    "float64": lambda x: box_scores(tf.cast(x, tf.float64)),
    "float16": lambda x: tf.cast(box_scores(x), tf.float16),
    "bfloat16": lambda x: tf.cast(box_scores(x), tf.bfloat16),
    "int32": lambda x: tf.cast(box_scores(x) * 1000, tf.int32),
    "bool": lambda x: box_scores(x) > 1.5,
    "numpy-float64": lambda x: box_scores(x).numpy().astype(np.float64),
}


@pytest.mark.parametrize("batch_size", [16, 1])
@pytest.mark.parametrize("make", REAL_SCORES.values(), ids=REAL_SCORES.keys())
def test_scores_of_any_real_type_are_used_as_float32(spy, make, batch_size):
    _, logits, _ = run(Typed(make), substrate="fade", batch_size=batch_size)
    typed = [args for _, _, args in logged_depths(spy)]
    spy.clear()
    _, expected_logits, _ = run(Typed(lambda x: tf.cast(make(x), tf.float32)), substrate="fade",
                                batch_size=batch_size)
    expected = [args for _, _, args in logged_depths(spy)]
    assert len(typed) == len(expected)
    for got, want in zip(typed, expected):
        assert got[1].dtype == got[2].dtype == np.float32
        np.testing.assert_array_equal(got[6], want[6])  # the maps
    assert logits.dtype == np.float32
    np.testing.assert_array_equal(logits, expected_logits)


def linear_box_model(dtype):
    """The box model as one Keras Dense layer computing in `dtype`."""
    import keras

    model = keras.Sequential([keras.Input((3, SIDE, SIDE)), keras.layers.Flatten(),
                              keras.layers.Dense(NUM_CLASSES, use_bias=False, dtype=dtype)])
    model.layers[-1].set_weights([linear_box_weights().T])
    return model


def test_a_float64_model_gives_the_maps_of_its_float32_copy(spy):
    maps = {}
    for dtype in ("float64", "float32"):
        spy.clear()
        run(linear_box_model(dtype), substrate="fade")
        maps[dtype] = np.stack([args[6] for _, _, args in logged_depths(spy)])
    np.testing.assert_allclose(maps["float64"], maps["float32"], rtol=1e-4, atol=1e-5)
    assert_maps_peak_on_boxes(maps["float64"][-1][:, -1])


class Float64BoxNet(tf.Module):
    """The box model in TensorFlow's operations, its weights float64, which takes only float64 images."""

    def __init__(self):
        super().__init__()
        self.weights = tf.Variable(linear_box_weights().T, dtype=tf.float64)

    def __call__(self, x):
        return tf.matmul(tf.reshape(x, (tf.shape(x)[0], -1)), self.weights)


class VariablesNotTensorflows:
    """`net` behind an object whose variables is a method of its own, not TensorFlow's list."""

    def __init__(self, net):
        self.net = net

    def variables(self):
        return []

    def __call__(self, x):
        return self.net(x)


# A model of another dtype than the float32 image it is handed: id, the model
# made of the net, the wrapper the refusal advises, and the error it gives.
OTHER_DTYPE_MODELS = [
    ("float64-module", lambda net: net, "lambda x: net(tf.cast(x, tf.float64))", tf.errors.InvalidArgumentError),
    ("float64-in-a-lambda", lambda net: (lambda x: net(x)), "lambda x: net(tf.cast(x, dtype))",
     tf.errors.InvalidArgumentError),
    ("float64-in-a-tf-function", lambda net: tf.function(lambda x: net(x)), "lambda x: net(tf.cast(x, dtype))",
     TypeError),
    ("float64-variables-not-tensorflows", VariablesNotTensorflows, "lambda x: net(tf.cast(x, dtype))",
     tf.errors.InvalidArgumentError),
]


@pytest.mark.parametrize("make, advice, error",
                         [pytest.param(*case[1:], id=case[0]) for case in OTHER_DTYPE_MODELS])
def test_a_model_of_another_dtype_is_refused_before_the_logger_with_a_wrapper_that_runs_it(spy, make, advice,
                                                                                          error):
    net = Float64BoxNet()
    with pytest.raises(ValueError, match="hands it the image as float32") as refused:
        run(make(net), substrate="fade")
    assert advice in str(refused.value), refused.value
    assert isinstance(refused.value.__cause__, error) and spy == []
    wrapped = eval(advice, {"tf": tf, "net": net, "dtype": tf.float64})
    _, logits, _ = run(wrapped, substrate="fade")
    assert np.isfinite(logits).all()


@pytest.mark.parametrize("make, named", [
    (lambda x: tf.cast(box_scores(x), tf.complex64), "scores of type complex64"),
    (lambda x: box_scores(x).numpy().astype(np.complex128), "scores of type complex128"),
    (lambda x: tf.strings.as_string(box_scores(x)), "scores of type string"),
], ids=["complex64", "numpy-complex128", "string"])
def test_scores_no_float32_can_hold_are_refused_before_the_logger(spy, make, named):
    model = Typed(make)
    with pytest.raises(ValueError, match=re.escape(NOT_REAL_SCORES.format(named))):
        run(model, substrate="fade")
    assert spy == [] and only_the_untouched_image(model.seen)


def serving_signature():
    """A graph function whose input signature fixes the batch at 1."""
    return tf.function(box_scores, input_signature=[tf.TensorSpec((1, 3, SIDE, SIDE), tf.float32)])


def keras_batch_of_one():
    """A Keras model built on keras.Input(batch_size=1) that reads its batch
    size from the input's static shape."""
    import keras

    inputs = keras.Input((3, SIDE, SIDE), batch_size=1)
    flat = keras.ops.reshape(inputs, (inputs.shape[0], -1))
    dense = keras.layers.Dense(NUM_CLASSES, use_bias=False)
    model = keras.Model(inputs, dense(flat))
    dense.set_weights([linear_box_weights().T.astype(np.float32)])
    return model


def first_image_only():
    return lambda x: box_scores(x[:1])


@pytest.mark.parametrize("make_model, returned", [
    (serving_signature, "raised TypeError"), (keras_batch_of_one, "raised ValueError"),
    (first_image_only, "returned an array shaped (1, 3)")],
    ids=["tf-function-signature", "keras-input-batch-1", "first-image-only"])
def test_a_model_that_takes_one_image_per_call_needs_batch_size_1(spy, make_model, returned):
    model, scored = make_model(), Typed(lambda x: model(x))
    with pytest.raises(ValueError, match=ONE_IMAGE_PER_CALL) as refusal:
        run(scored, substrate="fade")
    assert f"(it {returned})" in str(refusal.value)
    assert spy == [] and only_the_untouched_image(scored.seen)
    run(scored, substrate="fade", batch_size=1)
    one_at_a_time = np.stack([args[6] for _, _, args in logged_depths(spy)])
    spy.clear()
    run(Typed(lambda x: tf.cast(model(x), tf.float32)), substrate="fade", batch_size=1)
    np.testing.assert_array_equal(one_at_a_time, np.stack([args[6] for _, _, args in logged_depths(spy)]))


def test_a_model_that_fails_on_one_image_too_raises_its_own_error(spy):
    model = Typed(lambda x: tf.reshape(x, (5,)))
    with pytest.raises(tf.errors.InvalidArgumentError):
        run(model, substrate="fade")
    assert spy == [] and [len(batch) for batch in model.seen] == [1]


class Squeezing(BoxModel):
    """The box model ending with tf.squeeze: (K,) for one image, (B, K) for more."""

    def __call__(self, x):
        return tf.squeeze(super().__call__(x))


@pytest.mark.parametrize("batch_size", [1, 2, 16])
@pytest.mark.parametrize("targets", EXPLAINED.values(), ids=EXPLAINED.keys())
def test_a_model_that_squeezes_its_batch_axis_is_refused_before_the_logger(spy, targets, batch_size):
    model = Squeezing()
    with pytest.raises(ValueError, match=SQUEEZED_OUTPUT):
        run(model, targets=targets, substrate="fade", batch_size=batch_size)
    assert spy == [] and only_the_untouched_image(model.seen)


class CostlyCalls(BoxModel):
    """The box model, each call costing 3 ms, so that batches grow to batch_size."""

    def __call__(self, x):
        time.sleep(0.003)
        return super().__call__(x)


def test_numpy_integers_are_whole_numbers(spy):
    model = CostlyCalls()
    run(model, substrate="fade", max_depth=np.int64(2), batch_size=np.int32(3), channel_ix=np.int64(1))
    assert [step for step, _, _ in logged_depths(spy)] == [50, 100]
    assert max(len(batch) for batch in model.seen) == 3


def test_blur_kernel_at_224_is_15(spy):
    # The square root of 224 is 14.97: truncated to 14, then made odd.
    x = image(224, 224)
    model = BoxModel()
    run(model, x, substrate="blur", max_depth=1)
    first = depth_calls(model.seen, 2)[1][0][0]  # the bottom-right window, evaluated first
    window = np.s_[..., 196:, 196:]
    for k_size, matches in ((15, True), (13, False), (17, False)):
        blurred = gaussian_blur(torch.tensor(x), k_size).numpy()
        assert np.allclose(first[window], blurred[window], atol=1e-5) == matches, k_size


def test_progress_bars_say_what_they_count(monkeypatch):
    bars = []
    monkeypatch.setattr(attribution, "Logger", spy_logger()[0])
    monkeypatch.setattr(attribution, "tqdm", lambda iterable, **kwargs: bars.append(kwargs) or iterable)
    run(x=image(64, 64), substrate="fade")
    assert [bar["desc"] for bar in bars] == [f"depth {depth}/3: {work} windows"
                                             for depth in (1, 2, 3) for work in ("testing", "scoring")]


def test_docstrings_say_where_the_map_is_written():
    for module in (attribution, saliency):
        doc = " ".join(module.hierarchical_perturbation.__doc__.split())
        assert "written only into the alpha channel of the PNG" in doc


def test_binding_errors():
    with pytest.raises(TypeError, match=r"hierarchical_perturbation\(\) takes at least 4 positional arguments \(3 given\)"):
        attribution.hierarchical_perturbation(config(), BoxModel(), TARGETS)
    with pytest.raises(TypeError, match=r"normalise\(\) takes exactly 1 positional argument \(2 given\)"):
        attribution.normalise(1, 2)


@pytest.mark.parametrize("x, expected", NORMALISE_CASES.values(), ids=NORMALISE_CASES.keys())
def test_normalise_scales_the_whole_tensor(x, expected):
    np.testing.assert_allclose(attribution.normalise(x=tf.constant(x)).numpy(), expected, rtol=1e-6)


def logger_config():
    from korvex.common_utils.config import Config, UserConfig, VisionConfig

    return Config(user_config=UserConfig(verbose=2, device="CPU"),
                  vision_config=VisionConfig(class_list=["top", "bottom", "all"], target_classes=TARGET_CLASSES,
                                             max_steps=10))


def test_runs_with_the_run_logger(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(attribution, "tqdm", quiet_tqdm)
    _, _, logger = attribution.hierarchical_perturbation(logger_config(), BoxModel(), TARGETS, image(),
                                                         substrate="fade", max_depth=1)
    assert isinstance(logger, attribution.Logger)
    names = sorted(p.name for p in (tmp_path / "korvex_files").iterdir())
    assert names == ["feature_isolation_10_0_top.png", "feature_isolation_10_1_bottom.png"]


@pytest.mark.parametrize("type, base_classes, infix", [
    ("feature_isolation", [1], "base_bottom_target_"),
    ("isolation", [0, 1], "base_top_target_"),
    ("sample_isolation", None, "sample_0_"),
], ids=["feature-base", "isolation-base", "sample"])
@pytest.mark.parametrize("given", [False, True], ids=["new-logger", "given-logger"])
def test_base_class_names_labels_and_files(tmp_path, monkeypatch, type, base_classes, infix, given):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(attribution, "tqdm", quiet_tqdm)
    logger = attribution.Logger(logger_config(), TARGETS, [], [], None, None, "baseline") if given else None
    _, _, logger = attribution.hierarchical_perturbation(logger_config(), BoxModel(), TARGETS, image(), type=type,
                                                         base_classes=base_classes, substrate="fade", max_depth=1,
                                                         logger=logger)
    assert logger.base_class_labels_str == infix and logger.type == type
    names = sorted(p.name for p in (tmp_path / "korvex_files").iterdir())
    assert names == [f"{type}_10_{i}_{infix}{label}.png" for i, label in enumerate(["top", "bottom"])]


@pytest.mark.parametrize("class_list, base_classes", [(None, [2]), (["top"], [1])],
                         ids=["not-a-target", "no-label"])
def test_an_unnameable_base_class_leaves_a_given_logger_as_it_was(tmp_path, monkeypatch, class_list, base_classes):
    monkeypatch.chdir(tmp_path)
    logger = attribution.Logger(logger_config(), TARGETS, [], [], None, None, "baseline")
    before = dict(vars(logger))
    config = logger_config()
    config.vision_config.class_list = class_list or config.vision_config.class_list
    with pytest.raises(ValueError, match="base_classes must start with a class of"):
        attribution.hierarchical_perturbation(config, BoxModel(), TARGETS, image(), base_classes=base_classes,
                                              logger=logger)
    assert vars(logger) == before


class Ignoring(BoxModel):
    """Logits that do not depend on the image."""

    def __call__(self, x):
        return tf.zeros_like(super().__call__(x)) + tf.constant([1.0, 2.0, 3.0])


class Rising(BoxModel):
    """Logits that only rise when a window is faded to zeros."""

    def __call__(self, x):
        return -super().__call__(x)


class RisingRoundedByBatch(Rising):
    """Rising logits that a batch of 4 or more rounds one step lower, as a
    plain linear layer does on some CPUs, where a larger batch picks another
    matrix kernel: every window then seems to lower every logit a little."""

    def __call__(self, x):
        scores = super().__call__(x)
        return scores if len(x) < 4 else tf.math.nextafter(scores, -np.inf)


class RisingRoundedByPlace(Rising):
    """Rising logits that rows after the second of a batch round one step
    lower, as a matrix kernel that takes rows two at a time may round the
    rows left over: the same image scores otherwise at another place of a
    batch of the same size."""

    def __call__(self, x):
        scores = super().__call__(x)
        return tf.concat([scores[:2], tf.math.nextafter(scores[2:], -np.inf)], axis=0)


@pytest.mark.parametrize("model, evidence", [
    pytest.param(Ignoring, False, id="model-ignores-image"), pytest.param(Rising, False, id="logit-only-rises"),
    pytest.param(BoxModel, True, id="evidence"),
    pytest.param(RisingRoundedByBatch, False, id="batch-sized-rounding"),
    pytest.param(RisingRoundedByPlace, False, id="place-in-batch-rounding")])
def test_a_map_without_evidence_is_written_transparent(tmp_path, monkeypatch, model, evidence):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(attribution, "tqdm", quiet_tqdm)
    attribution.hierarchical_perturbation(logger_config(), model(), TARGETS, image(), substrate="fade", max_depth=2)
    for path in sorted((tmp_path / "korvex_files").iterdir()):
        with Image.open(path) as png:
            assert png.mode == "RGBA"
            alpha = np.asarray(png)[..., -1]
        if evidence:
            assert alpha.max() == 255 and alpha.min() < 128, path.name
        else:
            assert alpha.max() == 0, path.name


class KerasBoxModel(tf.keras.Model):
    def call(self, x):
        return box_logits(x, lambda v: tf.reduce_mean(v, axis=(1, 2, 3)), lambda cols: tf.stack(cols, axis=1))


# A model given as a plain callable: id, and how it is made of a Keras model.
PLAIN_CALLABLES = [
    ("function", lambda net: (lambda x: net(x))),
    ("bound-method", lambda net: net.call),
]


@pytest.mark.parametrize("make", [pytest.param(case[1], id=case[0]) for case in PLAIN_CALLABLES])
def test_a_model_given_as_a_plain_callable_gives_the_maps_of_its_keras_model(spy, make):
    net = KerasBoxModel()
    blends, logits, _ = run(net, substrate="fade")
    plain = make(net)
    plain_blends, plain_logits, _ = run(plain, substrate="fade")
    np.testing.assert_allclose(plain_blends, blends)
    np.testing.assert_allclose(plain_logits, logits)
    assert not hasattr(plain, "trainable") or plain is net


@pytest.mark.parametrize("model", [pytest.param("not a model", id="text"), pytest.param(3, id="number")])
def test_a_model_that_is_not_callable_is_refused_before_the_logger(spy, model):
    with pytest.raises(TypeError, match="model must be callable: a Keras model"):
        run(model, substrate="fade")
    assert spy == []
