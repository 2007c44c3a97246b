// Loading both frameworks into one process.
//
// TensorFlow loads its native libraries into the process's global scope, and
// they carry a copy of LLVM. triton's native library carries another; torch
// loads it late, with torch._dynamo (torchvision, timm and transformers ask
// for that at import). Loaded after TensorFlow's, triton's library binds its
// LLVM references to TensorFlow's copy, and its static initialisers crash the
// interpreter.
//
// So korvex loads triton's library itself, ahead of triton's import (which
// then finds it loaded), and only that library:
// - while no LLVM is in the global scope, as the import would load it;
// - after TensorFlow, with its own symbols bound ahead of the global scope
//   (RTLD_DEEPBIND). Sanitizer runtimes end the process on such a load, and
//   beside a memory allocator preloaded in place of the C library's, the
//   library would free with the C library's allocator what the rest of the
//   process allocated with the preloaded one. There triton cannot be loaded
//   after TensorFlow, so it is kept out of the process: PyTorch and the
//   libraries that ask for torch._dynamo run as where it is not installed,
//   and the module imports.
// Every framework module calls prepare_pytorch_side() before it imports its
// framework, so that once any of them is imported, the frameworks may follow
// in any order.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kit {

namespace nb = nanobind;

namespace detail {

// llvm::cl::Option::addArgument(), which every copy of LLVM calls from its
// static initialisers: found in the global scope, an LLVM is there to bind to.
inline constexpr const char* LLVM_SYMBOL = "_ZN4llvm2cl6Option11addArgumentEv";

// The runtimes that end the process when a library is loaded with RTLD_DEEPBIND.
inline constexpr const char* DEEPBIND_REFUSERS[] = {"__asan_init", "__tsan_init", "__msan_init", "__hwasan_init"};

// The C library, where RTLD_DEEPBIND exists, and the allocator functions that
// triton's library calls itself.
inline constexpr const char* C_LIBRARY = "libc.so.6";
inline constexpr const char* ALLOCATOR[] = {"malloc", "calloc", "realloc", "free"};
// The C library's malloc debugger: its replacements carry versioned names
// only, which a plain look-up does not return, and with its checks on its
// blocks are not the C library's. Without them it hands out the C library's
// own blocks. The C library reads the checks at start-up from MALLOC_CHECK_,
// or the tunable glibc.malloc.check among the name=value pairs of
// GLIBC_TUNABLES. korvex takes them as off only where each is unset or
// exactly "0": whatever the C library makes of any other value, keeping
// triton out is the safe side.
inline constexpr const char* MALLOC_DEBUGGER = "libc_malloc_debug.so.0";
inline constexpr const char* MALLOC_CHECK_VARIABLE = "MALLOC_CHECK_";
inline constexpr const char* TUNABLES_VARIABLE = "GLIBC_TUNABLES";
inline constexpr const char* MALLOC_CHECK_TUNABLE = "glibc.malloc.check";
inline constexpr const char* STARTUP_ENVIRONMENT = "/proc/self/environ";
inline constexpr const char* CHECKS_OFF = "0";

// The value of a name=value entry named name, or nullopt for another name.
// An entry without "=" has no value to call off: it counts as an empty one.
inline std::optional<std::string> value_of(const std::string& entry, const std::string& name) {
    if (entry.compare(0, name.size(), name) != 0) return std::nullopt;
    if (entry.size() == name.size()) return std::string();
    if (entry[name.size()] != '=') return std::nullopt;
    return entry.substr(name.size() + 1);
}

inline bool set_on(const std::string& entry, const char* name) {
    std::optional<std::string> level = value_of(entry, name);
    return level && *level != CHECKS_OFF;
}

inline bool tunable_checks_on(const std::string& tunables) {
    for (size_t start = 0; start <= tunables.size();) {
        size_t stop = std::min(tunables.find(':', start), tunables.size());
        if (set_on(tunables.substr(start, stop - start), MALLOC_CHECK_TUNABLE)) return true;
        start = stop + 1;
    }
    return false;
}

// The name=value entries of the environment the process started with, where
// /proc shows it, then those of the current one. The process may have
// dropped a setting from its own since the C library read it; but the C
// library cuts GLIBC_TUNABLES up where it started (a NUL after each value it
// read) and hands the process a whole copy. Either may hold all that is left.
inline std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    if (std::ifstream file(STARTUP_ENVIRONMENT, std::ios::binary); file)
        for (std::string entry; std::getline(file, entry, '\0');) entries.push_back(entry);
    for (const char* name : {MALLOC_CHECK_VARIABLE, TUNABLES_VARIABLE})
        if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
    return entries;
}

// A tunable that the C library cut off GLIBC_TUNABLES stands as an entry of its own.
inline bool malloc_checks_on() {
    for (const std::string& entry : environment_entries()) {
        if (set_on(entry, MALLOC_CHECK_VARIABLE) || set_on(entry, MALLOC_CHECK_TUNABLE)) return true;
        std::optional<std::string> tunables = value_of(entry, TUNABLES_VARIABLE);
        if (tunables && tunable_checks_on(*tunables)) return true;
    }
    return false;
}

// The file of triton's native library, found without importing triton (which
// would load it), or None. A stand-in for triton without a module spec has no
// file to find: its import, as it stands, is left to run.
inline nb::object triton_library_file() {
    nb::object spec;
    try {
        spec = nb::module_::import_("importlib.util").attr("find_spec")("triton");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return nb::none();
    }
    if (spec.is_none() || spec.attr("submodule_search_locations").is_none()) return nb::none();
    nb::object join = nb::module_::import_("os.path").attr("join");
    nb::list places;
    for (nb::handle location : spec.attr("submodule_search_locations")) places.append(join(location, "_C"));
    nb::object library = nb::module_::import_("importlib.machinery")
                             .attr("PathFinder")
                             .attr("find_spec")("triton._C.libtriton", places);
    return library.is_none() ? nb::none() : library.attr("origin");
}

// dlopen through ctypes; false when the library cannot be loaded (or, with
// RTLD_NOLOAD, is not loaded yet). A triton that cannot load fails its own
// import cleanly later.
inline bool load_library(nb::handle ctypes, nb::handle file, long mode) {
    try {
        ctypes.attr("CDLL")(file, nb::arg("mode") = mode);
        return true;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;
    }
}

inline bool in_global_scope(nb::handle ctypes, const char* symbol) {
    return nb::hasattr(ctypes.attr("CDLL")(nb::none()), symbol);
}

inline nb::object address(nb::handle ctypes, nb::handle library, const char* symbol) {
    return ctypes.attr("cast")(library.attr(symbol), ctypes.attr("c_void_p")).attr("value");
}

// Whether a memory allocator is preloaded in place of the C library's:
// bound to its own dependencies first, triton's library would take the C
// library's allocator functions, and the rest of the process the preloaded ones.
inline bool allocator_preloaded(nb::handle ctypes, nb::handle os) {
    long loaded_only = nb::cast<long>(os.attr("RTLD_NOW") | os.attr("RTLD_NOLOAD"));
    if (load_library(ctypes, nb::str(MALLOC_DEBUGGER), loaded_only) && malloc_checks_on()) return true;
    nb::object global = ctypes.attr("CDLL")(nb::none());
    nb::object c_library;
    try {
        c_library = ctypes.attr("CDLL")(C_LIBRARY, nb::arg("mode") = loaded_only);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return false;  // another C library: nothing known to compare with
    }
    for (const char* function : ALLOCATOR)
        if (!address(ctypes, global, function).equal(address(ctypes, c_library, function))) return true;
    return false;
}

enum class Triton { safe, unsafe_after_tensorflow };

inline Triton load_triton_library() {
    nb::module_ os = nb::module_::import_("os");
    // Where there are no dlopen flags, libraries share no global scope.
    if (!nb::hasattr(os, "RTLD_NOLOAD")) return Triton::safe;
    nb::object file = triton_library_file();
    if (file.is_none()) return Triton::safe;
    nb::module_ ctypes = nb::module_::import_("ctypes");
    // Local, as triton's import loads it by default: korvex adds no symbols to the global scope.
    long mode = nb::cast<long>(os.attr("RTLD_NOW"));
    if (load_library(ctypes, file, mode | nb::cast<long>(os.attr("RTLD_NOLOAD")))) return Triton::safe;
    if (!in_global_scope(ctypes, LLVM_SYMBOL)) {
        load_library(ctypes, file, mode);
        return Triton::safe;
    }
    if (!nb::hasattr(os, "RTLD_DEEPBIND")) return Triton::unsafe_after_tensorflow;
    for (const char* runtime : DEEPBIND_REFUSERS)
        if (in_global_scope(ctypes, runtime)) return Triton::unsafe_after_tensorflow;
    if (allocator_preloaded(ctypes, os)) return Triton::unsafe_after_tensorflow;
    load_library(ctypes, file, mode | nb::cast<long>(os.attr("RTLD_DEEPBIND")));
    return Triton::safe;
}

}  // namespace detail

// Called first by every framework module: where triton's library cannot be
// made safe here, triton is kept out of the process (importing it raises
// ModuleNotFoundError, and PyTorch finds no triton), rather than loaded later
// by whatever asks for torch._dynamo.
inline void prepare_pytorch_side() {
    if (detail::load_triton_library() == detail::Triton::safe) return;
    nb::module_::import_("sys").attr("modules")["triton"] = nb::none();
}

}  // namespace kit
