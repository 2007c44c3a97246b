// The rules both prototype generators share, whatever the framework:
// settings checks, the gradient-blur schedule, the logging cadence, the
// keep-best and loss-store tests and the learning-rate range test adapter.
//
// Header-only and included by korvex.vision.generation (PyTorch) and
// korvex.vision.synthesis_tf (TensorFlow); neither links against the other.
// Everything here works on Python objects or plain numbers, never on a
// framework's tensors, so both generators run exactly the same rules.
#pragma once

#include "kit/kit.h"
#include "korvex/vision/channel_selection.h"
#include "korvex/vision/model_trial.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

// The parameters and refusals both generators document alike, spliced into
// each module's docstring (a macro, so the docstring stays one literal).
#define GENERATOR_PHASE_DOC \
    "type: \"prototype\", \"baseline\", \"isolation\", \"sample_isolation\" or\n" \
    "    \"feature_isolation\".\n" \
    "base_classes, base_class_ix: passed to the Logger. In an isolation phase,\n" \
    "    base_classes[0] is the class of the run's table the items belong to and\n" \
    "    base_class_ix its position in vision_config.target_classes.\n" \
    "logger: the Logger of an earlier phase of the run, or None to create one.\n" \
    "\n" \
    "Settings that could not run or be logged raise ValueError before a Logger is\n" \
    "made or re-armed. So does a model that cannot score the items the way the\n" \
    "run hands them (the untouched items cut through channel_slice, which the\n" \
    "run scores then and keeps; the first item as the steps hand it, whole in\n" \
    "alpha runs, through transforms and preprocessing), or that gives other than\n" \
    "(B, K) logits with one column per column of target_mask. A loss without a\n" \
    "gradient with respect to the input is warned about once, and so is a phase\n" \
    "in which vision_config.logit_clamp held every item at every step.\n"

namespace prototype_loop {

// ---------------------------------------------------------------------------
// The generator's parameters

// Positions of the generator's parameters.
enum Param {
    CONFIG, MODEL, TARGET_MASK, INPUT, OBJECTIVES, OBJECTIVE_WEIGHTS, TRANSFORMS, PREPROCESSING,
    POST_PROCESSING, OPTIM, ALPHA_MASK, ALPHA_SLICE, CHANNEL_SLICE, INPUT_MASK, TYPE, BASE_CLASSES,
    BASE_CLASS_IX, LOGGER
};

inline const std::vector<std::string> PARAMS = {
    "config",        "model",       "target_mask", "input",         "objectives",    "objective_weights",
    "transforms",    "preprocessing", "post_processing", "optim",   "alpha_mask",    "alpha_slice",
    "channel_slice", "input_mask",  "type",        "base_classes",  "base_class_ix", "logger"};

// The defaults from `objectives` on, made once at import: the objectives
// are [logit_objective]; the identity preprocessing and the optimiser class
// are each framework's own.
inline std::vector<nb::object> defaults(nb::object logit_objective, nb::object preprocessing, nb::object optim) {
    nb::list objectives;
    objectives.append(logit_objective);
    return {objectives, nb::none(), nb::list(), preprocessing, nb::list(), optim, nb::none(), nb::none(),
            nb::none(), nb::none(), nb::str("prototype"), nb::none(), nb::none(), nb::none()};
}

// The run's Logger: a new one (`Logger` is the module's class), or the given
// one re-armed for this phase, both with the arguments exactly as the caller
// gave them.
inline nb::object open_logger(const kit::Call& c, nb::handle Logger) {
    nb::object logger = c[LOGGER];
    if (logger.is_none())
        return Logger(c[CONFIG], c[TARGET_MASK], c[OBJECTIVES], c[TRANSFORMS], c[BASE_CLASSES], c[BASE_CLASS_IX],
                      c[TYPE]);
    logger.attr("update")(c[CONFIG], c[TARGET_MASK], c[OBJECTIVES], c[TRANSFORMS], c[BASE_CLASSES], c[BASE_CLASS_IX],
                          c[TYPE]);
    return logger;
}

// ---------------------------------------------------------------------------
// Run kinds

inline const char* const RUN_KINDS[] = {"prototype", "baseline", "isolation", "sample_isolation",
                                        "feature_isolation"};

struct RunKind {
    bool prototype = false;  // keep-best by target probability, no logit clamp
    bool searches = false;   // "prototype" or "baseline": `lr`, range test, blur
};

// The run kind named by `type`; anything but the five kinds is a ValueError.
inline RunKind run_kind(nb::handle type) {
    bool known = false;
    for (const char* kind : RUN_KINDS) known = known || kit::is_text(type, kind);
    if (!known)
        kit::raise(PyExc_ValueError,
                   "type must be one of 'prototype', 'baseline', 'isolation', 'sample_isolation' or "
                   "'feature_isolation', got " +
                       nb::cast<std::string>(nb::repr(type)));
    RunKind kind;
    kind.prototype = kit::equals_text(type, "prototype");
    kind.searches = kind.prototype || kit::equals_text(type, "baseline");
    return kind;
}

// ---------------------------------------------------------------------------
// Settings

// The loop's counts, read and checked before the run's Logger exists, so a
// run that cannot complete opens no job and writes no file.
struct Counts {
    long max_steps = 0;
    long log_freq = 0;
    long find_lr_steps = 0;    // 0 for the kinds that never search
    long find_lr_windows = 0;  // read only when the range test runs
    bool range_test = false;  // the learning-rate range test runs
};

// The gradient blur's kernel sizes are fractions of input_dim's largest
// side: a fraction that is not a number would give sizes of no meaning.
inline void refuse_blur_fractions_of_no_size(nb::handle vision_config) {
    for (const char* fraction : {"blur_max", "blur_min"}) {
        nb::object value = vision_config.attr(fraction);
        if (std::isnan(nb::cast<double>(nb::float_(value))))
            kit::raise(PyExc_ValueError, std::string(fraction) +
                                             " must be a number, the blur kernel's size as a fraction of the "
                                             "largest side of input_dim, got " + repr_of(value));
    }
}

inline Counts read_counts(nb::handle vision_config, const RunKind& kind) {
    Counts counts;
    counts.max_steps = kit::as_long(vision_config.attr("max_steps"));
    counts.log_freq = kit::as_long(vision_config.attr("log_freq"));
    // Only "prototype" and "baseline" runs search a rate (and blur): other
    // kinds never read the range-test settings.
    if (kind.searches) counts.find_lr_steps = kit::as_long(vision_config.attr("find_lr_steps"));
    if (counts.max_steps < 1)
        kit::raise(PyExc_ValueError,
                   "max_steps must be at least 1, got " + std::to_string(counts.max_steps));
    if (counts.log_freq < 1)
        kit::raise(PyExc_ValueError, "log_freq must be at least 1, got " + std::to_string(counts.log_freq));
    if (kind.searches && kit::truthy(vision_config.attr("use_blur"))) refuse_blur_fractions_of_no_size(vision_config);
    counts.range_test = kind.searches && counts.find_lr_steps > 0;
    if (counts.range_test) {
        counts.find_lr_windows = kit::as_long(vision_config.attr("find_lr_windows"));
        // The range test splits its steps into windows of at least one step.
        if (counts.find_lr_windows < 1 || counts.find_lr_steps < counts.find_lr_windows)
            kit::raise(PyExc_ValueError,
                       "find_lr_steps (" + std::to_string(counts.find_lr_steps) +
                           ") must be at least find_lr_windows (" +
                           std::to_string(counts.find_lr_windows) +
                           "), and find_lr_windows at least 1, while the learning-rate range test runs");
        // The search takes the run's first find_lr_steps steps and ends at
        // the last of them: a run no longer than that never uses its rate.
        if (counts.find_lr_steps >= counts.max_steps)
            kit::raise(PyExc_ValueError,
                       "find_lr_steps (" + std::to_string(counts.find_lr_steps) + ") must be below max_steps (" +
                           std::to_string(counts.max_steps) +
                           ") while the learning-rate range test runs: raise max_steps, lower find_lr_steps, or "
                           "set it to 0 for no range test");
        // The test sweeps geometrically from min_lr to max_lr: both must be positive.
        for (const char* rate : {"min_lr", "max_lr"}) {
            nb::object value = vision_config.attr(rate);
            if (!kit::compare(value, nb::int_(0), Py_GT))
                kit::raise(PyExc_ValueError, std::string(rate) +
                                                 " must be above 0 while the learning-rate range test runs, got " +
                                                 repr_of(value));
        }
    }
    return counts;
}

// ---------------------------------------------------------------------------
// Arguments and labels that cannot run, refused before the Logger opens

// A caller's array or tensor as a NumPy array on the host.
inline nb::object host_array(nb::handle np, nb::handle value) {
    nb::object array = nb::borrow(value);
    if (nb::hasattr(array, "detach")) array = array.attr("detach")();
    if (nb::hasattr(array, "cpu")) array = array.attr("cpu")();
    return np.attr("asarray")(array);
}

// What the Logger and the final table read of the target mask: its rows
// (one per item), its classes and the highest class an entry equal to 1
// marks (-1 when none is marked).
struct MaskExtent {
    long rows = 0, classes = 0, highest_marked = -1;
    std::vector<long> marked_per_row;  // how many targets each row marks
    std::vector<std::vector<long>> targets_of_row;  // the classes each row marks
};

inline MaskExtent mask_extent(nb::handle np, nb::handle target_mask) {
    nb::object mask = host_array(np, target_mask);
    long axes = nb::cast<long>(mask.attr("ndim"));
    MaskExtent extent;
    if (axes == 0) return extent;
    nb::tuple shape(mask.attr("shape"));
    extent.rows = kit::as_long(shape[0]);
    extent.classes = kit::as_long(shape[axes - 1]);
    // Compared after the conversion: TensorFlow will not compare a boolean
    // tensor with 1, NumPy counts True as 1.
    nb::object is_target = kit::rich_compare(mask, nb::int_(1), Py_EQ);
    nb::object marked = np.attr("nonzero")(is_target)[axes - 1];
    if (nb::len(marked) > 0) extent.highest_marked = kit::as_long(marked.attr("max")());
    if (axes != 2) return extent;
    extent.targets_of_row.resize((size_t)extent.rows);
    nb::object rows_and_classes = np.attr("nonzero")(is_target);
    nb::list rows = nb::borrow<nb::list>(rows_and_classes[0].attr("tolist")());
    nb::list classes = nb::borrow<nb::list>(rows_and_classes[1].attr("tolist")());
    for (size_t k = 0; k < rows.size(); ++k)
        extent.targets_of_row[nb::cast<size_t>(rows[k])].push_back(nb::cast<long>(classes[k]));
    for (const std::vector<long>& targets : extent.targets_of_row) extent.marked_per_row.push_back((long)targets.size());
    return extent;
}

// A class index as the table reads it: an integer, or a float of a whole
// number (3.0), which the table compares equal to its integer.
inline std::optional<long> class_index(nb::handle value) {
    if (std::optional<long> index = kit::whole_number(value)) return index;
    bool a_float = !PyBool_Check(value.ptr()) && PyNumber_Check(value.ptr()) && nb::hasattr(value, "is_integer");
    if (!a_float || !kit::truthy(value.attr("is_integer")())) return std::nullopt;
    return kit::whole_number(nb::int_(value));
}

// A class as a message names it: its index, and its name where class_list has one.
inline std::string class_text(nb::handle class_list, nb::handle index) {
    std::string text = repr_of(index);
    std::optional<long> position = class_index(index);
    if (position && *position >= 0 && *position < (long)nb::len(class_list))
        text += " (" + repr_of(class_list[nb::int_(*position)]) + ")";
    return text;
}

// The table puts item i's images on the rows of target_class_ix[i], which
// must be a target of the item's own row of the mask.
inline void refuse_indices_off_their_rows(nb::handle np, nb::handle target_class_ix, nb::handle class_list,
                                          const MaskExtent& mask) {
    nb::object as_objects = np.attr("asarray")(target_class_ix, nb::arg("dtype") = "object");
    nb::list indices = nb::borrow<nb::list>(np.attr("ravel")(as_objects).attr("tolist")());
    for (size_t row = 0; row < mask.targets_of_row.size() && row < indices.size(); ++row) {
        const std::vector<long>& targets = mask.targets_of_row[row];
        std::optional<long> index = class_index(indices[row]);
        if (index && std::find(targets.begin(), targets.end(), *index) != targets.end()) continue;
        std::string marked;
        for (long target : targets) marked += (marked.empty() ? "" : ", ") + class_text(class_list, nb::int_(target));
        kit::raise(PyExc_ValueError,
                   "target_class_ix must name a target of each row of target_mask: entry " + std::to_string(row) +
                       " is " + class_text(class_list, indices[row]) + ", which row " + std::to_string(row) +
                       " does not mark (it marks " + (marked.empty() ? std::string("none") : marked) + ")");
    }
}

// Labels name classes through class_list. Every run needs a name for each
// class the mask marks; a logged "prototype" run ends with the entanglement
// table, which needs one name per class and one target_class_ix per item.
// Without the table, a class_list of None labels classes by their index.
inline void refuse_unlabelled_classes(nb::handle np, nb::handle config, const MaskExtent& mask,
                                      const RunKind& kind) {
    nb::object vision_config = config.attr("vision_config");
    nb::object class_list = vision_config.attr("class_list");
    nb::object verbose = config.attr("user_config").attr("verbose");
    bool ends_with_table = kind.prototype && kit::compare(verbose, nb::int_(0), Py_GT);
    if (!ends_with_table && class_list.is_none()) return;
    const std::string table = " for the entanglement table that ends a prototype run with verbose above 0";
    if (ends_with_table) {
        long names = class_list.is_none() ? -1 : (long)nb::len(class_list);
        if (names != mask.classes)
            kit::raise(PyExc_ValueError, "class_list must hold one name per class of target_mask (" +
                                             std::to_string(mask.classes) + ")" + table + ", got " +
                                             (class_list.is_none() ? std::string("None")
                                                                   : std::to_string(names) + " names"));
        long indices = kit::as_long(np.attr("size")(vision_config.attr("target_class_ix")));
        if (indices != mask.rows)
            kit::raise(PyExc_ValueError, "target_class_ix must hold one class index per row of target_mask (" +
                                             std::to_string(mask.rows) + " rows)" + table + ", got " +
                                             std::to_string(indices));
        refuse_indices_off_their_rows(np, vision_config.attr("target_class_ix"), class_list, mask);
    }
    long names = (long)nb::len(class_list);
    if (mask.highest_marked >= names)
        kit::raise(PyExc_ValueError, "class_list must name every class that target_mask marks: class " +
                                         std::to_string(mask.highest_marked) + " is marked, but class_list holds " +
                                         std::to_string(names) + " names");
}

// One item per row of the target mask: each item is optimised toward its row.
inline void refuse_items_without_rows(nb::handle np, nb::handle input, const MaskExtent& mask) {
    std::vector<long> shape = shape_of(np, input);
    long items = shape.empty() ? 0 : shape[0];
    if (items != mask.rows)
        kit::raise(PyExc_ValueError, "target_mask must hold one row per item of input: input holds " +
                                         std::to_string(items) + " items, target_mask " +
                                         std::to_string(mask.rows) + " rows");
}

// channel_ix names the batch's channel axis, which the colour and the alpha
// channels fill together: the Logger writes its images along that axis, and
// an alpha run composites the colour channels with at least one alpha channel.
// Returns the channels the two slices select.
inline SelectedChannels refuse_channels_off_the_channel_axis(const kit::Call& c, nb::handle np, bool alpha_read,
                                                             const Layout& layout) {
    std::vector<long> shape = shape_of(np, c[INPUT]);
    nb::object given = c[CONFIG].attr("vision_config").attr("channel_ix");
    long channel_ix = kit::as_long(given);
    if (channel_ix < 1 || channel_ix >= (long)shape.size())
        kit::raise(PyExc_ValueError, "channel_ix must name the channel axis of input " + shape_text(shape) +
                                         " (an axis after the batch axis), got " + repr_of(given) + ": " +
                                         channel_axis_advice(layout, shape.size(), channel_ix, ":3"));
    // Indexing with None adds an axis instead of selecting channels.
    if (c[CHANNEL_SLICE].is_none())
        kit::raise(PyExc_ValueError, "channel_slice must be an index object selecting the colour channels (for "
                                     "example " + layout.example(":3") + "), got None");
    if (alpha_read && c[ALPHA_SLICE].is_none())
        kit::raise(PyExc_ValueError, "alpha_slice must be an index object selecting the alpha channels (for "
                                     "example " + layout.example("3:") +
                                         ") when alpha_only or use_alpha is set, got None");
    std::vector<long> colour = channels_selected(np, shape, channel_ix, c[CHANNEL_SLICE], "channel_slice", layout);
    std::vector<long> alpha;
    bool alpha_given = !c[ALPHA_SLICE].is_none();
    if (alpha_given) alpha = channels_selected(np, shape, channel_ix, c[ALPHA_SLICE], "alpha_slice", layout);
    refuse_channels_not_taken_once(shape, channel_ix, layout, colour, alpha, alpha_given);
    if (alpha_read && alpha.empty())
        kit::raise(PyExc_ValueError, "alpha_slice " + repr_of(c[ALPHA_SLICE]) + " selects no channel" +
                                         axis_text(shape, channel_ix) +
                                         ", and an alpha run (use_alpha or alpha_only) needs at least one: start "
                                         "from a batch with its alpha channels after the colour ones, or set "
                                         "use_alpha and alpha_only to False");
    return {colour, alpha};
}

// Each framework takes fewer index forms than NumPy (TensorFlow no lists
// or masks, PyTorch no negative steps), and meets the slices only once the
// run has begun: they are tried up front on a stand-in for one item, made
// by the framework's `zeros`. The slices keep every other axis whole, so the
// stand-in needs those axes one entry long only, whatever the image size.
inline void refuse_indices_the_framework_cannot_take(const kit::Call& c, nb::handle np, nb::handle zeros,
                                                     const char* framework) {
    std::vector<long> shape = shape_of(np, c[INPUT]);
    long channel_ix = kit::as_long(c[CONFIG].attr("vision_config").attr("channel_ix"));
    nb::list item_shape;
    for (size_t axis = 0; axis < shape.size(); ++axis) item_shape.append((long)axis == channel_ix ? shape[axis] : 1);
    nb::object item = zeros(item_shape);
    for (auto [param, name] : {std::pair{CHANNEL_SLICE, "channel_slice"}, std::pair{ALPHA_SLICE, "alpha_slice"}}) {
        if (c[param].is_none()) continue;
        try {
            nb::object picked = item[c[param]];
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError) &&
                !error.matches(PyExc_IndexError))
                throw;
            kit::raise(PyExc_ValueError, std::string(name) + " " + repr_of(c[param]) + " is an index form " +
                                             framework + " does not take: " +
                                             nb::cast<std::string>(nb::str(error.value())));
        }
    }
}

// A sequence of weights weighs the objectives one by one; a bare number
// weighs them all.
inline void refuse_weights_unlike_objectives(const kit::Call& c, nb::handle np) {
    nb::handle weights = c[OBJECTIVE_WEIGHTS];
    if (weights.is_none()) return;
    nb::object array = host_array(np, weights);
    if (nb::cast<long>(array.attr("ndim")) == 0) return;
    long given = nb::cast<long>(array.attr("size")), objectives = (long)nb::len(c[OBJECTIVES]);
    if (given != objectives)
        kit::raise(PyExc_ValueError, "objective_weights must hold one weight per objective (" +
                                         std::to_string(objectives) + "), got " + std::to_string(given) +
                                         " (a bare number weighs every objective)");
}

// What the Logger reads of an isolation phase's base class: its label is
// target_classes[base_class_ix], and the phase fills the table rows of
// base_classes[0]; the two must name the same class.
inline void refuse_base_class_elsewhere(const kit::Call& c) {
    nb::handle base_classes = c[BASE_CLASSES];
    if (base_classes.is_none() || !kit::equals_text(c[TYPE], "isolation")) return;
    if (nb::len(base_classes) == 0)
        kit::raise(PyExc_ValueError, "base_classes must hold the base class (for example [3]), got " +
                                         repr_of(base_classes));
    nb::object base = base_classes[nb::int_(0)];
    nb::list target_classes(c[CONFIG].attr("vision_config").attr("target_classes"));
    nb::handle given = c[BASE_CLASS_IX];
    bool position = PyIndex_Check(given.ptr()) && !PyBool_Check(given.ptr());
    long ix = position ? kit::as_long(given) : -1;
    bool in_range = position && ix >= 0 && ix < (long)target_classes.size();
    if (in_range && kit::equals(target_classes[(size_t)ix], base)) return;
    std::string hint;
    for (size_t k = 0; k < target_classes.size() && hint.empty(); ++k)
        if (kit::equals(target_classes[k], base)) hint = " (that is " + std::to_string(k) + ")";
    if (hint.empty()) hint = " (it is not among them: add it)";
    kit::raise(PyExc_ValueError, "base_class_ix must be the position of base_classes[0] (" + repr_of(base) +
                                     ") in vision_config.target_classes " + repr_of(target_classes) + hint +
                                     ", got " + repr_of(given));
}

// The final log of a logged phase fills a table: an isolation phase the rows
// of the earlier prototype table where base_classes[0] meets each item's
// first target, a sample isolation one row per item with its one target.
inline void refuse_rows_the_table_cannot_take(const kit::Call& c, const MaskExtent& mask) {
    bool logged = kit::compare(c[CONFIG].attr("user_config").attr("verbose"), nb::int_(0), Py_GT);
    if (!logged) return;
    bool isolation = kit::equals_text(c[TYPE], "isolation"), sample = kit::equals_text(c[TYPE], "sample_isolation");
    nb::handle logger = c[LOGGER];
    bool fills_table = isolation && !logger.is_none() && !nb::getattr(logger, "table", nb::none()).is_none();
    // The entanglement table alone has a target_class column (a sample
    // isolation's table has none), whose rows the phase fills.
    nb::object columns = fills_table ? nb::getattr(logger, "columns", nb::none()) : nb::none();
    bool entanglement_table = false;
    if (!columns.is_none()) {
        int found = PySequence_Contains(columns.ptr(), nb::str("target_class").ptr());
        if (found < 0) throw nb::python_error();
        entanglement_table = found == 1;
    }
    if (fills_table && !entanglement_table)
        kit::raise(PyExc_ValueError,
                   "an isolation phase fills the entanglement table of a prototype phase, and the run's table is "
                   "another (columns " + repr_of(columns) + "): isolate on the Logger of a prototype phase, or "
                   "use type=\"sample_isolation\"");
    if (fills_table && c[BASE_CLASSES].is_none())
        kit::raise(PyExc_ValueError,
                   "base_classes must name the class of the run's table that an isolation phase fills "
                   "(for example base_classes=[3], with base_class_ix its position in "
                   "vision_config.target_classes), got None");
    for (size_t row = 0; row < mask.marked_per_row.size(); ++row) {
        long marked = mask.marked_per_row[row];
        if (fills_table && marked == 0)
            kit::raise(PyExc_ValueError, "every row of target_mask must mark a target class (an entry equal to 1) "
                                         "in an isolation phase that fills the run's table: row " +
                                             std::to_string(row) + " marks none");
        if (sample && marked != 1)
            kit::raise(PyExc_ValueError, "sample_isolation takes exactly one target class per row of target_mask: "
                                         "row " + std::to_string(row) + " marks " + std::to_string(marked));
    }
}

// A start may be a tensor or a NumPy array: the advice names both ways.
const char* const CHANNELS_LAST_TO_FIRST =
    "; a channels-last batch becomes one with input.permute(0, 3, 1, 2) (a tensor) or "
    "np.transpose(input, (0, 3, 1, 2)) (a NumPy array)";

// The channel axis named by vision_config.channel_ix, an integer. PyTorch's
// batches are B, C, H, W, so 1 is the only axis its runs take: its blur and
// roll transforms and its models read the channels there.
inline long channel_ix_of(nb::handle vision_config, const Layout& layout, size_t axes) {
    nb::object given = vision_config.attr("channel_ix");
    std::optional<long> channel_ix = kit::whole_number(given);
    if (!channel_ix)
        kit::raise(PyExc_TypeError, "channel_ix must be an integer naming the channel axis (" +
                                        std::to_string(layout.channel_axis(4)) + " for " + layout.framework +
                                        "'s image batches, " + layout.axes() + "), got " + repr_of(given) + " (" +
                                        Py_TYPE(given.ptr())->tp_name + ")");
    long axis = layout.channel_axis(axes);
    if (!layout.channels_last && *channel_ix != axis)
        kit::raise(PyExc_ValueError, "channel_ix must be " + std::to_string(axis) + ", the channel axis of " +
                                         layout.framework + "'s batches, got " + repr_of(given) + ": " +
                                         channel_axis_advice(layout, axes, *channel_ix, ":3") +
                                         CHANNELS_LAST_TO_FIRST);
    return *channel_ix;
}

// The run hands preprocessing each batch before the model: one callable.
// The model loaders return theirs as a list of steps, which compose joins.
inline const char* const UNCALLABLE_PREPROCESSING =
    "preprocessing must be callable, one function or module the run hands each batch to before the model, got ";
inline const char* const JOIN_THE_STEPS =
    ": a model loader's list of preprocessing steps joins into one with preprocessing=compose(steps), "
    "compose being ";
inline const char* const TORCH_COMPOSE = "korvex.vision.transforms.compose";
inline const char* const TF_COMPOSE = "korvex.vision.augment_tf.compose";

inline void refuse_uncallable_preprocessing(nb::handle preprocessing, const Layout& layout) {
    if (PyCallable_Check(preprocessing.ptr())) return;
    std::string given = preprocessing.is_none() ? "None" : with_article(Py_TYPE(preprocessing.ptr())->tp_name);
    kit::raise(PyExc_ValueError, UNCALLABLE_PREPROCESSING + given + JOIN_THE_STEPS +
                                     (layout.channels_last ? TF_COMPOSE : TORCH_COMPOSE));
}

// Everything a run needs of its arguments before the Logger opens a job
// or a tracker run. `zeros` is the framework's (torch.zeros, tf.zeros) and
// `mode` the vision_config.mode of the generator's framework ("pt" or "tf"),
// which the range test uses to reduce losses; TensorFlow's batches hold
// their channels last, PyTorch's first. Last, the model is tried on the
// start's first item through `trial` (model_trial.h) the ways the run will
// hand it items. Returns the channels the two slices select.
template <class Trial>
SelectedChannels refuse_unrunnable_arguments(const kit::Call& c, nb::handle np, nb::handle zeros, const RunKind& kind,
                                             const char* mode, const char* generator_name, Trial& trial) {
    nb::handle config = c[CONFIG];
    nb::object vision_config = config.attr("vision_config");
    nb::object given_mode = vision_config.attr("mode");
    if (!kit::is_text(given_mode, mode))
        kit::raise(PyExc_ValueError, "mode must be '" + std::string(mode) + "' for the " + generator_name +
                                         " generator, got " + repr_of(given_mode));
    Layout layout{generator_name, std::string(mode) == "tf"};
    refuse_uncallable_preprocessing(c[PREPROCESSING], layout);
    std::vector<long> shape = shape_of(np, c[INPUT]);
    long channel_ix = channel_ix_of(vision_config, layout, shape.size());
    if (nb::len(c[OBJECTIVES]) == 0)
        kit::raise(PyExc_ValueError, "objectives must hold at least one objective, got " + repr_of(c[OBJECTIVES]));
    bool alpha_read = kit::truthy(vision_config.attr("alpha_only")) || kit::truthy(vision_config.attr("use_alpha"));
    SelectedChannels selected = refuse_channels_off_the_channel_axis(c, np, alpha_read, layout);
    const std::vector<long>& colour = selected.colour;
    refuse_indices_the_framework_cannot_take(c, np, zeros, generator_name);
    if (!alpha_read) refuse_colours_out_of_input_order(shape, channel_ix, layout, colour);
    refuse_weights_unlike_objectives(c, np);
    MaskExtent mask = mask_extent(np, c[TARGET_MASK]);
    refuse_items_without_rows(np, c[INPUT], mask);
    refuse_unlabelled_classes(np, config, mask, kind);
    refuse_base_class_elsewhere(c);
    refuse_rows_the_table_cannot_take(c, mask);
    refuse_a_model_the_items_do_not_fit(trial, shape, channel_ix, layout, colour, c[CHANNEL_SLICE], alpha_read,
                                        mask.classes);
    return selected;
}

// ---------------------------------------------------------------------------
// Warnings

// Said once per call, at the first item step whose loss gives the item no
// gradient: the run then ends with its inputs as they started.
inline const char* const NO_GRADIENT_WARNING =
    "The objectives' loss has no gradient with respect to the input, so the inputs stay as they started: "
    "the model's output is cut off from its input (a detach(), torch.no_grad() or tf.stop_gradient in its "
    "forward pass?), and no objective reads the input itself.";

// Said once, after a phase in which the logit clamp held every item at every
// step: the objectives then got no gradient from the targets' logits.
inline const char* const CLAMP_HELD_WARNING =
    "vision_config.logit_clamp held every item at every step of this phase: each item's target logits were above "
    "the untouched input's, where the clamp caps them, so the objectives got no gradient from them (the "
    "transforms, or rounding alone, can put a step's logits there). Set logit_clamp=False to let the objectives "
    "raise the target logits past their untouched values.";

// Whether the logit clamp has held every item step of a phase so far. An item
// is held when it has targets and each of their logits is above its untouched
// value: the clamp hands the objectives that value, without gradient. Watched
// only until one item step is free, so a phase pays for it only while the
// clamp holds.
class ClampWatch {
public:
    explicit ClampWatch(bool clamp = false) : held_(clamp) {}
    bool held_so_far() const { return held_; }
    void saw(bool held) { held_ = held_ && held; }

private:
    bool held_;
};

// Whether the `orig_input` keyword holds the item's whole start as given
// (colour, then alpha channels) rather than its colour channels alone: in
// alpha runs `input` carries the alpha channels too, and an objective
// comparing the two (minimise_diff) must compare like with like.
inline bool starts_with_alpha(nb::handle vision_config) {
    return kit::truthy(vision_config.attr("use_alpha")) || kit::truthy(vision_config.attr("alpha_only"));
}

// ---------------------------------------------------------------------------
// Gradient-blur schedule

// One kernel size per step (entry i - 1 for step i): `find_lr_steps` zeros,
// since range-test steps are never blurred, then odd sizes shrinking
// geometrically from max(input_dim) * blur_max to max(input_dim) * blur_min.
// Sizes 0 and 1 mean no blur. `np` is the generator's NumPy module.
inline std::vector<long> blur_schedule(nb::handle np, nb::handle vision_config, long max_steps,
                                       long find_lr_steps) {
    nb::object biggest = nb::module_::import_("builtins").attr("max")(vision_config.attr("input_dim"));
    double size = nb::cast<double>(nb::float_(biggest));
    double blur_max = nb::cast<double>(nb::float_(vision_config.attr("blur_max")));
    double blur_min = nb::cast<double>(nb::float_(vision_config.attr("blur_min")));
    double max_ks = std::min(size * blur_max, size);
    double min_ks = std::max(size * blur_min, 1.0);
    long blur_steps = max_steps - find_lr_steps;
    // A largest kernel of no size (blur_max 0) blurs no step, whatever the
    // smallest: a geometric progression cannot start at 0.
    if (blur_steps <= 1 || max_ks <= 0) return std::vector<long>((size_t)max_steps, 0);

    // NumPy's own spacing and truncation to int32, so both frameworks (and a
    // reader checking with NumPy) get exactly the same sizes.
    nb::object sizes = np.attr("geomspace")(max_ks, min_ks, blur_steps, nb::arg("endpoint") = true,
                                            nb::arg("dtype") = np.attr("int32"));
    // A negative find_lr_steps gives no zeros (as a list repeated a negative
    // number of times is empty) and a longer sweep.
    std::vector<long> schedule((size_t)std::max(find_lr_steps, 0L), 0);
    for (nb::handle value : sizes.attr("tolist")()) {
        long ks = nb::cast<long>(value);
        schedule.push_back(ks % 2 == 0 ? ks - 1 : ks);
    }
    return schedule;
}

// The widest kernel a schedule applies (0 when it blurs no step).
inline long widest_kernel(const std::vector<long>& schedule) {
    long widest = 0;
    for (long ks : schedule)
        if (ks > 1) widest = std::max(widest, ks);
    return widest;
}

// ---------------------------------------------------------------------------
// Logging cadence

enum class StepReport { images, metrics, nothing };

// Step 1 and every `log_freq`-th step before the last report images; other
// steps report metrics when the user's verbosity is above 0. The last step
// is reported again by the final images call, after the loop.
inline StepReport step_report(long step, long log_freq, long max_steps, bool verbose) {
    if ((step == 1 || step % log_freq == 0) && step != max_steps) return StepReport::images;
    return verbose ? StepReport::metrics : StepReport::nothing;
}

// ---------------------------------------------------------------------------
// Keep-best and loss-store tests

// The switches of the two tests, fixed for a call.
struct KeepRules {
    bool always_update = false;
    bool prototype = false;        // only a "prototype" run keeps by target probability
    bool negative_weight = false;  // objective_weight < 0 keeps every step
};

inline KeepRules keep_rules(nb::handle vision_config, const RunKind& kind) {
    KeepRules rules;
    rules.always_update = kit::truthy(vision_config.attr("always_update"));
    rules.prototype = kind.prototype;
    rules.negative_weight = vision_config.attr("objective_weight") < nb::int_(0);
    return rules;
}

// Whether an item's step replaces its stored results. `targets_not_lower()`
// answers whether the step's probability mass on the item's targets is at
// least the stored one (a tie keeps the step); it is a pure comparison, so it
// is asked last, only when no cheaper clause has decided.
template <class Compare>
bool keeps_step(const KeepRules& rules, long step, Compare targets_not_lower) {
    if (rules.always_update || step == 1 || !rules.prototype || rules.negative_weight) return true;
    return targets_not_lower();
}

// Whether an item's step replaces its stored losses, tested after the step
// against the stored probabilities as the keep-best test left them. The
// PyTorch generator leaves `always_update` out of this test (it then stores
// whenever the keep-best test stored, unless the step's mass is NaN); the
// TensorFlow generator asks it first.
template <class Compare>
bool stores_losses(const KeepRules& rules, bool with_always_update, long step, Compare targets_not_lower) {
    if (with_always_update && rules.always_update) return true;
    if (step == 1 || !rules.prototype || rules.negative_weight) return true;
    return targets_not_lower();
}

// ---------------------------------------------------------------------------
// Learning-rate range test

// Adapts a `RateProbe` (one probe per optimised item) to the generators: it
// is opened with a copy of the item's starting value, forwards the probe's
// seven settings in order, and `update` hands back only the new rate, so the
// optimiser keeps stepping the item tensor it was built with.
struct RangeTest {
    nb::object probe;
    nb::object start;  // the item's value when the search began

    static RangeTest open(nb::handle rate_probe_class, nb::handle start, nb::handle vision_config,
                          nb::handle label) {
        RangeTest test;
        test.start = nb::borrow(start);
        test.probe = rate_probe_class(vision_config.attr("min_lr"), vision_config.attr("max_lr"),
                                      vision_config.attr("find_lr_windows"),
                                      vision_config.attr("find_lr_steps"),
                                      vision_config.attr("stop_lr_early"), vision_config.attr("mode"), label);
        return test;
    }

    // `index` counts the item's steps from 0; `rate` is the rate the step ran at.
    nb::object update(long index, nb::handle rate, nb::handle losses) const {
        return probe.attr("update")(index, rate, losses);
    }
};

}  // namespace prototype_loop
