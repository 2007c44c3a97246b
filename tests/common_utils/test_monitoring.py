"""Error monitoring: argument checks in every build, SDK calls only in a
release build, the SDK started only from a configured address."""
import json

import pytest

DSN = "https://0123456789abcdef0123456789abcdef@monitoring.invalid/1234567890123456"

# Runs in a fresh interpreter: sets the package version, records what reaches
# the SDK (init's keywords and every call), then imports monitoring.
RECORDER = """
import json, sys
import korvex
korvex.__version__ = {version!r}
import sentry_sdk
seen = []
real_init = sentry_sdk.init
events = []

class Capture(sentry_sdk.transport.Transport):
    def capture_envelope(self, envelope):
        for item in envelope.items:
            if item.payload.json is not None:
                events.append(item.payload.json)

def init(**kwargs):
    seen.append(["init", sorted(kwargs), kwargs.get("release")])
    real_init(transport=Capture, **kwargs)

sentry_sdk.init = init
for name in ["set_user", "set_context", "set_tag", "capture_message", "flush"]:
    def record(*args, _name=name, **kwargs):
        seen.append([_name, list(args), kwargs])
    setattr(sentry_sdk, name, record)
real_capture_exception = sentry_sdk.capture_exception
def capture_exception(error):
    seen.append(["capture_exception", type(error).__name__])
    real_capture_exception(error)
sentry_sdk.capture_exception = capture_exception

from korvex.common_utils import monitoring
assert monitoring.set_user("u-1") is None
monitoring.set_job_context("j-9")
monitoring.set_tag("other", "pt")
monitoring.capture_message("careful", "warning")

def fail_with_secrets():
    config = {{"korvex_api_key": "k-secret", "wandb_api_key": "w-secret", "x-api-key": "x-secret"}}
    raise ValueError("bad")
try:
    fail_with_secrets()
except ValueError as error:
    monitoring.capture_exception(error)
monitoring.drain()
print(json.dumps({{"production": monitoring.IS_PRODUCTION, "seen": seen, "events": json.dumps(events)}}))
"""


def run_recorder(run_python, version, dsn):
    env = {"KORVEX_SENTRY_DSN": dsn} if dsn else {}
    result = run_python(RECORDER.format(version=version), env=env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1]), result.stderr


def test_development_build_never_touches_the_sdk(run_python):
    report, _ = run_recorder(run_python, "0.0.0", DSN)
    assert report["production"] is False
    assert report["seen"] == []


@pytest.mark.parametrize("version, release", [("1.2.3", "korvex@1.2.3"), ((1, 2), "korvex@(1, 2)")],
                         ids=["text", "not text"])
def test_release_build_reports_each_call(run_python, version, release):
    report, _ = run_recorder(run_python, version, DSN)
    assert report["production"] is True
    assert report["seen"][0] == ["init", ["before_send", "dsn", "release"], release]
    assert report["seen"][1:] == [
        ["set_user", [{"id": "u-1"}], {}],
        ["set_context", ["job", {"id": "j-9"}], {}],
        ["set_tag", ["other", "pt"], {}],
        ["capture_message", ["careful"], {"level": "warning"}],
        ["capture_exception", "ValueError"],
        ["flush", [], {}],
    ]


def test_captured_frames_never_carry_the_keys(run_python):
    report, _ = run_recorder(run_python, "1.2.3", DSN)
    events = report["events"]
    assert "fail_with_secrets" in events  # the frame was captured ...
    assert "korvex_api_key" in events and "[Filtered]" in events
    for secret in ("k-secret", "w-secret", "x-secret"):
        assert secret not in events  # ... without the secrets it held


def test_no_address_leaves_monitoring_off(run_python):
    report, _ = run_recorder(run_python, "1.2.3", None)
    assert [entry[0] for entry in report["seen"]][:1] != ["init"]


def test_malformed_address_warns_and_imports(run_python):
    report, stderr = run_recorder(run_python, "1.2.3", "not a dsn")
    assert report["production"] is True
    assert "KORVEX_SENTRY_DSN" in stderr


@pytest.mark.parametrize("call, message", [
    (lambda m: m.set_user(None), "Argument 'user_id' has incorrect type (expected str, got NoneType)"),
    (lambda m: m.set_job_context(7), "Argument 'job_id' has incorrect type (expected str, got int)"),
    (lambda m: m.set_tag("mode", b"pt"), "Argument 'value' has incorrect type (expected str, got bytes)"),
    (lambda m: m.capture_message("x", None), "Argument 'level' has incorrect type (expected str, got NoneType)"),
    (lambda m: m.capture_exception(KeyboardInterrupt()),
     "Argument 'exception' has incorrect type (expected Exception, got KeyboardInterrupt)"),
    (lambda m: m.drain(1), "drain() takes no arguments (1 given)"),
], ids=["user", "job", "tag value", "level", "base exception", "drain arity"])
def test_arguments_checked_in_every_build(call, message):
    from korvex.common_utils import monitoring
    with pytest.raises(TypeError) as error:
        call(monitoring)
    assert str(error.value) == message
