// The objectives both prototype generators minimise, whatever the framework:
// their names, parameters and docs in the order the modules bind them, the
// two that only combine others, and the shape rule of minimise_hf.
//
// Header-only and included by korvex.vision.objectives (PyTorch) and
// korvex.vision.criteria_tf (TensorFlow); neither links against the other.
// The including module defines every body declared here with its own
// framework's tensor work.
#pragma once

#include "kit/kit.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {

// Defined by the including module.
nb::object cs_objective(kit::Call& c);
nb::object ce_objective(kit::Call& c);
nb::object logit_objective(kit::Call& c);
nb::object combined_logit_objective(kit::Call& c);
nb::object prob_objective(kit::Call& c);
nb::object log_prob_objective(kit::Call& c);
nb::object minimise_logit_variance(kit::Call& c);
nb::object minimise_prob_variance(kit::Call& c);
nb::object minimise_prob_range(kit::Call& c);
nb::object minimise_logit_range(kit::Call& c);
nb::object minimise_diff(kit::Call& c);
nb::object alpha_objective(kit::Call& c);
nb::object masked_alpha_objective(kit::Call& c);
nb::object maximise_diversity(kit::Call& c);
nb::object minimise_hf(kit::Call& c);
nb::object minimise_var(kit::Call& c);

// The module's own ce_objective and logit_objective, as bound now.
nb::object combined_objective(kit::Call& c) {
    nb::object ce = c.global("ce_objective")(c[0], c[1]);
    nb::object lo = c.global("logit_objective")(c[0], c[1]);
    return lo + ce;
}

nb::object minimise_alpha_hf(kit::Call& c) { return c.global("minimise_hf")(c[0]); }

}  // namespace

namespace objective_set {

inline const char* const MISSING_ALPHA_MASK =
    "masked_alpha_objective needs an alpha_mask: the generator's alpha_mask argument is None";

struct Objective {
    const char* name;
    std::vector<std::string> params;
    nb::object (*body)(kit::Call&);
    const char* doc;

    // Its own parameters plus a catch-all of further keywords that it
    // ignores, so the generator can call every objective with the same ones.
    kit::Spec spec() const { return kit::Spec(name, params).star_kwargs(); }
};

// In the order the modules bind them.
inline const Objective OBJECTIVES[] = {
    {"cs_objective", {"logits", "target_mask"}, cs_objective,
     "Negated cosine similarity of each row's logits, shifted so their minimum is 0, to its target "
     "mask."},
    {"ce_objective", {"logits", "target_mask"}, ce_objective,
     "Cross-entropy of each row's logits against the first greatest entry of its target mask."},
    {"logit_objective", {"logits", "target_mask"}, logit_objective,
     "Minus the mean over all classes of the target logits (off-target classes count as 0)."},
    {"combined_logit_objective", {"logits", "target_mask"}, combined_logit_objective,
     "Minus the sum of the target logits plus the mean over all classes of the off-target logits."},
    {"prob_objective", {"logits", "target_mask"}, prob_objective,
     "Minus the total probability of the target classes."},
    {"combined_objective", {"logits", "target_mask"}, combined_objective,
     "logit_objective plus ce_objective."},
    {"log_prob_objective", {"logits", "target_mask"}, log_prob_objective,
     "Minus the sum of the target classes' log-probabilities (each weighted by its mask entry)."},
    {"minimise_logit_variance", {"input", "logits"}, minimise_logit_variance,
     "Population variance of each item's logits; one value per item of input."},
    {"minimise_prob_variance", {"input", "logits"}, minimise_prob_variance,
     "Population variance of each item's class probabilities; one value per item of input."},
    {"minimise_prob_range", {"input", "logits"}, minimise_prob_range,
     "Largest minus smallest class probability of each item; one value per item of input."},
    {"minimise_logit_range", {"input", "logits"}, minimise_logit_range,
     "Largest minus smallest logit of each item; one value per item of input."},
    {"minimise_diff", {"input", "orig_input"}, minimise_diff,
     "Mean absolute difference of each item from its untouched image, orig_input, which the generators pass "
     "(the item's own colour channels); one value per item of input."},
    {"alpha_objective", {"alpha"}, alpha_objective, "Mean of the sigmoid of each item's alpha channels."},
    {"masked_alpha_objective", {"alpha", "alpha_mask"}, masked_alpha_objective,
     "Mean of the sigmoid of each item's alpha channels where alpha_mask does not free them (1 frees).\n"
     "Raises ValueError when alpha_mask is None."},
    {"maximise_diversity", {"logits", "all_logits", "target_mask"}, maximise_diversity,
     "One minus the mean cosine similarity of the item's off-target logit profile to every row of "
     "all_logits; shape [1]."},
    {"minimise_hf", {"input"}, minimise_hf,
     "Half the sum of the mean absolute differences between cyclic neighbours along the two largest "
     "axes."},
    {"minimise_alpha_hf", {"alpha"}, minimise_alpha_hf, "minimise_hf of the alpha channels."},
    {"minimise_var", {"input"}, minimise_var, "Population variance of all of each item's values."},
};

// The two largest axes of a shape with these extents; of equal extents the
// later axis ranks higher (a stable ascending sort).
inline std::pair<int, int> two_largest_axes(const std::vector<long long>& extents) {
    size_t count = extents.size();
    if (count < 2) kit::raise_need_more_to_unpack(count);
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return extents[a] < extents[b]; });
    return {order[count - 2], order[count - 1]};
}

}  // namespace objective_set
