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
whose values could run to the end of the text, pairs between escaped
quotes (JSON texts inside JSON texts, escaped deeper at each pair, and one
long run of backslashes), and chains of what the rules without names look
for (addresses, private keys cut short, repr escapes, token prefixes,
credential headers, signed URL parameters, addresses whose passwords
run to a far "@", values and headers cut by escapes, in a repr or not,
escapes between separators and values), many quoted values under
"pass" names, and, for each rule, what it looks for repeated with no value
after it (header names, "://", "-----BEGIN", each token format's prefix,
"?sig="), token prefixes among them glued in one run of their own
alphabet ("sk-sk-...", "AIza-AIza-...") or after the separators and
escapes a prefix may follow inside a word ("run_hf_", "%3DAIza"). Then,
for every form of the scrubber's table of issuers' credentials, chains of
its credentials joined by "_", "-", "." or nothing, with a valid body and
with one too short ("ghp_<36>_ghp_<36>_...", "eyJ...eyJ...eyJ.eyJ..."),
the credentials of every form glued in turn, and a body that holds other
forms' prefixes; and a summary of their ratios.

Each time is the best of --repeats runs, so that other work on the machine
disturbs the ratio least. Goal: under 0.2 s at 100,000 characters, and at
most 12 times the tenth's time; a line that misses it ends in "MISSED".

Then an event of 11 MB, 200,000 lines "step N key=<32 hex digits> done"
in texts of 1,000 lines (one text may carry 1 MiB), each token of its own,
against the same lines with one token repeated:
every token is a secret to remember, so this shows what many distinct
secrets cost. Each runs once in a fresh interpreter, which reports its time
and how far its memory grew; goal: at most 3 times the one token's of both.

    python bench/monitoring_scrub.py [--repeats 5] [--only TEXT]
"""
import argparse
import base64
import copy
import os
import random
import subprocess
import sys
import time

import sentry_sdk

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from credential_forms import credential_formats, form_id, issued_credential, near_miss  # noqa: E402

LENGTH = 100_000
GOAL_SECONDS, GOAL_RATIO = 0.2, 12
TOKEN_LINES, TOKENS_GOAL_RATIO = 200_000, 3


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
        "'x://' chain": ("x://" * length)[:length],
        "one address, ':' and '@' after": ("x://" + ":@" * length)[:length],
        "'-----BEGIN ' chain": ("-----BEGIN " * length)[:length],
        "private keys without an END": ("-----BEGIN PRIVATE KEY-----a" * length)[:length],
        "repr escapes '\\n'": ("\\npassword: \\n" * length)[:length],
        "'hf_' chain": ("hf_" * length)[:length],
        "'Cookie: ' chain": ("Cookie: " * length)[:length],
        "'?sig=&sig=' chain": ("?sig=&sig=" * length)[:length],
        "addresses, one '@' at the end": ("a://u:p/" * length)[:length - 1] + "@",
        "addresses, '@' after each": ("a://u:p@h@" * length)[:length],
        "values cut by escapes": ("password=x\\n" * length)[:length],
        "headers cut by escapes": ("Cookie: a\\t" * length)[:length],
        "values cut by escapes, a repr": ("'" + "password=x\\n" * length)[:length],
        "escapes after separators": ("a:\\t" * length)[:length],
        "one separator, escapes after": ("password:" + "\\r\\n" * length)[:length],
        "quoted values under 'pass'": "".join(f"db_pass='{i:08d}' " for i in range(length // 18))[:length],
        "'&amp;sig=' chain": ("&amp;sig=" * length)[:length],
        "'\\u0026sig=' chain": ("\\u0026sig=" * length)[:length],
        **triggers_without_values(length),
        **credential_chains(length),
    }


# What each rule looks for, repeated with no value after it: a rule that
# scans on from each one to the end of its value, and from the next one
# again, shows here as a ratio near 100.
TRIGGERS = {
    "header 'Authorization: None'": "Authorization: None ",
    "header 'Cookie: null'": "Cookie: null ",
    "header 'Set-Cookie: ...'": "Set-Cookie: ... ",
    "header 'Proxy-Authorization:'": "Proxy-Authorization: ",
    "headers in prose": "No cookie: the answer was 401 ",
    "headers in prose, long words after": "No cookie: " + "w" * 40 + " " + "v" * 40 + " ",
    "headers after blanks": " " * 40 + "Cookie: null",
    "headers, repr of a list": "'Authorization: None', ",
    "headers, repr of a dict": "'Cookie': None, ",
    "'://'": "://",
    "'http://h:'": "http://h:",
    "'http://h:80/' and '@' far": "http://h:80/p?a=",
    "'-----BEGIN'": "-----BEGIN",
    "'-----BEGIN PRIVATE KEY-----' glued": "x-----BEGIN PRIVATE KEY-----",
    "'-----END PRIVATE KEY-----'": "-----END PRIVATE KEY-----",
    "'?sig='": "?sig=",
    "'sig=' without '?'": "sig=",
    "prefix 'glpat-'": "glpat-",
    "prefix 'AIza'": "AIza",
    "prefix 'sk_live_'": "sk_live_",
    "prefix 'GOCSPX-'": "GOCSPX-",
    "prefix 'eyJ'": "eyJ",
    "prefix 'eyJ.eyJ.'": "eyJ.eyJ.",
    "prefix 'eyJ', second part no claims": "eyJ" + "a" * 30 + ".x ",
    "prefix 'hooks.slack.com/services/T1/B1/'": "hooks.slack.com/services/T1/B1/",
    "prefix 'hooks.slack.com/services/'": "hooks.slack.com/services/",
    "prefix 'pypi-AgE'": "pypi-AgE",
    "prefix 'npm_'": "npm_",
    "prefix 'ghp_'": "ghp_",
    "prefix 'xoxb-'": "xoxb-",
    "prefix 'AKIA'": "AKIA",
    "prefix 'sk-'": "sk-",
    # Prefixes glued inside one run of their own alphabet, where every one
    # stands after a separator: a scan that reads the run again from each
    # shows here.
    "prefix 'AIza-'": "AIza-",
    "prefix 'eyJ-'": "eyJ-",
    "prefix 'github_pat_'": "github_pat_",
    "prefix 'sk-a1-'": "sk-a1-",
    "prefix 'glpat-' after '_'": "_glpat-",
    "prefix 'hf_' after '_'": "run_hf_",
    "prefix 'hf_' after a character outside ASCII": "\u2014hf_",
    "prefix 'AIza' after '%3D'": "%3DAIza",
    "prefix 'hf_' after '\\u201c'": "\\u201chf_",
    "prefix 'glpat-', a long body after": "glpat-" + "a" * 60 + "-",
    "web token heads joined by '.'": "eyJhbGciOi.",
    "two-part web tokens joined by '.'": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.",
    # Boundaries outside ASCII and percent-encoded stretches.
    "header in smart quotes": "\u201cCookie: \u201c",
    "values in unclosed quotes outside ASCII": "key: \u201c",
    "names glued after another script": "\u4ee4\u724ctoken\uff1a",
    "spaces outside ASCII around a full-width colon": "\u00a0Authorization\uff1a\u3000",
    "header names after full-width colons": "\uff1aAuthorization",
    "percent escapes nested": "%25253D",
    "an address inside an address": "https%3A%2F%2Fu%3A",
    "a signature parameter encoded twice": "%2526sig%253D",
}


def triggers_without_values(length):
    return {f"{name} chain": (trigger * length)[:length] for name, trigger in TRIGGERS.items()}


CHAIN_SEPARATORS = {"_": "_", "-": "-", ".": ".", "none": ""}


def credential_chains(length):
    """{name: one form's credentials, or its prefix with a short body,
    joined by one separator}, for every form of the table."""
    chains = {}
    for form in credential_formats():
        for body, unit in (("valid", issued_credential(form)), ("short", near_miss(form))):
            for separator_name, separator in CHAIN_SEPARATORS.items():
                link = unit + separator
                chains[f"chain {form_id(form)} {body} body, sep {separator_name}"] = \
                    (link * (length // len(link) + 1))[:length]
    # Every form's credential glued to the next one's, and a body that holds
    # the prefixes of other forms ("ghp_...eyJ...AKIA...dapi...").
    glued = "".join(issued_credential(form) for form in credential_formats())
    chains["chain of every form, glued in turn"] = (glued * (length // len(glued) + 1))[:length]
    chains["chain of a body holding prefixes"] = ("ghp_A1b" + "eyJAKIAdapiAIza" * length)[:length]
    return chains


def best_time(run, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def memory_mb(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field)) / 1024


def scrub_tokens(case):
    """Scrubs the text of many tokens in this process; prints its time and
    how far the memory grew, in MB."""
    hook = scrubbing_hook()
    rng = random.Random(0)
    one = rng.randbytes(16).hex()
    tokens = [one] * TOKEN_LINES if case == "one" else [rng.randbytes(16).hex() for _ in range(TOKEN_LINES)]
    lines = [f"step {i:07d} key={token} done\n" for i, token in enumerate(tokens)]
    # Texts of 1,000 lines, each within what one text may carry.
    texts = ["".join(lines[at:at + 1000]) for at in range(0, len(lines), 1000)]
    before = memory_mb("VmRSS")
    start = time.perf_counter()
    hook({"message": texts[0], "extra": {"log": texts[1:]}}, {})
    print(time.perf_counter() - start, memory_mb("VmHWM") - before, sum(map(len, texts)))


def tokens_case(case):
    result = subprocess.run([sys.executable, __file__, "--tokens", case], capture_output=True, text=True, check=True)
    seconds, grown, length = result.stdout.split()
    return float(seconds), float(grown), int(length)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", default="", help="run only the cases whose names hold this text")
    parser.add_argument("--tokens", choices=["one", "distinct"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.tokens:
        return scrub_tokens(args.tokens)
    hook = scrubbing_hook()

    def scrub_time(text):
        frame = {"context_line": text, "vars": {"blob": text}}
        event = {"exception": {"values": [{"stacktrace": {"frames": [frame]}}]}}
        return best_time(lambda: hook(copy.deepcopy(event), {}), args.repeats)

    short_texts = texts(LENGTH // 10)
    chain_ratios = []
    for name, text in texts(LENGTH).items():
        if args.only not in name:
            continue
        long, short = scrub_time(text), scrub_time(short_texts[name])
        missed = "" if long < GOAL_SECONDS and long / short <= GOAL_RATIO else "  MISSED"
        if name.startswith("chain "):
            chain_ratios.append((long / short, long, name))
        print(f"{name:44s} {len(text):7d} chars {long * 1e3:8.2f} ms, a tenth {short * 1e3:7.2f} ms,"
              f" ratio {long / short:5.1f}{missed}")
    if chain_ratios:
        lowest, highest, slowest = min(chain_ratios), max(chain_ratios), max(chain_ratios, key=lambda r: r[1])
        print(f"{len(chain_ratios)} credential chains: ratios {lowest[0]:.1f} ({lowest[2]}) to {highest[0]:.1f}"
              f" ({highest[2]}); slowest {slowest[1] * 1e3:.2f} ms ({slowest[2]})")

    if args.only:
        return
    (one_time, one_grown, length), (time_, grown, _) = tokens_case("one"), tokens_case("distinct")
    time_ratio, memory_ratio = time_ / one_time, grown / one_grown
    missed = "" if max(time_ratio, memory_ratio) <= TOKENS_GOAL_RATIO else "  MISSED"
    print(f"{TOKEN_LINES} distinct tokens in {length / 1e6:.1f} MB: {time_:.2f} s, +{grown:.0f} MB;"
          f" one token: {one_time:.2f} s, +{one_grown:.0f} MB; ratios {time_ratio:.1f} and {memory_ratio:.1f}{missed}")

if __name__ == "__main__":
    main()
