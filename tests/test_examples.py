"""Every example under examples/ runs end to end, with few steps, in a fresh
interpreter and a temporary folder, so that none of them rots."""
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
SHARED = {"digits_data.py"}  # helpers the examples import, not examples

# Each example with the arguments that keep it short.
RUNS = {
    "digits_prototypes.py": ["--steps", "4"],
    "digits_prototypes_tf.py": ["--steps", "4"],
    "digits_isolation.py": ["--steps", "4", "--items", "2"],
    "digits_isolation_tf.py": ["--steps", "4", "--items", "2"],
    "digits_saliency.py": [],
    "digits_saliency_tf.py": [],
}


def run_example(name, folder):
    """Runs the example in `folder` and returns its standard output, once it has succeeded."""
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *RUNS[name]], cwd=folder,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def test_every_example_is_run():
    assert sorted(p.name for p in EXAMPLES.glob("*.py") if p.name not in SHARED) == sorted(RUNS)


@pytest.mark.parametrize("name", ["digits_prototypes.py", "digits_prototypes_tf.py"], ids=["torch", "tf"])
def test_prototype_example(name, tmp_path):
    out = run_example(name, tmp_path)
    assert re.search(r"\d+/10 prototypes assigned to their digit", out)
    assert "Entanglement (row: prototype for digit" in out
    final_images = sorted(p.name for p in (tmp_path / "korvex_files").glob("prototype_4_*.png"))
    assert final_images == [f"prototype_4_{d}_{d}.png" for d in range(10)]


@pytest.mark.parametrize("name", ["digits_isolation.py", "digits_isolation_tf.py"], ids=["torch", "tf"])
def test_isolation_example(name, tmp_path):
    out = run_example(name, tmp_path)
    items = re.findall(r"item (\d): target (\d): p=[\d.]+ before, [\d.]+ after; "
                       r"the model sees 3 before, \d after", out)
    assert [item for item, _ in items] == ["0", "1"]
    # Each item's image fills the prototype table's row of its target digit.
    for item, target in items:
        path = f"korvex_files/isolation_4_{item}_base_3_target_{target}.png"
        assert f"digit {target}: {path}" in out
        assert (tmp_path / path).is_file()


@pytest.mark.parametrize("name", ["digits_saliency.py", "digits_saliency_tf.py"], ids=["torch", "tf"])
def test_saliency_example(name, tmp_path):
    out = run_example(name, tmp_path)
    path = tmp_path / "korvex_files" / "feature_isolation_100_0_4.png"
    assert f"written to {path}" in out
    picture = Image.open(path)
    assert picture.mode == "LA"  # the grey digit, then its saliency map as alpha
    pixels = np.asarray(picture, dtype=float) / 255
    digit, saliency = pixels[..., 0], pixels[..., 1]
    assert saliency.max() > saliency.min()
    # The evidence for the digit lies on its ink, not on the empty background.
    assert digit[saliency >= 0.5 * saliency.max()].mean() > digit.mean()
