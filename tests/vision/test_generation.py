"""Prototype generation on PyTorch: set-up, loop rules, logging cadence, result.

Spies replace the module's `Logger`, `blur` and `RateProbe` through its
namespace (the generator looks them up on every call). Tiny planted models
make the probabilities move in a known direction:

- PlantModel: class 0's logit is 10 x the mean intensity, class 1's minus it;
- TieModel: logits that do not depend on the input at all (every step ties);
- SegModel: per-pixel logits of the same plant, B x 2 x H x W.
"""
import inspect
import os
import re

import numpy as np
import pytest
import torch

from korvex.common_utils.config import Config, UserConfig, VisionConfig
from korvex.vision import generation

from models import DIGIT_CLASSES, digits_cnn, few_threads, one_hot

COLOUR = np.s_[:, :1]
ALPHA = np.s_[:, 1:]


class PlantModel(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.tensor(10.0))

    def forward(self, x):
        s = x[:, :1].mean(dim=(1, 2, 3)) * self.scale
        return torch.stack([s, -s], dim=-1)


class TieModel(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.bias = torch.nn.Parameter(torch.tensor([0.3, -0.2]))

    def forward(self, x):
        return self.bias + 0.0 * x.mean(dim=(1, 2, 3)).unsqueeze(-1)


class SegModel(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.tensor(10.0))

    def forward(self, x):
        return torch.cat([x, -x], dim=1) * self.scale


class LowPrecisionModel(torch.nn.Module):
    """PlantModel's logits through a linear layer: its forward pass under CPU
    autocast to bfloat16, or in float16 or float64 throughout."""

    def __init__(self, dtype):
        super().__init__()
        self.autocast = dtype is torch.bfloat16
        self.linear = torch.nn.Linear(1, 2)
        with torch.no_grad():
            self.linear.weight.copy_(torch.tensor([[10.0], [-10.0]]))
            self.linear.bias.zero_()
        if not self.autocast:
            self.linear.to(dtype)

    def forward(self, x):
        mean = x[:, :1].mean(dim=(1, 2, 3)).unsqueeze(-1)
        if self.autocast:
            with torch.autocast("cpu", torch.bfloat16):
                return self.linear(mean)
        return self.linear(mean.to(self.linear.weight.dtype))


def make_config(verbose=0, **vision):
    settings = dict(max_steps=3, log_freq=10, lr=0.1, isolation_lr=0.1, find_lr_steps=0, find_lr_windows=1,
                    use_blur=False, input_dim=(8, 8), logit_clamp=False, class_list=["bright", "dark"],
                    target_classes=[0], target_class_ix=[0])
    settings.update(vision)
    return Config(user_config=UserConfig(verbose=verbose), vision_config=VisionConfig(**settings))


def grey(n=1, channels=1, size=8, value=0.5):
    return torch.full((n, channels, size, size), value)


def wrong_way(logits, target_mask, **_):
    """Raises the target logit's loss: minimising it lowers the target probability."""
    return (logits * target_mask).sum(-1)


def brighten(input, **_):
    """Moves the image without touching the model's view of it (TieModel)."""
    return -input.mean().reshape(1)


class SpyLogger:
    """Records every call the generator makes; answers the probes' labels."""

    def __init__(self, config, target_mask, objectives, transforms, base_classes, base_class_ix, type):
        self.calls = [("init", (config, target_mask, objectives, transforms, base_classes, base_class_ix, type))]
        self.target_class_labels = [f"item {i}" for i in range(len(target_mask))]
        SpyLogger.made.append(self)

    made = []

    def update(self, *args):
        self.calls.append(("update", args))

    def verbose_log(self, step, logits, probs, losses, lrs, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final):
        self.calls.append(("verbose_log", dict(step=step, logits=logits, probs=probs, losses=losses, lrs=list(lrs),
                                               transformed_input=transformed_input, post_proc=post_proc,
                                               collapsed=post_proc_alpha_collapsed, orig_logits=orig_logits,
                                               final=final)))

    def step_log(self, step, logits, probs, losses, lrs):
        self.calls.append(("step_log", dict(step=step, logits=logits, probs=probs, losses=losses, lrs=list(lrs))))

    def log_calls(self):
        return [(name, args["step"], args.get("final")) for name, args in self.calls
                if name in ("verbose_log", "step_log")]

    def final(self):
        name, args = self.calls[-1]
        assert name == "verbose_log" and args["final"] is True
        return args


@pytest.fixture
def spy_logger(monkeypatch):
    SpyLogger.made = []
    monkeypatch.setattr(generation, "Logger", SpyLogger)
    return SpyLogger


@pytest.fixture
def spy_blur(monkeypatch):
    calls = []

    def blur(x, ks=3, sigma=1):
        calls.append((ks, sigma))
        return x

    monkeypatch.setattr(generation, "blur", blur)
    return calls


class FakeRateProbe:
    """The learning-rate finder's interface: doubles the rate at every call."""

    made = []

    def __init__(self, min_lr, max_lr, num_windows, num_steps, stop_lr_early, mode, class_name):
        self.args = (min_lr, max_lr, num_windows, num_steps, stop_lr_early, mode, class_name)
        self.updates = []
        FakeRateProbe.made.append(self)

    def update(self, i, lr, losses):
        self.updates.append((i, lr, losses.shape))
        return lr * 2


@pytest.fixture
def fake_probe(monkeypatch):
    FakeRateProbe.made = []
    monkeypatch.setattr(generation, "RateProbe", FakeRateProbe)
    return FakeRateProbe


def recorder():
    """A transform that records the full image of every item step, unchanged."""
    seen = []

    def transform(x):
        seen.append(x.detach().clone())
        return x

    return transform, seen


# ---------------------------------------------------------------------------
# Logging cadence


@pytest.mark.parametrize(
    "max_steps, log_freq, verbose, expected",
    [
        (10, 4, 1, "V1 S2 S3 V4 S5 S6 S7 V8 S9 S10 F10"),
        (10, 4, 0, "V1 V4 V8 F10"),
        (1, 5, 1, "S1 F1"),
        (1, 5, 0, "F1"),
        (5, 1, 1, "V1 V2 V3 V4 S5 F5"),
        (3, 10, 2, "V1 S2 S3 F3"),
    ],
    ids=["part-example", "verbose-0", "one-step", "one-step-quiet", "every-step", "freq-above-steps"],
)
def test_logging_cadence(spy_logger, max_steps, log_freq, verbose, expected):
    config = make_config(verbose=verbose, max_steps=max_steps, log_freq=log_freq)
    generation.generator(config, PlantModel(), one_hot([0], 2), grey(), channel_slice=COLOUR)
    letters = {("verbose_log", False): "V", ("step_log", None): "S", ("verbose_log", True): "F"}
    calls = " ".join(f"{letters[name, final]}{step}" for name, step, final in spy_logger.made[0].log_calls())
    assert calls == expected


def test_log_arguments_are_stored_results_on_the_host(spy_logger):
    """Losses are objectives x items, column k holding item k's weighted losses."""
    config = make_config(verbose=1, max_steps=2, log_freq=1, target_class_ix=[0, 1, 0])
    double = lambda logits, target_mask, **_: 2 * (logits * target_mask).sum(-1)
    generation.generator(config, PlantModel(), one_hot([0, 1, 0], 2), grey(3), objectives=[wrong_way, double],
                         objective_weights=[1.0, -1.0], channel_slice=COLOUR)
    images, metrics, final = [args for _, args in spy_logger.made[0].calls[1:]]
    for args in (images, metrics, final):
        assert args["losses"].shape == (2, 3)
        np.testing.assert_allclose(args["losses"][1], -2 * args["losses"][0], rtol=1e-6)
        assert args["logits"].shape == args["probs"].shape == (3, 2)
        assert isinstance(args["logits"], np.ndarray) and args["lrs"] == [0.1] * 3
    for args in (images, final):
        assert args["transformed_input"].shape == args["post_proc"].shape == (3, 1, 8, 8)
        assert isinstance(args["collapsed"], np.ndarray) and args["orig_logits"].shape == (3, 2)
    assert (images["final"], final["final"]) == (False, True)


# ---------------------------------------------------------------------------
# Gradient-blur schedule


def expected_schedule(size, blur_max, blur_min, max_steps, find_lr_steps):
    sizes = np.geomspace(min(size * blur_max, size), max(size * blur_min, 1), max_steps - find_lr_steps,
                         dtype=np.int32)
    return [int(k) - 1 if k % 2 == 0 else int(k) for k in sizes]


@pytest.mark.parametrize(
    "settings, kind, expected",
    [
        (dict(input_dim=(224, 224), max_steps=100, find_lr_steps=20, find_lr_windows=4, size=64), "prototype",
         expected_schedule(224, 0.5, 0.01, 100, 20)),
        (dict(input_dim=(8, 8), blur_max=2.0, max_steps=12), "baseline", expected_schedule(8, 2.0, 0.01, 12, 0)),
        # Fractions of any real type, an infinite largest one capped at the image.
        (dict(input_dim=(8, 8), blur_max=np.float32(2.0), blur_min=np.int64(0), max_steps=12), "baseline",
         expected_schedule(8, 2.0, 0.0, 12, 0)),
        (dict(input_dim=(8, 8), blur_max=float("inf"), max_steps=12), "baseline",
         expected_schedule(8, 2.0, 0.01, 12, 0)),
        (dict(max_steps=10, find_lr_steps=9, find_lr_windows=1), "prototype", []),
        (dict(input_dim=(224, 224), max_steps=20), "isolation", []),
        # No zeros for a negative count, and a sweep longer than the run.
        (dict(input_dim=(8, 8), blur_max=2.0, max_steps=4, find_lr_steps=-2), "baseline",
         expected_schedule(8, 2.0, 0.01, 4, -2)[:4]),
        # Kernels of no size: no step is blurred.
        (dict(input_dim=(8, 8), blur_max=0.0, blur_min=0.0, max_steps=6), "prototype", []),
    ],
    ids=["224-example", "caps", "caps-numpy-types", "caps-infinite", "one-blur-step", "isolation",
         "negative-find-lr-steps", "zero-blur"],
)
def test_blur_schedule(spy_logger, spy_blur, fake_probe, settings, kind, expected):
    size = settings.pop("size", 8)  # a 111-pixel kernel needs an image of 56 pixels or more
    config = make_config(use_blur=True, blur_max=settings.pop("blur_max", 0.5),
                         blur_min=settings.pop("blur_min", 0.01), **settings)
    generation.generator(config, PlantModel(), one_hot([0], 2), grey(size=size), channel_slice=COLOUR, type=kind)
    blurred = [k for k in expected if k > 1]
    assert [ks for ks, _ in spy_blur] == blurred
    assert all(sigma == ks / 6 for ks, sigma in spy_blur)


@pytest.mark.parametrize("settings, size, kind, first_kernels", [
    # The schedule follows input_dim; the image need only fit the first kernel.
    (dict(input_dim=(224, 224), blur_max=0.5, max_steps=100, find_lr_steps=20, find_lr_windows=4), 112,
     "prototype", [111, 105, 101]),
    (dict(input_dim=(8, 8), blur_max=2.0, max_steps=12), 8, "baseline", [7]),  # capped at the image, made odd
], ids=["224-example", "caps"])
def test_blur_schedule_of_the_224_example_starts_at_111(spy_logger, spy_blur, fake_probe, settings, size, kind,
                                                         first_kernels):
    config = make_config(use_blur=True, blur_min=0.01, **settings)
    generation.generator(config, PlantModel(), one_hot([0], 2), grey(size=size), channel_slice=COLOUR, type=kind)
    assert [ks for ks, _ in spy_blur][:len(first_kernels)] == first_kernels


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.bool], ids=["float32", "float64", "bool"])
def test_masked_pixels_get_no_update_even_with_the_blur(spy_logger, dtype):
    mask = torch.ones(1, 1, 8, 8, dtype=dtype)
    mask[..., :4] = 0
    start = torch.rand(1, 1, 8, 8)
    config = make_config(use_blur=True, blur_max=0.5, blur_min=0.4, max_steps=4)
    images, _, _ = generation.generator(config, PlantModel(), one_hot([0], 2), start, input_mask=mask,
                                        channel_slice=COLOUR, type="baseline")
    assert torch.equal(torch.from_numpy(images)[..., :4], start[..., :4])
    assert (torch.from_numpy(images)[..., 4:] != start[..., 4:]).all()


def test_a_mask_of_another_shape_is_ignored(spy_logger):
    start = torch.rand(1, 1, 8, 8)
    images, _, _ = generation.generator(make_config(), PlantModel(), one_hot([0], 2), start,
                                        input_mask=torch.zeros(1, 8, 8), channel_slice=COLOUR, type="baseline")
    assert (torch.from_numpy(images) != start).all()


# ---------------------------------------------------------------------------
# Keep-best and loss-store rules


@pytest.mark.parametrize(
    "model, objective, kind, settings, kept_step",
    [
        (PlantModel, wrong_way, "prototype", {}, 1),
        (PlantModel, wrong_way, "prototype", dict(always_update=True), 4),
        (PlantModel, wrong_way, "prototype", dict(objective_weight=-1.0), 4),
        (PlantModel, wrong_way, "baseline", {}, 4),
        (PlantModel, wrong_way, "isolation", {}, 4),
        (PlantModel, generation.logit_objective, "prototype", {}, 4),
        (TieModel, brighten, "prototype", {}, 4),
    ],
    ids=["wrong-way-keeps-step-1", "always-update", "negative-objective-weight", "baseline", "isolation",
         "right-way", "tie-keeps-the-step"],
)
def test_keep_best(spy_logger, model, objective, kind, settings, kept_step):
    """The returned image, logged probabilities and stored losses all come from the kept step."""
    record, seen = recorder()
    outputs = []

    def objective_spy(**kw):
        result = objective(**kw)
        outputs.append(result.detach().clone())
        return result

    config = make_config(max_steps=4, **settings)
    images, _, _ = generation.generator(config, model(), one_hot([0], 2), grey(), objectives=[objective_spy],
                                        objective_weights=3.0, transforms=[record], channel_slice=COLOUR,
                                        type=kind, optim=torch.optim.SGD)
    trial, *seen = seen  # the model's trial hands the transforms the first item as a step would, before the run
    torch.testing.assert_close(trial, seen[0])
    assert len({float(s.mean()) for s in seen}) == 4  # the image moved at every step
    np.testing.assert_array_equal(images, seen[kept_step - 1].numpy())
    final = spy_logger.made[0].final()
    np.testing.assert_allclose(final["losses"], 3.0 * outputs[kept_step - 1].numpy().reshape(1, 1), rtol=1e-6)
    expected_probs = torch.softmax(model()(seen[kept_step - 1]), -1) if model is PlantModel else None
    if expected_probs is not None:
        np.testing.assert_allclose(final["probs"], expected_probs.detach().numpy(), rtol=1e-5)


# ---------------------------------------------------------------------------
# Objectives, clamp, segmentation, alpha


def test_objective_keywords_per_step_and_item(spy_logger):
    calls = []
    alpha_mask = torch.ones(1, 1, 8, 8)

    def objective(**kw):
        calls.append(kw)
        return generation.logit_objective(**kw)

    start = torch.stack([torch.full((1, 8, 8), 0.2), torch.full((1, 8, 8), 0.7)])
    generation.generator(make_config(max_steps=2), PlantModel(), one_hot([0, 1], 2), start,
                         objectives=[objective], alpha_mask=alpha_mask, channel_slice=COLOUR, alpha_slice=ALPHA)
    assert len(calls) == 4
    assert all(list(kw) == ["input", "all_inputs", "orig_input", "orig_logits", "all_logits", "logits",
                            "target_mask", "alpha_mask", "alpha"] for kw in calls)
    assert calls[0]["all_inputs"] == []  # item 1 has stored nothing yet
    assert [tuple(kw["all_inputs"].shape) for kw in calls[1:]] == [(2, 1, 8, 8)] * 3
    assert torch.equal(calls[1]["all_inputs"], start)
    for k, kw in enumerate(calls):
        item = k % 2
        assert kw["target_mask"].tolist() == [one_hot([item], 2)[0].tolist()]
        assert kw["orig_logits"].shape == kw["logits"].shape == (1, 2)
        assert kw["all_logits"].shape == (2, 2)
        assert kw["alpha_mask"] is not None and kw["alpha"].shape == (1, 0, 8, 8)
        assert torch.equal(kw["orig_input"], start[item:item + 1]) and not kw["orig_input"].requires_grad
    assert torch.allclose(calls[0]["orig_logits"], PlantModel()(start[:1]))


@pytest.mark.parametrize("kind, clamped", [("baseline", True), ("prototype", False)])
def test_logit_clamp(spy_logger, kind, clamped):
    seen = []

    def objective(**kw):
        seen.append((kw["logits"].detach(), kw["orig_logits"]))
        return generation.logit_objective(**kw)

    config = make_config(max_steps=4, logit_clamp=True)
    generation.generator(config, PlantModel(), one_hot([0], 2), grey(), objectives=[objective],
                         channel_slice=COLOUR, type=kind)
    last_logits, orig = seen[-1]
    assert bool((last_logits[0, 0] > orig[0, 0])) is not clamped
    assert (last_logits <= orig).all() == clamped
    final = spy_logger.made[0].final()
    if clamped:  # probabilities stay those of the unclamped logits
        assert (final["logits"] <= final["orig_logits"]).all()
        assert not np.allclose(final["probs"], torch.softmax(torch.from_numpy(final["logits"]), -1).numpy())


def test_segmentation_outputs(spy_logger):
    start = grey(2)
    images, logits, _ = generation.generator(make_config(verbose=1, target_class_ix=[0, 1]), SegModel(),
                                             one_hot([0, 1], 2), start,
                                             channel_slice=COLOUR)
    assert logits.shape == (2, 2, 8, 8)
    final = spy_logger.made[0].final()
    assert final["logits"].shape == final["orig_logits"].shape == (2, 2)
    np.testing.assert_allclose(final["orig_logits"], SegModel()(start).amax(dim=(2, 3)).detach().numpy())


def test_alpha_only_optimises_the_alpha_channel(spy_logger):
    start = torch.cat([torch.rand(2, 1, 8, 8), torch.full((2, 1, 8, 8), 0.5)], dim=1)
    mask = torch.ones(1, 2, 8, 8)
    mask[..., :4] = 0  # the left half of every channel is frozen

    def composite(x):  # the colour over black by the alpha; colour alone passes unchanged
        return x[:, :1] * x[:, 1:] if x.shape[1] == 2 else x
    config = make_config(alpha_only=True, use_alpha=True, max_steps=4)
    images, _, _ = generation.generator(config, PlantModel(), one_hot([0, 0], 2), start, preprocessing=composite,
                                        input_mask=mask, channel_slice=COLOUR, alpha_slice=ALPHA, type="baseline")
    np.testing.assert_array_equal(images, start[:, :1].numpy())  # the untouched colour
    stored = spy_logger.made[0].final()["post_proc"]
    assert stored.shape == (2, 2, 8, 8)
    np.testing.assert_array_equal(stored[:, :1], start[:, :1].numpy())
    np.testing.assert_array_equal(stored[:, 1:, :, :4], start[:, 1:, :, :4].numpy())
    assert (stored[:, 1:, :, 4:] != 0.5).all()


def test_minimise_diff_pulls_each_item_towards_its_own_start(spy_logger):
    """Two items: each one's difference is taken from its own untouched row."""
    start = torch.stack([torch.full((1, 8, 8), 0.2), torch.full((1, 8, 8), 0.7)])
    config = make_config(max_steps=3, target_class_ix=[0, 1])
    images, _, _ = generation.generator(config, PlantModel(), one_hot([0, 1], 2), start,
                                        objectives=[generation.logit_objective, generation.minimise_diff],
                                        objective_weights=[1.0, 0.5], channel_slice=COLOUR, type="baseline")
    final = spy_logger.made[0].final()
    moved = np.abs(images - start.numpy()).mean(axis=(1, 2, 3))
    assert (moved > 0).all()
    np.testing.assert_allclose(final["losses"][1], 0.5 * moved, rtol=1e-5)


@pytest.mark.parametrize(
    "objective",
    [lambda **_: torch.ones(1), lambda all_logits, **_: all_logits[:1, 0]],
    ids=["constant", "stored-logits-only"],
)
def test_objectives_that_ignore_the_item_leave_it_unchanged(spy_logger, objective):
    start = torch.rand(1, 1, 8, 8)
    mask = torch.ones(1, 1, 8, 8)
    config = make_config(use_blur=True, max_steps=3)
    images, _, _ = generation.generator(config, PlantModel(), one_hot([0], 2), start, objectives=[objective],
                                        input_mask=mask, channel_slice=COLOUR, type="baseline")
    np.testing.assert_array_equal(images, start.numpy())
    assert spy_logger.made[0].final()["losses"].shape == (1, 1)


# ---------------------------------------------------------------------------
# Set-up: logger, probes, weights, caller's objects


def test_a_given_logger_is_rearmed_and_returned(spy_logger):
    config, mask = make_config(target_classes=[1]), one_hot([0], 2)
    _, _, first = generation.generator(config, PlantModel(), mask, grey(), channel_slice=COLOUR)
    transforms = [lambda x: x]
    _, _, second = generation.generator(config, PlantModel(), mask, grey(), transforms=transforms,
                                        channel_slice=COLOUR, type="isolation", base_classes=[1], base_class_ix=0,
                                        logger=first)
    assert second is first and len(spy_logger.made) == 1
    assert first.calls[0][0] == "init" and first.calls[0][1][1] is mask
    (update,) = [args for name, args in first.calls if name == "update"]
    assert update[0] is config and update[1] is mask and update[3] is transforms
    assert update[2] == [generation.logit_objective] and update[4:] == ([1], 0, "isolation")


@pytest.mark.parametrize("objectives", [[wrong_way, wrong_way], [wrong_way]], ids=["two-objectives", "one-objective"])
def test_range_test_adapter(spy_logger, fake_probe, objectives):
    config = make_config(max_steps=5, find_lr_steps=4, find_lr_windows=2, min_lr=0.01, max_lr=1.0)
    generation.generator(config, PlantModel(), one_hot([0, 1], 2), grey(2), objectives=objectives,
                         channel_slice=COLOUR, type="baseline")
    assert [probe.args for probe in fake_probe.made] == [(0.01, 1.0, 2, 4, True, "pt", f"item {i}") for i in (0, 1)]
    for probe in fake_probe.made:
        assert [(i, lr) for i, lr, _ in probe.updates] == [(i, 0.01 * 2 ** i) for i in range(5)]
        assert all(shape == (len(objectives), 1) for _, _, shape in probe.updates)
    final = spy_logger.made[0].final()
    assert final["lrs"] == [0.01 * 2 ** 5] * 2 and final["losses"].shape == (len(objectives), 2)


def test_isolation_runs_make_no_probes(spy_logger, fake_probe):
    config = make_config(max_steps=2, find_lr_steps=4, find_lr_windows=8, isolation_lr=0.02)
    generation.generator(config, PlantModel(), one_hot([0], 2), grey(), channel_slice=COLOUR, type="isolation")
    assert fake_probe.made == [] and spy_logger.made[0].final()["lrs"] == [0.02]


@pytest.mark.parametrize("weights, expected", [(None, [1.0, 1.0]), (2, [2.0, 2.0]), ([1, -3], [1.0, -3.0])],
                         ids=["none", "bare-number", "list-of-ints"])
def test_objective_weights(spy_logger, weights, expected):
    generation.generator(make_config(max_steps=1), PlantModel(), one_hot([0], 2), grey(),
                         objectives=[wrong_way, wrong_way], objective_weights=weights, channel_slice=COLOUR)
    losses = spy_logger.made[0].final()["losses"][:, 0]
    np.testing.assert_allclose(losses / losses[0] * expected[0], expected, rtol=1e-6)


@pytest.mark.parametrize("make_input", [lambda x: x, lambda x: x.numpy()], ids=["tensor", "array"])
def test_the_callers_input_is_never_written(spy_logger, make_input):
    start = torch.rand(2, 1, 8, 8)
    given = make_input(start.clone())
    generation.generator(make_config(), PlantModel(), one_hot([0, 1], 2), given, channel_slice=COLOUR,
                         type="baseline")
    np.testing.assert_array_equal(np.asarray(given), start.numpy())


def test_model_is_left_in_eval_mode_without_gradients(spy_logger):
    model = PlantModel().train()
    generation.generator(make_config(), model, one_hot([0], 2), grey(), channel_slice=COLOUR)
    assert not model.training
    assert all(p.grad is None and p.requires_grad for p in model.parameters())


@pytest.mark.parametrize(
    "settings, options, message",
    [
        (dict(max_steps=0), {}, "max_steps must be at least 1"),
        (dict(log_freq=0), {}, "log_freq must be at least 1"),
        (dict(find_lr_steps=3, find_lr_windows=4), dict(type="baseline"), "find_lr_steps (3) must be at least"),
        (dict(find_lr_steps=3, find_lr_windows=0), {}, "find_lr_windows at least 1"),
        ({}, dict(type="prototypes"), "type must be one of"),
        (dict(verbose=1, class_list=None), {}, "class_list must hold one name per class of target_mask (2)"),
        (dict(verbose=1, class_list=["bright", "dark", "grey"]), {}, "got 3 names"),
        (dict(class_list=["bright"]), dict(target_mask=one_hot([1], 2), type="isolation"),
         "class_list must name every class that target_mask marks: class 1 is marked"),
        (dict(verbose=1), dict(target_mask=one_hot([0, 1], 2), input=grey(2)),
         "target_class_ix must hold one class index per row of target_mask (2 rows)"),
        (dict(find_lr_steps=2, find_lr_windows=1, min_lr=0.0), {}, "min_lr must be above 0"),
        (dict(find_lr_steps=2, find_lr_windows=1, max_lr=-1.0), dict(type="baseline"), "max_lr must be above 0"),
        (dict(use_blur=True, input_dim=(224, 224), max_steps=30, find_lr_steps=20, find_lr_windows=4),
         dict(input=grey(size=32)), "input_dim (224, 224) gives blur kernels of up to 111 pixels"),
        (dict(use_blur=True, blur_max=float("nan")), {}, "blur_max must be a number, the blur kernel's size as a "
         "fraction of the largest side of input_dim, got nan"),
        (dict(use_blur=True, blur_min=float("nan")), dict(type="baseline"), "blur_min must be a number"),
        ({}, dict(channel_slice=None), "channel_slice must be an index object"),
        (dict(alpha_only=True), dict(input=grey(channels=2)), "alpha_slice must be an index object"),
        ({}, dict(objectives=[]), "objectives must hold at least one objective"),
        (dict(mode="tf"), {}, "mode must be 'pt' for the PyTorch generator, got 'tf'"),
        (dict(verbose=1, target_classes=[0, 1], target_class_ix=[1, 0]),
         dict(target_mask=one_hot([0, 1], 2), input=grey(2)),
         "target_class_ix must name a target of each row of target_mask: entry 0 is 1 ('dark'), which row 0 does "
         "not mark (it marks 0 ('bright'))"),
        (dict(verbose=1, target_classes=[0, 1], target_class_ix=[0, 2]),
         dict(target_mask=one_hot([0, 1], 2), input=grey(2)), "entry 1 is 2, which row 1 does not mark (it marks 1"),
        (dict(verbose=1, target_classes=[0, 1], target_class_ix=[0.5, 1]),
         dict(target_mask=one_hot([0, 1], 2), input=grey(2)), "entry 0 is 0.5, which row 0 does not mark (it marks 0"),
        (dict(max_steps=3, find_lr_steps=3, find_lr_windows=1), {},
         "find_lr_steps (3) must be below max_steps (3) while the learning-rate range test runs"),
        (dict(max_steps=10, find_lr_steps=20, find_lr_windows=4), dict(type="baseline"),
         "find_lr_steps (20) must be below max_steps (10)"),
    ],
    ids=["max-steps", "log-freq", "windows-above-steps", "no-windows", "unknown-kind", "no-class-names",
         "class-names-beyond-the-model", "class-names-short-of-a-target", "target-class-ix-per-item",
         "min-lr-zero", "max-lr-negative", "blur-wider-than-the-image", "blur-max-nan", "blur-min-nan",
         "no-channel-slice", "no-alpha-slice",
         "no-objectives", "tensorflow-mode", "target-class-ix-of-another-row", "target-class-ix-beyond-the-classes",
         "target-class-ix-fractional",
         "range-test-as-long-as-the-run", "range-test-longer-than-the-run"],
)
def test_settings_that_cannot_run_fail_before_the_logger(spy_logger, settings, options, message):
    call = {**dict(target_mask=one_hot([0], 2), input=grey(), channel_slice=COLOUR), **options}
    config = make_config(**settings)
    with pytest.raises(ValueError, match=re.escape(message)):
        generation.generator(config, PlantModel(), **call)
    assert spy_logger.made == []
    earlier = SpyLogger(config, call["target_mask"], [], [], None, None, "prototype")
    with pytest.raises(ValueError, match=re.escape(message)):
        generation.generator(config, PlantModel(), **call, logger=earlier)
    assert [name for name, _ in earlier.calls] == ["init"]  # never re-armed


@pytest.mark.parametrize("size, refused", [(32, False), (31, True)], ids=["63-fits-32", "63-too-wide-for-31"])
def test_the_widest_blur_kernel_must_fit_the_image(spy_logger, size, refused):
    """The blur pads by reflection: a kernel of 63 takes an image of 32 pixels or more."""
    config = make_config(use_blur=True, input_dim=(126, 126), blur_max=0.5, max_steps=3)
    run = lambda: generation.generator(config, PlantModel(), one_hot([0], 2), grey(size=size), channel_slice=COLOUR,
                                       type="baseline")
    if refused:
        with pytest.raises(ValueError, match="at most 61"):
            run()
    else:
        images, _, _ = run()
        assert images.shape == (1, 1, size, size)


@pytest.mark.parametrize(
    "verbose, kind, refused",
    [(1, "prototype", True), (0, "prototype", False), (2, "isolation", False)],
    ids=["prototype-with-table", "quiet-prototype", "isolation"],
)
def test_class_indices_label_a_run_without_class_names_unless_it_ends_with_the_table(tmp_path, monkeypatch,
                                                                                      verbose, kind, refused):
    """With the real Logger: refused before any file is written, or run to the end."""
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=verbose, class_list=None, max_steps=2, log_freq=1)
    run = lambda: generation.generator(config, PlantModel(), one_hot([1], 2), grey(), channel_slice=COLOUR,
                                       type=kind)
    if refused:
        with pytest.raises(ValueError, match="class_list"):
            run()
        assert not (tmp_path / "korvex_files").exists()
    else:
        _, _, logger = run()
        assert logger.target_class_labels == ["1"]
        logger.finish()


@pytest.mark.parametrize(
    "target_class_ix",
    [[0, 1], [0.0, 1.0], np.array([0.0, 1.0], dtype="float32"), np.array([[0], [1]])],
    ids=["integers", "whole-number-floats", "numpy-floats", "one-column"],
)
def test_target_class_ix_puts_each_prototype_on_its_own_row_of_the_table(tmp_path, monkeypatch, target_class_ix):
    """With the real Logger: every form of the class indices fills the table's diagonal."""
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=1, max_steps=2, target_classes=[0, 1], target_class_ix=target_class_ix)
    _, _, logger = generation.generator(config, PlantModel(), one_hot([0, 1], 2), grey(2), channel_slice=COLOUR)
    logger.finish()
    with_image = [row for row in range(4) if logger.table[row, 9] is not None]
    assert with_image == [0, 3]  # (class 0, target 0) and (class 1, target 1)


def test_a_range_test_setting_is_ignored_when_no_range_test_runs(spy_logger):
    config = make_config(find_lr_steps=3, find_lr_windows=4)
    generation.generator(config, PlantModel(), one_hot([0], 2), grey(), channel_slice=COLOUR, type="isolation")


def test_signature_and_defaults():
    parameters = inspect.signature(generation.generator).parameters
    assert list(parameters)[:4] == ["config", "model", "target_mask", "input"]
    assert parameters["objectives"].default == [generation.logit_objective]
    assert isinstance(parameters["preprocessing"].default, torch.nn.Identity)
    assert parameters["optim"].default is torch.optim.Adam and parameters["type"].default == "prototype"


# ---------------------------------------------------------------------------
# End to end on the digits CNN, with the real Logger


def test_every_digit_prototype_is_classified_as_its_target(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    size = 16
    model = digits_cnn(size)
    classes = list(range(10))
    config = Config(
        user_config=UserConfig(verbose=0),
        vision_config=VisionConfig(max_steps=40, log_freq=20, lr=0.05, find_lr_steps=10, find_lr_windows=2,
                                   input_dim=(size, size), class_list=DIGIT_CLASSES, target_classes=classes,
                                   target_class_ix=classes),
    )
    torch.manual_seed(0)
    start = 0.5 + 0.05 * torch.randn(10, 1, size, size)
    with few_threads():
        images, logits, logger = generation.generator(config, model, one_hot(classes), start, channel_slice=COLOUR)
    assert images.shape == (10, 1, size, size)
    assert logits.argmax(-1).tolist() == classes
    with torch.no_grad():
        assert model(torch.from_numpy(images)).argmax(-1).tolist() == classes
    logger.finish()



# ---------------------------------------------------------------------------
# Phases and arguments that could not be logged, refused before the Logger


class TabledSpyLogger(SpyLogger):
    """A Logger of an earlier prototype phase: it holds the run's table.
    (The isolation phases that could not fill it are refused with the real
    Logger, below.)"""

    table = np.empty((2, 10), dtype=object)
    columns = ["output_class", "target_class", "logits", "probs", "entanglement", "orig_logits", "output_ix",
               "target_ix", "input", "input"]


@pytest.mark.parametrize(
    "settings, options, message",
    [
        (dict(target_classes=[0, 1]), dict(type="isolation", base_classes=[1], base_class_ix=3),
         "base_class_ix must be the position of base_classes[0] (1) in vision_config.target_classes [0, 1]"),
        (dict(target_classes=[0, 1]), dict(type="isolation", base_classes=[1], base_class_ix=0),
         "base_class_ix must be the position of base_classes[0] (1) in vision_config.target_classes [0, 1]"),
        (dict(verbose=1), dict(type="sample_isolation", base_class_ix=4, target_mask=np.ones((1, 2))),
         "sample_isolation takes exactly one target class per row of target_mask: row 0 marks 2"),
        (dict(verbose=1), dict(type="sample_isolation", base_class_ix=4, target_mask=np.zeros((1, 2))),
         "row 0 marks 0"),
        ({}, dict(input=grey(2)), "target_mask must hold one row per item of input: input holds 2 items, "
                                  "target_mask 1 rows"),
        ({}, dict(target_mask=one_hot([0, 1], 2)), "input holds 1 items, target_mask 2 rows"),
        (dict(channel_ix=3), dict(input=grey(channels=3, size=32), channel_slice=np.s_[:, :3],
                                  alpha_slice=np.s_[:, 3:]), "channel_ix must be 1, the channel axis of PyTorch's"),
        ({}, dict(input=grey(channels=4), channel_slice=np.s_[:, :3]),
         "channel_slice and alpha_slice must together select each channel of input (1, 4, 8, 8) along channel_ix "
         "(1) exactly once, but they select channel 3 never"),
        ({}, dict(input=grey(channels=4), channel_slice=np.s_[:, :3], alpha_slice=np.s_[:, 2:]),
         "select channel 2 twice"),
        ({}, dict(objectives=[wrong_way], objective_weights=[1, 2, 3]),
         "objective_weights must hold one weight per objective (1), got 3"),
    ],
    ids=["base-class-ix-out-of-range", "base-class-ix-of-another-class", "sample-isolation-two-targets",
         "sample-isolation-no-target", "more-items-than-rows", "more-rows-than-items",
         "channel-ix-not-the-channel-axis",
         "a-channel-in-no-slice", "overlapping-slices", "weights-beyond-the-objectives"],
)
def test_phases_that_could_not_be_logged_fail_before_the_logger(monkeypatch, settings, options, message):
    """Refused with ValueError before a Logger is made, and before an earlier
    phase's Logger (which holds the run's table) is re-armed."""
    monkeypatch.setattr(generation, "Logger", TabledSpyLogger)
    TabledSpyLogger.made = []
    call = {**dict(target_mask=one_hot([0], 2), input=grey(), channel_slice=COLOUR), **options}
    config = make_config(**settings)
    with pytest.raises(ValueError, match=re.escape(message)):
        generation.generator(config, PlantModel(), **call)
    assert TabledSpyLogger.made == []
    earlier = TabledSpyLogger(config, call["target_mask"], [], [], None, None, "prototype")
    with pytest.raises(ValueError, match=re.escape(message)):
        generation.generator(config, PlantModel(), **call, logger=earlier)
    assert [name for name, _ in earlier.calls] == ["init"]  # never re-armed


@pytest.fixture
def prototype_run(tmp_path, monkeypatch):
    """A logged prototype phase of two targets (classes 0 and 1), with the real Logger."""
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=1, max_steps=2, target_classes=[0, 1], target_class_ix=[0, 1])
    _, _, logger = generation.generator(config, PlantModel(), one_hot([0, 1], 2), grey(2), channel_slice=COLOUR)
    yield config, logger
    logger.finish()


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(base_classes=None, base_class_ix=None), "base_classes"),
        (dict(base_classes=[1], base_class_ix=0), "base_class_ix"),
        (dict(base_classes=[1], base_class_ix=5), "base_class_ix"),
        (dict(target_mask=np.zeros((1, 2))), "target_mask"),
    ],
    ids=["no-base-classes", "base-class-ix-of-another-class", "base-class-ix-out-of-range", "row-without-target"],
)
def test_an_isolation_phase_that_could_not_fill_the_table_leaves_the_run_as_it_was(prototype_run, tmp_path,
                                                                                     options, message):
    config, logger = prototype_run
    call = {**dict(target_mask=one_hot([0], 2), base_classes=[1], base_class_ix=1), **options}
    before = logger.get_table()[1].copy()
    with pytest.raises(ValueError, match=message):
        generation.generator(config, PlantModel(), call.pop("target_mask"), grey(), channel_slice=COLOUR,
                             type="isolation", logger=logger, **call)
    assert logger.type == "prototype" and not list((tmp_path / "korvex_files").glob("isolation_*"))
    np.testing.assert_array_equal(logger.get_table()[1], before)
    # The same phase, set as the README says, fills the row where base 1 meets target 0.
    generation.generator(config, PlantModel(), one_hot([0], 2), grey(), channel_slice=COLOUR, type="isolation",
                         base_classes=[1], base_class_ix=1, logger=logger)
    columns, table = logger.get_table()
    assert table[2, columns.index("input")] == "korvex_files/isolation_2_0_base_dark_target_bright.png"


# ---------------------------------------------------------------------------
# What a user passes: element types, alpha runs, labels, models


def test_a_numpy_alpha_mask_reaches_the_objectives_as_a_tensor(spy_logger):
    seen = []

    def objective(alpha_mask, **kw):
        seen.append(alpha_mask)
        return generation.logit_objective(**kw)

    alpha_mask = np.ones((1, 1, 8, 8))
    generation.generator(make_config(max_steps=1), PlantModel(), one_hot([0], 2), grey(channels=2),
                         objectives=[objective], alpha_mask=alpha_mask, channel_slice=COLOUR, alpha_slice=ALPHA)
    assert isinstance(seen[0], torch.Tensor) and seen[0].dtype == torch.float64
    np.testing.assert_array_equal(seen[0].numpy(), alpha_mask)


@pytest.mark.parametrize("alpha", [dict(use_alpha=True), dict(alpha_only=True, use_alpha=True)],
                         ids=["use-alpha", "alpha-only"])
def test_minimise_diff_compares_an_alpha_item_with_its_whole_start(spy_logger, alpha):
    """Colour and alpha channels against the item's start, the same channels."""
    start = torch.cat([torch.rand(2, 3, 8, 8), torch.full((2, 1, 8, 8), 0.5)], dim=1)  # RGBA
    composite = lambda x: x[:, :3] * x[:, 3:] if x.shape[1] == 4 else x  # the model sees the alpha
    config = make_config(max_steps=3, **alpha)
    images, _, _ = generation.generator(config, PlantModel(), one_hot([0, 0], 2), start,
                                        objectives=[generation.logit_objective, generation.minimise_diff],
                                        preprocessing=composite, channel_slice=np.s_[:, :3],
                                        alpha_slice=np.s_[:, 3:], type="baseline")
    final = spy_logger.made[0].final()
    kept = final["post_proc"]  # the kept items, colour and alpha
    assert kept.shape == (2, 4, 8, 8) and (kept != start.numpy()).any()
    np.testing.assert_allclose(final["losses"][1], np.abs(kept - start.numpy()).mean(axis=(1, 2, 3)), rtol=1e-5)


@pytest.mark.parametrize("label", [os.fsdecode(b"caf\xe9"), "d\u00e9j\u00e0 vu"], ids=["lone-surrogate", "accented"])
def test_a_label_that_is_no_utf8_names_its_file_with_a_replacement_character(tmp_path, monkeypatch, label):
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=1, max_steps=1, class_list=[label, "dark"])
    _, _, logger = generation.generator(config, PlantModel(), one_hot([0], 2), grey(), channel_slice=COLOUR)
    logger.finish()
    expected = label.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    assert [p.name for p in (tmp_path / "korvex_files").glob("*.png")] == [f"prototype_1_0_{expected}.png"]


@pytest.mark.parametrize("verbose", [0, 1])
@pytest.mark.parametrize("dtype, logged", [
    (torch.bfloat16, np.float32), (torch.float16, np.float16), (torch.float64, np.float64),
], ids=["bfloat16-autocast", "float16", "float64"])
def test_low_precision_logits_are_logged_and_returned(tmp_path, monkeypatch, dtype, logged, verbose):
    """NumPy has no bfloat16: such logits reach the logger and the caller as
    float32; the other types keep their own."""
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=verbose, max_steps=2, log_freq=1)
    _, logits, logger = generation.generator(config, LowPrecisionModel(dtype), one_hot([0], 2), grey(),
                                             channel_slice=COLOUR)
    logger.finish()
    assert logits.dtype == logged and np.isfinite(logits).all()
    if verbose:
        _, table = logger.get_table()
        assert np.isfinite(table[:, 2].astype(float)).all() and table[0, -1] is not None


class DetachedModel(PlantModel):
    def forward(self, x):
        return super().forward(x).detach()


@pytest.mark.parametrize("model, warnings", [(DetachedModel, 1), (PlantModel, 0)], ids=["detached", "gradient"])
def test_a_model_without_a_gradient_path_is_warned_about_once(spy_logger, monkeypatch, model, warnings):
    said = []
    monkeypatch.setattr(generation, "print_warning", lambda message, *a, **k: said.append(message))
    start = torch.rand(2, 1, 8, 8)
    config = make_config(max_steps=3, target_class_ix=[0, 1])
    images, _, _ = generation.generator(config, model(), one_hot([0, 1], 2), start, channel_slice=COLOUR)
    assert len(said) == warnings
    if warnings:
        assert "no gradient with respect to the input" in said[0]
        np.testing.assert_array_equal(images, start.numpy())


def doubled(x):
    """Doubles the image: the model scores a bright item above its untouched
    score at every step, a dark one below it."""
    return x * 2


@pytest.mark.parametrize("kind, clamp, values, warnings", [
    pytest.param("isolation", True, [0.5], 1, id="held-every-step"),
    pytest.param("sample_isolation", True, [0.5, 0.3], 1, id="two-items-held"),
    pytest.param("isolation", True, [0.5, -0.5], 0, id="one-item-free"),
    pytest.param("isolation", False, [0.5], 0, id="clamp-off"),
    pytest.param("prototype", True, [0.5], 0, id="prototype-never-clamped"),
])
def test_a_phase_the_logit_clamp_holds_throughout_is_warned_about_once(spy_logger, monkeypatch, kind, clamp, values,
                                                                       warnings):
    said = []
    monkeypatch.setattr(generation, "print_warning", lambda message, *a, **k: said.append(message))
    start = torch.cat([grey(value=v) for v in values])
    config = make_config(max_steps=3, logit_clamp=clamp, target_class_ix=[0] * len(values))
    images, _, _ = generation.generator(config, PlantModel(), one_hot([0] * len(values), 2), start,
                                        transforms=[doubled], channel_slice=COLOUR, type=kind, base_class_ix=0)
    assert len(said) == warnings
    if warnings:
        assert "logit_clamp held every item at every step" in said[0] and "logit_clamp=False" in said[0]
        np.testing.assert_array_equal(images, start.numpy())
    else:
        assert not np.array_equal(images, start.numpy())


@pytest.mark.parametrize("module", ["korvex.vision.generation", "korvex.vision.synthesis_tf"],
                         ids=["torch", "tf"])
def test_help_on_either_generator_lists_every_argument(module):
    import importlib

    generator = importlib.import_module(module).generator
    for name in inspect.signature(generator).parameters:
        assert re.search(rf"^ *{name}[:,]|, {name}:", generator.__doc__, re.M), name


def test_an_isolation_phase_after_a_sample_isolation_is_refused(tmp_path, monkeypatch):
    """Only a prototype phase's entanglement table has the rows an isolation phase fills."""
    monkeypatch.chdir(tmp_path)
    config = make_config(verbose=1, max_steps=2)
    _, _, logger = generation.generator(config, PlantModel(), one_hot([1], 2), grey(), channel_slice=COLOUR,
                                        type="sample_isolation", base_class_ix=3)
    with pytest.raises(ValueError, match="entanglement table of a prototype phase"):
        generation.generator(config, PlantModel(), one_hot([1], 2), grey(), channel_slice=COLOUR, type="isolation",
                             base_classes=[0], base_class_ix=0, logger=logger)
    assert logger.type == "sample_isolation" and logger.get_table()[0] == ["output_class", "logits", "probs", "input"]
    logger.finish()


def test_orig_input_of_an_alpha_run_is_the_items_whole_start_as_given(spy_logger):
    seen = []

    def objective(orig_input, **kw):
        seen.append(orig_input)
        return generation.logit_objective(**kw)

    start = torch.rand(2, 2, 8, 8)
    generation.generator(make_config(max_steps=1, use_alpha=True, target_class_ix=[0, 1]), PlantModel(),
                         one_hot([0, 1], 2), start, objectives=[objective], preprocessing=lambda x: x * 2.0,
                         channel_slice=COLOUR, alpha_slice=ALPHA)
    for ix, orig_input in enumerate(seen):
        assert torch.equal(orig_input, start[ix:ix + 1])


def compiled_graphs(calls):
    """The graphs torch.compile makes of a new PlantModel while calls(model) runs."""
    torch._dynamo.reset()
    graphs = []

    def counting(graph, example_inputs):
        graphs.append(graph)
        return graph.forward

    calls(torch.compile(PlantModel(), backend=counting))
    return len(graphs)


def composite(x):
    """The colour over black by the alpha."""
    return x[:, :1] * x[:, 1:]


# Runs of a compiled model: id, the start, the settings, the call's arguments.
COMPILED_RUNS = [
    ("two-items", grey(2), {}, {}),
    ("one-item", grey(1), {}, {}),
    ("two-items-transformed", grey(2), {}, dict(transforms=[lambda x: x * 1.0])),
    ("alpha", torch.rand(2, 2, 8, 8), dict(use_alpha=True), dict(transforms=[composite], alpha_slice=ALPHA)),
]


@pytest.mark.parametrize("start, settings, call", [pytest.param(*case[1:], id=case[0]) for case in COMPILED_RUNS])
def test_a_compiled_model_compiles_only_the_graphs_of_the_runs_own_calls(spy_logger, start, settings, call):
    call = dict(channel_slice=COLOUR, **call)
    items = len(start)

    def by_hand(model):
        # What the run itself hands the model: its untouched items without
        # gradients (and the kept ones at the end), and each step's item.
        with torch.no_grad():
            model(start[COLOUR])
        model(generation.compose(call.get("transforms", []))(torch.nn.Parameter(start[:1].clone())))

    def generated(model):
        generation.generator(make_config(max_steps=2, target_class_ix=[0] * items, **settings), model,
                             one_hot([0] * items, 2), start, **call)

    assert compiled_graphs(generated) == compiled_graphs(by_hand)
