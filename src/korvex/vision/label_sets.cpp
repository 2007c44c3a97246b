// korvex.vision.label_sets: class labels of public datasets, by class index
// (the output unit of a model trained on that dataset), so that a list serves
// directly as a loader's class list. The module holds data only: it imports
// nothing and builds its four tables once, at import.
#include "kit/kit.h"

#include <cstring>

namespace {

// ImageNet-1k: each class's names, the common name first, joined by ", ".
const char* const IMAGENET_TEXTS[] = {
#include "imagenet_labels.inc"
};
constexpr size_t IMAGENET_CLASSES = sizeof(IMAGENET_TEXTS) / sizeof(IMAGENET_TEXTS[0]);
static_assert(IMAGENET_CLASSES == 1000, "ImageNet-1k has 1000 classes");

const char* const IMAGENETTE[] = {
    "tench", "English springer", "cassette player", "chain saw", "church",
    "French horn", "garbage truck", "gas pump", "golf ball", "parachute",
};

// Index 0 is the background class of the segmentation models.
const char* const PASCAL_VOC[] = {
    "background", "aeroplane", "bicycle", "bird", "boat", "bottle", "bus",
    "car", "cat", "chair", "cow", "diningtable", "dog", "horse",
    "motorbike", "person", "pottedplant", "sheep", "sofa", "train", "tvmonitor",
};

template <size_t N>
nb::list text_list(const char* const (&texts)[N]) {
    nb::list out;
    for (const char* text : texts) out.append(nb::str(text));
    return out;
}

nb::dict imagenet_texts_by_index() {
    nb::dict out;
    for (size_t i = 0; i < IMAGENET_CLASSES; ++i) out[nb::int_(i)] = nb::str(IMAGENET_TEXTS[i]);
    return out;
}

// The short label of each class is its first name: the text before the first
// comma, or the whole text. Derived from the dictionary, in its order, so the
// two tables cannot disagree.
nb::list first_names(nb::dict texts_by_index) {
    nb::list out;
    for (auto [index, text] : texts_by_index) {
        Py_ssize_t length = 0;
        const char* chars = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
        if (!chars) throw nb::python_error();
        const char* comma = static_cast<const char*>(std::memchr(chars, ',', (size_t)length));
        out.append(nb::str(chars, comma ? (size_t)(comma - chars) : (size_t)length));
    }
    return out;
}

}  // namespace

// No kit::install here: the module defines no function, and its namespace
// holds the four tables alone.
NB_MODULE(label_sets, m) {
    nb::dict imagenet_dict = imagenet_texts_by_index();
    m.attr("imagenet_dict") = imagenet_dict;
    m.attr("imagenet") = first_names(imagenet_dict);
    m.attr("imagenette") = text_list(IMAGENETTE);
    m.attr("pascal_voc") = text_list(PASCAL_VOC);
}
