"""Error monitoring: argument checks in every build; in a release build the
calls reach korvex's own client, started only from a configured address, and
never the application's own monitoring; no secret leaves in an event."""
import base64
import importlib.metadata
import json
import os
import random
import re
import string
import subprocess
import sys
import time
import urllib.parse
import uuid

import pytest
from packaging.version import Version

from credential_forms import credential_formats, form_id, issued_credential, secret_part
from job_service import Answer, JobService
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
    collection = kwargs.get("data_collection", {{}})
    clients.append([sorted(kwargs), kwargs.get("release"),
                    kwargs.get("include_local_variables", collection.get("stack_frame_variables"))])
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
    accented = {{"données_password": "sécret-ünï-1", "db_password": "hunt3r", "project": "projet-visible"}}
    copies = f"{{accented['données_password']}} and {{flat['korvex_api_key']}} and {{accented['db_password']}} in projet-visible"
    raise ValueError("bad")
try:
    fail_with_secrets()
except ValueError as error:
    monitoring.capture_exception(error)
    if {host_exception!r}:
        sentry_sdk.capture_exception(error)
monitoring.drain()
if {host!r}:
    sentry_sdk.capture_message("host message")
    sentry_sdk.flush()
print(json.dumps({{"production": monitoring.IS_PRODUCTION, "clients": clients,
                  "korvex": korvex_events, "host": host_events}}))
"""


def recorder_code(version, host=False, host_exception=False):
    return RECORDER.format(version=version, host=host, host_exception=host_exception, host_dsn=HOST_DSN)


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
    # The client collects no frame variables, with the option that this SDK knows.
    import sentry_sdk
    variables = "include_local_variables" if "include_local_variables" in sentry_sdk.consts.DEFAULT_OPTIONS \
        else "data_collection"
    options = sorted(["before_send", "default_integrations", "dsn", "release", variables])
    assert report["clients"] == [[options, release, False]]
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


def frame_named(event, function):
    [frame] = [frame for frame in event["exception"]["values"][-1]["stacktrace"]["frames"]
               if frame["function"] == function]
    return frame


@pytest.fixture(scope="module")
def captured_frame():
    """The frame variables of the host's report of one exception, as the SDK
    serialises them, and the same variables as event data after korvex's
    scrubbing hook; korvex's own report of it carries no variables."""
    env = dict(os.environ, KORVEX_SENTRY_DSN=DSN)
    result = subprocess.run([sys.executable, "-c", recorder_code("1.2.3", host=True, host_exception=True)], env=env,
                            capture_output=True, text=True, timeout=240)
    report = parse(result)
    assert "vars" not in frame_named(korvex_exception(report), "fail_with_secrets")
    [host_event] = [event for event in report["host"] if "exception" in event]
    variables = frame_named(host_event, "fail_with_secrets")["vars"]
    [scrubbed_data] = scrubbed([{"extra": variables}])
    return variables, scrubbed_data["extra"]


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
    ("accented", "sécret-ünï-1", "projet-visible"),
    ("copies", "sécret-ünï-1", "projet-visible"),
    ("copies", "k1-secret", "projet-visible"),
    ("copies", "hunt3r", "projet-visible"),
], ids=["depth 1", "depth 4", "depth 5, in a repr", "depth 7, upper case", "list of dicts",
        "second in a repr", "object repr", "header text", "copy of a secret value", "non-ASCII name and value",
        "copy of a non-ASCII secret", "copies of two lengths",
        "copy of a short password"])
def test_frame_data_never_carries_the_secrets(captured_frame, name, secret, visible):
    host_variables, scrubbed_variables = captured_frame
    assert secret in json.dumps(host_variables[name], ensure_ascii=False)
    text = json.dumps(scrubbed_variables[name], ensure_ascii=False)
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
sentry_sdk.Scope.get_isolation_scope().add_event_processor(processor("isolation scope"))
sentry_sdk.Scope.get_global_scope().add_event_processor(processor("global scope"))
sentry_sdk.Scope.get_current_scope().add_error_processor(processor("error processor"))
sentry_sdk.scope.add_global_event_processor(processor("process-wide"))

import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import console, monitoring

class Watched:
    reprs = 0

    def __repr__(self):
        Watched.reprs += 1
        return "Watched()"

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
    launch(["train.py", "--wandb-api-key", "list-secret", "--epochs", "3"],
           "train.py --korvex-api-key text-secret --epochs 3",
           "train.py --db-password=equals-secret --epochs 3")

def launch(arguments, command, command_equals):
    watched = Watched()
    raise ValueError("boom")

report = {{
    "korvex": lambda error: monitoring.capture_exception(error),
    "korvex print_error": lambda error: console.print_error(error),
    "host": lambda error: sentry_sdk.capture_exception(error),
}}
marks, reprs = [], []
try:
    fail_with_credentials()
except ValueError as error:
    for side in {order!r}:
        report[side](error)
        marks.append(sorted(vars(error)))
        reprs.append(Watched.reprs)
monitoring.capture_message("careful", "warning")
monitoring.drain()
# The host's own request to the host name of korvex's ingest.
import urllib.error, urllib.request
try:
    urllib.request.urlopen({probe_url!r}, data=b"", timeout=30)
except urllib.error.HTTPError:
    pass
sentry_sdk.capture_message("host message after korvex's reports")
sentry_sdk.flush()
print(json.dumps({{"marks": marks, "reprs": reprs, "sdk": sentry_sdk.VERSION}}))
"""

KORVEX_PROJECT, HOST_PROJECT = 1111, 2222


# korvex's ingest goes by a host name that the host's own address does not
# use: the host's SDK records no request to its own address's host, so only
# there would korvex's uploads show among its breadcrumbs.
KORVEX_INGEST_HOST = "localhost"
PROBE_PATH = "/probe"


def sdk_env(ingest, sdk_path=None):
    """The environment of a host application: korvex's address on the ingest,
    and optionally another sentry-sdk first on the path."""
    env = dict(os.environ, KORVEX_SENTRY_DSN=ingest.dsn(KORVEX_PROJECT, KORVEX_INGEST_HOST))
    if sdk_path:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [sdk_path, env.get("PYTHONPATH")]))
    return env


def run_host_application(order, sdk_path=None):
    """The events each project received, the exception's attributes and the
    count of a variable's reprs after each report, and the sentry-sdk
    version that ran."""
    with MonitoringIngest() as ingest:
        code = HOST_APPLICATION.format(host_dsn=ingest.dsn(HOST_PROJECT), order=order,
                                       probe_url=ingest.url(PROBE_PATH, KORVEX_INGEST_HOST))
        result = subprocess.run([sys.executable, "-c", code], env=sdk_env(ingest, sdk_path), capture_output=True,
                                text=True, timeout=240)
        output = parse(result)
        return (output["marks"], ingest.events(KORVEX_PROJECT), ingest.events(HOST_PROJECT), output["sdk"],
                output["reprs"])


def exception_events(events):
    return [event for event in events if "exception" in event]


@pytest.mark.parametrize("order", [
    ["korvex", "host"], ["korvex print_error", "host"], ["host", "korvex"], ["host", "korvex print_error"],
], ids=["korvex first", "print_error first", "host first", "host first, then print_error"])
def test_each_side_receives_its_own_report_of_one_exception(order):
    marks, korvex_events, host_events, _, reprs = run_host_application(order)
    [korvex_event] = exception_events(korvex_events)
    [host_event] = exception_events(host_events)
    for event in (korvex_event, host_event):
        assert event["exception"]["values"][-1]["value"] == "boom"
    assert korvex_event["release"] == "korvex@1.2.3"
    # korvex leaves no mark on the exception: what it carries after korvex's
    # report is what it carried before.
    korvex_turn = 0 if order[0].startswith("korvex") else 1
    assert marks[korvex_turn] == ([] if korvex_turn == 0 else marks[0])
    # Nor does it run the user's code: no repr of a frame's variable.
    assert reprs[korvex_turn] == (0 if korvex_turn == 0 else reprs[0])
    assert reprs[-1] == 1  # the host's SDK shows the variable


@pytest.fixture(scope="module")
def reports_beside_a_host():
    """korvex's events and the host's, after both reported one exception."""
    _, korvex_events, host_events, _, _ = run_host_application(["korvex", "host"])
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
    assert_no_korvex_upload_in_breadcrumbs(host_events)


def assert_no_korvex_upload_in_breadcrumbs(host_events):
    """The host's SDK records its HTTP requests as breadcrumbs, its own
    request to korvex's ingest among them; korvex's uploads to its own
    project are none of the host's."""
    last = host_events[-1]
    assert last["message"] == "host message after korvex's reports"
    crumbs = [json.dumps(crumb.get("data")) for crumb in last.get("breadcrumbs", {}).get("values", [])]
    assert any(f"{KORVEX_INGEST_HOST}:" in crumb and PROBE_PATH in crumb for crumb in crumbs), crumbs
    for event in host_events:
        assert f"/api/{KORVEX_PROJECT}/" not in json.dumps(event.get("breadcrumbs"))


def declared_lowest_sdk():
    """The lowest sentry-sdk version that pyproject.toml allows."""
    pyproject = os.path.join(os.path.dirname(__file__), "..", "..", "pyproject.toml")
    with open(pyproject) as file:
        [version] = re.findall(r'"sentry-sdk>=([\d.]+)"', file.read())
    return version


@pytest.fixture(scope="module")
def lowest_sdk_path(tmp_path_factory):
    """A folder holding the lowest declared sentry-sdk; the test skips where
    it cannot be installed (no registry)."""
    version = declared_lowest_sdk()
    folder = str(tmp_path_factory.mktemp(f"sentry-sdk-{version}"))
    result = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--target", folder,
                             f"sentry-sdk=={version}"], capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        pytest.skip(f"sentry-sdk {version} cannot be installed here: {result.stderr.strip()[-300:]}")
    return folder


def test_lowest_declared_sdk_reports_beside_a_host(lowest_sdk_path):
    _, korvex_events, host_events, sdk, reprs = run_host_application(["korvex", "host"], lowest_sdk_path)
    assert Version(sdk) == Version(declared_lowest_sdk())
    [korvex_event] = exception_events(korvex_events)
    [host_event] = exception_events(host_events)
    for event in (korvex_event, host_event):
        assert event["exception"]["values"][-1]["value"] == "boom"
    assert "password-secret" not in json.dumps(korvex_event)
    assert_frames_without_variables(korvex_event, host_event)
    assert reprs == [0, 1]  # the user's reprs run for the host's report only
    assert "_meta" in host_event  # the variables cut short, named in the SDK's notes ...
    assert "vars" not in json.dumps(korvex_event.get("_meta", {}))  # ... are none of korvex's
    assert_no_korvex_upload_in_breadcrumbs(host_events)


@pytest.fixture(scope="module")
def second_sdk_path(request):
    """A folder holding a sentry-sdk 2.x: the one KORVEX_TEST_SENTRY_SDK_2
    names, else the lowest declared version."""
    return os.environ.get("KORVEX_TEST_SENTRY_SDK_2") or request.getfixturevalue("lowest_sdk_path")


# A host application with its own monitoring runs a job through korvex's job
# client (its start, a record batch with a file, its end), then makes its own
# request to the same service and reports a message.
JOB_BESIDE_HOST = """
import json, sys
import sentry_sdk
sentry_sdk.init(dsn=sys.argv[1])
from korvex.common_utils.job_reporter import KorvexLogger

class File:
    path, content_type, caption, priority = sys.argv[3], "IMAGE", "c", 2

client = KorvexLogger("key", None, {"run": 1})
for step in range(1, 4):
    client.log(step, {"m": {"step": step}}, {"image": File()} if step == 2 else {})
client.finish()
url = sys.argv[2] + "/host-own?page=2"
{host_request}
sentry_sdk.capture_message("host message after the job")
sentry_sdk.flush()
print(json.dumps(sentry_sdk.VERSION))
"""


# The host's own request to the service, by the clients hosts use (a 404
# answers each).
HOST_REQUESTS = {
    "urllib.request": "import urllib.error, urllib.request\n"
                      "try:\n    urllib.request.urlopen(url, data=b'', timeout=30)\nexcept urllib.error.HTTPError:\n    pass",
    "requests": "import requests\nrequests.post(url, timeout=30)",
    "urllib3": "import urllib3\nurllib3.PoolManager().request('POST', url, timeout=30)",
    "http.client": "import http.client, urllib.parse\nparts = urllib.parse.urlsplit(url)\n"
                   "connection = http.client.HTTPConnection(parts.netloc, timeout=30)\n"
                   "connection.request('POST', parts.path + '?' + parts.query)\nconnection.getresponse().read()",
    "httpx": "import httpx\nhttpx.post(url, timeout=30)",
}


@pytest.mark.parametrize("host_request", list(HOST_REQUESTS))
@pytest.mark.parametrize("sdk", ["installed", "2.x"])
def test_korvex_job_requests_leave_no_breadcrumbs_in_the_hosts_monitoring(request, tmp_path, sdk, host_request):
    """The host's SDK records its HTTP requests as breadcrumbs, its own
    request to the job service among them; the job client's requests are
    none of the host's. (The host's address goes by another host name than
    the service's: the SDK records no request to its own address's host.)"""
    sdk_path = request.getfixturevalue("second_sdk_path") if sdk == "2.x" else None
    image = tmp_path / "x.png"
    image.write_bytes(b"\x89PNG image")
    with JobService() as service, MonitoringIngest() as ingest:
        (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\n")
        env = dict(os.environ, KORVEX_USER_ID="user")
        if sdk_path:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [sdk_path, env.get("PYTHONPATH")]))
        code = JOB_BESIDE_HOST.replace("{host_request}", HOST_REQUESTS[host_request])
        version = parse(subprocess.run([sys.executable, "-c", code, ingest.dsn(HOST_PROJECT, "localhost"),
                                        service.url, str(image)], cwd=tmp_path, env=env, capture_output=True,
                                       text=True, timeout=240))
        [host_event] = ingest.events(HOST_PROJECT)
        assert {"start", "upload", "file", "batch", "end"} <= set(service.endpoints())
    assert Version(version).major == 2 if sdk_path else version == importlib.metadata.version("sentry-sdk")
    crumbs = [json.dumps(crumb.get("data")) for crumb in host_event.get("breadcrumbs", {}).get("values", [])]
    assert any("/host-own" in crumb for crumb in crumbs), crumbs
    assert not [crumb for crumb in crumbs if "/events/job/" in crumb or "/uploads/" in crumb]


# korvex reports three messages while the ingest takes a while over each,
# so that two still wait in its client's queue when the process forks; the
# child reports one of its own and ends, then the parent drains.
FORK_WITH_PENDING_EVENTS = """
import json, os, sys
import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import monitoring
for n in range(3):
    monitoring.capture_message(f"parent's {{n}}")
child = os.fork()
if child == 0:
    monitoring.capture_message("child's own")
    {child_ends}
os.waitpid(child, 0)
monitoring.drain()
print(json.dumps(os.getpid()))
"""

CHILD_ENDINGS = {
    "draining, then os._exit": "monitoring.drain()\n    os._exit(0)",
    "through the interpreter's exit": "sys.exit(0)",
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
@pytest.mark.parametrize("sdk", ["installed", "2.x"])
@pytest.mark.parametrize("ending", list(CHILD_ENDINGS))
def test_events_pending_at_a_fork_leave_once(request, sdk, ending):
    sdk_path = request.getfixturevalue("second_sdk_path") if sdk == "2.x" else None
    with MonitoringIngest() as ingest:
        ingest.delay = 0.1
        code = FORK_WITH_PENDING_EVENTS.format(child_ends=CHILD_ENDINGS[ending])
        parse(subprocess.run([sys.executable, "-c", code], env=sdk_env(ingest, sdk_path), capture_output=True,
                             text=True, timeout=240))
        messages = sorted(event["message"] for event in ingest.events(KORVEX_PROJECT))
    assert messages == ["child's own", "parent's 0", "parent's 1", "parent's 2"]


# A user's program beside korvex, both reporting to a loopback ingest. The
# host starts its own monitoring with frame variables on and a stack on its
# messages (before importing korvex, after it, or not at all); each of
# korvex's ways of sending an event then runs in a frame of the user's that
# holds a password and an object whose reprs are counted, and the host
# reports from that same frame.
EVENT_PATHS = """
import json
import sentry_sdk

def start_host_monitoring():
    if "include_local_variables" in sentry_sdk.consts.DEFAULT_OPTIONS:
        variables = {{"include_local_variables": True}}
    else:  # sentry-sdk 3 refuses that option and says it this way
        variables = {{"data_collection": {{"stack_frame_variables": True}}}}
    sentry_sdk.init(dsn={host_dsn!r}, attach_stacktrace=True, **variables)

if {host!r} == "before":
    start_host_monitoring()
import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import console, monitoring
from korvex.common_utils.job_reporter import KorvexLogger
if {host!r} == "after":
    start_host_monitoring()

class Watched:
    reprs = 0

    def __repr__(self):
        Watched.reprs += 1
        return "Watched()"

def refused_record(error):
    client = KorvexLogger("api-key-secret", None, {{"run": 1}})
    client.log(2, {{"m": {{"step": 2}}}}, {{}})
    client.finish()

open_jobs = []
def job_left_open(error):  # its end fails at exit
    open_jobs.append(KorvexLogger("api-key-secret", None, {{"run": 2}}))
    open_jobs[0].log(3, {{"m": {{"step": 3}}}}, {{}})

PATHS = {{
    "print_warning": lambda error: console.print_warning("sent by print_warning"),
    "capture_message": lambda error: monitoring.capture_message("sent by capture_message", "warning"),
    "print_error": lambda error: console.print_error(error),
    "capture_exception": lambda error: monitoring.capture_exception(error),
    "a record the job service refused": refused_record,
    "the exit": job_left_open,
}}

reprs = {{}}
def user_step(path):
    db_password = "frame-variable-secret"
    watched = Watched()
    try:
        raise ValueError(f"sent by {{path}}")
    except ValueError as error:
        before = Watched.reprs
        PATHS[path](error)
        after_korvex = Watched.reprs
        if "exception" in path or "error" in path:
            sentry_sdk.capture_exception(error)
        else:
            sentry_sdk.capture_message(f"host: {{path}}")
        reprs[path] = [before, after_korvex, Watched.reprs]

for path in PATHS:
    user_step(path)
print(json.dumps({{"reprs": reprs, "sdk": sentry_sdk.VERSION}}))
"""


def run_event_paths(host, sdk_path, tmp_path):
    """What EVENT_PATHS prints (the counts of a variable's reprs around each
    path, the SDK's version), korvex's events and the host's."""
    with MonitoringIngest() as ingest, JobService() as service:
        service.refused_steps = {2: 400}
        service.script("end", None, *[Answer(drop=True)] * 200)
        (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=1\n")
        code = EVENT_PATHS.format(host=host, host_dsn=ingest.dsn(HOST_PROJECT))
        env = dict(sdk_env(ingest, sdk_path), KORVEX_USER_ID="user-1")
        output = parse(subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                                      text=True, timeout=240))
        return output, ingest.events(KORVEX_PROJECT), ingest.events(HOST_PROJECT)


def sent_by(path, events):
    """The events that one of EVENT_PATHS' paths sent, told by their texts."""
    def text(event):
        if "exception" in event:
            exception = event["exception"]["values"][-1]
            return exception["type"] + ": " + exception["value"]
        return event.get("message", "")

    marks = {"a record the job service refused": "The job service refused",
             "the exit": "LoggingError: The job service did not take"}
    mark = marks.get(path, f"sent by {path}")
    return [event for event in events if mark in text(event) or text(event) == f"host: {path}"]


def frames_variables(value):
    """Every frame variables' mapping in an event."""
    if isinstance(value, dict):
        if "vars" in value:
            yield value["vars"]
        for item in value.values():
            yield from frames_variables(item)
    elif isinstance(value, list):
        for item in value:
            yield from frames_variables(item)


@pytest.fixture(scope="module")
def event_path_runs(tmp_path_factory):
    """The runs of EVENT_PATHS, one per SDK and host set-up, made once."""
    runs = {}

    def run(host, sdk_path):
        if (host, sdk_path) not in runs:
            runs[host, sdk_path] = run_event_paths(host, sdk_path, tmp_path_factory.mktemp("paths"))
        return runs[host, sdk_path]

    return run


@pytest.mark.parametrize("path", ["print_warning", "capture_message", "print_error", "capture_exception",
                                  "a record the job service refused", "the exit"])
@pytest.mark.parametrize("host", ["before", "after", "none"],
                         ids=["host monitoring before korvex", "host monitoring after korvex", "no host monitoring"])
@pytest.mark.parametrize("sdk", ["installed", "2.x"], ids=["installed sdk", "sdk 2.x"])
def test_every_event_korvex_sends_is_built_without_frame_variables(event_path_runs, request, sdk, host, path):
    output, korvex_events, host_events = event_path_runs(
        host, None if sdk == "installed" else request.getfixturevalue("second_sdk_path"))
    assert (Version(output["sdk"]) < Version("3")) == (sdk == "2.x")
    before, after_korvex, after_host = output["reprs"][path]
    if host != "none":
        # The host's own report from the same frame shows its variables ...
        [host_event] = sent_by(path, host_events)
        assert any("frame-variable-secret" in json.dumps(variables) for variables in frames_variables(host_event))
        assert after_host > after_korvex
    # ... korvex's shows none and ran no repr of them.
    [korvex_event] = sent_by(path, korvex_events)
    assert list(frames_variables(korvex_event)) == []
    for secret in ("frame-variable-secret", "api-key-secret", "Watched()"):
        assert secret not in json.dumps(korvex_event)
    # The host's own logging integration may report print_error's log line,
    # from the same frame: those reprs are the host's.
    if not [event for event in host_events if f"sent by {path}" in json.dumps(event.get("logentry"))]:
        assert after_korvex == before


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
    ("arguments", "list-secret", "--epochs"),
    ("command", "text-secret", "--epochs 3"),
    ("command_equals", "equals-secret", "--epochs 3"),
], ids=["password", "token", "authorization header", "authorization header line", "auth tuple", "apiKey",
        "api_token", "korvex-api-key", "header pairs", "depth 8, cut off", "json text", "query string",
        "command-line arguments", "command line", "command line, --name=value"])
def test_korvex_events_carry_no_common_credentials(reports_beside_a_host, host_variables_scrubbed, variable, secret,
                                                  visible):
    korvex_events, host_events = reports_beside_a_host
    [event] = exception_events(korvex_events)
    [host_event] = exception_events(host_events)
    assert secret in json.dumps(host_variables(host_event)[variable])  # the host's event holds it ...
    assert secret not in json.dumps(event)  # ... korvex's nowhere
    # The same variable, as event data, loses its secret to korvex's hook and
    # keeps what stands beside it.
    scrubbed_variable = json.dumps(host_variables_scrubbed[variable])
    assert secret not in scrubbed_variable
    if visible:
        assert visible in scrubbed_variable


@pytest.fixture(scope="module")
def host_variables_scrubbed(reports_beside_a_host):
    """The variables of the host's failing frame, as event data scrubbed by
    korvex's hook."""
    _, host_events = reports_beside_a_host
    [host_event] = exception_events(host_events)
    [result] = scrubbed([{"extra": host_variables(host_event)}])
    return result["extra"]


def host_variables(host_event):
    """The variables of the host's frames in the user's functions."""
    frames = host_event["exception"]["values"][-1]["stacktrace"]["frames"]
    return {name: value for frame in frames if frame["function"] in ("fail_with_credentials", "launch")
            for name, value in frame["vars"].items()}


# Failures of model code whose texts hold ordinary words with credential words
# inside them or beside them, in a module of their own, and the same texts as
# messages. Both sides report each: the host with the SDK's defaults.
MODEL_ZOO = """
import json
import os

import torch


class Classifier(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(2, 2)


def load_by_author():
    key = "model"
    author = "resnet"
    inside = "checkpoint"
    session_count = 3
    image_processor = "center-crop"
    tokens = ["cat", "dog"]
    raise ValueError(f"cannot load {key} weights of {author}18 by author {author} (from {inside}, checkpoint inside)")


def load_state_dict_missing_keys():
    Classifier().load_state_dict({})


def invalid_key():
    note = "Invalid key: 'fc.weight'"
    raise ValueError(note)


def missing_layer():
    layers = {"layer3": 3}
    return layers["layer4"]


def too_many_tokens():
    max_tokens = 512
    raise ValueError(f"max_tokens={max_tokens} is more than the model takes")


def connect_anonymously():
    password = None
    raise ValueError("no server given: address is None and verify is True")


def read_settings():
    api_key = os.environ.get("ZOO_API_KEY", "")
    project = os.environ["ZOO_PROJECT_NOT_SET"]


FAILURES = [load_by_author, load_state_dict_missing_keys, invalid_key, missing_layer, too_many_tokens,
            connect_anonymously, read_settings]
TEXTS = ["Invalid key: 'fc.weight'", "KeyError: 'layer4'", "max_tokens=512",
         "author resnet keeps the checkpoint inside model_zoo.py",
         json.dumps(json.dumps({"key": "fc.weight", "max_tokens": 512}))]
"""

ORDINARY_FAILURES = """
import json
import sentry_sdk
sentry_sdk.init(dsn={host_dsn!r})
import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import monitoring
import model_zoo

for failure in model_zoo.FAILURES:
    try:
        failure()
    except Exception as error:
        monitoring.capture_exception(error)
        sentry_sdk.capture_exception(error)
for text in model_zoo.TEXTS:
    monitoring.capture_message(text)
    sentry_sdk.capture_message(text)
monitoring.drain()
sentry_sdk.flush()
print(json.dumps(None))
"""

FRAME_FIELDS = ("filename", "abs_path", "function", "module", "lineno", "pre_context", "context_line", "post_context")


@pytest.fixture(scope="module")
def ordinary_reports(tmp_path_factory):
    """{what failed: (korvex's event, the host's event)}, keyed by the
    innermost function or by the message."""
    folder = tmp_path_factory.mktemp("zoo")
    (folder / "model_zoo.py").write_text(MODEL_ZOO)
    with MonitoringIngest() as ingest:
        code = ORDINARY_FAILURES.format(host_dsn=ingest.dsn(HOST_PROJECT))
        # Started from a shell in that folder: PWD names it, as the frame
        # of a failed os.environ look-up shows.
        env = dict(sdk_env(ingest), PWD=str(folder))
        parse(subprocess.run([sys.executable, "-c", code], cwd=folder, env=env, capture_output=True,
                             text=True, timeout=240))
        sides = [ingest.events(KORVEX_PROJECT), ingest.events(HOST_PROJECT)]

    def what_failed(event):
        if "exception" in event:
            return event["exception"]["values"][-1]["stacktrace"]["frames"][-1]["function"]
        return event["message"]

    # Each client sends its events one after another, in the order reported.
    korvex_events, host_events = sides
    assert len(korvex_events) == len(host_events) == 12
    return {what_failed(host): (korvex, host) for korvex, host in zip(korvex_events, host_events)}


@pytest.mark.parametrize("failure", [
    "load_by_author", "load_state_dict", "invalid_key", "missing_layer", "too_many_tokens", "connect_anonymously",
    "__getitem__",
], ids=["ordinary words", "missing state_dict keys", "invalid key", "KeyError", "max_tokens",
        "a secret name holding None", "a setting missing from the environment"])
def test_exceptions_arrive_as_the_host_sees_them(ordinary_reports, failure):
    korvex_event, host_event = ordinary_reports[failure]
    [korvex_exception], [host_exception] = korvex_event["exception"]["values"], host_event["exception"]["values"]
    for field in ("type", "value", "module"):
        assert korvex_exception.get(field) == host_exception.get(field)
    korvex_frames, host_frames = korvex_exception["stacktrace"]["frames"], host_exception["stacktrace"]["frames"]
    assert len(korvex_frames) == len(host_frames)
    for korvex_frame, host_frame in zip(korvex_frames, host_frames):
        assert {field: korvex_frame.get(field) for field in FRAME_FIELDS} == \
            {field: host_frame.get(field) for field in FRAME_FIELDS}


def test_ordinary_variables_keep_their_values(ordinary_reports):
    """The host's frame variables, as event data scrubbed by korvex's hook."""
    korvex_event, host_event = ordinary_reports["load_by_author"]
    [data] = scrubbed([{"extra": host_event["exception"]["values"][-1]["stacktrace"]["frames"][-1]["vars"]}])
    variables = data["extra"]
    assert (variables["author"], variables["inside"]) == ("'resnet'", "'checkpoint'")
    assert (variables["image_processor"], variables["tokens"]) == ("'center-crop'", ["'cat'", "'dog'"])
    # A bare everyday word such as `key` may lose its own value, but nothing
    # else in the event.
    del variables["key"], variables["session_count"]
    assert "[Filtered]" not in json.dumps(data) and "[Filtered]" not in json.dumps(korvex_event)
    _, state_dict_event = ordinary_reports["load_state_dict"]
    frames = state_dict_event["exception"]["values"][-1]["stacktrace"]["frames"]
    [load_frame] = [frame for frame in frames if "missing_keys" in frame.get("vars", {})]
    [data] = scrubbed([{"extra": load_frame["vars"]}])
    assert data["extra"]["missing_keys"] == ["'fc.weight'", "'fc.bias'"]


@pytest.mark.parametrize("text", [
    "Invalid key: 'fc.weight'", "KeyError: 'layer4'", "max_tokens=512",
    "author resnet keeps the checkpoint inside model_zoo.py",
    json.dumps(json.dumps({"key": "fc.weight", "max_tokens": 512})),
], ids=["invalid key", "KeyError", "max_tokens", "words inside words", "JSON text inside a JSON text"])
def test_messages_arrive_as_the_host_sees_them(ordinary_reports, text):
    korvex_event, host_event = ordinary_reports[text]
    assert korvex_event["message"] == host_event["message"] == text


# A user's training code, in a module of its own so that its frames carry
# source lines, with the credentials that users hold most often read from
# the environment. Both sides report each failure: the host with the SDK's
# defaults.
USER_CODE = '''
import argparse
import dataclasses
import json
import os
import subprocess
import time


class HTTPError(Exception):
    pass


def fetch(url):
    raise HTTPError(f"401 Client Error: Unauthorized for url: {url}")


def hf_token_everywhere():
    token = os.environ["HF_TOKEN"]
    args = argparse.Namespace(hf_token=token, epochs=3)
    command = f"python train.py --hf-token {token}"
    fetch(f"https://huggingface.co/api/whoami-v2?token={token}")


def check_key(k):
    raise PermissionError(f"the service refused the key {k}")


def refused_key():
    key = os.environ["OPENAI_KEY"]
    check_key(key)


def set_header(name, value):
    raise ValueError(f"the proxy rejected the header {name}")


def bearer_in_auth():
    auth = "Bearer " + os.environ["ID_JWT"]
    set_header("Authorization", auth)


def store_cookie(cookie_jar):
    raise KeyError("the cookie store is read-only")


def session_cookie():
    session = os.environ["SESSION_COOKIE"]
    store_cookie({"name": "session", "value": session, "domain": "example.com"})


class Settings:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Settings(value={self.value!r})"


def login(key):
    settings = Settings(value=key)
    raise ConnectionError("could not reach the tracking server")


def tracker_login():
    wandb_key = os.environ["WANDB_KEY"]
    login(key=wandb_key)


def clone_private_weights():
    github_token = os.environ["GITHUB_TOKEN"]
    raise RuntimeError(f"git clone https://{github_token}@github.com/korvex-demo/weights.git failed")


def launch(argv, command):
    raise RuntimeError("the launcher stopped")


def tokens_in_arguments():
    launch(["train.py", "--hf_token=" + os.environ["HF_TOKEN_2"], "--epochs", "3"],
           "python train.py --token " + os.environ["HF_TOKEN_3"] + " --epochs 3")


def numbered_passwords():
    password1 = os.environ["PASSWORD_1"]
    password2 = os.environ["PASSWORD_2"]
    apiKey2 = os.environ["API_KEY_2"]
    raise ValueError(f"neither {password1} nor {password2} opened the vault, and {apiKey2} expired")


def bearer_header_and_bare_token():
    access = os.environ["ACCESS_TOKEN"]
    headers = {"Authorization": f"Bearer {access}"}
    raise PermissionError("403 Forbidden")


def keyring_password():
    password = os.environ["KEYRING_PASSWORD"]
    raise LookupError(f"tried {password} from the keyring")


def quoted_password():
    password = os.environ["QUOTED_PASSWORD"]
    raise LookupError(f"tried {password} from the keyring")


def password_starting_with_a_dash():
    launch([], "python train.py --password " + os.environ["DASH_PASSWORD"] + " --epochs 3")


def key_set_in_code():
    os.environ["WANDB_API_KEY"] = "<WANDB_KEY_IN_CODE>"
    raise ModuleNotFoundError("wandb is not installed")


class Client:
    def __init__(self, api_key=None, project=None):
        self.api_key = api_key
        if project is None:
            raise ValueError("project is required: Client(api_key=..., project=...)")


def client_without_project():
    api_key = os.environ["OPENAI_KEY"]
    Client(api_key=api_key)


def api_key_fallback(api_key=None):
    api_key = api_key or os.environ.get("ZOO_API_KEY")
    if not api_key:
        raise ValueError("no api_key given and ZOO_API_KEY is not set")


def confirm_password(password: str = "", confirm: str = ""):
    if password == confirm:
        return
    raise ValueError("the two passwords differ")


def passwords_differ():
    args = argparse.Namespace(password=os.environ["PASSWORD_1"], confirm=os.environ["PASSWORD_2"])
    password = args.password
    confirm_password(password, args.confirm)


def option_without_value():
    parser = argparse.ArgumentParser(exit_on_error=False)
    parser.add_argument("--api-key")
    try:
        parser.parse_args(["--api-key"])
    except argparse.ArgumentError as error:
        raise ValueError(str(error)) from error


def required_field():
    hint = "This form is sent before training starts."
    raise ValueError("password: This field is required.")


def missing_config():
    pwd = os.getcwd()
    with open(os.path.join(pwd, "config.yaml")) as file:
        return file.read()


def short_passwords():
    password = "error"
    db_password = "python"
    pin_password = time.strftime("%Y")
    raise ValueError("the vault is locked")


def proxy_in_chained_causes():
    import requests
    proxies = {"http": os.environ["CORP_PROXY"], "https": os.environ["CORP_PROXY"]}
    try:
        requests.get("http://127.0.0.1:9/model.bin", proxies=proxies, timeout=5)
    except requests.RequestException as error:
        raise TimeoutError("the job could not finish in time") from error


def settings_texts():
    env_text = ("HF_TOKEN=" + os.environ["HF_TOKEN_5"] + "\\nGITHUB_TOKEN=" + os.environ["GITHUB_TOKEN_2"] +
                "\\npassword: " + os.environ["YAML_PASSWORD"] + "\\napi_key = " + os.environ["INI_API_KEY"] + "\\n")
    raise ValueError(f"cannot parse the settings {env_text!r}")


@dataclasses.dataclass
class ServiceAccount:
    private_key: str


def private_key_texts():
    key_json = json.dumps({"type": "service_account", "private_key": os.environ["PEM_KEY"]})
    account = ServiceAccount(os.environ["PEM_KEY"])
    deep = {"a": {"b": {"c": {"d": {"e": {"f": {"private_key": os.environ["PEM_KEY"]}}}}}}}
    raise ValueError(f"the service account was refused: {key_json} {account!r} {deep}; the key was "
                     f"{os.environ['PEM_KEY']!r}")


def passwords_under_many_names():
    env = dict(PATH="/usr/bin", PGPASSWORD=os.environ["PG_PASSWORD"])
    settings = {"passphrase": os.environ["KEY_PASSPHRASE"], "db_pass": os.environ["DB_PASS"],
                "redis_pw": os.environ["REDIS_PW"], "mysql_root_pass": os.environ["MYSQL_ROOT_PASS"]}
    try:
        subprocess.run(["psql-that-is-not-installed"], env=env, check=True)
    except FileNotFoundError as error:
        raise RuntimeError(f"the backup stopped: env {env}, settings {settings}") from error


def urls_with_passwords():
    command = ["git", "clone", "https://oauth2:" + os.environ["GITLAB_TOKEN"] + "@gitlab.com/team/weights.git"]
    raise ConnectionError(
        f"cannot reach postgresql://mluser:{os.environ['PG_URL_PASSWORD']}@db.internal:5432/features, "
        f"redis://:{os.environ['REDIS_URL_PASSWORD']}@cache:6379/0 or the tracking server "
        f"http://mlflow:{os.environ['MLFLOW_PASSWORD']}@mlflow.internal:5000 after {command}")


class Github:
    def __init__(self, token):
        self.token = token


def fetch_model(repo, hf):
    raise PermissionError(f"the hub refused {hf} for {repo}")


def tokens_without_names():
    slack = os.environ["SLACK_TOKEN"]
    github = Github("<GH_TOKEN_IN_CODE>")
    fetch_model("korvex-demo/private-resnet", os.environ["HF_TOKEN_6"])


def namespace_copied_into_a_message():
    args = argparse.Namespace(db_password=os.environ["NS_PASSWORD"], epochs=3)
    try:
        raise ConnectionError(f"could not log in (tried {args.db_password!r})")
    except ConnectionError as error:
        raise RuntimeError(f"training stopped with {args}") from error


def secret_as_a_key():
    api_key = os.environ["QUOTA_API_KEY"]
    quota = {api_key: 0}
    raise LookupError("no quota left")


def signed_urls_and_headers():
    raise PermissionError(
        "403 for https://weights.s3.amazonaws.com/resnet.pt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
        f"&X-Amz-Credential={os.environ['AWS_KEY_ID']}%2F20261215%2Fus-east-1%2Fs3%2Faws4_request"
        f"&X-Amz-Signature={os.environ['S3_SIGNATURE']}&X-Amz-SignedHeaders=host and "
        f"https://data.blob.core.windows.net/c/x.zip?sv=2022-11-02&sig={os.environ['SAS_SIGNATURE']}&se=2026; sent\\n"
        f"Cookie: sessionid={os.environ['SESSION_ID']}; lang=en\\n"
        f"Authorization: AWS4-HMAC-SHA256 Credential={os.environ['AWS_KEY_ID_2']}/20261215/us-east-1/s3/"
        f"aws4_request, SignedHeaders=host, Signature={os.environ['HEADER_SIGNATURE']}")


def bytearray_credentials():
    password = bytearray(os.environ["BYTES_PASSWORD"].encode())
    token = bytearray(os.environ["HF_TOKEN_4"].encode())
    raise PermissionError(f"neither {password.decode()} nor {token.decode()} was accepted")


FAILURES = [hf_token_everywhere, refused_key, bearer_in_auth, session_cookie, tracker_login, clone_private_weights,
            tokens_in_arguments, numbered_passwords, bearer_header_and_bare_token, keyring_password, quoted_password,
            password_starting_with_a_dash, key_set_in_code, client_without_project, api_key_fallback, passwords_differ,
            option_without_value, required_field, missing_config, short_passwords, bytearray_credentials,
            proxy_in_chained_causes, settings_texts, private_key_texts, passwords_under_many_names,
            urls_with_passwords, tokens_without_names, namespace_copied_into_a_message, secret_as_a_key,
            signed_urls_and_headers]
'''

# Credentials as services issue them, handed to the user code through its
# environment (the last one written into the code itself).
USER_SECRETS = {
    "HF_TOKEN": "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",
    "HF_TOKEN_2": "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",
    "HF_TOKEN_3": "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",
    "OPENAI_KEY": "sk-proj-ANl6fKr43UnwYa3gABF8uXR7mkXtSdGHtX19SzT5bkwmdfI6",
    "ID_JWT": "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLTcyNjA3OCIsImV4cCI6MTc5NzI5MjgwMH0."
              "Uobbqio9OupL3xFYShUrfxv5YNj1QCbUBXAdEJAqXt_e27_KyucY_65D2UHK2-o5TOiqg9x73eymu2FUcCBc8A",
    "SESSION_COOKIE": "QK3sEpWvE-ZL_V73tUFmiF80z6awW1QYRSC5kMM6YKE",
    "WANDB_KEY": "59382abc9ac2e661a50155224aea79eb325b7a0f",
    "GITHUB_TOKEN": "ghp_DJo8cQ5BLtzHyiRQOOj1cQCgisqzpofUACY2",
    "PASSWORD_1": "Lq3-vX9pZ",
    "PASSWORD_2": "Tr0ub4dor&3",
    "API_KEY_2": "x59LL9T3NVLgX3I0BjOkreKI5hY1OIT3",
    "ACCESS_TOKEN": "XKF5WjlFI_va1NZgFUHOIlOQse3Q1sAS",
    "KEYRING_PASSWORD": r"Qz7\mK2#vLp9",
    "QUOTED_PASSWORD": "Xy'7\"Kp2q",
    "DASH_PASSWORD": "-Zx81kLmQ2",
    "BYTES_PASSWORD": "m7Rq-vault-2",
    "HF_TOKEN_4": "hf_QmWtRkZpLsNvBcXdFgHjYeUiOaPqTrEw",
    "WANDB_KEY_IN_CODE": "0c6b3e3f5a1d48e29b7f4c2a8d9e1f3b5a7c9d2e",
    "CORP_PROXY": "http://alice:Pr0xy-pass-77@127.0.0.1:9",
    "HF_TOKEN_5": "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",
    "GITHUB_TOKEN_2": "ghp_R4nD0mT0k3nF0rS3tt1ngsT3xtAbCdEf12",
    "YAML_PASSWORD": "yaml-pass-42",
    "INI_API_KEY": "ini-key-9Q2w",
    "PEM_KEY": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"
               "kH3xq9WzL2mV8pR4tN6yB1cF5dJ7gK0sA3eU9iO2wQ5rT8vX1zM4nP6bY0hL\n-----END PRIVATE KEY-----\n",
    "PG_PASSWORD": "pg-secret-31",
    "KEY_PASSPHRASE": "phrase of mine 7",
    "DB_PASS": "dbpass-0921",
    "REDIS_PW": "redispw-551",
    "MYSQL_ROOT_PASS": "rootpass-77x",
    "GITLAB_TOKEN": "glpat-Xq7vLm2Np9Rt4Ks8Wb3Z",
    "PG_URL_PASSWORD": "pgurl-pw-83",
    "REDIS_URL_PASSWORD": "cachepw-19",
    "MLFLOW_PASSWORD": "mlflowpw-64",
    "SLACK_TOKEN": "xoxb-2048172634-5512093847712-Hq8ZkL2mV9pR4tN6yB1cF5dJ",
    "GH_TOKEN_IN_CODE": "ghp_L1t3r4lInC0d3T0k3nAbCdEfGhIjKlMn12",
    "HF_TOKEN_6": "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",
    "NS_PASSWORD": "Vq8-tern-Lake",
    "QUOTA_API_KEY": "quota-key-Fj3k",
    "AWS_KEY_ID": "AKIAZ7XQ4LMN2PRT5VWY",
    "S3_SIGNATURE": "fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326f1024",
    "SAS_SIGNATURE": "Kq3vLm8Np2Rt5Ks9Wb4Z%2Bx1Yc7Vd6Ue0Tf%3D",
    "SESSION_ID": "4f2a9c7e1b8d3f6a0c5e9b2d7f1a4c8e3b6d0f9a",
    "AWS_KEY_ID_2": "ASIAQ3RT7VWY2LMN5PXZ",
    "HEADER_SIGNATURE": "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9",
}

# Parts of a secret that the checks look for: a proxy address's password, a
# private key's body.
SECRET_PARTS = {
    "CORP_PROXY password": "Pr0xy-pass-77",
    "PEM_KEY body": "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7",
}

USER_FAILURES = """
import json
import sentry_sdk
sentry_sdk.init(dsn={host_dsn!r})
import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import monitoring
import user_code

for failure in user_code.FAILURES:
    try:
        failure()
    except Exception as error:
        monitoring.capture_exception(error)
        sentry_sdk.capture_exception(error)
monitoring.drain()
sentry_sdk.flush()
print(json.dumps(len(user_code.FAILURES)))
"""


def outermost_user_function(event):
    """The user-code function that failed, as the report names it: the first
    frame of the user's module."""
    frames = event["exception"]["values"][-1]["stacktrace"]["frames"]
    return next(frame["function"] for frame in frames if frame.get("module") == "user_code")


@pytest.fixture(scope="module")
def user_reports(tmp_path_factory):
    """{failed user function: (korvex's event, the host's event)}."""
    folder = tmp_path_factory.mktemp("user")
    code_with_a_key = USER_CODE.replace("<WANDB_KEY_IN_CODE>", USER_SECRETS["WANDB_KEY_IN_CODE"]).replace(
        "<GH_TOKEN_IN_CODE>", USER_SECRETS["GH_TOKEN_IN_CODE"])
    (folder / "user_code.py").write_text(code_with_a_key)
    with MonitoringIngest() as ingest:
        code = USER_FAILURES.format(host_dsn=ingest.dsn(HOST_PROJECT))
        env = dict(sdk_env(ingest), PWD=str(folder), **USER_SECRETS)
        count = parse(subprocess.run([sys.executable, "-c", code], cwd=folder, env=env, capture_output=True,
                                     text=True, timeout=240))
        korvex_events, host_events = ingest.events(KORVEX_PROJECT), ingest.events(HOST_PROJECT)
    assert len(korvex_events) == len(host_events) == count
    return {outermost_user_function(host): (korvex, host) for korvex, host in zip(korvex_events, host_events)}


def event_texts(value):
    """Every text of an event, keys included."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield key
            yield from event_texts(item)
    elif isinstance(value, list):
        for item in value:
            yield from event_texts(item)
    elif isinstance(value, str):
        yield value


# Credentials that korvex knew only from the variables that held them: their
# copies that the user's code wrote into a message with neither a name nor a
# credential's shape arrive as written. Nothing else of the event holds them.
COPIED_BARE_INTO_MESSAGES = {
    ("numbered_passwords", "PASSWORD_1"), ("numbered_passwords", "PASSWORD_2"), ("numbered_passwords", "API_KEY_2"),
    ("keyring_password", "KEYRING_PASSWORD"), ("quoted_password", "QUOTED_PASSWORD"),
    ("bytearray_credentials", "BYTES_PASSWORD"),
}


def without_messages(event):
    """The event without its exceptions' messages."""
    event = json.loads(json.dumps(event))
    for exception in event["exception"]["values"]:
        exception.pop("value", None)
    return event


def spellings(secret):
    """A secret as a text holds it, and as the repr of a text shows it."""
    return {secret, repr(secret)[1:-1], secret.replace("\\", "\\\\")}


@pytest.mark.parametrize("failure, variable", [
    ("hf_token_everywhere", "HF_TOKEN"),
    ("refused_key", "OPENAI_KEY"),
    ("bearer_in_auth", "ID_JWT"),
    ("session_cookie", "SESSION_COOKIE"),
    ("tracker_login", "WANDB_KEY"),
    ("clone_private_weights", "GITHUB_TOKEN"),
    ("tokens_in_arguments", "HF_TOKEN_2"),
    ("tokens_in_arguments", "HF_TOKEN_3"),
    ("numbered_passwords", "PASSWORD_1"),
    ("numbered_passwords", "PASSWORD_2"),
    ("numbered_passwords", "API_KEY_2"),
    ("bearer_header_and_bare_token", "ACCESS_TOKEN"),
    ("keyring_password", "KEYRING_PASSWORD"),
    ("quoted_password", "QUOTED_PASSWORD"),
    ("password_starting_with_a_dash", "DASH_PASSWORD"),
    ("key_set_in_code", "WANDB_KEY_IN_CODE"),
    ("client_without_project", "OPENAI_KEY"),
    ("passwords_differ", "PASSWORD_1"),
    ("bytearray_credentials", "BYTES_PASSWORD"),
    ("bytearray_credentials", "HF_TOKEN_4"),
    ("proxy_in_chained_causes", "CORP_PROXY password"),
    ("settings_texts", "HF_TOKEN_5"),
    ("settings_texts", "GITHUB_TOKEN_2"),
    ("settings_texts", "YAML_PASSWORD"),
    ("settings_texts", "INI_API_KEY"),
    ("private_key_texts", "PEM_KEY body"),
    ("passwords_under_many_names", "PG_PASSWORD"),
    ("passwords_under_many_names", "KEY_PASSPHRASE"),
    ("passwords_under_many_names", "DB_PASS"),
    ("passwords_under_many_names", "REDIS_PW"),
    ("passwords_under_many_names", "MYSQL_ROOT_PASS"),
    ("urls_with_passwords", "PG_URL_PASSWORD"),
    ("urls_with_passwords", "REDIS_URL_PASSWORD"),
    ("urls_with_passwords", "MLFLOW_PASSWORD"),
    ("urls_with_passwords", "GITLAB_TOKEN"),
    ("tokens_without_names", "SLACK_TOKEN"),
    ("tokens_without_names", "GH_TOKEN_IN_CODE"),
    ("tokens_without_names", "HF_TOKEN_6"),
    ("namespace_copied_into_a_message", "NS_PASSWORD"),
    ("secret_as_a_key", "QUOTA_API_KEY"),
    ("signed_urls_and_headers", "AWS_KEY_ID"),
    ("signed_urls_and_headers", "S3_SIGNATURE"),
    ("signed_urls_and_headers", "SAS_SIGNATURE"),
    ("signed_urls_and_headers", "SESSION_ID"),
    ("signed_urls_and_headers", "AWS_KEY_ID_2"),
    ("signed_urls_and_headers", "HEADER_SIGNATURE"),
], ids=["HF_TOKEN in message, url, Namespace, command", "sk- key in the callee's k", "Bearer JWT in the callee's value",
        "session cookie in a dict", "wandb key in Settings repr", "GitHub token in a clone URL",
        "--hf_token=<tok> argument item", "--token <tok> in a command", "password1", "password2", "apiKey2",
        "token of an Authorization header, alone", "backslash in a password", "both quotes in a password",
        "--password -<value>", "key set in the environment in code", "key beside a Client",
        "password in a Namespace", "password in a bytearray", "token in a bytearray",
        "proxy password in requests' chained causes", "hf_ token before a repr's \\n", "ghp_ token after a repr's \\n",
        "password: after a repr's \\n", "api_key = in an INI text", "PEM key in JSON, dataclass, deep dict, repr",
        "PGPASSWORD in a subprocess env", "passphrase", "db_pass", "redis_pw", "mysql_root_pass",
        "postgresql URL password", "redis URL password, no user", "MLflow URL password",
        "glpat- token as a URL password in a command list", "Slack token in a variable", "ghp_ token in a source line",
        "hf_ token in a message, no name", "Namespace password copied into a message", "secret as a dict key",
        "X-Amz-Credential key id", "X-Amz-Signature", "Azure SAS sig", "Cookie: sessionid",
        "Authorization: AWS4 Credential key id", "Authorization: AWS4 Signature"])
def test_user_credentials_appear_nowhere_in_korvex_events(user_reports, failure, variable):
    korvex_event, host_event = user_reports[failure]
    secret = USER_SECRETS.get(variable) or SECRET_PARTS[variable]
    # The host's own event shows where the credential stands ...
    assert any(secret in text or repr(secret)[1:-1] in text for text in event_texts(host_event))
    # ... and korvex's carries it in no spelling.
    if (failure, variable) in COPIED_BARE_INTO_MESSAGES:
        korvex_event = without_messages(korvex_event)
    for text in event_texts(korvex_event):
        for spelling in spellings(secret):
            assert spelling not in text, (spelling, text)


# Where korvex removed a value, the text before it ends in a name's
# separator, an option or an authorization scheme; the value is a quoted
# text or a bare word, and in a source line's code only a literal.
VALUE_PLACE = re.compile(r"""(?:[:=]\s*|,\s*|--[\w-]+[ =]|(?:Bearer|Basic|Token)\s+)$""")
QUOTED_VALUE = r"[rbuf]{0,2}'(?:[^'\\]|\\.)*'|" + r'[rbuf]{0,2}"(?:[^"\\]|\\.)*"'
TEXT_VALUE = rf"""(?:{QUOTED_VALUE}|[^\s,;&()\[\]{{}}'"]+)"""
LITERAL_VALUE = rf"""(?:{QUOTED_VALUE}|-?\d[\w.]*)"""
SOURCE_FIELDS = ("pre_context", "context_line", "post_context")


def shows_as_host(korvex_text, host_text, source=False):
    """korvex's text is the host's, apart from values removed where they
    stand (behind a name and its separator)."""
    if korvex_text == host_text:
        return True
    if not isinstance(korvex_text, str) or "[Filtered]" not in korvex_text:
        return False
    pieces = korvex_text.split("[Filtered]")
    if not all(VALUE_PLACE.search(piece) for piece in pieces[:-1]):
        return False
    pattern = re.escape(pieces[0])
    for done, piece in enumerate(pieces[1:], 1):
        in_code = source and not inside_string("[Filtered]".join(pieces[:done]))
        pattern += (LITERAL_VALUE if in_code else TEXT_VALUE) + re.escape(piece)
    return re.fullmatch(pattern, host_text, re.DOTALL) is not None


def inside_string(line):
    """Whether a source line's start ends inside a string literal."""
    quote, escaped = None, False
    for char in line:
        if escaped:
            escaped = False
        elif quote and char == "\\":
            escaped = True
        elif char in "'\"" and quote in (None, char):
            quote = None if quote else char
    return quote is not None


@pytest.mark.parametrize("failure", [
    "client_without_project", "api_key_fallback", "passwords_differ", "option_without_value", "required_field",
    "missing_config", "short_passwords",
], ids=["Client(api_key=..., project=...)", "api_key = api_key or ...", "password: str, ==, args.password",
        "argument --api-key: expected one argument", "password: This field is required.", "pwd = os.getcwd()",
        "short passwords"])
def test_user_code_arrives_as_the_host_sees_it(user_reports, failure):
    korvex_event, host_event = user_reports[failure]
    korvex_exceptions, host_exceptions = korvex_event["exception"]["values"], host_event["exception"]["values"]
    assert len(korvex_exceptions) == len(host_exceptions)
    for korvex_exception, host_exception in zip(korvex_exceptions, host_exceptions):
        assert korvex_exception["type"] == host_exception["type"]
        assert shows_as_host(korvex_exception["value"], host_exception["value"]), korvex_exception["value"]
        korvex_frames, host_frames = korvex_exception["stacktrace"]["frames"], host_exception["stacktrace"]["frames"]
        assert len(korvex_frames) == len(host_frames)
        for korvex_frame, host_frame in zip(korvex_frames, host_frames):
            for field in FRAME_FIELDS:
                korvex_field, host_field = korvex_frame.get(field), host_frame.get(field)
                pairs = zip(korvex_field, host_field) if isinstance(host_field, list) else [(korvex_field, host_field)]
                for korvex_text, host_text in pairs:
                    source = field in SOURCE_FIELDS
                    assert shows_as_host(korvex_text, host_text, source), (field, korvex_text, host_text)


def assert_frames_without_variables(korvex_event, host_event):
    """korvex's frames are the host's, with their files, functions, lines
    and source lines, but none of the variables that the host's carry."""
    korvex_frames = korvex_event["exception"]["values"][-1]["stacktrace"]["frames"]
    host_frames = host_event["exception"]["values"][-1]["stacktrace"]["frames"]
    assert any("vars" in frame for frame in host_frames)
    assert [frame["function"] for frame in korvex_frames] == [frame["function"] for frame in host_frames]
    for korvex_frame, host_frame in zip(korvex_frames, host_frames):
        assert "vars" not in korvex_frame
        for field in ("filename", "abs_path", "lineno"):
            assert korvex_frame.get(field) == host_frame.get(field)
        if host_frame.get("context_line"):
            assert korvex_frame["context_line"]
            for field in ("pre_context", "post_context"):
                assert len(korvex_frame[field]) == len(host_frame[field])


@pytest.mark.parametrize("failure", ["hf_token_everywhere", "missing_config", "short_passwords"])
def test_korvex_events_carry_frames_without_their_variables(user_reports, failure):
    korvex_event, host_event = user_reports[failure]
    assert_frames_without_variables(korvex_event, host_event)


def test_short_passwords_leave_the_sdk_fields_alone(user_reports):
    korvex_event, host_event = user_reports["short_passwords"]
    for field in ("level", "platform"):
        assert korvex_event[field] == host_event[field]
    assert korvex_event["sdk"]["name"] == host_event["sdk"]["name"]
    assert korvex_event["sdk"]["version"] == host_event["sdk"]["version"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT[\d:.]+Z?", korvex_event["timestamp"])
    assert re.fullmatch(r"[0-9a-f]{32}", korvex_event["event_id"])
    assert korvex_event["release"] == "korvex@1.2.3"
    assert korvex_event["environment"] == host_event["environment"]


# Catches the hook that korvex's client runs on each event before it leaves
# the process, then scrubs events read as JSON lines from stdin and prints
# each result as a JSON line.
SCRUB_EVENTS = """
import json, os, sys
import sentry_sdk
os.environ["KORVEX_SENTRY_DSN"] = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1"
hooks, real_client = [], sentry_sdk.Client
def client(*args, **kwargs):
    hooks.append(kwargs["before_send"])
    return real_client(*args, **kwargs)
sentry_sdk.Client = client
import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import monitoring
[hook] = hooks
for line in sys.stdin:
    print(json.dumps(hook(json.loads(line), {{}})))
"""


def scrubbed(events):
    """The events as korvex's client sends them."""
    result = subprocess.run([sys.executable, "-c", SCRUB_EVENTS.format()], capture_output=True, text=True, timeout=600,
                            input="".join(json.dumps(event) + "\n" for event in events))
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def messages_as_sent(texts):
    """{text: the text as korvex sends it as an event's message}."""
    return dict(zip(texts, (result["message"] for result in scrubbed([{"message": text} for text in texts]))))


REPORT_TIMES = """
import json, os, sys, time
import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import monitoring
texts = json.loads(sys.stdin.read())
times = []
for text in texts:
    start = time.perf_counter()
    monitoring.capture_exception(ValueError(text))
    times.append(time.perf_counter() - start)
monitoring.drain()
print(json.dumps(times))
"""


def test_long_chained_texts_are_reported_without_blocking_the_caller():
    """Texts of 100k characters that chain names and values; reporting one
    took 11 to 19 s."""
    texts = ["a:" * 50_000, "a=" * 50_000, "unexpected header bytes " + bytes(range(256)).hex(":") * 130,
             os.pathsep.join(f"/opt/tools-{i}/bin" for i in range(7_000))]
    with MonitoringIngest() as ingest:
        result = subprocess.run([sys.executable, "-c", REPORT_TIMES], input=json.dumps(texts), env=sdk_env(ingest),
                                capture_output=True, text=True, timeout=600)
        times = parse(result)
        events = ingest.events(KORVEX_PROJECT)
    assert [event["exception"]["values"][-1]["value"] for event in events] == texts
    assert max(times) < 2, times


def test_credential_chains_and_texts_past_the_budget_arrive_scrubbed_and_cut():
    """Tokens chained by "_" and "." (a text of them took seconds on the
    caller's thread), and a text of 3 MB: what the ingest receives."""
    tokens = {form["prefix"]: issued_credential(form) for form in FORMS}
    texts = ["_".join([tokens["ghp_"]] * 5_000), ".".join([tokens["hf_"]] * 5_000), "x " * 1_500_000]
    with MonitoringIngest() as ingest:
        parse(subprocess.run([sys.executable, "-c", REPORT_TIMES], input=json.dumps(texts), env=sdk_env(ingest),
                             capture_output=True, text=True, timeout=600))
        values = [event["exception"]["values"][-1]["value"] for event in ingest.events(KORVEX_PROJECT)]
    assert values[0] == "_".join(["[Filtered]"] * 5_000)
    assert values[1] == ".".join(["[Filtered]"] * 5_000)
    assert values[2] == texts[2][:(1 << 20) - 3] + "..."


@pytest.mark.parametrize("text", [
    json.dumps(json.dumps({"access_token": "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", "page": 2})),
    repr(json.dumps({"body": json.dumps({"password": "m7Rq-vault-2"})})),
    json.dumps(json.dumps(json.dumps({"access_token": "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"}))),
    repr(str({"password": "m7Rq-vault-2"}) + ' "as sent"'),
    json.dumps(json.dumps(["train.py", "--password", "m7Rq-vault-2"])),
], ids=["JSON text inside a JSON text", "repr of a request body inside a JSON text", "three JSON levels",
        "single quotes escaped in a repr", "argument list inside a JSON text"])
def test_credentials_inside_escaped_json_texts_go(text):
    [result] = scrubbed([{"message": text}])
    assert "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" not in result["message"]
    assert "m7Rq-vault-2" not in result["message"]


def test_copies_of_many_secrets_of_many_lengths_go_in_linear_time():
    """A thousand passwords, each of its own length, and a long message that
    holds copies of some: the copies were looked for once per length, which
    took 12 s."""
    rng = random.Random(7)
    passwords = ["".join(rng.choice(string.ascii_letters) for _ in range(8 + i)) for i in range(1000)]
    message = " ".join(["note"] * 120_000 + passwords[::100])
    event = {"message": message, "extra": {f"db{i}": {"password": repr(p)} for i, p in enumerate(passwords)}}
    start = time.perf_counter()
    [result] = scrubbed([event])
    assert time.perf_counter() - start < 4
    assert result["message"] == " ".join(["note"] * 120_000 + ["[Filtered]"] * 10)


def random_text(rng, alphabet, length):
    return "".join(rng.choice(alphabet) for _ in range(length))


def generated_credentials(count=2000):
    """{kind: credentials as services generate them}, from one seed."""
    rng = random.Random(31)
    lower, upper, digits = string.ascii_lowercase, string.ascii_uppercase, string.digits
    urlsafe = lambda size: base64.urlsafe_b64encode(rng.randbytes(size)).decode().rstrip("=")
    jwt_head = base64.urlsafe_b64encode(b'{"alg":"HS256","typ":"JWT"}').decode().rstrip("=")
    makers = {
        "hf_ token": lambda: "hf_" + random_text(rng, lower + upper, 34),
        "ghp_ token": lambda: "ghp_" + random_text(rng, lower + upper + digits, 36),
        "sk- key": lambda: "sk-proj-" + urlsafe(48),
        "32 hex digits": lambda: rng.randbytes(16).hex(),
        "40 hex digits": lambda: rng.randbytes(20).hex(),
        "UUID": lambda: str(uuid.UUID(bytes=rng.randbytes(16))),
        "JWT": lambda: f"{jwt_head}.{urlsafe(40)}.{urlsafe(32)}",
        "cookie id, 32 bytes": lambda: urlsafe(32),
        "cookie id, 24 bytes": lambda: urlsafe(24),
        "session id, 32 lower-case letters and digits": lambda: random_text(rng, lower + digits, 32),
        "base64 secret, 30 bytes": lambda: base64.b64encode(rng.randbytes(30)).decode(),
        "cookie id, 16 bytes": lambda: urlsafe(16),
        "session id, 26 lower-case letters and digits": lambda: random_text(rng, lower + digits, 26),
    }
    return {kind: [make() for _ in range(count)] for kind, make in makers.items()}


BASE64URL = string.ascii_letters + string.digits + "-_"
GITLAB_PREFIXES = ["glpat-", "gldt-", "glrt-", "glcbt-", "glptt-", "glft-", "glimt-", "glagent-", "gloas-", "glsoat-",
                   "glffct-"]


def issued_credentials(count=2000):
    """{format: credentials in their issuers' forms}, from one seed."""
    rng = random.Random(42)
    alnum, upper_digits = string.ascii_letters + string.digits, string.ascii_uppercase + string.digits
    urlsafe = lambda size: base64.urlsafe_b64encode(rng.randbytes(size)).decode().rstrip("=")
    as_part = lambda data: base64.urlsafe_b64encode(json.dumps(data).encode()).decode().rstrip("=")
    makers = {
        "GitLab token": lambda: rng.choice(GITLAB_PREFIXES) + random_text(rng, BASE64URL, 20),
        "Google API key": lambda: "AIza" + random_text(rng, BASE64URL, 35),
        "Stripe key": lambda: rng.choice(["sk_live_", "rk_live_", "sk_test_", "rk_test_"]) +
        random_text(rng, alnum, rng.choice([24, 99])),
        "Google OAuth client secret": lambda: "GOCSPX-" + random_text(rng, BASE64URL, 28),
        "bare JWT": lambda: ".".join([as_part({"alg": rng.choice(["HS256", "RS256"]), "typ": "JWT"}),
                                      as_part({"sub": f"user-{rng.randrange(10**6)}", "exp": rng.randrange(10**10)}),
                                      urlsafe(rng.choice([32, 256]))]),
        "Slack webhook path": lambda: "https://hooks.slack.com/services/T" + random_text(rng, upper_digits, 10) +
        "/B" + random_text(rng, upper_digits, 10) + "/" + random_text(rng, alnum, 24),
        "PyPI token": lambda: "pypi-AgEIcHlwaS5vcmc" + urlsafe(rng.randrange(60, 160)),
        "npm token": lambda: "npm_" + random_text(rng, alnum, 36),
    }
    return {kind: [make() for _ in range(count)] for kind, make in makers.items()}


def without_secret_part(credential):
    """What stays of a credential where it stands: a Slack webhook address
    keeps its host."""
    head, slack, _ = credential.partition("hooks.slack.com/services/")
    return head + slack + "[Filtered]" if slack else "[Filtered]"


@pytest.fixture(scope="module")
def issued_where_they_stand():
    """{format: share of credentials that go from a message where they stand,
    with no name before them}."""
    tables = issued_credentials()
    events = [{"message": f"failed with {value}, retrying"} for values in tables.values() for value in values]
    results = iter(scrubbed(events))
    return {kind: sum(next(results)["message"] == f"failed with {without_secret_part(value)}, retrying"
                      for value in values) / len(values) for kind, values in tables.items()}


@pytest.mark.parametrize("kind", list(issued_credentials(1)))
def test_credentials_in_their_issuers_forms_go_where_they_stand(issued_where_they_stand, kind):
    assert issued_where_they_stand[kind] == 1


def tensorflow_op_names():
    """The names of a small Keras classifier's layers, variables and graph
    operations ("sequential/batch_normalization/batchnorm/Rsqrt")."""
    import tensorflow as tf
    model = tf.keras.Sequential([
        tf.keras.Input((8, 8, 3)), tf.keras.layers.Conv2D(4, 3), tf.keras.layers.BatchNormalization(),
        tf.keras.layers.LayerNormalization(), tf.keras.layers.GlobalAveragePooling2D(), tf.keras.layers.Dense(2)])
    graph = tf.function(model).get_concrete_function(tf.TensorSpec([1, 8, 8, 3])).graph
    names = {op.name for op in graph.get_operations()} | {variable.path for variable in model.weights}
    return sorted(name for name in names if len(name) >= 16)


def ordinary_values():
    """{kind: values that name things}: model names, state-dict keys,
    identifiers, files and folders, words and numbers."""
    import timm
    import torch
    import torchvision
    state_dict_keys = set()
    for model in (torchvision.models.resnet50, torchvision.models.vit_b_16, torchvision.models.efficientnet_v2_s,
                  torchvision.models.convnext_tiny, torchvision.models.swin_t, torchvision.models.densenet121):
        state_dict_keys.update(model().state_dict())
    files = []
    for folder, _, names in os.walk(os.path.dirname(torch.__file__)):
        files.extend(os.path.join(folder, name) for name in names)
    weights = [str(member) for model in torchvision.models.list_models(module=torchvision.models)
               for member in torchvision.models.get_model_weights(model)]
    return {
        "timm model names": timm.list_models(pretrained=True),
        "state-dict keys": sorted(state_dict_keys),
        "identifiers": sorted(set(dir(torch)) | set(dir(torch.nn)) | set(dir(torchvision.models))),
        "torchvision weights": weights,
        "TensorFlow op names": tensorflow_op_names(),
        "files and folders": sorted(files)[:20_000],
        "words and numbers": ["resnet18", "layer4.0.conv1.weight", "fc.weight", "google/vit-base-patch16-224",
                              "EfficientNetV2B0", "ResNet50_Weights.IMAGENET1K_V2", "internationalization",
                              "1234567890123456", "2026-12-15T10:11:12.123456Z", "192.168.100.200:8080",
                              "data/images/n01440764_10026.JPEG", "checkpoints/epoch=12-step=3400.ckpt",
                              "distilbert-base-uncased-finetuned-sst-2-english", "v1.2.3-rc.1+build.20261215"],
    }


@pytest.fixture(scope="module")
def copies_removed():
    """{kind: share of values held under `key` whose copy in a message goes}."""
    tables = {**generated_credentials(), **issued_credentials(), **ordinary_values()}
    events = [{"message": f"copy {value} here",
               "exception": {"values": [{"stacktrace": {"frames": [{"vars": {"key": repr(value)}}]}}]}}
              for values in tables.values() for value in values]
    removed = iter(event["message"] == "copy [Filtered] here" for event in scrubbed(events))
    return {kind: sum(next(removed) for _ in values) / len(values) for kind, values in tables.items()}


@pytest.mark.parametrize("kind, least", [
    ("hf_ token", 1), ("ghp_ token", 1), ("sk- key", 1), ("32 hex digits", 1), ("40 hex digits", 1), ("UUID", 1),
    ("JWT", 1), ("cookie id, 32 bytes", 0.999), ("cookie id, 24 bytes", 0.99),
    ("session id, 32 lower-case letters and digits", 0.995), ("base64 secret, 30 bytes", 0.995),
    ("cookie id, 16 bytes", 0.95), ("session id, 26 lower-case letters and digits", 0.98),
    ("GitLab token", 1), ("Google API key", 1), ("Stripe key", 1), ("Google OAuth client secret", 1), ("bare JWT", 1),
    ("PyPI token", 1), ("npm token", 1),
    ("timm model names", 0), ("state-dict keys", 0), ("identifiers", 0), ("torchvision weights", 0),
    ("TensorFlow op names", 0), ("files and folders", 0),
    ("words and numbers", 0),
], ids=lambda value: str(value))
def test_values_under_everyday_names_go_elsewhere_when_shaped_like_credentials(copies_removed, kind, least):
    """A credential held under an everyday name (`key`, `token`, `session`)
    goes from every other text when it has the shape of a generated
    credential; values that name things never do."""
    if least:
        assert copies_removed[kind] >= least
    else:
        assert copies_removed[kind] == 0


PRIVATE_KEY = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx7Lq\nkH3xq9WzL2mV8pR4\n-----END RSA PRIVATE KEY-----\n"
CERTIFICATE = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----"


@pytest.mark.parametrize("text, sent", [
    ("cannot reach postgresql://mluser:s3cr3t-pw@db.internal:5432/features",
     "cannot reach postgresql://mluser:[Filtered]@db.internal:5432/features"),
    ("redis://:cachepw1@cache:6379/0 refused", "redis://:[Filtered]@cache:6379/0 refused"),
    ("postgresql://ml:Ab3/xY+z9@db/feat, mysql://ml:p#ss?9@h/db, ftp://ml:a\\b@ftp.host/pub, "
     "ftp://anonymous:alice@example.com@ftp.host/pub",
     "postgresql://ml:[Filtered]@db/feat, mysql://ml:[Filtered]@h/db, ftp://ml:[Filtered]@ftp.host/pub, "
     "ftp://anonymous:[Filtered]@ftp.host/pub"),
    ("connection to postgresql://postgres:postgres@localhost:5432/mlflow failed; is postgres running? "
     "mlflow.set_tracking_uri('http://mlflow:mlflow@tracker:5000')",
     "connection to postgresql://postgres:[Filtered]@localhost:5432/mlflow failed; is postgres running? "
     "mlflow.set_tracking_uri('http://mlflow:[Filtered]@tracker:5000')"),
    ("bad key " + repr(PRIVATE_KEY), "bad key '-----BEGIN RSA PRIVATE KEY-----[Filtered]-----END RSA PRIVATE KEY-----\\n'"),
    ("bad key " + PRIVATE_KEY[:60], "bad key -----BEGIN RSA PRIVATE KEY-----[Filtered]"),
    ("the hub refused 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 today", "the hub refused [Filtered] today"),
    ("Github('ghp_DJo8cQ5BLtzHyiRQOOj1cQCgisqzpofUACY2') AKIAIOSFODNN7EXAMPLE", "Github('[Filtered]') [Filtered]"),
    (repr("HF_TOKEN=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\npassword: hunter22\tnext\napi_key = abcdefgh"),
     "'HF_TOKEN=[Filtered]\\npassword: [Filtered]\\tnext\\napi_key = [Filtered]'"),
    # In a repr, a value ends at an escape: the lines after it stay.
    (repr("db_pass=hunter22\nbatch_size=64\npassword: hunter22\nepochs: 3\nCookie: sessionid=abc\nHost: hub.example"),
     "'db_pass=[Filtered]\\nbatch_size=64\\npassword: [Filtered]\\nepochs: 3\\nCookie: [Filtered]\\nHost: hub.example'"),
    # Escapes count as space between a name's separator and its value.
    (repr("password:\thunter22\nuser: bob\nPASSWORD=\thunter23 password =\thunter24\npassword:\r\n  hunter25\n"
          "Authorization:\tBearer abcdef0123456789\nepochs: 3"),
     "'password:\\t[Filtered]\\nuser: bob\\nPASSWORD=\\t[Filtered] password =\\t[Filtered]\\npassword:\\r\\n  [Filtered]"
     "\\nAuthorization:\\tBearer [Filtered]\\nepochs: 3'"),
    (repr({"cfg": "password:\thunter22", "key": "api_key:\t'k3y-v4lue'"}),
     "{'cfg': 'password:\\t[Filtered]', 'key': \"api_key:\\t[Filtered]\"}"),
    # A message is no repr: what looks like an escape there may be part of a value, and goes with it.
    (r"login failed: password=Xy\nQ7zR4w!k; db_password: C:\tmp\ntoken_store --password Ab\tCd9 Cookie: sid=abc\tdef",
     "login failed: password=[Filtered]; db_password: [Filtered] --password [Filtered] Cookie: [Filtered]"),
    ("https://b.s3.amazonaws.com/k?X-Amz-Signature=abcdef0123&X-Amz-Date=2026&sig=Ab%2B&page=2",
     "https://b.s3.amazonaws.com/k?X-Amz-Signature=[Filtered]&X-Amz-Date=2026&sig=[Filtered]&page=2"),
    ("https://b.s3.amazonaws.com/k?X-Amz-Date=2026&amp;X-Amz-Credential=AKIAXX%2F2026&amp;X-Amz-Signature=abcdef0123"
     r'&amp;page=2 {"url": "https://c.blob.core.windows.net/m.pt?sv=2022\u0026sig=Ab%2B"}',
     "https://b.s3.amazonaws.com/k?X-Amz-Date=2026&amp;X-Amz-Credential=[Filtered]&amp;X-Amz-Signature=[Filtered]"
     r'&amp;page=2 {"url": "https://c.blob.core.windows.net/m.pt?sv=2022\u0026sig=[Filtered]"}'),
    ("sent Cookie: sessionid=0123456789abcdef; lang=en\nthen Set-Cookie: a=b\n"
     "Authorization: AWS4-HMAC-SHA256 Credential=x/y, Signature=z\ndone",
     "sent Cookie: [Filtered]\nthen Set-Cookie: [Filtered]\nAuthorization: [Filtered]\ndone"),
    ("{'PGPASSWORD': 'pgsecret1', 'db_pass': 'dbpass1', 'redis_pw': 'redispw1', 'private_key': 'k1', 'sessionid': 's1'}",
     "{'PGPASSWORD': [Filtered], 'db_pass': [Filtered], 'redis_pw': [Filtered], 'private_key': [Filtered], "
     "'sessionid': [Filtered]}"),
    # "pass" alone is a verb; "pw" alone still names a password.
    ("tests pass: 3 of 4; forward pass: 0.12s; pw: hunter22", "tests pass: 3 of 4; forward pass: 0.12s; pw: [Filtered]"),
    # The long signature parameters name a credential anywhere; "sig" and "Signature" only in a query.
    ("presigned: X-Amz-Signature=9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0 "
     "{'X-Amz-Credential': 'svc-ml/20261215/us-east-1/s3/aws4_request', 'X-Goog-Signature': '0a1b2c3d', "
     "'X-Goog-Credential': 'svc@proj'} ?X-Goog-Credential=svc%40proj&x=1 Signature=(x, y) sig=0.5",
     "presigned: X-Amz-Signature=[Filtered] {'X-Amz-Credential': [Filtered], 'X-Goog-Signature': [Filtered], "
     "'X-Goog-Credential': [Filtered]} ?X-Goog-Credential=[Filtered]&x=1 Signature=(x, y) sig=0.5"),
    ("Namespace(db_password='Vq8-tern-Lake') (tried 'Vq8-tern-Lake')", "Namespace(db_password=[Filtered]) (tried '[Filtered]')"),
    # What stays readable: a folder, words that hold "pass", addresses without a password, ordinary query
    # parameters, a certificate, words that start like a token.
    ("pwd: /home/user/runs, compass: north, bypass=3, passage: 12, cwd=/tmp", None),
    ("http://host:8080/path user@host:22 git@github.com:org/repo.git https://example.com/a?page=2&sort=asc", None),
    ("inspect.signature=(a, b) " + CERTIFICATE + " sk-learn skip-connection AKIA1", None),
    ("size mismatch for blocks.1.0.conv_pw.weight: copying a param with shape torch.Size([96, 16, 1, 1]) "
     "from checkpoint; missing_keys=['blocks.0.0.conv_pw.weight', 'blocks.0.0.conv_pw.bias']", None),
    ("layer 'blocks.5.0.conv_pw': output is a tuple; hooks on blocks.5.0.conv_pw: 'forward'; "
     "{'features.3.conv_pw': 'Conv2d'} ctx.saved_pw = 'pointwise'", None),
    ("cookie_policy: strict; session_cookie_name='sid'; Cookie monster: 'cookie' list", None),
    ("database.password: hunter22 db.pass = 'x1y2z3'", "database.password: [Filtered] db.pass = 'x1y2z3'"),
], ids=["URL password", "URL password, no user", "URL passwords holding / # ? \\ @",
        "URL passwords go where they stand only", "private key in a repr", "private key, cut short",
        "hf_ token without a name", "ghp_ token in code, AKIA key id", "repr escapes end names and values",
        "escapes in a repr end values", "escapes between separator and value", "escapes before a value in a dict repr",
        "escapes in a message cut no value short", "signed URL parameters",
        "signed URL parameters after &amp; and \\u0026", "credential headers, whole values",
        "names holding password, pass, pw", "pass alone is a verb, pw alone a name", "long signature parameters outside a query",
        "a quoted secret's copy in the same text", "folder and words holding pass", "addresses without password",
        "certificate and token-like words",
        "pointwise convolutions' state-dict keys", "dotted module paths ending in pw",
        "cookie words other than the headers", "dotted paths: password counts, pass does not"])
def test_texts_lose_credentials_in_every_usual_form(text, sent):
    [result] = scrubbed([{"message": text}])
    assert result["message"] == (text if sent is None else sent)


def test_values_under_pass_and_pw_go_where_they_stand_only():
    """"pass" and "pw" name passwords ("db_pass", "redis_pw") and model code
    alike ("forward_pass", "conv_pw"): their values go where they stand, and
    the same words stay in the rest of the event."""
    frame = {"filename": "train.py", "abs_path": "/home/alice/proj/train.py", "module": "train", "function": "train",
             "lineno": 9, "context_line": "    train()  # Value", "pre_context": [], "post_context": []}
    event = {"exception": {"values": [{
        "type": "ValueError", "module": "train", "stacktrace": {"frames": [frame]},
        "value": "Namespace(forward_pass='train', db_pass='Value', redis_pw='/home/alice/proj') in train"}]},
        "tags": {"mode": "train"}, "contexts": {"job": {"id": "train-job"}}}
    [result] = scrubbed([event])
    [value] = result["exception"]["values"]
    assert value.pop("value") == "Namespace(forward_pass=[Filtered], db_pass=[Filtered], redis_pw=[Filtered]) in train"
    del event["exception"]["values"][0]["value"]
    assert result == event


GITLAB_TOKEN, GOOGLE_KEY = "glpat-8oYlQYpxIrgXA-V41hKL", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe"
PEM_BODY = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7"
JWT = ("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyLTcyNjA3OCIsImV4cCI6MTc5NzI5MjgwMH0."
       "Uobbqio9OupL3xFYShUrfxv5YNj1QCbUBXAdEJAqXt_e2")
SLACK_PATH = "T0AB12CD3EF/B0GH45IJ6KL/xYz1AbC2dEf3GhI4jKl5MnO6"
PYPI_TOKEN = "pypi-AgEIcHlwaS5vcmcCJDk2ZGQ4ZjQ0LTA1NDItNDU3Yi1hMWFmLTgwZDFiZTY0ZWQ0ZQACKlszLCJmMjQ"
NPM_TOKEN = "npm_Zq8mX2vLp4Rt7Ks1Wb9Yc3Nd6Fh0Jg5Ux2Ae"

HF_TOKEN = "hf_AbCdEfGhIjKlMnOpQrStUvWxYz012345"

# Credentials in their issuers' forms glued to the text around them: to
# punctuation and spaces outside ASCII, to words of a language written
# without spaces, to a name by "_", "-" or ".", and after an escape of an
# address's query.
GLUED_CREDENTIALS = {
    "glued to quotes outside ASCII": (
        f"the Hub answered 401 for \u201c{HF_TOKEN}\u201d and \u00ab{HF_TOKEN}\u00bb", HF_TOKEN,
        "the Hub answered 401 for \u201c[Filtered]\u201d and \u00ab[Filtered]\u00bb"),
    "glued to spaces and dashes outside ASCII": (
        f"cl\u00e9 API\u00a0{GOOGLE_KEY} refus\u00e9e;\u3000{HF_TOKEN} see \u2014{HF_TOKEN}", GOOGLE_KEY,
        "cl\u00e9 API\u00a0[Filtered] refus\u00e9e;\u3000[Filtered] see \u2014[Filtered]"),
    "inside words without spaces": (f"\u30c8\u30fc\u30af\u30f3{HF_TOKEN}\u304c\u7121\u52b9\u3067\u3059 "
                                    f"\u4ee4\u724c{GOOGLE_KEY}\u65e0\u6548", GOOGLE_KEY,
                                    "\u30c8\u30fc\u30af\u30f3[Filtered]\u304c\u7121\u52b9\u3067\u3059 "
                                    "\u4ee4\u724c[Filtered]\u65e0\u6548"),
    "glued to a name by _ - .": (
        f"GOOGLE_API_KEY_{GOOGLE_KEY} run_{HF_TOKEN} _{GOOGLE_KEY} -{HF_TOKEN} failed.{HF_TOKEN} token-{GITLAB_TOKEN} "
        f"x.{GOOGLE_KEY}", GITLAB_TOKEN,
        "GOOGLE_API_KEY_[Filtered] run_[Filtered] _[Filtered] -[Filtered] failed.[Filtered] token-[Filtered] "
        "x.[Filtered]"),
    "after a percent escape": (
        f"redirect=https%3A%2F%2Fmaps.example%2Fapi%3Fkey%3D{GOOGLE_KEY} token%3D{HF_TOKEN}&x=1 sent Bearer%20{JWT}",
        JWT, "redirect=https%3A%2F%2Fmaps.example%2Fapi%3Fkey%3D[Filtered] token%3D[Filtered]&x=1 sent "
             "Bearer%20[Filtered]"),
    "after a character a JSON text or a repr escapes": (
        json.dumps({"detail": f"\u201c{HF_TOKEN}\u201d"}) + " " + repr(f"cl\u00e9\u00a0{GOOGLE_KEY}"), HF_TOKEN,
        '{"detail": "\\u201c[Filtered]\\u201d"} \'cl\u00e9\\xa0[Filtered]\''),
}

# Credentials in texts, as the forms they take: each row's secret stands in
# its text, and the text as korvex sends it.
CREDENTIAL_TEXTS = {
    "GitLab token with - and _": (f"remote: HTTP Basic: Access denied for {GITLAB_TOKEN}", GITLAB_TOKEN,
                                  "remote: HTTP Basic: Access denied for [Filtered]"),
    "GitLab token where it stands": (f"clone refused for {GITLAB_TOKEN}.", GITLAB_TOKEN, "clone refused for [Filtered]."),
    "other GitLab prefixes": ("deploy gldt-Ab3_cD4-eF5gH6iJ7kL8 runner glrt-xY9_zA8-bC7dE6fG5hI4",
                              "gldt-Ab3_cD4-eF5gH6iJ7kL8", "deploy [Filtered] runner [Filtered]"),
    "Google API key with - and _": (f"maps?key={GOOGLE_KEY}&v=3 and {GOOGLE_KEY}", GOOGLE_KEY,
                                    "maps?key=[Filtered]&v=3 and [Filtered]"),
    "Stripe keys": ("stripe keys sk_live_51Hx3kLmN8pQ2rS4tU6vW8xY0z rk_live_51Hx3kLmN8pQ2rS4tU6vW8xY0z "
                    "sk_test_4eC39HqLyjWDarjtT1zdp7dc rk_test_4eC39HqLyjWDarjtT1zdp7dc",
                    "sk_live_51Hx3kLmN8pQ2rS4tU6vW8xY0z", "stripe keys [Filtered] [Filtered] [Filtered] [Filtered]"),
    "Google OAuth client secret": ("OAuth client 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q refused",
                                   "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q", "OAuth client [Filtered] refused"),
    "bare JWT": (f"expired: {JWT}; log in again", JWT, "expired: [Filtered]; log in again"),
    "Slack webhook path": (f"POST https://hooks.slack.com/services/{SLACK_PATH} answered 404", SLACK_PATH,
                           "POST https://hooks.slack.com/services/[Filtered] answered 404"),
    "PyPI token": (f"twine upload -u __token__ -p {PYPI_TOKEN} dist/*", PYPI_TOKEN,
                   "twine upload -u __token__ -p [Filtered] dist/*"),
    "npm token": (f"npm publish refused {NPM_TOKEN} (E401)", NPM_TOKEN, "npm publish refused [Filtered] (E401)"),
    "private key glued to a certificate's END": (
        f"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE----------BEGIN PRIVATE KEY-----\n{PEM_BODY}\n"
        "-----END PRIVATE KEY-----", PEM_BODY,
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE----------BEGIN PRIVATE KEY-----[Filtered]"
        "-----END PRIVATE KEY-----"),
    "private key glued to a word": (f"TLS_KEY_PEM-----BEGIN PRIVATE KEY-----{PEM_BODY}", PEM_BODY,
                                    "TLS_KEY_PEM-----BEGIN PRIVATE KEY-----[Filtered]"),
    "private key glued in a repr": (repr(f"key=-----BEGIN EC PRIVATE KEY-----\n{PEM_BODY}\n-----END EC PRIVATE KEY-----"),
                                    PEM_BODY, "'key=-----BEGIN EC PRIVATE KEY-----[Filtered]-----END EC PRIVATE KEY-----'"),
    "header name without a value, then one with": ("Authorization: None\nCookie: sid=Qm9Xv2Lp8Rt4\nSet-Cookie: ...",
                                                   "Qm9Xv2Lp8Rt4", "Authorization: None\nCookie: [Filtered]\nSet-Cookie: ..."),
    "a credential-shaped word after a header name in prose": (
        "No cookie: Qm9Xv2Lp8Rt4Ks7Wb3Zc5 was sent", "Qm9Xv2Lp8Rt4Ks7Wb3Zc5", "No cookie: [Filtered] was sent"),
    **GLUED_CREDENTIALS,
}


@pytest.fixture(scope="module")
def texts_as_sent():
    """{text: the text as korvex sends it}, for every row of the tables."""
    texts = [text for text, _, _ in CREDENTIAL_TEXTS.values()] + [text for text, _ in ORDINARY_TEXTS.values()]
    return messages_as_sent(texts)


@pytest.mark.parametrize("row", list(CREDENTIAL_TEXTS))
def test_credentials_go_from_texts_in_their_issuers_forms(texts_as_sent, row):
    text, secret, sent = CREDENTIAL_TEXTS[row]
    assert secret in text
    assert texts_as_sent[text] == sent


@pytest.mark.parametrize("row", list(GLUED_CREDENTIALS))
def test_glued_credentials_go_from_exceptions_and_source_lines(row):
    text, _, sent = GLUED_CREDENTIALS[row]
    frame = {"function": "fetch", "context_line": f"    raise HubError({text!r})"}
    event = {"exception": {"values": [{"type": "HubError", "value": text, "stacktrace": {"frames": [frame]}}]}}
    [result] = scrubbed([event])
    [value] = result["exception"]["values"]
    assert value["value"] == sent
    assert value["stacktrace"]["frames"] == [dict(frame, context_line=f"    raise HubError({sent!r})")]


# ------------------------------ the issuers' table, row by row

def random_body(alphabet, size, seed):
    rng = random.Random(seed)
    return "".join(rng.choice(alphabet) for _ in range(size))


ALNUM, HEX = string.ascii_letters + string.digits, string.digits + "abcdef"
BASE32 = string.ascii_uppercase + "234567"

# One valid credential per row of the issuers' table, in its issuer's
# published form: prefix, alphabet, length.
ISSUER_EXAMPLES = {
    "hf_": "hf_" + random_body(ALNUM, 34, "hf"),
    **{prefix: prefix + random_body(ALNUM, 36, prefix) for prefix in ("ghp_", "gho_", "ghu_", "ghs_", "ghr_")},
    "github_pat_": "github_pat_" + random_body(ALNUM, 22, "pat") + "_" + random_body(ALNUM, 59, "pat2"),
    **{prefix: prefix + random_body(ALNUM, 20, prefix) for prefix in (
        "glpat-", "gldt-", "glrt-", "glcbt-", "glptt-", "glft-", "glimt-", "glagent-", "gloas-", "glsoat-", "glffct-")},
    "sk-proj-": "sk-proj-" + random_body(ALNUM, 48, "proj") + "_" + random_body(ALNUM, 40, "proj2"),
    "sk-svcacct-": "sk-svcacct-" + random_body(ALNUM, 64, "svcacct"),
    "sk-admin-": "sk-admin-" + random_body(ALNUM, 64, "admin"),
    "sk-ant-": "sk-ant-api03-" + random_body(ALNUM, 93, "ant") + "-" + random_body(ALNUM, 6, "ant2") + "AA",
    "sk-": "sk-" + random_body(ALNUM, 48, "sk"),
    **{prefix: prefix + random_body(ALNUM, 24, prefix) for prefix in ("sk_live_", "rk_live_", "sk_test_", "rk_test_")},
    **{prefix: f"{prefix}2048172634-5512093847712-" + random_body(ALNUM, 24, prefix)
       for prefix in ("xoxb-", "xoxp-", "xoxa-", "xoxr-", "xoxs-")},
    "xapp-": "xapp-1-A07QK9TMZ2B-7712093847123-" + random_body(HEX, 64, "xapp"),
    "AKIA": "AKIAWYUHVAUVZHMASQXE",
    "ASIA": "ASIA" + random_body(string.ascii_uppercase, 16, "ASIA"),
    "AIza": GOOGLE_KEY,
    "GOCSPX-": "GOCSPX-" + random_body(ALNUM, 28, "GOCSPX"),
    "pypi-AgE": PYPI_TOKEN,
    "npm_": NPM_TOKEN,
    "r8_": "r8_" + random_body(ALNUM, 37, "r8"),
    "gsk_": "gsk_" + random_body(ALNUM, 52, "gsk"),
    "dapi": "dapi" + random_body(HEX, 32, "dapi"),
    "lsv2_pt_": "lsv2_pt_" + random_body(HEX, 32, "lsv2") + "_" + random_body(HEX, 10, "lsv2b"),
    "lsv2_sk_": "lsv2_sk_" + random_body(HEX, 32, "lsv2sk") + "_" + random_body(HEX, 10, "lsv2skb"),
    "pcsk_": "pcsk_" + random_body(ALNUM, 6, "pcsk") + "_" + random_body(ALNUM, 63, "pcsk2"),
    "pplx-": "pplx-" + random_body(ALNUM, 48, "pplx"),
    "tvly-": "tvly-dev-" + random_body(ALNUM, 32, "tvly"),
    "SG.": "SG." + random_body(ALNUM + "-_", 22, "SG") + "." + random_body(ALNUM + "-_", 43, "SG2"),
    "eyJ": JWT,
    "hooks.slack.com/services/": "hooks.slack.com/services/" + SLACK_PATH,
}


def issuer_prefixes():
    """The prefixes of the issuers' table's rows, in credential_names.h."""
    header = os.path.join(os.path.dirname(__file__), "..", "..", "src", "korvex", "common_utils", "credential_names.h")
    with open(header) as file:
        table = re.search(r"const TokenFormat TOKEN_FORMATS\[\] = \{\n(.*?)\n\};", file.read(), re.S)
    assert table, "the issuers' table of credential_names.h has changed shape"
    return re.findall(r'^\s*(?:\w+\(|\{)"([^"]+)"', table[1], re.M)


def as_sent(credential):
    """A credential as korvex sends it: a form that names its service in its
    prefix keeps the prefix."""
    return "hooks.slack.com/services/[Filtered]" if credential.startswith("hooks.") else "[Filtered]"


# Where a credential stands in a text, as a function of the credential.
ISSUER_CONTEXTS = {
    "in prose": lambda t: f"the service refused {t} today.",
    "quoted in code": lambda t: f"client = Client('{t}', retries=3)",
    "glued to a name by _ - .": lambda t: f"run_{t} x-{t} cfg.{t}",
    "in quotes outside ASCII": lambda t: f"\u201c{t}\u201d \u00ab{t}\u00bb \u300c{t}\u300d",
    "inside words without spaces": lambda t: f"\u30c8\u30fc\u30af\u30f3{t}\u304c\u7121\u52b9\u3067\u3059",
    "in an address's query": lambda t: f"GET https://api.example/v1?next={t}&page=2",
    "in a JSON text": lambda t: json.dumps({"detail": f"\u201c{t}\u201d refused", "retry": True}),
    "in a repr": lambda t: repr(f"cl\u00e9\u00a0{t}\n"),
}


def test_every_row_of_the_issuers_table_has_an_example():
    assert sorted(issuer_prefixes()) == sorted(ISSUER_EXAMPLES)
    for prefix, credential in ISSUER_EXAMPLES.items():
        assert credential.startswith(prefix)


@pytest.fixture(scope="module")
def issuer_texts_as_sent():
    """{text: the text as korvex sends it} for every example in every context,
    and for random AWS key ids of 16 base-32 characters, without a digit
    or with any."""
    rng = random.Random(2000)
    key_ids = [rng.choice(["AKIA", "ASIA"]) + "".join(rng.choices(alphabet, k=16))
               for alphabet in (string.ascii_uppercase, BASE32) for _ in range(1000)]
    texts = [context(credential) for credential in ISSUER_EXAMPLES.values() for context in ISSUER_CONTEXTS.values()]
    texts += [", ".join(key_ids[:1000]), ", ".join(key_ids[1000:])]
    return messages_as_sent(texts)


@pytest.mark.parametrize("context", list(ISSUER_CONTEXTS))
@pytest.mark.parametrize("prefix", list(ISSUER_EXAMPLES))
def test_each_issuers_credential_goes_wherever_it_stands(issuer_texts_as_sent, prefix, context):
    credential, place = ISSUER_EXAMPLES[prefix], ISSUER_CONTEXTS[context]
    assert credential in place(credential)
    assert issuer_texts_as_sent[place(credential)] == place(as_sent(credential))


def test_random_aws_key_ids_all_go(issuer_texts_as_sent):
    key_id_texts = [text for text in issuer_texts_as_sent if text.startswith(("AKIA", "ASIA"))]
    assert len(key_id_texts) == 2
    for text in key_id_texts:
        assert issuer_texts_as_sent[text] == ", ".join(["[Filtered]"] * 1000)


# Texts that hold no credential, or a word that only looks like part of
# one, as korvex sends them: None, whole.
ORDINARY_TEXTS = {
    "an address with a port and an @ in its query": ("GET http://127.0.0.1:8000/api/users?email=alice@example.com", None),
    "an image digest after a registry's port": (
        "docker://registry.local:5000/img@sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", None),
    "a scoped package after a port": ("https://registry.npmjs.org:443/@types/node", None),
    "a fragment with an @ after a port": ("http://docs.local:8080/#contact@team", None),
    "a header name in prose": ("No cookie: the tracker answered 401 for https://wandb.ai/api; retry with --lr 3e-4",
                               None),
    "header names without values": ("Authorization: None\nCookie: null\nSet-Cookie: ...\n"
                                    "{'Cookie': None, 'Authorization': None}", None),
    "token prefixes inside names": ("sk_test_model npm_run_build run_hf_dataset hf_hub_download HF_HUB_OFFLINE=1 "
                                    "use-sk-learn x_AKIA_ID token-glpat-docs GOOGLE_API_KEY_FILE auth.eyJ.json", None),
    "hashes": ("sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 commit "
               "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3 integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/Sp"
               "IdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg== etag W/\"5e-d2VhdGhlcg_abc\"", None),
    "model repository ids": ("google/vit-base-patch16-224 meta-llama/Llama-2-7b-hf "
                             "timm/vit_base_patch16_224.augreg2_in21k_ft_in1k sentence-transformers/all-MiniLM-L6-v2 "
                             "hf-internal-testing/tiny-random-gpt2 openai/clip-vit-large-patch14-336 "
                             "Salesforce/blip-image-captioning-large", None),
    "new issuers' prefixes in ML words": (
        "DAPI channel: dapi_0001.tif, dapi-stained nuclei, dapi2_mask_c0.png; pplx-70b-online, pplx-7b-chat; "
        "GSK-3\u03b2 gsk_3b_inhibitor_ic50; see SG.2 and SG.Smith, ESG.scores; r8_unorm r8_g8_b8 textures; "
        "xapp-config tvly-search pcsk_9_variant lsv2_pt_name; AKIA_KEY_ID AKIAS", None),
    "prefixes in words outside ASCII": ("\u6a21\u578bhf_hub_download\u5931\u8d25 \u2014 the \u201cAIza\u201d "
                                        "prefix, \u00absk-\u00bb keys, caf\u00e9_hf_cache", None),
    "e-mail addresses, plain and encoded": ("mail alice@example.com or ?to=bob%40example.org&next=%2Fruns%2F3fz9k2qa",
                                            None),
    "prose in quotes outside ASCII": ("\u201cBearer of bad news\u201d \u2014 \u00abNo cookie: 401\u00bb, "
                                      "\u300csk-learn\u300d\uff1a ok", None),
    "addresses encoded inside addresses": ("login?next=https%3A%2F%2Fwandb.ai%3A443%2Fteam%2Fruns%2F3fz9k2qa%3Fpage%3D2 "
                                           "http%253A%252F%252Fhost%253A8080%252Fapi%2540v2", None),
    "percent signs in prose": ("accuracy 95%ABOVE the 80% baseline; 100%25 of runs done", None),
    "a password before a port-like host part": ("redis://:6379@cache:6379/0",
                                                "redis://:[Filtered]@cache:6379/0"),
}


@pytest.mark.parametrize("row", list(ORDINARY_TEXTS))
def test_ordinary_texts_arrive_whole(texts_as_sent, row):
    text, sent = ORDINARY_TEXTS[row]
    assert texts_as_sent[text] == (text if sent is None else sent)


def test_frames_code_names_stay_whatever_secret_a_text_holds():
    """A secret found in a message goes from every other text, never from
    the names of the code: file, module and function, and the exception's
    type and module."""
    frame = {"filename": "test_db_settings.py", "abs_path": "/srv/app/test_db_settings.py", "module": "test_db_settings",
             "function": "test_connect", "lineno": 3, "context_line": "    connect()", "pre_context": [],
             "post_context": []}
    event = {"exception": {"values": [{"type": "TestError", "module": "test_db_settings",
                                       "value": "cannot log in with db_password='test' (test run)",
                                       "stacktrace": {"frames": [frame]}}]},
             "threads": {"values": [{"stacktrace": {"frames": [dict(frame, lineno=9)]}}]}}
    assert "test" in frame["filename"] and "test" in frame["function"]
    [result] = scrubbed([event])
    [value] = result["exception"]["values"]
    assert value.pop("value") == "cannot log in with db_password=[Filtered] ([Filtered] run)"
    del event["exception"]["values"][0]["value"]
    assert result == event


# korvex's own fields beside messages that hold more secrets than one
# event's budget remembers: past it, every word shaped like a generated
# credential goes from the texts, the user's and the job's ids (a UUID, 32
# hex digits) among them.
PAST_THE_BUDGET = """
import json, random, string
import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import monitoring
user_id, job_id = {user_id!r}, {job_id!r}
monitoring.set_user(user_id)
monitoring.set_job_context(job_id)
monitoring.set_tag("mode", "pt")
rng = random.Random(5)
# Four chained exceptions, each message within what one text may carry.
parts = [" ".join("db_password='" + "".join(rng.choices(string.ascii_letters, k=16)) + "'" for _ in range(20_000))
         for _ in range(4)]
error = None
for part in parts[:-1]:
    try:
        raise ValueError(part) from error
    except ValueError as raised:
        error = raised
try:
    raise ValueError(f"user {{user_id}} job {{job_id}}: " + parts[-1]) from error
except ValueError as raised:
    monitoring.capture_exception(raised)
monitoring.drain()
print(json.dumps(None))
"""


def test_korvex_fields_arrive_whole_past_the_budget():
    user_id, job_id = str(uuid.UUID(int=7**40)), "9f86d081884c7d659a2feaa0c55ad015"
    with MonitoringIngest() as ingest:
        parse(subprocess.run([sys.executable, "-c", PAST_THE_BUDGET.format(user_id=user_id, job_id=job_id)],
                             env=sdk_env(ingest), capture_output=True, text=True, timeout=240))
        [event] = ingest.events(KORVEX_PROJECT)
    # The message lost its copies of both ids: the budget was passed ...
    assert event["exception"]["values"][-1]["value"].startswith("user [Filtered] job [Filtered]: db_password=[Filtered] ")
    # ... and korvex's own fields are as korvex set them.
    assert event["user"] == {"id": user_id} and event["contexts"]["job"] == {"id": job_id}
    assert event["tags"] == {"mode": "pt"} and event["release"] == "korvex@1.2.3"


# Both sides report texts longer than the SDK's limit on a text (1024
# characters in sentry-sdk 2.0): the SDK cuts them before korvex's hook
# sees them.
CUT_TEXTS = """
import json
import sentry_sdk
sentry_sdk.init(dsn={host_dsn!r})
import korvex
korvex.__version__ = "1.2.3"
from korvex.common_utils import monitoring
for text in {texts!r}:
    monitoring.capture_message(text)
    sentry_sdk.capture_message(text)
    monitoring.capture_exception(ValueError(text))
    sentry_sdk.capture_exception(ValueError(text))
monitoring.drain()
sentry_sdk.flush()
print(json.dumps(None))
"""


@pytest.mark.parametrize("text, head", [
    ("x" * 990 + " postgresql://ml:S3cr3tHeadOfALongPassword" + "p" * 100 + "@db:5432/features", "S3cr3tHead"),
    ("x" * 1010 + " ghp_DJo8cQ5BLtzHyiRQOOj1cQCgisqzpofUACY2", "ghp_DJo8c"),
    ("\udcff" + "x" * 990 + " postgresql://ml:S3cr3tHeadOfALongPassword" + "p" * 100 + "@db:5432/features",
     "S3cr3tHead"),
    ("\udcff" + "x" * 1010 + " ghp_DJo8cQ5BLtzHyiRQOOj1cQCgisqzpofUACY2", "ghp_DJo8c"),
], ids=["URL password", "token", "URL password, a lone surrogate before", "token, a lone surrogate before"])
def test_a_credential_cut_by_the_sdks_length_limit_goes(lowest_sdk_path, text, head):
    with MonitoringIngest() as ingest:
        code = CUT_TEXTS.format(host_dsn=ingest.dsn(HOST_PROJECT), texts=[text])
        parse(subprocess.run([sys.executable, "-c", code], env=sdk_env(ingest, lowest_sdk_path), capture_output=True,
                             text=True, timeout=240))
        korvex_events, host_events = ingest.events(KORVEX_PROJECT), ingest.events(HOST_PROJECT)
    assert len(korvex_events) == len(host_events) == 2
    for korvex_event, host_event in zip(korvex_events, host_events):
        assert head in json.dumps(host_event) and text not in json.dumps(host_event)  # cut, its head there
        assert head not in json.dumps(korvex_event)
        assert "x" * 990 in json.dumps(korvex_event)


@pytest.mark.parametrize("secret", ["type", "frames", "user", "pre_context"])
def test_secrets_found_in_texts_leave_the_event_keys_alone(secret):
    """A secret found in a text goes from the other texts, never from the
    event's own keys: korvex sends no data whose keys could hold one."""
    event = {"message": f"login with db_password='{secret}' failed", "user": {"id": "u-1"},
             "exception": {"values": [{"type": "ValueError", "value": f"bad {secret}",
                                       "stacktrace": {"frames": [{"function": "f", "pre_context": ["x = 1"]}]}}]}}
    [result] = scrubbed([event])
    assert result["user"] == {"id": "u-1"}
    [value] = result["exception"]["values"]
    assert value["value"] == "bad [Filtered]"
    assert sorted(value) == ["stacktrace", "type", "value"]
    assert value["stacktrace"] == {"frames": [{"function": "f", "pre_context": ["x = 1"]}]}


# ---- Every form of the issuers' table, in every context ----------------

FORMS = credential_formats()
CHAIN_SEPARATORS = ["_", "-", ".", ""]
# What may stand right before a credential or a header's name, by Unicode
# category: quotes, brackets, spaces, dashes and other punctuation, symbols,
# and words of other scripts glued to it.
PRECEDING = {
    "start": "", "ASCII space": "x ", "ASCII quote": "'", "ASCII bracket": "(",
    "Pi/Pf quotes": "\u201c", "single quote": "\u2018", "guillemet": "\u00ab", "low quote": "\u201e",
    "Ps bracket": "\u300c", "full-width bracket": "\uff08", "NBSP": "x\u00a0", "ideographic space": "x\u3000",
    "thin space": "x\u2009", "en dash": "\u2013", "em dash": "\u2014", "ideographic comma": "\u3001",
    "full-width colon": "x\uff1a", "symbol": "\u2192", "zero width space": "\u200b", "CJK glued": "\u4ee4\u724c",
    "kana glued": "\u30c8\u30fc\u30af\u30f3", "Cyrillic glued": "\u043a\u043b\u044e\u0447",
    "Hebrew glued": "\u05de\u05e4\u05ea\u05d7", "Arabic glued": "\u0645\u0641\u062a\u0627\u062d",
    "Devanagari ending in a combining mark": "\u0915\u0941\u0902\u091c\u0940", "emoji with ZWJ": "\U0001F468\u200d\U0001F4BB",
    "right-to-left mark": "x\u200f", "invalid UTF-8 bytes": b"\xff\xc3".decode("utf-8", "surrogateescape"),
}
CLOSING = {"\u201c": "\u201d", "\u2018": "\u2019", "\u00ab": "\u00bb", "\u201e": "\u201c", "\u300c": "\u300d",
           "\uff08": "\uff09", "'": "'", "(": ")"}


def with_prefix_inside(form, token):
    """The credential with a prefix of another form in its last part, in
    its alphabet, where a random body may hold one ("...eyJ...")."""
    inside = next(prefix for prefix in ["eyJ", "dapi", "AKIA"] if set(prefix) <= set(form["alphabet"]))
    at = len(token) - len(inside) - 6
    return token[:at] + inside + token[at + len(inside):]


def form_texts(form):
    """{case: (text, secrets)} for one form: its credentials chained by
    every separator, one glued before a credential of every form, and one
    after every preceding character."""
    rng = random.Random(form["prefix"])
    cases = {}
    for separator in CHAIN_SEPARATORS:
        tokens = [issued_credential(form, rng) for _ in range(3)]
        cases[f"chain by {separator or 'nothing'!r}"] = (
            "failed: " + separator.join(tokens) + " end", [secret_part(form, token) for token in tokens])
    for other in FORMS:
        tokens = [issued_credential(form, rng), issued_credential(other, rng)]
        cases[f"glued before {form_id(other)}"] = (
            "failed: " + "".join(tokens) + " end", [secret_part(form, tokens[0]), secret_part(other, tokens[1])])
    tokens = [with_prefix_inside(form, issued_credential(form, rng)), issued_credential(form, rng)]
    cases["its body holding a prefix, glued before another"] = (
        "failed: " + "".join(tokens) + " end", [secret_part(form, token) for token in tokens])
    tokens = [issued_credential(form, rng) for _ in range(2)]
    cases["followed by '-' or '_' and a word"] = (
        f"rotate {tokens[0]}- and {tokens[1]}_old.txt", [secret_part(form, token) for token in tokens])
    for name, before in PRECEDING.items():
        token = issued_credential(form, rng)
        after = CLOSING.get(before[-1:], "") + " retrying"
        cases[f"after {name}"] = (f"{before}{token}{after}", [secret_part(form, token)])
    return cases


@pytest.fixture(scope="module")
def forms_as_sent():
    texts = [text for form in FORMS for text, _ in form_texts(form).values()]
    return messages_as_sent(texts)


@pytest.mark.parametrize("form", FORMS, ids=form_id)
def test_every_form_goes_chained_and_after_any_boundary(forms_as_sent, form):
    leaked = []
    for case, (text, secrets) in form_texts(form).items():
        assert all(secret in text for secret in secrets)
        if any(secret in forms_as_sent[text] for secret in secrets):
            leaked.append((case, forms_as_sent[text]))
    assert leaked == []


def test_a_text_longer_than_an_event_carries_arrives_cut_and_marked():
    """A text past the budget is cut before its scrubbing; a credential that
    the cut halves still goes."""
    token = issued_credential(FORMS[0])
    head = "x" * ((1 << 20) - len(token) // 2) + " "
    [result] = scrubbed([{"message": head + token + " and more" * 1000}])
    assert len(result["message"].encode()) <= 1 << 20
    assert result["message"] == head + "[Filtered]"
    assert token[:8] not in result["message"]


BUDGET, CUT_MARK = 1 << 20, "..."
KEPT = BUDGET - len(CUT_MARK)  # bytes of the text before the mark


def cut_inside(before, secret, into):
    """A text past the budget whose cut falls `into` bytes into `secret`."""
    return "x" * (KEPT - len(before.encode()) - into) + before + secret + " tail" * 100


# Texts past the budget, or brought past it by their scrubbing ("[Filtered]"
# is longer than a short value), and the secret each holds.
OVER_BUDGET = {
    "short values, past the budget": ("password=ab " * (BUDGET // 8), "password=ab"),
    "short values, brought past it": ("Cookie: ab\n" * (BUDGET // 12), "Cookie: ab"),
    "copies of a secret, brought past it": ("password='abcd' " + "abcd " * (BUDGET // 6), "abcd"),
    "the cut inside a character of three bytes": (cut_inside(" password=", "s3cr3t\u4e2dValue", 8), "s3cr3t"),
    "the cut inside a percent escape": (cut_inside(" next=https%3A%2F%2Fbot%3A", "Zq8tern%2DLake9", 9), "Zq8tern"),
    "the cut inside an escape encoded twice": (cut_inside(" next=https%253A%252F%252Fbot%253A", "Zq8tern%252DLake9", 9),
                                               "Zq8tern"),
}


@pytest.fixture(scope="module")
def over_budget_as_sent():
    texts = [text for text, _ in OVER_BUDGET.values()]
    return messages_as_sent(texts)


@pytest.mark.parametrize("row", list(OVER_BUDGET))
def test_texts_arrive_within_the_budget_cut_and_marked(over_budget_as_sent, row):
    text, secret = OVER_BUDGET[row]
    assert secret in text
    sent = over_budget_as_sent[text]
    # A credential that runs into the cut goes with the mark.
    assert len(sent.encode()) <= BUDGET and sent.endswith((CUT_MARK, "[Filtered]"))
    assert secret not in sent and "[Filtered]" in sent

# Header names and names of pairs after what may stand before them outside
# ASCII, every credential header, ":" or a full-width colon.
HEADER_VALUES = {"Authorization": "Bearer a1.b2-c3", "Proxy-Authorization": "Basic dXNlcjpwYXNz",
                 "Cookie": "sid=q1w2e3; lang=en", "Set-Cookie": "sid=q1w2e3; Path=/"}


def header_texts():
    cases = {}
    for name, before in PRECEDING.items():
        for header, value in HEADER_VALUES.items():
            for colon in [":", "\uff1a"]:
                text = f"{before}{header}{colon} {value}\nnext line"
                cases[f"{header}{colon} after {name}"] = (text, value.split()[-1].split(";")[0].split("=")[-1])
    return cases


HEADER_TEXTS = header_texts()


@pytest.fixture(scope="module")
def headers_as_sent():
    texts = [text for text, _ in HEADER_TEXTS.values()]
    return messages_as_sent(texts)


@pytest.mark.parametrize("name", PRECEDING)
def test_credential_headers_lose_their_values_after_any_boundary(headers_as_sent, name):
    leaked = []
    for case, (text, secret) in HEADER_TEXTS.items():
        if case.endswith(f" after {name}"):
            assert secret in text
            sent = headers_as_sent[text]
            header = case.split(":")[0].split("\uff1a")[0]
            if secret in sent or header not in sent or not sent.endswith("[Filtered]\nnext line"):
                leaked.append(sent)
    assert leaked == []


# The forms users wrote outside ASCII, each with its secret, as korvex
# sends them.
UNICODE_TEXTS = {
    "smart double quotes": ("\u201cAuthorization: Bearer t0k-4e1.x\u201d was refused", "t0k-4e1.x",
                            "\u201cAuthorization: Bearer [Filtered]\u201d was refused"),
    "smart single quotes": ("\u2018Authorization: Bearer t0k-4e1.x\u2019", "t0k-4e1.x",
                            "\u2018Authorization: Bearer [Filtered]\u2019"),
    "guillemets": ("\u00abAuthorization: Bearer t0k-4e1.x\u00bb", "t0k-4e1.x", "\u00abAuthorization: Bearer [Filtered]\u00bb"),
    "corner brackets": ("\u300cAuthorization: Bearer t0k-4e1.x\u300d", "t0k-4e1.x",
                        "\u300cAuthorization: Bearer [Filtered]\u300d"),
    "CJK glued before": ("\u8ba4\u8bc1\u5931\u8d25Authorization: Bearer t0k-4e1.x", "t0k-4e1.x",
                         "\u8ba4\u8bc1\u5931\u8d25Authorization: Bearer [Filtered]"),
    "NBSP before": ("sent\u00a0Authorization: Bearer t0k-4e1.x", "t0k-4e1.x", "sent\u00a0Authorization: Bearer [Filtered]"),
    "en dash before": ("sent \u2013Authorization: Bearer t0k-4e1.x", "t0k-4e1.x",
                       "sent \u2013Authorization: Bearer [Filtered]"),
    "full-width colon": ("Authorization\uff1aBearer t0k-4e1.x", "t0k-4e1.x", "Authorization\uff1aBearer [Filtered]"),
    "cookie in smart quotes": ("\u201cCookie: sid=q1w2e3; lang=en\u201d", "q1w2e3", "\u201cCookie: [Filtered]\u201d"),
    "cookie alone in smart quotes": ("\u201cCookie: q1w2e3\u201d", "q1w2e3", "\u201cCookie: [Filtered]\u201d"),
    "dict with smart quotes": ("{\u201cpassword\u201d: \u201chunter22\u201d, \u201cepochs\u201d: 3}", "hunter22",
                               "{\u201cpassword\u201d: [Filtered], \u201cepochs\u201d: 3}"),
    "pair with a full-width colon": ("\u5bc6\u7801password\uff1ahunter22\uff0c\u91cd\u8bd5", "hunter22",
                                     "\u5bc6\u7801password\uff1a[Filtered]\uff0c\u91cd\u8bd5"),
    # A line separator outside ASCII ends a header's line as it starts one.
    **{f"header line ended by U+{ord(end):04X}": (f"{end}Cookie: sid=q1w2e3{end}step 2 done", "q1w2e3",
                                                   f"{end}Cookie: [Filtered]{end}step 2 done")
       for end in "\u0085\u2028\u2029"},
}

# Texts outside ASCII that hold no credential arrive whole.
UNICODE_ORDINARY = [
    "\u201cNo cookie: the tracker answered 401\u201d",
    "\u00abBearer of bad news\u00bb \u2014 the \u201ctoken\u201d count: 512",
    "donn\u00e9es_policy\uff1a strict \u2014 caf\u00e9_key: fc.weight",
    "\u300c\u30e2\u30c7\u30eb\u300d resnet50 \u2192 sk-learn, run_hf_dataset",
    "\u30e2\u30c7\u30eb\u540d\uff1aresnet50\u3001token\u6570\uff1a512",
    "Le mot \u00ab Bearer \u00bb n\u2019est pas valide \u2014 Cookie: refus\u00e9",
]


@pytest.fixture(scope="module")
def unicode_as_sent():
    texts = [text for text, _, _ in UNICODE_TEXTS.values()] + UNICODE_ORDINARY
    return messages_as_sent(texts)


@pytest.mark.parametrize("row", list(UNICODE_TEXTS))
def test_boundaries_outside_ascii_count(unicode_as_sent, row):
    text, secret, sent = UNICODE_TEXTS[row]
    assert secret in text
    assert unicode_as_sent[text] == sent


@pytest.mark.parametrize("text", UNICODE_ORDINARY)
def test_ordinary_texts_outside_ascii_arrive_whole(unicode_as_sent, text):
    assert unicode_as_sent[text] == text


# Addresses and settings as they stand inside another address's query (a
# redirect's next=, a callback), percent-encoded once or twice: each row's
# plain text, its secret, and the plain text as korvex sends it.
ENCODED_INSIDE = {
    "S3 presigned URL": (
        "https://b.s3.amazonaws.com/m.pt?X-Amz-Credential=AKIAIOSFODNN7EXAMPLE/20261215/us-east-1/s3/aws4_request"
        "&X-Amz-Signature=9f8e7d6c5b4a3928&X-Amz-Date=20261215", "9f8e7d6c5b4a3928",
        "https://b.s3.amazonaws.com/m.pt?X-Amz-Credential=[Filtered]&X-Amz-Signature=[Filtered]&X-Amz-Date=20261215"),
    "Azure SAS": ("https://c.blob.core.windows.net/m.pt?sv=2022-11-02&sig=Ab3dEf%2Bgh%3D&se=2026", "Ab3dEf",
                  "https://c.blob.core.windows.net/m.pt?sv=2022-11-02&sig=[Filtered]&se=2026"),
    "git password": ("https://bot:Zq8-tern-Lake9@git.example.com/org/repo.git", "Zq8-tern-Lake9",
                     "https://bot:[Filtered]@git.example.com/org/repo.git"),
    "WANDB_API_KEY": ("WANDB_API_KEY=" + "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b",
                      "WANDB_API_KEY=[Filtered]"),
    "aws_secret_access_key": ("aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                              "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "aws_secret_access_key=[Filtered]"),
    "PEM private key": (f"-----BEGIN PRIVATE KEY-----\n{PEM_BODY}\n-----END PRIVATE KEY-----", PEM_BODY,
                        "-----BEGIN PRIVATE KEY-----[Filtered]-----END PRIVATE KEY-----"),
    "Slack webhook": (f"https://hooks.slack.com/services/{SLACK_PATH}", SLACK_PATH,
                      "https://hooks.slack.com/services/[Filtered]"),
}


def encoded(text, levels):
    for _ in range(levels):
        text = urllib.parse.quote(text, safe="")
    return text


def inside_an_address(inner, levels):
    return f"redirect to https://app.example/login?next={encoded(inner, levels)} failed"


@pytest.fixture(scope="module")
def encoded_as_sent():
    texts = [text for text, _, _ in ENCODED_INSIDE.values()]
    texts += [inside_an_address(text, levels) for text, _, _ in ENCODED_INSIDE.values() for levels in (1, 2)]
    return messages_as_sent(texts)


@pytest.mark.parametrize("levels", [1, 2], ids=["encoded once", "encoded twice"])
@pytest.mark.parametrize("row", list(ENCODED_INSIDE))
def test_percent_encoded_texts_lose_what_they_lose_in_plain_text(encoded_as_sent, row, levels):
    text, secret, sent = ENCODED_INSIDE[row]
    assert secret in text and encoded_as_sent[text] == sent
    expected = "[Filtered]".join(encoded(piece, levels) for piece in sent.split("[Filtered]"))
    assert encoded_as_sent[inside_an_address(text, levels)] == inside_an_address(sent, 0).replace(sent, expected)
