// korvex.common_utils.runtime_tf: the device of a TensorFlow run and the
// seeding of every process-wide generator that a run draws from.
#include "kit/kit.h"
#include "korvex/common_utils/hash_seed.h"
#include "korvex/common_utils/seed_check.h"

namespace {

nb::object get_device(kit::Call& c) {
    nb::object gpus = c.global("tf").attr("config").attr("list_physical_devices")("GPU");
    return nb::str(nb::len(gpus) > 0 ? "GPU" : "CPU");
}

// A seed that NumPy or random refuses is refused before anything is seeded.
// TensorFlow is seeded last: a seed it alone refuses leaves NumPy, random
// and PYTHONHASHSEED already set.
nb::object set_seed(kit::Call& c) {
    nb::object seed = korvex::plain_seed(c, c[0]);
    korvex::check_seed(c, seed);
    c.global("np").attr("random").attr("seed")(seed);
    c.global("random").attr("seed")(seed);
    if (std::optional<nb::str> hash_seed = korvex::hash_seed_text(seed))
        c.global("os").attr("environ")["PYTHONHASHSEED"] = *hash_seed;
    c.global("tf").attr("random").attr("set_seed")(seed);
    return nb::none();
}

}  // namespace

NB_MODULE(runtime_tf, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    kit::import_module(m, "tf", "tensorflow");
    kit::import_module(m, "np", "numpy");
    kit::import_module(m, "random", "random");
    kit::import_module(m, "os", "os");

    kit::def(m, kit::Spec("get_device"), get_device,
             "The device of a TensorFlow run: \"GPU\" when one is visible, else \"CPU\".");
    kit::def(m, kit::Spec("set_seed", {"seed"}), set_seed,
             "Seed NumPy's global generator and random, set PYTHONHASHSEED (for an integer\n"
             "seed in [0, 4294967295]; it affects child processes only), then seed\n"
             "TensorFlow's global generator. A NumPy integer seeds as its int; a seed\n"
             "that NumPy or random refuses raises before anything is seeded.");
}
