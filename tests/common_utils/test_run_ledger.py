"""Run logging: phase set-up, the reported configuration, step metrics, step
images, result tables, the image and data records, and the sinks (recording
doubles, wandb offline and the loopback job service)."""
import contextlib
import gc
import json
import subprocess
import logging
import os
import pathlib
import re
import weakref

import numpy as np
import pytest
import wandb
from PIL import Image

from korvex.common_utils import run_ledger as ledger
from korvex.common_utils.job_reporter import LoggingError
from korvex.common_utils.config import Config, UserConfig, VisionConfig
from korvex.common_utils.utils import calc_entanglement, get_labels
from korvex.vision.chart_specs import entanglement_chart

CLASSES = ["tench", "goldfish", "shark", "ray"]
HIDDEN_KEY = "key-QUOLTERS-1"  # opens the hidden verbose mode
PLAIN_KEY = "key-plain-1"


def make_config(verbose=1, key=None, targets=(1, 2), class_list=CLASSES, target_class_ix=None,
                korvex_logging=False, wandb_api_key=None, **vision):
    return Config(
        user_config=UserConfig(verbose=verbose, korvex_api_key=key, korvex_logging=korvex_logging,
                               korvex_org_slug="org", wandb_api_key=wandb_api_key, project_name="user-project"),
        vision_config=VisionConfig(class_list=list(class_list), target_classes=list(targets),
                                   target_class_ix=list(targets if target_class_ix is None else target_class_ix),
                                   **vision),
    )


def one_hot(targets, n_classes=len(CLASSES)):
    mask = np.zeros((len(targets), n_classes))
    mask[np.arange(len(targets)), list(targets)] = 1
    return mask


def framework_mask(framework, rows):
    if framework == "torch":
        import torch
        return torch.tensor(rows, dtype=torch.float32)
    if framework == "tensorflow":
        import tensorflow as tf
        return tf.constant(rows, dtype=tf.float32)
    return np.array(rows, dtype=float)


def first_objective(**kwargs):
    return 0


def second_objective(**kwargs):
    return 0


def make_logger(config, mask=None, objectives=None, transforms=None, base_classes=None, base_class_ix=None,
                type="prototype"):
    if mask is None:
        mask = one_hot(config.vision_config.target_classes, len(config.vision_config.class_list))
    return ledger.Logger(config, mask, objectives or [], transforms or [], base_classes, base_class_ix, type)


class Sink:
    """A step sink that keeps what it is given."""

    def __init__(self):
        self.calls = []

    def __call__(self, step, data_log, file_log):
        self.calls.append((step, data_log, file_log))


def step_arrays(n_items=2, n_classes=len(CLASSES), n_objectives=2, seed=0):
    rng = np.random.default_rng(seed)
    logits = rng.normal(size=(n_items, n_classes)).astype(np.float32)
    probs = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
    losses = rng.normal(size=(n_objectives, n_items)).astype(np.float32)
    lrs = [0.1 * (i + 1) for i in range(n_items)]
    return logits, probs, losses, lrs


def images(n_items, channels, height=6, width=5, seed=1):
    return np.random.default_rng(seed).random((n_items, channels, height, width)).astype(np.float32)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("KORVEX_HIDDEN_MODE_CODE", raising=False)
    return tmp_path


def written_files(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def png_of(path):
    with Image.open(path) as png:
        return np.asarray(png)


# ------------------------------------------------------------- phase set-up

def test_import_prints_arrays_in_full(run_python):
    result = run_python("""
        import numpy as np
        before = np.get_printoptions()["threshold"]
        import korvex.common_utils.run_ledger
        print(before, np.get_printoptions()["threshold"], "..." in str(np.arange(5000)))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1000", "inf", "False"]


@pytest.mark.parametrize("type, key, user, expected", [
    ("prototype", PLAIN_KEY, 2, 2),
    ("prototype", PLAIN_KEY, 4, 2),
    ("prototype", PLAIN_KEY, -1, -1),
    ("prototype", None, 4, 2),
    ("prototype", HIDDEN_KEY, 4, 4),
    ("isolation", "QUOLTERS", 3, 3),
    ("baseline", PLAIN_KEY, 4, 0),
    ("baseline", HIDDEN_KEY, 2, 0),
    ("baseline", HIDDEN_KEY, 3, 3),
], ids=["user-2", "capped-at-2", "negative-kept", "no-key-is-local", "hidden-4", "hidden-whole-key",
        "baseline-off", "baseline-hidden-low", "baseline-hidden-3"])
def test_effective_verbosity(workdir, type, key, user, expected):
    logger = make_logger(make_config(verbose=user, key=key), type=type)
    assert logger.verbose == expected
    assert logger.config_dict["verbose"] == user  # the user's value is reported


def test_hidden_mode_code_is_a_setting(workdir, monkeypatch):
    monkeypatch.setenv("KORVEX_HIDDEN_MODE_CODE", "OTHERCODE")
    assert make_logger(make_config(verbose=4, key=HIDDEN_KEY)).verbose == 2
    assert make_logger(make_config(verbose=4, key="xOTHERCODEx")).verbose == 4
    monkeypatch.setenv("KORVEX_HIDDEN_MODE_CODE", "")  # an empty code opens nothing
    assert make_logger(make_config(verbose=4, key="anything")).verbose == 2


@pytest.mark.parametrize("type, base_classes, base_class_ix, label, infix", [
    ("prototype", None, None, "", ""),
    ("isolation", [2], 1, "shark", "base_shark_target_"),
    ("sample_isolation", None, 7, "7", "sample_7_"),
    ("sample_isolation", [1], 0, "goldfish", "base_goldfish_target_"),
], ids=["prototype", "base-class", "sample", "sample-with-base"])
def test_phase_labels_and_prefix(workdir, type, base_classes, base_class_ix, label, infix):
    logger = make_logger(make_config(), base_classes=base_classes, base_class_ix=base_class_ix, type=type)
    assert (logger.base_class_labels, logger.base_class_labels_str) == (label, infix)
    assert logger.file_path == f"korvex_files/{type}_"
    assert (workdir / "korvex_files").is_dir()


def test_phase_attributes(workdir):
    class Named:
        def __str__(self):
            return "single"

    mask = np.array([[0, 1, 0, 1], [0, 0, 0, 0], [1.0, 0, 2, 1]])
    transforms = [np.sin, "flip"]
    logger = make_logger(make_config(), mask, objectives=[first_objective, Named()], transforms=transforms)
    assert logger.target_classes == [[1, 3], [], [0, 3]]
    assert all(type(ix) is int for row in logger.target_classes for ix in row)
    assert logger.target_class_labels == get_labels([[1, 3], [], [0, 3]], CLASSES)
    assert logger.objective_names == ["first_objective", "single"]
    assert logger.transform_names == [str(np.sin), "flip"]
    assert logger.transforms is transforms and logger.target_mask is mask
    assert list(vars(logger))[:15] == [
        "korvex_logging", "config", "user_config", "transforms", "type", "base_classes",
        "base_class_labels", "base_class_labels_str", "target_mask", "target_classes",
        "target_class_labels", "objective_names", "transform_names", "verbose", "file_path"]


@pytest.mark.parametrize("framework", ["torch", "tensorflow"])
def test_framework_masks_name_every_target(workdir, framework):
    mask = framework_mask(framework, [[0, 1, 0, 1], [1, 0, 0, 0]])
    assert make_logger(make_config(), mask).target_classes == [[1, 3], [0]]


def test_update_rearms_the_phase_only(workdir):
    (workdir / "korvex_files").mkdir()
    (workdir / "korvex_files" / "keep.txt").write_text("kept")
    first = make_config(verbose=2)
    logger = make_logger(first)
    sink, config_dict, vision_config = logger.logging_fn, logger.config_dict, logger.vision_config
    reported = dict(config_dict)
    second = make_config(verbose=1, targets=(3,))
    for _ in range(2):
        assert logger.update(second, one_hot([3]), [first_objective], [], [1], 0, "isolation") is None
    assert (logger.config, logger.type, logger.verbose) == (second, "isolation", 1)
    assert logger.target_class_labels == ["ray"] and logger.base_class_labels == "ray"
    assert logger.logging_fn is sink and logger.vision_config is vision_config is first.vision_config
    assert logger.config_dict is config_dict and config_dict == reported
    assert (workdir / "korvex_files" / "keep.txt").read_text() == "kept"


def test_update_and_construction_need_all_seven_arguments(workdir):
    logger = make_logger(make_config())
    with pytest.raises(TypeError, match="update"):
        logger.update(make_config(), one_hot([1]), [], [], None, None)
    with pytest.raises(TypeError):
        ledger.Logger(make_config(), one_hot([1]), [], [], None, None)


def test_run_configuration_dictionary(workdir):
    config = make_config(verbose=4, key=PLAIN_KEY)
    vision = config.vision_config
    vision.wandb_api_key = "tracker-secret"
    vision.korvex_api_key = "service-secret"
    logger = make_logger(config, objectives=[first_objective], transforms=["flip"], base_classes=[1],
                         base_class_ix=0, type="isolation")
    config_dict = logger.config_dict
    run_keys = ["objectives", "transforms", "base class labels", "target class labels", "type", "verbose"]
    vision_keys = [k for k in vars(vision) if k not in ("wandb_api_key", "korvex_api_key")]
    assert list(config_dict) == vision_keys + run_keys  # "project_name" keeps its place
    assert config_dict["project_name"] == "user-project"
    assert config_dict["objectives"] == ["first_objective"] and config_dict["transforms"] == ["flip"]
    assert config_dict["base class labels"] == "goldfish"
    assert config_dict["target class labels"] == ["goldfish", "shark"]
    assert (config_dict["type"], config_dict["verbose"], logger.verbose) == ("isolation", 4, 2)
    assert config_dict["class_list"] is vision.class_list  # values shared, not copied
    assert vision.wandb_api_key == "tracker-secret" and vision.project_name == "korvex"
    assert "secret" not in json.dumps(config_dict, default=str)


def test_config_repr_hides_api_keys():
    config = make_config(key="service-secret", wandb_api_key="tracker-secret")
    text = repr(config)
    assert "secret" not in text and "korvex_api_key='***'" in text
    assert "korvex_org_slug='org'" in text
    assert config.device == "cpu" and config.max_steps == 100 and config.class_list == CLASSES


# --------------------------------------------------------------- step_log

def expected_level_4(logits, probs, labels):
    logit_entries, prob_entries = {}, {}
    for i, label in enumerate(labels):
        for j, name in enumerate(CLASSES):
            logit_entries[f"target_{label}_output_{name}"] = float(logits[i, j])
            prob_entries[f"target_{label}_output_{name}"] = float(probs[i, j])
    return logit_entries, prob_entries


@pytest.mark.parametrize("verbosity", [0, 1, 2, 3, 4])
def test_step_log_by_verbosity(workdir, verbosity):
    mask = np.array([[0, 1, 0, 1], [0, 0, 1, 0]])
    config = make_config(verbose=verbosity, key=HIDDEN_KEY)
    logger = make_logger(config, mask, objectives=[first_objective, second_objective])
    logits, probs, losses, lrs = step_arrays()
    sink = logger.logging_fn = Sink()
    assert logger.step_log(7, logits, probs, losses, lrs) is None
    [(step, data_log, file_log)] = sink.calls
    assert step == 7 and file_log == {}

    labels = ["goldfish_ray", "shark"]
    expected = {}
    if verbosity >= 2:
        expected["_prototype_probs"] = {labels[0]: float(probs[0, [1, 3]].mean()), labels[1]: float(probs[1, 2])}
        expected["_prototype_logits"] = {labels[0]: float(logits[0, [1, 3]].mean()),
                                         labels[1]: float(logits[1, 2])}
        expected["_prototype_lrs"] = dict(zip(labels, lrs))
    if verbosity >= 3:
        mean_losses = losses.mean(axis=0)
        expected["_prototype_loss"] = {labels[0]: float(mean_losses[0]), labels[1]: float(mean_losses[1])}
        expected["first_objective"] = {labels[0]: float(losses[0, 0]), labels[1]: float(losses[0, 1])}
        expected["second_objective"] = {labels[0]: float(losses[1, 0]), labels[1]: float(losses[1, 1])}
    if verbosity >= 4:
        logit_entries, prob_entries = expected_level_4(logits, probs, labels)
        expected["_prototype_logits"].update(logit_entries)
        expected["_prototype_probs"].update(prob_entries)
    assert data_log == expected
    assert [list(v) for v in data_log.values()] == [list(v) for v in expected.values()]  # key order
    assert all(type(x) is float for group in data_log.values() for x in group.values())
    if verbosity >= 2:
        assert data_log["_prototype_lrs"]["shark"] is lrs[1]  # the rates themselves


def test_step_log_returns_the_dictionary_instead_of_sending(workdir):
    logger = make_logger(make_config(verbose=2))
    sink = logger.logging_fn = Sink()
    logits, probs, losses, lrs = step_arrays()
    data_log = logger.step_log(1, logits, probs, losses, lrs, return_log=True)
    assert list(data_log) == ["_prototype_probs", "_prototype_logits", "_prototype_lrs"]
    assert sink.calls == []


def test_step_log_edge_cases(workdir):
    logits, probs, losses, lrs = step_arrays()
    # Baseline: the level-2 groups stay empty; losses still reported.
    baseline = make_logger(make_config(verbose=3, key=HIDDEN_KEY), objectives=[first_objective], type="baseline")
    data_log = baseline.step_log(1, logits, probs, losses[:1], lrs, return_log=True)
    assert data_log["_baseline_probs"] == data_log["_baseline_logits"] == data_log["_baseline_lrs"] == {}
    assert list(data_log["first_objective"]) == ["goldfish", "shark"]
    # No objectives and no losses: an empty loss group.
    plain = make_logger(make_config(verbose=3, key=HIDDEN_KEY))
    assert plain.step_log(1, logits, probs, None, lrs, return_log=True)["_prototype_loss"] == {}
    # Two items with one label: one entry, the later item's value, first place.
    twins = make_logger(make_config(verbose=2, targets=(2, 2)))
    data_log = twins.step_log(1, logits, probs, None, ["a", "b"], return_log=True)
    assert data_log["_prototype_lrs"] == {"shark": "b"}
    assert data_log["_prototype_probs"] == {"shark": float(probs[1, 2])}


# ------------------------------------------------------------ step images

@pytest.mark.parametrize("verbosity, use_alpha, kinds", [
    (1, False, [("", "RGBA")]),
    (2, False, [("", "RGBA")]),
    (1, True, [("", "RGBA"), ("_alpha", "L")]),
    (3, False, [("", "RGBA"), ("_transformed", "RGB")]),
    (3, True, [("", "RGBA"), ("_alpha", "L"), ("_collapsed", "RGB"), ("_transformed", "RGB")]),
], ids=["v1", "v2", "v1-alpha", "v3", "v3-alpha"])
def test_verbose_log_files(workdir, verbosity, use_alpha, kinds):
    config = make_config(verbose=verbosity, key=HIDDEN_KEY, use_alpha=use_alpha)
    logger = make_logger(config)
    sink = logger.logging_fn = Sink()
    logits, probs, losses, lrs = step_arrays()
    post_proc, collapsed, transformed = images(2, 4), images(2, 3, seed=2), images(2, 3, seed=3)
    assert logger.verbose_log(10, logits, probs, losses, lrs, transformed,
                              post_proc, collapsed if use_alpha else None, logits) is None
    [(step, data_log, file_log)] = sink.calls
    assert step == 10
    assert list(file_log) == [f"_prototype{suffix}" for suffix, _ in kinds]
    captions = get_labels([[1], [2]], CLASSES, probs)
    expected_files = []
    for suffix, mode in kinds:
        records = file_log[f"_prototype{suffix}"]
        assert [r.caption for r in records] == captions
        for i, (record, label) in enumerate(zip(records, ["goldfish", "shark"])):
            assert record.path == f"korvex_files/prototype_10_{i}_{label}{suffix}.png"
            with Image.open(workdir / record.path) as png:
                assert (png.mode, png.size) == (mode, (5, 6))
            expected_files.append(record.path)
    assert written_files(workdir) == sorted(os.path.normpath(p) for p in expected_files)
    metrics = ["_prototype_probs", "_prototype_logits", "_prototype_lrs", "_prototype_loss"]
    assert list(data_log) == metrics[:3 if verbosity == 2 else 4 if verbosity >= 3 else 0]


@pytest.mark.parametrize("final", [False, True])
def test_verbose_log_at_verbosity_0_does_nothing(workdir, final):
    logger = make_logger(make_config(verbose=0))
    sink = logger.logging_fn = Sink()
    logits, probs, losses, lrs = step_arrays()
    assert logger.verbose_log(1, logits, probs, losses, lrs, images(2, 3), images(2, 3), None, logits,
                              final=final) is None
    assert sink.calls == [] and written_files(workdir) == []
    assert logger.get_table() == (None, None)


def test_alpha_image_is_the_last_channel(workdir):
    logger = make_logger(make_config(verbose=1, use_alpha=True, channel_ix=3))
    logger.logging_fn = Sink()
    logits, probs, losses, lrs = step_arrays()
    post_proc = images(2, 4).transpose(0, 2, 3, 1)  # B, H, W, C
    logger.verbose_log(1, logits, probs, losses, lrs, None, post_proc, None, logits)
    [(_, _, file_log)] = logger.logging_fn.calls
    alpha = file_log["_prototype_alpha"][0]
    last = post_proc[0, :, :, 3]
    np.testing.assert_allclose(alpha.pixels, (last - last.min()) / (last.max() - last.min()), rtol=1e-6)


def test_labels_stay_inside_the_output_folder(workdir):
    labels = ["../../escape", "a/b\\c", ".hidden", "nul\0byte"]
    config = make_config(verbose=1, class_list=labels, targets=(0, 1, 2, 3))
    logger = make_logger(config, base_classes=[0], base_class_ix=0, type="isolation")
    logger.logging_fn = Sink()
    logits, probs, losses, lrs = step_arrays(n_items=4)
    logger.verbose_log(1, logits, probs, losses, lrs, None, images(4, 3), None, logits)
    files = written_files(workdir)
    assert len(files) == 4
    assert all(os.path.dirname(f) == "korvex_files" for f in files)
    [(_, _, file_log)] = logger.logging_fn.calls
    # Keys and captions keep the labels as they are.
    assert list(file_log) == ["../../escape_isolation"]
    assert [r.caption.rsplit(" (", 1)[0] for r in file_log["../../escape_isolation"]] == labels
    assert file_log["../../escape_isolation"][0].path == "korvex_files/isolation_1_0_base_.._.._escape_target_.._.._escape.png"


@pytest.mark.parametrize("label", [
    "x" * 237,  # "prototype_1_0_" + label + ".png" is exactly 255 bytes; with "_alpha" it is past
    "x" * 240,
    "鱼" * 90,  # 270 bytes in UTF-8
], ids=["at-the-limit", "240-chars", "90-cjk-chars"])
def test_a_long_label_still_writes_its_file(workdir, label):
    # File names are limited to 255 bytes. A name past it gets a shorter
    # label, but two labels that differ only past the cut keep distinct names,
    # and the kind's suffix survives the cut.
    labels = [label, label[:-1] + chr(ord(label[-1]) + 1)]
    logger = make_logger(make_config(verbose=1, class_list=labels, targets=(0, 1), use_alpha=True))
    logger.logging_fn = Sink()
    logits, probs, losses, lrs = step_arrays(n_items=2, n_classes=2)
    logger.verbose_log(1, logits, probs, losses, lrs, None, images(2, 4), None, logits)
    [(_, _, file_log)] = logger.logging_fn.calls
    paths = [record.path for records in file_log.values() for record in records]
    assert written_files(workdir) == sorted(paths) and len(set(paths)) == 4
    for k, (path, suffix) in enumerate(zip(paths, ["", "", "_alpha", "_alpha"])):
        full = f"prototype_1_{k % 2}_{labels[k % 2]}{suffix}.png"
        name = os.path.basename(path)
        assert len(name.encode()) <= 255 and name.endswith(suffix + ".png")
        assert (name == full) == (len(full.encode()) <= 255)
        assert name.startswith(full[:60])


# ----------------------------------------------------------- image record

@pytest.mark.parametrize("shape, channel_ix, png_mode, pixel_shape, message", [
    ((1, 4, 6, 5), 1, "RGBA", (6, 5, 4), "Found 4D image - assuming batch size 1"),
    ((6, 5, 3), 3, "RGB", (6, 5, 3), None),
    ((6, 6, 5), 1, "RGBA", (6, 5, 4), "Found image with 6 channels. Hiding extra channels..."),
    ((1, 6, 5), 1, "L", (6, 5), None),
    ((2, 6, 5), 1, "LA", (6, 5, 2), None),
], ids=["batch-of-one", "channels-last", "six-channels", "grey", "grey-alpha"])
def test_image_record(workdir, caplog, shape, channel_ix, png_mode, pixel_shape, message):
    caplog.set_level(logging.INFO)
    pixels = np.random.default_rng(0).random(shape).astype(np.float32)
    original = pixels.copy()
    record = ledger.KorvexFile(channel_ix, "IMAGE", "out.x.png", pixels, caption="cap", priority=2)
    assert (record.path, record.name, record.caption, record.priority) == ("out.x.png", "out", "cap", 2)
    assert record.pixels.shape == pixel_shape
    assert record.pixels.min() == 0 and record.pixels.max() == 1
    np.testing.assert_array_equal(pixels, original)  # the caller's array is left alone
    with Image.open(workdir / "out.x.png") as png:
        assert (png.mode, png.size) == (png_mode, (5, 6))
        saved = np.asarray(png)
    np.testing.assert_array_equal(saved, (record.pixels * 255).astype(np.uint8))
    assert (message in caplog.messages) if message else caplog.messages == []
    image = record.to_wandb_image()
    assert isinstance(image, wandb.Image) and image._caption == "cap" and image.image.mode == png_mode
    assert pathlib.Path(image._path).read_bytes() == (workdir / "out.x.png").read_bytes()
    assert record.pixels.shape == pixel_shape


def test_six_channel_image_keeps_its_last_channel_as_alpha(workdir):
    pixels = np.random.default_rng(0).random((6, 4, 4))
    record = ledger.KorvexFile(1, "IMAGE", "six.png", pixels)
    last = pixels[5]
    np.testing.assert_allclose(record.pixels[:, :, 3], (last - last.min()) / (last.max() - last.min()))


def test_flat_alpha_makes_an_opaque_image(workdir):
    pixels = np.random.default_rng(0).random((4, 4, 4))
    pixels[3] = 0.5
    ledger.KorvexFile(1, "IMAGE", "flat.png", pixels)
    with Image.open(workdir / "flat.png") as png:
        assert set(np.asarray(png)[:, :, 3].ravel()) == {255}


@pytest.mark.parametrize("flat, alpha_is_map, written", [(0.0, False, 255), (0.5, True, 255), (0.0, True, 0)],
                         ids=["zeros-image", "flat-map", "map-without-evidence"])
def test_a_flat_alpha_is_opaque_unless_it_is_a_map_without_evidence(workdir, flat, alpha_is_map, written):
    pixels = np.random.default_rng(0).random((4, 4, 4))
    pixels[3] = flat
    record = ledger.KorvexFile(1, "IMAGE", "flat.png", pixels, alpha_is_map=alpha_is_map)
    with Image.open(workdir / "flat.png") as png:
        assert set(np.asarray(png)[:, :, 3].ravel()) == {written}
    np.testing.assert_allclose(record.pixels[:, :, :3].max(), 1)


@pytest.mark.parametrize("channels", [2, 4], ids=["grey-alpha", "colour-alpha"])
@pytest.mark.parametrize("alpha, alpha_is_map, written", [
    (0.0, False, {255}),
    (0.5, True, {255}),
    (0.0, True, {0}),
    ("ramp", False, {0, 255}),
], ids=["flat-zero-is-opaque", "flat-map-is-opaque", "map-without-evidence", "alpha-far-above-colour"])
def test_colour_and_alpha_are_normalised_apart(workdir, channels, alpha, alpha_is_map, written):
    """Colour in 0..0.1 and an alpha channel of its own: the colour spans the
    whole range whatever the alpha, and the alpha is written as the rule says."""
    pixels = np.random.default_rng(0).random((channels, 4, 5)) * 0.1
    pixels[-1] = np.linspace(5, 10, 20).reshape(4, 5) if alpha == "ramp" else alpha
    ledger.KorvexFile(1, "IMAGE", "apart.png", pixels, alpha_is_map=alpha_is_map)
    saved = png_of(workdir / "apart.png")
    assert saved.shape == (4, 5, channels)
    assert (saved[..., :-1].min(), saved[..., :-1].max()) == (0, 255)
    assert {saved[..., -1].min(), saved[..., -1].max()} == written


def test_a_nan_pixel_leaves_the_rest_of_the_image_visible(workdir):
    pixels = np.random.default_rng(0).random((3, 4, 4))
    pixels[:, 1, 2] = np.nan
    ledger.KorvexFile(1, "IMAGE", "nan.png", pixels)
    with Image.open(workdir / "nan.png") as png:
        saved = np.asarray(png)
    assert (saved[1, 2] == 0).all() and saved.max() == 255


@pytest.mark.parametrize("shape", [(1, 6, 5), (4, 6, 5)], ids=["grey", "colour-alpha"])
def test_a_float16_image_wider_than_float16_is_written_full_range(workdir, shape):
    """float16 values from -60000 to 60000: their span passes float16's
    largest number, yet the PNG spans 0 to 255 in the values' order."""
    ramp = np.linspace(-60000, 60000, 30).reshape(6, 5)
    pixels = np.broadcast_to(ramp, shape).astype(np.float16)
    record = ledger.KorvexFile(1, "IMAGE", "wide.png", pixels)
    saved = png_of(workdir / "wide.png").reshape(30, -1)
    assert (saved.min(), saved.max()) == (0, 255)
    assert (np.diff(saved[:, 0].astype(int)) >= 0).all() and np.isfinite(record.pixels).all()


# Each float type's own extremes: the span of a ramp from its lowest to its
# largest value is past the type's range, and its tiniest ramp sits among the
# subnormal numbers. A NaN or an infinity is shown as 0, the rest scaled.
FLOAT_TYPES = [np.float16, np.float32, np.float64, np.longdouble]
EXTREME_RAMPS = {
    "lowest-to-largest": lambda info, n: info.max * np.linspace(-1, 1, n, dtype=info.dtype),
    "zero-to-largest": lambda info, n: info.max * np.linspace(0, 1, n, dtype=info.dtype),
    "lowest-to-zero": lambda info, n: info.max * np.linspace(-1, 0, n, dtype=info.dtype),
    "subnormal": lambda info, n: info.smallest_subnormal * np.arange(n, dtype=info.dtype),
}


def expected_grey(ramp):
    """The 8-bit values of an evenly spaced rising ramp, scaled from its first
    finite value to its last; 0 where it is not finite."""
    finite = np.flatnonzero(np.isfinite(ramp))
    fractions = (np.arange(len(ramp)) - finite[0]) / (finite[-1] - finite[0])
    return np.where(np.isfinite(ramp), (fractions * 255).astype(int), 0)


@pytest.mark.parametrize("shape", [(1, 6, 5), (4, 6, 5)], ids=["grey", "colour-alpha"])
@pytest.mark.parametrize("bad", [False, True], ids=["finite", "nan-and-infinities"])
@pytest.mark.parametrize("ramp", EXTREME_RAMPS, ids=list(EXTREME_RAMPS))
@pytest.mark.parametrize("dtype", FLOAT_TYPES, ids=lambda dtype: np.dtype(dtype).name)
def test_a_float_image_at_its_types_extremes_keeps_its_structure(workdir, dtype, ramp, bad, shape):
    """The PNG and the tracker's image span 0 to 255 in the ramp's order,
    within one step of the evenly spaced values."""
    values = EXTREME_RAMPS[ramp](np.finfo(dtype), 30)
    if bad:
        values[[0, 7, 29]] = [np.nan, np.inf, -np.inf]
    pixels = np.ascontiguousarray(np.broadcast_to(values.reshape(6, 5), shape))
    record = ledger.KorvexFile(1, "IMAGE", "extreme.png", pixels)
    saved = png_of(workdir / "extreme.png").reshape(30, -1).astype(int)
    assert np.abs(saved - expected_grey(values)[:, None]).max() <= 1
    tracker = np.asarray(record.to_wandb_image().image).reshape(30, -1)
    np.testing.assert_array_equal(tracker, saved)


def test_non_image_record_only_stores(workdir):
    pixels = np.ones((3, 2, 2))
    record = ledger.KorvexFile(1, "STRING", "korvex_files/a/x.y.png", pixels)
    assert record.pixels is pixels and record.name == "x" and record.caption == "" and record.priority == 1
    assert record.to_wandb_image() is None and written_files(workdir) == []
    assert ledger.KorvexFile(1, "STRING").path == ""


def test_image_record_without_a_path_fails(workdir):
    with pytest.raises(ValueError):
        ledger.KorvexFile(1, "IMAGE", None, np.ones((3, 2, 2)))
    assert written_files(workdir) == []


@pytest.mark.parametrize("bound, in_memory", [
    (1e9, True), (0.0, False), (2**70, True), (float("inf"), True), (None, True), (np.int64(2**30), True),
    (np.float32(2**30), True), (np.uint8(0), False),
], ids=["whole-float", "zero-float", "past-2**63", "infinity", "none-is-no-bound", "numpy-int", "numpy-float32",
        "numpy-uint8-zero"])
def test_the_memory_bound_takes_any_whole_number_of_bytes(workdir, monkeypatch, bound, in_memory):
    """HELD_IMAGE_BYTES as a user sets it: a whole number as a float, one
    past any machine integer, infinity or None (no bound)."""
    monkeypatch.setattr(ledger, "HELD_IMAGE_BYTES", bound)
    gc.collect()
    before = ledger.held_image_bytes()
    record = ledger.KorvexFile(1, "IMAGE", "x.png", np.random.default_rng(0).random((3, 4, 4)))
    assert (ledger.held_image_bytes() > before) == in_memory
    assert len(list(workdir.glob(".*-held.png"))) == (0 if in_memory else 1)
    assert record.written.read() == (workdir / "x.png").read_bytes()
    record.written.release()
    assert ledger.held_image_bytes() == before and list(workdir.glob(".*")) == []


@pytest.mark.parametrize("bound, error", [
    (1.5, ValueError), (float("nan"), ValueError), (-5, ValueError), (-1.0, ValueError), ("1e9", TypeError),
    (True, TypeError), (False, TypeError), (np.True_, TypeError), (np.float32(0.5), ValueError),
], ids=["fraction", "nan", "negative", "negative-float", "text", "true", "false", "numpy-true", "numpy-fraction"])
def test_a_memory_bound_that_is_no_number_of_bytes_is_refused_by_name(workdir, monkeypatch, bound, error):
    monkeypatch.setattr(ledger, "HELD_IMAGE_BYTES", bound)
    with pytest.raises(error, match=r"^HELD_IMAGE_BYTES must be a whole number of bytes"):
        ledger.KorvexFile(1, "IMAGE", "x.png", np.random.default_rng(0).random((3, 4, 4)))
    assert written_files(workdir) == []


INVALID_BOUNDS = pytest.mark.parametrize("bound, error", [
    ("256MiB", TypeError), (-1, ValueError), (float("nan"), ValueError), (2.5, ValueError),
], ids=["text-with-unit", "negative", "nan", "fraction"])


@INVALID_BOUNDS
def test_a_run_without_a_job_never_reads_the_memory_bound(workdir, monkeypatch, bound, error):
    """Nothing keeps a local run's image bytes, so an invalid bound cannot
    fail it: its images and table are written as ever."""
    monkeypatch.setattr(ledger, "HELD_IMAGE_BYTES", bound)
    logger = make_logger(make_config(class_list=["c0", "c1", "c2"], targets=(0, 2)))
    run_final(logger, record=False)
    assert [path for path in logger.get_table()[1][:, -1] if path is not None] == [
        "korvex_files/prototype_5_0_c0.png", "korvex_files/prototype_5_1_c2.png"]
    assert all((workdir / path).exists() for path in logger.get_table()[1][:, -1] if path is not None)
    logger.finish()


@INVALID_BOUNDS
def test_a_run_with_a_job_refuses_an_invalid_memory_bound_before_the_job_starts(workdir, monkeypatch, bound, error):
    import korvex.env
    from job_service import JobService

    monkeypatch.setattr(ledger, "HELD_IMAGE_BYTES", bound)
    with JobService() as service:
        monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
        with pytest.raises(error, match=r"HELD_IMAGE_BYTES must be a whole number of bytes.*it is " +
                           re.escape(repr(bound))):
            make_logger(make_config(key=PLAIN_KEY, korvex_logging=True, class_list=["c0", "c1", "c2"],
                                    targets=(0, 2)))
        assert service.endpoints() == []


# ------------------------------------------------------------ data record

TABLE_COLUMNS = ["target_class", "output_class", "entanglement"]


def object_rows(*rows):
    table = np.empty((len(rows), len(rows[0])), dtype=object)
    for i, row in enumerate(rows):
        for j, value in enumerate(row):
            table[i, j] = value
    return table


def test_tracker_table_record(workdir):
    rows = object_rows(["cat", "dog", 0.5], ["cat", "cat", 1.0])
    record = ledger.KorvexData("WANDB_TABLE", "korvex_files/x_", TABLE_COLUMNS, rows)
    assert record.rows == [["cat", "dog", 0.5], ["cat", "cat", 1.0]] and record.priority == 3
    assert not hasattr(record, "data") and written_files(workdir) == []
    table = record.to_wandb()
    assert isinstance(table, wandb.Table) and table.columns == TABLE_COLUMNS
    assert table.data == record.rows
    assert ledger.KorvexData("WANDB_TABLE").to_wandb() is None
    assert record.to_st("entity", "project") is None


def test_chart_record_writes_its_rows(workdir):
    rows = object_rows(["cat", "dog", 0.5, "extra", 1], ["cat", "cat", 1.0, "extra", 2])
    record = ledger.KorvexData("VEGA", "out_", TABLE_COLUMNS, rows, "prototype_entanglement")
    text = (workdir / "out_prototype_entanglement.json").read_text()
    expected = [{"target_class": "cat", "output_class": "dog", "entanglement": 0.5},
                {"target_class": "cat", "output_class": "cat", "entanglement": 1.0}]
    assert text == json.dumps(expected) and not text.endswith("\n")
    assert record.vega_values == expected and record.rows[0] == ["cat", "dog", 0.5, "extra", 1]
    assert record.data == entanglement_chart(expected)
    assert record.to_wandb() is None


def test_graph_preset_changes_the_rows_after_the_file(workdir):
    rows = object_rows(["cat", "cat", 1.0], ["cat", "dog", 0.2])
    record = ledger.KorvexData("VEGA", columns=TABLE_COLUMNS, rows=rows, vega_preset="entanglement_graph")
    on_disk = json.loads((workdir / "entanglement_graph.json").read_text())
    assert on_disk[0]["target_class"] == "cat" and len(on_disk) == 2
    graph = json.loads(record.data)
    assert graph[0]["target_class"] == "" and graph[-1] == dict.fromkeys(TABLE_COLUMNS)


def test_chart_record_edge_cases(workdir):
    rows = object_rows(["cat", "dog", 0.5])
    record = ledger.KorvexData("VEGA", "k_", TABLE_COLUMNS, rows, "unknown")
    assert (workdir / "k_unknown.json").exists() and not hasattr(record, "data")
    with pytest.raises(TypeError):  # no preset, no file name
        ledger.KorvexData("VEGA", "k_", TABLE_COLUMNS, rows)
    with pytest.raises(TypeError):  # NumPy integers are no JSON: nothing is left behind
        ledger.KorvexData("VEGA", "bad_", TABLE_COLUMNS, object_rows(["cat", "dog", np.int64(1)]), "x")
    assert written_files(workdir) == ["k_unknown.json"]


def write_image(path):
    ledger.KorvexFile(1, "IMAGE", path, np.random.default_rng(0).random((3, 4, 4)))


def write_rows(path):
    ledger.KorvexData("VEGA", path, TABLE_COLUMNS, object_rows(["cat", "dog", 0.5]), "prototype_entanglement")


@pytest.mark.parametrize("write, path, error, message", [
    (write_image, "missing/x.png", FileNotFoundError, "[Errno 2] No such file or directory: 'missing/x.png'"),
    (write_image, "taken.png", IsADirectoryError, "[Errno 21] Is a directory: 'taken.png'"),
    (write_image, "no_extension", ValueError, "unknown file extension: "),
    (write_rows, "missing/k_", FileNotFoundError,
     "[Errno 2] No such file or directory: 'missing/k_prototype_entanglement.json'"),
], ids=["image-missing-folder", "image-onto-a-folder", "image-without-extension", "rows-missing-folder"])
def test_write_errors_name_the_callers_path(workdir, write, path, error, message):
    # Files are written under a temporary name first; errors must not show it.
    (workdir / "taken.png").mkdir()
    with pytest.raises(error) as failure:
        write(path)
    assert str(failure.value) == message
    assert written_files(workdir) == []


# ----------------------------------------------------------- result tables

def run_final(logger, step=5, seed=0, record=True, image_seed=1):
    """The final call of a phase; with `record`, through a recording sink."""
    n_items = len(logger.target_classes)
    n_classes = len(logger.config.vision_config.class_list)
    logits, probs, losses, lrs = step_arrays(n_items, n_classes, seed=seed)
    orig_logits = (logits - 0.5).astype(np.float32)
    if record:
        sink = logger.logging_fn = Sink()
    logger.verbose_log(step, logits, probs, losses, lrs, images(n_items, 3, seed=4),
                       images(n_items, 3, seed=image_seed), None, orig_logits, final=True)
    if not record:
        return logits, probs, orig_logits, None, None
    [(_, data_log, file_log)] = sink.calls
    return logits, probs, orig_logits, data_log, file_log


def test_entanglement_table(workdir):
    config = make_config(class_list=["c0", "c1", "c2"], targets=(0, 2))
    logger = make_logger(config)
    logits, probs, orig_logits, data_log, file_log = run_final(logger)
    records = file_log["_prototype"]
    assert logger.columns == ["output_class", "target_class", "logits", "probs", "entanglement",
                              "orig_logits", "output_ix", "target_ix", "input", "input"]
    table = logger.table
    assert table.shape == (6, 10) and table.dtype == object
    assert list(table[:, 0]) == ["c0", "c1", "c2"] * 2
    assert list(table[:, 1]) == ["c0"] * 3 + ["c2"] * 3
    assert list(table[:, 2]) == logits.ravel().tolist() and list(table[:, 3]) == probs.ravel().tolist()
    assert list(table[:, 4]) == calc_entanglement(orig_logits, logits).ravel().tolist()
    assert list(table[:, 5]) == orig_logits.ravel().tolist()
    assert list(table[:, 6]) == [0, 1, 2] * 2 and list(table[:, 7]) == [0, 0, 0, 2, 2, 2]
    assert [row for row in range(6) if table[row, 9] is not None] == [0, 5]
    assert table[0, 9] is records[0] and table[5, 9] is records[1]
    assert table[0, 8] is None and table[5, 8] is None  # no tracker run: no tracker image

    tracker, chart = data_log["wandb_table"], data_log["prototype_entanglement"]
    assert list(data_log)[-2:] == ["wandb_table", "prototype_entanglement"]
    assert tracker.content_type == "WANDB_TABLE" and tracker.columns == logger.columns[:9]
    assert len(tracker.rows[0]) == 9 and tracker.path == "korvex_files/prototype_"
    assert chart.content_type == "VEGA" and chart.columns[-1] == "target_ix" and len(chart.columns) == 8
    # float32 logits reach the JSON file as plain numbers, row by row.
    text = (workdir / "korvex_files" / "prototype_prototype_entanglement.json").read_text()
    assert json.loads(text) == [dict(zip(chart.columns, row)) for row in table[:, :8].tolist()]
    assert json.loads(chart.data)["data"]["values"] == json.loads(text)


def strict_json(text):
    """JSON as strict parsers read it: no bare NaN or Infinity."""
    def refuse(constant):
        raise ValueError(f"not JSON: {constant}")
    return json.loads(text, parse_constant=refuse)


def test_a_nan_logit_reaches_the_chart_as_null_in_its_own_cell(workdir):
    logger = make_logger(make_config(class_list=["c0", "c1", "c2"], targets=(0, 2)))
    logger.logging_fn = Sink()
    logits, probs, losses, lrs = step_arrays(2, 3)
    logits = logits.astype(np.float64)
    orig_logits = logits - np.array([[2.0, 1.0, -1.0], [1.0, 1.0, 1.0]])
    logits[0, 1] = np.nan
    logger.verbose_log(5, logits, probs, losses, lrs, None, images(2, 3), None, orig_logits, final=True)
    [(_, data_log, _)] = logger.logging_fn.calls
    rows = strict_json((workdir / "korvex_files" / "prototype_prototype_entanglement.json").read_text())
    assert [row["entanglement"] for row in rows] == [1.0, None, -0.5, 1.0, 1.0, 1.0]
    assert rows[1]["logits"] is None and rows[0]["logits"] == logits[0, 0]
    assert strict_json(data_log["prototype_entanglement"].data)["data"]["values"] == rows


def test_entanglement_images_for_a_shared_target(workdir):
    logger = make_logger(make_config(class_list=["c0", "c1", "c2"], targets=(1, 1)))
    _, _, _, _, file_log = run_final(logger)
    records = file_log["_prototype"]
    assert [row for row in range(6) if logger.table[row, 9] is not None] == [1, 4]
    assert logger.table[1, 9] is records[0] and logger.table[4, 9] is records[1]


def test_entanglement_target_without_a_row_is_skipped(workdir, caplog):
    caplog.set_level(logging.INFO)
    # Item 1's mask targets class 2, but its configured index is 1: no diagonal row matches.
    logger = make_logger(make_config(class_list=["c0", "c1", "c2"], targets=(0, 2), target_class_ix=(0, 1)))
    run_final(logger)
    assert [row for row in range(6) if logger.table[row, 9] is not None] == [0]
    assert any("c2" in message and "left out" in message for message in caplog.messages)


def test_isolation_fills_the_prototype_table(workdir):
    classes = ["c0", "c1", "c2"]
    logger = make_logger(make_config(class_list=classes, targets=(0, 1)))
    run_final(logger)
    prototype_images = [logger.table[row, 9] for row in range(6)]
    # Base class 0; item 0 targets class 2, item 1 targets the base class itself.
    logger.update(make_config(class_list=classes, targets=(0, 1)), one_hot([2, 0], 3), [], [], [0], 0, "isolation")
    _, _, _, data_log, file_log = run_final(logger, step=9)
    records = file_log["c0_isolation"]
    assert logger.table[2, 9] is records[0]  # target_ix 0, output_ix 2
    assert [logger.table[row, 9] for row in (0, 1, 3, 4, 5)] == [prototype_images[r] for r in (0, 1, 3, 4, 5)]
    assert list(data_log) == ["wandb_table"]
    names, table = logger.get_table()
    assert names == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert table.shape == (6, 6)
    assert table[2, 5] == records[0].path and table[1, 5] is None
    assert table[0, 5] == "korvex_files/prototype_5_0_c0.png"
    assert logger.table[0, 9] is prototype_images[0]  # the logger keeps its records


@pytest.mark.parametrize("classes, prototype_targets, phases, kept", [
    (["c0", "c1", "c2"], (0, 1), [([0], 0, 2), ([0], 0, 2)], "isolation_5_0_base_c0_target_c2.png"),
    (["c0", "crane", "crane"], (1, 2), [([1], 0, 0), ([2], 1, 0)], "isolation_5_0_base_crane_target_c0.png"),
    (["c0", "a/b", "a_b"], (1, 2), [([1], 0, 0), ([2], 1, 0)], "isolation_5_0_base_a_b_target_c0.png"),
    (["c0", "c1", "c2"], (0, 1), [None], "prototype_5_0_c0.png"),
], ids=["same-base-class-twice", "two-classes-of-one-name", "labels-equal-after-slash", "prototype-twice"])
def test_a_later_phase_never_rewrites_an_image_a_table_row_holds(workdir, classes, prototype_targets, phases, kept):
    """After a prototype phase, each phase (an isolation phase given by its
    base classes, base index and item target, or None for another prototype
    phase) ends at the same step with images of its own. Every image a table
    row held keeps its content; of the last two phases' colliding names the
    earlier stays as it is and the later gets a distinct one."""
    config = make_config(class_list=classes, targets=prototype_targets)
    logger = make_logger(config)
    held = {}  # path -> content, for every image a table row has held

    def phase_ends(seed):
        _, _, _, _, file_log = run_final(logger, image_seed=seed)
        _, table = logger.get_table()
        for path in table[:, -1]:
            if path is not None:
                held.setdefault(path, png_of(workdir / path))
        [records] = file_log.values()
        return records[0].path

    written = [phase_ends(1)]
    for seed, phase in enumerate(phases, start=10):
        if phase is None:
            logger.update(config, one_hot(prototype_targets, 3), [], [], None, None, "prototype")
        else:
            base_classes, base_class_ix, target = phase
            logger.update(config, one_hot([target], 3), [], [], base_classes, base_class_ix, "isolation")
        written.append(phase_ends(seed))
    for path, content in held.items():
        np.testing.assert_array_equal(png_of(workdir / path), content, err_msg=path)
    assert written[-2:] == ["korvex_files/" + kept, "korvex_files/" + kept[:-len(".png")] + "-2.png"]


@pytest.mark.parametrize("second_folder, second_name", [
    (".", "prototype_5_0_a-2.png"), ("elsewhere", "prototype_5_0_a.png"),
], ids=["same-folder", "another-folder"])
def test_a_second_logger_never_rewrites_an_image_the_first_ones_table_holds(workdir, monkeypatch, second_folder,
                                                                            second_name):
    """Two runs in one process (a notebook): the second run's phase ends at
    the same step with the same labels. In the same folder it writes beside
    the first run's table images; in another folder its names stay plain."""
    config = make_config(class_list=["a", "b", "c"], targets=(0, 2))
    first = make_logger(config)
    run_final(first, record=False, image_seed=1)
    held = {path: png_of(workdir / path) for path in first.get_table()[1][:, -1] if path is not None}
    (workdir / second_folder).mkdir(exist_ok=True)
    monkeypatch.chdir(workdir / second_folder)
    _, _, _, _, file_log = run_final(make_logger(config), image_seed=99)
    for path, content in held.items():
        np.testing.assert_array_equal(png_of(workdir / path), content, err_msg=path)
    assert file_log["_prototype"][0].path == "korvex_files/" + second_name


def test_runs_at_once_never_share_a_table_image(workdir):
    """Two prototype runs in threads, in one folder with the same labels and
    steps, trial after trial: no file is in both tables, and each table's
    file holds its own run's image."""
    from concurrent.futures import ThreadPoolExecutor
    config = make_config(class_list=["a", "b", "c"], targets=(0, 2))

    def run(seed):
        logger = make_logger(config)
        run_final(logger, record=False, image_seed=seed)
        return logger

    with ThreadPoolExecutor(2) as pool:
        for trial in range(20):
            loggers = list(pool.map(run, [2 * trial, 2 * trial + 1]))
            records = [[r for r in logger.table[:, 9] if r is not None] for logger in loggers]
            first, second = ({r.path for r in run_records} for run_records in records)
            assert first.isdisjoint(second), trial
            for record in records[0] + records[1]:
                np.testing.assert_array_equal(png_of(workdir / record.path), (record.pixels * 255).astype(np.uint8))


@pytest.mark.parametrize("last_steps", [(2, 3), (2, 3, 4, 5)], ids=["two-runs", "four-runs"])
def test_runs_at_once_ending_at_different_steps_keep_their_table_images(workdir, last_steps):
    """Runs in threads, in one folder with the same labels, step by step in
    lockstep, each ending at its own step: a run's table images are chosen
    while the other runs write their step images of that step, under the
    same names. Trial after trial, every table row's file holds its own
    run's image."""
    import threading
    config = make_config(class_list=["a", "b", "c"], targets=(0, 2))
    logits, probs, losses, lrs = step_arrays(2, 3)

    def run(trial, number, barriers, loggers):
        logger = loggers[number] = make_logger(config)
        for step in range(1, last_steps[number] + 1):
            barriers[step].wait()
            pixels = images(2, 3, seed=1000 * trial + 10 * number + step)
            logger.verbose_log(step, logits, probs, losses, lrs, pixels, pixels, None, logits,
                               final=step == last_steps[number])

    for trial in range(25):
        barriers = {step: threading.Barrier(sum(last >= step for last in last_steps), timeout=60)
                    for step in range(1, max(last_steps) + 1)}
        loggers = [None] * len(last_steps)
        threads = [threading.Thread(target=run, args=(trial, number, barriers, loggers))
                   for number in range(len(last_steps))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for number, logger in enumerate(loggers):
            for record in (r for r in logger.table[:, 9] if r is not None):
                np.testing.assert_array_equal(png_of(workdir / record.path), (record.pixels * 255).astype(np.uint8),
                                              err_msg=f"trial {trial}, run {number}: {record.path}")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_child_forked_while_a_thread_names_an_image_names_its_own(run_python):
    """A fork copies the naming lock as it is, held when another thread is
    choosing a name at that moment (here kept there by a held name whose
    comparison sleeps): the child still names its own images, rather than
    waiting for a thread it does not have."""
    result = run_python("""
        import os, signal, threading, time
        import numpy as np
        from korvex.common_utils import run_ledger as ledger
        from korvex.common_utils.config import Config, UserConfig, VisionConfig

        config = Config(user_config=UserConfig(verbose=1),
                        vision_config=VisionConfig(class_list=["a", "b"], target_classes=[0], target_class_ix=[0]))
        logger = ledger.Logger(config, np.array([[1.0, 0.0]]), [], [], None, None, "prototype")

        def final_step(step):
            logger.verbose_log(step, np.zeros((1, 2)), np.full((1, 2), 0.5), np.zeros((1, 1)), [0.1], None,
                               np.random.rand(1, 3, 4, 4), None, np.zeros((1, 2)), final=True)

        naming = threading.Event()
        first_name = os.path.join(os.path.abspath("korvex_files"), "prototype_1_0_a.png")

        class HeldWhileNaming:
            def __hash__(self):
                return hash(first_name)

            def __eq__(self, other):
                naming.set()
                time.sleep(1)
                return False

        ledger.held_table_images.add(HeldWhileNaming())
        thread = threading.Thread(target=final_step, args=(1,))
        thread.start()
        naming.wait()
        child = os.fork()
        if child == 0:
            signal.alarm(10)  # ends a child that waits for ever
            final_step(2)
            os._exit(0 if os.path.exists("korvex_files/prototype_2_0_a.png") else 1)
        thread.join()
        print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == "0"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_child_forked_while_a_thread_writes_a_step_image_takes_its_name(run_python):
    """The name a thread holds while it writes a step image is not held in a
    child forked meanwhile, which has no such thread: the child's image of
    that step keeps the plain name."""
    result = run_python("""
        import os, signal, threading
        import numpy as np
        from korvex.common_utils import run_ledger as ledger
        from korvex.common_utils.config import Config, UserConfig, VisionConfig

        config = Config(user_config=UserConfig(verbose=1),
                        vision_config=VisionConfig(class_list=["a", "b"], target_classes=[0], target_class_ix=[0]))
        logger = ledger.Logger(config, np.array([[1.0, 0.0]]), [], [], None, None, "prototype")
        writing, written = threading.Event(), threading.Event()

        class SlowFile(ledger.KorvexFile):
            def __init__(self, *args, **kwargs):
                if threading.current_thread() is not threading.main_thread():
                    writing.set()
                    written.wait()
                super().__init__(*args, **kwargs)

        ledger.KorvexFile = SlowFile
        step = lambda: logger.verbose_log(1, np.zeros((1, 2)), np.full((1, 2), 0.5), None, [0.1], None,
                                          np.random.rand(1, 3, 4, 4), None, np.zeros((1, 2)))
        thread = threading.Thread(target=step)
        thread.start()
        writing.wait()
        child = os.fork()
        if child == 0:
            signal.alarm(10)
            step()
            os._exit(0 if os.listdir("korvex_files") == ["prototype_1_0_a.png"] else 1)
        code = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
        written.set()
        thread.join()
        print(code)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == "0"


@pytest.mark.parametrize("tracker", [False, True], ids=["no-sink", "tracker-only"])
@pytest.mark.parametrize("budget", [None, 0], ids=["within-the-bound", "past-the-bound"])
def test_a_run_without_a_job_keeps_no_image_bytes(workdir, request, monkeypatch, tracker, budget):
    """Nothing uploads the images of a run without a job client: once a
    phase's final call is logged, while its table and logger live on, the
    process holds none of their bytes and no private copy sits beside them."""
    if tracker:
        request.getfixturevalue("offline_tracker")
    if budget is not None:
        monkeypatch.setattr(ledger, "HELD_IMAGE_BYTES", budget)
    gc.collect()
    before = ledger.held_image_bytes()
    logger = make_logger(make_config(class_list=["c0", "c1", "c2"], targets=(0, 2),
                                     wandb_api_key="offline-key" if tracker else None))
    run_final(logger, record=False)
    assert len([r for r in logger.table[:, 9] if r is not None]) == 2
    assert ledger.held_image_bytes() == before
    assert sorted(path.name for path in (workdir / "korvex_files").glob(".*")) == []
    logger.finish()


@pytest.mark.parametrize("framework", ["numpy", "torch", "tensorflow"])
def test_sample_table(workdir, framework):
    # The generators hand over the driver's mask: a framework tensor builds the table too.
    mask = framework_mask(framework, one_hot([1, 2]).tolist())
    logger = make_logger(make_config(), mask, base_class_ix=3, type="sample_isolation")
    logits, probs, _, data_log, file_log = run_final(logger)
    records = file_log["3_sample_isolation"]
    assert logger.columns == ["output_class", "logits", "probs", "input", "input"]
    assert list(logger.table[:, 0]) == ["goldfish", "shark"]
    assert list(logger.table[:, 1]) == [float(logits[0, 1]), float(logits[1, 2])]
    assert list(logger.table[:, 2]) == [float(probs[0, 1]), float(probs[1, 2])]
    assert list(data_log) == ["wandb_table"] and data_log["wandb_table"].columns == logger.columns[:4]
    names, table = logger.get_table()
    assert names == ["output_class", "logits", "probs", "input"]
    assert list(table[:, 3]) == [r.path for r in records]
    assert records[0].path == "korvex_files/sample_isolation_5_0_sample_3_goldfish.png"


@pytest.mark.parametrize("type", ["baseline", "feature_isolation", "isolation"])
def test_kinds_without_a_table(workdir, type):
    config = make_config(verbose=3, key=HIDDEN_KEY)
    logger = make_logger(config, base_classes=[1], base_class_ix=0, type=type)
    _, _, _, data_log, file_log = run_final(logger)
    assert not any(key in data_log for key in ("wandb_table", "prototype_entanglement"))
    assert logger.get_table() == (None, None) and not hasattr(logger, "table")
    assert file_log  # the images are written all the same


def test_later_phases_keep_the_table(workdir):
    config = make_config(verbose=3, key=HIDDEN_KEY)
    logger = make_logger(config)
    run_final(logger)
    table, columns = logger.table, logger.columns
    for type in ("baseline", "feature_isolation"):
        logger.update(config, one_hot([1, 2]), [], [], None, None, type)
        _, _, _, data_log, _ = run_final(logger)
        assert "wandb_table" not in data_log
        assert logger.table is table and logger.columns is columns
        assert logger.get_table() == (None, None)
    logger.update(config, one_hot([1, 2]), [], [], None, None, "prototype")
    names, _ = logger.get_table()
    assert names[-1] == "input"


# ------------------------------------------------------------------ sinks

class RecordingClient:
    """A KorvexLogger double: records construction and every call."""

    instances = []
    finish_error = None

    def __init__(self, korvex_api_key, korvex_org_slug, config):
        self.args = (korvex_api_key, korvex_org_slug, config)
        self.events = []
        RecordingClient.instances.append(self)

    def log(self, step, data_log, file_log):
        self.events.append(("log", step, data_log, file_log))

    def wait_for_completion(self):
        self.events.append(("wait",))

    def finish(self):
        self.events.append(("finish",))
        if self.finish_error is not None:
            raise self.finish_error


class RecordingRun:
    """A tracker run: records what is logged through it and its finish."""

    def __init__(self, events):
        self.events = events

    def log(self, logs):
        self.events.append(("wandb.log", logs))

    def finish(self):
        self.events.append(("wandb.finish",))


class RecordingTracker:
    """The wandb calls the logger makes; images and tables are wandb's own.
    The process-wide `log` and `finish` record under names of their own."""

    Image = wandb.Image
    Table = wandb.Table
    __version__ = wandb.__version__

    def __init__(self, events):
        self.events = events

    def init(self, **kwargs):
        self.events.append(("init", kwargs))
        return RecordingRun(self.events)

    def log(self, logs):
        self.events.append(("process-wide wandb.log", logs))

    def finish(self):
        self.events.append(("process-wide wandb.finish",))


@pytest.fixture
def doubles(monkeypatch):
    RecordingClient.instances = []
    RecordingClient.finish_error = None
    events = []
    monkeypatch.setattr(ledger, "KorvexLogger", RecordingClient)
    monkeypatch.setattr(ledger, "wandb", RecordingTracker(events))
    monkeypatch.setenv("WANDB_API_KEY", "before")
    monkeypatch.setenv("WANDB_SILENT", "false")
    return events


def test_no_sink(workdir, doubles):
    logger = make_logger(make_config(verbose=1))
    assert logger.logging_fn(1, 2, 3) is None
    assert logger.logging_fn.__name__ == "<lambda>"
    run_final(logger, record=False)
    logger.finish()
    assert doubles == [] and RecordingClient.instances == [] and not hasattr(logger, "korvex_run")
    assert written_files(workdir)


def test_job_client_sink(workdir, doubles):
    logger = make_logger(make_config(verbose=1, key=PLAIN_KEY, korvex_logging=True))
    [client] = RecordingClient.instances
    assert logger.korvex_run is client
    assert client.args == (PLAIN_KEY, "org", logger.config_dict)
    assert logger.logging_fn == client.log
    logger.finish()
    assert client.events == [("finish",)] and doubles == []


def test_job_reporting_without_a_key_is_a_local_run(workdir, doubles, caplog):
    caplog.set_level(logging.INFO)
    logger = make_logger(make_config(verbose=4, key=None, korvex_logging=True))
    assert RecordingClient.instances == [] and not logger.korvex_logging
    assert logger.logging_fn.__name__ == "<lambda>" and logger.verbose == 2
    assert any("Job reporting is off" in m for m in caplog.messages)
    logger.finish()


def test_both_sinks(workdir, doubles):
    config = make_config(verbose=2, key=PLAIN_KEY, korvex_logging=True, wandb_api_key="tracker-key")
    config.user_config.wandb_entity = "team"
    logger = make_logger(config)
    [client] = RecordingClient.instances
    assert doubles == [("init", {"entity": "team", "project": "korvex", "reinit": "create_new",
                                 "config": logger.config_dict})]
    assert isinstance(logger.wandb_run, RecordingRun)
    assert os.environ["WANDB_API_KEY"] == "tracker-key" and os.environ["WANDB_SILENT"] == "true"
    assert logger.logging_fn.__name__ == "dual_log"

    logits, probs, losses, lrs = step_arrays()
    logger.step_log(2, logits, probs, losses, lrs)
    _, data_log, file_log = client.events[0][1:]
    assert doubles[-1] == ("wandb.log", data_log) and file_log == {}

    run_final(logger, record=False)
    _, step, final_data, final_files = client.events[-1]
    assert step == 5 and "wandb_table" in final_data and "_prototype" in final_files
    name, logs = doubles[-1]
    assert name == "wandb.log"
    assert list(logs) == list(final_files) + list(final_data)
    assert all(isinstance(image, wandb.Image) for image in logs["_prototype"])
    assert isinstance(logs["wandb_table"], wandb.Table) and logs["prototype_entanglement"] is None
    assert logs["_prototype_probs"] is final_data["_prototype_probs"]

    logger.logging_fn(3, {}, {"single": final_files["_prototype"][0], "empty": [], "other": [1]})
    assert isinstance(doubles[-1][1]["single"], wandb.Image)
    assert doubles[-1][1]["empty"] == [] and doubles[-1][1]["other"] == [1]

    logger.finish()
    assert client.events[-1] == ("finish",) and doubles[-1] == ("wandb.finish",)


def test_finish_ends_the_tracker_run_when_the_job_client_fails(workdir, doubles):
    RecordingClient.finish_error = RuntimeError("job service gone")
    logger = make_logger(make_config(verbose=1, key=PLAIN_KEY, korvex_logging=True, wandb_api_key="tracker-key"))
    with pytest.raises(RuntimeError, match="job service gone"):
        logger.finish()
    assert doubles[-1] == ("wandb.finish",)


def test_a_kept_tracker_sink_still_logs_after_its_logger_is_dropped(workdir, doubles):
    config = make_config(verbose=1, key=PLAIN_KEY, korvex_logging=True, wandb_api_key="tracker-key")
    logger = make_logger(config)
    [client] = RecordingClient.instances
    logging_fn, logger_ref = logger.logging_fn, weakref.ref(logger)
    del logger
    gc.collect()
    logging_fn(7, {"m": {"a": 1.0}}, {})
    assert client.events == [("log", 7, {"m": {"a": 1.0}}, {})]
    assert doubles[-1] == ("wandb.log", {"m": {"a": 1.0}})
    # Holding the logger makes no leak: with the sink gone, it is collected.
    del logging_fn
    gc.collect()
    assert logger_ref() is None


def staged_by_tracker(image):
    """What wandb copies into its run when the image is logged: the file at
    its path then. It must be the file the image was made from."""
    import hashlib
    with open(image._path, "rb") as staged:
        return hashlib.sha256(staged.read()).hexdigest()


@pytest.mark.parametrize("final", [False, True], ids=["step-images", "table-step"])
@pytest.mark.parametrize("job", [False, True], ids=["tracker-only", "tracker-and-job"])
def test_the_tracker_stages_the_images_its_step_wrote(workdir, doubles, final, job):
    """A second run in the same folder, with the same labels, writes its step
    while the first run's tracker is logging the same step: the files the
    first run's tracker copies are still the ones that step wrote."""
    config = make_config(verbose=3, key=PLAIN_KEY if job else None, korvex_logging=job, wandb_api_key="k",
                         use_alpha=True)
    first, second = make_logger(config), make_logger(config)
    logits, probs, losses, lrs = step_arrays(2)
    staged = []

    def log(logs):
        if not staged:
            staged.append(None)
            pixels = images(2, 4, seed=7)
            second.verbose_log(5, logits, probs, losses, lrs, pixels, pixels, pixels, logits, final=final)
        tracker_images = [image for value in logs.values() if isinstance(value, list) for image in value]
        staged.extend((image._path, staged_by_tracker(image), image._sha256) for image in tracker_images)

    first.wandb_run.log = log
    pixels = images(2, 4, seed=3)
    first.verbose_log(5, logits, probs, losses, lrs, pixels, pixels, pixels, logits, final=final)
    assert len(staged) > 4
    for path, now, made_from in staged[1:]:
        assert now == made_from, path
    assert ledger.writing_images == set()


def test_a_step_whose_sink_fails_lets_its_names_go(workdir):
    logger = make_logger(make_config(verbose=2))
    logits, probs, losses, lrs = step_arrays(2)

    def failing_sink(step, data_log, file_log):
        assert len(ledger.writing_images) == 2  # held while the sinks have the step
        raise KeyboardInterrupt

    logger.logging_fn = failing_sink
    with pytest.raises(KeyboardInterrupt):
        logger.verbose_log(3, logits, probs, losses, lrs, None, images(2, 3), None, logits)
    assert ledger.writing_images == set()


@pytest.mark.parametrize("version, reinit", [
    ("0.31.0", "create_new"), ("0.19.10", "create_new"), ("1.0.0rc1", "create_new"), ("0.19.9", True),
    ("0.16.6", True), ("unknown", "create_new"),
], ids=["installed", "first-with-coexisting-runs", "release-candidate", "last-without", "oldest-declared",
        "unreadable"])
def test_tracker_runs_coexist_where_wandb_knows_how(workdir, doubles, monkeypatch, version, reinit):
    monkeypatch.setattr(ledger.wandb, "__version__", version, raising=False)
    make_logger(make_config(verbose=1, wandb_api_key="tracker-key"))
    [(name, kwargs)] = doubles
    assert name == "init" and kwargs["reinit"] == reinit


@pytest.mark.parametrize("sinks", [{}, dict(key=PLAIN_KEY, korvex_logging=True), dict(wandb_api_key="tracker-key")],
                         ids=["local", "job", "tracker"])
def test_a_finished_logger_takes_no_later_phase(workdir, doubles, sinks):
    """finish() closed the run's job and tracker run: a later phase is
    refused before the logger is re-armed, whichever sinks the run has."""
    config = make_config(verbose=1, **sinks)
    logger = make_logger(config)
    run_final(logger, record=False)
    logger.finish()
    with pytest.raises(LoggingError, match=r"finish\(\) closed.*new Logger"):
        logger.update(config, one_hot([1]), [], [], [1], 0, "isolation")
    assert logger.type == "prototype"


def test_tracker_only(workdir, doubles):
    logger = make_logger(make_config(verbose=1, wandb_api_key="tracker-key"))
    assert RecordingClient.instances == [] and not hasattr(logger, "korvex_run")
    logger.logging_fn(1, {"m": {"a": 1.0}}, {})
    assert doubles[-1] == ("wandb.log", {"m": {"a": 1.0}})
    logger.finish()
    assert doubles[-1] == ("wandb.finish",)


@pytest.mark.parametrize("failure", [OSError("disk full"), KeyboardInterrupt()], ids=["error", "ctrl-c"])
def test_a_tracker_finish_that_fails_is_tried_again_by_the_next_finish(workdir, doubles, monkeypatch, failure):
    """A wandb finish that raises left the run unfinished: the next
    logger.finish() finishes it instead of returning as if it had."""
    logger = make_logger(make_config(verbose=1, wandb_api_key="tracker-key"))
    tries = []

    def fails_once():
        tries.append(1)
        if len(tries) == 1:
            raise failure
    monkeypatch.setattr(logger.wandb_run, "finish", fails_once)
    with pytest.raises(type(failure)):
        logger.finish()
    logger.finish()
    assert len(tries) == 2


# Two threads call finish on one Logger at once, with the tracker offline.
TWO_FINISHES_AT_ONCE = """
    import threading
    import numpy as np
    from korvex.common_utils import run_ledger
    from korvex.common_utils.config import Config, UserConfig, VisionConfig
    config = Config(user_config=UserConfig(verbose=1, wandb_api_key="offline-key"),
                    vision_config=VisionConfig(class_list=["a", "b"], target_classes=[0], target_class_ix=[0]))
    logger = run_ledger.Logger(config, np.eye(2)[:1], [], [], None, None, "prototype")
    together = threading.Barrier(2)
    def finish():
        together.wait()
        logger.finish()
    threads = [threading.Thread(target=finish) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("both returned", flush=True)
"""


def test_finish_called_by_two_threads_at_once_finishes_the_tracker_run_once(run_python, tmp_path):
    """The tracker's own finish does not survive two calls at once: the
    second finish leaves it to the first, and the process exits. Three
    runs: where the two calls meet is a race."""
    env = {"WANDB_MODE": "offline", "WANDB_DIR": str(tmp_path), "WANDB_SILENT": "true"}
    for run in range(3):
        try:
            result = run_python(TWO_FINISHES_AT_ONCE, cwd=tmp_path, env=env, timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"run {run}: still running after 60 s")
        assert result.returncode == 0 and "both returned" in result.stdout, result.stderr[-3000:]
        assert "Traceback" not in result.stderr, result.stderr[-3000:]
    assert len(list(tmp_path.glob("wandb/offline-run-*/run-*.wandb"))) == 3


def test_whole_run_reaches_wandb_and_the_job_service(workdir, monkeypatch):
    """A prototype phase, then an isolation phase, with both remote sinks:
    wandb offline in the temporary folder, the job service on loopback."""
    import korvex.env
    from job_service import JobService

    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.setenv("WANDB_DIR", str(workdir))
    monkeypatch.setenv("WANDB_API_KEY", "before")
    monkeypatch.setenv("WANDB_SILENT", "true")
    classes = ["c0", "c1", "c2"]
    config = make_config(verbose=2, key=PLAIN_KEY, korvex_logging=True, wandb_api_key="offline-key",
                         class_list=classes, targets=(0, 2))
    with JobService() as service:
        monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
        logger = make_logger(config)
        logits, probs, losses, lrs = step_arrays(2, 3)
        logger.verbose_log(1, logits, probs, losses, lrs, None, images(2, 3), None, logits)
        logger.step_log(2, logits, probs, losses, lrs)
        logger.verbose_log(2, logits, probs, losses, lrs, None, images(2, 3), None, logits - 1, final=True)
        logger.update(config, one_hot([1], 3), [], [], [0], 0, "isolation")
        logits, probs, losses, lrs = step_arrays(1, 3)
        logger.verbose_log(2, logits, probs, losses, lrs, None, images(1, 3), None, None, final=True)
        logger.finish()

        [start] = service.bodies("start")
        assert start["config"] == json.loads(json.dumps(logger.config_dict))
        assert PLAIN_KEY not in json.dumps(start) and "offline-key" not in json.dumps(start)
        assert len(service.of("file")) == 5  # two items at two image steps, one isolation image
        payloads = service.payloads()
        assert sorted(payload["step"] for payload in payloads) == [1, 2, 2, 2]
        record_types = {record["type"] for payload in payloads for record in payload["payload"]["data"]}
        assert {"IMAGE", "VEGA"} <= record_types
        assert service.endpoints()[-1] == "end"

    assert written_files(workdir / "korvex_files") == [
        "isolation_2_0_base_c0_target_c1.png", "prototype_1_0_c0.png", "prototype_1_1_c2.png",
        "prototype_2_0_c0.png", "prototype_2_1_c2.png", "prototype_prototype_entanglement.json"]
    names, table = logger.get_table()
    assert names[-1] == "input"
    assert [row for row in range(6) if table[row, 5] is not None] == [0, 1, 5]
    assert table[1, 5] == "korvex_files/isolation_2_0_base_c0_target_c1.png"

    [run_dir] = [p for p in (workdir / "wandb").iterdir() if p.name.startswith("offline-run")]
    media = written_files(run_dir / "files" / "media")
    assert sum(m.startswith("images") for m in media) == 5
    tables = [m for m in media if m.startswith("table")]
    assert len(tables) == 2
    assert json.loads((run_dir / "files" / "media" / tables[0]).read_text())["columns"][:2] == [
        "output_class", "target_class"]


def offline_records(run_file):
    """The records of one offline wandb run, read from its .wandb file: a
    file header, then records cut into chunks of 32 KiB blocks, each chunk
    behind a 7-byte header (checksum, length, kind: whole, first, middle,
    last), a block's tail too short for a header left as padding."""
    import struct
    from wandb.proto import wandb_internal_pb2

    data, block, header = run_file.read_bytes(), 32768, 7
    position, payload, records = header, b"", []
    while position + header <= len(data):
        room = block - position % block
        _, length, kind = struct.unpack("<IHB", data[position:position + header])
        if room < header or (kind, length) == (0, 0):
            position += room
            continue
        chunk = data[position + header:position + header + length]
        position += header + length
        payload = chunk if kind in (1, 2) else payload + chunk
        if kind in (1, 4):
            records.append(wandb_internal_pb2.Record.FromString(payload))
    return records


WANDB_OWN_KEYS = {"_step", "_runtime", "_timestamp", "_wandb"}


def offline_run(run):
    """An offline wandb run as its .wandb file holds it: the configuration,
    and the history rows (a logged dictionary of numbers as a dictionary)."""
    config, history = {}, []
    for record in offline_records(pathlib.Path(run.settings.sync_file)):
        if record.HasField("run") or record.HasField("config"):
            updates = record.run.config.update if record.HasField("run") else record.config.update
            config.update({item.key: json.loads(item.value_json) for item in updates})
        elif record.HasField("history"):
            row = {}
            for item in record.history.item:
                path = [item.key] if item.key else list(item.nested_key)
                if path[0] in WANDB_OWN_KEYS:
                    continue
                place = row
                for key in path[:-1]:
                    place = place.setdefault(key, {})
                place[path[-1]] = json.loads(item.value_json)
            history.append(row)
    return config, history


def test_two_runs_in_one_process_keep_their_own_tracker_records(workdir, monkeypatch):
    """Two loggers with the tracker, their phases interleaved as in a
    notebook: each run's records land in its own wandb run, and finishing one
    leaves the other open."""
    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.setenv("WANDB_DIR", str(workdir))
    monkeypatch.setenv("WANDB_API_KEY", "before")
    monkeypatch.setenv("WANDB_SILENT", "true")

    def config(prefix):
        return make_config(verbose=2, wandb_api_key="offline-key", class_list=[f"{prefix}{c}" for c in range(3)],
                           targets=(0, 2))

    first, second = config("a"), config("b")
    loggers = {"a": make_logger(first)}
    run_final(loggers["a"], record=False)
    loggers["b"] = make_logger(second)
    run_final(loggers["b"], record=False)
    loggers["a"].update(first, one_hot([1], 3), [], [], [0], 0, "isolation")
    run_final(loggers["a"], step=9, record=False)
    loggers["a"].finish()
    loggers["b"].update(second, one_hot([1], 3), [], [], [2], 1, "isolation")
    run_final(loggers["b"], step=9, record=False)
    loggers["b"].finish()
    wandb.teardown()  # the offline files are whole once wandb's service has ended

    for prefix, base in (("a", "a0"), ("b", "b2")):
        config, history = offline_run(loggers[prefix].wandb_run)
        assert config["target class labels"] == [f"{prefix}0", f"{prefix}2"]
        assert [sorted(row) for row in history] == [
            sorted(["_prototype", "_prototype_probs", "_prototype_logits", "_prototype_lrs", "wandb_table",
                    "prototype_entanglement"]),
            sorted([f"{base}_isolation", f"{base}_isolation_probs", f"{base}_isolation_logits",
                    f"{base}_isolation_lrs", "wandb_table"])]
        assert set(history[0]["_prototype_probs"]) == {f"{prefix}0", f"{prefix}2"}
        assert set(history[1][f"{base}_isolation_probs"]) == {f"{prefix}1"}
        assert history[1]["wandb_table"]["_type"] == "table-file"


@pytest.fixture
def offline_tracker(workdir, monkeypatch):
    """wandb offline in the temporary folder; its service is ended after the test."""
    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.setenv("WANDB_DIR", str(workdir))
    monkeypatch.setenv("WANDB_API_KEY", "before")
    monkeypatch.setenv("WANDB_SILENT", "true")
    yield
    wandb.teardown()


@pytest.mark.parametrize("finish_elsewhere", [
    lambda logger: wandb.init(project="mine", reinit="finish_previous"),
    lambda logger: wandb.init(project="mine", reinit=True),
    lambda logger: logger.wandb_run.finish(),
], ids=["user-init-finishing-the-previous-run", "user-init-with-reinit-true", "the-run-object-finished"])
def test_a_tracker_run_finished_elsewhere_is_named_before_anything_is_logged(offline_tracker, monkeypatch,
                                                                             finish_elsewhere):
    """The logger's wandb run is finished outside the logger between two
    phases: the next step and the next phase are refused with the reason,
    before the job client is handed anything; finish() still ends the job."""
    RecordingClient.instances = []
    monkeypatch.setattr(ledger, "KorvexLogger", RecordingClient)
    config = make_config(verbose=2, key=PLAIN_KEY, korvex_logging=True, wandb_api_key="offline-key",
                         class_list=["c0", "c1", "c2"], targets=(0, 2))
    logger = make_logger(config)
    [client] = RecordingClient.instances
    run_final(logger, record=False)
    user_run = finish_elsewhere(logger)
    run_id = logger.wandb_run.id
    logged = len(client.events)
    with pytest.raises(LoggingError, match=rf"wandb run \({run_id}\) was finished outside"):
        run_final(logger, step=9, record=False)
    with pytest.raises(LoggingError, match=rf"wandb run \({run_id}\) was finished outside"):
        logger.update(config, one_hot([1], 3), [], [], [0], 0, "isolation")
    assert logger.type == "prototype" and len(client.events) == logged
    logger.finish()
    assert client.events[-1] == ("finish",)
    if user_run is not None:
        user_run.finish()


# ------------------------------------------------- images the tracker gets

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def pixels_key(array):
    return array.shape, array.tobytes()


def phase_config(framework, classes, targets, channel_ix, wandb_api_key="offline-key", job_key=None, **vision):
    """A small run: two steps, images at both, the tracker on (and the job
    service, given its key)."""
    settings = dict(max_steps=2, log_freq=1, lr=0.1, isolation_lr=0.1, find_lr_steps=0, use_blur=False,
                    input_dim=(8, 8), logit_clamp=False, channel_ix=channel_ix, class_list=list(classes),
                    target_classes=list(targets), target_class_ix=list(targets),
                    mode="pt" if framework == "torch" else "tf")
    settings.update(vision)
    return Config(user_config=UserConfig(verbose=1, wandb_api_key=wandb_api_key, korvex_api_key=job_key,
                                         korvex_logging=job_key is not None, korvex_org_slug="org"),
                  vision_config=VisionConfig(**settings))


def start_image(framework, items, channels, seed):
    """Items with a spread of values, channels first on PyTorch, last on TensorFlow."""
    values = np.random.default_rng(seed).uniform(0.2, 0.8, (items, channels, 8, 8)).astype(np.float32)
    if framework == "torch":
        import torch
        return torch.from_numpy(values)
    return values.transpose(0, 2, 3, 1).copy()


def mean_model(framework):
    """Three logits from the image's mean: up, down and flat."""
    if framework == "torch":
        import torch

        class Mean(torch.nn.Module):
            def forward(self, x):
                m = x.mean(dim=(1, 2, 3))
                return torch.stack([10 * m, -10 * m, 0 * m], dim=-1)

        return Mean()
    import keras
    import tensorflow as tf

    class Mean(keras.Model):
        def call(self, x):
            m = tf.reduce_mean(x, axis=[1, 2, 3])[:, None]
            return tf.concat([10 * m, -10 * m, 0 * m], axis=1)

    return Mean()


def box_model(framework):
    """The planted-box saliency model of each framework (batches channels first)."""
    from saliency_helpers import TorchBoxModel, box_logits
    if framework == "torch":
        return TorchBoxModel()
    import tensorflow as tf
    return lambda x: box_logits(x, lambda v: tf.reduce_mean(v, axis=(1, 2, 3)), lambda cols: tf.stack(cols, axis=1))


def generation_module(framework):
    if framework == "torch":
        from korvex.vision import generation
        return generation
    from korvex.vision import synthesis_tf
    return synthesis_tf


def saliency_module(framework):
    if framework == "torch":
        from korvex.vision import saliency
        return saliency
    from korvex.vision import attribution_tf
    return attribution_tf


def colour_slice(framework, channels):
    return np.s_[:, :channels] if framework == "torch" else np.s_[..., :channels]


def run_every_phase(framework):
    """A grey prototype phase; a colour prototype phase and an isolation phase
    on its logger; a sample isolation phase; a saliency phase. Returns the
    loggers."""
    from saliency_helpers import TARGET_CLASSES, TARGETS, image
    generation = generation_module(framework)
    channel_ix = 1 if framework == "torch" else 3
    grey = phase_config(framework, ["g0", "g1", "g2"], [0], channel_ix)
    _, _, grey_logger = generation.generator(grey, mean_model(framework), one_hot([0], 3),
                                             start_image(framework, 1, 1, seed=1),
                                             channel_slice=colour_slice(framework, 1))
    colour = phase_config(framework, ["c0", "c1", "c2"], [0, 2], channel_ix)
    model = mean_model(framework)
    _, _, logger = generation.generator(colour, model, one_hot([0, 2], 3), start_image(framework, 2, 3, seed=2),
                                        channel_slice=colour_slice(framework, 3))
    generation.generator(colour, model, one_hot([1], 3), start_image(framework, 1, 3, seed=3),
                         channel_slice=colour_slice(framework, 3), type="isolation", base_classes=[0],
                         base_class_ix=0, logger=logger)
    _, _, sample_logger = generation.generator(colour, model, one_hot([1], 3), start_image(framework, 1, 3, seed=4),
                                               channel_slice=colour_slice(framework, 3), type="sample_isolation",
                                               base_class_ix=7)
    maps = phase_config(framework, ["top", "bottom", "all"], TARGET_CLASSES, 1, max_steps=10)
    saliency_input = torch_or_array(framework, image())
    _, _, maps_logger = saliency_module(framework).hierarchical_perturbation(
        maps, box_model(framework), TARGETS, saliency_input, substrate="fade", max_depth=2)
    return [grey_logger, logger, sample_logger, maps_logger]


def torch_or_array(framework, array):
    if framework == "torch":
        import torch
        return torch.from_numpy(array)
    return array


@pytest.mark.parametrize("framework", ["torch", "tensorflow"])
def test_the_tracker_gets_the_pixels_of_the_local_pngs(offline_tracker, workdir, monkeypatch, framework):
    """Every phase with the tracker on, read back from wandb's offline files:
    each step image and each table image is a PNG the run wrote, grey ones
    as grey, and every PNG reached the tracker."""
    monkeypatch.setenv("WANDB_DATA_DIR", str(workdir / "wandb-data"))
    monkeypatch.setattr("korvex.vision.saliency.tqdm", lambda iterable, **kwargs: iterable, raising=False)
    loggers = run_every_phase(framework)
    tables = [logger.get_table()[1] for logger in loggers[:3]]
    for logger in loggers:
        logger.finish()
    wandb.teardown()  # the offline files are whole once wandb's service has ended

    local = {path.name: pixels_key(png_of(path)) for path in (workdir / "korvex_files").glob("*.png")}
    modes = {Image.open(path).mode for path in (workdir / "korvex_files").glob("*.png")}
    assert {"L", "RGB", "RGBA"} <= modes  # grey and colour prototypes, saliency maps
    step_images = list((workdir / "wandb").glob("offline-run-*/files/media/images/**/*.png"))
    table_images = [path for path in (workdir / "wandb-data").rglob("*")
                    if path.is_file() and path.read_bytes()[:8] == PNG_SIGNATURE]
    written = {path.read_bytes() for path in (workdir / "korvex_files").glob("*.png")}
    wrong = sorted(str(path.relative_to(workdir)) for path in step_images + table_images
                   if path.read_bytes() not in written)
    assert wrong == []
    assert {pixels_key(png_of(path)) for path in step_images} == set(local.values())
    in_tables = {local[os.path.basename(path)] for table in tables for path in table[:, -1] if path is not None}
    assert len(in_tables) == 5  # grey prototype, two colour prototypes, an isolation, a sample isolation
    assert in_tables <= {pixels_key(png_of(path)) for path in table_images}


def counted_png_encodes(monkeypatch):
    """Every PNG that Pillow encodes from here on, whoever asks: one entry each."""
    encodes = []
    Image.init()
    encode = Image.SAVE["PNG"]

    def counted(*args, **kwargs):
        encodes.append(args[2])
        return encode(*args, **kwargs)

    monkeypatch.setitem(Image.SAVE, "PNG", counted)
    return encodes


def counted_tracker_images(monkeypatch):
    """Every wandb.Image the run builds from here on."""
    built = []

    class CountedImage(wandb.Image):
        def __init__(self, *args, **kwargs):
            built.append(args[0])
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(wandb, "Image", CountedImage)
    return built


def tracker_pngs(workdir):
    """The PNG files that reached wandb's offline run: step images in the
    run's media folder, table images in its staged artifacts."""
    media = (workdir / "wandb").glob("offline-run-*/files/media/images/**/*.png")
    staged = [path for path in (workdir / "wandb-data").rglob("*")
              if path.is_file() and path.read_bytes()[:8] == PNG_SIGNATURE]
    return list(media), staged


@pytest.mark.parametrize("type, final", [("prototype", False), ("prototype", True), ("sample_isolation", True)],
                         ids=["step", "prototype-table", "sample-table"])
@pytest.mark.parametrize("tracker", [False, True], ids=["tracker-off", "tracker-on"])
def test_each_image_is_encoded_once_and_the_tracker_gets_that_png(workdir, request, monkeypatch, type, final,
                                                                  tracker):
    """One PNG encode per image, with the tracker on or off; wandb images are
    built only for a tracker that is on, and the files its offline run keeps,
    in the steps and in the tables, are the very PNGs korvex wrote."""
    if tracker:
        request.getfixturevalue("offline_tracker")
        monkeypatch.setenv("WANDB_DATA_DIR", str(workdir / "wandb-data"))
    config = make_config(class_list=["c0", "c1", "c2"], targets=(0, 2),
                         wandb_api_key="offline-key" if tracker else None)
    logger = make_logger(config, base_class_ix=3, type=type)
    encodes, built = counted_png_encodes(monkeypatch), counted_tracker_images(monkeypatch)
    logits, probs, losses, lrs = step_arrays(2, 3)
    logger.verbose_log(5, logits, probs, losses, lrs, None, images(2, 3), None, logits - 0.5, final=final)
    logger.finish()
    local = sorted((workdir / "korvex_files").glob("*.png"))
    assert len(local) == 2 and len(encodes) == 2
    if not tracker:
        assert built == []
        return
    wandb.teardown()  # the offline files are whole once wandb's service has ended
    media, staged = tracker_pngs(workdir)
    written = sorted(path.read_bytes() for path in local)
    assert sorted(path.read_bytes() for path in media) == written
    assert sorted(path.read_bytes() for path in staged) == (written if final else [])


# ------------------------------------------- files the job service gets

def digest(data):
    import hashlib
    return hashlib.sha1(data).hexdigest()[:12]


def files_changed(folder, before):
    """The PNG files of `folder` (not the hidden ones) whose bytes differ from
    `before`, and all of them as they are now."""
    now = {path.name: path.read_bytes() for path in folder.glob("[!.]*.png")}
    return {name: data for name, data in now.items() if before.get(name) != data}, now


def saliency_maps_of_one_class(framework, job_key, service, restart):
    """Three maps of one class on one logger, each of its own image; with
    `restart`, the service answers 503 for 3 s after the first."""
    from saliency_helpers import TARGET_CLASSES, TARGETS, image
    config = phase_config(framework, ["top", "bottom", "all"], TARGET_CLASSES, 1, wandb_api_key=None,
                          job_key=job_key, max_steps=10)
    logger = None
    for seed in range(3):
        _, _, logger = saliency_module(framework).hierarchical_perturbation(
            config, box_model(framework), TARGETS[:1], torch_or_array(framework, image(seed=seed)), substrate="fade",
            max_depth=2, logger=logger)
        yield
        if restart and seed == 0:
            service.outage(3, 503)
    logger.finish()


def prototype_run_twice(framework, job_key, service, restart):
    """One prototype run, then the same again in the same folder (a notebook
    cell run twice), before the first run's uploads are done."""
    channel_ix = 1 if framework == "torch" else 3
    config = phase_config(framework, ["c0", "c1", "c2"], [0, 2], channel_ix, wandb_api_key=None, job_key=job_key)
    loggers = []
    for seed in range(2):
        loggers.append(generation_module(framework).generator(
            config, mean_model(framework), one_hot([0, 2], 3), start_image(framework, 2, 3, seed=seed),
            channel_slice=colour_slice(framework, 3))[2])
        yield
    for logger in loggers:
        logger.finish()


@pytest.mark.parametrize("framework", ["torch", "tensorflow"])
@pytest.mark.parametrize("calls, restart, budget", [
    (saliency_maps_of_one_class, False, None),
    (saliency_maps_of_one_class, True, None),
    (prototype_run_twice, False, None),
    (saliency_maps_of_one_class, False, 0),
], ids=["saliency-slow-service", "saliency-service-restarting", "prototype-run-twice", "saliency-kept-on-disk"])
def test_each_upload_carries_the_file_its_call_wrote(workdir, monkeypatch, framework, calls, restart, budget):
    """Calls that write the same file names while the job service answers in
    0.5 to 1 s: every file each call wrote arrives under its name, and
    nothing else does. Within the memory bound (or past it, 0 bytes, where
    the bytes wait on disk), which holds after every call; once finished,
    nothing of theirs is held and no private copy is left."""
    import random
    import korvex.env
    from job_service import JobService

    monkeypatch.setattr("korvex.vision.saliency.tqdm", lambda iterable, **kwargs: iterable, raising=False)
    if budget is not None:
        monkeypatch.setattr(ledger, "HELD_IMAGE_BYTES", budget)
    folder, written, before, private_copies = workdir / "korvex_files", [], {}, 0
    latency = random.Random(0)
    gc.collect()
    held_before = ledger.held_image_bytes()  # other tests' records still alive
    with JobService() as service:
        service.delay = lambda: latency.uniform(0.5, 1.0)
        monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
        for _ in calls(framework, PLAIN_KEY, service, restart):
            changed, before = files_changed(folder, before)
            written.extend(changed.items())
            private_copies = max(private_copies, len(list(folder.glob(".*-held.png"))))
            assert ledger.held_image_bytes() <= max(ledger.HELD_IMAGE_BYTES, held_before)
        delivered = {}
        for request in service.of("file"):
            if request.status == 200:
                delivered.setdefault(request.path.rsplit("/", 1)[-1], []).append(digest(request.body))
    expected = {}
    for name, data in written:
        expected.setdefault(name, []).append(digest(data))
    assert len(written) > len(expected)  # the calls wrote over each other's files
    assert (private_copies > 0) == (budget == 0)
    assert {name: sorted(bodies) for name, bodies in delivered.items()} == {
        name: sorted(bodies) for name, bodies in expected.items()}
    assert ledger.held_image_bytes() <= held_before and sorted(path.name for path in folder.glob(".*")) == []


@contextlib.contextmanager
def uploads_held_after_a_step(monkeypatch, budget, uploads):
    """A logged step whose image uploads the job-service stand-in holds
    until the block ends; the logger is finished on the way out."""
    import threading
    import korvex.env
    from job_service import Answer, JobService

    if budget is not None:
        monkeypatch.setattr(ledger, "HELD_IMAGE_BYTES", budget)
    gate = threading.Event()
    with JobService() as service:
        service.script("upload", *[Answer(hold=gate, default_body=True)] * uploads)
        monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
        logger = make_logger(make_config(key=PLAIN_KEY, korvex_logging=True, class_list=["c0", "c1", "c2"],
                                         targets=(0, 2)))
        run_final(logger, record=False)
        try:
            yield service, logger
        finally:
            gate.set()
            logger.finish()


@pytest.mark.parametrize("budget", [None, 0], ids=["kept-in-memory", "kept-on-disk"])
def test_an_upload_carries_what_its_step_wrote_though_the_file_is_rewritten_in_place(workdir, monkeypatch, budget):
    """A tool of the user's rewrites each table image in place (Pillow's
    `save` to the same path keeps the file's inode) before its upload goes
    out: the service still gets the bytes the step wrote."""
    with uploads_held_after_a_step(monkeypatch, budget, uploads=2) as (service, logger):
        paths = [workdir / record.path for record in logger.table[:, 9] if record is not None]
        written = [path.read_bytes() for path in paths]
        for path in paths:
            inode = path.stat().st_ino
            with Image.open(path) as picture:
                picture.load()
                picture.rotate(90).save(path)
            assert path.stat().st_ino == inode and path.read_bytes() not in written
    delivered = [request.body for request in service.of("file") if request.status == 200]
    assert sorted(delivered) == sorted(written)


def arrays_reachable(roots):
    """The NumPy arrays that `roots` hold, through containers and objects'
    attributes (not through modules, classes or functions)."""
    import types
    seen, found, todo = set(), [], list(roots)
    while todo:
        value = todo.pop()
        if id(value) in seen or isinstance(value, (types.ModuleType, type, types.FunctionType,
                                                   types.BuiltinFunctionType, types.MethodType)):
            continue
        seen.add(id(value))
        if isinstance(value, np.ndarray):
            found.append(value)
        else:
            todo.extend(gc.get_referents(value))
    return found


@pytest.mark.parametrize("budget", [None, 0], ids=["kept-in-memory", "kept-on-disk"])
def test_steps_waiting_for_their_uploads_keep_no_pixel_arrays(workdir, monkeypatch, budget):
    """While the service holds every upload, the steps waiting for theirs
    keep what the upload needs (the written bytes, within the bound, else the
    hidden file), never the images' pixel arrays; the table's rows keep
    their records."""
    import korvex.env
    from job_service import JobService

    if budget is not None:
        monkeypatch.setattr(ledger, "HELD_IMAGE_BYTES", budget)
    with JobService() as service:
        monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
        logger = make_logger(make_config(key=PLAIN_KEY, korvex_logging=True, class_list=["c0", "c1", "c2"],
                                         targets=(0, 2)))
        service.stall()
        try:
            logits, probs, losses, lrs = step_arrays(2, 3)
            for step in range(1, 6):
                pixels = images(2, 3, seed=step)
                logger.verbose_log(step, logits, probs, losses, lrs, pixels, pixels, None, logits, final=step == 5)
            tasks = list(logger.korvex_run.futures)
            assert len(tasks) == 5 and not any(task.done() for task in tasks)
            waiting = [task.step_arguments for task in tasks] + [task.args for task in tasks]
            assert arrays_reachable(waiting) == []
            files = [file for _, _, file_log in waiting[:5] for value in file_log.values() for file in value]
            assert len(files) == 10 and all(file.written.read() is not None for file in files)
            assert len(list((workdir / "korvex_files").glob(".*-held.png"))) == (10 if budget == 0 else 0)
            assert all(record.pixels is not None for record in logger.table[:, 9] if record is not None)
        finally:
            service.release()
            logger.finish()
    assert list((workdir / "korvex_files").glob(".*")) == []


HIDDEN_FILES_RUN = """
    import gc, os, signal, sys, threading, time
    import numpy as np
    from korvex.common_utils import run_ledger
    from korvex.common_utils.config import Config, UserConfig, VisionConfig
    from korvex.common_utils.job_reporter import LoggingError

    run_ledger.HELD_IMAGE_BYTES = 0
    config = Config(user_config=UserConfig(verbose=1, korvex_api_key="key", korvex_logging=True,
                                           korvex_org_slug="org", project_name="p"),
                    vision_config=VisionConfig(class_list=["a", "b", "c"], target_classes=[0, 2],
                                               target_class_ix=[0, 2]))
    logger = run_ledger.Logger(config, np.eye(3)[[0, 2]], [], [], None, None, "prototype")
    logits = np.zeros((2, 3), dtype=np.float32)
    for step in range(1, 4):
        pixels = np.random.default_rng(step).random((2, 3, 6, 5))
        logger.verbose_log(step, logits, logits, None, [0.1, 0.1], None, pixels, None, logits, final=step == 3)
    print(len([name for name in os.listdir("korvex_files") if name.endswith("-held.png")]), flush=True)
    kept = [logger, logger.table]  # the script keeps what it logged, in a cycle
    kept.append(kept)
    HOLD
    END
"""
HOLDERS = {
    "the-script": "",
    "a-daemon-thread": "threading.Thread(target=lambda held: time.sleep(3600), args=(logger,), daemon=True).start()",
    "gc-freeze": "gc.freeze()",
}
ENDS = {
    "finish-timed-out": "try:\n        logger.finish()\n    except LoggingError as error:\n        print(error)",
    "ctrl-c-in-finish": "threading.Timer(1, os.kill, (os.getpid(), signal.SIGINT)).start()\n    logger.finish()",
    "no-finish": "",
}


# The other ways a script ends without being killed, each met with a daemon
# thread still holding the logger.
ABRUPT_ENDS = {
    "uncaught-error": "raise RuntimeError('the script fails')",
    "ctrl-c-after-logging": "os.kill(os.getpid(), signal.SIGINT)\n    time.sleep(30)",
    "handler-exits": ("signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))\n    "
                      "os.kill(os.getpid(), signal.SIGTERM)\n    time.sleep(30)"),
    "handler-finishes-then-raises": ("def stop(*_):\n        try:\n            logger.finish()\n"
                                     "        except LoggingError:\n            pass\n"
                                     "        raise RuntimeError('stopped')\n"
                                     "    signal.signal(signal.SIGTERM, stop)\n"
                                     "    os.kill(os.getpid(), signal.SIGTERM)\n    time.sleep(30)"),
    "sys-exit-in-finish-timeout": "try:\n        logger.finish()\n    finally:\n        sys.exit(4)",
    # Past the script's end, during the exit's own finish (a daemon timer).
    "ctrl-c-in-the-exits-finish": "timer = threading.Timer(1, os.kill, (os.getpid(), signal.SIGINT))\n    "
                                  "timer.daemon = True\n    timer.start()",
    "handler-exits-in-the-exits-finish": ("signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))\n    "
                                          "timer = threading.Timer(1, os.kill, (os.getpid(), signal.SIGTERM))\n    "
                                          "timer.daemon = True\n    timer.start()"),
}
END_CASES = [(holder, end) for holder in HOLDERS for end in ENDS] + [
    ("a-daemon-thread", end) for end in ABRUPT_ENDS]


@pytest.mark.parametrize("holder, end", END_CASES, ids=[f"{holder}-{end}" for holder, end in END_CASES])
def test_no_hidden_file_outlives_the_process(run_python, tmp_path, holder, end):
    """Past the memory bound, the images of a run whose uploads never go out
    (the service holds every request) wait in hidden files. However
    finishing ends (out of time, a Ctrl-C, or the exit's own finish) and
    whatever still holds the records when the process exits normally,
    nothing of them is left beside the images."""
    from job_service import JobService

    with JobService() as service:
        (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=2\n")
        service.stall()
        code = HIDDEN_FILES_RUN.replace("HOLD", HOLDERS[holder]).replace("END", {**ENDS, **ABRUPT_ENDS}[end])
        result = run_python(code, env={"KORVEX_USER_ID": "user", "WANDB_MODE": "disabled"}, timeout=60)
        service.release()
    assert result.stdout.split()[0] == "6", result.stderr[-3000:]  # two images a step waited in hidden files
    left = sorted(os.listdir(tmp_path / "korvex_files"))
    assert [name for name in left if name.startswith(".")] == [], result.stderr[-3000:]
    assert {f"prototype_{step}_{i}_{label}.png" for step in (1, 2, 3) for i, label in enumerate("ac")} <= set(left)


def test_no_hidden_file_of_a_lone_image_record_outlives_the_process(run_python, tmp_path):
    """An image record the script makes itself, with no job client in the
    process, kept past the memory bound where the collector never frees it."""
    result = run_python("""
        import gc, os
        import numpy as np
        from korvex.common_utils import run_ledger
        run_ledger.HELD_IMAGE_BYTES = 0
        kept = [run_ledger.KorvexFile(1, "IMAGE", "x.png", np.random.default_rng(0).random((3, 4, 4)))]
        kept.append(kept)
        print(len([name for name in os.listdir() if name.endswith("-held.png")]))
        gc.freeze()
    """)
    assert result.stdout.split() == ["1"], result.stderr[-3000:]
    assert sorted(os.listdir(tmp_path)) == ["x.png"]


def pickled(value):
    import pickle
    return pickle.loads(pickle.dumps(value))


def pickled_as_text(value):
    import pickle
    return pickle.loads(pickle.dumps(value, protocol=0))


def deep_copied(value):
    import copy
    return copy.deepcopy(value)


@pytest.mark.parametrize("budget", [None, 0], ids=["kept-in-memory", "kept-on-disk"])
@pytest.mark.parametrize("duplicate", [pickled, pickled_as_text, deep_copied])
def test_copied_image_records_leave_the_originals_upload_alone(workdir, monkeypatch, budget, duplicate):
    """A logger's table rows and a lone image record, pickled or deep-copied
    (as joblib and multiprocessing send them) while their upload waits: each
    copy has its original's path, pixels and written bytes, counts none of
    them as held and holds no hidden file; dropping copies changes nothing,
    the originals' uploads send their own bytes, and once they are done the
    process holds what it held before, while a copy still has its bytes."""
    folder = workdir / "korvex_files"
    gc.collect()
    before = ledger.held_image_bytes()
    with uploads_held_after_a_step(monkeypatch, budget, uploads=4) as (service, logger):
        originals = [record for record in logger.table[:, 9] if record is not None]
        pngs = {record.path: (workdir / record.path).read_bytes() for record in originals}
        held, hidden = ledger.held_image_bytes(), sorted(folder.glob(".*"))
        assert len(hidden) == (2 if budget == 0 else 0)

        rows, lone = duplicate(logger.table), duplicate(originals[0])
        copies = [record for record in rows[:, 9] if record is not None] + [lone]
        assert [copy.path for copy in copies] == [record.path for record in originals + originals[:1]]
        for copy, original in zip(copies, originals + originals[:1]):
            np.testing.assert_array_equal(copy.pixels, original.pixels)
            assert copy.written.read() == pngs[copy.path]
        assert (ledger.held_image_bytes(), sorted(folder.glob(".*"))) == (held, hidden)
        kept = copies[0]
        del rows, lone, copies, copy
        gc.collect()
        assert (ledger.held_image_bytes(), sorted(folder.glob(".*"))) == (held, hidden)
    delivered = [request.body for request in service.of("file") if request.status == 200]
    assert sorted(delivered) == sorted(pngs.values())
    assert ledger.held_image_bytes() == before and sorted(folder.glob(".*")) == []
    assert kept.written.read() == pngs[kept.path]
