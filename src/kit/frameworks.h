// Loading both frameworks into one process.
//
// torch loads torch._dynamo, and with it triton, only when something first
// asks for it (torchvision does at import). triton's native library crashes
// the interpreter when it is loaded after TensorFlow's. Every korvex module
// on PyTorch's side calls load_pytorch_side() first, so that importing any of
// them before TensorFlow is enough, as importing torchvision first is.
#pragma once

#include <nanobind/nanobind.h>

namespace kit {

namespace nb = nanobind;

inline void load_pytorch_side() {
    try {
        nb::module_::import_("torch._dynamo");
    } catch (nb::python_error& error) {
        // A torch without torch._dynamo (before 2.0) loads nothing late; a
        // missing torch raises its own error, as the module's import would.
        bool no_dynamo = error.matches(PyExc_ModuleNotFoundError) &&
                         nb::str("torch._dynamo").equal(nb::getattr(error.value(), "name", nb::none()));
        if (!no_dynamo) throw;
    }
}

}  // namespace kit
