"""The README's python blocks run as written, and no text sends a user to
the package registry for korvex.

Every ```python block of README.md runs, in order, in one namespace, as a
newcomer would paste them. The namespace holds only what the README leaves to
the user, built small here: `labels` (ten class names), `model` (a tiny
untrained CNN of ten outputs on 3 x 224 x 224 batches) and `images` (two such
images). The step counts are made few by rewriting the `max_steps=...` and
`find_lr_steps=...` literals alone (to MAX_STEPS and FIND_LR_STEPS, a range
test of one step per window that ends before the run does); nothing else of
a block is changed. wandb is
disabled (conftest), no job service is configured (korvex_logging is off by
default), and every file goes into the test's own folder.
"""
import re
from pathlib import Path

import numpy as np
import pytest
import torch

from models import few_threads

README = Path(__file__).resolve().parent.parent / "README.md"
MAX_STEPS = 5
FIND_LR_STEPS = 4
LABELS = [f"class {k}" for k in range(10)]


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def with_few_steps(block):
    block = re.sub(r"\bmax_steps=\d+", f"max_steps={MAX_STEPS}", block)
    return re.sub(r"\bfind_lr_steps=\d+", f"find_lr_steps={FIND_LR_STEPS}", block)


class TinyCNN(torch.nn.Module):
    """Ten logits from a strided convolution and a pooled linear head:
    cheap on 224 x 224 batches, with a gradient path to every pixel."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, kernel_size=8, stride=8)
        self.head = torch.nn.Linear(4 * 4 * 4, len(LABELS))

    def forward(self, x):
        pooled = torch.nn.functional.adaptive_avg_pool2d(torch.relu(self.conv(x)), 4)
        return self.head(pooled.flatten(1))


@pytest.fixture
def users_namespace():
    torch.manual_seed(0)
    images = np.random.default_rng(0).uniform(0, 1, (2, 3, 224, 224)).astype("float32")
    return {"__name__": "readme", "labels": list(LABELS), "model": TinyCNN().eval(), "images": images}


def test_the_readme_has_python_blocks_with_a_step_count_to_shorten():
    blocks = python_blocks(README.read_text())
    assert len(blocks) >= 4 and any(with_few_steps(b) != b for b in blocks)


def test_every_python_block_of_the_readme_runs_in_order(users_namespace, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    from korvex.common_utils.run_ledger import Logger

    finished = []
    finish = Logger.finish
    monkeypatch.setattr(Logger, "finish", lambda self: finished.append(self) or finish(self))
    namespace = users_namespace
    blocks = python_blocks(README.read_text())
    loggers = []  # the Logger each block leaves, once one exists
    try:
        for number, block in enumerate(blocks, 1):
            code = compile(with_few_steps(block), f"README.md python block {number}", "exec")
            exec(code, namespace)
            if "logger" in namespace:
                loggers.append(namespace["logger"])
    finally:
        if "logger" in namespace and not finished:
            finish(namespace["logger"])
    # Every phase hands its Logger on, so the blocks make one run, which the
    # last block closes.
    assert loggers and all(logger is loggers[0] for logger in loggers)
    assert finished == [loggers[0]] and "finish()" in blocks[-1]
    # Each phase ran to its end and wrote its files.
    files = sorted(p.name for p in (tmp_path / "korvex_files").iterdir())
    for kind in ("prototype", "isolation", "feature_isolation"):
        assert any(name.startswith(f"{kind}_{MAX_STEPS}_") for name in files), (kind, files)
    assert namespace["prototypes"].shape == (2, 3, 224, 224)
    assert namespace["isolated"].shape == (2, 3, 224, 224)


# ---- installing ---------------------------------------------------------------

ROOT = README.parent
# The package registry's "korvex" is another project: korvex installs from
# this clone only, so no text may send a user to the registry's package.
# A command that fetches the projects it names from the registry, and its arguments.
REGISTRY_FETCH = re.compile(
    r"\b(uv pip install|uv add|pipx install|poetry add|pip[\d.]* (?:install|download|wheel))((?: [^\s`&;|)]+)*)")
# An extra of korvex, unless it names where the project is ("korvex[torch] @ file://...").
REGISTRY_EXTRA = re.compile(r"(?<![\w./-])korvex\[[^\]\s]*+\]?+(?!@)")
# A requirements file's line that pins korvex to registry versions.
REQUIREMENT_LINE = re.compile(r"^\s*(korvex\s*(?:===|[=<>!~]=|[<>])\S*)", flags=re.M | re.I)


def registry_installs_of_korvex(text):
    """Each part of `text` that names korvex as a registry package: a
    command that fetches `korvex` (`pip install korvex`, `uv add
    "korvex[torch]"`, `pipx install korvex==0.1`), an extra written as
    `korvex[...]`, rather than the clone's `".[torch]"`, or a requirements
    line `korvex>=0.1`. A direct reference (`korvex[torch] @ file://...`)
    names its source and is no registry's."""
    named = [m.group(1) for m in REQUIREMENT_LINE.finditer(text)]
    flat = " ".join(text.split())  # an install may wrap across lines
    flat = re.sub(r" ?@ ?", "@", flat)  # a direct reference, one word
    named += [m.group(0) for m in REGISTRY_EXTRA.finditer(flat)]
    for command, arguments in REGISTRY_FETCH.findall(flat):
        for argument in arguments.split():
            requirement = argument.strip("\"'")
            project = re.split(r"[\[=<>!~;@ ]", requirement, maxsplit=1)[0]
            if project.lower() == "korvex" and "@" not in requirement:
                named.append(f"{command} ... {argument}")
    return named


def dependency_check_messages():
    from korvex.common_utils.dep_check import MissingDependencyError
    from korvex.common_utils.requirements import optional_requirements

    return "\n".join(
        str(MissingDependencyError(entry["requirement"], versionConflict=conflict, required_by=required_by))
        for entries in optional_requirements.values() for entry in entries
        for conflict in (False, True) for required_by in (None, "korvex"))


def user_facing_texts():
    sources = [README, *sorted((ROOT / "examples").glob("*.py")),
               *sorted(p for p in (ROOT / "src" / "korvex").rglob("*") if p.suffix in {".cpp", ".h", ".py"})]
    texts = {str(p.relative_to(ROOT)): p.read_text(encoding="utf-8") for p in sources}
    texts["dependency check messages"] = dependency_check_messages()
    return texts


@pytest.mark.parametrize(
    "text, named",
    [
        ('pip install "korvex[torch]"', ["korvex[torch]", 'pip install ... "korvex[torch]"']),
        ("pip install -U korvex==0.1", ["pip install ... korvex==0.1"]),
        ("beside `korvex[tensorflow]` alone", ["korvex[tensorflow]"]),
        ("`pip install\nkorvex`", ["pip install ... korvex"]),
        ('pip install -c constraints.txt ".[torch,tensorflow]" && pip install korvex-extras', []),
        ("python -m pip install scikit-learn; import korvex", []),
        ('pip install "korvex[torch] @ file://$PWD"', []),
        ("korvex[torch] @ file:///home/me/korvex", []),
        ("uv add korvex", ["uv add ... korvex"]),
        ("uv pip install korvex", ["uv pip install ... korvex"]),
        ("pipx install korvex", ["pipx install ... korvex"]),
        ("poetry add korvex", ["poetry add ... korvex"]),
        ("pip3.11 install korvex", ["pip3.11 install ... korvex"]),
        ("pip download korvex", ["pip download ... korvex"]),
        ("torch\nkorvex>=0.1\n", ["korvex>=0.1"]),
    ],
    ids=["quoted-extra", "pinned", "extra-in-prose", "wrapped-line", "clone-and-other-project", "other-package",
         "clone-as-direct-reference", "direct-reference-line", "uv-add", "uv-pip", "pipx", "poetry", "versioned-pip",
         "pip-download", "requirements-line"],
)
def test_registry_installs_of_korvex_are_recognised(text, named):
    assert registry_installs_of_korvex(text) == named


def test_no_text_sends_users_to_the_registrys_korvex():
    found = {name: hits for name, text in user_facing_texts().items() if (hits := registry_installs_of_korvex(text))}
    assert found == {}


def test_the_readme_installs_each_framework_from_the_clone():
    flat = " ".join(README.read_text().split())
    for extra in ("torch", "tensorflow"):
        assert re.search(rf'pip install (-c constraints\.txt )?"\.\[{extra}\]"', flat), extra


def test_the_isolation_block_moves_the_images_of_an_untrained_resnet(users_namespace, tmp_path, monkeypatch):
    """An untrained ResNet-18 whose one-image logits pass the untouched batch's
    on both targets by rounding alone: a clamped isolation would get no
    gradient from them at any step, and leave both images as they were."""
    torchvision = pytest.importorskip("torchvision")
    from korvex.vision import generation

    monkeypatch.chdir(tmp_path)
    said = []
    monkeypatch.setattr(generation, "print_warning", lambda message, *a, **k: said.append(message))
    torch.manual_seed(5)
    resnet = torchvision.models.resnet18(weights=None, num_classes=len(LABELS)).eval()
    # What the prototype block leaves, without its phase: the isolation starts the run.
    namespace = dict(users_namespace, model=resnet, generator=generation.generator, logger=None,
                     target_mask=np.eye(len(LABELS), dtype="float32")[[3, 7]])
    blocks = python_blocks(README.read_text())
    isolation = next(block for block in blocks if 'type="isolation"' in block)
    try:
        with few_threads():
            for block in (blocks[0], isolation):
                exec(compile(with_few_steps(block), "README.md python block", "exec"), namespace)
    finally:
        if namespace["logger"] is not None:
            namespace["logger"].finish()
    moved = np.abs(namespace["isolated"] - namespace["images"]).reshape(2, -1).max(axis=1)
    assert said == [] and (moved > 0.01).all(), (said, moved)
