// The job client's transport: the service's addresses, the session and its
// retry policy, the time a request may take once finishing started, the
// connections the session opens (tracked, so that finishing can shut and
// close them), and what an error or a log line may show of an address.
#pragma once

#include "kit/kit.h"
#include "korvex/common_utils/connection_queue.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace job_reporting {

const char* const JOB_START_PATH = "/events/job/start";
const char* const UPLOAD_ADDRESS_PATH = "/events/job/upload";
const char* const RECORD_BATCH_PATH = "/events/job/record/batch";
const char* const JOB_END_PATH = "/events/job/end";

// Every header the client puts on its session. They carry the API key and
// who runs the job, so they go to the job service's own origin only.
const char* const SERVICE_HEADERS[] = {"x-api-key", "x-korvex-version", "x-korvex-org-slug",
                                       "x-korvex-user-id", "x-korvex-job-id"};

const char* const STOPPED = "The job client has stopped: finishing ran out of time or was interrupted";

// A request made past the finish deadline still needs a positive time-out.
const double SHORTEST_TIMEOUT = 0.01;

// A query string in an address (a presigned upload address carries its
// signature there), as it shows in an error's text.
const char* const QUERY_PATTERN = R"((?<=[\w/.~%-])\?[^\s'"()<>]*)";

enum { SELF };

// `prefix` followed by str(value).
inline nb::object joined(const char* prefix, nb::handle value) { return nb::str(prefix) + kit::text(value); }

inline bool answer_ok(nb::handle response) { return kit::truthy(response.attr("ok")); }

[[noreturn]] inline void raise_logging_error(const kit::Call& c, const char* message, nb::handle response) {
    kit::raise_instance(c.global("LoggingError")(message, response));
}

inline void print_log(const kit::Call& c, nb::handle message) { c.global("print_log")(message); }

// Seconds until the client's finish deadline; none before finishing starts.
inline std::optional<double> time_left(const kit::Call& c, nb::handle client) {
    nb::object deadline = client.attr("finish_deadline");
    if (deadline.is_none()) return std::nullopt;
    return nb::cast<double>(deadline) - nb::cast<double>(c.global("monotonic")());
}

inline bool past_deadline(const kit::Call& c, nb::handle client) {
    std::optional<double> left = time_left(c, client);
    return left && *left <= 0;
}

// Finishing stopped the client's work (out of time, or interrupted).
inline bool stopped(nb::handle client) { return kit::truthy(client.attr("stop_event").attr("is_set")()); }

inline bool out_of_time(const kit::Call& c, nb::handle client) { return past_deadline(c, client) || stopped(client); }

// A wait's time-out for the host: None when it is longer than a lock can
// wait (an infinite job_finish_timeout means no limit).
inline nb::object wait_timeout(const kit::Call& c, double seconds) {
    if (seconds >= nb::cast<double>(c.global("threading").attr("TIMEOUT_MAX"))) return nb::none();
    return nb::float_(std::max(seconds, 0.0));
}

// REQUEST_TIMEOUT, cut to the time left once finishing started (the whole
// request, connection and answer, within it), so that no request outlives
// the finish deadline by more than a moment.
inline nb::object request_timeout(const kit::Call& c, nb::handle self) {
    nb::object timeout = c.global("REQUEST_TIMEOUT");
    std::optional<double> left = time_left(c, self);
    if (!left) return timeout;
    nb::object connect = PyTuple_Check(timeout.ptr()) ? nb::object(timeout[0]) : timeout;
    nb::object read = PyTuple_Check(timeout.ptr()) ? nb::object(timeout[1]) : timeout;
    auto seconds = [](nb::handle part) { return part.is_none() ? INFINITY : nb::cast<double>(nb::float_(part)); };
    if (*left >= seconds(connect) + seconds(read)) return timeout;
    double cap = std::max(*left, SHORTEST_TIMEOUT);
    return c.global("Timeout")(nb::arg("connect") = std::min(seconds(connect), cap),
                               nb::arg("read") = std::min(seconds(read), cap), nb::arg("total") = cap);
}

// The text with every address's query string taken out.
inline nb::object without_query(const kit::Call& c, nb::handle text) {
    return c.global("re").attr("sub")(QUERY_PATTERN, "", text);
}

// The status of a refusal the service will repeat whatever the retries:
// any 4xx but 408 (time-out) and 429 (too many requests).
inline bool refused_for_good(nb::handle response) {
    long status = nb::cast<long>(response.attr("status_code"));
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

// Once finishing stopped the client's work, no request starts: it could
// outlast the bound (its connection is not among those already shut).
// `went_out` is an earlier attempt of the same request that went out and
// got no answer: the stop error carries it as its cause, so that the steps
// still count as ones the service may have taken.
inline void expect_not_stopped(const kit::Call& c, nb::handle self, nb::handle went_out = nb::none()) {
    if (!stopped(self)) return;
    nb::object error = c.global("requests").attr("exceptions").attr("ConnectionError")(STOPPED);
    if (!went_out.is_none()) nb::setattr(error, "__cause__", went_out);
    kit::raise_instance(error);
}

// The mark that a tracked connection puts on the error that ended its
// setting up (the connection itself, a proxy's tunnel, a TLS handshake):
// the request it was made for was never sent.
const char* const NOT_SET_UP = "connection_not_set_up";

inline void mark_not_set_up(nb::handle error) {
    if (PyObject_SetAttrString(error.ptr(), NOT_SET_UP, Py_True) < 0) PyErr_Clear();  // an error without attributes
}

// Whether an attempt's urllib3 error came before its connection was set
// up, so before the request itself was sent: the proxy failed, or the
// error (or one it wraps) carries the mark of a connection not set up, as
// when a proxy never answers the tunnel's CONNECT.
inline bool failed_while_setting_up(const kit::Call& c, nb::handle error) {
    if (nb::isinstance(error, c.global("ProxyError"))) return true;
    nb::list to_see;
    to_see.append(error);
    for (Py_ssize_t seen = 0; seen < nb::len(to_see) && seen < 16; ++seen) {
        nb::object one = to_see[seen];
        if (!nb::isinstance(one, PyExc_BaseException)) continue;
        if (nb::hasattr(one, NOT_SET_UP)) return true;
        to_see.append(one.attr("__cause__"));
        to_see.append(one.attr("__context__"));
        for (nb::handle argument : one.attr("args")) to_see.append(argument);
    }
    return false;
}

// Whether an attempt's urllib3 error means the request went out whole and
// no answer came back: a connection broken once made, or a read time-out.
inline bool went_out_unanswered(const kit::Call& c, nb::handle error) {
    if (failed_while_setting_up(c, error)) return false;
    return nb::isinstance(error, c.global("ProtocolError")) || nb::isinstance(error, c.global("ReadTimeoutError"));
}

// The latest of a retry policy's attempts that went out without an answer,
// or None.
inline nb::object last_unanswered_attempt(const kit::Call& c, nb::handle retry) {
    nb::object went_out = nb::none();
    for (nb::handle attempt : retry.attr("history")) {
        nb::object error = attempt.attr("error");
        if (went_out_unanswered(c, error)) went_out = error;
    }
    return went_out;
}

// Whether a urllib3 logger that was a placeholder at the last look (a
// child's logger was made first) has been made since: it took the
// placeholder's place, and the number of loggers stayed the same.
inline bool placeholder_made_real(nb::handle logging, nb::handle all_loggers, nb::handle placeholders) {
    for (nb::handle name : placeholders)
        if (nb::isinstance(all_loggers.attr("get")(name), logging.attr("Logger"))) return true;
    return false;
}

// Puts the log filter that hides queries on every urllib3 logger that
// lacks it: urllib3 writes through a logger per module, and a module loaded
// late makes its logger late. Loggers are looked over again only when
// their number changed since the last look, or a urllib3 placeholder of
// that look has become a logger.
inline void filter_urllib3_loggers(nb::handle module_globals) {
    nb::dict globals = nb::borrow<nb::dict>(module_globals);
    nb::object logging = globals["logging"];
    nb::object all_loggers = logging.attr("root").attr("manager").attr("loggerDict");
    nb::object count = nb::int_(nb::len(all_loggers));
    if (globals.contains("urllib3_loggers_seen") && count.equal(globals["urllib3_loggers_seen"]) &&
        !placeholder_made_real(logging, all_loggers, globals["urllib3_placeholders_seen"]))
        return;
    // A copy: another thread may make a logger meanwhile.
    nb::object loggers = nb::steal(PyDict_Copy(all_loggers.ptr()));
    if (!loggers.is_valid()) throw nb::python_error();
    nb::object hide = globals["hide_query_in_client_lines"];
    nb::list placeholders;
    for (nb::handle item : nb::borrow<nb::dict>(loggers).items()) {
        nb::object name = item[0], logger = item[1];
        bool of_urllib3 = name.equal(nb::str("urllib3")) || kit::truthy(name.attr("startswith")("urllib3."));
        if (!of_urllib3) continue;
        if (!nb::isinstance(logger, logging.attr("Logger"))) {
            placeholders.append(name);
            continue;
        }
        logger.attr("addFilter")(hide);  // once: a filter it has is not added again
    }
    globals["urllib3_placeholders_seen"] = placeholders;
    globals["urllib3_loggers_seen"] = count;
}

// Runs `request` in a new, empty context. The host's own monitoring keeps
// its scopes in context variables: there it finds none of them, so that the
// job client's requests join none of the host's breadcrumbs (sentry-sdk
// records every http.client request in the scope at hand, and 2.x hands a
// new thread the scopes of the thread that starts it). The host's other
// requests are recorded as before.
template <class F>
nb::object in_new_context(F&& request) {
    nb::object context = nb::steal(PyContext_New());
    if (!context.is_valid() || PyContext_Enter(context.ptr()) < 0) throw nb::python_error();
    try {
        nb::object answer = request();
        if (PyContext_Exit(context.ptr()) < 0) throw nb::python_error();
        return answer;
    } catch (std::exception&) {  // not a thread's forced exit, which must pass untouched
        PyContext_Exit(context.ptr());  // entered above on this thread: cannot fail
        throw;
    }
}

// Runs `request` marked, on its thread, as one of the job client's
// requests: urllib3's log lines for it then hide the address's query.
template <class F>
nb::object as_client_request(const kit::Call& c, F&& request) {
    filter_urllib3_loggers(c.globals);
    nb::object marks = c.global("client_requests");
    nb::setattr(marks, "active", nb::bool_(true));
    try {
        nb::object answer = in_new_context(request);
        nb::setattr(marks, "active", nb::bool_(false));
        return answer;
    } catch (std::exception&) {  // not a thread's forced exit, which must pass untouched
        nb::setattr(marks, "active", nb::bool_(false));
        throw;
    }
}

// POST of a JSON body to one of the service's endpoints, through the
// client's session; `hooks` are the request's own (requests' `hooks`).
inline nb::object post(const kit::Call& c, nb::handle self, const char* path, nb::handle body,
                       nb::handle hooks = nb::none()) {
    expect_not_stopped(c, self);
    nb::object url = kit::text(self.attr("base_url")) + nb::str(path);
    return as_client_request(c, [&] {
        return self.attr("session").attr("post")(url, nb::arg("json") = body, nb::arg("hooks") = hooks,
                                                 nb::arg("timeout") = request_timeout(c, self));
    });
}

// The retry policy after an attempt whose answer broke off, or None once it
// gives up: its attempts used up, the finish deadline passed, or the work
// stopped.
inline nb::object after_broken_answer(const kit::Call& c, nb::handle retry, const char* method, nb::handle url,
                                      nb::handle broken) {
    try {
        return retry.attr("increment")(nb::arg("method") = method, nb::arg("url") = without_query(c, url),
                                       nb::arg("error") = c.global("ProtocolError")(kit::text(broken)));
    } catch (nb::python_error& e) {
        if (!e.matches(c.global("MaxRetryError").ptr())) throw;
        return nb::none();
    }
}

// An answer that breaks off in its body (a 200 whose connection drops
// halfway) fails only once requests reads the body, after urllib3's retry
// policy has let it through. `request` is then tried again as the policy
// tries a broken connection: within its attempts and after its waits; at
// the end, the last failure propagates.
template <class F>
nb::object retrying_broken_answers(const kit::Call& c, nb::handle self, const char* method, nb::handle url,
                                   F&& request) {
    nb::object retry = self.attr("session").attr("get_adapter")(url).attr("max_retries");
    for (;;) {
        nb::object broken;
        try {
            return request();
        } catch (nb::python_error& e) {
            if (!e.matches(c.global("requests").attr("exceptions").attr("ChunkedEncodingError").ptr())) throw;
            broken = nb::borrow(e.value());
        }
        // The error is held as an object, not as a caught error, over the wait.
        nb::object next = after_broken_answer(c, retry, method, url, broken);
        if (next.is_none()) kit::raise_instance(broken);
        retry = next;
        retry.attr("sleep")();
    }
}

// The (scheme, host, port) of an address, the default port filled in, so
// that two spellings of one origin compare equal.
inline nb::object origin_of(const kit::Call& c, nb::handle url) {
    nb::object parts = c.global("urlsplit")(url);
    nb::object scheme = parts.attr("scheme").attr("lower")();
    nb::object port = parts.attr("port");
    if (port.is_none()) port = nb::int_(scheme.equal(nb::str("https")) ? 443 : 80);
    return nb::make_tuple(scheme, parts.attr("hostname"), port);
}

inline bool on_service_origin(const kit::Call& c, nb::handle self, nb::handle url) {
    return origin_of(c, url).equal(origin_of(c, self.attr("base_url")));
}

// Per-request headers that take every service header off a request: a
// header given as None is dropped from what the session would add.
inline nb::dict without_service_headers() {
    nb::dict headers;
    for (const char* name : SERVICE_HEADERS) headers[name] = nb::none();
    return headers;
}

// JSON has no NaN or infinity; such numbers travel as null, so one bad
// metric cannot make a whole batch unsendable. A value JSON cannot carry at
// all fails here, with the encoder's own text, before it can reach the queue.
inline nb::object json_safe(nb::handle value);

inline nb::object json_safe_key(nb::handle key) {
    PyObject* k = key.ptr();
    if (PyFloat_Check(k) && !std::isfinite(PyFloat_AS_DOUBLE(k)))
        kit::raise(PyExc_ValueError, "Out of range float values are not JSON compliant");
    if (PyUnicode_Check(k) || PyLong_Check(k) || PyFloat_Check(k) || key.is_none()) return nb::borrow(key);
    kit::raise(PyExc_TypeError,
               std::string("keys must be str, int, float, bool or None, not ") + Py_TYPE(k)->tp_name);
}

inline nb::object json_safe_container(nb::handle value) {
    if (PyDict_Check(value.ptr())) {
        nb::dict copy;
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
            nb::object held_key = nb::borrow(key), held_item = nb::borrow(item);
            copy[json_safe_key(held_key)] = json_safe(held_item);
        }
        return copy;
    }
    nb::list copy;
    for (nb::handle item : value) copy.append(json_safe(item));
    return copy;
}

inline nb::object json_safe(nb::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_Check(v)) return std::isfinite(PyFloat_AS_DOUBLE(v)) ? nb::borrow(value) : nb::none();
    if (PyUnicode_Check(v) || PyLong_Check(v) || value.is_none()) return nb::borrow(value);
    if (!PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v))
        kit::raise(PyExc_TypeError,
                   std::string("Object of type ") + Py_TYPE(v)->tp_name + " is not JSON serializable");
    // A container that holds itself fails with RecursionError, not a crash.
    if (Py_EnterRecursiveCall(" while preparing a JSON body")) throw nb::python_error();
    try {
        nb::object copy = json_safe_container(value);
        Py_LeaveRecursiveCall();
        return copy;
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
}

// The session's retry policy: urllib3's Retry, whose every wait (back-off or
// Retry-After) lasts at most LONGEST_WAIT, ends early when its client stops
// its work, and never reaches past the client's finish deadline; once the
// deadline has passed or the work was stopped, it makes no further attempt.
// It holds its client weakly (the client holds the session that holds it).

enum { SELF_RETRY };

// The retry policy's client, or None once it is gone.
inline nb::object retry_client(nb::handle retry) {
    nb::object client_ref = retry.attr("client_ref");
    return client_ref.is_none() ? nb::none() : client_ref();
}

// `seconds` (None for none), no longer than LONGEST_WAIT or the time left.
inline nb::object within_time_left(const kit::Call& c, nb::handle retry, nb::object seconds) {
    if (seconds.is_none()) return seconds;
    double wait = std::clamp(nb::cast<double>(nb::float_(seconds)), 0.0,
                             nb::cast<double>(nb::float_(c.global("LONGEST_WAIT"))));
    nb::object client = retry_client(retry);
    std::optional<double> left = client.is_none() ? std::nullopt : time_left(c, client);
    if (left) wait = std::min(wait, std::max(*left, 0.0));
    return nb::float_(wait);
}

inline nb::object retry_new(kit::Call& c) {
    nb::handle self = c[SELF_RETRY];
    nb::object next = c.global("Retry").attr("new")(self, **c.kwargs);
    nb::setattr(next, "client_ref", self.attr("client_ref"));
    return next;
}

inline nb::object retry_is_exhausted(kit::Call& c) {
    nb::handle self = c[SELF_RETRY];
    if (kit::truthy(c.global("Retry").attr("is_exhausted")(self))) return nb::bool_(true);
    nb::object client = retry_client(self);
    return nb::bool_(!client.is_none() && out_of_time(c, client));
}

// Waits the Retry-After the answer asks for, else the back-off, each within
// its bounds, and ends the wait early when the client stops its work.
inline nb::object retry_sleep(kit::Call& c) {
    nb::handle self = c[SELF_RETRY], response = c[1];
    nb::object wait = nb::none();
    if (kit::truthy(self.attr("respect_retry_after_header")) && !response.is_none())
        wait = self.attr("get_retry_after")(response);
    if (!kit::truthy(wait)) wait = self.attr("get_backoff_time")();
    if (nb::cast<double>(nb::float_(wait)) <= 0) return nb::none();
    nb::object client = retry_client(self);
    if (client.is_none()) {
        c.global("pause")(nb::none(), wait);
        return nb::none();
    }
    c.global("pause")(client.attr("stop_event"), wait);
    expect_not_stopped(c, client, last_unanswered_attempt(c, self));  // no attempt after the work stopped
    return nb::none();
}

// `pause(stop, seconds)`: waits `seconds`, or until the event `stop` is set.
inline nb::object pause_until_stopped(kit::Call& c) {
    nb::handle stop = c[0], seconds = c[1];
    if (stop.is_none()) c.global("sleep")(seconds);
    else stop.attr("wait")(seconds);
    return nb::none();
}

inline nb::object retry_get_backoff_time(kit::Call& c) {
    nb::handle self = c[SELF_RETRY];
    return within_time_left(c, self, c.global("Retry").attr("get_backoff_time")(self));
}

inline nb::object retry_get_retry_after(kit::Call& c) {
    nb::handle self = c[SELF_RETRY];
    return within_time_left(c, self, c.global("Retry").attr("get_retry_after")(self, c[1]));
}

// requests follows redirects with the original headers, dropping only
// `Authorization` when the host changes. The service's key travels in its
// own headers, so they are dropped too when a redirect leaves its origin.
// The guard holds its session weakly: the session holds the guard.
inline nb::object redirect_guard(const kit::Call& c, nb::handle session, nb::handle base_url) {
    nb::object session_ref = c.global("weakref").attr("ref")(session);
    nb::object service_origin = origin_of(c, base_url);
    return kit::closure(c, "KorvexLogger.create_request_session",
                        kit::Spec("rebuild_auth", {"prepared_request", "response"}),
                        [session_ref, service_origin](kit::Call& g) {
                            nb::handle prepared = g[0];
                            nb::object rebuild_auth = g.global("requests").attr("Session").attr("rebuild_auth");
                            rebuild_auth(session_ref(), prepared, g[1]);
                            if (!origin_of(g, prepared.attr("url")).equal(service_origin)) {
                                nb::object headers = prepared.attr("headers");
                                for (const char* name : SERVICE_HEADERS) headers.attr("pop")(name, nb::none());
                            }
                            return nb::none();
                        });
}

// Shuts a connection's socket, if it has one: a worker waiting on it (an
// unanswered request) fails at once instead of at its time-out.
inline void shut(const kit::Call& c, nb::handle connection) {
    nb::object sock = kit::attribute_or_none(connection, nb::str("sock"));
    if (sock.is_none()) return;
    try {
        sock.attr("shutdown")(c.global("socket").attr("SHUT_RDWR"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;  // closed meanwhile
    }
}

// A connection made through `connect` that shuts itself when the client
// stopped its work while it was connecting, and marks the error that ends
// its setting up.
// (Each wrapper holds its object weakly and calls its class's method: a
// wrapper that held the object would keep it, its pool and its socket,
// alive for good, in a cycle garbage collection cannot break.)
inline void shut_once_connected_if_stopped(const kit::Call& c, nb::handle connection, nb::handle stop_event) {
    nb::object connect = nb::borrow(connection.type()).attr("connect");
    nb::object weak_connection = c.global("weakref").attr("ref")(connection);
    nb::object stop = nb::borrow(stop_event);
    nb::setattr(connection, "connect",
                kit::closure(c, "new_pool.<locals>.new_conn", kit::Spec("connect"),
                             [connect, weak_connection, stop](kit::Call& g) {
                                 nb::object made = weak_connection();
                                 if (made.is_none()) return nb::none();
                                 nb::object failure = kit::failure_of([&] { connect(made); });
                                 if (!failure.is_none()) {
                                     mark_not_set_up(failure);
                                     kit::rethrow(failure);
                                 }
                                 if (kit::truthy(stop.attr("is_set")())) shut(g, made);
                                 return nb::none();
                             }));
}

// Every connection the session opens joins `connections` (a weak set), so
// that stopping the client can shut the sockets its workers wait on; one
// still connecting then shuts itself once connected. The pools keep their
// idle connections in a ConnectionQueue.
// (urllib3's pool manager makes its pools through `_new_pool`, and a pool
// its connections through `_new_conn`; without them nothing is tracked.)
inline void track_connections(const kit::Call& c, nb::handle pool_manager, nb::handle connections, nb::handle stop_event) {
    queue_connections_without_python_locks(c, pool_manager);
    nb::object new_pool = kit::attribute_or_none(pool_manager.type(), nb::str("_new_pool"));
    if (new_pool.is_none()) return;
    nb::object weak_manager = c.global("weakref").attr("ref")(pool_manager);
    nb::object held = nb::borrow(connections), stop = nb::borrow(stop_event);
    nb::setattr(pool_manager, "_new_pool",
                kit::closure(c, "KorvexLogger.create_request_session",
                             kit::Spec("new_pool", {"scheme", "host", "port", "request_context"}, {nb::none()}),
                             [new_pool, weak_manager, held, stop](kit::Call& g) {
                                 nb::object pool = new_pool(weak_manager(), g[0], g[1], g[2], g[3]);
                                 nb::object new_conn = kit::attribute_or_none(pool.type(), nb::str("_new_conn"));
                                 if (new_conn.is_none()) return pool;
                                 nb::object weak_pool = g.global("weakref").attr("ref")(pool);
                                 nb::setattr(pool, "_new_conn",
                                             kit::closure(g, "new_pool", kit::Spec("new_conn"),
                                                          [new_conn, weak_pool, held, stop](kit::Call& h) {
                                                              nb::object connection = new_conn(weak_pool());
                                                              shut_once_connected_if_stopped(h, connection, stop);
                                                              held.attr("add")(connection);
                                                              return connection;
                                                          }));
                                 return pool;
                             }));
}

// Whether `track_connections` has wrapped this pool manager already.
inline bool tracked(nb::handle pool_manager) {
    nb::object own = kit::attribute_or_none(pool_manager, nb::str("__dict__"));
    return PyDict_Check(own.ptr()) && nb::borrow<nb::dict>(own).contains("_new_pool");
}

// A request through a proxy (HTTP_PROXY, HTTPS_PROXY, the session's
// `proxies`) goes out on a pool manager of that proxy's, which the adapter
// makes on first use with `proxy_manager_for`: its connections are tracked
// like the direct ones.
inline void track_proxied_connections(const kit::Call& c, nb::handle adapter, nb::handle connections,
                                      nb::handle stop_event) {
    nb::object manager_for = kit::attribute_or_none(adapter.type(), nb::str("proxy_manager_for"));
    if (manager_for.is_none()) return;
    nb::object weak_adapter = c.global("weakref").attr("ref")(adapter);
    nb::object held = nb::borrow(connections), stop = nb::borrow(stop_event);
    nb::setattr(adapter, "proxy_manager_for",
                kit::closure(c, "KorvexLogger.create_request_session",
                             kit::Spec("proxy_manager_for", {"proxy"}).star_kwargs("proxy_kwargs"),
                             [manager_for, weak_adapter, held, stop](kit::Call& g) {
                                 nb::object manager = manager_for(weak_adapter(), g[0], **g.kwargs);
                                 if (!tracked(manager)) track_connections(g, manager, held, stop);
                                 return manager;
                             }));
}

// A copy of the tracked connections, taken from the weak set's own set of
// references in one step that runs no Python code: the watchdog copies them
// while workers may add more, and no signal's handler can raise inside the
// copy (its error would pass for the set's "changed size during
// iteration").
inline nb::list open_connections(nb::handle self) {
    nb::object references = nb::steal(PySequence_List(self.attr("connections").attr("data").ptr()));
    if (!references.is_valid()) throw nb::python_error();
    nb::list open_now;
    for (nb::handle reference : references) {
        PyObject* connection = PyWeakref_GetObject(reference.ptr());  // borrowed; None once gone
        if (!connection) throw nb::python_error();
        if (connection != Py_None) open_now.append(nb::borrow(connection));
    }
    return open_now;
}

inline void shut_connections(const kit::Call& c, nb::handle self) {
    for (nb::handle connection : open_connections(self)) shut(c, connection);
}

// The pool managers of a session's adapters, the proxies' among them.
inline nb::list pool_managers(nb::handle session) {
    nb::list managers;
    for (nb::handle adapter : nb::list(session.attr("adapters").attr("values")())) {
        nb::object manager = kit::attribute_or_none(adapter, nb::str("poolmanager"));
        if (!manager.is_none()) managers.append(manager);
        nb::object proxies = kit::attribute_or_none(adapter, nb::str("proxy_manager"));
        if (nb::isinstance<nb::dict>(proxies))
            for (nb::handle proxy : nb::list(proxies.attr("values")())) managers.append(proxy);
    }
    return managers;
}

// Closing a session only drops its pools; urllib3 closes a dropped pool's
// idle sockets in a finalizer run as the pool is freed, on this thread,
// and Python only reports an error raised there: a signal's handler that
// lands inside it would have its SystemExit lost. Each pool is closed
// first, here, where such an error propagates.
inline void close_pools(nb::handle session) {
    for (nb::handle manager : pool_managers(session)) {
        nb::object pools = kit::attribute_or_none(manager, nb::str("pools"));
        if (pools.is_none()) continue;
        for (nb::handle key : nb::list(pools.attr("keys")())) {
            nb::object pool = pools.attr("get")(key);
            if (!pool.is_none()) pool.attr("close")();
        }
    }
}

// Closes every connection the session opened: the pools' idle ones, and
// any a stopped request still holds (closing the session only drops the
// pools, whose sockets urllib3 leaves for garbage collection to close).
// They are copied first: once the pools are dropped, an idle connection
// that nothing else holds is freed, unclosed, and leaves the weak set.
// The session stays usable: a later request (a later finish) opens new ones.
inline void close_connections(nb::handle self) {
    nb::list open_now = open_connections(self);
    close_pools(self.attr("session"));
    self.attr("session").attr("close")();
    for (nb::handle connection : open_now) connection.attr("close")();
}

inline nb::list retried_statuses() {
    nb::list statuses;
    for (int status : {405, 429, 500, 502, 503, 504}) statuses.append(status);
    return statuses;
}

inline nb::object create_request_session(kit::Call& c) {
    nb::handle self = c[SELF], api_key = c[1], org_slug = c[2];
    nb::object session = c.global("requests").attr("Session")();
    nb::object headers = session.attr("headers");
    headers["x-api-key"] = api_key;
    headers["x-korvex-version"] = c.global("__version__");
    if (!org_slug.is_none() && kit::truthy(org_slug)) headers["x-korvex-org-slug"] = org_slug;

    nb::object retry = c.global("BoundedRetry")(
        nb::arg("total") = 5, nb::arg("backoff_factor") = 1,
        nb::arg("status_forcelist") = retried_statuses(),
        nb::arg("allowed_methods") = nb::none());
    nb::setattr(retry, "client_ref", c.global("weakref").attr("ref")(self));
    nb::object max_threads = c.global("MAX_THREADS");
    nb::object adapter = c.global("HTTPAdapter")(nb::arg("max_retries") = retry,
                                                 nb::arg("pool_connections") = max_threads,
                                                 nb::arg("pool_maxsize") = max_threads);
    session.attr("mount")("https://", adapter);
    session.attr("mount")("http://", adapter);
    nb::setattr(session, "rebuild_auth", redirect_guard(c, session, self.attr("base_url")));
    track_connections(c, adapter.attr("poolmanager"), self.attr("connections"), self.attr("stop_event"));
    track_proxied_connections(c, adapter, self.attr("connections"), self.attr("stop_event"));
    return session;
}

// Whether a failed request went out whole, so that the service may have
// taken it though no answer came back: a read time-out, or a connection
// broken once made (not one refused, never made, not tried at all, or
// whose proxy or tunnel was never set up).
inline bool sent_without_answer(const kit::Call& c, nb::python_error& e) {
    nb::object exceptions = c.global("requests").attr("exceptions");
    // A time-out waiting for the answer, or an answer that broke off in its
    // body (the status may even have said the service took it).
    if (e.matches(exceptions.attr("ChunkedEncodingError").ptr())) return true;
    if (e.matches(exceptions.attr("ReadTimeout").ptr())) {
        nb::object args = e.value().attr("args");
        return nb::len(args) == 0 || !failed_while_setting_up(c, args[0]);
    }
    if (!e.matches(exceptions.attr("ConnectionError").ptr()) || e.matches(exceptions.attr("ConnectTimeout").ptr()))
        return false;
    nb::object args = e.value().attr("args");
    if (nb::len(args) == 0) return false;
    nb::object cause = args[0];
    // The retry policy stopped at the deadline: what counts is whether an
    // earlier attempt went out (the stop error's cause).
    if (nb::isinstance(cause, exceptions.attr("ConnectionError"))) return !cause.attr("__cause__").is_none();
    if (went_out_unanswered(c, cause)) return true;
    nb::object reason = kit::attribute_or_none(cause, nb::str("reason"));
    return !reason.is_none() && !nb::isinstance(reason, c.global("ConnectTimeoutError")) &&
           !failed_while_setting_up(c, reason);
}

// A filter on urllib3's loggers: their lines show a request's address,
// query string included (the request line at DEBUG, "Retrying (...) after
// connection broken by ...: <address>", "Incremented Retry for (url=...)").
// Records logged for this client's requests show every address without its
// query string; other records pass unchanged.
inline nb::object hide_query_in_client_lines(kit::Call& c) {
    nb::handle record = c[0];
    nb::object args = record.attr("args");
    nb::object marks = c.global("client_requests");
    if (!PyTuple_Check(args.ptr()) || !kit::truthy(kit::attribute_or_none(marks, nb::str("active"))))
        return nb::bool_(true);
    nb::list shown;
    for (nb::handle arg : args) shown.append(PyUnicode_Check(arg.ptr()) ? without_query(c, arg) : nb::borrow(arg));
    nb::setattr(record, "args", nb::tuple(shown));
    return nb::bool_(true);
}

inline void define_bounded_retry(nb::module_& m) {
    using kit::Spec;
    nb::dict members;
    members["client_ref"] = nb::none();
    members["new"] = kit::method(m, Spec("BoundedRetry.new", {"self"}).star_kwargs("kw"), retry_new);
    members["is_exhausted"] = kit::method(m, Spec("BoundedRetry.is_exhausted", {"self"}), retry_is_exhausted);
    members["get_backoff_time"] =
        kit::method(m, Spec("BoundedRetry.get_backoff_time", {"self"}), retry_get_backoff_time);
    members["get_retry_after"] =
        kit::method(m, Spec("BoundedRetry.get_retry_after", {"self", "response"}), retry_get_retry_after);
    members["sleep"] = kit::method(m, Spec("BoundedRetry.sleep", {"self", "response"}, {nb::none()}), retry_sleep);
    kit::make_class(m, "BoundedRetry", members, nb::make_tuple(m.attr("Retry")),
                    "Retry whose waits are bounded, and that gives up once its client's finish deadline "
                    "has passed or its client stopped its work.");
}

}  // namespace job_reporting
