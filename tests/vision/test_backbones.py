"""PyTorch model loaders: torchvision, HuggingFace transformers and timm.

No hub is reached: torchvision's default weights are made from a freshly
built model and put into torch's local checkpoint cache, transformers models
are tiny configurations saved to a folder, and timm reads a tiny model from a
local HuggingFace cache (HF_HUB_OFFLINE is set by conftest)."""
import http.server
import json
import logging
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import types

import pytest
import torch
import torchvision
from torchvision import transforms

from korvex.vision import backbone_pt as bp
from korvex.vision import label_sets

NO_CLASS_LIST = "No class list found - please provide your own class list."
NO_PREPROCESSING = "No preprocessing found - please provide your own preprocessing if applicable."


@pytest.fixture
def messages(caplog):
    """The lines the loaders log through the console channel (root logger)."""
    caplog.set_level(logging.INFO)
    return lambda: [r.getMessage() for r in caplog.records if r.name == "root"]


def all_in_eval_mode(model):
    return not model.training and not any(m.training for m in model.modules())


# ---- torchvision ------------------------------------------------------------


@pytest.fixture
def default_weights(tmp_path, monkeypatch):
    """Puts a builder's "DEFAULT" weights into torch's checkpoint cache, made
    from a model built without weights; returns that model's state dict."""
    monkeypatch.setenv("TORCH_HOME", str(tmp_path))
    checkpoints = tmp_path / "hub" / "checkpoints"
    checkpoints.mkdir(parents=True)

    def cache(module, name, **options):
        weights = torchvision.models.get_model_weights(getattr(module, name)).DEFAULT
        model = getattr(module, name)(weights=None, num_classes=len(weights.meta["categories"]), **options)
        state = model.state_dict()
        torch.save(state, checkpoints / os.path.basename(weights.url))
        return state

    return cache


def test_classification_triple_with_default_weights(default_weights):
    state = default_weights(torchvision.models, "mobilenet_v3_small")

    preprocessing, model, class_list = bp.get_torchvision_model("mobilenet_v3_small")
    again = bp.get_torchvision_model(model_name="mobilenet_v3_small", segmentation=False)

    [normalise] = preprocessing
    assert isinstance(normalise, transforms.Normalize)
    assert (normalise.mean, normalise.std) == ((0.485, 0.456, 0.406), (0.229, 0.224, 0.225))
    assert isinstance(model, torchvision.models.MobileNetV3) and all_in_eval_mode(model)
    assert torch.equal(model.classifier[-1].weight, state["classifier.3.weight"])
    assert class_list is label_sets.imagenet and len(class_list) == 1000
    assert again[0] is not preprocessing and again[1] is not model and again[2] is class_list


def test_segmentation_model_is_wrapped_and_yields_per_pixel_logits(default_weights):
    default_weights(torchvision.models.segmentation, "lraspp_mobilenet_v3_large", weights_backbone=None)

    preprocessing, model, class_list = bp.get_torchvision_model("lraspp_mobilenet_v3_large", True)

    assert isinstance(model, bp.TorchvisionSegmentationWrapper) and all_in_eval_mode(model)
    assert isinstance(model.model, torchvision.models.segmentation.LRASPP)
    assert len(preprocessing) == 1 and isinstance(preprocessing[0], transforms.Normalize)
    assert class_list is label_sets.pascal_voc and class_list[0] == "background"
    batch = torch.rand(1, 3, 32, 24)
    with torch.no_grad():
        logits = model(batch)
        assert torch.equal(logits, model.model(batch)["out"])
    assert logits.shape == (1, 21, 32, 24)


class RunsOnLoad:
    """Pickles as the call open(marker, "w"): unpickling it creates the marker."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (self.marker, "w"))


NOT_PLAIN_WEIGHTS = ("The cached weights file {} is not a plain weights file, so it was not loaded: "
                     "a weights file is read for its tensors only, never for code. "
                     "Delete it to have the weights downloaded again.")


@pytest.mark.parametrize("file_format", ["zip", "legacy"])
@pytest.mark.parametrize("content", ["pickle-payload", "plain-weights"])
def test_cached_torchvision_weights_are_read_as_plain_weights_only(default_weights, tmp_path, content, file_format):
    """Offline users place weight files in torch's checkpoint cache by hand,
    in either of torch's file formats."""
    state = default_weights(torchvision.models, "resnet18")
    cached = tmp_path / "hub" / "checkpoints" / os.path.basename(torchvision.models.ResNet18_Weights.DEFAULT.url)
    marker = tmp_path / "payload-ran"
    zipped = file_format == "zip"
    torch.save(state, cached, _use_new_zipfile_serialization=zipped)
    if content == "pickle-payload":
        torch.save({**state, "fc.bias": RunsOnLoad(str(marker))}, cached, _use_new_zipfile_serialization=zipped)
        with pytest.raises(ValueError) as raised:
            bp.get_torchvision_model("resnet18")
        assert str(raised.value) == NOT_PLAIN_WEIGHTS.format(cached)
        assert not marker.exists()
    else:
        _, model, _ = bp.get_torchvision_model("resnet18")
        assert all(torch.equal(model.state_dict()[key], value) for key, value in state.items())


DAMAGED_WEIGHTS = ("The cached weights file {} is empty or damaged, so it was not loaded (a copy or download "
                   "cut short leaves such a file). Delete it to have the weights downloaded again.")


@pytest.fixture
def no_download(monkeypatch):
    """Fails the test where weights would be fetched: the cached file must be
    the one that is read, and no test reaches the network."""
    monkeypatch.setattr(torch.hub, "download_url_to_file", lambda url, *args, **kwargs: pytest.fail(f"fetched {url}"))


@pytest.mark.parametrize(
    "file_format, kept",
    [("zip", 0), ("zip", 1 / 2), ("legacy", 1 / 2), ("legacy", 100)],
    ids=["empty", "zip-cut-in-half", "legacy-cut-in-half", "legacy-cut-in-its-header"],
)
def test_an_empty_or_truncated_cached_weights_file_is_named_with_what_to_do(default_weights, tmp_path, no_download,
                                                                           file_format, kept):
    state = default_weights(torchvision.models, "mobilenet_v3_small")
    weights_url = torchvision.models.MobileNet_V3_Small_Weights.DEFAULT.url
    cached = tmp_path / "hub" / "checkpoints" / os.path.basename(weights_url)
    torch.save(state, cached, _use_new_zipfile_serialization=file_format == "zip")
    whole = cached.read_bytes()
    cached.write_bytes(whole[:int(kept * len(whole)) if kept < 1 else kept])

    with pytest.raises(ValueError) as raised:
        bp.get_torchvision_model("mobilenet_v3_small")

    assert str(raised.value) == DAMAGED_WEIGHTS.format(cached)
    assert isinstance(raised.value.__cause__, (EOFError, RuntimeError))  # torch's own word, kept as the cause


@pytest.mark.parametrize(
    "segmentation, name, searched",
    [
        (True, "resnet18", torchvision.models.segmentation),
        (1, "resnet18", torchvision.models.segmentation),
        ("yes", "resnet18", torchvision.models.segmentation),
        (False, "fcn_resnet50", torchvision.models),
        (0, "fcn_resnet50", torchvision.models),
        (None, "fcn_resnet50", torchvision.models),
        ("", "fcn_resnet50", torchvision.models),
        (False, "no_such_model", torchvision.models),
    ],
    ids=["True", "1", "text", "False", "0", "None", "empty-text", "unknown"],
)
def test_name_is_looked_up_in_the_module_that_segmentation_selects(segmentation, name, searched):
    with pytest.raises(ValueError) as raised:
        bp.get_torchvision_model(name, segmentation)
    assert raised.value.args == (f"Cannot find model name: {name} in module {searched}",)


def test_an_attribute_that_is_no_builder_is_called_all_the_same():
    with pytest.raises(TypeError, match="'str' object is not callable"):
        bp.get_torchvision_model("__name__")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: bp.get_torchvision_model(None),
         "Argument 'model_name' has incorrect type (expected str, got NoneType)"),
        (lambda: bp.get_torchvision_model(type("Name", (str,), {})("resnet18")),
         "Argument 'model_name' has incorrect type (expected str, got Name)"),
        (lambda: bp.get_torchvision_model("a", False, 3),
         "get_torchvision_model() takes at most 2 positional arguments (3 given)"),
        (lambda: bp.get_huggingface_model(None, False),
         "Argument 'model_id' has incorrect type (expected str, got NoneType)"),
        (lambda: bp.get_huggingface_model("some/model"),
         "get_huggingface_model() takes exactly 2 positional arguments (1 given)"),
        (lambda: bp.get_huggingface_timm_model(b"some/model"),
         "Argument 'model_id' has incorrect type (expected str, got bytes)"),
    ],
    ids=["tv-None", "tv-str-subclass", "tv-too-many", "hf-None", "hf-no-segmentation", "timm-bytes"],
)
def test_bad_calls_raise_type_error_before_anything_is_done(call, message, messages):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert messages() == []


def test_declared_types():
    import inspect

    assert str(inspect.signature(bp.get_torchvision_model)) == (
        "(model_name: 'str', segmentation: 'bool' = False) -> 'Tuple[List[nn.Module], nn.Module, List[str]]'")
    assert str(inspect.signature(bp.get_huggingface_model)) == (
        "(model_id: 'str', segmentation: 'bool') -> "
        "'Tuple[Optional[List[Union[nn.Module, transforms.Lambda]]], nn.Module, Optional[List[str]]]'")
    assert str(inspect.signature(bp.get_huggingface_timm_model)) == "(model_id: 'str')"


# ---- the wrappers -------------------------------------------------------------


class DictOutput(torch.nn.Module):
    """Answers like a torchvision segmentation or transformers model: a mapping."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 1)

    def forward(self, x):
        y = self.conv(x)
        return {"out": y, "aux": -y, "logits": y.mean((2, 3))}


@pytest.mark.parametrize(
    "wrapper, shape",
    [("TorchvisionSegmentationWrapper", (2, 4, 5, 5)), ("TorchHfModelWrapper", (2, 4))],
    ids=["segmentation-out", "hf-logits"],
)
def test_wrappers_evaluate_and_switch_their_inner_model(wrapper, shape):
    inner = DictOutput().train()
    wrapped = getattr(bp, wrapper)(inner)

    assert isinstance(wrapped, torch.nn.Module) and wrapped.model is inner
    assert all_in_eval_mode(inner)  # the loaders switch the wrapper itself
    assert wrapped(x=torch.rand(2, 3, 5, 5)).shape == shape
    wrapped.train()
    assert inner.training and inner.conv.training
    with pytest.raises(TypeError):
        wrapped.forward()


# ---- transformers -------------------------------------------------------------

LABELS = {0: "cat", 1: "dog", 2: "fox"}
MEAN, STD = [0.5, 0.4, 0.3], [0.2, 0.25, 0.3]


@pytest.fixture(scope="module")
def vit_folder(tmp_path_factory):
    """A tiny ViT classifier and its image processor, saved as a hub folder."""
    from transformers import ViTConfig, ViTForImageClassification, ViTImageProcessor

    folder = tmp_path_factory.mktemp("vit")
    config = ViTConfig(image_size=32, patch_size=16, hidden_size=16, num_hidden_layers=1,
                       num_attention_heads=2, intermediate_size=16, id2label=LABELS,
                       label2id={v: k for k, v in LABELS.items()})
    ViTForImageClassification(config).save_pretrained(folder / "model_only")
    ViTForImageClassification(config).save_pretrained(folder)
    ViTImageProcessor(do_normalize=True, image_mean=MEAN, image_std=STD).save_pretrained(folder)
    return folder


@pytest.fixture(scope="module")
def segformer_folder(tmp_path_factory):
    from transformers import SegformerConfig, SegformerForSemanticSegmentation, SegformerImageProcessor

    folder = tmp_path_factory.mktemp("segformer")
    config = SegformerConfig(num_encoder_blocks=2, depths=[1, 1], sr_ratios=[2, 1], hidden_sizes=[8, 16],
                             patch_sizes=[7, 3], strides=[4, 2], num_attention_heads=[1, 1],
                             mlp_ratios=[2, 2], decoder_hidden_size=16, num_labels=5)
    SegformerForSemanticSegmentation(config).save_pretrained(folder)
    SegformerImageProcessor().save_pretrained(folder)
    return folder


def test_huggingface_classifier_triple(vit_folder, messages):
    preprocessing, model, class_list = bp.get_huggingface_model(str(vit_folder), False)

    resize, normalise = preprocessing
    assert isinstance(resize, transforms.Resize) and resize.size == [32, 32] and resize.antialias is True
    assert isinstance(normalise, transforms.Normalize)
    assert (list(normalise.mean), list(normalise.std)) == (MEAN, STD)
    assert isinstance(model, bp.TorchHfModelWrapper) and all_in_eval_mode(model)
    assert class_list == ["cat", "dog", "fox"]
    batch = torch.rand(2, 3, 32, 32)
    with torch.no_grad():
        assert torch.equal(model(batch), model.model(batch).logits)
    assert messages() == [f"Checking huggingface for {vit_folder}"]


def test_huggingface_segmentation_yields_logits_at_the_models_resolution(segformer_folder):
    preprocessing, model, class_list = bp.get_huggingface_model(str(segformer_folder), "yes")

    from transformers import SegformerForSemanticSegmentation

    assert isinstance(model.model, SegformerForSemanticSegmentation) and all_in_eval_mode(model)
    assert [type(step) for step in preprocessing] == [transforms.Normalize]  # no image_size
    assert len(class_list) == 5
    with torch.no_grad():
        assert model(torch.rand(1, 3, 64, 64)).shape == (1, 5, 16, 16)


@pytest.mark.parametrize("where", ["local-folder", "hub-name"])
def test_processor_that_cannot_be_loaded_fails_without_fallback(vit_folder, messages, monkeypatch, where):
    """A folder's failure is reported as the folder's, with the library's
    error as the cause; a hub name's error is the library's own."""
    monkeypatch.setattr(bp, "get_huggingface_timm_model", pytest.fail)
    if where == "local-folder":
        model_id = str(vit_folder / "model_only")
    else:
        model_id = "some/model"
        model = FakeHfModel(id2label=LABELS)
        monkeypatch.setattr(bp, "AutoModelForImageClassification", from_pretrained_returning(model))
        monkeypatch.setattr(bp, "AutoImageProcessor", from_pretrained_returning(OSError("no processor")))

    with pytest.raises((ValueError, OSError)) as raised:
        bp.get_huggingface_model(model_id, False)

    if where == "local-folder":
        assert type(raised.value) is ValueError and isinstance(raised.value.__cause__, OSError)
        assert str(raised.value).startswith(f"Unable to load the model folder {model_id}: ")
    else:
        assert str(raised.value) == "no processor" and type(raised.value) is OSError
    assert messages() == [f"Checking huggingface for {model_id}"]


class FakeHfModel(torch.nn.Module):
    def __init__(self, **config):
        super().__init__()
        self.config = types.SimpleNamespace(**config)
        self.conv = torch.nn.Conv2d(3, 2, 1)

    def forward(self, x):
        return {"logits": self.conv(x).mean((2, 3))}


def from_pretrained_returning(value):
    """An Auto class stand-in whose from_pretrained returns or raises `value`
    and records how it was called."""
    calls = []

    def from_pretrained(model_id, **options):
        calls.append(((model_id,), options))
        if isinstance(value, BaseException):
            raise value
        return value

    return types.SimpleNamespace(from_pretrained=from_pretrained, calls=calls)


@pytest.fixture
def fake_hf(monkeypatch):
    def install(config, processor):
        monkeypatch.setattr(bp, "AutoModelForImageClassification", from_pretrained_returning(FakeHfModel(**config)))
        monkeypatch.setattr(bp, "AutoImageProcessor",
                            from_pretrained_returning(types.SimpleNamespace(**processor)))
        return bp.get_huggingface_model("some/model", False)

    return install


@pytest.mark.parametrize(
    "segmentation, auto",
    [(False, "AutoModelForImageClassification"), (True, "AutoModelForSemanticSegmentation")],
    ids=["classification", "segmentation"],
)
def test_every_transformers_load_refuses_repository_code(monkeypatch, segmentation, auto):
    model_loader = from_pretrained_returning(FakeHfModel())
    processor_loader = from_pretrained_returning(types.SimpleNamespace())
    monkeypatch.setattr(bp, auto, model_loader)
    monkeypatch.setattr(bp, "AutoImageProcessor", processor_loader)

    bp.get_huggingface_model("some/model", segmentation)

    expected = [(("some/model",), {"trust_remote_code": False})]
    assert model_loader.calls == expected and processor_loader.calls == expected


def test_a_model_folders_own_code_never_runs(tmp_path):
    """transformers asks on standard input whether to run a folder's own
    Python; the loader must answer that itself, even when the user says yes."""
    folder, ran = tmp_path / "custom-model", tmp_path / "ran"
    folder.mkdir()
    (folder / "custom.py").write_text(
        f"open({str(ran)!r}, 'w').close()\n"
        "from transformers import PretrainedConfig\n"
        "class CustomConfig(PretrainedConfig):\n"
        "    model_type = 'korvex-custom'\n")
    (folder / "config.json").write_text(json.dumps({
        "model_type": "korvex-custom",
        "auto_map": {"AutoConfig": "custom.CustomConfig",
                     "AutoModelForImageClassification": "custom.CustomModel"}}))
    code = f"""
from korvex.vision import backbone_pt
try:
    backbone_pt.get_huggingface_model({str(folder)!r}, False)
except ValueError as error:
    # transformers refuses the folder, and says why.
    print("refused", "custom code" in str(error.__context__))
"""
    env = dict(os.environ, HF_HOME=str(tmp_path / "hf"), HF_HUB_OFFLINE="1")
    result = subprocess.run([sys.executable, "-c", code], input="y\n" * 4, env=env, cwd=tmp_path,
                            capture_output=True, text=True, timeout=240)
    assert not ran.exists(), result.stdout + result.stderr
    assert result.returncode == 0 and result.stdout.split() == ["refused", "True"], result.stderr


@pytest.mark.parametrize(
    "processor, steps",
    [
        ({}, []),
        ({"do_normalize": False, "do_flip_channels": 0}, []),
        ({"do_flip_channel_order": True}, [transforms.Lambda]),
        ({"do_flip_channels": True, "do_flip_channel_order": True}, [transforms.Lambda]),
        ({"do_normalize": 1, "image_mean": MEAN, "image_std": STD, "do_flip_channels": True},
         [transforms.Normalize, transforms.Lambda]),
    ],
    ids=["nothing", "falsy-keys", "flip-order", "both-flip-keys", "normalise-then-flip"],
)
def test_preprocessing_follows_the_processor_settings(fake_hf, processor, steps):
    preprocessing, model, _ = fake_hf({"id2label": {0: "a"}}, processor)
    assert [type(step) for step in preprocessing] == steps
    assert isinstance(model, bp.TorchHfModelWrapper)


@pytest.mark.parametrize(
    "image_size, size",
    [(224, [224, 224]), (64, [64, 64]), ((32, 48), [32, 48]), ([48, 32], [48, 32])],
    ids=["int-224", "int-64", "tuple-pair", "list-pair"],
)
def test_resize_takes_an_int_or_a_pair_from_the_configuration(fake_hf, image_size, size):
    [resize], _, _ = fake_hf({"image_size": image_size}, {})
    assert isinstance(resize, transforms.Resize) and resize.size == size and resize.antialias is True
    assert resize(torch.rand(1, 3, 20, 30)).shape == (1, 3, *size)


def test_channel_flip_step_reorders_the_first_three_channels(fake_hf):
    preprocessing, _, _ = fake_hf({}, {"do_flip_channel_order": True})
    flip = preprocessing[-1]
    rgb = torch.arange(3.0).reshape(1, 3, 1, 1).expand(2, 3, 4, 4)
    rgba = torch.arange(4.0).reshape(1, 4, 1, 1).expand(2, 4, 4, 4)

    assert torch.equal(flip(rgb)[:, :, 0, 0], torch.tensor([[2.0, 1.0, 0.0]] * 2))
    assert torch.equal(flip(rgba)[:, :, 0, 0], torch.tensor([[2.0, 1.0, 0.0]] * 2))
    with pytest.raises(IndexError):
        flip(torch.rand(3, 4, 4))


def test_missing_normalisation_values_raise_key_error(fake_hf):
    with pytest.raises(KeyError, match="image_std"):
        fake_hf({}, {"do_normalize": True, "image_mean": MEAN})


@pytest.mark.parametrize(
    "id2label, expected",
    [
        ({2: "c", 0: "a", 1: "b"}, ["a", "b", "c"]),
        ({0: "a", 2: "c"}, KeyError),
        (None, None),
    ],
    ids=["keys-in-any-order", "missing-key", "no-id2label"],
)
def test_class_list_by_output_index(fake_hf, messages, id2label, expected):
    config = {} if id2label is None else {"id2label": id2label}
    if expected is KeyError:
        with pytest.raises(KeyError):
            fake_hf(config, {})
        return
    preprocessing, model, class_list = fake_hf(config, {})
    assert class_list == expected
    assert preprocessing == [] and all_in_eval_mode(model)
    assert (NO_CLASS_LIST in messages()) == (id2label is None)


# ---- local model folders --------------------------------------------------------

HUB_ONLY = "get_huggingface_timm_model loads models from the HuggingFace hub only, and {} is a local folder."


@pytest.fixture
def in_a_work_folder(tmp_path, monkeypatch, vit_folder):
    """The working folder, which is also the home folder, holds model folders
    that cannot be loaded: "broken" (config.json is no JSON), "bad_processor"
    (preprocessor_config.json is no JSON) and "truncated" (model.safetensors
    cut short); and no "my_vit_typo"."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "broken").mkdir()
    (tmp_path / "broken" / "config.json").write_text('{"model_type": "vit",')
    for name in ["bad_processor", "truncated"]:
        shutil.copytree(vit_folder, tmp_path / name, ignore=shutil.ignore_patterns("model_only"))
    (tmp_path / "bad_processor" / "preprocessor_config.json").write_text("{")
    weights = tmp_path / "truncated" / "model.safetensors"
    weights.write_bytes(weights.read_bytes()[:200])
    return tmp_path


@pytest.mark.parametrize(
    "loader, model_id, expected, cause_names, hub_asked",
    [
        ("get_huggingface_model", "./my_vit_typo",
         "Model folder ./my_vit_typo not found: {work}/my_vit_typo is not a folder.", None, False),
        ("get_huggingface_model", "{work}/my_vit_typo",
         "Model folder {work}/my_vit_typo not found: {work}/my_vit_typo is not a folder.", None, False),
        ("get_huggingface_model", "~/my_vit_typo",
         "Model folder ~/my_vit_typo not found: {work}/my_vit_typo is not a folder.", None, False),
        ("get_huggingface_timm_model", "./my_vit_typo",
         "Model folder ./my_vit_typo not found: {work}/my_vit_typo is not a folder.", None, False),
        # A bare name is also a hub name, but a folder holding a model's config.json
        # is the user's model: its own failure is reported, and the hub is never asked.
        ("get_huggingface_model", "broken", "Unable to load the model folder broken: ", "config.json", False),
        ("get_huggingface_model", "./broken", "Unable to load the model folder ./broken: ", "config.json", False),
        ("get_huggingface_model", "~/broken", "Unable to load the model folder ~/broken: ", "config.json", False),
        ("get_huggingface_model", "./bad_processor", "Unable to load the model folder ./bad_processor: ",
         "preprocessor_config.json", False),
        ("get_huggingface_model", "./truncated", "Unable to load the model folder ./truncated: ", None, False),
        ("get_huggingface_timm_model", "./broken", HUB_ONLY.format("./broken"), None, False),
        ("get_huggingface_timm_model", "~/broken", HUB_ONLY.format("~/broken"), None, False),
    ],
    ids=["hf-missing-relative", "hf-missing-absolute", "hf-missing-home", "timm-missing", "hf-broken-config",
         "hf-broken-dot-path", "hf-broken-home", "hf-broken-processor", "hf-truncated-weights", "timm-folder",
         "timm-home-folder"],
)
def test_a_local_model_folder_is_reported_as_a_path(in_a_work_folder, monkeypatch, loader, model_id, expected,
                                                    cause_names, hub_asked):
    model_id, expected = model_id.format(work=in_a_work_folder), expected.format(work=in_a_work_folder)
    asked = []

    def hub_without_it(name, pretrained):
        asked.append(name)
        raise OSError(f"{name} is not on the hub")

    monkeypatch.setattr(bp, "timm", types.SimpleNamespace(create_model=hub_without_it))

    with pytest.raises(ValueError) as raised:
        getattr(bp, loader)(model_id, *([False] if loader == "get_huggingface_model" else []))

    message = str(raised.value)
    if expected.endswith(": "):  # the cause is the libraries' own word on the folder
        assert message == expected + str(raised.value.__cause__)
        assert cause_names is None or cause_names in message
    else:
        assert message == expected
    assert asked == ([f"hf_hub:{model_id}"] if hub_asked else [])


@pytest.mark.parametrize("written", ["./{name}", "~/{name}", "{name}", "{folder}"],
                         ids=["dot-path", "home", "bare-name", "absolute"])
def test_a_local_folder_loads_however_it_is_written(vit_folder, monkeypatch, written):
    monkeypatch.chdir(vit_folder.parent)
    monkeypatch.setenv("HOME", str(vit_folder.parent))

    _, model, class_list = bp.get_huggingface_model(written.format(name=vit_folder.name, folder=vit_folder), False)

    assert isinstance(model, bp.TorchHfModelWrapper) and class_list == ["cat", "dog", "fox"]


# ---- timm and the fallback to it ----------------------------------------------


@pytest.fixture
def hub_cache(tmp_path, monkeypatch):
    """A local HuggingFace cache holding the timm model "korvex/tiny-vit"."""
    import huggingface_hub.constants
    import timm

    model = timm.create_model("test_vit", num_classes=3)
    repo = tmp_path / "models--korvex--tiny-vit"
    revision = "0" * 40
    timm.models.save_for_hf(model, repo / "snapshots" / revision)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text(revision)
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_CACHE", str(tmp_path))
    return model


@pytest.mark.parametrize("refusal", [ValueError("unknown"), FileNotFoundError("gone")], ids=["ValueError", "OSError"])
def test_identifier_refused_by_transformers_falls_back_to_timm(hub_cache, messages, monkeypatch, refusal):
    monkeypatch.setattr(bp, "AutoModelForImageClassification", from_pretrained_returning(refusal))

    preprocessing, model, class_list = bp.get_huggingface_model("korvex/tiny-vit", False)

    assert preprocessing is None and class_list is None
    assert type(model) is type(hub_cache) and all_in_eval_mode(model)  # not wrapped
    assert torch.equal(model.head.weight, hub_cache.head.weight)
    assert messages() == ["Checking huggingface for korvex/tiny-vit", NO_CLASS_LIST, NO_PREPROCESSING]


@pytest.mark.parametrize("loader", ["get_huggingface_timm_model", "get_huggingface_model"])
def test_a_folder_named_like_a_hub_model_does_not_hide_it(hub_cache, tmp_path, monkeypatch, loader):
    """timm never reads a folder, and transformers, having tried the folder,
    leaves the name to timm's fallback."""
    work = tmp_path / "work"
    (work / "korvex" / "tiny-vit").mkdir(parents=True)
    monkeypatch.chdir(work)

    _, model, _ = getattr(bp, loader)("korvex/tiny-vit", *([False] if loader == "get_huggingface_model" else []))

    assert torch.equal(model.head.weight, hub_cache.head.weight)


HUB_OFFLINE = ("Offline mode is on (HF_HUB_OFFLINE), and model {} is not in the local HuggingFace cache. "
               "Unset HF_HUB_OFFLINE to download it.")
HUB_UNREACHABLE = ("Could not reach the HuggingFace hub at {} ({}), and model {} is not in the local HuggingFace "
                   "cache. Check the connection and try again.")
NOT_ON_HUB = "Unable to find model {} on HuggingFace"
HUB_UNREACHABLE_BY_PROXY = ("Could not reach the HuggingFace hub at {} through the proxy {} ({}), and model {} is not "
                            "in the local HuggingFace cache. Check the proxy and the connection and try again.")
GATED = ("Model {} on HuggingFace is gated: request access on its page ({}), then log in with a token of an account "
         "that was given access (set HF_TOKEN or run `hf auth login`) and try again.")


def test_identifier_that_neither_library_finds_offline(hub_cache, messages):
    with pytest.raises(ValueError) as raised:
        bp.get_huggingface_model("korvex/absent", False)

    error = raised.value
    assert error.args == (HUB_OFFLINE.format("korvex/absent"),)
    assert isinstance(error.__context__, OSError) and error.__cause__ is None
    assert not error.__suppress_context__
    assert isinstance(error.__context__.__context__, OSError)  # transformers' refusal
    assert messages() == ["Checking huggingface for korvex/absent"]


def test_a_folder_named_like_a_hub_model_does_not_hide_that_the_hub_is_offline(hub_cache, tmp_path, monkeypatch):
    (tmp_path / "work" / "korvex" / "absent").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "work")

    with pytest.raises(ValueError) as raised:
        bp.get_huggingface_model("korvex/absent", False)

    assert str(raised.value) == HUB_OFFLINE.format("korvex/absent")


@pytest.mark.parametrize("cached", ["whole-model", "configuration-only"])
def test_a_transformers_model_partly_cached_offline_says_offline_first(hub_cache, vit_folder, tmp_path, cached):
    """Offline, timm falls back on what the cache holds of a transformers
    model: its configuration, which timm cannot read."""
    snapshot = tmp_path / "models--korvex--tiny-hf" / "snapshots" / ("0" * 40)
    shutil.copytree(vit_folder, snapshot, ignore=shutil.ignore_patterns("model_only"))
    (snapshot.parent.parent / "refs").mkdir()
    (snapshot.parent.parent / "refs" / "main").write_text("0" * 40)
    if cached == "configuration-only":
        (snapshot / "model.safetensors").unlink()
        with pytest.raises(ValueError) as raised:
            bp.get_huggingface_model("korvex/tiny-hf", False)
        assert str(raised.value) == HUB_OFFLINE.format("korvex/tiny-hf")
    else:
        _, model, class_list = bp.get_huggingface_model("korvex/tiny-hf", False)
        assert isinstance(model, bp.TorchHfModelWrapper) and class_list == ["cat", "dog", "fox"]


class AbsentModelsHub(http.server.BaseHTTPRequestHandler):
    """A hub that holds no model: every file is in a repository not found
    (a mirror says so with a bare 404)."""

    asked = []
    status = 404
    error_code = "RepoNotFound"

    def answer(self):
        self.asked.append(self.path)
        self.send_response(self.status)
        if self.error_code:
            self.send_header("X-Error-Code", self.error_code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_HEAD = do_GET = answer

    def log_message(self, *args):
        pass


@pytest.fixture
def hub_endpoints():
    """The address of a hub that holds no model, of a mirror that says so
    with a bare 404, of a hub whose every model is gated (with the paths
    asked of them all), and of a closed port."""
    handler = type("Hub", (AbsentModelsHub,), {"asked": []})
    kinds = {"no-such-model": handler, "mirror-without-it": type("Mirror", (handler,), {"error_code": None}),
             "gated": type("Gated", (handler,), {"status": 401, "error_code": "GatedRepo"})}
    servers = {kind: serve(kind_handler) for kind, kind_handler in kinds.items()}
    yield {**{kind: f"http://127.0.0.1:{server.server_address[1]}" for kind, server in servers.items()},
           "no-connection": f"http://127.0.0.1:{closed_port()}", "asked": handler.asked}
    for each in servers.values():
        each.shutdown()
        each.server_close()


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def closed_port():
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        return closed.getsockname()[1]


def fields_of(template, message):
    """The values in `message` at the {} of `template`, or None where it does not fit."""
    match = re.fullmatch(re.escape(template).replace(re.escape("{}"), "(.*)"), message, flags=re.S)
    return match and match.groups()


LOAD_WITH_BOTH_LOADERS = """
import json, time
time.sleep = lambda seconds: None  # the hub client's retries wait ~23 s per file
from korvex.vision import backbone_pt
said = {}
for loader, extra in [("get_huggingface_model", [False]), ("get_huggingface_timm_model", [])]:
    try:
        getattr(backbone_pt, loader)("korvex/absent", *extra)
        said[loader] = "loaded"
    except ValueError as error:
        said[loader] = str(error)
print(json.dumps(said))
"""


@pytest.mark.parametrize("hub", ["offline", "no-connection", "no-such-model", "mirror-without-it", "gated"])
def test_a_hub_model_that_cannot_be_fetched_says_why_first(run_python, tmp_path, hub_endpoints, hub):
    """Offline mode, a failed connection and a gated model are named before
    anything else; only a hub that answered can say the model is not there."""
    env = {"HF_HOME": str(tmp_path / "hf"), "HF_HUB_CACHE": str(tmp_path / "hf" / "hub"),
           "HF_HUB_OFFLINE": "1" if hub == "offline" else "0", "TRANSFORMERS_OFFLINE": "0",
           "HF_ENDPOINT": hub_endpoints["no-such-model" if hub == "offline" else hub], "HF_TOKEN": "hf_" + "k" * 34}
    result = run_python(LOAD_WITH_BOTH_LOADERS, env=env)
    assert result.returncode == 0, result.stderr

    said = json.loads(result.stdout.splitlines()[-1])
    assert said.keys() == {"get_huggingface_model", "get_huggingface_timm_model"}
    for message in said.values():
        if hub == "offline":
            assert message == HUB_OFFLINE.format("korvex/absent")
        elif hub == "no-connection":
            endpoint, cause, model_id = fields_of(HUB_UNREACHABLE, message) or pytest.fail(message)
            assert (endpoint, model_id) == (hub_endpoints[hub], "korvex/absent") and "Connection refused" in cause
        elif hub == "gated":
            assert message == GATED.format("korvex/absent", hub_endpoints[hub] + "/korvex/absent")
            assert env["HF_TOKEN"] not in message
        else:
            assert message == NOT_ON_HUB.format("korvex/absent")
    # Offline, the hub is never asked; otherwise it is, by both libraries.
    assert (len(hub_endpoints["asked"]) >= 2) == (hub != "offline" and hub != "no-connection")


class ProxyAskingCredentials(http.server.BaseHTTPRequestHandler):
    """A proxy that takes no credentials: it asks for them, whatever came."""

    def answer(self):
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="office"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_CONNECT = do_HEAD = do_GET = answer

    def log_message(self, *args):
        pass


def environment_without_proxies():
    return {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


@pytest.mark.parametrize("proxy", ["asking-credentials", "closed", "bypassed-for-the-hub"])
def test_a_proxy_that_stops_the_hub_is_named_without_its_credentials(tmp_path, proxy):
    asking = serve(ProxyAskingCredentials)
    address = f"http://127.0.0.1:{closed_port() if proxy == 'closed' else asking.server_address[1]}"
    hub = f"http://127.0.0.1:{closed_port()}" if proxy == "bypassed-for-the-hub" else "https://hub.invalid"
    env = environment_without_proxies()
    env.update({"HF_HOME": str(tmp_path / "hf"), "HF_HUB_CACHE": str(tmp_path / "hf" / "hub"), "HF_HUB_OFFLINE": "0",
                "TRANSFORMERS_OFFLINE": "0", "HF_ENDPOINT": hub, "NO_PROXY": "127.0.0.1",
                "HTTP_PROXY": address.replace("//", "//office:s3cret@"),
                "HTTPS_PROXY": address.replace("//", "//office:s3cret@")})
    try:
        result = subprocess.run([sys.executable, "-c", LOAD_WITH_BOTH_LOADERS], env=env, cwd=tmp_path,
                                capture_output=True, text=True, timeout=240)
    finally:
        asking.shutdown()
        asking.server_close()
    assert result.returncode == 0, result.stderr

    said = json.loads(result.stdout.splitlines()[-1])
    assert said.keys() == {"get_huggingface_model", "get_huggingface_timm_model"}
    for message in said.values():
        assert "s3cret" not in message and "office" not in message
        if proxy == "bypassed-for-the-hub":
            endpoint, cause, _ = fields_of(HUB_UNREACHABLE, message) or pytest.fail(message)
            assert endpoint == hub and "Connection refused" in cause
        else:
            endpoint, named, cause, _ = fields_of(HUB_UNREACHABLE_BY_PROXY, message) or pytest.fail(message)
            assert (endpoint, named) == (hub, address)
            assert ("407" if proxy == "asking-credentials" else "Connection refused") in cause


@pytest.mark.parametrize(
    "hub_offline, transformers_offline, named",
    [("1", None, "HF_HUB_OFFLINE"), (None, "1", "TRANSFORMERS_OFFLINE"), ("", "YES", "TRANSFORMERS_OFFLINE"),
     ("true", "1", "HF_HUB_OFFLINE")],
    ids=["hub-variable", "transformers-variable", "hub-variable-empty", "both"],
)
def test_offline_mode_names_the_variable_that_turned_it_on(run_python, tmp_path, hub_offline, transformers_offline,
                                                           named):
    """The hub client reads TRANSFORMERS_OFFLINE when HF_HUB_OFFLINE is unset
    or empty: unsetting a variable that is not set would change nothing."""
    env = {k: v for k, v in os.environ.items() if k not in ("HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE")}
    env.update({"HF_HOME": str(tmp_path / "hf"), "HF_HUB_CACHE": str(tmp_path / "hf" / "hub")})
    env.update({k: v for k, v in [("HF_HUB_OFFLINE", hub_offline), ("TRANSFORMERS_OFFLINE", transformers_offline)]
                if v is not None})
    result = subprocess.run([sys.executable, "-c", LOAD_WITH_BOTH_LOADERS], env=env, cwd=tmp_path,
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr

    said = json.loads(result.stdout.splitlines()[-1])
    expected = HUB_OFFLINE.replace("HF_HUB_OFFLINE", named).format("korvex/absent")
    assert said == {"get_huggingface_model": expected, "get_huggingface_timm_model": expected}


@pytest.mark.parametrize("segmentation", [False, True])
def test_other_errors_of_transformers_propagate(monkeypatch, segmentation):
    auto = "AutoModelForSemanticSegmentation" if segmentation else "AutoModelForImageClassification"
    monkeypatch.setattr(bp, auto, from_pretrained_returning(RuntimeError("broken")))
    monkeypatch.setattr(bp, "get_huggingface_timm_model", pytest.fail)
    with pytest.raises(RuntimeError, match="broken"):
        bp.get_huggingface_model("some/model", segmentation)


def test_timm_errors_other_than_os_errors_propagate(monkeypatch):
    def create_model(name, pretrained):
        assert (name, pretrained) == ("hf_hub:some/model", True)
        raise RuntimeError("bad checkpoint")

    monkeypatch.setattr(bp, "timm", types.SimpleNamespace(create_model=create_model))
    with pytest.raises(RuntimeError, match="bad checkpoint"):
        bp.get_huggingface_timm_model(model_id="some/model")


@pytest.mark.parametrize(
    "module, function",
    [
        ("korvex.vision.backbone_pt", "get_torchvision_model"),
        ("korvex.vision.backbone_pt", "get_huggingface_model"),
        ("korvex.vision.backbone_pt", "get_huggingface_timm_model"),
        ("korvex.vision.backbone_tf", "get_keras_model"),
    ],
)
def test_help_on_a_loader_names_its_arguments_and_its_triple(module, function):
    import importlib
    import inspect

    loader = getattr(importlib.import_module(module), function)
    for name in inspect.signature(loader).parameters:
        assert f"{name}:" in loader.__doc__, name
    assert "Returns (" in loader.__doc__
