// The text that set_seed writes to PYTHONHASHSEED, shared by the PyTorch and
// the TensorFlow runtime modules.
#pragma once

#include "kit/kit.h"

#include <optional>

namespace korvex {

// The interpreter accepts as PYTHONHASHSEED only "random" or a decimal
// integer in [0, 4294967295], and any other text makes every child Python
// process abort at start. So only an integer seed in that range (an int, or
// an integer such as NumPy's that the host can take as an index; a bool is
// no seed) gives a text; every other seed leaves the variable as it is.
inline std::optional<nb::str> hash_seed_text(nb::handle seed) {
    if (PyBool_Check(seed.ptr()) || !PyIndex_Check(seed.ptr())) return std::nullopt;
    nb::object integer = kit::checked(PyNumber_Index(seed.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || value < 0 || value > 4294967295LL) return std::nullopt;
    return kit::text(integer);
}

}  // namespace korvex
