"""The PyTorch and TensorFlow transform modules agree where they share a result."""
import threading

import numpy as np
import pytest
import tensorflow as tf
import torch

import korvex.vision.augment_tf as A
import korvex.vision.transforms as T


@pytest.mark.parametrize("height, width", [(1, 1), (2, 4), (3, 5), (7, 4), (10, 13), (224, 224)],
                         ids=lambda v: str(v))
def test_centre_masks_agree(height, width):
    np.testing.assert_allclose(T.get_mask(height, width).numpy(), A.get_mask(height, width).numpy(), atol=1e-6)


@pytest.mark.parametrize("ks", [3, 5, 7])
def test_blur_kernels_agree_away_from_the_border(ks):
    """Same Gaussian for odd sizes; only the treatment of the border differs
    (TensorFlow counts outside pixels as zero)."""
    x = np.random.default_rng(ks).random([2, 16, 16, 3], dtype=np.float32)
    tf_out = A.blur(tf.constant(x), ks, ks / 6).numpy()
    pt_out = T.blur(torch.from_numpy(x).permute(0, 3, 1, 2), ks, ks / 6).permute(0, 2, 3, 1).numpy()
    inside = np.s_[:, ks // 2:-(ks // 2), ks // 2:-(ks // 2)]
    np.testing.assert_allclose(tf_out[inside], pt_out[inside], rtol=1e-5, atol=1e-6)
    assert not np.allclose(tf_out[:, 0], pt_out[:, 0])


@pytest.mark.parametrize("factory", ["random_transform", "random_crop"])
@pytest.mark.parametrize("dtype", ["float16", "float64"])
def test_geometric_transforms_keep_the_float_type_on_both(factory, dtype):
    x = np.random.default_rng(0).random([2, 12, 16, 3]).astype(dtype)
    x[0, 5, 7] = 0  # a black pixel, which the affine transform's fill replaces
    tf_out = getattr(A, factory)(12, 16)(tf.constant(x))
    pt_out = getattr(T, factory)(12, 16)(torch.from_numpy(x).permute(0, 3, 1, 2))
    assert tf_out.dtype.name == str(pt_out.dtype).removeprefix("torch.") == dtype


def _batch(framework, values, dtype):
    """`values` (B, C, H, W) as a batch of the framework, in its own layout."""
    if framework == "torch":
        return torch.tensor(values, dtype=torch.float32).to(getattr(torch, dtype))
    return tf.cast(tf.constant(np.transpose(values, (0, 2, 3, 1)), tf.float32), dtype)


def _dtype_name(framework, batch):
    return str(batch.dtype).removeprefix("torch.") if framework == "torch" else batch.dtype.name


def _as_numpy(framework, batch):
    array = (batch.float() if framework == "torch" else tf.cast(batch, tf.float32)).numpy()
    return array if framework == "torch" else np.transpose(array, (0, 3, 1, 2))


@pytest.mark.parametrize("framework", ["torch", "tensorflow"])
@pytest.mark.parametrize("dtype", ["float16", "bfloat16", "float32", "float64"])
@pytest.mark.parametrize("function", ["normalise", "normalise_each"])
def test_a_flat_image_normalises_to_zeros_in_every_float_type(framework, dtype, function):
    """Item 0 is flat; item 1 runs from 0 to 2, which normalise_each scales
    by itself and normalise leaves below 1 (the flat item is 0.75)."""
    flat = np.full((1, 3, 4, 5), 0.75, np.float32)
    ramp = np.linspace(0.0, 2.0, 60, dtype=np.float32).reshape(1, 3, 4, 5)
    module = T if framework == "torch" else A
    batch = _batch(framework, np.concatenate([flat, ramp]), dtype)

    flat_alone = _as_numpy(framework, getattr(module, function)(_batch(framework, flat, dtype)))
    result = getattr(module, function)(batch)
    both = _as_numpy(framework, result)

    assert np.array_equal(flat_alone, np.zeros_like(flat))
    assert _dtype_name(framework, result) == dtype
    assert not np.isnan(both).any()
    if function == "normalise_each":
        assert np.array_equal(both[0], np.zeros_like(flat[0]))
        assert both[1].min() == 0.0 and both[1].max() == pytest.approx(1.0, abs=1e-2)


def _as_float32(framework, batch):
    return batch.float() if framework == "torch" else tf.cast(batch, tf.float32)


def _as_type(framework, batch, dtype):
    return batch.to(getattr(torch, dtype)) if framework == "torch" else tf.cast(batch, dtype)


@pytest.mark.parametrize("framework", ["torch", "tensorflow"])
@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
@pytest.mark.parametrize("function", ["normalise", "normalise_each"])
@pytest.mark.parametrize("values", [[-6e4, 0.0, 6e4], [0.1, 0.3, 0.7, 1.9]], ids=["range-past-65504", "fine-steps"])
def test_a_half_batch_normalises_as_its_float32_copy_does(framework, dtype, function, values):
    """The range of [-6e4, 6e4] overflows float16, and steps of a few tenths
    lose digits when subtracted in a half type: both scale in float32."""
    module = T if framework == "torch" else A
    batch = _batch(framework, np.array(values, np.float32).reshape(1, 1, 1, -1), dtype)

    result = getattr(module, function)(batch)
    in_float32 = _as_type(framework, getattr(module, function)(_as_float32(framework, batch)), dtype)

    assert _dtype_name(framework, result) == dtype
    assert np.array_equal(_as_numpy(framework, result), _as_numpy(framework, in_float32))


# --- a transforms list across phases and runs ------------------------------

RUN_SIZE = 16
PHASE_CLASSES = ["first", "second"]


def _phase_config(mode, use_alpha):
    from korvex.common_utils.config import Config, UserConfig, VisionConfig

    vision = VisionConfig(mode=mode, channel_ix=1 if mode == "pt" else 3, input_dim=(RUN_SIZE, RUN_SIZE),
                          max_steps=2, log_freq=1, find_lr_steps=0, use_blur=False, use_alpha=use_alpha,
                          logit_clamp=False,
                          class_list=PHASE_CLASSES, target_classes=[0, 1], target_class_ix=[0, 1])
    return Config(user_config=UserConfig(device="cpu", verbose=1), vision_config=vision)


class _TorchRun:
    mode, module = "pt", T

    def __init__(self):
        from korvex.vision import generation

        self.generator = generation.generator
        self.model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten())

    def start(self, channels):
        return np.random.default_rng(0).uniform(0.3, 0.7, (2, channels, RUN_SIZE, RUN_SIZE)).astype("float32")

    def slices(self):
        return np.s_[:, :3], np.s_[:, 3:]


class _KerasRun:
    mode, module = "tf", A

    def __init__(self):
        import keras

        from korvex.vision import synthesis_tf

        self.generator = synthesis_tf.generator
        self.model = keras.Sequential([keras.Input((RUN_SIZE, RUN_SIZE, 3)), keras.layers.Conv2D(2, 3),
                                       keras.layers.GlobalAveragePooling2D()])

    def start(self, channels):
        return np.random.default_rng(0).uniform(0.3, 0.7, (2, RUN_SIZE, RUN_SIZE, channels)).astype("float32")

    def slices(self):
        return np.s_[..., :3], np.s_[..., 3:]


@pytest.mark.parametrize("alpha", [False, True], ids=["rgb", "rgba-use-alpha"])
@pytest.mark.parametrize("key", ["s", "m", "l", "xl", "shift", "shift_scale", "roll", "random_crop"])
@pytest.mark.parametrize("framework", [_TorchRun, _KerasRun], ids=["torch", "tensorflow"])
def test_one_transforms_list_serves_every_phase_and_run_it_is_handed_to(tmp_path, monkeypatch, framework, key,
                                                                        alpha):
    """Built once, as a notebook cell would: a prototype phase, the isolation
    phase of the same run, then the same two phases of the next run, as a
    loop over classes does."""
    monkeypatch.chdir(tmp_path)
    run = framework()
    colour, alpha_slice = run.slices()
    transforms = run.module.get_transforms(key, RUN_SIZE, RUN_SIZE, colour, alpha_slice, alpha=alpha)
    config = _phase_config(run.mode, alpha)
    start, mask = run.start(4 if alpha else 3), np.eye(2, dtype="float32")
    phase = dict(transforms=transforms, channel_slice=colour, alpha_slice=alpha_slice)
    for _ in range(2):
        prototypes, _, logger = run.generator(config, run.model, mask, start, **phase)
        isolated, logits, _ = run.generator(config, run.model, mask, start, type="isolation", base_classes=[0],
                                            base_class_ix=0, logger=logger, **phase)
        logger.finish()
        assert np.isfinite(prototypes).all() and np.isfinite(isolated).all() and np.isfinite(logits).all()
    second_run = [p.name for p in (tmp_path / "korvex_files").glob("*_2_*-2.png")]  # the last step's, again
    assert sorted(name.split("_")[0] for name in second_run) == ["isolation", "isolation", "prototype", "prototype"]


# --- a transforms list shared by threads -----------------------------------

THREAD_SIZE = 16
# A fresh list per round: each round's first gradients are built while both
# threads wait on them, where a graph function with a value-dependent choice
# used to have its forward graph rewritten by both at once.
SHARED_ROUNDS = 6


def _gradient_in_two_threads(framework, transform, channels):
    """Both threads call `transform` on their own variable and take the
    gradient at the same moment; returns the errors they met."""
    barrier, failures = threading.Barrier(2, timeout=60), []

    def step():
        try:
            start = np.random.default_rng(0).uniform(0.1, 1.0, (1, channels, THREAD_SIZE, THREAD_SIZE))
            if framework == "torch":
                variable = torch.tensor(start, dtype=torch.float32, requires_grad=True)
                loss = (transform(variable) ** 2).sum()
                barrier.wait()
                loss.backward()
                gradient = variable.grad.numpy()
            else:
                variable = tf.Variable(np.transpose(start, (0, 2, 3, 1)).astype("float32"))
                with tf.GradientTape() as tape:
                    loss = tf.reduce_sum(transform(variable) ** 2)
                barrier.wait()
                gradient = tape.gradient(loss, variable).numpy()
            assert np.isfinite(gradient).all() and np.abs(gradient).sum() > 0
        except Exception as error:  # noqa: BLE001 - every error is the test's finding
            barrier.abort()
            failures.append(f"{type(error).__name__}: {error}")

    threads = [threading.Thread(target=step) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


@pytest.mark.parametrize("alpha", [False, True], ids=["rgb", "rgba-use-alpha"])
@pytest.mark.parametrize("key", ["s", "m", "xl", "shift_scale", "roll", "random_crop"])
@pytest.mark.parametrize("framework", ["torch", "tensorflow"])
def test_one_transforms_list_serves_two_threads_taking_gradients_at_once(framework, key, alpha):
    module = T if framework == "torch" else A
    colour, alpha_slice = (np.s_[:, :3], np.s_[:, 3:]) if framework == "torch" else (np.s_[..., :3], np.s_[..., 3:])
    for _ in range(SHARED_ROUNDS):
        transforms = module.get_transforms(key, THREAD_SIZE, THREAD_SIZE, colour, alpha_slice, alpha=alpha)
        failures = _gradient_in_two_threads(framework, module.compose(transforms), 4 if alpha else 3)
        assert failures == []
