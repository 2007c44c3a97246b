// Python-visible functions written in C++: module functions, the `inner`
// closures that factories return, and methods of kit classes.
//
// Each is an instance of one small type per module ("function") that calls a
// C++ body with its bound arguments and carries what Python tools read off a
// function: __name__, __qualname__, __module__, __doc__, __signature__ and a
// __dict__. That is enough for inspect.signature and for tf.function, which
// wraps and traces these objects like plain Python functions. As a descriptor
// it binds like a function, so it also serves as a method.
#pragma once

#include "kit/args.h"
#include "kit/errors.h"
#include "kit/values.h"

#include <functional>
#include <initializer_list>
#include <utility>

namespace kit {

using Body = std::function<nb::object(Call&)>;

struct Function {
    Spec spec;
    nb::object globals;  // the defining module's __dict__
    Body body;
};

namespace detail {

inline PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        Function* fn = nb::inst_ptr<Function>(self);
        Call call = bind(fn->spec, fn->globals, args, kwargs);
        return fn->body(call).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (std::exception& e) {
        set_python_error(e);
    }
    return nullptr;
}

// Binds like a Python function: through an instance it becomes a bound method.
inline PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// Reads like a Python function's: "<function qualname at 0x...>".
inline PyObject* function_repr(PyObject* self) {
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (!qualname) return nullptr;
    PyObject* text = PyUnicode_FromFormat("<function %U at %p>", qualname, self);
    Py_DECREF(qualname);
    return text;
}

inline PyType_Slot function_slots[] = {
    {Py_tp_repr, (void*)function_repr},
    {Py_tp_call, (void*)function_call},
    {Py_tp_descr_get, (void*)function_get},
    {0, nullptr},
};

inline nb::object signature_of(const Spec& spec) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::list parameters;
    size_t first_default = spec.required();
    for (size_t i = 0; i < spec.params.size(); ++i) {
        nb::dict options;
        if (i >= first_default) options["default"] = spec.defaults[i - first_default];
        parameters.append(parameter(spec.params[i], parameter.attr("POSITIONAL_OR_KEYWORD"), **options));
    }
    if (!spec.var_args.empty()) parameters.append(parameter(spec.var_args, parameter.attr("VAR_POSITIONAL")));
    for (size_t i = 0; i < spec.kwonly.size(); ++i) {
        nb::dict options;
        if (spec.kwonly_defaults[i].is_valid()) options["default"] = spec.kwonly_defaults[i];
        parameters.append(parameter(spec.kwonly[i], parameter.attr("KEYWORD_ONLY"), **options));
    }
    if (!spec.var_kwargs.empty()) parameters.append(parameter(spec.var_kwargs, parameter.attr("VAR_KEYWORD")));
    return inspect.attr("Signature")(parameters);
}

}  // namespace detail

// Registers the module's function type. Every module calls this first.
inline void install(nb::module_& m) {
    // An import retried after a failed one finds the type still registered.
    if (nb::type<Function>().is_valid()) return;
    nb::class_<Function> cls(m, "function", nb::dynamic_attr(), nb::is_weak_referenceable(),
                             nb::type_slots(detail::function_slots));
    // No module-level name holds the type (star imports and dir() would show
    // it), so it keeps one reference of its own: the functions made later,
    // closures included, need it registered for the life of the process.
    cls.inc_ref();
    nb::delattr(m, "function");
    // Functions held by caches that outlive the modules (tf.function traces,
    // pytest parameters) are still alive at exit; that is no leak to report.
    nb::set_leak_warnings(false);
}

// A new function object; `module_globals` is the defining module's __dict__.
inline nb::object make_function(nb::handle module_globals, Spec spec, Body body,
                                const char* doc = nullptr) {
    std::string name = spec.name(), qualname = spec.qualname;
    nb::object signature = detail::signature_of(spec);
    nb::object fn = nb::cast(Function{std::move(spec), nb::borrow(module_globals), std::move(body)},
                             nb::rv_policy::move);
    nb::setattr(fn, "__name__", nb::str(name.c_str()));
    nb::setattr(fn, "__qualname__", nb::str(qualname.c_str()));
    nb::setattr(fn, "__module__", nb::borrow(PyDict_GetItemString(module_globals.ptr(), "__name__")));
    nb::setattr(fn, "__doc__", doc ? nb::object(nb::str(doc)) : nb::none());
    nb::setattr(fn, "__signature__", signature);
    return fn;
}

// `def name(...)` at module level: the function becomes a module attribute.
inline nb::object def(nb::module_& m, Spec spec, Body body, const char* doc = nullptr) {
    std::string name = spec.name();
    nb::object fn = make_function(m.attr("__dict__"), std::move(spec), std::move(body), doc);
    nb::setattr(m, name.c_str(), fn);
    return fn;
}

// The `inner` function that a factory returns, qualified by the factory's
// name ("random_crop.<locals>.inner"). `params` are inner's own parameters.
inline nb::object closure(const Call& factory_call, const std::string& factory_qualname,
                          Spec spec, Body body) {
    spec.qualname = factory_qualname + ".<locals>." + spec.qualname;
    return make_function(factory_call.globals, std::move(spec), std::move(body));
}

// Records declared types as annotation texts, on the function and in its
// signature (`returns`, when given, as the return annotation). Nothing
// enforces them: the texts are for readers and tools.
inline void annotate(nb::handle fn, std::initializer_list<std::pair<const char*, const char*>> params,
                     const char* returns = nullptr) {
    nb::dict annotations;
    nb::object signature = fn.attr("__signature__");
    nb::list parameters;
    for (nb::handle parameter : signature.attr("parameters").attr("values")()) {
        nb::object annotated = nb::borrow(parameter);
        for (auto [name, text] : params)
            if (equals_text(parameter.attr("name"), name)) {
                annotations[name] = text;
                annotated = parameter.attr("replace")(nb::arg("annotation") = text);
            }
        parameters.append(annotated);
    }
    nb::dict options;
    options["parameters"] = parameters;
    if (returns) {
        annotations["return"] = returns;
        options["return_annotation"] = returns;
    }
    nb::setattr(fn, "__annotations__", annotations);
    nb::setattr(fn, "__signature__", signature.attr("replace")(**options));
}

// A Python class built by the module body, with kit functions as methods
// (their Spec qualnames read "Class.method" and list `self` first).
inline nb::object make_class(nb::module_& m, const char* name, nb::dict members,
                             nb::tuple bases = nb::tuple(), const char* doc = nullptr) {
    members["__module__"] = m.attr("__name__");
    members["__qualname__"] = nb::str(name);
    if (doc) members["__doc__"] = nb::str(doc);
    nb::object cls = nb::borrow((PyObject*)&PyType_Type)(nb::str(name), bases, members);
    nb::setattr(m, name, cls);
    return cls;
}

// A method for make_class: `qualname` is "Class.method".
inline nb::object method(nb::module_& m, Spec spec, Body body, const char* doc = nullptr) {
    return make_function(m.attr("__dict__"), std::move(spec), std::move(body), doc);
}

}  // namespace kit
