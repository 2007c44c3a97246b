// korvex.vision.backbone_tf: ImageNet classifiers from the Keras
// applications, chosen as "namespace.model" and handed back as the loader
// triple (the namespace's preprocess_input, the model, the ImageNet labels).
#include "kit/kit.h"

namespace {

// A literal dot with anything (but line breaks) on either side.
const char* const MODEL_SELECTOR_PATTERN = "^.*\\..*$";

// Sets ValueError as the pending Python exception and then throws nb::python_error, so the caller
// sees a ValueError carrying `message`. Being [[noreturn]], its callers need no return after a
// refusal.
[[noreturn]] void raise_value_error(nb::str message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

nb::object get_keras_model(kit::Call& c) {
    nb::handle model_selector = c[0];
    kit::expect_str(model_selector, "model_selector");
    // The pattern is stored as a module global in NB_MODULE, and `re` is imported there too. A
    // selector without a dot, such as "resnet50", is refused here, so the split below always
    // yields two parts.
    if (c.global("re").attr("match")(c.global("model_selector_pattern"), model_selector).is_none())
        raise_value_error(nb::str("Model name: {} does not fit the expected format 'namespace.model'")
                              .format(model_selector));

    // maxsplit 1 cuts only at the first dot: "resnet50.ResNet50" gives ["resnet50", "ResNet50"],
    // and "a.b.c" gives namespace "a" and model name "b.c".
    nb::object names = model_selector.attr("split")(".", 1);
    nb::object namespace_name = names[0], model_name = names[1];
    // A None from this lookup is taken to mean that the namespace is unknown.
    nb::object model_module = kit::attribute_or_none(c.global("applications"), namespace_name);
    if (model_module.is_none())
        raise_value_error(nb::str("Cannot find namespace: {} in tf.keras.applications").format(namespace_name));
    nb::object model_func = kit::attribute_or_none(model_module, model_name);
    if (model_func.is_none())
        raise_value_error(nb::str("Cannot find model name: {} in module tf.keras.applications.{}")
                              .format(model_name, namespace_name));

    // Logits by ImageNet class: the full head, with no activation on it.
    nb::object model = model_func(nb::arg("weights") = "imagenet", nb::arg("include_top") = true,
                                  nb::arg("classifier_activation") = nb::none());
    // The single preprocess_input is wrapped in a list to match the declared List[Preprocessing]
    // in the return annotation.
    nb::list preprocessing;
    preprocessing.append(model_module.attr("preprocess_input"));
    // Order is (preprocessing, model, labels), the triple the docstring and the annotation
    // promise.
    return nb::make_tuple(preprocessing, model, c.global("label_sets").attr("imagenet"));
}

const char* const KERAS_DOC =
    "Load an ImageNet classifier of the Keras applications.\n"
    "\n"
    "model_selector: \"namespace.model\", a module of keras.applications and one of\n"
    "    its model functions, for example \"resnet50.ResNet50\" or\n"
    "    \"mobilenet_v2.MobileNetV2\".\n"
    "\n"
    "Returns (preprocessing, model, class_list): a list holding the namespace's\n"
    "preprocess_input, to apply to batches (B x H x W x 3, values 0 to 255)\n"
    "before the model; the model with its ImageNet weights and full head, giving\n"
    "logits (no activation); the ImageNet labels. Raises ValueError for a selector\n"
    "of another form or an unknown namespace or model.\n";

}  // namespace

NB_MODULE(backbone_tf, m) {
    kit::install(m);
    kit::prepare_pytorch_side();
    kit::import_module(m, "re", "re");
    kit::import_from(m, "typing", {"Callable", "List", "Tuple", "TypeVar"});
    // Importing the submodule first makes it an attribute of korvex.vision, which the next
    // import_from takes.
    nb::module_::import_("korvex.vision.label_sets");
    kit::import_from(m, "korvex.vision", {"label_sets"});
    kit::import_from(m, "tensorflow.keras", {"applications", "Model"});

    // get_keras_model reads this global through c.global("model_selector_pattern").
    m.attr("model_selector_pattern") = MODEL_SELECTOR_PATTERN;
    // Preprocessing becomes Callable[[T], T]: a function that returns a value of the type it was
    // given.
    nb::object type_var = m.attr("TypeVar")("T");
    m.attr("T") = type_var;
    nb::list argument_types;
    argument_types.append(type_var);
    m.attr("Preprocessing") = m.attr("Callable")[nb::make_tuple(argument_types, type_var)];

    // The return annotation is a string naming Tuple, List, Preprocessing and Model, all of which
    // were set as module globals above.
    kit::annotate(kit::def(m, kit::Spec("get_keras_model", {"model_selector"}), get_keras_model, KERAS_DOC),
             {{"model_selector", "str"}}, "Tuple[List[Preprocessing], Model, List[str]]");
}
