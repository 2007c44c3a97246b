// korvex.vision.backbone_pt: pretrained PyTorch models from torchvision,
// HuggingFace transformers and timm, each handed back as the loader triple
// (preprocessing steps, model in evaluation mode, class list), and the two
// wrappers that make a model's call yield a plain logits tensor.
#include "kit/kit.h"

#include <memory>
#include <string>

namespace {

const char* const NO_CLASS_LIST = "No class list found - please provide your own class list.";
const char* const NO_PREPROCESSING =
    "No preprocessing found - please provide your own preprocessing if applicable.";

// Whether a model configuration offers a setting: a configuration whose
// attribute fails to read, with any error short of an interrupt or an exit,
// simply lacks the setting.
bool has_setting(nb::handle config, const char* name) {
    PyObject* value = PyObject_GetAttrString(config.ptr(), name);
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

[[noreturn]] void raise_value_error(nb::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// Runs `body` as the host runs an `except` block: `error` is the exception
// being handled, so an error raised meanwhile gets it as its context.
template <class F>
auto while_handling(const nb::python_error& error, F&& body) -> decltype(body()) {
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    struct Restore {
        PyObject *type, *value, *traceback;
        ~Restore() { PyErr_SetExcInfo(type, value, traceback); }
    } restore{type, value, traceback};
    nb::handle handled = error.value();
    PyErr_SetExcInfo(Py_NewRef(handled.type().ptr()), Py_NewRef(handled.ptr()),
                     PyException_GetTraceback(handled.ptr()));
    return body();
}

// ---- the wrappers ---------------------------------------------------------

// The defining class, as the host's zero-argument `super()` finds it. Held
// weakly: the class owns the method that holds this.
using ClassSlot = std::shared_ptr<nb::object>;

nb::object wrapper_init(const ClassSlot& owner, kit::Call& c) {
    nb::handle self = c[0], model = c[1];
    nb::object cls = (*owner)();
    nb::borrow((PyObject*)&PySuper_Type)(cls, self).attr("__init__")();
    nb::setattr(self, "model", model.attr("eval")());
    return nb::none();
}

nb::object make_wrapper_class(nb::module_& m, const char* name, const char* output_key,
                              const char* init_returns) {
    std::string prefix = std::string(name) + ".";
    ClassSlot owner = std::make_shared<nb::object>();
    nb::dict members;
    members["__init__"] = kit::method(m, kit::Spec(prefix + "__init__", {"self", "model"}),
                                      [owner](kit::Call& c) { return wrapper_init(owner, c); });
    if (init_returns) kit::annotate(members["__init__"], {}, init_returns);
    std::string key = output_key;
    // The model answers with a mapping; the entry is read by key, not attribute.
    members["forward"] = kit::method(m, kit::Spec(prefix + "forward", {"self", "x"}),
                                     [key](kit::Call& c) -> nb::object {
                                         return c[0].attr("model")(c[1])[nb::str(key.c_str())];
                                     });
    nb::object cls = kit::make_class(m, name, members, nb::make_tuple(m.attr("nn").attr("Module")));
    *owner = nb::weakref(cls);
    return cls;
}

// ---- torchvision ----------------------------------------------------------

const char* const NOT_PLAIN_WEIGHTS =
    "The cached weights file {} is not a plain weights file, so it was not loaded: a weights file is read for "
    "its tensors only, never for code. Delete it to have the weights downloaded again.";
const char* const DAMAGED_WEIGHTS =
    "The cached weights file {} is empty or damaged, so it was not loaded (a copy or download cut short leaves "
    "such a file). Delete it to have the weights downloaded again.";

// Where torch keeps the downloaded file of `weights`.
nb::object cached_file_of(nb::handle weights) {
    nb::object file_name = weights.attr("url").attr("rpartition")("/")[nb::int_(2)];
    nb::object hub_dir = nb::module_::import_("torch.hub").attr("get_dir")();
    return nb::module_::import_("os.path").attr("join")(hub_dir, "checkpoints", file_name);
}

// Reads `file` as plain weights only, without keeping them: mapped from disk
// where the file's format allows it, so that a large file costs no second read.
void read_as_plain_weights(nb::handle file) {
    nb::object load = nb::module_::import_("torch").attr("load");
    nb::object mapped = kit::failure_of([&] {
        load(file, nb::arg("map_location") = "cpu", nb::arg("weights_only") = true, nb::arg("mmap") = true);
    });
    if (mapped.is_none()) return;
    nb::object unpickling_error = nb::module_::import_("pickle").attr("UnpicklingError");
    if (nb::isinstance(mapped, unpickling_error)) kit::rethrow(mapped);
    // An older format cannot be mapped: it is read whole.
    load(file, nb::arg("map_location") = "cpu", nb::arg("weights_only") = true);
}

// Whether reading a weights file failed on its contents rather than on the
// system (no access, no memory) or an interrupt: a file cut short or empty
// fails in torch's reader with EOFError, RuntimeError or lower-level errors.
bool failed_on_contents(nb::handle failure) {
    return PyObject_TypeCheck(failure.ptr(), (PyTypeObject*)PyExc_Exception) &&
           !PyObject_TypeCheck(failure.ptr(), (PyTypeObject*)PyExc_OSError) &&
           !PyObject_TypeCheck(failure.ptr(), (PyTypeObject*)PyExc_MemoryError);
}

// torchvision's builders read a weights file with code allowed, and check
// its hash only when they download it; torch's cache is a folder where
// offline users place files by hand. So a file already there is first read
// as plain weights: one that holds anything else is refused before the
// builder reads it, and one that cannot be read (empty, cut short) is named,
// since torch's own error would not say which file to delete. A file the
// builder downloads is checked by its hash.
void check_cached_weights(nb::handle models, nb::handle builder) {
    nb::object weights = models.attr("get_model_weights")(builder).attr("DEFAULT");
    nb::object file = cached_file_of(weights);
    if (!kit::truthy(nb::module_::import_("os.path").attr("isfile")(file))) return;
    nb::object failure = kit::failure_of([&] { read_as_plain_weights(file); });
    if (failure.is_none()) return;
    nb::object unpickling_error = nb::module_::import_("pickle").attr("UnpicklingError");
    bool refused_as_code = nb::isinstance(failure, unpickling_error);
    if (!refused_as_code && !failed_on_contents(failure)) kit::rethrow(failure);
    const char* message = refused_as_code ? NOT_PLAIN_WEIGHTS : DAMAGED_WEIGHTS;
    nb::object error = nb::handle(PyExc_ValueError)(nb::str(message).format(file));
    nb::setattr(error, "__cause__", failure);
    kit::raise_instance(error);
}

nb::object get_torchvision_model(kit::Call& c) {
    nb::handle model_name = c[0], segmentation = c[1];
    kit::expect_str(model_name, "model_name");
    nb::object models = c.global("models"), label_sets = c.global("label_sets");
    bool is_segmentation = kit::truthy(segmentation);
    nb::object model_module = is_segmentation ? models.attr("segmentation") : models;
    nb::object class_list = label_sets.attr(is_segmentation ? "pascal_voc" : "imagenet");

    nb::object model_func = kit::attribute_or_none(model_module, model_name);
    if (model_func.is_none())
        raise_value_error(nb::str("Cannot find model name: {} in module {}").format(model_name, model_module));
    // An attribute that is no registered builder is called all the same, and
    // its own error reaches the caller.
    nb::object builders = models.attr("list_models")(nb::arg("module") = model_module);
    bool is_builder = kit::truthy(builders.attr("__contains__")(model_name));
    if (is_builder) check_cached_weights(models, model_func);
    nb::object model = model_func(nb::arg("weights") = "DEFAULT");
    if (kit::truthy(segmentation)) model = c.global("TorchvisionSegmentationWrapper")(model);

    nb::list preprocessing;
    preprocessing.append(c.global("transforms").attr("Normalize")(
        nb::arg("mean") = nb::make_tuple(0.485, 0.456, 0.406),
        nb::arg("std") = nb::make_tuple(0.229, 0.224, 0.225)));
    return nb::make_tuple(preprocessing, model.attr("eval")(), class_list);
}

// ---- local model folders ----------------------------------------------------

const char* const NO_MODEL_FOLDER = "Model folder {} not found: {} is not a folder.";
const char* const BROKEN_MODEL_FOLDER = "Unable to load the model folder {}: {}";
const char* const TIMM_READS_THE_HUB =
    "get_huggingface_timm_model loads models from the HuggingFace hub only, and {} is a local folder.";

// Whether `model_id` is written as a path ("./my_vit", "../vit",
// "/models/vit", "~/vit"), which no hub name can be.
bool written_as_path(nb::handle model_id) {
    if (kit::truthy(nb::module_::import_("os.path").attr("isabs")(model_id))) return true;
    if (kit::equals_text(model_id, ".") || kit::equals_text(model_id, "..")) return true;
    nb::object starts = nb::make_tuple("./", "../", ".\\", "..\\", "~");
    return kit::truthy(model_id.attr("startswith")(starts));
}

// The folder that `model_id` names, "~" expanded: the libraries take it as
// a plain path.
nb::object folder_of(nb::handle model_id) { return nb::module_::import_("os.path").attr("expanduser")(model_id); }

bool is_folder(nb::handle model_id) {
    return kit::truthy(nb::module_::import_("os.path").attr("isdir")(folder_of(model_id)));
}

// Whether the hub would take `model_id` as a model's name.
bool is_hub_name(nb::handle model_id) {
    nb::object validate = nb::module_::import_("huggingface_hub.utils").attr("validate_repo_id");
    nb::object refusal = kit::failure_of([&] { validate(model_id); });
    if (!refusal.is_none() && !PyObject_TypeCheck(refusal.ptr(), (PyTypeObject*)PyExc_ValueError))
        kit::rethrow(refusal);
    return refusal.is_none();
}

// A folder that is not there is reported as such, not looked for on the hub.
void refuse_missing_folder(nb::handle model_id) {
    if (is_folder(model_id)) return;
    nb::object where = nb::module_::import_("os.path").attr("abspath")(folder_of(model_id));
    raise_value_error(nb::str(NO_MODEL_FOLDER).format(model_id, where));
}

// A folder that the libraries could not load: their own word is the cause.
[[noreturn]] void raise_broken_folder(const nb::python_error& cause, nb::handle model_id) {
    nb::object message = nb::str(BROKEN_MODEL_FOLDER).format(model_id, nb::str(cause.value()));
    nb::object error = nb::handle(PyExc_ValueError)(message);
    nb::setattr(error, "__cause__", cause.value());
    while_handling(cause, [&] { kit::raise_instance(error); });
    throw;  // not reached
}

// ---- the hub's answer ---------------------------------------------------------

const char* const NOT_ON_HUB = "Unable to find model {} on HuggingFace";
const char* const HUB_OFFLINE =
    "Offline mode is on ({0}), and model {1} is not in the local HuggingFace cache. "
    "Unset {0} to download it.";
const char* const HUB_UNREACHABLE =
    "Could not reach the HuggingFace hub at {} ({}), and model {} is not in the local HuggingFace cache. "
    "Check the connection and try again.";
const char* const HUB_UNREACHABLE_BY_PROXY =
    "Could not reach the HuggingFace hub at {} through the proxy {} ({}), and model {} is not in the local "
    "HuggingFace cache. Check the proxy and the connection and try again.";
const char* const GATED_MODEL =
    "Model {} on HuggingFace is gated: request access on its page ({}), then log in with a token of an account "
    "that was given access (set HF_TOKEN or run `hf auth login`) and try again.";

// The first error of class `cls` along `error` and its causes, or None.
nb::object error_in(nb::handle error, nb::handle cls) {
    if (cls.is_none()) return nb::none();
    for (nb::object link = nb::borrow(error); !link.is_none(); link = link.attr("__cause__"))
        if (nb::isinstance(link, cls)) return link;
    return nb::none();
}

// The error that the hub client's HTTP library raises when a proxy refuses
// the request (it reaches the caller as it is, no OSError), or None for a
// library without one.
nb::object proxy_refusal_class() {
    nb::object session = nb::module_::import_("huggingface_hub").attr("get_session")();
    nb::object library_name = session.type().attr("__module__").attr("partition")(".")[nb::int_(0)];
    nb::object library = nb::module_::import_("importlib").attr("import_module")(library_name);
    return kit::attribute_or_none(library, nb::str("ProxyError"));
}

bool refused_by_proxy(const nb::python_error& error) {
    nb::object proxy_refusal = proxy_refusal_class();
    return !proxy_refusal.is_none() && error.matches(proxy_refusal);
}

bool hub_offline() {
    return kit::truthy(nb::module_::import_("huggingface_hub.constants").attr("HF_HUB_OFFLINE"));
}

// `proxy` without the user name and password that it may carry: its scheme
// and address only.
nb::object without_credentials(nb::handle proxy) {
    nb::object parts = proxy.attr("partition")("://");
    nb::object scheme = parts[nb::int_(0)], separator = parts[nb::int_(1)];
    bool has_scheme = kit::truthy(separator);
    nb::object rest = has_scheme ? nb::object(parts[nb::int_(2)]) : nb::borrow(proxy);
    nb::object address = rest.attr("partition")("/")[nb::int_(0)].attr("rpartition")("@")[nb::int_(2)];
    return has_scheme ? nb::object(scheme + separator + address) : address;
}

// The proxy that the environment names for the hub's address (HTTPS_PROXY,
// HTTP_PROXY or ALL_PROXY, unless NO_PROXY exempts the hub), as the hub
// client's HTTP library reads it; None without one.
nb::object proxy_to_hub() {
    nb::object endpoint = nb::module_::import_("urllib.parse")
                              .attr("urlsplit")(nb::module_::import_("huggingface_hub.constants").attr("ENDPOINT"));
    nb::module_ request = nb::module_::import_("urllib.request");
    nb::object proxies = request.attr("getproxies")();
    if (kit::truthy(request.attr("proxy_bypass_environment")(endpoint.attr("netloc"), proxies))) return nb::none();
    nb::object proxy = proxies.attr("get")(endpoint.attr("scheme"));
    if (!kit::truthy(proxy)) proxy = proxies.attr("get")("all");
    return kit::truthy(proxy) ? without_credentials(proxy) : nb::none();
}

nb::object unreachable_message(nb::handle stopped_by, nb::handle model_id) {
    nb::object endpoint = nb::module_::import_("huggingface_hub.constants").attr("ENDPOINT");
    nb::object proxy = proxy_to_hub();
    if (proxy.is_none()) return nb::str(HUB_UNREACHABLE).format(endpoint, nb::str(stopped_by), model_id);
    return nb::str(HUB_UNREACHABLE_BY_PROXY).format(endpoint, proxy, nb::str(stopped_by), model_id);
}

// The variable that turned offline mode on: the hub client reads
// HF_HUB_OFFLINE, or TRANSFORMERS_OFFLINE when that one is unset or empty.
nb::str offline_variable() {
    nb::object environ = nb::module_::import_("os").attr("environ");
    bool by_transformers = !kit::truthy(environ.attr("get")("HF_HUB_OFFLINE")) &&
                           kit::truthy(environ.attr("get")("TRANSFORMERS_OFFLINE"));
    return nb::str(by_transformers ? "TRANSFORMERS_OFFLINE" : "HF_HUB_OFFLINE");
}

nb::object offline_message(nb::handle model_id) { return nb::str(HUB_OFFLINE).format(offline_variable(), model_id); }

// Whether the hub, or a mirror standing in for it, answered that it has no
// such file: a bare 404, without the hub's own error code.
bool answered_not_found(nb::handle stopped_by) {
    nb::object response = kit::attribute_or_none(stopped_by, nb::str("response"));
    if (response.is_none()) return false;
    nb::object status = kit::attribute_or_none(response, nb::str("status_code"));
    return !status.is_none() && kit::equals(status, nb::int_(404));
}

// The hub client raises LocalEntryNotFoundError for a file that is not in the
// local cache when the hub could not be asked for it: offline mode, a failed
// connection, a hub that did not answer. Why, or None when the hub answered
// after all, or the cache alone was to be read.
nb::object unasked_hub_message(nb::handle error, nb::handle model_id) {
    nb::module_ hub = nb::module_::import_("huggingface_hub.utils");
    nb::object not_cached = error_in(error, hub.attr("LocalEntryNotFoundError"));
    if (not_cached.is_none()) return nb::none();
    nb::object stopped_by = not_cached.attr("__cause__");
    if (nb::isinstance(stopped_by, hub.attr("OfflineModeIsEnabled")) || hub_offline()) return offline_message(model_id);
    // A file the hub described without what the client needs is an answer,
    // and so is a bare "not found".
    nb::object bad_answer = kit::attribute_or_none(hub, nb::str("FileMetadataError"));
    if (stopped_by.is_none() || (!bad_answer.is_none() && nb::isinstance(stopped_by, bad_answer))) return nb::none();
    if (answered_not_found(stopped_by)) return nb::none();
    return unreachable_message(stopped_by, model_id);
}

// Why the hub gave no model, when it is not that the hub has none: offline
// mode, no connection, a proxy in the way, a gated model. Said first, since
// "not found" would hide it; None when the hub answered that it has no such
// model.
nb::object hub_failure_message(nb::handle error, nb::handle model_id) {
    nb::object proxy_refusal = error_in(error, proxy_refusal_class());
    if (!proxy_refusal.is_none()) return unreachable_message(proxy_refusal, model_id);
    nb::object gated = error_in(error, nb::module_::import_("huggingface_hub.utils").attr("GatedRepoError"));
    if (!gated.is_none()) {
        nb::object endpoint = nb::module_::import_("huggingface_hub.constants").attr("ENDPOINT");
        return nb::str(GATED_MODEL).format(model_id, endpoint + nb::str("/") + nb::borrow(model_id));
    }
    return unasked_hub_message(error, model_id);
}

// ---- timm -----------------------------------------------------------------

nb::object get_huggingface_timm_model(kit::Call& c) {
    nb::handle model_id = c[0];
    kit::expect_str(model_id, "model_id");
    // timm never reads a folder: only a name that cannot be the hub's is refused.
    if (written_as_path(model_id)) {
        refuse_missing_folder(model_id);
        raise_value_error(nb::str(TIMM_READS_THE_HUB).format(model_id));
    }
    try {
        nb::object model = c.global("timm").attr("create_model")(nb::str("hf_hub:") + nb::borrow(model_id),
                                                                 nb::arg("pretrained") = true);
        nb::object log = c.global("log");
        log(NO_CLASS_LIST);
        log(NO_PREPROCESSING);
        return nb::make_tuple(nb::none(), model.attr("eval")(), nb::none());
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OSError) && !refused_by_proxy(error)) throw;
        nb::object message = hub_failure_message(error.value(), model_id);
        if (message.is_none()) message = nb::str(NOT_ON_HUB).format(model_id);
        // Raised while the error is handled, so that it becomes the context.
        while_handling(error, [&] { raise_value_error(message); });
        throw;  // not reached
    }
}

// ---- transformers ---------------------------------------------------------

nb::object class_list_of(kit::Call& c, nb::handle config) {
    if (!has_setting(config, "id2label")) {
        c.global("log")(NO_CLASS_LIST);
        return nb::none();
    }
    nb::object id2label = config.attr("id2label");
    Py_ssize_t n = nb::len(id2label);
    nb::list class_list;
    for (Py_ssize_t i = 0; i < n; ++i) class_list.append(id2label[nb::int_(i)]);
    return class_list;
}

// Red, green, blue becomes blue, green, red (and back) on a batch (B, C, H, W).
nb::object flip_channels(kit::Call& c) {
    nb::list order;
    for (int channel : {2, 1, 0}) order.append(channel);
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    return c[0][nb::make_tuple(all, order, all, all)];
}

// A configuration gives its input size as one side (a square) or as a pair
// (height, width); Resize takes [height, width] either way.
nb::list resize_size(nb::handle image_size) {
    bool is_pair = (PyList_Check(image_size.ptr()) || PyTuple_Check(image_size.ptr())) && nb::len(image_size) == 2;
    return is_pair ? kit::list_of({image_size[0], image_size[1]}) : kit::list_of({image_size, image_size});
}

nb::list preprocessing_of(kit::Call& c, nb::handle config, nb::dict ops) {
    nb::object transforms = c.global("transforms");
    nb::list preprocessing;
    if (has_setting(config, "image_size"))
        preprocessing.append(transforms.attr("Resize")(resize_size(config.attr("image_size")),
                                                       nb::arg("antialias") = true));
    if (kit::truthy(ops.attr("get")("do_normalize")))
        preprocessing.append(transforms.attr("Normalize")(nb::arg("mean") = ops["image_mean"],
                                                          nb::arg("std") = ops["image_std"]));
    if (kit::truthy(ops.attr("get")("do_flip_channels")) || kit::truthy(ops.attr("get")("do_flip_channel_order")))
        preprocessing.append(transforms.attr("Lambda")(
            kit::closure(c, "get_huggingface_model", kit::Spec("<lambda>", {"x"}), flip_channels)));
    return preprocessing;
}

// Every transformers load passes trust_remote_code=False: left unset, the
// library asks on standard input whether to run the Python files that a
// repository or a local model folder carries, and a "y" runs them.
nb::object load_model(kit::Call& c, nb::handle source) {
    const char* auto_class =
        kit::truthy(c[1]) ? "AutoModelForSemanticSegmentation" : "AutoModelForImageClassification";
    return c.global(auto_class).attr("from_pretrained")(source, nb::arg("trust_remote_code") = false);
}

// The loader triple of a loaded model, with the image processor of `source`.
nb::object triple_of(kit::Call& c, nb::handle model, nb::handle source) {
    nb::object wrapper_class = kit::imported_name(nb::module_::import_("korvex.vision.backbone_pt"),
                                                  "korvex.vision.backbone_pt", "TorchHfModelWrapper");
    nb::object config = model.attr("config");
    nb::object class_list = class_list_of(c, config);
    nb::object wrapped_model = wrapper_class(model);
    nb::object processor =
        c.global("AutoImageProcessor").attr("from_pretrained")(source, nb::arg("trust_remote_code") = false);
    nb::dict ops = nb::borrow<nb::dict>(c.global("vars")(processor));
    nb::list preprocessing = preprocessing_of(c, config, ops);
    nb::setattr(wrapped_model, "training", nb::bool_(false));
    return nb::make_tuple(preprocessing, wrapped_model.attr("eval")(), class_list);
}

// Whether transformers refused the identifier, rather than failed on a model
// it found; a proxy in the way is left to timm, which names it.
bool refused_by_transformers(const nb::python_error& error) {
    return error.matches(PyExc_ValueError) || error.matches(PyExc_OSError) || refused_by_proxy(error);
}

// Offline, transformers refuses a hub model with an OSError when files it
// needs are not in the cache, and timm then reads what is there: a
// configuration that is not its own, which fails in its reader. Offline mode
// is what keeps the model away; timm's own ValueError already says why.
bool offline_with_files_missing(const nb::python_error& refusal, const nb::python_error& timm_failure) {
    return refusal.matches(PyExc_OSError) && timm_failure.matches(PyExc_Exception) &&
           !timm_failure.matches(PyExc_ValueError) && hub_offline();
}

nb::object timm_fallback(kit::Call& c, const nb::python_error& refusal) {
    try {
        return while_handling(refusal, [&] { return c.global("get_huggingface_timm_model")(c[0]); });
    } catch (nb::python_error& timm_failure) {
        if (!offline_with_files_missing(refusal, timm_failure)) throw;
        while_handling(timm_failure, [&] { raise_value_error(offline_message(c[0])); });
        throw;  // not reached
    }
}

// A hub name: one that transformers does not know is tried with timm on the
// same hub.
nb::object load_from_hub(kit::Call& c) {
    nb::handle model_id = c[0];
    nb::object model;
    try {
        model = load_model(c, model_id);
    } catch (nb::python_error& error) {
        if (!refused_by_transformers(error)) throw;
        return timm_fallback(c, error);
    }
    return triple_of(c, model, model_id);
}

// A name written as a path: the folder or nothing, since timm reads the hub only.
nb::object load_written_folder(kit::Call& c) {
    nb::handle model_id = c[0];
    refuse_missing_folder(model_id);
    nb::object folder = folder_of(model_id);
    try {
        return triple_of(c, load_model(c, folder), folder);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_broken_folder(error, model_id);
    }
}

// A folder holding a model's config.json is the user's model, whatever hub
// name it also makes: its own failure is the one to report.
bool holds_model_config(nb::handle model_id) {
    nb::module_ path = nb::module_::import_("os.path");
    return kit::truthy(path.attr("isfile")(path.attr("join")(folder_of(model_id), "config.json")));
}

// Whether timm's refusal of `model_id` says why the hub gave no model,
// beyond not having it.
bool hub_said_why(const nb::python_error& refusal, nb::handle model_id) {
    return !hub_failure_message(refusal.value().attr("__context__"), model_id).is_none();
}

// A folder named as a hub model could be ("my_vit"): transformers reads the
// folder first, and when it finds no model there (no config.json) and the
// name is a valid hub name, timm looks for it on the hub; otherwise, and when
// neither finds a model, the folder's failure is the one reported.
nb::object load_existing_folder(kit::Call& c) {
    nb::handle model_id = c[0];
    nb::object model;
    try {
        model = load_model(c, model_id);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        if (refused_by_transformers(error) && is_hub_name(model_id) && !holds_model_config(model_id)) {
            try {
                return timm_fallback(c, error);
            } catch (nb::python_error& not_on_hub) {
                // Why the hub gave no model is the news, not the folder.
                if (!not_on_hub.matches(PyExc_ValueError) || hub_said_why(not_on_hub, model_id)) throw;
            }
        }
        raise_broken_folder(error, model_id);
    }
    try {
        return triple_of(c, model, model_id);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        raise_broken_folder(error, model_id);
    }
}

nb::object get_huggingface_model(kit::Call& c) {
    nb::handle model_id = c[0];
    kit::expect_str(model_id, "model_id");
    c.global("log")(nb::str("Checking huggingface for {}").format(model_id));
    if (written_as_path(model_id)) return load_written_folder(c);
    if (is_folder(model_id)) return load_existing_folder(c);
    return load_from_hub(c);
}

const char* const TORCHVISION_DOC =
    "Load a pretrained torchvision model by the name of its builder.\n"
    "\n"
    "model_name: a builder of torchvision.models (\"resnet18\"), or of\n"
    "    torchvision.models.segmentation when `segmentation` is True\n"
    "    (\"deeplabv3_resnet50\"), built with its default pretrained weights.\n"
    "segmentation: load a segmentation model; its call then yields per-pixel logits\n"
    "    (B x classes x H x W).\n"
    "\n"
    "Returns (preprocessing, model, class_list): a list holding the ImageNet\n"
    "Normalize step, to apply to [0, 1] batches (B x 3 x H x W) before the model;\n"
    "the model in evaluation mode; the labels of its outputs (ImageNet, or Pascal\n"
    "VOC for segmentation). Raises ValueError for an unknown name, and for a\n"
    "weights file in torch's cache that is not plain weights (no code in a\n"
    "weights file is ever run) or is empty or damaged, naming the file to delete.\n";

const char* const TIMM_DOC =
    "Load a pretrained timm model from the HuggingFace hub.\n"
    "\n"
    "model_id: the hub identifier (\"timm/resnet18.a1_in1k\"), loaded as\n"
    "    \"hf_hub:<model_id>\".\n"
    "\n"
    "Returns (None, model, None): no preprocessing and no class list (both are\n"
    "logged), and the model in evaluation mode. Raises ValueError when the hub\n"
    "has no such model, or gives none for another reason, said first: it could\n"
    "not be asked for one that is not in the local cache (offline mode, no\n"
    "connection, a proxy that refused or could not be reached, named without its\n"
    "credentials), or the model is gated; and for a name written as a path\n"
    "(\"./my_vit\", \"/models/vit\", \"~/vit\"), since this loader reads no folder.\n";

const char* const HUGGINGFACE_DOC =
    "Load a pretrained image model and its image processor through transformers.\n"
    "\n"
    "model_id: a HuggingFace hub identifier or a local model folder. No code that\n"
    "    the repository carries is run.\n"
    "segmentation: load a semantic-segmentation model instead of a classifier.\n"
    "\n"
    "Returns (preprocessing, model, class_list): the processor's resize, normalise\n"
    "and channel-flip steps as a list, the model wrapped so that its call yields\n"
    "the logits (evaluation mode), and the labels of its outputs (None, with a\n"
    "logged message, when its configuration names none). An identifier that\n"
    "transformers cannot load is tried with get_huggingface_timm_model. A name\n"
    "written as a path (\"./my_vit\", \"/models/vit\", \"~/vit\") is a local folder only:\n"
    "when it is missing or cannot be loaded, ValueError names it and the cause.\n"
    "A folder named like a hub model (\"my_vit\") is read first; when neither it\n"
    "nor the hub (through timm) gives a model, ValueError names the folder.\n";

}  // namespace

NB_MODULE(backbone_pt, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    nb::module_::import_("korvex.vision.label_sets");
    kit::import_from(m, "korvex.vision", {"label_sets"});
    kit::import_from(m, "torchvision", {"transforms", "models"});
    kit::import_from(m, "torch", {"nn"});
    kit::import_from(m, "typing", {"Optional", "Tuple", "List", "Union"});
    kit::import_module(m, "timm", "timm");
    kit::import_from(m, "transformers",
                     {"AutoModelForImageClassification", "AutoModelForSemanticSegmentation", "AutoImageProcessor"});
    kit::import_from(m, "korvex.common_utils.console", {"log"});

    make_wrapper_class(m, "TorchvisionSegmentationWrapper", "out", "None");
    make_wrapper_class(m, "TorchHfModelWrapper", "logits", nullptr);

    nb::object torchvision_loader = kit::def(
        m, kit::Spec("get_torchvision_model", {"model_name", "segmentation"}, {nb::bool_(false)}),
        get_torchvision_model, TORCHVISION_DOC);
    kit::annotate(torchvision_loader, {{"model_name", "str"}, {"segmentation", "bool"}},
             "Tuple[List[nn.Module], nn.Module, List[str]]");
    nb::setattr(torchvision_loader, "__defaults__", nb::make_tuple(false));
    kit::annotate(kit::def(m, kit::Spec("get_huggingface_timm_model", {"model_id"}), get_huggingface_timm_model,
                           TIMM_DOC),
             {{"model_id", "str"}});
    kit::annotate(kit::def(m, kit::Spec("get_huggingface_model", {"model_id", "segmentation"}), get_huggingface_model,
                           HUGGINGFACE_DOC),
             {{"model_id", "str"}, {"segmentation", "bool"}},
             "Tuple[Optional[List[Union[nn.Module, transforms.Lambda]]], nn.Module, Optional[List[str]]]");
}
