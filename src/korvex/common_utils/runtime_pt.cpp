// korvex.common_utils.runtime_pt: the device of a PyTorch run and the seeding
// of every process-wide generator that a run draws from.
#include "kit/kit.h"
#include "korvex/common_utils/hash_seed.h"
#include "korvex/common_utils/seed_check.h"

namespace {

// CUDA first; MPS is probed only without CUDA, so builds lacking
// torch.backends.mps still answer "cuda".
nb::object get_device(kit::Call& c) {
    nb::object torch = c.global("torch");
    if (kit::truthy(torch.attr("cuda").attr("is_available")())) return nb::str("cuda");
    if (kit::truthy(torch.attr("backends").attr("mps").attr("is_available")())) return nb::str("mps");
    return nb::str("cpu");
}

// A seed that NumPy or random refuses is refused before anything is seeded;
// then the steps run in order and stop at the first that raises: a seed that
// torch refuses changes nothing either.
nb::object set_seed(kit::Call& c) {
    nb::object seed = korvex::plain_seed(c, c[0]);
    korvex::check_seed(c, seed);
    nb::object torch = c.global("torch");
    torch.attr("manual_seed")(seed);
    torch.attr("cuda").attr("manual_seed")(seed);
    c.global("np").attr("random").attr("seed")(seed);
    c.global("random").attr("seed")(seed);
    nb::object cudnn = torch.attr("backends").attr("cudnn");
    nb::setattr(cudnn, "deterministic", nb::bool_(true));
    nb::setattr(cudnn, "benchmark", nb::bool_(false));
    if (std::optional<nb::str> hash_seed = korvex::hash_seed_text(seed))
        c.global("os").attr("environ")["PYTHONHASHSEED"] = *hash_seed;
    return nb::none();
}

}  // namespace

NB_MODULE(runtime_pt, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    kit::import_module(m, "torch", "torch");
    kit::import_module(m, "np", "numpy");
    kit::import_module(m, "random", "random");
    kit::import_module(m, "os", "os");

    kit::def(m, kit::Spec("get_device"), get_device,
             "The device of a PyTorch run: \"cuda\", else \"mps\", else \"cpu\".");
    kit::def(m, kit::Spec("set_seed", {"seed"}), set_seed,
             "Seed torch (CPU and CUDA), NumPy's global generator and random, make cuDNN\n"
             "deterministic without benchmarking, and set PYTHONHASHSEED (for an integer\n"
             "seed in [0, 4294967295]; it affects child processes only). A NumPy integer\n"
             "seeds as its int; a seed that NumPy or random refuses raises before\n"
             "anything is seeded.");
}
