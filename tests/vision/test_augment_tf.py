"""korvex.vision.augment_tf: the TensorFlow image transforms (batches B, H, W, C)."""
import ast
import inspect
import math

import keras
import numpy as np
import pytest
import tensorflow as tf

import korvex.vision.augment_tf as A

COLOUR = np.s_[..., :3]
ALPHA = np.s_[..., 3:]

GRAPH_FUNCTIONS = ["gaussian_kernel", "blur", "sigmoid", "normalise", "normalise_each", "p_sigmoid"]
FUNCTIONS = [
    "gaussian_kernel", "blur", "get_transforms", "random_crop", "roll", "random_transform", "sigmoid",
    "add_alpha", "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid", "img_normalise",
    "enhance", "equalise_channels",
]


def seed(value=0):
    """Seeds Python's, NumPy's and TensorFlow's generators (Keras layers draw
    their seeds from Python's)."""
    keras.utils.set_random_seed(value)


def is_graph_function(obj):
    return isinstance(obj, tf.types.experimental.PolymorphicFunction)


@pytest.fixture
def image():
    """A textured batch of two RGBA items, no pixel black."""
    seed(1)
    return tf.random.uniform([2, 12, 16, 4]) * 0.9 + 0.1


# ---- module surface --------------------------------------------------------


def test_module_binds_its_imports_then_its_functions_in_order():
    public = [name for name in vars(A) if not name.startswith("_")]
    assert public == ["tf", "np"] + FUNCTIONS
    assert A.tf is tf and A.np is np


def test_star_import_hands_over_the_framework_names():
    namespace = {}
    exec("from korvex.vision.augment_tf import *", namespace)
    assert namespace["tf"] is tf and namespace["np"] is np
    for name in FUNCTIONS:
        assert namespace[name] is getattr(A, name)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_graph_functions_are_exactly_the_six_numeric_functions(name):
    fn = getattr(A, name)
    assert is_graph_function(fn) == (name in GRAPH_FUNCTIONS)
    plain = fn.python_function if is_graph_function(fn) else fn
    assert plain.__name__ == name and plain.__qualname__ == name
    assert plain.__module__ == "korvex.vision.augment_tf"


@pytest.mark.parametrize(
    "name, signature",
    [
        ("gaussian_kernel", "(kernel_size, sigma)"),
        ("blur", "(x, ks=3, sigma=1.0)"),
        ("get_transforms", "(transf, height, width, channel_slice, alpha_slice, alpha=False)"),
        ("random_crop", "(height, width, scale_min=0.6, scale_max=0.8)"),
        ("roll", "(height, width, translate=0.2)"),
        ("random_transform", "(height, width, rotation=0, translate=0, scale=0, channel_dim=3)"),
        ("add_alpha", "(channel_slice, alpha_slice, sigmoid=False)"),
        ("get_mask", "(height, width)"),
        ("compose", "(transforms)"),
        ("p_sigmoid", "(x, c=4)"),
        ("img_normalise", "(mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225))"),
        ("enhance", "(channel_slice, alpha_slice, channel, equalise=0.5, omit_alpha=True, alpha_only=False)"),
        ("equalise_channels", "(image_batch)"),
    ],
)
def test_signatures_and_default_types(name, signature):
    fn = getattr(A, name)
    plain = fn.python_function if is_graph_function(fn) else fn
    assert str(inspect.signature(plain)) == signature
    # The printed form could hide a type (a NumPy scalar prints like a float):
    # every default, tuple members included, has the exact type of its literal.
    expected = ast.parse(f"def f{signature}: pass").body[0].args.defaults
    actual = [p.default for p in inspect.signature(plain).parameters.values() if p.default is not p.empty]
    assert len(actual) == len(expected)
    for value, literal in zip(actual, map(ast.literal_eval, expected)):
        assert value == literal and type(value) is type(literal)
        if isinstance(literal, tuple):
            assert [type(v) for v in value] == [type(v) for v in literal]


FACTORIES = {
    "random_crop": lambda: A.random_crop(8, 8),
    "roll": lambda: A.roll(8, 8),
    "random_transform": lambda: A.random_transform(8, 8),
    "add_alpha": lambda: A.add_alpha(COLOUR, ALPHA),
    "img_normalise": lambda: A.img_normalise(),
    "enhance": lambda: A.enhance(COLOUR, ALPHA, -1),
}


@pytest.mark.parametrize("factory", FACTORIES)
def test_factories_return_a_new_graph_function_around_inner(factory):
    first, second = FACTORIES[factory](), FACTORIES[factory]()
    assert is_graph_function(first) and first is not second
    inner = first.python_function
    assert inner.__name__ == "inner"
    assert inner.__qualname__ == f"{factory}.<locals>.inner"
    assert str(inspect.signature(inner)) == "(x)"
    assert inner is not second.python_function


def test_graph_function_traces_a_closure_anew_per_input_signature():
    normalise_channels = A.img_normalise(mean=(1.0, 2.0), std=(2.0, 4.0))
    inner = normalise_channels.python_function
    assert inner.__name__ == "inner" and inner.__qualname__ == "img_normalise.<locals>.inner"
    assert list(inspect.signature(inner).parameters) == ["x"]

    ones = tf.ones([1, 2, 2, 2])
    calls = [
        (ones, 1),
        (ones * 3, 1),  # same signature: the traced graph runs again
        (tf.ones([3, 4, 5, 2]), 2),
        (tf.ones([1, 2, 2, 2], tf.float64) * 5, 3),
    ]
    for x, traces in calls:
        result = normalise_channels(x)
        assert result.dtype == x.dtype and result.shape == x.shape
        np.testing.assert_allclose(result.numpy(), (x.numpy() - [1.0, 2.0]) / [2.0, 4.0])
        assert normalise_channels.experimental_get_tracing_count() == traces


def test_calls_with_the_wrong_arity_raise_type_error():
    with pytest.raises(TypeError, match=r"^compose\(\) takes exactly 1 positional argument \(0 given\)$"):
        A.compose()
    with pytest.raises(TypeError, match=r"^inner\(\) takes exactly 1 positional argument \(2 given\)$"):
        A.compose([])(1, 2)
    with pytest.raises(TypeError, match=r"^get_mask\(\) got an unexpected keyword argument 'depth'$"):
        A.get_mask(2, 2, depth=1)
    with pytest.raises(TypeError):
        A.roll(8, 8)(tf.ones([1, 8, 8, 1]), 2)


# ---- composition ------------------------------------------------------------


def add(value):
    return lambda x: x + value


def times(value):
    return lambda x: x * value


def test_compose_applies_in_order_and_returns_the_argument_itself_when_empty():
    x = tf.constant([1.0])
    assert A.compose(None)(x) is x
    assert A.compose([])(x) is x
    assert A.compose([add(1), times(10)])(x).numpy() == [20.0]
    assert A.compose((times(10), add(1)))(x).numpy() == [11.0]
    assert not is_graph_function(A.compose([add(1)]))


def test_compose_sees_later_changes_to_its_list_and_uses_up_an_iterator():
    transforms = [add(1)]
    composed = A.compose(transforms)
    transforms.append(times(10))
    assert composed(1) == 20
    transforms.clear()
    assert composed(1) == 1

    once = A.compose(iter([add(1)]))
    assert once(1) == 2 and once(1) == 1


def test_compose_checks_nothing_until_called():
    composed = A.compose(add(1))
    with pytest.raises(TypeError):
        composed(1)


# ---- golden values ----------------------------------------------------------

MASKS = [
    pytest.param(3, 3, [[0, 0, 0], [0, 1, 0], [0, 0, 0]], id="3x3"),
    pytest.param(4, 4, [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]], id="4x4"),
    pytest.param(5, 5, [[0] * 5, [0, 0.25, 0.5, 0.25, 0], [0, 0.5, 1, 0.5, 0], [0, 0.25, 0.5, 0.25, 0], [0] * 5],
                 id="5x5"),
    pytest.param(1, 1, [[0]], id="1x1"),
    pytest.param(2, 2, [[0, 0], [0, 0]], id="2x2-all-zero"),
    pytest.param(2, 4, [[0, 1, 1, 0], [0, 1, 1, 0]], id="2x4"),
    pytest.param(4, 2, [[0, 0], [1, 1], [1, 1], [0, 0]], id="4x2-transposed"),
    pytest.param(3, 5, [[0, 1 / 12, 1 / 6, 1 / 12, 0], [0, 0.5, 1, 0.5, 0], [0, 1 / 12, 1 / 6, 1 / 12, 0]],
                 id="3x5"),
]


@pytest.mark.parametrize("height, width, expected", MASKS)
def test_centre_mask(height, width, expected):
    mask = A.get_mask(height, width)
    assert mask.dtype == tf.float32 and mask.shape == (height, width)
    np.testing.assert_allclose(mask.numpy(), expected, atol=1e-6)


def test_centre_mask_224_peaks_on_the_four_central_pixels():
    mask = A.get_mask(224, 224).numpy()
    assert np.argwhere(mask == 1.0).tolist() == [[111, 111], [111, 112], [112, 111], [112, 112]]
    assert mask[0].max() == mask[-1].max() == mask[:, 0].max() == mask[:, -1].max() == 0


@pytest.mark.parametrize(
    "ks, offsets",
    [(1, [0]), (2, [0, 1]), (3, [-1, 0, 1]), (4, [-1, 0, 1, 2]), (5, [-2, -1, 0, 1, 2])],
    ids=lambda v: str(v),
)
def test_gaussian_kernel_offsets_for_odd_and_even_sizes(ks, offsets):
    sigma = 1.5
    u = np.array(offsets, dtype=np.float64)
    expected = np.exp(-(u[:, None] ** 2 + u[None, :] ** 2) / (2 * sigma**2))
    kernel = A.gaussian_kernel(ks, sigma)
    assert kernel.dtype == tf.float32 and kernel.shape == (ks, ks)
    np.testing.assert_allclose(kernel.numpy(), expected / expected.sum(), rtol=1e-5)


def test_gaussian_kernel_3_closed_form():
    s = 1 + 4 * math.exp(-0.5) + 4 * math.exp(-1)
    edge, corner = math.exp(-0.5) / s, math.exp(-1) / s
    expected = [[corner, edge, corner], [edge, 1 / s, edge], [corner, edge, corner]]
    np.testing.assert_allclose(A.gaussian_kernel(3, 1.0).numpy(), expected, rtol=1e-6)


def test_blur_is_depthwise_with_zero_outside_and_keeps_dtype():
    channel = np.ones([1, 7, 7, 1])
    x = tf.constant(np.concatenate([channel, 2 * channel], axis=-1), tf.float64)
    out = A.blur(x).numpy()  # defaults: 3 taps, sigma 1.0
    assert out.dtype == np.float64 and out.shape == (1, 7, 7, 2)
    np.testing.assert_allclose(out[0, 1:-1, 1:-1, 0], 1.0, rtol=1e-6)
    np.testing.assert_allclose(out[..., 1], 2 * out[..., 0], rtol=1e-6)
    assert out[0, 0, 0, 0] < out[0, 0, 3, 0] < 1.0  # the corner loses most at the border

    y = tf.random.uniform([2, 5, 5, 3])
    np.testing.assert_allclose(A.blur(y, 1, 0.5).numpy(), y.numpy(), rtol=1e-6)


@pytest.mark.parametrize("ks", [1, 2, 3, 4, 7, 111])
def test_blur_given_tensors_blurs_as_given_numbers_in_one_trace(ks):
    """Numbers trace a graph per value; tensors of the size and sigma serve every size."""
    x = tf.random.uniform([1, 9, 9, 3])
    expected = A.blur(x, ks, ks / 6).numpy()
    np.testing.assert_array_equal(A.blur(x, tf.constant(ks), tf.constant(ks / 6, tf.float64)).numpy(), expected)
    traced = A.blur.experimental_get_tracing_count()
    A.blur(x, tf.constant(ks + 2), tf.constant((ks + 2) / 6, tf.float64))
    assert A.blur.experimental_get_tracing_count() == traced


@pytest.mark.parametrize(
    "x, expected",
    [
        pytest.param(np.array([0.0, 1.0, 2.0], np.float32), [0, 0.5, 1.0], id="float32"),
        pytest.param(np.array([0.0, 1.0, 2.0]), [0, 1 / (2 + 1e-8), 2 / (2 + 1e-8)], id="float64-just-below-1"),
        pytest.param(np.full([2, 3], 5.0, np.float32), np.zeros([2, 3]), id="constant-is-zero"),
        pytest.param(np.full([4], -1e6, np.float32), np.zeros([4]), id="large-constant-is-zero"),
    ],
)
def test_normalise(x, expected):
    result = A.normalise(tf.constant(x)).numpy()
    assert result.dtype == x.dtype
    np.testing.assert_array_equal(result, np.array(expected, dtype=x.dtype))


def test_normalise_gradient_treats_the_range_as_constant():
    x = tf.Variable([0.0, 1.0, 4.0])
    with tf.GradientTape() as tape:
        total = tf.reduce_sum(A.normalise(x))
    np.testing.assert_allclose(tape.gradient(total, x).numpy(), [1 / (4 + 1e-8)] * 3, rtol=1e-6)


@pytest.mark.parametrize(
    "x, expected",
    [
        pytest.param([[0.0, 2.0], [10.0, 30.0]], [[0, 1], [0, 1]], id="per-item"),
        pytest.param([[[0.0, 0.0], [1.0, 2.0]]], [[[0, 0], [0.5, 1]]], id="channels-together"),
        pytest.param([1.0, 2.0, 3.0], [0, 0, 0], id="1d-items-are-scalars"),
        pytest.param([[3.0, 3.0], [1.0, 5.0]], [[0, 0], [0, 1]], id="constant-item-is-zero"),
    ],
)
def test_normalise_each(x, expected):
    result = A.normalise_each(tf.constant(x))
    assert result.dtype == tf.float32
    np.testing.assert_allclose(result.numpy(), expected, atol=1e-6)


def test_normalise_each_of_one_item_equals_normalise():
    x = tf.random.uniform([1, 4, 4, 3]) * 5
    np.testing.assert_allclose(A.normalise_each(x).numpy(), A.normalise(x).numpy(), rtol=1e-6)


@pytest.mark.parametrize(
    "mean, std, fill, expected",
    [
        pytest.param((0.485, 0.456, 0.406), (0.229, 0.224, 0.225), 0.485, 0.0, id="defaults-first-channel"),
        pytest.param((0.5,), (0.5,), 1.0, 1.0, id="single-entry-top"),
        pytest.param((0.5,), (0.5,), 0.0, -1.0, id="single-entry-bottom"),
    ],
)
def test_img_normalise(mean, std, fill, expected):
    out = A.img_normalise(mean, std)(tf.fill([1, 2, 2, 3], fill))
    np.testing.assert_allclose(out.numpy()[..., 0], expected, atol=1e-6)


def test_logistic_curves():
    np.testing.assert_allclose(A.sigmoid(tf.constant([0.0])).numpy(), [0.5])
    np.testing.assert_allclose(A.p_sigmoid(tf.constant([0.0, 1.0])).numpy(), [0.5, 1 / (1 + math.exp(-4))],
                               rtol=1e-6)
    np.testing.assert_allclose(A.p_sigmoid(tf.constant([1.0]), c=10).numpy(), [1 / (1 + math.exp(-10))],
                               rtol=1e-6)


# ---- display enhancement ----------------------------------------------------


def test_equalised_ranks():
    x = tf.reshape(tf.constant([0.3, 0.1, 0.2, 0.4]), [1, 2, 2, 1])
    np.testing.assert_array_equal(A.equalise_channels(x).numpy().ravel(), [0.5, 0.0, 0.25, 0.75])
    assert A.equalise_channels(tf.ones([1, 1, 1, 2], tf.float64)).numpy().tolist() == [[[[0.0, 0.0]]]]

    constant = A.equalise_channels(tf.fill([1, 2, 2, 1], 7.0))
    assert constant.dtype == tf.float32
    assert sorted(constant.numpy().ravel()) == [0.0, 0.25, 0.5, 0.75]


def test_equalise_channels_ranks_each_item_and_channel_alone(image):
    ranks = A.equalise_channels(image).numpy()
    per_item_channel = np.sort(ranks.transpose(0, 3, 1, 2).reshape(8, -1), axis=1)
    np.testing.assert_array_equal(per_item_channel, np.tile(np.arange(12 * 16, dtype=np.float32) / np.float32(12 * 16), (8, 1)))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        A.equalise_channels(tf.ones([2, 3, 3]))


def test_enhance_blends_the_colour_channels_and_keeps_alpha(image):
    out = A.enhance(COLOUR, ALPHA, -1)(image).numpy()
    colour = image[..., :3]
    expected = 0.5 * A.equalise_channels(colour).numpy() + 0.5 * A.normalise_each(colour).numpy()
    np.testing.assert_allclose(out[..., :3], expected, rtol=1e-6)
    np.testing.assert_array_equal(out[..., 3:], image.numpy()[..., 3:])


@pytest.mark.parametrize(
    "settings, part",
    [
        pytest.param(dict(omit_alpha=True, alpha_only=True), "colour", id="omit-alpha-wins"),
        pytest.param(dict(omit_alpha=False, alpha_only=True), "alpha", id="alpha-only"),
        pytest.param(dict(omit_alpha=False, alpha_only=False), "whole", id="everything"),
    ],
)
def test_enhance_chooses_its_part(image, settings, part):
    out = A.enhance(COLOUR, ALPHA, 3, equalise=1, **settings)(image).numpy()
    x = image.numpy()
    if part == "colour":
        np.testing.assert_allclose(out[..., :3], A.equalise_channels(image[..., :3]).numpy(), rtol=1e-6)
        np.testing.assert_array_equal(out[..., 3:], x[..., 3:])
    elif part == "alpha":
        np.testing.assert_array_equal(out[..., :3], x[..., :3])
        np.testing.assert_allclose(out[..., 3:], A.equalise_channels(image[..., 3:]).numpy(), rtol=1e-6)
    else:
        np.testing.assert_allclose(out, A.equalise_channels(image).numpy(), rtol=1e-6)


@pytest.mark.parametrize("off", [0, 0.0, False])
def test_enhance_off_gives_the_input_back(image, off):
    np.testing.assert_array_equal(A.enhance(COLOUR, ALPHA, -1, equalise=off)(image).numpy(), image.numpy())


def test_enhance_without_alpha_enhances_the_whole_batch(image):
    rgb = image[..., :3]
    out = A.enhance(COLOUR, ALPHA, -1, equalise=1)(rgb)
    np.testing.assert_allclose(out.numpy(), A.equalise_channels(rgb).numpy(), rtol=1e-6)


# ---- random transforms ------------------------------------------------------

RANDOM_TRANSFORMS = {
    "random_crop": lambda: A.random_crop(8, 8),
    "roll": lambda: A.roll(12, 16),
    "random_transform": lambda: A.random_transform(12, 16, rotation=0.2, translate=0.2, scale=0.2),
    "add_alpha-shuffle": lambda: A.add_alpha(COLOUR, ALPHA),
    "add_alpha-noise": lambda: A.add_alpha(COLOUR, ALPHA),
}


def batch_for(name, image):
    if name == "add_alpha-noise":
        return tf.concat([tf.zeros_like(image[..., :3]), image[..., 3:] - 0.5], axis=-1)
    if name == "add_alpha-shuffle":
        return tf.concat([image[..., :3], image[..., 3:] - 0.5], axis=-1)
    return image


@pytest.mark.parametrize("name", RANDOM_TRANSFORMS)
def test_a_seeded_run_of_a_random_transform_repeats(name, image):
    x = batch_for(name, image)

    def run():
        seed(7)
        transform = RANDOM_TRANSFORMS[name]()
        return [transform(x).numpy() for _ in range(3)]

    first, second = run(), run()
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(first[0], first[1]), "each call draws anew"


def grid(height, width):
    """One channel holding each pixel's own index."""
    return tf.reshape(tf.range(height * width, dtype=tf.float32), [1, height, width, 1])


def roll_shifts(out, height, width):
    row, column = np.argwhere(out[0, :, :, 0] == 0)[0]
    return (row + height // 2) % height - height // 2, (column + width // 2) % width - width // 2


def test_roll_draws_both_shifts_from_numpy_on_every_call():
    transform = A.roll(20, 30, translate=0.25)
    np.random.seed(3)
    outputs = [transform(grid(20, 30)).numpy() for _ in range(4)]
    np.random.seed(3)
    for out in outputs:
        u1, u2 = np.random.uniform(-1, 1), np.random.uniform(-1, 1)
        expected = np.roll(grid(20, 30).numpy(), (int(20 * 0.25 * u1), int(30 * 0.25 * u2)), axis=(1, 2))
        np.testing.assert_array_equal(out, expected)
    assert transform.experimental_get_tracing_count() == 1
    assert len({roll_shifts(out, 20, 30) for out in outputs}) > 1


def test_roll_shifts_stay_in_bounds_and_go_both_ways():
    transform = A.roll(10, 10, translate=0.5)
    np.random.seed(0)
    shifts = np.array([roll_shifts(transform(grid(10, 10)).numpy(), 10, 10) for _ in range(200)])
    assert shifts.min() == -4 and shifts.max() == 4  # |10 * 0.5 * u| < 5, truncated
    for axis in range(2):
        assert (shifts[:, axis] < 0).any() and (shifts[:, axis] > 0).any()


def test_roll_with_no_translate_still_draws_twice():
    np.random.seed(5)
    x = tf.random.uniform([1, 4, 4, 2])
    np.testing.assert_array_equal(A.roll(4, 4, translate=0)(x).numpy(), x.numpy())
    after = np.random.uniform()
    np.random.seed(5)
    np.random.uniform(), np.random.uniform()
    assert np.random.uniform() == after


def test_random_crop_takes_one_window_for_the_whole_batch():
    x = tf.concat([grid(8, 8), grid(8, 8) + 100], axis=0)
    seed(2)
    for _ in range(5):
        out = A.random_crop(4, 4, scale_min=0.5, scale_max=0.5)(x).numpy()
        row, column = np.argwhere(np.isclose(out[0, 0, 0, 0], x.numpy()[0, :, :, 0]))[0]
        np.testing.assert_allclose(out, x.numpy()[:, row:row + 4, column:column + 4], rtol=1e-5)


def test_random_crop_resizes_to_the_requested_size():
    out = A.random_crop(6, 9)(tf.random.uniform([2, 20, 10, 3]))
    assert out.shape == (2, 6, 9, 3)


def test_random_transform_fills_black_pixels_from_the_item_and_leaves_a_blank_batch(image):
    identity_move = A.random_transform(12, 16)  # factors of 0: only the fill acts
    x = image.numpy().copy()
    x[0, 5, 7, :] = 0.0
    out = identity_move(tf.constant(x)).numpy()
    assert set(out[0, 5, 7]) <= set(x[0].ravel()) and out[0, 5, 7].any()
    untouched = np.ones(x.shape[:3], bool)
    untouched[0, 5, 7] = False
    np.testing.assert_array_equal(out[untouched], x[untouched])

    blank = tf.Variable(tf.zeros([2, 12, 16, 3]))
    with tf.GradientTape() as tape:
        moved = A.random_transform(12, 16, 0.2, 0.2, 0.2)(blank)
        total = tf.reduce_sum(moved)
    np.testing.assert_array_equal(moved.numpy(), 0.0)
    assert tape.gradient(total, blank).numpy().sum() > 0  # no fill takes the moved values' gradient


@pytest.mark.parametrize("dtype", [tf.float16, tf.float32, tf.float64], ids=["float16", "float32", "float64"])
@pytest.mark.parametrize("transform", [
    pytest.param(lambda: A.random_transform(12, 16, 0.2, 0.2, 0.2), id="random_transform"),
    pytest.param(lambda: A.random_crop(6, 9), id="random_crop"),
])
def test_geometric_transforms_keep_the_batchs_dtype(image, transform, dtype):
    x = tf.cast(image, dtype)
    x = tf.tensor_scatter_nd_update(x, [[0, 5, 7]], tf.zeros([1, 4], dtype))  # a black pixel to fill
    seed(3)
    out = transform()(x)
    assert out.dtype == dtype
    assert np.isfinite(out.numpy()).all() and 0 <= out.numpy().min() and out.numpy().max() <= 1.001


# ---- alpha compositing ------------------------------------------------------


def test_add_alpha_noise_behind_a_constant_image_is_new_on_every_call():
    x = tf.concat([tf.zeros([2, 6, 6, 3]), tf.fill([2, 6, 6, 1], -1.0)], axis=-1)
    transform = A.add_alpha(COLOUR, ALPHA)
    first, second = transform(x).numpy(), transform(x).numpy()
    assert first.shape == (2, 6, 6, 3)
    assert 0 <= first.min() and first.max() < 1 and not np.array_equal(first, second)


@pytest.mark.parametrize("use_sigmoid, alpha, colour_weight", [(False, -1.0, 0.0), (False, 3.0, 1.0), (True, 0.0, 0.5)])
def test_add_alpha_mixes_one_shared_permutation_of_each_items_values(image, use_sigmoid, alpha, colour_weight):
    colour = tf.concat([image[:1, ..., :3], image[:1, ..., :3] + 10], axis=0)
    x = tf.concat([colour, tf.fill([2, 12, 16, 1], alpha)], axis=-1)
    out = A.add_alpha(COLOUR, ALPHA, sigmoid=use_sigmoid)(x).numpy()
    if colour_weight == 1.0:
        np.testing.assert_array_equal(out, colour.numpy())
        return
    bgd = (out - colour_weight * colour.numpy()) / (1 - colour_weight)
    np.testing.assert_allclose(np.sort(bgd[0].ravel()), np.sort(colour.numpy()[0].ravel()), rtol=1e-5)
    np.testing.assert_allclose(bgd[1], bgd[0] + 10, rtol=1e-5)


@pytest.mark.parametrize("blank", [False, True], ids=["textured-shuffled", "constant-noise"])
def test_add_alpha_keeps_a_float64_batchs_dtype(image, blank):
    colour = tf.zeros([2, 12, 16, 3], tf.float64) if blank else tf.cast(image[..., :3], tf.float64)
    x = tf.concat([colour, tf.zeros([2, 12, 16, 1], tf.float64)], axis=-1)  # alpha 0: the background alone
    out = A.add_alpha(COLOUR, ALPHA)(x)
    assert out.dtype == tf.float64
    if blank:
        assert 0 <= out.numpy().min() and out.numpy().max() < 1 and out.numpy().std() > 0.2
    else:
        np.testing.assert_array_equal(np.sort(out.numpy()[0].ravel()), np.sort(colour.numpy()[0].ravel()))


# ---- gradients --------------------------------------------------------------

OPTIMISED = {
    "random_transform": lambda: A.random_transform(12, 16, 0.1, 0.05, 0.1),
    "roll": lambda: A.roll(12, 16),
    "random_crop": lambda: A.random_crop(12, 16),
    "add_alpha": lambda: A.add_alpha(COLOUR, ALPHA),
    "blur": lambda: lambda x: A.blur(x, 5, 5 / 6),
    "compose": lambda: A.compose([A.add_alpha(COLOUR, ALPHA), A.roll(12, 16), A.random_transform(12, 16, 0.1)]),
}


@pytest.mark.parametrize("name", OPTIMISED)
def test_gradients_flow_through_the_transforms_used_in_optimisation(name, image):
    seed(4)
    variable = tf.Variable(image)
    with tf.GradientTape() as tape:
        loss = tf.reduce_sum(OPTIMISED[name]()(variable) ** 2)
    gradient = tape.gradient(loss, variable)
    assert gradient is not None and np.isfinite(gradient.numpy()).all()
    assert np.abs(gradient.numpy()[..., :3]).sum() > 0
    if name in ("add_alpha", "compose"):
        assert np.abs(gradient.numpy()[..., 3:]).sum() > 0


# ---- transform sets by key --------------------------------------------------

KEYS = [
    ("s", "random_transform", {"rotation": 0.05, "translate": 0.05, "scale": 0.05}),
    ("m", "random_transform", {"rotation": 0.1, "translate": 0.05, "scale": 0.1}),
    ("l", "random_transform", {"rotation": 0.2, "translate": 0.1, "scale": 0.2}),
    ("xl", "random_transform", {"rotation": 0.2, "translate": 0.2, "scale": 0.2}),
    ("shift", "random_transform", {"translate": 0.2}),
    ("shift_scale", "random_transform", {"translate": 0.2, "scale": 0.2}),
    ("roll", "roll", {"translate": 0.2}),
    ("random_crop", "random_crop", {}),
]


@pytest.fixture
def recorded(monkeypatch):
    """Replaces the four factories with recorders; get_transforms looks them up by name."""
    calls = []

    def recorder(name):
        def factory(*args, **kwargs):
            calls.append((name, args, kwargs))
            return name

        return factory

    for name in ["random_transform", "roll", "random_crop", "add_alpha"]:
        monkeypatch.setattr(A, name, recorder(name))
    return calls


@pytest.mark.parametrize("alpha", [False, True], ids=["no-alpha", "alpha"])
@pytest.mark.parametrize("key, factory, settings", KEYS, ids=[k[0] for k in KEYS])
def test_get_transforms_by_key(recorded, key, factory, settings, alpha):
    result = A.get_transforms(key, 12, 16, COLOUR, ALPHA, alpha=alpha)
    assert result == (["add_alpha"] if alpha else []) + [factory]
    expected = [("add_alpha", (COLOUR, ALPHA), {})] if alpha else []
    assert recorded == expected + [(factory, (12, 16), settings)]
    assert all(type(v) is float for v in recorded[-1][2].values())


@pytest.mark.parametrize("key", ["M", " m", "small", "", None])
def test_get_transforms_ignores_unknown_keys(recorded, key):
    assert A.get_transforms(key, 12, 16, COLOUR, ALPHA) == []
    assert A.get_transforms(key, 12, 16, COLOUR, ALPHA, alpha=1) == ["add_alpha"]


def test_get_transforms_tests_every_key():
    class EqualsAll:
        def __eq__(self, other):
            return True

    everything = A.get_transforms(EqualsAll(), 12, 16, COLOUR, ALPHA)
    assert [t.python_function.__qualname__ for t in everything] == (
        ["random_transform.<locals>.inner"] * 6 + ["roll.<locals>.inner", "random_crop.<locals>.inner"]
    )
    x = tf.random.uniform([1, 12, 16, 3])
    for transform in everything:
        assert is_graph_function(transform) and transform(x).shape == x.shape
