"""Device choice and seeding on PyTorch and TensorFlow."""
import os
import random
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest
import tensorflow as tf
import torch

from korvex.common_utils import runtime_pt, runtime_tf


def probe(result):
    return lambda: result


def fake_torch(cuda, mps=None, has_mps=True):
    backends = SimpleNamespace(mps=SimpleNamespace(is_available=probe(mps))) if has_mps else SimpleNamespace()
    return SimpleNamespace(cuda=SimpleNamespace(is_available=probe(cuda)), backends=backends)


@pytest.mark.parametrize("torch_double,expected", [
    # torch.backends is not read once CUDA answers.
    (SimpleNamespace(cuda=SimpleNamespace(is_available=probe(True))), "cuda"),
    (fake_torch(cuda=[0]), "cuda"),
    (fake_torch(cuda=False, mps=True), "mps"),
    (fake_torch(cuda=None, mps="yes"), "mps"),
    (fake_torch(cuda=False, mps=False), "cpu"),
    (fake_torch(cuda=0, mps=None), "cpu"),
], ids=["cuda-without-backends", "cuda-truthy", "mps", "mps-truthy", "neither", "none-and-zero"])
def test_torch_device(monkeypatch, torch_double, expected):
    monkeypatch.setattr(runtime_pt, "torch", torch_double)
    assert runtime_pt.get_device() == expected


def test_torch_device_without_mps_support_fails_instead_of_cpu(monkeypatch):
    monkeypatch.setattr(runtime_pt, "torch", fake_torch(cuda=False, has_mps=False))
    with pytest.raises(AttributeError):
        runtime_pt.get_device()


@pytest.mark.parametrize("gpus,expected", [([], "CPU"), (["gpu:0"], "GPU"), (["gpu:0", "gpu:1"], "GPU")],
                         ids=["none", "one", "two"])
def test_tensorflow_device(monkeypatch, gpus, expected):
    asked = []

    def list_physical_devices(*args):
        asked.append(args)
        return gpus

    monkeypatch.setattr(runtime_tf, "tf", SimpleNamespace(config=SimpleNamespace(
        list_physical_devices=list_physical_devices)))
    assert runtime_tf.get_device() == expected
    assert asked == [("GPU",)]


def test_real_devices_are_named():
    assert runtime_pt.get_device() in {"cuda", "mps", "cpu"}
    assert runtime_tf.get_device() in {"GPU", "CPU"}


class Steps:
    """Stands in for the libraries a module seeds and records each call in order."""

    def __init__(self, refuse=None):
        self.calls, self.refuse = [], refuse
        record = self.step
        self.cudnn = SimpleNamespace(deterministic=None, benchmark=None)
        self.torch = SimpleNamespace(
            manual_seed=record("torch.manual_seed"),
            cuda=SimpleNamespace(manual_seed=record("torch.cuda.manual_seed")),
            backends=SimpleNamespace(cudnn=self.cudnn))
        self.tf = SimpleNamespace(random=SimpleNamespace(set_seed=record("tf.random.set_seed")))
        self.np = SimpleNamespace(integer=np.integer, random=SimpleNamespace(
            seed=record("np.random.seed"), RandomState=record("np.random.RandomState")))
        self.random = SimpleNamespace(seed=record("random.seed"), Random=record("random.Random"))
        self.os = SimpleNamespace(environ=self.Environ(self.calls))

    def step(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == self.refuse:
                raise ValueError("refused seed")
        return call

    class Environ(dict):
        def __init__(self, calls):
            super().__init__()
            self.calls = calls

        def __setitem__(self, key, value):
            self.calls.append(("environ", (key, value), {}))
            super().__setitem__(key, value)

    def install(self, monkeypatch, module, framework):
        for name in (framework, "np", "random", "os"):
            monkeypatch.setattr(module, name, getattr(self, name))

    def names(self):
        return [name for name, _, _ in self.calls]


# PYTHONHASHSEED is written only for an integer the interpreter accepts as a
# hash seed; any other text makes every child Python process abort at start.
SEEDS = [
    (42, "42"), (0, "0"), (4294967295, "4294967295"), (np.int64(7), "7"),
    ("7", None), (None, None), (True, None), (False, None), (-1, None), (4294967296, None), (1.0, None),
]
SEED_IDS = ["int", "zero", "largest", "numpy-int", "text", "None", "True", "False", "negative", "too-large",
            "float"]


# Private generators of NumPy and random try the seed first, so that a seed
# either refuses changes nothing.
CHECKS = ["np.random.RandomState", "random.Random"]


@pytest.mark.parametrize("module,framework,order", [
    (runtime_pt, "torch", CHECKS + ["torch.manual_seed", "torch.cuda.manual_seed", "np.random.seed",
                                    "random.seed", "environ"]),
    (runtime_tf, "tf", CHECKS + ["np.random.seed", "random.seed", "environ", "tf.random.set_seed"]),
], ids=["pt", "tf"])
@pytest.mark.parametrize("seed,text", SEEDS, ids=SEED_IDS)
def test_set_seed_steps_in_order(monkeypatch, module, framework, order, seed, text):
    steps = Steps()
    steps.install(monkeypatch, module, framework)
    assert module.set_seed(seed) is None
    assert steps.names() == [name for name in order if name != "environ" or text is not None]
    # A NumPy integer reaches every generator as the int it holds.
    passed = int(seed) if isinstance(seed, np.integer) else seed
    for name, args, kwargs in steps.calls:
        expected = ("PYTHONHASHSEED", text) if name == "environ" else (passed,)
        assert args == expected and kwargs == {}
        assert all(type(arg) is type(want) for arg, want in zip(args, expected))
    if framework == "torch":
        assert steps.cudnn.deterministic is True and steps.cudnn.benchmark is False


@pytest.mark.parametrize("module,seed", [(runtime_tf, None), (runtime_pt, True), (runtime_tf, True)],
                         ids=["tf-None", "pt-True", "tf-True"])
def test_a_seed_that_is_no_hash_seed_leaves_child_processes_able_to_start(restored_seed_state, module, seed):
    module.set_seed(seed)
    assert os.environ["PYTHONHASHSEED"] == "0"
    child = subprocess.run([sys.executable, "-c", "pass"], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr


@pytest.mark.parametrize("module,framework,refuse,done", [
    # A seed that torch refuses changes nothing.
    (runtime_pt, "torch", "torch.manual_seed", CHECKS + ["torch.manual_seed"]),
    # TensorFlow is seeded last: the other generators are already seeded.
    (runtime_tf, "tf", "tf.random.set_seed",
     CHECKS + ["np.random.seed", "random.seed", "environ", "tf.random.set_seed"]),
    # A seed that the checks refuse seeds nothing, on either framework.
    (runtime_pt, "torch", "random.Random", CHECKS),
    (runtime_tf, "tf", "np.random.RandomState", CHECKS[:1]),
], ids=["pt", "tf", "pt-check", "tf-check"])
def test_set_seed_stops_at_the_first_refusal(monkeypatch, module, framework, refuse, done):
    steps = Steps(refuse=refuse)
    steps.install(monkeypatch, module, framework)
    with pytest.raises(ValueError, match="refused seed"):
        module.set_seed(3)
    assert steps.names() == done
    assert steps.cudnn.deterministic is None


@pytest.fixture
def restored_seed_state(monkeypatch):
    """Puts PYTHONHASHSEED and the cuDNN switches back after the test; called,
    it sets them to values that no set_seed writes."""
    cudnn = torch.backends.cudnn
    monkeypatch.setattr(cudnn, "deterministic", cudnn.deterministic)
    monkeypatch.setattr(cudnn, "benchmark", cudnn.benchmark)

    def reset():
        os.environ["PYTHONHASHSEED"] = "0"
        cudnn.deterministic, cudnn.benchmark = False, True

    monkeypatch.setenv("PYTHONHASHSEED", "0")
    return reset


def draws(framework_draw):
    return framework_draw(), np.random.rand(3).tolist(), random.random()


def test_torch_seed_makes_draws_repeatable(restored_seed_state):
    runtime_pt.set_seed(1234)
    first = draws(lambda: torch.rand(3).tolist())
    assert torch.backends.cudnn.deterministic is True
    assert torch.backends.cudnn.benchmark is False
    assert os.environ["PYTHONHASHSEED"] == "1234"
    runtime_pt.set_seed(1234)
    assert draws(lambda: torch.rand(3).tolist()) == first
    runtime_pt.set_seed(99)
    assert os.environ["PYTHONHASHSEED"] == "99"
    assert draws(lambda: torch.rand(3).tolist()) != first


SEED_TWINS = [
    (runtime_pt, lambda: torch.rand(3).tolist()),
    (runtime_tf, lambda: tf.random.uniform((3,)).numpy().tolist()),
]


@pytest.mark.parametrize("module,framework_draw", SEED_TWINS, ids=["pt", "tf"])
@pytest.mark.parametrize("seed", [np.int64(7), np.uint8(7), np.int32(7)], ids=["int64", "uint8", "int32"])
def test_a_numpy_integer_seeds_like_its_int(restored_seed_state, module, framework_draw, seed):
    module.set_seed(7)
    expected = draws(framework_draw)
    restored_seed_state()
    assert module.set_seed(seed) is None
    assert draws(framework_draw) == expected
    assert os.environ["PYTHONHASHSEED"] == "7"
    if module is runtime_pt:
        assert torch.backends.cudnn.deterministic is True and torch.backends.cudnn.benchmark is False


def generator_states():
    return (torch.get_rng_state(), np.random.get_state()[1].copy(), random.getstate(),
            os.environ.get("PYTHONHASHSEED"), torch.backends.cudnn.deterministic, torch.backends.cudnn.benchmark)


# Each seed is refused by a later step than the first of its framework today:
# NumPy refuses a negative, too large, float or text seed after torch took it;
# random refuses a list after NumPy took it.
@pytest.mark.parametrize("module,seed,error", [
    (runtime_pt, -1, ValueError),
    (runtime_pt, 2 ** 32, ValueError),
    (runtime_pt, 1.5, TypeError),
    (runtime_pt, "7", TypeError),
    (runtime_tf, [1, 2], TypeError),
    (runtime_tf, np.arange(3), TypeError),
], ids=["pt-negative", "pt-too-large", "pt-float", "pt-text", "tf-list", "tf-array"])
def test_a_refused_seed_seeds_nothing(restored_seed_state, module, seed, error):
    torch.manual_seed(11), np.random.seed(11), random.seed(11)
    before = generator_states()
    with pytest.raises(error):
        module.set_seed(seed)
    after = generator_states()
    assert torch.equal(after[0], before[0]) and (after[1] == before[1]).all()
    assert after[2:] == before[2:]


def test_tensorflow_seed_makes_draws_repeatable(restored_seed_state):
    runtime_tf.set_seed(1234)
    first = draws(lambda: tf.random.uniform((3,)).numpy().tolist())
    assert os.environ["PYTHONHASHSEED"] == "1234"
    runtime_tf.set_seed(1234)
    assert draws(lambda: tf.random.uniform((3,)).numpy().tolist()) == first


@pytest.mark.parametrize("call", [
    lambda m: m.get_device(1),
    lambda m: m.get_device(device="cpu"),
    lambda m: m.set_seed(),
    lambda m: m.set_seed(1, 2),
    lambda m: m.set_seed(1, other=2),
    lambda m: m.set_seed(1, seed=2),
], ids=["device-positional", "device-keyword", "seed-missing", "seed-two", "seed-unknown-keyword",
        "seed-twice"])
@pytest.mark.parametrize("module", [runtime_pt, runtime_tf], ids=["pt", "tf"])
def test_bad_calls_are_refused(module, call):
    with pytest.raises(TypeError):
        call(module)


def test_seed_by_keyword(restored_seed_state):
    assert runtime_pt.set_seed(seed=5) is None
    assert os.environ["PYTHONHASHSEED"] == "5"
