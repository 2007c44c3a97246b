"""Error monitoring: argument checks in every build; in a release build the
calls reach korvex's own client, started only from a configured address, and
never the application's own monitoring; no secret leaves in an event."""
import json
import os
import subprocess
import sys

import pytest
from monitoring_ingest import MonitoringIngest

DSN = "https://0123456789abcdef0123456789abcdef@monitoring.invalid/1234567890123456"
HOST_DSN = "https://ffffffffffffffffffffffffffffffff@host.invalid/1"

# Runs in a fresh interpreter: sets the package version, optionally starts the
# host application's own monitoring (its user, its tag), records the clients
# korvex constructs and every event that reaches korvex's client or the
# host's, then imports monitoring and makes each call.
RECORDER = """
import json, sys
from dataclasses import dataclass
import korvex
korvex.__version__ = {version!r}
import sentry_sdk

class Capture(sentry_sdk.transport.Transport):
    def __init__(self, sink):
        super().__init__()
        self.sink = sink

    def capture_envelope(self, envelope):
        self.sink.extend(item.payload.json for item in envelope.items if item.payload.json is not None)

clients, korvex_events, host_events = [], [], []
if {host!r}:
    sentry_sdk.init(dsn={host_dsn!r}, transport=Capture(host_events))
    sentry_sdk.set_user({{"id": "host-user"}})
    sentry_sdk.set_tag("mode", "host")

real_client = sentry_sdk.Client
def client(*args, **kwargs):
    clients.append([sorted(kwargs), kwargs.get("release")])
    return real_client(*args, transport=Capture(korvex_events), **kwargs)
sentry_sdk.Client = client

from korvex.common_utils import monitoring
assert monitoring.set_user("u-1") is None
monitoring.set_job_context("j-9")
monitoring.set_tag("mode", "pt")
monitoring.capture_message("careful", "warning")

@dataclass
class Settings:
    korvex_api_key: str

def fail_with_secrets():
    flat = {{"korvex_api_key": "k1-secret", "project": "p1-visible"}}
    depth_4 = {{"a": {{"b": {{"c": {{"wandb_api_key": "w4-secret", "project": "p4-visible"}}}}}}}}
    depth_5 = {{"a": {{"b": {{"c": {{"d": {{"x-api-key": "x5-secret", "project": "p5-visible"}}}}}}}}}}
    depth_7 = {{"a": {{"b": {{"c": {{"d": {{"e": {{"f": {{"API_KEY": "a7-secret"}}}}}}}}}}}}}}
    listed = [[[[{{"api_key": "l-secret"}}, {{"wandb_api_key": "l2-secret"}}]]]]
    settings = {{"a": {{"b": {{"c": {{"d": Settings("s-secret")}}}}}}}}
    header = {{"a": {{"b": {{"c": {{"d": ["x-api-key: h-secret"]}}}}}}}}
    copy = flat["korvex_api_key"]
    raise ValueError("bad")
try:
    fail_with_secrets()
except ValueError as error:
    monitoring.capture_exception(error)
monitoring.drain()
if {host!r}:
    sentry_sdk.capture_message("host message")
    sentry_sdk.flush()
print(json.dumps({{"production": monitoring.IS_PRODUCTION, "clients": clients,
                  "korvex": korvex_events, "host": host_events}}))
"""


def recorder_code(version, host=False):
    return RECORDER.format(version=version, host=host, host_dsn=HOST_DSN)


def parse(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def run_recorder(run_python, version, dsn, host=False):
    env = {"KORVEX_SENTRY_DSN": dsn} if dsn else {}
    result = run_python(recorder_code(version, host), env=env)
    return parse(result), result.stderr


def korvex_message(report):
    return next(event for event in report["korvex"] if event.get("message") == "careful")


def korvex_exception(report):
    return next(event for event in report["korvex"] if "exception" in event)


def test_development_build_never_touches_the_sdk(run_python):
    report, _ = run_recorder(run_python, "0.0.0", DSN)
    assert report["production"] is False
    assert report["clients"] == [] and report["korvex"] == []


@pytest.mark.parametrize("version, release", [("1.2.3", "korvex@1.2.3"), ((1, 2), "korvex@(1, 2)")],
                         ids=["text", "not text"])
def test_release_build_reports_each_call_to_its_own_client(run_python, version, release):
    report, _ = run_recorder(run_python, version, DSN)
    assert report["production"] is True
    assert report["clients"] == [[["before_send", "default_integrations", "dsn", "release"], release]]
    message, exception = korvex_message(report), korvex_exception(report)
    assert len(report["korvex"]) == 2
    assert message["level"] == "warning" and message["release"] == release
    assert exception["exception"]["values"][-1]["type"] == "ValueError"
    for event in (message, exception):
        assert event["user"] == {"id": "u-1"}
        assert event["contexts"]["job"] == {"id": "j-9"}
        assert event["tags"] == {"mode": "pt"}


@pytest.mark.parametrize("dsn", [None, DSN], ids=["korvex off", "korvex on"])
def test_host_monitoring_sees_nothing_of_korvex(run_python, dsn):
    report, _ = run_recorder(run_python, "1.2.3", dsn, host=True)
    [host_event] = report["host"]  # only the host's own message ...
    assert host_event["message"] == "host message"
    assert host_event["user"] == {"id": "host-user"}  # ... with the host's user and tag
    assert host_event["tags"] == {"mode": "host"}
    assert "job" not in host_event.get("contexts", {})
    assert len(report["clients"]) == len(report["korvex"]) // 2 == (1 if dsn else 0)
    for event in report["korvex"]:
        assert event["user"] == {"id": "u-1"} and event["tags"] == {"mode": "pt"}


@pytest.fixture(scope="module")
def captured_frame():
    """The frame variables of korvex's exception event, serialised as sent."""
    env = dict(os.environ, KORVEX_SENTRY_DSN=DSN)
    result = subprocess.run([sys.executable, "-c", recorder_code("1.2.3")], env=env,
                            capture_output=True, text=True, timeout=240)
    frames = korvex_exception(parse(result))["exception"]["values"][-1]["stacktrace"]["frames"]
    [frame] = [frame for frame in frames if frame["function"] == "fail_with_secrets"]
    return frame["vars"]


@pytest.mark.parametrize("name, secret, visible", [
    ("flat", "k1-secret", "p1-visible"),
    ("depth_4", "w4-secret", "p4-visible"),
    ("depth_5", "x5-secret", "p5-visible"),
    ("depth_7", "a7-secret", None),
    ("listed", "l-secret", None),
    ("listed", "l2-secret", None),
    ("settings", "s-secret", None),
    ("header", "h-secret", None),
    ("copy", "k1-secret", None),
], ids=["depth 1", "depth 4", "depth 5, in a repr", "depth 7, upper case", "list of dicts",
        "second in a repr", "object repr", "header text", "copy of a secret value"])
def test_captured_frames_never_carry_the_secrets(captured_frame, name, secret, visible):
    text = json.dumps(captured_frame[name])
    assert secret not in text
    assert "[Filtered]" in text
    if visible:
        assert visible in text  # what sits beside a secret still arrives


@pytest.mark.parametrize("dsn", [
    "not a dsn",
    "https://0123456789abcdef0123456789abcdef@monitoring.invalid:abc/1",
    "https://0123456789abcdef0123456789abcdef@monitoring.invalid:99999/1",
    "https://0123456789abcdef0123456789abcdef@[::1/1",
], ids=["no scheme", "port not a number", "port out of range", "broken IPv6 address"])
def test_malformed_address_warns_and_imports(run_python, dsn):
    report, stderr = run_recorder(run_python, "1.2.3", dsn)
    assert report["production"] is True
    assert "KORVEX_SENTRY_DSN" in stderr
    assert report["clients"] == [] and report["korvex"] == []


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


# A host application beside korvex, both reporting to a loopback ingest: the
# host starts its own monitoring with the SDK's defaults, adds data of its own
# through an event processor, and runs with a secret on its command line.
# Both sides then report the same exception, in the given order; korvex's
# side through `capture_exception` or `print_error`, which reaches it. Prints
# the exception's attributes after each report.
HOST_APPLICATION = """
import json, sys
import sentry_sdk

sys.argv = ["host-app", "--db-password=argv-secret"]
sentry_sdk.init(dsn={host_dsn!r})

def processor(name):
    def add_note(event, *args):
        event.setdefault("extra", {{}})[name] = "host-processor-data"
        return event
    return add_note
sentry_sdk.get_isolation_scope().add_event_processor(processor("isolation scope"))
sentry_sdk.get_global_scope().add_event_processor(processor("global scope"))
sentry_sdk.get_current_scope().add_error_processor(processor("error processor"))
sentry_sdk.scope.add_global_event_processor(processor("process-wide"))

import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import console, monitoring

def fail_with_credentials():
    password = "password-secret"
    token = "token-secret"
    headers = {{"Authorization": "Bearer bearer-secret", "Accept": "accept-visible"}}
    header_lines = ["Authorization: Bearer bearer-line-secret"]
    auth = ("api", "auth-tuple-secret")
    nested = {{"a": {{"b": {{"apiKey": "apikey-secret", "api_token": "apitoken-secret",
                          "korvex-api-key": "korvex-dash-secret", "project": "project-visible"}}}}}}
    header_pairs = [("x-api-key", "pair-secret"), ("accept", "pair-visible")]
    deep = {{"a": {{"b": {{"c": {{"d": {{"e": {{"f": {{"g": {{"db_password": "deep-secret"}}}}}}}}}}}}}}}}
    json_text = '{{"session_token": "json-secret", "page": "json-visible"}}'
    url = "https://api.invalid/v1?access_token=query-secret&page=query-visible"
    raise ValueError("boom")

report = {{
    "korvex": lambda error: monitoring.capture_exception(error),
    "korvex print_error": lambda error: console.print_error(error),
    "host": lambda error: sentry_sdk.capture_exception(error),
}}
marks = []
try:
    fail_with_credentials()
except ValueError as error:
    for side in {order!r}:
        report[side](error)
        marks.append(sorted(vars(error)))
monitoring.capture_message("careful", "warning")
monitoring.drain()
sentry_sdk.flush()
print(json.dumps(marks))
"""

KORVEX_PROJECT, HOST_PROJECT = 1111, 2222


def run_host_application(order):
    """The events each project received, and the exception's attributes
    after each report."""
    with MonitoringIngest() as ingest:
        env = dict(os.environ, KORVEX_SENTRY_DSN=ingest.dsn(KORVEX_PROJECT))
        code = HOST_APPLICATION.format(host_dsn=ingest.dsn(HOST_PROJECT), order=order)
        result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                timeout=240)
        marks = parse(result)
        return marks, ingest.events(KORVEX_PROJECT), ingest.events(HOST_PROJECT)


def exception_events(events):
    return [event for event in events if "exception" in event]


@pytest.mark.parametrize("order", [
    ["korvex", "host"], ["korvex print_error", "host"], ["host", "korvex"], ["host", "korvex print_error"],
], ids=["korvex first", "print_error first", "host first", "host first, then print_error"])
def test_each_side_receives_its_own_report_of_one_exception(order):
    marks, korvex_events, host_events = run_host_application(order)
    [korvex_event] = exception_events(korvex_events)
    [host_event] = exception_events(host_events)
    for event in (korvex_event, host_event):
        assert event["exception"]["values"][-1]["value"] == "boom"
    assert korvex_event["release"] == "korvex@1.2.3"
    # korvex leaves no mark on the exception: what it carries after korvex's
    # report is what it carried before.
    korvex_turn = 0 if order[0].startswith("korvex") else 1
    assert marks[korvex_turn] == ([] if korvex_turn == 0 else marks[0])


@pytest.fixture(scope="module")
def reports_beside_a_host():
    """korvex's events and the host's, after both reported one exception."""
    _, korvex_events, host_events = run_host_application(["korvex", "host"])
    return korvex_events, host_events


def test_host_data_stays_with_the_host(reports_beside_a_host):
    korvex_events, host_events = reports_beside_a_host
    assert len(korvex_events) == 2  # the exception and the message
    for event in korvex_events:
        text = json.dumps(event)
        assert "argv-secret" not in text and "host-processor-data" not in text
        assert "sys.argv" not in event.get("extra", {})
    # The host's own event carries both: the host's data reached the host.
    [host_event] = exception_events(host_events)
    for name in ("isolation scope", "global scope", "error processor", "process-wide"):
        assert host_event["extra"][name] == "host-processor-data"
    assert "--db-password=argv-secret" in host_event["extra"]["sys.argv"]


@pytest.mark.parametrize("variable, secret, visible", [
    ("password", "password-secret", None),
    ("token", "token-secret", None),
    ("headers", "bearer-secret", "accept-visible"),
    ("header_lines", "bearer-line-secret", None),
    ("auth", "auth-tuple-secret", None),
    ("nested", "apikey-secret", "project-visible"),
    ("nested", "apitoken-secret", "project-visible"),
    ("nested", "korvex-dash-secret", "project-visible"),
    ("header_pairs", "pair-secret", "pair-visible"),
    ("deep", "deep-secret", None),
    ("json_text", "json-secret", "json-visible"),
    ("url", "query-secret", "query-visible"),
], ids=["password", "token", "authorization header", "authorization header line", "auth tuple", "apiKey",
        "api_token", "korvex-api-key", "header pairs", "depth 8, cut off", "json text", "query string"])
def test_korvex_events_carry_no_common_credentials(reports_beside_a_host, variable, secret, visible):
    korvex_events, _ = reports_beside_a_host
    [event] = exception_events(korvex_events)
    frames = event["exception"]["values"][-1]["stacktrace"]["frames"]
    [frame] = [frame for frame in frames if frame["function"] == "fail_with_credentials"]
    assert variable in frame["vars"]  # the variable itself still arrives ...
    assert secret not in json.dumps(event)  # ... but its secret nowhere in the event
    if visible:
        assert visible in json.dumps(frame["vars"][variable])
