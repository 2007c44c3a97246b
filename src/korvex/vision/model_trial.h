// The model tried on the start's first item before a generator's run opens,
// the way the run will first hand it items: cut through channel_slice and
// preprocessed (the untouched scores), whole in a run without alpha whose
// items hold more than their colours, and whole through the transforms in
// alpha runs (whose transforms composite the alpha). What it gives must be
// (B, K) logits, or per-pixel logits, with one column per column of the
// target mask. A model that fails or gives anything else is refused with
// ValueError, its own error chained as the cause, rather than at the first
// step, after the Logger has written files and opened a job.
//
// The framework side is a `Trial` object with:
//   nb::object first_item()              the first item, float32 on the device
//   nb::object transform(item)           the run's transforms, composed
//   nb::object preprocess(item)          the run's preprocessing
//   nb::object call_model(batch)         the model
//   bool is_tensor(value)                the framework's tensor
//   kit::WeightsDtypes weights_dtypes()  the floating dtypes of the model's
//                                        weights in reach
//   std::string cast_example(dtype)      a preprocessing casting images to
//                                        dtype (none: the model's, unnamed),
//                                        for the advice
//   void within(body)                    runs body as the run would (no
//                                        gradient or the device context), the
//                                        random generators and the model's
//                                        mode left as they were
// Part of the prototype generators' shared rules (prototype_loop.h).
#pragma once

#include "kit/kit.h"
#include "kit/model_calls.h"
#include "korvex/vision/channel_selection.h"

#include <optional>
#include <string>
#include <vector>

namespace prototype_loop {

// A value's shape as text, "(1, 3, 8, 8)", or its type where it has none.
inline std::string shape_or_type_text(nb::handle value) {
    nb::object shape = nb::getattr(value, "shape", nb::none());
    if (shape.is_none()) return Py_TYPE(value.ptr())->tp_name;
    std::vector<long> extents;
    for (nb::handle extent : nb::iter(shape)) {
        std::optional<long> known = kit::whole_number(extent);
        extents.push_back(known ? *known : -1);
    }
    return shape_text(extents);
}

inline std::string with_article(const std::string& noun) {
    bool vowel = !noun.empty() && std::string("aeiouAEIOU").find(noun[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + noun;
}

// What a step of one item hands the model, and what it gets back.
struct TrialPath {
    std::string shape;    // the start's shape as text
    std::string how;      // how the run hands the model the item
    bool transformed;     // through the transforms first
};

// Where in the path the item stopped, with the framework's error.
struct TrialFault {
    const char* stage;  // "transforms", "preprocessing", "model"
    std::string cause;  // "RuntimeError: ...", for the message
    std::string transformed, prepared;  // shapes the item reached, empty if not
};

// Runs `body`, then gives NumPy's and Python's random generators, which
// transforms may draw from, the states they had, and calls `restore_also`,
// whether or not `body` fails.
template <class Body, class Restore>
void keeping_random_states(nb::handle np, Body&& body, Restore&& restore_also) {
    nb::object np_random = np.attr("random"), py_random = nb::module_::import_("random");
    nb::object np_state = np_random.attr("get_state")(), py_state = py_random.attr("getstate")();
    auto restore = [&] {
        restore_also();
        np_random.attr("set_state")(np_state);
        py_random.attr("setstate")(py_state);
    };
    try {
        body();
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

// The layout's per-pixel logits, for the messages.
inline const char* per_pixel_logits(const Layout& layout) {
    return layout.channels_last ? "(B, H, W, K)" : "(B, K, H, W)";
}

// A PyTorch function is called as it is: the run neither moves its
// modules to the device nor puts them in evaluation mode, so the advice to
// wrap a model in one says to do both first.
const char* const READY_TORCH_MODEL_FIRST = "model.eval().to(device), then ";
const char* const READY_TORCH_MODEL_WHY =
    " (korvex calls a function as it is, on the device and in the mode its modules are in; device is "
    "user_config.device)";
// The loaders' wrappers are modules the run readies itself.
const char* const LOGITS_WRAPPER = "korvex.vision.backbone_pt.TorchHfModelWrapper(model)";
const char* const SEGMENTATION_WRAPPER = "korvex.vision.backbone_pt.TorchvisionSegmentationWrapper(model)";

inline bool maps_key(nb::handle output, const char* key) {
    return PyMapping_Check(output.ptr()) && !PyTuple_Check(output.ptr()) && !PyList_Check(output.ptr()) &&
           PyMapping_HasKeyString(output.ptr(), key);
}

// A function that reads the logits out of what the model returns.
inline std::string logits_reader(nb::handle output) {
    if (PyTuple_Check(output.ptr()) || PyList_Check(output.ptr())) return "lambda x: model(x)[0]";
    if (nb::hasattr(output, "logits")) return "lambda x: model(x).logits";
    if (maps_key(output, "logits")) return "lambda x: model(x)[\"logits\"]";
    return "";
}

// What to pass instead of a model that returns more than its logits.
inline std::string logits_alone(nb::handle output, const Layout& layout) {
    const std::string callable = "a callable that returns the logits alone";
    std::string reader = logits_reader(output);
    if (layout.channels_last) return reader.empty() ? callable : callable + ", such as " + reader;
    if (maps_key(output, "logits"))
        return std::string(LOGITS_WRAPPER) + ", or " + callable + ": " + READY_TORCH_MODEL_FIRST + reader +
               READY_TORCH_MODEL_WHY;
    if (maps_key(output, "out")) return SEGMENTATION_WRAPPER;
    if (reader.empty()) return callable + ", after model.eval().to(device)" + READY_TORCH_MODEL_WHY;
    return callable + ": " + READY_TORCH_MODEL_FIRST + reader + READY_TORCH_MODEL_WHY;
}

// The output a step reads: (1, K), or per-pixel logits of one item, whose
// classes run along the channel axis of the layout; K must be the mask's
// column count, since each step weighs the item's probabilities by its row.
template <class Trial>
void refuse_output_the_run_cannot_read(Trial& trial, nb::handle output, const TrialPath& path, const Layout& layout,
                                       long mask_columns) {
    if (!trial.is_tensor(output))
        kit::raise(PyExc_ValueError,
                   "the model must return its logits as one tensor, (B, K) (or per pixel " +
                       std::string(per_pixel_logits(layout)) + "), and returned " +
                       with_article(Py_TYPE(output.ptr())->tp_name) + " for the first item of input " + path.shape +
                       ": pass " + logits_alone(output, layout));
    std::vector<long> shape;
    for (nb::handle extent : nb::iter(output.attr("shape"))) shape.push_back(kit::as_long(extent));
    bool rows_of_items = (shape.size() == 2 || shape.size() == 4) && shape[0] == 1;
    if (!rows_of_items)
        kit::raise(PyExc_ValueError,
                   "the model must give (B, K) logits, one row per item of its batch (or per pixel " +
                       std::string(per_pixel_logits(layout)) + "), and gave " + shape_text(shape) +
                       " for one item of input " + path.shape +
                       ": pass a model that keeps the batch axis and gives one row of logits per item");
    long classes = shape.size() == 2 ? shape[1] : layout.channels_last ? shape[3] : shape[1];
    if (classes != mask_columns)
        kit::raise(PyExc_ValueError,
                   "the model gives " + std::to_string(classes) + " logits per item and target_mask has " +
                       std::to_string(mask_columns) + " columns: pass a target_mask of one column per logit (" +
                       std::to_string(classes) + "), with class_list naming each, or the model whose classes "
                       "target_mask marks");
}

// The item through the path, stage by stage; a stage that fails is
// reported with the shapes the item had reached.
template <class Trial>
nb::object item_through(Trial& trial, nb::handle item, const TrialPath& path, TrialFault& fault) {
    nb::object x = nb::borrow(item);
    auto stage = [&](const char* name, auto&& step) {
        fault.stage = name;
        x = step(x);
    };
    if (path.transformed) {
        stage("transforms", [&](nb::handle v) { return trial.transform(v); });
        fault.transformed = shape_or_type_text(x);
    }
    stage("preprocessing", [&](nb::handle v) { return trial.preprocess(v); });
    fault.prepared = shape_or_type_text(x);
    stage("model", [&](nb::handle v) { return trial.call_model(v); });
    return x;
}


// The cast the advice shows where the model's dtype is out of reach (a
// function, a lambda): no dtype is guessed for it.
const char* const CAST_TO_ANY_DTYPE_TORCH = "lambda x: x.to(dtype), with the dtype the model computes in";
const char* const CAST_TO_ANY_DTYPE_TF = "lambda x: tf.cast(x, dtype), with the dtype the model computes in";

// Every run hands its model float32 images; a model of another dtype takes
// them cast by the preprocessing.
inline std::string type_refusal(const TrialFault& fault, const TrialPath& path, const std::string& cast) {
    return "the model cannot score the first item of input " + path.shape + " " + path.how + " (" + fault.cause +
           "): the run hands the model float32 images, so a model of another dtype needs a preprocessing that "
           "casts them (after anything else it does), such as preprocessing=" + cast;
}

// The error's type and first line; a tf.function's line names the type itself.
inline std::string error_text(nb::handle error) {
    std::string type = std::string(Py_TYPE(error.ptr())->tp_name) + ": ", line = kit::first_line(error);
    return line.rfind(type, 0) == 0 ? line : type + line;
}

// Tries `item` along `path`. `refusal(fault)` says what failed, in the
// path's own words; the framework's error becomes its cause.
template <class Trial, class Refusal>
void try_item(Trial& trial, nb::handle item, const TrialPath& path, const Layout& layout, long mask_columns,
              Refusal refusal) {
    trial.within([&] {
        TrialFault fault{"", "", "", ""};
        nb::object output;
        try {
            output = item_through(trial, item, path, fault);
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_Exception)) throw;
            fault.cause = error_text(error.value());
            // The weights are read only where the model itself failed.
            std::optional<kit::WeightsDtypes> weights;
            if (std::string(fault.stage) == "model") weights = trial.weights_dtypes();
            std::string refused = weights && kit::fails_for_its_dtype(*weights, fault.cause)
                                      ? type_refusal(fault, path, trial.cast_example(weights->only()))
                                      : refusal(fault);
            nb::raise_from(error, PyExc_ValueError, "%s", refused.c_str());
        }
        refuse_output_the_run_cannot_read(trial, output, path, layout, mask_columns);
    });
}

// What a stage other than the model could not take.
inline std::string stage_refusal(const TrialFault& fault, const TrialPath& path, const Layout& layout) {
    return std::string(fault.stage) + " cannot take the first item of input " + path.shape + " " + path.how +
           " (" + fault.cause + "): pass " + fault.stage + " that take batches laid out " + layout.axes();
}

// The refusal when the item passed every stage but the model.
inline std::string start_refusal(const TrialFault& fault, const TrialPath& path, const Layout& layout) {
    if (std::string(fault.stage) != "model") return stage_refusal(fault, path, layout);
    return "the model cannot score the first item of input " + path.shape + " " + path.how + ", given to it as " +
           fault.prepared + " after preprocessing (" + fault.cause + "): pass a start of the image size and "
           "channels the model was built for, laid out " + layout.axes() + " (or a preprocessing that makes one)";
}

// An alpha run's steps hand the model each item whole, colour and alpha
// channels, through the transforms; transforms that leave the alpha
// channels in give the model more channels than the colours.
inline std::string alpha_refusal(const TrialFault& fault, const TrialPath& path, const Layout& layout,
                                 const std::string& whole_item) {
    if (std::string(fault.stage) != "model") return stage_refusal(fault, path, layout);
    std::string refusal = "the model cannot score the first item of input " + path.shape + " " + path.how +
                          ": it got " + fault.transformed + " after the transforms and " + fault.prepared +
                          " after preprocessing (" + fault.cause + ")";
    if (fault.transformed == whole_item)
        return refusal + ": the transforms must lay the colours over a background by the alpha first, as "
                         "add_alpha(channel_slice, alpha_slice) does (get_transforms(..., alpha=True) puts it among "
                         "its transforms)";
    return refusal + ": pass a start of the image size the model was built for, laid out " + layout.axes() +
           ", and transforms that give it one";
}

// Every way the run will hand the model an item, tried on the first item.
template <class Trial>
void refuse_a_model_the_items_do_not_fit(Trial& trial, const std::vector<long>& shape, long channel_ix,
                                         const Layout& layout, const std::vector<long>& colour,
                                         nb::handle channel_slice, bool alpha_run, long mask_columns) {
    nb::object item = trial.first_item();
    std::string start = shape_text(shape);
    size_t colours = colour.size();
    bool beyond_colours = (long)colours < shape[(size_t)channel_ix];
    if (!alpha_run && beyond_colours)
        try_item(trial, item, {start, "whole", false}, layout, mask_columns, [&](const TrialFault& fault) {
            return whole_item_refusal(shape, layout, colours, fault.cause);
        });
    TrialPath cut{start, "cut through channel_slice, as the run scores its untouched items", false};
    try_item(trial, item[channel_slice], cut, layout, mask_columns, [&](const TrialFault& fault) {
        if (!alpha_run && beyond_colours) return cut_item_refusal(shape, channel_ix, layout, fault.cause);
        return start_refusal(fault, cut, layout);
    });
    if (!alpha_run) return;
    std::vector<long> one_item = shape;
    one_item[0] = 1;
    TrialPath whole{start, "as an alpha run's steps do, whole through the transforms", true};
    try_item(trial, item, whole, layout, mask_columns, [&](const TrialFault& fault) {
        return alpha_refusal(fault, whole, layout, shape_text(one_item));
    });
}

}  // namespace prototype_loop
