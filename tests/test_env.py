"""Settings: built-in defaults overlaid by the .env file read at import."""
import json

import pytest

# Each case: the .env file's text, then (getter, key, safe) -> expected, where
# expected is ("value", v) or ("error", ExceptionName, message or None).
GUARD = ("Key 'extra' found in .env but not in default config. "
         "This could result in issues in the packaged library.")
NO_VALUE = "Key '{key}' in .env has no value: write it as {key}=<value>."
CASES = {
    "no file": (None, [
        (("get_env_str", "log_level", True), ("value", "INFO")),
        (("get_env_bool", "suppress_warnings", True), ("value", True)),
        (("get_env_value", "suppress_warnings", True), ("value", True)),
        (("get_env_str", "suppress_warnings", True), ("value", "True")),
        (("get_env_int", "suppress_warnings", True), ("value", 1)),
        (("get_env_float", "suppress_warnings", True), ("value", 1.0)),
        (("get_env_value", "missing", True), ("value", None)),
        (("get_env_str", "missing", True), ("value", "None")),
        (("get_env_bool", "missing", True),
         ("error", "ValueError", "Value for key 'missing' must be 'True' or 'False'.")),
        (("get_env_int", "missing", True), ("error", "TypeError", None)),
        (("get_env_int", "log_level", True), ("error", "ValueError", None)),
        (("get_env_value", "korvex_api_url_base", True), ("value", "https://app.korvex.ai/api")),
    ]),
    "overrides": ("suppress_warnings=False\nlog_level=DEBUG\n", [
        (("get_env_bool", "suppress_warnings", True), ("value", False)),
        (("get_env_value", "suppress_warnings", True), ("value", "False")),
        (("get_env_str", "log_level", True), ("value", "DEBUG")),
    ]),
    "lower-case boolean": ("suppress_warnings=false\n", [
        (("get_env_bool", "suppress_warnings", True),
         ("error", "ValueError", "Value for key 'suppress_warnings' must be 'True' or 'False'.")),
    ]),
    # A line without "=" gives the key no value at all, not a text.
    "keys without a value": ("log_level\nsuppress_warnings\nextra\n", [
        (("get_env_str", "log_level", True), ("error", "ValueError", NO_VALUE.format(key="log_level"))),
        (("get_env_value", "log_level", True), ("error", "ValueError", NO_VALUE.format(key="log_level"))),
        (("get_env_bool", "suppress_warnings", True),
         ("error", "ValueError", NO_VALUE.format(key="suppress_warnings"))),
        (("get_env_value", "extra", True), ("error", "KeyError", GUARD)),
        (("get_env_value", "extra", False), ("error", "ValueError", NO_VALUE.format(key="extra"))),
        (("get_env_str", "missing", True), ("value", "None")),
    ]),
    "key only in file": ("extra=42\n", [
        (("get_env_value", "extra", True), ("error", "KeyError", GUARD)),
        (("get_env_int", "extra", True), ("error", "KeyError", GUARD)),
        (("get_env_bool", "extra", "yes"), ("error", "KeyError", GUARD)),
        (("get_env_value", "extra", False), ("value", "42")),
        (("get_env_int", "extra", 0), ("value", 42)),
    ]),
}

PROBE = """
import json, sys
from korvex import env
out = []
for getter, key, safe in json.loads(sys.argv[1] if len(sys.argv) > 1 else {calls!r}):
    try:
        out.append(["value", getattr(env, getter)(key, safe)])
    except Exception as e:
        out.append(["error", type(e).__name__, e.args[0] if e.args else None])
print(json.dumps(out))
"""


@pytest.mark.parametrize("name", list(CASES))
def test_settings_table(name, tmp_path, run_python):
    text, cases = CASES[name]
    if text is not None:
        (tmp_path / ".env").write_text(text)
    calls = [list(call) for call, _ in cases]
    result = run_python(PROBE.format(calls=json.dumps(calls)), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout.strip().splitlines()[-1])
    for (call, expected), actual in zip(cases, got):
        if expected[0] == "value":
            assert actual == list(expected), call
            assert type(actual[1]) is type(expected[1]), call
        else:
            assert actual[:2] == list(expected[:2]), call
            if expected[2] is not None:
                assert actual[2] == expected[2], call


def test_env_file_found_from_working_directory_upward(tmp_path, run_python):
    (tmp_path / ".env").write_text("log_level=WARNING\n")
    nested = tmp_path / "runs" / "today"
    nested.mkdir(parents=True)
    result = run_python("from korvex import env; print(env.get_env_str('log_level'))", cwd=nested)
    assert result.stdout.strip() == "WARNING", result.stderr


def test_file_values_overlay_defaults_in_order(tmp_path, run_python):
    (tmp_path / ".env").write_text("extra=1\nlog_level=ERROR\n")
    result = run_python(
        "from korvex import env; print(list(env.env_config.items())); print(dict(env.local_env_config))",
        cwd=tmp_path)
    merged, local = result.stdout.strip().splitlines()
    assert merged == ("[('korvex_api_url_base', 'https://app.korvex.ai/api'), ('log_level', 'ERROR'), "
                      "('suppress_warnings', True), ('job_finish_timeout', 300), ('extra', '1')]")
    assert local == "{'extra': '1', 'log_level': 'ERROR'}"


@pytest.mark.parametrize("encoding, text", [
    ("latin-1", "# réglages de l'outil\nlog_level=INFO\n"),
    ("utf-16", "# réglages de l'outil\nlog_level=INFO\n"),
    # Plain ASCII without a byte order mark decodes as UTF-8, with a NUL
    # after every character.
    ("utf-16-le", "log_level=INFO\n"),
], ids=["Latin-1", "UTF-16", "UTF-16-LE without BOM"])
def test_env_file_that_is_not_utf8_is_named_on_import(tmp_path, run_python, encoding, text):
    """Another tool's .env in a parent folder: the import names that file."""
    env_file = tmp_path / ".env"
    env_file.write_bytes(text.encode(encoding))
    nested = tmp_path / "project"
    nested.mkdir()

    result = run_python("import korvex.common_utils.console", cwd=nested)

    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1] == (
        f"ValueError: The .env file {env_file} is not UTF-8 text. Settings are read from the first .env "
        "found from the working folder upward: save this one as UTF-8, or work from a folder with a "
        ".env of its own.")


class TextKey(str):
    pass


@pytest.mark.parametrize("key, type_name", [(None, "NoneType"), (b"log_level", "bytes"),
                                            (TextKey("log_level"), "TextKey")])
@pytest.mark.parametrize("getter", ["get_env_value", "get_env_bool", "get_env_str",
                                    "get_env_int", "get_env_float"])
def test_key_must_be_exactly_text(getter, key, type_name):
    from korvex import env
    with pytest.raises(TypeError) as error:
        getattr(env, getter)(key)
    assert str(error.value) == (f"Argument 'key' has incorrect type (expected str, got {type_name})")


@pytest.mark.parametrize("call, message", [
    (lambda f: f(), "get_env_value() takes at least 1 positional argument (0 given)"),
    (lambda f: f(safe=False), "get_env_value() takes at least 1 positional argument (0 given)"),
    (lambda f: f("a", True, 3), "get_env_value() takes at most 2 positional arguments (3 given)"),
    (lambda f: f("a", bad=1), "get_env_value() got an unexpected keyword argument 'bad'"),
    (lambda f: f("a", key="b"), "get_env_value() got multiple values for keyword argument 'key'"),
    # The counts are checked before the keywords.
    (lambda f: f("a", True, 3, bad=1), "get_env_value() takes at most 2 positional arguments (3 given)"),
    (lambda f: f("a", True, 3, key="b"), "get_env_value() takes at most 2 positional arguments (3 given)"),
    (lambda f: f(bad=1), "get_env_value() takes at least 1 positional argument (0 given)"),
], ids=["missing", "only the default", "too many", "unknown keyword", "twice", "too many, unknown keyword",
        "too many, twice", "missing, unknown keyword"])
def test_bad_calls_raise_the_argument_count_messages(call, message):
    from korvex import env
    with pytest.raises(TypeError) as error:
        call(env.get_env_value)
    assert str(error.value) == message


def test_errors_name_any_key():
    from korvex import env
    key = "\ud800"  # text that UTF-8 cannot encode
    with pytest.raises(ValueError) as error:
        env.get_env_bool(key)
    assert error.value.args == (f"Value for key '{key}' must be 'True' or 'False'.",)


def test_getters_read_the_module_namespace_at_call_time(monkeypatch):
    from korvex import env
    monkeypatch.setitem(env.env_config, "log_level", "DEBUG")
    assert env.get_env_str("log_level") == "DEBUG"
    monkeypatch.setattr(env, "get_env_value", lambda key, safe=True: "False")
    assert env.get_env_bool("anything") is False


def test_signature_and_help():
    import inspect

    from korvex import env
    assert str(inspect.signature(env.get_env_int)) == "(key, safe=True)"
    assert "KeyError" in env.get_env_value.__doc__ and "None" in env.get_env_value.__doc__
    assert env.get_env_bool.__doc__ is None
