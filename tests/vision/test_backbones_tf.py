"""Keras applications loader: selectors, the triple, and the real builder
with its ImageNet weights read from a local file instead of the network."""
import inspect
import types

import numpy as np
import pytest

tf = pytest.importorskip("tensorflow")

from korvex.vision import backbone_tf as bt  # noqa: E402
from korvex.vision import label_sets  # noqa: E402


class Recorder:
    """A builder stand-in that records how it was called."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return object()


def preprocess_input(x):
    return x


@pytest.fixture
def fake_applications(monkeypatch):
    builder = Recorder()
    namespace = types.SimpleNamespace(Builder=builder, preprocess_input=preprocess_input, empty=None)
    setattr(namespace, "a.b", builder)
    setattr(namespace, "Builder\n", builder)
    applications = types.SimpleNamespace(fake=namespace, unset=None,
                                         headless=types.SimpleNamespace(Builder=Recorder()))
    monkeypatch.setattr(bt, "applications", applications)
    return builder


@pytest.mark.parametrize(
    "selector",
    ["fake.Builder", "fake.a.b", "fake.Builder\n"],
    ids=["plain", "split-at-first-dot", "final-line-break"],
)
def test_selector_picks_builder_and_calls_it_for_imagenet_logits(fake_applications, selector):
    preprocessing, model, class_list = bt.get_keras_model(selector)

    assert fake_applications.calls == [((), {"weights": "imagenet", "include_top": True,
                                             "classifier_activation": None})]
    assert preprocessing == [preprocess_input]
    assert class_list is label_sets.imagenet
    again = bt.get_keras_model(model_selector=selector)
    assert again[0] is not preprocessing and again[1] is not model and again[2] is class_list


@pytest.mark.parametrize(
    "selector, message",
    [
        ("MobileNet", "Model name: MobileNet does not fit the expected format 'namespace.model'"),
        ("", "Model name:  does not fit the expected format 'namespace.model'"),
        ("fake\n.Builder", "Model name: fake\n.Builder does not fit the expected format 'namespace.model'"),
        (".", "Cannot find namespace:  in tf.keras.applications"),
        ("nowhere.Builder", "Cannot find namespace: nowhere in tf.keras.applications"),
        ("unset.Builder", "Cannot find namespace: unset in tf.keras.applications"),
        ("fake.", "Cannot find model name:  in module tf.keras.applications.fake"),
        ("fake.Missing", "Cannot find model name: Missing in module tf.keras.applications.fake"),
        ("fake.empty", "Cannot find model name: empty in module tf.keras.applications.fake"),
    ],
    ids=["no-dot", "empty", "inner-line-break", "only-dot", "no-namespace", "namespace-None",
         "empty-model", "no-model", "model-None"],
)
def test_selector_errors(fake_applications, selector, message):
    with pytest.raises(ValueError) as raised:
        bt.get_keras_model(selector)
    assert raised.value.args == (message,)
    assert fake_applications.calls == []


def test_namespace_without_preprocess_input_fails_after_building(fake_applications):
    with pytest.raises(AttributeError, match="preprocess_input"):
        bt.get_keras_model("headless.Builder")
    assert len(bt.applications.headless.Builder.calls) == 1


@pytest.mark.parametrize(
    "value, type_name",
    [(None, "NoneType"), (b"mobilenet.MobileNet", "bytes"), (type("Selector", (str,), {})("a.b"), "Selector")],
    ids=["None", "bytes", "str-subclass"],
)
def test_selector_must_be_exactly_str(value, type_name):
    with pytest.raises(TypeError) as raised:
        bt.get_keras_model(value)
    assert str(raised.value) == f"Argument 'model_selector' has incorrect type (expected str, got {type_name})"


def test_module_surface():
    assert bt.model_selector_pattern == "^.*\\..*$"
    assert bt.Preprocessing == bt.Callable[[bt.T], bt.T]
    assert str(inspect.signature(bt.get_keras_model)) == (
        "(model_selector: 'str') -> 'Tuple[List[Preprocessing], Model, List[str]]'")
    with pytest.raises(TypeError):
        bt.get_keras_model("a.b", "c")


def test_real_builder_loads_imagenet_weights_from_its_weights_file(tmp_path, monkeypatch):
    """The builder's own download is replaced by a local weights file made
    from a model built without weights, so the loaded model must match it."""
    from keras.src.utils import file_utils

    reference = tf.keras.applications.mobilenet.MobileNet(weights=None, classifier_activation=None)
    weights_file = str(tmp_path / "mobilenet.weights.h5")
    reference.save_weights(weights_file)
    requested = []

    def get_file(fname, origin, **options):
        requested.append(origin)
        return weights_file

    monkeypatch.setattr(file_utils, "get_file", get_file)

    preprocessing, model, class_list = bt.get_keras_model("mobilenet.MobileNet")

    assert requested and requested[0].endswith(".h5")
    assert preprocessing == [tf.keras.applications.mobilenet.preprocess_input]
    assert class_list is label_sets.imagenet
    images = np.random.default_rng(0).uniform(0, 255, (1, 224, 224, 3)).astype("float32")
    batch = preprocessing[0](images)
    logits = model(batch).numpy()
    assert logits.shape == (1, 1000)
    np.testing.assert_allclose(logits, reference(batch).numpy(), rtol=1e-5, atol=1e-5)
    assert not np.allclose(logits.sum(), 1.0)  # no softmax on the head


def test_weights_that_cannot_be_fetched_name_the_failed_connection(tmp_path, monkeypatch):
    """Without a connection the builder's own error names it, and the loader
    passes it on rather than calling the model missing."""
    import socket

    from keras.src.applications import mobilenet
    from keras.src.backend import config

    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
    monkeypatch.setattr(config, "_KERAS_DIR", str(tmp_path))  # an empty weights cache
    monkeypatch.setattr(mobilenet, "BASE_WEIGHT_PATH", f"http://127.0.0.1:{closed_port}/")

    with pytest.raises(Exception) as raised:
        bt.get_keras_model("mobilenet.MobileNet")

    message = str(raised.value)
    assert f"127.0.0.1:{closed_port}" in message and "Connection refused" in message
    assert not isinstance(raised.value, ValueError) and "Cannot find" not in message
