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
#include "korvex/vision/objective_set.h"

#include <vector>

namespace {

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
    if (alpha_mask.is_none()) kit::raise(PyExc_ValueError, objective_set::MISSING_ALPHA_MASK);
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

// The extents of a fully known shape.
std::vector<long long> fixed_extents(nb::handle shape) {
    nb::object dims = shape.attr("as_list")();
    std::vector<long long> extents;
    for (nb::handle extent : dims) {
        if (extent.is_none())
            kit::raise(PyExc_ValueError,
                       nb::cast<std::string>(nb::str("minimise_hf needs every extent of its input fixed, got {}")
                                                 .format(shape)));
        extents.push_back(nb::cast<long long>(extent));
    }
    return extents;
}

nb::object minimise_hf(kit::Call& c) {
    nb::object tf = tf_of(c), input = c[0];
    auto [hix, wix] = objective_set::two_largest_axes(fixed_extents(input.attr("shape")));
    int rank = rank_of(input);
    nb::object roll = tf.attr("roll"), abs = tf.attr("abs");
    nb::object shifted_x_input = roll(input, nb::arg("shift") = 1, nb::arg("axis") = hix);
    nb::object shifted_y_input = roll(input, nb::arg("shift") = 1, nb::arg("axis") = wix);
    nb::object var_x = item_mean(tf, abs(input - shifted_x_input), rank);
    nb::object var_y = item_mean(tf, abs(input - shifted_y_input), rank);
    return (var_x + var_y) / nb::int_(2);
}

nb::object minimise_var(kit::Call& c) {
    nb::object tf = tf_of(c), input = c[0];
    int rank = rank_of(input);
    nb::object mean_centered = input - item_mean(tf, input, rank, /*keepdims=*/true);
    nb::object loss = item_mean(tf, tf.attr("square")(mean_centered), rank);
    return loss;
}

}  // namespace

NB_MODULE(criteria_tf, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    nb::object tf = kit::import_module(m, "tf", "tensorflow");
    kit::import_from(m, "korvex.vision.augment_tf", {"normalise_each"});
    kit::import_module(m, "np", "numpy");
    nb::setattr(m, "cosine_similarity",
                tf.attr("keras").attr("losses").attr("CosineSimilarity")(nb::arg("axis") = -1,
                                                                          nb::arg("reduction") = "none"));

    nb::object graph_function = tf.attr("function");
    for (const objective_set::Objective& objective : objective_set::OBJECTIVES) {
        nb::object fn = kit::make_function(m.attr("__dict__"), objective.spec(), objective.body, objective.doc);
        nb::setattr(m, objective.name, graph_function(fn));
    }
}
