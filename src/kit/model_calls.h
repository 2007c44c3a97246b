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
#include <vector>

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

// Lines of an error's text that only say where it happened: Keras heads its
// errors with the call it was in, and a tf.function with "in user code:"
// then the File lines of its trace, each followed by its line of source.
inline bool only_says_where(const std::string& line, bool after_file_line) {
    return line.empty() || after_file_line || line.rfind("Exception encountered when calling", 0) == 0 ||
           line == "in user code:" || line.rfind("File \"", 0) == 0;
}

inline std::string without_indent(const std::string& line) {
    size_t start = line.find_first_not_of(" \t");
    return start == std::string::npos ? "" : line.substr(start);
}

// The first line of an error's text that says what went wrong, short
// enough for a message of ours.
inline std::string first_line(nb::handle error) {
    std::string text = without_colour_codes(nb::cast<std::string>(nb::str(error))), line;
    bool after_file_line = false;
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        line = without_indent(text.substr(start, end - start));
        start = end + 1;
        if (!only_says_where(line, after_file_line)) break;
        after_file_line = line.rfind("File \"", 0) == 0;
    }
    return line.size() > 300 ? line.substr(0, 300) + "…" : line;
}

// How the frameworks' errors name a type mismatch ("Input type (float) and
// bias type (c10::BFloat16) should be the same", "expected scalar type",
// "was expected to be a float tensor but is a half tensor", "has type
// float64 that does not match type float32"). PyTorch words a device
// mismatch alike, naming the device: that is not a type's.
inline const char* const TYPE_MISMATCH_WORDS[] = {"dtype", "scalar type", "should be the same", "tensor but is a",
                                                  "that does not match type"};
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

// The floating dtypes of a model's weights, as the framework writes them
// ("torch.bfloat16", "tf.float64"), each once. Empty where none are in
// reach: a function, a lambda, an object whose parameters or variables are
// not the framework's (reading them fails, which must not hide the model's
// own error).
struct WeightsDtypes {
    std::string float32;  // the dtype the runs send, as the framework writes it
    std::vector<std::string> floating;

    void add(const std::string& dtype) {
        if (std::find(floating.begin(), floating.end(), dtype) == floating.end()) floating.push_back(dtype);
    }
    // The one dtype the weights share, none where they mix dtypes or are out of reach.
    std::optional<std::string> only() const {
        return floating.size() == 1 ? std::optional<std::string>(floating[0]) : std::nullopt;
    }
};

template <class Read>
WeightsDtypes weights_dtypes_or_none(const char* float32, Read read) {
    WeightsDtypes dtypes{float32, {}};
    try {
        read(dtypes);
    } catch (nb::python_error&) {
        dtypes.floating.clear();
    } catch (nb::cast_error&) {
        dtypes.floating.clear();
    }
    return dtypes;
}

inline WeightsDtypes torch_weights_dtypes(nb::handle model) {
    return weights_dtypes_or_none("torch.float32", [&](WeightsDtypes& dtypes) {
        if (!nb::hasattr(model, "parameters")) return;
        for (nb::handle weights : model.attr("parameters")()) {
            nb::object dtype = weights.attr("dtype");
            if (truthy(dtype.attr("is_floating_point"))) dtypes.add(nb::cast<std::string>(nb::str(dtype)));
        }
    });
}

inline WeightsDtypes tf_weights_dtypes(nb::handle model, nb::handle tf) {
    return weights_dtypes_or_none("tf.float32", [&](WeightsDtypes& dtypes) {
        if (!nb::hasattr(model, "variables")) return;
        for (nb::handle weights : model.attr("variables")) {
            nb::object dtype = tf.attr("as_dtype")(weights.attr("dtype"));
            if (truthy(dtype.attr("is_floating"))) dtypes.add("tf." + nb::cast<std::string>(dtype.attr("name")));
        }
    });
}

// Whether a model that failed on the run's float32 images failed for its
// dtype. Weights all float32 say it did not, whatever its error names (a
// model casting inside, an embedding wanting integers); otherwise its error
// must say the dtypes differ.
inline bool fails_for_its_dtype(const WeightsDtypes& weights, const std::string& error_line) {
    if (weights.only() == weights.float32) return false;
    return says_dtypes_differ(error_line);
}

}  // namespace kit
