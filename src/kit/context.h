// `with cm:` from C++: the context manager is always exited, with the error's
// details when one propagates, exactly as the host's `with` statement does.
#pragma once

#include <nanobind/nanobind.h>

#include "kit/errors.h"

#include <utility>

namespace nb = nanobind;

namespace kit {

template <class F>
auto with_context(nb::handle manager, F&& body) -> decltype(body()) {
    nb::object exit = manager.type().attr("__exit__");
    manager.type().attr("__enter__")(manager);
    // The frameworks' managers used here never swallow an error, and the
    // body has no value to return then, so it always propagates. The exit
    // runs once the error is held as an object (kit/errors.h).
    auto exit_with = [&](nb::handle error) {
        nb::object traceback = nb::steal(PyException_GetTraceback(error.ptr()));
        exit(manager, error.type(), error, traceback.is_valid() ? traceback : nb::none());
    };
    if constexpr (std::is_void_v<decltype(body())>) {
        on_failure(std::forward<F>(body), exit_with);
        exit(manager, nb::none(), nb::none(), nb::none());
    } else {
        auto result = on_failure(std::forward<F>(body), exit_with);
        exit(manager, nb::none(), nb::none(), nb::none());
        return result;
    }
}

}  // namespace kit
