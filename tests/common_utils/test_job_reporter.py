"""The job service client against a loopback job service (tests/job_service.py):
the protocol of a whole job, the retry policy, the batch queue under refusals,
outages and concurrency, the exit hook, signal handlers and Ctrl-C inside the
client, and how a failed run's job ends."""
import json
import logging
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types
import weakref
from dataclasses import dataclass

import numpy as np
import pytest
import requests
import urllib3.connection
import urllib3.util.retry

import korvex
import korvex.env
from korvex.common_utils import job_reporter
from korvex.common_utils.job_reporter import LoggingError
from job_service import Answer, JobService, sockets_to
from forwarding_proxy import ForwardingProxy

PAUSE = job_reporter.pause

SERVICE_HEADERS = ["x-api-key", "x-korvex-version", "x-korvex-org-slug", "x-korvex-user-id", "x-korvex-job-id"]


@dataclass
class DataRecord:
    content_type: str
    data: object
    priority: int = 1


@dataclass
class FileRecord:
    path: str
    content_type: str = "IMAGE"
    caption: str = "caption"
    priority: int = 2


@pytest.fixture
def service():
    with JobService() as running:
        yield running


@pytest.fixture
def sleeps(monkeypatch):
    """The retry policy's waits, recorded instead of slept."""
    recorded = []
    monkeypatch.setattr(urllib3.util.retry, "time", types.SimpleNamespace(sleep=recorded.append, time=time.time))
    monkeypatch.setattr(job_reporter, "pause", lambda stop, seconds: recorded.append(seconds))
    return recorded


@pytest.fixture
def exit_hook(monkeypatch):
    """The module's exit hook, over the clients this test makes, for the test
    to call (the real one is tested in a subprocess)."""
    monkeypatch.setattr(job_reporter, "open_clients", set())
    monkeypatch.setattr(job_reporter, "exit_hook_registered", True)
    return job_reporter.end_open_jobs


@pytest.fixture
def console(caplog):
    caplog.set_level(logging.INFO)
    return lambda: [record.getMessage() for record in caplog.records]


@pytest.fixture
def make_client(service, sleeps, exit_hook, monkeypatch):
    monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
    monkeypatch.setattr(job_reporter, "get_user_id", lambda: "user-7")
    monkeypatch.setattr(job_reporter, "REQUEST_TIMEOUT", 5)
    made = []

    def make(slug="acme", config=None):
        client = job_reporter.KorvexLogger("secret-key", slug, {"lr": 0.1} if config is None else config)
        made.append(client)
        return client

    yield make
    for client in made:
        client.thread_pool.shutdown(wait=True)


def write_file(folder, name, content=b"\x89PNG image"):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content)
    return str(path)


def metrics(step):
    return {"probabilities": {"cat": step / 100}}


def steps_of(payloads):
    return [payload["step"] for payload in payloads]


def wait_until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def test_a_whole_job_speaks_the_protocol(make_client, service, tmp_path, console):
    config = {"lr": 0.1, "objectives": ["logit_objective"], "verbose": 1}
    first = write_file(tmp_path, "korvex_files/prototype_1_0_cat.png", b"first image")
    second = write_file(tmp_path, "korvex_files/prototype_2_0_cat.png", b"second image")
    third = write_file(tmp_path, "korvex_files/prototype_2_1_dog.png", b"third image")
    chart = DataRecord("VEGA", '{"mark": "tick"}', 1)

    client = make_client(config=config)
    client.log(1, {"probabilities": {"cat": 0.75}, "chart": chart, "table": DataRecord("WANDB_TABLE", object())},
               {"image": FileRecord(first, caption="cat")})
    client.wait_for_completion()
    client.log(2, {"note": DataRecord("STRING", "hello", 4)},
               {"images": [FileRecord(second, caption="a"), FileRecord(third, caption="b", priority=5)]})
    client.wait_for_completion()
    client.finish()

    assert service.endpoints() == ["start", "upload", "file", "batch", "upload", "file", "upload", "file",
                                   "batch", "end"]
    start, *later = service.requests
    identity = {"x-api-key": "secret-key", "x-korvex-version": korvex.__version__,
                "x-korvex-org-slug": "acme", "x-korvex-user-id": "user-7"}
    assert {name: start.headers.get(name) for name in SERVICE_HEADERS} == {**identity, "x-korvex-job-id": None}
    for request in later:
        assert {name: request.headers.get(name) for name in SERVICE_HEADERS} == {**identity, "x-korvex-job-id": "job-1"}

    assert start.json() == {"config": config}
    assert service.bodies("upload") == [
        {"job_id": "job-1", "step": 1, "entity_name": "prototype_1_0_cat.png", "content_type": "IMAGE/png"},
        {"job_id": "job-1", "step": 2, "entity_name": "prototype_2_0_cat.png", "content_type": "IMAGE/png"},
        {"job_id": "job-1", "step": 2, "entity_name": "prototype_2_1_dog.png", "content_type": "IMAGE/png"},
    ]
    assert [r.body for r in service.of("file")] == [b"first image", b"second image", b"third image"]
    assert service.bodies("batch") == [
        {"job_id": "job-1", "batch": [{"step": 1, "payload": {"data": [
            {"name": "probabilities", "type": "NUMBER", "value": {"cat": 0.75}, "priority": 3},
            {"name": "chart", "type": "VEGA", "value": '{"mark": "tick"}', "priority": 1},
            {"name": "image", "type": "IMAGE", "value": {"key": "key-1", "caption": "cat"}, "priority": 2},
        ]}}]},
        {"job_id": "job-1", "batch": [{"step": 2, "payload": {"data": [
            {"name": "note", "type": "STRING", "value": "hello", "priority": 4},
            {"name": "images", "type": "IMAGE", "value": {"key": "key-2", "caption": "a"}, "priority": 2},
            {"name": "images", "type": "IMAGE", "value": {"key": "key-3", "caption": "b"}, "priority": 5},
        ]}}]},
    ]
    assert service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]
    assert console() == [f"Run started. View the report at: {service.url}/report/job-1",
                         "Waiting for logging to complete...", "Waiting for logging to complete...",
                         "Finishing..."]
    assert (client.job_id, client.user_id, client.finished) == ("job-1", "user-7", True)

    client.finish()
    assert len(service.requests) == 10 and len(console()) == 4
    with pytest.raises(LoggingError, match="^Cannot log step 3: the job has ended"):
        client.log(3, metrics(3), {})


@pytest.mark.parametrize("slug", [None, ""], ids=["none", "empty"])
def test_no_organisation_slug_sends_no_slug_header(make_client, service, slug):
    make_client(slug=slug).finish()
    assert service.endpoints() == ["start", "end"]
    assert all("x-korvex-org-slug" not in request.headers for request in service.requests)


@pytest.mark.parametrize("error, message, line, sent", [
    (False, None, "Finishing...", None),
    (True, None, "Failed with None", None),
    (True, "disk full", "Failed with disk full", "disk full"),
], ids=["ok", "failed without message", "failed with message"])
def test_finish_reports_the_runs_outcome(make_client, service, console, error, message, line, sent):
    make_client().finish(error, message)
    assert console()[-1] == line
    assert service.bodies("end") == [{"job_id": "job-1", "error": error, "error_message": sent}]


@pytest.mark.parametrize("path, entity_name, content_type", [
    ("korvex_files/prototype_3_0_cat.png", "prototype_3_0_cat.png", "IMAGE/png"),
    ("a.tar.gz", "a.tar.gz", "IMAGE/gz"),
    ("run.v2/README", "README", "IMAGE/README"),
], ids=["folder and png", "last dot counts", "dot in folder only"])
def test_an_upload_names_the_file_by_its_last_path_part(make_client, service, tmp_path, monkeypatch,
                                                        path, entity_name, content_type):
    monkeypatch.chdir(tmp_path)
    write_file(tmp_path, path)
    client = make_client()
    assert client.upload_file(3, path, "IMAGE") == "key-1"
    assert service.bodies("upload") == [
        {"job_id": "job-1", "step": 3, "entity_name": entity_name, "content_type": content_type}]
    client.finish()


STALL = Answer(delay=2.0)  # longer than the tests' request time-out (1 s)


@pytest.mark.parametrize("answers, attempts, waits, outcome", [
    ([503] * 6, 6, [2, 4, 8, 16], requests.exceptions.RetryError),
    ([Answer(drop=True)] * 6, 6, [2, 4, 8, 16], requests.exceptions.ConnectionError),
    ([405, 500, 502, 504, 429], 6, [2, 4, 8, 16], None),
    ([STALL, Answer(drop=True)], 3, [2], None),
    ([Answer(429, retry_after="3"), Answer(503, retry_after="7")], 3, [3, 7], None),
    ([Answer(429, retry_after="7200")], 2, [60], None),
    ([Answer(413, retry_after="1")], 2, [1], None),
    ([413], 1, [], "left out"),
    ([400], 1, [], "left out"),
    ([401], 1, [], "left out"),
    ([403], 1, [], "left out"),
    ([404], 1, [], "left out"),
    ([422], 1, [], "left out"),
    ([408], 1, [], 408),
    ([501], 1, [], 501),
], ids=["503 exhausted", "dropped exhausted", "every retried status", "stalled then dropped",
        "retry-after", "retry-after of two hours", "413 with retry-after", "413", "400", "401", "403", "404", "422", "408", "501"])
def test_retry_policy(make_client, service, sleeps, monkeypatch, recwarn, answers, attempts, waits, outcome):
    client = make_client()
    monkeypatch.setattr(job_reporter, "REQUEST_TIMEOUT", 1)
    payload = {"step": 4, "payload": {"data": []}}
    client.batch_payloads.append(payload)
    service.script("batch", *answers)
    if outcome is None:
        client.upload_log_batch()
        assert client.batch_payloads == []
    elif outcome == "left out":  # refused for good: reported, and never sent again
        client.upload_log_batch()
        assert client.batch_payloads == []
        [warning] = [str(w.message) for w in recwarn]
        assert "step 4 " in warning and f"<Response [{answers[0]}]>" in warning
    elif isinstance(outcome, int):
        with pytest.raises(LoggingError) as raised:
            client.upload_log_batch()
        assert str(raised.value) == f"Failed to upload batch log. Response: <Response [{outcome}]>"
        assert client.batch_payloads == [payload]
    else:
        with pytest.raises(outcome):
            client.upload_log_batch()
        assert client.batch_payloads == [payload]  # put back: an outage loses nothing
    assert len(service.of("batch")) == attempts
    assert sleeps == waits


def test_a_refused_batch_returns_behind_newer_payloads(make_client, service, console):
    release = threading.Event()
    service.script("batch", Answer(408, hold=release))
    client = make_client()
    client.log(1, metrics(1), {})
    wait_until(lambda: service.of("batch"))  # step 1's flush waits for its answer
    for step in (2, 3, 4):
        client.log(step, metrics(step), {})
    wait_until(lambda: len(client.batch_payloads) == 3)
    release.set()
    client.wait_for_completion()

    assert steps_of(client.batch_payloads) == [2, 3, 4, 1]
    # The callback writes its line just after the task counts as done.
    wait_until(lambda: "Error logging to server: Failed to upload batch log. Response: <Response [408]>"
               in console())
    client.finish()
    assert [steps_of(body["batch"]) for body in service.bodies("batch")] == [[1], [2, 3, 4, 1]]
    assert service.bodies("end")[0]["error"] is False


def test_an_outage_mid_run_loses_nothing(make_client, service, sleeps, console, monkeypatch):
    monkeypatch.setattr(job_reporter, "REQUEST_TIMEOUT", 1)
    client = make_client()
    for step in range(1, 10):
        client.log(step, metrics(step), {})
    client.wait_for_completion()
    # Step 10's flush meets dropped connections, a stall and failures until
    # its retries run out; step 20's flush finds the service back.
    service.script("batch", *[Answer(drop=True)] * 3, STALL, 503, 503)
    for step in range(10, 26):
        client.log(step, metrics(step), {})
        if step == 10:
            client.wait_for_completion()
    client.wait_for_completion()
    client.finish()

    assert sorted(steps_of(service.payloads())) == list(range(1, 26))
    assert all(body["batch"] for body in service.bodies("batch"))
    [failure] = [line for line in console() if line.startswith("Error logging to server: ")]
    assert "Max retries exceeded" in failure
    assert service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]
    assert sleeps == [2, 4, 8, 16]


@pytest.mark.parametrize("status", [400, 413, 422])
def test_a_payload_refused_for_good_is_left_out_alone(make_client, service, recwarn, console, status):
    """The refused step is reported once; every other step arrives once,
    also those that shared its batches, during the run and in finish."""
    service.refused_steps = {25: status, 37: status}
    client = make_client()
    for step in range(1, 43):
        client.log(step, metrics(step), {})
        if step % 10 == 0:
            client.wait_for_completion()
    client.finish()

    assert sorted(steps_of(service.payloads())) == [s for s in range(1, 43) if s not in (25, 37)]
    warnings = [str(w.message) for w in recwarn]
    assert len(warnings) == 2 and all(f"<Response [{status}]>" in w for w in warnings)
    assert ["step 25 " in w for w in warnings] == [True, False] and "step 37 " in warnings[1]
    assert not [line for line in console() if line.startswith("Error logging")]
    assert service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]
    assert client.finished


@pytest.mark.filterwarnings("ignore:The file")  # the stalled upload's late, empty answer
@pytest.mark.parametrize("stalled", ["batch", "upload"], ids=["final batch unanswered", "step upload unanswered"])
def test_finish_ends_in_bounded_time_when_the_service_stops_answering(make_client, service, tmp_path, exit_hook,
                                                                      monkeypatch, stalled):
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 0.5)
    answered = threading.Event()
    service.script(stalled, *[Answer(hold=answered)] * 6)
    client = make_client()
    try:
        client.log(2, metrics(2), {})
        client.log(3, metrics(3), {"image": FileRecord(write_file(tmp_path, "x.png"))})
        client.log(4, metrics(4), {})
        if stalled == "batch":
            client.wait_for_completion()
        started = time.monotonic()
        with pytest.raises(LoggingError) as raised:
            client.finish()
        took = time.monotonic() - started
    finally:
        answered.set()
    # The unanswered batch went out: the service may have it, and says so.
    maybe_taken = " (3 of them went out without an answer: the service may have taken those)"
    assert str(raised.value) == ("The job service did not take the job's last records within the finish time-out "
                                 "(job_finish_timeout, 0.5 s): 3 steps were not delivered"
                                 + (maybe_taken if stalled == "batch" else ""))
    assert took < 4  # a request time-out is 5 s here, each with 5 retries
    if stalled == "batch":
        assert isinstance(raised.value.__cause__, requests.exceptions.ConnectionError)
    assert service.of("end") == []

    requests_made = len(service.requests)
    exit_hook()  # finish has had its try: the exit does not wait again
    with pytest.raises(LoggingError, match="^Cannot log step 5: the job has ended"):
        client.log(5, metrics(5), {})
    assert len(service.requests) == requests_made and not client.finished


def test_an_unanswered_finish_is_not_tried_again_at_exit(service, run_python, tmp_path):
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=1\n")
    service.script("batch", *[Answer(drop=True)] * 100)
    result = run_python("""
        import logging
        logging.basicConfig(level=logging.INFO, format="%(message)s")
        from korvex.common_utils.job_reporter import KorvexLogger, LoggingError
        finished, left_open = KorvexLogger("key", None, {"run": 1}), KorvexLogger("key", None, {"run": 2})
        for step in range(2, 6):
            finished.log(step, {"m": {"step": step}}, {})
            left_open.log(step, {"m": {"step": step}}, {})
        try:
            finished.finish()
        except LoggingError as error:
            print(error)
    """, cwd=tmp_path, env={"KORVEX_USER_ID": "user"})

    assert result.returncode == 0, result.stderr
    expected = ("The job service did not take the job's last records within the finish time-out "
                "(job_finish_timeout, 1 s): 4 steps were not delivered "
                "(4 of them went out without an answer: the service may have taken those)")
    assert result.stdout == expected + "\n"
    assert result.stderr.count("Finishing...") == 2 and result.stderr.count(expected) == 1
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr
    assert service.of("end") == []


@pytest.mark.parametrize("end, why", [
    (lambda client, exit_hook: client.finish(), "finish was called"),
    (lambda client, exit_hook: exit_hook(), "the process is exiting"),
], ids=["by finish", "by the exit hook"])
def test_a_step_logged_once_the_job_ended_says_what_ended_it(make_client, exit_hook, end, why):
    client = make_client()
    client.log(2, metrics(2), {})
    end(client, exit_hook)
    with pytest.raises(LoggingError, match=rf"^Cannot log step 3: the job has ended \({why}\)$"):
        client.log(3, metrics(3), {})


def test_time_limit_defaults():
    assert job_reporter.REQUEST_TIMEOUT == (10, 60)
    assert korvex.env.default_env_config["job_finish_timeout"] == 300


def test_finish_waits_for_step_tasks_before_its_last_batch(make_client, service):
    service.delay = lambda: 0.05
    client = make_client()
    for step in range(2, 8):  # no flush step: only finish sends these
        client.log(step, {"note": DataRecord("STRING", str(step))}, {})
    client.finish()
    assert [sorted(steps_of(body["batch"])) for body in service.bodies("batch")] == [[2, 3, 4, 5, 6, 7]]


@pytest.mark.parametrize("end_answers, error, text", [
    ([], LoggingError, "Failed to start job. Response: <Response [401]>"),
    ([401], Exception, "Failed to end job: <Response [401]>"),
], ids=["end accepted", "end refused"])
def test_a_refused_job_start_raises_after_ending_the_job(make_client, service, exit_hook, console,
                                                         end_answers, error, text):
    service.script("start", 401)
    service.script("end", *end_answers)
    with pytest.raises(error) as raised:
        make_client()
    assert type(raised.value) is error and str(raised.value) == text
    assert console() == ["Failed with Failed to start job: <Response [401]>"]
    end = service.of("end")[0]
    assert end.json() == {"job_id": None, "error": True, "error_message": "Failed to start job: <Response [401]>"}
    assert "x-korvex-job-id" not in end.headers

    exit_hook()  # process exit: finish has had its try, successful or not
    assert len(service.of("end")) == 1


@pytest.mark.parametrize("fault", ["file refused", "upload address refused", "file dropped", "file missing"])
def test_a_failed_upload_leaves_out_its_file_only(make_client, service, tmp_path, console, recwarn, fault):
    paths = [write_file(tmp_path, f"image_{n}.png") for n in range(3)]
    if fault == "file missing":
        paths[1] = str(tmp_path / "gone" / "image_1.png")
    else:
        endpoint, answers = {"file refused": ("file", [400]), "upload address refused": ("upload", [404]),
                             "file dropped": ("file", [Answer(drop=True)] * 6)}[fault]  # retries used up
        service.script(endpoint, None, *answers)
    client = make_client()
    client.log(3, metrics(3), {"images": [FileRecord(path, caption=f"c{n}") for n, path in enumerate(paths)]})
    client.log(4, metrics(4), {})
    client.wait_for_completion()
    client.finish()

    payloads = sorted(service.payloads(), key=lambda p: p["step"])
    assert steps_of(payloads) == [3, 4]
    records = payloads[0]["payload"]["data"]
    assert [(r["name"], r["value"]) for r in records] == [
        ("probabilities", {"cat": 0.03}),
        ("images", {"key": "key-1", "caption": "c0"}),
        ("images", {"key": f"key-{len([r for r in service.of('upload') if r.status == 200])}", "caption": "c2"})]
    [warning] = [str(w.message) for w in recwarn]
    assert "step 3" in warning and paths[1] in warning
    assert not [line for line in console() if line.startswith("Error logging")]


@pytest.mark.parametrize("step, data_log, file_log, queued, flushed", [
    (0, {"m": {}}, {}, True, True),
    (1, {"m": {"x": 1}}, {}, True, True),
    (2, {"m": {"x": 1}}, {}, True, False),
    (9, {"m": {"x": 1}}, {}, True, False),
    (10, {"m": {"x": 1}}, {}, True, True),
    (20, {"m": {"x": 1}}, {}, True, True),
    (1, {"table": DataRecord("WANDB_TABLE", object())}, {}, False, False),
    (10, {}, {"images": []}, False, False),
], ids=["step 0", "step 1", "step 2", "step 9", "step 10", "step 20", "table only", "empty file list"])
def test_which_steps_queue_and_flush(make_client, step, data_log, file_log, queued, flushed):
    client = make_client()
    flushes = []
    client.upload_log_batch = lambda: flushes.append(step)
    client.log_thread(step, data_log, file_log)
    assert steps_of(client.batch_payloads) == ([step] if queued else [])
    assert flushes == ([step] if flushed else [])
    client.batch_payloads.clear()
    client.finish()


def test_values_json_cannot_carry(make_client, service, tmp_path, console):
    """NaN and infinities travel as null; other values fail their step before
    any of its files is uploaded."""
    values = {"loss": float("nan"), "gain": float("-inf"), "ok": 1.5}
    client = make_client(config={"lr": float("inf")})
    client.log(1, {"m": values}, {})
    image = FileRecord(write_file(tmp_path, "x.png"))
    client.log(2, {"bad": {"x": np.float32(1)}}, {"image": image})
    client.log(3, {}, {"image": FileRecord(image.path, caption=object())})
    client.wait_for_completion()
    client.log(10, metrics(10), {})
    client.wait_for_completion()
    client.finish()

    assert service.bodies("start") == [{"config": {"lr": None}}]
    [first, tenth] = sorted(service.payloads(), key=lambda p: p["step"])
    assert first["payload"]["data"][0]["value"] == {"loss": None, "gain": None, "ok": 1.5}
    assert tenth["step"] == 10
    assert math.isnan(values["loss"])  # the caller's dictionary is left alone
    assert service.of("upload") == []
    assert {"Error logging to server: step 2 is left out: Object of type numpy.float32 is not JSON serializable",
            "Error logging to server: step 3 is left out: Object of type object is not JSON serializable"
            } <= set(console())


@pytest.mark.parametrize("route", ["upload address elsewhere", "upload redirected elsewhere",
                                   "batch redirected elsewhere"])
def test_service_headers_never_leave_the_service_origin(make_client, service, tmp_path, route):
    if route == "upload address elsewhere":
        service.foreign_uploads = True
    elif route == "upload redirected elsewhere":
        service.script("file", Answer(307, headers={"Location": service.foreign_url + "/uploads/moved/x.png"}))
    else:
        service.script("batch", Answer(307, headers={"Location": service.foreign_url + "/api/batch"}))
    client = make_client()
    client.log(1, {}, {"image": FileRecord(write_file(tmp_path, "x.png", b"pixels"))})
    client.wait_for_completion()
    client.finish()

    [foreign] = [r for r in service.requests if r.origin == "foreign"]
    if route == "batch redirected elsewhere":
        assert (foreign.method, steps_of(foreign.json()["batch"])) == ("POST", [1])
    else:
        assert (foreign.method, foreign.body) == ("PUT", b"pixels")
    assert not any(name in foreign.headers for name in SERVICE_HEADERS)
    assert all(r.headers["x-api-key"] == "secret-key" for r in service.requests if r.origin == "service")
    # The other origin has no batch endpoint: its 404 leaves the step out for good.
    assert len(service.payloads()) == (0 if route == "batch redirected elsewhere" else 1)


def test_hundreds_of_steps_through_faults_count_every_record(make_client, service, tmp_path, recwarn):
    rng = random.Random(7)
    service.delay = lambda: rng.uniform(0, 0.005)
    drop = Answer(drop=True)
    service.script("batch", 503, drop, None, *[503] * 6, drop)
    service.script("upload", None, 503, drop, *[drop] * 6)
    service.script("file", 503, None, *[503] * 6, drop)
    image = write_file(tmp_path, "step.png")
    with_file = {step for step in range(1, 306) if step % 7 == 0}
    client = make_client()

    def log(steps):
        for step in steps:
            client.log(step, metrics(step), {"image": FileRecord(image, caption=str(step))} if step in with_file else {})

    log(range(1, 150))
    client.wait_for_completion()
    service.outage(60)  # every request of these steps' tasks is dropped, until they are done
    log(range(150, 200))
    client.wait_for_completion()
    service.outage(0)
    log(range(200, 301))
    client.wait_for_completion()
    log(range(301, 306))  # no flush step among these: finish sends them
    client.finish()

    payloads = service.payloads()
    assert sorted(steps_of(payloads)) == list(range(1, 306)), "a step was lost or sent twice"
    files_sent, numbers_sent = {}, set()
    for payload in payloads:
        for record in payload["payload"]["data"]:
            if record["type"] == "NUMBER":
                assert record["value"] == metrics(payload["step"])["probabilities"]
                numbers_sent.add(payload["step"])
            else:
                assert record["value"]["caption"] == str(payload["step"])
                files_sent[payload["step"]] = record["value"]["key"]
    assert numbers_sent == set(range(1, 306))
    stored = {"key-" + r.path.split("/")[2] for r in service.of("file") if r.status == 200}
    assert set(files_sent.values()) <= stored and len(set(files_sent.values())) == len(files_sent)
    missing = {int(str(w.message).split("step ")[1].split(" ")[0]) for w in recwarn}
    assert len(recwarn) == len(missing) and missing, "each missing file is reported once"
    assert missing | set(files_sent) == with_file and not missing & set(files_sent)
    assert all(body["batch"] for body in service.bodies("batch")), "an empty batch was sent"
    assert service.endpoints()[-1] == "end" and client.batch_payloads == []


def test_the_exit_hook_ends_jobs_left_open(service, run_python, tmp_path):
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\n")
    result = run_python("""
        import logging
        logging.basicConfig(level=logging.INFO, format="%(message)s")
        from korvex.common_utils.job_reporter import KorvexLogger
        first = KorvexLogger("key", None, {"run": 1})
        second = KorvexLogger("key", None, {"run": 2})
        for step in range(1, 13):
            first.log(step, {"m": {"step": step}}, {})
        second.log(2, {"m": {"step": 2}}, {})
    """, cwd=tmp_path, env={"KORVEX_USER_ID": "from-environment"})

    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    assert result.stderr.count("Finishing...") == 2
    ends = sorted(service.bodies("end"), key=lambda body: body["job_id"])  # they end together, in any order
    assert ends == [{"job_id": f"job-{n}", "error": False, "error_message": None} for n in (1, 2)]
    by_job = {}
    for request in service.of("batch"):
        by_job.setdefault(request.json()["job_id"], []).extend(steps_of(request.json()["batch"]))
    assert sorted(by_job["job-1"]) == list(range(1, 13)) and by_job["job-2"] == [2]
    assert {r.headers["x-korvex-user-id"] for r in service.requests} == {"from-environment"}


def test_logging_error():
    error = LoggingError("Failed to upload file", "<Response [500]>")
    assert isinstance(error, Exception)
    assert (error.message, error.response, error.args) == ("Failed to upload file", "<Response [500]>",
                                                           ("Failed to upload file",))
    assert str(error) == "Failed to upload file. Response: <Response [500]>"
    assert LoggingError.__doc__ == "Raised when logging to remote server fails."
    with pytest.raises(TypeError, match=r"Argument 'message' has incorrect type \(expected str, got NoneType\)"):
        LoggingError(None, None)


# ------------------------------------------------- finishing within its bound

@pytest.mark.parametrize("batch_answers, end_answers", [
    ([503] * 13, []),
    ([Answer(drop=True)] * 7 + [408] * 3, [Answer(drop=True)] * 13),
    ([], [503] * 6 + [408, 502]),
], ids=["last batch through two rounds", "batch then end", "end only"])
def test_finish_keeps_trying_within_its_bound(make_client, service, sleeps, batch_answers, end_answers):
    """A service that restarts while finish runs: finish keeps retrying the
    last batch, then the job end, until they go through."""
    client = make_client()
    for step in range(11, 16):  # no flush step: finish sends them
        client.log(step, metrics(step), {})
    client.wait_for_completion()
    service.script("batch", *batch_answers)
    service.script("end", *end_answers)
    client.finish()

    assert sorted(steps_of(service.payloads())) == list(range(11, 16))
    endpoints = service.endpoints()
    assert endpoints.index("end") > max(i for i, e in enumerate(endpoints) if e == "batch")
    assert service.bodies("end")[-1] == {"job_id": "job-1", "error": False, "error_message": None}
    assert [r.status for r in service.of("end")][-1] == 200 and client.finished
    assert len(sleeps) > 4 and max(sleeps) <= job_reporter.LONGEST_WAIT


@pytest.mark.parametrize("logged", [range(2, 7), range(1, 26), range(1, 201)],
                         ids=["steps for finish", "steps still at work", "two hundred steps"])
def test_a_finish_out_of_time_counts_what_is_missing_and_leaves_the_job_open(make_client, service, tmp_path,
                                                                            monkeypatch, recwarn, logged):
    """Steps whose batches or files are still in flight at the bound, or
    still waiting for a worker, are stopped and counted; a later finish, the
    service back, delivers them."""
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 1)
    image = write_file(tmp_path, "x.png")
    client = make_client()
    service.stall()
    for step in logged:  # with two hundred steps, a file on each: most wait for a worker
        with_file = step % 5 == 0 or len(logged) > 100
        client.log(step, metrics(step), {"image": FileRecord(image)} if with_file else {})
    started = time.monotonic()
    with pytest.raises(LoggingError) as raised:
        client.finish()
    assert time.monotonic() - started < 4  # a request time-out is 5 s here
    message = str(raised.value)
    assert f"(job_finish_timeout, 1 s): {len(logged)} steps were not delivered" in message
    # Those in a batch that reached the service, unanswered, it may have.
    sent = {payload["step"] for body in service.bodies("batch") for payload in body["batch"]}
    assert message.endswith(f" ({len(sent)} of them went out without an answer: the service may have taken those)"
                            if sent else " steps were not delivered")
    assert service.payloads() == [] and service.of("end") == [] and not client.finished

    service.release()
    client.finish_timeout = 60.0  # the second try's bound: time enough on a busy machine
    client.finish()
    assert sorted(steps_of(service.payloads())) == list(logged), "a step was lost or sent twice"
    assert service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]
    assert client.finished


# ------------------------------------------------------- a bounded exit

RUN_HEAD = """
    import os, signal, sys, threading, time
    from korvex.common_utils.job_reporter import KorvexLogger, LoggingError

    class File:
        path, content_type, caption, priority = sys.argv[1], "IMAGE", "c", 2

    def interrupt_after(seconds):  # Ctrl-C, as a person at the terminal
        timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
        timer.daemon = True
        timer.start()

    client = KorvexLogger("key", None, {"run": 1})
    for step in range(1, STEPS + 1):
        client.log(step, {"m": {"step": step}}, {"image": File()} if step % 10 == 0 else {})
"""

EXIT_PATHS = {
    "crash": (200, 'raise RuntimeError("the run failed")', "RuntimeError: the run failed"),
    "no finish": (200, "", None),
    "finish": (200, "client.finish()", "LoggingError"),
    "Ctrl-C in finish": (30, "interrupt_after(1)\nclient.finish()",
                         "of them went out without an answer: the service may have taken those); job job-1 is left open"),
    "Ctrl-C twice": (30, "interrupt_after(0.5)\ninterrupt_after(1.5)\ntime.sleep(30)", "KeyboardInterrupt"),
    # Python stops waiting for the thread and runs the exit hooks: the exit
    # hook's finish starts, and the second Ctrl-C stops it.
    "Ctrl-C while Python waits for a thread, again in the exit's finish": (
        30, "interrupt_after(0.5)\ninterrupt_after(1.5)\n"
            "threading.Thread(target=threading.Event().wait, args=(3,)).start()",
        "Finishing was interrupted: 30 steps were not delivered"),
    "Ctrl-C while waiting for a thread's finish": (30, """def finish_and_tell():
    try:
        client.finish()
    except LoggingError as error:
        print(f"the thread's finish: {error}", file=sys.stderr)  # one write: the main thread warns meanwhile
threading.Thread(target=finish_and_tell).start()
time.sleep(0.3)
interrupt_after(0.5)
client.finish()""", "the thread's finish: Finishing was interrupted: 30 steps were not delivered"),
}


@pytest.mark.parametrize("path", list(EXIT_PATHS))
def test_the_process_exit_is_bounded_while_the_service_does_not_answer(service, run_python, tmp_path, path):
    """From the end of the script to the end of the process takes at most
    job_finish_timeout (2 s here, a Ctrl-C ends it at once), whatever the
    step tasks were doing; what was not delivered is counted."""
    steps, ending, shown = EXIT_PATHS[path]
    bound = 60 if "Ctrl-C" in path else 2
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout={bound}\n")
    image = write_file(tmp_path, "x.png")
    service.stall()
    started = time.monotonic()
    code = (RUN_HEAD + "    " + ending.replace("\n", "\n    ")).replace("STEPS", str(steps))
    result = run_python(code.replace('sys.argv[1]', repr(image)), cwd=tmp_path,
                        env={"KORVEX_USER_ID": "user"}, timeout=40)
    took = time.monotonic() - started

    assert took < (4 if "Ctrl-C" in path else bound + 4), result.stderr[-3000:]
    assert f"{steps} steps were not delivered" in result.stderr
    # A Ctrl-C that cuts short the interpreter's wait for a thread is
    # reported by the interpreter itself, as it is without the client.
    ignored = [line for line in result.stderr.splitlines() if "Exception ignored" in line]
    assert ignored == (["Exception ignored in: <module 'threading' from " + repr(threading.__file__) + ">"]
                       if path.startswith("Ctrl-C while Python waits") else [])
    if shown:
        assert shown in result.stderr
    assert service.of("end") == []


def test_a_finish_cut_short_on_its_first_line_lets_its_step_workers_go(make_client, service, monkeypatch):
    """A logging handler of the user's raises on the finish's console line:
    the finish is the exit's to do, and the step workers, once through
    their steps, end instead of waiting for more."""
    class Raising(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "Finishing...":
                raise RuntimeError("the handler broke")
    raising = Raising()
    monkeypatch.setattr(logging.getLogger(), "handlers", [raising])
    logging.getLogger().setLevel(logging.INFO)
    client = make_client()
    for step in range(1, 41):
        client.log(step, metrics(step), {})
    with pytest.raises(RuntimeError, match="the handler broke"):
        client.finish()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(t.name.startswith("korvex-step") for t in threading.enumerate()):
        time.sleep(0.05)
    assert not [t.name for t in threading.enumerate() if t.name.startswith("korvex-step")]


def test_a_ctrl_c_in_the_exits_finish_says_what_each_open_job_did_not_deliver(service, run_python, tmp_path):
    """Three jobs left open end together at the exit; a Ctrl-C there stops
    them all, and the console says, for each job, what it did not deliver
    (warnings of the same text would be shown once)."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=60\n")
    service.stall()
    result = run_python("""
        import os, signal, threading
        from korvex.common_utils.job_reporter import KorvexLogger
        clients = [KorvexLogger("key", None, {"run": run}) for run in range(3)]
        for client in clients:
            for step in range(1, 6):
                client.log(step, {"m": {"step": step}}, {})
        timer = threading.Timer(1, os.kill, (os.getpid(), signal.SIGINT))
        timer.daemon = True
        timer.start()
        """, cwd=tmp_path, env={"KORVEX_USER_ID": "user"}, timeout=40)
    said = [line[line.index("Finishing"):] for line in result.stderr.splitlines() if "Finishing was interrupted" in line]
    assert all(line.startswith("Finishing was interrupted: 5 steps were not delivered") for line in said), said
    assert sorted(line.rsplit("; ", 1)[1] for line in said) == [f"job job-{n} is left open" for n in (1, 2, 3)], \
        result.stderr[-3000:]


def test_a_long_retry_after_waits_within_the_bound(service, run_python, tmp_path):
    """A 429 asking for two minutes during the run: the exit still comes
    within job_finish_timeout."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=2\n")
    service.script("batch", Answer(429, retry_after="120"))
    started = time.monotonic()
    result = run_python("""
        import time
        from korvex.common_utils.job_reporter import KorvexLogger
        client = KorvexLogger("key", None, {"run": 1})
        for step in range(1, 6):
            client.log(step, {"m": {"step": step}}, {})
        time.sleep(0.5)  # step 1's batch has met its 429
        client.finish()
    """, cwd=tmp_path, env={"KORVEX_USER_ID": "user"}, timeout=40)
    took = time.monotonic() - started
    assert took < 6, result.stderr[-3000:]
    assert f"{5 - len(service.payloads())} steps were not delivered" in result.stderr
    assert service.of("end") == []


# ----------------------------------------------- settings, start, addresses

@pytest.mark.parametrize("value", ["5 min", "", "nan", "0", "-3", "-inf", None, True])
def test_a_finish_time_out_that_is_no_time_is_refused_before_the_job_starts(make_client, service, monkeypatch,
                                                                           value):
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", value)
    with pytest.raises(ValueError, match="job_finish_timeout") as raised:
        make_client()
    # A key written without "=" is read as None and refused by the settings themselves.
    assert ("has no value" if value is None else repr(value)) in str(raised.value)
    assert service.requests == []


@pytest.mark.parametrize("value", ["inf", "1e10", 1e10, "0.5", 7])
def test_a_finish_time_out_of_any_length_finishes(make_client, service, monkeypatch, value):
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", value)
    client = make_client()
    client.log(2, metrics(2), {})
    client.finish()
    assert steps_of(service.payloads()) == [2] and client.finished


def test_a_start_that_cannot_reach_the_service_names_the_address(make_client, service, exit_hook, monkeypatch):
    service.outage(60)
    with pytest.raises(LoggingError) as raised:
        make_client()
    message = str(raised.value)
    assert service.base_url in message and "korvex_api_url_base" in message
    assert isinstance(raised.value.__cause__, requests.exceptions.ConnectionError)
    requests_made = len(service.requests)
    exit_hook()  # the job never started: the exit has nothing to end
    assert len(service.requests) == requests_made


def test_no_upload_signature_is_shown_or_reported(make_client, service, tmp_path, monkeypatch, recwarn, caplog):
    caplog.set_level(logging.DEBUG)  # log_level DEBUG shows urllib3's request lines
    reported = []
    from korvex.common_utils import console
    monkeypatch.setattr(console, "monitoring",
                        types.SimpleNamespace(capture_message=lambda text, level: reported.append(text)))
    service.upload_query = "?X-Amz-Credential=abc&X-Amz-Signature=s3cr3t"
    service.script("file", *[Answer(drop=True)] * 6)
    client = make_client()
    client.log(3, metrics(3), {"image": FileRecord(write_file(tmp_path, "x.png"))})
    client.wait_for_completion()
    client.log(4, metrics(4), {"image": FileRecord(write_file(tmp_path, "x.png"))})  # uploaded
    client.wait_for_completion()
    client.finish()

    [warning] = [str(w.message) for w in recwarn]
    assert "/uploads/1/x.png" in warning and reported == [warning]
    requests.get(service.url + "/elsewhere?page=2", timeout=5)  # not the job client's: shown as it is

    shown = [warning] + [record.getMessage() for record in caplog.records]
    assert not [line for line in shown if "s3cr3t" in line or "X-Amz-Credential" in line]
    assert [line for line in shown if '"PUT /uploads/2/x.png HTTP/1.1" 200' in line]
    assert [line for line in shown if '"GET /elsewhere?page=2 HTTP/1.1" 404' in line]
    assert sorted(steps_of(service.payloads())) == [3, 4]


# ------------------------------ forked children, many jobs, slow answers

FORKS = {
    "process": """
        child = multiprocessing.get_context("fork").Process(target=abs, args=(1,))
        child.start()
        child.join()
        assert child.exitcode == 0""",
    "pool": """
        pool = multiprocessing.get_context("fork").Pool(2)
        assert pool.map(abs, range(-4, 0)) == [4, 3, 2, 1]
        pool.close()
        pool.join()""",
    # A child that ends through the interpreter's own exit, which frees the
    # parent's client it holds.
    "os.fork, the child exiting through the interpreter": """
        import os
        child = os.fork()
        if child == 0:
            sys.exit(0)
        assert os.waitpid(child, 0)[1] == 0""",
    "dataloader": """
        import torch
        from torch.utils.data import DataLoader, TensorDataset
        data = DataLoader(TensorDataset(torch.arange(8.0)), batch_size=2, num_workers=2,
                          multiprocessing_context="fork")
        assert len(list(data)) == 4""",
}


@pytest.mark.parametrize("kind", list(FORKS))
def test_a_forked_child_leaves_the_parents_job_alone(service, run_python, tmp_path, kind):
    """Children forked while step 14's file is on its way (the service takes
    3 s to answer the upload) exit at once and send nothing; the parent's
    exit hook delivers every step once and ends the job once."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=60\n")
    service.script("file", Answer(delay=3))
    code = """
        import logging, multiprocessing, sys, time
        from korvex.common_utils.job_reporter import KorvexLogger
        logging.basicConfig(level=logging.INFO, format="%(message)s")

        class File:
            path, content_type, caption, priority = sys.argv[1], "IMAGE", "c", 2

        client = KorvexLogger("key", None, {"run": 1})
        for step in range(1, 16):
            client.log(step, {"m": {"step": step}}, {"image": File()} if step == 14 else {})
        time.sleep(0.5)  # step 14's upload is under way
        started = time.monotonic()
    """ + textwrap.indent(textwrap.dedent(FORKS[kind]), " " * 8) + """
        print(time.monotonic() - started, flush=True)
        for step in range(16, 26):
            client.log(step, {"m": {"step": step}}, {})
    """
    image = write_file(tmp_path, "x.png")
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), image], cwd=tmp_path,
                            env={**os.environ, "KORVEX_USER_ID": "user"}, capture_output=True, text=True,
                            timeout=120)

    assert result.returncode == 0, result.stderr[-3000:]
    assert float(result.stdout) < 10, "a child waited for the parent's step tasks"
    assert sorted(steps_of(service.payloads())) == list(range(1, 26)), "a step was lost or sent twice"
    [fourteenth] = [p for p in service.payloads() if p["step"] == 14]
    assert [r["type"] for r in fourteenth["payload"]["data"]] == ["NUMBER", "IMAGE"]
    assert len(service.of("end")) == 1 and service.endpoints()[-1] == "end"
    assert result.stderr.count("Finishing...") == 1 and "not delivered" not in result.stderr


@pytest.mark.parametrize("ending", ["finish", "exit hook", "finish out of time", "start refused"])
def test_a_job_that_ends_closes_its_connections(make_client, service, tmp_path, exit_hook, monkeypatch, ending):
    """Jobs one after another, a file on every fifth step, an upload address
    on another origin: once a job has ended, none of its connections is
    left open, however it ended."""
    service.foreign_uploads = True
    ports = {int(url.rsplit(":", 1)[1]) for url in (service.url, service.foreign_url)}
    image = write_file(tmp_path, "x.png")
    if ending == "finish out of time":
        monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 0.5)
    for job in range(5):
        if ending == "start refused":
            service.script("start", 401)
            with pytest.raises(LoggingError):
                make_client()
            continue
        client = make_client()
        for step in range(1, 51):
            client.log(step, metrics(step), {"image": FileRecord(image)} if step % 5 == 0 else {})
        if ending == "finish out of time":
            service.stall()
            with pytest.raises(LoggingError):
                client.finish()
            service.release()
        elif ending == "exit hook":
            exit_hook()
        else:
            client.finish()
        assert sockets_to(*ports) == 0, f"job {job + 1} left connections open"
    if ending == "start refused":
        assert sockets_to(*ports) == 0


class IteratedOnlyAtItsPeril(weakref.WeakSet):
    """Tracked connections whose iteration in Python fails: it does when a
    worker adds one meanwhile ("changed size during iteration"), and when a
    signal's handler raises inside it (an error finishing must not take for
    the former)."""

    def __iter__(self):
        raise RuntimeError("Set changed size during iteration")


def test_finishing_shuts_connections_without_iterating_them_in_python(make_client, service):
    client = make_client()
    client.log(1, metrics(1), {})
    client.wait_for_completion()
    client.connections = IteratedOnlyAtItsPeril(list(client.connections))
    assert len(client.connections) > 0
    client.finish()
    assert steps_of(service.payloads()) == [1] and len(service.of("end")) == 1
    assert sockets_to(int(service.url.rsplit(":", 1)[1])) == 0


@pytest.mark.filterwarnings("error::UserWarning")  # no file may be left out
def test_a_second_finish_sends_the_files_the_first_one_cut_off(make_client, service, tmp_path, monkeypatch):
    """A finish whose bound (1 s) cuts off five slow uploads (3 s each); the
    service then healthy, the next finish sends every step with its file."""
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 1)
    service.script("file", *[Answer(delay=3)] * 5)
    client = make_client()
    for step in range(2, 7):
        client.log(step, metrics(step), {"image": FileRecord(write_file(tmp_path, f"{step}.png"))})
    with pytest.raises(LoggingError, match="5 steps were not delivered"):
        client.finish()
    client.finish_timeout = 60.0
    client.finish()

    payloads = sorted(service.payloads(), key=lambda p: p["step"])
    assert steps_of(payloads) == [2, 3, 4, 5, 6]
    keys = [[r["value"]["key"] for r in p["payload"]["data"] if r["type"] == "IMAGE"] for p in payloads]
    assert all(len(k) == 1 for k in keys), keys
    stored = {"key-" + r.path.split("/")[2] for r in service.of("file") if r.status == 200}
    assert {k for [k] in keys} <= stored
    assert client.finished


WATCHDOG = "korvex-finish-watchdog"


class SlowOnTheWatchdog(threading.Event):
    """A stop event whose setting by the finish watchdog takes a while, as
    shutting many connections can."""

    def set(self):
        super().set()
        if threading.current_thread().name == WATCHDOG:
            time.sleep(1.5)


def test_finish_returns_only_once_its_watchdog_is_done(make_client, service, monkeypatch):
    """At the deadline the watchdog and finish's own request time out
    together; finish must not return while the watchdog still works, since
    at exit the interpreter shuts down right after."""
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 1)
    client = make_client()
    client.log(2, metrics(2), {})
    client.wait_for_completion()
    client.stop_event = SlowOnTheWatchdog()
    service.stall()
    with pytest.raises(LoggingError):
        client.finish()
    service.release()
    assert not [thread for thread in threading.enumerate() if thread.name == WATCHDOG and thread.is_alive()]


@pytest.mark.parametrize("endpoint", ["batch", "end"])
@pytest.mark.parametrize("part", ["headers", "body"])
def test_a_trickling_answer_cannot_stretch_finish(make_client, service, monkeypatch, endpoint, part):
    """An answer that comes one byte a second never lets a read time out:
    finish still ends at its bound (2 s) and counts what is missing. An end
    whose status line came (the service took it) has ended the job, however
    slowly its body comes."""
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 2)
    service.script(endpoint, *[Answer(trickle=part)] * 6)
    client = make_client()
    for step in range(2, 5):
        client.log(step, metrics(step), {})
    client.wait_for_completion()
    started = time.monotonic()
    if (endpoint, part) == ("end", "body"):
        client.finish()
        assert time.monotonic() - started < 4 and client.finished
        return
    with pytest.raises(LoggingError) as raised:
        client.finish()
    assert time.monotonic() - started < 4
    assert str(raised.value).endswith(
        "3 steps were not delivered (3 of them went out without an answer: the service may have taken those)"
        if endpoint == "batch"
        else "every step was delivered, and the job's end went out without an answer: the service may have taken it")
    assert not client.finished


def exit_of_a_script_that_never_finishes(run_python, tmp_path, service, steps, **env):
    """Runs a script that logs `steps` and ends without calling finish, with
    job_finish_timeout at 2 s; gives its result and how long it took."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=2\n")
    started = time.monotonic()
    result = run_python(f"""
        from korvex.common_utils.job_reporter import KorvexLogger
        client = KorvexLogger("key", None, {{"run": 1}})
        for step in range({steps.start}, {steps.stop}):
            client.log(step, {{"m": {{"step": step}}}}, {{}})
    """, cwd=tmp_path, env={"KORVEX_USER_ID": "user", **env}, timeout=120)
    return result, time.monotonic() - started


def test_a_trickling_answer_cannot_stretch_the_exit(service, run_python, tmp_path):
    service.script("batch", *[Answer(trickle="headers")] * 6)
    result, took = exit_of_a_script_that_never_finishes(run_python, tmp_path, service, range(2, 5))
    assert took < 2 + 4, result.stderr[-3000:]
    assert "3 steps were not delivered (3 of them went out without an answer" in result.stderr


def stop_while_waiting(stop, seconds):
    """A retry's wait that the deadline ends: the watchdog sets the stop
    event before the wait runs out."""
    if stop is None:
        return PAUSE(stop, seconds)
    stop.set()


@pytest.mark.parametrize("pause", [PAUSE, stop_while_waiting], ids=["deadline", "deadline during a retry's wait"])
@pytest.mark.parametrize("answer", [Answer(cut=True), Answer(drop=True)],
                         ids=["200 cut mid-body", "dropped unanswered"])
def test_a_batch_whose_answer_breaks_off_may_have_been_taken(make_client, service, monkeypatch, answer, pause):
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 1)
    monkeypatch.setattr(urllib3.util.retry, "time", time)  # waits that take time, so that time runs out
    monkeypatch.setattr(job_reporter, "pause", pause)
    service.script("batch", *[answer] * 20)
    client = make_client()
    for step in range(2, 6):
        client.log(step, metrics(step), {})
    with pytest.raises(LoggingError) as raised:
        client.finish()
    assert str(raised.value).endswith(
        ": 4 steps were not delivered (4 of them went out without an answer: the service may have taken those)")


# ------------------------------- the user's own threads, concurrent finishes

EXIT_CASES = {
    # Libraries whose threads end only in the interpreter's own exit steps.
    "joblib before the client": (3, """
        from joblib import Parallel, delayed
        assert Parallel(n_jobs=2)(delayed(abs)(n) for n in range(-4, 0)) == [4, 3, 2, 1]
        client = make_client()
        for step in range(1, 4):
            client.log(step, {"m": {"step": step}}, {})"""),
    "joblib after the client": (3, """
        from joblib import Parallel, delayed
        client = make_client()
        assert Parallel(n_jobs=2)(delayed(abs)(n) for n in range(-4, 0)) == [4, 3, 2, 1]
        for step in range(1, 4):
            client.log(step, {"m": {"step": step}}, {})"""),
    "a heartbeat while the main thread is alive": (3, """
        client = make_client()
        def heartbeat():
            while threading.main_thread().is_alive():
                time.sleep(0.02)
        threading.Thread(target=heartbeat).start()
        for step in range(1, 4):
            client.log(step, {"m": {"step": step}}, {})"""),
    "a heartbeat that logs once the main thread ended": (4, """
        client = make_client()
        def heartbeat():
            while threading.main_thread().is_alive():
                time.sleep(0.02)
            client.log(4, {"m": {"step": 4}}, {})  # after the threads' exit hooks
        threading.Thread(target=heartbeat).start()
        for step in range(1, 4):
            client.log(step, {"m": {"step": step}}, {})"""),
    "a thread that joins the main thread, then logs": (4, """
        client = make_client()
        def after_main():
            threading.main_thread().join()
            client.log(4, {"m": {"step": 4}}, {})
        threading.Thread(target=after_main).start()
        for step in range(1, 4):
            client.log(step, {"m": {"step": step}}, {})"""),
    # The main thread returns while a thread of the user's still logs or finishes.
    "training loop in a thread": (40, """
        client = make_client()
        def train():
            for step in range(1, 41):
                client.log(step, {"m": {"step": step}}, {})
                time.sleep(0.05)
            client.finish()
        threading.Thread(target=train).start()
        time.sleep(0.5)"""),
    "finish in a thread": (30, """
        client = make_client()
        for step in range(1, 31):
            client.log(step, {"m": {"step": step}}, {})
        threading.Thread(target=client.finish).start()"""),
    "a fast loop in a thread, no finish": (300, """
        client = make_client()
        def train():  # the pool adds workers while the main thread ends
            for step in range(1, 301):
                client.log(step, {"m": {"step": step}}, {})
        threading.Thread(target=train).start()"""),
    "a thread that logs late, no finish": (25, """
        client = make_client()
        def train():
            time.sleep(0.5)  # loading its data
            for step in range(1, 26):
                client.log(step, {"m": {"step": step}}, {})
        threading.Thread(target=train).start()"""),
    "a training loop in a pool of the user's": (20, """
        import concurrent.futures
        client = make_client()
        def train():
            for step in range(1, 21):
                client.log(step, {"m": {"step": step}}, {})
                time.sleep(0.05)
            client.finish()
        concurrent.futures.ThreadPoolExecutor(1).submit(train)
        time.sleep(0.2)"""),
    "a loop in a pool of the user's, no finish": (20, """
        import concurrent.futures
        client = make_client()
        def train():  # runs on while the pools' exit hook waits for it
            for step in range(1, 21):
                client.log(step, {"m": {"step": step}}, {})
                time.sleep(0.05)
        concurrent.futures.ThreadPoolExecutor(1).submit(train)
        time.sleep(0.2)"""),
    "a crash while a thread logs": (30, """
        client = make_client()
        def train():
            for step in range(1, 31):
                client.log(step, {"m": {"step": step}}, {})
                time.sleep(0.01)
        threading.Thread(target=train).start()
        raise RuntimeError("the run failed")"""),
    # Exit hooks registered after the client run before its own.
    "a thread started by an exit hook": (5, """
        import atexit
        client = make_client()
        for step in range(1, 6):
            client.log(step, {"m": {"step": step}}, {})
        atexit.register(lambda: threading.Thread(target=time.sleep, args=(0.3,)).start())"""),
    "finish in a thread started by an exit hook": (10, """
        import atexit
        client = make_client()
        for step in range(1, 11):
            client.log(step, {"m": {"step": step}}, {})
        atexit.register(lambda: threading.Thread(target=client.finish).start())"""),
    "idle pools of the user's": (12, """
        import concurrent.futures, multiprocessing
        client = make_client()
        threads = concurrent.futures.ThreadPoolExecutor(2)
        threads.submit(abs, 1).result()
        processes = concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork"))
        processes.submit(abs, 1).result()
        for step in range(1, 13):
            client.log(step, {"m": {"step": step}}, {})"""),
}

# The same script with the client or, for the control, with a stand-in that
# does nothing; it ends by giving the time the main thread ended.
EXIT_HEAD = """
    import logging, os, sys, threading, time
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    if os.environ["WITH_CLIENT"] == "1":
        from korvex.common_utils.job_reporter import KorvexLogger
        def make_client():
            return KorvexLogger("key", None, {"run": 1})
    else:
        class make_client:
            def log(self, step, data_log, file_log):
                pass
            def finish(self, error=False, error_message=None):
                pass
"""
EXIT_TAIL = """
    finally:
        print(time.time(), flush=True)
"""
EXIT_FINISH_TIMEOUT = 5


def job_requests(service, job_id):
    """The endpoints of one job's requests, in arrival order, and the steps
    of its accepted batches."""
    of_job = [r for r in service.requests if r.endpoint in ("batch", "end") and r.json()["job_id"] == job_id]
    steps = [p["step"] for r in of_job if r.endpoint == "batch" and r.status == 200 for p in r.json()["batch"]]
    return [r.endpoint for r in of_job], steps


def run_exit_case(run_python, tmp_path, body, with_client):
    """Runs the case's script in a fresh interpreter; gives its result and
    the seconds from the end of its main thread to the end of the process
    (None when it did not end within 40 s). A socket left for garbage
    collection to close is reported, as an error."""
    code = EXIT_HEAD + "    try:" + textwrap.indent(textwrap.dedent(body), " " * 8) + EXIT_TAIL
    env = {"KORVEX_USER_ID": "user", "WITH_CLIENT": "1" if with_client else "0",
           "PYTHONWARNINGS": "error::ResourceWarning"}
    try:
        result = run_python(code, cwd=tmp_path, env=env, timeout=40)
    except subprocess.TimeoutExpired as hung:
        return hung, None
    ended = time.time()
    return result, ended - float(result.stdout.split()[-1])


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_the_exit_with_the_client_is_the_exit_without_it(service, run_python, tmp_path, case):
    """Whatever threads the script's libraries hold and whatever exit hooks
    they registered, in any order, the process exits as it does without the
    client (its own part within job_finish_timeout and a few seconds), with
    the same status, no connection of the job's left unclosed, and the job
    ends once, after every step any thread logged."""
    steps, body = EXIT_CASES[case]
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\n"
                                   f"job_finish_timeout={EXIT_FINISH_TIMEOUT}\n")
    service.delay = lambda: 0.02
    control, control_took = run_exit_case(run_python, tmp_path, body, with_client=False)
    assert control_took is not None, control.stderr[-3000:]
    assert not service.requests
    for attempt in range(1, 3):  # a race: twice
        result, took = run_exit_case(run_python, tmp_path, body, with_client=True)
        assert took is not None, f"still running after 40 s (without the client: {control_took:.1f} s)"
        assert result.returncode == control.returncode, result.stderr[-3000:]
        assert took < control_took + EXIT_FINISH_TIMEOUT + 3, result.stderr[-3000:]
        assert result.stderr.count("Traceback") == control.stderr.count("Traceback"), result.stderr[-3000:]
        assert result.stderr.count("ResourceWarning") == control.stderr.count("ResourceWarning"), result.stderr[-3000:]
        assert "not delivered" not in result.stderr, result.stderr[-3000:]
        assert result.stderr.count("Finishing...") + result.stderr.count("Failed with ") == 1
        endpoints, delivered = job_requests(service, f"job-{attempt}")
        assert sorted(delivered) == list(range(1, steps + 1)), "a step was lost or sent twice"
        assert endpoints.count("end") == 1 and endpoints[-1] == "end"


@pytest.mark.parametrize("outcome", ["job ended", "out of time"])
def test_concurrent_finish_calls_end_the_job_once_and_share_its_outcome(make_client, service, monkeypatch, outcome):
    service.delay = lambda: 0.01
    if outcome == "out of time":
        monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 1)
    for job in range(1, 4):  # a race: a few jobs
        client = make_client()
        if outcome == "out of time":
            service.stall()
        for step in range(2, 30):
            client.log(step, metrics(step), {})
        together = threading.Barrier(3)
        outcomes = [None] * 3

        def finish(n):
            together.wait()
            try:
                client.finish()
            except Exception as error:  # noqa: BLE001 - compared below
                outcomes[n] = error

        callers = [threading.Thread(target=finish, args=(n,)) for n in range(3)]
        for caller in callers:
            caller.start()
        for caller in callers:
            caller.join(60)
        service.release()
        endpoints, delivered = job_requests(service, f"job-{job}")
        if outcome == "job ended":
            assert outcomes == [None] * 3 and client.finished
            assert sorted(delivered) == list(range(2, 30))
            assert endpoints.count("end") == 1 and endpoints[-1] == "end"
        else:
            assert isinstance(outcomes[0], LoggingError) and "28 steps were not delivered" in str(outcomes[0])
            assert all(error is outcomes[0] for error in outcomes)
            assert "end" not in endpoints and not client.finished


THREADED_HEAD = """
    import logging, threading, time
    from korvex.common_utils.job_reporter import KorvexLogger
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    client = KorvexLogger("key", None, {"run": 1})
"""


FINISH_RUNNERS = {
    "a daemon thread as the main thread ends": "threading.Thread(target=client.finish, daemon=True).start()",
    # An exit hook registered after the client's runs before it.
    "a thread started by an exit hook": "import atexit\n"
                                        "atexit.register(lambda: threading.Thread(target=client.finish).start())",
}


def run_at_once(code, runs, cwd, env):
    """Runs `runs` copies of a script at once (a busy machine, as races
    need); gives their results."""
    processes = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env={**os.environ, **env},
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(runs)]
    results = []
    for process in processes:
        out, err = process.communicate(timeout=60)
        results.append(subprocess.CompletedProcess(process.args, process.returncode, out, err))
    return results


@pytest.mark.parametrize("runner", list(FINISH_RUNNERS))
@pytest.mark.parametrize("bound", [None, 1], ids=["service answering", "service not answering"])
def test_a_thread_inside_finish_at_exit_never_aborts_the_process(service, tmp_path, bound, runner):
    """finish runs in another thread when the exit hook comes: the exit
    waits for that finish (one job end, or what was not delivered, shown),
    closes no connection under it, and the interpreter's shutdown never
    aborts the process."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout={bound or 30}\n")
    code = THREADED_HEAD + """
    for step in range(1, 31):
        client.log(step, {"m": {"step": step}}, {})
    """ + FINISH_RUNNERS[runner].replace("\n", "\n    ")
    service.delay = lambda: 0.02
    if bound:
        service.stall()
    results = run_at_once(code, 12, tmp_path, {"KORVEX_USER_ID": "user"})  # a race: twelve at once
    service.release()
    for result in results:
        assert result.returncode == 0, result.stderr[-3000:]
        assert "Fatal Python error" not in result.stderr and "terminate called" not in result.stderr
        assert result.stderr.count("Finishing...") == 1
        if bound:
            assert "30 steps were not delivered" in result.stderr
    for job in range(1, 13):
        endpoints, delivered = job_requests(service, f"job-{job}")
        if bound:
            assert "end" not in endpoints
        else:
            assert sorted(delivered) == list(range(1, 31)) and endpoints.count("end") == 1


# ------------- proxies, steps run again after a cut-off, upload answers, urllib3 lines

@pytest.fixture
def proxy(monkeypatch):
    """A forwarding proxy, with no proxy setting of the machine's in its way."""
    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)
    with ForwardingProxy() as running:
        yield running


@pytest.mark.parametrize("route", ["HTTP_PROXY", "session proxies"])
def test_a_job_through_a_proxy_keeps_finish_to_its_bound_and_closes_its_connections(make_client, service, proxy,
                                                                                    monkeypatch, route):
    """The last batch's answer trickles through the proxy at 1 byte/s: finish
    still ends at its bound (2 s), and no connection to the proxy is left."""
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 2)
    if route == "HTTP_PROXY":
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
    client = make_client()
    if route == "session proxies":
        client.session.proxies = {"http": proxy.url}
    service.script("batch", *[Answer(trickle="body")] * 6)
    for step in range(2, 5):
        client.log(step, metrics(step), {})
    client.wait_for_completion()
    started = time.monotonic()
    with pytest.raises(LoggingError) as raised:
        client.finish()
    assert time.monotonic() - started < 4
    assert str(raised.value).endswith(
        "3 steps were not delivered (3 of them went out without an answer: the service may have taken those)")
    assert ("POST", service.base_url + "/events/job/record/batch") in proxy.forwarded
    assert sockets_to(proxy.port) == 0


def test_the_exit_through_a_proxy_is_bounded(service, proxy, run_python, tmp_path):
    """HTTP_PROXY set, a script that never calls finish, and a service that
    stops answering while step 1's batch waits (its read time-out is 60 s):
    the process ends within job_finish_timeout (2 s)."""
    service.stall()
    result, took = exit_of_a_script_that_never_finishes(run_python, tmp_path, service, range(1, 5),
                                                        HTTP_PROXY=proxy.url)
    assert took < 2 + 4, result.stderr[-3000:]
    assert "4 steps were not delivered" in result.stderr
    assert [address for _, address in proxy.forwarded][0] == service.base_url + "/events/job/start"


def test_a_step_run_again_after_a_cut_off_redoes_only_the_cut_off_upload(make_client, service, tmp_path,
                                                                        monkeypatch, recwarn):
    """The first finish (bound 1 s) cuts off the third file of a step, whose
    first file was uploaded and second is missing; the next finish uploads
    the cut-off file and the one after it, and nothing else again."""
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 1)
    good, slow, after = (write_file(tmp_path, name, name.encode()) for name in ("good.png", "slow.png", "after.png"))
    missing = str(tmp_path / "missing.png")
    service.script("file", None, Answer(delay=3))
    client = make_client()
    client.log(2, metrics(2), {"images": [FileRecord(good), FileRecord(missing), FileRecord(slow)],
                               "after": FileRecord(after)})
    with pytest.raises(LoggingError, match="1 step was not delivered"):
        client.finish()
    client.finish_timeout = 60.0
    client.finish()

    [payload] = service.payloads()
    assert [(r["name"], r["value"]["key"]) for r in payload["payload"]["data"] if r["type"] == "IMAGE"] == [
        ("images", "key-1"), ("images", "key-4"), ("after", "key-5")]
    assert [body["entity_name"] for body in service.bodies("upload")] == [
        "good.png", "missing.png", "slow.png", "slow.png", "after.png"]
    assert [r.body for r in service.of("file")] == [b"good.png", b"slow.png", b"slow.png", b"after.png"]
    [warning] = [str(w.message) for w in recwarn]
    assert missing in warning and "of step 2 " in warning


@pytest.mark.parametrize("cuts, attempts", [(1, 2), (6, 6)], ids=["cut once", "cut on every attempt"])
@pytest.mark.parametrize("endpoint", ["upload", "file"], ids=["upload address answer", "file upload answer"])
def test_an_upload_answer_cut_mid_body_is_retried(make_client, service, tmp_path, sleeps, recwarn, endpoint, cuts,
                                                  attempts):
    """A 200 whose body breaks off is retried like a dropped connection:
    once, the file arrives; on every attempt, it is left out after the
    retry policy's attempts and waits."""
    service.script(endpoint, *[Answer(cut=True)] * cuts)
    client = make_client()
    client.log(3, metrics(3), {"image": FileRecord(write_file(tmp_path, "x.png", b"pixels"))})
    client.wait_for_completion()
    client.finish()

    assert len(service.of(endpoint)) == attempts
    [payload] = service.payloads()
    images = [r["value"]["key"] for r in payload["payload"]["data"] if r["type"] == "IMAGE"]
    if cuts == 1:
        assert images == ["key-1"] and not recwarn
        assert service.of("file")[-1].body == b"pixels"
    else:
        [warning] = [str(w.message) for w in recwarn]
        assert images == [] and "x.png of step 3 was not uploaded" in warning and "IncompleteRead" in warning
        assert sleeps == [2, 4, 8, 16]


@pytest.mark.parametrize("endpoint", ["upload", "file"],
                         ids=["written-over-before-the-upload", "written-over-between-attempts"])
def test_an_upload_sends_the_bytes_its_record_wrote(make_client, service, tmp_path, monkeypatch, endpoint):
    """A korvex image record is logged; another one writes the same file name
    while the step's upload waits (for its upload address, or for the answer
    to its first attempt, which breaks off): every attempt sends the bytes
    the logged record wrote."""
    from korvex.common_utils.run_ledger import KorvexFile
    monkeypatch.chdir(tmp_path)
    record = KorvexFile(1, "IMAGE", "map.png", np.random.default_rng(0).random((3, 4, 4)))
    logged = (tmp_path / "map.png").read_bytes()
    answer = Answer(hold=threading.Event(), cut=endpoint == "file", default_body=True)
    service.script(endpoint, answer)
    client = make_client()
    client.log(1, {}, {"map": record})
    wait_until(lambda: len(service.of(endpoint)) == 1)
    KorvexFile(1, "IMAGE", "map.png", np.random.default_rng(1).random((3, 4, 4)))
    assert (tmp_path / "map.png").read_bytes() != logged
    answer.hold.set()
    client.wait_for_completion()
    client.finish()

    bodies = [request.body for request in service.of("file")]
    assert bodies == [logged] * (2 if endpoint == "file" else 1)
    [payload] = service.payloads()
    assert [r["value"]["key"] for r in payload["payload"]["data"]] == ["key-1"]


def test_a_step_done_with_keeps_none_of_its_records(make_client, service, tmp_path, monkeypatch):
    """Until finish, a step the client is done with keeps nothing of its
    records alive: a long run's image records, pixels and all, do not pile up."""
    import gc
    import weakref
    from korvex.common_utils.run_ledger import KorvexFile
    monkeypatch.chdir(tmp_path)
    client = make_client()
    record = KorvexFile(1, "IMAGE", "map.png", np.random.default_rng(0).random((3, 4, 4)))
    alive = weakref.ref(record)
    client.log(1, {}, {"map": record})
    del record
    wait_until(lambda: len(service.of("file")) == 1 and all(f.done() for f in client.futures))
    wait_until(lambda: gc.collect() >= 0 and alive() is None)
    client.finish()


@pytest.mark.parametrize("gone", ["copy-removed", "folder-cleared"])
def test_an_image_whose_kept_copy_is_gone_is_left_out(make_client, service, tmp_path, monkeypatch, recwarn, gone):
    """Past the memory bound an image's bytes wait in a private copy beside
    it. When the copy is gone before the upload (removed, or the folder
    cleared and a run writing the same name again), the file is left out
    with a warning, never sent with the bytes a later image wrote there."""
    import shutil
    from korvex.common_utils import run_ledger
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(run_ledger, "HELD_IMAGE_BYTES", 0)
    (tmp_path / "out").mkdir()
    record = run_ledger.KorvexFile(1, "IMAGE", "out/map.png", np.random.default_rng(0).random((3, 4, 4)))
    if gone == "copy-removed":
        [copy] = (tmp_path / "out").glob(".*-held.png")
        copy.unlink()
    else:
        shutil.rmtree(tmp_path / "out")
        (tmp_path / "out").mkdir()
    run_ledger.KorvexFile(1, "IMAGE", "out/map.png", np.random.default_rng(1).random((3, 4, 4)))
    client = make_client()
    client.log(1, {}, {"map": record})
    client.wait_for_completion()
    client.finish()
    assert service.of("file") == [] and service.payloads() == []
    [warning] = [str(w.message) for w in recwarn]
    assert "out/map.png of step 1 was not uploaded" in warning and "are gone" in warning


@pytest.mark.parametrize("links", [True, False], ids=["copy-linked", "copy-written"])
def test_hidden_files_of_another_process_with_this_pid_are_left_alone(make_client, service, tmp_path, monkeypatch,
                                                                      links):
    """Two processes of the same pid (containers sharing a mounted folder)
    write beside the same images: the other one's hidden files sit at the
    very names this process would take next. They are passed over, never
    written or removed, and this process's upload carries its own bytes."""
    from korvex.common_utils import run_ledger
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(run_ledger, "HELD_IMAGE_BYTES", 0)
    if not links:
        monkeypatch.setattr(os, "link", lambda *args: (_ for _ in ()).throw(PermissionError(1, "no links here")))
    probe = run_ledger.KorvexFile(1, "IMAGE", "probe.png", np.random.default_rng(0).random((3, 4, 4)))
    [probe_copy] = tmp_path.glob(".*-held.png")
    pid, number = probe_copy.name[1:].split("-")[:2]
    probe.written.release()
    others = {}
    for n in range(int(number) + 1, int(number) + 7):
        for kind in ("tmp", "held"):
            other = tmp_path / f".{pid}-{n}-{kind}.png"
            other.write_bytes(f"the other process's {other.name}".encode())
            others[other] = other.read_bytes()

    record = run_ledger.KorvexFile(1, "IMAGE", "map.png", np.random.default_rng(1).random((3, 4, 4)))
    logged = (tmp_path / "map.png").read_bytes()
    client = make_client()
    client.log(1, {}, {"map": record})
    client.wait_for_completion()
    client.finish()
    assert [request.body for request in service.of("file")] == [logged]
    assert {other: other.exists() and other.read_bytes() for other in others} == others
    assert sorted(tmp_path.glob(".*")) == sorted(others)  # this process's own copy is gone


@pytest.mark.parametrize("logger", ["urllib3.connection", "urllib3.contrib.made_later",
                                    "urllib3.contrib.audit"])
def test_no_urllib3_line_shows_an_upload_signature(make_client, service, tmp_path, monkeypatch, caplog, logger):
    """The upload host answers the PUT with a header line that urllib3
    cannot parse; its warning names the upload address without its query,
    whichever of urllib3's loggers writes it: one made later, or one that
    stood as a placeholder (a child's made first) until it was made, the
    number of loggers unchanged."""
    caplog.set_level(logging.WARNING)
    placeholder_first = logger == "urllib3.contrib.audit"
    if placeholder_first:
        logging.getLogger(logger + ".leaf")
    elif logger != "urllib3.connection":
        monkeypatch.setattr(urllib3.connection, "log", logging.getLogger(logger))
    service.upload_query = "?X-Amz-Credential=abc&X-Amz-Signature=s3cr3t"
    service.script("file", Answer(header_lines=["no colon here"]))
    client = make_client()
    if placeholder_first:  # after the client's first request
        loggers = len(logging.root.manager.loggerDict)
        monkeypatch.setattr(urllib3.connection, "log", logging.getLogger(logger))
        assert len(logging.root.manager.loggerDict) == loggers
    client.log(3, metrics(3), {"image": FileRecord(write_file(tmp_path, "x.png"))})
    client.wait_for_completion()
    client.finish()

    [line] = [(r.name, r.getMessage()) for r in caplog.records if "Failed to parse headers" in r.getMessage()]
    assert line[0] == logger and "/uploads/1/x.png" in line[1]
    assert not [r for r in caplog.records if "X-Amz" in r.getMessage() or "s3cr3t" in r.getMessage()]
    assert len(service.payloads()) == 1


def test_steps_held_before_their_tunnel_was_set_up_never_went_out(make_client, service, proxy, monkeypatch):
    """A proxy that never answers the tunnel's CONNECT: the batch was never
    sent, so finish does not count its steps as ones the service may have
    taken."""
    monkeypatch.setitem(korvex.env.env_config, "job_finish_timeout", 1)
    client = make_client()
    proxy.stall_tunnels()
    client.base_url = service.base_url.replace("http://", "https://")
    client.session.proxies = {"https": proxy.url}
    for step in range(2, 5):
        client.log(step, metrics(step), {})
    with pytest.raises(LoggingError) as raised:
        client.finish()
    assert str(raised.value).endswith("(job_finish_timeout, 1 s): 3 steps were not delivered")
    assert proxy.forwarded and {method for method, _ in proxy.forwarded} == {"CONNECT"}


# ------------------------- signals, many jobs, and how a run's job ends

# The control's stand-in for the job client, for a script head's `else:`
# branch: it takes every call and does nothing.
CONTROL_CLIENT = """
        class KorvexLogger:
            def __init__(self, *args):
                pass
            def log(self, step, data_log, file_log):
                pass
            def finish(self, error=False, error_message=None):
                pass
"""
# A script with the client or, for the control, with a stand-in that does
# nothing; `logged` holds the steps whose log returned. At its end it gives
# those steps and the time its main thread ended.
SIGNAL_HEAD = """
    import json, logging, os, signal, sys, threading, time
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    if os.environ["WITH_CLIENT"] == "1":
        from korvex.common_utils.job_reporter import KorvexLogger, LoggingError
    else:
        class LoggingError(Exception):
            pass
""" + CONTROL_CLIENT + """
    client = KorvexLogger("key", None, {"run": 1})
    logged = []
    LAST = 10 ** 9

    def log_steps(steps):
        for step in steps:
            client.log(step, {"m": {"step": step}}, {})
            logged.append(step)

    def signal_after(seconds, signum=signal.SIGTERM):
        timer = threading.Timer(seconds, os.kill, (os.getpid(), signum))
        timer.daemon = True
        timer.start()

    def finish_and_exit(signum, frame):
        client.finish()
        sys.exit(143)

    def log_last_and_exit(signum, frame):
        client.log(LAST, {"m": {"step": LAST}}, {})
        sys.exit(143)
"""
SIGNAL_TAIL = """
    finally:
        print(json.dumps(logged), time.time(), flush=True)
"""


def signal_script(body):
    """A script of SIGNAL_HEAD running `body`; at its end it prints the steps
    it logged and the time its main thread ended."""
    return SIGNAL_HEAD + "    try:" + textwrap.indent(textwrap.dedent(body), " " * 8) + SIGNAL_TAIL


def run_signal_case(run_python, tmp_path, body, with_client, delay, user="user", **env):
    """Runs a script of SIGNAL_HEAD in a fresh interpreter (with `env`
    added to its environment); gives its result, the steps it logged and
    the seconds from the end of its main thread to the end of the process
    (None when it hung)."""
    code = signal_script(body)
    env = {**env, "KORVEX_USER_ID": user, "WITH_CLIENT": "1" if with_client else "0"}
    try:
        result = run_python(code.replace("DELAY", repr(delay)), cwd=tmp_path, env=env, timeout=40)
    except subprocess.TimeoutExpired as hung:
        return hung, None, None
    ended = time.time()
    logged, main_ended = result.stdout.strip().splitlines()[-1].rsplit(" ", 1)
    return result, json.loads(logged), ended - float(main_ended)


def user_requests(service, user):
    """The endpoints of the requests of one user's job (each script runs as
    its own user), in arrival order, and the steps of its accepted batches."""
    of_user = [r for r in service.requests if r.headers.get("x-korvex-user-id") == user]
    steps = [p["step"] for r in of_user if r.endpoint == "batch" and r.status == 200 for p in r.json()["batch"]]
    return [r.endpoint for r in of_user], steps


def assert_each_logged_step_arrived_once(service, user, logged, extra=()):
    """The job ended once, after its steps; every step whose log returned
    arrived, once; besides them, only the step a signal may have caught
    inside log, and `extra`."""
    endpoints, delivered = user_requests(service, user)
    assert endpoints.count("end") == 1 and endpoints[-1] == "end", endpoints[-5:]
    assert len(delivered) == len(set(delivered)), "a step was sent twice"
    assert set(logged) <= set(delivered) <= set(logged) | {max(logged, default=0) + 1} | set(extra)


SIGNAL_CASES = {
    # A scheduler pre-empts the job (SIGTERM) while the script is inside
    # finish: the handler finishes the job and exits.
    "finish and exit while the main thread is inside finish": ("""
        signal.signal(signal.SIGTERM, finish_and_exit)
        log_steps(range(1, 31))
        signal_after(DELAY)
        client.finish()
        time.sleep(20)""", [0.05, 0.3, 0.6, 0.9]),
    "finish and exit while the main thread logs": ("""
        signal.signal(signal.SIGTERM, finish_and_exit)
        signal_after(DELAY)
        log_steps(range(1, 3000000))
        time.sleep(20)""", [0.01, 0.03, 0.06, 0.1, 0.2]),
    "log a last step and exit while the main thread logs": ("""
        signal.signal(signal.SIGTERM, log_last_and_exit)
        signal_after(DELAY)
        log_steps(range(1, 3000000))
        time.sleep(20)""", [0.01, 0.03, 0.06, 0.1, 0.2]),
}


@pytest.mark.parametrize("case", list(SIGNAL_CASES))
def test_a_signal_handler_that_ends_the_run_exits_as_it_does_without_the_client(service, run_python, tmp_path,
                                                                                case):
    """The handler's own call of the client is answered, whatever the main
    thread was doing inside the client: the process exits with the
    handler's status, about as soon as without the client, and every step
    whose log returned (and the handler's own) arrives once; the job ends
    once. Several timings each: where the signal lands is a race."""
    body, delays = SIGNAL_CASES[case]
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=10\n")
    service.delay = (lambda: 0.05) if "inside finish" in case else None
    control, _, control_took = run_signal_case(run_python, tmp_path, body, False, delays[0])
    assert control.returncode == 143 and not service.requests
    for run, delay in enumerate(delays):
        user = f"user-{run}"
        result, logged, took = run_signal_case(run_python, tmp_path, body, True, delay, user)
        assert took is not None, f"still running after 40 s (signal after {delay} s)"
        assert result.returncode == 143, result.stderr[-3000:]
        assert took < control_took + 10 + 2, result.stderr[-3000:]  # job_finish_timeout at most
        assert "Traceback" not in result.stderr and "not delivered" not in result.stderr, result.stderr[-3000:]
        assert_each_logged_step_arrived_once(service, user, logged, extra=[10 ** 9])
        if "last step" in case:
            assert 10 ** 9 in user_requests(service, user)[1]


# The scheduler's SIGTERM lands inside the finish's own requests: as one
# takes a connection from urllib3's connection pool (a LifoQueue's lock,
# which is not re-entrant, is held meanwhile; once the exit started, the
# host's exit closing the pools takes it on the main thread), or as the
# job end request starts. The script finishes the job itself, or leaves it
# to the exit.
SIGNAL_INSIDE_REQUESTS = """
    import queue, requests, urllib3

    def say_and_end(signum, frame):
        print("the handler ran", file=sys.stderr, flush=True)
        HANDLER

    signal.signal(signal.SIGTERM, say_and_end)
    log_steps(range(1, 31))
    landed, finishing = [], False

    def signal_once():
        if finishing and not landed and not threading.current_thread().name.startswith("korvex-step"):
            landed.append(threading.current_thread().name)
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(0.2)  # on another thread, the handler runs meanwhile

    take = queue.LifoQueue._get
    def take_with_the_lock_held(self):
        if POINT == "pool": signal_once()
        return take(self)
    queue.LifoQueue._get = take_with_the_lock_held

    get_connection = urllib3.connectionpool.HTTPConnectionPool._get_conn
    def get_connection_watching(self, *args, **kwargs):
        connection = get_connection(self, *args, **kwargs)
        if POINT == "pool": signal_once()
        return connection
    urllib3.connectionpool.HTTPConnectionPool._get_conn = get_connection_watching

    send = requests.Session.send
    def send_watching(self, request, **kwargs):
        if POINT == "end request" and request.url.endswith("/job/end"):
            signal_once()
        return send(self, request, **kwargs)
    requests.Session.send = send_watching
    finishing = True
    FINAL"""


# (what the script does last, what the handler does)
HANDLERS_INSIDE_REQUESTS = {
    "finish, then the handler finishes and exits": ("client.finish()", "finish_and_exit(signum, frame)"),
    "the exit's finish, then the handler finishes and exits": ("pass", "finish_and_exit(signum, frame)"),
    # The finish it cut short is the exit's to do, as that finish was told.
    "finish, then the handler exits": ("client.finish()", "sys.exit(143)"),
    "finish as failed, then the handler exits": ("client.finish(error=True, error_message='diverged')",
                                                 "sys.exit(143)"),
    # A handler that unwinds the script with an error of its own.
    "finish, then the handler raises": ("client.finish()", "raise RuntimeError('preempted')"),
}


@pytest.mark.parametrize("route", ["direct", "HTTP_PROXY"])
@pytest.mark.parametrize("point", ["pool", "end request"])
@pytest.mark.parametrize("case", list(HANDLERS_INSIDE_REQUESTS))
def test_a_signal_handler_landing_inside_the_finishs_requests_ends_the_job(service, run_python, tmp_path, request,
                                                                          point, case, route):
    """Wherever inside the finish's requests the handler lands, the job
    ends: the process exits with the handler's status, every step arrives
    once and the job ends once."""
    final, handler = HANDLERS_INSIDE_REQUESTS[case]
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=10\n")
    body = SIGNAL_INSIDE_REQUESTS.replace("POINT", repr(point)).replace("FINAL", final).replace("HANDLER", handler)
    env = {"HTTP_PROXY": request.getfixturevalue("proxy").url} if route == "HTTP_PROXY" else {}
    result, logged, took = run_signal_case(run_python, tmp_path, body, True, 0, **env)
    assert took is not None, "still running after 40 s"
    assert "the handler ran" in result.stderr
    assert "not delivered" not in result.stderr and "LoggingError" not in result.stderr, result.stderr[-3000:]
    assert_each_logged_step_arrived_once(service, "user", logged)
    failed = "error=True" in final
    assert [(end["error"], end["error_message"]) for end in service.bodies("end")][-1] == \
        ((True, "diverged") if failed else (False, None))
    if route == "HTTP_PROXY":
        assert ("POST", service.base_url + "/events/job/end") in request.getfixturevalue("proxy").forwarded
    if "raise" in handler:
        assert result.returncode == 1 and "RuntimeError: preempted" in result.stderr, result.stderr[-3000:]
    elif final.startswith("client.finish("):  # in an exit hook, a SystemExit changes no status
        assert result.returncode == 143 and "Traceback" not in result.stderr, result.stderr[-3000:]


# The head of a script whose log handler sends the process a SIGTERM inside
# the line LINE, once; the signal's handler runs there, the line's lock held.
SIGTERM_INSIDE_A_LOG_LINE_HEAD = """
    import logging, os, signal, sys, time
    from korvex.common_utils.job_reporter import KorvexLogger

    class InterruptedOnce(logging.StreamHandler):
        def emit(self, record):
            if record.getMessage() == LINE and not getattr(self, "fired", False):
                self.fired = True
                os.kill(os.getpid(), signal.SIGTERM)
                time.sleep(0.01)  # the signal's handler runs here, inside the line
            super().emit(record)
"""


# The scheduler's SIGTERM lands while the main thread writes a log line
# (its handler's lock held), and the handler finishes the job. The job end
# request finds its kept connection closed by the service, and urllib3
# logs its retry through that same handler.
SIGNAL_INSIDE_A_LOG_LINE = SIGTERM_INSIDE_A_LOG_LINE_HEAD + """

    logging.basicConfig(level=logging.INFO, format="%(threadName)s: %(message)s", handlers=[InterruptedOnce()])
    client = KorvexLogger("key", None, {"run": 1})

    def finish_and_exit(signum, frame):
        client.finish()
        sys.exit(143)

    signal.signal(signal.SIGTERM, finish_and_exit)
    for step in range(1, 11):
        client.log(step, {"m": {"step": step}}, {})
        logging.info("step %d", step)
    client.finish()
"""


@pytest.mark.parametrize("line", ["step 5", "Finishing..."], ids=["a line of the script", "finish's own line"])
def test_a_signal_handler_inside_a_log_line_ends_the_job_while_the_finish_logs(service, run_python, tmp_path,
                                                                              line):
    """The finish that the handler waits for logs through the handler whose
    lock the interrupted line holds: the handler's finish still ends the
    job at once, and the process exits with the handler's status."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=10\n")
    service.script("end", Answer(drop=True))
    started = time.monotonic()
    result = run_python(SIGNAL_INSIDE_A_LOG_LINE.replace("LINE", repr(line)), cwd=tmp_path,
                        env={"KORVEX_USER_ID": "user"}, timeout=40)
    assert result.returncode == 143, result.stderr[-3000:]
    assert time.monotonic() - started < 8
    assert [request.status for request in service.of("end")][-1] == 200
    assert sorted(steps_of(service.payloads())) == list(range(1, 6 if line == "step 5" else 11))


# A handler that finishes the job and returns (the script carries on) lands
# as the finish's job end request starts: the finish below resumes and
# sends its end after the handler's, which the service may refuse, the job
# being ended already.
SIGNAL_THAT_RETURNS_INSIDE_THE_END = """
    import os, signal, sys, time, requests
    from korvex.common_utils.job_reporter import KorvexLogger

    client = KorvexLogger("key", None, {"run": 1})

    def finish_and_carry_on(signum, frame):
        client.finish()
        print("the handler finished", file=sys.stderr, flush=True)

    signal.signal(signal.SIGTERM, finish_and_carry_on)
    send = requests.Session.send
    def send_watching(self, request, **kwargs):
        if request.url.endswith("/job/end") and not hasattr(send_watching, "fired"):
            send_watching.fired = True
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(0.05)  # the signal's handler runs here
        return send(self, request, **kwargs)
    requests.Session.send = send_watching
    for step in range(1, 11):
        client.log(step, {"m": {"step": step}}, {})
    client.finish()
    print("the script's finish returned", file=sys.stderr, flush=True)
"""


@pytest.mark.parametrize("second_end", [200, 409])
def test_a_signal_handler_that_finishes_and_returns_inside_the_end_request_leaves_one_outcome(
        service, run_python, tmp_path, second_end):
    """The handler's finish ends the job; the finish below, once resumed,
    returns with the job ended, whatever the service answers to an end it
    already took."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=10\n")
    service.script("end", None, second_end)
    result = run_python(SIGNAL_THAT_RETURNS_INSIDE_THE_END, cwd=tmp_path, env={"KORVEX_USER_ID": "user"}, timeout=40)
    assert result.returncode == 0 and "Traceback" not in result.stderr, result.stderr[-3000:]
    assert "the handler finished" in result.stderr and "the script's finish returned" in result.stderr
    assert [request.status for request in service.of("end")][0] == 200
    assert sorted(steps_of(service.payloads())) == list(range(1, 11))


# The script ends without finish, and a scheduler's SIGTERM comes while
# the exit ends its job: the handler exits at once.
SIGTERM_AT_EXIT = SIGNAL_HEAD + """
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(143))
    log_steps(range(1, 40))
    signal_after(DELAY)
"""


def test_a_signal_handler_that_exits_during_the_exit_stops_the_finish_and_says_so(service, tmp_path):
    """The handler's SystemExit stops the exit's finish as a Ctrl-C does:
    the process ends quietly (no traceback, no "Exception ignored"), and the
    job either ended, with every step, or one warning names the job left
    open and says what the service got: the steps not delivered, or every
    step and an end that is not (or may not be) taken. Several timings:
    where the signal lands is a race."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=10\n")
    service.delay = lambda: 0.05
    delays = [0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5]
    scripts = [SIGTERM_AT_EXIT.replace("DELAY", repr(delay)) for delay in delays]
    outcomes = run_many_at_once(scripts, tmp_path, {"WITH_CLIENT": "1"})
    for n, (delay, (result, took)) in enumerate(zip(delays, outcomes)):
        assert took is not None and took < 15, f"signal after {delay} s: {result.stderr[-3000:]}"
        said = f"signal after {delay} s: {result.stderr[-3000:]}"
        assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr, said
        endpoints, delivered = user_requests(service, f"user-{n}")
        if result.returncode == 143:
            # The signal landed before the exit began (on a loaded machine the
            # script's own last lines can take that long): the script exits
            # with the handler's status and the exit's finish runs whole.
            assert "left open" not in result.stderr, said
            assert "end" in endpoints and sorted(delivered) == list(range(1, 40)), said
            continue
        assert result.returncode == 0, said  # a SystemExit in an exit hook changes no status
        if "left open" in result.stderr:
            assert result.stderr.count("Finishing was interrupted: ") == 1, said
            told = re.search(r"Finishing was interrupted: (.*); job job-\d+ (is|may be) left open", result.stderr)
            assert told and (told[2] == "may be" or "end" not in endpoints), said
            if told[1].startswith("every step"):
                assert told[1] in ("every step was delivered, but the job was not ended",
                                   "every step was delivered, and the job's end went out without an answer: "
                                   "the service may have taken it"), said
            else:
                assert re.fullmatch(r"\d+ steps? (was|were) not delivered( \(.*\))?", told[1]), said
        else:
            assert "end" in endpoints and sorted(delivered) == list(range(1, 40)), said


# A scheduler's SIGTERM whose handler only exits lands on the finish's
# first line, while the step workers still send the last batches.
SIGTERM_ON_THE_FINISHS_FIRST_LINE = SIGTERM_INSIDE_A_LOG_LINE_HEAD + """

    logging.basicConfig(level=logging.INFO, format="%(message)s", handlers=[InterruptedOnce()])
    client = KorvexLogger("key", None, {"run": 1})
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(143))
    for step in range(1, 21):
        client.log(step, {"m": {"step": step}}, {})
    client.finish(ERROR)
"""


@pytest.mark.parametrize("error, line", [(False, "Finishing..."), (True, "Failed with loss went NaN")],
                         ids=["a finish", "a finish as failed"])
def test_a_signal_handler_that_exits_inside_finish_leaves_that_same_finish_to_the_exit(service, tmp_path,
                                                                                      error, line):
    """The exit does the finish that the handler cut short: every step
    arrives once (the last batches still under way are not cut), and the
    job ends as that finish said. Several runs: where the workers are when
    the signal lands is a race."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=10\n")
    arguments = "error=True, error_message='loss went NaN'" if error else ""
    script = SIGTERM_ON_THE_FINISHS_FIRST_LINE.replace("LINE", repr(line)).replace("ERROR", arguments)
    outcomes = run_many_at_once([script] * 4, tmp_path, {}, parallel=2)
    for n, (result, took) in enumerate(outcomes):
        assert took is not None and result.returncode == 143, result.stderr[-3000:]
        assert_each_logged_step_arrived_once(service, f"user-{n}", range(1, 21))
        ends = [r.json() for r in service.of("end") if r.headers.get("x-korvex-user-id") == f"user-{n}"]
        assert ends[-1]["error"] is error and ends[-1]["error_message"] == ("loss went NaN" if error else None)


def run_many_at_once(scripts, cwd, env, parallel=4, timeout=40, first_user=0):
    """Runs `scripts` in fresh interpreters, `parallel` at a time, script n
    as the user "user-n" (counting from `first_user`), each in a process
    group of its own; gives each one's result (with `ended`, the time it
    ended) and its seconds from start to end (None when it hung)."""
    outcomes = []
    for first in range(0, len(scripts), parallel):
        started, running = time.monotonic(), []
        for n in range(first, min(first + parallel, len(scripts))):
            out, err = tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")
            process = subprocess.Popen(
                [sys.executable, "-c", textwrap.dedent(scripts[n])], cwd=cwd,
                env={**os.environ, **env, "KORVEX_USER_ID": f"user-{first_user + n}"},
                stdout=out, stderr=err, text=True, start_new_session=True)
            running.append((process, out, err))
        ends = {}
        while len(ends) < len(running) and time.monotonic() - started < timeout:
            for process, _, _ in running:
                if process not in ends and process.poll() is not None:
                    ends[process] = (time.monotonic() - started, time.time())
            time.sleep(0.01)
        for process, out, err in running:
            if process not in ends:
                process.kill()
                process.wait()
            took, ended = ends.get(process, (None, time.time()))
            out.seek(0)
            err.seek(0)
            result = subprocess.CompletedProcess(process.args, process.returncode, out.read(), err.read())
            result.ended = ended
            outcomes.append((result, took))
    return outcomes


CTRL_C_IN_A_TIGHT_LOOP = SIGNAL_HEAD + """
    signal_after(DELAY, signal.SIGINT)
    try:
        log_steps(range(1, 3000000))
    finally:
        print(json.dumps(logged), flush=True)
"""


def test_ctrl_c_in_a_tight_logging_loop_loses_no_step_and_exits_at_once(service, tmp_path):
    """A Ctrl-C, at many moments of a loop that logs as fast as it can: the
    script dies of the KeyboardInterrupt as it does without the client,
    within seconds, and every step whose log returned arrives once."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=30\n")
    delays = [0.01 * n for n in range(1, 17)]
    scripts = [CTRL_C_IN_A_TIGHT_LOOP.replace("DELAY", repr(delay)) for delay in delays]
    [(control, _)] = run_many_at_once(scripts[:1], tmp_path, {"WITH_CLIENT": "0"})
    assert control.returncode == -signal.SIGINT and not service.requests
    outcomes = run_many_at_once(scripts, tmp_path, {"WITH_CLIENT": "1"})
    for n, (delay, (result, took)) in enumerate(zip(delays, outcomes)):
        assert took is not None, f"still running after 40 s (Ctrl-C after {delay:.2f} s)"
        assert result.returncode == control.returncode, result.stderr[-3000:]
        assert took < 15, result.stderr[-3000:]  # job_finish_timeout (30 s) is never waited out
        assert "not delivered" not in result.stderr, result.stderr[-3000:]
        assert_each_logged_step_arrived_once(service, f"user-{n}", json.loads(result.stdout.splitlines()[-1]))


MANY_JOBS_HEAD = """
    import logging, os, sys, threading, time
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    if os.environ["WITH_CLIENT"] == "1":
        from korvex.common_utils.job_reporter import KorvexLogger
    else:
""" + CONTROL_CLIENT

MANY_JOBS_CASES = {
    # A server's background worker: it runs jobs one after another and
    # stays alive; the finishes ended long before the exit.
    "a daemon thread's ten finished jobs": (1, """
        done = threading.Event()
        def serve():
            for job in range(10):
                client = KorvexLogger("key", None, {"job": job})
                for step in range(1, 6):
                    client.log(step, {"m": {"step": step}}, {})
                client.finish()
            done.set()
            threading.Event().wait()
        threading.Thread(target=serve, daemon=True).start()
        done.wait()"""),
    "five jobs left open while the service does not answer": (3, """
        clients = [KorvexLogger("key", None, {"job": job}) for job in range(5)]
        for client in clients:
            for step in range(2, 5):
                client.log(step, {"m": {"step": step}}, {})"""),
}


@pytest.mark.parametrize("case", list(MANY_JOBS_CASES))
def test_the_exit_takes_one_bound_for_all_jobs_and_nothing_for_ended_ones(service, run_python, tmp_path, case):
    """At exit, a finish that already ended costs nothing, on any thread,
    and the jobs left open end together: about job_finish_timeout after the
    script, however many there are."""
    bound, body = MANY_JOBS_CASES[case]
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout={bound}\n")
    code = MANY_JOBS_HEAD + "    try:" + textwrap.indent(textwrap.dedent(body), " " * 8) + EXIT_TAIL
    times = {}
    for with_client in (False, True):
        if with_client and "not answer" in case:
            service.stall()
        env = {"KORVEX_USER_ID": "user", "WITH_CLIENT": "1" if with_client else "0"}
        result = run_python(code, cwd=tmp_path, env=env, timeout=60)
        times[with_client] = time.time() - float(result.stdout.split()[-1])
        assert result.returncode == 0, result.stderr[-3000:]
    service.release()
    if "not answer" in case:
        assert times[True] < times[False] + bound + 2, result.stderr[-3000:]
        assert result.stderr.count("3 steps were not delivered") == 5, result.stderr[-3000:]
    else:
        assert times[True] < times[False] + 0.5, result.stderr[-3000:]
        assert len(service.of("end")) == 10 and len(service.payloads()) == 50


# What a scheduler's SIGTERM handler does (the handler kinds of the outcome
# table), with what the job end must then carry: the handler's outcome,
# else the script's.
HANDLER_KINDS = {
    "finishes": "client.finish()\nsys.exit(143)",
    "finishes as failed": "client.finish(error=True, error_message='preempted')\nsys.exit(143)",
    "raises": "raise RuntimeError('preempted')",
    "exits": "sys.exit(143)",
}
# Where it lands: the script's body (the signal after DELAY s), and the
# timings swept.
LANDINGS = {
    "a tight logging loop": ("""
        signal_after(DELAY)
        log_steps(range(1, 3000000))
        time.sleep(20)""", [0.02, 0.1]),
    "inside finish": ("""
        log_steps(range(1, 31))
        signal_after(DELAY)
        client.finish()
        time.sleep(20)""", [0.03, 0.12]),
    "the exit's finish": ("""
        log_steps(range(1, 40))
        signal_after(DELAY)""", [0.05, 0.15]),
}
# The handler says where it landed: still in the script (a signal meant
# for the exit that came early, on a loaded machine), after the job ended
# (nothing is left to do), or inside the job end request (whose answer it
# cannot read: it sends the end again, unless the one below had not gone
# out yet or its answer had come).
OUTCOME_HANDLER = """
    def on_sigterm(signum, frame):
        if threading.main_thread().is_alive():
            print("LANDED IN THE SCRIPT", file=sys.stderr, flush=True)
        if getattr(client, "finished", False):
            print("LANDED AFTER THE END", file=sys.stderr, flush=True)
        if getattr(getattr(client, "finishing", None), "ending", False):
            print("LANDED INSIDE THE END", file=sys.stderr, flush=True)
HANDLER

    signal.signal(signal.SIGTERM, on_sigterm)
"""


def expected_end(kind, landing):
    """The (error, error_message) of the job end: the handler's, unless the
    script died of the handler's error (the exit ends its job as failed) or
    a finish the handler cut short is ended by the exit as it was told."""
    if kind == "finishes as failed":
        return True, "preempted"
    if kind == "raises" and landing != "inside finish":
        return True, "RuntimeError: preempted"
    return False, None


@pytest.mark.parametrize("landing", list(LANDINGS))
@pytest.mark.parametrize("kind", list(HANDLER_KINDS))
def test_what_a_signal_handler_does_is_what_the_service_gets(service, tmp_path, kind, landing):
    """Each handler kind, landing in a tight loop, inside finish or inside
    the exit's finish, at several timings, beside the script without the
    client: the same exit status; every step whose log returned arrives
    once and the job ends once (twice only when the handler landed inside
    the end request), with the handler's outcome (a failure wins over the
    success below it); or, only when a handler stopped the exit's finish, a
    warning names the job it left open and says what the service got."""
    body, delays = LANDINGS[landing]
    handler = OUTCOME_HANDLER.replace("HANDLER", textwrap.indent(HANDLER_KINDS[kind], " " * 8))
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=10\n")
    service.delay = (lambda: 0.05) if landing != "a tight logging loop" else None
    script = signal_script(textwrap.dedent(handler) + textwrap.dedent(body))
    scripts = [script.replace("DELAY", repr(delay)) for delay in delays]
    [(control, _)] = run_many_at_once(scripts[:1], tmp_path, {"WITH_CLIENT": "0"}, first_user=100)
    outcomes = run_many_at_once(scripts, tmp_path, {"WITH_CLIENT": "1"})
    for n, (delay, (result, took)) in enumerate(zip(delays, outcomes)):
        said = f"signal after {delay} s: {result.stderr[-3000:]}"
        assert took is not None and took < 25, said
        status = control.returncode
        if landing == "the exit's finish" and "LANDED IN THE SCRIPT" in result.stderr:
            status = 1 if kind == "raises" else 143  # the script's own, as in a tight loop
        assert result.returncode == status, said
        assert "Exception ignored" not in result.stderr and "LoggingError" not in result.stderr, said
        endpoints, delivered = user_requests(service, f"user-{n}")
        ends = [r for r in service.of("end") if r.headers.get("x-korvex-user-id") == f"user-{n}"]
        if "left open" in result.stderr:
            # Only a handler that stops the exit's finish leaves the job open.
            assert landing == "the exit's finish" and kind in ("raises", "exits"), said
            assert "job job-" in result.stderr and result.stderr.count("left open") == 1, said
            # An end that reached the service may have ended the job.
            assert "may be left open" in result.stderr or not ends, said
            continue
        logged = json.loads(result.stdout.strip().splitlines()[-1].rsplit(" ", 1)[0])
        assert len(delivered) == len(set(delivered)) and set(logged) <= set(delivered), said
        assert set(delivered) <= set(logged) | {max(logged, default=0) + 1}, said
        assert endpoints[-1] == "end" and len(ends) in ((1, 2) if "LANDED INSIDE THE END" in result.stderr else (1,)), said
        outcome = expected_end(kind, landing)
        if "LANDED AFTER THE END" in result.stderr:  # the script's own finish was through
            outcome = (False, None)
        assert (ends[-1].json()["error"], ends[-1].json()["error_message"]) == outcome, said


# A SIGTERM whose handler exits lands while finish closes the job's
# connections: the first socket closed on the main thread sends it.
SIGNAL_WHILE_CLOSING = """
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(143))
    import urllib3.connection
    close = urllib3.connection.HTTPConnection.close

    def close_with_a_signal(self):
        if threading.current_thread() is threading.main_thread():
            urllib3.connection.HTTPConnection.close = close
            os.kill(os.getpid(), signal.SIGTERM)
        close(self)

    urllib3.connection.HTTPConnection.close = close_with_a_signal
    log_steps(range(1, 4))
    client.finish()
    time.sleep(3)
"""


def test_a_handler_landing_while_finish_closes_connections_exits_the_process(service, tmp_path, run_python):
    """No garbage collector's finalizer (where Python only reports an error)
    runs the closing: the handler's exit status is the process's."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\n")
    result, logged, _ = run_signal_case(run_python, tmp_path, SIGNAL_WHILE_CLOSING, True, 0)
    assert result.returncode == 143 and "Exception ignored" not in result.stderr, result.stderr[-3000:]
    assert_each_logged_step_arrived_once(service, "user", logged)


# N jobs left open while the service does not answer; a scheduler's SIGTERM
# comes while the exit ends them, and its handler finishes every open job,
# as the script would have, then exits.
HANDLER_AT_THE_EXIT_OF_MANY_JOBS = MANY_JOBS_HEAD + """
    import signal
    clients = [KorvexLogger("key", None, {"job": job}) for job in range(JOBS)]
    for client in clients:
        for step in range(2, 5):
            client.log(step, {"m": {"step": step}}, {})

    def finish_every_job_and_exit(signum, frame):
        for client in clients:
            try:
                client.finish()
            except Exception:
                pass
        sys.exit(143)

    signal.signal(signal.SIGTERM, finish_every_job_and_exit)
    timer = threading.Timer(DELAY, os.kill, (os.getpid(), signal.SIGTERM))
    timer.daemon = True
    timer.start()
    print(time.time(), flush=True)
"""


@pytest.mark.parametrize("jobs", [2, 8, 12])
def test_a_handler_that_finishes_every_job_during_the_exit_keeps_the_exit_to_one_bound(service, tmp_path, jobs):
    """However many jobs the handler finishes while the exit is ending them,
    and wherever in that bound it lands, the process ends about one
    job_finish_timeout after the script, each job says once what it did not
    deliver, and the exit ends quietly (the handler's SystemExit is no
    error of the exit)."""
    bound = 3
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout={bound}\n")
    script = HANDLER_AT_THE_EXIT_OF_MANY_JOBS.replace("JOBS", str(jobs))
    delays = [0.3, 1.5, 2.7]  # early, midway and late in the exit's bound
    [(control, _)] = run_many_at_once([script.replace("DELAY", "0.3")], tmp_path, {"WITH_CLIENT": "0"})
    service.stall()
    outcomes = run_many_at_once([script.replace("DELAY", repr(delay)) for delay in delays], tmp_path,
                                {"WITH_CLIENT": "1"})
    service.release()
    for delay, (result, took) in zip(delays, outcomes):
        said = f"signal after {delay} s: {result.stderr[-3000:]}"
        assert took is not None, said
        exit_took = result.ended - float(result.stdout.split()[-1])
        assert exit_took < bound + 3, f"the exit took {exit_took:.1f} s; {said}"
        assert result.returncode == control.returncode == 0, said
        assert result.stderr.count("not delivered") == jobs, said
        assert "Exception ignored" not in result.stderr and "Traceback" not in result.stderr, said


# While the SIGTERM handler's finish sends the last batch, or the job's end,
# another signal's handler raises there, as a DataLoader's SIGCHLD handler
# does once its workers died of the same SIGTERM (sent to the process group).
ANOTHER_HANDLER_RAISES_INSIDE_THE_HANDLERS_FINISH = """
    import functools, requests

    def workers_died(signum, frame):
        raise RuntimeError("DataLoader worker (pid 4242) exited unexpectedly")

    class Handler:
        def __init__(self, function):
            self.function = function

        def __call__(self, signum, frame):
            return self.function(signum, frame)

        def run(self, signum, frame):
            return self.function(signum, frame)

    signal.signal(signal.SIGUSR1, INSTALLED(workers_died))
    signal.signal(signal.SIGTERM, INSTALLED(finish_and_exit))
    send = requests.Session.send
    def send_watching(self, request, **kwargs):
        if request.url.endswith(ENDPOINT) and not hasattr(send_watching, "fired"):
            if threading.current_thread() is threading.main_thread():
                send_watching.fired = True
                os.kill(os.getpid(), signal.SIGUSR1)
                time.sleep(0.05)  # the other handler raises here
        return send(self, request, **kwargs)
    requests.Session.send = send_watching
    log_steps(range(2, 10))  # no step flushes: the handler's finish sends them
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(20)"""


# How both handlers are installed: each callable kind that signal.signal takes.
HANDLER_CALLABLES = {
    "functions": "(lambda function: function)",
    "partials": "functools.partial",
    "nested partials": "(lambda function: functools.partial(functools.partial(function)))",
    "bound methods": "(lambda function: Handler(function).run)",
    "callable objects": "Handler",
    "lambdas": "(lambda function: lambda signum, frame: function(signum, frame))",
}


@pytest.mark.parametrize("installed", list(HANDLER_CALLABLES))
@pytest.mark.parametrize("endpoint", ["/job/record/batch", "/job/end"], ids=["last batch", "job end"])
def test_another_handlers_error_inside_a_handlers_finish_costs_no_step(service, run_python, tmp_path, endpoint,
                                                                       installed):
    """The SIGTERM handler's finish still delivers every step at once and
    ends the job, and the process exits with the handler's status; the
    other handler's error is shown as one Python ignores."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=8\n")
    body = ANOTHER_HANDLER_RAISES_INSIDE_THE_HANDLERS_FINISH.replace("ENDPOINT", repr(endpoint))
    body = body.replace("INSTALLED", HANDLER_CALLABLES[installed])
    control, _, _ = run_signal_case(run_python, tmp_path, body, False, 0)
    result, logged, took = run_signal_case(run_python, tmp_path, body, True, 0)
    assert result.returncode == control.returncode == 143, result.stderr[-3000:]
    assert took is not None and took < 4, result.stderr[-3000:]  # not the bound's 8 s
    assert "Exception ignored in" in result.stderr and "exited unexpectedly" in result.stderr
    assert "not delivered" not in result.stderr, result.stderr[-3000:]
    assert_each_logged_step_arrived_once(service, "user", logged)
    assert service.bodies("end")[-1] == {"job_id": "job-1", "error": False, "error_message": None}


# The SIGTERM handler is also the script's own way to stop, called directly
# at its end; another signal's handler raises inside that direct finish.
HANDLER_CALLED_DIRECTLY = ANOTHER_HANDLER_RAISES_INSIDE_THE_HANDLERS_FINISH.replace(
    "INSTALLED(finish_and_exit)", "finish_only").replace("INSTALLED", "").replace(
    "os.kill(os.getpid(), signal.SIGTERM)\n    time.sleep(20)", "finish_only()").replace(
    "    import functools, requests\n", """    import functools, requests

    def finish_only(signum=None, frame=None):
        client.finish()
""")


def test_a_handler_called_directly_lets_another_handlers_error_through(service, run_python, tmp_path):
    """Called by the script, not as a handler, its finish is the script's:
    the other handler's error stops the script as it would without korvex,
    and the exit ends the job."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=8\n")
    body = HANDLER_CALLED_DIRECTLY.replace("ENDPOINT", repr("/job/end"))
    result, logged, _ = run_signal_case(run_python, tmp_path, body, True, 0)
    assert result.returncode == 1 and "Exception ignored" not in result.stderr, result.stderr[-3000:]
    assert "RuntimeError: DataLoader worker (pid 4242) exited unexpectedly" in result.stderr
    assert service.bodies("end")[-1]["job_id"] == "job-1"
    assert_each_logged_step_arrived_once(service, "user", logged)


# A DataLoader with forked workers; a scheduler (another process) sends a
# SIGTERM to the whole process group, at DELAY s: the workers die of it too.
DATALOADER_UNDER_A_GROUP_SIGTERM = """
    import subprocess, torch
    from torch.utils.data import DataLoader, Dataset

    class Images(Dataset):
        def __len__(self):
            return 10 ** 6  # one epoch: the workers are forked once, before the signal
        def __getitem__(self, index):
            return torch.full((3, 8, 8), float(index))

    signal.signal(signal.SIGTERM, finish_and_exit)
    loader = DataLoader(Images(), batch_size=4, num_workers=2, multiprocessing_context="fork")
    scheduler = f"sleep DELAY; kill -TERM -{os.getpgid(0)}"
    subprocess.Popen(["sh", "-c", scheduler], start_new_session=True)
    step = 0
    for epoch in range(100000):
        for batch in loader:
            step += 1
            client.log(step, {"m": {"step": step, "mean": float(batch.mean())}}, {})
            logged.append(step)"""


def test_a_group_sigterm_under_a_dataloader_exits_with_the_handlers_status(service, tmp_path):
    """Wherever the signal lands (inside the DataLoader's hand-over of a
    batch, its waits), the handler's finish delivers every step and ends the
    job at once, and the process exits with the handler's status, as the
    script does without the client. Two landings are the script's own, as
    without the client: Python swallows the handler's exit (in a fork's
    hook), or the DataLoader's error reaches the script before the handler
    runs; the job ends all the same."""
    pytest.importorskip("torch")
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=5\n")
    service.delay = lambda: 0.02
    delays = [0.3 + 0.07 * n for n in range(12)]
    scripts = [signal_script(DATALOADER_UNDER_A_GROUP_SIGTERM).replace("DELAY", repr(delay)) for delay in delays]
    [(control, _)] = run_many_at_once(scripts[:1], tmp_path, {"WITH_CLIENT": "0"}, first_user=100)
    assert control.returncode == 143 or "finish_and_exit" not in control.stderr, control.stderr[-3000:]
    outcomes = run_many_at_once(scripts, tmp_path, {"WITH_CLIENT": "1"}, parallel=3)
    for n, (delay, (result, took)) in enumerate(zip(delays, outcomes)):
        said = f"signal after {delay:.2f} s: {result.stderr[-3000:]}"
        assert took is not None, said
        assert "not delivered" not in result.stderr, said
        swallowed = "Exception ignored in: <function _releaseLock" in result.stderr
        before_the_handler = "finish_and_exit" not in result.stderr and "LoggingError" not in result.stderr
        assert result.returncode == 143 or swallowed or before_the_handler, said
        logged = json.loads(result.stdout.strip().splitlines()[-1].rsplit(" ", 1)[0])
        endpoints, delivered = user_requests(service, f"user-{n}")
        # A batch or an end that the DataLoader's error cut off may have gone
        # out whole: it is sent again, as one whose answer was lost.
        cut_off = "Exception ignored in: <bound method KorvexLogger.finish" in result.stderr
        assert endpoints[-1] == "end" and (endpoints.count("end") == 1 or cut_off), said
        assert len(delivered) == len(set(delivered)) or cut_off, said
        assert set(logged) <= set(delivered) <= set(logged) | {max(logged, default=0) + 1}, said


CTRL_C_IN_FINISH = """
    log_steps(range(1, 31))
    signal_after(DELAY, signal.SIGINT)
    client.finish()
    time.sleep(20)"""


def test_a_ctrl_c_in_finish_says_what_the_service_got(service, tmp_path):
    """A Ctrl-C at many moments of finish, the job's end answered slowly: a
    job whose end the service answered is never reported as not ended, and
    an end that went out without an answer is reported as one the service
    may have taken."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=10\n")
    service.delay = lambda: 0.15
    delays = [0.05 + 0.05 * n for n in range(10)]
    scripts = [signal_script(CTRL_C_IN_FINISH).replace("DELAY", repr(delay)) for delay in delays]
    [(control, _)] = run_many_at_once(scripts[:1], tmp_path, {"WITH_CLIENT": "0"}, first_user=100)
    outcomes = run_many_at_once(scripts, tmp_path, {"WITH_CLIENT": "1"})
    for n, (delay, (result, took)) in enumerate(zip(delays, outcomes)):
        said = f"Ctrl-C after {delay:.2f} s: {result.stderr[-3000:]}"
        assert took is not None and result.returncode == control.returncode, said
        ends = [r for r in service.of("end") if r.headers.get("x-korvex-user-id") == f"user-{n}"]
        if not ends:
            assert "left open" in result.stderr, said
        elif "left open" in result.stderr:
            assert "the service may have taken it" in result.stderr and "may be left open" in result.stderr, said
            assert "the job was not ended" not in result.stderr, said


# A training thread that is not a daemon still logs when the script's main
# thread ends; a Ctrl-C comes while Python waits for it.
CTRL_C_WHILE_PYTHON_WAITS_FOR_A_THREAD = """
    def train():
        for step in range(1, 400):
            try:
                client.log(step, {"m": {"step": step}}, {})
            except LoggingError:
                return
            time.sleep(0.01)

    threading.Thread(target=train).start()
    signal_after(0.3, signal.SIGINT)"""


def test_a_ctrl_c_while_python_waits_for_the_scripts_threads_ends_the_job_as_failed(service, tmp_path):
    """As a Ctrl-C in the script does: the job ends with error true."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\njob_finish_timeout=10\n")
    script = signal_script(CTRL_C_WHILE_PYTHON_WAITS_FOR_A_THREAD)
    [(control, _), (result, took)] = (run_many_at_once([script], tmp_path, {"WITH_CLIENT": "0"}, first_user=100) +
                                      run_many_at_once([script], tmp_path, {"WITH_CLIENT": "1"}))
    assert took is not None and result.returncode == control.returncode, result.stderr[-3000:]
    assert "KeyboardInterrupt" in control.stderr  # Python shows the Ctrl-C it ended its wait with
    assert service.bodies("end") == [{"job_id": "job-1", "error": True, "error_message": "KeyboardInterrupt"}]


def test_finished_clients_are_freed(service, run_python, tmp_path):
    """Hundreds of jobs, each finished, in one process: no client stays
    alive, and the exit has one hook for them all."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\n")
    result = run_python("""
        import atexit, gc, weakref
        from korvex.common_utils.job_reporter import KorvexLogger
        clients, hooks = [], []
        for job in range(300):
            client = KorvexLogger("key", None, {"job": job})
            client.log(1, {"m": {"step": 1}}, {})
            client.finish()
            clients.append(weakref.ref(client))
            hooks.append(atexit._ncallbacks())
        del client
        gc.collect()
        print(sum(client() is not None for client in clients), hooks[-1] - hooks[0])
    """, cwd=tmp_path, env={"KORVEX_USER_ID": "user"}, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["0", "0"]
    assert len(service.of("end")) == 300


class FinishedMeanwhile:
    """The client's pool, as a thread's log meets it when the exit's finish
    runs between that log's check of the job and its hand-over of the step."""

    def __init__(self, pool, exit_hook):
        self.pool, self.exit_hook = pool, exit_hook

    def submit(self, *arguments):
        self.exit_hook()
        return self.pool.submit(*arguments)

    def __getattr__(self, name):
        return getattr(self.pool, name)


def test_a_step_that_loses_the_race_with_the_exit_is_refused_as_such(make_client, service, exit_hook):
    client = make_client()
    client.log(1, metrics(1), {})
    client.thread_pool = FinishedMeanwhile(client.thread_pool, exit_hook)
    with pytest.raises(LoggingError, match=r"^Cannot log step 2: the job has ended \(the process is exiting\)$"):
        client.log(2, metrics(2), {})
    assert steps_of(service.payloads()) == [1] and service.endpoints()[-1] == "end"


# How a run's job ends: the script, and the end it must send.
OUTCOME_CASES = {
    "clean run": ("", None, 0),
    "uncaught exception": (
        'raise RuntimeError("the model failed: api_key=abc123secret")',
        "RuntimeError: the model failed: api_key=[Filtered]", 1),
    "Ctrl-C": ("os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(5)", "KeyboardInterrupt", -signal.SIGINT),
    "sys.exit with a status": ("sys.exit(3)", None, 3),
    "caught failure, then finish(error=False)": (
        'client.mark_failed(ValueError("bad batch"))\nclient.finish(error=False)', None, 0),
    "caught failure, left open": ('client.mark_failed(ValueError("bad batch"))', "ValueError: bad batch", 0),
}
OUTCOME_HEAD = """
    import logging, os, signal, sys, time
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    from korvex.common_utils.job_reporter import KorvexLogger
    client = KorvexLogger("key", None, {"run": 1})
    for step in range(1, 4):
        client.log(step, {"m": {"step": step}}, {})
"""


@pytest.mark.parametrize("case", list(OUTCOME_CASES))
def test_the_exit_ends_a_failed_runs_job_as_failed(service, run_python, tmp_path, case):
    """A script that dies of an uncaught exception (a Ctrl-C included), or
    whose run was marked failed, ends its job with error true and the
    failure's type and message, scrubbed of credentials; a clean run, a
    sys.exit and a run the user finished end as before."""
    body, message, status = OUTCOME_CASES[case]
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\n")
    result = run_python(OUTCOME_HEAD + "    " + body.replace("\n", "\n    "), cwd=tmp_path,
                        env={"KORVEX_USER_ID": "user"}, timeout=60)
    assert result.returncode == status, result.stderr[-3000:]
    assert service.bodies("end") == [{"job_id": "job-1", "error": message is not None, "error_message": message}]
    assert sorted(steps_of(service.payloads())) == [1, 2, 3]
    if message:
        assert f"Failed with {message}" in result.stderr
    assert "abc123secret" not in json.dumps(service.bodies("end"))


@pytest.mark.parametrize("session", ["python -i, its last error shown", "an error reported before the client"])
def test_an_error_that_did_not_end_the_run_ends_no_job_as_failed(service, tmp_path, session):
    """An interactive session keeps the last error it showed, and a process
    may hold one from before the run: neither says how the run ended."""
    (tmp_path / ".env").write_text(f"korvex_api_url_base={service.base_url}\n")
    script = OUTCOME_HEAD
    if session.startswith("python -i"):
        arguments = ["-i", "-c", textwrap.dedent(script + '    raise ValueError("shown, then the session went on")')]
    else:
        script = script.replace("    client = KorvexLogger", "    sys.last_value = ValueError('earlier')\n"
                                                            "    client = KorvexLogger")
        arguments = ["-c", textwrap.dedent(script)]
    result = subprocess.run([sys.executable, *arguments], cwd=tmp_path, input="", capture_output=True, text=True,
                            env={**os.environ, "KORVEX_USER_ID": "user"}, timeout=60)
    assert service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}], result.stderr


MID_PHASE_FAILURE = "the model failed mid-phase"


class Failing:
    """Whether the model fails once the phase's Logger has opened the run
    (its folder exists): the model trial before that passes."""

    on = False
    error = RuntimeError

    @classmethod
    def check(cls):
        if cls.on and os.path.isdir("korvex_files"):
            raise cls.error(MID_PHASE_FAILURE if cls.error is RuntimeError else 143)


def run_phase(phase, user_config, logger=None):
    """Runs one phase, on either framework, of a model that fails when
    `Failing.on`; gives the phase's Logger."""
    import numpy
    from korvex.common_utils.config import Config, VisionConfig
    framework, entry = phase.split()
    channels_last = framework == "tensorflow" and entry == "generator"
    targets = [0] if entry == "generator" else [0, 1]  # one item; two explained classes
    vision = VisionConfig(max_steps=2, log_freq=10, lr=0.1, isolation_lr=0.1, find_lr_steps=0, use_blur=False,
                          input_dim=(8, 8), logit_clamp=False, class_list=["bright", "dark"], target_classes=targets,
                          target_class_ix=targets, mode="pt" if framework == "pytorch" else "tf",
                          channel_ix=3 if channels_last else 1)
    config = Config(user_config=user_config, vision_config=vision)
    start = numpy.random.default_rng(0).uniform(0.3, 0.7, (1, 8, 8, 3) if channels_last else (1, 3, 8, 8))
    mask = numpy.eye(2, dtype="float32")
    if framework == "pytorch":
        import torch
        from korvex.vision import generation, saliency

        def model(x):
            Failing.check()
            return torch.stack([x.mean(dim=(1, 2, 3)), -x.mean(dim=(1, 2, 3))], dim=-1)
        start = torch.tensor(start, dtype=torch.float32)
        if entry == "generator":
            return generation.generator(config, model, mask[:1], start, channel_slice=numpy.s_[:, :3],
                                        logger=logger)[2]
        return saliency.hierarchical_perturbation(config, model, torch.tensor(mask), start, substrate="fade",
                                                  logger=logger)[2]
    import tensorflow as tf
    from korvex.vision import attribution_tf, synthesis_tf

    def model(x):
        Failing.check()
        return tf.stack([tf.reduce_mean(x, axis=[1, 2, 3]), -tf.reduce_mean(x, axis=[1, 2, 3])], axis=-1)
    start = start.astype("float32")
    if entry == "generator":
        return synthesis_tf.generator(config, model, mask[:1], start, channel_slice=numpy.s_[..., :3],
                                      logger=logger)[2]
    return attribution_tf.hierarchical_perturbation(config, model, mask, start, substrate="fade", logger=logger)[2]


# How the run goes on after the failed phase, and whether its job then ends
# as failed: the failed phase made the Logger, or re-armed one an earlier
# phase made.
ENDINGS = {
    "new Logger, left open": (False, lambda logger, exit_hook: exit_hook(), True),
    "re-armed Logger, left open": (True, lambda logger, exit_hook: exit_hook(), True),
    "finish(error=False)": (True, lambda logger, exit_hook: logger.korvex_run.finish(error=False), False),
    "the Logger's finish": (True, lambda logger, exit_hook: logger.finish(), False),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("phase", ["pytorch generator", "tensorflow generator", "pytorch saliency",
                                   "tensorflow saliency"])
def test_a_phase_that_fails_mid_run_marks_its_job_failed(service, exit_hook, monkeypatch, tmp_path, phase, ending):
    """A phase that raises once its run's job has started marks the run's
    Logger: a job the run leaves open ends as failed, naming the failure;
    a run the user finishes ends as the finish says."""
    from korvex.common_utils.config import UserConfig
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
    monkeypatch.setattr(job_reporter, "get_user_id", lambda: "user-7")
    monkeypatch.setattr(Failing, "on", False)
    user_config = UserConfig(verbose=1, korvex_logging=True, korvex_api_key="key", korvex_org_slug="org")
    earlier_phase, end, failed = ENDINGS[ending]
    logger = None
    if earlier_phase:
        logger = run_phase(phase, user_config)
        logger.korvex_run.wait_for_completion()
        shutil.rmtree("korvex_files")  # made again when the next phase re-arms the Logger
    Failing.on = True
    with pytest.raises(RuntimeError, match=MID_PHASE_FAILURE):
        run_phase(phase, user_config, logger)
    end(logger, exit_hook)
    assert service.bodies("end") == [{"job_id": "job-1", "error": failed,
                                      "error_message": f"RuntimeError: {MID_PHASE_FAILURE}" if failed else None}]


@pytest.mark.parametrize("phase", ["pytorch generator", "tensorflow saliency"])
def test_a_phase_a_signal_handler_exits_ends_its_job_as_an_exit_between_phases_does(
        service, exit_hook, monkeypatch, tmp_path, phase):
    """A handler's sys.exit(143) landing inside a phase is the script's own
    decision to stop, as it is between phases: the job it leaves open ends
    without error."""
    from korvex.common_utils.config import UserConfig
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
    monkeypatch.setattr(job_reporter, "get_user_id", lambda: "user-7")
    monkeypatch.setattr(Failing, "on", True)
    monkeypatch.setattr(Failing, "error", SystemExit)
    user_config = UserConfig(verbose=1, korvex_logging=True, korvex_api_key="key", korvex_org_slug="org")
    with pytest.raises(SystemExit):
        run_phase(phase, user_config)
    exit_hook()
    assert service.bodies("end") == [{"job_id": "job-1", "error": False, "error_message": None}]


# wandb.init takes a second or two: a scheduler's SIGTERM whose handler
# exits lands there as often as anywhere in a phase.
TRACKER_START_FAILURES = {
    "the tracker is down": (RuntimeError("the tracker is down"),
                            {"error": True, "error_message": "RuntimeError: the tracker is down"}),
    "a handler exits inside wandb.init": (SystemExit(143), {"error": False, "error_message": None}),
}


@pytest.mark.parametrize("failure", list(TRACKER_START_FAILURES))
def test_a_tracker_that_fails_to_start_marks_the_runs_job_failed(service, exit_hook, monkeypatch, tmp_path, failure):
    """A tracker that fails to start fails the run, whose job has started; a
    handler's sys.exit landing there is the script's own decision to stop."""
    from korvex.common_utils import run_ledger
    from korvex.common_utils.config import Config, UserConfig, VisionConfig

    error, ended = TRACKER_START_FAILURES[failure]

    def tracker_down(**settings):
        raise error
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(korvex.env.env_config, "korvex_api_url_base", service.base_url)
    monkeypatch.setattr(job_reporter, "get_user_id", lambda: "user-7")
    monkeypatch.setattr(run_ledger.wandb, "init", tracker_down)
    config = Config(user_config=UserConfig(korvex_logging=True, korvex_api_key="key", korvex_org_slug="org",
                                           wandb_api_key="tracker-key"),
                    vision_config=VisionConfig(class_list=["a", "b"], target_classes=[0], target_class_ix=[0]))
    with pytest.raises(type(error)):
        run_ledger.Logger(config, np.eye(2)[:1], [], [], None, None, "prototype")
    exit_hook()
    assert service.bodies("end") == [{"job_id": "job-1", **ended}]
