// korvex.common_utils.requirements: the package's requirement specifiers
// (PEP 508 texts) as data: what every installation needs, what each
// framework mode needs, and the installation extras derived from the latter.
#include "kit/kit.h"

#include <initializer_list>

namespace {

const char* const INSTALL_REQUIRES[] = {
    "ipython>=7.23.1",  "pandas>=1.4.4",        "tqdm>=4.42.1",
    "wandb>=0.15.4",    "numpy>=1.19.5",        "transformers>=4.30.2",
    "matplotlib>=3.3.4", "sentry-sdk>=1.37.1", "python-dotenv>=1.0.0",
};

struct Requirement {
    const char* requirement;
    bool optional;  // skipped by the installed-package check
};

// The macOS build of TensorFlow is optional: its environment marker limits
// it to macOS when the extra is installed, and the check never examines it.
const Requirement TENSORFLOW[] = {
    {"tensorflow>=2.4.0", false},
    {"tensorflow-macos>=2.5.0; platform_system=='Darwin'", true},
};
const Requirement TORCH[] = {
    {"torch>=1.13.0", false},
    {"torchvision>=0.14.0", false},
    {"timm>=0.9.12", false},
};

template <size_t N>
nb::list requirement_list(const Requirement (&entries)[N]) {
    nb::list out;
    for (const Requirement& entry : entries) {
        nb::dict spec;
        spec["requirement"] = nb::str(entry.requirement);
        spec["optional"] = nb::bool_(entry.optional);
        out.append(spec);
    }
    return out;
}

// One extra per mode, "with-<mode>", listing every specifier of the mode
// (the optional ones too).
nb::dict extras_from(nb::dict optional_requirements) {
    nb::dict extras;
    for (auto [mode, entries] : optional_requirements) {
        nb::list texts;
        for (nb::handle entry : entries) texts.append(entry["requirement"]);
        extras[nb::str("with-") + nb::str(mode)] = texts;
    }
    return extras;
}

}  // namespace

// No kit::install here: the module defines no function.
NB_MODULE(requirements, m) {
    kit::import_from(m, "typing", {"TypedDict", "List", "Dict"});

    // Field types recorded as texts, as annotations that nothing enforces.
    // The class is made by TypedDict's own metaclass with this module as its
    // home, so that the annotations resolve here (the functional form would
    // take its caller's module, which from here is the import machinery).
    nb::dict fields;
    fields["requirement"] = "str";
    fields["optional"] = "bool";
    nb::object typed_dict_meta = nb::borrow(m.attr("TypedDict")("RequirementSpec", nb::dict()).type());
    nb::dict body;
    body["__annotations__"] = fields;
    body["__module__"] = m.attr("__name__");
    nb::object spec = typed_dict_meta("RequirementSpec", nb::tuple(), body);
    m.attr("RequirementSpec") = spec;
    m.attr("RequirementList") = m.attr("List")[spec];
    m.attr("OptionalRequirements") =
        m.attr("Dict")[nb::make_tuple(nb::borrow((PyObject*)&PyUnicode_Type), m.attr("RequirementList"))];

    nb::list install_requires;
    for (const char* text : INSTALL_REQUIRES) install_requires.append(nb::str(text));
    m.attr("INSTALL_REQUIRES") = install_requires;

    nb::dict optional_requirements;
    optional_requirements["tensorflow"] = requirement_list(TENSORFLOW);
    optional_requirements["torch"] = requirement_list(TORCH);
    m.attr("optional_requirements") = optional_requirements;
    m.attr("EXTRAS_REQUIRE") = extras_from(optional_requirements);
}
