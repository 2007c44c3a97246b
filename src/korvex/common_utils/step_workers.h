// The job client's own pool of step workers, and the tasks it runs.
//
// Its workers are daemon threads that no exit step of the interpreter waits
// for or stops: the exit hook (an `atexit` hook, which runs after the
// interpreter has waited for the user's threads) waits for their tasks
// within job_finish_timeout, then for the workers still inside one. So the
// pool takes work at any time, also while the interpreter joins the user's
// threads at exit, when the host's own thread pool refuses it; a task that
// no worker can be started for runs on the caller's thread.
//
// Nothing here waits on a Python lock (job_waits.h): the queue, the
// workers' counts and each task's state change under the GIL in C++
// statements that run no Python code, and every wait is a Monitor's. So a
// signal's handler that interrupts the caller anywhere (a Ctrl-C in a tight
// loop of steps) finds the pool whole, and may submit to it again. Workers
// are started from a thread of their own: the host's Thread.start waits on
// a Python lock, which a handler on the caller's thread could break.
//
// Its interface is the host pool's: `submit` gives a `Task`, which offers
// what a Future does, and `shutdown(wait, cancel_futures)`.
#pragma once

#include "korvex/common_utils/job_waits.h"

#include <deque>
#include <vector>

namespace job_reporting {

const char* const POOL_SHUT = "cannot schedule new futures after shutdown";
const char* const STEP_POOL_DOC =
    "The job client's pool of step workers: daemon threads, started as tasks arrive, up to `max_workers`; "
    "a task that no worker can be started for runs on the caller's thread.";
const char* const TASK_DOC =
    "A unit of work and its outcome, as a Future offers them (`done`, `cancelled`, `running`, `result`, "
    "`exception`, `cancel`, `add_done_callback`), waited on without Python locks.";

// ------------------------------------------------------------------ tasks

enum TaskState : long { PENDING, RUNNING, FINISHED, FAILED, CANCELLED };

inline nb::object state_value(TaskState state) { return nb::int_(static_cast<long>(state)); }

enum { SELF_TASK };

inline long state_of(nb::handle task) { return nb::cast<long>(task.attr("state")); }

inline bool task_done(nb::handle task) { return state_of(task) >= FINISHED; }

inline Monitor& task_monitor(nb::handle task) { return monitor_in(task.attr("monitor")); }

// A new pending task of `fn(*args)`, whose end is announced to `monitor`
// (a capsule; None: a monitor of its own).
inline nb::object new_task(const kit::Call& c, nb::handle fn, nb::handle args, nb::handle monitor) {
    return c.global("Task")(fn, args, monitor);
}

inline nb::object task_init(kit::Call& c) {
    nb::handle self = c[SELF_TASK];
    nb::setattr(self, "state", state_value(PENDING));
    nb::setattr(self, "fn", c[1]);
    nb::setattr(self, "args", c[2]);
    nb::setattr(self, "outcome", nb::none());
    nb::setattr(self, "callbacks", nb::list());
    nb::setattr(self, "monitor", c[3].is_none() ? capsule_of(new Monitor()) : c[3]);
    nb::setattr(self, "step_arguments", nb::none());
    return nb::none();
}

// A done callback; an ordinary error of one is reported, as a Future's is.
inline void call_back(const kit::Call& c, nb::handle callback, nb::handle task) {
    nb::object failure = kit::failure_of([&] { callback(task); });
    if (failure.is_none()) return;
    if (!nb::isinstance(failure, PyExc_Exception)) kit::rethrow(failure);
    c.global("print_error")(failure);
}

// Ends a task with `state` and `outcome` (its result, or its error), wakes
// its waiters, then runs its callbacks. The state and the callbacks change
// together, with no Python code between, so a callback added meanwhile is
// either run here or at once by `add_done_callback`.
inline void settle_task(const kit::Call& c, nb::handle task, TaskState state, nb::handle outcome) {
    nb::object callbacks = task.attr("callbacks");
    nb::object no_callbacks = nb::list();
    nb::setattr(task, "outcome", outcome);
    nb::setattr(task, "state", state_value(state));
    nb::setattr(task, "callbacks", no_callbacks);
    announce(task_monitor(task));
    for (nb::handle callback : callbacks) call_back(c, callback, task);
}

// Runs a pending task (a cancelled one is skipped); what it calls is let go
// once it ran, so that a task kept in a list holds no client.
inline void run_task(const kit::Call& c, nb::handle task) {
    if (state_of(task) != PENDING) return;
    nb::setattr(task, "state", state_value(RUNNING));
    nb::object fn = task.attr("fn"), args = task.attr("args");
    nb::setattr(task, "fn", nb::none());
    nb::setattr(task, "args", nb::none());
    nb::object result;
    nb::object failure = kit::failure_of([&] { result = fn(*args); });
    if (failure.is_none()) settle_task(c, task, FINISHED, result);
    else settle_task(c, task, FAILED, failure);
}

inline bool cancel_task(const kit::Call& c, nb::handle task) {
    long state = state_of(task);
    if (state == PENDING) {
        nb::setattr(task, "fn", nb::none());
        nb::setattr(task, "args", nb::none());
        settle_task(c, task, CANCELLED, nb::none());
        return true;
    }
    return state == CANCELLED;
}

// Waits for a task's end, `seconds` at most (none: no limit); a Ctrl-C
// ends the wait. Gives whether it ended.
inline bool wait_for_task(nb::handle task, std::optional<double> seconds, bool signals = true) {
    return wait_for(task_monitor(task), [&] { return task_done(task); }, seconds, signals);
}

// Waits for every task of `tasks` to end, under one deadline (none: no
// limit); gives whether they all did.
inline bool wait_for_tasks(nb::handle tasks, std::optional<Clock::time_point> deadline) {
    for (nb::handle task : nb::list(tasks))
        if (!wait_until(task_monitor(task), [&] { return task_done(task); }, deadline)) return false;
    return true;
}

// The task's outcome once it ended, `timeout` at most; as a Future gives it.
inline void expect_outcome(const kit::Call& c, nb::handle task, nb::handle timeout) {
    if (!wait_for_task(task, seconds_of(timeout))) kit::raise_instance(nb::handle(PyExc_TimeoutError)());
    if (state_of(task) == CANCELLED) kit::raise_instance(c.global("CancelledError")());
}

inline void define_task(nb::module_& m) {
    using kit::Spec;
    nb::dict members;
    members["__slots__"] = nb::make_tuple("state", "fn", "args", "outcome", "callbacks", "monitor", "step_arguments");
    members["__init__"] = kit::method(
        m, Spec("Task.__init__", {"self", "fn", "args", "monitor"}, {nb::none(), nb::tuple(), nb::none()}), task_init);
    members["done"] = kit::method(m, Spec("Task.done", {"self"}),
                                  [](kit::Call& c) { return nb::bool_(task_done(c[SELF_TASK])); });
    members["cancelled"] = kit::method(m, Spec("Task.cancelled", {"self"}),
                                       [](kit::Call& c) { return nb::bool_(state_of(c[SELF_TASK]) == CANCELLED); });
    members["running"] = kit::method(m, Spec("Task.running", {"self"}),
                                     [](kit::Call& c) { return nb::bool_(state_of(c[SELF_TASK]) == RUNNING); });
    members["result"] = kit::method(m, Spec("Task.result", {"self", "timeout"}, {nb::none()}), [](kit::Call& c) {
        nb::handle self = c[SELF_TASK];
        expect_outcome(c, self, c[1]);
        if (state_of(self) == FAILED) kit::rethrow(self.attr("outcome"));
        return nb::object(self.attr("outcome"));
    });
    members["exception"] = kit::method(m, Spec("Task.exception", {"self", "timeout"}, {nb::none()}), [](kit::Call& c) {
        nb::handle self = c[SELF_TASK];
        expect_outcome(c, self, c[1]);
        return state_of(self) == FAILED ? nb::object(self.attr("outcome")) : nb::object(nb::none());
    });
    members["cancel"] = kit::method(m, Spec("Task.cancel", {"self"}),
                                    [](kit::Call& c) { return nb::bool_(cancel_task(c, c[SELF_TASK])); });
    members["add_done_callback"] = kit::method(m, Spec("Task.add_done_callback", {"self", "fn"}), [](kit::Call& c) {
        nb::handle self = c[SELF_TASK];
        if (task_done(self)) call_back(c, c[1], self);
        else self.attr("callbacks").attr("append")(c[1]);
        return nb::none();
    });
    kit::make_class(m, "Task", members, nb::tuple(), TASK_DOC);
}

// ---------------------------------------------------------------- threads

// Starts a daemon thread named `name` that runs `target(*args)`. The host's
// Thread is made and started on a thread of its own, which the host starts
// without running Python code here; when the host refuses a thread there,
// that thread runs the target itself.
inline void start_thread(const kit::Call& c, nb::handle name, nb::handle target, nb::handle args) {
    c.global("start_new_thread")(c.global("spawn_thread"), nb::make_tuple(name, target, args));
}

inline nb::object spawn_thread(kit::Call& c) {
    nb::handle name = c[0], target = c[1], args = c[2];
    nb::object thread = c.global("threading").attr("Thread")(nb::arg("name") = name, nb::arg("target") = target,
                                                             nb::arg("args") = args, nb::arg("daemon") = true);
    nb::object refused = kit::failure_of([&] { thread.attr("start")(); });
    if (refused.is_none()) return nb::none();
    if (!nb::isinstance(refused, PyExc_RuntimeError)) kit::rethrow(refused);
    target(*args);
    return nb::none();
}

// Runs `task` on a new daemon thread; false when no thread can be started
// (some versions of the host refuse new threads from the start of its exit).
inline bool run_on_new_thread(const kit::Call& c, nb::handle name, nb::handle task) {
    nb::object refused = kit::failure_of([&] { start_thread(c, name, c.global("run_task"), nb::make_tuple(task)); });
    if (refused.is_none()) return true;
    if (!nb::isinstance(refused, PyExc_RuntimeError)) kit::rethrow(refused);
    return false;
}

// ------------------------------------------------------------------- pool

// The pool's own state. `changed` tells of a task that ended and of a
// worker that came, left or put down a task.
struct PoolCore : Monitor {
    std::condition_variable work_ready;
    std::deque<PyObject*> queue;  // tasks, owned; taken and let go with the GIL held
    long max_workers = 0;
    long live = 0;      // workers in their loop
    long starting = 0;  // workers asked for, not yet in their loop
    long waiting = 0;   // workers waiting for a task
    long busy = 0;      // workers inside a task
    long named = 0;     // workers ever asked for, to name the next one
    bool closed = false;
    ~PoolCore() override {  // freed with its capsule, under the GIL
        for (PyObject* task : queue) Py_DECREF(task);
    }
};

enum { SELF_POOL };

inline PoolCore& pool_core(nb::handle pool) { return monitor_in<PoolCore>(pool.attr("core")); }

// Whether a queued task finds no worker that will take it.
inline bool needs_worker(const PoolCore& core) {
    return static_cast<long>(core.queue.size()) > core.waiting + core.starting &&
           core.live + core.starting < core.max_workers;
}

inline void change(PoolCore& core, long PoolCore::*count, long delta) {
    {
        std::lock_guard<std::mutex> hold(core.mutex);
        core.*count += delta;
        ++core.changes;
    }
    core.changed.notify_all();
}

// The next task for a worker, or null when the pool is shut and drained
// (the worker then leaves). The GIL is released while it waits; a task is
// taken with the GIL held, so the tasks start in the order they came.
inline PyObject* next_task(PoolCore& core) {
    for (;;) {
        bool leaving = false;
        {
            std::lock_guard<std::mutex> hold(core.mutex);
            if (!core.queue.empty()) {
                PyObject* task = core.queue.front();
                core.queue.pop_front();
                ++core.busy;
                return task;
            }
            leaving = core.closed;
            if (leaving) {
                --core.live;
                ++core.changes;
            }
        }
        if (leaving) {
            core.changed.notify_all();
            return nullptr;
        }
        PyThreadState* state = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> hold(core.mutex);
            ++core.waiting;
            core.work_ready.wait(hold, [&] { return !core.queue.empty() || core.closed; });
            --core.waiting;
        }
        take_gil_back(state, false);
    }
}

// Takes a queued task on the caller's thread, or null when none is queued.
inline PyObject* queued_task(PoolCore& core) {
    std::lock_guard<std::mutex> hold(core.mutex);
    if (core.queue.empty()) return nullptr;
    PyObject* task = core.queue.front();
    core.queue.pop_front();
    ++core.busy;
    return task;
}

inline void run_taken(const kit::Call& c, PoolCore& core, PyObject* task) {
    nb::object held = nb::steal(task);
    kit::on_failure([&] { run_task(c, held); }, [&](nb::handle) { change(core, &PoolCore::busy, -1); });
    change(core, &PoolCore::busy, -1);
}

// A worker: runs tasks until the pool is shut and drained.
inline nb::object run_step_worker(kit::Call& c) {
    nb::object pool = c[0];
    PoolCore& core = pool_core(pool);
    {
        std::lock_guard<std::mutex> hold(core.mutex);
        --core.starting;
        ++core.live;
    }
    while (PyObject* task = next_task(core)) run_taken(c, core, task);
    return nb::none();
}

// Runs the queued tasks on the caller's thread.
inline void run_queued_here(const kit::Call& c, PoolCore& core) {
    while (PyObject* task = queued_task(core)) run_taken(c, core, task);
}

// Starts the worker asked for. When no thread can be started and no worker
// is left to take the queue, the caller runs it.
inline void start_worker(const kit::Call& c, nb::handle pool, long number) {
    PoolCore& core = pool_core(pool);
    nb::object name = kit::text(pool.attr("name_prefix")) + nb::str("_") + kit::text(nb::int_(number));
    nb::object refused =
        kit::failure_of([&] { start_thread(c, name, c.global("run_step_worker"), nb::make_tuple(pool)); });
    if (refused.is_none()) return;
    bool none_left = false;
    {
        std::lock_guard<std::mutex> hold(core.mutex);
        --core.starting;
        none_left = core.live == 0 && core.starting == 0;
    }
    if (!nb::isinstance(refused, PyExc_RuntimeError)) kit::rethrow(refused);
    if (none_left) run_queued_here(c, core);
}

inline nb::object pool_init(kit::Call& c) {
    nb::handle self = c[SELF_POOL];
    nb::setattr(self, "max_workers", c[1]);
    nb::setattr(self, "name_prefix", c[2]);
    auto* core = new PoolCore();
    core->max_workers = nb::cast<long>(c[1]);
    nb::setattr(self, "core", capsule_of(core));
    return nb::none();
}

inline nb::object pool_submit(kit::Call& c) {
    nb::handle self = c[SELF_POOL];
    nb::object task = new_task(c, c[1], c.args, self.attr("core"));
    PoolCore& core = pool_core(self);
    bool refused = false, start = false;
    long number = 0;
    {
        std::lock_guard<std::mutex> hold(core.mutex);
        refused = core.closed;
        if (!refused) {
            core.queue.push_back(task.ptr());
            Py_INCREF(task.ptr());
            start = needs_worker(core);
            if (start) {
                ++core.starting;
                number = core.named++;
            }
        }
    }
    if (refused) kit::raise(PyExc_RuntimeError, POOL_SHUT);
    core.work_ready.notify_one();
    if (start) start_worker(c, self, number);
    return task;
}

// No task is taken any more; the queued ones still run (or are cancelled,
// with `cancel_futures`), then the workers leave; `wait` waits for that.
inline nb::object pool_shutdown(kit::Call& c) {
    nb::handle self = c[SELF_POOL];
    PoolCore& core = pool_core(self);
    std::vector<PyObject*> dropped;
    {
        std::lock_guard<std::mutex> hold(core.mutex);
        core.closed = true;
        if (kit::truthy(c[2])) {
            dropped.assign(core.queue.begin(), core.queue.end());
            core.queue.clear();
        }
    }
    core.work_ready.notify_all();
    for (PyObject* task : dropped) cancel_task(c, nb::steal(task));
    if (kit::truthy(c[1])) wait_for(core, [&] { return core.live == 0 && core.starting == 0; }, std::nullopt);
    return nb::none();
}

// Waits, until `deadline` at most, for the workers of a pool to put down
// the task they are in. At exit, the interpreter's shutdown ends a worker
// wherever it is; one ended inside a task would unwind its C++ frames, and
// free the objects they hold, without the GIL, while the interpreter frees
// its own. A worker waiting for a task holds nothing.
inline void wait_for_busy_workers(nb::handle pool, std::optional<Clock::time_point> deadline) {
    PoolCore& core = pool_core(pool);
    wait_until(core, [&] { return core.busy == 0; }, deadline);
}

inline void define_step_pool(nb::module_& m) {
    using kit::Spec;
    kit::def(m, Spec("run_step_worker", {"pool"}), run_step_worker);
    kit::def(m, Spec("run_task", {"task"}), [](kit::Call& c) {
        run_task(c, c[0]);
        return nb::none();
    });
    kit::def(m, Spec("spawn_thread", {"name", "target", "args"}), spawn_thread);
    define_task(m);
    nb::dict members;
    members["__init__"] = kit::method(m, Spec("StepPool.__init__", {"self", "max_workers", "name_prefix"}), pool_init);
    members["submit"] = kit::method(m, Spec("StepPool.submit", {"self", "fn"}).star_args(), pool_submit);
    members["shutdown"] = kit::method(
        m, Spec("StepPool.shutdown", {"self", "wait"}, {nb::bool_(true)}).keyword_only("cancel_futures", nb::bool_(false)),
        pool_shutdown);
    kit::make_class(m, "StepPool", members, nb::tuple(), STEP_POOL_DOC);
}

}  // namespace job_reporting
