"""Credentials made from the scrubber's own table of issuers' forms
(`monitoring.credential_formats`), so that tests and benches try every form,
a new one included, without listing any.

    for form in credential_formats():
        token = issued_credential(form, rng)   # as its issuer makes one
        secret_part(form, token)              # what must not arrive
        near_miss(form)                       # its prefix, a body too short
"""
import random


def credential_formats():
    from korvex.common_utils import monitoring
    return monitoring.credential_formats


def form_id(form):
    return form["prefix"].rstrip("/")


def issued_credential(form, rng=None):
    """A credential of `form`: each part starts with its head, holds a
    digit and both cases where its alphabet has them, and is long enough
    for the form's length and random run; a form of a fixed length (its
    separators included) has just that length, its parts alike."""
    rng = rng or random.Random(form["prefix"])
    letters_and_digits = [c for c in form["alphabet"] if c.isalnum()]
    mixed = "".join(c for c in "A1b" if c in form["alphabet"])
    heads = [form["heads"][part] if part < 2 else "" for part in range(form["parts"])]
    sizes = [max(form["shortest"], form["random_run"]) + 4] * form["parts"]
    if form["longest"]:
        room = form["longest"] - len(form["separator"]) * (form["parts"] - 1) - len("".join(heads))
        sizes = [room // form["parts"] + (part < room % form["parts"]) - len(mixed) for part in range(form["parts"])]
    parts = [head + mixed + "".join(rng.choice(letters_and_digits) for _ in range(size))
             for head, size in zip(heads, sizes)]
    return form["prefix"] + form["separator"].join(parts)


def secret_part(form, token):
    """What goes of `token`: all of it, or its body where the prefix names
    the service and stays."""
    return token[len(form["prefix"]):] if form["keeps_prefix"] else token


def near_miss(form):
    """The form's prefix with a body too short to be a credential."""
    return form["prefix"] + "".join(c for c in form["alphabet"] if c.isalnum())[:3]
