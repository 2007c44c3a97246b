// A phase's entry point that marks the run's Logger when the phase fails
// once it has armed that Logger, so once the run's job has started (the
// model failing mid-phase, the tracker failing to start, a Ctrl-C): a job
// the run then leaves open ends as failed at exit, naming the failure. An
// explicit finish of the run decides as it is told.
#pragma once

#include "kit/kit.h"

namespace failed_phase {

// A SystemExit that asks for a clean exit ends no run as failed.
inline bool clean_exit(nb::handle error) {
    if (!nb::isinstance(error, PyExc_SystemExit)) return false;
    nb::object code = error.attr("code");
    return code.is_none() || code.equal(nb::int_(0));
}

// While a phase runs, the Logger notes, per thread, the Logger it arms
// (run_ledger's `phase_logger`): the one this call armed, when it did. The
// note goes with the phase, so that it keeps no Logger alive.
inline kit::Body marking_the_logger(kit::Body entry) {
    return [entry](kit::Call& c) -> nb::object {
        nb::object armed = nb::module_::import_("korvex.common_utils.run_ledger").attr("phase_logger");
        bool within_phase = nb::hasattr(armed, "logger");  // a phase called by a phase
        nb::object outer = kit::attribute_or_none(armed, nb::str("logger"));
        nb::setattr(armed, "logger", nb::none());
        nb::object result;
        nb::object failure = kit::failure_of([&] { result = entry(c); });
        nb::object logger = armed.attr("logger");
        if (within_phase) nb::setattr(armed, "logger", outer);
        else nb::delattr(armed, "logger");
        if (failure.is_none()) return result;
        // The phase's own failure is what the caller gets, whatever the marking meets.
        if (!logger.is_none() && !clean_exit(failure)) kit::failure_of([&] { logger.attr("mark_failed")(failure); });
        kit::rethrow(failure);
    };
}

}  // namespace failed_phase
