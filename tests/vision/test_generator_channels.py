"""The channels both generators take from a batch.

channel_slice and alpha_slice together select each channel of the channel
axis exactly once, judged by the channels they select (NumPy index forms:
slices with steps and negative bounds, lists, boolean masks), and a run that
reads alpha (use_alpha or alpha_only) selects at least one alpha channel.
A run without alpha gives the model each item whole, in input order, so its
channel_slice selects the leading channels in order and the model (after
preprocessing) takes a whole item. Anything else is refused with ValueError
before the run's Logger exists, so no job opens and no korvex_files/
appears. The same table runs on both generators: channels first on PyTorch,
channels last on TensorFlow.
"""
import re
import time

import numpy as np
import pytest
import torch

tf = pytest.importorskip("tensorflow")
keras = pytest.importorskip("keras")

from korvex.common_utils.config import Config, UserConfig, VisionConfig  # noqa: E402
from korvex.common_utils.run_ledger import Logger  # noqa: E402
from korvex.vision import augment_tf, generation, synthesis_tf, transforms  # noqa: E402

SIZE = 8


class MeanTorch(torch.nn.Module):
    """Two logits from the mean of whatever channels it is given."""

    def forward(self, x):
        s = x.mean(dim=(1, 2, 3))
        return torch.stack([s, -s], dim=-1)


class MeanKeras(keras.Model):
    def call(self, x):
        s = tf.reduce_mean(x, axis=[1, 2, 3])[:, None]
        return tf.concat([s, -s], axis=1)


class Along:
    """`at[k]` is the index selecting `k` along the channel axis of a layout."""

    def __init__(self, lead):
        self.lead = lead

    def __getitem__(self, selection):
        return (self.lead, selection)


class Twin:
    def __init__(self, name, module, mode, channel_ix, model, lead, example):
        self.name, self.module, self.mode, self.channel_ix = name, module, mode, channel_ix
        self.model, self.at, self.example = model, Along(lead), example

    def framework_model_name(self):
        return "torch.nn.Module" if self.mode == "pt" else "Keras model"

    def batch(self, channels, items=1):
        start = np.random.default_rng(0).uniform(0.3, 0.7, (items, SIZE, SIZE, channels)).astype("float32")
        return torch.from_numpy(start).permute(0, 3, 1, 2).contiguous() if self.mode == "pt" else start

    def config(self, **vision):
        settings = dict(max_steps=2, log_freq=10, lr=0.1, isolation_lr=0.1, find_lr_steps=0, use_blur=False,
                        input_dim=(SIZE, SIZE), logit_clamp=False, class_list=["bright", "dark"],
                        target_classes=[0], target_class_ix=[0], mode=self.mode, channel_ix=self.channel_ix)
        settings.update(vision)
        return Config(user_config=UserConfig(device="cpu", verbose=0), vision_config=VisionConfig(**settings))


TWINS = {
    "pytorch": Twin("pytorch", generation, "pt", 1, MeanTorch, slice(None), "numpy.s_[:, :3]"),
    "tensorflow": Twin("tensorflow", synthesis_tf, "tf", 3, MeanKeras, Ellipsis, "numpy.s_[..., :3]"),
}


@pytest.fixture
def counted_logger(tmp_path, monkeypatch):
    """The real Logger, counting the ones made, in an empty working folder."""
    monkeypatch.chdir(tmp_path)
    made = []

    class CountedLogger(Logger):
        def __init__(self, *args):
            made.append(args)
            super().__init__(*args)

    for twin in TWINS.values():
        monkeypatch.setattr(twin.module, "Logger", CountedLogger)
    return made


def on_both(cases):
    """Each case once per generator; a case naming a twin runs on that one alone."""
    return [pytest.param(TWINS[name], *case[1:6], id=f"{name}-{case[0]}")
            for case in cases for name in TWINS if len(case) < 7 or case[6] == name]


# Each case: id, channels of the batch, settings, channel_slice, alpha_slice,
# then the refusal's fragment or the colour channels of a run, and the one
# generator the case runs on, if not both; `at` indexes the channel axis of
# the twin's layout.
REFUSED = [
    ("rgb-use-alpha-without-alpha", 3, dict(use_alpha=True), lambda at: at[:3], lambda at: at[3:],
     "selects no channel of input"),
    ("rgb-alpha-only-without-alpha", 3, dict(alpha_only=True), lambda at: at[:3], lambda at: at[3:],
     "an alpha run (use_alpha or alpha_only) needs at least one"),
    ("rgba-alpha-off-by-one", 4, dict(use_alpha=True), lambda at: at[:3], lambda at: at[2:3],
     "but they select channel 2 twice and channel 3 never"),
    ("rgb-list-repeats-a-channel", 3, {}, lambda at: at[[0, 0, 1]], lambda at: None,
     "but they select channel 0 twice and channel 2 never (channel_slice selects [0, 0, 1], alpha_slice is None)"),
    ("rgb-two-and-an-overlapping-one", 3, {}, lambda at: at[:2], lambda at: at[1:2],
     "but they select channel 1 twice and channel 2 never (channel_slice selects [0, 1], alpha_slice [1])"),
    ("rgba-alpha-left-out", 4, {}, lambda at: at[:3], lambda at: None,
     "but they select channel 3 never (channel_slice selects [0, 1, 2], alpha_slice is None); alpha channels go in "
     "alpha_slice"),
    ("grey-negative-alpha-doubles-it", 1, dict(use_alpha=True), lambda at: at[:1], lambda at: at[-1:],
     "but they select channel 0 twice"),
    ("rgb-every-other-channel", 3, {}, lambda at: at[::2], lambda at: None, "but they select channel 1 never"),
    ("rgb-boolean-mask", 3, {}, lambda at: at[np.array([True, True, False])], lambda at: None,
     "but they select channel 2 never"),
    ("rgba-three-times-one", 4, {}, lambda at: at[[0, 0, 0]], lambda at: at[1:],
     "but they select channel 0 3 times (channel_slice selects [0, 0, 0], alpha_slice [1, 2, 3])"),
    ("rgb-channel-beyond-the-axis", 3, {}, lambda at: at[[0, 1, 3]], lambda at: None,
     "channel_slice cannot index input"),
    ("channels-first-index-of-a-channels-last-batch", 3, {}, lambda at: np.s_[:, :3], lambda at: None,
     "it must index the channel axis, for example numpy.s_[..., :3]", "tensorflow"),
    # Without alpha the steps see each item whole, in input order, while the
    # untouched scores and the returned prototypes are cut through channel_slice.
    ("rgb-reversed-list-without-alpha", 3, {}, lambda at: at[[2, 1, 0]], lambda at: None,
     "selects channels [2, 1, 0] of input", "pytorch"),
    ("rgb-reversed-step-without-alpha", 3, {}, lambda at: at[::-1], lambda at: None,
     "selects channels [2, 1, 0] of input", "tensorflow"),
    ("rgba-alpha-first-without-alpha", 4, {}, lambda at: at[1:], lambda at: at[:1],
     "a run without alpha (use_alpha and alpha_only False) gives the model each item whole, in input order"),
    # Each channel once, in forms the framework does not index with.
    ("rgb-reversed-step", 3, {}, lambda at: at[::-1], lambda at: None, "is an index form PyTorch does not take",
     "pytorch"),
    ("rgb-list", 3, {}, lambda at: at[[0, 1, 2]], lambda at: None, "is an index form TensorFlow does not take",
     "tensorflow"),
    ("rgba-alpha-list", 4, dict(use_alpha=True), lambda at: at[:3], lambda at: at[[3]],
     "alpha_slice (Ellipsis, [3]) is an index form TensorFlow does not take", "tensorflow"),
]


@pytest.mark.parametrize("twin, channels, settings, channel_slice, alpha_slice, message", on_both(REFUSED))
def test_slices_that_could_not_run_are_refused_before_the_logger(counted_logger, tmp_path, twin, channels, settings,
                                                                 channel_slice, alpha_slice, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        twin.module.generator(twin.config(**settings), twin.model(), np.eye(2, dtype="float32")[:1],
                              twin.batch(channels), channel_slice=channel_slice(twin.at),
                              alpha_slice=alpha_slice(twin.at))
    assert counted_logger == [] and not (tmp_path / "korvex_files").exists()


@pytest.mark.parametrize("twin", TWINS.values(), ids=TWINS.keys())
def test_a_bare_slice_cuts_the_batch_and_is_refused_with_a_channel_index_of_the_layout(counted_logger, twin):
    mask = np.eye(2, dtype="float32")[[0, 1, 0, 1]]
    message = ("channel_slice must select along channel_ix (" + str(twin.channel_ix) + ") alone and keep every "
               "other axis of input")
    with pytest.raises(ValueError, match=re.escape(message)) as refusal:
        twin.module.generator(twin.config(), twin.model(), mask, twin.batch(3, 4),
                              channel_slice=slice(0, 3))
    assert str(refusal.value).endswith(f"it must index the channel axis, for example {twin.example}")
    assert counted_logger == []


VALID = [
    ("rgb", 3, {}, lambda at: at[:3], lambda at: None, 3),
    ("rgb-with-an-empty-alpha-slice-and-no-alpha-run", 3, {}, lambda at: at[:3], lambda at: at[3:], 3),
    ("rgba-use-alpha", 4, dict(use_alpha=True), lambda at: at[:3], lambda at: at[3:], 3),
    ("rgba-alpha-only", 4, dict(alpha_only=True), lambda at: at[:3], lambda at: at[3:], 3),
    ("rgba-negative-bounds", 4, dict(use_alpha=True), lambda at: at[:-1], lambda at: at[-1:], 3),
    ("grey", 1, {}, lambda at: at[:1], lambda at: None, 1),
    ("grey-and-alpha", 2, dict(use_alpha=True, alpha_only=True), lambda at: at[:1], lambda at: at[1:], 1),
    ("rgba-use-alpha-reversed-colours", 4, dict(use_alpha=True), lambda at: at[[2, 1, 0]], lambda at: at[3:], 3,
     "pytorch"),
    ("rgba-use-alpha-reversed-colours", 4, dict(use_alpha=True), lambda at: at[2::-1], lambda at: at[3:], 3,
     "tensorflow"),
    ("rgb-in-order-list", 3, {}, lambda at: at[[0, 1, 2]], lambda at: None, 3, "pytorch"),
    ("rgba-alpha-off-with-a-model-of-any-channels", 4, {}, lambda at: at[:3], lambda at: at[3:], 3),
    ("rgba-boolean-masks", 4, dict(use_alpha=True), lambda at: at[np.array([True, True, True, False])],
     lambda at: at[3:], 3, "pytorch"),
]


@pytest.mark.parametrize("twin, channels, settings, channel_slice, alpha_slice, colours", on_both(VALID))
def test_slices_that_take_each_channel_once_run(counted_logger, twin, channels, settings, channel_slice,
                                               alpha_slice, colours):
    images, _, logger = twin.module.generator(twin.config(**settings), twin.model(), np.eye(2, dtype="float32")[:1],
                                              twin.batch(channels), channel_slice=channel_slice(twin.at),
                                              alpha_slice=alpha_slice(twin.at))
    logger.finish()
    assert len(counted_logger) == 1
    assert images.shape[twin.channel_ix] == colours and np.isfinite(images).all()


class ColourConvTorch(torch.nn.Module):
    """A model that takes three channels and nothing else, as most do."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 2, 1)

    def forward(self, x):
        return self.conv(x).mean(dim=(2, 3))


def colour_conv_keras():
    return keras.Sequential([keras.Input((None, None, 3)), keras.layers.Conv2D(2, 1),
                             keras.layers.GlobalAveragePooling2D()])


THREE_CHANNEL_MODELS = {"pytorch": ColourConvTorch, "tensorflow": colour_conv_keras}

# An RGBA start with both slices for a model of three channels: id, settings,
# whether preprocessing cuts the alpha channel itself, and the refusal's
# fragment, or None where the run works.
WHOLE_ITEMS = [
    ("no-alpha-run", {}, False, "pass use_alpha=True (or alpha_only=True) with both channel_slice and alpha_slice"),
    ("no-alpha-run-preprocessing-cuts-alpha", {}, True, None),
    ("use-alpha", dict(use_alpha=True), False, None),
    ("alpha-only", dict(alpha_only=True), False, None),
]


@pytest.mark.parametrize("twin, case, settings, cut_alpha, refusal",
                         [pytest.param(twin, *case, id=f"{twin.name}-{case[0]}")
                          for case in WHOLE_ITEMS for twin in TWINS.values()])
def test_a_start_the_model_cannot_take_whole_is_refused_before_the_logger_in_a_run_without_alpha(
        counted_logger, tmp_path, twin, case, settings, cut_alpha, refusal):
    colour, alpha = twin.at[:3], twin.at[3:]
    call = dict(channel_slice=colour, alpha_slice=alpha)
    if settings:  # an alpha run composites the alpha onto the colours first, as get_transforms does
        call["transforms"] = [twin.module.add_alpha(colour, alpha)]
    if cut_alpha:
        call["preprocessing"] = lambda x: x[colour]
    run = lambda: twin.module.generator(twin.config(**settings), THREE_CHANNEL_MODELS[twin.name](),  # noqa: E731
                                        np.eye(2, dtype="float32")[:1], twin.batch(4), **call)
    if refusal:
        with pytest.raises(ValueError, match=re.escape(refusal)) as refused:
            run()
        assert "input (1, " in str(refused.value) and refused.value.__cause__ is not None
        assert counted_logger == [] and not (tmp_path / "korvex_files").exists()
        return
    images, logits, logger = run()
    logger.finish()
    assert images.shape[twin.channel_ix] == 3 and np.isfinite(logits).all()


# A channel_ix the framework's batches do not have: id, twin, channel_ix,
# channel_slice, and the refusal's own fragment. Every such refusal names
# channel_ix and the framework's channel axis, gives its example in the
# framework's layout, and stays a few lines long on a 64 x 64 batch.
WRONG_CHANNEL_IX = [
    ("channels-last-index-with-channel-ix-1", "tensorflow", 1, np.s_[..., :3], "must select along channel_ix (1)"),
    ("channels-first-index-with-channel-ix-1", "tensorflow", 1, np.s_[:, :3], "select channels 3 to 63 never"),
    ("channels-first-index-with-channel-ix-3", "pytorch", 3, np.s_[:, :3], "channel_ix must be 1"),
    ("channels-last-index-with-channel-ix-3", "pytorch", 3, np.s_[..., :3], "channel_ix must be 1"),
    ("batch-axis", "tensorflow", 0, np.s_[..., :3], "channel_ix must name the channel axis"),
    ("beyond-the-axes", "pytorch", 4, np.s_[:, :3], "channel_ix must be 1"),
]
LAYOUTS = {"pytorch": ("PyTorch's channel axis is 1", "numpy.s_[:, :3]", "numpy.s_[..., :3]"),
           "tensorflow": ("TensorFlow's channel axis is 3", "numpy.s_[..., :3]", "numpy.s_[:, :3]")}


@pytest.mark.parametrize("name, channel_ix, channel_slice, fragment", [
    pytest.param(*case[1:], id=f"{case[1]}-{case[0]}") for case in WRONG_CHANNEL_IX])
def test_a_channel_ix_off_the_frameworks_channel_axis_is_refused_with_the_frameworks_layout(
        counted_logger, name, channel_ix, channel_slice, fragment):
    twin = TWINS[name]
    start = np.random.default_rng(0).uniform(0.3, 0.7, (1, 64, 64, 3)).astype("float32")
    if name == "pytorch":
        start = torch.from_numpy(start).permute(0, 3, 1, 2).contiguous()
    with pytest.raises(ValueError, match=re.escape(fragment)) as refusal:
        twin.module.generator(twin.config(channel_ix=channel_ix), twin.model(), np.eye(2, dtype="float32")[:1],
                              start, channel_slice=channel_slice)
    message = str(refusal.value)
    axis, example, other_layout = LAYOUTS[name]
    assert axis in message and f"channel_ix is {channel_ix}" in message
    assert example in message and other_layout not in message
    assert len(message) < 500, message
    assert counted_logger == []


class LoggerReached(Exception):
    pass


class StartConverted(Exception):
    pass


class ConversionStops:
    """Stands in for a module whose `name` (the conversion that the run's own
    pass of the untouched start makes first, after the checks) stops the call."""

    def __init__(self, module, name):
        self.module, self.name = module, name

    def __getattr__(self, attribute):
        if attribute == self.name:
            raise StartConverted
        return getattr(self.module, attribute)


@pytest.mark.parametrize("twin", TWINS.values(), ids=TWINS.keys())
@pytest.mark.parametrize("alpha", [False, True], ids=["rgb", "rgba-use-alpha"])
def test_the_channel_check_reads_the_shape_alone_whatever_the_batch_holds(monkeypatch, twin, alpha):
    """A batch of 64 images of 4096 x 4096 that holds one number (NumPy's
    broadcast view): checking its channels must not visit its 3.2 billion
    entries, or stand-ins as large, before the run converts it to score it."""
    if twin.mode == "pt":
        monkeypatch.setattr(twin.module, "np", ConversionStops(np, "array"))
    else:
        monkeypatch.setattr(twin.module, "tf", ConversionStops(tf, "convert_to_tensor"))
    channels = 4 if alpha else 3
    shape = (64, channels, 4096, 4096) if twin.mode == "pt" else (64, 4096, 4096, channels)
    batch = np.broadcast_to(np.float32(0.5), shape)
    settings = dict(use_alpha=True, input_dim=(4096, 4096)) if alpha else dict(input_dim=(4096, 4096))
    started = time.perf_counter()
    with pytest.raises(StartConverted):
        twin.module.generator(twin.config(**settings), twin.model(), np.eye(2, dtype="float32")[[0] * 64], batch,
                              channel_slice=twin.at[:3], alpha_slice=twin.at[3:] if alpha else None)
    assert time.perf_counter() - started < 5


class FourChannelConvTorch(torch.nn.Module):
    """A model of four channels, as one trained on RGBA images."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(4, 2, 1)

    def forward(self, x):
        return self.conv(x).mean(dim=(2, 3))


def four_channel_conv_keras():
    return keras.Sequential([keras.Input((None, None, 4)), keras.layers.Conv2D(2, 1),
                             keras.layers.GlobalAveragePooling2D()])


def composite_alpha(at):
    """A preprocessing that lays the colours over black by the alpha: it needs the whole item."""
    return lambda x: x[at[:3]] * x[at[3:]]


# An RGBA start in a run without alpha, whose model takes its items whole but
# not cut through channel_slice, as the untouched scores and the returned
# prototypes are: id, the model per twin, the preprocessing (from the twin's
# `at`), channel_slice, alpha_slice, and the refusal's fragment, or None where
# the run works.
CUT_ITEMS = [
    ("four-channel-model", {"pytorch": FourChannelConvTorch, "tensorflow": four_channel_conv_keras}, None,
     lambda at: at[:3], lambda at: at[3:], "select every channel the model takes in channel_slice"),
    ("preprocessing-composites-the-alpha", THREE_CHANNEL_MODELS, composite_alpha,
     lambda at: at[:3], lambda at: at[3:], "cut through channel_slice after preprocessing"),
    ("four-channel-model-given-every-channel", {"pytorch": FourChannelConvTorch, "tensorflow": four_channel_conv_keras},
     None, lambda at: at[:4], lambda at: None, None),
]


@pytest.mark.parametrize("twin, case, models, preprocessing, channel_slice, alpha_slice, refusal",
                         [pytest.param(twin, *case, id=f"{twin.name}-{case[0]}")
                          for case in CUT_ITEMS for twin in TWINS.values()])
def test_a_model_that_cannot_take_the_items_cut_through_channel_slice_is_refused_before_the_logger(
        counted_logger, tmp_path, twin, case, models, preprocessing, channel_slice, alpha_slice, refusal):
    call = dict(channel_slice=channel_slice(twin.at), alpha_slice=alpha_slice(twin.at))
    if preprocessing:
        call["preprocessing"] = preprocessing(twin.at)
    run = lambda: twin.module.generator(twin.config(), models[twin.name](), np.eye(2, dtype="float32")[:1],  # noqa: E731
                                        twin.batch(4), **call)
    if refusal:
        with pytest.raises(ValueError, match=re.escape(refusal)) as refused:
            run()
        assert "channel_slice" in str(refused.value) and refused.value.__cause__ is not None
        assert counted_logger == [] and not (tmp_path / "korvex_files").exists()
        return
    images, logits, logger = run()
    logger.finish()
    assert images.shape[twin.channel_ix] == 4 and np.isfinite(logits).all()


@pytest.mark.parametrize("model, preprocessing", [
    pytest.param(ColourConvTorch, None, id="whole-item-refused"),
    pytest.param(FourChannelConvTorch, None, id="cut-item-refused"),
])
def test_a_refused_call_leaves_the_model_in_the_mode_the_caller_set(counted_logger, model, preprocessing):
    twin, trained = TWINS["pytorch"], model().train()
    with pytest.raises(ValueError, match="a run without alpha"):
        twin.module.generator(twin.config(), trained, np.eye(2, dtype="float32")[:1], twin.batch(4),
                              channel_slice=twin.at[:3], alpha_slice=twin.at[3:])
    assert trained.training


def test_a_preprocessing_that_works_in_place_leaves_the_callers_start_as_it_was(counted_logger):
    twin = TWINS["pytorch"]
    start = twin.batch(4, 2)
    given = start.clone()
    _, _, logger = twin.module.generator(twin.config(), ColourConvTorch(), np.eye(2, dtype="float32")[[0, 1]], start,
                                         channel_slice=twin.at[:3], alpha_slice=twin.at[3:],
                                         transforms=[lambda x: x * 1], preprocessing=lambda x: x[:, :3].sub_(0.5))
    logger.finish()
    assert torch.equal(start, given)


# Starts the refusal of a reordering channel_slice asks for: the batch
# reordered by the caller, here by NumPy views with negative steps.
REORDERED_BY_VIEWS = [
    ("channels-reversed", lambda start: start[:, ::-1]),
    ("items-reversed", lambda start: start[::-1]),
]


@pytest.mark.parametrize("reorder", [pytest.param(case[1], id=case[0]) for case in REORDERED_BY_VIEWS])
def test_a_numpy_start_reordered_by_a_view_runs(counted_logger, reorder):
    twin = TWINS["pytorch"]
    start = reorder(twin.batch(3, 2).numpy())
    images, _, logger = twin.module.generator(twin.config(), ColourConvTorch(), np.eye(2, dtype="float32")[[0, 1]],
                                              start, channel_slice=twin.at[:3])
    logger.finish()
    assert images.shape == (2, 3, SIZE, SIZE) and np.isfinite(images).all()


def test_a_numpy_start_of_one_item_reversed_by_a_view_runs(counted_logger):
    # NumPy counts a view reversed along an axis of one entry as contiguous.
    twin = TWINS["pytorch"]
    start = twin.batch(3, 1).numpy()[::-1]
    images, _, logger = twin.module.generator(twin.config(), ColourConvTorch(), np.eye(2, dtype="float32")[[0]],
                                              start, channel_slice=twin.at[:3])
    logger.finish()
    assert images.shape == (1, 3, SIZE, SIZE) and np.isfinite(images).all()


# Alpha-only runs whose start is not laid out colours first, then alpha: id,
# the start's channels (R, G, B, A = 0 to 3) in their order along the channel
# axis, channel_slice and alpha_slice. The optimised alpha joins the colours
# in the start's own layout, which the slices, the transforms and the
# objectives describe.
ALPHA_LAYOUTS = [
    ("rgba", [0, 1, 2, 3], lambda at: at[:3], lambda at: at[3:]),
    ("argb", [3, 0, 1, 2], lambda at: at[1:], lambda at: at[:1]),
    ("bgra-read-reversed", [2, 1, 0, 3], lambda at: at[[2, 1, 0]], lambda at: at[3:], "pytorch"),
    ("bgra-read-reversed", [2, 1, 0, 3], lambda at: at[2::-1], lambda at: at[3:], "tensorflow"),
]


@pytest.mark.parametrize("twin, layout, channel_slice, alpha_slice",
                         [pytest.param(TWINS[name], *case[1:4], id=f"{name}-{case[0]}")
                          for case in ALPHA_LAYOUTS for name in TWINS if len(case) < 5 or case[4] == name])
def test_an_alpha_only_run_hands_its_transforms_items_laid_out_as_the_start(counted_logger, twin, layout,
                                                                             channel_slice, alpha_slice):
    start = twin.batch(4, 2)
    start = start[:, layout] if twin.mode == "pt" else start[..., layout]
    colour, alpha = channel_slice(twin.at), alpha_slice(twin.at)
    seen = []

    def record(x):
        seen.append(x.detach().numpy().copy() if twin.mode == "pt" else x.numpy())
        return twin.module.add_alpha(colour, alpha)(x)

    _, _, logger = twin.module.generator(twin.config(alpha_only=True, max_steps=1), THREE_CHANNEL_MODELS[twin.name](),
                                         np.eye(2, dtype="float32")[[0, 1]], start, transforms=[record],
                                         channel_slice=colour, alpha_slice=alpha)
    logger.finish()
    # The model's trial before the run hands the transforms the first item,
    # and step 1 each item before its first update: the start's item itself.
    np.testing.assert_allclose(seen[0], np.asarray(start)[:1], atol=1e-6)
    np.testing.assert_allclose(np.concatenate(seen[1:3]), np.asarray(start), atol=1e-6)


# Refusals of a start with channels beyond the colours, and what their advice
# must hold so that following it runs: id, the start's shape per twin, the
# model, alpha_slice, fragments the refusal holds, and one it must not.
# An alpha run needs transforms that lay the colours over a background by
# the alpha first, or the model meets the alpha channels; a batch of the
# other framework's layout holds no alpha channels but its image's width.
ADVICE = [
    ("rgba-alpha-left-out", {"pytorch": (1, 4, 8, 8), "tensorflow": (1, 8, 8, 4)}, THREE_CHANNEL_MODELS,
     lambda at: None, ["alpha channels go in alpha_slice", "get_transforms(..., alpha=True)"], None),
    ("rgba-both-slices-without-alpha", {"pytorch": (1, 4, 8, 8), "tensorflow": (1, 8, 8, 4)}, THREE_CHANNEL_MODELS,
     lambda at: at[3:], ["pass use_alpha=True", "get_transforms(..., alpha=True)"], None),
    ("batch-in-the-other-layout", {"pytorch": (1, 64, 64, 3), "tensorflow": (1, 3, 64, 64)},
     {name: twin.model for name, twin in TWINS.items()}, lambda at: None,
     ["channels 3 to 63 never", "B, C, H, W) is the layout PyTorch takes", "B, H, W, C) is the layout TensorFlow takes"],
     "alpha_slice"),
]


@pytest.mark.parametrize("twin, shapes, models, alpha_slice, fragments, wrong",
                         [pytest.param(twin, *case[1:], id=f"{twin.name}-{case[0]}")
                          for case in ADVICE for twin in TWINS.values()])
def test_the_advice_of_a_refused_start_with_more_than_its_colours_leads_to_a_run(counted_logger, twin, shapes, models,
                                                                                  alpha_slice, fragments, wrong):
    with pytest.raises(ValueError) as refused:
        twin.module.generator(twin.config(input_dim=(64, 64)), models[twin.name](), np.eye(2, dtype="float32")[:1],
                              np.full(shapes[twin.name], 0.5, dtype="float32"), channel_slice=twin.at[:3],
                              alpha_slice=alpha_slice(twin.at))
    message = str(refused.value)
    layouts = {"pytorch": "PyTorch", "tensorflow": "TensorFlow"}
    expected = [f for f in fragments if "layout" not in f or layouts[twin.name] in f]
    assert all(fragment in message for fragment in expected), message
    assert wrong is None or wrong not in message.split("; ", 1)[1], message
    assert counted_logger == []


# ---------------------------------------------------------------------------
# The model tried on one item before the run opens: the first item is scored
# as the run's first step scores it (cut through channel_slice, then
# preprocessed, and in alpha runs whole through the transforms too), and the
# model must give (B, K) logits with one column per column of target_mask.
# A mismatch is refused with ValueError before the Logger, so no job request
# reaches the job service and no korvex_files/ appears.

API_KEY = "key-plain-1"


@pytest.fixture
def job_service(tmp_path, monkeypatch):
    """The loopback job service, in an empty working folder."""
    import korvex.env
    from job_service import JobService

    monkeypatch.chdir(tmp_path)
    with JobService() as service:
        monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
        yield service


def reported(config):
    """The same run with job reporting on."""
    config.user_config.korvex_logging = True
    config.user_config.korvex_api_key = API_KEY
    config.user_config.korvex_org_slug = "org"
    return config


class GreyConvTorch(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(1, 2, 1)

    def forward(self, x):
        return self.conv(x).mean(dim=(2, 3))


class FixedHeadTorch(torch.nn.Module):
    """A head built for 3 x 28 x 28 images."""

    def __init__(self):
        super().__init__()
        self.head = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * 28 * 28, 2))

    def forward(self, x):
        return self.head(x)


class TupleTorch(MeanTorch):
    """Logits and features, as wrappers of hub models return them."""

    def forward(self, x):
        return super().forward(x), x


class SqueezingTorch(MeanTorch):
    def forward(self, x):
        return super().forward(x).squeeze(0)


class SegmentingTorch(torch.nn.Module):
    """Per-pixel logits, B x 2 x H x W."""

    def forward(self, x):
        s = x.mean(dim=1, keepdim=True)
        return torch.cat([s, -s], dim=1)


def tiny_vit_torch():
    """A transformers classifier, answering with its own output class rather than a tensor."""
    from transformers import ViTConfig, ViTForImageClassification

    config = ViTConfig(image_size=SIZE, patch_size=4, hidden_size=8, num_hidden_layers=1, num_attention_heads=1,
                       intermediate_size=8, num_labels=2)
    return ViTForImageClassification(config)


def wrapped_tiny_vit_torch():
    from korvex.vision.backbone_pt import TorchHfModelWrapper

    return TorchHfModelWrapper(tiny_vit_torch())


def half_conv_tensorflow(x, kernel=tf.ones((1, 1, 3, 2), tf.float16)):
    """A model written in TensorFlow's operations, its weights in float16."""
    return tf.reduce_mean(tf.nn.conv2d(x, kernel, 1, "SAME"), axis=[1, 2])


def grey_conv_keras():
    return keras.Sequential([keras.Input((None, None, 1)), keras.layers.Conv2D(2, 1),
                             keras.layers.GlobalAveragePooling2D()])


def fixed_head_keras():
    return keras.Sequential([keras.Input((28, 28, 3)), keras.layers.Flatten(), keras.layers.Dense(2)])


class TupleKeras(MeanKeras):
    def call(self, x):
        return super().call(x), x


class SqueezingKeras(MeanKeras):
    def call(self, x):
        return super().call(x)[0]


class SegmentingKeras(keras.Model):
    def call(self, x):
        s = tf.reduce_mean(x, axis=-1, keepdims=True)
        return tf.concat([s, -s], axis=-1)


class Float64Weights(tf.Module):
    """A model of TensorFlow's operations holding float64 weights, which it does not cast its input to."""

    def __init__(self):
        super().__init__()
        self.kernel = tf.Variable(tf.ones((1, 1, 3, 2), tf.float64))

    def __call__(self, x):
        return tf.reduce_mean(tf.nn.conv2d(x, self.kernel, 1, "SAME"), axis=[1, 2])


class Float32ComputingInFloat64(ColourConvTorch):
    """A float32 model that turns its input float64 on the way, which its float32 weights cannot take."""

    def forward(self, x):
        return super().forward(x.double())


class Float32HeadFirst(torch.nn.Module):
    """A bfloat16 body under a float32 head registered first: weights of two dtypes."""

    def __init__(self):
        super().__init__()
        self.head = torch.nn.Linear(2, 2)
        self.body = ColourConvTorch().to(torch.bfloat16)

    def forward(self, x):
        return self.head(self.body(x).float())


class ParametersNotTorchs:
    """A float64 model behind an object whose parameters() is its own, and fails."""

    def __init__(self):
        self.net = ColourConvTorch().double()

    def parameters(self):
        raise RuntimeError("this object keeps no parameters")

    def __call__(self, x):
        return self.net(x)


class VariablesNotTensorflows:
    """A float64 model behind an object whose variables is a method of its own, not TensorFlow's list."""

    def __init__(self):
        self.net = Float64Weights()

    def variables(self):
        return []

    def __call__(self, x):
        return self.net(x)


def float64_tf_function():
    """A tf.function multiplying by a float64 constant, which errs in its traced code."""
    return tf.function(lambda x: tf.matmul(tf.reshape(x, (-1, 3)), tf.ones((3, 2), tf.float64)))


def normalise_steps_torch():
    """The list of steps get_torchvision_model returns as its preprocessing."""
    import torchvision

    return [torchvision.transforms.Normalize(mean=[0.5] * 3, std=[0.25] * 3)]


def preprocess_steps_keras():
    """The list of steps get_keras_model returns as its preprocessing."""
    return [keras.applications.resnet50.preprocess_input]


def pooled_batch_norm_torch():
    """A new module, in training mode, whose BatchNorm follows a global pooling:
    one value per channel for each item."""
    return torch.nn.Sequential(torch.nn.Conv2d(3, 2, 1), torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
                               torch.nn.BatchNorm1d(2))


def lazy_batch_norm_torch():
    """A new module whose layers take their sizes from their first batch: its
    BatchNorm's statistics hold no values until then."""
    return torch.nn.Sequential(torch.nn.LazyConv2d(2, 1), torch.nn.LazyBatchNorm2d(), torch.nn.AdaptiveAvgPool2d(1),
                               torch.nn.Flatten())


def composited(twin):
    colour, alpha = twin.at[:3], twin.at[3:]
    return dict(channel_slice=colour, alpha_slice=alpha, transforms=[twin.module.add_alpha(colour, alpha)])


TEN_CLASSES = [f"class {k}" for k in range(10)]

# Each case: id, the model (made from the twin), the start's shape, the
# settings, the call's arguments (from the twin), then the fragments the
# refusal holds and whether the framework's error is its cause, or None
# where the run works.
MODEL_CASES_PYTORCH = [
    ("grey-model-rgb-start", lambda twin: GreyConvTorch(), (1, 3, SIZE, SIZE), {}, lambda twin: {},
     ["the model cannot score the item of input (1, 3, 8, 8) cut through channel_slice", "RuntimeError", "B, C, H, W"], True),
    ("fixed-head-smaller-start", lambda twin: FixedHeadTorch(), (1, 3, 16, 16), dict(input_dim=(16, 16)),
     lambda twin: {}, ["input (1, 3, 16, 16)", "(1, 3, 16, 16) after preprocessing", "image size"], True),
    ("tuple-output", lambda twin: TupleTorch(), (1, 3, SIZE, SIZE), {}, lambda twin: {},
     ["returned a tuple", "model.eval().to(device), then lambda x: model(x)[0]"], False),
    ("transformers-output", lambda twin: tiny_vit_torch(), (1, 3, SIZE, SIZE), {}, lambda twin: {},
     ["returned an ImageClassifierOutput", "korvex.vision.backbone_pt.TorchHfModelWrapper(model)"], False),
    ("squeezed-batch-axis", lambda twin: SqueezingTorch(), (1, 3, SIZE, SIZE), {}, lambda twin: {},
     ["gave (2,) for one item", "(B, K)"], False),
    ("two-outputs-ten-column-mask", lambda twin: MeanTorch(), (1, 3, SIZE, SIZE), dict(class_list=TEN_CLASSES),
     lambda twin: dict(target_mask=np.eye(10, dtype="float32")[:1]),
     ["gives 2 logits per item and target_mask has 10 columns"], False),
    ("use-alpha-without-compositing", lambda twin: ColourConvTorch(), (1, 4, SIZE, SIZE), dict(use_alpha=True),
     lambda twin: dict(alpha_slice=twin.at[3:]),
     ["as an alpha run's steps do", "(1, 4, 8, 8) after the transforms", "add_alpha(channel_slice, alpha_slice)"],
     True),
    ("alpha-only-without-compositing", lambda twin: ColourConvTorch(), (1, 4, SIZE, SIZE), dict(alpha_only=True),
     lambda twin: dict(alpha_slice=twin.at[3:]), ["add_alpha(channel_slice, alpha_slice)"], True),
    ("channel-ix-3-channels-last-batch", lambda twin: MeanTorch(), (1, SIZE, SIZE, 3), dict(channel_ix=3),
     lambda twin: dict(channel_slice=np.s_[..., :3]),
     ["channel_ix must be 1", "input.permute(0, 3, 1, 2)", "np.transpose(input, (0, 3, 1, 2))"], False),
    ("bfloat16-model", lambda twin: ColourConvTorch().to(torch.bfloat16), (1, 3, SIZE, SIZE), {}, lambda twin: {},
     ["the run hands the model float32 images", "preprocessing=lambda x: x.to(torch.bfloat16)"], True),
    ("batch-norm-in-training-in-a-lambda", lambda twin: (lambda x, net=pooled_batch_norm_torch(): net(x)),
     (1, 3, SIZE, SIZE), {}, lambda twin: {},
     ["Expected more than 1 value per channel when training", "its BatchNorm is in training mode",
      "call model.eval() before wrapping the model"], True),
    ("batch-norm-in-training-in-a-lambda-two-items", lambda twin: (lambda x, net=pooled_batch_norm_torch(): net(x)),
     (2, 3, SIZE, SIZE), dict(target_class_ix=[0, 0]), lambda twin: dict(target_mask=np.eye(2, dtype="float32")[[0, 0]]),
     ["the first item of input (2, 3, 8, 8)", "its BatchNorm is in training mode",
      "call model.eval() before wrapping the model"], True),
    ("float64-model-in-a-lambda", lambda twin: (lambda x, net=ColourConvTorch().double(): net(x)),
     (1, 3, SIZE, SIZE), {}, lambda twin: {},
     ["the run hands the model float32 images", "preprocessing=lambda x: x.to(dtype), with the dtype the model"],
     True),
    ("bfloat16-under-a-float32-head", lambda twin: Float32HeadFirst(), (1, 3, SIZE, SIZE), {}, lambda twin: {},
     ["the run hands the model float32 images", "preprocessing=lambda x: x.to(dtype), with the dtype the model"], True),
    ("float64-parameters-not-torchs", lambda twin: ParametersNotTorchs(), (1, 3, SIZE, SIZE), {},
     lambda twin: {}, ["the run hands the model float32 images", "preprocessing=lambda x: x.to(dtype), with the dtype the model"], True),
    ("float32-model-computing-in-float64", lambda twin: Float32ComputingInFloat64(), (1, 3, SIZE, SIZE), {},
     lambda twin: {}, ["after preprocessing (RuntimeError", "should be the same", "pass a start of the image size"], True),
    ("float32-embedding-model", lambda twin: torch.nn.Embedding(10, 2), (1, 3, SIZE, SIZE), {}, lambda twin: {},
     ["after preprocessing (RuntimeError", "scalar types", "pass a start of the image size"], True),
    ("loader-preprocessing-list", lambda twin: MeanTorch(), (1, 3, SIZE, SIZE), {},
     lambda twin: dict(preprocessing=normalise_steps_torch()),
     ["preprocessing must be callable", "got a list", "preprocessing=compose(",
      "korvex.vision.transforms.compose"], False),
    ("preprocessing-none", lambda twin: MeanTorch(), (1, 3, SIZE, SIZE), {}, lambda twin: dict(preprocessing=None),
     ["preprocessing must be callable", "got None"], False),
    ("rgb", lambda twin: MeanTorch(), (1, 3, SIZE, SIZE), {}, lambda twin: {}, None, None),
    ("float64-model-cast-by-preprocessing", lambda twin: ColourConvTorch().double(), (1, 3, SIZE, SIZE), {},
     lambda twin: dict(preprocessing=lambda x: x.to(torch.float64)), None, None),
    ("lambda-model", lambda twin: (lambda x, net=ColourConvTorch(): net(x)), (1, 3, SIZE, SIZE), {},
     lambda twin: {}, None, None),
    ("bound-method-model", lambda twin: ColourConvTorch().forward, (1, 3, SIZE, SIZE), {}, lambda twin: {}, None,
     None),
    ("batch-norm-in-training-module", lambda twin: pooled_batch_norm_torch(), (1, 3, SIZE, SIZE), {},
     lambda twin: {}, None, None),
    ("lazy-batch-norm-module", lambda twin: lazy_batch_norm_torch(), (1, 3, SIZE, SIZE), {}, lambda twin: {},
     None, None),
    ("segmentation-model", lambda twin: SegmentingTorch(), (1, 3, SIZE, SIZE), {}, lambda twin: {}, None, None),
    ("transforms-none", lambda twin: MeanTorch(), (1, 3, SIZE, SIZE), {},
     lambda twin: dict(transforms=None, post_processing=None), None, None),
    ("loader-preprocessing-composed", lambda twin: MeanTorch(), (1, 3, SIZE, SIZE), {},
     lambda twin: dict(preprocessing=transforms.compose(normalise_steps_torch())), None, None),
    ("transformers-model-wrapped", lambda twin: wrapped_tiny_vit_torch(), (1, 3, SIZE, SIZE), {}, lambda twin: {},
     None, None),
    ("use-alpha-composited", lambda twin: ColourConvTorch(), (1, 4, SIZE, SIZE), dict(use_alpha=True),
     composited, None, None),
]

MODEL_CASES_TENSORFLOW = [
    ("grey-model-rgb-start", lambda twin: grey_conv_keras(), (1, SIZE, SIZE, 3), {}, lambda twin: {},
     ["the model cannot score the item of input (1, 8, 8, 3) cut through channel_slice", "B, H, W, C"], True),
    ("fixed-head-smaller-start", lambda twin: fixed_head_keras(), (1, 16, 16, 3), dict(input_dim=(16, 16)),
     lambda twin: {}, ["input (1, 16, 16, 3)", "(1, 16, 16, 3) after preprocessing", "image size"], True),
    ("tuple-output", lambda twin: TupleKeras(), (1, SIZE, SIZE, 3), {}, lambda twin: {},
     ["returned a tuple", "lambda x: model(x)[0]"], False),
    ("squeezed-batch-axis", lambda twin: SqueezingKeras(), (1, SIZE, SIZE, 3), {}, lambda twin: {},
     ["gave (2,) for one item", "(B, K)"], False),
    ("two-outputs-ten-column-mask", lambda twin: MeanKeras(), (1, SIZE, SIZE, 3), dict(class_list=TEN_CLASSES),
     lambda twin: dict(target_mask=np.eye(10, dtype="float32")[:1]),
     ["gives 2 logits per item and target_mask has 10 columns"], False),
    ("use-alpha-without-compositing", lambda twin: colour_conv_keras(), (1, SIZE, SIZE, 4), dict(use_alpha=True),
     lambda twin: dict(alpha_slice=twin.at[3:]),
     ["as an alpha run's steps do", "(1, 8, 8, 4) after the transforms", "add_alpha(channel_slice, alpha_slice)"],
     True),
    ("alpha-only-without-compositing", lambda twin: colour_conv_keras(), (1, SIZE, SIZE, 4), dict(alpha_only=True),
     lambda twin: dict(alpha_slice=twin.at[3:]), ["add_alpha(channel_slice, alpha_slice)"], True),
    ("float16-model", lambda twin: half_conv_tensorflow, (1, SIZE, SIZE, 3), {}, lambda twin: {},
     ["the run hands the model float32 images", "preprocessing=lambda x: tf.cast(x, "], True),
    ("float64-weights-module", lambda twin: Float64Weights(), (1, SIZE, SIZE, 3), {}, lambda twin: {},
     ["the run hands the model float32 images", "preprocessing=lambda x: tf.cast(x, tf.float64)"], True),
    ("float64-in-a-tf-function", lambda twin: float64_tf_function(), (1, SIZE, SIZE, 3), {}, lambda twin: {},
     ["the run hands the model float32 images", "(TypeError: Input 'b' of 'MatMul' Op has type float64",
      "preprocessing=lambda x: tf.cast(x, dtype), with the dtype the model"], True),
    ("float64-variables-not-tensorflows", lambda twin: VariablesNotTensorflows(), (1, SIZE, SIZE, 3), {},
     lambda twin: {}, ["the run hands the model float32 images", "preprocessing=lambda x: tf.cast(x, dtype), with the dtype the model"], True),
    ("loader-preprocessing-list", lambda twin: MeanKeras(), (1, SIZE, SIZE, 3), {},
     lambda twin: dict(preprocessing=preprocess_steps_keras()),
     ["preprocessing must be callable", "got a list", "preprocessing=compose(",
      "korvex.vision.augment_tf.compose"], False),
    ("rgb", lambda twin: MeanKeras(), (1, SIZE, SIZE, 3), {}, lambda twin: {}, None, None),
    ("lambda-model", lambda twin: (lambda x, net=colour_conv_keras(): net(x)), (1, SIZE, SIZE, 3), {},
     lambda twin: {}, None, None),
    ("bound-method-model", lambda twin: MeanKeras().call, (1, SIZE, SIZE, 3), {}, lambda twin: {}, None, None),
    ("segmentation-model", lambda twin: SegmentingKeras(), (1, SIZE, SIZE, 3), {}, lambda twin: {}, None, None),
    ("transforms-none", lambda twin: MeanKeras(), (1, SIZE, SIZE, 3), {},
     lambda twin: dict(transforms=None, post_processing=None), None, None),
    ("loader-preprocessing-composed", lambda twin: MeanKeras(), (1, SIZE, SIZE, 3), {},
     lambda twin: dict(preprocessing=augment_tf.compose(preprocess_steps_keras())), None, None),
    ("use-alpha-composited", lambda twin: colour_conv_keras(), (1, SIZE, SIZE, 4), dict(use_alpha=True),
     composited, None, None),
]

PHASES = ["prototype", "isolation"]


def model_cases(name, cases):
    return [pytest.param(TWINS[name], *case[1:], phase, id=f"{name}-{case[0]}-{phase}")
            for case in cases for phase in PHASES]


def run_model_case(twin, model, shape, settings, call, phase):
    start = np.random.default_rng(0).uniform(0.3, 0.7, shape).astype("float32")
    arguments = dict(channel_slice=twin.at[:3], target_mask=np.eye(2, dtype="float32")[:1], type=phase)
    arguments.update(call(twin))
    config = reported(twin.config(**settings))
    return twin.module.generator(config, model(twin), input=start, **arguments)


def check_model_case(job_service, tmp_path, twin, model, shape, settings, call, fragments, caused, phase):
    if fragments is None:
        images, logits, logger = run_model_case(twin, model, shape, settings, call, phase)
        logger.finish()
        assert np.isfinite(logits).all() and images.shape[0] == 1
        assert job_service.of("start") and (tmp_path / "korvex_files").exists()
        # One text per transform given, and None gives none.
        [start] = job_service.bodies("start")
        assert len(start["config"]["transforms"]) == len(call(twin).get("transforms") or [])
        return
    with pytest.raises(ValueError) as refused:
        run_model_case(twin, model, shape, settings, call, phase)
    message = str(refused.value)
    assert all(fragment in message for fragment in fragments), message
    assert (refused.value.__cause__ is not None) == caused
    assert job_service.requests == [] and not (tmp_path / "korvex_files").exists()


@pytest.mark.parametrize("twin, model, shape, settings, call, fragments, caused, phase",
                         model_cases("pytorch", MODEL_CASES_PYTORCH))
def test_a_model_the_start_does_not_fit_is_refused_before_the_run_opens_on_pytorch(
        job_service, tmp_path, twin, model, shape, settings, call, fragments, caused, phase):
    check_model_case(job_service, tmp_path, twin, model, shape, settings, call, fragments, caused, phase)


@pytest.mark.parametrize("twin, model, shape, settings, call, fragments, caused, phase",
                         model_cases("tensorflow", MODEL_CASES_TENSORFLOW))
def test_a_model_the_start_does_not_fit_is_refused_before_the_run_opens_on_tensorflow(
        job_service, tmp_path, twin, model, shape, settings, call, fragments, caused, phase):
    check_model_case(job_service, tmp_path, twin, model, shape, settings, call, fragments, caused, phase)


@pytest.mark.parametrize("twin", TWINS.values(), ids=TWINS.keys())
def test_an_isolation_phase_on_the_runs_logger_refused_for_its_model_sends_nothing_more(job_service, tmp_path,
                                                                                       twin):
    config = reported(twin.config())
    mask = np.eye(2, dtype="float32")[:1]
    _, _, logger = twin.module.generator(config, twin.model(), mask, twin.batch(3), channel_slice=twin.at[:3])
    wrong = TupleTorch() if twin.mode == "pt" else TupleKeras()
    with pytest.raises(ValueError, match="returned a tuple"):
        twin.module.generator(config, wrong, mask, twin.batch(3), channel_slice=twin.at[:3], type="isolation",
                              logger=logger)
    assert logger.type == "prototype"  # never re-armed
    logger.finish()


@pytest.mark.parametrize("twin", TWINS.values(), ids=TWINS.keys())
@pytest.mark.parametrize("model", [pytest.param("not a model", id="text"), pytest.param(None, id="none")])
def test_a_model_that_is_not_callable_is_refused_naming_what_is_needed(counted_logger, twin, model):
    with pytest.raises(TypeError, match="model must be callable") as refused:
        twin.module.generator(twin.config(), model, np.eye(2, dtype="float32")[:1], twin.batch(3),
                              channel_slice=twin.at[:3])
    assert twin.framework_model_name() in str(refused.value)
    assert counted_logger == []


@pytest.mark.parametrize("twin", TWINS.values(), ids=TWINS.keys())
@pytest.mark.parametrize("alpha", [False, True], ids=["rgb", "rgba-use-alpha"])
def test_the_model_trial_leaves_the_random_generators_as_they_were(monkeypatch, twin, alpha):
    """The trial draws nothing a run would draw: seeded runs repeat as before."""
    states = []

    def stop(*args):
        states.append((torch.random.get_rng_state(), np.random.get_state()[1].copy()))
        raise LoggerReached

    monkeypatch.setattr(twin.module, "Logger", stop)
    call = composited(twin) if alpha else dict(channel_slice=twin.at[:3])
    model = ColourConvTorch() if twin.mode == "pt" else colour_conv_keras()
    start = twin.batch(4 if alpha else 3)
    torch.manual_seed(3)
    np.random.seed(3)
    before = (torch.random.get_rng_state(), np.random.get_state()[1].copy())
    with pytest.raises(LoggerReached):
        twin.module.generator(twin.config(use_alpha=alpha), model, np.eye(2, dtype="float32")[:1], start, **call)
    assert torch.equal(states[0][0], before[0]) and np.array_equal(states[0][1], before[1])


def grey_batch_norm_torch():
    return torch.nn.Sequential(torch.nn.Conv2d(1, 2, 1), torch.nn.BatchNorm2d(2), torch.nn.AdaptiveAvgPool2d(1),
                               torch.nn.Flatten())


def frozen_batch_norm(model):
    """Fine-tuning with BatchNorm's statistics frozen."""
    model.train()
    model[1].eval()
    return model


# How the caller left each submodule: id, and what sets it so.
CALLER_MODES = [
    ("training", lambda model: model.train()),
    ("evaluation", lambda model: model.eval()),
    ("frozen-batch-norm", frozen_batch_norm),
]


# How the model is handed to the generator: id, and what hands it. The run
# readies a module; a bound method is called as it is, so its module's
# BatchNorm updates its statistics in training mode.
WRAPPINGS = [
    ("module", lambda model: model),
    ("bound-method", lambda model: model.forward),
]

# Why the call is refused: id, the start's channels, the target mask's
# columns, and the refusal. A grey model fails on an RGB start at its first
# layer; on a grey start with a mask of other classes it is refused for its
# output, after its BatchNorm ran.
REFUSED_TRIALS = [
    ("rgb-start", 3, 2, "the model cannot score"),
    ("other-classes", 1, 3, "gives 2 logits per item and target_mask has 3 columns"),
]


@pytest.mark.parametrize("set_mode", [pytest.param(case[1], id=case[0]) for case in CALLER_MODES])
@pytest.mark.parametrize("wrap", [pytest.param(case[1], id=case[0]) for case in WRAPPINGS])
@pytest.mark.parametrize("channels, classes, refusal", [pytest.param(*case[1:], id=case[0]) for case in REFUSED_TRIALS])
def test_a_refused_pytorch_model_trial_leaves_each_submodule_as_the_caller_left_it(counted_logger, set_mode, wrap,
                                                                                  channels, classes, refusal):
    twin, model = TWINS["pytorch"], set_mode(grey_batch_norm_torch())
    modes = [module.training for module in model.modules()]
    statistics = {name: buffer.clone() for name, buffer in model.named_buffers()}
    with pytest.raises(ValueError, match=refusal):
        twin.module.generator(twin.config(class_list=None), wrap(model), np.eye(classes, dtype="float32")[:1],
                              twin.batch(channels), channel_slice=twin.at[:channels])
    assert [module.training for module in model.modules()] == modes
    for name, buffer in model.named_buffers():
        assert torch.equal(buffer, statistics[name]), name


# A grey model's start with more channels than it takes: id, the start's
# channels, and whether the refusal must advise laying the batch out anew
# (only where the channel axis holds an image's side).
GREY_STARTS = [
    ("rgb", 3, False),
    ("rgba", 4, False),
    ("channels-last-rgb", None, True),
]


@pytest.mark.parametrize("twin", TWINS.values(), ids=TWINS.keys())
@pytest.mark.parametrize("channels, layout_advice", [pytest.param(*case[1:], id=case[0]) for case in GREY_STARTS])
def test_a_grey_channel_slice_of_a_start_with_more_channels_is_advised_by_what_the_channel_axis_holds(
        counted_logger, twin, channels, layout_advice):
    if channels is None:  # the other framework's layout: the channel axis holds the image's width
        start = np.full((1, 3, 16, 16) if twin.mode == "tf" else (1, 16, 16, 3), 0.5, dtype="float32")
    else:
        start = twin.batch(channels)
    with pytest.raises(ValueError) as refused:
        twin.module.generator(twin.config(input_dim=(16, 16)), twin.model(), np.eye(2, dtype="float32")[:1], start,
                              channel_slice=twin.at[:1])
    advice = str(refused.value).split("; ", 1)[1]
    cut = "input[:, :1]" if twin.mode == "pt" else "input[..., :1]"
    if layout_advice:
        assert "is the layout" in advice and cut not in advice, advice
    else:
        assert "is the layout" not in advice and cut in advice and "alpha_slice" in advice, advice


@pytest.mark.parametrize("twin", TWINS.values(), ids=TWINS.keys())
@pytest.mark.parametrize("given", [pytest.param("float", id="float"), pytest.param("text", id="text"),
                                   pytest.param(None, id="none")])
def test_a_channel_ix_that_is_no_integer_is_a_type_error_naming_channel_ix(counted_logger, twin, given):
    channel_ix = {"float": float(twin.channel_ix), "text": str(twin.channel_ix), None: None}[given]
    with pytest.raises(TypeError, match="channel_ix must be an integer") as refused:
        twin.module.generator(twin.config(channel_ix=channel_ix), twin.model(), np.eye(2, dtype="float32")[:1],
                              twin.batch(3), channel_slice=twin.at[:3])
    assert repr(channel_ix) in str(refused.value)
    assert counted_logger == []
