// The caller's model as a run readies it: a framework module, or a plain
// callable (a function, a lambda, a bound method) the framework calls as
// well. The module methods a run uses are called only where the object has
// them; what cannot be called at all is refused before the run opens. Its
// errors are read for the refusals' advice: their first line, whether they
// say the dtypes differ, and the dtype of the weights where it is in reach.
#pragma once

#include "kit/args.h"
#include "kit/values.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <optional>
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

// A text without its terminal colour codes (ESC [ ... m), which Keras puts
// in its errors.
inline std::string without_colour_codes(const std::string& text) {
    std::string plain;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\x1b' && k + 1 < text.size() && text[k + 1] == '[') {
            size_t end = text.find('m', k);
            if (end != std::string::npos) {
                k = end;
                continue;
            }
        }
        plain += text[k];
    }
    return plain;
}

// The first line of an error's text that says what went wrong, short
// enough for a message of ours. Keras heads its errors with a line naming
// the call it was in, and says what went wrong below it.
inline std::string first_line(nb::handle error) {
    std::string text = without_colour_codes(nb::cast<std::string>(nb::str(error))), line;
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.rfind("Exception encountered when calling", 0) != 0) break;
    }
    return line.size() > 300 ? line.substr(0, 300) + "…" : line;
}

// How the frameworks' errors name a type mismatch ("Input type (float) and
// bias type (c10::BFloat16) should be the same", "expected scalar type",
// "was expected to be a float tensor but is a half tensor"). PyTorch words a
// device mismatch alike, naming the device: that is not a type's.
inline const char* const TYPE_MISMATCH_WORDS[] = {"dtype", "scalar type", "should be the same", "tensor but is a"};
inline const char* const DEVICE_WORDS[] = {"cuda", "mps", "device"};

template <size_t N>
bool mentions_any(const std::string& text, const char* const (&words)[N]) {
    for (const char* word : words)
        if (text.find(word) != std::string::npos) return true;
    return false;
}

// Whether an error's first line (first_line) says the model's dtype is not its input's.
inline bool says_dtypes_differ(const std::string& line) {
    return mentions_any(line, TYPE_MISMATCH_WORDS) && !mentions_any(line, DEVICE_WORDS);
}

// The dtype of a model's first floating weights, as the framework writes it
// ("torch.bfloat16", "tf.float64"); none where the object holds none in
// reach (a function, a lambda), so advice names no dtype it guessed.
inline std::optional<std::string> torch_weights_dtype(nb::handle model) {
    if (!nb::hasattr(model, "parameters")) return std::nullopt;
    for (nb::handle weights : model.attr("parameters")()) {
        nb::object dtype = weights.attr("dtype");
        if (truthy(dtype.attr("is_floating_point"))) return nb::cast<std::string>(nb::str(dtype));
    }
    return std::nullopt;
}

inline std::optional<std::string> tf_weights_dtype(nb::handle model, nb::handle tf) {
    if (!nb::hasattr(model, "variables")) return std::nullopt;
    for (nb::handle weights : model.attr("variables")) {
        nb::object dtype = tf.attr("as_dtype")(weights.attr("dtype"));
        if (truthy(dtype.attr("is_floating"))) return "tf." + nb::cast<std::string>(dtype.attr("name"));
    }
    return std::nullopt;
}

}  // namespace kit
