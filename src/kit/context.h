// `with cm:` from C++: the context manager is always exited, with the error's
// details when one propagates, exactly as the host's `with` statement does.
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>
#include <utility>

namespace nb = nanobind;

namespace kit {

template <class F>
auto with_context(nb::handle manager, F&& body) -> decltype(body()) {
    using Result = decltype(body());
    nb::object exit = manager.type().attr("__exit__");
    manager.type().attr("__enter__")(manager);
    auto run = [&]() {
        try {
            return body();
        } catch (nb::python_error& error) {
            // The frameworks' managers used here never swallow an error, and
            // the body has no value to return then, so it always propagates.
            nb::handle traceback = error.traceback();
            exit(manager, error.type(), error.value(), traceback.is_valid() ? traceback : nb::none());
            throw;
        } catch (...) {
            exit(manager, nb::none(), nb::none(), nb::none());
            throw;
        }
    };
    if constexpr (std::is_void_v<Result>) {
        run();
        exit(manager, nb::none(), nb::none(), nb::none());
    } else {
        Result result = run();
        exit(manager, nb::none(), nb::none(), nb::none());
        return result;
    }
}

}  // namespace kit
