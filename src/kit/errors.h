// Python errors held as objects, so that no C++ exception holds one while
// Python code runs.
//
// A caught nb::python_error releases its error when it is destroyed, and
// for that it takes the GIL. A daemon thread that the interpreter's
// shutdown ends (it ends in the middle of any Python call, as it asks for
// the GIL back) unwinds its C++ frames without the GIL: an nb::python_error
// alive in one of them then asks for the GIL again inside a destructor,
// and the process aborts. So a handler only takes the error as an object
// and returns; whatever it does next (a lock, a request, a log line, a
// context's exit) runs after it, and the error is raised again unchanged.
// The thread's forced unwind itself passes through untouched: nothing here
// catches more than std::exception.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace nb = nanobind;

namespace kit {

// Sets the Python error that a C++ exception stands for: nanobind's own
// conversions (e.g. nb::cast) report through builtin_exception.
inline void set_python_error(const std::exception& error) {
    PyObject* type = PyExc_RuntimeError;
    if (auto* builtin = dynamic_cast<const nb::builtin_exception*>(&error)) {
        switch (builtin->type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            default: break;
        }
    }
    PyErr_SetString(type, error.what());
}

// Runs `body`; returns None, or the error it raised as a Python exception
// (a C++ exception as the Python error it stands for).
template <class F>
nb::object failure_of(F&& body) {
    try {
        body();
        return nb::none();
    } catch (nb::python_error& error) {
        return nb::borrow(error.value());
    } catch (std::exception& error) {
        set_python_error(error);
        nb::python_error fetched;
        return nb::borrow(fetched.value());
    }
}

// Raises an error that failure_of returned, unchanged: its traceback, cause
// and context as they were.
[[noreturn]] inline void rethrow(nb::handle error) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_NewRef(error.ptr()));
#else
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(error.ptr())), Py_NewRef(error.ptr()),
                  PyException_GetTraceback(error.ptr()));
#endif
    throw nb::python_error();
}

// Runs `body` and returns its result; if it fails, runs `cleanup(error)`
// and raises the error again.
template <class Body, class Cleanup>
auto on_failure(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        nb::object failure = failure_of(std::forward<Body>(body));
        if (failure.is_none()) return;
        cleanup(nb::handle(failure));
        rethrow(failure);
    } else {
        std::optional<Result> result;
        nb::object failure = failure_of([&] { result.emplace(body()); });
        if (failure.is_none()) return std::move(*result);
        cleanup(nb::handle(failure));
        rethrow(failure);
    }
}

}  // namespace kit
