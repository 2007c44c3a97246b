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

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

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
    }
    return counts;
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
    if (blur_steps <= 1) return std::vector<long>((size_t)max_steps, 0);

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
