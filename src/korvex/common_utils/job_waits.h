// What the job client waits on, made so that a signal cannot break it.
//
// A signal's handler (a Ctrl-C's KeyboardInterrupt, a scheduler's SIGTERM)
// runs on the main thread wherever Python code runs next, and may call the
// client again. So the client never holds a lock while Python code runs,
// and never waits on a Python lock: an exception raised between such a
// lock's acquire and its release leaves it held, and a handler that waits
// on a lock its own thread holds waits for ever.
//
// Instead, each thing the client waits on has a `Monitor`: a C++ mutex, a
// condition variable and a count of changes. The mutex is held only for a
// few C++ statements that make no Python object and call no Python code
// (so no handler can run inside them), by threads holding the GIL or not;
// nobody ever waits for the GIL while holding it. Waits release the GIL
// and go in short slices: between two slices, signal handlers run, with
// no lock of the client held, and an exception they raise propagates from
// the wait as from any blocking call of the host.
#pragma once

#include "kit/kit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace job_reporting {

using Clock = std::chrono::steady_clock;

// Between two slices of a wait, handlers of signals that came meanwhile run.
constexpr std::chrono::milliseconds WAIT_SLICE{20};

struct Monitor {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t changes = 0;
    virtual ~Monitor() = default;
};

const char* const MONITOR_CAPSULE = "korvex.job_reporter.Monitor";

// A capsule that owns `monitor`: the Python object that keeps it alive as
// long as anything that waits on it, or announces to it, holds that object.
inline nb::object capsule_of(Monitor* monitor) {
    PyObject* capsule = PyCapsule_New(monitor, MONITOR_CAPSULE, [](PyObject* self) {
        delete static_cast<Monitor*>(PyCapsule_GetPointer(self, MONITOR_CAPSULE));
    });
    if (!capsule) {
        delete monitor;
        throw nb::python_error();
    }
    return nb::steal(capsule);
}

template <class Kind = Monitor>
Kind& monitor_in(nb::handle capsule) {
    void* monitor = PyCapsule_GetPointer(capsule.ptr(), MONITOR_CAPSULE);
    if (!monitor) throw nb::python_error();
    return *static_cast<Kind*>(static_cast<Monitor*>(monitor));
}

// Counts a change and wakes whoever waits for one.
inline void announce(Monitor& monitor) {
    {
        std::lock_guard<std::mutex> hold(monitor.mutex);
        ++monitor.changes;
    }
    monitor.changed.notify_all();
}

inline uint64_t changes_of(Monitor& monitor) {
    std::lock_guard<std::mutex> hold(monitor.mutex);
    return monitor.changes;
}

inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Takes the GIL back after a wait. Once the interpreter finalizes, taking
// it would end a thread other than the main one inside these C++ frames,
// whose objects would then be freed without the GIL: such a thread waits
// for the process to end instead.
inline void take_gil_back(PyThreadState* state, bool main_thread) {
    while (!main_thread && interpreter_finalizing()) std::this_thread::sleep_for(std::chrono::hours(1));
    PyEval_RestoreThread(state);
}

// A wait's end: none for no limit (infinite seconds, or more than the
// clock can count).
inline std::optional<Clock::time_point> deadline_in(std::optional<double> seconds) {
    if (!seconds || !(*seconds < 1e9)) return std::nullopt;
    auto span = std::chrono::duration<double>(std::max(*seconds, 0.0));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

inline std::optional<double> seconds_until(std::optional<Clock::time_point> deadline) {
    if (!deadline) return std::nullopt;
    return std::chrono::duration<double>(*deadline - Clock::now()).count();
}

// Waits until `settled()` holds, or until the deadline; gives whether it
// holds. `settled` runs with the GIL, between slices of the wait; on the
// main thread, so do the handlers of signals that came meanwhile, and an
// exception one raises propagates from here (unless `signals` is false: a
// wait that ends in a moment and must not end early leaves them pending,
// for the next Python code).
template <class Settled>
bool wait_until(Monitor& monitor, Settled&& settled, std::optional<Clock::time_point> deadline,
                bool signals = true) {
    bool main_thread = _PyOS_IsMainThread();
    for (;;) {
        uint64_t seen = changes_of(monitor);
        if (settled()) return true;
        Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) return false;
        Clock::time_point until = deadline ? std::min(*deadline, now + WAIT_SLICE) : now + WAIT_SLICE;
        PyThreadState* state = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> hold(monitor.mutex);
            monitor.changed.wait_until(hold, until, [&] { return monitor.changes != seen; });
        }
        take_gil_back(state, main_thread);
        if (signals && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

template <class Settled>
bool wait_for(Monitor& monitor, Settled&& settled, std::optional<double> seconds, bool signals = true) {
    return wait_until(monitor, std::forward<Settled>(settled), deadline_in(seconds), signals);
}

// A wait's seconds as the host gives them: None for no limit.
inline std::optional<double> seconds_of(nb::handle timeout) {
    if (timeout.is_none()) return std::nullopt;
    return nb::cast<double>(nb::float_(timeout));
}

// The job client's stop event: `set`, `clear`, `is_set` and `wait(timeout)`
// as the host's Event, without its Python lock.
struct Flag : Monitor {
    bool raised = false;
};

const char* const STOP_EVENT_DOC =
    "An event that finishing sets to stop the job client's work: `set`, `clear`, `is_set` and "
    "`wait(timeout)`, as threading.Event, waited on without Python locks.";

enum { SELF_EVENT };

inline Flag& flag_of(nb::handle event) { return monitor_in<Flag>(event.attr("core")); }

inline bool flag_raised(Flag& flag) {
    std::lock_guard<std::mutex> hold(flag.mutex);
    return flag.raised;
}

inline void raise_flag(Flag& flag, bool raised) {
    {
        std::lock_guard<std::mutex> hold(flag.mutex);
        flag.raised = raised;
        ++flag.changes;
    }
    flag.changed.notify_all();
}

inline void define_stop_event(nb::module_& m) {
    using kit::Spec;
    nb::dict members;
    members["__slots__"] = nb::make_tuple("core");
    members["__init__"] = kit::method(m, Spec("StopEvent.__init__", {"self"}), [](kit::Call& c) {
        nb::setattr(c[SELF_EVENT], "core", capsule_of(new Flag()));
        return nb::none();
    });
    members["set"] = kit::method(m, Spec("StopEvent.set", {"self"}), [](kit::Call& c) {
        raise_flag(flag_of(c[SELF_EVENT]), true);
        return nb::none();
    });
    members["clear"] = kit::method(m, Spec("StopEvent.clear", {"self"}), [](kit::Call& c) {
        raise_flag(flag_of(c[SELF_EVENT]), false);
        return nb::none();
    });
    members["is_set"] = kit::method(m, Spec("StopEvent.is_set", {"self"}), [](kit::Call& c) {
        return nb::bool_(flag_raised(flag_of(c[SELF_EVENT])));
    });
    members["wait"] = kit::method(m, Spec("StopEvent.wait", {"self", "timeout"}, {nb::none()}), [](kit::Call& c) {
        Flag& flag = flag_of(c[SELF_EVENT]);
        return nb::bool_(wait_for(flag, [&] { return flag_raised(flag); }, seconds_of(c[1])));
    });
    kit::make_class(m, "StopEvent", members, nb::tuple(), STOP_EVENT_DOC);
}

}  // namespace job_reporting
