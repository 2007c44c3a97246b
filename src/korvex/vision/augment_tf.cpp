// korvex.vision.augment_tf: differentiable image transforms, masks and
// normalisations on TensorFlow batches laid out B, H, W, C.
//
// The per-step numeric functions and the transforms that six factories return
// are graph functions: `tf.function` wraps kit function objects at import or
// factory time, and TensorFlow traces them on their first call. Inside a
// traced body every module-level name (`tf`, `np`, `normalise`, ...) is looked
// up when the trace runs, so rebinding it takes effect on the next trace.
#include "kit/kit.h"

#include <initializer_list>

namespace {

// ---------------------------------------------------------------------------
// Small helpers over Python objects

nb::object py_int(long v) { return nb::int_(v); }
nb::object py_float(double v) { return nb::float_(v); }

// Wraps a factory's `inner` as a new graph function.
nb::object graph_function(const kit::Call& c, nb::object fn) {
    return c.global("tf").attr("function")(fn);
}

kit::Spec inner_spec() { return kit::Spec("inner", {"x"}); }

// One random permutation of the values of each item, the same for the whole
// batch, cut off from the gradient: the background that the random affine
// transform and alpha compositing mix in.
nb::object shuffled_copy(nb::handle tf, nb::handle batch, nb::handle batch_size) {
    nb::object bgd = tf.attr("stop_gradient")(tf.attr("identity")(batch));
    nb::object n = tf.attr("size")(bgd[py_int(0)]);
    nb::object idx = tf.attr("random").attr("shuffle")(tf.attr("range")(n));
    nb::object bgd_flat = tf.attr("reshape")(bgd, kit::list_of({nb::borrow(batch_size), py_int(-1)}));
    nb::object bgd_shuffled = tf.attr("gather")(bgd_flat, idx, nb::arg("axis") = 1);
    return tf.attr("reshape")(bgd_shuffled, tf.attr("shape")(bgd));
}

// A graph conditional between two gradient-free values, kept out of the
// gradient. TensorFlow builds a graph function's gradient on first use and,
// for a conditional that a gradient passes through, rewrites the function's
// shared graph then without a lock: two threads taking their first gradients
// of one transform at once corrupt it. The values carry no gradient anyway.
nb::object no_gradient_choice(nb::handle tf, nb::handle pred, nb::handle if_true, nb::handle if_false) {
    return tf.attr("stop_gradient")(tf.attr("cond")(pred, if_true, if_false));
}

// ---------------------------------------------------------------------------
// Gaussian blur

nb::object gaussian_kernel(kit::Call& c) {
    nb::object tf = c.global("tf");
    nb::object kernel_size = c[0];
    nb::object start = (-kernel_size).floor_div(py_int(2)) + py_int(1);
    nb::object stop = kernel_size.floor_div(py_int(2)) + py_int(1);
    nb::object ax = tf.attr("range")(start, stop, nb::arg("dtype") = tf.attr("float32"));
    nb::object sigma = tf.attr("cast")(c[1], tf.attr("float32"));
    nb::object grid = tf.attr("meshgrid")(ax, ax);
    nb::object xx = grid[py_int(0)], yy = grid[py_int(1)];
    nb::object two = py_int(2);
    nb::object kernel = tf.attr("exp")(-(xx.attr("__pow__")(two) + yy.attr("__pow__")(two)) /
                                       (py_float(2.0) * sigma.attr("__pow__")(two)));
    return kernel / tf.attr("reduce_sum")(kernel);
}

nb::object blur(kit::Call& c) {
    nb::object tf = c.global("tf");
    nb::object x = c[0], ks = c[1], sigma = c[2];
    nb::object gauss_kernel = c.global("gaussian_kernel")(ks, sigma);
    gauss_kernel = tf.attr("reshape")(gauss_kernel, kit::list_of({ks, ks, py_int(1), py_int(1)}));
    gauss_kernel = tf.attr("cast")(gauss_kernel, nb::arg("dtype") = x.attr("dtype"));
    nb::object channels = tf.attr("shape")(x)[py_int(-1)];
    gauss_kernel = tf.attr("tile")(gauss_kernel, kit::list_of({py_int(1), py_int(1), channels, py_int(1)}));
    return tf.attr("nn").attr("depthwise_conv2d")(
        x, gauss_kernel, nb::arg("strides") = kit::list_of({py_int(1), py_int(1), py_int(1), py_int(1)}),
        nb::arg("padding") = "SAME");
}

// ---------------------------------------------------------------------------
// Transform sets by key

struct KeyedTransform {
    const char* key;
    const char* factory;
    // keyword settings; a negative value leaves the factory's default
    double rotation, translate, scale;
};

// Keys in the order they are tested; every matching row adds a transform.
constexpr KeyedTransform KEYED_TRANSFORMS[] = {
    {"s", "random_transform", 0.05, 0.05, 0.05},
    {"m", "random_transform", 0.1, 0.05, 0.1},
    {"l", "random_transform", 0.2, 0.1, 0.2},
    {"xl", "random_transform", 0.2, 0.2, 0.2},
    {"shift", "random_transform", -1, 0.2, -1},
    {"shift_scale", "random_transform", -1, 0.2, 0.2},
    {"roll", "roll", -1, 0.2, -1},
    {"random_crop", "random_crop", -1, -1, -1},
};

enum TransformsArg { TRANSF, HEIGHT, WIDTH, CHANNEL_SLICE, ALPHA_SLICE, ALPHA };

nb::object get_transforms(kit::Call& c) {
    nb::list transforms;
    // The alpha compositing transform, when asked for, always comes first.
    if (kit::truthy(c[ALPHA])) transforms.append(c.global("add_alpha")(c[CHANNEL_SLICE], c[ALPHA_SLICE]));
    for (const KeyedTransform& row : KEYED_TRANSFORMS) {
        if (!kit::equals(c[TRANSF], nb::str(row.key))) continue;
        nb::dict settings;
        if (row.rotation >= 0) settings["rotation"] = py_float(row.rotation);
        if (row.translate >= 0) settings["translate"] = py_float(row.translate);
        if (row.scale >= 0) settings["scale"] = py_float(row.scale);
        transforms.append(c.global(row.factory)(c[HEIGHT], c[WIDTH], **settings));
    }
    return transforms;
}

// ---------------------------------------------------------------------------
// Random crop and roll

nb::object random_crop(kit::Call& c) {
    nb::object height = c[0], width = c[1], scale_min = c[2], scale_max = c[3];
    nb::object inner = kit::closure(c, "random_crop", inner_spec(), [=](kit::Call& call) {
        nb::object tf = call.global("tf");
        nb::object x = call[0];
        nb::object shape = tf.attr("shape")(x);
        nb::object hw = tf.attr("cast")(shape[nb::slice(1, 3)], tf.attr("float32"));
        nb::object s = tf.attr("random").attr("uniform")(nb::list(), scale_min, scale_max);
        nb::object crop_size = tf.attr("cast")(hw * s, tf.attr("int32"));
        nb::object size = kit::list_of({shape[py_int(0)], crop_size[py_int(0)], crop_size[py_int(1)], shape[py_int(3)]});
        nb::object cropped_image = tf.attr("image").attr("random_crop")(x, nb::arg("size") = size);
        nb::object image = tf.attr("image");
        nb::object resized = image.attr("resize")(cropped_image, kit::list_of({height, width}),
                                                  nb::arg("method") = image.attr("ResizeMethod").attr("BILINEAR"),
                                                  nb::arg("antialias") = true);
        // Resizing computes in float32; a float batch of another width keeps its own.
        if (!kit::truthy(x.attr("dtype").attr("is_floating"))) return resized;
        return tf.attr("cast")(resized, x.attr("dtype"));
    });
    return graph_function(c, inner);
}

// The roll's shifts come from NumPy's global generator. A NumPy draw in the
// traced body would be made once, at trace time, and frozen into the graph;
// drawing through a NumPy callback of the graph makes it anew on every call.
nb::object roll(kit::Call& c) {
    nb::object height = c[0], width = c[1], translate = c[2];
    nb::object draw_shifts = kit::closure(c, "roll", kit::Spec("draw_shifts"), [=](kit::Call& call) {
        nb::object np = call.global("np");
        nb::object uniform = np.attr("random").attr("uniform");
        nb::object u1 = uniform(-1, 1);
        nb::object u2 = uniform(-1, 1);
        // int() truncates toward zero, as the shifts are meant to.
        nb::object rows = nb::int_(height * translate * u1);
        nb::object columns = nb::int_(width * translate * u2);
        return np.attr("array")(kit::list_of({rows, columns}), nb::arg("dtype") = np.attr("int64"));
    });
    nb::object inner = kit::closure(c, "roll", inner_spec(), [=](kit::Call& call) {
        nb::object tf = call.global("tf");
        nb::object shifts = tf.attr("numpy_function")(draw_shifts, nb::list(), tf.attr("int64"));
        shifts = tf.attr("reshape")(shifts, kit::list_of({py_int(2)}));
        return tf.attr("roll")(call[0], nb::arg("shift") = shifts, nb::arg("axis") = kit::list_of({py_int(1), py_int(2)}));
    });
    return graph_function(c, inner);
}

// ---------------------------------------------------------------------------
// Random affine transform

nb::object random_transform(kit::Call& c) {
    nb::object rotation = c[2], translate = c[3], scale = c[4];
    nb::object layers = c.global("tf").attr("keras").attr("layers");
    nb::object zoom = layers.attr("RandomZoom")(nb::arg("height_factor") = scale, nb::arg("width_factor") = scale,
                                                nb::arg("fill_mode") = "constant",
                                                nb::arg("interpolation") = "bilinear");
    nb::object translation = layers.attr("RandomTranslation")(
        nb::arg("height_factor") = translate, nb::arg("width_factor") = translate,
        nb::arg("fill_mode") = "constant", nb::arg("interpolation") = "bilinear");
    nb::object rotate = layers.attr("RandomRotation")(nb::arg("factor") = rotation, nb::arg("fill_mode") = "constant",
                                                      nb::arg("interpolation") = "bilinear");

    nb::object inner = kit::closure(c, "random_transform", inner_spec(), [=](kit::Call& call) {
        nb::object tf = call.global("tf");
        nb::object x = call[0];
        nb::object tfx = rotate(x, nb::arg("training") = true);
        tfx = zoom(tfx, nb::arg("training") = true);
        tfx = translation(tfx, nb::arg("training") = true);
        // The layers compute in float32; the result keeps the batch's dtype,
        // which the fill's tf.where needs as well.
        tfx = tf.attr("cast")(tfx, x.attr("dtype"));

        // The fill depends on the values of each call's batch, so drawing the
        // background is a graph conditional: an all-zero batch draws no
        // permutation and keeps every moved value, its gradient included.
        const std::string scope = "random_transform.<locals>.inner";
        nb::object no_background = kit::closure(call, scope, kit::Spec("no_background"), [=](kit::Call& branch) {
            return branch.global("tf").attr("zeros_like")(x);
        });
        nb::object shuffled_background = kit::closure(call, scope, kit::Spec("shuffled_background"),
                                                      [=](kit::Call& branch) {
            nb::object tf = branch.global("tf");
            return shuffled_copy(tf, x, tf.attr("shape")(x)[py_int(0)]);
        });
        nb::object blank = tf.attr("equal")(tf.attr("reduce_sum")(x), 0);
        nb::object bgd = no_gradient_choice(tf, blank, no_background, shuffled_background);
        nb::object mean = tf.attr("reduce_mean")(tfx, nb::arg("axis") = -1, nb::arg("keepdims") = true);
        nb::object uncovered = tf.attr("logical_and")(tf.attr("logical_not")(blank), tf.attr("equal")(mean, 0));
        return tf.attr("where")(uncovered, bgd, tfx);
    });
    return graph_function(c, inner);
}

// ---------------------------------------------------------------------------
// Alpha compositing

nb::object sigmoid(kit::Call& c) { return c.global("tf").attr("sigmoid")(c[0]); }

nb::object add_alpha(kit::Call& c) {
    nb::object channel_slice = c[0], alpha_slice = c[1], use_sigmoid = c[2];
    nb::object inner = kit::closure(c, "add_alpha", inner_spec(), [=](kit::Call& call) {
        nb::object tf = call.global("tf");
        nb::object x = call[0];
        nb::object input = x[channel_slice];

        // The background depends on the values of each call's batch: noise
        // behind a constant image, its own shuffled values otherwise.
        const std::string scope = "add_alpha.<locals>.inner";
        // Both branches of the graph conditional must give one dtype: the
        // float32 noise takes the batch's, so a textured batch of another
        // float type still gets its shuffled background.
        nb::object noise = kit::closure(call, scope, kit::Spec("noise"), [=](kit::Call& branch) {
            nb::object tf = branch.global("tf");
            nb::object uniform = tf.attr("random").attr("uniform")(tf.attr("shape")(input));
            return tf.attr("cast")(uniform, input.attr("dtype"));
        });
        nb::object shuffle = kit::closure(call, scope, kit::Spec("shuffle"), [=](kit::Call& branch) {
            nb::object tf = branch.global("tf");
            // The static batch size, or the run-time one when the trace has none.
            nb::object batch_size = input.attr("shape")[py_int(0)];
            if (batch_size.is_none()) batch_size = tf.attr("shape")(input)[py_int(0)];
            return shuffled_copy(tf, input, batch_size);
        });
        nb::object constant = tf.attr("equal")(tf.attr("reduce_min")(input), tf.attr("reduce_max")(input));
        nb::object bgd = no_gradient_choice(tf, constant, noise, shuffle);

        nb::object alpha = x[alpha_slice];
        alpha = kit::truthy(use_sigmoid) ? tf.attr("sigmoid")(alpha) : tf.attr("clip_by_value")(alpha, 0, 1);
        return input * alpha + bgd * (py_int(1) - alpha);
    });
    return graph_function(c, inner);
}

// ---------------------------------------------------------------------------
// Centre mask

nb::object get_mask(kit::Call& c) {
    nb::object tf = c.global("tf");
    nb::object height = c[0], width = c[1];
    nb::object dim = width > height ? width : height;
    nb::object r = tf.attr("range")(dim, nb::arg("dtype") = tf.attr("float32"));
    nb::object reversed = tf.attr("reverse")(r, nb::arg("axis") = kit::list_of({py_int(-1)}));
    nb::object mask1d = (dim - py_int(1)) - tf.attr("abs")(r - reversed);
    nb::object mask = tf.attr("linalg").attr("matmul")(tf.attr("expand_dims")(mask1d, -1),
                                                       tf.attr("expand_dims")(mask1d, 0));
    mask = tf.attr("reshape")(mask, kit::list_of({py_int(1), dim, dim, py_int(1)}));
    mask = tf.attr("image").attr("resize")(mask, kit::list_of({height, width}), nb::arg("method") = "bilinear");
    mask = tf.attr("squeeze")(mask, nb::arg("axis") = kit::list_of({py_int(0), py_int(3)}));
    return c.global("normalise")(mask);
}

// ---------------------------------------------------------------------------
// Composition

nb::object compose(kit::Call& c) {
    nb::object transforms = c[0];
    return kit::closure(c, "compose", inner_spec(), [=](kit::Call& call) {
        nb::object x = call[0];
        if (transforms.is_none()) return x;
        // A fresh iterator on every call: a list is read at its current
        // length, so later changes to it take effect.
        for (nb::handle transform : transforms) x = transform(x);
        return x;
    });
}

// ---------------------------------------------------------------------------
// Normalisation

// float16 cannot hold the range of a wide input (6e4 - -6e4 overflows) nor
// the 1e-8 guard, and both half types lose digits in the subtraction: they
// are scaled in float32 and handed back in their own type.
bool is_half(nb::handle tf, nb::handle dtype) {
    return kit::equals(dtype, tf.attr("float16")) || kit::equals(dtype, tf.attr("bfloat16"));
}

nb::object normalise(kit::Call& c) {
    nb::object tf = c.global("tf");
    nb::object x = c[0];
    nb::object values = tf.attr("stop_gradient")(x);
    nb::object dtype = values.attr("dtype");
    bool half = is_half(tf, dtype);
    if (half) {
        x = tf.attr("cast")(x, tf.attr("float32"));
        values = tf.attr("cast")(values, tf.attr("float32"));
    }
    nb::object xmin = tf.attr("reduce_min")(values), xmax = tf.attr("reduce_max")(values);
    // The range goes through abs (a no-op on it) so that graph optimisation
    // cannot regroup max - min + 1e-8 as max + (1e-8 - min), which loses the
    // 1e-8 and turns a constant input into 0 / 0.
    nb::object scaled = (x - xmin) / (tf.attr("abs")(xmax - xmin) + py_float(1e-8));
    return half ? tf.attr("cast")(scaled, dtype) : scaled;
}

nb::object normalise_each(kit::Call& c) {
    nb::object tf = c.global("tf");
    // Each item is scaled by its own range; map_fn stacks the results, and
    // tf.stack hands that single tensor back unchanged.
    nb::object normalise_fn = c.global("normalise");
    return tf.attr("stack")(tf.attr("map_fn")(normalise_fn, c[0]));
}

nb::object p_sigmoid(kit::Call& c) {
    nb::object tf = c.global("tf");
    nb::object x = c[0], steepness = c[1];
    return py_int(1) / (py_int(1) + tf.attr("exp")(-steepness * x));
}

nb::object img_normalise(kit::Call& c) {
    nb::object mean = c[0], std = c[1];
    nb::object inner = kit::closure(c, "img_normalise", inner_spec(),
                                    [=](kit::Call& call) { return (call[0] - mean) / std; });
    return graph_function(c, inner);
}

// ---------------------------------------------------------------------------
// Display enhancement

nb::object enhance(kit::Call& c) {
    nb::object channel_slice = c[0], alpha_slice = c[1], channel = c[2];
    nb::object equalise = c[3], omit_alpha = c[4], alpha_only = c[5];
    nb::object inner = kit::closure(c, "enhance", inner_spec(), [=](kit::Call& call) {
        nb::object x = call[0];
        if (kit::equals(equalise, py_int(0))) return x;
        nb::object tf = call.global("tf");
        x = tf.attr("stop_gradient")(x);

        int has_empty_axis = PySequence_Contains(x[alpha_slice].attr("shape").ptr(), py_int(0).ptr());
        if (has_empty_axis < 0) throw nb::python_error();
        bool alpha_present = has_empty_axis == 0;
        enum { COLOUR, ALPHA_CHANNELS, WHOLE } part = WHOLE;
        if (alpha_present && kit::truthy(omit_alpha)) part = COLOUR;
        else if (alpha_present && kit::truthy(alpha_only)) part = ALPHA_CHANNELS;

        nb::object x_img = part == COLOUR ? x[channel_slice] : part == ALPHA_CHANNELS ? x[alpha_slice] : x;
        x_img = call.global("equalise_channels")(x_img) * equalise +
                call.global("normalise_each")(x_img) * (py_int(1) - equalise);

        if (part == COLOUR) return tf.attr("concat")(kit::list_of({x_img, x[alpha_slice]}), nb::arg("axis") = channel);
        if (part == ALPHA_CHANNELS)
            return tf.attr("concat")(kit::list_of({x[channel_slice], x_img}), nb::arg("axis") = channel);
        return x_img;
    });
    return graph_function(c, inner);
}

nb::object equalise_channels(kit::Call& c) {
    nb::object tf = c.global("tf");
    nb::object imgs = tf.attr("stop_gradient")(c[0]);
    std::vector<nb::object> sizes = kit::unpack(imgs.attr("shape"), 4);
    nb::object b = sizes[0], h = sizes[1], w = sizes[2], ch = sizes[3];
    nb::object pixels = h * w;
    // One row per item and channel, holding that channel at every position.
    nb::object by_channel = tf.attr("transpose")(imgs, kit::list_of({py_int(0), py_int(3), py_int(1), py_int(2)}));
    nb::object flattened = tf.attr("reshape")(by_channel, kit::list_of({b, ch, pixels}));
    nb::object sorted_indices = tf.attr("argsort")(flattened, nb::arg("axis") = -1);
    nb::object ranks = tf.attr("argsort")(sorted_indices, nb::arg("axis") = -1);
    nb::object normalized_ranks = tf.attr("cast")(ranks, tf.attr("float32")) / pixels;
    normalized_ranks = tf.attr("reshape")(normalized_ranks, kit::list_of({b, ch, h, w}));
    return tf.attr("transpose")(normalized_ranks, kit::list_of({py_int(0), py_int(2), py_int(3), py_int(1)}));
}

// Binds `name` to a graph function around a new kit function.
void def_graph(nb::module_& m, kit::Spec spec, kit::Body body, const char* doc = nullptr) {
    std::string name = spec.name();
    nb::object fn = kit::make_function(m.attr("__dict__"), std::move(spec), std::move(body), doc);
    nb::setattr(m, name.c_str(), m.attr("tf").attr("function")(fn));
}

nb::object float_tuple(std::initializer_list<double> values) {
    nb::list items;
    for (double v : values) items.append(py_float(v));
    return nb::tuple(items);
}

}  // namespace

NB_MODULE(augment_tf, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    kit::import_module(m, "tf", "tensorflow");
    kit::import_module(m, "np", "numpy");

    def_graph(m, kit::Spec("gaussian_kernel", {"kernel_size", "sigma"}), gaussian_kernel);
    def_graph(m, kit::Spec("blur", {"x", "ks", "sigma"}, {py_int(3), py_float(1.0)}), blur);
    kit::def(m,
             kit::Spec("get_transforms", {"transf", "height", "width", "channel_slice", "alpha_slice", "alpha"},
                       {nb::bool_(false)}),
             get_transforms);
    kit::def(m, kit::Spec("random_crop", {"height", "width", "scale_min", "scale_max"}, {py_float(0.6), py_float(0.8)}),
             random_crop);
    kit::def(m, kit::Spec("roll", {"height", "width", "translate"}, {py_float(0.2)}), roll);
    kit::def(m,
             kit::Spec("random_transform", {"height", "width", "rotation", "translate", "scale", "channel_dim"},
                       {py_int(0), py_int(0), py_int(0), py_int(3)}),
             random_transform);
    def_graph(m, kit::Spec("sigmoid", {"x"}), sigmoid);
    kit::def(m, kit::Spec("add_alpha", {"channel_slice", "alpha_slice", "sigmoid"}, {nb::bool_(false)}), add_alpha);
    kit::def(m, kit::Spec("get_mask", {"height", "width"}), get_mask);
    kit::def(m, kit::Spec("compose", {"transforms"}), compose);
    def_graph(m, kit::Spec("normalise", {"x"}), normalise);
    def_graph(m, kit::Spec("normalise_each", {"x"}), normalise_each);
    def_graph(m, kit::Spec("p_sigmoid", {"x", "c"}, {py_int(4)}), p_sigmoid);
    kit::def(m,
             kit::Spec("img_normalise", {"mean", "std"},
                       {float_tuple({0.485, 0.456, 0.406}), float_tuple({0.229, 0.224, 0.225})}),
             img_normalise);
    kit::def(m,
             kit::Spec("enhance", {"channel_slice", "alpha_slice", "channel", "equalise", "omit_alpha", "alpha_only"},
                       {py_float(0.5), nb::bool_(true), nb::bool_(false)}),
             enhance);
    kit::def(m, kit::Spec("equalise_channels", {"image_batch"}), equalise_channels);
}
