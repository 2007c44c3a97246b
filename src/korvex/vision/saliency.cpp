// korvex.vision.saliency: saliency maps by hierarchical perturbation on
// PyTorch. The image is cut into a grid; every window of up to 2 x 2 cells
// whose saliency so far reaches the depth's threshold is replaced by a
// substrate, and the fall of each explained logit is spread over the window.
// Each depth doubles the cells per side. The search itself lives in
// perturbation.h, shared with the TensorFlow module; this file holds the
// PyTorch tensor work.
#include "kit/kit.h"
#include "korvex/vision/perturbation.h"

namespace {

namespace hp = perturbation;

const char* const NORMALISE_DOC =
    "Min-max scale the whole tensor: (x - x.min()) / max(x.max() - x.min(), 1e-4).";

const char* const HIERARCHICAL_PERTURBATION_DOC =
    "Saliency maps of one image by hierarchical perturbation.\n"
    "\n"
    "config: the run configuration; config.device and config.max_steps are read.\n"
    "model: maps an image batch (B, C, H, W) to logits (B, K); moved to\n"
    "    config.device and switched to evaluation mode.\n"
    "target_mask: N rows over the K classes; each row's first entry equal to 1\n"
    "    names one explained class.\n"
    "input: the image as a batch of one, (1, C, H, W).\n"
    "post_processing: accepted for symmetry with the generators; not used.\n"
    "type, base_classes: handed to the Logger.\n"
    "substrate: \"noise\", \"blur\", \"fade\", or a tensor shaped like the input,\n"
    "    already on config.device: what replaces a perturbed window.\n"
    "threshold_mode: \"mean\", \"var\", or anything else for the mid-range.\n"
    "interp_mode: interpolation mode scaling cell masks to H x W (corners aligned).\n"
    "max_depth: number of depths, -1 for as many as the image allows.\n"
    "logger: the run's Logger to re-arm, or None to create one.\n"
    "\n"
    "Returns (blends, logits, logger): each explained class's blend of the\n"
    "normalised image with the substrate through its saliency map, (N, C, H, W),\n"
    "and the model's logits for them, (N, K), both on config.device.\n";

// The host's own wording for a shape of fewer than four sizes.
void raise_too_few_sizes(size_t count) { kit::raise_not_enough_to_unpack(4, count); }

struct TorchBackend {
    nb::object torch, F, gaussian_blur, normalise_each;
    nb::object device, input, model, class_ix, interp_mode;
    nb::object spatial;  // the two spatial axes, (-1, -2)
    long height = 0, width = 0;

    explicit TorchBackend(const kit::Call& c)
        : torch(c.global("torch")), F(c.global("F")), gaussian_blur(c.global("gaussian_blur")),
          normalise_each(c.global("normalise_each")), interp_mode(c[hp::INTERP_MODE]),
          spatial(nb::make_tuple(-1, -2)) {}

    nb::object identity_transform() { return torch.attr("nn").attr("Identity")(); }

    void prepare(kit::Call& c) {
        device = c[hp::CONFIG].attr("device");
        input = torch.attr("Tensor")(c[hp::INPUT]).attr("to")(device);
        model = c[hp::MODEL];
        model.attr("to")(device);
        model.attr("eval")();
    }

    // The first position of each row equal to 1. A tensor row answers its
    // first position already; a NumPy row answers all of them.
    nb::object class_positions(nb::handle target_mask) {
        nb::list positions;
        for (nb::handle row : target_mask) {
            nb::object found = kit::rich_compare(row, nb::int_(1), Py_EQ);
            nb::object first = found.attr("nonzero")()[nb::int_(0)].attr("tolist")();
            nb::list one;
            one.append(first[0]);
            positions.append(one);
        }
        return positions;
    }

    template <class Body>
    nb::object without_gradients(Body&& body) {
        return kit::with_context(torch.attr("no_grad")(), body);
    }

    std::array<long, 4> sizes() {
        std::array<long, 4> s = hp::unpack_sizes(input.attr("shape"), raise_too_few_sizes);
        height = s[2];
        width = s[3];
        return s;
    }

    nb::object class_logits(nb::handle images) { return model(images)[nb::make_tuple(hp::all(), class_ix)]; }

    nb::object zeros(nb::handle shape) { return torch.attr("zeros")(shape, nb::arg("device") = device); }

    nb::object substrate(nb::handle requested, long k_size) {
        nb::object substrate = nb::borrow(requested);
        if (kit::is_text(substrate, "blur"))
            substrate = gaussian_blur(input.attr("clone")(), k_size).attr("to")(device);
        if (kit::is_text(substrate, "noise")) substrate = torch.attr("rand_like")(input).attr("to")(device);
        if (kit::is_text(substrate, "fade")) substrate = torch.attr("zeros_like")(input).attr("to")(device);
        return substrate;
    }

    // Sample variance of every value (divisor n - 1): NaN for one value.
    nb::object minus_variance(nb::handle values) {
        return -torch.attr("var")(values, nb::arg("dim") = spatial);
    }

    nb::object threshold(nb::handle saliency, hp::ThresholdMode mode) {
        if (mode == hp::ThresholdMode::MEAN) return torch.attr("mean")(saliency, nb::arg("dim") = spatial);
        nb::object low = torch.attr("amin")(saliency, nb::arg("dim") = spatial);
        nb::object high = torch.attr("amax")(saliency, nb::arg("dim") = spatial);
        nb::object mid_range = low + (high - low) / nb::int_(2);
        return mode == hp::ThresholdMode::VAR ? minus_variance(mid_range) : mid_range;
    }

    nb::object window_mask(long num_classes, long num_cells, const hp::Window& w) {
        nb::object mask = zeros(nb::make_tuple(num_classes, 1, num_cells, num_cells));
        nb::object cells = nb::make_tuple(hp::all(), hp::all(), hp::span(w.y1, w.y2), hp::span(w.x1, w.x2));
        if (PyObject_SetItem(mask.ptr(), cells.ptr(), nb::float_(1.0).ptr()) < 0) throw nb::python_error();
        return mask;
    }

    nb::object scaled(nb::handle mask) {
        return F.attr("interpolate")(mask, nb::make_tuple(height, width), nb::arg("mode") = interp_mode,
                                     nb::arg("align_corners") = true);
    }

    nb::object window_peak(nb::handle mask, nb::handle saliency, hp::ThresholdMode mode) {
        nb::object local = scaled(mask) * saliency;
        if (mode == hp::ThresholdMode::VAR)
            return minus_variance(torch.attr("amax")(local, nb::arg("dim") = spatial));
        return torch.attr("amax")(torch.attr("relu")(local), nb::arg("dim") = spatial);
    }

    nb::object reaches(nb::handle peak, nb::handle threshold) {
        nb::object peaks = peak.attr("reshape")(-1), thresholds = threshold.attr("reshape")(-1);
        return kit::rich_compare(peaks, thresholds, Py_GE).attr("int")();
    }

    long count(nb::handle class_mask) { return kit::as_long(class_mask.attr("sum")().attr("item")()); }

    nb::object complement(nb::handle mask) { return torch.attr("abs")(mask - nb::int_(1)); }

    nb::object perturbed_copy(nb::handle substrate, const hp::PixelBlock& p) {
        nb::object subs = input.attr("clone")();
        nb::object block = nb::make_tuple(hp::all(), hp::all(), hp::span(p.row_start, p.row_stop),
                                          hp::span(p.column_start, p.column_stop));
        nb::object replacement = substrate[block];
        if (PyObject_SetItem(subs.ptr(), block.ptr(), replacement.ptr()) < 0) throw nb::python_error();
        return subs;
    }

    nb::object relu(nb::handle x) { return torch.attr("relu")(x); }

    // The window's fall of each explained logit, spread over the scaled
    // window, for the classes whose threshold the window reached.
    void add_window(hp::Maps& maps, nb::handle complement_mask, nb::handle class_mask, nb::handle fall) {
        nb::object window = torch.attr("abs")(scaled(complement_mask) - nb::int_(1));
        nb::object sal = fall.attr("reshape")(-1, 1, 1, 1) * window * class_mask.attr("reshape")(-1, 1, 1, 1);
        maps.saliency.attr("add_")(sal);
        maps.depth_slot.attr("add_")(sal);
    }

    // The depth's slot is a view of depth_saliency, raised in place.
    void begin_depth(hp::Maps& maps, long depth) { maps.depth_slot = maps.depth_saliency[nb::int_(depth)]; }
    void end_depth(hp::Maps& maps, long) { maps.depth_slot = nb::object(); }

    hp::Blend blend(hp::Maps& maps, nb::handle substrate, long num_classes) {
        hp::Blend b;
        nb::object combined = torch.attr("prod")(maps.depth_saliency.attr("clone")() + nb::int_(1), nb::arg("dim") = 0);
        nb::object n_saliency = normalise_each(combined);
        b.n_input = normalise_each(input).attr("repeat")(num_classes, 1, 1, 1);
        b.input_a = torch.attr("cat")(nb::make_tuple(b.n_input, n_saliency), nb::arg("dim") = 1);
        b.input_c = b.n_input * n_saliency + substrate * (nb::int_(1) - n_saliency);
        b.logits = model(b.input_c);
        b.probs = torch.attr("softmax")(b.logits, nb::arg("dim") = -1);
        return b;
    }

    nb::object host(nb::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }
    nb::object result(nb::handle tensor) { return tensor.attr("detach")(); }
};

nb::object normalise(kit::Call& c) {
    nb::object x = c[0];
    nb::object low = x.attr("min")();
    nb::object range = x.attr("max")() - low;
    // max(range, 1e-4) as the host evaluates it: 1e-4 replaces the range
    // only when it is greater.
    nb::object floor = nb::float_(1e-4);
    nb::object divisor = kit::compare(floor, range, Py_GT) ? floor : range;
    return (x - low) / divisor;
}

nb::object hierarchical_perturbation(kit::Call& c) {
    TorchBackend backend(c);
    return hp::hierarchical_perturbation(c, backend);
}

}  // namespace

NB_MODULE(saliency, m) {
    kit::install(m);
    kit::import_module(m, "np", "numpy");
    kit::import_module(m, "torch", "torch");
    kit::import_module(m, "F", "torch.nn.functional");
    kit::import_from(m, "torchvision.transforms.functional", {"gaussian_blur"});
    kit::import_from(m, "tqdm", {"tqdm"});
    kit::import_from(m, "korvex.common_utils.run_ledger", {"Logger"});
    kit::import_from(m, "korvex.vision.transforms", {"normalise_each"});

    kit::def(m, kit::Spec("normalise", {"x"}), normalise, NORMALISE_DOC);
    // One identity module, made once and shared by every call, as the
    // (unused) default of post_processing.
    nb::object shared_identity = m.attr("torch").attr("nn").attr("Identity")();
    kit::def(m, kit::Spec("hierarchical_perturbation", hp::PARAMS, hp::defaults_after(shared_identity)),
             hierarchical_perturbation, HIERARCHICAL_PERTURBATION_DOC);
}
