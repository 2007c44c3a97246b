// Ending the job: `finish` and the exit hook wait for the step tasks,
// deliver the queue and end the job, all within job_finish_timeout; past
// it, the work stops and what is missing is counted. One finish runs at a
// time, whichever threads call it. The exit hook runs in the interpreter's
// own order: after the interpreter has waited for the user's threads.
#pragma once

#include "korvex/common_utils/step_queue.h"

namespace job_reporting {

// Finishing's own state on a client, in one declared shape: the client's
// `finishing`. The client's attributes that the other parts read stay
// beside it: `finished`, `finish_tried` (a finish has started, so no step
// is taken any more), `finish_timeout`, and `finish_deadline` and
// `stop_event`, which bound every request (job_transport.h).
const char* const FINISHING_STATE_DOC =
    "The state of a job client's finishing. `lock` guards the choice, made by each finish call, between "
    "joining the finish under way and starting one; `latest` is the latest finish, a Future that is running "
    "until it is resolved with that finish's outcome (None once the job has ended, else the error raised), "
    "and None before the first; `runner` is the thread that runs or ran it; `interrupted` tells that a Ctrl-C "
    "stopped its work; `at_exit` tells that the exit hook took the finishing over.";

inline void define_finishing_state(nb::module_& m) {
    nb::dict members;
    members["__slots__"] = nb::make_tuple("lock", "latest", "runner", "interrupted", "at_exit");
    kit::make_class(m, "Finishing", members, nb::tuple(), FINISHING_STATE_DOC);
}

inline nb::object new_finishing_state(const kit::Call& c) {
    nb::object state = c.global("Finishing")();
    nb::setattr(state, "lock", c.global("threading").attr("Lock")());
    nb::setattr(state, "latest", nb::none());
    nb::setattr(state, "runner", nb::none());
    nb::setattr(state, "interrupted", nb::bool_(false));
    nb::setattr(state, "at_exit", nb::bool_(false));
    return state;
}

const char* const FAILED_WITH = "Failed with ";
const char* const FINISHING = "Finishing...";
const char* const END_REFUSED = "Failed to end job: ";

const char* const FINISH_TIMED_OUT =
    "The job service did not take the job's last records within the finish time-out (job_finish_timeout, ";

const char* const FINISH_INTERRUPTED = "Finishing was interrupted: ";
const char* const JOB_LEFT_OPEN = "; the job is left open";
const char* const UNANSWERED = " of them went out without an answer: the service may have taken those)";

// How long stopped workers get to return their payloads to the queue before
// what is missing is counted: their waits and connections are cut already.
const double STOP_GRACE = 1.0;

inline nb::object not_delivered(Py_ssize_t count) {
    return kit::text(nb::int_(count)) + nb::str(count == 1 ? " step was" : " steps were") + nb::str(" not delivered");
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
    c.global("wait")(self.attr("futures"), nb::arg("timeout") = STOP_GRACE);
}

// Finishing ran out of time, or a Ctrl-C on another caller waiting for it
// stopped its work: the work stops, and the caller learns how many steps
// are missing (with the last request's failure as the cause, when there is
// one). The job stays open: a later finish tries again.
[[noreturn]] inline void give_up_finishing(const kit::Call& c, nb::handle self, nb::handle cause = nb::none()) {
    stop_work(c, self);
    Py_ssize_t lost = undelivered_steps(self);
    nb::object outcome = lost ? not_delivered(lost) : nb::object(nb::str("every step was delivered, but the job was not ended"));
    Py_ssize_t unanswered = unanswered_steps(c, self);
    if (unanswered)
        outcome = outcome + nb::str(" (") + kit::text(nb::int_(unanswered)) + nb::str(UNANSWERED);
    nb::object message =
        kit::truthy(self.attr("finishing").attr("interrupted"))
            ? nb::str(FINISH_INTERRUPTED) + outcome + nb::str(JOB_LEFT_OPEN)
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
        if (!dropped || !nb::hasattr(future, "step_arguments")) continue;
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
    nb::object waited = c.global("wait")(futures, nb::arg("timeout") = wait_timeout(c, *time_left(c, self)));
    if (nb::len(nb::object(waited.attr("not_done"))) != 0) give_up_finishing(c, self);
    // A task cut off at the deadline ended just in time; its step did not.
    for (nb::handle future : futures)
        if (ended_cut_off(c, future)) give_up_finishing(c, self);
    futures.attr("clear")();
}

inline bool queue_empty(nb::handle self) {
    bool empty = false;
    with_queue_lock(self, [&] { empty = nb::len(nb::object(self.attr("batch_payloads"))) == 0; });
    return empty;
}

// Sends the queue, round after round of the retry policy, until it is empty
// or the time is spent.
inline void deliver_queue(const kit::Call& c, nb::handle self) {
    while (!queue_empty(self)) {
        nb::object failure = kit::failure_of([&] { self.attr("upload_log_batch")(); });
        if (failure.is_none()) continue;
        if (!nb::isinstance(failure, PyExc_Exception)) kit::rethrow(failure);
        if (!out_of_time(c, self)) wait_a_round(c, self);
        if (out_of_time(c, self)) give_up_finishing(c, self, failure);
    }
}

// Ends the job, round after round, until the service takes the end, refuses
// it for good, or the time is spent.
inline void end_job(const kit::Call& c, nb::handle self, nb::handle error, nb::handle error_message) {
    nb::dict body;
    body["job_id"] = self.attr("job_id");
    body["error"] = error;
    body["error_message"] = error_message;
    while (true) {
        nb::object failure;
        try {
            nb::object response = post(c, self, JOB_END_PATH, body);
            if (answer_ok(response)) return;
            if (refused_for_good(response))
                kit::raise(PyExc_Exception, END_REFUSED + nb::cast<std::string>(kit::text(response)));
            failure = c.global("LoggingError")(nb::str(END_REFUSED).attr("rstrip")(": "), response);
        } catch (nb::python_error& e) {
            if (!e.matches(c.global("RequestException").ptr())) throw;
            failure = nb::borrow(e.value());
        }
        if (!out_of_time(c, self)) wait_a_round(c, self);
        if (out_of_time(c, self)) give_up_finishing(c, self, failure);
    }
}

// A Ctrl-C while finishing: the work stops at once, and the user learns
// what was not delivered (and so does a finish under way in another thread).
inline void interrupted(const kit::Call& c, nb::handle self) {
    nb::setattr(self.attr("finishing"), "interrupted", nb::bool_(true));
    stop_work(c, self);
    c.global("print_warning")(nb::str(FINISH_INTERRUPTED) + not_delivered(undelivered_steps(self)) +
                              nb::str(JOB_LEFT_OPEN));
}

// At the finish deadline, the watchdog stops the client's work and shuts
// its connections: a request whose answer trickles in, a byte now and then,
// never lets a read time out, and would hold finish, and the exit, for as
// long as the service keeps sending. None when there is no limit, or when
// the interpreter starts no thread any more (some versions refuse from the
// start of their exit on): each request is still cut to the time left.
inline nb::object start_watchdog(const kit::Call& c, nb::handle self) {
    nb::object seconds = wait_timeout(c, *time_left(c, self));
    if (seconds.is_none()) return nb::none();
    nb::object client = nb::borrow(self);
    nb::object at_deadline = kit::closure(c, "KorvexLogger.finish", kit::Spec("stop_at_deadline"),
                                          [client](kit::Call& g) {
                                              client.attr("stop_event").attr("set")();
                                              shut_connections(g, client);
                                              return nb::none();
                                          });
    nb::object watchdog = c.global("threading").attr("Timer")(seconds, at_deadline);
    nb::setattr(watchdog, "daemon", nb::bool_(true));
    nb::object refused = kit::failure_of([&] { watchdog.attr("start")(); });
    if (refused.is_none()) return watchdog;
    if (!nb::isinstance(refused, PyExc_RuntimeError)) kit::rethrow(refused);
    return nb::none();
}

// The watchdog may be at work already (the deadline came for both at once):
// finish returns only after it, for at exit the interpreter shuts down
// next, under a watchdog thread that would still run.
inline void stop_watchdog(nb::handle watchdog) {
    if (watchdog.is_none()) return;
    watchdog.attr("cancel")();
    watchdog.attr("join")();
}

// One finish: the step tasks finish, the queue is delivered, and only then
// is the job ended, everything within job_finish_timeout seconds, retrying
// as long as time is left. Past that, it gives up and leaves the job open;
// a later finish tries again, with a fresh bound. Whatever the outcome, the
// job's connections are closed on the way out (a later finish opens new
// ones): a process can run hundreds of jobs.
inline void run_finish(const kit::Call& c, nb::handle self, nb::handle error, nb::handle error_message) {
    print_log(c, kit::truthy(error) ? joined(FAILED_WITH, error_message) : nb::object(nb::str(FINISHING)));
    nb::setattr(self, "finish_tried", nb::bool_(true));
    nb::setattr(self.attr("finishing"), "interrupted", nb::bool_(false));
    self.attr("stop_event").attr("clear")();
    nb::setattr(self, "finish_deadline", c.global("monotonic")() + self.attr("finish_timeout"));
    nb::object watchdog = start_watchdog(c, self);
    nb::object failure = kit::failure_of([&] {
        self.attr("thread_pool").attr("shutdown")(nb::arg("wait") = false);
        run_dropped_step_tasks(c, self);
        wait_for_step_tasks(c, self);
        deliver_queue(c, self);
        end_job(c, self, error, error_message);
    });
    if (nb::isinstance(failure, PyExc_KeyboardInterrupt)) interrupted(c, self);
    stop_watchdog(watchdog);
    close_connections(self);
    if (!failure.is_none()) kit::rethrow(failure);
    c.global("monitoring").attr("drain")();
    nb::setattr(self, "finished", nb::bool_(true));
}

// Another call's finish is under way: this one waits for its outcome and
// returns or raises it. A Ctrl-C while it waits stops that finish at once,
// as it would stop one of its own.
inline nb::object join_finish(const kit::Call& c, nb::handle self, nb::handle running) {
    nb::object failure = kit::failure_of([&] { running.attr("result")(); });
    if (failure.is_none()) return nb::none();
    if (nb::isinstance(failure, PyExc_KeyboardInterrupt) && !kit::truthy(running.attr("done")())) interrupted(c, self);
    kit::rethrow(failure);
}

// Whether a finish is under way, in any thread.
inline bool finish_running(nb::handle self) {
    nb::object latest = self.attr("finishing").attr("latest");
    return !latest.is_none() && !kit::truthy(latest.attr("done")());
}

// Ends the job once. The finish calls made while one runs, from any thread
// (the exit hook's among them), join it: one job end goes out, after the
// last batch, and each call returns or raises the same outcome.
inline nb::object finish(kit::Call& c) {
    nb::handle self = c[SELF];
    if (!in_owner_process(c, self)) return nb::none();
    nb::object state = self.attr("finishing");
    nb::object mine, running;
    kit::with_context(state.attr("lock"), [&] {
        if (kit::truthy(self.attr("finished"))) return;
        if (finish_running(self)) {
            running = state.attr("latest");
            return;
        }
        mine = c.global("Future")();
        nb::setattr(state, "latest", mine);
        nb::setattr(state, "runner", c.global("threading").attr("current_thread")());
    });
    if (running.is_valid()) return join_finish(c, self, running);
    if (!mine.is_valid()) return nb::none();  // the job has ended
    nb::object outcome = kit::failure_of([&] { run_finish(c, self, c[1], c[2]); });
    if (outcome.is_none()) {
        mine.attr("set_result")(nb::none());
        return nb::none();
    }
    mine.attr("set_exception")(outcome);
    kit::rethrow(outcome);
}

// The thread that ran the latest finish (a daemon one, or one that another
// exit hook started, which the interpreter no longer waits for) gets a
// moment to leave it, to return or report its error, and so do the step
// workers, which finishing shut down, to leave their last task: the
// interpreter goes on to shut down next, which ends such threads wherever
// they are. A Ctrl-C ends the wait.
inline void let_own_threads_leave(const kit::Call& c, nb::handle self) {
    nb::object runner = self.attr("finishing").attr("runner");
    bool other_runner = !runner.is_none() && !runner.is(c.global("threading").attr("current_thread")());
    nb::object failure = kit::failure_of([&] {
        if (other_runner) runner.attr("join")(STOP_GRACE);
        join_workers(c, self.attr("thread_pool"), STOP_GRACE);
    });
    if (!failure.is_none() && !nb::isinstance(failure, PyExc_KeyboardInterrupt)) kit::rethrow(failure);
}

// When no finish is under way and none is to be tried (one was tried and
// failed: the service did not take it in its time; or the job never
// started), the work stops and the connections close. The choice is made
// under the finishing lock, so that no finish starts meanwhile and none
// runs over closed connections.
inline bool stopped_with_nothing_to_finish(const kit::Call& c, nb::handle self) {
    bool stopped = false;
    kit::with_context(self.attr("finishing").attr("lock"), [&] {
        if (finish_running(self)) return;
        if (!kit::truthy(self.attr("finish_tried")) && !self.attr("job_id").is_none()) return;
        stop_work(c, self);
        close_connections(self);
        stopped = true;
    });
    return stopped;
}

// The exit hook ends a job that the run left open, within the same bound.
// It is an `atexit` hook: the interpreter runs it after its threads' own
// exit hooks and after it has waited for the user's threads, so every step
// that any thread logged by then is in, whatever threads the user's
// libraries hold and whatever exit hooks they registered. A Ctrl-C that
// cut that wait short changes nothing here: the interpreter goes on to its
// exit hooks, and so does this one. It joins a finish under way in any
// thread (the concurrent finishes' rule: one job end, one outcome), or
// finishes the job itself. Nothing is raised into the interpreter's exit:
// a failure is reported, and a Ctrl-C ends the finish (what was not
// delivered is said). In a forked child (the host runs this hook there
// too), the hook does nothing.
inline nb::object finish_at_exit(kit::Call& c) {
    nb::handle self = c[SELF];
    if (!in_owner_process(c, self)) return nb::none();
    if (kit::truthy(self.attr("finished")) || stopped_with_nothing_to_finish(c, self)) {
        let_own_threads_leave(c, self);
        return nb::none();
    }
    nb::setattr(self.attr("finishing"), "at_exit", nb::bool_(true));
    nb::object failure = kit::failure_of([&] { self.attr("finish")(); });
    let_own_threads_leave(c, self);
    if (failure.is_none() || nb::isinstance(failure, PyExc_KeyboardInterrupt)) return nb::none();
    if (!nb::isinstance(failure, PyExc_Exception)) kit::rethrow(failure);
    c.global("print_error")(failure);
    return nb::none();
}

}  // namespace job_reporting
