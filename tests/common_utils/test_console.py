"""The console channel: info lines, warnings, errors and the logging set-up,
read from a fresh interpreter's standard error and exit status."""
import pytest


def console_run(run_python, body, env_file=None, cwd=None, env=None):
    if env_file is not None:
        (cwd / ".env").write_text(env_file)
    code = "from korvex.common_utils import console\n" + body
    return run_python(code, cwd=cwd, env=env)


@pytest.mark.parametrize("env_file, body, stderr", [
    (None, "console.configure_logging(); console.log('hello')", "INFO: hello\n"),
    ("log_level=WARNING\n", "console.configure_logging(); console.log('hello')", ""),
    ("log_level=DEBUG\n", "console.configure_logging(); console.log('hello')", "INFO: hello\n"),
    (None, "console.log('before'); console.configure_logging(); console.log('after')", ""),
    (None, "console.configure_logging(); console.print_error(ValueError('bad'))", "ERROR: bad\n"),
    (None, "console.configure_logging(); console.print_error(ValueError('bad'), '')", "ERROR: bad\n"),
    (None, "console.configure_logging(); console.print_error(ValueError('bad'), 'custom', exit=0)",
     "ERROR: custom\n"),
    (None, "console.configure_logging(); console.print_warning('careful')", "\n\nWARNING: careful\n\n"),
], ids=["info shown", "level WARNING hides info", "level DEBUG", "configured too late",
        "error line", "empty message", "custom message, exit 0", "warning format"])
def test_messages(env_file, body, stderr, tmp_path, run_python):
    result = console_run(run_python, body, env_file, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == stderr


LOG_LEVEL_REFUSED = ("ValueError: Setting 'log_level' must be a logging level name such as DEBUG, INFO, "
                     "WARNING or ERROR, in any case, not {!r}.")


@pytest.mark.parametrize("env_file, outcome", [
    ("log_level=debug\n", "INFO: hello\nDEBUG: detail\n"),
    ("log_level=Warning\n", ""),
    ("log_level=info\n", "INFO: hello\n"),
    ("log_level=ERROR\n", ""),
    ("log_level=verbose\n", LOG_LEVEL_REFUSED.format("verbose")),
    ("log_level=\n", LOG_LEVEL_REFUSED.format("")),
    ("log_level\n", "ValueError: Key 'log_level' in .env has no value: write it as log_level=<value>."),
], ids=["debug", "Warning", "info", "ERROR", "unknown name", "empty", "key without ="])
def test_log_level_in_any_case_or_refused_by_name(env_file, outcome, tmp_path, run_python):
    body = "import logging\nconsole.configure_logging(); console.log('hello'); logging.debug('detail')"
    result = console_run(run_python, body, env_file, cwd=tmp_path)
    if outcome.startswith("ValueError"):
        assert result.returncode == 1 and result.stderr.strip().splitlines()[-1] == outcome
    else:
        assert result.returncode == 0, result.stderr
        assert result.stderr == outcome


def test_log_level_is_checked_only_when_it_is_applied(tmp_path, run_python):
    """A root logger with handlers keeps them and its level, so the setting
    is not used and an unknown name in it does no harm."""
    body = ("import logging\nlogging.basicConfig(level='INFO', format='own: %(message)s')\n"
            "console.configure_logging(); console.log('hello')")
    result = console_run(run_python, body, "log_level=verbose\n", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "own: hello\n"


def test_error_with_exit_ends_with_status_2_after_the_line(tmp_path, run_python):
    result = console_run(run_python, "console.configure_logging()\n"
                         "console.print_error(ValueError('bad'), exit=True)\nprint('not reached')",
                         cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr == "ERROR: bad\n" and result.stdout == ""


def test_suppressing_warnings_filters_frameworks(tmp_path, run_python):
    body = """
import os, warnings, types
console.configure_logging()
for name in ["torch.nn.modules", "tensorflow", "mytool"]:
    module = types.ModuleType(name)  # a warning's module is its caller's __name__
    exec("import warnings\\ndef go(): warnings.warn('from ' + __name__)", module.__dict__)
    module.go()
print(os.environ.get("TF_CPP_MIN_LOG_LEVEL"))
"""
    result = console_run(run_python, body, cwd=tmp_path)
    assert result.stdout.strip() == "2"
    assert "from mytool" in result.stderr
    assert "torch" not in result.stderr and "tensorflow" not in result.stderr


def test_without_suppression_only_logging_is_set_up(tmp_path, run_python):
    body = """
import os
console.configure_logging()
console.print_warning('careful')
print(os.environ.get("TF_CPP_MIN_LOG_LEVEL"))
"""
    result = console_run(run_python, body, "suppress_warnings=False\n", cwd=tmp_path,
                         env={"TF_CPP_MIN_LOG_LEVEL": ""})
    assert result.stdout.strip() == ""
    assert "UserWarning: careful" in result.stderr
    assert "\n\nWARNING: careful" not in result.stderr


def test_simple_warning_format():
    from korvex.common_utils import console
    assert console.simple_warning_format("careful", UserWarning, "f.py", 3) == "\n\nWARNING: careful\n\n"
    assert console.simple_warning_format(UserWarning("w"), UserWarning, "f.py", 3, "x") == "\n\nWARNING: w\n\n"


@pytest.mark.parametrize("call, message", [
    (lambda c: c.log(None), "Argument 'message' has incorrect type (expected str, got NoneType)"),
    (lambda c: c.print_error("x"), "Argument 'e' has incorrect type (expected Exception, got str)"),
    (lambda c: c.print_error(ValueError(), 3), "Argument 'message' has incorrect type (expected str, got int)"),
    (lambda c: c.print_warning("x", None), "Argument 'level' has incorrect type (expected str, got NoneType)"),
    (lambda c: c.print_warning(), "print_warning() takes at least 1 positional argument (0 given)"),
], ids=["log", "error object", "error message", "warning level", "warning arity"])
def test_refused_arguments(call, message):
    from korvex.common_utils import console
    with pytest.raises(TypeError) as error:
        call(console)
    assert str(error.value) == message


def test_monitoring_is_looked_up_at_call_time(monkeypatch):
    from korvex.common_utils import console
    seen = []
    monkeypatch.setattr(console.monitoring, "capture_exception", lambda e: seen.append(("exception", e)))
    monkeypatch.setattr(console.monitoring, "capture_message", lambda m, lvl: seen.append((m, lvl)))
    error = ValueError("bad")
    console.print_error(error)
    with pytest.warns(UserWarning, match="careful"):
        console.print_warning("careful")
    assert seen == [("exception", error), ("careful", "warning")]


def test_an_exit_flag_without_a_truth_value_raises_its_error(monkeypatch):
    from korvex.common_utils import console
    monkeypatch.setattr(console.monitoring, "capture_exception", lambda e: None)

    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth value")

    with pytest.raises(RuntimeError, match="no truth value"):
        console.print_error(ValueError("bad"), exit=NoTruth())


@pytest.mark.parametrize("action, module, shown", [
    ("ignore", "korvex", []),
    ("ignore", r"korvex\.common_utils\.console$", []),
    ("ignore", "__main__|test_console|tests", ["careful", "careful"]),
    ("always", "korvex", ["careful", "careful"]),
], ids=["package filter", "module filter", "caller's filter", "shown"])
def test_warnings_belong_to_the_console_module(monkeypatch, action, module, shown):
    import warnings

    from korvex.common_utils import console
    monkeypatch.setattr(console.monitoring, "capture_message", lambda m, lvl: None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings(action, module=module)
        console.print_warning("careful")
        console.print_warning("careful")
    assert [str(w.message) for w in caught] == shown
    assert all(w.filename == console.__file__ and w.category is UserWarning for w in caught)


def test_a_warning_shows_once_where_the_host_shows_it_once(monkeypatch):
    import warnings

    from korvex.common_utils import console
    monkeypatch.setattr(console.monitoring, "capture_message", lambda m, lvl: None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        for _ in range(3):
            console.print_warning("careful")
        console.print_warning("other")
    assert [str(w.message) for w in caught] == ["careful", "other"]


def test_help_on_configure_logging_says_what_it_sets():
    from korvex.common_utils.console import configure_logging

    for setting in ("log_level", "suppress_warnings", "TF_CPP_MIN_LOG_LEVEL"):
        assert setting in configure_logging.__doc__
