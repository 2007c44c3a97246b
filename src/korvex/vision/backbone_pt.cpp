// korvex.vision.backbone_pt: pretrained PyTorch models from torchvision,
// HuggingFace transformers and timm, each handed back as the loader triple
// (preprocessing steps, model in evaluation mode, class list), and the two
// wrappers that make a model's call yield a plain logits tensor.
#include "kit/kit.h"

#include <memory>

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
    nb::object model = model_func(nb::arg("weights") = "DEFAULT");
    if (kit::truthy(segmentation)) model = c.global("TorchvisionSegmentationWrapper")(model);

    nb::list preprocessing;
    preprocessing.append(c.global("transforms").attr("Normalize")(
        nb::arg("mean") = nb::make_tuple(0.485, 0.456, 0.406),
        nb::arg("std") = nb::make_tuple(0.229, 0.224, 0.225)));
    return nb::make_tuple(preprocessing, model.attr("eval")(), class_list);
}

// ---- timm -----------------------------------------------------------------

nb::object get_huggingface_timm_model(kit::Call& c) {
    nb::handle model_id = c[0];
    kit::expect_str(model_id, "model_id");
    try {
        nb::object model = c.global("timm").attr("create_model")(nb::str("hf_hub:") + nb::borrow(model_id),
                                                                 nb::arg("pretrained") = true);
        nb::object log = c.global("log");
        log(NO_CLASS_LIST);
        log(NO_PREPROCESSING);
        return nb::make_tuple(nb::none(), model.attr("eval")(), nb::none());
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OSError)) throw;
        // Raised while the OSError is handled, so that it becomes the context.
        while_handling(error, [&] {
            raise_value_error(nb::str("Unable to find model {} on HuggingFace").format(model_id));
        });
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
nb::object get_huggingface_model(kit::Call& c) {
    nb::handle model_id = c[0], segmentation = c[1];
    kit::expect_str(model_id, "model_id");
    nb::object wrapper_class = kit::imported_name(nb::module_::import_("korvex.vision.backbone_pt"),
                                                  "korvex.vision.backbone_pt", "TorchHfModelWrapper");
    c.global("log")(nb::str("Checking huggingface for {}").format(model_id));

    nb::object model;
    try {
        const char* auto_class =
            kit::truthy(segmentation) ? "AutoModelForSemanticSegmentation" : "AutoModelForImageClassification";
        model = c.global(auto_class).attr("from_pretrained")(model_id, nb::arg("trust_remote_code") = false);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OSError)) throw;
        // transformers does not know the identifier: try timm on the same hub.
        return while_handling(error, [&] { return c.global("get_huggingface_timm_model")(model_id); });
    }

    nb::object config = model.attr("config");
    nb::object class_list = class_list_of(c, config);
    nb::object wrapped_model = wrapper_class(model);
    nb::object processor =
        c.global("AutoImageProcessor").attr("from_pretrained")(model_id, nb::arg("trust_remote_code") = false);
    nb::dict ops = nb::borrow<nb::dict>(c.global("vars")(processor));
    nb::list preprocessing = preprocessing_of(c, config, ops);
    nb::setattr(wrapped_model, "training", nb::bool_(false));
    return nb::make_tuple(preprocessing, wrapped_model.attr("eval")(), class_list);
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
    "VOC for segmentation). Raises ValueError for an unknown name.\n";

const char* const TIMM_DOC =
    "Load a pretrained timm model from the HuggingFace hub.\n"
    "\n"
    "model_id: the hub identifier (\"timm/resnet18.a1_in1k\"), loaded as\n"
    "    \"hf_hub:<model_id>\".\n"
    "\n"
    "Returns (None, model, None): no preprocessing and no class list (both are\n"
    "logged), and the model in evaluation mode. Raises ValueError when the hub\n"
    "has no such model.\n";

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
    "transformers cannot load is tried with get_huggingface_timm_model.\n";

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
