// korvex.vision.attribution_tf: saliency maps by hierarchical perturbation on
// TensorFlow, the twin of korvex.vision.saliency. The search (grid, depths,
// window order, thresholds, logging) is perturbation.h, shared with the
// PyTorch module; this file holds the TensorFlow tensor work. Images are laid
// out (1, C, H, W) as on PyTorch, the variance of the "var" threshold is the
// population variance, and the results come back as NumPy arrays.
#include "kit/kit.h"
#include "kit/model_calls.h"
#include "korvex/vision/failed_phase.h"
#include "korvex/vision/perturbation.h"

#include <nanobind/stl/vector.h>

namespace {

namespace hp = perturbation;

const char* const NORMALISE_DOC =
    "Min-max scale the whole tensor: (x - min) / tf.maximum(max - min, 1e-4).";

const char* const HIERARCHICAL_PERTURBATION_DOC =
    "Saliency maps of one image by hierarchical perturbation.\n"
    "\n"
    "config: the run configuration; config.device (read, unused) and\n"
    "    config.max_steps are read.\n"
    "model: maps a float32 batch (B, C, H, W) to logits (B, K), one row of class\n"
    "    scores per image, of any real element type, used as float32; its\n"
    "    `trainable` is set to False.\n"
    PERTURBATION_TARGET_MASK_DOC
    "input: the image as a batch of one, (1, C, H, W), anything\n"
    "    tf.convert_to_tensor accepts, of any real element type; scored as float32.\n"
    PERTURBATION_SETTINGS_DOC
    "\n"
    "Returns (blends, logits, logger): each explained class's blend of the\n"
    "normalised image with the substrate through its saliency map, (N, C, H, W),\n"
    "and the model's logits for them, (N, K), as NumPy arrays.\n"
    "\n"
    PERTURBATION_MAP_DOC;

struct TensorFlowBackend {
    nb::object tf, np, normalise_each;
    nb::object input, model, class_ix;
    nb::object class_index;  // class_ix as one tensor, made at the first gather
    nb::object spatial;      // the two spatial axes, (-1, -2)
    long height = 0, width = 0;

    // The device is the driver's record of where the run lives; TensorFlow
    // places the tensors itself, so it is read and not used.
    explicit TensorFlowBackend(const kit::Call& c)
        : tf(c.global("tf")), np(c.global("np")), normalise_each(c.global("normalise_each")),
          spatial(nb::make_tuple(-1, -2)) {
        (void)c[hp::CONFIG].attr("device");
    }

    nb::object identity_transform() { return tf.attr("identity"); }

    // Any real element type (float64, float16, uint8, bool, ...) becomes a
    // float32 tensor; tensors are immutable, so the caller's input stays as it is.
    nb::object float_tensor(nb::handle value) {
        return tf.attr("cast")(tf.attr("convert_to_tensor")(value), tf.attr("float32"));
    }

    // The first position of each row equal to 1, -1 for a row without one.
    std::vector<long> first_positions(nb::handle target_mask) {
        std::vector<long> positions;
        for (nb::handle row : target_mask) {
            nb::object flat = np.attr("asarray")(row).attr("reshape")(-1);
            nb::object hits = kit::rich_compare(flat, nb::int_(1), Py_EQ).attr("nonzero")()[nb::int_(0)];
            positions.push_back(nb::len(hits) ? kit::as_long(hits[nb::int_(0)]) : -1);
        }
        return positions;
    }

    void prepare_model(kit::Call& c) {
        model = c[hp::MODEL];
        kit::refuse_uncallable_model(model, "a Keras model, or a function or bound method mapping images to logits");
        kit::freeze_keras_model(model);
    }

    template <class Body>
    nb::object without_gradients(Body&& body) {
        return body();  // no gradient tape is opened
    }

    nb::object model_output(nb::handle images) { return model(images); }

    kit::WeightsDtypes weights_dtypes() { return kit::tf_weights_dtypes(model, tf); }

    // A TensorFlow model does not say which axis its first layer reads
    // channels from, so its own error stands.
    std::vector<long> layer_channels() { return {}; }

    std::string casting_wrapper(const std::optional<std::string>& dtype) {
        return "lambda x: net(tf.cast(x, " + dtype.value_or("dtype") + "))" +
               (dtype ? "" : ", with the dtype net computes in");
    }

    // A TensorFlow tensor or a NumPy array; what else gather would take (a
    // tuple of tensors, say) is not one row of scores per image.
    std::optional<std::vector<long>> score_shape(nb::handle scores) {
        if (!kit::truthy(tf.attr("is_tensor")(scores)) && !nb::isinstance(scores, np.attr("ndarray")))
            return std::nullopt;
        return hp::sizes_of(scores.attr("shape"));
    }

    // A tensor's or a NumPy array's element type, as TensorFlow knows it.
    bool is_complex(nb::handle scores) {
        return kit::truthy(tf.attr("as_dtype")(scores.attr("dtype")).attr("is_complex"));
    }

    nb::object float_scores(nb::handle scores) { return tf.attr("cast")(scores, tf.attr("float32")); }

    nb::object scores(nb::handle images) { return float_scores(model_output(images)); }

    // The list of positions becomes one index tensor at the first gather
    // (where the gather would convert it anyway), not once per window.
    nb::object at_classes(nb::handle scores) {
        if (!class_index.is_valid()) class_index = tf.attr("convert_to_tensor")(class_ix);
        return tf.attr("gather")(scores, class_index, nb::arg("axis") = 1);
    }

    nb::object class_logits(nb::handle images) { return at_classes(scores(images)); }

    nb::object zeros(nb::handle shape) { return tf.attr("zeros")(shape, nb::arg("dtype") = tf.attr("float32")); }

    // The Gaussian blur of torchvision's gaussian_blur: a k_size x k_size
    // kernel with the default sigma for that size, the border reflected.
    nb::object blurred(nb::handle images, long k_size) {
        double sigma = 0.3 * ((k_size - 1) * 0.5 - 1) + 0.8;
        nb::object float32 = np.attr("float32");
        double half = (k_size - 1) * 0.5;
        nb::object x = np.attr("linspace")(-half, half, k_size).attr("astype")(float32);
        nb::object pdf = np.attr("exp")(nb::float_(-0.5) * (x / nb::float_(sigma)).attr("__pow__")(2));
        nb::object kernel_1d = pdf / pdf.attr("sum")();
        nb::object kernel_2d = np.attr("outer")(kernel_1d, kernel_1d).attr("astype")(float32);
        long channels = nb::cast<long>(images.attr("shape")[nb::int_(1)]);
        nb::object depthwise =
            np.attr("tile")(kernel_2d.attr("reshape")(k_size, k_size, 1, 1), nb::make_tuple(1, 1, channels, 1));
        long pad = k_size / 2;
        nb::object channels_last = tf.attr("transpose")(images, nb::make_tuple(0, 2, 3, 1));
        nb::object padded = tf.attr("pad")(
            channels_last, nb::make_tuple(nb::make_tuple(0, 0), nb::make_tuple(pad, pad), nb::make_tuple(pad, pad),
                                          nb::make_tuple(0, 0)),
            nb::arg("mode") = "REFLECT");
        nb::object out = tf.attr("nn").attr("depthwise_conv2d")(padded, tf.attr("constant")(depthwise),
                                                                 nb::make_tuple(1, 1, 1, 1), "VALID");
        return tf.attr("transpose")(out, nb::make_tuple(0, 3, 1, 2));
    }

    nb::object substrate(nb::handle requested, long k_size) {
        nb::object substrate = nb::borrow(requested);
        if (kit::is_text(substrate, "blur")) substrate = blurred(input, k_size);
        if (kit::is_text(substrate, "noise"))
            substrate = tf.attr("random").attr("uniform")(tf.attr("shape")(input), nb::arg("dtype") = tf.attr("float32"));
        if (kit::is_text(substrate, "fade")) substrate = tf.attr("zeros_like")(input);
        return substrate;
    }

    // Population variance of every value (divisor n).
    nb::object minus_variance(nb::handle values) {
        return -tf.attr("math").attr("reduce_variance")(values, nb::arg("axis") = spatial);
    }

    nb::object threshold(nb::handle saliency, hp::ThresholdMode mode) {
        if (mode == hp::ThresholdMode::MEAN) return tf.attr("reduce_mean")(saliency, nb::arg("axis") = spatial);
        nb::object low = tf.attr("reduce_min")(saliency, nb::arg("axis") = spatial);
        nb::object high = tf.attr("reduce_max")(saliency, nb::arg("axis") = spatial);
        nb::object mid_range = low + (high - low) / nb::int_(2);
        return mode == hp::ThresholdMode::VAR ? minus_variance(mid_range) : mid_range;
    }

    nb::object matrix(const std::vector<float>& values, long rows, long columns) {
        return tf.attr("reshape")(tf.attr("constant")(nb::cast(values), nb::arg("dtype") = tf.attr("float32")),
                                  nb::make_tuple(rows, columns));
    }

    nb::object window_numbers(long count) { return tf.attr("range")(count); }

    nb::object take(nb::handle tensor, nb::handle numbers) { return tf.attr("gather")(tensor, numbers); }

    nb::object reversed(nb::handle tensor) { return tf.attr("reverse")(tensor, nb::make_tuple(0)); }

    // Each window's credit over the image, (B, 1, H, W): its row credit
    // times its column credit.
    nb::object outer(nb::handle row_credit, nb::handle column_credit) {
        return tf.attr("reshape")(row_credit, nb::make_tuple(-1, 1, height, 1)) *
               tf.attr("reshape")(column_credit, nb::make_tuple(-1, 1, 1, width));
    }

    // The saliency as the window test reads it, (1, N, H, W): credit is never
    // negative, so the peak of relu(credit x saliency) is the peak of credit
    // x relu(saliency), clipped once per depth instead of once per window.
    nb::object tested_saliency(nb::handle saliency, hp::ThresholdMode mode) {
        nb::object maps = tf.attr("reshape")(saliency, nb::make_tuple(1, -1, height, width));
        return mode == hp::ThresholdMode::VAR ? maps : tf.attr("nn").attr("relu")(maps);
    }

    // TensorFlow tensors cannot be written in place; its allocator keeps the
    // test's temporaries bounded as they are.
    void begin_test(long, long, long) {}
    void end_test() {}

    // The peak of each window's credit x tested saliency, (k (n + 1), N), for
    // the k window columns given and every window row, in window order.
    nb::object window_peaks(nb::handle column_credit, nb::handle row_credit, nb::handle tested) {
        nb::object maps = tf.attr("reshape")(tested, nb::make_tuple(1, -1, height, width));
        nb::object by_column = tf.attr("reshape")(column_credit, nb::make_tuple(-1, 1, 1, width)) * maps;
        nb::object column_peaks = tf.attr("reduce_max")(by_column, nb::arg("axis") = -1);
        by_column = nb::object();
        nb::object by_row = tf.attr("reshape")(row_credit, nb::make_tuple(1, -1, 1, height)) *
                            tf.attr("expand_dims")(column_peaks, 1);
        nb::object peaks = tf.attr("reduce_max")(by_row, nb::arg("axis") = -1);
        return tf.attr("reshape")(peaks, nb::make_tuple(-1, tf.attr("shape")(peaks)[nb::int_(2)]));
    }

    // Which classes' threshold each window reaches, (B, N) integers, from
    // the windows' peaks per class, or in "var" mode minus the population
    // variance of those peaks, one decision for every class.
    nb::object reaching(nb::handle window_peaks, nb::handle threshold, hp::ThresholdMode mode) {
        nb::object tested_peaks = nb::borrow(window_peaks);
        if (mode == hp::ThresholdMode::VAR) {
            nb::object spread = -tf.attr("math").attr("reduce_variance")(window_peaks, nb::arg("axis") = 1,
                                                                          nb::arg("keepdims") = true);
            tested_peaks = tf.attr("broadcast_to")(spread, tf.attr("shape")(window_peaks));
        }
        nb::object reached = kit::rich_compare(tested_peaks, tf.attr("reshape")(threshold, nb::make_tuple(1, -1)), Py_GE);
        return tf.attr("cast")(reached, tf.attr("int32"));
    }

    hp::Chosen chosen(const std::vector<nb::object>& reached) {
        nb::list parts;
        for (const nb::object& part : reached) parts.append(part);
        nb::object all_windows = tf.attr("concat")(parts, nb::arg("axis") = 0);
        hp::Chosen c;
        nb::object any = kit::rich_compare(tf.attr("reduce_sum")(all_windows, nb::arg("axis") = 1), nb::int_(0), Py_GT);
        c.numbers = tf.attr("reshape")(tf.attr("where")(any), nb::make_tuple(-1));
        c.class_masks = tf.attr("gather")(all_windows, c.numbers);
        c.count = kit::as_long(tf.attr("size")(c.numbers).attr("numpy")());
        return c;
    }

    // One copy of the input per window, with the window's pixels taken from
    // the substrate: (B, C, H, W).
    nb::object perturbed_copies(nb::handle substrate, nb::handle row_blocks, nb::handle column_blocks) {
        nb::object replaced = kit::rich_compare(outer(row_blocks, column_blocks), nb::float_(0.5), Py_GT);
        return tf.attr("where")(replaced, substrate, input);
    }

    nb::object relu(nb::handle x) { return tf.attr("nn").attr("relu")(x); }

    // The depth's additions are summed on their own and written into its slot
    // of depth_saliency once the depth is evaluated: the same sums as raising
    // the slot window by window, without copying every slot per window.
    void begin_depth(hp::Maps& maps, long) { maps.depth_slot = zeros(maps.saliency.attr("shape")); }

    // Each window's fall of each explained logit, spread over the window's
    // credit, for the classes whose threshold the window reached, summed
    // over the batch.
    void add_credit(hp::Maps& maps, nb::handle falls, nb::handle class_masks, nb::handle row_credit,
                    nb::handle column_credit) {
        nb::object weights = tf.attr("reshape")(falls, tf.attr("shape")(class_masks)) *
                             tf.attr("cast")(class_masks, tf.attr("float32"));
        nb::object sal = tf.attr("reshape")(tf.attr("einsum")("bn,bh,bw->nhw", weights, row_credit, column_credit),
                                            nb::make_tuple(-1, 1, height, width));
        maps.saliency = maps.saliency + sal;
        maps.depth_slot = maps.depth_slot + sal;
    }

    void end_depth(hp::Maps& maps, long depth) {
        nb::list where;
        where.append(nb::make_tuple(depth));
        maps.depth_saliency = tf.attr("tensor_scatter_nd_update")(maps.depth_saliency, where,
                                                                  tf.attr("expand_dims")(maps.depth_slot, 0));
        maps.depth_slot = nb::object();
    }

    hp::Blend blend(hp::Maps& maps, nb::handle substrate, long num_classes) {
        hp::Blend b;
        nb::object combined = tf.attr("math").attr("reduce_prod")(maps.depth_saliency + nb::int_(1), nb::arg("axis") = 0);
        nb::object n_saliency = normalise_each(combined);
        b.n_input = tf.attr("tile")(normalise_each(input), nb::make_tuple(num_classes, 1, 1, 1));
        b.input_a = tf.attr("concat")(nb::make_tuple(b.n_input, n_saliency), nb::arg("axis") = 1);
        b.input_c = b.n_input * n_saliency + substrate * (nb::int_(1) - n_saliency);
        return b;
    }

    nb::object concat(const std::vector<nb::object>& parts) {
        return tf.attr("concat")(nb::cast(parts), nb::arg("axis") = 0);
    }

    nb::object softmax(nb::handle logits) { return tf.attr("nn").attr("softmax")(logits, nb::arg("axis") = -1); }

    nb::object host(nb::handle tensor) { return tensor.attr("numpy")(); }
    nb::object result(nb::handle tensor) { return tensor.attr("numpy")(); }
};

nb::object normalise(kit::Call& c) {
    nb::object tf = c.global("tf"), x = c[0];
    nb::object low = tf.attr("reduce_min")(x);
    nb::object range = tf.attr("reduce_max")(x) - low;
    return (x - low) / tf.attr("maximum")(range, 1e-4);
}

nb::object hierarchical_perturbation(kit::Call& c) {
    TensorFlowBackend backend(c);
    return hp::hierarchical_perturbation(c, backend);
}

}  // namespace

NB_MODULE(attribution_tf, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    kit::import_module(m, "tf", "tensorflow");
    kit::import_module(m, "np", "numpy");
    kit::import_from(m, "tqdm", {"tqdm"});
    kit::import_from(m, "korvex.common_utils.run_ledger", {"Logger"});
    kit::import_from(m, "korvex.vision.augment_tf", {"normalise_each"});

    kit::def(m, kit::Spec("normalise", {"x"}), normalise, NORMALISE_DOC);
    // One list, made once and shared by every call, as the (unused) default
    // of post_processing.
    nb::list shared_post_processing;
    shared_post_processing.append(m.attr("tf").attr("identity"));
    kit::def(m, hp::signature(shared_post_processing), failed_phase::marking_the_logger(hierarchical_perturbation),
             HIERARCHICAL_PERTURBATION_DOC);
}
