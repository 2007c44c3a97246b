// Module attributes bound the way a Python module body binds them, so that a
// star import of a compiled module hands over the same names ("torch", "np",
// "compose", ...) that a Python module would.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>

namespace nb = nanobind;

namespace kit {

// `import torch` / `import numpy as np` / `import torch.nn.functional as F`:
// binds the named (sub)module itself.
inline nb::object import_module(nb::module_& m, const char* as_name, const char* module_path) {
    nb::object mod = nb::module_::import_(module_path);
    nb::setattr(m, as_name, mod);
    return mod;
}

// `from module_path import a, b`: binds each name, as the module has it now.
// A name the module lacks fails as `from ... import` does, with ImportError.
inline nb::object imported_name(nb::handle mod, const char* module_path, const char* name) {
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object file = nb::getattr(mod, "__file__", nb::str("unknown location"));
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%S)", name, module_path,
                 file.ptr());
    throw nb::python_error();
}

inline void import_from(nb::module_& m, const char* module_path,
                        std::initializer_list<const char*> names) {
    nb::object mod = nb::module_::import_(module_path);
    for (const char* name : names) nb::setattr(m, name, imported_name(mod, module_path, name));
}

// `from module_path import name as as_name`.
inline nb::object import_as(nb::module_& m, const char* module_path, const char* name,
                            const char* as_name) {
    nb::object value = imported_name(nb::module_::import_(module_path), module_path, name);
    nb::setattr(m, as_name, value);
    return value;
}

// `from module_path import *`: the module's __all__, or else every name
// that does not begin with an underscore.
inline void star_import(nb::module_& m, const char* module_path) {
    nb::object mod = nb::module_::import_(module_path);
    nb::dict source = nb::borrow<nb::dict>(mod.attr("__dict__"));
    if (nb::hasattr(mod, "__all__")) {
        for (nb::handle name : mod.attr("__all__")) nb::setattr(m, name, mod.attr(name));
        return;
    }
    for (auto [name, value] : source) {
        std::string text = nb::cast<std::string>(nb::str(name));
        if (!text.empty() && text[0] != '_') nb::setattr(m, name, value);
    }
}

// A new exception class `name` of module `m`, deriving from `base`.
inline nb::object new_exception(nb::module_& m, const char* name, PyObject* base = PyExc_Exception,
                                const char* doc = nullptr) {
    std::string qualified = nb::cast<std::string>(m.attr("__name__")) + "." + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (!cls) throw nb::python_error();
    nb::object result = nb::steal(cls);
    nb::setattr(m, name, result);
    return result;
}

}  // namespace kit
