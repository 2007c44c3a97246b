// The job client's own pool of step workers. Its workers are daemon threads
// that no exit step of the interpreter waits for or stops: the exit hook
// (an `atexit` hook, which runs after the interpreter has waited for the
// user's threads) waits for their tasks within job_finish_timeout, then
// for the workers to end.
// So the pool takes work at any time, also while the interpreter joins the
// user's threads at exit, when the host's own thread pool refuses it; a
// task that no worker can be started for runs on the caller's thread.
// Its interface is the host pool's: `submit` gives a Future, and
// `shutdown(wait, cancel_futures)`.
#pragma once

#include "kit/kit.h"

namespace job_reporting {

const char* const POOL_SHUT = "cannot schedule new futures after shutdown";
const char* const STEP_POOL_DOC =
    "The job client's pool of step workers: daemon threads, started as tasks arrive, up to `max_workers`; "
    "a task that no worker can be started for runs on the caller's thread.";

enum { SELF_POOL };

// Runs one queued task, unless its Future was cancelled, and settles its
// Future with the outcome (kit/errors.h: no caught error is held meanwhile).
inline void run_work_item(nb::handle item) {
    nb::object future = item[0], task = item[1], arguments = item[2];
    if (!kit::truthy(future.attr("set_running_or_notify_cancel")())) return;
    nb::object result;
    nb::object failure = kit::failure_of([&] { result = task(*arguments); });
    if (failure.is_none()) future.attr("set_result")(result);
    else future.attr("set_exception")(failure);
}

// A worker: runs tasks until it takes the pool's end mark, which it leaves
// for the next worker.
inline nb::object run_step_worker(kit::Call& c) {
    nb::handle work = c[0], idle = c[1];
    for (;;) {
        nb::object item = work.attr("get")();
        if (item.is_none()) {
            work.attr("put")(nb::none());
            return nb::none();
        }
        run_work_item(item);
        idle.attr("release")();
    }
}

// The next queued task, or None when there is none (or only the end mark).
inline nb::object next_queued(const kit::Call& c, nb::handle work) {
    nb::object item;
    nb::object failure = kit::failure_of([&] { item = work.attr("get")(nb::arg("block") = false); });
    if (!failure.is_none()) {
        if (!nb::isinstance(failure, c.global("Empty"))) kit::rethrow(failure);
        return nb::none();
    }
    if (item.is_none()) work.attr("put")(nb::none());
    return item;
}

// Whether a worker will take the queued task: an idle one, one more
// started, or the busy ones when the pool is full. None can be started
// once the interpreter refuses new threads (some versions do so from the
// start of its exit on).
inline bool worker_for_task(const kit::Call& c, nb::handle self) {
    if (kit::truthy(self.attr("idle").attr("acquire")(nb::arg("blocking") = false))) return true;
    nb::list workers = nb::borrow<nb::list>(self.attr("workers"));
    if (nb::len(workers) >= nb::cast<Py_ssize_t>(self.attr("max_workers"))) return true;
    nb::object name = kit::text(self.attr("name_prefix")) + nb::str("_") + kit::text(nb::int_(nb::len(workers)));
    nb::object worker = c.global("threading").attr("Thread")(
        nb::arg("target") = c.global("run_step_worker"), nb::arg("args") = nb::make_tuple(self.attr("work"), self.attr("idle")),
        nb::arg("name") = name, nb::arg("daemon") = true);
    nb::object failure = kit::failure_of([&] { worker.attr("start")(); });
    if (failure.is_none()) {
        workers.append(worker);
        return true;
    }
    if (!nb::isinstance(failure, PyExc_RuntimeError)) kit::rethrow(failure);
    for (nb::handle started : workers)
        if (kit::truthy(started.attr("is_alive")())) return true;
    return false;
}

inline nb::object pool_init(kit::Call& c) {
    nb::handle self = c[SELF_POOL];
    nb::setattr(self, "max_workers", c[1]);
    nb::setattr(self, "name_prefix", c[2]);
    nb::setattr(self, "work", c.global("SimpleQueue")());
    nb::setattr(self, "idle", c.global("threading").attr("Semaphore")(0));
    nb::setattr(self, "workers", nb::list());
    nb::setattr(self, "lock", c.global("threading").attr("Lock")());
    nb::setattr(self, "closed", nb::bool_(false));
    return nb::none();
}

inline nb::object pool_submit(kit::Call& c) {
    nb::handle self = c[SELF_POOL];
    nb::object future = c.global("Future")();
    bool has_worker = true;
    kit::with_context(self.attr("lock"), [&] {
        if (kit::truthy(self.attr("closed"))) kit::raise(PyExc_RuntimeError, POOL_SHUT);
        self.attr("work").attr("put")(nb::make_tuple(future, c[1], c.args));
        has_worker = worker_for_task(c, self);
    });
    if (!has_worker)
        for (nb::object item = next_queued(c, self.attr("work")); !item.is_none(); item = next_queued(c, self.attr("work")))
            run_work_item(item);
    return future;
}

// No task is taken any more; the queued ones still run (or are cancelled,
// with `cancel_futures`), then the workers end.
inline nb::object pool_shutdown(kit::Call& c) {
    nb::handle self = c[SELF_POOL];
    kit::with_context(self.attr("lock"), [&] {
        nb::setattr(self, "closed", nb::bool_(true));
        if (kit::truthy(c[2]))
            for (nb::object item = next_queued(c, self.attr("work")); !item.is_none();
                 item = next_queued(c, self.attr("work")))
                item[0].attr("cancel")();
        self.attr("work").attr("put")(nb::none());
    });
    if (kit::truthy(c[1]))
        for (nb::handle worker : nb::list(self.attr("workers"))) worker.attr("join")();
    return nb::none();
}

// Waits, `seconds` at most in all, for the workers of a pool that was shut
// down to end. At exit, the interpreter's shutdown ends a worker wherever
// it is; one ended inside a task would unwind its C++ frames, and free the
// objects they hold, without the GIL, while the interpreter frees its own.
inline void join_workers(const kit::Call& c, nb::handle pool, double seconds) {
    nb::object deadline = c.global("monotonic")() + nb::float_(seconds);
    for (nb::handle worker : nb::list(pool.attr("workers"))) {
        nb::object left = deadline - c.global("monotonic")();
        if (nb::cast<double>(left) <= 0) return;
        worker.attr("join")(left);
    }
}

inline void define_step_pool(nb::module_& m) {
    using kit::Spec;
    kit::def(m, Spec("run_step_worker", {"work", "idle"}), run_step_worker);
    nb::dict members;
    members["__init__"] = kit::method(m, Spec("StepPool.__init__", {"self", "max_workers", "name_prefix"}), pool_init);
    members["submit"] = kit::method(m, Spec("StepPool.submit", {"self", "fn"}).star_args(), pool_submit);
    members["shutdown"] = kit::method(
        m, Spec("StepPool.shutdown", {"self", "wait"}, {nb::bool_(true)}).keyword_only("cancel_futures", nb::bool_(false)),
        pool_shutdown);
    kit::make_class(m, "StepPool", members, nb::tuple(), STEP_POOL_DOC);
}

}  // namespace job_reporting
