// Argument binding and argument checks, with the error texts the host's own
// functions use, so a compiled function fails exactly like a Python one.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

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

inline std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] inline void raise_missing(const Spec& spec, const std::vector<std::string>& names,
                                       const char* kind) {
    std::string plural = names.size() == 1 ? "argument" : "arguments";
    raise(PyExc_TypeError, spec.qualname + "() missing " + std::to_string(names.size()) +
                               " required " + kind + " " + plural + ": " + quoted_list(names));
}

[[noreturn]] inline void raise_too_many(const Spec& spec, size_t given) {
    size_t most = spec.params.size(), least = spec.required();
    std::string takes = least == most ? std::to_string(most)
                                      : "from " + std::to_string(least) + " to " + std::to_string(most);
    raise(PyExc_TypeError, spec.qualname + "() takes " + takes + " positional argument" +
                               (most == 1 && least == most ? "" : "s") + " but " +
                               std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

}  // namespace detail

// Binds positional and keyword arguments to the parameters, as the host does for a
// Python function, raising the host's TypeError texts on a bad call.
inline Call bind(const Spec& spec, nb::handle globals, PyObject* args, PyObject* kwargs) {
    Call call;
    call.globals = globals;
    call.values.resize(spec.slots());
    Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
    size_t n_params = spec.params.size();

    size_t taken = std::min((size_t)given, n_params);
    for (size_t i = 0; i < taken; ++i) call.values[i] = nb::borrow(PyTuple_GET_ITEM(args, i));
    if (!spec.var_args.empty())
        call.args = nb::steal<nb::tuple>(PyTuple_GetSlice(args ? args : nb::tuple().ptr(), taken, given));
    if (!spec.var_kwargs.empty()) call.kwargs = nb::dict();

    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* name = PyUnicode_AsUTF8(key);
            if (!name) throw nb::python_error();
            size_t slot = spec.slots();
            for (size_t i = 0; i < n_params; ++i)
                if (spec.params[i] == name) { slot = i; break; }
            for (size_t i = 0; slot == spec.slots() && i < spec.kwonly.size(); ++i)
                if (spec.kwonly[i] == name) slot = n_params + i;
            if (slot == spec.slots()) {
                if (spec.var_kwargs.empty())
                    raise(PyExc_TypeError, spec.qualname + "() got an unexpected keyword argument '" +
                                               name + "'");
                call.kwargs[key] = nb::borrow(value);
                continue;
            }
            if (call.values[slot].is_valid())
                raise(PyExc_TypeError,
                      spec.qualname + "() got multiple values for argument '" + name + "'");
            call.values[slot] = nb::borrow(value);
        }
    }

    // Checked after the keywords, as the host does: a bad keyword is
    // reported before a surplus of positional arguments.
    if ((size_t)given > n_params && spec.var_args.empty()) detail::raise_too_many(spec, (size_t)given);

    std::vector<std::string> missing;
    size_t first_default = spec.required();
    for (size_t i = 0; i < n_params; ++i) {
        if (call.values[i].is_valid()) continue;
        if (i >= first_default) call.values[i] = spec.defaults[i - first_default];
        else missing.push_back(spec.params[i]);
    }
    if (!missing.empty()) detail::raise_missing(spec, missing, "positional");
    for (size_t i = 0; i < spec.kwonly.size(); ++i) {
        nb::object& slot = call.values[n_params + i];
        if (slot.is_valid()) continue;
        if (spec.kwonly_defaults[i].is_valid()) slot = spec.kwonly_defaults[i];
        else missing.push_back(spec.kwonly[i]);
    }
    if (!missing.empty()) detail::raise_missing(spec, missing, "keyword-only");
    return call;
}

}  // namespace kit
