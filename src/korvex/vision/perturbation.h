// Hierarchical perturbation, the part both saliency modules share whatever
// the framework: the grid and its depths, the window layout, the order in
// which windows are tested and evaluated, the logging cadence and the
// run's logger. The framework's tensor work comes from a back end:
//
//   struct Backend {
//       nb::object input, class_ix; long height, width;  // set by the checks
//       nb::object identity_transform();          // the transform the Logger lists
//       nb::object float_tensor(value);           // a float32 copy, where the model runs
//       std::vector<long> first_positions(target_mask);  // per row, -1 for none
//       void prepare_model(kit::Call&);           // the model frozen for scoring
//       template <class F> nb::object without_gradients(F&&);
//       nb::object model_output(images);          // model(images), as the model returns it
//       kit::WeightsDtypes weights_dtypes();      // the floating dtypes of the model's weights in reach
//       std::vector<long> layer_channels();   // the channels each layer that says takes, in order
//       std::string casting_wrapper(dtype);       // a model wrapped to cast float32 images to dtype (none: unnamed)
//       std::optional<std::vector<long>> score_shape(output); // its shape, none if not an array
//       bool is_complex(output);                  // scores a float32 cannot hold
//       nb::object float_scores(output);          // the scores as float32
//       nb::object scores(images);                // float_scores(model_output(images))
//       nb::object at_classes(scores);            // scores at class_ix: (B, N, 1)
//       nb::object class_logits(images);          // at_classes(scores(images))
//       nb::object zeros(shape tuple);
//       nb::object matrix(values, rows, columns); // a float32 tensor
//       nb::object window_numbers(count);         // 0 .. count - 1, integers
//       nb::object substrate(name, k_size);       // "blur", "noise", "fade"
//       nb::object threshold(saliency, mode);
//       nb::object tested_saliency(saliency, mode); // what the window test reads
//       void begin_test(chunk, positions, N);     // buffers for one depth's test
//       nb::object window_peaks(column_credit, row_credit, tested); // (k (n + 1), N)
//       nb::object reaching(peaks, threshold, mode);
//       void end_test();
//       Chosen chosen(std::vector<nb::object> reached);
//       nb::object take(tensor, numbers);         // rows of a tensor
//       nb::object reversed(tensor);              // its rows, last first
//       nb::object perturbed_copies(substrate, row_blocks, column_blocks);
//       nb::object relu(x);
//       void begin_depth(Maps&, depth);
//       void add_credit(Maps&, falls, class_masks, row_credit, column_credit);
//       void end_depth(Maps&, depth);             // depth_saliency holds the depth
//       Blend blend(Maps&, substrate, N);         // the blends, not yet scored
//       nb::object concat(std::vector<nb::object>); // rows after rows
//       nb::object softmax(logits);
//       nb::object host(tensor);                  // what the Logger receives
//       nb::object result(tensor);                // what the caller receives
//   };
//
// Header-only and included by korvex.vision.saliency (PyTorch) and
// korvex.vision.attribution_tf (TensorFlow); neither links against the other.
#pragma once

#include "kit/kit.h"
#include "kit/model_calls.h"

#include <nanobind/stl/vector.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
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
    BATCH_SIZE,  // keyword only
};

// Images per model call unless the caller says otherwise.
inline constexpr long DEFAULT_BATCH_SIZE = 16;

inline const std::vector<std::string> PARAMS = {
    "config", "model",     "target_mask",    "input",       "post_processing", "type",
    "base_classes", "substrate", "threshold_mode", "interp_mode", "max_depth",       "logger"};

// hierarchical_perturbation's signature; `post_processing` is the default
// each framework makes itself.
inline kit::Spec signature(nb::object post_processing) {
    std::vector<nb::object> defaults = {post_processing,      nb::str("feature_isolation"), nb::none(),
                                        nb::str("noise"),     nb::str("mid-range"),         nb::str("bilinear"),
                                        nb::int_(-1),         nb::none()};
    return kit::Spec("hierarchical_perturbation", PARAMS, std::move(defaults))
        .keyword_only("batch_size", nb::int_(DEFAULT_BATCH_SIZE));
}

// The parameters both twins document alike, spliced into each module's
// docstring between its own lines (macros, so the docstring stays one literal).
#define PERTURBATION_TARGET_MASK_DOC \
    "target_mask: N rows over the K classes; each row's first entry equal to 1\n" \
    "    names one explained class.\n"
#define PERTURBATION_SETTINGS_DOC \
    "post_processing: accepted for symmetry with the generators; not used.\n" \
    "type: the run kind the Logger records: \"feature_isolation\", \"isolation\",\n" \
    "    \"sample_isolation\" or \"baseline\".\n" \
    "base_classes: None, or class indices whose first, one of\n" \
    "    config.vision_config.target_classes, names the phase's base class.\n" \
    "substrate: \"noise\", \"blur\", \"fade\", or an array shaped like the input:\n" \
    "    what replaces a perturbed window.\n" \
    "threshold_mode: \"mean\", \"var\" (two or more explained classes), or anything\n" \
    "    else for the mid-range.\n" \
    "interp_mode: how a window's fall of the logits is spread over the image:\n" \
    "    \"bilinear\" smoothly around the pixels it replaced, \"nearest\" on exactly those.\n" \
    "max_depth: number of depths, -1 for as many as the image allows.\n" \
    "logger: the run's Logger to re-arm, or None to create one.\n" \
    "batch_size (keyword only): the most images per model call, perturbed copies and\n" \
    "    blends alike; a model that takes one image per call needs batch_size=1.\n" \
    "    Window batches start at 1 and grow (1, 2, 4, ... batch_size) while the\n" \
    "    run's own timings say a larger one is faster per window and pays for\n" \
    "    itself, and go back down when one proves slower; the maps are the same\n" \
    "    at any batch_size. A model that fails on a batch larger than any it has\n" \
    "    scored is refused naming batch_size and the largest batch that worked.\n"

// Where the maps go, for both twins' docstrings.
#define PERTURBATION_MAP_DOC \
    "The maps themselves are not returned: each explained class's map is written\n" \
    "only into the alpha channel of the PNG that the Logger writes for the class at\n" \
    "each depth, under korvex_files/ (the colour channels hold the normalised\n" \
    "image). A map with no evidence is written fully transparent. The Logger lays\n" \
    "images out along config.vision_config.channel_ix, which must be 1.\n"

// Why a call cannot run, each naming the argument at fault.
inline const char* const BAD_INPUT_SHAPE = "input must be one image shaped (1, channels, height, width), got shape {}";
inline const char* const IMAGE_TOO_SMALL =
    "input is too small to perturb: its shorter side must be at least 4 pixels, got {}";
inline const char* const CHANNELS_LAST_INPUT =
    "input looks channels-last, (1, H, W, C): got shape {}; it must be one image shaped (1, C, H, W), "
    "so move its last axis to axis 1 (a transpose by (0, 3, 1, 2))";
inline const char* const NO_DEPTH = "max_depth must be -1 (as deep as the image allows) or at least 1, got {}";
inline const char* const NO_TARGET_ROWS = "target_mask must have at least one row, got {}";
inline const char* const ROW_WITHOUT_TARGET = "target_mask row {} has no entry equal to 1";
inline const char* const UNKNOWN_SUBSTRATE =
    "substrate must be 'noise', 'blur', 'fade' or an array shaped like input, got {!r}";
inline const char* const BAD_SUBSTRATE_SHAPE = "substrate must be shaped like input {}, got shape {}";
inline const char* const UNKNOWN_INTERP_MODE = "interp_mode must be 'bilinear' or 'nearest', got {!r}";
inline const char* const UNLOGGABLE_TYPE =
    "type must be 'feature_isolation', 'isolation', 'sample_isolation' or 'baseline' for a saliency map, "
    "got {!r} ('prototype' needs the untouched image's logits, which a saliency map does not log)";
inline const char* const ISOLATION_WITHOUT_BASE =
    "type 'isolation' fills the logger's result table by base class, so base_classes must name one";
inline const char* const VAR_NEEDS_TWO_CLASSES =
    "threshold_mode 'var' compares the explained classes, so target_mask needs at least two rows, got {}";
inline const char* const UNNAMEABLE_BASE_CLASS =
    "base_classes must start with a class of config.vision_config.target_classes {} that its class_list "
    "names, got {!r}";
inline const char* const BAD_BATCH_SIZE = "batch_size must be a whole number of at least 1, got {!r}";
inline const char* const CHANNELS_LAST =
    "config.vision_config.channel_ix must be 1 for a saliency map: the saliency phase takes its image and "
    "writes its maps channels first, (1, C, H, W), got channel_ix {!r}";
inline const char* const UNSCORABLE_OUTPUT =
    "model must return one row of class scores per image for a saliency map, (1, K) for the input; "
    "it returned {}";
inline const char* const CLASS_BEYOND_OUTPUTS =
    "target_mask row {} names class {}, but model returned {} class scores per image";
inline const char* const MASK_WIDER_THAN_OUTPUTS =
    "the model gives {} logits per image and target_mask has {} columns: pass a target_mask of one column per "
    "logit ({}), with class_list naming each, or the model whose classes target_mask marks";
inline const char* const CHANNELS_UNLIKE_THE_MODEL =
    "the model cannot score input {} ({}): pass an image of the size and channels the model was built for, laid "
    "out (1, C, H, W): its first layer's in_channels is {}, the image's channels {}";
inline const char* const NOT_REAL_SCORES =
    "model must return real-valued class scores, which a saliency map uses as float32; it returned {}";
inline const char* const ONE_IMAGE_PER_CALL =
    "model could not score a batch of two images (it {}), but batch_size {} sends it up to that many images "
    "per call: pass batch_size=1 for a model that takes one image per call";
inline const char* const OTHER_DTYPE_MODEL =
    "model could not score the image: a saliency map hands it the image as float32, so a model of another dtype "
    "needs wrapping in a function that casts the image, such as model={}";
inline const char* const BATCH_BEYOND_WHAT_WORKED =
    "model could not score a batch of {} images (it {}), though it scored batches of up to {}: batch_size {} "
    "lets a saliency map's batches grow to that many images when the model's calls pay for it, so pass "
    "batch_size={} (or less) for this model";
inline const char* const NO_WINDOW =
    "no window reached the saliency threshold at the first depth, so there is no saliency map";

// How a window's fall of the logits is spread over the image.
enum class Credit {
    SMOOTH,  // "bilinear": the window's cells upscaled linearly between cell centres
    EXACT,   // "nearest": exactly the pixels the window replaced
};

enum class ThresholdMode { MEAN, MID_RANGE, VAR };

// "mean" and "var" by name; any other value means the mid-range.
inline ThresholdMode threshold_mode(nb::handle value) {
    if (kit::is_text(value, "mean")) return ThresholdMode::MEAN;
    if (kit::is_text(value, "var")) return ThresholdMode::VAR;
    return ThresholdMode::MID_RANGE;
}

inline nb::object text_format(const char* text, nb::handle value) { return nb::str(text).format(value); }

[[noreturn]] inline void refuse(const char* text, nb::handle value) {
    kit::raise(PyExc_ValueError, nb::cast<std::string>(text_format(text, value)));
}

[[noreturn]] inline void refuse(const char* text, nb::handle first, nb::handle second) {
    kit::raise(PyExc_ValueError, nb::cast<std::string>(nb::str(text).format(first, second)));
}

// "bilinear" spreads a window's credit smoothly around the pixels it
// replaced, "nearest" puts it on exactly those pixels.
inline Credit credit_for(nb::handle interp_mode) {
    if (kit::is_text(interp_mode, "bilinear")) return Credit::SMOOTH;
    if (kit::is_text(interp_mode, "nearest")) return Credit::EXACT;
    refuse(UNKNOWN_INTERP_MODE, interp_mode);
}

inline long batch_size_of(nb::handle value) {
    std::optional<long> batch_size = kit::whole_number(value);
    if (!batch_size || *batch_size < 1) refuse(BAD_BATCH_SIZE, value);
    return *batch_size;
}

// `start:stop` as an index entry.
inline nb::object span(long start, long stop) {
    return nb::steal(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
}

inline nb::object all() { return nb::steal(PySlice_New(nullptr, nullptr, nullptr)); }

// A shape as whole numbers.
inline std::vector<long> sizes_of(nb::handle shape) {
    std::vector<long> sizes;
    for (nb::handle size : shape) sizes.push_back(kit::as_long(size));
    return sizes;
}

// A shape as a tuple, as it reads in a message: (1, 3, 32, 32).
inline nb::tuple shape_text(const std::vector<long>& sizes) {
    nb::list items;
    for (long size : sizes) items.append(size);
    return nb::tuple(items);
}

// ------------------------------------------------------------ grid and depth

// The shortest side that leaves a depth to run.
inline constexpr long MIN_SIDE = 4;

struct Grid {
    long num_cells;       // cells per side before the first depth doubles it
    long base_max_depth;  // the deepest refinement the image allows
};

// The starting cell count and the automatic depth, in double precision as
// NumPy computes them. Shorter sides below 4 pixels leave no depth to run
// (3 pixels give depth 0, 1 or 2 pixels no cell at all).
inline Grid grid_for(long dim) {
    if (dim < MIN_SIDE) refuse(IMAGE_TOO_SMALL, nb::int_(dim));
    double cells = std::max(std::ceil(std::log2((double)dim)), 1.0) / 2.0;
    Grid grid;
    grid.num_cells = (long)cells;
    grid.base_max_depth = (long)std::log2((double)dim / (double)grid.num_cells) - 1;
    return grid;
}

// -1 or anything deeper than the image allows means the automatic depth.
inline long resolve_max_depth(nb::handle requested, long base_max_depth) {
    std::optional<long> whole = kit::whole_number(requested);
    if (!whole) refuse(NO_DEPTH, requested);
    long max_depth = *whole;
    if (max_depth == -1 || max_depth > base_max_depth) max_depth = base_max_depth;
    if (max_depth < 1) refuse(NO_DEPTH, requested);
    return max_depth;
}

// The blur kernel's side: the square root of the largest size, made odd.
inline long kernel_size(const std::array<long, 4>& sizes) {
    long largest = *std::max_element(sizes.begin(), sizes.end());
    long k_size = (long)std::sqrt((double)largest);
    return k_size % 2 == 0 ? k_size + 1 : k_size;
}

// ------------------------------------------------------------------ windows
//
// Cell k of n along an axis of L pixels covers [floor(k L / n),
// floor((k + 1) L / n)), so the cells of every depth cover the whole image,
// and where n divides L every cell is L / n pixels as before. Windows are
// numbered as they are built: columns outer, rows inner, position i along an
// axis (i = x + 1 for x in -1 .. n - 1) covering cells max(i - 1, 0) ..
// min(i + 1, n) - 1, so a window cut by the grid's border covers one cell
// along that axis.

inline long cell_start(long k, long num_cells, long length) { return k * length / num_cells; }

// One row per window position along an axis, one column per pixel: 1.0 on
// the pixels the window replaces, 0.0 elsewhere.
inline std::vector<float> block_rows(long num_cells, long length) {
    std::vector<float> rows((size_t)((num_cells + 1) * length), 0.0f);
    for (long i = 0; i <= num_cells; ++i) {
        long first = cell_start(std::max(i - 1, 0L), num_cells, length);
        long stop = cell_start(std::min(i + 1, num_cells), num_cells, length);
        for (long p = first; p < stop; ++p) rows[(size_t)(i * length + p)] = 1.0f;
    }
    return rows;
}

// Like block_rows, but the credit each pixel takes from the window. The smooth
// credit reads the window's cell mask at the pixel's place in cell units,
// where cell k's centre is k and its pixels span k - 0.5 .. k + 0.5, linearly
// between cell centres and held at the first and last. Credit 0.5 and above
// falls exactly on the replaced pixels, so the credit is centred there; where
// cells are L / n pixels this is the half-pixel bilinear upscaling of the mask.
inline std::vector<float> credit_rows(long num_cells, long length, Credit credit) {
    if (credit == Credit::EXACT) return block_rows(num_cells, length);
    std::vector<double> place((size_t)length);
    for (long k = 0; k < num_cells; ++k) {
        long first = cell_start(k, num_cells, length), stop = cell_start(k + 1, num_cells, length);
        for (long p = first; p < stop; ++p)
            place[(size_t)p] = k + (p + 0.5 - first) / (double)(stop - first) - 0.5;
    }
    std::vector<float> rows((size_t)((num_cells + 1) * length), 0.0f);
    for (long i = 0; i <= num_cells; ++i) {
        long k1 = std::max(i - 1, 0L), k2 = std::min(i + 1, num_cells);
        auto in_window = [&](long k) { return k1 <= k && k < k2 ? 1.0 : 0.0; };
        for (long p = 0; p < length; ++p) {
            double u = std::min(std::max(place[(size_t)p], 0.0), (double)(num_cells - 1));
            long lower = (long)std::floor(u), upper = std::min(lower + 1, num_cells - 1);
            double t = u - lower;
            rows[(size_t)(i * length + p)] = (float)((1 - t) * in_window(lower) + t * in_window(upper));
        }
    }
    return rows;
}

// A depth's windows along both axes, as tensors: row r of each matrix belongs
// to window position r along that axis.
struct Layout {
    long num_cells;
    nb::object row_credit, column_credit;   // (n + 1, H), (n + 1, W)
    nb::object row_blocks, column_blocks;   // the same, 0/1 on the replaced pixels
    nb::object row_of, column_of;           // window number -> position, ((n + 1)^2,)
};

template <class Backend>
Layout layout_for(Backend& b, long num_cells, long height, long width, Credit credit) {
    Layout l;
    l.num_cells = num_cells;
    l.row_credit = b.matrix(credit_rows(num_cells, height, credit), num_cells + 1, height);
    l.column_credit = b.matrix(credit_rows(num_cells, width, credit), num_cells + 1, width);
    l.row_blocks = b.matrix(block_rows(num_cells, height), num_cells + 1, height);
    l.column_blocks = b.matrix(block_rows(num_cells, width), num_cells + 1, width);
    nb::object numbers = b.window_numbers((num_cells + 1) * (num_cells + 1));
    nb::object per_column = nb::int_(num_cells + 1);
    l.row_of = numbers % per_column;
    l.column_of = numbers.floor_div(per_column);
    return l;
}

// The windows a depth perturbs, in the order they were built, with the
// classes whose threshold each reached.
struct Chosen {
    nb::object numbers;      // (M,) window numbers
    nb::object class_masks;  // (M, N), 1 where the window reached the class's threshold
    long count = 0;
};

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

// The run's logger: a new one, or the given one re-armed for this phase.
// A saliency phase has no objectives and one identity transform.
inline nb::object arm_logger(kit::Call& c, nb::handle identity_transform, nb::handle base_class_ix) {
    nb::list objectives, transforms;
    transforms.append(identity_transform);
    nb::object logger = c[LOGGER];
    auto args = nb::make_tuple(c[CONFIG], c[TARGET_MASK], objectives, transforms, c[BASE_CLASSES], base_class_ix,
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
// the per-class metrics of the more verbose levels still find an entry. The
// map is the blends' alpha channel, so a map of zeros is written transparent.
template <class Backend>
void log_depth(Backend& b, nb::handle logger, nb::handle step, const Blend& blend, size_t num_classes, bool final) {
    nb::list lrs;
    for (size_t i = 0; i < num_classes; ++i) lrs.append(nb::none());
    logger.attr("verbose_log")(step, b.host(blend.logits), b.host(blend.probs), nb::none(), lrs,
                               b.host(blend.input_c), b.host(blend.input_a), b.host(blend.n_input), nb::none(),
                               nb::arg("final") = nb::bool_(final), nb::arg("alpha_is_map") = true);
}

// `tensor[start:stop]`.
inline nb::object rows_of(nb::handle tensor, long start, long stop) { return tensor[span(start, stop)]; }

// Values of the window test's largest buffer: 16 MB of float32, whatever
// the image size and the number of explained classes.
inline constexpr long TEST_ELEMENTS = 1L << 22;

// A progress bar over `iterable` that says what it counts.
inline nb::object progress(kit::Call& c, nb::handle iterable, long depth, long max_depth, const char* work,
                           const char* unit) {
    nb::object description = nb::str("depth {}/{}: {}").format(depth, max_depth, work);
    return c.global("tqdm")(iterable, nb::arg("desc") = description, nb::arg("unit") = unit);
}

// Tests every window of a depth against the saliency of the earlier depths
// before any of them is perturbed (the test reads only earlier depths).
//
// A window's credit is its row credit times its column credit, never
// negative, so the peak of credit x saliency over the image is
//   max over w of column_credit[w] x (max over h of row_credit[h] x saliency[h, w]),
// which the back end takes for a few window columns at a time into buffers
// sized once per depth: the test never holds one image per window.
template <class Backend>
Chosen windows_to_perturb(kit::Call& c, Backend& b, const Maps& maps, const Layout& l, ThresholdMode mode,
                          long num_classes, long depth, long max_depth) {
    nb::object threshold = b.threshold(maps.saliency, mode);
    nb::object tested = b.tested_saliency(maps.saliency, mode);
    long positions = l.num_cells + 1;
    long per_column = num_classes * b.height * std::max(b.width, positions);
    long chunk = std::min(positions, std::max(1L, TEST_ELEMENTS / per_column));
    b.begin_test(chunk, positions, num_classes);
    std::vector<nb::object> reached;
    nb::object starts = c.global("range")(0, positions, chunk);
    for (nb::handle start_object : progress(c, starts, depth, max_depth, "testing windows", "chunks")) {
        long start = kit::as_long(start_object), stop = std::min(start + chunk, positions);
        nb::object peaks = b.window_peaks(rows_of(l.column_credit, start, stop), l.row_credit, tested);
        reached.push_back(b.reaching(peaks, threshold, mode));
    }
    b.end_test();
    return b.chosen(reached);
}

inline double seconds_since(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The untouched image's logits at the explained classes, (B, N, 1), as a
// batch of B copies of it scores them, for each batch size B a window batch
// comes in. A model's arithmetic may change with the batch size and with an
// image's place in the batch (a matrix kernel picked by size, rows taken in
// blocks): compared with the untouched image at its own place in a batch of
// its own size, a window that changes nothing falls by exactly 0, where
// rounding noise would otherwise fill a map without evidence. Each size is
// scored once per call, the first time a window batch needs it, and so is
// the first call the model gets at that size.
struct Untouched {
    std::map<long, nb::object> by_batch_size;

    template <class Backend>
    nb::object logits(Backend& b, long size) {
        nb::object& scored = by_batch_size[size];
        // The model gets its own copies, which it may write.
        if (!scored.is_valid()) scored = b.class_logits(b.concat(std::vector<nb::object>((size_t)size, b.input)));
        return scored;
    }

    // The largest batch the model has scored.
    long largest() const { return by_batch_size.empty() ? 0 : by_batch_size.rbegin()->first; }
};

// A model call on a batch of `size` images, giving their scores. A model
// that fails on a batch larger than any it has scored (raises, or scores
// fewer images than it was given, as one written for at most so many does)
// is refused naming batch_size, which let the batch grow that far, with the
// model's error as the cause; at a size it has scored, its error is its own.
template <class Backend, class Call>
nb::object within_sizes_scored(Backend& b, long size, long largest, long batch_size, Call&& call) {
    if (size <= largest) return call();
    std::optional<nb::python_error> failure;
    nb::object scores;
    try {
        scores = call();
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        failure.emplace(error);
    }
    std::optional<std::vector<long>> shape = failure ? std::nullopt : b.score_shape(scores);
    if (!failure && (!shape || shape->empty() || (*shape)[0] == size)) return scores;
    nb::object what = failure ? nb::str("raised {}").format(nb::str(Py_TYPE(failure->value().ptr())->tp_name))
                              : nb::str("returned {} rows of scores").format((*shape)[0]);
    std::string refusal =
        nb::cast<std::string>(nb::str(BATCH_BEYOND_WHAT_WORKED).format(size, what, largest, batch_size, largest));
    if (failure) nb::raise_from(*failure, PyExc_ValueError, "%s", refusal.c_str());
    kit::raise(PyExc_ValueError, refusal);
}

// A size that is clearly faster per window than the size it came from
// shows so in one batch, one that may be faster in two; one that seems
// slower is given three before the batches go back down for good, as a
// busy machine slows some batches.
inline constexpr double CLEARLY_FASTER = 0.85;
inline constexpr long SAMPLES_TO_SETTLE = 2;
inline constexpr long SAMPLES_TO_GO_BACK = 3;
// A drawn-out saving is a guess: a size is tried when it saves half as much
// again as its untouched batch costs.
inline constexpr double TRIAL_MARGIN = 1.5;
// The most rungs one step climbs: where calls cost, a size four times the
// last is tried at once, and a model that fails on it has taken a quarter.
inline constexpr size_t MOST_RUNGS = 2;

// How each depth's windows go to the model. A batch of S images is compared
// with the untouched image scored in a batch of S (Untouched above), so each
// size used costs one batch of untouched images, which a run at batch_size 1
// never scores, and a first call at that size. What a larger batch buys
// depends on what the model costs, which shows only in the run's own
// timings: where each call's own cost dominates (small images, small
// models) it saves whole calls; where each image's cost dominates it saves
// next to nothing, and where a batch outgrows the processor's caches it
// costs more per image. So batches are never sized blind: they start at 1
// and climb the ladder 1, 2, 4, 8, ... (powers of two below batch_size, then
// batch_size), each size timed on the windows it scores (perturbed copies
// made and scored, per window). A larger size, one or two rungs up, is tried
// when the current one is faster per window than the size it came from and
// the two sizes' times, drawn out as a cost per call plus a cost per image,
// say it saves the windows left (this depth's, and as many in each later
// depth) more than its untouched batch costs; of the two rungs, the one that
// saves most. A size that proves slower per window than the size it came
// from sends the batches back there, for the rest of the call. The current
// size carries over from depth to depth. A depth's last windows, fewer than
// the current size, go in the cheapest mix of the sizes timed so far, a
// batch filled up with the untouched image counting at its full cost.
class WindowBatches {
  public:
    // `windows` of the depth's windows, in a batch of `size` images.
    struct Batch {
        long windows, size;
    };

    explicit WindowBatches(long batch_size) {
        for (long size = 1; size < batch_size; size *= 2) ladder_.push_back(size);
        ladder_.push_back(batch_size);
        ceiling_ = ladder_.size() - 1;
    }

    // A depth of `windows` windows with `depths_left` depths after it, each
    // taken to perturb as many windows: a depth's windows seldom grow fewer
    // than the last's, as each depth has four times the windows to test.
    void start_depth(long windows, long depths_left) { later_ = windows * depths_left; }

    // The next batch of a depth with `remaining` windows left to score;
    // `referenced(size)` says whether the untouched batch of that size is scored.
    template <class Referenced>
    Batch next(long remaining, Referenced&& referenced) {
        settle(remaining, referenced);
        long size = ladder_[level_];
        if (remaining >= size) return {size, size};
        long first = cheapest_opening(remaining);
        return {std::min(first, remaining), first};
    }

    void timed(long size, long windows, double seconds) {
        auto [fastest, fresh] = fastest_.emplace(size, seconds);
        if (!fresh) fastest->second = std::min(fastest->second, seconds);
        if (size == ladder_[level_] && windows == size) ++samples_;
    }

  private:
    std::vector<long> ladder_;
    size_t level_ = 0, ceiling_ = 0;  // the current size's place on the ladder, and the highest allowed
    size_t from_ = 0;                 // the place the current size was reached from
    long samples_ = 0;                // full batches of windows timed at the current size
    long later_ = 0;                  // the windows the later depths are taken to perturb
    std::map<long, double> fastest_;  // the fastest batch by size, in seconds

    double per_window(long size) const { return fastest_.at(size) / (double)size; }

    // Moves up or down the ladder on what the timings show, as the class
    // comment says.
    template <class Referenced>
    void settle(long remaining, Referenced&& referenced) {
        if (samples_ == 0) return;
        if (level_ != from_) {
            double ratio = per_window(ladder_[level_]) / per_window(ladder_[from_]);
            if (ratio > CLEARLY_FASTER && samples_ < SAMPLES_TO_SETTLE) return;
            if (ratio >= 1.0) {
                if (samples_ < SAMPLES_TO_GO_BACK) return;
                ceiling_ = level_ = from_;
                samples_ = SAMPLES_TO_GO_BACK;  // the size came from was settled there
                return;
            }
        }
        size_t chosen = level_;
        double best = 0.0;
        for (size_t up = level_ + 1; up <= std::min(ceiling_, level_ + MOST_RUNGS); ++up) {
            if (remaining < ladder_[up]) break;
            // From 1, the pair scored up front is the next size's reference.
            double net = level_ == 0         ? 1.0
                         : level_ == from_ ? 0.0
                                           : net_saving(ladder_[up], remaining, referenced(ladder_[up]));
            if (net > best) {
                best = net;
                chosen = up;
            }
        }
        if (chosen == level_) return;
        from_ = level_;
        level_ = chosen;
        samples_ = 0;
    }

    // What trying `next` saves the depth's `remaining` windows and the later
    // depths' beyond what its untouched batch costs, with TRIAL_MARGIN, by
    // the cost per call and per image drawn through the current size's time
    // and that of the size it came from. The depth's last batch counts at its
    // full cost, however few windows it holds.
    double net_saving(long next, long remaining, bool referenced) const {
        long size = ladder_[level_], below = ladder_[from_];
        double at_size = fastest_.at(size), at_below = fastest_.at(below);
        double per_image = std::max((at_size - at_below) / (double)(size - below), 0.0);
        double per_call = std::max(at_size - per_image * (double)size, 0.0);
        double at_next = per_call + per_image * (double)next;
        auto batches = [&](long size) { return (double)((remaining + size - 1) / size); };
        double saved = batches(size) * at_size - batches(next) * at_next +
                       (double)later_ * (per_window(size) - at_next / (double)next);
        return saved - (referenced ? 0.0 : TRIAL_MARGIN * at_next);
    }

    // The size of the first batch of the cheapest way to score `windows`
    // windows, fewer than the current size, in batches of the sizes timed up
    // to it: each batch costs its size's fastest time, however many windows
    // it holds.
    long cheapest_opening(long windows) const {
        std::vector<long> sizes;
        for (const auto& [size, seconds] : fastest_)
            if (size <= ladder_[level_]) sizes.push_back(size);
        std::vector<double> cost((size_t)windows + 1, 0.0);
        std::vector<long> opening((size_t)windows + 1, 1);
        for (long left = 1; left <= windows; ++left) {
            cost[(size_t)left] = INFINITY;
            for (long size : sizes) {
                double total = fastest_.at(size) + cost[(size_t)std::max(left - size, 0L)];
                if (total < cost[(size_t)left]) {
                    cost[(size_t)left] = total;
                    opening[(size_t)left] = size;
                }
            }
        }
        return opening[(size_t)windows];
    }
};

// Takes the next item of a progress bar's iterator; false once it is
// exhausted, which closes the bar.
inline bool step(nb::handle bar) {
    nb::object item = nb::steal(PyIter_Next(bar.ptr()));
    if (item.is_valid()) return true;
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

// Scores the chosen windows, the last one built first, in the batches
// `batches` gives, each made, scored and dropped before the next, and hands
// the time of each back to `batches`. The windows' falls of the explained
// logits are credited to the maps once, for the whole depth, so that the
// maps do not depend on how the windows were batched.
template <class Backend>
void evaluate(kit::Call& c, Backend& b, Maps& maps, const Layout& l, const Chosen& chosen, Untouched& untouched,
              nb::handle substrate, WindowBatches& batches, long batch_size, long depth, long max_depth) {
    nb::object numbers = b.reversed(chosen.numbers);
    nb::object rows = b.take(l.row_of, numbers), columns = b.take(l.column_of, numbers);
    nb::object windows = c.global("range")(chosen.count);
    nb::object bar = nb::iter(progress(c, windows, depth, max_depth, "scoring windows", "windows"));
    std::vector<nb::object> falls;
    auto referenced = [&](long size) { return untouched.by_batch_size.count(size) > 0; };
    batches.start_depth(chosen.count, max_depth - depth);
    for (long start = 0; start < chosen.count;) {
        WindowBatches::Batch batch = batches.next(chosen.count - start, referenced);
        long stop = start + batch.windows;
        nb::object output = within_sizes_scored(b, batch.size, untouched.largest(), batch_size,
                                                [&] { return untouched.logits(b, batch.size); });
        auto began = std::chrono::steady_clock::now();
        nb::object copies = b.perturbed_copies(substrate, b.take(l.row_blocks, rows_of(rows, start, stop)),
                                               b.take(l.column_blocks, rows_of(columns, start, stop)));
        if (batch.windows < batch.size) {
            // The rest of the batch is the untouched image, at the places its
            // own batch scored it; its falls are dropped.
            std::vector<nb::object> filled((size_t)(batch.size - batch.windows + 1), b.input);
            filled[0] = copies;
            copies = b.concat(filled);
        }
        falls.push_back(rows_of(b.relu(output - b.class_logits(copies)), 0, batch.windows));
        copies = nb::object();
        batches.timed(batch.size, batch.windows, seconds_since(began));
        for (long k = 0; k < batch.windows; ++k) step(bar);
        start = stop;
    }
    while (step(bar)) {
    }
    b.add_credit(maps, b.concat(falls), b.reversed(chosen.class_masks), b.take(l.row_credit, rows),
                 b.take(l.column_credit, columns));
}

// Scores the blends in batches of the largest size the model has scored, at
// most batch_size, as no other batch goes to it blind. The model gets a
// copy: a model may write its input (a normalisation folded into it, done
// in place), and the blends are returned and logged.
template <class Backend>
void score_blends(Backend& b, Blend& blend, long num_classes, long size) {
    std::vector<nb::object> parts;
    for (long start = 0; start < num_classes; start += size) {
        nb::object blends = rows_of(blend.input_c, start, std::min(start + size, num_classes));
        parts.push_back(b.scores(b.float_tensor(blends)));
    }
    blend.logits = b.concat(parts);
    blend.probs = b.softmax(blend.logits);
}

// ------------------------------------------------------------ up-front checks
//
// Every call that cannot run is refused before a Logger is made or re-armed
// and before the model runs, with an error naming the argument.

// What the checks settle for the search.
struct Plan {
    std::array<long, 4> sizes;
    Grid grid;
    long max_depth, num_classes, batch_size;
    ThresholdMode mode;
    Credit credit;
    nb::object base_class_ix;
    std::vector<long> class_positions;  // the class each row of target_mask explains
    long mask_columns = 0;              // the columns of target_mask's first row
};

// The columns of a mask's first row; 0 for a row without a length.
inline long mask_columns(nb::handle target_mask) {
    for (nb::handle row : target_mask) {
        Py_ssize_t columns = PyObject_Size(row.ptr());
        if (columns >= 0) return (long)columns;
        PyErr_Clear();
        return 0;
    }
    return 0;
}

// The most channels an image laid out last is taken to have: grey to RGBA.
inline constexpr long MOST_IMAGE_CHANNELS = 4;

// A last axis of at most RGBA's channels behind two longer axes is an
// image's channels, laid out last, rather than its width.
inline bool looks_channels_last(const std::vector<long>& sizes) {
    return sizes[3] <= MOST_IMAGE_CHANNELS && sizes[1] > sizes[3] && sizes[2] > sizes[3];
}

// One image, (1, C, H, W).
inline std::array<long, 4> checked_sizes(nb::handle shape) {
    std::vector<long> sizes = sizes_of(shape);
    if (sizes.size() != 4 || sizes[0] != 1) refuse(BAD_INPUT_SHAPE, shape_text(sizes));
    if (looks_channels_last(sizes)) refuse(CHANNELS_LAST_INPUT, shape_text(sizes));
    return {sizes[0], sizes[1], sizes[2], sizes[3]};
}

// class_ix: [[i], ...], the first class of each row of the mask.
inline nb::list checked_class_ix(const std::vector<long>& first_positions) {
    if (first_positions.empty()) refuse(NO_TARGET_ROWS, nb::str("none"));
    nb::list class_ix;
    for (size_t row = 0; row < first_positions.size(); ++row) {
        if (first_positions[row] < 0) refuse(ROW_WITHOUT_TARGET, nb::int_(row));
        nb::list one;
        one.append(first_positions[row]);
        class_ix.append(one);
    }
    return class_ix;
}

// A substrate name, or an array the back end turns into a tensor shaped
// like the input.
template <class Backend>
nb::object checked_substrate(Backend& b, nb::handle requested, const std::array<long, 4>& sizes) {
    if (PyUnicode_Check(requested.ptr())) {
        for (const char* name : {"noise", "blur", "fade"})
            if (kit::is_text(requested, name)) return nb::borrow(requested);
        refuse(UNKNOWN_SUBSTRATE, requested);
    }
    nb::object substrate;
    try {
        substrate = b.float_tensor(requested);
    } catch (nb::python_error&) {
        refuse(UNKNOWN_SUBSTRATE, requested);
    }
    std::vector<long> shape = sizes_of(substrate.attr("shape"));
    if (shape != std::vector<long>(sizes.begin(), sizes.end()))
        refuse(BAD_SUBSTRATE_SHAPE, shape_text(std::vector<long>(sizes.begin(), sizes.end())), shape_text(shape));
    return substrate;
}

// The kinds a saliency phase can log: "prototype" builds its table from the
// untouched image's logits, which this phase has no record of.
inline void check_type(kit::Call& c) {
    nb::handle type = c[TYPE];
    bool loggable = false;
    for (const char* kind : {"feature_isolation", "isolation", "sample_isolation", "baseline"})
        loggable = loggable || kit::is_text(type, kind);
    if (!loggable) refuse(UNLOGGABLE_TYPE, type);
    // An isolation phase puts its images on the rows of the table an earlier
    // phase left on the logger, found by base class.
    if (kit::is_text(type, "isolation") && c[BASE_CLASSES].is_none())
        kit::raise(PyExc_ValueError, ISOLATION_WITHOUT_BASE);
}

// The Logger writes each blend with the map as its last channel along
// channel_ix; the search works channels first, so only 1 lays the map out as
// a map. A configuration without the setting has no Logger images to spoil.
inline void check_channel_ix(kit::Call& c) {
    nb::object vision_config = kit::attribute_or_none(c[CONFIG], nb::str("vision_config"));
    if (vision_config.is_none() || !nb::hasattr(vision_config, "channel_ix")) return;
    nb::object channel_ix = vision_config.attr("channel_ix");
    std::optional<long> axis = kit::whole_number(channel_ix);
    if (!axis || *axis != 1) refuse(CHANNELS_LAST, channel_ix);
}

// The base class's position among the configured targets, which names it in
// the Logger's labels and file names; a class the configuration cannot name
// is refused. Without base classes, a "sample_isolation" phase names its one
// image sample 0; other kinds name nothing.
inline nb::object named_base_class(kit::Call& c) {
    nb::handle base_classes = c[BASE_CLASSES];
    if (base_classes.is_none())
        return kit::is_text(c[TYPE], "sample_isolation") ? nb::object(nb::int_(0)) : nb::object(nb::none());
    nb::object vision_config = kit::attribute_or_none(c[CONFIG], nb::str("vision_config"));
    nb::object targets = nb::none(), class_list = nb::none();
    if (!vision_config.is_none()) {
        targets = kit::attribute_or_none(vision_config, nb::str("target_classes"));
        class_list = kit::attribute_or_none(vision_config, nb::str("class_list"));
    }
    long base = -1;
    try {
        base = kit::as_long(base_classes[nb::int_(0)]);
    } catch (nb::python_error&) {
        refuse(UNNAMEABLE_BASE_CLASS, targets, base_classes);
    }
    bool labelled = base >= 0 && (class_list.is_none() || base < (long)nb::len(class_list));
    if (labelled && !targets.is_none()) {
        long position = 0;
        for (nb::handle target : targets) {
            if (PyNumber_Check(target.ptr()) && kit::as_long(target) == base) return nb::int_(position);
            ++position;
        }
    }
    refuse(UNNAMEABLE_BASE_CLASS, targets, base_classes);
}

template <class Backend>
Plan checked_plan(kit::Call& c, Backend& b) {
    Plan plan;
    b.input = b.float_tensor(c[INPUT]);
    plan.sizes = checked_sizes(b.input.attr("shape"));
    b.height = plan.sizes[2];
    b.width = plan.sizes[3];
    plan.grid = grid_for(std::min(plan.sizes[2], plan.sizes[3]));
    plan.max_depth = resolve_max_depth(c[MAX_DEPTH], plan.grid.base_max_depth);
    plan.class_positions = b.first_positions(c[TARGET_MASK]);
    b.class_ix = checked_class_ix(plan.class_positions);
    plan.mask_columns = mask_columns(c[TARGET_MASK]);
    plan.num_classes = (long)nb::len(b.class_ix);
    c[SUBSTRATE] = checked_substrate(b, c[SUBSTRATE], plan.sizes);
    plan.credit = credit_for(c[INTERP_MODE]);
    plan.mode = threshold_mode(c[THRESHOLD_MODE]);
    if (plan.mode == ThresholdMode::VAR && plan.num_classes < 2) refuse(VAR_NEEDS_TWO_CLASSES, nb::int_(plan.num_classes));
    check_type(c);
    check_channel_ix(c);
    plan.base_class_ix = named_base_class(c);
    plan.batch_size = batch_size_of(c[BATCH_SIZE]);
    return plan;
}

// What a model returned, as a message reads it: "a value of type tuple",
// "an array shaped (1, 10, 32, 32)".
inline nb::object returned_text(nb::handle scores, const std::optional<std::vector<long>>& shape) {
    if (shape) return nb::str("an array shaped {}").format(shape_text(*shape));
    return nb::str("a value of type {}").format(nb::str(Py_TYPE(scores.ptr())->tp_name));
}

// The name of a score array's element type, as its framework writes it:
// "complex64", "torch.complex64".
inline nb::object element_type_name(nb::handle scores) {
    nb::object dtype = scores.attr("dtype");
    nb::object name = kit::attribute_or_none(dtype, nb::str("name"));
    return PyUnicode_Check(name.ptr()) ? name : nb::str(dtype);
}

// Scores of any real type (float64, float16, bfloat16, integers, bool) are
// used as float32, as the input is. Complex scores would lose their
// imaginary part, and a type the framework cannot cast is refused with the
// cast's error as the cause.
template <class Backend>
nb::object float32_scores(Backend& b, nb::handle scores) {
    nb::object refusal = text_format(NOT_REAL_SCORES, nb::str("scores of type {}").format(element_type_name(scores)));
    try {
        if (!b.is_complex(scores)) return b.float_scores(scores);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::raise_from(e, PyExc_ValueError, "%s", nb::cast<std::string>(refusal).c_str());
    }
    kit::raise(PyExc_ValueError, nb::cast<std::string>(refusal));
}

// The scores of `images` images at every class, as float32. The model must
// give one row of real class scores per image, with a score for every
// explained class; anything else would fail only after the Logger is made.
template <class Backend>
nb::object checked_scores(Backend& b, const Plan& plan, nb::handle scores, long images) {
    std::optional<std::vector<long>> shape = b.score_shape(scores);
    if (!shape || shape->size() != 2 || (*shape)[0] != images)
        kit::raise(PyExc_ValueError, nb::cast<std::string>(text_format(UNSCORABLE_OUTPUT, returned_text(scores, shape))));
    long classes = (*shape)[1];
    for (size_t row = 0; row < plan.class_positions.size(); ++row)
        if (plan.class_positions[row] >= classes)
            kit::raise(PyExc_ValueError, nb::cast<std::string>(nb::str(CLASS_BEYOND_OUTPUTS)
                                                                   .format(row, plan.class_positions[row], classes)));
    // The Logger reads the mask's columns as the model's classes.
    if (plan.mask_columns > classes)
        kit::raise(PyExc_ValueError, nb::cast<std::string>(nb::str(MASK_WIDER_THAN_OUTPUTS)
                                                               .format(classes, plan.mask_columns, classes)));
    return float32_scores(b, scores);
}

// A model that fails on the image, none of whose layers takes the channels
// the image has (a colour image on a model of one channel), is told to take
// an image of its first layer's channels, its error as the cause. Modules
// are listed as defined, not as run: a model holding a layer of the image's
// channels may run it first, and fails for a reason of its own.
template <class Backend>
void refuse_channels_unlike_the_model(Backend& b, const Plan& plan, nb::python_error& error) {
    std::vector<long> taken = b.layer_channels();
    long channels = plan.sizes[1];
    if (taken.empty() || std::find(taken.begin(), taken.end(), channels) != taken.end()) return;
    std::string cause = std::string(Py_TYPE(error.value().ptr())->tp_name) + ": " + kit::first_line(error.value());
    nb::object refusal = nb::str(CHANNELS_UNLIKE_THE_MODEL)
                             .format(shape_text(std::vector<long>(plan.sizes.begin(), plan.sizes.end())),
                                     nb::str(cause.c_str()), taken.front(), channels);
    nb::raise_from(error, PyExc_ValueError, "%s", nb::cast<std::string>(refusal).c_str());
}

// The untouched image's logits at the explained classes, alone and, when
// batch_size sends more than one image per call, twice in one batch: the
// search's references for window batches of those sizes. A run can send a
// batch of one at any batch_size (a depth's last window, the blend of one
// explained class), so the image is first scored alone; a model that fails
// there raises its own error or refusal, one whose dtype is not the
// image's float32 is told to cast it, and one none of whose layers takes
// the image's channels is told so. The pair then refuses a model that
// squeezes its batch axis, or one written for one image per call, now rather
// than after the Logger. The model scores copies of the image, which it may
// write; the search keeps the image for every window and blend.
template <class Backend>
nb::object output_of_one_image(Backend& b, const Plan& plan) {
    try {
        return b.model_output(b.float_tensor(b.input));
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        // A model of another dtype says so in its error; a grey conversion
        // before its first convolution may make it look one of other channels.
        kit::WeightsDtypes weights = b.weights_dtypes();
        if (!kit::fails_for_its_dtype(weights, kit::first_line(error.value()))) {
            refuse_channels_unlike_the_model(b, plan, error);
            throw;
        }
        std::string wrapper = b.casting_wrapper(weights.only());
        std::string refusal = nb::cast<std::string>(text_format(OTHER_DTYPE_MODEL, nb::str(wrapper.c_str())));
        nb::raise_from(error, PyExc_ValueError, "%s", refusal.c_str());
    }
}

template <class Backend>
Untouched scored_input(Backend& b, const Plan& plan) {
    Untouched untouched;
    nb::object alone = output_of_one_image(b, plan);
    untouched.by_batch_size[1] = b.at_classes(checked_scores(b, plan, alone, 1));
    if (plan.batch_size < 2) return untouched;
    std::optional<nb::python_error> failure;
    nb::object pair;
    try {
        pair = b.model_output(b.concat({b.input, b.input}));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure.emplace(e);
    }
    std::optional<std::vector<long>> shape;
    if (!failure) {
        shape = b.score_shape(pair);
        if (shape && shape->size() == 2 && (*shape)[0] == 2) {
            untouched.by_batch_size[2] = b.at_classes(checked_scores(b, plan, pair, 2));
            return untouched;
        }
    }
    nb::object what = failure ? nb::str("raised {}").format(nb::str(Py_TYPE(failure->value().ptr())->tp_name))
                              : nb::str("returned {}").format(returned_text(pair, shape));
    std::string refusal = nb::cast<std::string>(nb::str(ONE_IMAGE_PER_CALL).format(what, plan.batch_size));
    if (failure) nb::raise_from(*failure, PyExc_ValueError, "%s", refusal.c_str());
    kit::raise(PyExc_ValueError, refusal);
}

// The whole call, after argument binding.
template <class Backend>
nb::object hierarchical_perturbation(kit::Call& c, Backend& b) {
    Plan plan = checked_plan(c, b);
    b.prepare_model(c);
    Untouched untouched;
    b.without_gradients([&]() -> nb::object {
        untouched = scored_input(b, plan);
        return nb::none();
    });
    nb::object logger = arm_logger(c, b.identity_transform(), plan.base_class_ix);
    return b.without_gradients([&]() -> nb::object {
        long height = plan.sizes[2], width = plan.sizes[3];
        long max_depth = plan.max_depth, num_classes = plan.num_classes, batch_size = plan.batch_size;
        ThresholdMode mode = plan.mode;
        Grid grid = plan.grid;

        WindowBatches batches(batch_size);
        Maps maps;
        maps.saliency = b.zeros(nb::make_tuple(num_classes, 1, height, width));
        maps.depth_saliency = b.zeros(nb::make_tuple(max_depth + 1, num_classes, 1, height, width));
        nb::object substrate = b.substrate(c[SUBSTRATE], kernel_size(plan.sizes));

        long num_cells = grid.num_cells, depth = 0;
        bool blended = false;
        Blend blend;
        nb::object step;
        while (depth < max_depth) {
            num_cells *= 2;
            depth += 1;
            Layout layout = layout_for(b, num_cells, height, width, plan.credit);
            Chosen chosen = windows_to_perturb(c, b, maps, layout, mode, num_classes, depth, max_depth);
            if (chosen.count == 0) break;  // nothing reached the threshold: the search ends here
            b.begin_depth(maps, depth);
            evaluate(c, b, maps, layout, chosen, untouched, substrate, batches, batch_size, depth, max_depth);
            b.end_depth(maps, depth);
            blend = b.blend(maps, substrate, num_classes);
            score_blends(b, blend, num_classes, std::min(batch_size, untouched.largest()));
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
