// Python's value semantics from C++: truth, comparison, whole numbers,
// optional attributes and unpacking, each failing as the host fails.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "kit/args.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace kit {

// The new reference a C-API call returns, or its pending error raised.
inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// `bool(value)`.
inline bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// `str(value)`: a str as it is, anything else through its __str__.
inline nb::str text(nb::handle value) {
    PyObject* result = PyObject_Str(value.ptr());
    if (!result) throw nb::python_error();
    return nb::steal<nb::str>(result);
}

// `a <op> b` as an object: element-wise for arrays and tensors.
inline nb::object rich_compare(nb::handle a, nb::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `a <op> b` in a condition: the comparison, then its truth. No identity
// shortcut, so NaN never equals itself.
inline bool compare(nb::handle a, nb::handle b, int op) { return truthy(rich_compare(a, b, op)); }

// `a == b` in a condition.
inline bool equals(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

// `value == "text"` in a condition.
inline bool equals_text(nb::handle value, const char* text) { return equals(value, nb::str(text)); }

// `isinstance(value, str) and value == "text"`: other types are never
// compared, so an array cannot answer element-wise.
inline bool is_text(nb::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && equals_text(value, text);
}

// `operator.index(value)` as a C long: a Python int, a NumPy integer, ...
inline long as_long(nb::handle value) {
    nb::object index = checked(PyNumber_Index(value.ptr()));
    long result = PyLong_AsLong(index.ptr());
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

// A Python or NumPy integer (anything with __index__ but a bool), none for
// anything else: 2.5, None, True, "8".
inline std::optional<long> whole_number(nb::handle value) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) return std::nullopt;
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    long number = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (overflow || (number == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return number;
}

// `getattr(obj, name, None)`: only an AttributeError means "absent".
inline nb::object attribute_or_none(nb::handle obj, nb::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

// `[a, b, ...]`.
inline nb::list list_of(std::initializer_list<nb::handle> items) {
    nb::list list;
    for (nb::handle item : items) list.append(item);
    return list;
}

// The host's errors for `a, b, ... = values` with the wrong number of values.
[[noreturn]] inline void raise_too_many_to_unpack(size_t expected) {
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(expected) + ")");
}

[[noreturn]] inline void raise_not_enough_to_unpack(size_t expected, size_t got) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                                std::to_string(got) + ")");
}

// The older wording of the short case, which the TensorFlow modules and the
// objectives keep: "need more than 1 value to unpack".
[[noreturn]] inline void raise_need_more_to_unpack(size_t got) {
    raise(PyExc_ValueError,
          "need more than " + std::to_string(got) + " value" + (got == 1 ? "" : "s") + " to unpack");
}

// `a, b, ... = values` for exactly `expected` values.
inline std::vector<nb::object> unpack(nb::handle values, size_t expected) {
    std::vector<nb::object> items;
    for (nb::handle item : values) {
        if (items.size() == expected) raise_too_many_to_unpack(expected);
        items.push_back(nb::borrow(item));
    }
    if (items.size() < expected) raise_not_enough_to_unpack(expected, items.size());
    return items;
}

}  // namespace kit
