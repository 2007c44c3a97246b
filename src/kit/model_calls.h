// The caller's model as a run readies it: a framework module, or a plain
// callable (a function, a lambda, a bound method) the framework calls as
// well. The module methods a run uses are called only where the object has
// them; what cannot be called at all is refused before the run opens.
#pragma once

#include "kit/args.h"

#include <nanobind/nanobind.h>

#include <string>

namespace kit {

namespace nb = nanobind;

// `model` must be callable; `takes` says what the framework takes, for the refusal.
inline void refuse_uncallable_model(nb::handle model, const std::string& takes) {
    if (PyCallable_Check(model.ptr())) return;
    raise(PyExc_TypeError, "model must be callable: " + takes + ", got " +
                               nb::cast<std::string>(nb::repr(model)) + " (" + Py_TYPE(model.ptr())->tp_name + ")");
}

// A PyTorch model moved to `device` and switched to evaluation mode, each
// where the object has the method; a function leaves its own modules where
// they are and as they are.
inline void ready_torch_model(nb::handle model, nb::handle device) {
    if (nb::hasattr(model, "to")) model.attr("to")(device);
    if (nb::hasattr(model, "eval")) model.attr("eval")();
}

// A Keras model's weights frozen by its `trainable` flag, where it has one;
// a plain callable is given no attribute of ours.
inline void freeze_keras_model(nb::handle model) {
    if (nb::hasattr(model, "trainable")) nb::setattr(model, "trainable", nb::bool_(false));
}

}  // namespace kit
