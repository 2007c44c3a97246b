// Argument binding and argument checks, with the host's texts for a bad call
// ("f() takes exactly 1 positional argument (2 given)", "f() got an
// unexpected keyword argument 'k'") and for an argument of the wrong type.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace kit {

// Sets a Python error and unwinds to the binding layer, which restores it.
[[noreturn]] inline void raise(nb::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw nb::python_error();
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    raise(nb::handle(type), message);
}

// Raises an instance that the caller has built (for exceptions whose
// arguments are not a single text).
[[noreturn]] inline void raise_instance(nb::handle exception) {
    PyErr_SetObject((PyObject*)Py_TYPE(exception.ptr()), exception.ptr());
    throw nb::python_error();
}

inline constexpr const char* INCORRECT_TYPE =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";

[[noreturn]] inline void raise_incorrect_type(const char* argument, const char* expected,
                                              nb::handle given) {
    PyErr_Format(PyExc_TypeError, INCORRECT_TYPE, argument, expected, Py_TYPE(given.ptr())->tp_name);
    throw nb::python_error();
}

// The value must be exactly `str` (no subclass); None only when allowed.
inline void expect_str(nb::handle value, const char* argument, bool none_ok = false) {
    if (PyUnicode_CheckExact(value.ptr())) return;
    if (none_ok && value.is_none()) return;
    raise_incorrect_type(argument, "str", value);
}

// The value must be an instance of `type` or of a subclass of it.
inline void expect_instance(nb::handle value, PyObject* type, const char* argument,
                            bool none_ok = false) {
    if (none_ok && value.is_none()) return;
    int ok = PyObject_IsInstance(value.ptr(), type);
    if (ok < 0) throw nb::python_error();
    if (!ok) raise_incorrect_type(argument, ((PyTypeObject*)type)->tp_name, value);
}

// A function's parameters: positional-or-keyword names, the defaults of the
// last ones, optional keyword-only names, optional *args and **kwargs.
struct Spec {
    std::string qualname;
    std::vector<std::string> params;
    std::vector<nb::object> defaults;  // for the last defaults.size() params
    std::string var_args;              // name of *args, empty when absent
    std::string var_kwargs;            // name of **kwargs, empty when absent
    std::vector<std::string> kwonly;   // keyword-only names, after params
    std::vector<nb::object> kwonly_defaults;  // one per kwonly name (null: required)

    Spec(std::string qualname_, std::vector<std::string> params_ = {},
         std::vector<nb::object> defaults_ = {})
        : qualname(std::move(qualname_)), params(std::move(params_)), defaults(std::move(defaults_)) {}

    Spec& star_args(std::string name = "args") { var_args = std::move(name); return *this; }
    Spec& star_kwargs(std::string name = "kwargs") { var_kwargs = std::move(name); return *this; }
    Spec& keyword_only(std::string name, nb::object default_value = nb::object()) {
        kwonly.push_back(std::move(name));
        kwonly_defaults.push_back(std::move(default_value));
        return *this;
    }

    std::string name() const {
        auto dot = qualname.rfind('.');
        return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    }
    size_t required() const { return params.size() - defaults.size(); }
    size_t slots() const { return params.size() + kwonly.size(); }
};

// One call's bound arguments, indexed like Spec::params then Spec::kwonly.
struct Call {
    std::vector<nb::object> values;
    nb::tuple args;    // the *args rest (empty when the function takes none)
    nb::dict kwargs;   // the **kwargs rest (empty when the function takes none)
    nb::handle globals;  // the defining module's namespace

    nb::object& operator[](size_t i) { return values[i]; }
    const nb::object& operator[](size_t i) const { return values[i]; }

    // A module-level name, looked up when the function runs, so that
    // rebinding it in the module (as tests do) takes effect.
    nb::object global(const char* name) const {
        PyObject* found = PyDict_GetItemString(globals.ptr(), name);  // borrowed
        if (!found) {
            PyObject* builtins = PyEval_GetBuiltins();
            found = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
        }
        if (!found) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw nb::python_error();
        }
        return nb::borrow(found);
    }
};

namespace detail {

// The host's argument-count message: "f() takes exactly 2 positional
// arguments (1 given)", with "at least" or "at most" when defaults or *args
// make the count a bound. Functions are named by their own name ("inner",
// "__init__"), not their qualified name.
[[noreturn]] inline void raise_count(const Spec& spec, size_t expected, size_t given) {
    bool exact = spec.required() == spec.params.size() && spec.var_args.empty();
    const char* bound = exact ? "exactly" : (given < expected ? "at least" : "at most");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name().c_str(), bound, (Py_ssize_t)expected, expected == 1 ? "" : "s",
                 (Py_ssize_t)given);
    throw nb::python_error();
}

[[noreturn]] inline void raise_keyword(const Spec& spec, const char* format, PyObject* key) {
    PyErr_Format(PyExc_TypeError, format, spec.name().c_str(), key);
    throw nb::python_error();
}

// A function without parameters refuses any argument, keywords first.
inline void expect_no_arguments(const Spec& spec, Py_ssize_t given, PyObject* kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", spec.name().c_str());
        throw nb::python_error();
    }
    if (given > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", spec.name().c_str(), given);
        throw nb::python_error();
    }
}

inline bool takes_nothing(const Spec& spec) {
    return spec.params.empty() && spec.kwonly.empty() && spec.var_args.empty() && spec.var_kwargs.empty();
}

inline std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace detail

// Binds positional and keyword arguments to the parameters, raising the
// host's TypeError texts on a bad call, checked in this order: too many
// positional arguments; then, parameter by parameter, one that stays unbound
// while it has no default (counting the arguments bound before it); then the
// keywords left over, an unknown one or one that repeats a positional value.
inline Call bind(const Spec& spec, nb::handle globals, PyObject* args, PyObject* kwargs) {
    Call call;
    call.globals = globals;
    call.values.resize(spec.slots());
    Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
    size_t n_params = spec.params.size();
    if (detail::takes_nothing(spec)) {
        detail::expect_no_arguments(spec, given, kwargs);
        return call;
    }
    if ((size_t)given > n_params && spec.var_args.empty()) detail::raise_count(spec, n_params, (size_t)given);

    size_t taken = std::min((size_t)given, n_params);
    for (size_t i = 0; i < taken; ++i) call.values[i] = nb::borrow(PyTuple_GET_ITEM(args, i));
    if (!spec.var_args.empty())
        call.args = nb::steal<nb::tuple>(PyTuple_GetSlice(args ? args : nb::tuple().ptr(), taken, given));
    if (!spec.var_kwargs.empty()) call.kwargs = nb::dict();

    size_t first_default = spec.required();
    for (size_t i = taken; i < n_params; ++i) {
        PyObject* value = kwargs ? PyDict_GetItemString(kwargs, spec.params[i].c_str()) : nullptr;
        if (value) call.values[i] = nb::borrow(value);
        else if (i >= first_default) call.values[i] = spec.defaults[i - first_default];
        else detail::raise_count(spec, first_default, i);
    }

    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* name = PyUnicode_AsUTF8(key);
            if (!name) throw nb::python_error();
            bool named_param = false;
            for (size_t i = 0; i < n_params && !named_param; ++i) {
                if (spec.params[i] != name) continue;
                named_param = true;
                if (i < taken)
                    detail::raise_keyword(spec, "%s() got multiple values for keyword argument '%U'", key);
            }
            if (named_param) continue;
            size_t slot = spec.slots();
            for (size_t i = 0; i < spec.kwonly.size(); ++i)
                if (spec.kwonly[i] == name) slot = n_params + i;
            if (slot != spec.slots()) call.values[slot] = nb::borrow(value);
            else if (!spec.var_kwargs.empty()) call.kwargs[key] = nb::borrow(value);
            else detail::raise_keyword(spec, "%s() got an unexpected keyword argument '%U'", key);
        }
    }

    std::vector<std::string> missing;
    for (size_t i = 0; i < spec.kwonly.size(); ++i) {
        nb::object& slot = call.values[n_params + i];
        if (slot.is_valid()) continue;
        if (spec.kwonly_defaults[i].is_valid()) slot = spec.kwonly_defaults[i];
        else missing.push_back(spec.kwonly[i]);
    }
    if (!missing.empty())
        raise(PyExc_TypeError, spec.name() + "() missing " + std::to_string(missing.size()) +
                                   " required keyword-only argument" + (missing.size() == 1 ? "" : "s") +
                                   ": " + detail::quoted_list(missing));
    return call;
}

}  // namespace kit
