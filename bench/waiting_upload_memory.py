"""Peak memory of a long image run while its uploads wait on a slow job service.

A run logs one 224x224 RGB image per step straight through `Logger.verbose_log`
(PNG written, upload handed to the job client) while the loopback job service
of tests/job_service.py, in this process, answers every request after 2 to
3 s, as a service under load does: the steps' uploads pile up behind it.
Each run is a fresh interpreter; its peak resident set (ru_maxrss) is taken
once every step is logged, over its resident set before the run, so the cost
of imports and of encoding one image is left out. The run then finishes with
a short job_finish_timeout.

Cases: --steps (500) steps and a short run of 3 steps, each at
HELD_IMAGE_BYTES 0 (every image's bytes wait in a hidden file) and at the
default (256 MiB in memory). The waiting uploads should hold, per step, the
image's PNG bytes within the bound and a small margin, never its float
pixels (224x224x3 float32: 0.57 MiB a step).

Prints, per build and bound, the growth of the long and the short run in MiB,
their difference per step in KiB, and its ratio to the PNG bytes a step wrote
(target at HELD_IMAGE_BYTES 0: well below 1; at the default: about 1, the
bytes themselves); with --baseline NAME=SRC (a source tree built in place,
the build before), each build's growth over the baseline's.

    scripts/dev python bench/waiting_upload_memory.py [--steps 500] [--baseline before=/path/to/src]
"""
import argparse
import json
import os
import random
import socketserver
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
THIS_TREE = os.path.join(HERE, "..", "src")
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from job_service import JobService  # noqa: E402

# A run that exits while the service holds its requests breaks them off
# halfway; the service's traceback for each says nothing here.
socketserver.BaseServer.handle_error = lambda self, request, client_address: None

RUN = textwrap.dedent("""
    import json, os, resource, sys
    os.environ["WANDB_MODE"] = "disabled"
    import numpy as np
    import korvex.env
    from korvex.common_utils import run_ledger
    from korvex.common_utils.config import Config, UserConfig, VisionConfig
    from korvex.common_utils.job_reporter import LoggingError

    base_url, steps, bound = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    korvex.env.env_config["korvex_api_url_base"] = base_url
    korvex.env.env_config["job_finish_timeout"] = 2
    if bound != "default":
        run_ledger.HELD_IMAGE_BYTES = int(bound)

    def rss_kib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

    def config(key):
        return Config(user_config=UserConfig(verbose=1, korvex_api_key=key, korvex_logging=key is not None,
                                             korvex_org_slug="org", project_name="bench"),
                      vision_config=VisionConfig(class_list=["a", "b"], target_classes=[0], target_class_ix=[0]))

    rng = np.random.default_rng(0)
    logits = np.zeros((1, 2), dtype=np.float32)
    probs = np.full((1, 2), 0.5, dtype=np.float32)
    mask = np.array([[1.0, 0.0]])
    image = lambda: rng.random((1, 3, 224, 224), dtype=np.float32)
    # One image through a local run first: imports and first-use costs.
    warm = run_ledger.Logger(config(None), mask, [], [], None, None, "prototype")
    warm.verbose_log(1, logits, probs, None, [0.1], None, image(), None, logits)
    before = rss_kib()
    logger = run_ledger.Logger(config("bench-key"), mask, [], [], None, None, "prototype")
    png_bytes = 0
    for step in range(1, steps + 1):
        logger.verbose_log(step, logits, probs, None, [0.1], None, image(), None, logits)
        png_bytes += os.path.getsize(f"korvex_files/prototype_{step}_0_a.png")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"growth_kib": peak - before, "png_kib_per_step": png_bytes / steps / 1024}), flush=True)
    try:
        logger.finish()
    except LoggingError:
        pass
""")


def run_case(src, base_url, steps, bound):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(src), HF_HUB_OFFLINE="1")
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run([sys.executable, "-c", RUN, base_url, str(steps), bound], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise SystemExit(f"run failed ({src}, {steps} steps, bound {bound}):\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--short", type=int, default=3)
    parser.add_argument("--baseline", action="append", default=[], metavar="NAME=SRC")
    args = parser.parse_args()
    builds = [("this", THIS_TREE)] + [tuple(entry.split("=", 1)) for entry in args.baseline]
    latency = random.Random(0)
    growth = {}
    print(f"{'build':<10}{'bound':>9}{'long MiB':>10}{'short MiB':>11}{'KiB/step':>10}{'PNG KiB/step':>14}"
          f"{'ratio to PNG':>14}", flush=True)
    with JobService() as service:
        service.delay = lambda: latency.uniform(2.0, 3.0)
        for name, src in builds:
            for bound in ("0", "default"):
                long = run_case(src, service.base_url, args.steps, bound)
                short = run_case(src, service.base_url, args.short, bound)
                per_step = (long["growth_kib"] - short["growth_kib"]) / (args.steps - args.short)
                growth[name, bound] = long["growth_kib"]
                print(f"{name:<10}{bound:>9}{long['growth_kib'] / 1024:>10.1f}{short['growth_kib'] / 1024:>11.1f}"
                      f"{per_step:>10.1f}{long['png_kib_per_step']:>14.1f}"
                      f"{per_step / long['png_kib_per_step']:>14.2f}", flush=True)
    for name, _ in builds[1:]:
        for bound in ("0", "default"):
            print(f"bound {bound}: long run's growth, this / {name}: "
                  f"{growth['this', bound] / max(growth[name, bound], 1):.2f}")


if __name__ == "__main__":
    main()
