// Module initialisation whose errors reach the importer unchanged.
//
// nanobind's NB_MODULE turns any Python error raised by a module body (a
// missing framework, a settings file that is not UTF-8) into an ImportError
// "Encountered an error while initializing the extension.", with the real
// error only chained. A Python module's import raises the error itself, so
// that `except ModuleNotFoundError` and `error.name` work; this NB_MODULE
// does the same. It replaces nanobind's for every module, since each one
// includes the kit first; it is nanobind's own definition but for the
// handling of a Python error.
#pragma once

#include <nanobind/nanobind.h>

#if NB_VERSION_MAJOR != 3 || NB_VERSION_MINOR != 1
#  error "kit/module.h follows nanobind 3.1's NB_MODULE: compare it with the new version's"
#endif

#undef NB_MODULE
#define NB_MODULE(name, variable) KIT_MODULE_IMPL(name, variable)
#define KIT_MODULE_IMPL(name, variable)                                        \
    static void kit_##name##_body(nanobind::module_);                         \
    static int kit_##name##_exec(PyObject *m) {                               \
        nanobind::detail::internals =                                          \
            NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);                         \
        if (!nanobind::detail::internals)                                      \
            return -1;                                                         \
        try {                                                                  \
            kit_##name##_body(nanobind::borrow<nanobind::module_>(m));         \
            return 0;                                                          \
        } catch (nanobind::python_error &e) {                                  \
            e.restore();                                                       \
        } catch (const std::exception &e) {                                    \
            PyErr_SetString(PyExc_ImportError, e.what());                      \
        }                                                                      \
        return -1;                                                             \
    }                                                                          \
    static PyObject *kit_##name##_def = nullptr;                               \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);       \
    extern "C" PyObject *PyInit_##name(void) {                                 \
        nanobind::detail::init_singletons();                                   \
        if (!nanobind::detail::nb_backend_init(#name))                         \
            return nullptr;                                                    \
        if (!kit_##name##_def)                                                 \
            kit_##name##_def = NB_CALL(module_new)(                            \
                #name, nullptr, (void *) kit_##name##_exec,                    \
                NB_ABI_MINOR_TAG);                                             \
        return kit_##name##_def;                                               \
    }                                                                          \
    void kit_##name##_body(nanobind::module_ variable)
