// korvex.vision.generation: `generator`, prototype generation on PyTorch.
//
// Each item of the input batch is optimised on its own (a batch of one, with
// its own optimiser, learning rate and range test) against the weighted
// objectives; every step keeps each item's best results and reports the run
// to its Logger. The rules shared with the TensorFlow generator live in
// prototype_loop.h.
#include "kit/kit.h"
#include "kit/model_calls.h"
#include "korvex/vision/failed_phase.h"
#include "korvex/vision/prototype_loop.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace {

namespace pl = prototype_loop;

// What the generator calls as its model, for the refusal of anything else.
const char* const CALLABLE_MODEL =
    "a torch.nn.Module, or a function or bound method mapping an image batch to logits";

const char* const GENERATOR_DOC =
    "Optimise each input item against the weighted objectives and log the run.\n"
    "\n"
    "config: the run configuration record (user_config, vision_config).\n"
    "model: a torch.nn.Module mapping an image batch to logits (B x classes, or\n"
    "    B x classes x H x W for segmentation models), moved to the device and\n"
    "    put in evaluation mode; or a function or bound method doing so, which is\n"
    "    called as it is (call model.eval().to(device) on the modules it wraps).\n"
    "target_mask: B x classes mask, one row per item; entries equal to 1 mark the\n"
    "    item's targets.\n"
    "input: the starting batch, B x C x H x W (colour, then alpha channels). It\n"
    "    is copied; the caller's tensor or array is never written.\n"
    "objectives: objective callables, called by keyword (default: logit_objective)\n"
    "    with input, all_inputs, orig_input (the item's untouched colour channels;\n"
    "    in use_alpha or alpha_only runs its whole start, colour then alpha, laid\n"
    "    out like input), orig_logits, all_logits, logits, target_mask, alpha_mask\n"
    "    and alpha.\n"
    "objective_weights: one weight per objective, or a bare number for all\n"
    "    (default: ones).\n"
    "transforms: transforms applied to each item at every step, in order (None:\n"
    "    none).\n"
    "preprocessing: one callable, applied before the model and to the final\n"
    "    inputs; a model loader's list of steps goes in as compose(steps).\n"
    "post_processing: transforms applied to the kept inputs for logged images.\n"
    "optim: optimiser class, called as optim([tensor], lr=rate).\n"
    "alpha_mask: any array, handed to every objective as a tensor on the device.\n"
    "channel_slice, alpha_slice: index objects selecting the colour and the alpha\n"
    "    channels along vision_config.channel_ix (1), for example np.s_[:, :3]\n"
    "    and np.s_[:, 3:]; together they select every channel of input once.\n"
    "    Without use_alpha or alpha_only the model takes each item whole (after\n"
    "    preprocessing) at every step, and channel_slice selects the leading\n"
    "    channels in order.\n"
    "input_mask: 1 x C x H x W gradient mask; any other shape is ignored.\n"
    GENERATOR_PHASE_DOC
    "\n"
    "Returns (final_inputs, final_logits, logger): each item's kept image (colour\n"
    "channels, preprocessed) and the model's logits for them, as NumPy arrays\n"
    "(bfloat16, which NumPy lacks, as float32).\n";

// The module-level names a run uses, looked up once when the call starts, so
// that a rebinding (a later import, a test's spy) takes effect on the next call.
struct Names {
    nb::object torch, np, tqdm, Logger, RateProbe, compose, add_alpha, blur, log, print_warning;

    explicit Names(const kit::Call& c)
        : torch(c.global("torch")), np(c.global("np")), tqdm(c.global("tqdm")), Logger(c.global("Logger")),
          RateProbe(c.global("RateProbe")), compose(c.global("compose")), add_alpha(c.global("add_alpha")),
          blur(c.global("blur")), log(c.global("log")), print_warning(c.global("print_warning")) {}
};

// Everything one item carries through the loop.
struct Item {
    nb::object x;            // the optimised leaf tensor, 1 x C x H x W (alpha only: 1 x A x H x W)
    nb::object optimiser;    // built on x alone
    nb::object param_group;  // optimiser.param_groups[0], whose "lr" the range test rewrites
    std::optional<pl::RangeTest> range_test;
    nb::object colour_row;   // untouched colour channels, joined to x in alpha-only runs
    nb::object start_row;    // the objectives' orig_input: colour_row, or in alpha runs the whole start
    nb::object orig_logits;  // untouched logits, 1 x classes: the clamp's bound
    nb::object target;       // target-mask row, 1 x classes
    // Probability mass of the stored probs on the targets, once computed. Kept
    // as the tensor's value in double: the float comparison is exact, NaN
    // included, and costs no tensor operations.
    std::optional<double> best_mass;
};

// The state of one call, built by the set-up and read by the loop and the logs.
struct Run {
    Names names;
    nb::object config, vision_config, model, logger, device;
    nb::object objectives, weights_column, transforms, transforms_a, preprocessing, post_processing;
    nb::object alpha_mask, alpha_slice, channel_slice, input_mask;
    nb::object orig_input, orig_logits;
    // Alpha only: the positions along the channel axis that lay an item's
    // joined colours and alpha out as the start is; None when they are so already.
    nb::object start_order;
    pl::RunKind kind;
    pl::Counts counts;
    pl::KeepRules keep;
    long channel_ix = 1;
    bool alpha_only = false, use_alpha = false, clamp = false, verbose = false;
    bool default_preprocessing = false;  // the shared torch.nn.Identity default
    bool warned_no_gradient = false;
    pl::ClampWatch clamp_watch;
    bool unit_weights = false;           // every objective weighs exactly 1
    std::vector<long> blur_sizes;  // empty when the gradient is never blurred
    std::vector<Item> items;

    // The stored best per item, as Python lists: the logs concatenate them.
    nb::list lrs, all_inputs_a, all_transformed_inputs, all_logits, all_probs, all_losses;
    // Concatenations handed to the objectives, remade only after a store changed.
    nb::object inputs_a_batch, logits_batch;

    explicit Run(const kit::Call& c) : names(c) {}

    nb::object no_grad() const { return names.torch.attr("no_grad")(); }
};

// ---------------------------------------------------------------------------
// Set-up

// A new float32 tensor on `device` holding `value`'s data: never a view of
// the caller's tensor or array, which the optimiser (or an in-place
// preprocessing) would otherwise overwrite. Arrays are read through NumPy,
// which takes the negative steps a reordered view has (start[:, ::-1]), into
// a fresh array of their own: NumPy counts a view reversed along an axis of
// one entry (one item cut from start[::-1]) as contiguous, and would keep the
// steps PyTorch refuses.
nb::object own_float_copy(const Names& names, nb::handle value, nb::handle device) {
    nb::object torch = names.torch, float32 = torch.attr("float32");
    nb::object tensor = kit::truthy(torch.attr("is_tensor")(value))
                            ? torch.attr("as_tensor")(value, nb::arg("dtype") = float32)
                            : torch.attr("as_tensor")(names.np.attr("array")(value, nb::arg("dtype") = "float32",
                                                                             nb::arg("order") = "C",
                                                                             nb::arg("ndmin") = 1));
    return tensor.attr("detach")().attr("to")(device, nb::arg("copy") = true);
}

nb::object own_float_copy(const Run& run, nb::handle value) { return own_float_copy(run.names, value, run.device); }

nb::object objective_weights_column(const kit::Call& c, const Run& run) {
    nb::object torch = run.names.torch;
    nb::object weights = c[pl::OBJECTIVE_WEIGHTS].is_none()
                             ? torch.attr("ones")(nb::len(c[pl::OBJECTIVES]))
                             : torch.attr("as_tensor")(c[pl::OBJECTIVE_WEIGHTS],
                                                       nb::arg("dtype") = torch.attr("float32"));
    return weights.attr("to")(run.device).attr("reshape")(-1, 1);
}

// The gradient mask, used only when shaped like one item with its batch axis;
// in alpha-only runs it is cut to the alpha channels that are optimised. It
// takes the items' element type, so a mask of another type (float64, bool)
// still gives a gradient the optimised tensor accepts.
nb::object gradient_mask(const kit::Call& c, const Run& run, nb::handle input) {
    nb::handle mask = c[pl::INPUT_MASK];
    if (mask.is_none()) return nb::none();
    nb::object first_item = input[nb::slice(nb::none(), nb::int_(1), nb::none())];
    if (!nb::tuple(mask.attr("shape")).equal(nb::tuple(first_item.attr("shape")))) return nb::none();
    nb::object on_device = run.names.torch.attr("as_tensor")(mask).attr("to")(
        run.device, nb::arg("dtype") = input.attr("dtype"));
    return run.alpha_only ? nb::object(on_device[run.alpha_slice]) : on_device;
}

// Segmentation logits (4 axes) become B x classes by their maximum over the
// axes other than the batch and the channel axis of the input.
nb::object reduce_untouched_logits(const Run& run, nb::object logits, long input_axes) {
    if (nb::cast<long>(logits.attr("ndim")) != 4) return logits;
    nb::list axes;
    for (long axis = 1; axis < input_axes; ++axis)
        if (axis != run.channel_ix) axes.append(axis);
    return logits.attr("amax")(nb::arg("dim") = nb::tuple(axes));
}

// The untouched items and their logits, from the run's own untouched pass,
// which the model trial made and checked before the Logger opened.
void take_untouched(Run& run, nb::handle input, const nb::object& untouched_input, const nb::object& output) {
    run.orig_input = untouched_input;
    run.orig_logits = reduce_untouched_logits(run, output, nb::cast<long>(input.attr("ndim")));
}

void make_items(Run& run, nb::handle input, nb::handle target_mask, nb::object lr) {
    nb::object torch = run.names.torch;
    nb::object parameter = torch.attr("nn").attr("Parameter");
    nb::object source = run.alpha_only ? nb::object(input[run.alpha_slice]) : nb::borrow(input);
    nb::object orig_probs = torch.attr("softmax")(run.orig_logits, nb::arg("dim") = -1);
    long n = nb::cast<long>(source.attr("shape")[0]);
    nb::object labels = run.counts.range_test ? nb::object(run.logger.attr("target_class_labels")) : nb::none();
    for (long ix = 0; ix < n; ++ix) {
        nb::int_ row(ix);  // tensors index by object: they are no C-level sequence
        Item item;
        // A copy of its own per item: no item aliases another's or the batch's memory.
        item.x = parameter(source[row].attr("unsqueeze")(0).attr("clone")());
        if (run.counts.range_test)
            item.range_test = pl::RangeTest::open(run.names.RateProbe, item.x.attr("detach")().attr("clone")(),
                                                  run.vision_config, labels[row]);
        item.colour_row = run.orig_input[row].attr("unsqueeze")(0);
        item.start_row = pl::starts_with_alpha(run.vision_config) ? nb::object(input[row].attr("unsqueeze")(0))
                                                                  : item.colour_row;
        item.orig_logits = run.orig_logits[row].attr("unsqueeze")(0);
        item.target = target_mask[row].attr("unsqueeze")(0);
        run.items.push_back(std::move(item));
    }
    for (long ix = 0; ix < n; ++ix) {
        run.lrs.append(lr);
        run.all_inputs_a.append(nb::none());
        run.all_transformed_inputs.append(nb::none());
        run.all_losses.append(nb::none());
        nb::int_ row(ix);
        run.all_probs.append(orig_probs[row].attr("unsqueeze")(0));
        run.all_logits.append(run.orig_logits[row].attr("unsqueeze")(0));
    }
}

void make_optimisers(Run& run, nb::handle optim, nb::handle lr) {
    for (Item& item : run.items) {
        nb::list params;
        params.append(item.x);
        item.optimiser = optim(params, nb::arg("lr") = lr);
        item.param_group = item.optimiser.attr("param_groups")[0];
    }
}

// ---------------------------------------------------------------------------
// One item's step

bool is_stale(nb::handle cached) { return !cached.is_valid(); }

nb::object objective_inputs(Run& run) {
    for (nb::handle stored : run.all_inputs_a)
        if (stored.is_none()) return nb::list();
    if (is_stale(run.inputs_a_batch)) run.inputs_a_batch = run.names.torch.attr("cat")(run.all_inputs_a);
    return run.inputs_a_batch;
}

nb::object objective_logits(Run& run) {
    if (is_stale(run.logits_batch)) run.logits_batch = run.names.torch.attr("cat")(run.all_logits);
    return run.logits_batch;
}

double target_mass(nb::handle probs, nb::handle target) {
    return nb::cast<double>((probs * target).attr("sum")().attr("item")());
}

double best_mass(Run& run, size_t ix) {
    Item& item = run.items[ix];
    if (!item.best_mass) item.best_mass = target_mass(run.all_probs[ix], item.target);
    return *item.best_mass;
}

void store_best(Run& run, size_t ix, nb::handle input_a, nb::handle transformed, nb::handle logits,
                nb::handle probs, std::optional<double> mass) {
    auto copy = [](nb::handle t) { return t.attr("detach")().attr("clone")(); };
    run.all_inputs_a[ix] = copy(input_a);
    run.all_transformed_inputs[ix] = copy(transformed);
    run.all_logits[ix] = copy(logits);
    // No one else ever holds this step's probs, so detaching them is as good as a copy.
    run.all_probs[ix] = probs.attr("detach")();
    // The stored probs equal this step's, so their mass is the one just taken.
    run.items[ix].best_mass = mass;
    run.inputs_a_batch = nb::object();
    run.logits_batch = nb::object();
}

// The step's weighted losses (objectives x 1), which the range test and the
// stores read, and their sum, the loss the gradient is taken of.
struct StepLosses {
    nb::object losses;
    nb::object loss;
};

StepLosses weighted_losses(Run& run, size_t ix, nb::handle input_a, nb::handle logits) {
    Item& item = run.items[ix];
    nb::dict keywords;
    keywords["input"] = input_a;
    keywords["all_inputs"] = objective_inputs(run);
    keywords["orig_input"] = item.start_row;
    keywords["orig_logits"] = item.orig_logits;
    keywords["all_logits"] = objective_logits(run);
    keywords["logits"] = logits;
    keywords["target_mask"] = item.target;
    keywords["alpha_mask"] = run.alpha_mask;
    keywords["alpha"] = input_a[run.alpha_slice];
    nb::list results;
    nb::tuple no_positional;
    for (nb::handle objective : run.objectives) {
        PyObject* result = PyObject_Call(objective.ptr(), no_positional.ptr(), keywords.ptr());
        if (!result) throw nb::python_error();
        results.append(nb::steal(result));
    }
    nb::object torch = run.names.torch;
    if (results.size() == 0) torch.attr("stack")(results);  // torch's own error for no objectives
    nb::object first = results[0];
    // Weights of exactly 1 change no value, shape or type of one-axis float32
    // losses, and stacking a single result only adds its leading axis. One
    // such objective alone: the loss is its result's own sum, and the stacked
    // losses are made outside the gradient's path, so the backward pass stays
    // as short as a plain loop's.
    bool unchanged_by_weights = run.unit_weights && nb::cast<long>(first.attr("ndim")) == 1 &&
                                first.attr("dtype").is(torch.attr("float32"));
    if (results.size() == 1 && unchanged_by_weights)
        return {first.attr("detach")().attr("unsqueeze")(0), first.attr("sum")()};
    nb::object losses = results.size() == 1 ? first.attr("unsqueeze")(0) : torch.attr("stack")(results);
    if (!unchanged_by_weights) losses = losses * run.weights_column;
    return {losses, losses.attr("sum")()};
}

// The gradient of the loss with respect to the item alone: the model's own
// parameters take no gradient. Masked pixels get no update at all, also after
// the blur, which would otherwise spread gradient back into them.
nb::object item_gradient(Run& run, const Item& item, nb::handle loss, long step) {
    // Objectives that do not depend on the item leave it without a gradient,
    // and the optimiser then leaves it as it is: a loss off every gradient
    // path (a constant, or made of stored results alone) has none to take.
    nb::object gradient = nb::none();
    if (kit::truthy(loss.attr("requires_grad")))
        gradient = run.names.torch.attr("autograd").attr("grad")(loss, item.x, nb::arg("allow_unused") = true)[0];
    if (gradient.is_none()) {
        if (!run.warned_no_gradient) run.names.print_warning(pl::NO_GRADIENT_WARNING);
        run.warned_no_gradient = true;
        return gradient;
    }
    bool masked = !run.input_mask.is_none();
    if (masked) gradient = gradient * run.input_mask;
    long ks = run.blur_sizes.empty() ? 0 : run.blur_sizes[(size_t)step - 1];
    if (ks > 1) {
        gradient = run.names.blur(gradient, nb::arg("ks") = ks, nb::arg("sigma") = (double)ks / 6.0);
        if (masked) gradient = gradient * run.input_mask;
    }
    return gradient;
}

// An alpha-only item whole: its untouched colours joined to its optimised
// alpha, laid out as the start is, so that the slices cut it as they cut the start.
nb::object joined_item(const Run& run, const Item& item) {
    nb::object joined = run.names.torch.attr("cat")(nb::make_tuple(item.colour_row, item.x),
                                                    nb::arg("dim") = run.channel_ix);
    if (run.start_order.is_none()) return joined;
    return joined.attr("index_select")(run.channel_ix, run.start_order);
}

// Whether the clamp holds the item at this step (see ClampWatch): read off
// the logits before the clamp.
bool clamp_holds(const Item& item, nb::handle logits) {
    nb::object is_target = item.target.attr("eq")(1);
    if (!kit::truthy(is_target.attr("any")())) return false;
    nb::object above = logits.attr("detach")().attr("gt")(item.orig_logits);
    return kit::truthy(above.attr("logical_or")(is_target.attr("logical_not")()).attr("all")());
}

void step_item(Run& run, size_t ix, long step) {
    Item& item = run.items[ix];
    nb::object torch = run.names.torch;
    nb::object input_a = run.alpha_only ? joined_item(run, item) : item.x;
    nb::object transformed = run.transforms(input_a);
    // The default preprocessing returns its input: the loop skips the module call.
    if (!run.default_preprocessing) transformed = run.preprocessing(transformed);
    nb::object logits = run.model(transformed);
    if (nb::cast<long>(logits.attr("ndim")) == 4) logits = logits.attr("amax")(nb::arg("dim") = nb::make_tuple(2, 3));
    nb::object probs = torch.attr("softmax")(logits, nb::arg("dim") = -1);
    if (run.clamp_watch.held_so_far()) run.clamp_watch.saw(clamp_holds(item, logits));
    if (run.clamp) logits = torch.attr("minimum")(logits, item.orig_logits);

    std::optional<double> mass;  // the step's probability mass on the targets, taken when a test needs it
    auto step_mass = [&]() {
        if (!mass) mass = target_mass(probs, item.target);
        return *mass;
    };
    bool kept = pl::keeps_step(run.keep, step, [&] { return step_mass() >= best_mass(run, ix); });
    if (kept) store_best(run, ix, input_a, transformed, logits, probs, mass);

    StepLosses step_losses = weighted_losses(run, ix, input_a, logits);
    nb::object losses = step_losses.losses;
    nb::object gradient = item_gradient(run, item, step_losses.loss, step);
    nb::setattr(item.x, "grad", gradient);
    item.optimiser.attr("step")();

    if (item.range_test) {
        nb::object rate = item.range_test->update(step - 1, run.lrs[ix], losses);
        run.lrs[ix] = rate;
        item.param_group["lr"] = rate;
    }
    bool store = pl::stores_losses(run.keep, /*with_always_update=*/false, step,
                                   [&] { return step_mass() >= best_mass(run, ix); });
    // The losses are the step's own, changed by no one after this: detaching is as good as a copy.
    if (store) run.all_losses[ix] = losses.attr("detach")();
}

// ---------------------------------------------------------------------------
// Logging

// A tensor as a NumPy array. NumPy has no bfloat16 (a forward pass under
// autocast gives it): such a tensor is handed on as float32, as the saliency
// scores are; every other type keeps its own.
nb::object host(nb::handle torch, nb::handle tensor) {
    nb::object on_host = tensor.attr("cpu")();
    if (on_host.attr("dtype").is(torch.attr("bfloat16")))
        on_host = on_host.attr("to")(nb::arg("dtype") = torch.attr("float32"));
    return on_host.attr("numpy")();
}

nb::object stored_losses(const Run& run) {
    nb::object torch = run.names.torch;
    return host(torch, torch.attr("cat")(run.all_losses, nb::arg("dim") = -1));
}

// Step images (and, when `final`, the result tables) of the stored best.
void log_images(Run& run, long step, bool final) {
    kit::with_context(run.no_grad(), [&] {
        nb::object torch = run.names.torch;
        nb::object inputs_a = torch.attr("cat")(run.all_inputs_a);
        nb::object post_proc = run.post_processing(inputs_a);
        nb::object collapsed = run.use_alpha ? run.post_processing(run.transforms_a(inputs_a))
                                             : run.post_processing(inputs_a);
        run.logger.attr("verbose_log")(step, host(torch, torch.attr("cat")(run.all_logits)),
                                       host(torch, torch.attr("cat")(run.all_probs)), stored_losses(run), run.lrs,
                                       host(torch, torch.attr("cat")(run.all_transformed_inputs)),
                                       host(torch, post_proc), host(torch, collapsed), host(torch, run.orig_logits),
                                       nb::arg("final") = final);
    });
}

void log_metrics(Run& run, long step) {
    kit::with_context(run.no_grad(), [&] {
        nb::object torch = run.names.torch;
        run.logger.attr("step_log")(step, host(torch, torch.attr("cat")(run.all_logits)),
                                    host(torch, torch.attr("cat")(run.all_probs)), stored_losses(run), run.lrs);
    });
}

void log_step(Run& run, long step) {
    switch (pl::step_report(step, run.counts.log_freq, run.counts.max_steps, run.verbose)) {
        case pl::StepReport::images: log_images(run, step, false); break;
        case pl::StepReport::metrics: log_metrics(run, step); break;
        case pl::StepReport::nothing: break;
    }
}

// ---------------------------------------------------------------------------
// The entry point

void empty_accelerator_cache(const Run& run) {
    nb::object torch = run.names.torch;
    if (kit::truthy(torch.attr("backends").attr("mps").attr("is_available")()))
        torch.attr("mps").attr("empty_cache")();
    else if (kit::truthy(torch.attr("cuda").attr("is_available")()))
        torch.attr("cuda").attr("empty_cache")();
}

// torchvision pads the blurred gradient by reflection, which takes a pad (half
// the kernel) below the image's height and width.
void refuse_blur_wider_than_image(const Run& run, nb::handle input) {
    long widest = pl::widest_kernel(run.blur_sizes);
    if (widest == 0) return;
    nb::tuple shape(run.names.np.attr("shape")(input));
    size_t axes = shape.size();
    if (axes < 2) return;
    long height = kit::as_long(shape[axes - 2]), width = kit::as_long(shape[axes - 1]);
    long side = std::min(height, width);
    if (widest / 2 < side) return;
    kit::raise(PyExc_ValueError,
               "input_dim " + pl::repr_of(run.vision_config.attr("input_dim")) + " gives blur kernels of up to " +
                   std::to_string(widest) + " pixels, wider than a " + std::to_string(height) + " x " +
                   std::to_string(width) + " image takes (at most " + std::to_string(2 * side - 1) +
                   "): set input_dim to the image size, or lower blur_max");
}

// Each module of `model` with its training flag, where the model has
// modules. The caller may have set them apart (fine-tuning with BatchNorm
// frozen), which `model.train(flag)` would undo: each is given back its own.
std::vector<std::pair<nb::object, nb::object>> modes_of_each_module(nb::handle model) {
    std::vector<std::pair<nb::object, nb::object>> modes;
    if (!nb::hasattr(model, "modules")) return modes;
    for (nb::handle module : model.attr("modules")())
        if (nb::hasattr(module, "training")) modes.emplace_back(nb::borrow(module), module.attr("training"));
    return modes;
}

// The buffers of the modules korvex can reach from the model (BatchNorm's
// running statistics, which a module in training mode updates at every
// forward pass), copied when made, to be given back: those of a module model
// and of a bound method's module. Inside a function, a lambda or a
// functools.partial they are out of reach; so are a lazy module's buffers
// before its first forward pass, which has none to give back.
class Buffers {
  public:
    Buffers(nb::handle model, nb::handle torch) : torch_(nb::borrow(torch)) {
        nb::object owner = nb::borrow(model);
        if (!nb::hasattr(owner, "modules") && nb::hasattr(owner, "__self__")) owner = owner.attr("__self__");
        if (!nb::hasattr(owner, "modules")) return;
        // A lazy module's buffers hold no values until its first forward pass.
        nb::object is_lazy = torch.attr("nn").attr("parameter").attr("is_lazy");
        for (nb::handle module : owner.attr("modules")()) {
            if (!nb::hasattr(module, "named_buffers")) continue;
            for (nb::handle named : module.attr("named_buffers")(nb::arg("recurse") = false)) {
                nb::object buffer = named[nb::int_(1)];
                if (kit::truthy(is_lazy(buffer))) continue;
                saved_.push_back(
                    {nb::borrow(module), named[nb::int_(0)], buffer, buffer.attr("detach")().attr("clone")()});
            }
        }
    }

    // Each buffer holds its copied values again, and its module holds it.
    void give_back() const {
        kit::with_context(torch_.attr("no_grad")(), [&] {
            for (const Saved& saved : saved_) {
                saved.buffer.attr("copy_")(saved.copy);
                nb::setattr(saved.module, saved.name, saved.buffer);
            }
        });
    }

  private:
    struct Saved {
        nb::object module, name, buffer, copy;
    };
    nb::object torch_;
    std::vector<Saved> saved_;
};

// PyTorch's random generators, the default one and each CUDA device's, as
// they were when made, to be given back.
struct TorchRandomStates {
    nb::object torch, cpu, cuda;

    explicit TorchRandomStates(nb::handle t)
        : torch(nb::borrow(t)), cpu(torch.attr("random").attr("get_rng_state")()) {
        if (kit::truthy(torch.attr("cuda").attr("is_available")()))
            cuda = torch.attr("cuda").attr("get_rng_state_all")();
    }

    void give_back() const {
        torch.attr("random").attr("set_rng_state")(cpu);
        if (cuda.is_valid()) torch.attr("cuda").attr("set_rng_state_all")(cuda);
    }
};

// The model tried before the Logger opens (model_trial.h): the run's own
// untouched pass, kept for the run, and the first item as a step hands it:
// with gradients, a leaf the optimiser would step, through the transforms,
// so that a compiled model meets in the trial only the graphs the run
// builds anyway. The model is moved to the device and put in evaluation
// mode first, as the run readies it. A refused call gives back each
// module's mode, the buffers in reach and the random generators the
// transforms draw from (PyTorch's, NumPy's, Python's); the one-item call
// gives back the buffers and the random generators whatever happens, so
// that a valid run draws what it drew before.
struct TorchTrial {
    static constexpr bool STEP_LIKE = true;

    const kit::Call& c;
    const Names& names;
    nb::object transforms;  // composed when first asked for
    nb::object start;       // a float32 copy of the start on the device, made when first asked for
    nb::object untouched_input, untouched_output;  // the run's untouched pass

    TorchTrial(const kit::Call& call, const Names& n) : c(call), names(n) {}

    nb::object device() const { return c[pl::CONFIG].attr("user_config").attr("device"); }

    nb::object start_copy() {
        if (!start.is_valid()) start = own_float_copy(names, c[pl::INPUT], device());
        return start;
    }

    nb::object untouched_items() { return start_copy().attr("clone")().attr("detach")()[c[pl::CHANNEL_SLICE]]; }

    void keep_untouched(nb::handle items, nb::handle, nb::handle output) {
        untouched_input = nb::borrow(items);
        untouched_output = nb::borrow(output);
    }

    nb::object first_item() {
        nb::object first = start_copy()[nb::slice(nb::none(), nb::int_(1), nb::none())];
        return names.torch.attr("nn").attr("Parameter")(first.attr("clone")());
    }

    nb::object transform(nb::handle item) {
        if (!transforms.is_valid()) transforms = names.compose(c[pl::TRANSFORMS]);
        return transforms(item);
    }

    nb::object preprocess(nb::handle item) { return c[pl::PREPROCESSING](item); }

    nb::object call_model(nb::handle batch) { return c[pl::MODEL](batch); }

    bool is_tensor(nb::handle value) { return nb::isinstance(value, names.torch.attr("Tensor")); }

    kit::WeightsDtypes weights_dtypes() { return kit::torch_weights_dtypes(c[pl::MODEL]); }

    std::string cast_example(const std::optional<std::string>& dtype) {
        return dtype ? "lambda x: x.to(" + *dtype + ")" : pl::CAST_TO_ANY_DTYPE_TORCH;
    }

    template <class Body>
    void refusing(Body&& body) {
        nb::object model = c[pl::MODEL];
        std::vector<std::pair<nb::object, nb::object>> modes = modes_of_each_module(model);
        Buffers buffers(model, names.torch);
        pl::RandomStates random(names.np);
        TorchRandomStates torch_random(names.torch);
        pl::giving_back_on_failure(
            [&] {
                kit::ready_torch_model(model, device());
                body();
            },
            [&] {
                for (auto& [module, training] : modes) nb::setattr(module, "training", training);
                buffers.give_back();
                random.give_back();
                torch_random.give_back();
            });
    }

    template <class Body>
    void untouched_pass(Body&& body) {
        kit::with_context(names.torch.attr("no_grad")(), [&] { body(); });
    }

    template <class Body>
    void aside(Body&& body) {
        Buffers buffers(c[pl::MODEL], names.torch);
        pl::RandomStates random(names.np);
        pl::giving_back(
            [&] { kit::with_context(names.torch.attr("random").attr("fork_rng")(), [&] { body(); }); },
            [&] {
                buffers.give_back();
                random.give_back();
            });
    }
};

nb::object generator(kit::Call& c) {
    Run run(c);
    nb::object torch = run.names.torch;
    run.config = c[pl::CONFIG];
    run.vision_config = run.config.attr("vision_config");
    run.kind = pl::run_kind(c[pl::TYPE]);
    run.counts = pl::read_counts(run.vision_config, run.kind);
    kit::refuse_uncallable_model(c[pl::MODEL], CALLABLE_MODEL);
    TorchTrial trial(c, run.names);
    pl::SelectedChannels selected = pl::refuse_unrunnable_arguments(
        c, run.names.np, run.names.torch.attr("zeros"), run.kind, "pt", "PyTorch", trial);
    if (kit::truthy(run.vision_config.attr("use_blur")) && run.kind.searches) {
        run.blur_sizes =
            pl::blur_schedule(run.names.np, run.vision_config, run.counts.max_steps, run.counts.find_lr_steps);
        refuse_blur_wider_than_image(run, c[pl::INPUT]);
    }

    run.logger = pl::open_logger(c, run.names.Logger);
    run.device = run.config.attr("user_config").attr("device");
    run.names.log(nb::str("Using device {}").format(run.device));

    nb::handle vc = run.vision_config;
    run.alpha_only = kit::truthy(vc.attr("alpha_only"));
    nb::object start_order = pl::start_layout_positions(selected);
    run.start_order = run.alpha_only && !start_order.is_none()
                          ? nb::object(torch.attr("tensor")(start_order, nb::arg("device") = run.device))
                          : nb::none();
    run.alpha_slice = c[pl::ALPHA_SLICE];
    run.channel_slice = c[pl::CHANNEL_SLICE];
    run.objectives = c[pl::OBJECTIVES];
    run.weights_column = objective_weights_column(c, run);
    long n_weights = nb::cast<long>(run.weights_column.attr("numel")());
    run.unit_weights = (n_weights == 1 || n_weights == (long)nb::len(c[pl::OBJECTIVES])) &&
                       kit::truthy(run.weights_column.attr("eq")(1).attr("all")());
    nb::object input = trial.start_copy();  // the trial's copy of the start, which nothing wrote
    run.input_mask = gradient_mask(c, run, input);
    nb::object target_mask = own_float_copy(run, c[pl::TARGET_MASK]);
    run.post_processing = run.names.compose(c[pl::POST_PROCESSING]);
    nb::handle alpha_mask = c[pl::ALPHA_MASK];
    // Any array the framework takes (a NumPy one included), keeping its element type.
    run.alpha_mask = alpha_mask.is_none() ? nb::none()
                                          : nb::object(torch.attr("as_tensor")(alpha_mask).attr("to")(run.device));

    run.model = c[pl::MODEL];
    kit::ready_torch_model(run.model, run.device);
    run.preprocessing = c[pl::PREPROCESSING];
    run.default_preprocessing = run.preprocessing.is(c.global("_default_preprocessing"));
    run.channel_ix = kit::as_long(vc.attr("channel_ix"));
    take_untouched(run, input, trial.untouched_input, trial.untouched_output);

    nb::object lr = run.kind.searches ? vc.attr("lr") : vc.attr("isolation_lr");
    if (run.counts.range_test) lr = vc.attr("min_lr");
    make_items(run, input, target_mask, lr);
    make_optimisers(run, c[pl::OPTIM], lr);
    run.transforms_a = run.names.add_alpha(run.channel_slice, run.alpha_slice);
    run.transforms = run.names.compose(c[pl::TRANSFORMS]);

    run.keep = pl::keep_rules(vc, run.kind);
    run.clamp = kit::truthy(vc.attr("logit_clamp")) && !run.kind.prototype;
    run.clamp_watch = pl::ClampWatch(run.clamp);
    run.use_alpha = kit::truthy(vc.attr("use_alpha"));
    run.verbose = run.config.attr("user_config").attr("verbose") > nb::int_(0);

    nb::object steps = nb::module_::import_("builtins").attr("range")(1, run.counts.max_steps + 1);
    long step = 0;
    for (nb::handle ignored : run.names.tqdm(steps)) {
        (void)ignored;
        ++step;
        for (size_t ix = 0; ix < run.items.size(); ++ix) step_item(run, ix, step);
        log_step(run, step);
    }
    if (run.clamp_watch.held_so_far()) run.names.print_warning(pl::CLAMP_HELD_WARNING);
    log_images(run, run.counts.max_steps, true);

    empty_accelerator_cache(run);
    nb::object final_inputs, final_logits;
    kit::with_context(run.no_grad(), [&] {
        final_inputs = run.preprocessing(torch.attr("cat")(run.all_inputs_a)[run.channel_slice]);
        final_logits = run.model(final_inputs);
    });
    return nb::make_tuple(host(torch, final_inputs.attr("detach")()), host(torch, final_logits.attr("detach")()),
                          run.logger);
}

}  // namespace

NB_MODULE(generation, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    kit::import_from(m, "tqdm", {"tqdm"});
    kit::import_from(m, "korvex.common_utils.run_ledger", {"Logger"});
    kit::import_from(m, "korvex.common_utils.rate_probe", {"RateProbe"});
    kit::star_import(m, "korvex.vision.objectives");
    kit::star_import(m, "korvex.vision.transforms");
    kit::star_import(m, "korvex.common_utils");
    kit::import_from(m, "korvex.common_utils.console", {"log", "print_warning"});

    // Defaults made once, at import, and shared by every call.
    nb::object torch = m.attr("torch");
    nb::object default_preprocessing = torch.attr("nn").attr("Identity")();
    nb::setattr(m, "_default_preprocessing", default_preprocessing);
    kit::def(m, kit::Spec("generator", pl::PARAMS, pl::defaults(m.attr("logit_objective"), default_preprocessing,
                                                                 torch.attr("optim").attr("Adam"))),
             failed_phase::marking_the_logger(generator), GENERATOR_DOC);
}
