// The queue that holds a connection pool's idle connections, for the pools
// of the job client's session.
//
// urllib3 keeps them in a queue.LifoQueue, whose lock is a Python lock held
// while Python code runs: a signal's handler that lands there (the job
// start request on the main thread, the host's exit closing the pools)
// leaves it held until the handler returns, and a finish that the handler
// waits for would wait on it. This queue answers the same calls (`get`,
// `put`, `qsize`, with queue.Empty and queue.Full) on a Monitor of
// job_waits.h: its mutex is held only for a few C++ statements.
#pragma once

#include "korvex/common_utils/job_waits.h"

#include <vector>

namespace job_reporting {

struct ConnectionSlots : Monitor {
    std::vector<PyObject*> items;  // owned, last in first out; changed with the GIL held
    Py_ssize_t maxsize = 0;        // 0 or less: no bound
    ~ConnectionSlots() override {  // freed with its capsule, under the GIL
        for (PyObject* item : items) Py_DECREF(item);
    }
};

const char* const CONNECTION_QUEUE_DOC =
    "The idle connections of a connection pool of the job client's session: `get`, `put` and `qsize` as "
    "queue.LifoQueue, without its Python lock.";

enum { SELF_QUEUE };

inline ConnectionSlots& slots_of(nb::handle queue) { return monitor_in<ConnectionSlots>(queue.attr("core")); }

// Takes the last item in, when there is one; the caller owns it.
inline PyObject* take_last(ConnectionSlots& slots) {
    std::lock_guard<std::mutex> hold(slots.mutex);
    if (slots.items.empty()) return nullptr;
    PyObject* item = slots.items.back();
    slots.items.pop_back();
    return item;
}

// Puts `item` (a reference the queue then owns) in, when there is room.
inline bool put_in(ConnectionSlots& slots, PyObject* item) {
    {
        std::lock_guard<std::mutex> hold(slots.mutex);
        if (slots.maxsize > 0 && static_cast<Py_ssize_t>(slots.items.size()) >= slots.maxsize) return false;
        slots.items.push_back(item);
        ++slots.changes;
    }
    slots.changed.notify_all();
    return true;
}

// The seconds a blocking call may wait: none for no limit.
inline std::optional<double> queue_wait(nb::handle block, nb::handle timeout) {
    if (!kit::truthy(block)) return 0.0;
    return seconds_of(timeout);
}

inline nb::object connection_queue_get(kit::Call& c) {
    ConnectionSlots& slots = slots_of(c[SELF_QUEUE]);
    PyObject* item = nullptr;
    auto taken = [&] { return (item = take_last(slots)) != nullptr; };
    std::optional<double> seconds = queue_wait(c[1], c[2]);
    if (!(seconds && *seconds <= 0 ? taken() : wait_for(slots, taken, seconds)))
        kit::raise_instance(c.global("queue").attr("Empty")());
    nb::object got = nb::steal(item);
    announce(slots);  // room for a waiting put
    return got;
}

inline nb::object connection_queue_put(kit::Call& c) {
    ConnectionSlots& slots = slots_of(c[SELF_QUEUE]);
    nb::object item = nb::borrow(c[1]);
    auto put = [&] {
        if (!put_in(slots, item.ptr())) return false;
        item.release();
        return true;
    };
    std::optional<double> seconds = queue_wait(c[2], c[3]);
    if (!(seconds && *seconds <= 0 ? put() : wait_for(slots, put, seconds)))
        kit::raise_instance(c.global("queue").attr("Full")());
    return nb::none();
}

inline nb::object connection_queue_qsize(kit::Call& c) {
    ConnectionSlots& slots = slots_of(c[SELF_QUEUE]);
    std::lock_guard<std::mutex> hold(slots.mutex);
    return nb::int_(static_cast<Py_ssize_t>(slots.items.size()));
}

inline void define_connection_queue(nb::module_& m) {
    using kit::Spec;
    nb::dict members;
    members["__slots__"] = nb::make_tuple("core");
    members["__init__"] = kit::method(m, Spec("ConnectionQueue.__init__", {"self", "maxsize"}, {nb::int_(0)}),
                                      [](kit::Call& c) {
                                          auto* slots = new ConnectionSlots();
                                          nb::object core = capsule_of(slots);
                                          slots->maxsize = nb::cast<Py_ssize_t>(c[1]);
                                          nb::setattr(c[SELF_QUEUE], "core", core);
                                          return nb::none();
                                      });
    members["get"] = kit::method(m, Spec("ConnectionQueue.get", {"self", "block", "timeout"},
                                         {nb::bool_(true), nb::none()}),
                                 connection_queue_get);
    members["put"] = kit::method(m, Spec("ConnectionQueue.put", {"self", "item", "block", "timeout"},
                                         {nb::bool_(true), nb::none()}),
                                 connection_queue_put);
    members["qsize"] = kit::method(m, Spec("ConnectionQueue.qsize", {"self"}), connection_queue_qsize);
    kit::make_class(m, "ConnectionQueue", members, nb::tuple(), CONNECTION_QUEUE_DOC);
}

// The pool class `base` with its idle connections in a ConnectionQueue: a
// subclass made once per class (kept in the module's `queued_pool_classes`).
inline nb::object queued_pool_class(const kit::Call& c, nb::handle base) {
    nb::dict made = nb::borrow<nb::dict>(c.global("queued_pool_classes"));
    if (made.contains(base)) return made[base];
    nb::dict members;
    members["QueueCls"] = c.global("ConnectionQueue");
    members["__module__"] = base.attr("__module__");
    nb::object subclass = nb::handle((PyObject*)&PyType_Type)(base.attr("__name__"), nb::make_tuple(base), members);
    made[base] = subclass;
    return subclass;
}

// The pools a pool manager makes from now on (it makes them on first use)
// keep their idle connections in a ConnectionQueue, whatever pool classes
// it uses (a SOCKS proxy's among them).
inline void queue_connections_without_python_locks(const kit::Call& c, nb::handle pool_manager) {
    nb::object classes = kit::attribute_or_none(pool_manager, nb::str("pool_classes_by_scheme"));
    if (!PyDict_Check(classes.ptr())) return;
    nb::dict own;
    for (auto [scheme, base] : nb::borrow<nb::dict>(classes))
        own[scheme] = nb::hasattr(base, "QueueCls") ? queued_pool_class(c, base) : nb::borrow(base);
    nb::setattr(pool_manager, "pool_classes_by_scheme", own);
}

}  // namespace job_reporting
