"""Steps per second through the job reporter, against a plain loop.

Both sides talk to the loopback job service of tests/job_service.py, run in
a child process (so that the service's threads do not compete with the
client's for this interpreter), and log the same steps: a number group and one small PNG file per
step (files off with --files 0; with --files 2 each record keeps the file's bytes, as korvex's image
records keep what they wrote, and the reporter uploads those). The job reporter runs
KorvexLogger.log -> pool worker -> service, then wait_for_completion and
finish. The baseline is a plain loop over one requests session that makes,
per step, the upload address request, the file upload and a record batch
holding that step's payload. The service can add a delay to every answer
(--latency, milliseconds), as a remote service would. A third run logs the
same steps from a worker thread of a child process whose main thread
returns at once: the exit waits for the thread, then ends the job; its
steps per second run from the first step to the end of the process.

    scripts/dev python bench/job_reporter_throughput.py [--steps 1000] [--latency 0 5] [--outage 30]

Prints steps per second of each side, their ratio (reporter / plain loop)
and whether every payload arrived exactly once; then the same for the
worker thread's run, and whether its job was ended.

Then, once, a run through an outage: 600 steps logged at 20 steps a second,
a PNG file on every tenth step, and the service dropping every connection
for --outage seconds from step 100 on (0 skips it). It prints how many
steps' metrics arrived (all of them must), how many files arrived, and how
many the reporter reported missing.

Then the faults of finishing and exiting (--faults 0 skips them):
- a restart at finish: 300 steps, the last five left for finish to send,
  and the service answering 503 for --restart seconds (45) from the moment
  finish starts; every step must arrive once, and the job must end;
- a payload refused for good: 600 steps, a file every tenth, the service
  refusing with 413 every batch that holds step 25; 599 steps must arrive,
  and step 25 must be reported once;
- the exit after a crash: a script logs 100 steps, a file every tenth, with
  the default request time-outs and job_finish_timeout 10, then raises,
  while the service does not answer (connections held) or is gone
  (connections refused); from the crash to the end of the process must
  take under 15 s.

Then the lifecycle of jobs in a long process (--lifecycle 0 skips it):
- 100 jobs of 50 steps, a file every tenth, one after another in this
  process: the connections to the service still open after the last
  finish (goal: 0);
- a forked child (a multiprocessing Process, a Pool(2), and a PyTorch
  DataLoader with two workers when torch is installed) made while a job's
  file upload is under way: the seconds from the fork to the child's end,
  against the same fork before any job exists (goal: the same);
- finish while the service sends the answer to the last batch one byte a
  second, with job_finish_timeout 5 (goal: under 10 s), directly and
  through a forwarding proxy named by HTTP_PROXY (tests/forwarding_proxy.py),
  with the connections to the proxy still open after finish (goal: 0).

    scripts/dev python bench/job_reporter_throughput.py --outage 0 --latency 0 --steps 100
"""
import argparse
import contextlib
import logging
import multiprocessing
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import requests  # noqa: E402

import korvex.env  # noqa: E402
from korvex.common_utils import job_reporter  # noqa: E402
from job_service import Answer, JobService, sockets_to  # noqa: E402
from forwarding_proxy import ForwardingProxy  # noqa: E402


class KeptBytes:
    """The bytes a record wrote, kept for its upload, as korvex's image records keep them."""

    def __init__(self, data):
        self.data = data

    def read(self):
        return self.data

    def release(self):
        self.data = None


class FileRecord:
    # The bytes of the file, when records keep what they wrote (--files 2).
    kept = None

    def __init__(self, path):
        self.path, self.content_type, self.caption, self.priority = path, "IMAGE", "step image", 2
        if FileRecord.kept is not None:
            self.written = KeptBytes(FileRecord.kept)


def step_logs(step, image):
    data_log = {"probabilities": {"cat": 0.5 + step * 1e-4, "dog": 0.25}, "loss": {"total": 1.0 / step}}
    file_log = {"image": FileRecord(image)} if image else {}
    return data_log, file_log


def serve(connection, latency):
    """The child process: runs the service (and, when asked, a forwarding
    proxy) until asked for what arrived."""
    with JobService() as service, contextlib.ExitStack() as proxies:
        if latency:
            service.delay = lambda: latency / 1000
        connection.send(service.base_url)
        while True:
            command, argument = connection.recv()
            if command == "stop":
                return
            if command == "proxy":
                connection.send(proxies.enter_context(ForwardingProxy()).url)
                continue
            # Faults are acknowledged, so that they hold before the bench goes on.
            if command == "outage":
                service.outage(*argument)
                connection.send("ok")
                continue
            if command == "refuse":
                service.refused_steps = argument
                connection.send("ok")
                continue
            if command == "stall":
                service.stall()
                connection.send("ok")
                continue
            if command == "release":
                service.release()
                connection.send("ok")
                continue
            if command == "script":
                service.script(*argument)
                connection.send("ok")
                continue
            if command == "ends":
                connection.send([(r.json()["job_id"], r.status) for r in service.of("end")])
                continue
            # "payloads": the accepted payloads of one job, as (step, record types)
            connection.send([(p["step"], [record["type"] for record in p["payload"]["data"]])
                             for r in service.of("batch") if r.status == 200 and r.json()["job_id"] == argument
                             for p in r.json()["batch"]])


class Service:
    """The service in a child process, as seen from the bench."""

    def __init__(self, latency):
        self.connection, child = multiprocessing.Pipe()
        self.process = multiprocessing.Process(target=serve, args=(child, latency), daemon=True)
        self.process.start()
        self.base_url = self.connection.recv()

    def payloads(self, job_id):
        self.connection.send(("payloads", job_id))
        return self.connection.recv()

    def arrived_once(self, job_id, steps):
        return sorted(step for step, _ in self.payloads(job_id)) == list(range(1, steps + 1))

    def outage(self, seconds, status=None):
        self.connection.send(("outage", (seconds, status)))
        self.connection.recv()

    def refuse(self, steps):
        self.connection.send(("refuse", steps))
        self.connection.recv()

    def stall(self):
        self.connection.send(("stall", None))
        self.connection.recv()

    def release(self):
        self.connection.send(("release", None))
        self.connection.recv()

    def script(self, endpoint, *answers):
        self.connection.send(("script", (endpoint, *answers)))
        self.connection.recv()

    def proxy(self):
        """The address of a new forwarding proxy beside the service."""
        self.connection.send(("proxy", None))
        return self.connection.recv()

    def ended(self, job_id):
        """Whether the service took the job's end."""
        self.connection.send(("ends", None))
        return any(job == job_id and status == 200 for job, status in self.connection.recv())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.connection.send(("stop", None))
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


THREADED_RUN = """
    import sys, threading, time
    from korvex.common_utils.job_reporter import KorvexLogger

    class File:
        path, content_type, caption, priority = sys.argv[1], "IMAGE", "step image", 2

    def train(client, steps):
        for step in range(1, steps + 1):
            data_log = {"probabilities": {"cat": 0.5 + step * 1e-4, "dog": 0.25}, "loss": {"total": 1.0 / step}}
            client.log(step, data_log, {"image": File()} if File.path else {})

    client = KorvexLogger("bench-key", None, {"bench": "thread"})
    print(client.job_id, time.monotonic(), flush=True)
    threading.Thread(target=train, args=(client, int(sys.argv[2]))).start()
"""


def run_from_a_thread(service, steps, image):
    """The steps logged from a worker thread while the main thread returns;
    returns the seconds from the first step to the end of the process and
    the job id."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, ".env"), "w") as env:
            env.write(f"korvex_api_url_base={service.base_url}\n")
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(THREADED_RUN), image or "", str(steps)],
                                 cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, PYTHONPATH=korvex_path(), KORVEX_USER_ID="bench"))
        job_id, started = child.stdout.readline().split()
        _, errors = child.communicate(timeout=1800)
        took = time.monotonic() - float(started)
    if child.returncode != 0:
        print(errors[-3000:])
    return took, job_id


def run_through_outage(service, image, outage, steps=600, rate=20.0, outage_step=100):
    """The reporter through one outage; returns the job id, the seconds the
    run took and the number of files reported missing."""
    client = job_reporter.KorvexLogger("bench-key", None, {"bench": "outage"})
    started = time.perf_counter()
    with warnings.catch_warnings(record=True) as reported:
        warnings.simplefilter("always")
        for step in range(1, steps + 1):
            if step == outage_step:
                service.outage(outage)
            client.log(step, *step_logs(step, image if step % 10 == 0 else None))
            time.sleep(1 / rate)
        client.wait_for_completion()
        client.finish()
    missing = sum("was not uploaded" in str(warning.message) for warning in reported)
    return client.job_id, time.perf_counter() - started, missing


def report_outage(service, image, outage, steps=600):
    job_id, took, missing = run_through_outage(service, image, outage, steps)
    payloads = service.payloads(job_id)
    metrics = sorted(step for step, types in payloads if "NUMBER" in types)
    files = sum(types.count("IMAGE") for _, types in payloads)
    print(f"outage of {outage:g} s from step 100, {steps} steps, a file every tenth step: "
          f"metrics of {len(set(metrics))} of {steps} steps arrived "
          f"({'all, each once' if metrics == list(range(1, steps + 1)) else 'NOT ALL, OR TWICE'}), "
          f"{files} of {steps // 10} files arrived, {missing} reported missing; the run took {took:.0f} s")


def restart_at_finish(image, restart, steps=300):
    with Service(0.0) as service:
        korvex.env.env_config["korvex_api_url_base"] = service.base_url
        client = job_reporter.KorvexLogger("bench-key", None, {"bench": "restart"})
        for step in range(1, steps + 1):
            client.log(step, *step_logs(step, image if step % 10 == 0 else None))
            if step == steps - 5:
                client.wait_for_completion()  # the last five wait for finish
        client.wait_for_completion()
        service.outage(restart, 503)
        started = time.perf_counter()
        try:
            client.finish()
            outcome = "finish returned"
        except Exception as error:  # noqa: BLE001 - reported below
            outcome = f"finish raised {type(error).__name__}: {error}"
        took = time.perf_counter() - started
        arrived = sorted(step for step, _ in service.payloads(client.job_id))
        print(f"restart (503) for {restart:g} s from the start of finish, {steps} steps: {outcome} after {took:.0f} s; "
              f"{len(set(arrived))} of {steps} steps arrived "
              f"({'each once' if arrived == list(range(1, steps + 1)) else 'NOT ALL, OR TWICE'}); "
              f"job ended: {service.ended(client.job_id)}")


def refused_for_good(image, steps=600, refused_step=25):
    with Service(0.0) as service:
        korvex.env.env_config["korvex_api_url_base"] = service.base_url
        service.refuse({refused_step: 413})
        with warnings.catch_warnings(record=True) as reported:
            warnings.simplefilter("always")
            client = job_reporter.KorvexLogger("bench-key", None, {"bench": "refused"})
            for step in range(1, steps + 1):
                client.log(step, *step_logs(step, image if step % 10 == 0 else None))
            client.wait_for_completion()
            client.finish()
        arrived = sorted(step for step, _ in service.payloads(client.job_id))
        named = [str(w.message) for w in reported if f"step {refused_step} " in str(w.message)]
        expected = [step for step in range(1, steps + 1) if step != refused_step]
        print(f"step {refused_step} refused for good (413) among {steps} steps: {len(arrived)} steps arrived "
              f"({'all others, each once' if arrived == expected else 'NOT ALL OTHERS, OR TWICE'}), "
              f"{len(reported)} warning(s), {len(named)} naming step {refused_step}; "
              f"job ended: {service.ended(client.job_id)}")


CRASHING_RUN = """
    import sys, time
    from korvex.common_utils.job_reporter import KorvexLogger

    class File:
        path, content_type, caption, priority = sys.argv[1], "IMAGE", "step image", 2

    client = KorvexLogger("bench-key", None, {"bench": "crash"})
    print("started", flush=True)
    sys.stdin.readline()  # the service has stopped answering, or is gone
    for step in range(1, 101):
        client.log(step, {"m": {"step": step}}, {"image": File()} if step % 10 == 0 else {})
    print(time.monotonic(), flush=True)
    raise RuntimeError("the run crashed")
"""


def korvex_path():
    """PYTHONPATH for a child that imports the same korvex as this bench,
    a source tree or an installed package."""
    import korvex
    first = os.path.dirname(os.path.dirname(os.path.abspath(korvex.__file__)))
    return os.pathsep.join([first] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])


def exit_after_crash(image, dead, finish_timeout=10):
    """Prints the seconds from the crash to the end of the process."""
    service = Service(0.0)
    try:
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, ".env"), "w") as env:
                env.write(f"korvex_api_url_base={service.base_url}\njob_finish_timeout={finish_timeout}\n")
            child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CRASHING_RUN), image], cwd=folder,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=dict(os.environ, PYTHONPATH=korvex_path(),
                                                         KORVEX_USER_ID="bench"))
            child.stdout.readline()  # the job has started
            if dead == "holds every request":
                service.stall()
            else:
                service.__exit__()
                service = None
            child.stdin.write("go\n")
            child.stdin.flush()
            crashed = float(child.stdout.readline())
            _, errors = child.communicate(timeout=1800)
            took = time.monotonic() - crashed
    finally:
        if service is not None:
            service.__exit__()
    lost = [line for line in errors.splitlines() if "not delivered" in line]
    print(f"crash with the service that {dead}, default request time-outs, job_finish_timeout "
          f"{finish_timeout}: the process ended {took:.1f} s after the crash; {lost[-1] if lost else 'no count'}")


def connections_after_many_jobs(image, jobs=100, steps=50):
    with Service(0.0) as service:
        korvex.env.env_config["korvex_api_url_base"] = service.base_url
        port = int(service.base_url.rsplit(":", 1)[1].split("/")[0])
        complete = True
        started = time.perf_counter()
        for _ in range(jobs):
            client = job_reporter.KorvexLogger("bench-key", None, {"bench": "jobs"})
            for step in range(1, steps + 1):
                client.log(step, *step_logs(step, image if step % 10 == 0 else None))
            client.wait_for_completion()
            client.finish()
            complete = complete and service.arrived_once(client.job_id, steps)
        took = time.perf_counter() - started
        print(f"{jobs} jobs of {steps} steps in one process: {sockets_to(port)} connections open after the last "
              f"finish; every step arrived once: {complete}; {took:.1f} s")


def fork_kinds():
    def process():
        child = multiprocessing.get_context("fork").Process(target=abs, args=(1,))
        child.start()
        child.join()

    def pool():
        with_pool = multiprocessing.get_context("fork").Pool(2)
        with_pool.map(abs, range(4))
        with_pool.close()
        with_pool.join()

    kinds = {"Process": process, "Pool(2)": pool}
    try:
        import torch
        from torch.utils.data import DataLoader, TensorDataset
    except ImportError:
        return kinds

    def data_loader():
        list(DataLoader(TensorDataset(torch.arange(8.0)), batch_size=2, num_workers=2,
                        multiprocessing_context="fork"))

    kinds["DataLoader(num_workers=2)"] = data_loader
    return kinds


def timed(run):
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


def fork_with_upload_in_flight(image):
    kinds = fork_kinds()
    with Service(0.0) as service:
        korvex.env.env_config["korvex_api_url_base"] = service.base_url
        without = {name: timed(run) for name, run in kinds.items()}
        client = job_reporter.KorvexLogger("bench-key", None, {"bench": "fork"})
        service.stall()  # the upload of step 14's file stays under way
        for step in range(1, 16):
            client.log(step, *step_logs(step, image if step == 14 else None))
        time.sleep(0.5)
        with_job = {name: timed(run) for name, run in kinds.items()}
        service.release()
        client.finish()
        arrived = sorted(step for step, _ in service.payloads(client.job_id))
        ended = service.ended(client.job_id)
    for name in kinds:
        print(f"fork child ({name}) with an upload under way: {with_job[name]:.2f} s from the fork to its end, "
              f"{without[name]:.2f} s without a job")
    print(f"  the parent's job: {'every step once' if arrived == list(range(1, 16)) else 'NOT EVERY STEP ONCE'}, "
          f"job ended: {ended}")


@contextlib.contextmanager
def proxy_environment(proxy_url):
    """HTTP_PROXY names `proxy_url` (None: no proxy), and no other proxy
    setting of the machine's stands in its way."""
    names = [n for n in os.environ if n.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")]
    saved = {name: os.environ.pop(name) for name in names}
    if proxy_url:
        os.environ["HTTP_PROXY"] = proxy_url
    try:
        yield
    finally:
        os.environ.pop("HTTP_PROXY", None)
        os.environ.update(saved)


def finish_against_trickle(bound=5.0, through_proxy=False):
    with Service(0.0) as service:
        korvex.env.env_config["korvex_api_url_base"] = service.base_url
        earlier = korvex.env.env_config.get("job_finish_timeout")
        korvex.env.env_config["job_finish_timeout"] = bound
        proxy_url = service.proxy() if through_proxy else None
        route = "through a proxy (HTTP_PROXY)" if through_proxy else "directly"
        try:
            with proxy_environment(proxy_url):
                for part in ("headers", "body"):
                    client = job_reporter.KorvexLogger("bench-key", None, {"bench": "trickle"})
                    for step in range(2, 6):
                        client.log(step, *step_logs(step, None))
                    client.wait_for_completion()
                    service.script("batch", *[Answer(trickle=part)] * 10)
                    started = time.perf_counter()
                    try:
                        client.finish()
                        outcome = "finish returned"
                    except job_reporter.LoggingError as error:
                        outcome = f"LoggingError: {str(error).split(': ', 1)[1]}"
                    took = time.perf_counter() - started
                    left = (f"; {sockets_to(int(proxy_url.rsplit(':', 1)[1]))} connections to the proxy left open"
                            if proxy_url else "")
                    print(f"finish {route} against a batch answer whose {part} trickle at 1 byte/s, "
                          f"job_finish_timeout {bound:g}: {took:.1f} s; {outcome}{left}")
                    service.script("batch")
        finally:
            korvex.env.env_config["job_finish_timeout"] = earlier


def main():
    logging.getLogger("urllib3").setLevel(logging.ERROR)  # one line per retry otherwise
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--files", type=int, choices=[0, 1, 2], default=1,
                        help="one PNG file per step (1), the same kept in memory by its record as korvex's image "
                             "records keep what they wrote (2), or none (0)")
    parser.add_argument("--latency", type=float, nargs="+", default=[0.0, 5.0], help="service answer delay, ms")
    parser.add_argument("--outage", type=float, default=30.0, help="seconds of the outage run's outage (0: no run)")
    parser.add_argument("--restart", type=float, default=45.0, help="seconds of the restart at finish")
    parser.add_argument("--faults", type=int, choices=[0, 1], default=1, help="the runs of finishing and exiting")
    parser.add_argument("--lifecycle", type=int, choices=[0, 1], default=1,
                        help="many jobs in a process, forked children, a trickling answer")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "prototype_1_0_cat.png") if args.files else None
        if image:
            with open(image, "wb") as file:
                file.write(b"\x89PNG\r\n\x1a\n" + bytes(2048))
            if args.files == 2:
                FileRecord.kept = b"\x89PNG\r\n\x1a\n" + bytes(2048)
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
                threaded_time, threaded_job = run_from_a_thread(service, args.steps, image)
                threaded_rate = args.steps / threaded_time
                print(f"  logged from a worker thread while the main thread returns: {threaded_rate:.0f} steps/s, "
                      f"ratio {threaded_rate / plain_rate:.2f}, every payload arrived once: "
                      f"{service.arrived_once(threaded_job, args.steps)}, job ended: {service.ended(threaded_job)}")
        if args.outage:
            outage_image = image or os.path.join(folder, "prototype_1_0_cat.png")
            if not image:
                with open(outage_image, "wb") as file:
                    file.write(b"\x89PNG\r\n\x1a\n" + bytes(2048))
            with Service(0.0) as service:
                korvex.env.env_config["korvex_api_url_base"] = service.base_url
                report_outage(service, outage_image, args.outage)
        if args.faults:
            fault_image = os.path.join(folder, "prototype_1_0_cat.png")
            with open(fault_image, "wb") as file:
                file.write(b"\x89PNG\r\n\x1a\n" + bytes(2048))
            restart_at_finish(fault_image, args.restart)
            refused_for_good(fault_image)
            for dead in ("holds every request", "refuses every connection"):
                exit_after_crash(fault_image, dead)
        if args.lifecycle:
            lifecycle_image = os.path.join(folder, "prototype_1_0_cat.png")
            with open(lifecycle_image, "wb") as file:
                file.write(b"\x89PNG\r\n\x1a\n" + bytes(2048))
            connections_after_many_jobs(lifecycle_image)
            fork_with_upload_in_flight(lifecycle_image)
            finish_against_trickle()
            finish_against_trickle(through_proxy=True)


if __name__ == "__main__":
    main()
