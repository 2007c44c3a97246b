"""korvex.vision.transforms: the PyTorch image transforms (batches B, C, H, W)."""
import inspect
import math

import numpy as np
import pytest
import torch
import torch.nn.functional as torch_F
import torchvision.transforms
from torchvision.transforms.functional import InterpolationMode

import korvex.vision.transforms as T

COLOUR = np.s_[:, :3]
ALPHA = np.s_[:, 3:]


def seed(value=0):
    torch.manual_seed(value)
    np.random.seed(value)


@pytest.fixture
def image():
    """A textured batch of two RGBA items, no pixel black."""
    seed(1)
    return torch.rand(2, 4, 12, 16) * 0.9 + 0.1


# ---- module surface --------------------------------------------------------

FUNCTIONS = [
    "blur", "get_transforms", "random_crop", "roll", "random_transform", "sigmoid", "add_alpha",
    "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid", "img_normalise", "enhance",
    "equalise_channels",
]


def test_module_binds_its_imports_then_its_functions_in_order():
    public = [name for name in vars(T) if not name.startswith("_")]
    imports = ["torch", "Normalize", "GaussianBlur", "RandomResizedCrop", "affine", "InterpolationMode", "F", "np"]
    assert public == imports + FUNCTIONS
    assert T.torch is torch and T.np is np and T.F is torch_F
    assert T.Normalize is torchvision.transforms.Normalize
    assert T.InterpolationMode is InterpolationMode


def test_star_import_hands_over_the_framework_names():
    namespace = {}
    exec("from korvex.vision.transforms import *", namespace)
    assert namespace["torch"] is torch and namespace["np"] is np and namespace["F"] is torch_F
    for name in ["compose", "add_alpha", "blur"]:
        assert namespace[name] is getattr(T, name)


@pytest.mark.parametrize(
    "name, defaults",
    [
        ("blur", {"ks": 3, "sigma": 1}),
        ("get_transforms", {"alpha": False}),
        ("random_crop", {"scale": (0.6, 0.8)}),
        ("roll", {"translate": 0.2}),
        ("random_transform",
         {"degrees": 0, "translate": (0, 0), "scale": (1, 1), "interpolation": InterpolationMode.BILINEAR}),
        ("add_alpha", {"sigmoid": False}),
        ("p_sigmoid", {"k": 10, "x0": 0.5}),
        ("img_normalise", {"mean": (0.485, 0.456, 0.406), "std": (0.229, 0.224, 0.225)}),
        ("enhance", {"equalise": 0.5, "omit_alpha": True, "alpha_only": False}),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_defaults_keep_their_types(name, defaults):
    parameters = inspect.signature(getattr(T, name)).parameters
    found = {p: parameters[p].default for p in parameters if parameters[p].default is not inspect.Parameter.empty}
    assert found == defaults
    # 1 and 1.0 compare equal: the types are part of the interface.
    assert [type(v) for v in found.values()] == [type(v) for v in defaults.values()]
    for value, expected in zip(found.values(), defaults.values()):
        if isinstance(expected, tuple):
            assert [type(v) for v in value] == [type(v) for v in expected]


FACTORIES = {
    "random_crop": lambda: T.random_crop(8, 8),
    "roll": lambda: T.roll(8, 8),
    "random_transform": lambda: T.random_transform(8, 8),
    "add_alpha": lambda: T.add_alpha(COLOUR, ALPHA),
    "compose": lambda: T.compose([]),
    "img_normalise": lambda: T.img_normalise(),
    "enhance": lambda: T.enhance(COLOUR, ALPHA, 1),
}


@pytest.mark.parametrize("factory", FACTORIES)
def test_factories_return_new_inner_closures_of_one_argument(factory):
    transform = FACTORIES[factory]()
    assert transform.__name__ == "inner"
    assert transform.__qualname__ == f"{factory}.<locals>.inner"
    assert transform.__module__ == "korvex.vision.transforms"
    assert str(inspect.signature(transform)) == "(x)"
    assert FACTORIES[factory]() is not transform
    with pytest.raises(TypeError, match=r"inner\(\) takes exactly 1 positional argument \(2 given\)"):
        transform(torch.zeros(1, 4, 8, 8), 1)
    with pytest.raises(TypeError, match=r"inner\(\) takes exactly 1 positional argument \(0 given\)"):
        transform()


# ---- composition -----------------------------------------------------------


def test_compose_applies_in_order_and_returns_the_argument_when_empty():
    x = torch.tensor([1.0])
    add, double = (lambda t: t + 1), (lambda t: t * 2)
    assert T.compose([add, double])(x).item() == 4.0
    assert T.compose((double, add))(x).item() == 3.0
    assert T.compose(None)(x) is x
    assert T.compose([])(x) is x


def test_compose_sees_later_changes_to_its_list():
    steps = []
    composed = T.compose(steps)
    x = torch.tensor([1.0])
    steps.append(lambda t: t + 1)
    assert composed(x).item() == 2.0
    steps.append(lambda t: t * 10)
    assert composed(x).item() == 20.0
    steps.clear()
    assert composed(x) is x


def test_compose_walks_a_new_iterator_each_call_and_fails_late_on_a_non_iterable():
    once = T.compose(iter([lambda t: t + 1]))
    x = torch.tensor([1.0])
    assert once(x).item() == 2.0
    assert once(x) is x  # the iterator is used up
    single = T.compose(lambda t: t)  # accepted when made...
    with pytest.raises(TypeError):
        single(x)  # ...refused when called
    with pytest.raises(TypeError, match=r"compose\(\) takes exactly 1 positional argument \(0 given\)"):
        T.compose()


# ---- random affine transform ------------------------------------------------


@pytest.fixture
def affine_calls(monkeypatch):
    """Records every call of the module's `affine` (and still moves the image)."""
    calls = []
    real = T.affine

    def recording_affine(img, **kwargs):
        calls.append(kwargs)
        return real(img, **kwargs)

    monkeypatch.setattr(T, "affine", recording_affine)
    return calls


def test_random_transform_draws_angle_shift_and_scale_in_order(affine_calls, image):
    transform = T.random_transform(10, 40, degrees=5, translate=(0.1, 0.25), scale=(0.9, 1.1))
    seed(3)
    transform(image)
    seed(3)
    angle = torch.randint(-5, 5, (1,)).item()
    u1, u2, u3 = (torch.rand(1).item() for _ in range(3))
    call = affine_calls[0]
    assert call["angle"] == angle and isinstance(call["angle"], int)
    assert call["translate"] == pytest.approx([40 * 0.1 * (2 * u1 - 1), 10 * 0.25 * (2 * u2 - 1)])
    assert call["scale"] == pytest.approx(0.9 + u3 * 0.2)
    assert (call["shear"], call["fill"], call["interpolation"]) == (0, 0, InterpolationMode.BILINEAR)


def test_random_transform_shifts_both_ways_within_each_sides_bound(affine_calls):
    # Non-square on purpose: the horizontal bound scales with the width, the
    # vertical one with the height.
    transform = T.random_transform(16, 48, degrees=5, translate=(0.1, 0.25), scale=(0.9, 1.1))
    seed(7)
    x = torch.rand(1, 3, 4, 4) + 0.1
    for _ in range(400):
        transform(x)
    horizontal = np.array([c["translate"][0] for c in affine_calls])
    vertical = np.array([c["translate"][1] for c in affine_calls])
    for shifts, bound in [(horizontal, 0.1 * 48), (vertical, 0.25 * 16)]:
        assert np.abs(shifts).max() <= bound
        assert shifts.min() < -0.8 * bound and shifts.max() > 0.8 * bound
    angles = {c["angle"] for c in affine_calls}
    assert angles == set(range(-5, 5))  # +degrees is never drawn
    scales = np.array([c["scale"] for c in affine_calls])
    assert 0.9 <= scales.min() and scales.max() < 1.1


def test_random_transform_with_defaults_keeps_the_image_and_skips_the_angle(affine_calls, image):
    out = T.random_transform(12, 16)(image)
    torch.testing.assert_close(out, image)
    assert affine_calls[0]["angle"] == 0


def test_random_transform_fills_black_pixels_with_shuffled_input_values(image):
    x = image.clone()
    x[:, :, 5, 7] = 0.0  # black inside the image: filled although not uncovered
    seed(0)
    out = T.random_transform(12, 16)(x)
    for item in range(2):
        filled = out[item, :, 5, 7]
        assert (filled != 0).any()
        assert all(v in set(x[item].flatten().tolist()) for v in filled.tolist())
    mask = torch.ones(12, 16, dtype=torch.bool)
    mask[5, 7] = False
    torch.testing.assert_close(out[:, :, mask], x[:, :, mask])


def test_random_transform_leaves_an_all_zero_batch_black():
    zeros = torch.zeros(1, 3, 8, 8)
    out = T.random_transform(8, 8, translate=(0.2, 0.2))(zeros)
    assert torch.equal(out, zeros)


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
def test_shuffled_backgrounds_work_on_a_cuda_batch(image):
    # The permutation comes from the default (CPU) generator, the batch lives on the GPU.
    x = image.cuda()
    x[:, :, 5, 7] = 0.0
    assert T.random_transform(12, 16)(x).device == x.device
    assert T.add_alpha(COLOUR, ALPHA)(x).device == x.device


# ---- random crop and roll -----------------------------------------------------


def test_random_crop_cuts_square_boxes_of_the_asked_area(monkeypatch):
    boxes, built = [], []

    class SpyCrop(torchvision.transforms.RandomResizedCrop):
        def __init__(self, *args, **kwargs):
            built.append((args, kwargs))
            super().__init__(*args, **kwargs)

        @staticmethod
        def get_params(img, scale, ratio):
            box = torchvision.transforms.RandomResizedCrop.get_params(img, scale, ratio)
            boxes.append(box)
            return box

    monkeypatch.setattr(T, "RandomResizedCrop", SpyCrop)
    crop = T.random_crop(10, 14)
    assert built == [(([10, 14],), {"scale": (0.6, 0.8), "ratio": (1, 1), "antialias": True})]
    seed(2)
    x = torch.rand(2, 3, 40, 40)
    for _ in range(50):
        assert crop(x).shape == (2, 3, 10, 14)
    assert len(built) == 1  # built once by the factory, reused by every call
    for top, left, h, w in boxes:
        assert h == w
        assert math.sqrt(0.6 * 1600) - 0.5 <= h <= math.sqrt(0.8 * 1600) + 0.5  # side rounded to whole pixels
        assert 0 <= top <= 40 - h and 0 <= left <= 40 - w
    assert len({box for box in boxes}) > 10


def roll_shifts(out, height, width):
    """The (row, column) shifts that moved the element 0 of an arange image."""
    row, column = [int(v) for v in (out[0, 0] == 0).nonzero()[0]]
    centred = lambda s, n: s - n if s > n // 2 else s
    return centred(row, height), centred(column, width)


def test_roll_shifts_by_truncated_numpy_draws_both_ways():
    height, width = 50, 40
    x = torch.arange(height * width, dtype=torch.float32).view(1, 1, height, width)
    transform = T.roll(height, width)
    seed(5)
    shifts = [roll_shifts(transform(x), height, width) for _ in range(300)]
    seed(5)
    expected = []
    for _ in range(300):
        u1, u2 = np.random.uniform(-1, 1), np.random.uniform(-1, 1)
        expected.append((int(height * 0.2 * u1), int(width * 0.2 * u2)))
    assert shifts == expected
    rows, columns = np.array(shifts).T
    assert rows.min() == -9 and rows.max() == 9 and abs(columns).max() == 7


def test_roll_with_no_translate_is_the_identity_but_still_draws_twice():
    x = torch.rand(1, 3, 6, 6)
    seed(4)
    assert torch.equal(T.roll(6, 6, translate=0)(x), x)
    after = np.random.uniform()
    seed(4)
    np.random.uniform(-1, 1), np.random.uniform(-1, 1)
    assert np.random.uniform() == after


# ---- alpha compositing ------------------------------------------------------


def with_alpha(colour, alpha_value):
    return torch.cat([colour, torch.full_like(colour[:, :1], alpha_value)], dim=1)


def test_add_alpha_background_is_one_permutation_of_each_items_values(image):
    x = with_alpha(image[:, :3], 0.0)  # alpha 0: the result is the background alone
    seed(0)
    background = T.add_alpha(COLOUR, ALPHA)(x)
    assert background.shape == (2, 3, 12, 16)
    source, shuffled = x[:, :3].reshape(2, -1), background.reshape(2, -1)
    for item in range(2):
        assert torch.equal(shuffled[item].sort().values, source[item].sort().values)
        assert not torch.equal(shuffled[item], source[item])
    # The same permutation serves every item.
    perm = (source[0].unsqueeze(0) == shuffled[0].unsqueeze(1)).float().argmax(dim=1)
    assert torch.equal(source[1][perm], shuffled[1])


def test_add_alpha_puts_noise_behind_a_blank_image():
    blank = with_alpha(torch.zeros(2, 3, 8, 8), 0.0)
    composite = T.add_alpha(COLOUR, ALPHA)
    seed(0)
    first, second = composite(blank), composite(blank)
    assert 0 <= first.min() and first.max() < 1 and first.std() > 0.2
    assert not torch.equal(first, second)


def test_add_alpha_judges_constancy_over_the_whole_batch(image):
    colour = image[:, :3].clone()
    colour[0] = 0.5  # a constant item beside a textured one: both are shuffled
    out = T.add_alpha(COLOUR, ALPHA)(with_alpha(colour, 0.0))
    assert torch.equal(out[0], colour[0])


# An alpha that varies around 0 from pixel to pixel: with a constant one,
# any weight would mix the colour with a permutation of itself to the same sums.
ALPHA_AROUND_ZERO = torch.linspace(-2.0, 2.0, 12 * 16).reshape(1, 1, 12, 16)


@pytest.mark.parametrize(
    "alpha, use_sigmoid, colour_weight",
    [(torch.tensor(1.0), False, torch.tensor(1.0)), (torch.tensor(3.0), False, torch.tensor(1.0)),
     (ALPHA_AROUND_ZERO, True, torch.sigmoid(ALPHA_AROUND_ZERO))],
    ids=["opaque", "clamped_above_one", "sigmoid_at_zero"],
)
def test_add_alpha_weights_colour_by_alpha(image, alpha, use_sigmoid, colour_weight):
    colour = image[:, :3]
    x = torch.cat([colour, alpha.expand(2, 1, 12, 16)], dim=1)
    out = T.add_alpha(COLOUR, ALPHA, sigmoid=use_sigmoid)(x)
    if (colour_weight == 1.0).all():
        assert torch.equal(out, colour)
        return
    # What the colour's weight leaves is background: a permutation of the item's own values.
    background = (out - colour_weight * colour) / (1 - colour_weight)
    for item in range(2):
        torch.testing.assert_close(background[item].flatten().sort().values, colour[item].flatten().sort().values)


def test_logistic_functions():
    x = torch.tensor([0.5, 1.0])
    torch.testing.assert_close(T.p_sigmoid(x), torch.tensor([0.5, 1 / (1 + math.exp(-5))]))
    torch.testing.assert_close(T.p_sigmoid(x, k=2, x0=1.0), torch.tensor([1 / (1 + math.e), 0.5]))
    torch.testing.assert_close(T.sigmoid(torch.tensor([0.0])), torch.tensor([0.5]))


# ---- transform sets by key ---------------------------------------------------

KEY_TABLE = [
    ("s", "random_transform", {"degrees": 5, "translate": (0.05, 0.05), "scale": (0.95, 1.05)}),
    ("m", "random_transform", {"degrees": 10, "translate": (0.05, 0.05), "scale": (0.9, 1.1)}),
    ("l", "random_transform", {"degrees": 20, "translate": (0.1, 0.1), "scale": (0.8, 1.2)}),
    ("xl", "random_transform", {"degrees": 30, "translate": (0.2, 0.2), "scale": (0.7, 1.3)}),
    ("shift", "random_transform", {"translate": (0.2, 0.2)}),
    ("shift_scale", "random_transform", {"translate": (0.2, 0.2), "scale": (0.8, 1.2)}),
    ("roll", "roll", {"translate": 0.2}),
    ("random_crop", "random_crop", {}),
]


@pytest.fixture
def factory_calls(monkeypatch):
    calls = []
    for name in ["add_alpha", "random_transform", "roll", "random_crop"]:
        real = getattr(T, name)

        def recording(*args, _name=name, _real=real, **kwargs):
            calls.append((_name, args, kwargs))
            return _real(*args, **kwargs)

        monkeypatch.setattr(T, name, recording)
    return calls


@pytest.mark.parametrize("key, factory, settings", KEY_TABLE, ids=[row[0] for row in KEY_TABLE])
@pytest.mark.parametrize("alpha", [False, True], ids=["no_alpha", "alpha"])
def test_get_transforms_builds_the_keys_transforms(factory_calls, image, key, factory, settings, alpha):
    transforms = T.get_transforms(key, 12, 16, COLOUR, ALPHA, alpha=alpha)
    expected = [("add_alpha", (COLOUR, ALPHA), {})] if alpha else []
    expected.append((factory, (12, 16), settings))
    assert factory_calls == expected
    assert [t.__qualname__ for t in transforms] == [f"{name}.<locals>.inner" for name, _, _ in expected]
    given = factory_calls[-1][2]  # integer degrees, float fractions
    assert [type(v) for v in given.values()] == [type(v) for v in settings.values()]
    out = T.compose(transforms)(image)
    assert out.shape[:2] == ((2, 3) if alpha else (2, 4))


class EqualToEverything:
    def __eq__(self, other):
        return True


@pytest.mark.parametrize(
    "key, alpha, expected",
    [
        ("M", False, []),
        (" m", 1, ["add_alpha"]),
        ("", None, []),
        (None, [0], ["add_alpha"]),
        ("roll", 0, ["roll"]),
        (EqualToEverything(), False, [row[1] for row in KEY_TABLE]),
    ],
    ids=["capitals", "blank_before", "empty", "none", "alpha_zero", "equal_to_every_key"],
)
def test_get_transforms_matches_keys_exactly_and_tests_every_row(factory_calls, key, alpha, expected):
    transforms = T.get_transforms(key, 12, 16, COLOUR, ALPHA, alpha)
    assert [name for name, _, _ in factory_calls] == expected
    assert len(transforms) == len(expected)


# ---- seeded repeatability and gradients ---------------------------------------

RANDOM_TRANSFORMS = {
    **{f"key_{row[0]}": (lambda key=row[0]: T.compose(T.get_transforms(key, 12, 16, COLOUR, ALPHA, True)))
       for row in KEY_TABLE},
    "random_transform_non_square": lambda: T.random_transform(12, 16, 30, (0.3, 0.1), (0.5, 1.5)),
    "add_alpha_sigmoid": lambda: T.add_alpha(COLOUR, ALPHA, True),
}


@pytest.mark.parametrize("name", RANDOM_TRANSFORMS)
@pytest.mark.parametrize("blank", [False, True], ids=["textured", "blank"])
def test_a_seeded_run_repeats_exactly(image, name, blank):
    transform = RANDOM_TRANSFORMS[name]()
    x = with_alpha(torch.zeros(2, 3, 12, 16), 0.5) if blank else image

    def run():
        seed(11)
        return [transform(x) for _ in range(3)]

    first, second = run(), run()
    assert all(torch.equal(a, b) for a, b in zip(first, second))
    assert not torch.equal(first[0], first[1])  # and each call draws anew


GRADIENT_CASES = {
    "random_transform": lambda: T.random_transform(12, 16, 20, (0.1, 0.1), (0.8, 1.2)),
    "random_crop": lambda: T.random_crop(8, 8),
    "roll": lambda: T.roll(12, 16),
    "add_alpha": lambda: T.add_alpha(COLOUR, ALPHA),
    "add_alpha_sigmoid": lambda: T.add_alpha(COLOUR, ALPHA, True),
    "blur": lambda: (lambda x: T.blur(x, ks=5, sigma=5 / 6)),
    "img_normalise": lambda: (lambda x: T.img_normalise(mean=(0.5,), std=(0.5,))(x)),
    "normalise_each": lambda: T.normalise_each,
    "composed_xl_with_alpha": lambda: T.compose(T.get_transforms("xl", 12, 16, COLOUR, ALPHA, True)),
}


@pytest.mark.parametrize("name", GRADIENT_CASES)
def test_gradients_reach_the_input(image, name):
    x = image.clone().requires_grad_(True)
    seed(0)
    GRADIENT_CASES[name]()(x).square().sum().backward()
    assert torch.isfinite(x.grad).all()
    assert (x.grad[:, :3] != 0).any()
    if name.startswith("add_alpha"):
        assert (x.grad[:, 3:] != 0).any()  # through the clamp or the logistic


# ---- blur ----------------------------------------------------------------------


def test_blur_spreads_a_point_by_the_gaussian_weights():
    point = torch.zeros(1, 2, 7, 7)
    point[:, :, 3, 3] = 1.0
    out = T.blur(point)
    total = 1 + 4 * math.exp(-0.5) + 4 * math.exp(-1)
    torch.testing.assert_close(out[0, 1, 2:5, 2:5], torch.tensor(
        [[math.exp(-1), math.exp(-0.5), math.exp(-1)],
         [math.exp(-0.5), 1.0, math.exp(-0.5)],
         [math.exp(-1), math.exp(-0.5), math.exp(-1)]]) / total)
    assert out.shape == point.shape and out[0, 0, 0].abs().sum() == 0


@pytest.mark.parametrize("ks, taps", [(1, 1), (2, 3), (3, 3), (4, 5), (5, 5)])
def test_blur_raises_an_even_kernel_size_by_one(image, ks, taps):
    sigma = ks / 6
    expected = torchvision.transforms.GaussianBlur(taps, sigma=sigma)(image)
    torch.testing.assert_close(T.blur(image, ks=ks, sigma=sigma), expected)
    if taps == 1:
        torch.testing.assert_close(T.blur(image, 1), image)


# ---- normalisation -------------------------------------------------------------


@pytest.mark.parametrize(
    "x, expected",
    [
        (torch.tensor([0.0, 1.0, 2.0]), [0.0, 0.5, 1.0]),
        (torch.tensor([0.0, 1.0, 2.0], dtype=torch.float64), [0.0, 1 / (2 + 1e-8), 2 / (2 + 1e-8)]),
        (torch.full((2, 3), 7.0), [[0.0] * 3] * 2),
    ],
    ids=["float32", "float64_keeps_the_epsilon", "constant"],
)
def test_normalise_golden_values(x, expected):
    out = T.normalise(x)
    assert out.dtype == x.dtype and out.tolist() == expected


def test_normalise_gradient_is_one_over_the_range():
    x = torch.tensor([1.0, 3.0, 5.0], requires_grad=True)
    T.normalise(x).sum().backward()
    torch.testing.assert_close(x.grad, torch.full((3,), 1 / (4 + 1e-8)))


def test_normalise_each_scales_each_item_over_all_its_channels():
    assert T.normalise_each(torch.tensor([[0.0, 2.0], [10.0, 30.0]])).tolist() == [[0, 1], [0, 1]]
    item = torch.stack([torch.tensor([0.0, 1.0]), torch.tensor([0.0, 2.0])]).unsqueeze(0)
    assert T.normalise_each(item)[0, 0].tolist() == [0.0, 0.5]
    torch.testing.assert_close(T.normalise_each(item), T.normalise(item))
    assert T.normalise_each(torch.tensor([3.0, 4.0])).tolist() == [0.0, 0.0]


def test_img_normalise_standardises_each_channel():
    x = torch.rand(2, 3, 4, 4)
    x[:, 0] = 0.485
    out = T.img_normalise()(x)
    assert out[:, 0].abs().max() < 1e-6
    torch.testing.assert_close(out[:, 1], (x[:, 1] - 0.456) / 0.224)
    bounds = T.img_normalise(mean=(0.5,), std=(0.5,))(torch.tensor([0.0, 1.0]).view(1, 1, 1, 2))
    assert bounds.flatten().tolist() == [-1.0, 1.0]


# ---- centre mask -----------------------------------------------------------------

MASKS = [
    ((1, 1), [[0.0]]),
    ((2, 2), [[0.0, 0.0], [0.0, 0.0]]),
    ((3, 3), [[0, 0, 0], [0, 1, 0], [0, 0, 0]]),
    ((4, 4), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
    ((2, 4), [[0, 1, 1, 0], [0, 1, 1, 0]]),
    ((4, 2), [[0, 0], [1, 1], [1, 1], [0, 0]]),
    ((3, 5), [[0, 1 / 12, 1 / 6, 1 / 12, 0], [0, 0.5, 1, 0.5, 0], [0, 1 / 12, 1 / 6, 1 / 12, 0]]),
    ((5, 5), [[0, 0, 0, 0, 0], [0, 0.25, 0.5, 0.25, 0], [0, 0.5, 1, 0.5, 0], [0, 0.25, 0.5, 0.25, 0],
              [0, 0, 0, 0, 0]]),
]


@pytest.mark.parametrize("size, expected", MASKS, ids=[f"{h}x{w}" for (h, w), _ in MASKS])
def test_get_mask_golden_values(size, expected):
    mask = T.get_mask(*size)
    assert mask.dtype == torch.float32 and not mask.requires_grad
    torch.testing.assert_close(mask, torch.tensor(expected, dtype=torch.float32), atol=1e-6, rtol=0)


def test_get_mask_at_full_size_peaks_on_the_four_central_pixels():
    mask = T.get_mask(height=224, width=224)
    assert (mask == 1).nonzero().tolist() == [[111, 111], [111, 112], [112, 111], [112, 112]]
    assert mask[0].abs().sum() == 0 and mask[:, -1].abs().sum() == 0
    torch.testing.assert_close(T.get_mask(6, 9), T.get_mask(9, 6).T)


# ---- display enhancement --------------------------------------------------------


def test_equalise_channels_gives_ranks_over_the_pixel_count():
    batch = torch.tensor([[[[0.3, 0.1], [0.2, 0.4]]]], dtype=torch.float64, requires_grad=True)
    out = T.equalise_channels(batch)
    assert out.tolist() == [[[[0.5, 0.0], [0.25, 0.75]]]]
    assert out.dtype == torch.float32 and not out.requires_grad
    assert T.equalise_channels(torch.rand(1, 1, 1, 1)).item() == 0.0
    ranks = T.equalise_channels(torch.ones(1, 1, 3, 3)).flatten().sort().values  # ties: distinct ranks
    assert torch.equal(ranks, torch.arange(9, dtype=torch.float32) / 9)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        T.equalise_channels(torch.rand(3, 4, 4))


@pytest.mark.parametrize("off", [0, 0.0, False], ids=["int", "float", "bool"])
def test_enhance_at_zero_returns_the_input_itself(image, off):
    x = image.clone().requires_grad_(True)
    assert T.enhance(COLOUR, ALPHA, 1, equalise=off)(x) is x


@pytest.mark.parametrize(
    "omit_alpha, alpha_only, alpha_slice, enhanced",
    [
        (True, False, ALPHA, "colour"),
        (True, True, ALPHA, "colour"),
        (False, True, ALPHA, "alpha"),
        (False, False, ALPHA, "whole"),
        (True, False, np.s_[:, 4:], "whole"),
    ],
    ids=["defaults", "omit_alpha_wins", "alpha_only", "neither_flag", "no_alpha_channel"],
)
def test_enhance_blends_the_chosen_channels(image, omit_alpha, alpha_only, alpha_slice, enhanced):
    before = image.clone()
    out = T.enhance(COLOUR, alpha_slice, 1, equalise=0.25, omit_alpha=omit_alpha, alpha_only=alpha_only)(image)
    assert torch.equal(image, before)  # the caller's tensor is untouched
    assert out.shape == image.shape and not out.requires_grad

    def blend(part):
        return T.equalise_channels(part) * 0.25 + T.normalise_each(part) * 0.75

    if enhanced == "whole":
        torch.testing.assert_close(out, blend(image))
        return
    chosen = np.s_[:, :3] if enhanced == "colour" else np.s_[:, 3:]
    kept = np.s_[:, 3:] if enhanced == "colour" else np.s_[:, :3]
    torch.testing.assert_close(out[chosen], blend(image[chosen]))
    assert torch.equal(out[kept], image[kept])
