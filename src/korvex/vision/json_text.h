// The JSON text of the entanglement charts and of the data record's rows
// file: the json module's default form (", " and ": " separators, ASCII-only
// escapes, its TypeError for a value it cannot write), except that a number
// that is not finite is written as null. Bare NaN and Infinity are no JSON:
// strict parsers, and browsers rendering a chart, refuse the whole text.
#pragma once

#include "kit/kit.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace json_text {

namespace detail {

// Marks a container as being copied, so that a cycle is left to the json
// module to report, and bounds the depth as Python's own recursion does.
class Visit {
public:
    Visit(std::vector<PyObject*>& open, PyObject* container) : open_(open) {
        if (Py_EnterRecursiveCall(" while writing JSON")) throw nb::python_error();
        open_.push_back(container);
    }
    ~Visit() {
        open_.pop_back();
        Py_LeaveRecursiveCall();
    }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

private:
    std::vector<PyObject*>& open_;
};

inline nb::object finite_or_null(nb::handle value, std::vector<PyObject*>& open) {
    PyObject* object = value.ptr();
    if (PyFloat_Check(object)) return std::isfinite(PyFloat_AS_DOUBLE(object)) ? nb::borrow(value) : nb::none();
    bool mapping = PyDict_Check(object), sequence = PyList_Check(object) || PyTuple_Check(object);
    if (!mapping && !sequence) return nb::borrow(value);
    if (std::find(open.begin(), open.end(), object) != open.end()) return nb::borrow(value);
    Visit visit(open, object);
    if (sequence) {
        nb::list copy;
        for (nb::handle element : value) copy.append(finite_or_null(element, open));
        return copy;
    }
    nb::dict copy;
    for (nb::handle item : value.attr("items")()) copy[item[0]] = finite_or_null(item[1], open);
    return copy;
}

}  // namespace detail

// `tree` as JSON text; the tree itself is left as it is.
inline nb::object dumps(nb::handle json, nb::handle tree) {
    std::vector<PyObject*> open;
    return json.attr("dumps")(detail::finite_or_null(tree, open), nb::arg("allow_nan") = false);
}

}  // namespace json_text
