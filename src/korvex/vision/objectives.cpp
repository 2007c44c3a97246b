// korvex.vision.objectives: the PyTorch objectives that the PyTorch generator
// minimises, twins of the TensorFlow objectives of korvex.vision.criteria_tf
// (same names, same formulas, same keyword protocol).
//
// Every objective takes its own arguments, positionally or by keyword, plus
// a catch-all of further keywords that it ignores, so the generator can call
// all of them with the same keywords. Each returns one loss per row of its
// per-item arguments: a one-entry tensor for the generator's one-item calls,
// which stacks with the others and backpropagates.
//
// The generation module star-imports this module before the transforms, so
// every public name here would be handed over to it. PyTorch is therefore
// bound under private names only: the generator's `torch` must stay the
// transforms module's binding.
#include "kit/kit.h"
#include "korvex/vision/objective_set.h"

#include <vector>

namespace {

// Keras' lower bound for an L2 norm, kept so that a zero row normalises to
// zeros exactly as in the TensorFlow objectives.
constexpr double NORM_EPSILON = 1e-7;

// The torch bindings of one call, looked up once.
struct Torch {
    nb::object torch, functional;
    explicit Torch(const kit::Call& c) : torch(c.global("_torch")), functional(c.global("_F")) {}
};

int rank_of(nb::handle x) { return nb::cast<int>(x.attr("dim")()); }

// Axes 1 to rank - 1: the axes of one item.
nb::tuple item_axes(int rank) {
    nb::list axes;
    for (int axis = 1; axis < rank; ++axis) axes.append(axis);
    return nb::tuple(axes);
}

// Mean of each item of `x` over the axes of an argument of rank `rank`.
// A 1-D argument has no item axes, so each of its entries is its own mean
// (torch would read an empty axis list as "every axis").
nb::object item_mean(nb::handle x, int rank, bool keepdim = false) {
    if (rank <= 1) return nb::borrow(x);
    return x.attr("mean")(nb::arg("dim") = item_axes(rank), nb::arg("keepdim") = keepdim);
}

// Negated cosine similarity of two [R, K] tensors, row by row, as Keras'
// cosine-similarity loss gives it: a zero row counts as orthogonal (0).
nb::object negated_cosine(const Torch& t, nb::handle a, nb::handle b) {
    nb::object normalize = t.functional.attr("normalize");
    nb::object a_unit = normalize(a, nb::arg("dim") = -1, nb::arg("eps") = NORM_EPSILON);
    nb::object b_unit = normalize(b, nb::arg("dim") = -1, nb::arg("eps") = NORM_EPSILON);
    return -(a_unit * b_unit).attr("sum")(-1);
}

nb::object row_min(nb::handle x) {
    return x.attr("detach")().attr("amin")(nb::arg("dim") = -1);
}

// --- target-class objectives ------------------------------------------------

nb::object cs_objective(kit::Call& c) {
    Torch t(c);
    nb::object logits = c[0], target_mask = c[1];
    nb::object shifted = logits - row_min(logits).attr("unsqueeze")(-1);
    return negated_cosine(t, shifted, target_mask);
}

nb::object ce_objective(kit::Call& c) {
    Torch t(c);
    nb::object logits = c[0], target_mask = c[1];
    nb::object labels = target_mask.attr("argmax")(nb::arg("dim") = -1, nb::arg("keepdim") = true);
    nb::object log_probs = t.functional.attr("log_softmax")(logits, nb::arg("dim") = -1);
    return -log_probs.attr("gather")(-1, labels).attr("squeeze")(-1);
}

nb::object logit_objective(kit::Call& c) {
    return -(c[0] * c[1]).attr("mean")(-1);
}

nb::object combined_logit_objective(kit::Call& c) {
    nb::object logits = c[0], target_mask = c[1];
    nb::object pos_masked_logits = -(logits * target_mask).attr("sum")(-1);
    nb::object neg_masked_logits = (logits * (target_mask - nb::int_(1)).attr("abs")()).attr("mean")(-1);
    return pos_masked_logits + neg_masked_logits;
}

nb::object prob_objective(kit::Call& c) {
    Torch t(c);
    nb::object probs = t.torch.attr("softmax")(c[0], nb::arg("dim") = -1);
    return -(probs * c[1]).attr("sum")(-1);
}

// −Σ m·log p, with log p from log_softmax: finite, with finite gradients,
// for any mask (the log of a masked-out probability would be −inf).
nb::object log_prob_objective(kit::Call& c) {
    Torch t(c);
    nb::object log_probs = t.functional.attr("log_softmax")(c[0], nb::arg("dim") = -1);
    return -(c[1] * log_probs).attr("sum")(-1);
}

// --- output spread objectives -----------------------------------------------

// Rows 0 to n − 1 of `source`, n being the number of items of `input`, each
// flattened: every reduction below runs over a whole row. Fewer rows than
// items is an error, not a shorter result.
nb::object item_rows(nb::handle input, nb::handle source) {
    nb::object n = input.attr("shape")[0];
    return source.attr("narrow")(0, 0, n).attr("reshape")(n, -1);
}

nb::object row_variance(nb::handle rows) {
    return rows.attr("var")(nb::arg("dim") = -1, nb::arg("correction") = 0);
}

nb::object row_range(nb::handle rows) {
    return rows.attr("amax")(nb::arg("dim") = -1) - rows.attr("amin")(nb::arg("dim") = -1);
}

nb::object probabilities(const kit::Call& c) {
    return c.global("_torch").attr("softmax")(c[1], nb::arg("dim") = -1);
}

nb::object minimise_logit_variance(kit::Call& c) { return row_variance(item_rows(c[0], c[1])); }
nb::object minimise_prob_variance(kit::Call& c) { return row_variance(item_rows(c[0], probabilities(c))); }
nb::object minimise_prob_range(kit::Call& c) { return row_range(item_rows(c[0], probabilities(c))); }
nb::object minimise_logit_range(kit::Call& c) { return row_range(item_rows(c[0], c[1])); }

// --- input and alpha regularisers -------------------------------------------

nb::object minimise_diff(kit::Call& c) {
    nb::object input = c[0], orig_input = c[1];
    return item_mean((input - orig_input).attr("abs")(), rank_of(input));
}

nb::object alpha_objective(kit::Call& c) {
    nb::object alpha = c[0];
    return item_mean(alpha.attr("sigmoid")(), rank_of(alpha));
}

nb::object masked_alpha_objective(kit::Call& c) {
    nb::object alpha = c[0], alpha_mask = c[1];
    if (alpha_mask.is_none()) kit::raise(PyExc_ValueError, objective_set::MISSING_ALPHA_MASK);
    nb::object s_alpha = alpha.attr("sigmoid")() * (nb::int_(1) - alpha_mask);
    return item_mean(s_alpha, rank_of(alpha));
}

nb::object maximise_diversity(kit::Call& c) {
    Torch t(c);
    nb::object logits = c[0], all_logits = c[1], target_mask = c[2];
    nb::object num_tensors = all_logits.attr("shape")[0];
    nb::object off_target = nb::int_(1) - target_mask;

    // N copies of the item's row, one per row of all_logits.
    nb::list multiples;
    multiples.append(num_tensors);
    for (int axis = 1; axis < rank_of(logits); ++axis) multiples.append(1);
    nb::object masked_logits = logits.attr("repeat")(multiples) * off_target;
    nb::object masked_all_logits = all_logits * off_target.attr("repeat")(num_tensors, 1);

    nb::object shifted = masked_logits - row_min(masked_logits).attr("reshape")(-1, 1);
    nb::object shifted_all = masked_all_logits - row_min(masked_all_logits).attr("reshape")(-1, 1);
    nb::object logit_sim = negated_cosine(t, shifted, shifted_all);
    return nb::int_(1) + logit_sim.attr("mean")(nb::arg("dim") = -1, nb::arg("keepdim") = true);
}

std::vector<long long> extents_of(nb::handle shape) {
    std::vector<long long> extents;
    for (nb::handle extent : shape) extents.push_back(nb::cast<long long>(extent));
    return extents;
}

nb::object minimise_hf(kit::Call& c) {
    Torch t(c);
    nb::object input = c[0];
    auto [hix, wix] = objective_set::two_largest_axes(extents_of(input.attr("shape")));
    int rank = rank_of(input);
    nb::object roll = t.torch.attr("roll");
    nb::object shifted_x_input = roll(input, nb::arg("shifts") = 1, nb::arg("dims") = hix);
    nb::object shifted_y_input = roll(input, nb::arg("shifts") = 1, nb::arg("dims") = wix);
    nb::object var_x = item_mean((input - shifted_x_input).attr("abs")(), rank);
    nb::object var_y = item_mean((input - shifted_y_input).attr("abs")(), rank);
    return (var_x + var_y) / nb::int_(2);
}

nb::object minimise_var(kit::Call& c) {
    nb::object input = c[0];
    int rank = rank_of(input);
    nb::object mean_centered = input - item_mean(input, rank, /*keepdim=*/true);
    return item_mean(mean_centered * mean_centered, rank);
}

}  // namespace

NB_MODULE(objectives, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    kit::import_module(m, "_torch", "torch");
    kit::import_module(m, "_F", "torch.nn.functional");

    for (const objective_set::Objective& objective : objective_set::OBJECTIVES)
        kit::def(m, objective.spec(), objective.body, objective.doc);
}
