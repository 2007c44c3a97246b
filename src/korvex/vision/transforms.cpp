// korvex.vision.transforms: the image transforms on PyTorch batches laid out
// B, C, H, W. Factories fix their settings and return an `inner(x)` closure
// that the generators apply to the whole batch on every optimisation step;
// random amounts are drawn inside `inner`, on every call, from PyTorch's and
// NumPy's global generators, so seeding both repeats a run exactly.
//
// Every framework name is looked up in the module at call time (Call::global),
// so the names bound below are what the functions use, and what a star import
// of this module hands over.
#include "kit/kit.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// ---- Python semantics helpers -------------------------------------------

nb::object item(nb::handle tensor) { return tensor.attr("item")(); }

double uniform01(nb::handle torch) { return nb::cast<double>(item(torch.attr("rand")(1))); }

// One permutation of the values of an item, shared by every item of the
// batch: the values move across positions and channels alike. The copy is
// cut from the gradient, so the shuffled values carry none. The permutation
// comes from the default device's generator; indexing (unlike index_select)
// takes it for a batch on any device.
nb::object shuffled_copy(nb::handle torch, nb::handle x) {
    nb::object values = x.attr("detach")();
    nb::object batch = values.attr("shape")[0];
    nb::object flat = values.attr("reshape")(batch, -1);
    nb::object idx = torch.attr("randperm")(flat.attr("shape")[1]);
    nb::object every_item = nb::slice(nb::none(), nb::none(), nb::none());
    return flat[nb::make_tuple(every_item, idx)].attr("view")(values.attr("shape"));
}

// ---- Gaussian blur ------------------------------------------------------

nb::object blur(kit::Call& c) {
    nb::object x = c[0], ks = c[1], sigma = c[2];
    // torchvision only takes odd kernel sizes.
    if (kit::equals(ks % nb::int_(2), nb::int_(0))) ks = ks + nb::int_(1);
    nb::object gaussian = c.global("GaussianBlur")(ks, nb::arg("sigma") = sigma);
    return gaussian(x);
}

// ---- Transform sets by key ----------------------------------------------

// One row of the key table: the factory and the settings it is given by
// keyword. Zeros mark settings left at the factory's default.
struct TransformSet {
    const char* key;
    const char* factory;
    int degrees;
    double translate;  // a pair (t, t) for random_transform, one number for roll
    double scale_low, scale_high;
};

constexpr TransformSet TRANSFORM_SETS[] = {
    {"s", "random_transform", 5, 0.05, 0.95, 1.05},
    {"m", "random_transform", 10, 0.05, 0.9, 1.1},
    {"l", "random_transform", 20, 0.1, 0.8, 1.2},
    {"xl", "random_transform", 30, 0.2, 0.7, 1.3},
    {"shift", "random_transform", 0, 0.2, 0, 0},
    {"shift_scale", "random_transform", 0, 0.2, 0.8, 1.2},
    {"roll", "roll", 0, 0.2, 0, 0},
    {"random_crop", "random_crop", 0, 0, 0, 0},
};

nb::object build_transform_set(const kit::Call& c, const TransformSet& row) {
    nb::dict settings;
    bool affine = std::string(row.factory) == "random_transform";
    if (row.degrees) settings["degrees"] = nb::int_(row.degrees);
    if (row.translate != 0) {
        nb::object t = nb::float_(row.translate);
        settings["translate"] = affine ? nb::object(nb::make_tuple(t, nb::float_(row.translate))) : t;
    }
    if (row.scale_high != 0)
        settings["scale"] = nb::make_tuple(nb::float_(row.scale_low), nb::float_(row.scale_high));
    return c.global(row.factory)(c[1], c[2], **settings);
}

nb::object get_transforms(kit::Call& c) {
    nb::object transf = c[0];
    nb::list transforms;
    // The alpha compositing transform, when asked for, always comes first.
    if (kit::truthy(c[5])) transforms.append(c.global("add_alpha")(c[3], c[4]));
    // Every row is tested: a key equal to several literals collects them all.
    for (const TransformSet& row : TRANSFORM_SETS)
        if (kit::equals(transf, nb::str(row.key))) transforms.append(build_transform_set(c, row));
    return transforms;
}

// ---- Random crop and roll -----------------------------------------------

nb::object random_crop(kit::Call& c) {
    // One square crop box per call, shared by the batch, resized to height x width.
    nb::object crop = c.global("RandomResizedCrop")(
        kit::list_of({c[0], c[1]}), nb::arg("scale") = c[2],
        nb::arg("ratio") = nb::make_tuple(1, 1), nb::arg("antialias") = true);
    return kit::closure(c, "random_crop", kit::Spec("inner", {"x"}),
                        [crop](kit::Call& ic) { return crop(ic[0]); });
}

nb::object roll(kit::Call& c) {
    nb::object height = c[0], width = c[1], translate = c[2];
    return kit::closure(c, "roll", kit::Spec("inner", {"x"}), [height, width, translate](kit::Call& ic) {
        nb::object uniform = ic.global("np").attr("random").attr("uniform");
        // int() truncates toward zero, as the shifts are whole pixels.
        nb::object rows = nb::int_(height * translate * uniform(-1, 1));
        nb::object columns = nb::int_(width * translate * uniform(-1, 1));
        return ic.global("torch").attr("roll")(ic[0], nb::arg("shifts") = kit::list_of({rows, columns}),
                                               nb::arg("dims") = kit::list_of({nb::int_(2), nb::int_(3)}));
    });
}

// ---- Random affine transform --------------------------------------------

// Pixels whose channel mean is exactly 0 (what the move uncovered) take their
// values from a shuffled, gradient-free copy of the input instead of black.
nb::object fill_uncovered(nb::handle torch, nb::handle x, nb::handle moved) {
    if (kit::equals(x.attr("detach")().attr("sum")(), nb::int_(0))) return nb::borrow(moved);
    nb::object background = shuffled_copy(torch, x);
    nb::object mean = moved.attr("mean")(nb::arg("dim") = 1, nb::arg("keepdim") = true);
    return torch.attr("where")(kit::rich_compare(mean, nb::int_(0), Py_EQ), background, moved);
}

nb::object random_transform(kit::Call& c) {
    nb::object height = c[0], width = c[1], degrees = c[2], translate = c[3], scale = c[4],
               interpolation = c[5];
    auto body = [height, width, degrees, translate, scale, interpolation](kit::Call& ic) {
        nb::object torch = ic.global("torch"), x = ic[0];
        // Draw order: angle (only when rotating), horizontal, vertical, scale.
        nb::object angle = nb::int_(0);
        if (!kit::equals(degrees, nb::int_(0)))
            angle = item(torch.attr("randint")(-degrees, degrees, nb::make_tuple(1)));
        // Shifts are symmetric: content moves both ways, each axis bounded by
        // its own side, so prototypes are not pushed toward one corner.
        nb::object horizontal = width * translate[0] * nb::float_(2.0 * uniform01(torch) - 1.0);
        nb::object vertical = height * translate[1] * nb::float_(2.0 * uniform01(torch) - 1.0);
        nb::object low = scale[0], high = scale[1];
        nb::object factor = low + nb::float_(uniform01(torch)) * (high - low);
        nb::object moved = ic.global("affine")(
            x, nb::arg("angle") = angle,
            nb::arg("translate") = kit::list_of({horizontal, vertical}),
            nb::arg("scale") = factor, nb::arg("shear") = 0, nb::arg("interpolation") = interpolation,
            nb::arg("fill") = 0);
        return fill_uncovered(torch, x, moved);
    };
    return kit::closure(c, "random_transform", kit::Spec("inner", {"x"}), body);
}

// ---- Alpha compositing --------------------------------------------------

nb::object sigmoid(kit::Call& c) { return c.global("torch").attr("sigmoid")(c[0]); }

// A blank (constant) image gets noise behind it; any other gets its own
// values shuffled, so the background never shows a structure to optimise for.
nb::object alpha_background(nb::handle torch, nb::handle colour) {
    nb::object extremes = torch.attr("aminmax")(colour.attr("detach")());
    if (kit::equals(extremes[0], extremes[1])) return torch.attr("rand_like")(colour);
    return shuffled_copy(torch, colour);
}

nb::object add_alpha(kit::Call& c) {
    nb::object channel_slice = c[0], alpha_slice = c[1], use_sigmoid = c[2];
    auto body = [channel_slice, alpha_slice, use_sigmoid](kit::Call& ic) {
        nb::object torch = ic.global("torch"), x = ic[0];
        nb::object colour = x[channel_slice];
        nb::object background = alpha_background(torch, colour);
        nb::object alpha = x[alpha_slice];
        alpha = kit::truthy(use_sigmoid) ? torch.attr("sigmoid")(alpha) : torch.attr("clamp")(alpha, 0, 1);
        return colour * alpha + background * (nb::int_(1) - alpha);
    };
    return kit::closure(c, "add_alpha", kit::Spec("inner", {"x"}), body);
}

nb::object p_sigmoid(kit::Call& c) {
    nb::object torch = c.global("torch"), x = c[0], k = c[1], x0 = c[2];
    nb::object exponential = torch.attr("exp")(-k * (x - x0));
    return nb::int_(1) / (nb::int_(1) + exponential);
}

// ---- Centre mask --------------------------------------------------------

nb::object get_mask(kit::Call& c) {
    nb::object torch = c.global("torch"), height = c[0], width = c[1];
    nb::object dim = (width > height) ? width : height;
    // A tent over the longer side: 0 at both ends, peak at the middle.
    nb::object r = torch.attr("arange")(dim);
    nb::object reversed = torch.attr("flip")(r, kit::list_of({nb::int_(0)}));
    nb::object tent = (dim - nb::int_(1)) - torch.attr("abs")(r - reversed);
    nb::object mask =
        torch.attr("outer")(tent, tent).attr("unsqueeze")(0).attr("unsqueeze")(0).attr("float")();
    mask = c.global("F").attr("interpolate")(mask, kit::list_of({height, width}),
                                             nb::arg("mode") = "bilinear");
    return c.global("normalise")(mask[nb::int_(0)][nb::int_(0)]);
}

// ---- Composition --------------------------------------------------------

nb::object apply_in_order(nb::handle transforms, nb::object x) {
    PyObject* seq = transforms.ptr();
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        // By index against the current length: a transform that changes the
        // list during the walk changes what follows, as a Python loop would.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            nb::object t = nb::borrow(PySequence_Fast_GET_ITEM(seq, i));
            x = t(x);
        }
        return x;
    }
    for (nb::handle t : transforms) x = t(x);
    return x;
}

nb::object compose(kit::Call& c) {
    nb::object transforms = c[0];  // a reference: later changes to the list apply
    return kit::closure(c, "compose", kit::Spec("inner", {"x"}), [transforms](kit::Call& ic) {
        if (transforms.is_none()) return ic[0];
        return apply_in_order(transforms, ic[0]);
    });
}

// ---- Normalisation ------------------------------------------------------

// float16 cannot hold the range of a wide input (6e4 - -6e4 overflows) nor
// the 1e-8 guard, and both half types lose digits in the subtraction: they
// are scaled in float32 and handed back in their own type.
bool is_half(kit::Call& c, nb::handle x) {
    nb::object torch = c.global("torch"), dtype = kit::attribute_or_none(x, nb::str("dtype"));
    return dtype.is(torch.attr("float16")) || dtype.is(torch.attr("bfloat16"));
}

nb::object normalise(kit::Call& c) {
    nb::object x = c[0];
    bool half = is_half(c, x);
    nb::object wide = half ? x.attr("float")() : x;
    // The extremes are constants for differentiation.
    nb::object values = wide.attr("detach")();
    nb::object xmin = values.attr("min")(), xmax = values.attr("max")();
    nb::object scaled = (wide - xmin) / (xmax - xmin + nb::float_(1e-8));
    return half ? scaled.attr("to")(x.attr("dtype")) : scaled;
}

nb::object normalise_each(kit::Call& c) {
    nb::object normalise_one = c.global("normalise");
    nb::list items;
    for (nb::handle i : c[0]) items.append(normalise_one(i));
    return c.global("torch").attr("stack")(items);
}

nb::object img_normalise(kit::Call& c) {
    nb::object normal = c.global("Normalize")(nb::arg("mean") = nb::list(c[0]), nb::arg("std") = nb::list(c[1]));
    return kit::closure(c, "img_normalise", kit::Spec("inner", {"x"}),
                        [normal](kit::Call& ic) { return normal(ic[0]); });
}

// ---- Display enhancement ------------------------------------------------

enum class Enhanced { Colour, Alpha, Whole };

nb::object enhance(kit::Call& c) {
    nb::object channel_slice = c[0], alpha_slice = c[1], equalise = c[3], omit_alpha = c[4],
               alpha_only = c[5];  // c[2], the channel axis, is not needed: results go back through the slices
    auto body = [channel_slice, alpha_slice, equalise, omit_alpha, alpha_only](kit::Call& ic) {
        if (kit::equals(equalise, nb::int_(0))) return ic[0];
        // A private copy: the writes below never reach the caller's tensor.
        nb::object x = ic[0].attr("clone")().attr("detach")();
        int empty = PySequence_Contains(x[alpha_slice].attr("shape").ptr(), nb::int_(0).ptr());
        if (empty < 0) throw nb::python_error();
        bool alpha_present = empty == 0;
        Enhanced part = Enhanced::Whole;
        if (alpha_present && kit::truthy(omit_alpha)) part = Enhanced::Colour;
        else if (alpha_present && kit::truthy(alpha_only)) part = Enhanced::Alpha;
        nb::object x_img = part == Enhanced::Colour ? x[channel_slice]
                           : part == Enhanced::Alpha ? x[alpha_slice]
                                                     : x;
        x_img = ic.global("equalise_channels")(x_img) * equalise +
                ic.global("normalise_each")(x_img) * (nb::int_(1) - equalise);
        if (part == Enhanced::Whole) return x_img;
        x[part == Enhanced::Colour ? channel_slice : alpha_slice] = x_img;
        return x;
    };
    return kit::closure(c, "enhance", kit::Spec("inner", {"x"}), body);
}

// Each value becomes its rank among the H*W values of its item and channel,
// divided by H*W.
nb::object equalise_channels(kit::Call& c) {
    nb::object torch = c.global("torch"), image_batch = c[0];
    return kit::with_context(torch.attr("no_grad")(), [&]() -> nb::object {
        std::vector<nb::object> s = kit::unpack(image_batch.attr("shape"), 4);
        nb::object flattened = image_batch.attr("view")(s[0], s[1], -1);
        nb::object sorted_indices = torch.attr("sort")(flattened, nb::arg("dim") = 2)[1];
        nb::object ranks = torch.attr("argsort")(sorted_indices, nb::arg("dim") = 2);
        nb::object normalized_ranks = ranks.attr("float")() / (s[2] * s[3]);
        return normalized_ranks.attr("view")(s[0], s[1], s[2], s[3]);
    });
}

const char* const BLUR_DOC =
    "Gaussian blur of a B, C, H, W batch with a ks x ks kernel of standard deviation sigma.\n"
    "An even ks is raised by one.";
const char* const GET_TRANSFORMS_DOC =
    "The list of transforms for a key (\"s\", \"m\", \"l\", \"xl\", \"shift\", \"shift_scale\",\n"
    "\"roll\", \"random_crop\"), made for height x width images; with alpha true the\n"
    "alpha compositing transform comes first. An unknown key adds nothing.";
const char* const RANDOM_CROP_DOC =
    "A transform that crops one random square box of the batch, whose area is a fraction\n"
    "in `scale` of the input's, and resizes it to height x width.";
const char* const ROLL_DOC =
    "A transform that rolls the batch cyclically by whole pixels, up to translate x height\n"
    "rows and translate x width columns either way (drawn from NumPy's generator).";
const char* const RANDOM_TRANSFORM_DOC =
    "A transform that rotates (whole degrees in [-degrees, degrees)), shifts (up to\n"
    "translate[0] x width horizontally and translate[1] x height vertically, either way)\n"
    "and scales (in [scale[0], scale[1])) the batch, then fills the uncovered area with\n"
    "shuffled values of the input.";
const char* const ADD_ALPHA_DOC =
    "A transform that composites the colour channels over a background by the alpha\n"
    "channel (clamped, or through the logistic function when sigmoid is true) and returns\n"
    "the colour channels.";
const char* const GET_MASK_DOC = "A height x width map that is 1 at the centre and 0 at the ends of the longer side.";
const char* const COMPOSE_DOC = "A transform that applies the transforms of the list in order (None: none).";
const char* const NORMALISE_DOC = "x scaled to [0, 1] by its minimum and maximum.";
const char* const NORMALISE_EACH_DOC = "Each item along the first axis scaled to [0, 1] by its own minimum and maximum.";
const char* const IMG_NORMALISE_DOC = "A transform that standardises each channel: (x - mean) / std.";
const char* const ENHANCE_DOC =
    "A display transform: the chosen channels become a blend of rank equalisation\n"
    "(weight equalise) and per-item min-max scaling; the result carries no gradient.";
const char* const EQUALISE_CHANNELS_DOC = "Each value's rank in its item and channel, divided by H*W (float32).";

}  // namespace

NB_MODULE(transforms, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    kit::import_module(m, "torch", "torch");
    kit::import_from(m, "torchvision.transforms", {"Normalize", "GaussianBlur", "RandomResizedCrop"});
    kit::import_from(m, "torchvision.transforms.functional", {"affine", "InterpolationMode"});
    kit::import_module(m, "F", "torch.nn.functional");
    kit::import_module(m, "np", "numpy");

    auto pair = [](nb::object a, nb::object b) -> nb::object { return nb::make_tuple(a, b); };
    nb::object bilinear = m.attr("InterpolationMode").attr("BILINEAR");

    kit::def(m, kit::Spec("blur", {"x", "ks", "sigma"}, {nb::int_(3), nb::int_(1)}), blur, BLUR_DOC);
    kit::def(m,
             kit::Spec("get_transforms", {"transf", "height", "width", "channel_slice", "alpha_slice", "alpha"},
                       {nb::bool_(false)}),
             get_transforms, GET_TRANSFORMS_DOC);
    kit::def(m, kit::Spec("random_crop", {"height", "width", "scale"}, {pair(nb::float_(0.6), nb::float_(0.8))}),
             random_crop, RANDOM_CROP_DOC);
    kit::def(m, kit::Spec("roll", {"height", "width", "translate"}, {nb::float_(0.2)}), roll, ROLL_DOC);
    kit::def(m,
             kit::Spec("random_transform", {"height", "width", "degrees", "translate", "scale", "interpolation"},
                       {nb::int_(0), pair(nb::int_(0), nb::int_(0)), pair(nb::int_(1), nb::int_(1)), bilinear}),
             random_transform, RANDOM_TRANSFORM_DOC);
    kit::def(m, kit::Spec("sigmoid", {"x"}), sigmoid, "The logistic function of x.");
    kit::def(m, kit::Spec("add_alpha", {"channel_slice", "alpha_slice", "sigmoid"}, {nb::bool_(false)}), add_alpha,
             ADD_ALPHA_DOC);
    kit::def(m, kit::Spec("get_mask", {"height", "width"}), get_mask, GET_MASK_DOC);
    kit::def(m, kit::Spec("compose", {"transforms"}), compose, COMPOSE_DOC);
    kit::def(m, kit::Spec("normalise", {"x"}), normalise, NORMALISE_DOC);
    kit::def(m, kit::Spec("normalise_each", {"x"}), normalise_each, NORMALISE_EACH_DOC);
    kit::def(m, kit::Spec("p_sigmoid", {"x", "k", "x0"}, {nb::int_(10), nb::float_(0.5)}), p_sigmoid,
             "1 / (1 + exp(-k * (x - x0))).");
    kit::def(m,
             kit::Spec("img_normalise", {"mean", "std"},
                       {nb::make_tuple(0.485, 0.456, 0.406), nb::make_tuple(0.229, 0.224, 0.225)}),
             img_normalise, IMG_NORMALISE_DOC);
    kit::def(m,
             kit::Spec("enhance", {"channel_slice", "alpha_slice", "channel", "equalise", "omit_alpha", "alpha_only"},
                       {nb::float_(0.5), nb::bool_(true), nb::bool_(false)}),
             enhance, ENHANCE_DOC);
    kit::def(m, kit::Spec("equalise_channels", {"image_batch"}), equalise_channels, EQUALISE_CHANNELS_DOC);
}
