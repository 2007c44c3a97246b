// korvex.common_utils.rate_probe: the learning-rate range test that one
// optimised input runs during its first steps.
//
// Every quantity is a Python object and every operation the host's own
// (floor division, true division, power, rich comparison), so integer and
// float types, ZeroDivisionError and NaN comparisons behave exactly as in a
// Python implementation, and a rate handed in is handed back as the same
// object between window boundaries.
#include "kit/kit.h"

namespace {

const char* const RATE_PROBE_DOC =
    "Learning-rate range test for one optimised input.\n"
    "\n"
    "The rate grows geometrically from min_lr towards max_lr, by one factor\n"
    "per window of steps; the window whose worst loss is lowest wins. When\n"
    "the sweep ends (or the loss diverges, with stop_lr_early) the winning\n"
    "rate is logged and returned, and from then on update returns the rate\n"
    "it is given.\n";

const char* const UPDATE_DOC =
    "Record the step's loss and return the learning rate for the next step.\n"
    "\n"
    "i: index of this search call (0, 1, 2, ...).\n"
    "lr: the rate that produced `losses`.\n"
    "losses: the step's losses; only element 0 is read.\n";

// Worst-window loss that any real first window beats.
constexpr double INITIAL_BEST_LOSS = 999999999.0;

enum { SELF, MIN_LR, MAX_LR, NUM_WINDOWS, NUM_STEPS, STOP_LR_EARLY, MODE, CLASS_NAME };
enum { U_SELF, U_I, U_LR, U_LOSSES };

nb::object init(kit::Call& c) {
    nb::handle self = c[SELF];
    nb::setattr(self, "min_lr", c[MIN_LR]);
    nb::setattr(self, "max_lr", c[MAX_LR]);
    nb::setattr(self, "num_windows", c[NUM_WINDOWS]);
    nb::setattr(self, "lr_window", kit::checked(PyNumber_FloorDivide(c[NUM_STEPS].ptr(), c[NUM_WINDOWS].ptr())));
    nb::setattr(self, "best_loss", nb::float_(INITIAL_BEST_LOSS));
    nb::setattr(self, "best_lr", c[MIN_LR]);
    nb::setattr(self, "lr_losses", nb::list());
    nb::object ratio = kit::checked(PyNumber_TrueDivide(c[MAX_LR].ptr(), c[MIN_LR].ptr()));
    nb::object exponent = kit::checked(PyNumber_TrueDivide(nb::int_(1).ptr(), c[NUM_WINDOWS].ptr()));
    nb::setattr(self, "mult", kit::checked(PyNumber_Power(ratio.ptr(), exponent.ptr(), Py_None)));
    nb::setattr(self, "lr", c[MIN_LR]);
    nb::setattr(self, "stop_lr_early", c[STOP_LR_EARLY]);
    nb::setattr(self, "mode", c[MODE]);
    nb::setattr(self, "class_name", c[CLASS_NAME]);
    nb::setattr(self, "find_lr", nb::bool_(true));
    return nb::none();
}

// The step's loss as one number: TensorFlow's mean in mode "tf", the
// tensor's own mean otherwise.
nb::object step_loss(nb::handle tf, nb::handle losses) {
    nb::object first = losses[nb::int_(0)];
    if (tf.is_valid()) return tf.attr("reduce_mean")(first).attr("numpy")();
    return first.attr("mean")().attr("item")();
}

// Worst-loss early stop: the window's worst loss has moved away from the best
// by more than twice the best's magnitude, upwards.
bool is_diverging(const kit::Call& c, nb::handle self, nb::handle max_loss, nb::handle best_loss) {
    nb::object np_abs = c.global("np").attr("abs");
    nb::object distance = np_abs(kit::checked(PyNumber_Subtract(max_loss.ptr(), best_loss.ptr())));
    nb::object limit = kit::checked(PyNumber_Multiply(nb::int_(2).ptr(), np_abs(best_loss).ptr()));
    return kit::compare(distance, limit, Py_GT) && kit::compare(max_loss, best_loss, Py_GT) &&
           kit::truthy(self.attr("stop_lr_early"));
}

nb::object update(kit::Call& c) {
    nb::handle self = c[U_SELF], i = c[U_I];
    nb::object lr = c[U_LR];

    // TensorFlow is imported on use only, so PyTorch runs never load it.
    nb::object tf;
    if (kit::compare(self.attr("mode"), nb::str("tf"), Py_EQ)) tf = nb::module_::import_("tensorflow");

    if (!kit::truthy(self.attr("find_lr"))) return lr;

    nb::object lr_losses = self.attr("lr_losses");
    lr_losses.attr("append")(step_loss(tf, c[U_LOSSES]));

    nb::object lr_window = self.attr("lr_window");
    nb::object zero = nb::int_(0);
    if (kit::compare(kit::checked(PyNumber_Remainder(i.ptr(), lr_window.ptr())), zero, Py_NE)) return lr;

    nb::object window = nb::slice(kit::checked(PyNumber_Negative(lr_window.ptr())), nb::none(), nb::none());
    nb::object max_loss = c.global("np").attr("max")(lr_losses[window]);

    if (kit::compare(max_loss, self.attr("best_loss"), Py_LT) || kit::compare(i, zero, Py_EQ)) {
        nb::setattr(self, "best_loss", max_loss);
        nb::setattr(self, "best_lr", lr);
    }
    lr = kit::checked(PyNumber_Multiply(lr.ptr(), self.attr("mult").ptr()));

    bool diverging = is_diverging(c, self, max_loss, self.attr("best_loss"));
    nb::object last_boundary = kit::checked(PyNumber_Multiply(lr_window.ptr(), self.attr("num_windows").ptr()));
    if (kit::compare(i, last_boundary, Py_GE) || (diverging && kit::compare(i, lr_window, Py_GT))) {
        nb::object best_lr = self.attr("best_lr");
        nb::str empty("");
        nb::object message = nb::str("Setting lr for ") +
                             kit::checked(PyObject_Format(self.attr("class_name").ptr(), empty.ptr())) +
                             nb::str(" to ") + kit::checked(PyObject_Format(best_lr.ptr(), empty.ptr()));
        c.global("log")(message);
        lr = best_lr;
        nb::setattr(self, "find_lr", nb::bool_(false));
    }
    return lr;
}

}  // namespace

NB_MODULE(rate_probe, m) {
    kit::install(m);
    kit::import_module(m, "np", "numpy");
    kit::import_from(m, "korvex.common_utils.console", {"log"});

    nb::dict members;
    members["__init__"] = kit::method(
        m,
        kit::Spec("RateProbe.__init__",
                  {"self", "min_lr", "max_lr", "num_windows", "num_steps", "stop_lr_early", "mode", "class_name"}),
        init);
    members["update"] = kit::method(m, kit::Spec("RateProbe.update", {"self", "i", "lr", "losses"}), update,
                                    UPDATE_DOC);
    kit::make_class(m, "RateProbe", members, nb::tuple(), RATE_PROBE_DOC);
}
