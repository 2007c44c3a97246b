// korvex.common_utils.dep_check: refuses a run before it starts when the
// framework's packages are missing or too old, or when the chosen mode is not
// accepted; an accepted or experimental mode is tagged for error monitoring.
#include "kit/kit.h"

#include <initializer_list>
#include <utility>

namespace {

const char* const MISSING_DEPENDENCY_DOC =
    "\n    Raised when a required dependency is not installed or doesn't meet the version requirements.\n    ";
const char* const EXPERIMENTAL_MODE_DOC = "\n    Raised when the selected mode is considered experimental.\n    ";

const char* const REQUIRES = "Korvex requires '";
const char* const VERSION_CONFLICT_TAIL =
    "' to run. The package was found on the system but it does not meet the version requirements.";
const char* const NOT_INSTALLED_TAIL = "' to run but it is not currently installed.";

const char* const MODE_LITERAL = "Literal['pt', 'tf']";

void call_base_init(PyObject* base, nb::handle self, nb::handle message) {
    nb::borrow(base).attr("__init__")(self, message);
}

nb::object missing_dependency_init(kit::Call& c) {
    nb::handle self = c[0], requirement = c[1], version_conflict = c[2];
    kit::expect_str(requirement, "requirement");
    nb::setattr(self, "requirement", requirement);
    const char* tail = kit::truthy(version_conflict) ? VERSION_CONFLICT_TAIL : NOT_INSTALLED_TAIL;
    call_base_init(PyExc_ImportError, self, nb::str(REQUIRES) + nb::borrow(requirement) + nb::str(tail));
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
[[noreturn]] void raise_while_handling(nb::object replacement, nb::python_error& caught) {
    PyErr_SetObject((PyObject*)Py_TYPE(replacement.ptr()), replacement.ptr());
    PyException_SetContext(replacement.ptr(), Py_NewRef(caught.value().ptr()));
    throw nb::python_error();
}

// Each required entry must resolve with pkg_resources; the first failure ends
// the check. Optional entries are never examined.
nb::object is_installed(kit::Call& c) {
    for (nb::handle entry : c[0]) {
        if (kit::truthy(entry["optional"])) continue;
        try {
            c.global("pkg_resources").attr("require")(entry["requirement"]);
        } catch (nb::python_error& error) {
            nb::object pkg_resources = c.global("pkg_resources");
            bool conflict = error.matches(pkg_resources.attr("VersionConflict"));
            if (!conflict && !error.matches(pkg_resources.attr("DistributionNotFound"))) throw;
            nb::object replacement = c.global("MissingDependencyError")(
                entry["requirement"], nb::arg("versionConflict") = nb::bool_(conflict));
            raise_while_handling(replacement, error);
        }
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

}  // namespace

NB_MODULE(dep_check, m) {
    kit::install(m);
    kit::import_module(m, "monitoring", "korvex.common_utils.monitoring");
    kit::import_module(m, "pkg_resources", "pkg_resources");
    kit::import_from(m, "typing", {"Literal", "cast"});
    kit::import_from(m, "korvex.common_utils.requirements", {"optional_requirements", "RequirementList"});

    make_error_class(m, "MissingDependencyError", PyExc_ImportError,
                     kit::Spec("MissingDependencyError.__init__", {"self", "requirement", "versionConflict"},
                               {nb::bool_(false)}),
                     missing_dependency_init, {{"requirement", "str"}, {"versionConflict", "bool"}},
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
