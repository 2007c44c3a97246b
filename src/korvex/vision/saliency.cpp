// korvex.vision.saliency: saliency maps by hierarchical perturbation on
// PyTorch. The image is cut into a grid; every window of up to 2 x 2 cells
// whose saliency so far reaches the depth's threshold is replaced by a
// substrate, and the fall of each explained logit is spread over the window.
// Each depth doubles the cells per side. The search itself lives in
// perturbation.h, shared with the TensorFlow module; this file holds the
// PyTorch tensor work.
#include "kit/kit.h"
#include "kit/model_calls.h"
#include "korvex/vision/failed_phase.h"
#include "korvex/vision/perturbation.h"

#include <nanobind/stl/vector.h>

namespace {

namespace hp = perturbation;

const char* const NORMALISE_DOC =
    "Min-max scale the whole tensor: (x - x.min()) / max(x.max() - x.min(), 1e-4).";

const char* const HIERARCHICAL_PERTURBATION_DOC =
    "Saliency maps of one image by hierarchical perturbation.\n"
    "\n"
    "config: the run configuration; config.device and config.max_steps are read.\n"
    "model: maps an image batch (B, C, H, W) to logits (B, K), one row of class\n"
    "    scores per image, of any real element type, used as float32; moved to\n"
    "    config.device and switched to evaluation mode.\n"
    PERTURBATION_TARGET_MASK_DOC
    "input: the image as a batch of one, (1, C, H, W), of any real element type;\n"
    "    scored as a float32 copy on config.device, never written.\n"
    PERTURBATION_SETTINGS_DOC
    "\n"
    "Returns (blends, logits, logger): each explained class's blend of the\n"
    "normalised image with the substrate through its saliency map, (N, C, H, W),\n"
    "and the model's logits for them, (N, K), both on config.device.\n"
    "\n"
    PERTURBATION_MAP_DOC;

struct TorchBackend {
    nb::object torch, gaussian_blur, normalise_each;
    nb::object device, input, model, class_ix;
    nb::object spatial;  // the two spatial axes, (-1, -2)
    long height = 0, width = 0;

    explicit TorchBackend(const kit::Call& c)
        : torch(c.global("torch")), gaussian_blur(c.global("gaussian_blur")),
          normalise_each(c.global("normalise_each")), device(c[hp::CONFIG].attr("device")),
          spatial(nb::make_tuple(-1, -2)) {}

    nb::object identity_transform() { return torch.attr("nn").attr("Identity")(); }

    // Any real element type (float64, float16, uint8, bool, ...) becomes a
    // float32 copy on the device: the caller's tensor is never written.
    nb::object float_tensor(nb::handle value) {
        return torch.attr("as_tensor")(value).attr("to")(nb::arg("device") = device,
                                                         nb::arg("dtype") = torch.attr("float32"),
                                                         nb::arg("copy") = true);
    }

    // The first position of each row equal to 1, -1 for a row without one.
    std::vector<long> first_positions(nb::handle target_mask) {
        std::vector<long> positions;
        for (nb::handle row : target_mask) {
            nb::object flat = torch.attr("as_tensor")(row).attr("reshape")(-1);
            nb::object hits = kit::rich_compare(flat, nb::int_(1), Py_EQ).attr("nonzero")().attr("reshape")(-1);
            positions.push_back(kit::as_long(hits.attr("numel")()) ? kit::as_long(hits[nb::int_(0)]) : -1);
        }
        return positions;
    }

    void prepare_model(kit::Call& c) {
        model = c[hp::MODEL];
        kit::refuse_uncallable_model(model, "a torch.nn.Module, or a function or bound method mapping images to logits");
        kit::ready_torch_model(model, device);
    }

    template <class Body>
    nb::object without_gradients(Body&& body) {
        return kit::with_context(torch.attr("no_grad")(), body);
    }

    nb::object model_output(nb::handle images) { return model(images); }

    kit::WeightsDtypes weights_dtypes() { return kit::torch_weights_dtypes(model); }

    // The input channels of each of the model's layers that names them (a
    // convolution's in_channels), in the module's own order. None for a
    // model with a lazy layer not yet run (it names 0), which takes what it
    // is first given.
    std::vector<long> layer_channels() {
        std::vector<long> taken;
        if (!nb::isinstance(model, torch.attr("nn").attr("Module"))) return taken;
        for (nb::handle layer : model.attr("modules")()) {
            nb::object channels = kit::attribute_or_none(layer, nb::str("in_channels"));
            if (!PyLong_Check(channels.ptr())) continue;
            long count = kit::as_long(channels);
            if (count <= 0) return {};
            taken.push_back(count);
        }
        return taken;
    }

    std::string casting_wrapper(const std::optional<std::string>& dtype) {
        return "lambda x: net(x.to(" + dtype.value_or("dtype") + "))" +
               (dtype ? "" : ", with the dtype net computes in");
    }

    std::optional<std::vector<long>> score_shape(nb::handle scores) {
        if (!nb::isinstance(scores, torch.attr("Tensor"))) return std::nullopt;
        return hp::sizes_of(scores.attr("shape"));
    }

    bool is_complex(nb::handle scores) { return kit::truthy(scores.attr("dtype").attr("is_complex")); }

    nb::object float_scores(nb::handle scores) {
        return scores.attr("to")(nb::arg("dtype") = torch.attr("float32"));
    }

    nb::object scores(nb::handle images) { return float_scores(model_output(images)); }

    nb::object at_classes(nb::handle scores) { return scores[nb::make_tuple(hp::all(), class_ix)]; }

    nb::object class_logits(nb::handle images) { return at_classes(scores(images)); }

    nb::object zeros(nb::handle shape) { return torch.attr("zeros")(shape, nb::arg("device") = device); }

    nb::object substrate(nb::handle requested, long k_size) {
        nb::object substrate = nb::borrow(requested);
        if (kit::is_text(substrate, "blur"))
            substrate = gaussian_blur(input.attr("clone")(), k_size).attr("to")(device);
        if (kit::is_text(substrate, "noise")) substrate = torch.attr("rand_like")(input).attr("to")(device);
        if (kit::is_text(substrate, "fade")) substrate = torch.attr("zeros_like")(input).attr("to")(device);
        return substrate;
    }

    // Sample variance of every value (divisor n - 1); the checks leave at
    // least two values.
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

    nb::object matrix(const std::vector<float>& values, long rows, long columns) {
        nb::object flat = torch.attr("tensor")(nb::cast(values), nb::arg("dtype") = torch.attr("float32"),
                                               nb::arg("device") = device);
        return flat.attr("reshape")(rows, columns);
    }

    nb::object window_numbers(long count) { return torch.attr("arange")(count, nb::arg("device") = device); }

    nb::object take(nb::handle tensor, nb::handle numbers) { return tensor[numbers]; }

    nb::object reversed(nb::handle tensor) { return torch.attr("flip")(tensor, nb::make_tuple(0)); }

    // Each window's credit over the image, (B, 1, H, W): its row credit
    // times its column credit.
    nb::object outer(nb::handle row_credit, nb::handle column_credit) {
        long windows = kit::as_long(row_credit.attr("shape")[nb::int_(0)]);
        return row_credit.attr("reshape")(windows, 1, height, 1) * column_credit.attr("reshape")(windows, 1, 1, width);
    }

    // The saliency as the window test reads it, (1, N, H, W): credit is never
    // negative, so the peak of relu(credit x saliency) is the peak of credit
    // x relu(saliency), clipped once per depth instead of once per window.
    nb::object tested_saliency(nb::handle saliency, hp::ThresholdMode mode) {
        nb::object maps = saliency.attr("reshape")(1, -1, height, width);
        return mode == hp::ThresholdMode::VAR ? maps : torch.attr("relu")(maps);
    }

    // The window test's buffers, made once per depth and written in place:
    // many short-lived image-sized temporaries would make the C heap grow.
    nb::object by_column, column_peaks, by_row, peaks;

    void begin_test(long chunk, long positions, long num_classes) {
        auto empty = [&](nb::handle shape) { return torch.attr("empty")(shape, nb::arg("device") = device); };
        by_column = empty(nb::make_tuple(chunk, num_classes, height, width));
        column_peaks = empty(nb::make_tuple(chunk, num_classes, height));
        by_row = empty(nb::make_tuple(chunk, positions, num_classes, height));
        peaks = empty(nb::make_tuple(chunk, positions, num_classes));
    }

    void end_test() { by_column = column_peaks = by_row = peaks = nb::object(); }

    // The peak of each window's credit x tested saliency, (k (n + 1), N), for
    // the k window columns given and every window row, in window order.
    nb::object window_peaks(nb::handle column_credit, nb::handle row_credit, nb::handle tested) {
        long k = kit::as_long(column_credit.attr("shape")[nb::int_(0)]);
        long positions = kit::as_long(row_credit.attr("shape")[nb::int_(0)]);
        nb::object first_k = hp::span(0, k);
        nb::object maps = tested.attr("reshape")(1, -1, height, width);
        torch.attr("mul")(column_credit.attr("reshape")(k, 1, 1, width), maps, nb::arg("out") = by_column[first_k]);
        torch.attr("amax")(by_column[first_k], nb::arg("dim") = -1, nb::arg("out") = column_peaks[first_k]);
        torch.attr("mul")(row_credit.attr("reshape")(1, positions, 1, height),
                          column_peaks[first_k].attr("unsqueeze")(1), nb::arg("out") = by_row[first_k]);
        torch.attr("amax")(by_row[first_k], nb::arg("dim") = -1, nb::arg("out") = peaks[first_k]);
        return peaks[first_k].attr("reshape")(k * positions, -1);
    }

    // Which classes' threshold each window reaches, (B, N) integers, from
    // the windows' peaks per class, or in "var" mode minus the sample
    // variance of those peaks, one decision for every class.
    nb::object reaching(nb::handle window_peaks, nb::handle threshold, hp::ThresholdMode mode) {
        nb::object tested_peaks = nb::borrow(window_peaks);
        if (mode == hp::ThresholdMode::VAR) {
            nb::object spread = -torch.attr("var")(window_peaks, nb::arg("dim") = 1);
            tested_peaks = spread.attr("reshape")(-1, 1).attr("expand")(-1, window_peaks.attr("shape")[nb::int_(1)]);
        }
        return kit::rich_compare(tested_peaks, threshold.attr("reshape")(1, -1), Py_GE).attr("int")();
    }

    hp::Chosen chosen(const std::vector<nb::object>& reached) {
        nb::list parts;
        for (const nb::object& part : reached) parts.append(part);
        nb::object all_windows = torch.attr("cat")(parts);
        hp::Chosen c;
        c.numbers = torch.attr("nonzero")(all_windows.attr("sum")(1)).attr("reshape")(-1);
        c.class_masks = all_windows[c.numbers];
        c.count = kit::as_long(c.numbers.attr("numel")());
        return c;
    }

    // One copy of the input per window, with the window's pixels taken from
    // the substrate: (B, C, H, W).
    nb::object perturbed_copies(nb::handle substrate, nb::handle row_blocks, nb::handle column_blocks) {
        nb::object replaced = kit::rich_compare(outer(row_blocks, column_blocks), nb::float_(0.5), Py_GT);
        return torch.attr("where")(replaced, substrate, input);
    }

    nb::object relu(nb::handle x) { return torch.attr("relu")(x); }

    // Each window's fall of each explained logit, spread over the window's
    // credit, for the classes whose threshold the window reached, summed
    // over the batch.
    void add_credit(hp::Maps& maps, nb::handle falls, nb::handle class_masks, nb::handle row_credit,
                    nb::handle column_credit) {
        nb::object weights = falls.attr("reshape")(class_masks.attr("shape")) * class_masks;
        nb::object sal = torch.attr("einsum")("bn,bh,bw->nhw", weights, row_credit, column_credit)
                             .attr("reshape")(-1, 1, height, width);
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
        return b;
    }

    nb::object concat(const std::vector<nb::object>& parts) { return torch.attr("cat")(nb::cast(parts)); }

    nb::object softmax(nb::handle logits) { return torch.attr("softmax")(logits, nb::arg("dim") = -1); }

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
    kit::prepare_pytorch_side();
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
    kit::def(m, hp::signature(shared_identity), failed_phase::marking_the_logger(hierarchical_perturbation),
             HIERARCHICAL_PERTURBATION_DOC);
}
