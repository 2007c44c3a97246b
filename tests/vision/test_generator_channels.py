"""The channels both generators take from a batch.

channel_slice and alpha_slice together select each channel of the channel
axis exactly once, judged by the channels they select (NumPy index forms:
slices with steps and negative bounds, lists, boolean masks), and a run that
reads alpha (use_alpha or alpha_only) selects at least one alpha channel.
Anything else is refused with ValueError before the run's Logger exists, so
no job opens and no korvex_files/ appears. The same table runs on both
generators: channels first on PyTorch, channels last on TensorFlow.
"""
import re

import numpy as np
import pytest
import torch

tf = pytest.importorskip("tensorflow")
keras = pytest.importorskip("keras")

from korvex.common_utils.config import Config, UserConfig, VisionConfig  # noqa: E402
from korvex.common_utils.run_ledger import Logger  # noqa: E402
from korvex.vision import generation, synthesis_tf  # noqa: E402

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
    ("rgba-alpha-left-out", 4, {}, lambda at: at[:3], lambda at: None, "but they select channel 3 never"),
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
     "for example numpy.s_[..., :3], or channel_ix must name the axis it indexes", "tensorflow"),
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
    ("rgb-reversed-list", 3, {}, lambda at: at[[2, 1, 0]], lambda at: None, 3, "pytorch"),
    ("rgb-reversed-step", 3, {}, lambda at: at[::-1], lambda at: None, 3, "tensorflow"),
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
