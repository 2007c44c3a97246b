"""korvex.vision.synthesis_tf: prototype generation on TensorFlow.

Most tests run tiny Keras models on 4 x 4 images with a spy Logger (and spy
blur, rate probes or objectives where they show the rule), bound in the
module's namespace the way the generator looks its names up. One test runs
the real thing on the digits CNN.
"""
import inspect
import logging
import re

import numpy as np
import pytest

tf = pytest.importorskip("tensorflow")
keras = pytest.importorskip("keras")

from korvex.common_utils.config import Config, UserConfig, VisionConfig  # noqa: E402
from korvex.vision import synthesis_tf  # noqa: E402

import models_tf  # noqa: E402

SIZE = 4  # image height and width of the small cases
RGB = np.s_[..., :3]
ALPHA = np.s_[..., 3:]


def make_config(verbose=0, **vision):
    settings = dict(
        max_steps=4, log_freq=2, lr=0.1, isolation_lr=0.05, find_lr_steps=0, find_lr_windows=2,
        mode="tf", use_blur=False, input_dim=(SIZE, SIZE), channel_ix=3, logit_clamp=False,
        class_list=["first", "second", "third"], target_classes=[0], target_class_ix=[0],
    )
    settings.update(vision)
    return Config(user_config=UserConfig(device="cpu", verbose=verbose), vision_config=VisionConfig(**settings))


class SpyLogger:
    """Records the generator's calls, copying what it is handed."""

    instances = []

    def __init__(self, *args):
        self.args = args
        self.updates = []
        self.calls = []
        self.target_class_labels = [f"class {i}" for i in range(10)]
        SpyLogger.instances.append(self)

    def update(self, *args):
        self.updates.append(args)

    def step_log(self, step, logits, probs, losses, lrs):
        self.calls.append(dict(kind="step_log", step=step, logits=logits.copy(), probs=probs.copy(),
                               losses=losses.copy(), lrs=list(lrs)))

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final):
        self.calls.append(dict(kind="verbose_log", step=step, final=final, logits=logits.copy(),
                               probs=probs.copy(), losses=losses.copy(), lrs=list(lrs),
                               transformed_input=transformed_input.copy(), post_proc=post_proc.copy(),
                               alpha_collapsed=post_proc_alpha_collapsed.copy(),
                               orig_logits=orig_logits.copy()))

    def cadence(self):
        return [(c["kind"], c["step"]) + ((True,) if c.get("final") else ()) for c in self.calls]


@pytest.fixture
def spy_logger(monkeypatch):
    SpyLogger.instances = []
    monkeypatch.setattr(synthesis_tf, "Logger", SpyLogger)
    return SpyLogger


class MeanModel(keras.Model):
    """Three logits: the image mean times `scale`, then two zeros. With
    `scale` 0 every step has the same probabilities."""

    def __init__(self, scale=1.0):
        super().__init__()
        self.scale = scale
        self.inputs_seen = []

    def call(self, x):
        self.inputs_seen.append(x.numpy())
        first = tf.reduce_mean(x, axis=[1, 2, 3])[:, None] * self.scale
        return tf.concat([first, tf.zeros_like(first), tf.zeros_like(first)], axis=1)


class SegmentationModel(keras.Model):
    """Per-pixel logits (batch, height, width, 2): the first channel and its negative."""

    def call(self, x):
        return tf.concat([x[..., :1], -x[..., :1]], axis=-1)


class Recorder:
    """An objective of the keyword protocol that records every call and
    returns `sign` times the mean of its input (one loss for the one item)."""

    def __init__(self, sign=1.0):
        self.sign = sign
        self.calls = []
        self.seen = []  # each call's input as it was then (the variable moves on)

    def __call__(self, **keywords):
        self.calls.append(keywords)
        self.seen.append(keywords["input"].numpy())
        return self.sign * tf.reduce_mean(keywords["input"], axis=[1, 2, 3])

    def inputs(self):
        return self.seen

    def losses(self):
        return [self.sign * float(np.mean(x)) for x in self.seen]


def generate(config, model, target_mask, input, **options):
    """`generator` with the colour channels of the small cases selected."""
    options.setdefault("channel_slice", RGB)
    return synthesis_tf.generator(config, model, target_mask, input, **options)


def start_images(items=1, channels=3, seed=0):
    return np.random.default_rng(seed).uniform(0.3, 0.7, (items, SIZE, SIZE, channels)).astype("float32")


def first_class(items=1, classes=3):
    mask = np.zeros((items, classes), "float32")
    mask[:, 0] = 1
    return mask


# --- module set-up -------------------------------------------------------


def test_module_binds_names_and_defaults_once():
    from korvex.common_utils import console, rate_probe, run_ledger
    from korvex.vision import augment_tf, criteria_tf

    assert synthesis_tf.Logger is run_ledger.Logger
    assert synthesis_tf.RateProbe is rate_probe.RateProbe
    assert synthesis_tf.log is console.log
    assert synthesis_tf.blur is augment_tf.blur and synthesis_tf.compose is augment_tf.compose
    assert synthesis_tf.np is np and synthesis_tf.tf is tf
    parameters = inspect.signature(synthesis_tf.generator).parameters
    assert list(parameters)[:4] == ["config", "model", "target_mask", "input"] and len(parameters) == 18
    defaults = {name: p.default for name, p in parameters.items()}
    assert defaults["objectives"] == [criteria_tf.logit_objective]
    assert defaults["preprocessing"] is tf.identity
    assert defaults["optim"] is tf.optimizers.Adam
    assert defaults["transforms"] == [] and defaults["post_processing"] == []
    assert defaults["type"] == "prototype"


# --- settings that cannot run ---------------------------------------------


@pytest.mark.parametrize(
    "settings, options, message",
    [
        pytest.param(dict(max_steps=0), {}, "max_steps must be at least 1", id="max_steps-0"),
        pytest.param(dict(log_freq=0), {}, "log_freq must be at least 1", id="log_freq-0"),
        pytest.param(dict(find_lr_steps=2, find_lr_windows=3), dict(type="baseline"), "find_lr_steps (2)",
                     id="fewer-lr-steps-than-windows"),
        pytest.param(dict(), dict(type="prototypes"), "type must be one of", id="unknown-type"),
        pytest.param(dict(verbose=1, class_list=None), {}, "class_list must hold one name per class of target_mask (3)",
                     id="no-class-names"),
        pytest.param(dict(class_list=["first"]), dict(target_mask=np.array([[False, False, True]]), type="isolation"),
                     "class 2 is marked", id="class-names-short-of-a-target"),
        pytest.param(dict(verbose=1), dict(target_mask=first_class(2), input=start_images(2)),
                     "target_class_ix must hold one class index per row of target_mask (2 rows)",
                     id="target-class-ix-per-item"),
        pytest.param(dict(find_lr_steps=2, find_lr_windows=1, min_lr=0), {}, "min_lr must be above 0",
                     id="min-lr-zero"),
        pytest.param(dict(use_blur=True, blur_max=float("nan")), {},
                     "blur_max must be a number, the blur kernel's size as a fraction of the largest side of "
                     "input_dim, got nan", id="blur-max-nan"),
        pytest.param(dict(use_blur=True, blur_min=float("nan")), dict(type="baseline"), "blur_min must be a number",
                     id="blur-min-nan"),
        pytest.param(dict(), dict(channel_slice=None), "channel_slice must be an index object", id="no-channel-slice"),
        pytest.param(dict(use_alpha=True), dict(input=start_images(channels=4)), "alpha_slice must be an index object",
                     id="no-alpha-slice"),
        pytest.param(dict(), dict(objectives=[]), "objectives must hold at least one objective", id="no-objectives"),
        pytest.param(dict(mode="pt"), {}, "mode must be 'tf' for the TensorFlow generator, got 'pt'",
                     id="pytorch-mode"),
        pytest.param(dict(verbose=1, target_classes=[0, 2], target_class_ix=[2, 0]),
                     dict(target_mask=np.eye(3, dtype="float32")[[0, 2]], input=start_images(2)),
                     "target_class_ix must name a target of each row of target_mask: entry 0 is 2 ('third'), which "
                     "row 0 does not mark (it marks 0 ('first'))", id="target-class-ix-of-another-row"),
        pytest.param(dict(verbose=1, target_classes=[0, 2], target_class_ix=[0, -1]),
                     dict(target_mask=np.eye(3, dtype="float32")[[0, 2]], input=start_images(2)),
                     "entry 1 is -1, which row 1 does not mark (it marks 2", id="target-class-ix-negative"),
        pytest.param(dict(max_steps=4, find_lr_steps=4, find_lr_windows=2), {},
                     "find_lr_steps (4) must be below max_steps (4) while the learning-rate range test runs",
                     id="range-test-as-long-as-the-run"),
        pytest.param(dict(max_steps=10, find_lr_steps=20, find_lr_windows=4), dict(type="baseline"),
                     "find_lr_steps (20) must be below max_steps (10)", id="range-test-longer-than-the-run"),
    ],
)
def test_unrunnable_settings_are_refused_before_the_logger(spy_logger, settings, options, message):
    call = {**dict(target_mask=first_class(), input=start_images()), **options}
    config = make_config(**settings)
    with pytest.raises(ValueError, match=re.escape(message)):
        generate(config, MeanModel(), **call)
    assert spy_logger.instances == []
    earlier = SpyLogger()
    with pytest.raises(ValueError, match=re.escape(message)):
        generate(config, MeanModel(), **call, logger=earlier)
    assert earlier.updates == []  # never re-armed


def test_blur_kernels_wider_than_the_image_still_run(spy_logger):
    """The blur pads to the image whatever the kernel (111 pixels on 4 x 4): nothing to refuse."""
    config = make_config(use_blur=True, input_dim=(224, 224), max_steps=3)
    final_inputs, _, _ = generate(config, MeanModel(), first_class(), start_images(), objectives=[Recorder(-1.0)],
                                  type="baseline")
    assert np.isfinite(final_inputs).all() and not np.allclose(final_inputs, start_images())


@pytest.mark.parametrize("kind, settings", [
    pytest.param("prototype", {}, id="prototype"),
    pytest.param("baseline", dict(find_lr_steps=8, find_lr_windows=2), id="baseline-after-a-range-test"),
])
def test_korvex_graph_functions_trace_once_for_the_shapes_of_two_runs(spy_logger, caplog, kind, settings):
    """A 224 schedule gives forty steps some twenty kernel sizes: the blur
    and the transforms trace once, for the items' shape, and TensorFlow
    warns of no retracing."""
    from korvex.vision import augment_tf

    transforms = augment_tf.get_transforms("m", SIZE, SIZE, RGB, ALPHA)
    functions = {"blur": augment_tf.blur, "gaussian_kernel": augment_tf.gaussian_kernel, "transform": transforms[0]}
    before = {name: f.experimental_get_tracing_count() for name, f in functions.items()}
    config = make_config(use_blur=True, input_dim=(224, 224), max_steps=40, **settings)
    with caplog.at_level(logging.WARNING, logger="tensorflow"):
        for _ in range(2):
            generate(config, MeanModel(), first_class(), start_images(), objectives=[Recorder(-1.0)],
                     transforms=transforms, type=kind)
    traced = {name: f.experimental_get_tracing_count() - before[name] for name, f in functions.items()}
    assert traced["blur"] <= 1 and traced["gaussian_kernel"] <= 1 and traced["transform"] == 1, traced
    assert [r.getMessage() for r in caplog.records if "retracing" in r.getMessage()] == []


# --- logging cadence -------------------------------------------------------

V, S = "verbose_log", "step_log"


@pytest.mark.parametrize(
    "max_steps, log_freq, verbose, expected",
    [
        pytest.param(10, 4, 1, [(V, 1), (S, 2), (S, 3), (V, 4), (S, 5), (S, 6), (S, 7), (V, 8), (S, 9),
                                (S, 10), (V, 10, True)], id="10-steps-every-4"),
        pytest.param(10, 4, 0, [(V, 1), (V, 4), (V, 8), (V, 10, True)], id="10-steps-every-4-quiet"),
        pytest.param(1, 5, 1, [(S, 1), (V, 1, True)], id="one-step"),
        pytest.param(1, 5, 0, [(V, 1, True)], id="one-step-quiet"),
        pytest.param(5, 1, 1, [(V, 1), (V, 2), (V, 3), (V, 4), (S, 5), (V, 5, True)], id="every-step"),
        pytest.param(3, 10, 1, [(V, 1), (S, 2), (S, 3), (V, 3, True)], id="log_freq-beyond-run"),
    ],
)
def test_logging_cadence(spy_logger, max_steps, log_freq, verbose, expected):
    config = make_config(verbose=verbose, max_steps=max_steps, log_freq=log_freq)
    generate(config, MeanModel(), first_class(), start_images(), objectives=[Recorder()])
    assert spy_logger.instances[0].cadence() == expected


def test_logger_is_created_from_the_callers_arguments_or_rearmed(spy_logger):
    mask, transforms = [[1.0, 0.0, 0.0]], []
    config = make_config(max_steps=1)
    _, _, created = generate(config, MeanModel(), mask, start_images(), transforms=transforms,
                                           base_classes=[2], base_class_ix=[1], type="baseline")
    assert created.args[1] is mask and created.args[3] is transforms
    assert created.args[4:] == ([2], [1], "baseline")
    earlier = SpyLogger()
    _, _, returned = generate(config, MeanModel(), mask, start_images(), logger=earlier)
    assert returned is earlier and len(spy_logger.instances) == 2
    assert earlier.updates[0][1] is mask and earlier.updates[0][6] == "prototype"


# --- gradient-blur schedule ----------------------------------------------


class SpyBlur:
    def __init__(self, step_of):
        self.step_of = step_of
        self.calls = []

    def __call__(self, x, ks=3, sigma=1.0):
        self.calls.append((self.step_of(), ks, sigma))
        return x


@pytest.mark.parametrize(
    "settings, kind, expected",
    [
        pytest.param(dict(input_dim=(224, 224), blur_max=0.5, blur_min=0.01, max_steps=100, find_lr_steps=20,
                          find_lr_windows=4),
                     "prototype", [(21, 111), (22, 105), (23, 101)], id="224-example-starts"),
        pytest.param(dict(input_dim=(8, 8), blur_max=2.0, blur_min=0.01, max_steps=5),
                     "prototype", [(1, 7), (2, 3)], id="capped-at-image-and-1"),
        pytest.param(dict(max_steps=10, find_lr_steps=9, find_lr_windows=3), "baseline", [], id="one-blur-step"),
        pytest.param(dict(input_dim=(8, 8), blur_max=2.0, max_steps=5), "isolation", [], id="isolation"),
        pytest.param(dict(input_dim=(8, 8), blur_max=0.0, blur_min=0.0, max_steps=5), "prototype", [],
                     id="zero-blur-blurs-no-step"),
    ],
)
def test_blur_schedule(spy_logger, monkeypatch, settings, kind, expected):
    objective = Recorder(sign=-1.0)
    blur = SpyBlur(step_of=lambda: len(objective.calls))
    monkeypatch.setattr(synthesis_tf, "blur", blur)
    generate(make_config(use_blur=True, **settings), MeanModel(), first_class(), start_images(),
                           objectives=[objective], type=kind)
    assert [(step, ks) for step, ks, _ in blur.calls[:3]] == expected
    assert all(sigma == ks / 6 for _, ks, sigma in blur.calls)
    kernel_sizes = [ks for _, ks, _ in blur.calls]
    assert kernel_sizes == sorted(kernel_sizes, reverse=True) and all(ks % 2 == 1 for ks in kernel_sizes)
    if kind == "prototype" and settings["max_steps"] == 100:
        # 80 shrinking steps end on a run of unblurred kernel sizes of 1.
        assert 40 < len(blur.calls) < 80 and blur.calls[-1][1] == 3


# --- keep-best and loss-store rules ---------------------------------------


@pytest.mark.parametrize(
    "kind, settings, scale, sign, kept_step",
    [
        pytest.param("prototype", {}, 1.0, 1.0, 1, id="wrong-way-keeps-step-1"),
        pytest.param("prototype", {}, 1.0, -1.0, 5, id="right-way-keeps-last"),
        pytest.param("prototype", {}, 0.0, 1.0, 5, id="tie-keeps-last"),
        pytest.param("prototype", dict(always_update=True), 1.0, 1.0, 5, id="always_update"),
        pytest.param("prototype", dict(objective_weight=-1.0), 1.0, 1.0, 5, id="negative-objective_weight"),
        pytest.param("baseline", {}, 1.0, 1.0, 5, id="baseline"),
        pytest.param("isolation", {}, 1.0, 1.0, 5, id="isolation"),
    ],
)
def test_keep_best_and_loss_store(spy_logger, kind, settings, scale, sign, kept_step):
    # Minimising the image mean lowers the target (first) logit: the target
    # probability falls at every step unless `scale` is 0.
    objective = Recorder(sign=sign)
    start = start_images()
    final_inputs, _, logger = generate(
        make_config(max_steps=5, **settings), MeanModel(scale), first_class(), start, objectives=[objective],
        type=kind)
    np.testing.assert_allclose(final_inputs, objective.inputs()[kept_step - 1])
    final = logger.calls[-1]
    assert final["final"]
    np.testing.assert_allclose(final["losses"], [[objective.losses()[kept_step - 1]]], rtol=1e-6)
    np.testing.assert_allclose(final["post_proc"], objective.inputs()[kept_step - 1])


def test_stored_input_is_a_copy_of_the_variable(spy_logger):
    # Step 1 stores the starting image; the variable moves on right after.
    start = start_images(items=2)
    generate(make_config(max_steps=3, log_freq=10), MeanModel(), first_class(2), start,
                           objectives=[Recorder(sign=-1.0)])
    step_1 = spy_logger.instances[0].calls[0]
    assert step_1["step"] == 1
    np.testing.assert_allclose(step_1["post_proc"], start)
    assert not np.allclose(spy_logger.instances[0].calls[-1]["post_proc"], start)


# --- what the objectives receive ------------------------------------------

KEYWORDS = ["input", "all_inputs", "orig_input", "orig_logits", "all_logits", "logits", "target_mask",
            "alpha_mask", "alpha"]


def test_objective_keywords_per_step_and_item(spy_logger):
    objective = Recorder()
    model = MeanModel()
    model.trainable = True
    start = start_images(items=2, channels=4)
    caller_copy = start.copy()
    alpha_mask = np.ones((1, SIZE, SIZE, 1))
    generate(make_config(max_steps=2), model, first_class(2), start, objectives=[objective],
                           preprocessing=lambda x: x * 2.0, alpha_mask=alpha_mask, alpha_slice=ALPHA,
                           channel_slice=RGB)
    assert len(objective.calls) == 4  # two steps of two items
    orig_logits = spy_logger.instances[0].calls[-1]["orig_logits"]
    for n, keywords in enumerate(objective.calls):
        step, ix = divmod(n, 2)
        assert list(keywords) == KEYWORDS
        if step == 0:
            assert keywords["all_inputs"] == []
        else:
            assert keywords["all_inputs"].shape == (2, SIZE, SIZE, 4)
        np.testing.assert_allclose(keywords["orig_input"], start[ix:ix + 1, ..., :3] * 2.0)
        np.testing.assert_allclose(keywords["orig_logits"], orig_logits[ix:ix + 1])
        assert keywords["all_logits"].shape == (2, 3) and keywords["logits"].shape == (1, 3)
        np.testing.assert_array_equal(keywords["target_mask"], [[1, 0, 0]])
        assert keywords["alpha_mask"].dtype == tf.float64
        np.testing.assert_allclose(keywords["alpha"], objective.seen[n][..., 3:])
    np.testing.assert_array_equal(start, caller_copy)
    assert model.trainable is False


@pytest.mark.parametrize(
    "weights, expected",
    [
        pytest.param(None, [1.0, 1.0], id="none-is-ones"),
        pytest.param([1, 3], [1.0, 3.0], id="ints"),
        pytest.param(np.array([2, 2]), [2.0, 2.0], id="int-array"),
        pytest.param(0.5, [0.5, 0.5], id="bare-number"),
    ],
)
def test_objective_weights(spy_logger, weights, expected):
    objective = Recorder()
    generate(make_config(max_steps=1), MeanModel(), first_class(), start_images(),
                           objectives=[objective, objective], objective_weights=weights)
    loss = objective.losses()[0]
    np.testing.assert_allclose(spy_logger.instances[0].calls[-1]["losses"], [[w * loss] for w in expected],
                               rtol=1e-6)


def test_logit_clamp_lowers_objective_logits_but_not_probabilities(spy_logger):
    objective = Recorder(sign=-1.0)  # raises the first logit above the untouched one
    generate(make_config(max_steps=5, logit_clamp=True), MeanModel(), first_class(),
                           start_images(), objectives=[objective], type="baseline")
    final = spy_logger.instances[0].calls[-1]
    last_logits = np.array(objective.calls[-1]["logits"])
    np.testing.assert_allclose(last_logits[0, 0], final["orig_logits"][0, 0])
    np.testing.assert_allclose(final["logits"], last_logits)
    orig_probs = tf.nn.softmax(final["orig_logits"]).numpy()
    assert final["probs"][0, 0] > orig_probs[0, 0] + 1e-3


def test_segmentation_logits_are_reduced_except_the_final_ones(spy_logger):
    objective = Recorder()
    start = start_images(items=2)
    _, final_logits, logger = generate(make_config(max_steps=2), SegmentationModel(),
                                                     np.array([[1, 0], [0, 1]]), start, objectives=[objective])
    np.testing.assert_allclose(logger.calls[-1]["orig_logits"],
                               np.stack([start[..., 0].max(axis=(1, 2)), (-start[..., 0]).max(axis=(1, 2))], -1))
    assert objective.calls[0]["logits"].shape == (1, 2)
    assert final_logits.shape == (2, SIZE, SIZE, 2)


# --- alpha channels and the gradient mask ---------------------------------


def test_alpha_only_optimises_alpha_over_raw_colours_preprocessed_once(spy_logger):
    model = MeanModel()
    start = start_images(channels=4)
    mask = np.ones((1, SIZE, SIZE, 4), "float32")
    mask[:, :2] = 0  # the top half of every channel stays as it was
    final_inputs, _, logger = generate(
        make_config(max_steps=3, alpha_only=True), model, first_class(), start, objectives=[Recorder(-1.0)],
        preprocessing=lambda x: x * 2.0, alpha_slice=ALPHA, channel_slice=RGB, input_mask=mask)
    stored = logger.calls[-1]["post_proc"]
    np.testing.assert_allclose(stored[..., :3], start[..., :3])
    np.testing.assert_allclose(stored[:, :2, :, 3], start[:, :2, :, 3])
    assert not np.allclose(stored[:, 2:, :, 3], start[:, 2:, :, 3])
    last_step_input = model.inputs_seen[-2]  # the final logits' call comes after it
    assert last_step_input.shape == (1, SIZE, SIZE, 4)
    np.testing.assert_allclose(last_step_input[..., :3], start[..., :3] * 2.0)
    np.testing.assert_allclose(final_inputs, start[..., :3] * 2.0)


@pytest.mark.parametrize(
    "mask_shape, dtype, masked_pixels_move",
    [
        pytest.param((1, 8, 8, 3), "float32", False, id="one-item-shape"),
        pytest.param((1, 8, 8, 3), "float64", False, id="float64"),
        pytest.param((1, 8, 8, 3), "bool", False, id="bool"),
        pytest.param((1, 8, 8, 3), tf.bool, False, id="tf-bool"),
        pytest.param((8, 8, 3), "float32", True, id="without-batch-axis-ignored"),
    ],
)
def test_input_mask_holds_masked_pixels_through_the_blur(spy_logger, mask_shape, dtype, masked_pixels_move):
    mask = np.ones(mask_shape, "float32")
    mask[..., :4, :, :] = 0  # the top half
    mask = tf.cast(mask, dtype) if isinstance(dtype, tf.DType) else mask.astype(dtype)
    start = np.full((2, 8, 8, 3), 0.5, "float32")
    final_inputs, _, _ = generate(
        make_config(max_steps=4, use_blur=True, input_dim=(8, 8), blur_max=1.0), MeanModel(),
        first_class(2), start, objectives=[Recorder(-1.0)], input_mask=mask, type="baseline")
    assert np.allclose(final_inputs[:, :4], 0.5) != masked_pixels_move
    assert not np.allclose(final_inputs[:, 4:], 0.5)


@pytest.mark.parametrize(
    "objective",
    [lambda **_: tf.ones(1), lambda all_logits, **_: all_logits[:1, 0]],
    ids=["constant", "stored-logits-only"],
)
def test_objectives_that_ignore_the_item_leave_it_unchanged(spy_logger, objective):
    start = start_images()
    config = make_config(use_blur=True, max_steps=3)
    final_inputs, _, logger = generate(config, MeanModel(), first_class(), start, objectives=[objective],
                                       input_mask=np.ones((1, SIZE, SIZE, 3), "float32"), type="baseline")
    np.testing.assert_array_equal(final_inputs, start)
    assert logger.calls[-1]["losses"].shape == (1, 1)


# --- learning-rate range test ------------------------------------------------


class SpyProbe:
    instances = []

    def __init__(self, *args):
        self.args = args
        self.updates = []
        SpyProbe.instances.append(self)

    def update(self, i, lr, losses):
        self.updates.append((i, lr, tuple(losses.shape)))
        return 0.01 * (i + 2)


class RecordingAdam(keras.optimizers.Adam):
    instances = []

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.initial_rate = kwargs["learning_rate"]
        RecordingAdam.instances.append(self)


@pytest.mark.parametrize(
    "kind, probes, initial_rate",
    [
        pytest.param("baseline", 2, 1e-3, id="baseline-searches-from-min_lr"),
        pytest.param("isolation", 0, 0.05, id="isolation-uses-isolation_lr"),
    ],
)
def test_range_test_rates_reach_lrs_and_optimisers(spy_logger, monkeypatch, kind, probes, initial_rate):
    SpyProbe.instances, RecordingAdam.instances = [], []
    monkeypatch.setattr(synthesis_tf, "RateProbe", SpyProbe)
    config = make_config(verbose=1, max_steps=3, log_freq=10, find_lr_steps=2, find_lr_windows=1,
                         min_lr=1e-3, max_lr=1.0)
    generate(config, MeanModel(), first_class(2), start_images(2), objectives=[Recorder()],
                           optim=RecordingAdam, type=kind)
    assert len(SpyProbe.instances) == probes
    assert [o.initial_rate for o in RecordingAdam.instances] == [initial_rate] * 2
    if not probes:
        return
    assert [p.args for p in SpyProbe.instances] == [(1e-3, 1.0, 1, 2, True, "tf", f"class {ix}") for ix in range(2)]
    assert SpyProbe.instances[0].updates == [(0, 1e-3, (1, 1)), (1, 0.02, (1, 1)), (2, 0.03, (1, 1))]
    assert [c["lrs"] for c in spy_logger.instances[0].calls] == [[0.02, 0.02], [0.03, 0.03], [0.04, 0.04],
                                                                  [0.04, 0.04]]
    assert all(np.isclose(o.learning_rate.numpy(), 0.04) for o in RecordingAdam.instances)


# --- the device context ------------------------------------------------------


class DeviceSpy:
    """Stands in for the module's `tf`, recording its device context."""

    def __init__(self):
        self.events = []

    def __getattr__(self, name):
        return getattr(tf, name)

    def device(self, name):
        real, events = tf.device(name), self.events

        class Context:
            def __enter__(self):
                events.append(("enter", name))
                return real.__enter__()

            def __exit__(self, *error):
                events.append(("exit", error[0]))
                return real.__exit__(*error)

        return Context()


class Broken(MeanModel):
    """Scores the untouched input before the run, then fails at the first step."""

    def call(self, x):
        if len(self.inputs_seen) >= 1:
            raise RuntimeError("model failed")
        return super().call(x)


@pytest.mark.parametrize(
    "model, input, error, opened",
    [
        pytest.param(MeanModel, start_images(), None, True, id="completed"),
        pytest.param(Broken, start_images(), RuntimeError, True, id="model-error"),
        # Refused before the run opens, when the model is tried on the start.
        pytest.param(MeanModel, np.full((1, SIZE, SIZE, 3), "not a number"), ValueError, False,
                     id="conversion-error"),
    ],
)
def test_run_happens_inside_the_device_context(spy_logger, monkeypatch, model, input, error, opened):
    spy = DeviceSpy()
    monkeypatch.setattr(synthesis_tf, "tf", spy)
    if error is None:
        generate(make_config(max_steps=1), model(), first_class(), input)
    else:
        with pytest.raises(error):
            generate(make_config(max_steps=1), model(), first_class(), input)
    assert len(spy_logger.instances) == opened  # opened before the run's device context
    if not opened:
        return
    assert spy.events[0] == ("enter", "cpu")
    assert spy.events[-1][0] == "exit" and spy.events[-1][1] is error


@pytest.mark.parametrize(
    "make_mask",
    [
        pytest.param(lambda: tf.constant([[False, True, False]]), id="tf-bool"),
        pytest.param(lambda: np.array([[False, True, False]]), id="bool"),
        pytest.param(lambda: tf.constant([[0.0, 1.0, 0.0]], tf.float64), id="tf-float64"),
        pytest.param(lambda: [[0, 1, 0]], id="list-of-ints"),
    ],
)
def test_target_masks_of_every_element_type_run_with_the_real_logger(tmp_path, monkeypatch, make_mask):
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=1, max_steps=2, target_classes=[1], target_class_ix=[1])
    _, _, logger = generate(config, MeanModel(), make_mask(), start_images(), objectives=[Recorder()])
    assert logger.target_classes == [[1]] and logger.target_class_labels == ["second"]
    logger.finish()


# --- end to end --------------------------------------------------------------


@pytest.fixture(scope="module")
def digits_model():
    return models_tf.digits_cnn(epochs=5)


def test_digits_prototypes_are_assigned_to_their_classes(digits_model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    classes = list(range(10))
    config = make_config(
        max_steps=40, log_freq=20, lr=0.1, find_lr_steps=8, find_lr_windows=4, min_lr=0.01, max_lr=0.5,
        use_blur=True, input_dim=(8, 8), class_list=models_tf.DIGITS_CLASSES, target_classes=classes,
        target_class_ix=classes)
    start = np.random.default_rng(0).uniform(0.4, 0.6, (10, 8, 8, 1)).astype("float32")
    digits_model.trainable = True
    final_inputs, final_logits, logger = generate(config, digits_model, np.eye(10), start)
    assert final_inputs.shape == (10, 8, 8, 1)
    assert list(np.argmax(final_logits, axis=-1)) == classes
    assert list(np.argmax(digits_model.predict(final_inputs, verbose=0), axis=-1)) == classes
    assert digits_model.trainable is False
    assert logger is not None


# --- phases and arguments that could not be logged, refused before the Logger


class TabledSpyLogger(SpyLogger):
    """A Logger of an earlier prototype phase: it holds the run's table. (The
    isolation phases that could not fill it are refused with the real Logger,
    below.)"""

    table = np.empty((2, 10), dtype=object)
    columns = ["output_class", "target_class", "logits", "probs", "entanglement", "orig_logits", "output_ix",
               "target_ix", "input", "input"]


@pytest.mark.parametrize(
    "settings, options, message",
    [
        pytest.param(dict(target_classes=[0, 1]), dict(type="isolation", base_classes=[1], base_class_ix=3),
                     "base_class_ix must be the position of base_classes[0] (1) in vision_config.target_classes "
                     "[0, 1]", id="base-class-ix-out-of-range"),
        pytest.param(dict(target_classes=[0, 1]), dict(type="isolation", base_classes=[1], base_class_ix=0),
                     "base_class_ix must be the position of base_classes[0] (1) in vision_config.target_classes "
                     "[0, 1]", id="base-class-ix-of-another-class"),
        pytest.param(dict(verbose=1), dict(type="sample_isolation", base_class_ix=4, target_mask=np.ones((1, 3))),
                     "sample_isolation takes exactly one target class per row of target_mask: row 0 marks 3",
                     id="sample-isolation-three-targets"),
        pytest.param(dict(verbose=1), dict(type="sample_isolation", base_class_ix=4, target_mask=np.zeros((1, 3))),
                     "row 0 marks 0", id="sample-isolation-no-target"),
        pytest.param(dict(), dict(input=start_images(2)),
                     "target_mask must hold one row per item of input: input holds 2 items, target_mask 1 rows",
                     id="more-items-than-rows"),
        pytest.param(dict(), dict(target_mask=first_class(2)), "input holds 1 items, target_mask 2 rows",
                     id="more-rows-than-items"),
        pytest.param(dict(channel_ix=1), dict(input=np.zeros((1, 32, 32, 3), "float32")),
                     "channel_slice must select along channel_ix (1)", id="channel-ix-not-the-channel-axis"),
        pytest.param(dict(), dict(input=start_images(channels=4)),
                     "channel_slice and alpha_slice must together select each channel of input (1, 4, 4, 4) along "
                     "channel_ix (3) exactly once, but they select channel 3 never", id="a-channel-in-no-slice"),
        pytest.param(dict(), dict(input=start_images(channels=4), alpha_slice=np.s_[..., 2:]), "select channel 2 twice",
                     id="overlapping-slices"),
        pytest.param(dict(), dict(objectives=[Recorder()], objective_weights=[1, 2, 3]),
                     "objective_weights must hold one weight per objective (1), got 3",
                     id="weights-beyond-the-objectives"),
    ],
)
def test_phases_that_could_not_be_logged_fail_before_the_logger(monkeypatch, settings, options, message):
    monkeypatch.setattr(synthesis_tf, "Logger", TabledSpyLogger)
    TabledSpyLogger.instances = []
    call = {**dict(target_mask=first_class(), input=start_images()), **options}
    config = make_config(**settings)
    with pytest.raises(ValueError, match=re.escape(message)):
        generate(config, MeanModel(), **call)
    assert TabledSpyLogger.instances == []
    earlier = TabledSpyLogger()
    with pytest.raises(ValueError, match=re.escape(message)):
        generate(config, MeanModel(), **call, logger=earlier)
    assert earlier.updates == []  # never re-armed


@pytest.fixture
def prototype_run(tmp_path, monkeypatch):
    """A logged prototype phase of two targets (classes 0 and 1), with the real Logger."""
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=1, max_steps=2, target_classes=[0, 1], target_class_ix=[0, 1])
    mask = np.eye(3, dtype="float32")[:2]
    _, _, logger = generate(config, MeanModel(), mask, start_images(2))
    yield config, logger
    logger.finish()


@pytest.mark.parametrize(
    "options, message",
    [
        pytest.param(dict(base_classes=None, base_class_ix=None), "base_classes", id="no-base-classes"),
        pytest.param(dict(base_classes=[1], base_class_ix=0), "base_class_ix", id="base-class-ix-of-another-class"),
        pytest.param(dict(base_classes=[1], base_class_ix=5), "base_class_ix", id="base-class-ix-out-of-range"),
        pytest.param(dict(target_mask=np.zeros((1, 3))), "target_mask", id="row-without-target"),
    ],
)
def test_an_isolation_phase_that_could_not_fill_the_table_leaves_the_run_as_it_was(prototype_run, tmp_path,
                                                                                     options, message):
    config, logger = prototype_run
    call = {**dict(target_mask=first_class(), base_classes=[1], base_class_ix=1), **options}
    before = logger.get_table()[1].copy()
    with pytest.raises(ValueError, match=message):
        generate(config, MeanModel(), call.pop("target_mask"), start_images(), type="isolation", logger=logger,
                 **call)
    assert logger.type == "prototype" and not list((tmp_path / "korvex_files").glob("isolation_*"))
    np.testing.assert_array_equal(logger.get_table()[1], before)
    # The same phase, set as the README says, fills the row where base 1 meets target 0.
    generate(config, MeanModel(), first_class(), start_images(), type="isolation", base_classes=[1],
             base_class_ix=1, logger=logger)
    columns, table = logger.get_table()
    assert table[3, columns.index("input")] == "korvex_files/isolation_2_0_base_second_target_first.png"


# --- what a user passes: element types, alpha runs, labels, models


@pytest.mark.parametrize("make_start", [
    pytest.param(lambda x: tf.cast(x, tf.float64), id="float64"),
    pytest.param(lambda x: tf.cast(x, tf.float16), id="float16"),
    pytest.param(lambda x: tf.cast(x, tf.uint8), id="uint8"),
    pytest.param(lambda x: tf.Variable(x), id="variable-float32"),
    pytest.param(lambda x: tf.Variable(tf.cast(x, tf.float64)), id="variable-float64"),
])
def test_a_start_tensor_or_variable_of_any_element_type_is_copied_to_float32(spy_logger, make_start):
    start = make_start(start_images() * 200)  # uint8 truncates: compare with the same values
    given = tf.identity(start).numpy()
    objective = Recorder(-1.0)
    final_inputs, _, _ = generate(make_config(max_steps=2), MeanModel(), first_class(), start,
                                  objectives=[objective], type="baseline")
    assert final_inputs.dtype == np.float32 and objective.seen[0].dtype == np.float32
    np.testing.assert_array_equal(objective.seen[0], given.astype("float32"))
    assert not np.array_equal(final_inputs, objective.seen[0])  # it was optimised
    np.testing.assert_array_equal(tf.identity(start).numpy(), given)  # the caller's variable is left as it was


class LowPrecisionModel(MeanModel):
    """MeanModel's logits in a half-precision type, as a mixed-precision
    Keras model gives them."""

    def __init__(self, dtype):
        super().__init__(scale=10.0)
        self.logit_dtype = dtype

    def call(self, x):
        return tf.cast(super().call(x), self.logit_dtype)


@pytest.mark.parametrize("verbose", [0, 2])
@pytest.mark.parametrize("dtype", [tf.bfloat16, tf.float16], ids=["bfloat16", "float16"])
def test_half_precision_logits_are_taken_as_float32(tmp_path, monkeypatch, dtype, verbose):
    """The run goes on in float32 with the real logger, and the gradient
    still reaches the image: the first class's logit (the image mean) rises."""
    monkeypatch.chdir(tmp_path)
    start = start_images()
    config = make_config(verbose=verbose, max_steps=3, log_freq=1)
    final_inputs, logits, logger = generate(config, LowPrecisionModel(dtype), first_class(), start)
    logger.finish()
    assert logits.dtype == np.float32 and np.isfinite(logits).all()
    assert final_inputs.mean() > start.mean()
    if verbose:
        _, table = logger.get_table()
        assert np.isfinite(table[:, 2].astype(float)).all() and table[0, -1] is not None


@pytest.mark.parametrize("alpha", [dict(use_alpha=True), dict(alpha_only=True, use_alpha=True)],
                         ids=["use-alpha", "alpha-only"])
def test_minimise_diff_compares_an_alpha_item_with_its_whole_start(spy_logger, alpha):
    """Colour and alpha channels against the item's start, the same channels."""
    start = start_images(items=2, channels=4)
    from korvex.vision import criteria_tf
    generate(make_config(max_steps=3, **alpha), MeanModel(), first_class(2), start,
             objectives=[Recorder(-1.0), criteria_tf.minimise_diff], alpha_slice=ALPHA, type="baseline")
    final = spy_logger.instances[0].calls[-1]
    kept = final["post_proc"]  # the kept items, colour and alpha
    assert kept.shape == (2, SIZE, SIZE, 4) and not np.allclose(kept, start)
    np.testing.assert_allclose(final["losses"][1], np.abs(kept - start).mean(axis=(1, 2, 3)), rtol=1e-5)


@pytest.mark.parametrize("label", [__import__("os").fsdecode(b"caf\xe9"), "d\u00e9j\u00e0 vu"],
                         ids=["lone-surrogate", "accented"])
def test_a_label_that_is_no_utf8_names_its_file_with_a_replacement_character(tmp_path, monkeypatch, label):
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=1, max_steps=1, class_list=[label, "second", "third"])
    _, _, logger = generate(config, MeanModel(), first_class(), start_images(), objectives=[Recorder()])
    logger.finish()
    expected = label.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    assert [p.name for p in (tmp_path / "korvex_files").glob("*.png")] == [f"prototype_1_0_{expected}.png"]


class StoppedModel(MeanModel):
    def call(self, x):
        return tf.stop_gradient(super().call(x))


@pytest.mark.parametrize("model, warnings", [(StoppedModel, 1), (MeanModel, 0)], ids=["stop-gradient", "gradient"])
def test_a_model_without_a_gradient_path_is_warned_about_once(spy_logger, monkeypatch, model, warnings):
    said = []
    monkeypatch.setattr(synthesis_tf, "print_warning", lambda message, *a, **k: said.append(message))
    start = start_images(items=2)
    final_inputs, _, _ = generate(make_config(max_steps=3), model(), first_class(2), start)
    assert len(said) == warnings
    if warnings:
        assert "no gradient with respect to the input" in said[0]
        np.testing.assert_array_equal(final_inputs, start)


def doubled(x):
    """Doubles the image: the model scores a bright item above its untouched
    score at every step, a dark one below it."""
    return x * 2


@pytest.mark.parametrize("kind, clamp, signs, warnings", [
    pytest.param("isolation", True, [1], 1, id="held-every-step"),
    pytest.param("sample_isolation", True, [1, 1], 1, id="two-items-held"),
    pytest.param("isolation", True, [1, -1], 0, id="one-item-free"),
    pytest.param("isolation", False, [1], 0, id="clamp-off"),
    pytest.param("prototype", True, [1], 0, id="prototype-never-clamped"),
])
def test_a_phase_the_logit_clamp_holds_throughout_is_warned_about_once(spy_logger, monkeypatch, kind, clamp, signs,
                                                                       warnings):
    said = []
    monkeypatch.setattr(synthesis_tf, "print_warning", lambda message, *a, **k: said.append(message))
    start = start_images(items=len(signs)) * np.array(signs, "float32").reshape(-1, 1, 1, 1)
    config = make_config(max_steps=3, logit_clamp=clamp)
    images, _, _ = generate(config, MeanModel(), first_class(len(signs)), start, transforms=[doubled], type=kind,
                            base_class_ix=0)
    assert len(said) == warnings
    if warnings:
        assert "logit_clamp held every item at every step" in said[0] and "logit_clamp=False" in said[0]
        np.testing.assert_array_equal(images, start)
    else:
        assert not np.array_equal(images, start)


@pytest.mark.parametrize("use", [
    pytest.param(lambda input: input.assign(tf.clip_by_value(input, 0.0, 0.6)), id="projects-by-assign"),
    pytest.param(lambda input: input.read_value(), id="reads-value"),
])
def test_an_objective_gets_the_item_variable_as_input(spy_logger, use):
    """As the PyTorch twin hands its objectives the item's leaf: a user's
    objective may project the item in place."""
    def projecting(input, logits, **_):
        use(input)
        return -logits[:, 0]

    images, _, _ = generate(make_config(max_steps=3), MeanModel(), first_class(), start_images(),
                            objectives=[projecting])
    assert np.isfinite(images).all()


def test_a_preprocessing_that_returns_its_argument_logs_what_the_model_saw(spy_logger):
    model = MeanModel()
    generate(make_config(verbose=1, max_steps=3, log_freq=1), model, first_class(), start_images(),
             objectives=[Recorder(-1.0)], preprocessing=lambda x: x)
    logged = [c["transformed_input"] for c in spy_logger.instances[0].calls if c["kind"] == "verbose_log"]
    assert len(logged) == 3
    seen_by_steps = model.inputs_seen[1:]  # after the untouched input, scored before the run opens
    for step, transformed in enumerate(logged):
        np.testing.assert_array_equal(transformed, seen_by_steps[step])


def test_an_isolation_phase_after_a_sample_isolation_is_refused(tmp_path, monkeypatch):
    """Only a prototype phase's entanglement table has the rows an isolation phase fills."""
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=1, max_steps=2)
    _, _, logger = generate(config, MeanModel(), first_class(), start_images(), type="sample_isolation",
                            base_class_ix=3)
    with pytest.raises(ValueError, match="entanglement table of a prototype phase"):
        generate(config, MeanModel(), first_class(), start_images(), type="isolation", base_classes=[0],
                 base_class_ix=0, logger=logger)
    assert logger.type == "sample_isolation" and logger.get_table()[0] == ["output_class", "logits", "probs", "input"]
    logger.finish()


def test_orig_input_of_an_alpha_run_is_the_items_whole_start_as_given(spy_logger):
    objective = Recorder(-1.0)
    start = start_images(items=2, channels=4)
    generate(make_config(max_steps=1, use_alpha=True), MeanModel(), first_class(2), start, objectives=[objective],
             preprocessing=lambda x: x * 2.0, alpha_slice=ALPHA)
    for ix, keywords in enumerate(objective.calls):
        np.testing.assert_array_equal(keywords["orig_input"], start[ix:ix + 1])
