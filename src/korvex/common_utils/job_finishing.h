// Ending the job: `finish` and the exit hook wait for the step tasks,
// deliver the queue and end the job, all within job_finish_timeout; past
// it, the work stops and what is missing is counted. One finish runs at a
// time, whichever threads call it; a signal's handler that calls `finish`
// while the finish it interrupted runs below it on the same thread does
// that finish's remaining work itself. The exit hook runs in the
// interpreter's own order: after the interpreter has waited for the user's
// threads; it ends every job left open at once, under one bound.
#pragma once

#include "korvex/common_utils/step_queue.h"

namespace job_reporting {

// Finishing's own state on a client, in one declared shape: the client's
// `finishing`. The client's attributes that the other parts read stay
// beside it: `finished`, `finish_tried` (a finish has started, so no step
// is taken any more), `finish_timeout`, and `finish_deadline` and
// `stop_event`, which bound every request (job_transport.h).
const char* const FINISHING_STATE_DOC =
    "The state of a job client's finishing. `lock` (a C++ mutex) guards the choice, made by each finish call, "
    "between joining the finish under way, taking it over and starting one; `latest` is the latest finish, a Task "
    "that is running until it is settled with that finish's outcome, and None before the first; `runner` is the "
    "ident of the thread that runs or ran it; `error` and `error_message` are the outcome its job end carries "
    "(`failing`: whether `error` is true); `ending` tells that its job end request is under way, and "
    "`end_unanswered` that one went out and no answer came back; `interrupted` tells that a Ctrl-C stopped its "
    "work; `cut` tells that something else (a signal's handler that exits or raises) ended it early, leaving it "
    "to the exit hook; `at_exit` tells that the exit hook took the finishing over, and `exit_deadline` "
    "(monotonic seconds) bounds every finish made from then on; `reported` tells that a message already said "
    "the job is left open.";

inline void define_finishing_state(nb::module_& m) {
    nb::dict members;
    members["__slots__"] =
        nb::make_tuple("lock", "latest", "runner", "error", "error_message", "ending", "end_unanswered",
                       "failing", "interrupted", "cut", "at_exit", "exit_deadline", "reported");
    kit::make_class(m, "Finishing", members, nb::tuple(), FINISHING_STATE_DOC);
}

inline nb::object new_finishing_state(const kit::Call& c) {
    nb::object state = c.global("Finishing")();
    nb::setattr(state, "lock", capsule_of(new Monitor()));
    nb::setattr(state, "latest", nb::none());
    nb::setattr(state, "runner", nb::none());
    nb::setattr(state, "error", nb::bool_(false));
    nb::setattr(state, "error_message", nb::none());
    nb::setattr(state, "ending", nb::bool_(false));
    nb::setattr(state, "interrupted", nb::bool_(false));
    nb::setattr(state, "cut", nb::bool_(false));
    nb::setattr(state, "at_exit", nb::bool_(false));
    nb::setattr(state, "end_unanswered", nb::bool_(false));
    nb::setattr(state, "failing", nb::bool_(false));
    nb::setattr(state, "exit_deadline", nb::none());
    nb::setattr(state, "reported", nb::bool_(false));
    return state;
}

const char* const FAILED_WITH = "Failed with ";
const char* const FINISHING = "Finishing...";
const char* const END_REFUSED = "Failed to end job: ";

const char* const FINISH_TIMED_OUT =
    "The job service did not take the job's last records within the finish time-out (job_finish_timeout, ";

const char* const FINISH_INTERRUPTED = "Finishing was interrupted: ";
const char* const JOB_LEFT_OPEN = " is left open";
const char* const UNANSWERED = " of them went out without an answer: the service may have taken those)";
const char* const ALL_DELIVERED = "every step was delivered, but the job was not ended";
const char* const END_UNANSWERED =
    "every step was delivered, and the job's end went out without an answer: the service may have taken it";
const char* const LEFT_OPEN_AT_EXIT =
    "The job was left open: an earlier finish did not end it, and the process is exiting";

const char* const WATCHDOG_NAME = "korvex-finish-watchdog";
const char* const EXIT_FINISH_NAME = "korvex-exit-finish";

// How long stopped workers get to return their payloads to the queue before
// what is missing is counted: their waits and connections are cut already.
const double STOP_GRACE = 1.0;

// Whether a job end request may have reached the service without its
// answer reaching the client: one went out unanswered, or one is under way
// (another thread's, stopped meanwhile).
inline bool end_went_out_unanswered(nb::handle self) {
    nb::object state = self.attr("finishing");
    return kit::truthy(state.attr("end_unanswered")) || kit::truthy(state.attr("ending"));
}

// "; job <id> is left open": several jobs can be left open at once. When
// its end went out unanswered, it may be.
inline nb::object left_open(nb::handle self) {
    nb::object job_id = self.attr("job_id");
    nb::object job = job_id.is_none() ? nb::object(nb::str("; the job")) : nb::str("; job ") + kit::text(job_id);
    return job + nb::str(end_went_out_unanswered(self) ? " may be left open" : JOB_LEFT_OPEN);
}

inline nb::object not_delivered(Py_ssize_t count) {
    return kit::text(nb::int_(count)) + nb::str(count == 1 ? " step was" : " steps were") + nb::str(" not delivered");
}

// The finish deadline on the waits' clock, `later` seconds after it (none:
// no limit).
inline std::optional<Clock::time_point> deadline_of_finish(const kit::Call& c, nb::handle self, double later = 0) {
    std::optional<double> left = time_left(c, self);
    if (!left) return std::nullopt;
    return deadline_in(*left + later);
}

// Stops the client's work: step tasks not yet started are dropped (their
// steps count as not delivered, and a later finish runs them), and the ones
// at work give up at once,
// their waits ended and their connections shut, returning what they held
// to the queue. Nothing of the client is left for the process to wait for.
inline void stop_work(const kit::Call& c, nb::handle self) {
    self.attr("stop_event").attr("set")();
    self.attr("thread_pool").attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = true);
    shut_connections(c, self);
    wait_for_tasks(self.attr("futures"), deadline_in(STOP_GRACE));
}

// The steps not delivered, and of them those that went out without an
// answer (the service may have taken those).
inline nb::object what_was_not_delivered(nb::handle self) {
    Py_ssize_t lost = undelivered_steps(self);
    const char* all_delivered = end_went_out_unanswered(self) ? END_UNANSWERED : ALL_DELIVERED;
    nb::object outcome = lost ? not_delivered(lost) : nb::object(nb::str(all_delivered));
    Py_ssize_t unanswered = unanswered_steps(self);
    if (unanswered)
        outcome = outcome + nb::str(" (") + kit::text(nb::int_(unanswered)) + nb::str(UNANSWERED);
    return outcome;
}

// Finishing ran out of time, or a Ctrl-C on another caller waiting for it
// stopped its work: the work stops, and the caller learns how many steps
// are missing (with the last request's failure as the cause, when there is
// one). The job stays open: a later finish tries again.
[[noreturn]] inline void give_up_finishing(const kit::Call& c, nb::handle self, nb::handle cause = nb::none()) {
    stop_work(c, self);
    nb::object outcome = what_was_not_delivered(self);
    nb::object message =
        kit::truthy(self.attr("finishing").attr("interrupted"))
            ? nb::str(FINISH_INTERRUPTED) + outcome + left_open(self)
            : nb::str(FINISH_TIMED_OUT) + nb::str("{:g}").attr("format")(self.attr("finish_timeout")) + nb::str(" s): ") +
                  outcome;
    nb::object error = c.global("LoggingError")(message);
    nb::setattr(error, "__cause__", cause);
    kit::raise_instance(error);
}

// Between two rounds of the retry policy's attempts, finishing waits as
// long as the policy's longest back-off, within the time left.
inline void wait_a_round(const kit::Call& c, nb::handle self) {
    nb::object policy = self.attr("session").attr("get_adapter")(self.attr("base_url")).attr("max_retries");
    double longest = nb::cast<double>(nb::float_(policy.attr("backoff_factor"))) *
                     std::pow(2.0, nb::cast<double>(nb::float_(policy.attr("total"))) - 1);
    nb::object wait = within_time_left(c, policy, nb::float_(longest));
    if (nb::cast<double>(wait) > 0) c.global("pause")(self.attr("stop_event"), wait);
}

// Whether a step task ended cut off by finishing (its step still pending).
inline bool ended_cut_off(const kit::Call& c, nb::handle future) {
    if (!kit::truthy(future.attr("done")()) || kit::truthy(future.attr("cancelled")())) return false;
    return nb::isinstance(future.attr("exception")(), c.global("StepCutOff"));
}

// The step tasks that an earlier finish dropped before they started, or cut
// off, run now, on a pool of their own.
inline void run_dropped_step_tasks(const kit::Call& c, nb::handle self) {
    nb::list futures = nb::borrow<nb::list>(self.attr("futures"));
    nb::object pool;
    for (Py_ssize_t i = 0; i < nb::len(futures); ++i) {
        nb::object future = futures[i];
        bool dropped = kit::truthy(future.attr("cancelled")()) || ended_cut_off(c, future);
        if (!dropped || future.attr("step_arguments").is_none()) continue;
        if (!pool.is_valid()) {
            pool = new_step_pool(c);
            nb::setattr(self, "thread_pool", pool);
        }
        nb::object arguments = arguments_to_run_again(c, future);
        nb::object again = pool.attr("submit")(self.attr("log_thread"), arguments[0], arguments[1], arguments[2]);
        nb::setattr(again, "step_arguments", arguments);
        again.attr("add_done_callback")(self.attr("log_thread_callback"));
        futures[i] = again;
    }
    if (pool.is_valid()) pool.attr("shutdown")(nb::arg("wait") = false);
}

// Waits for the step tasks, so that the last batches hold every payload.
inline void wait_for_step_tasks(const kit::Call& c, nb::handle self) {
    nb::object futures = self.attr("futures");
    if (!wait_for_tasks(futures, deadline_of_finish(c, self))) give_up_finishing(c, self);
    // A task cut off at the deadline ended just in time; its step did not.
    for (nb::handle future : futures)
        if (ended_cut_off(c, future)) give_up_finishing(c, self);
    futures.attr("clear")();
}

inline bool queue_empty(nb::handle self) {
    bool empty = false;
    with_queue_lock(self, [&](QueueLock&) { empty = PyList_GET_SIZE(self.attr("batch_payloads").ptr()) == 0; });
    return empty;
}

inline bool job_ended(nb::handle self) { return kit::truthy(self.attr("finished")); }

// Whether a request's failure is the service's or the transport's (a
// refusal, an error of the connection), which a later round may mend; any
// other error raised inside a request (a signal's handler that raised
// there, a logging handler's) is no failure of the service.
inline bool failed_to_deliver(const kit::Call& c, nb::handle failure) {
    return nb::isinstance(failure, c.global("LoggingError")) || nb::isinstance(failure, c.global("RequestException"));
}

// Sends the queue, round after round of the retry policy, until it is empty
// or the time is spent.
inline void deliver_queue(const kit::Call& c, nb::handle self) {
    while (!queue_empty(self) && !job_ended(self)) {
        nb::object failure = kit::failure_of([&] { self.attr("upload_log_batch")(); });
        if (failure.is_none()) continue;
        if (!failed_to_deliver(c, failure)) kit::rethrow(failure);
        if (!out_of_time(c, self)) wait_a_round(c, self);
        if (out_of_time(c, self)) give_up_finishing(c, self, failure);
    }
}

// The job end request's own hook: the job has ended as soon as requests
// has the service's answer, before anything else runs on this thread, so
// that no Ctrl-C or handler landing after it says the job was not ended.
inline nb::object end_answer_hook(const kit::Call& c, nb::handle self) {
    nb::object client = nb::borrow(self);
    return kit::closure(c, "KorvexLogger.finish", kit::Spec("end_answered", {"response"}).star_kwargs("kwargs"),
                        [client](kit::Call& g) {
                            nb::handle response = g[0];
                            if (answer_ok(response) && !kit::truthy(response.attr("is_redirect"))) {
                                nb::setattr(client, "finished", nb::bool_(true));
                                nb::setattr(client.attr("finishing"), "end_unanswered", nb::bool_(false));
                            }
                            return nb::none();
                        });
}

// Sends the job end request once; gives the failure to retry, or None once
// the service took it. `ending` tells, meanwhile, that the request is under
// way; `end_unanswered`, after it, that it may have gone out and had no
// answer (an error of the transport that says so, or anything else that
// stopped it: a Ctrl-C, a signal's handler).
inline nb::object try_to_end_job(const kit::Call& c, nb::handle self, nb::handle body) {
    nb::object state = self.attr("finishing");
    nb::dict hooks;
    hooks["response"] = end_answer_hook(c, self);
    nb::setattr(state, "ending", nb::bool_(true));
    nb::object response, failure = nb::none();
    bool went_out = false;
    try {
        response = post(c, self, JOB_END_PATH, body, hooks);
    } catch (nb::python_error& e) {
        went_out = !e.matches(c.global("RequestException").ptr()) || sent_without_answer(c, e);
        failure = nb::borrow(e.value());
    }
    nb::setattr(state, "ending", nb::bool_(false));
    if (went_out && !job_ended(self)) nb::setattr(state, "end_unanswered", nb::bool_(true));
    if (!failure.is_none() && !nb::isinstance(failure, c.global("RequestException"))) kit::rethrow(failure);
    // A signal's handler that landed inside this request ended the job
    // meanwhile: its end's answer holds, whatever this one says (the
    // service may refuse an end it took already).
    if (job_ended(self)) return nb::none();
    if (!failure.is_none()) return failure;
    if (answer_ok(response)) return nb::none();
    if (refused_for_good(response))
        kit::raise(PyExc_Exception, END_REFUSED + nb::cast<std::string>(kit::text(response)));
    return c.global("LoggingError")(nb::str(END_REFUSED).attr("rstrip")(": "), response);
}

// Ends the job, round after round, until the service takes the end, refuses
// it for good, or the time is spent. Each round carries the outcome asked
// for by then: a signal's handler that finishes meanwhile may ask for a
// failure.
inline void end_job(const kit::Call& c, nb::handle self) {
    nb::object state = self.attr("finishing");
    while (!job_ended(self)) {
        nb::dict body;
        body["job_id"] = self.attr("job_id");
        body["error"] = state.attr("error");
        body["error_message"] = state.attr("error_message");
        nb::object failure = try_to_end_job(c, self, body);
        if (failure.is_none()) {
            // Ended from now on: a signal's handler that lands before this
            // finish is through sends no second end.
            nb::setattr(self, "finished", nb::bool_(true));
            return;
        }
        if (!out_of_time(c, self)) wait_a_round(c, self);
        if (out_of_time(c, self)) give_up_finishing(c, self, failure);
    }
}

// Whether no message has said yet, since this finish began (at exit: since
// the exit began), that the job is left open; the first caller says it.
inline bool first_report(nb::handle self) {
    nb::object state = self.attr("finishing");
    std::lock_guard<std::mutex> hold(monitor_in(state.attr("lock")).mutex);
    if (state.attr("reported").is(Py_True)) return false;
    nb::setattr(state, "reported", nb::bool_(true));
    return true;
}

// A Ctrl-C while finishing: the work stops at once, and the user learns
// what was not delivered (and so does a finish under way in another thread).
inline void interrupted(const kit::Call& c, nb::handle self) {
    nb::setattr(self.attr("finishing"), "interrupted", nb::bool_(true));
    stop_work(c, self);
    if (first_report(self))
        c.global("print_warning")(nb::str(FINISH_INTERRUPTED) + what_was_not_delivered(self) + left_open(self));
}

// The watchdog's body: it waits `seconds`, unless finish calls it off
// first, then stops the client's work and shuts its connections.
inline nb::object watchdog_body(const kit::Call& c, nb::handle self, nb::handle call_off, nb::handle seconds) {
    nb::object client = nb::borrow(self), cancel = nb::borrow(call_off), wait = nb::borrow(seconds);
    return kit::closure(c, "KorvexLogger.finish", kit::Spec("stop_at_deadline"), [client, cancel, wait](kit::Call& g) {
        if (kit::truthy(cancel.attr("wait")(wait))) return nb::none();
        client.attr("stop_event").attr("set")();
        shut_connections(g, client);
        return nb::none();
    });
}

// At the finish deadline, the watchdog stops the client's work and shuts
// its connections: a request whose answer trickles in, a byte now and then,
// never lets a read time out, and would hold finish, and the exit, for as
// long as the service keeps sending. It is a thread of its own that waits
// for the deadline or for finish to call it off; gives (call-off event,
// task), or None when there is no limit, or when the interpreter starts no
// thread any more (some versions refuse from the start of their exit on):
// each request is still cut to the time left.
inline nb::object start_watchdog(const kit::Call& c, nb::handle self) {
    nb::object seconds = wait_timeout(c, *time_left(c, self));
    if (seconds.is_none()) return nb::none();
    nb::object call_off = c.global("StopEvent")();
    nb::object task = new_task(c, watchdog_body(c, self, call_off, seconds), nb::tuple(), nb::none());
    if (!run_on_new_thread(c, nb::str(WATCHDOG_NAME), task)) return nb::none();
    return nb::make_tuple(call_off, task);
}

// The watchdog may be at work already (the deadline came for both at once):
// finish returns only after it, for at exit the interpreter shuts down
// next, under a watchdog thread that would still run. The wait is short
// and leaves signals for the code that follows.
inline void stop_watchdog(nb::handle watchdog) {
    if (watchdog.is_none()) return;
    watchdog[0].attr("set")();
    wait_for_task(watchdog[1], std::nullopt, false);
}

// Once the job has ended, the client is no longer among the open ones: the
// process keeps nothing of it.
inline void job_has_ended(const kit::Call& c, nb::handle self) {
    c.global("monitoring").attr("drain")();
    nb::setattr(self, "finished", nb::bool_(true));
    if (PySet_Discard(c.global("open_clients").ptr(), self.ptr()) < 0) throw nb::python_error();
}

// What a finish does after its start: the step tasks finish, the queue is
// delivered, and only then is the job ended. Each part ends at once when
// the job has ended meanwhile (a signal's handler that interrupted this
// finish ended it).
inline void finish_work(const kit::Call& c, nb::handle self) {
    self.attr("thread_pool").attr("shutdown")(nb::arg("wait") = false);
    run_dropped_step_tasks(c, self);
    wait_for_step_tasks(c, self);
    deliver_queue(c, self);
    end_job(c, self);
}

// The outcome the job end carries; call under the finishing lock.
inline void ask_for_outcome(nb::handle state, nb::handle error, nb::handle error_message, nb::handle failing) {
    nb::setattr(state, "error", error);
    nb::setattr(state, "error_message", error_message);
    nb::setattr(state, "failing", failing);
}

inline bool end_refused(nb::handle failure);

// Reports `error` as Python reports an error it cannot raise ("Exception
// ignored in: ...", through sys.unraisablehook).
inline void report_unraisable(nb::handle error, nb::handle where) {
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(error.ptr())), Py_NewRef(error.ptr()),
                  PyException_GetTraceback(error.ptr()));
    PyErr_WriteUnraisable(where.ptr());
}

// The code that a handler runs first: a function's or a lambda's, a bound
// method's, the function of a partial (however deeply wrapped), or a
// callable object's __call__. None for the host's own (SIG_DFL, a C
// function).
inline nb::object handler_code(const kit::Call& c, nb::handle handler) {
    nb::object callable = nb::borrow(handler);
    while (nb::isinstance(callable, c.global("partial"))) callable = callable.attr("func");
    nb::object function = kit::attribute_or_none(callable, nb::str("__func__"));
    if (!function.is_none()) callable = function;
    nb::object code = kit::attribute_or_none(callable, nb::str("__code__"));
    if (!code.is_none() || PyType_Check(callable.ptr())) return code;
    nb::object call = kit::attribute_or_none(callable.type(), nb::str("__call__"));
    return call.is_none() ? call : kit::attribute_or_none(call, nb::str("__code__"));
}

// The code of every Python function installed as a signal's handler.
inline nb::set signal_handler_codes(const kit::Call& c) {
    nb::set codes;
    nb::object signal = c.global("signal");
    for (nb::handle number : signal.attr("valid_signals")()) {
        nb::object handler;
        nb::object refused = kit::failure_of([&] { handler = signal.attr("getsignal")(number); });
        if (!refused.is_none()) {
            if (!nb::isinstance(refused, PyExc_Exception)) kit::rethrow(refused);
            continue;
        }
        nb::object code = handler_code(c, handler);
        if (!code.is_none()) codes.add(code);
    }
    return codes;
}

// Whether a frame that runs a handler's code was called as the handler:
// the host passes a handler the frame it interrupted, which is the caller
// of the handler's own frame; a direct call (a handler that is also the
// script's own way to stop, `stop()`) passes no such frame.
inline bool called_as_handler(nb::handle frame) {
    nb::object interrupted = frame.attr("f_back");
    if (interrupted.is_none()) return false;
    for (nb::handle value : frame.attr("f_locals").attr("values")()) {
        if (value.is(interrupted)) return true;
        if (nb::isinstance<nb::tuple>(value))  // a handler of `*args`
            for (nb::handle item : value)
                if (item.is(interrupted)) return true;
    }
    return false;
}

// Whether the caller runs inside a signal's handler: a frame of its stack
// runs a handler's code, called as the handler (handlers run on the main
// thread only).
inline bool called_by_signal_handler(const kit::Call& c) {
    if (!_PyOS_IsMainThread()) return false;
    nb::set codes = signal_handler_codes(c);
    if (codes.size() == 0) return false;
    PyFrameObject* current = PyEval_GetFrame();
    nb::object frame = current ? nb::borrow((PyObject*)current) : nb::object();
    while (frame.is_valid()) {
        nb::object code = nb::steal((PyObject*)PyFrame_GetCode((PyFrameObject*)frame.ptr()));
        if (codes.contains(code) && called_as_handler(frame)) return true;
        PyFrameObject* back = PyFrame_GetBack((PyFrameObject*)frame.ptr());
        frame = back ? nb::steal((PyObject*)back) : nb::object();
    }
    return false;
}

// Whether an ordinary error (not the finish's own: a refusal, a time-out)
// was raised by a signal's handler: a frame of its traceback runs a
// handler's code.
inline bool raised_by_signal_handler(const kit::Call& c, nb::handle failure) {
    if (failure.is_none() || !nb::isinstance(failure, PyExc_Exception) || failed_to_deliver(c, failure) ||
        end_refused(failure))
        return false;
    nb::set codes = signal_handler_codes(c);
    for (nb::object tb = failure.attr("__traceback__"); !tb.is_none(); tb = tb.attr("tb_next"))
        if (codes.contains(tb.attr("tb_frame").attr("f_code"))) return true;
    return false;
}

// A finish that a signal's handler runs (a scheduler's SIGTERM, say) is that
// handler's last work before it ends the process as it chooses. Another
// signal's handler that raises an ordinary error into it meanwhile (a
// DataLoader's, whose workers died of the same SIGTERM) does not stop it:
// the error is reported as Python reports one it cannot raise, and `work`
// goes on (runs `again`, else counts as done), within the same bound.
// Gives the failure that stopped `work`, or None once it is done.
// `by_handler` answers whether the finish runs inside a handler; it is
// asked only about such an error, which is rare.
template <class ByHandler, class Work>
nb::object despite_other_handlers(const kit::Call& c, nb::handle self, ByHandler&& by_handler, bool again,
                                  Work&& work) {
    for (;;) {
        nb::object failure = kit::failure_of(work);
        bool despite = false;
        nb::object asking = kit::failure_of([&] { despite = raised_by_signal_handler(c, failure) && by_handler(); });
        if (!asking.is_none()) return asking;
        if (!despite) return failure;
        report_unraisable(failure, self.attr("finish"));
        if (!again) return nb::none();
    }
}

// Whether a finish runs inside a signal's handler, looked up on the first
// question only: the stack walk is not paid by every finish, and finish's
// callers stay the same while it runs.
class CalledByHandler {
  public:
    explicit CalledByHandler(const kit::Call& c) : c_(c) {}
    bool operator()() {
        if (!known_) answer_ = called_by_signal_handler(c_);
        known_ = true;
        return answer_;
    }

  private:
    const kit::Call& c_;
    bool known_ = false, answer_ = false;
};

// Whether the job end request's refusal is what `failure` tells.
inline bool end_refused(nb::handle failure) {
    return failure.type().is(nb::handle(PyExc_Exception)) &&
           kit::truthy(nb::str(failure).attr("startswith")(END_REFUSED));
}

// Whether something other than finishing's own outcome (a time-out or a
// refused end, which the caller learns; a Ctrl-C, which says what was not
// delivered) ended a finish with its job open: a signal's handler that
// exits or raises inside it (a scheduler's SIGTERM), or the user's code
// that it ran (a logging handler, say).
inline bool cut_short(const kit::Call& c, nb::handle self, nb::handle failure) {
    if (failure.is_none() || job_ended(self) || nb::isinstance(failure, PyExc_KeyboardInterrupt)) return false;
    if (kit::truthy(self.attr("finishing").attr("at_exit"))) return false;  // no later exit to do it
    return !nb::isinstance(failure, c.global("LoggingError")) && !end_refused(failure);
}

// One finish: its work, everything within job_finish_timeout seconds,
// retrying as long as time is left. Past that, it gives up and leaves the
// job open; a later finish tries again, with a fresh bound. Unless it was
// cut short, the job's connections are closed on the way out (a later
// finish opens new ones): a process can run hundreds of jobs.
inline void run_finish(const kit::Call& c, nb::handle self, nb::handle error, nb::handle error_message) {
    // Set up before the first Python code (the console line), where a
    // signal's handler may take this finish over.
    nb::object state = self.attr("finishing");
    nb::setattr(self, "finish_tried", nb::bool_(true));
    nb::setattr(state, "interrupted", nb::bool_(false));
    nb::setattr(state, "end_unanswered", nb::bool_(false));
    bool at_exit = kit::truthy(state.attr("at_exit"));
    if (!at_exit) nb::setattr(state, "reported", nb::bool_(false));
    self.attr("stop_event").attr("clear")();
    // At exit, every finish keeps to the exit's one bound, whoever calls it.
    nb::object exit_deadline = state.attr("exit_deadline");
    nb::setattr(self, "finish_deadline", at_exit && !exit_deadline.is_none()
                                             ? exit_deadline
                                             : nb::object(c.global("monotonic")() + self.attr("finish_timeout")));
    // Its workers end once through their steps, even when this finish is
    // cut short on its first line.
    self.attr("thread_pool").attr("shutdown")(nb::arg("wait") = false);
    CalledByHandler by_handler(c);
    nb::object watchdog = nb::none();
    nb::object failure = despite_other_handlers(c, self, by_handler, true, [&] {
        if (watchdog.is_none()) watchdog = start_watchdog(c, self);
    });
    if (failure.is_none())
        failure = despite_other_handlers(c, self, by_handler, false, [&] {
            print_log(c, kit::truthy(error) ? joined(FAILED_WITH, error_message) : nb::object(nb::str(FINISHING)));
        });
    if (failure.is_none()) failure = despite_other_handlers(c, self, by_handler, true, [&] { finish_work(c, self); });
    if (nb::isinstance(failure, PyExc_KeyboardInterrupt) && !job_ended(self)) interrupted(c, self);
    // The exit hook does a finish cut short again, within its own bound.
    // The step workers go on meanwhile, so their connections stay open:
    // one closed under a batch under way has urllib3 send the batch again.
    bool cut = cut_short(c, self, failure);
    nb::setattr(self.attr("finishing"), "cut", nb::bool_(cut));
    stop_watchdog(watchdog);
    if (!cut) {
        nb::object closing = despite_other_handlers(c, self, by_handler, true, [&] { close_connections(self); });
        if (failure.is_none()) failure = closing;
    }
    if (failure.is_none())
        failure = despite_other_handlers(c, self, by_handler, true, [&] { job_has_ended(c, self); });
    if (!failure.is_none()) kit::rethrow(failure);
}

// A signal's handler called finish while the finish it interrupted runs
// below it on this thread, and cannot go on until the handler returns: this
// call does that finish's remaining work itself, on this thread (where the
// locks that the code below holds, a logging handler's among them, are its
// own), with its arguments and within its deadline, and answers with the
// outcome. The finish below, when it resumes, finds the job ended. When the
// job end request of the finish below is under way, its answer cannot be
// read here, and the handler may well end the process next: this call
// sends the job end again, as a retry does after an end that went out
// without an answer.
inline nb::object take_over_finish(const kit::Call& c, nb::handle self) {
    auto by_handler = [] { return true; };
    nb::object failure = despite_other_handlers(c, self, by_handler, true, [&] { finish_work(c, self); });
    if (nb::isinstance(failure, PyExc_KeyboardInterrupt) && !job_ended(self)) interrupted(c, self);
    if (failure.is_none())
        failure = despite_other_handlers(c, self, by_handler, true, [&] { job_has_ended(c, self); });
    if (!failure.is_none()) kit::rethrow(failure);
    return nb::none();
}

// Another thread's finish is under way: this call waits for its outcome
// (until that finish's deadline, and a moment more) and returns or raises
// it. A Ctrl-C while it waits stops that finish at once, as it would stop
// one of its own.
inline nb::object join_finish(const kit::Call& c, nb::handle self, nb::handle running) {
    std::optional<Clock::time_point> until = deadline_of_finish(c, self, 2 * STOP_GRACE);
    bool done = false;
    nb::object failure = kit::failure_of([&] { done = wait_for_tasks(nb::make_tuple(running), until); });
    if (!failure.is_none()) {
        if (nb::isinstance(failure, PyExc_KeyboardInterrupt) && !task_done(running)) interrupted(c, self);
        kit::rethrow(failure);
    }
    if (!done) give_up_finishing(c, self);
    running.attr("result")();
    return nb::none();
}

// Whether a finish is under way, in any thread.
inline bool finish_running(nb::handle self) {
    nb::object latest = self.attr("finishing").attr("latest");
    return !latest.is_none() && !task_done(latest);
}

// The choice a finish call makes, under the finishing lock.
enum class FinishChoice { ended, join, take_over, run };

// Ends the job once. The finish calls made while one runs, from any thread
// (the exit hook's among them), join it: one job end goes out, after the
// last batch, and each call returns or raises the same outcome. A call made
// by a signal's handler on the thread of the finish under way takes it over.
inline nb::object finish(kit::Call& c) {
    nb::handle self = c[SELF];
    if (!in_owner_process(c, self)) return nb::none();
    nb::object state = self.attr("finishing");
    // Made before the choice, which makes no Python object and runs no
    // Python code: no signal's handler can come between its reads and writes.
    nb::object mine = new_task(c, nb::none(), nb::tuple(), nb::none());
    nb::object me = c.global("get_ident")();
    nb::object failing = nb::bool_(kit::truthy(c[1]));
    FinishChoice choice = FinishChoice::run;
    nb::object running;
    {
        std::lock_guard<std::mutex> hold(monitor_in(state.attr("lock")).mutex);
        if (job_ended(self)) {
            choice = FinishChoice::ended;
        } else if (finish_running(self)) {
            running = state.attr("latest");
            choice = state.attr("runner").equal(me) ? FinishChoice::take_over : FinishChoice::join;
            // The outcome this call asks for wins over the one below it,
            // unless it asks for a success where that one asked for a
            // failure: no failure ends as a success.
            if (failing.is(Py_True) || !state.attr("failing").is(Py_True)) ask_for_outcome(state, c[1], c[2], failing);
        } else {
            nb::setattr(state, "latest", mine);
            nb::setattr(state, "runner", me);
            ask_for_outcome(state, c[1], c[2], failing);
        }
    }
    if (choice == FinishChoice::ended) return nb::none();
    if (choice == FinishChoice::join) return join_finish(c, self, running);
    if (choice == FinishChoice::take_over) return take_over_finish(c, self);
    nb::object outcome = kit::failure_of([&] { run_finish(c, self, c[1], c[2]); });
    // The job ended (by a handler that took this finish over) is the outcome
    // the others share; this call still raises its own failure (such as the
    // handler's SystemExit).
    if (outcome.is_none() || job_ended(self)) settle_task(c, mine, FINISHED, nb::none());
    else settle_task(c, mine, FAILED, outcome);
    if (!outcome.is_none()) kit::rethrow(outcome);
    return nb::none();
}

// ----------------------------------------------------------- at exit

// An interactive session (python -i, the REPL, IPython or Jupyter) keeps the
// last error it showed, which says nothing of how the session ends.
inline bool interactive_session(const kit::Call& c) {
    nb::object sys = c.global("sys");
    if (kit::truthy(sys.attr("flags").attr("interactive")) || nb::hasattr(sys, "ps1")) return true;
    nb::object ipython = sys.attr("modules").attr("get")("IPython");
    if (ipython.is_none()) return false;
    nb::object get_ipython = kit::attribute_or_none(ipython, nb::str("get_ipython"));
    return !get_ipython.is_none() && !get_ipython().is_none();
}

// The error the interpreter last reported as uncaught (sys.last_exc, or
// sys.last_value before Python 3.12), or None.
inline nb::object uncaught_error(const kit::Call& c) {
    nb::object sys = c.global("sys");
    nb::object error = kit::attribute_or_none(sys, nb::str("last_exc"));
    return error.is_none() ? kit::attribute_or_none(sys, nb::str("last_value")) : error;
}

// The error's type and message, as the interpreter's last line shows them,
// scrubbed of credentials as a monitoring event's text is.
inline nb::object failure_text(const kit::Call& c, nb::handle error) {
    nb::object lines = c.global("format_exception_only")(error.type(), error);
    nb::object text = nb::str("").attr("join")(lines).attr("strip")();
    nb::dict event;
    event["message"] = text;
    return c.global("monitoring").attr("scrub_secrets")(event, nb::none())["message"];
}

// How the exit hook ends a job left open: as the finish that was cut short
// was told to; else as failed when a phase of its run failed (the run's
// Logger marked the client) or, in a script, when the interpreter ends with
// an uncaught exception (a Ctrl-C included) that came after the client was
// made; else as a success.
inline std::pair<nb::object, nb::object> outcome_at_exit(const kit::Call& c, nb::handle self) {
    nb::object state = self.attr("finishing");
    if (kit::truthy(state.attr("cut"))) return {state.attr("error"), state.attr("error_message")};
    nb::object marked = self.attr("run_failure");
    if (!marked.is_none()) return {nb::bool_(true), marked};
    nb::object error = uncaught_error(c);
    if (error.is_none() || error.is(self.attr("error_at_start"))) error = c.global("wait_for_threads_interrupted");
    if (error.is_none() || interactive_session(c)) return {nb::bool_(false), nb::none()};
    return {nb::bool_(true), failure_text(c, error)};
}

// Python waits for the script's threads that are not daemons before it
// runs its atexit hooks; a Ctrl-C ends that wait, and Python shows it as an
// error it ignores (through sys.unraisablehook). The script was stopped by
// a Ctrl-C all the same, and its jobs end as failed, as after one in the
// script. A hook of threading's own exit, which runs right before that
// wait, watches for it until the exit hook.
inline nb::object watch_the_wait_for_threads(kit::Call& c) {
    nb::object sys = c.global("sys");
    nb::object previous = sys.attr("unraisablehook"), threading = c.global("threading");
    nb::object watcher = kit::closure(
        c, "watch_the_wait_for_threads", kit::Spec("unraisable_while_waiting", {"unraisable"}),
        [previous, threading](kit::Call& g) {
            nb::handle unraisable = g[0];
            nb::object type = unraisable.attr("exc_type");
            if (unraisable.attr("object").is(threading) && PyType_Check(type.ptr()) &&
                PyType_IsSubtype((PyTypeObject*)type.ptr(), (PyTypeObject*)PyExc_KeyboardInterrupt))
                g.globals["wait_for_threads_interrupted"] = unraisable.attr("exc_value");
            previous(unraisable);
            return nb::none();
        });
    c.globals["unraisablehook_watched"] = nb::make_tuple(previous, watcher);
    nb::setattr(sys, "unraisablehook", watcher);
    return nb::none();
}

// The hook that was there before the watch is back, unless another took
// the watcher's place meanwhile.
inline void stop_watching_the_wait_for_threads(const kit::Call& c) {
    nb::object watched = c.global("unraisablehook_watched");
    if (watched.is_none()) return;
    nb::object sys = c.global("sys");
    if (sys.attr("unraisablehook").is(watched[1])) nb::setattr(sys, "unraisablehook", watched[0]);
    c.globals["unraisablehook_watched"] = nb::none();
}

// Records that the run failed with `error` (the first failure counts): the
// exit hook then ends the job as failed, naming it. An explicit finish
// decides as it is told.
inline nb::object mark_failed(kit::Call& c) {
    nb::handle self = c[SELF];
    if (self.attr("run_failure").is_none()) nb::setattr(self, "run_failure", failure_text(c, c[1]));
    return nb::none();
}

// When no finish is under way and none is to be tried (one was tried and
// failed: the service did not take it in its time, and nothing else cut
// it short; or the job never started), the work stops and the
// connections close. The choice is made under the finishing lock and
// stands as a finish of its own, so that a finish called meanwhile joins
// it (and learns the job is left open) instead of running over closed
// connections.
inline bool stopped_with_nothing_to_finish(const kit::Call& c, nb::handle self) {
    nb::object state = self.attr("finishing");
    nb::object mine = new_task(c, nb::none(), nb::tuple(), nb::none());
    nb::object me = c.global("get_ident")();
    bool stopping = false;
    {
        std::lock_guard<std::mutex> hold(monitor_in(state.attr("lock")).mutex);
        stopping = !finish_running(self) && !kit::truthy(state.attr("cut")) &&
                   (kit::truthy(self.attr("finish_tried")) || self.attr("job_id").is_none());
        if (stopping) {
            nb::setattr(state, "latest", mine);
            nb::setattr(state, "runner", me);
        }
    }
    if (!stopping) return false;
    nb::object failure = kit::failure_of([&] {
        stop_work(c, self);
        close_connections(self);
    });
    settle_task(c, mine, FAILED, c.global("LoggingError")(nb::str(LEFT_OPEN_AT_EXIT)));
    if (!failure.is_none()) kit::rethrow(failure);
    return true;
}

// One client's part of the exit: it finishes the job (or joins the finish
// under way in another thread: the concurrent finishes' rule, one job end,
// one outcome), as `outcome_at_exit` says. No ordinary error is raised
// into the interpreter's exit: the finish's own failure is reported, once
// per job (a Ctrl-C's says what was not delivered); any other (a signal's
// handler that raised inside it) is shown, and the work stops, saying
// that the job is left open. A Ctrl-C ends it; a SystemExit propagates, for
// the exit hook to stop every job's work.
inline nb::object finish_at_exit(kit::Call& c) {
    nb::handle self = c[SELF];
    std::pair<nb::object, nb::object> outcome = outcome_at_exit(c, self);
    nb::object failure = kit::failure_of([&] {
        self.attr("finish")(nb::arg("error") = outcome.first, nb::arg("error_message") = outcome.second);
    });
    if (failure.is_none() || nb::isinstance(failure, PyExc_KeyboardInterrupt)) return nb::none();
    if (!nb::isinstance(failure, PyExc_Exception)) kit::rethrow(failure);
    if (failed_to_deliver(c, failure) || end_refused(failure)) {
        if (first_report(self)) c.global("print_error")(failure);
        return nb::none();
    }
    c.global("print_error")(failure);
    if (!job_ended(self)) interrupted(c, self);
    return nb::none();
}

// Finishes several clients' jobs at once, each on a thread of its own, and
// waits for all of them: the exit takes one bound, not one per job. A
// Ctrl-C stops them all and says, for each, what was not delivered. A
// client for which no thread can be started finishes on this thread.
inline void finish_together(const kit::Call& c, const std::vector<nb::object>& clients) {
    nb::list tasks;
    double longest = 0;
    for (const nb::object& client : clients) {
        nb::object task = new_task(c, client.attr("finish_at_exit"), nb::tuple(), nb::none());
        if (!run_on_new_thread(c, nb::str(EXIT_FINISH_NAME), task)) run_task(c, task);
        tasks.append(task);
        longest = std::max(longest, nb::cast<double>(client.attr("finish_timeout")));
    }
    nb::object failure = kit::failure_of([&] { wait_for_tasks(tasks, deadline_in(longest + 2 * STOP_GRACE)); });
    if (failure.is_none()) return;
    if (!nb::isinstance(failure, PyExc_KeyboardInterrupt)) kit::rethrow(failure);
    for (const nb::object& client : clients)
        if (!job_ended(client)) interrupted(c, client);
    kit::failure_of([&] { wait_for_tasks(tasks, deadline_in(STOP_GRACE)); });  // a second Ctrl-C ends the wait
}

// Stops the work of the jobs not ended, all at once, then says for each,
// once, what it did not deliver. A second signal's error ends the saying.
inline void stop_left_open(const kit::Call& c, const std::vector<nb::object>& clients) {
    kit::failure_of([&] {
        for (const nb::object& client : clients)
            if (!job_ended(client)) {
                nb::setattr(client.attr("finishing"), "interrupted", nb::bool_(true));
                client.attr("stop_event").attr("set")();
                shut_connections(c, client);
            }
        for (const nb::object& client : clients)
            if (!job_ended(client)) interrupted(c, client);
    });
}

// The threads that ran the clients' latest finishes (a daemon one, or one
// that another exit hook started, which the interpreter no longer waits
// for) get a moment to leave them, to return or report their error, and so
// do the step workers still inside a task: the interpreter goes on to shut
// down next, which ends such threads wherever they are. A finish or a
// worker that is done costs nothing. A Ctrl-C ends the wait.
inline void let_own_threads_leave(const kit::Call& c, const std::vector<nb::object>& clients) {
    std::optional<Clock::time_point> deadline = deadline_in(STOP_GRACE);
    kit::failure_of([&] {
        for (const nb::object& client : clients) {
            nb::object latest = client.attr("finishing").attr("latest");
            if (!latest.is_none()) wait_for_tasks(nb::make_tuple(latest), deadline);
            wait_for_busy_workers(client.attr("thread_pool"), deadline);
        }
    });
}

// The process's exit hook, an `atexit` hook registered with the first
// client: the interpreter runs it after its threads' own exit hooks and
// after it has waited for the user's threads, so every step that any
// thread logged by then is in, whatever threads the user's libraries hold
// and whatever exit hooks they registered. It ends every job left open at
// once, under one bound. A Ctrl-C that cut the interpreter's wait for the
// threads short changes nothing here. In a forked child (the host runs
// this hook there too), the parent's jobs are left alone.
inline nb::object end_open_jobs(kit::Call& c) {
    std::vector<nb::object> clients, to_finish;
    nb::object failure = kit::failure_of([&] {
        stop_watching_the_wait_for_threads(c);
        for (nb::handle client : nb::list(c.global("open_clients")))
            if (in_owner_process(c, client)) clients.push_back(nb::borrow(client));
        nb::object exit_deadline = c.global("monotonic")();
        for (const nb::object& client : clients) {
            nb::object state = client.attr("finishing");
            nb::setattr(state, "exit_deadline", exit_deadline + client.attr("finish_timeout"));
            nb::setattr(state, "reported", nb::bool_(false));
            nb::setattr(state, "at_exit", nb::bool_(true));
            if (!job_ended(client) && !stopped_with_nothing_to_finish(c, client)) to_finish.push_back(client);
        }
        if (to_finish.size() == 1) to_finish[0].attr("finish_at_exit")();
        else if (!to_finish.empty()) finish_together(c, to_finish);
    });
    // A signal's handler that exited or raised into the finishing (a
    // scheduler's SIGTERM calling sys.exit) stopped it as a Ctrl-C does:
    // the work of the jobs it left open stops, and each says, once, what it
    // did not deliver. The exit then ends quietly: the interpreter would
    // only show the handler's SystemExit as an error it ignores.
    if (!failure.is_none()) {
        if (nb::isinstance(failure, PyExc_Exception)) kit::failure_of([&] { c.global("print_error")(failure); });
        stop_left_open(c, to_finish.empty() ? clients : to_finish);  // it may have come before the choice
    }
    let_own_threads_leave(c, clients);
    remove_held_image_files(c);
    return nb::none();
}

// The client joins the open ones, which the exit hook ends; the hook is
// registered with the first client.
inline void join_open_clients(const kit::Call& c, nb::handle self) {
    if (!kit::truthy(c.global("exit_hook_registered"))) {
        c.global("register_exit_hook")(c.global("end_open_jobs"));
        c.globals["exit_hook_registered"] = nb::bool_(true);
        // Refused once the interpreter's exit has begun; absent from some
        // versions of the host.
        nb::object register_at_threads_exit =
            kit::attribute_or_none(c.global("threading"), nb::str("_register_atexit"));
        if (!register_at_threads_exit.is_none()) {
            nb::object refused =
                kit::failure_of([&] { register_at_threads_exit(c.global("watch_the_wait_for_threads")); });
            if (!refused.is_none() && !nb::isinstance(refused, PyExc_RuntimeError)) kit::rethrow(refused);
        }
    }
    c.global("open_clients").attr("add")(self);
}

}  // namespace job_reporting
