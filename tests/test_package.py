"""The package as installed: every module a compiled extension, both
frameworks usable in one process."""
import ctypes.util
import importlib
import importlib.machinery
import os
import re
import shutil
import subprocess
import sys
import tomllib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

ROOT = Path(__file__).resolve().parents[1]

MODULES = [
    "korvex.env",
    "korvex.common_utils.monitoring",
    "korvex.common_utils.console",
    "korvex.common_utils.rate_probe",
    "korvex.common_utils.job_reporter",
    "korvex.common_utils.run_ledger",
    "korvex.vision.transforms",
    "korvex.vision.augment_tf",
    "korvex.vision.criteria_tf",
    "korvex.vision.objectives",
    "korvex.vision.chart_specs",
    "korvex.vision.generation",
    "korvex.vision.synthesis_tf",
    "korvex.vision.label_sets",
    "korvex.common_utils.runtime_pt",
    "korvex.common_utils.runtime_tf",
    "korvex.common_utils.requirements",
    "korvex.common_utils.dep_check",
    "korvex.vision.backbone_pt",
    "korvex.vision.backbone_tf",
    "korvex.vision.saliency",
    "korvex.vision.attribution_tf",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_is_a_compiled_extension_without_stray_names(name):
    module = importlib.import_module(name)
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)
    # The type of the compiled functions is no name of the module.
    stray = [key for key, value in vars(module).items()
             if isinstance(value, type) and value.__module__ == name and value.__name__ == "function"]
    assert stray == []


def test_version_is_text():
    import korvex
    assert isinstance(korvex.__version__, str)


def test_torch_and_tensorflow_in_one_process(run_python):
    result = run_python("""
import numpy as np
from korvex.vision import transforms, augment_tf
import torch, tensorflow as tf
batch = np.arange(2 * 3 * 4 * 5, dtype=np.float32).reshape(2, 3, 4, 5)
a = transforms.normalise_each(torch.from_numpy(batch)).numpy()
b = augment_tf.normalise_each(tf.constant(batch)).numpy()
print(type(transforms.__loader__).__name__, type(augment_tf.__loader__).__name__,
      a.shape == b.shape == batch.shape, np.allclose(a, b, atol=1e-6), float(a.max()))
""")
    assert result.stdout.split() == ["ExtensionFileLoader", "ExtensionFileLoader", "True", "True", "1.0"], \
        result.stderr

def call_of(module_name, call):
    return lambda: call(importlib.import_module(module_name))


# Compiled functions refuse a bad call with the host's argument-count texts;
# TensorFlow's graph functions bind their arguments themselves.
@pytest.mark.parametrize("call, message", [
    (call_of("korvex.common_utils.console", lambda m: m.log()),
     "log() takes exactly 1 positional argument (0 given)"),
    (call_of("korvex.common_utils.console", lambda m: m.log("a", "b")),
     "log() takes exactly 1 positional argument (2 given)"),
    (call_of("korvex.common_utils.monitoring", lambda m: m.set_tag(value="pt")),
     "set_tag() takes exactly 2 positional arguments (0 given)"),
    (call_of("korvex.common_utils.monitoring", lambda m: m.set_tag(key="mode")),
     "set_tag() takes exactly 2 positional arguments (1 given)"),
    (call_of("korvex.common_utils.monitoring", lambda m: m.set_tag("mode", "pt", "tf")),
     "set_tag() takes exactly 2 positional arguments (3 given)"),
    (call_of("korvex.common_utils.console", lambda m: m.print_error(message="x")),
     "print_error() takes at least 1 positional argument (0 given)"),
    (call_of("korvex.common_utils.console", lambda m: m.print_error(ValueError(), "x", False, 4)),
     "print_error() takes at most 3 positional arguments (4 given)"),
    (call_of("korvex.common_utils.console", lambda m: m.print_error(ValueError(), e=ValueError())),
     "print_error() got multiple values for keyword argument 'e'"),
    (call_of("korvex.common_utils.console", lambda m: m.print_error(ValueError(), level="x")),
     "print_error() got an unexpected keyword argument 'level'"),
    (call_of("korvex.common_utils.monitoring", lambda m: m.drain(1)), "drain() takes no arguments (1 given)"),
    (call_of("korvex.common_utils.monitoring", lambda m: m.drain(timeout=1)),
     "drain() takes no keyword arguments"),
    (call_of("korvex.common_utils.monitoring", lambda m: m.drain(1, timeout=1)),
     "drain() takes no keyword arguments"),
    (call_of("korvex.vision.transforms", lambda m: m.compose([])(1, 2)),
     "inner() takes exactly 1 positional argument (2 given)"),
    (call_of("korvex.vision.augment_tf", lambda m: m.normalise(1, 2)),
     "Binding inputs to tf.function failed due to `too many positional arguments`. "
     "Received args: (1, 2) and kwargs: {} for signature: (x)."),
], ids=["exactly, none given", "exactly, two given", "first missing", "second missing",
        "exactly, too many", "at least", "at most", "twice", "unknown keyword", "no arguments",
        "no keyword arguments", "keywords before the count", "closure by its own name", "graph function"])
def test_bad_calls_raise_the_host_messages(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


# Imports a module with one dependency hidden, then again with it back.
HIDDEN_DEPENDENCY = """
import sys
sys.modules[{hidden!r}] = None
try:
    import {module}
except BaseException as error:
    print(repr(error), getattr(error, "name", None), error.__cause__, error.__context__, sep="|")
del sys.modules[{hidden!r}]
import {module}
print("imported")
"""


@pytest.mark.parametrize("module, hidden", [
    ("korvex.vision.transforms", "torch"),
    ("korvex.vision.augment_tf", "tensorflow"),
    ("korvex.common_utils.monitoring", "sentry_sdk"),
], ids=["torch", "tensorflow", "sentry-sdk"])
def test_import_errors_propagate_unchanged(run_python, module, hidden):
    result = run_python(HIDDEN_DEPENDENCY.format(module=module, hidden=hidden))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == [
        f"ModuleNotFoundError('import of {hidden} halted; None in sys.modules')|{hidden}|None|None",
        "imported",
    ]


def test_unreadable_settings_file_fails_the_import_with_the_decode_error_as_cause(run_python, tmp_path):
    (tmp_path / ".env").write_bytes(b"log_level=\xff\n")
    result = run_python("""
try:
    from korvex import env
except ValueError as error:
    print(type(error.__cause__).__name__, error.__cause__.__cause__, error.__cause__.__context__, sep="|")
""", cwd=tmp_path)
    assert result.stdout.strip() == "UnicodeDecodeError|None|None", result.stderr


def nanobind_the_kit_accepts():
    """The (major, minor) that src/kit/module.h compiles with; its #error
    stops the build on any other."""
    guard = re.search(r"#if NB_VERSION_MAJOR != (\d+) \|\| NB_VERSION_MINOR != (\d+)\s*\n#\s*error",
                      (ROOT / "src/kit/module.h").read_text())
    assert guard, "the nanobind version guard of kit/module.h has changed shape"
    return int(guard[1]), int(guard[2])


def build_requirement():
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)["build-system"]["requires"]


def constraints():
    return [line.split("#")[0].strip() for line in (ROOT / "constraints.txt").read_text().splitlines()]


# pip builds from pyproject.toml's build requirements in an isolated
# environment, where constraints files do not reach; CI builds without
# isolation from the constraints. Each must choose only a nanobind that the
# kit's guard accepts, whatever nanobind releases come next.
@pytest.mark.parametrize("source", [build_requirement, constraints], ids=["build requirements", "constraints"])
def test_every_nanobind_a_build_may_choose_passes_the_kit_guard(source):
    major, minor = nanobind_the_kit_accepts()
    [nanobind] = [Requirement(line) for line in source() if line and Requirement(line).name == "nanobind"]
    candidates = [f"{major}.{minor}.{patch}" for patch in range(10)] + [
        f"{major}.{minor}.1.post1", f"{major}.{minor + 1}.0", f"{major}.{minor + 1}.0rc1",
        f"{major}.{minor + 1}.0.dev0", f"{major}.{minor + 2}.0", f"{major + 1}.0.0", f"{major}.{minor}.0rc1",
    ] + ([f"{major}.{minor - 1}.9"] if minor else [f"{major - 1}.99.0"])
    chosen = list(nanobind.specifier.filter(candidates, prereleases=True))
    assert chosen, f"{nanobind} allows no {major}.{minor} release"
    refused = [version for version in chosen if Version(version).release[:2] != (major, minor)]
    assert refused == [], f"{nanobind} lets a build choose nanobind {refused}, which kit/module.h refuses"


PYTORCH_SIDE = [
    "korvex.common_utils.runtime_pt",
    "korvex.vision.objectives",
    "korvex.vision.transforms",
    "korvex.vision.generation",
    "korvex.vision.saliency",
    "korvex.vision.backbone_pt",
]


def korvex(*names):
    return [f"korvex.{name}" for name in names]


# Orders of imports into one process, each run in a fresh interpreter: the
# fault they look for (triton's native library loaded after TensorFlow's)
# kills the process. Every order ends with torch._dynamo, which loads triton,
# as torchvision, timm and transformers do at import.
IMPORT_ORDERS = {
    # TensorFlow, or korvex's TensorFlow side, first.
    "tensorflow, runtime_pt": ["tensorflow", *korvex("common_utils.runtime_pt")],
    "tensorflow, objectives": ["tensorflow", *korvex("vision.objectives")],
    "tensorflow, saliency, torchvision": ["tensorflow", *korvex("vision.saliency"), "torchvision"],
    "tensorflow, torch, transforms": ["tensorflow", "torch", *korvex("vision.transforms")],
    "synthesis_tf, generation": korvex("vision.synthesis_tf", "vision.generation"),
    "criteria_tf, objectives": korvex("vision.criteria_tf", "vision.objectives"),
    "backbone_tf, backbone_pt": korvex("vision.backbone_tf", "vision.backbone_pt"),
    "attribution_tf, saliency": korvex("vision.attribution_tf", "vision.saliency"),
    "runtime_tf, torchvision": [*korvex("common_utils.runtime_tf"), "torchvision"],
    "augment_tf, transformers": [*korvex("vision.augment_tf"), "transformers"],
    "tensorflow, criteria_tf, timm": ["tensorflow", *korvex("vision.criteria_tf"), "timm"],
    # PyTorch, or korvex's PyTorch side, first.
    "runtime_pt, tensorflow": [*korvex("common_utils.runtime_pt"), "tensorflow"],
    "objectives, tensorflow": [*korvex("vision.objectives"), "tensorflow"],
    "torchvision, saliency, tensorflow": ["torchvision", *korvex("vision.saliency"), "tensorflow"],
    "torch, tensorflow, runtime_pt": ["torch", "tensorflow", *korvex("common_utils.runtime_pt")],
    "generation, synthesis_tf": korvex("vision.generation", "vision.synthesis_tf"),
    "objectives, criteria_tf": korvex("vision.objectives", "vision.criteria_tf"),
    "backbone_pt, backbone_tf": korvex("vision.backbone_pt", "vision.backbone_tf"),
    "saliency, attribution_tf": korvex("vision.saliency", "vision.attribution_tf"),
    # One PyTorch-side module, then TensorFlow, then the rest of PyTorch's side.
    **{f"{first.rsplit('.', 1)[1]} before tensorflow and the rest": [
        first, "tensorflow", *[name for name in PYTORCH_SIDE if name != first], "torchvision", "timm", "transformers"]
       for first in PYTORCH_SIDE},
}

# A sanitizer runtime refuses the separate binding of symbols that triton's
# library needs after TensorFlow's (and ends the process when asked for it).
SANITIZED_ORDERS = {
    "runtime_pt, tensorflow, torch._dynamo": [*korvex("common_utils.runtime_pt"), "tensorflow", "torch._dynamo"],
    "tensorflow, criteria_tf": ["tensorflow", *korvex("vision.criteria_tf")],
    "tensorflow, criteria_tf, torch._dynamo": ["tensorflow", *korvex("vision.criteria_tf"), "torch._dynamo"],
    "tensorflow, runtime_pt, triton": ["tensorflow", *korvex("common_utils.runtime_pt"), "triton"],
}

# A memory allocator preloaded in place of the C library's (as tcmalloc,
# jemalloc or mimalloc are, for speed) makes that separate binding unsafe:
# triton's library would free with the C library's allocator what the rest of
# the process allocated with the preloaded one. Each order imports, or only
# triton, kept out of the process, raises ModuleNotFoundError where named
# beside it; none ends the process.
PRELOADED_ALLOCATOR_ORDERS = {
    "runtime_pt, tensorflow, triton": ([*korvex("common_utils.runtime_pt"), "tensorflow", "triton"], None),
    "torchvision, tensorflow, saliency": (["torchvision", "tensorflow", *korvex("vision.saliency")], None),
    "criteria_tf, tensorflow, generation, triton": (
        [*korvex("vision.criteria_tf"), "tensorflow", *korvex("vision.generation"), "triton"], None),
    "tensorflow, runtime_pt, triton": (["tensorflow", *korvex("common_utils.runtime_pt"), "triton"], "triton"),
    "tensorflow, generation, torchvision, timm": (
        ["tensorflow", *korvex("vision.generation"), "torchvision", "timm"], None),
    "keras, generation": (["keras", *korvex("vision.generation")], None),
    "keras, backbone_pt, torch._dynamo": (["keras", *korvex("vision.backbone_pt"), "torch._dynamo"], None),
    "tensorflow, criteria_tf, torchvision": (["tensorflow", *korvex("vision.criteria_tf"), "torchvision"], None),
    "keras, synthesis_tf, torch._dynamo, saliency, triton": (
        ["keras", *korvex("vision.synthesis_tf"), "torch._dynamo", *korvex("vision.saliency"), "triton"], "triton"),
}

IMPORTS = """
import importlib, sys
for name in sys.argv[1:]:
    importlib.import_module(name)
print("imported")
"""

# A script that caught the ImportError korvex once raised there, then went on
# with torchvision and a convolution, as it would without korvex.
CAUGHT_THEN_TORCHVISION = """
import tensorflow
try:
    import korvex.vision.generation
except ImportError as error:
    print("refused:", error)
import torch, torchvision
image, kernel = torch.ones(1, 1, 4, 4), torch.ones(1, 1, 3, 3)
print(float(torch.nn.functional.conv2d(image, kernel).sum()), "imported")
"""

# The C library's own malloc debugger, with its checks on, marks its blocks
# as a separate allocator would; it replaces the allocator functions under
# their versioned names only, out of sight of a plain symbol look-up. With its
# checks off it hands out the C library's own blocks, and triton's library is
# loaded after TensorFlow as anywhere else. The C library reads the settings
# at start-up, so a script that drops them later still runs with the checks
# on. Each setting's environment and script, its orders, and the name only
# whose import raises, as above.
MALLOC_DEBUGGER = ctypes.util.find_library("c_malloc_debug")


def dropped_first(variable):
    """The imports, after the script has dropped variable from its environment."""
    return f"import os\ndel os.environ[{variable!r}]\n" + IMPORTS


MALLOC_DEBUGGER_SETTINGS = {
    "MALLOC_CHECK_=3": ({"MALLOC_CHECK_": "3"}, IMPORTS),
    "check tunable": ({"GLIBC_TUNABLES": "glibc.malloc.tcache_count=2:glibc.malloc.check=1"}, IMPORTS),
    "checks off": ({}, IMPORTS),
    "MALLOC_CHECK_=0": ({"MALLOC_CHECK_": "0"}, IMPORTS),
    "MALLOC_CHECK_=3x": ({"MALLOC_CHECK_": "3x"}, IMPORTS),
    "check tunable 2x": ({"GLIBC_TUNABLES": "glibc.malloc.check=2x"}, IMPORTS),
    "MALLOC_CHECK_=3, dropped by the script": ({"MALLOC_CHECK_": "3"}, dropped_first("MALLOC_CHECK_")),
    "check tunable, dropped by the script": (
        {"GLIBC_TUNABLES": "glibc.malloc.tcache_count=2:glibc.malloc.check=1"}, dropped_first("GLIBC_TUNABLES")),
}
MALLOC_DEBUGGER_ORDERS = {
    "tensorflow, runtime_pt, triton": dict.fromkeys(
        ["MALLOC_CHECK_=3", "check tunable", "MALLOC_CHECK_=3x", "check tunable 2x",
         "MALLOC_CHECK_=3, dropped by the script", "check tunable, dropped by the script"], "triton"),
    "tensorflow, criteria_tf, torchvision": {},
}

# Stand-ins for triton, without the module spec that finding its library
# file relies on, as tests and lightweight environments put them in place.
TRITON_STAND_INS = {"module": "types.ModuleType('triton')", "mock": "mock.MagicMock()"}
STAND_IN_ORDERS = {
    "runtime_pt": korvex("common_utils.runtime_pt"),
    "criteria_tf": korvex("vision.criteria_tf"),
    "tensorflow, runtime_pt": ["tensorflow", *korvex("common_utils.runtime_pt")],
}


def sanitizer_preload():
    """An address sanitizer runtime preloaded into a host that is not built
    with it (libstdc++ beside it, so that it finds the C++ runtime it wraps)."""
    libraries = [ctypes.util.find_library(name) for name in ("asan", "stdc++")]
    return None if None in libraries else " ".join(libraries)


C_COMPILER = shutil.which("cc") or shutil.which("gcc")


def preloaded_allocator(folder):
    """tests/preloaded_allocator.c built into folder, or None without a C compiler."""
    if C_COMPILER is None:
        return None
    library = folder / "preloaded_allocator.so"
    subprocess.run([C_COMPILER, "-shared", "-fPIC", "-O2", "-o", library, ROOT / "tests/preloaded_allocator.c"],
                   check=True, capture_output=True)
    return library


STAND_IN_FIRST = """
import sys, types
from unittest import mock
sys.modules["triton"] = {stand_in}
""" + IMPORTS


@pytest.fixture(scope="module")
def import_orders(tmp_path_factory):
    """Starts every order at once, a few interpreters at a time (each loads
    both frameworks, seconds of work); returns the CompletedProcess of one
    order, as (table, order), when it has run."""
    cwd = tmp_path_factory.mktemp("orders")
    preload = sanitizer_preload()
    sanitized = {"LD_PRELOAD": preload, "ASAN_OPTIONS": "detect_leaks=0"} if preload else None
    allocator = preloaded_allocator(cwd)

    def run(names, env=None, code=IMPORTS):
        return subprocess.run([sys.executable, "-c", code, *names], cwd=cwd,
                              env={**os.environ, **(env or {})}, capture_output=True, text=True, timeout=300)

    with ThreadPoolExecutor(max_workers=4) as pool:
        runs = {("plain", order): pool.submit(run, [*names, "torch._dynamo"]) for order, names in IMPORT_ORDERS.items()}
        if sanitized:
            runs.update({("sanitized", order): pool.submit(run, names, sanitized)
                         for order, names in SANITIZED_ORDERS.items()})
        if allocator:
            runs.update({("allocator", order): pool.submit(run, names, {"LD_PRELOAD": str(allocator)})
                         for order, (names, _) in PRELOADED_ALLOCATOR_ORDERS.items()})
            runs["allocator", "caught, torchvision"] = pool.submit(run, [], {"LD_PRELOAD": str(allocator)},
                                                                   CAUGHT_THEN_TORCHVISION)
        if MALLOC_DEBUGGER:
            runs.update({(f"malloc debugger, {setting}", order): pool.submit(
                run, PRELOADED_ALLOCATOR_ORDERS[order][0], {"LD_PRELOAD": MALLOC_DEBUGGER, **env}, code)
                for setting, (env, code) in MALLOC_DEBUGGER_SETTINGS.items() for order in MALLOC_DEBUGGER_ORDERS})
        runs.update({(f"{kind} stand-in", order): pool.submit(run, names, code=STAND_IN_FIRST.format(stand_in=stand_in))
                     for kind, stand_in in TRITON_STAND_INS.items() for order, names in STAND_IN_ORDERS.items()})
        yield lambda table, order: runs[table, order].result()
        for future in runs.values():
            future.cancel()


def imported(result):
    return (result.returncode, result.stdout.split()[-1:]) == (0, ["imported"])


@pytest.mark.parametrize("first", PYTORCH_SIDE, ids=lambda name: name.rsplit(".", 1)[1])
def test_any_pytorch_side_module_first_makes_tensorflow_safe(import_orders, first):
    result = import_orders("plain", f"{first.rsplit('.', 1)[1]} before tensorflow and the rest")
    assert imported(result), f"exit {result.returncode}: {result.stderr[-2000:]}"


@pytest.mark.parametrize("order", [order for order in IMPORT_ORDERS if "before tensorflow" not in order])
def test_every_import_order_of_both_frameworks_works(import_orders, order):
    result = import_orders("plain", order)
    assert imported(result), f"exit {result.returncode}: {result.stderr[-2000:]}"


needs_sanitizer = pytest.mark.skipif(sanitizer_preload() is None, reason="no address sanitizer runtime here")


def refused(result, name):
    """The import of name, triton kept out of the process, ended the script
    with ModuleNotFoundError, as where triton is not installed; nothing crashed."""
    last = result.stderr.strip().splitlines()[-1]
    assert (result.returncode, last.split(":")[0]) == (1, "ModuleNotFoundError"), result.stderr[-2000:]
    assert name in last, last


def imported_or_refused(result, name):
    """Every import ran, or, where name is given, its import raised."""
    if name:
        refused(result, name)
    else:
        assert imported(result), f"exit {result.returncode}: {result.stderr[-2000:]}"


@needs_sanitizer
@pytest.mark.parametrize("order", ["runtime_pt, tensorflow, torch._dynamo", "tensorflow, criteria_tf",
                                   "tensorflow, criteria_tf, torch._dynamo"])
def test_under_a_sanitizer_the_orders_that_need_no_separate_binding_work(import_orders, order):
    result = import_orders("sanitized", order)
    assert imported(result), f"exit {result.returncode}: {result.stderr[-2000:]}"


@needs_sanitizer
def test_under_a_sanitizer_pytorch_side_after_tensorflow_imports_and_keeps_triton_out(import_orders):
    refused(import_orders("sanitized", "tensorflow, runtime_pt, triton"), "triton")


needs_c_compiler = pytest.mark.skipif(C_COMPILER is None, reason="no C compiler to build the allocator")


@needs_c_compiler
@pytest.mark.parametrize("order", PRELOADED_ALLOCATOR_ORDERS)
def test_with_a_preloaded_allocator_every_order_imports_and_only_triton_is_kept_out(import_orders, order):
    imported_or_refused(import_orders("allocator", order), PRELOADED_ALLOCATOR_ORDERS[order][1])


@needs_c_compiler
def test_with_a_preloaded_allocator_a_script_that_caught_an_import_error_goes_on_with_torchvision(import_orders):
    result = import_orders("allocator", "caught, torchvision")
    assert result.returncode == 0 and result.stdout.split() == ["36.0", "imported"], (
        f"exit {result.returncode}: {result.stdout[-500:]} {result.stderr[-2000:]}")


@pytest.mark.skipif(MALLOC_DEBUGGER is None, reason="no malloc debugger in this C library")
@pytest.mark.parametrize("setting", MALLOC_DEBUGGER_SETTINGS)
@pytest.mark.parametrize("order", MALLOC_DEBUGGER_ORDERS)
def test_beside_the_c_librarys_malloc_debugger_triton_is_kept_out_only_with_its_checks_on(import_orders, order,
                                                                                          setting):
    imported_or_refused(import_orders(f"malloc debugger, {setting}", order), MALLOC_DEBUGGER_ORDERS[order].get(setting))


@pytest.mark.parametrize("kind", TRITON_STAND_INS)
@pytest.mark.parametrize("order", STAND_IN_ORDERS)
def test_a_triton_stand_in_without_a_module_spec_is_imported_past(import_orders, kind, order):
    result = import_orders(f"{kind} stand-in", order)
    assert imported(result), f"exit {result.returncode}: {result.stderr[-2000:]}"


# A forked child, and a spawned one that runs the parent's imports again from
# scratch, load PyTorch's late parts after TensorFlow and korvex.
FORKED_AND_SPAWNED = """
import multiprocessing, os
import tensorflow
import korvex.vision.generation


def late_pytorch(_=None):
    import torchvision, torch
    return float(torch.ones(3).sum())


if __name__ == "__main__":
    pid = os.fork()
    if pid == 0:
        os._exit(0 if late_pytorch() == 3.0 else 1)
    forked = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        print(forked, pool.apply(late_pytorch))
"""


def test_forked_and_spawned_children_import_pytorch_after_tensorflow(tmp_path):
    script = tmp_path / "children.py"
    script.write_text(FORKED_AND_SPAWNED)
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout.split()) == (0, ["0", "3.0"]), result.stderr[-2000:]
