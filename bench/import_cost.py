"""What importing korvex's framework modules costs over importing the framework.

Each case runs in fresh interpreters, alternating with its baseline: the time
of its import statements (inside the process, interpreter start left out) and
the growth of the resident set they cause. The baseline imports only the
framework that the module works on; the ratio shows what korvex adds (its own
modules, tqdm, the monitoring client, and triton's native library, which it
loads so that the other framework may follow in any order). Medians of the
repeats.

    python bench/import_cost.py [--repeats 7]
"""
import argparse
import json
import statistics
import subprocess
import sys

MEASURE = """
import json, sys, time
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 / 2**20
{before}
start, memory = time.perf_counter(), rss()
{statements}
print(json.dumps([time.perf_counter() - start, rss() - memory]))
"""

CASES = [
    # (case, baseline, what the process did before both)
    ("import korvex.vision.generation", "import torch", ""),
    ("import korvex.common_utils.runtime_pt", "import torch", ""),
    ("import korvex.vision.synthesis_tf", "import tensorflow", ""),
    ("import korvex.vision.generation", "import torch", "import tensorflow"),
]


def measure(statements, before):
    code = MEASURE.format(before=before, statements=statements)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(result.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    repeats = parser.parse_args().repeats
    for statements, baseline, before in CASES:
        runs = {statements: [], baseline: []}
        for _ in range(repeats):
            for key in runs:
                runs[key].append(measure(key, before))
        (case_time, case_memory), (base_time, base_memory) = [
            (statistics.median(run[0] for run in runs[key]), statistics.median(run[1] for run in runs[key]))
            for key in (statements, baseline)]
        after = f" (after {before})" if before else ""
        print(f"{statements}{after}: {case_time:.3f} s, +{case_memory:.0f} MiB; "
              f"{baseline}: {base_time:.3f} s, +{base_memory:.0f} MiB; "
              f"ratio {case_time / base_time:.2f} in time, {case_memory / base_memory:.2f} in memory")


if __name__ == "__main__":
    main()
