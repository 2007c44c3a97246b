"""The package as installed: every module a compiled extension, both
frameworks usable in one process."""
import importlib
import importlib.machinery

import pytest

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
def test_module_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)


def test_version_is_text():
    import korvex
    assert isinstance(korvex.__version__, str)


def test_torch_and_tensorflow_in_one_process(run_python):
    result = run_python("""
import torch, tensorflow as tf
a = torch.ones(2, 3).sum().item()
b = float(tf.reduce_sum(tf.ones((2, 3))))
print(a == b == 6.0)
""")
    assert result.stdout.strip() == "True", result.stderr
