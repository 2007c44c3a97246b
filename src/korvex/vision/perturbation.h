// Hierarchical perturbation, the part both saliency modules share whatever
// the framework: the grid and its depths, the window layout, the order in
// which windows are tested and evaluated, the logging cadence and the
// run's logger. The framework's tensor work comes from a back end:
//
//   struct Backend {
//       nb::object identity_transform();          // the transform the Logger lists
//       void prepare(kit::Call&);                 // input to a tensor, model frozen
//       nb::object class_positions(target_mask);  // one index list per row
//       template <class F> nb::object without_gradients(F&&);
//       std::array<long, 4> sizes();              // B, C, H, W of the input
//       nb::object class_logits(images);          // model(images) at class_ix
//       nb::object zeros(shape tuple);
//       nb::object substrate(name, k_size);       // "blur", "noise", "fade"
//       nb::object threshold(saliency, mode);
//       nb::object window_mask(N, num_cells, Window);
//       nb::object window_peak(mask, saliency, mode);
//       nb::object reaches(peak, threshold);      // class_threshold_mask
//       long count(class_threshold_mask);
//       nb::object complement(mask);
//       nb::object perturbed_copy(substrate, PixelBlock);
//       nb::object relu(x);
//       void begin_depth(Maps&, depth);
//       void add_window(Maps&, masks, class_mask, perturbed_outputs);
//       void end_depth(Maps&, depth);             // depth_saliency holds the depth
//       Blend blend(Maps&, substrate, N);
//       nb::object host(tensor);                  // what the Logger receives
//       nb::object result(tensor);                // what the caller receives
//   };
//
// Header-only and included by korvex.vision.saliency (PyTorch) and
// korvex.vision.attribution_tf (TensorFlow); neither links against the other.
#pragma once

#include "kit/kit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace perturbation {

// Positions of hierarchical_perturbation's parameters.
enum Param {
    CONFIG,
    MODEL,
    TARGET_MASK,
    INPUT,
    POST_PROCESSING,
    TYPE,
    BASE_CLASSES,
    SUBSTRATE,
    THRESHOLD_MODE,
    INTERP_MODE,
    MAX_DEPTH,
    LOGGER,
};

inline const std::vector<std::string> PARAMS = {
    "config", "model",     "target_mask",    "input",       "post_processing", "type",
    "base_classes", "substrate", "threshold_mode", "interp_mode", "max_depth",       "logger"};

// The defaults after `post_processing`, which each framework makes itself.
inline std::vector<nb::object> defaults_after(nb::object post_processing) {
    return {post_processing,         nb::str("feature_isolation"), nb::none(), nb::str("noise"),
            nb::str("mid-range"),    nb::str("bilinear"),          nb::int_(-1), nb::none()};
}

inline const char* const IMAGE_TOO_SMALL =
    "the image is too small to perturb: its shorter side must be at least 4 pixels, got {}";
inline const char* const NO_DEPTH = "max_depth must be -1 (as deep as the image allows) or at least 1, got {}";
inline const char* const NO_WINDOW =
    "no window reached the saliency threshold at the first depth, so there is no saliency map "
    "(threshold mode 'var' needs two or more explained classes on PyTorch)";

enum class ThresholdMode { MEAN, MID_RANGE, VAR };

// "mean" and "var" by name; any other value means the mid-range.
inline ThresholdMode threshold_mode(nb::handle value) {
    if (kit::is_text(value, "mean")) return ThresholdMode::MEAN;
    if (kit::is_text(value, "var")) return ThresholdMode::VAR;
    return ThresholdMode::MID_RANGE;
}

inline nb::object text_format(const char* text, nb::handle value) { return nb::str(text).format(value); }

// `start:stop` as an index entry.
inline nb::object span(long start, long stop) {
    return nb::steal(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
}

inline nb::object all() { return nb::steal(PySlice_New(nullptr, nullptr, nullptr)); }

// `batch, C, H, W = input.shape` as whole numbers, each read as it comes.
// `raise_too_few(count)` words a shape of fewer than four sizes: each module
// keeps its own framework's wording.
inline std::array<long, 4> unpack_sizes(nb::handle shape, void (*raise_too_few)(size_t count)) {
    std::array<long, 4> sizes{};
    size_t count = 0;
    for (nb::handle size : shape) {
        if (count == 4) kit::raise_too_many_to_unpack(4);
        sizes[count++] = kit::as_long(size);
    }
    if (count < 4) raise_too_few(count);
    return sizes;
}

// ------------------------------------------------------------ grid and depth

struct Grid {
    long num_cells;       // cells per side before the first depth doubles it
    long base_max_depth;  // the deepest refinement the image allows
};

// The starting cell count and the automatic depth, in double precision as
// NumPy computes them. Shorter sides below 4 pixels leave no depth to run
// (3 pixels give depth 0, 1 or 2 pixels no cell at all).
inline Grid grid_for(long dim) {
    if (dim < 4) kit::raise(PyExc_ValueError, nb::cast<std::string>(text_format(IMAGE_TOO_SMALL, nb::int_(dim))));
    double cells = std::max(std::ceil(std::log2((double)dim)), 1.0) / 2.0;
    Grid grid;
    grid.num_cells = (long)cells;
    grid.base_max_depth = (long)std::log2((double)dim / (double)grid.num_cells) - 1;
    return grid;
}

// -1 or anything deeper than the image allows means the automatic depth.
inline long resolve_max_depth(nb::handle requested, long base_max_depth) {
    long max_depth = kit::as_long(requested);
    if (max_depth == -1 || max_depth > base_max_depth) max_depth = base_max_depth;
    if (max_depth < 1) kit::raise(PyExc_ValueError, nb::cast<std::string>(text_format(NO_DEPTH, requested)));
    return max_depth;
}

// The blur kernel's side: the square root of the largest size, made odd.
inline long kernel_size(const std::array<long, 4>& sizes) {
    long largest = *std::max_element(sizes.begin(), sizes.end());
    long k_size = (long)std::sqrt((double)largest);
    return k_size % 2 == 0 ? k_size + 1 : k_size;
}

// ------------------------------------------------------------------ windows

// A window of up to 2 x 2 cells: columns x1 .. x2 - 1, rows y1 .. y2 - 1.
struct Window {
    long x1, x2, y1, y2;
};

// The window whose top-left cell is (x, y), cut to the grid: windows at the
// grid's border cover one cell along the border they touch.
inline Window window_at(long x, long y, long num_cells) {
    return Window{std::max(x, 0L), std::min(x + 2, num_cells), std::max(y, 0L), std::min(y + 2, num_cells)};
}

// The pixels a window replaces. Cells are W // num_cells wide and
// H // num_cells high, so pixels past the last whole cell are never replaced.
struct PixelBlock {
    long row_start, row_stop, column_start, column_stop;
};

inline PixelBlock pixels_of(const Window& w, long x_cell_dim, long y_cell_dim) {
    return PixelBlock{w.y1 * y_cell_dim, w.y2 * y_cell_dim, w.x1 * x_cell_dim, w.x2 * x_cell_dim};
}

// -------------------------------------------------------------------- depths

// The saliency so far: all depths summed, and one slot per depth.
struct Maps {
    nb::object saliency;        // (N, 1, H, W)
    nb::object depth_saliency;  // (max_depth + 1, N, 1, H, W); slot 0 stays zero
    nb::object depth_slot;      // what the current depth adds, as the back end keeps it
};

// One depth's combined map, blended with the substrate and scored.
struct Blend {
    nb::object input_c, input_a, n_input, logits, probs;
};

// One perturbed window, kept until the depth's evaluation.
struct Pending {
    nb::object complement_mask, class_mask, perturbed;
};

// The run's logger: a new one, or the given one re-armed for this phase.
// A saliency phase has no objectives, one identity transform and no base
// class index of its own.
inline nb::object arm_logger(kit::Call& c, nb::handle identity_transform) {
    nb::list objectives, transforms;
    transforms.append(identity_transform);
    nb::object logger = c[LOGGER];
    auto args = nb::make_tuple(c[CONFIG], c[TARGET_MASK], objectives, transforms, c[BASE_CLASSES], nb::none(),
                               c[TYPE]);
    if (logger.is_none()) return c.global("Logger")(*args);
    logger.attr("update")(*args);
    return logger;
}

// step = int(depth / max_depth * config.max_steps), with Python's numbers.
inline nb::object log_step(kit::Call& c, long depth, long max_depth) {
    nb::object fraction = nb::steal(PyNumber_TrueDivide(nb::int_(depth).ptr(), nb::int_(max_depth).ptr()));
    if (!fraction.is_valid()) throw nb::python_error();
    nb::object scaled = fraction * c[CONFIG].attr("max_steps");
    nb::object step = nb::steal(PyNumber_Long(scaled.ptr()));
    if (!step.is_valid()) throw nb::python_error();
    return step;
}

// A depth's record for the Logger. Saliency has no losses, learning rates or
// starting logits: the learning rates are one None per explained class, so
// the per-class metrics of the more verbose levels still find an entry.
template <class Backend>
void log_depth(Backend& b, nb::handle logger, nb::handle step, const Blend& blend, size_t num_classes, bool final) {
    nb::list lrs;
    for (size_t i = 0; i < num_classes; ++i) lrs.append(nb::none());
    logger.attr("verbose_log")(step, b.host(blend.logits), b.host(blend.probs), nb::none(), lrs,
                               b.host(blend.input_c), b.host(blend.input_a), b.host(blend.n_input), nb::none(),
                               nb::arg("final") = nb::bool_(final));
}

// Tests every window of a depth against the saliency of the earlier depths
// and returns the ones to perturb, in the order they were tested.
template <class Backend>
std::vector<Pending> windows_to_perturb(kit::Call& c, Backend& b, const Maps& maps, nb::handle substrate,
                                        ThresholdMode mode, long num_classes, long num_cells,
                                        const std::array<long, 4>& sizes) {
    nb::object threshold = b.threshold(maps.saliency, mode);
    long x_cell_dim = sizes[3] / num_cells, y_cell_dim = sizes[2] / num_cells;
    std::vector<Pending> pending;
    nb::object columns = c.global("tqdm")(c.global("range")(-1, num_cells));
    for (nb::handle x_object : columns) {
        long x = kit::as_long(x_object);
        for (long y = -1; y < num_cells; ++y) {
            Window window = window_at(x, y, num_cells);
            nb::object mask = b.window_mask(num_classes, num_cells, window);
            nb::object peak = b.window_peak(mask, maps.saliency, mode);
            nb::object class_mask = b.reaches(peak, threshold);
            if (b.count(class_mask) < 1) continue;
            pending.push_back(Pending{b.complement(mask), class_mask,
                                      b.perturbed_copy(substrate, pixels_of(window, x_cell_dim, y_cell_dim))});
        }
    }
    return pending;
}

// Scores the perturbed windows, the last one tested first, and adds each
// window's fall of the explained logits to the maps.
template <class Backend>
void evaluate(kit::Call& c, Backend& b, Maps& maps, std::vector<Pending>& pending, nb::handle output) {
    nb::object passes = c.global("tqdm")(c.global("range")(pending.size()));
    for (nb::handle pass : passes) {
        (void)pass;
        Pending window = std::move(pending.back());
        pending.pop_back();  // each perturbed copy is released after use
        nb::object fall = b.relu(output - b.class_logits(window.perturbed));
        b.add_window(maps, window.complement_mask, window.class_mask, fall);
    }
}

// The whole call, after argument binding.
template <class Backend>
nb::object hierarchical_perturbation(kit::Call& c, Backend& b) {
    nb::object logger = arm_logger(c, b.identity_transform());
    b.prepare(c);
    b.class_ix = b.class_positions(c[TARGET_MASK]);
    return b.without_gradients([&]() -> nb::object {
        std::array<long, 4> sizes = b.sizes();
        long height = sizes[2], width = sizes[3];
        Grid grid = grid_for(std::min(height, width));
        long max_depth = resolve_max_depth(c[MAX_DEPTH], grid.base_max_depth);
        long num_classes = (long)nb::len(b.class_ix);

        nb::object output = b.class_logits(b.input);
        Maps maps;
        maps.saliency = b.zeros(nb::make_tuple(num_classes, 1, height, width));
        maps.depth_saliency = b.zeros(nb::make_tuple(max_depth + 1, num_classes, 1, height, width));
        nb::object substrate = b.substrate(c[SUBSTRATE], kernel_size(sizes));
        ThresholdMode mode = threshold_mode(c[THRESHOLD_MODE]);

        long num_cells = grid.num_cells, depth = 0;
        bool blended = false;
        Blend blend;
        nb::object step;
        while (depth < max_depth) {
            num_cells *= 2;
            depth += 1;
            std::vector<Pending> pending =
                windows_to_perturb(c, b, maps, substrate, mode, num_classes, num_cells, sizes);
            if (pending.empty()) break;  // nothing reached the threshold: the search ends here
            b.begin_depth(maps, depth);
            evaluate(c, b, maps, pending, output);
            b.end_depth(maps, depth);
            blend = b.blend(maps, substrate, num_classes);
            blended = true;
            step = log_step(c, depth, max_depth);
            if (depth != max_depth) log_depth(b, logger, step, blend, (size_t)num_classes, false);
        }
        if (!blended) kit::raise(PyExc_ValueError, NO_WINDOW);
        // The last completed depth is logged as final; when the search ended
        // early, that repeats the depth already logged, under the same step.
        log_depth(b, logger, step, blend, (size_t)num_classes, true);
        return nb::make_tuple(b.result(blend.input_c), b.result(blend.logits), logger);
    });
}

}  // namespace perturbation
