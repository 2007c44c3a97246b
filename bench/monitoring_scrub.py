"""How korvex's secret scrubbing grows with the length of an event's texts.

Scrubs one event per text kind, each holding one long text as a frame's
variable and as its source line, with
the hook that korvex's monitoring client runs before an event leaves the
process, at 100,000 characters and at a tenth of that, in this process, and
prints both times and their ratio: about 10 where the cost grows with the
length, about 100 where it grows with its square. The texts that would:
one long word that repeats a credential word ("keykey..."), one long name
before "=", many ordinary pairs and options, many secrets whose copies are
looked for in the whole event, chains of names and values ("a:a:a:",
"a=a=a=", a bytes.hex(":") dump, a PATH), chains of credential names
whose values could run to the end of the text, and pairs between escaped
quotes (JSON texts inside JSON texts, escaped deeper at each pair, and one
long run of backslashes).

Each time is the best of --repeats runs, so that other work on the machine
disturbs the ratio least. Goal: under 0.2 s at 100,000 characters, and at
most 12 times the tenth's time; a line that misses it ends in "MISSED".

    python bench/monitoring_scrub.py [--repeats 5]
"""
import argparse
import base64
import copy
import os
import random
import time

import sentry_sdk

LENGTH = 100_000
GOAL_SECONDS, GOAL_RATIO = 0.2, 12


def scrubbing_hook():
    """The before_send hook of korvex's client, caught as monitoring starts it."""
    os.environ["KORVEX_SENTRY_DSN"] = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1"
    hooks, real_client = [], sentry_sdk.Client

    def client(*args, **kwargs):
        hooks.append(kwargs["before_send"])
        return real_client(*args, **kwargs)

    sentry_sdk.Client = client
    import korvex
    korvex.__version__ = "1.2.3"
    from korvex.common_utils import monitoring  # noqa: F401
    sentry_sdk.Client = real_client
    [hook] = hooks
    return hook


def texts(length):
    rng = random.Random(0)
    words = ["the", "key", "token", "session", "monkey", "inside", "value", "author:", "x=1"]
    return {
        "base64": base64.b64encode(rng.randbytes(length * 3 // 4)).decode(),
        "prose with credential words": " ".join(rng.choice(words) for _ in range(length // 4))[:length],
        "one long word": "k" * length,
        "one word repeating 'key'": "key" * (length // 3),
        "one long name before '='": ("a_" * length)[:length - 2] + "=v",
        "ordinary pairs 'key: x'": ("key: model " * length)[:length],
        "command-line options": ("--epochs 3 --token-ids 7 " * length)[:length],
        "many secrets": "".join(f"password={i:08d} " for i in range(length // 18))[:length],
        "'a:' chain": ("a:" * length)[:length],
        "'a=' chain": ("a=" * length)[:length],
        "bytes.hex(':') dump": rng.randbytes(length).hex(":")[:length],
        "PATH": os.pathsep.join(f"/opt/tools-{i}/bin" for i in range(length))[:length],
        "'password=' chain": ("password=" * length)[:length],
        "'key=' chain": ("key=" * length)[:length],
        "'key: '' chain": ("key: '" * length)[:length],
        "'--token ' chain": ("--token " * length)[:length],
        "source-like line": ("password: Dict[str, " * length)[:length],
        "escaped JSON pairs": ('{\\"token\\": \\"a1\\", \\"password\\": \\"b2\\"} ' * length)[:length],
        "escaped deeper at each pair": "".join('\\"key\\": ' + "\\" * depth + '"a ' for depth in range(length))[:length],
        "one run of backslashes": ('\\"key\\": ' + "\\" * length)[:length],
    }


def best_time(run, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    hook = scrubbing_hook()

    def scrub_time(text):
        frame = {"context_line": text, "vars": {"blob": text}}
        event = {"exception": {"values": [{"stacktrace": {"frames": [frame]}}]}}
        return best_time(lambda: hook(copy.deepcopy(event), {}), args.repeats)

    short_texts = texts(LENGTH // 10)
    for name, text in texts(LENGTH).items():
        long, short = scrub_time(text), scrub_time(short_texts[name])
        missed = "" if long < GOAL_SECONDS and long / short <= GOAL_RATIO else "  MISSED"
        print(f"{name:30s} {len(text):7d} chars {long * 1e3:8.2f} ms, a tenth {short * 1e3:7.2f} ms,"
              f" ratio {long / short:5.1f}{missed}")

if __name__ == "__main__":
    main()
