// korvex.vision.synthesis_tf: prototype generation on TensorFlow.
//
// `generator` optimises one copy of each input item (a tf.Variable with its
// own Keras optimiser, learning rate and range test) against weighted
// objectives, keeps each item's best step, reports the run to its Logger and
// returns the kept inputs and their logits as NumPy arrays. The rules it
// shares with the PyTorch generator live in prototype_loop.h.
#include "kit/kit.h"
#include "kit/model_calls.h"
#include "korvex/vision/failed_phase.h"
#include "korvex/vision/prototype_loop.h"

#include <vector>

namespace {

namespace loop = prototype_loop;

const char* const GENERATOR_DOC =
    "Optimise each input item against the weighted objectives and log the run.\n"
    "\n"
    "Each item is optimised on its own as a tf.Variable with its own optimiser,\n"
    "learning rate and, for prototype and baseline runs, its own learning-rate\n"
    "range test. The model's `trainable` flag is set to False, and the run happens\n"
    "inside tf.device(config.user_config.device).\n"
    "\n"
    "config: the run configuration record (user_config, vision_config).\n"
    "model: a Keras model mapping an image batch to logits (B x classes, or\n"
    "    B x H x W x classes for segmentation models), or a function or bound\n"
    "    method doing so; `trainable` is set to False where the model has it.\n"
    "target_mask: B x classes mask, one row per item; entries equal to 1 mark the\n"
    "    item's targets.\n"
    "input: the starting batch, B x H x W x C (colour, then alpha channels): an\n"
    "    array or a tensor of any element type, copied to float32.\n"
    "objectives: objective callables, called by keyword (default: logit_objective)\n"
    "    with input, all_inputs, orig_input (the item's untouched colour channels\n"
    "    after `preprocessing`; in use_alpha or alpha_only runs its whole start as\n"
    "    given, colour then alpha, laid out like input), orig_logits, all_logits,\n"
    "    logits, target_mask, alpha_mask and alpha.\n"
    "objective_weights: one weight per objective, or a bare number for all\n"
    "    (default: ones).\n"
    "transforms: transforms applied to each item at every step, in order (None:\n"
    "    none).\n"
    "preprocessing: one callable, applied before the model and to the final\n"
    "    inputs (default: tf.identity); a model loader's list of steps goes in as\n"
    "    compose(steps).\n"
    "post_processing: transforms applied to the kept inputs for logged images.\n"
    "optim: optimiser class, called as optim(learning_rate=rate) (default:\n"
    "    tf.optimizers.Adam).\n"
    "alpha_mask: handed to every objective as a tensor of its own element type.\n"
    "channel_slice, alpha_slice: index objects selecting the colour and the alpha\n"
    "    channels along vision_config.channel_ix (3), for example np.s_[..., :3]\n"
    "    and np.s_[..., 3:]; together they select every channel of input once.\n"
    "    Without use_alpha or alpha_only the model takes each item whole (after\n"
    "    preprocessing) at every step, and channel_slice selects the leading\n"
    "    channels in order.\n"
    "input_mask: 1 x H x W x C gradient mask; any other shape is ignored.\n"
    GENERATOR_PHASE_DOC
    "\n"
    "Returns (final_inputs, final_logits, logger): the kept inputs' colour channels\n"
    "after `preprocessing` and the model's logits for them (float32), as NumPy\n"
    "arrays, and the run's Logger (created, or the given `logger` re-armed).\n";

// The module-level names one call uses, looked up once when it starts so
// that tests and later imports can rebind them.
struct Names {
    nb::object tf, np, Logger, RateProbe, compose, add_alpha, blur, log, tqdm, print_warning;

    explicit Names(const kit::Call& c)
        : tf(c.global("tf")), np(c.global("np")), Logger(c.global("Logger")),
          RateProbe(c.global("RateProbe")), compose(c.global("compose")),
          add_alpha(c.global("add_alpha")), blur(c.global("blur")), log(c.global("log")),
          tqdm(c.global("tqdm")), print_warning(c.global("print_warning")) {}
};

size_t rank(nb::handle tensor) { return nb::len(nb::object(tensor.attr("shape"))); }

double to_double(nb::handle tensor) { return nb::cast<double>(nb::float_(tensor)); }

// A float32 weight per objective, from whatever form the caller used (a bare
// number included, which then weighs every objective).
nb::object objective_weights(const kit::Call& c, const Names& names) {
    nb::object tf = names.tf;
    if (c[loop::OBJECTIVE_WEIGHTS].is_none()) return tf.attr("ones")(nb::len(c[loop::OBJECTIVES]));
    return tf.attr("cast")(tf.attr("convert_to_tensor")(c[loop::OBJECTIVE_WEIGHTS]), tf.attr("float32"));
}

// The start batch as a float32 tensor. A tensor of another element type
// (float64 is what tf.constant makes of NumPy data, uint8 what image
// decoders give) is copied to float32, as NumPy arrays are converted. A
// variable is read first: cast to its own type, it would stay the variable.
nb::object float32_start(nb::handle tf, nb::handle given) {
    nb::object float32 = tf.attr("float32");
    if (kit::truthy(tf.attr("is_tensor")(given)))
        return tf.attr("cast")(tf.attr("convert_to_tensor")(given), float32);
    return tf.attr("convert_to_tensor")(given, nb::arg("dtype") = float32);
}

// The gradient mask, kept only when shaped like the caller's first item with
// its batch axis; any other mask is dropped without a message.
nb::object retained_input_mask(const kit::Call& c, const Names& names) {
    nb::handle mask = c[loop::INPUT_MASK];
    if (mask.is_none()) return nb::none();
    nb::object first = c[loop::INPUT][nb::slice(nb::none(), nb::int_(1), nb::none())];
    nb::object first_shape = nb::tuple(names.np.attr("shape")(first));
    return nb::tuple(mask.attr("shape")).equal(first_shape) ? nb::borrow(mask) : nb::none();
}

// The run's own untouched pass, made by the model trial before the Logger
// opened: the start as float32, its colour channels cut through
// channel_slice, the same after preprocessing, and what the model gave for
// them.
struct Untouched {
    nb::object start, colour, prepared, output;
};

// Everything one call holds from the set-up to the result.
class Run {
public:
    Run(const kit::Call& c, const Names& names, nb::object logger, nb::object weights,
        nb::object input_mask, const loop::RunKind& kind, const loop::Counts& counts, nb::object start_order,
        const Untouched& untouched)
        : c_(c), n_(names), tf_(names.tf), logger_(std::move(logger)), kind_(kind), counts_(counts),
          start_order_(std::move(start_order)), untouched_(untouched),
          model_(c[loop::MODEL]), objectives_(nb::list(c[loop::OBJECTIVES])), preprocessing_(c[loop::PREPROCESSING]),
          alpha_mask_(c[loop::ALPHA_MASK]), alpha_slice_(c[loop::ALPHA_SLICE]), channel_slice_(c[loop::CHANNEL_SLICE]),
          input_mask_(std::move(input_mask)) {
        weight_column_ = tf_.attr("reshape")(weights, nb::make_tuple(-1, 1));
        vision_ = c[loop::CONFIG].attr("vision_config");
        user_ = c[loop::CONFIG].attr("user_config");
    }

    nb::object run() {
        set_up();
        nb::object steps = n_.tqdm(nb::module_::import_("builtins").attr("range")(1, counts_.max_steps + 1));
        for (nb::handle step : steps) {
            long i = nb::cast<long>(step);
            for (size_t ix = 0; ix < items_.size(); ++ix) optimise(i, ix);
            report(i);
        }
        if (clamp_watch_.held_so_far()) n_.print_warning(loop::CLAMP_HELD_WARNING);
        report_images(nb::int_(counts_.max_steps), /*final=*/true);

        nb::object final_inputs = preprocessing_(concat(stored_inputs_)[channel_slice_]);
        nb::object final_logits = logits_of(final_inputs);
        return nb::make_tuple(final_inputs.attr("numpy")(), final_logits.attr("numpy")(), logger_);
    }

private:
    // One optimised item and its stored best step.
    struct Item {
        nb::object variable;      // the tensor the optimiser steps
        nb::object optimiser;
        loop::RangeTest range_test;
        // Constant rows handed to the objectives and the clamp.
        nb::object target_row, target_row_np, orig_logits_row, orig_input_row, colour_row;
        double stored_target_mass = 0.0;  // probability mass on the targets of the stored step
    };

    void set_up() {
        alpha_only_ = kit::truthy(vision_.attr("alpha_only"));
        use_alpha_ = kit::truthy(vision_.attr("use_alpha"));
        clamp_ = kit::truthy(vision_.attr("logit_clamp")) && !kind_.prototype;
        clamp_watch_ = loop::ClampWatch(clamp_);
        channel_ix_ = vision_.attr("channel_ix");

        nb::object float32 = tf_.attr("float32");
        nb::object input = untouched_.start;
        // Cast, not converted with a dtype: TensorFlow converts no boolean or
        // float64 tensor to float32, and the mask counts True as 1.
        target_mask_ = tf_.attr("cast")(tf_.attr("convert_to_tensor")(c_[loop::TARGET_MASK]), float32);
        post_processing_ = n_.compose(c_[loop::POST_PROCESSING]);
        if (!alpha_mask_.is_none()) alpha_mask_ = tf_.attr("convert_to_tensor")(alpha_mask_);
        kit::freeze_keras_model(model_);

        nb::object colour = untouched_input(input);
        rules_ = loop::keep_rules(vision_, kind_);
        if (!input_mask_.is_none()) {
            // The items' element type: a boolean mask would turn the masked
            // gradient boolean, and a float64 one would not multiply at all.
            input_mask_ = tf_.attr("cast")(input_mask_, input.attr("dtype"));
            // Cut to the optimised channels: with alpha_only the variables
            // hold the alpha channels alone.
            if (alpha_only_) input_mask_ = input_mask_[alpha_slice_];
        }
        make_items(alpha_only_ ? input[alpha_slice_] : input, colour, input);
        transforms_a_ = n_.add_alpha(channel_slice_, alpha_slice_);
        transforms_ = n_.compose(c_[loop::TRANSFORMS]);
        fill_stores();

        blur_ = kind_.searches && kit::truthy(vision_.attr("use_blur"));
        if (blur_) all_ks_ = loop::blur_schedule(n_.np, vision_, counts_.max_steps, counts_.find_lr_steps);
    }

    // The model's logits as float32, the type the objectives and the stores
    // work in: a mixed-precision model gives bfloat16 or float16. The cast
    // keeps the gradient.
    nb::object logits_of(nb::handle batch) { return tf_.attr("cast")(model_(batch), tf_.attr("float32")); }

    // The untouched input, without gradient: its preprocessed colour channels
    // (what the model and the objectives see) and their logits, as the
    // trial's pass gave them. Returns the raw colour channels, which
    // alpha-only runs join to the alpha.
    nb::object untouched_input(nb::handle input) {
        orig_input_ = untouched_.prepared;
        orig_logits_ = tf_.attr("stop_gradient")(tf_.attr("cast")(untouched_.output, tf_.attr("float32")));
        if (rank(orig_logits_) == 4) orig_logits_ = reduce_spatial(orig_logits_, rank(input));
        orig_probs_ = tf_.attr("nn").attr("softmax")(orig_logits_, nb::arg("axis") = -1);
        return untouched_.colour;
    }

    // One variable per item (a batch of one), with its optimiser, starting
    // rate, range test and the constant rows its objectives receive.
    void make_items(nb::handle sources, nb::handle colour, nb::handle input) {
        nb::object tf = tf_;
        nb::object rate = kind_.searches ? vision_.attr("lr") : vision_.attr("isolation_lr");
        if (counts_.range_test) rate = vision_.attr("min_lr");
        nb::object labels = counts_.range_test ? logger_.attr("target_class_labels") : nb::none();
        nb::object target_np = target_mask_.attr("numpy")();
        nb::object expand_dims = tf.attr("expand_dims");
        size_t n = (size_t)nb::len(sources);
        for (size_t ix = 0; ix < n; ++ix) {
            nb::int_ row(ix);
            Item item;
            item.variable = tf.attr("Variable")(expand_dims(sources[row], 0), nb::arg("trainable") = true);
            if (counts_.range_test)
                item.range_test =
                    loop::RangeTest::open(n_.RateProbe, tf.attr("identity")(item.variable), vision_, labels[row]);
            item.target_row = expand_dims(target_mask_[row], 0);
            item.target_row_np = target_np[row];
            item.orig_logits_row = expand_dims(orig_logits_[row], 0);
            item.orig_input_row = expand_dims(orig_input_[row], 0);
            if (loop::starts_with_alpha(vision_)) item.orig_input_row = expand_dims(input[row], 0);
            if (alpha_only_) item.colour_row = expand_dims(colour[row], 0);
            items_.push_back(std::move(item));
            lrs_.append(rate);
        }
        nb::object optim = c_[loop::OPTIM];
        for (Item& item : items_) item.optimiser = optim(nb::arg("learning_rate") = rate);
    }

    // Before step 1 the stores hold the untouched input's logits and
    // probabilities, and nothing else.
    void fill_stores() {
        for (size_t ix = 0; ix < items_.size(); ++ix) {
            nb::object probs_row = tf_.attr("expand_dims")(orig_probs_[nb::int_(ix)], 0);
            stored_probs_.append(probs_row);
            stored_logits_.append(items_[ix].orig_logits_row);
            stored_inputs_.append(nb::none());
            stored_losses_.append(nb::none());
            stored_transformed_.append(nb::none());
            items_[ix].stored_target_mass = target_mass(probs_row, items_[ix]);
        }
    }

    // A segmentation model's untouched logits: their maximum over the input's
    // axes after the batch, the channel axis left out.
    nb::object reduce_spatial(nb::handle logits, size_t input_rank) {
        nb::list axes;
        for (size_t r = 1; r < input_rank; ++r)
            if (!nb::int_(r).equal(channel_ix_)) axes.append(nb::int_(r));
        return tf_.attr("math").attr("reduce_max")(logits, nb::arg("axis") = nb::tuple(axes));
    }

    // Whether the clamp holds the item at this step (see ClampWatch): read off
    // the logits before the clamp, in NumPy.
    bool clamp_holds(const Item& item, nb::handle logits) {
        nb::object np = n_.np;
        nb::object is_target = kit::rich_compare(item.target_row_np, nb::int_(1), Py_EQ);
        if (!kit::truthy(np.attr("any")(is_target))) return false;
        nb::object above =
            kit::rich_compare(numpy(logits)[nb::int_(0)], numpy(item.orig_logits_row)[nb::int_(0)], Py_GT);
        return kit::truthy(np.attr("all")(np.attr("logical_or")(above, np.attr("logical_not")(is_target))));
    }

    // Probability mass on the item's targets, summed in NumPy: one number per
    // step, with no framework op in the hot loop.
    double target_mass(nb::handle probs, const Item& item) {
        nb::object product = probs.attr("numpy")() * item.target_row_np;
        return nb::cast<double>(nb::float_(product.attr("sum")()));
    }

    nb::object concat(nb::handle tensors, int axis = 0) { return tf_.attr("concat")(tensors, axis); }

    // An alpha-only item whole: its untouched colours joined to its optimised
    // alpha, laid out as the start is, so that the slices cut it as they cut the start.
    nb::object joined_item(const Item& item) {
        nb::object joined =
            tf_.attr("concat")(kit::list_of({item.colour_row, item.variable}), nb::arg("axis") = channel_ix_);
        if (start_order_.is_none()) return joined;
        return tf_.attr("gather")(joined, start_order_, nb::arg("axis") = channel_ix_);
    }

    // One item's step: forward pass and objectives under a gradient tape,
    // then the masked, blurred gradient step and the range test.
    void optimise(long i, size_t ix) {
        Item& item = items_[ix];
        nb::object tf = tf_;
        nb::object input = item.variable;
        nb::object tape = tf.attr("GradientTape")();
        nb::object losses;
        double mass = 0.0;  // this step's probability mass on the item's targets
        nb::object loss = kit::with_context(tape, [&]() -> nb::object {
            tape.attr("watch")(input);
            // The step hands on a read of the variable, never the variable:
            // a graph function traced on a variable keeps a reference to it,
            // and fails once the run that owned it has ended (a transforms
            // list handed to a later phase or run). Traced on a tensor, it
            // also serves the model trial's call and the run's alike.
            // The objectives alone get the variable (below).
            nb::object input_a = alpha_only_ ? joined_item(item) : tf.attr("identity")(input);
            nb::object transformed = preprocessing_(transforms_(input_a));
            nb::object logits = logits_of(transformed);
            if (rank(logits) == 4)  // per-pixel logits: each class's maximum over the image
                logits = tf.attr("math").attr("reduce_max")(logits, nb::arg("axis") = nb::make_tuple(1, 2));
            nb::object probs = tf.attr("nn").attr("softmax")(logits, nb::arg("axis") = -1);
            if (clamp_watch_.held_so_far()) clamp_watch_.saw(clamp_holds(item, logits));
            if (clamp_) logits = tf.attr("minimum")(logits, item.orig_logits_row);

            mass = target_mass(probs, item);
            if (loop::keeps_step(rules_, i, [&] { return mass >= item.stored_target_mass; }))
                store_step(ix, input_a, transformed, logits, probs, mass);

            // The objectives get the variable itself, as the PyTorch twin's
            // get the item's leaf: an objective may project it in place.
            losses = weighted_losses(i, item, alpha_only_ ? input_a : input, logits);
            return tf.attr("reduce_sum")(losses);
        });

        nb::object grads = tape.attr("gradient")(loss, input);
        // Objectives that do not depend on the item give it no gradient; the
        // item then stays as it is (Keras refuses a step without gradients).
        if (!grads.is_none()) apply_gradient(i, item, grads);
        else if (!warned_no_gradient_) {
            n_.print_warning(loop::NO_GRADIENT_WARNING);
            warned_no_gradient_ = true;
        }

        if (counts_.range_test) {
            nb::object rate = item.range_test.update(i - 1, lrs_[ix], losses);
            lrs_[ix] = rate;
            item.optimiser.attr("learning_rate").attr("assign")(rate);
        }

        if (loop::stores_losses(rules_, /*with_always_update=*/true, i,
                                [&] { return mass >= item.stored_target_mass; }))
            stored_losses_[ix] = losses;  // only the Logger reads them
    }

    // The masked, blurred gradient step of the item's variable. Masked before
    // the blur and again after it, so that masked pixels get no update at
    // all: the blur spreads gradient back into them.
    void apply_gradient(long i, Item& item, nb::object grads) {
        if (!input_mask_.is_none()) grads = grads * input_mask_;
        long ks = blur_ ? all_ks_[(size_t)(i - 1)] : 0;
        if (ks > 1) {
            // As tensors: the blur, a graph function, would trace anew for
            // every kernel size given as a number, and the schedule changes
            // it on almost every step. sigma keeps the number's every digit.
            nb::object size = tf_.attr("constant")(ks, tf_.attr("int32"));
            nb::object sigma = tf_.attr("constant")((double)ks / 6.0, tf_.attr("float64"));
            grads = n_.blur(grads, nb::arg("ks") = size, nb::arg("sigma") = sigma);
            if (!input_mask_.is_none()) grads = grads * input_mask_;
        }
        nb::list pairs;
        pairs.append(nb::make_tuple(grads, item.variable));
        item.optimiser.attr("apply_gradients")(pairs);
    }

    // Keeps this step as the item's best. The input and the logits reach
    // later objectives (as all_inputs and all_logits), so they are stored
    // without gradient; the step's input is a read of the variable, a copy
    // that later steps leave unchanged. The probabilities only reach the
    // Logger: an eager tensor, they carry no gradient once this step's tape
    // is gone.
    void store_step(size_t ix, nb::handle input_a, nb::handle transformed, nb::handle logits,
                    nb::handle probs, double mass) {
        nb::object stop = tf_.attr("stop_gradient");
        stored_inputs_[ix] = stop(input_a);
        stored_transformed_[ix] = stop(transformed);
        stored_logits_[ix] = stop(logits);
        stored_probs_[ix] = probs;
        items_[ix].stored_target_mass = mass;
    }

    // The objectives' results stacked in list order, one row per objective,
    // each row weighted.
    nb::object weighted_losses(long i, const Item& item, nb::handle input_a, nb::handle logits) {
        nb::dict keywords;
        keywords["input"] = input_a;
        // Every item's stored input only once step 1 has stored them all.
        keywords["all_inputs"] = i == 1 ? nb::object(nb::list()) : concat(stored_inputs_);
        keywords["orig_input"] = item.orig_input_row;
        keywords["orig_logits"] = item.orig_logits_row;
        keywords["all_logits"] = concat(stored_logits_);
        keywords["logits"] = logits;
        keywords["target_mask"] = item.target_row;
        keywords["alpha_mask"] = alpha_mask_;
        keywords["alpha"] = input_a[alpha_slice_];
        nb::list results;
        nb::tuple no_args;
        for (nb::handle objective : objectives_) {
            PyObject* result = PyObject_Call(objective.ptr(), no_args.ptr(), keywords.ptr());
            if (!result) throw nb::python_error();
            results.append(nb::steal(result));
        }
        return tf_.attr("stack")(results) * weight_column_;
    }

    void report(long i) {
        loop::StepReport kind = loop::step_report(i, counts_.log_freq, counts_.max_steps, verbose());
        if (kind == loop::StepReport::images) report_images(nb::int_(i), /*final=*/false);
        else if (kind == loop::StepReport::metrics)
            logger_.attr("step_log")(i, numpy(concat(stored_logits_)), numpy(concat(stored_probs_)),
                                     numpy(concat(stored_losses_, -1)), lrs_);
    }

    bool verbose() { return nb::object(user_.attr("verbose")) > nb::int_(0); }

    static nb::object numpy(nb::handle tensor) { return tensor.attr("numpy")(); }

    void report_images(nb::object step, bool final) {
        nb::object images = concat(stored_inputs_);
        nb::object post_proc = post_processing_(images);
        nb::object collapsed = use_alpha_ ? post_processing_(transforms_a_(images)) : post_processing_(images);
        logger_.attr("verbose_log")(step, numpy(concat(stored_logits_)), numpy(concat(stored_probs_)),
                                    numpy(concat(stored_losses_, -1)), lrs_,
                                    numpy(concat(stored_transformed_)), numpy(post_proc), numpy(collapsed),
                                    numpy(orig_logits_), nb::arg("final") = final);
    }

    const kit::Call& c_;
    const Names& n_;
    nb::object tf_;
    nb::object logger_;
    loop::RunKind kind_;
    loop::Counts counts_;
    // Alpha only: the positions along the channel axis that lay an item's
    // joined colours and alpha out as the start is; None when they are so already.
    nb::object start_order_;
    Untouched untouched_;
    loop::KeepRules rules_;

    nb::object model_, objectives_, preprocessing_, alpha_mask_, alpha_slice_, channel_slice_, input_mask_;
    nb::object vision_, user_, weight_column_, channel_ix_;
    nb::object target_mask_, post_processing_, transforms_, transforms_a_;
    nb::object orig_input_, orig_logits_, orig_probs_;
    bool alpha_only_ = false, use_alpha_ = false, clamp_ = false, blur_ = false;
    bool warned_no_gradient_ = false;
    loop::ClampWatch clamp_watch_;
    std::vector<long> all_ks_;

    std::vector<Item> items_;
    nb::list lrs_;
    // The kept best step of every item, in item order.
    nb::list stored_inputs_, stored_transformed_, stored_logits_, stored_probs_, stored_losses_;
};

// What the generator calls as its model, for the refusal of anything else.
const char* const CALLABLE_MODEL = "a Keras model, or a function or bound method mapping an image batch to logits";

// The model tried before the Logger opens (model_trial.h), inside the
// device context: the run's own untouched pass, kept for the run, and the
// first item as a step hands it where the pass did not, through the
// transforms in alpha runs only, since TensorFlow's own random operations
// cannot be given back. NumPy's and Python's random generators, which
// transforms may draw from, are given back after the one-item call, and
// after a refused call.
struct TensorFlowTrial {
    static constexpr bool STEP_LIKE = false;

    const kit::Call& c;
    const Names& names;
    nb::object transforms;  // composed when first asked for
    nb::object start;       // the start as float32, made when first asked for
    Untouched untouched;    // the run's untouched pass

    TensorFlowTrial(const kit::Call& call, const Names& n) : c(call), names(n) {}

    nb::object start_tensor() {
        if (!start.is_valid()) start = float32_start(names.tf, c[loop::INPUT]);
        return start;
    }

    nb::object untouched_items() {
        return names.tf.attr("stop_gradient")(names.tf.attr("identity")(start_tensor()))[c[loop::CHANNEL_SLICE]];
    }

    void keep_untouched(nb::handle items, nb::handle prepared, nb::handle output) {
        untouched = {start_tensor(), nb::borrow(items), nb::borrow(prepared), nb::borrow(output)};
    }

    nb::object first_item() { return start_tensor()[nb::slice(nb::none(), nb::int_(1), nb::none())]; }

    nb::object transform(nb::handle item) {
        if (!transforms.is_valid()) transforms = names.compose(c[loop::TRANSFORMS]);
        return transforms(item);
    }

    nb::object preprocess(nb::handle item) { return c[loop::PREPROCESSING](item); }

    nb::object call_model(nb::handle batch) { return c[loop::MODEL](batch); }

    // A NumPy array converts as a tensor would: the run takes it as before.
    bool is_tensor(nb::handle value) {
        return kit::truthy(names.tf.attr("is_tensor")(value)) || nb::isinstance(value, names.np.attr("ndarray"));
    }

    kit::WeightsDtypes weights_dtypes() { return kit::tf_weights_dtypes(c[loop::MODEL], names.tf); }

    std::string cast_example(const std::optional<std::string>& dtype) {
        return dtype ? "lambda x: tf.cast(x, " + *dtype + ")" : loop::CAST_TO_ANY_DTYPE_TF;
    }

    template <class Body>
    void refusing(Body&& body) {
        nb::object on_device = names.tf.attr("device")(c[loop::CONFIG].attr("user_config").attr("device"));
        loop::RandomStates random(names.np);
        loop::giving_back_on_failure([&] { kit::with_context(on_device, [&] { body(); }); },
                                     [&] { random.give_back(); });
    }

    template <class Body>
    void untouched_pass(Body&& body) {
        body();
    }

    template <class Body>
    void aside(Body&& body) {
        loop::RandomStates random(names.np);
        loop::giving_back([&] { body(); }, [&] { random.give_back(); });
    }
};

nb::object generator(kit::Call& c) {
    Names names(c);
    // Settings that cannot run are refused before a Logger opens a job.
    nb::object vision_config = c[loop::CONFIG].attr("vision_config");
    loop::RunKind kind = loop::run_kind(c[loop::TYPE]);
    loop::Counts counts = loop::read_counts(vision_config, kind);
    kit::refuse_uncallable_model(c[loop::MODEL], CALLABLE_MODEL);
    TensorFlowTrial trial(c, names);
    loop::SelectedChannels selected = loop::refuse_unrunnable_arguments(c, names.np, names.tf.attr("zeros"), kind,
                                                                         "tf", "TensorFlow", trial);

    nb::object logger = loop::open_logger(c, names.Logger);
    nb::object device = c[loop::CONFIG].attr("user_config").attr("device");
    names.log(nb::str("Using device {}").format(device));
    nb::object weights = objective_weights(c, names);
    nb::object input_mask = retained_input_mask(c, names);

    return kit::with_context(names.tf.attr("device")(device), [&] {
        nb::object start_order = kit::truthy(vision_config.attr("alpha_only"))
                                     ? loop::start_layout_positions(selected)
                                     : nb::none();
        return Run(c, names, logger, weights, input_mask, kind, counts, start_order, trial.untouched).run();
    });
}

}  // namespace

NB_MODULE(synthesis_tf, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    kit::import_from(m, "tqdm", {"tqdm"});
    kit::import_module(m, "tf", "tensorflow");
    kit::import_from(m, "korvex.common_utils.run_ledger", {"Logger"});
    kit::import_from(m, "korvex.common_utils.rate_probe", {"RateProbe"});
    kit::star_import(m, "korvex.vision.criteria_tf");
    kit::star_import(m, "korvex.vision.augment_tf");
    kit::star_import(m, "korvex.common_utils");
    kit::import_from(m, "korvex.common_utils.console", {"log", "print_warning"});

    nb::object tf = m.attr("tf");
    kit::def(m, kit::Spec("generator", loop::PARAMS, loop::defaults(m.attr("logit_objective"), tf.attr("identity"),
                                                                     tf.attr("optimizers").attr("Adam"))),
             failed_phase::marking_the_logger(generator), GENERATOR_DOC);
}
