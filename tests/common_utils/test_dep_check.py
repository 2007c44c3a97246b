"""Requirement lists, installed-package checks and framework-mode validation."""
import json
from pathlib import Path
from types import SimpleNamespace

import pytest

from korvex.common_utils import requirements

from korvex.common_utils import dep_check

import pkg_resources  # already imported, without its deprecation warning, by dep_check

MISSING = "korvex-no-such-distribution>=1.0"
CONFLICT = "torch>=999.0"
PRESENT = "torch>=1.13.0"

NOT_INSTALLED = "Korvex requires '{}' to run but it is not currently installed."
TOO_OLD = ("Korvex requires '{}' to run. The package was found on the system but it does not meet "
           "the version requirements.")


def entry(requirement, optional=False):
    return {"requirement": requirement, "optional": optional}


@pytest.fixture
def required(monkeypatch):
    """Records every specifier handed to pkg_resources.require (which still runs)."""
    seen = []

    def require(requirement):
        seen.append(requirement)
        return pkg_resources.require(requirement)

    monkeypatch.setattr(dep_check, "pkg_resources", SimpleNamespace(
        require=require, VersionConflict=pkg_resources.VersionConflict,
        DistributionNotFound=pkg_resources.DistributionNotFound))
    return seen


@pytest.fixture
def installed(tmp_path, monkeypatch):
    """Stands a folder of distributions in for the installed ones: call it with
    {name: (version, [requirements])}; returns the specifiers examined."""
    seen = []

    def install(distributions):
        for name, (version, requires) in distributions.items():
            info = tmp_path / f"{name.replace('-', '_')}-{version}.dist-info"
            info.mkdir()
            (info / "METADATA").write_text("".join(
                [f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"]
                + [f"Requires-Dist: {requirement}\n" for requirement in requires]))
        working_set = pkg_resources.WorkingSet([str(tmp_path)])

        def require(requirement):
            seen.append(requirement)
            return working_set.require(requirement)

        monkeypatch.setattr(dep_check, "pkg_resources", SimpleNamespace(
            require=require, VersionConflict=pkg_resources.VersionConflict,
            DistributionNotFound=pkg_resources.DistributionNotFound))
        return seen

    return install


@pytest.fixture
def tags(monkeypatch):
    seen = []
    monkeypatch.setattr(dep_check, "monitoring",
                        SimpleNamespace(set_tag=lambda *args, **kwargs: seen.append((args, kwargs))))
    return seen


# Requirement lists

def test_framework_lists():
    tf_list, torch_list = requirements.optional_requirements["tensorflow"], requirements.optional_requirements["torch"]
    assert list(requirements.optional_requirements) == ["tensorflow", "torch"]
    assert [e["optional"] for e in tf_list] == [False, True]
    assert tf_list[1]["requirement"] == "tensorflow-macos>=2.5.0; platform_system=='Darwin'"
    assert [e["requirement"] for e in torch_list] == ["torch>=1.13.0", "torchvision>=0.14.0", "timm>=0.9.12"]
    for e in tf_list + torch_list:
        assert list(e) == ["requirement", "optional"] and type(e["optional"]) is bool


def test_extras_list_every_specifier_of_each_mode():
    assert list(requirements.EXTRAS_REQUIRE) == ["with-tensorflow", "with-torch"]
    for mode, entries in requirements.optional_requirements.items():
        assert requirements.EXTRAS_REQUIRE["with-" + mode] == [e["requirement"] for e in entries]


def test_install_requires_names_no_framework():
    assert len(requirements.INSTALL_REQUIRES) == 9
    names = {pkg_resources.Requirement.parse(text).project_name for text in requirements.INSTALL_REQUIRES}
    assert not names & {"torch", "torchvision", "timm", "tensorflow", "tensorflow-macos"}


def package_extras():
    tomllib = pytest.importorskip("tomllib")
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    extras = tomllib.loads(pyproject.read_text())["project"]["optional-dependencies"]
    return {name: [pkg_resources.Requirement.parse(text) for text in texts] for name, texts in extras.items()}


# The package's own TensorFlow extra installs the framework as tensorflow-cpu.
@pytest.mark.parametrize("mode,extra,listed,installed_as", [
    ("torch", "torch", "torch", "torch"),
    ("torch", "torch", "torchvision", "torchvision"),
    ("torch", "torch", "timm", "timm"),
    ("tensorflow", "tensorflow", "tensorflow", "tensorflow-cpu"),
], ids=["torch", "torchvision", "timm", "tensorflow"])
def test_package_extras_state_the_requirement_lists_minimums(mode, extra, listed, installed_as):
    [wanted] = [pkg_resources.Requirement.parse(e["requirement"]) for e in requirements.optional_requirements[mode]
                if pkg_resources.Requirement.parse(e["requirement"]).key == listed]
    [stated] = [req for req in package_extras()[extra] if req.key == installed_as]
    assert stated.specifier == wanted.specifier


def test_requirement_spec_declares_its_keys():
    spec = requirements.RequirementSpec
    assert spec.__required_keys__ == {"requirement", "optional"}
    assert requirements.RequirementList.__args__ == (spec,)
    assert requirements.OptionalRequirements.__args__ == (str, requirements.RequirementList)


# is_installed

@pytest.mark.parametrize("entries,examined", [
    ([], []),
    ([entry(MISSING, True), entry(CONFLICT, 1)], []),
    ([entry(PRESENT), entry(MISSING, optional=True)], [PRESENT]),
    (requirements.optional_requirements["torch"], ["torch>=1.13.0", "torchvision>=0.14.0", "timm>=0.9.12"]),
], ids=["empty", "all-optional", "optional-skipped", "torch-list"])
def test_is_installed_passes(required, entries, examined):
    assert dep_check.is_installed(entries) is True
    assert required == examined


def test_tensorflow_list_never_examines_the_macos_entry(monkeypatch):
    seen = []
    monkeypatch.setattr(dep_check, "pkg_resources", SimpleNamespace(require=seen.append))
    assert dep_check.is_installed(requirements.optional_requirements["tensorflow"]) is True
    assert seen == ["tensorflow>=2.4.0"]


@pytest.mark.parametrize("entries,failing,message", [
    ([entry(MISSING), entry(CONFLICT)], MISSING, NOT_INSTALLED),
    ([entry(PRESENT), entry(CONFLICT), entry(MISSING)], CONFLICT, TOO_OLD),
], ids=["missing-first", "conflict-first"])
def test_first_failing_entry_ends_the_check(required, entries, failing, message):
    with pytest.raises(ImportError) as caught:
        dep_check.is_installed(entries)
    error = caught.value
    assert type(error) is dep_check.MissingDependencyError
    assert error.requirement == failing
    assert str(error) == message.format(failing) and error.args == (message.format(failing),)
    assert required[-1] == failing and len(required) == entries.index(entry(failing)) + 1
    # Raised while handling the pkg_resources error, as its context, with no cause.
    assert isinstance(error.__context__, pkg_resources.ResolutionError)
    assert error.__cause__ is None and not error.__suppress_context__


TENSORFLOW = "tensorflow>=2.4.0"


@pytest.mark.parametrize("distribution", ["tensorflow", "tensorflow-cpu", "tensorflow-gpu", "tensorflow-macos",
                                          "tensorflow-intel", "tensorflow-aarch64", "intel-tensorflow"])
def test_tensorflow_is_accepted_under_its_other_distribution_names(installed, distribution):
    examined = installed({distribution: ("2.16.1", ["korvex-runtime>=1"]), "korvex-runtime": ("1.0", [])})
    assert dep_check.validate_deps("tf") is None
    assert examined[0] == TENSORFLOW and examined[-1] == TENSORFLOW.replace("tensorflow", distribution, 1)
    assert requirements.optional_requirements["tensorflow"][0]["requirement"] == TENSORFLOW


@pytest.mark.parametrize("distributions,message", [
    ({"tensorflow-cpu": ("2.3.0", [])}, TOO_OLD),
    ({"tensorflow-cpu": ("2.3.0", []), "tensorflow-gpu": ("2.3.0", [])}, TOO_OLD),
    ({"keras": ("3.0.0", [])}, NOT_INSTALLED),
    ({}, NOT_INSTALLED),
], ids=["other-name-too-old", "two-other-names-too-old", "none-of-the-names", "nothing"])
def test_tensorflow_failures_name_the_requirement_lists_text(installed, distributions, message):
    installed(distributions)
    with pytest.raises(dep_check.MissingDependencyError) as caught:
        dep_check.validate_deps("tf")
    assert caught.value.requirement == TENSORFLOW and caught.value.required_by is None
    assert str(caught.value) == message.format(TENSORFLOW)
    assert isinstance(caught.value.__context__, pkg_resources.ResolutionError)


NEEDED_NOT_INSTALLED = "Korvex requires '{}' (needed by {}) to run but it is not currently installed."
NEEDED_TOO_OLD = ("Korvex requires '{}' (needed by {}) to run. The package was found on the system but it does "
                  "not meet the version requirements.")


@pytest.mark.parametrize("distributions,top,failing,needed_by,message", [
    ({"korvex-top": ("1.0", ["korvex-absent>=1.0"])}, "korvex-top>=1", "korvex-absent>=1.0", "korvex-top",
     NEEDED_NOT_INSTALLED),
    ({"korvex-top": ("1.0", ["korvex-old>=2.0"]), "korvex-old": ("1.0", [])}, "korvex-top>=1",
     "korvex-old>=2.0", "korvex-top", NEEDED_TOO_OLD),
    ({"korvex-top": ("1.0", ["korvex-mid"]), "korvex-mid": ("1.0", ["korvex-absent"])}, "korvex-top",
     "korvex-absent", "korvex-mid", NEEDED_NOT_INSTALLED),
    ({"tensorflow-cpu": ("2.16.1", ["korvex-absent>=1.0"])}, TENSORFLOW, "korvex-absent>=1.0", "tensorflow-cpu",
     NEEDED_NOT_INSTALLED),
], ids=["missing-dependency", "dependency-too-old", "missing-two-levels-down", "missing-below-other-name"])
def test_a_failing_dependency_is_named_with_the_package_that_needs_it(installed, distributions, top, failing,
                                                                        needed_by, message):
    installed(distributions)
    with pytest.raises(ImportError) as caught:
        dep_check.is_installed([entry(top)])
    error = caught.value
    assert type(error) is dep_check.MissingDependencyError
    assert (error.requirement, error.required_by) == (failing, needed_by)
    assert str(error) == message.format(failing, needed_by) and error.args == (str(error),)
    assert isinstance(error.__context__, pkg_resources.ResolutionError) and error.__cause__ is None


@pytest.mark.parametrize("entries,error", [
    ([entry("torch>>=1")], ValueError),
    ([{"requirement": PRESENT}], KeyError),
    ([{"optional": False}], KeyError),
], ids=["unparsable", "no-optional-key", "no-requirement-key"])
def test_other_errors_pass_through(entries, error):
    with pytest.raises(error) as caught:
        dep_check.is_installed(entries)
    assert not isinstance(caught.value, dep_check.MissingDependencyError)


# validate_deps

@pytest.mark.parametrize("mode,checked", [
    ("pt", "torch"), ("tf", "tensorflow"), ("jax", "tensorflow"), (None, "tensorflow"),
], ids=["pt", "tf", "other", "none"])
def test_validate_deps_checks_the_mode_list(monkeypatch, mode, checked):
    seen = []
    monkeypatch.setattr(dep_check, "is_installed", lambda entries: seen.append(entries) or True)
    assert dep_check.validate_deps(mode) is None
    assert seen == [requirements.optional_requirements[checked]]
    assert seen[0] is dep_check.optional_requirements[checked]


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_validate_deps_on_this_installation(mode):
    assert dep_check.validate_deps(mode) is None


# validate_mode

def test_pt_is_accepted_and_tagged(tags):
    mode = "pt"
    assert dep_check.validate_mode(mode) is mode
    assert tags == [(("mode", "pt"), {})]


def test_tf_is_tagged_then_refused_as_experimental(tags):
    with pytest.raises(ValueError) as caught:
        dep_check.validate_mode(mode="tf")
    assert type(caught.value) is dep_check.ExperimentalModeError
    assert caught.value.mode == "tf"
    assert str(caught.value) == "Korvex's 'tf' mode is currently experimental."
    assert tags == [(("mode", "tf"), {})]


@pytest.mark.parametrize("mode", ["PT", "", "torch"])
def test_other_texts_are_invalid_and_untagged(tags, mode):
    with pytest.raises(ValueError) as caught:
        dep_check.validate_mode(mode)
    assert type(caught.value) is ValueError
    assert str(caught.value) == f"Invalid mode '{mode}'. Must be one of 'pt' or 'tf'."
    assert tags == []


class Text(str):
    pass


@pytest.mark.parametrize("mode,type_name", [(None, "NoneType"), (Text("pt"), "Text"), (1, "int")],
                         ids=["none", "str-subclass", "int"])
def test_mode_must_be_exactly_str(tags, mode, type_name):
    with pytest.raises(TypeError) as caught:
        dep_check.validate_mode(mode)
    assert str(caught.value) == f"Argument 'mode' has incorrect type (expected str, got {type_name})"
    assert tags == []


def test_tag_failure_propagates(monkeypatch):
    def refuse(*args):
        raise RuntimeError("monitoring down")

    monkeypatch.setattr(dep_check, "monitoring", SimpleNamespace(set_tag=refuse))
    with pytest.raises(RuntimeError, match="monitoring down"):
        dep_check.validate_mode("tf")


# Importing the module

def test_import_silences_only_its_own_pkg_resources_deprecation_warning(run_python):
    result = run_python("""
import json, sys, warnings
import korvex.common_utils.monitoring, korvex.common_utils.requirements
assert "pkg_resources" not in sys.modules
with warnings.catch_warnings(record=True) as shown:
    warnings.simplefilter("always")
    from korvex.common_utils import dep_check
    warnings.warn("pkg_resources is deprecated as an API (the caller's own use)", UserWarning)
print(json.dumps([str(w.message) for w in shown if str(w.message).startswith("pkg_resources is deprecated")]))
""")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == ["pkg_resources is deprecated as an API (the caller's own use)"]


# The exception classes

def test_missing_dependency_error():
    error = dep_check.MissingDependencyError(requirement="numpy>=1", versionConflict=True)
    assert str(error) == TOO_OLD.format("numpy>=1") and error.requirement == "numpy>=1"
    assert not hasattr(error, "versionConflict") and error.required_by is None
    assert str(dep_check.MissingDependencyError("numpy>=1")) == NOT_INSTALLED.format("numpy>=1")
    needed = dep_check.MissingDependencyError("numpy<2", required_by="tensorflow-cpu")
    assert str(needed) == NEEDED_NOT_INSTALLED.format("numpy<2", "tensorflow-cpu")
    assert (needed.requirement, needed.required_by) == ("numpy<2", "tensorflow-cpu")
    assert dep_check.MissingDependencyError.__module__ == "korvex.common_utils.dep_check"
    assert dep_check.MissingDependencyError.__doc__ == (
        "\n    Raised when a required dependency is not installed or doesn't meet the version requirements.\n    ")
    with pytest.raises(TypeError) as caught:
        dep_check.MissingDependencyError(None)
    assert str(caught.value) == "Argument 'requirement' has incorrect type (expected str, got NoneType)"


def test_experimental_mode_error_takes_any_mode():
    error = dep_check.ExperimentalModeError(3)
    assert error.mode == 3 and str(error) == "Korvex's '3' mode is currently experimental."
    assert isinstance(error, ValueError)
