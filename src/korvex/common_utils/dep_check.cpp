// korvex.common_utils.dep_check: refuses a run before it starts when the
// framework's packages are missing or too old, or when the chosen mode is not
// accepted; an accepted or experimental mode is tagged for error monitoring.
#include "kit/kit.h"

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace {

const char* const MISSING_DEPENDENCY_DOC =
    "\n    Raised when a required dependency is not installed or doesn't meet the version requirements.\n    ";
const char* const EXPERIMENTAL_MODE_DOC = "\n    Raised when the selected mode is considered experimental.\n    ";

const char* const REQUIRES = "Korvex requires '";
const char* const NEEDED_BY = " (needed by ";
const char* const VERSION_CONFLICT_TAIL =
    " to run. The package was found on the system but it does not meet the version requirements.";
const char* const NOT_INSTALLED_TAIL = " to run but it is not currently installed.";

// TensorFlow is also published under other distribution names (the package's
// own extra installs tensorflow-cpu); each installs the same `tensorflow`
// import package, so each satisfies the requirement lists' specifier.
const char* const TENSORFLOW = "tensorflow";  // as pkg_resources keys it
const char* const TENSORFLOW_OTHER_NAMES[] = {
    "tensorflow-cpu",     "tensorflow-gpu",  "tensorflow-macos", "tensorflow-intel", "tensorflow-aarch64",
    "tensorflow-rocm",    "intel-tensorflow", "tf-nightly",      "tf-nightly-cpu",
};

const char* const MODE_LITERAL = "Literal['pt', 'tf']";

// The start of the warning that importing pkg_resources gives (a pattern
// matched at the start of the message).
const char* const PKG_RESOURCES_DEPRECATION = "pkg_resources is deprecated";

void call_base_init(PyObject* base, nb::handle self, nb::handle message) {
    nb::borrow(base).attr("__init__")(self, message);
}

// `required_by` names the installed package(s) that need `requirement` when
// it is a dependency of one of korvex's own requirements, None otherwise.
nb::object missing_dependency_init(kit::Call& c) {
    nb::handle self = c[0], requirement = c[1], version_conflict = c[2], required_by = c[3];
    kit::expect_str(requirement, "requirement");
    kit::expect_str(required_by, "required_by", /*none_ok=*/true);
    nb::setattr(self, "requirement", requirement);
    nb::setattr(self, "required_by", required_by);
    nb::object message = nb::str(REQUIRES) + nb::borrow(requirement) + nb::str("'");
    if (!required_by.is_none()) message = message + nb::str(NEEDED_BY) + nb::borrow(required_by) + nb::str(")");
    const char* tail = kit::truthy(version_conflict) ? VERSION_CONFLICT_TAIL : NOT_INSTALLED_TAIL;
    call_base_init(PyExc_ImportError, self, message + nb::str(tail));
    return nb::none();
}

nb::object experimental_mode_init(kit::Call& c) {
    nb::handle self = c[0], mode = c[1];
    nb::setattr(self, "mode", mode);
    call_base_init(PyExc_ValueError, self,
                   nb::str("Korvex's '") + nb::str(mode) + nb::str("' mode is currently experimental."));
    return nb::none();
}

// Raises `replacement` as Python's `raise` inside `except` would: the caught
// error becomes its context, and it names no cause.
[[noreturn]] void raise_while_handling(nb::object replacement, const nb::python_error& caught) {
    PyErr_SetObject((PyObject*)Py_TYPE(replacement.ptr()), replacement.ptr());
    PyException_SetContext(replacement.ptr(), Py_NewRef(caught.value().ptr()));
    throw nb::python_error();
}

bool is_version_conflict(kit::Call& c, const nb::python_error& error) {
    return error.matches(c.global("pkg_resources").attr("VersionConflict"));
}

// Resolves one specifier, with what it requires, against the installed
// distributions. A version conflict or a missing distribution is returned;
// any other error propagates.
std::optional<nb::python_error> resolution_failure(kit::Call& c, nb::handle requirement) {
    try {
        c.global("pkg_resources").attr("require")(requirement);
        return std::nullopt;
    } catch (nb::python_error& error) {
        nb::object pkg_resources = c.global("pkg_resources");
        if (!is_version_conflict(c, error) && !error.matches(pkg_resources.attr("DistributionNotFound"))) throw;
        return std::move(error);
    }
}

// The installed packages that needed the failing requirement, as one sorted
// text, or None when it is the specifier that was asked for.
nb::object requirers_of(kit::Call& c, const nb::python_error& failure) {
    const char* name = is_version_conflict(c, failure) ? "required_by" : "requirers";
    nb::object requirers = kit::attribute_or_none(failure.value(), nb::str(name));
    if (requirers.is_none() || !kit::truthy(requirers)) return nb::none();
    return nb::str(", ").attr("join")(nb::module_::import_("builtins").attr("sorted")(requirers));
}

bool is_missing_project(kit::Call& c, const nb::python_error& failure) {
    return !is_version_conflict(c, failure) && requirers_of(c, failure).is_none();
}

// The specifier of the failure's own project under each of the project's
// other distribution names: "tensorflow>=2.4.0" as "tensorflow-cpu>=2.4.0", ...
std::vector<nb::object> under_other_names(const nb::python_error& failure) {
    nb::object parsed = failure.value().attr("req");
    std::vector<nb::object> specifiers;
    if (!kit::equals_text(parsed.attr("key"), TENSORFLOW)) return specifiers;
    nb::object name = parsed.attr("name");
    nb::object rest = kit::text(parsed)[nb::slice(nb::int_(nb::len(name)), nb::none(), nb::none())];
    for (const char* other : TENSORFLOW_OTHER_NAMES) specifiers.push_back(nb::str(other) + rest);
    return specifiers;
}

// A framework missing under its own name passes when one of its other
// distributions is installed; the first of them that is installed but fails
// (too old, or a dependency of it) is the failure to report.
std::optional<nb::python_error> failure_under_any_name(kit::Call& c, nb::handle requirement) {
    std::optional<nb::python_error> failure = resolution_failure(c, requirement);
    if (!failure || !is_missing_project(c, *failure)) return failure;
    for (const nb::object& other : under_other_names(*failure)) {
        std::optional<nb::python_error> other_failure = resolution_failure(c, other);
        if (!other_failure) return std::nullopt;
        if (!is_missing_project(c, *other_failure)) return other_failure;
    }
    return failure;
}

// The specifier asked for keeps the requirement list's own text, whichever
// distribution name answered; a dependency is named as pkg_resources read it,
// with the package(s) that need it.
nb::object missing_dependency_error(kit::Call& c, nb::handle requirement, const nb::python_error& failure) {
    nb::object conflict = nb::bool_(is_version_conflict(c, failure));
    nb::object required_by = requirers_of(c, failure);
    if (required_by.is_none())
        return c.global("MissingDependencyError")(requirement, nb::arg("versionConflict") = conflict);
    return c.global("MissingDependencyError")(kit::text(failure.value().attr("req")),
                                              nb::arg("versionConflict") = conflict,
                                              nb::arg("required_by") = required_by);
}

// Each required entry must resolve with pkg_resources; the first failure ends
// the check. Optional entries are never examined.
nb::object is_installed(kit::Call& c) {
    for (nb::handle entry : c[0]) {
        if (kit::truthy(entry["optional"])) continue;
        std::optional<nb::python_error> failure = failure_under_any_name(c, entry["requirement"]);
        if (failure) raise_while_handling(missing_dependency_error(c, entry["requirement"], *failure), *failure);
    }
    return nb::bool_(true);
}

// "pt" checks the PyTorch packages; every other mode the TensorFlow ones.
nb::object validate_deps(kit::Call& c) {
    const char* mode = kit::equals_text(c[0], "pt") ? "torch" : "tensorflow";
    c.global("is_installed")(c.global("optional_requirements")[mode]);
    return nb::none();
}

nb::object validate_mode(kit::Call& c) {
    nb::handle mode = c[0];
    kit::expect_str(mode, "mode");
    bool is_tf = kit::equals_text(mode, "tf");
    if (!is_tf && !kit::equals_text(mode, "pt")) {
        nb::object message = nb::str("Invalid mode '") + nb::borrow(mode) + nb::str("'. Must be one of 'pt' or 'tf'.");
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }
    c.global("monitoring").attr("set_tag")("mode", mode);
    if (is_tf) kit::raise_instance(c.global("ExperimentalModeError")(mode));
    return c.global("cast")(c.global("Literal")[nb::make_tuple("pt", "tf")], mode);
}

nb::object make_error_class(nb::module_& m, const char* name, PyObject* base, kit::Spec init_spec,
                            kit::Body init, std::initializer_list<std::pair<const char*, const char*>> types,
                            const char* doc) {
    nb::object constructor = kit::method(m, std::move(init_spec), std::move(init));
    kit::annotate(constructor, types);
    nb::dict members;
    members["__init__"] = constructor;
    return kit::make_class(m, name, members, nb::make_tuple(nb::borrow(base)), doc);
}

// Importing pkg_resources announces its own deprecation (a UserWarning or,
// with older setuptools, a DeprecationWarning) on every run. korvex's use of
// it is deliberate, so that one warning is silenced, for this import alone;
// the caller's own filters come back unchanged.
void import_pkg_resources_quietly(nb::module_& m) {
    nb::object warnings = nb::module_::import_("warnings");
    kit::with_context(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("filterwarnings")("ignore", nb::arg("message") = PKG_RESOURCES_DEPRECATION,
                                        nb::arg("category") = nb::handle(PyExc_Warning));
        kit::import_module(m, "pkg_resources", "pkg_resources");
    });
}

}  // namespace

NB_MODULE(dep_check, m) {
    kit::install(m);
    kit::import_module(m, "monitoring", "korvex.common_utils.monitoring");
    import_pkg_resources_quietly(m);
    kit::import_from(m, "typing", {"Literal", "cast"});
    kit::import_from(m, "korvex.common_utils.requirements", {"optional_requirements", "RequirementList"});

    make_error_class(m, "MissingDependencyError", PyExc_ImportError,
                     kit::Spec("MissingDependencyError.__init__",
                               {"self", "requirement", "versionConflict", "required_by"},
                               {nb::bool_(false), nb::none()}),
                     missing_dependency_init,
                     {{"requirement", "str"}, {"versionConflict", "bool"}, {"required_by", "Optional[str]"}},
                     MISSING_DEPENDENCY_DOC);
    make_error_class(m, "ExperimentalModeError", PyExc_ValueError,
                     kit::Spec("ExperimentalModeError.__init__", {"self", "mode"}), experimental_mode_init,
                     {{"mode", MODE_LITERAL}}, EXPERIMENTAL_MODE_DOC);

    kit::annotate(kit::def(m, kit::Spec("is_installed", {"requirements"}), is_installed,
                      "True when every required (non-optional) entry is installed in a satisfying\n"
                      "version; otherwise MissingDependencyError for the first that is not."),
             {{"requirements", "RequirementList"}});
    kit::annotate(kit::def(m, kit::Spec("validate_deps", {"mode"}), validate_deps,
                      "Check the packages of the mode: \"pt\" the PyTorch list, any other the\n"
                      "TensorFlow list."),
             {{"mode", MODE_LITERAL}});
    kit::annotate(kit::def(m, kit::Spec("validate_mode", {"mode"}), validate_mode,
                      "Accept \"pt\"; refuse \"tf\" as experimental and any other text as invalid.\n"
                      "An accepted or experimental mode is tagged \"mode\" for error monitoring."),
             {{"mode", "str"}}, MODE_LITERAL);
}
