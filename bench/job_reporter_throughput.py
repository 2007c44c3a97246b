"""Steps per second through the job reporter, against a plain loop.

Both sides talk to the loopback job service of tests/job_service.py, run in
a child process (so that the service's threads do not compete with the
client's for this interpreter), and log the same steps: a number group and one small PNG file per
step (files off with --files 0). The job reporter runs
KorvexLogger.log -> pool worker -> service, then wait_for_completion and
finish. The baseline is a plain loop over one requests session that makes,
per step, the upload address request, the file upload and a record batch
holding that step's payload. The service can add a delay to every answer
(--latency, milliseconds), as a remote service would.

    scripts/dev python bench/job_reporter_throughput.py [--steps 1000] [--latency 0 5]

Prints steps per second of each side, their ratio (reporter / plain loop)
and whether every payload arrived exactly once.
"""
import argparse
import multiprocessing
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import requests  # noqa: E402

import korvex.env  # noqa: E402
from korvex.common_utils import job_reporter  # noqa: E402
from job_service import JobService  # noqa: E402


class FileRecord:
    def __init__(self, path):
        self.path, self.content_type, self.caption, self.priority = path, "IMAGE", "step image", 2


def step_logs(step, image):
    data_log = {"probabilities": {"cat": 0.5 + step * 1e-4, "dog": 0.25}, "loss": {"total": 1.0 / step}}
    file_log = {"image": FileRecord(image)} if image else {}
    return data_log, file_log


def serve(connection, latency):
    """The child process: runs the service until asked for what arrived."""
    with JobService() as service:
        if latency:
            service.delay = lambda: latency / 1000
        connection.send(service.base_url)
        while True:
            job_id, steps = connection.recv()
            if job_id is None:
                return
            arrived = [p["step"] for r in service.of("batch") if r.status == 200 and r.json()["job_id"] == job_id
                       for p in r.json()["batch"]]
            connection.send(sorted(arrived) == list(range(1, steps + 1)))


class Service:
    """The service in a child process, as seen from the bench."""

    def __init__(self, latency):
        self.connection, child = multiprocessing.Pipe()
        self.process = multiprocessing.Process(target=serve, args=(child, latency), daemon=True)
        self.process.start()
        self.base_url = self.connection.recv()

    def arrived_once(self, job_id, steps):
        self.connection.send((job_id, steps))
        return self.connection.recv()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.connection.send((None, 0))
        self.process.join()


def run_reporter(service, steps, image):
    client = job_reporter.KorvexLogger("bench-key", None, {"bench": "reporter"})
    started = time.perf_counter()
    for step in range(1, steps + 1):
        client.log(step, *step_logs(step, image))
    client.wait_for_completion()
    client.finish()
    return time.perf_counter() - started, client.job_id


def run_plain_loop(service, steps, image):
    session = requests.Session()
    job_id = session.post(service.base_url + "/events/job/start", json={"config": {"bench": "plain"}}).json()["job_id"]
    started = time.perf_counter()
    for step in range(1, steps + 1):
        data_log, file_log = step_logs(step, image)
        records = [{"name": name, "type": "NUMBER", "value": value, "priority": 3} for name, value in data_log.items()]
        for name, record in file_log.items():
            answer = session.post(service.base_url + "/events/job/upload", json={
                "job_id": job_id, "step": step, "entity_name": os.path.basename(record.path),
                "content_type": "IMAGE/png"}).json()
            with open(record.path, "rb") as file:
                session.put(answer["upload_url"], data=file).raise_for_status()
            records.append({"name": name, "type": "IMAGE", "value": {"key": answer["key"], "caption": record.caption},
                            "priority": record.priority})
        payload = {"step": step, "payload": {"data": records}}
        session.post(service.base_url + "/events/job/record/batch",
                     json={"job_id": job_id, "batch": [payload]}).raise_for_status()
    session.post(service.base_url + "/events/job/end", json={"job_id": job_id, "error": False, "error_message": None})
    return time.perf_counter() - started, job_id


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--files", type=int, choices=[0, 1], default=1, help="one PNG file per step (1) or none (0)")
    parser.add_argument("--latency", type=float, nargs="+", default=[0.0, 5.0], help="service answer delay, ms")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "prototype_1_0_cat.png") if args.files else None
        if image:
            with open(image, "wb") as file:
                file.write(b"\x89PNG\r\n\x1a\n" + bytes(2048))
        for latency in args.latency:
            with Service(latency) as service:
                korvex.env.env_config["korvex_api_url_base"] = service.base_url
                reporter_time, reporter_job = run_reporter(service, args.steps, image)
                plain_time, plain_job = run_plain_loop(service, args.steps, image)
                reporter_rate, plain_rate = args.steps / reporter_time, args.steps / plain_time
                complete = service.arrived_once(reporter_job, args.steps) and service.arrived_once(plain_job, args.steps)
                print(f"latency {latency:g} ms, {args.steps} steps, {'one file' if image else 'no file'} per step: "
                      f"reporter {reporter_rate:.0f} steps/s, plain loop {plain_rate:.0f} steps/s, "
                      f"ratio {reporter_rate / plain_rate:.2f}, every payload arrived once: {complete}")


if __name__ == "__main__":
    main()
