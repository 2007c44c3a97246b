"""Fixtures shared by the whole suite."""
import os
import subprocess
import sys
import textwrap

import pytest

# torchvision loads triton, whose native library crashes the interpreter when
# it is loaded after TensorFlow's; loading it first lets one test process run
# the PyTorch and the TensorFlow tests together.
try:
    import torchvision  # noqa: F401
except ImportError:
    pass

# Shared test helpers (models.py, servers, ...) import by plain module name.
sys.path.insert(0, os.path.dirname(__file__))

# No test reaches a hub, a tracker or a monitoring service.
os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
os.environ.setdefault("WANDB_SILENT", "true")
os.environ.setdefault("WANDB_MODE", "disabled")
os.environ.pop("KORVEX_SENTRY_DSN", None)


@pytest.fixture
def run_python(tmp_path):
    """Run a Python snippet in a fresh interpreter (for import-time effects,
    exit hooks and exit statuses); returns the CompletedProcess."""

    def run(code, cwd=None, env=None, timeout=240):
        full_env = dict(os.environ)
        full_env.update(env or {})
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=cwd or tmp_path,
            env=full_env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run
