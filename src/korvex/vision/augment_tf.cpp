// korvex.vision.augment_tf: differentiable image transforms, masks and
// normalisations on TensorFlow batches laid out B, H, W, C.
//
// The per-step numeric functions and the transforms that the factories return
// are graph functions (`tf.function` around kit function objects): wrapping
// happens at import or factory time, tracing on the first call.
#include "kit/kit.h"

namespace {

// ---------------------------------------------------------------------------
// Small helpers over Python objects

nb::object py_int(long v) { return nb::int_(v); }
nb::object py_float(double v) { return nb::float_(v); }

nb::list list_of(std::initializer_list<nb::object> items) {
    nb::list out;
    for (const nb::object& item : items) out.append(item);
    return out;
}

// Wraps a kit function as a new graph function.
nb::object graph_function(const kit::Call& c, nb::object fn) {
    return c.global("tf").attr("function")(fn);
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
    nb::object kernel =
        tf.attr("exp")(-(xx.attr("__pow__")(two) + yy.attr("__pow__")(two)) /
                       (py_float(2.0) * sigma.attr("__pow__")(two)));
    return kernel / tf.attr("reduce_sum")(kernel);
}

nb::object blur(kit::Call& c) {
    nb::object tf = c.global("tf");
    nb::object x = c[0], ks = c[1], sigma = c[2];
    nb::object gauss_kernel = c.global("gaussian_kernel")(ks, sigma);
    gauss_kernel = tf.attr("reshape")(gauss_kernel, list_of({ks, ks, py_int(1), py_int(1)}));
    gauss_kernel = tf.attr("cast")(gauss_kernel, nb::arg("dtype") = x.attr("dtype"));
    nb::object channels = tf.attr("shape")(x)[py_int(-1)];
    gauss_kernel = tf.attr("tile")(gauss_kernel, list_of({py_int(1), py_int(1), channels, py_int(1)}));
    return tf.attr("nn").attr("depthwise_conv2d")(
        x, gauss_kernel, nb::arg("strides") = list_of({py_int(1), py_int(1), py_int(1), py_int(1)}),
        nb::arg("padding") = "SAME");
}

// ---------------------------------------------------------------------------
// Logistic functions

nb::object sigmoid(kit::Call& c) { return c.global("tf").attr("sigmoid")(c[0]); }

nb::object p_sigmoid(kit::Call& c) {
    nb::object tf = c.global("tf");
    nb::object x = c[0], steepness = c[1];
    return py_int(1) / (py_int(1) + tf.attr("exp")(-steepness * x));
}

// ---------------------------------------------------------------------------
// Normalisation

nb::object normalise(kit::Call& c) {
    nb::object tf = c.global("tf");
    nb::object x = c[0];
    nb::object xmin = tf.attr("reduce_min")(tf.attr("stop_gradient")(x));
    nb::object xmax = tf.attr("reduce_max")(tf.attr("stop_gradient")(x));
    // The range goes through abs (a no-op on it) so that graph optimisation
    // cannot regroup max - min + 1e-8 as max + (1e-8 - min), which loses the
    // 1e-8 and turns a constant input into 0 / 0.
    nb::object range = tf.attr("abs")(xmax - xmin);
    return (x - xmin) / (range + py_float(1e-8));
}

nb::object normalise_each(kit::Call& c) {
    nb::object tf = c.global("tf");
    // Each item is scaled by its own range; map_fn stacks the results, and
    // tf.stack hands that single tensor back unchanged.
    nb::object normalise_fn = c.global("normalise");
    return tf.attr("stack")(tf.attr("map_fn")(normalise_fn, c[0]));
}

// Binds `name` to a graph function around a new kit function.
void def_graph(nb::module_& m, kit::Spec spec, kit::Body body, const char* doc = nullptr) {
    std::string name = spec.name();
    nb::object fn = kit::make_function(m.attr("__dict__"), std::move(spec), std::move(body), doc);
    nb::setattr(m, name.c_str(), m.attr("tf").attr("function")(fn));
}

}  // namespace

NB_MODULE(augment_tf, m) {
    kit::install(m);
    kit::import_module(m, "tf", "tensorflow");
    kit::import_module(m, "np", "numpy");

    def_graph(m, kit::Spec("gaussian_kernel", {"kernel_size", "sigma"}), gaussian_kernel);
    def_graph(m, kit::Spec("blur", {"x", "ks", "sigma"}, {py_int(3), py_float(1.0)}), blur);
    def_graph(m, kit::Spec("sigmoid", {"x"}), sigmoid);
    def_graph(m, kit::Spec("normalise", {"x"}), normalise);
    def_graph(m, kit::Spec("normalise_each", {"x"}), normalise_each);
    def_graph(m, kit::Spec("p_sigmoid", {"x", "c"}, {py_int(4)}), p_sigmoid);
}
