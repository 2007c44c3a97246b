// korvex.vision.criteria_tf: the eighteen TensorFlow objectives that the
// TensorFlow generator minimises: losses over logits, probabilities, the
// optimised input and its alpha channels.
//
// Every objective is a graph function (tf.function of a plain function, no
// options) that takes its own arguments, positionally or by keyword, plus a
// catch-all of further keywords that it ignores, so the generator can call
// all of them with the same nine keywords. Each returns one loss per row of
// its per-item arguments: shape [1] for the generator's one-item calls, so
// the results stack.
//
// The bodies below run when TensorFlow traces a graph function, not on every
// call: the trace is reused for calls of the same signature.
#include "kit/kit.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

const char* const MISSING_ALPHA_MASK =
    "masked_alpha_objective needs an alpha_mask: the generator's alpha_mask argument is None";

nb::object tf_of(const kit::Call& c) { return c.global("tf"); }

// The static number of axes of a tensor or variable.
int rank_of(nb::handle x) { return nb::cast<int>(x.attr("shape").attr("rank")); }

// Axes 1 to rank - 1: the axes of one item.
nb::list item_axes(int rank) {
    nb::list axes;
    for (int axis = 1; axis < rank; ++axis) axes.append(axis);
    return axes;
}

// Mean of each item of `x` over the axes of an argument of rank `rank`.
nb::object item_mean(nb::handle tf, nb::handle x, int rank, bool keepdims = false) {
    return tf.attr("reduce_mean")(x, nb::arg("axis") = item_axes(rank), nb::arg("keepdims") = keepdims);
}

nb::object row_min(nb::handle tf, nb::handle x) {
    return tf.attr("reduce_min")(tf.attr("stop_gradient")(x), nb::arg("axis") = -1);
}

// --- target-class objectives ------------------------------------------------

nb::object cs_objective(kit::Call& c) {
    nb::object tf = tf_of(c), logits = c[0], target_mask = c[1];
    nb::object shifted = logits - tf.attr("expand_dims")(row_min(tf, logits), -1);
    return c.global("cosine_similarity")(shifted, target_mask);
}

nb::object ce_objective(kit::Call& c) {
    nb::object tf = tf_of(c), logits = c[0], target_mask = c[1];
    nb::object labels = tf.attr("argmax")(target_mask, nb::arg("axis") = -1);
    return tf.attr("nn").attr("sparse_softmax_cross_entropy_with_logits")(nb::arg("logits") = logits,
                                                                          nb::arg("labels") = labels);
}

nb::object logit_objective(kit::Call& c) {
    return -tf_of(c).attr("reduce_mean")(c[0] * c[1], nb::arg("axis") = -1);
}

nb::object combined_logit_objective(kit::Call& c) {
    nb::object tf = tf_of(c), logits = c[0], target_mask = c[1];
    nb::object pos_masked_logits = -tf.attr("reduce_sum")(logits * target_mask, nb::arg("axis") = -1);
    nb::object off_target = tf.attr("abs")(target_mask - nb::int_(1));
    nb::object neg_masked_logits = tf.attr("reduce_mean")(logits * off_target, nb::arg("axis") = -1);
    return pos_masked_logits + neg_masked_logits;
}

nb::object prob_objective(kit::Call& c) {
    nb::object tf = tf_of(c);
    nb::object masked_probs = tf.attr("nn").attr("softmax")(c[0], nb::arg("axis") = -1) * c[1];
    return -tf.attr("reduce_sum")(masked_probs, nb::arg("axis") = -1);
}

nb::object combined_objective(kit::Call& c) {
    nb::object ce = c.global("ce_objective")(c[0], c[1]);
    nb::object lo = c.global("logit_objective")(c[0], c[1]);
    return lo + ce;
}

// −Σ m·log p, with log p from log_softmax: finite, with finite gradients,
// for any mask (the log of a masked-out probability would be −inf and turn
// the whole optimisation into NaN).
nb::object log_prob_objective(kit::Call& c) {
    nb::object tf = tf_of(c);
    nb::object log_probs = tf.attr("nn").attr("log_softmax")(c[0], nb::arg("axis") = -1);
    return -tf.attr("reduce_sum")(c[1] * log_probs, nb::arg("axis") = -1);
}

// --- output spread objectives -----------------------------------------------

// Rows 0 to n − 1 of `source`, n being the run-time number of items of
// `input`, each flattened: every reduction below runs over a whole row.
// Gathering (not slicing) makes fewer rows than items an error rather than
// a shorter result.
nb::object item_rows(nb::handle tf, nb::handle input, nb::handle source) {
    nb::object n = tf.attr("shape")(input)[0];
    nb::object rows = tf.attr("gather")(source, tf.attr("range")(n));
    return tf.attr("reshape")(rows, tf.attr("stack")(nb::make_tuple(n, -1)));
}

nb::object row_variance(nb::handle tf, nb::handle rows) {
    return tf.attr("math").attr("reduce_variance")(rows, nb::arg("axis") = -1);
}

nb::object row_range(nb::handle tf, nb::handle rows) {
    return tf.attr("reduce_max")(rows, nb::arg("axis") = -1) - tf.attr("reduce_min")(rows, nb::arg("axis") = -1);
}

nb::object probabilities(nb::handle tf, nb::handle logits) {
    return tf.attr("nn").attr("softmax")(logits, nb::arg("axis") = -1);
}

nb::object minimise_logit_variance(kit::Call& c) {
    nb::object tf = tf_of(c);
    return row_variance(tf, item_rows(tf, c[0], c[1]));
}

nb::object minimise_prob_variance(kit::Call& c) {
    nb::object tf = tf_of(c);
    return row_variance(tf, item_rows(tf, c[0], probabilities(tf, c[1])));
}

nb::object minimise_prob_range(kit::Call& c) {
    nb::object tf = tf_of(c);
    return row_range(tf, item_rows(tf, c[0], probabilities(tf, c[1])));
}

nb::object minimise_logit_range(kit::Call& c) {
    nb::object tf = tf_of(c);
    return row_range(tf, item_rows(tf, c[0], c[1]));
}

// --- input and alpha regularisers -------------------------------------------

// The axes are counted on `input`, whatever `orig_input` adds by broadcasting.
nb::object minimise_diff(kit::Call& c) {
    nb::object tf = tf_of(c), input = c[0], orig_input = c[1];
    return item_mean(tf, tf.attr("abs")(input - orig_input), rank_of(input));
}

nb::object alpha_objective(kit::Call& c) {
    nb::object tf = tf_of(c), alpha = c[0];
    nb::object s_alpha = item_mean(tf, tf.attr("sigmoid")(alpha), rank_of(alpha));
    return s_alpha;
}

// A mask entry of 1 frees that alpha value; the mean still counts it.
nb::object masked_alpha_objective(kit::Call& c) {
    nb::object tf = tf_of(c), alpha = c[0], alpha_mask = c[1];
    if (alpha_mask.is_none()) kit::raise(PyExc_ValueError, MISSING_ALPHA_MASK);
    nb::object s_alpha = tf.attr("sigmoid")(alpha) * (nb::int_(1) - alpha_mask);
    return item_mean(tf, s_alpha, rank_of(alpha));
}

// 1 minus the mean cosine similarity of the item's off-target logit profile
// to every row of all_logits; each row is shifted by its own minimum (with
// no gradient through it) so that no entry is negative.
nb::object maximise_diversity(kit::Call& c) {
    nb::object tf = tf_of(c), logits = c[0], all_logits = c[1], target_mask = c[2];
    nb::object num_tensors = all_logits.attr("shape")[0];
    if (num_tensors.is_none()) num_tensors = tf.attr("shape")(all_logits)[0];

    nb::list multiples;
    multiples.append(num_tensors);
    for (int axis = 1; axis < rank_of(logits); ++axis) multiples.append(1);
    nb::object tile = tf.attr("tile");
    nb::object expanded_logits = tile(logits, multiples);
    nb::object masked_logits = expanded_logits * (nb::int_(1) - target_mask);
    nb::object masked_all_logits = all_logits * (nb::int_(1) - tile(target_mask, nb::make_tuple(num_tensors, 1)));

    nb::object reshape = tf.attr("reshape");
    nb::object column = nb::make_tuple(-1, 1);
    nb::object min_logits = row_min(tf, masked_logits);
    nb::object min_all_logits = row_min(tf, masked_all_logits);
    nb::object logit_sim = c.global("cosine_similarity")(masked_logits - reshape(min_logits, column),
                                                         masked_all_logits - reshape(min_all_logits, column));
    return nb::int_(1) + tf.attr("reduce_mean")(logit_sim, nb::arg("axis") = -1, nb::arg("keepdims") = true);
}

// The two largest axes of a fully known shape, ranked by extent; of equal
// extents the later axis ranks higher (a stable ascending sort).
std::pair<int, int> two_largest_axes(nb::handle shape) {
    nb::object dims = shape.attr("as_list")();
    std::vector<long long> extents;
    for (nb::handle extent : dims) {
        if (extent.is_none())
            kit::raise(PyExc_ValueError,
                       nb::cast<std::string>(nb::str("minimise_hf needs every extent of its input fixed, got {}")
                                                 .format(shape)));
        extents.push_back(nb::cast<long long>(extent));
    }
    size_t count = extents.size();
    if (count < 2)
        kit::raise_need_more_to_unpack(count);
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return extents[a] < extents[b]; });
    return {order[count - 2], order[count - 1]};
}

nb::object minimise_hf(kit::Call& c) {
    nb::object tf = tf_of(c), input = c[0];
    auto [hix, wix] = two_largest_axes(input.attr("shape"));
    int rank = rank_of(input);
    nb::object roll = tf.attr("roll"), abs = tf.attr("abs");
    nb::object shifted_x_input = roll(input, nb::arg("shift") = 1, nb::arg("axis") = hix);
    nb::object shifted_y_input = roll(input, nb::arg("shift") = 1, nb::arg("axis") = wix);
    nb::object var_x = item_mean(tf, abs(input - shifted_x_input), rank);
    nb::object var_y = item_mean(tf, abs(input - shifted_y_input), rank);
    return (var_x + var_y) / nb::int_(2);
}

nb::object minimise_alpha_hf(kit::Call& c) { return c.global("minimise_hf")(c[0]); }

nb::object minimise_var(kit::Call& c) {
    nb::object tf = tf_of(c), input = c[0];
    int rank = rank_of(input);
    nb::object mean_centered = input - item_mean(tf, input, rank, /*keepdims=*/true);
    nb::object loss = item_mean(tf, tf.attr("square")(mean_centered), rank);
    return loss;
}

struct Objective {
    const char* name;
    std::vector<std::string> params;
    nb::object (*body)(kit::Call&);
    const char* doc;
};

// In the order the module binds them.
const Objective OBJECTIVES[] = {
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
     "Mean absolute difference of each item from the starting images."},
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

}  // namespace

NB_MODULE(criteria_tf, m) {
    kit::install(m);
    nb::object tf = kit::import_module(m, "tf", "tensorflow");
    kit::import_from(m, "korvex.vision.augment_tf", {"normalise_each"});
    kit::import_module(m, "np", "numpy");
    nb::setattr(m, "cosine_similarity",
                tf.attr("keras").attr("losses").attr("CosineSimilarity")(nb::arg("axis") = -1,
                                                                          nb::arg("reduction") = "none"));

    nb::object graph_function = tf.attr("function");
    for (const Objective& objective : OBJECTIVES) {
        nb::object fn = kit::make_function(m.attr("__dict__"), kit::Spec(objective.name, objective.params).star_kwargs(),
                                           objective.body, objective.doc);
        nb::setattr(m, objective.name, graph_function(fn));
    }
}
