// The model tried before a generator's run opens, the ways the run will
// hand it items: its own first pass, the untouched items cut through
// channel_slice and preprocessed, checked before the Logger opens; and one
// item as the steps hand it, whole in a run without alpha whose items hold
// more than their colours, whole through the transforms in alpha runs
// (whose transforms composite the alpha). What the model gives must be
// (B, K) logits, or per-pixel logits, one row per item and one column per
// column of the target mask. A model that fails or gives anything else is
// refused with ValueError, its own error chained as the cause, rather than at
// the first step, after the Logger has written files and opened a job.
//
// The framework side is a `Trial` object with:
//   STEP_LIKE                            whether its one-item call is made
//                                        exactly as a step makes it (with
//                                        gradients, through the transforms),
//                                        and made in every run
//   nb::object untouched_items()         the start cut through channel_slice:
//                                        what the run scores untouched
//   void keep_untouched(items, prepared, output)  that pass, for the run
//   nb::object first_item()              the first item as a step holds it
//   nb::object transform(item)           the run's transforms, composed
//   nb::object preprocess(item)          the run's preprocessing
//   nb::object call_model(batch)         the model
//   bool is_tensor(value)                the framework's tensor
//   kit::WeightsDtypes weights_dtypes()  the floating dtypes of the model's
//                                        weights in reach
//   std::string cast_example(dtype)      a preprocessing casting images to
//                                        dtype (none: the model's, unnamed),
//                                        for the advice
//   void refusing(body)                  runs the whole trial with the model
//                                        readied as the run readies it; when
//                                        it refuses, gives back what the
//                                        trial changed of the caller's state
//                                        (the modules' modes and buffers in
//                                        reach, the random generators)
//   void untouched_pass(body)            runs body as the run scores its
//                                        untouched items (no gradient, on the
//                                        device)
//   void aside(body)                     runs body as a step runs (on the
//                                        device), the random generators and
//                                        the buffers in reach left as they were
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

// How the run hands the model its items, and what it gets back.
struct TrialPath {
    std::string subject;  // what is scored, for the messages: "the first item of input (2, 3, 8, 8)"
    std::string start;    // the start's shape as text
    std::string how;      // how the run hands the model the items
    bool transformed;     // through the transforms first
    long items;           // how many items the model is given
};

// Where in the path the item stopped, with the framework's error.
struct TrialFault {
    const char* stage;  // "transforms", "preprocessing", "model"
    std::string cause;  // "RuntimeError: ...", for the message
    std::string transformed, prepared;  // shapes the item reached, empty if not
};

// NumPy's and Python's random generators, which transforms may draw from,
// as they were when made, to be given back.
struct RandomStates {
    nb::object np_random, py_random, np_state, py_state;

    explicit RandomStates(nb::handle np)
        : np_random(np.attr("random")), py_random(nb::module_::import_("random")),
          np_state(np_random.attr("get_state")()), py_state(py_random.attr("getstate")()) {}

    void give_back() const {
        np_random.attr("set_state")(np_state);
        py_random.attr("setstate")(py_state);
    }
};

// Runs `body`, then calls `give_back` whether or not `body` fails.
template <class Body, class GiveBack>
void giving_back(Body&& body, GiveBack&& give_back) {
    try {
        body();
    } catch (...) {
        give_back();
        throw;
    }
    give_back();
}

// Runs `body`; when it fails, calls `give_back` before the error goes on.
template <class Body, class GiveBack>
void giving_back_on_failure(Body&& body, GiveBack&& give_back) {
    try {
        body();
    } catch (...) {
        give_back();
        throw;
    }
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

inline std::string items_text(long items) { return items == 1 ? "one item" : std::to_string(items) + " items"; }

// The output a step reads: (B, K), or per-pixel logits, one row per item,
// whose classes run along the channel axis of the layout; K must be the
// mask's column count, since each step weighs the item's probabilities by
// its row.
template <class Trial>
void refuse_output_the_run_cannot_read(Trial& trial, nb::handle output, const TrialPath& path, const Layout& layout,
                                       long mask_columns) {
    if (!trial.is_tensor(output))
        kit::raise(PyExc_ValueError,
                   "the model must return its logits as one tensor, (B, K) (or per pixel " +
                       std::string(per_pixel_logits(layout)) + "), and returned " +
                       with_article(Py_TYPE(output.ptr())->tp_name) + " for " + path.subject + ": pass " +
                       logits_alone(output, layout));
    std::vector<long> shape;
    for (nb::handle extent : nb::iter(output.attr("shape"))) shape.push_back(kit::as_long(extent));
    bool rows_of_items = (shape.size() == 2 || shape.size() == 4) && shape[0] == path.items;
    if (!rows_of_items)
        kit::raise(PyExc_ValueError,
                   "the model must give (B, K) logits, one row per item of its batch (or per pixel " +
                       std::string(per_pixel_logits(layout)) + "), and gave " + shape_text(shape) + " for " +
                       items_text(path.items) + " of input " + path.start +
                       ": pass a model that keeps the batch axis and gives one row of logits per item");
    long classes = shape.size() == 2 ? shape[1] : layout.channels_last ? shape[3] : shape[1];
    if (classes != mask_columns)
        kit::raise(PyExc_ValueError,
                   "the model gives " + std::to_string(classes) + " logits per item and target_mask has " +
                       std::to_string(mask_columns) + " columns: pass a target_mask of one column per logit (" +
                       std::to_string(classes) + "), with class_list naming each, or the model whose classes "
                       "target_mask marks");
}

// What the items became on the way: preprocessed, then scored.
struct Passed {
    nb::object prepared, output;
};

// The items through the path, stage by stage; a stage that fails is
// reported with the shapes the items had reached.
template <class Trial>
Passed items_through(Trial& trial, nb::handle items, const TrialPath& path, TrialFault& fault) {
    nb::object x = nb::borrow(items);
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
    Passed passed{x, nb::object()};
    stage("model", [&](nb::handle v) { return trial.call_model(v); });
    passed.output = x;
    return passed;
}


// The cast the advice shows where the model's dtype is out of reach (a
// function, a lambda): no dtype is guessed for it.
const char* const CAST_TO_ANY_DTYPE_TORCH = "lambda x: x.to(dtype), with the dtype the model computes in";
const char* const CAST_TO_ANY_DTYPE_TF = "lambda x: tf.cast(x, dtype), with the dtype the model computes in";

// Every run hands its model float32 images; a model of another dtype takes
// them cast by the preprocessing.
inline std::string type_refusal(const TrialFault& fault, const TrialPath& path, const std::string& cast) {
    return "the model cannot score " + path.subject + " " + path.how + " (" + fault.cause +
           "): the run hands the model float32 images, so a model of another dtype needs a preprocessing that "
           "casts them (after anything else it does), such as preprocessing=" + cast;
}

// What PyTorch's BatchNorm says when, in training mode, it is handed one
// value per channel (one item after global pooling, say): the steps hand
// the model one item at a time.
const char* const TRAINING_BATCH_NORM = "Expected more than 1 value per channel when training";

// A model in training mode where the run calls it as it is: a function
// wrapping a module left in training mode.
inline std::string training_mode_refusal(const TrialFault& fault, const TrialPath& path) {
    return "the model cannot score " + path.subject + " " + path.how + " (" + fault.cause +
           "): its BatchNorm is in training mode, in which it cannot score one item at a time as the steps do: "
           "call model.eval() before wrapping the model, " + READY_TORCH_MODEL_FIRST + "the function of it" +
           READY_TORCH_MODEL_WHY;
}

// The error's type and first line; a tf.function's line names the type itself.
inline std::string error_text(nb::handle error) {
    std::string type = std::string(Py_TYPE(error.ptr())->tp_name) + ": ", line = kit::first_line(error);
    return line.rfind(type, 0) == 0 ? line : type + line;
}

// How a trial call runs: as the run's untouched pass, or aside from the run.
enum class TrialCall { untouched_pass, aside };

// Hands `items` along `path`, run as `call` says. `refusal(fault)` says
// what failed, in the path's own words, unless the model failed for its
// dtype or for BatchNorm in training mode; the framework's error becomes
// its cause. Returns what passed.
template <class Trial, class Refusal>
Passed try_path(Trial& trial, TrialCall call, nb::handle items, const TrialPath& path, const Layout& layout,
                long mask_columns, Refusal refusal) {
    Passed passed;
    auto body = [&] {
        TrialFault fault{"", "", "", ""};
        try {
            passed = items_through(trial, items, path, fault);
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_Exception)) throw;
            fault.cause = error_text(error.value());
            bool model_failed = std::string(fault.stage) == "model";
            // The weights are read only where the model itself failed.
            std::optional<kit::WeightsDtypes> weights;
            if (model_failed) weights = trial.weights_dtypes();
            std::string refused = weights && kit::fails_for_its_dtype(*weights, fault.cause)
                                      ? type_refusal(fault, path, trial.cast_example(weights->only()))
                                  : model_failed && fault.cause.find(TRAINING_BATCH_NORM) != std::string::npos
                                      ? training_mode_refusal(fault, path)
                                      : refusal(fault);
            nb::raise_from(error, PyExc_ValueError, "%s", refused.c_str());
        }
        refuse_output_the_run_cannot_read(trial, passed.output, path, layout, mask_columns);
    };
    if (call == TrialCall::untouched_pass) trial.untouched_pass(body);
    else trial.aside(body);
    return passed;
}

// What a stage other than the model could not take.
inline std::string stage_refusal(const TrialFault& fault, const TrialPath& path, const Layout& layout) {
    return std::string(fault.stage) + " cannot take " + path.subject + " " + path.how + " (" + fault.cause +
           "): pass " + fault.stage + " that take batches laid out " + layout.axes();
}

// The refusal when the items passed every stage but the model.
inline std::string start_refusal(const TrialFault& fault, const TrialPath& path, const Layout& layout) {
    if (std::string(fault.stage) != "model") return stage_refusal(fault, path, layout);
    return "the model cannot score " + path.subject + " " + path.how + ", given to it as " + fault.prepared +
           " after preprocessing (" + fault.cause + "): pass a start of the image size and channels the model was "
           "built for, laid out " + layout.axes() + " (or a preprocessing that makes one)";
}

// An alpha run's steps hand the model each item whole, colour and alpha
// channels, through the transforms; transforms that leave the alpha
// channels in give the model more channels than the colours.
inline std::string alpha_refusal(const TrialFault& fault, const TrialPath& path, const Layout& layout,
                                 const std::string& whole_item) {
    if (std::string(fault.stage) != "model") return stage_refusal(fault, path, layout);
    std::string refusal = "the model cannot score " + path.subject + " " + path.how + ": it got " +
                          fault.transformed + " after the transforms and " + fault.prepared +
                          " after preprocessing (" + fault.cause + ")";
    if (fault.transformed == whole_item)
        return refusal + ": the transforms must lay the colours over a background by the alpha first, as "
                         "add_alpha(channel_slice, alpha_slice) does (get_transforms(..., alpha=True) puts it among "
                         "its transforms)";
    return refusal + ": pass a start of the image size the model was built for, laid out " + layout.axes() +
           ", and transforms that give it one";
}

// Every way the run will hand the model items, tried before the run opens:
// the run's own untouched pass, checked and kept for the run, and the first
// item as the steps hand it, where that is not what the pass gave the model
// already. A trial made as a step makes it (Trial::STEP_LIKE) is made in
// every run: a compiled model then builds no graph the run does not need.
template <class Trial>
void refuse_a_model_the_items_do_not_fit(Trial& trial, const std::vector<long>& shape, long channel_ix,
                                         const Layout& layout, const std::vector<long>& colour,
                                         nb::handle channel_slice, bool alpha_run, long mask_columns) {
    std::string start = shape_text(shape);
    size_t colours = colour.size();
    bool beyond_colours = (long)colours < shape[(size_t)channel_ix];
    long items = shape[0];
    std::string first = "the first item of input " + start;
    const char* through = Trial::STEP_LIKE ? " through the transforms" : "";
    std::vector<long> one_item = shape;
    one_item[0] = 1;
    trial.refusing([&] {
        if (!alpha_run && beyond_colours) {
            TrialPath whole{first, start, std::string("whole") + through + ", as the run's steps hand it",
                            Trial::STEP_LIKE, 1};
            try_path(trial, TrialCall::aside, trial.first_item(), whole, layout, mask_columns,
                     [&](const TrialFault& fault) {
                         if (std::string(fault.stage) != "model") return stage_refusal(fault, whole, layout);
                         return whole_item_refusal(shape, layout, colours, fault.cause);
                     });
        }
        std::string subject = "the " + std::string(items == 1 ? "item" : std::to_string(items) + " items") +
                              " of input " + start;
        TrialPath cut{subject, start, "cut through channel_slice, as the run scores its untouched items", false,
                      items};
        nb::object untouched = trial.untouched_items();
        Passed passed = try_path(trial, TrialCall::untouched_pass, untouched, cut, layout, mask_columns,
                                 [&](const TrialFault& fault) {
                                     if (!alpha_run && beyond_colours)
                                         return cut_item_refusal(shape, channel_ix, layout, fault.cause);
                                     return start_refusal(fault, cut, layout);
                                 });
        trial.keep_untouched(untouched, passed.prepared, passed.output);
        if (alpha_run) {
            TrialPath whole{first, start, "as an alpha run's steps do, whole through the transforms", true, 1};
            try_path(trial, TrialCall::aside, trial.first_item(), whole, layout, mask_columns,
                     [&](const TrialFault& fault) {
                         return alpha_refusal(fault, whole, layout, shape_text(one_item));
                     });
        } else if (!beyond_colours && (Trial::STEP_LIKE || items > 1)) {
            TrialPath alone{first, start, std::string(Trial::STEP_LIKE ? "through the transforms" : "alone") +
                                              ", as the run's steps hand it",
                            Trial::STEP_LIKE, 1};
            try_path(trial, TrialCall::aside, trial.first_item(), alone, layout, mask_columns,
                     [&](const TrialFault& fault) { return start_refusal(fault, alone, layout); });
        }
    });
}

}  // namespace prototype_loop
