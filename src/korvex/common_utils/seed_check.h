// What set_seed does to a seed before it seeds anything, alike on the
// PyTorch and the TensorFlow runtime modules.
#pragma once

#include "kit/kit.h"

namespace korvex {

// A NumPy integer becomes the int it holds: the host's random refuses it
// (and would do so after the framework and NumPy had taken it).
inline nb::object plain_seed(const kit::Call& c, nb::handle seed) {
    nb::object numpy_integer = c.global("np").attr("integer");
    int is_numpy_integer = PyObject_IsInstance(seed.ptr(), numpy_integer.ptr());
    if (is_numpy_integer < 0) throw nb::python_error();
    return is_numpy_integer ? kit::checked(PyNumber_Index(seed.ptr())) : nb::borrow(seed);
}

// Seeds a private generator of NumPy and one of random, which take exactly
// what their process-wide generators take: a seed that either refuses
// raises here, before any generator, switch or variable has changed.
inline void check_seed(const kit::Call& c, nb::handle seed) {
    c.global("np").attr("random").attr("RandomState")(seed);
    c.global("random").attr("Random")(seed);
}

}  // namespace korvex
