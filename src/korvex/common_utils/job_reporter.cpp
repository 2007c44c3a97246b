// korvex.common_utils.job_reporter: the run's client of the job service.
//
// `KorvexLogger` opens a job, hands every logged step to a pool worker that
// uploads the step's files and queues its records, sends the queue in one
// batch on step 1 and every BATCH_STEP_INTERVAL-th step, and ends the job in
// `finish` (called by the run, or by the exit hook when the run did not).
// While the service answers, every step gets there; once finishing starts,
// the setting job_finish_timeout bounds how long the client keeps trying,
// and so how long the process takes to exit after the user's script ends.
//
// Threads: step tasks run these C++ bodies on pool workers, under the GIL.
// Nothing here blocks in C++: the queue lock is a `threading.Lock` and every
// wait is a Python call (lock acquire, pool shutdown, futures.wait, an
// event's wait), which lets the GIL go while it waits. Finishing that runs
// out of time, or is interrupted, stops the workers: their waits end at the
// client's stop event and their connections are shut.
#include "kit/kit.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const LOGGING_ERROR_DOC = "Raised when logging to remote server fails.";

const char* const JOB_START_PATH = "/events/job/start";
const char* const UPLOAD_ADDRESS_PATH = "/events/job/upload";
const char* const RECORD_BATCH_PATH = "/events/job/record/batch";
const char* const JOB_END_PATH = "/events/job/end";

// Every header the client puts on its session. They carry the API key and
// who runs the job, so they go to the job service's own origin only.
const char* const SERVICE_HEADERS[] = {"x-api-key", "x-korvex-version", "x-korvex-org-slug",
                                       "x-korvex-user-id", "x-korvex-job-id"};

const char* const RECORD_TYPES[] = {"IMAGE", "STRING", "NUMBER", "VEGA"};

const char* const RUN_STARTED = "Run started. View the report at: ";
const char* const FAILED_WITH = "Failed with ";
const char* const FINISHING = "Finishing...";
const char* const WAITING = "Waiting for logging to complete...";
const char* const STEP_FAILED = "Error logging to server: ";
const char* const START_REFUSED = "Failed to start job";
const char* const END_REFUSED = "Failed to end job: ";
const char* const UPLOAD_ADDRESS_REFUSED = "Failed to get upload URL";
const char* const FILE_UPLOAD_REFUSED = "Failed to upload file";
const char* const BATCH_REFUSED = "Failed to upload batch log";
const char* const JOB_ENDED = ": the job has ended (finish was called)";
const char* const FILE_LEFT_OUT = " was not uploaded and is left out of the step's records: ";
const char* const FINISH_TIMED_OUT =
    "The job service did not take the job's last records within the finish time-out (job_finish_timeout, ";
const char* const FINISH_INTERRUPTED = "Finishing was interrupted: ";
const char* const STOPPED = "The job client has stopped: finishing ran out of time or was interrupted";
const char* const JOB_LEFT_OPEN = "; the job is left open";
const char* const UNANSWERED = " of them went out without an answer: the service may have taken those)";
const char* const START_UNREACHABLE = "Could not reach the job service at ";
const char* const START_UNREACHABLE_HINT =
    " to start the job (its address is the setting korvex_api_url_base): ";
const char* const REFUSED_FOR_GOOD = "The job service refused, for good, the records of ";
const char* const LEFT_OUT = "; they are left out of the job";
const char* const BAD_FINISH_TIMEOUT =
    "The setting job_finish_timeout must be a number of seconds above 0 (inf for no limit), not ";

// A request made past the finish deadline still needs a positive time-out.
const double SHORTEST_TIMEOUT = 0.01;
// How long stopped workers get to return their payloads to the queue before
// what is missing is counted: their waits and connections are cut already.
const double STOP_GRACE = 1.0;
// A query string in an address (a presigned upload address carries its
// signature there), as it shows in an error's text.
const char* const QUERY_PATTERN = R"((?<=[\w/.~%-])\?[^\s'"()<>]*)";

// ---------------------------------------------------------------- helpers

// `prefix` followed by str(value).
nb::object joined(const char* prefix, nb::handle value) { return nb::str(prefix) + kit::text(value); }

bool answer_ok(nb::handle response) { return kit::truthy(response.attr("ok")); }

[[noreturn]] void raise_logging_error(const kit::Call& c, const char* message, nb::handle response) {
    kit::raise_instance(c.global("LoggingError")(message, response));
}

void print_log(const kit::Call& c, nb::handle message) { c.global("print_log")(message); }

// Seconds until the client's finish deadline; none before finishing starts.
std::optional<double> time_left(const kit::Call& c, nb::handle client) {
    nb::object deadline = client.attr("finish_deadline");
    if (deadline.is_none()) return std::nullopt;
    return nb::cast<double>(deadline) - nb::cast<double>(c.global("monotonic")());
}

bool past_deadline(const kit::Call& c, nb::handle client) {
    std::optional<double> left = time_left(c, client);
    return left && *left <= 0;
}

// Finishing stopped the client's work (out of time, or interrupted).
bool stopped(nb::handle client) { return kit::truthy(client.attr("stop_event").attr("is_set")()); }

bool out_of_time(const kit::Call& c, nb::handle client) { return past_deadline(c, client) || stopped(client); }

// A wait's time-out for the host: None when it is longer than a lock can
// wait (an infinite job_finish_timeout means no limit).
nb::object wait_timeout(const kit::Call& c, double seconds) {
    if (seconds >= nb::cast<double>(c.global("threading").attr("TIMEOUT_MAX"))) return nb::none();
    return nb::float_(std::max(seconds, 0.0));
}

// REQUEST_TIMEOUT, cut to the time left once finishing started (the whole
// request, connection and answer, within it), so that no request outlives
// the finish deadline by more than a moment.
nb::object request_timeout(const kit::Call& c, nb::handle self) {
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
nb::object without_query(const kit::Call& c, nb::handle text) {
    return c.global("re").attr("sub")(QUERY_PATTERN, "", text);
}

// The status of a refusal the service will repeat whatever the retries:
// any 4xx but 408 (time-out) and 429 (too many requests).
bool refused_for_good(nb::handle response) {
    long status = nb::cast<long>(response.attr("status_code"));
    return status >= 400 && status < 500 && status != 408 && status != 429;
}

// Once finishing stopped the client's work, no request starts: it could
// outlast the bound (its connection is not among those already shut).
void expect_not_stopped(const kit::Call& c, nb::handle self) {
    if (stopped(self)) kit::raise_instance(c.global("requests").attr("exceptions").attr("ConnectionError")(STOPPED));
}

// POST of a JSON body to one of the service's endpoints, through the
// client's session.
nb::object post(const kit::Call& c, nb::handle self, const char* path, nb::handle body) {
    expect_not_stopped(c, self);
    nb::object url = kit::text(self.attr("base_url")) + nb::str(path);
    return self.attr("session").attr("post")(url, nb::arg("json") = body,
                                             nb::arg("timeout") = request_timeout(c, self));
}

// The queue lock guards every read and write of `batch_payloads`; no request
// is ever made while it is held.
template <class F>
void with_queue_lock(nb::handle self, F&& body) {
    nb::object lock = self.attr("batch_lock");
    kit::with_context(lock, std::forward<F>(body));
}

// Adds `delta` to a counter attribute; call under the queue lock. Never
// below zero: a step task run directly, not through `log`, was not counted.
void add_to(nb::handle self, const char* counter, Py_ssize_t delta) {
    Py_ssize_t value = nb::cast<Py_ssize_t>(self.attr(counter)) + delta;
    nb::setattr(self, counter, nb::int_(std::max<Py_ssize_t>(value, 0)));
}

// The (scheme, host, port) of an address, the default port filled in, so
// that two spellings of one origin compare equal.
nb::object origin_of(const kit::Call& c, nb::handle url) {
    nb::object parts = c.global("urlsplit")(url);
    nb::object scheme = parts.attr("scheme").attr("lower")();
    nb::object port = parts.attr("port");
    if (port.is_none()) port = nb::int_(scheme.equal(nb::str("https")) ? 443 : 80);
    return nb::make_tuple(scheme, parts.attr("hostname"), port);
}

bool on_service_origin(const kit::Call& c, nb::handle self, nb::handle url) {
    return origin_of(c, url).equal(origin_of(c, self.attr("base_url")));
}

// Per-request headers that take every service header off a request: a
// header given as None is dropped from what the session would add.
nb::dict without_service_headers() {
    nb::dict headers;
    for (const char* name : SERVICE_HEADERS) headers[name] = nb::none();
    return headers;
}

// JSON has no NaN or infinity; such numbers travel as null, so one bad
// metric cannot make a whole batch unsendable. A value JSON cannot carry at
// all fails here, with the encoder's own text, before it can reach the queue.
nb::object json_safe(nb::handle value);

nb::object json_safe_key(nb::handle key) {
    PyObject* k = key.ptr();
    if (PyFloat_Check(k) && !std::isfinite(PyFloat_AS_DOUBLE(k)))
        kit::raise(PyExc_ValueError, "Out of range float values are not JSON compliant");
    if (PyUnicode_Check(k) || PyLong_Check(k) || PyFloat_Check(k) || key.is_none()) return nb::borrow(key);
    kit::raise(PyExc_TypeError,
               std::string("keys must be str, int, float, bool or None, not ") + Py_TYPE(k)->tp_name);
}

nb::object json_safe_container(nb::handle value) {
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

nb::object json_safe(nb::handle value) {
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

nb::dict log_record(nb::handle name, nb::handle type, nb::handle value, nb::handle priority) {
    nb::dict record;
    record["name"] = name;
    record["type"] = type;
    record["value"] = value;
    record["priority"] = priority;
    return record;
}

bool is_record_type(nb::handle content_type) {
    for (const char* type : RECORD_TYPES)
        if (content_type.equal(nb::str(type))) return true;
    return false;
}

bool is_flush_step(const kit::Call& c, nb::handle step) {
    if (step.equal(nb::int_(1))) return true;
    nb::object rest = nb::steal(PyNumber_Remainder(step.ptr(), c.global("BATCH_STEP_INTERVAL").ptr()));
    if (!rest.is_valid()) throw nb::python_error();
    return rest.equal(nb::int_(0));
}

// The part of `text` after the last `separator` (all of it when there is none).
nb::object last_part(nb::handle text, const char* separator) {
    return text.attr("rpartition")(separator)[2];
}

// ------------------------------------------------------------ LoggingError

nb::object logging_error_init(kit::Call& c) {
    nb::handle self = c[0], message = c[1], response = c[2];
    kit::expect_str(message, "message");
    nb::setattr(self, "message", message);
    nb::setattr(self, "response", response);
    nb::borrow((PyObject*)PyExc_Exception).attr("__init__")(self, message);
    return nb::none();
}

// An error of the client itself (no answer behind it) reads as its message.
nb::object logging_error_str(kit::Call& c) {
    nb::handle self = c[0];
    if (self.attr("response").is_none()) return kit::text(self.attr("message"));
    return kit::text(self.attr("message")) + nb::str(". Response: ") + kit::text(self.attr("response"));
}

// ------------------------------------------------------------ BoundedRetry
//
// The session's retry policy: urllib3's Retry, whose every wait (back-off or
// Retry-After) lasts at most LONGEST_WAIT, ends early when its client stops
// its work, and never reaches past the client's finish deadline; once the
// deadline has passed or the work was stopped, it makes no further attempt.
// It holds its client weakly (the client holds the session that holds it).

enum { SELF_RETRY };

// The retry policy's client, or None once it is gone.
nb::object retry_client(nb::handle retry) {
    nb::object client_ref = retry.attr("client_ref");
    return client_ref.is_none() ? nb::none() : client_ref();
}

// `seconds` (None for none), no longer than LONGEST_WAIT or the time left.
nb::object within_time_left(const kit::Call& c, nb::handle retry, nb::object seconds) {
    if (seconds.is_none()) return seconds;
    double wait = std::clamp(nb::cast<double>(nb::float_(seconds)), 0.0,
                             nb::cast<double>(nb::float_(c.global("LONGEST_WAIT"))));
    nb::object client = retry_client(retry);
    std::optional<double> left = client.is_none() ? std::nullopt : time_left(c, client);
    if (left) wait = std::min(wait, std::max(*left, 0.0));
    return nb::float_(wait);
}

nb::object retry_new(kit::Call& c) {
    nb::handle self = c[SELF_RETRY];
    nb::object next = c.global("Retry").attr("new")(self, **c.kwargs);
    nb::setattr(next, "client_ref", self.attr("client_ref"));
    return next;
}

nb::object retry_is_exhausted(kit::Call& c) {
    nb::handle self = c[SELF_RETRY];
    if (kit::truthy(c.global("Retry").attr("is_exhausted")(self))) return nb::bool_(true);
    nb::object client = retry_client(self);
    return nb::bool_(!client.is_none() && out_of_time(c, client));
}

// Waits the Retry-After the answer asks for, else the back-off, each within
// its bounds, and ends the wait early when the client stops its work.
nb::object retry_sleep(kit::Call& c) {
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
    expect_not_stopped(c, client);  // no attempt after the work stopped
    return nb::none();
}

// `pause(stop, seconds)`: waits `seconds`, or until the event `stop` is set.
nb::object pause_until_stopped(kit::Call& c) {
    nb::handle stop = c[0], seconds = c[1];
    if (stop.is_none()) c.global("sleep")(seconds);
    else stop.attr("wait")(seconds);
    return nb::none();
}

nb::object retry_get_backoff_time(kit::Call& c) {
    nb::handle self = c[SELF_RETRY];
    return within_time_left(c, self, c.global("Retry").attr("get_backoff_time")(self));
}

nb::object retry_get_retry_after(kit::Call& c) {
    nb::handle self = c[SELF_RETRY];
    return within_time_left(c, self, c.global("Retry").attr("get_retry_after")(self, c[1]));
}

// ----------------------------------------------------------- KorvexLogger

enum { SELF };

// job_finish_timeout in seconds: a number above 0, or infinity for no limit;
// anything else is refused when the client is made, before the job starts.
nb::object finish_timeout_setting(const kit::Call& c) {
    nb::object value = c.global("get_env_value")("job_finish_timeout");
    std::optional<double> seconds;
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        seconds = nb::cast<double>(nb::float_(value));
    } else if (PyFloat_Check(value.ptr())) {
        seconds = PyFloat_AS_DOUBLE(value.ptr());
    } else if (PyUnicode_Check(value.ptr())) {
        try {
            seconds = nb::cast<double>(nb::float_(value));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    if (!seconds || std::isnan(*seconds) || *seconds <= 0)
        kit::raise(PyExc_ValueError, BAD_FINISH_TIMEOUT + nb::cast<std::string>(nb::repr(value)));
    return nb::float_(*seconds);
}

nb::object init(kit::Call& c) {
    nb::handle self = c[SELF], api_key = c[1], org_slug = c[2], config = c[3];
    nb::setattr(self, "finish_timeout", finish_timeout_setting(c));
    nb::setattr(self, "base_url", c.global("get_env_value")("korvex_api_url_base"));
    nb::setattr(self, "job_id", nb::none());
    nb::setattr(self, "user_id", nb::none());
    nb::setattr(self, "finished", nb::bool_(false));
    nb::setattr(self, "thread_pool", c.global("ThreadPoolExecutor")(c.global("MAX_THREADS")));
    nb::setattr(self, "futures", nb::list());
    nb::setattr(self, "batch_payloads", nb::list());
    nb::setattr(self, "batch_lock", c.global("threading").attr("Lock")());
    // Steps handed over but not yet queued, and queued payloads taken by a
    // batch whose answer is awaited: with the queue, what is not delivered.
    nb::setattr(self, "steps_pending", nb::int_(0));
    nb::setattr(self, "payloads_sending", nb::int_(0));
    nb::setattr(self, "unanswered", nb::set());
    nb::setattr(self, "finish_tried", nb::bool_(false));
    nb::setattr(self, "finish_deadline", nb::none());
    nb::setattr(self, "stop_event", c.global("threading").attr("Event")());
    nb::setattr(self, "connections", c.global("weakref").attr("WeakSet")());
    nb::setattr(self, "session", self.attr("create_request_session")(api_key, org_slug));
    nb::setattr(self, "user_id", c.global("get_user_id")());
    self.attr("set_user_context")(self.attr("user_id"));
    // Run when the user's script ends, before the host waits for the pool's
    // workers, so that the bound covers the step tasks still queued.
    c.global("register_exit_hook")(self.attr("finish_at_exit"));

    nb::dict body;
    body["config"] = json_safe(config);
    nb::object response;
    try {
        response = post(c, self, JOB_START_PATH, body);
    } catch (nb::python_error& e) {
        if (!e.matches(c.global("RequestException").ptr())) throw;
        nb::object error = c.global("LoggingError")(nb::str(START_UNREACHABLE) + kit::text(self.attr("base_url")) +
                                                    nb::str(START_UNREACHABLE_HINT) + kit::text(e.value()));
        nb::setattr(error, "__cause__", e.value());
        kit::raise_instance(error);
    }
    if (answer_ok(response)) {
        nb::object answer = response.attr("json")();
        self.attr("set_job_context")(answer["job_id"]);
        print_log(c, joined(RUN_STARTED, answer["report_url"]));
        return nb::none();
    }
    // A refused start ends the job at once and tells the caller, so no run
    // goes on to log steps into a job that does not exist.
    self.attr("finish")(nb::arg("error") = true,
                        nb::arg("error_message") = joined("Failed to start job: ", response));
    raise_logging_error(c, START_REFUSED, response);
}

nb::object upload_file(kit::Call& c) {
    nb::handle self = c[SELF], step = c[1], file_path = c[2], content_type = c[3];
    nb::object entity_name = last_part(file_path, "/");
    nb::object extension = last_part(entity_name, ".");

    nb::dict body;
    body["job_id"] = self.attr("job_id");
    body["step"] = step;
    body["entity_name"] = entity_name;
    body["content_type"] = kit::text(content_type) + nb::str("/") + kit::text(extension);
    nb::object response = post(c, self, UPLOAD_ADDRESS_PATH, body);
    if (!answer_ok(response)) raise_logging_error(c, UPLOAD_ADDRESS_REFUSED, response);
    nb::object answer = response.attr("json")();
    nb::object upload_url = answer["upload_url"];
    nb::object upload_key = answer["key"];

    // A signed upload address elsewhere needs no key: the service's headers
    // stay on the service's own origin.
    nb::object headers = on_service_origin(c, self, upload_url) ? nb::object(nb::none())
                                                                 : nb::object(without_service_headers());
    expect_not_stopped(c, self);
    nb::object file = c.global("open")(file_path, "rb");
    nb::object uploaded = kit::with_context(file, [&] {
        return self.attr("session").attr("put")(upload_url, nb::arg("data") = file,
                                                nb::arg("headers") = headers,
                                                nb::arg("timeout") = request_timeout(c, self));
    });
    if (!answer_ok(uploaded)) raise_logging_error(c, FILE_UPLOAD_REFUSED, uploaded);
    return upload_key;
}

nb::object set_user_context(kit::Call& c) {
    nb::handle self = c[SELF];
    nb::setattr(self, "user_id", c[1]);
    self.attr("session").attr("headers")["x-korvex-user-id"] = c[1];
    c.global("monitoring").attr("set_user")(self.attr("user_id"));
    return nb::none();
}

nb::object set_job_context(kit::Call& c) {
    nb::handle self = c[SELF];
    nb::setattr(self, "job_id", c[1]);
    self.attr("session").attr("headers")["x-korvex-job-id"] = c[1];
    c.global("monitoring").attr("set_job_context")(self.attr("job_id"));
    return nb::none();
}

// requests follows redirects with the original headers, dropping only
// `Authorization` when the host changes. The service's key travels in its
// own headers, so they are dropped too when a redirect leaves its origin.
// The guard holds its session weakly: the session holds the guard.
nb::object redirect_guard(const kit::Call& c, nb::handle session, nb::handle base_url) {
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
void shut(const kit::Call& c, nb::handle connection) {
    nb::object sock = kit::attribute_or_none(connection, nb::str("sock"));
    if (sock.is_none()) return;
    try {
        sock.attr("shutdown")(c.global("socket").attr("SHUT_RDWR"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;  // closed meanwhile
    }
}

// A connection made through `connect` that shuts itself when the client
// stopped its work while it was connecting.
void shut_once_connected_if_stopped(const kit::Call& c, nb::handle connection, nb::handle stop_event) {
    nb::object connect = connection.attr("connect");
    nb::object weak_connection = c.global("weakref").attr("ref")(connection);
    nb::object stop = nb::borrow(stop_event);
    nb::setattr(connection, "connect",
                kit::closure(c, "new_pool.<locals>.new_conn", kit::Spec("connect"),
                             [connect, weak_connection, stop](kit::Call& g) {
                                 connect();
                                 nb::object made = weak_connection();
                                 if (kit::truthy(stop.attr("is_set")()) && !made.is_none()) shut(g, made);
                                 return nb::none();
                             }));
}

// Every connection the session opens joins `connections` (a weak set), so
// that stopping the client can shut the sockets its workers wait on; one
// still connecting then shuts itself once connected.
// (urllib3's pool manager makes its pools through `_new_pool`, and a pool
// its connections through `_new_conn`; without them nothing is tracked.)
void track_connections(const kit::Call& c, nb::handle pool_manager, nb::handle connections, nb::handle stop_event) {
    nb::object new_pool = kit::attribute_or_none(pool_manager, nb::str("_new_pool"));
    if (new_pool.is_none()) return;
    nb::object held = nb::borrow(connections), stop = nb::borrow(stop_event);
    nb::setattr(pool_manager, "_new_pool",
                kit::closure(c, "KorvexLogger.create_request_session",
                             kit::Spec("new_pool", {"scheme", "host", "port", "request_context"}, {nb::none()}),
                             [new_pool, held, stop](kit::Call& g) {
                                 nb::object pool = new_pool(g[0], g[1], g[2], g[3]);
                                 nb::object new_conn = kit::attribute_or_none(pool, nb::str("_new_conn"));
                                 if (new_conn.is_none()) return pool;
                                 nb::setattr(pool, "_new_conn",
                                             kit::closure(g, "new_pool", kit::Spec("new_conn"),
                                                          [new_conn, held, stop](kit::Call& h) {
                                                              nb::object connection = new_conn();
                                                              shut_once_connected_if_stopped(h, connection, stop);
                                                              held.attr("add")(connection);
                                                              return connection;
                                                          }));
                                 return pool;
                             }));
}

void shut_connections(const kit::Call& c, nb::handle self) {
    nb::object open_now = nb::steal(PySequence_List(self.attr("connections").ptr()));
    if (!open_now.is_valid()) throw nb::python_error();
    for (nb::handle connection : open_now) shut(c, connection);
}

nb::list retried_statuses() {
    nb::list statuses;
    for (int status : {405, 429, 500, 502, 503, 504}) statuses.append(status);
    return statuses;
}

nb::object create_request_session(kit::Call& c) {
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
    return session;
}

// Whether a failed request went out whole, so that the service may have
// taken it though no answer came back: a read time-out, or a connection
// broken once made (not one refused, never made, or not tried at all).
bool sent_without_answer(const kit::Call& c, nb::python_error& e) {
    nb::object exceptions = c.global("requests").attr("exceptions");
    if (e.matches(exceptions.attr("ReadTimeout").ptr())) return true;
    if (!e.matches(exceptions.attr("ConnectionError").ptr()) || e.matches(exceptions.attr("ConnectTimeout").ptr()))
        return false;
    nb::object args = e.value().attr("args");
    if (nb::len(args) == 0) return false;
    nb::object cause = args[0];
    if (nb::isinstance(cause, c.global("ProtocolError"))) return true;
    nb::object reason = kit::attribute_or_none(cause, nb::str("reason"));
    return !reason.is_none() && !nb::isinstance(reason, c.global("ConnectTimeoutError"));
}

// `unanswered` holds the ids of queued payloads whose last send went out
// without an answer; call under the queue lock.
void mark_unanswered(const kit::Call& c, nb::handle self, nb::handle payloads, bool unanswered) {
    nb::object ids = self.attr("unanswered");
    for (nb::handle payload : payloads) {
        nb::object id = c.global("id")(payload);
        if (unanswered) ids.attr("add")(id);
        else ids.attr("discard")(id);
    }
}

// Settles payloads taken from the queue: those in `back` return to it,
// behind the payloads queued meanwhile; `count` are no longer on their way.
void settle(nb::handle self, nb::handle back, Py_ssize_t count) {
    with_queue_lock(self, [&] {
        if (nb::len(back) != 0) self.attr("batch_payloads").attr("extend")(back);
        add_to(self, "payloads_sending", -count);
    });
}

// Settles payloads whose send failed: back to the queue, marked when the
// request went out and no answer came.
void settle_failed(const kit::Call& c, nb::handle self, nb::handle back, Py_ssize_t count,
                   nb::python_error& e) {
    // A send that did not go out leaves the marks of earlier sends as they are.
    if (sent_without_answer(c, e)) with_queue_lock(self, [&] { mark_unanswered(c, self, back, true); });
    settle(self, back, count);
}

// Settles payloads the service took or refused for good: they are gone.
void settle_done(const kit::Call& c, nb::handle self, nb::handle done) {
    with_queue_lock(self, [&] { mark_unanswered(c, self, done, false); });
    settle(self, nb::list(), nb::len(done));
}

nb::object send_batch(const kit::Call& c, nb::handle self, nb::handle payloads) {
    nb::dict body;
    body["job_id"] = self.attr("job_id");
    body["batch"] = payloads;
    return post(c, self, RECORD_BATCH_PATH, body);
}

// One warning for the payloads the service refused for good, naming each
// one's step and the answer.
void warn_refused(const kit::Call& c, const std::vector<std::pair<nb::object, nb::object>>& refused) {
    if (refused.empty()) return;
    nb::object message = nb::str(REFUSED_FOR_GOOD);
    for (size_t i = 0; i < refused.size(); ++i) {
        if (i) message = message + nb::str(", ");
        message = message + joined("step ", refused[i].first) + joined(" (", refused[i].second) + nb::str(")");
    }
    c.global("print_warning")(message + nb::str(LEFT_OUT));
}

// A batch refused for good holds one payload or more that the service will
// never take (too large, or invalid), or is too large as a whole. Sent one
// at a time, the payloads it takes are delivered, those it refuses for good
// are left out; at the first failure of another kind, the payloads not yet
// sent return to the queue and the failure propagates.
void narrow_down(const kit::Call& c, nb::handle self, nb::list payloads) {
    std::vector<std::pair<nb::object, nb::object>> refused;
    Py_ssize_t count = nb::len(payloads);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object payload = payloads[i];
        nb::object rest = payloads.attr("__getitem__")(nb::slice(nb::int_(i), nb::none(), nb::none()));
        nb::object response;
        nb::list alone;
        alone.append(payload);
        try {
            response = send_batch(c, self, alone);
        } catch (nb::python_error& e) {
            settle_failed(c, self, rest, count - i, e);
            warn_refused(c, refused);
            throw;
        }
        if (!answer_ok(response) && !refused_for_good(response)) {
            settle(self, rest, count - i);
            warn_refused(c, refused);
            raise_logging_error(c, BATCH_REFUSED, response);
        }
        if (!answer_ok(response)) refused.emplace_back(payload["step"], nb::object(response));
        settle_done(c, self, alone);
    }
    warn_refused(c, refused);
}

// Takes the whole queue and sends it as one batch. A batch that is refused
// for a while, or whose request fails, goes back behind the payloads queued
// meanwhile, so an outage loses nothing; the error then propagates. A batch
// refused for good costs only the payloads the service refuses.
nb::object upload_log_batch(kit::Call& c) {
    nb::handle self = c[SELF];
    nb::list to_send;
    with_queue_lock(self, [&] {
        nb::object queue = self.attr("batch_payloads");
        to_send = nb::list(queue);
        queue.attr("clear")();
        add_to(self, "payloads_sending", to_send.size());
    });
    Py_ssize_t sent = to_send.size();
    if (sent == 0) return nb::none();

    nb::object response;
    try {
        response = send_batch(c, self, to_send);
    } catch (nb::python_error& e) {
        settle_failed(c, self, to_send, sent, e);
        throw;
    }
    if (answer_ok(response)) {
        settle_done(c, self, to_send);
        return nb::none();
    }
    if (!refused_for_good(response)) {
        settle(self, to_send, sent);
        raise_logging_error(c, BATCH_REFUSED, response);
    }
    if (sent > 1) {
        narrow_down(c, self, to_send);
        return nb::none();
    }
    settle_done(c, self, to_send);
    warn_refused(c, {{to_send[0]["step"], response}});
    return nb::none();
}

nb::object wait_for_completion(kit::Call& c) {
    nb::handle self = c[SELF];
    print_log(c, nb::str(WAITING));
    nb::object futures = self.attr("futures");
    c.global("wait")(futures);
    futures.attr("clear")();
    return nb::none();
}

// How many handed-over steps have not reached the service: still being
// built or waiting for a worker, queued, or in a batch still unanswered.
Py_ssize_t undelivered_steps(nb::handle self) {
    Py_ssize_t count = 0;
    with_queue_lock(self, [&] {
        count = nb::cast<Py_ssize_t>(self.attr("steps_pending")) + nb::len(nb::object(self.attr("batch_payloads"))) +
                nb::cast<Py_ssize_t>(self.attr("payloads_sending"));
    });
    return count;
}

// Of the steps not delivered, those the service may have taken all the
// same: queued again after a send that went out without an answer, or in
// a request still unanswered.
Py_ssize_t unanswered_steps(const kit::Call& c, nb::handle self) {
    Py_ssize_t count = 0;
    with_queue_lock(self, [&] {
        nb::set ids = nb::borrow<nb::set>(self.attr("unanswered"));
        for (nb::handle payload : nb::list(self.attr("batch_payloads")))
            if (ids.contains(c.global("id")(payload))) ++count;
        count += nb::cast<Py_ssize_t>(self.attr("payloads_sending"));
    });
    return count;
}

nb::object not_delivered(Py_ssize_t count) {
    return kit::text(nb::int_(count)) + nb::str(count == 1 ? " step was" : " steps were") + nb::str(" not delivered");
}

// Stops the client's work: step tasks not yet started are dropped (their
// steps count as not delivered, and a later finish runs them), and the ones
// at work give up at once,
// their waits ended and their connections shut, returning what they held
// to the queue. Nothing of the client is left for the process to wait for.
void stop_work(const kit::Call& c, nb::handle self) {
    self.attr("stop_event").attr("set")();
    self.attr("thread_pool").attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = true);
    shut_connections(c, self);
    c.global("wait")(self.attr("futures"), nb::arg("timeout") = STOP_GRACE);
}

// Finishing ran out of time: the work stops, and the caller learns how many
// steps are missing (with the last request's failure as the cause, when
// there is one). The job stays open: a later finish tries again.
[[noreturn]] void give_up_finishing(const kit::Call& c, nb::handle self, nb::handle cause = nb::none()) {
    stop_work(c, self);
    Py_ssize_t lost = undelivered_steps(self);
    nb::object outcome = lost ? not_delivered(lost) : nb::object(nb::str("every step was delivered, but the job was not ended"));
    Py_ssize_t unanswered = unanswered_steps(c, self);
    if (unanswered)
        outcome = outcome + nb::str(" (") + kit::text(nb::int_(unanswered)) + nb::str(UNANSWERED);
    nb::object message = nb::str(FINISH_TIMED_OUT) + nb::str("{:g}").attr("format")(self.attr("finish_timeout")) +
                         nb::str(" s): ") + outcome;
    nb::object error = c.global("LoggingError")(message);
    nb::setattr(error, "__cause__", cause);
    kit::raise_instance(error);
}

// Between two rounds of the retry policy's attempts, finishing waits as
// long as the policy's longest back-off, within the time left.
void wait_a_round(const kit::Call& c, nb::handle self) {
    nb::object policy = self.attr("session").attr("get_adapter")(self.attr("base_url")).attr("max_retries");
    double longest = nb::cast<double>(nb::float_(policy.attr("backoff_factor"))) *
                     std::pow(2.0, nb::cast<double>(nb::float_(policy.attr("total"))) - 1);
    nb::object wait = within_time_left(c, policy, nb::float_(longest));
    if (nb::cast<double>(wait) > 0) c.global("pause")(self.attr("stop_event"), wait);
}

// The step tasks that an earlier finish dropped before they started run
// now, on a pool of their own.
void run_dropped_step_tasks(const kit::Call& c, nb::handle self) {
    nb::list futures = nb::borrow<nb::list>(self.attr("futures"));
    nb::object pool;
    for (Py_ssize_t i = 0; i < nb::len(futures); ++i) {
        nb::object future = futures[i];
        if (!kit::truthy(future.attr("cancelled")()) || !nb::hasattr(future, "step_arguments")) continue;
        if (!pool.is_valid()) {
            pool = c.global("ThreadPoolExecutor")(c.global("MAX_THREADS"));
            nb::setattr(self, "thread_pool", pool);
        }
        nb::object arguments = future.attr("step_arguments");
        nb::object again = pool.attr("submit")(self.attr("log_thread"), arguments[0], arguments[1], arguments[2]);
        nb::setattr(again, "step_arguments", arguments);
        again.attr("add_done_callback")(self.attr("log_thread_callback"));
        futures[i] = again;
    }
    if (pool.is_valid()) pool.attr("shutdown")(nb::arg("wait") = false);
}

// Waits for the step tasks, so that the last batches hold every payload.
void wait_for_step_tasks(const kit::Call& c, nb::handle self) {
    nb::object futures = self.attr("futures");
    nb::object waited = c.global("wait")(futures, nb::arg("timeout") = wait_timeout(c, *time_left(c, self)));
    if (nb::len(nb::object(waited.attr("not_done"))) != 0) give_up_finishing(c, self);
    futures.attr("clear")();
}

bool queue_empty(nb::handle self) {
    bool empty = false;
    with_queue_lock(self, [&] { empty = nb::len(nb::object(self.attr("batch_payloads"))) == 0; });
    return empty;
}

// Sends the queue, round after round of the retry policy, until it is empty
// or the time is spent.
void deliver_queue(const kit::Call& c, nb::handle self) {
    while (!queue_empty(self)) {
        try {
            self.attr("upload_log_batch")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!out_of_time(c, self)) wait_a_round(c, self);
            if (out_of_time(c, self)) give_up_finishing(c, self, e.value());
        }
    }
}

// Ends the job, round after round, until the service takes the end, refuses
// it for good, or the time is spent.
void end_job(const kit::Call& c, nb::handle self, nb::handle error, nb::handle error_message) {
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
// what was not delivered.
void interrupted(const kit::Call& c, nb::handle self) {
    stop_work(c, self);
    c.global("print_warning")(nb::str(FINISH_INTERRUPTED) + not_delivered(undelivered_steps(self)) +
                              nb::str(JOB_LEFT_OPEN));
}

// Ends the job once: the step tasks finish, the queue is delivered, and
// only then is the job ended, everything within job_finish_timeout seconds,
// retrying as long as time is left. Past that, finish gives up and leaves
// the job open; a later finish tries again, with a fresh bound.
nb::object finish(kit::Call& c) {
    nb::handle self = c[SELF];
    nb::object error = c[1], error_message = c[2];
    if (kit::truthy(self.attr("finished"))) return nb::none();
    print_log(c, kit::truthy(error) ? joined(FAILED_WITH, error_message)
                               : nb::object(nb::str(FINISHING)));
    nb::setattr(self, "finish_tried", nb::bool_(true));
    self.attr("stop_event").attr("clear")();
    nb::setattr(self, "finish_deadline", c.global("monotonic")() + self.attr("finish_timeout"));
    try {
        self.attr("thread_pool").attr("shutdown")(nb::arg("wait") = false);
        run_dropped_step_tasks(c, self);
        wait_for_step_tasks(c, self);
        deliver_queue(c, self);
        end_job(c, self, error, error_message);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) interrupted(c, self);
        throw;
    }
    self.attr("session").attr("close")();
    c.global("monitoring").attr("drain")();
    nb::setattr(self, "finished", nb::bool_(true));
    return nb::none();
}

// The exit hook ends a job that the run left open, within the same bound,
// and runs before the host waits for the pool's workers. A finish that was
// tried and failed is not tried again (the service did not take it in its
// time), and a job that never started has nothing to end: their work stops.
// Nothing is raised into the interpreter's exit: a failure is reported, and
// a Ctrl-C ends the wait (finish has said what was not delivered).
nb::object finish_at_exit(kit::Call& c) {
    nb::handle self = c[SELF];
    if (kit::truthy(self.attr("finished"))) return nb::none();
    if (kit::truthy(self.attr("finish_tried")) || self.attr("job_id").is_none()) {
        stop_work(c, self);
        return nb::none();
    }
    try {
        self.attr("finish")();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) c.global("print_error")(e.value());
        else if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    return nb::none();
}

nb::object log_thread_callback(kit::Call& c) {
    nb::handle future = c[1];
    // Steps that finish gave up on are counted in its error.
    if (kit::truthy(future.attr("cancelled")())) return nb::none();
    try {
        future.attr("result")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_log(c, nb::str(STEP_FAILED) + without_query(c, kit::text(e.value())));
    }
    return nb::none();
}

nb::object log(kit::Call& c) {
    nb::handle self = c[SELF], step = c[1];
    if (kit::truthy(self.attr("finish_tried")))
        kit::raise_instance(c.global("LoggingError")(joined("Cannot log step ", step) + nb::str(JOB_ENDED)));
    with_queue_lock(self, [&] { add_to(self, "steps_pending", 1); });
    nb::object future;
    try {
        future = self.attr("thread_pool").attr("submit")(self.attr("log_thread"), step, c[2], c[3]);
    } catch (...) {
        with_queue_lock(self, [&] { add_to(self, "steps_pending", -1); });
        throw;
    }
    // The step's arguments stay with its task: a finish that ran out of time
    // drops the tasks not yet started, and a later finish runs them again.
    nb::setattr(future, "step_arguments", nb::make_tuple(step, c[2], c[3]));
    future.attr("add_done_callback")(self.attr("log_thread_callback"));
    self.attr("futures").attr("append")(future);
    return nb::none();
}

// The step's data records, in `data_log` order.
nb::list data_records(const kit::Call& c, nb::handle data_log) {
    nb::list records;
    for (nb::handle item : data_log.attr("items")()) {
        nb::object name = item[0], value = item[1];
        if (PyDict_Check(value.ptr())) {
            records.append(log_record(name, nb::str("NUMBER"), value, c.global("NUMBER_PRIORITY")));
            continue;
        }
        nb::object content_type = value.attr("content_type");
        if (is_record_type(content_type))
            records.append(log_record(name, content_type, value.attr("data"), value.attr("priority")));
    }
    return records;
}

// The warning names the upload address without its query string: a
// presigned address carries its signature there.
void warn_file_left_out(const kit::Call& c, nb::handle step, nb::handle path, nb::python_error& e) {
    nb::object message = joined("The file ", path) + joined(" of step ", step) + nb::str(FILE_LEFT_OUT) +
                         without_query(c, kit::text(e.value()));
    c.global("print_warning")(message);
}

// The step's payload, or None when it makes no record. Every record is
// planned and checked for JSON first, so a value JSON cannot carry fails the
// step before any of its files is uploaded. A file that cannot be uploaded
// is reported once and left out; the step's other records still go. The
// file is not tried again: its requests have used up their retries, and a
// later record for the step would reach the service out of its step.
nb::object step_payload(const kit::Call& c, nb::handle self, nb::handle step, nb::handle data_log,
                        nb::handle file_log) {
    nb::list planned = data_records(c, data_log);
    size_t data_count = planned.size();
    std::vector<nb::object> files;
    for (nb::handle item : file_log.attr("items")()) {
        nb::object name = item[0], value = item[1];
        nb::object members = PyList_Check(value.ptr()) ? value : nb::object(nb::make_tuple(value));
        for (nb::handle file : members) {
            nb::dict reference;
            reference["key"] = nb::none();
            reference["caption"] = file.attr("caption");
            planned.append(log_record(name, file.attr("content_type"), reference, file.attr("priority")));
            files.push_back(nb::borrow(file));
        }
    }
    if (planned.size() == 0) return nb::none();

    nb::dict payload_data, payload;
    payload_data["data"] = planned;
    payload["step"] = step;
    payload["payload"] = payload_data;
    nb::object checked;
    try {
        checked = json_safe(payload);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object named = e.type()(joined("step ", step) + nb::str(" is left out: ") + kit::text(e.value()));
        nb::setattr(named, "__cause__", e.value());
        kit::raise_instance(named);
    }
    nb::object records = checked["payload"]["data"];

    nb::list sent;
    for (size_t i = 0; i < data_count; ++i) sent.append(records[i]);
    for (size_t j = 0; j < files.size(); ++j) {
        nb::object record = records[data_count + j], path = files[j].attr("path");
        try {
            record["value"]["key"] = self.attr("upload_file")(step, path, files[j].attr("content_type"));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            warn_file_left_out(c, step, path, e);
            continue;
        }
        sent.append(record);
    }
    if (sent.size() == 0) return nb::none();
    checked["payload"]["data"] = sent;
    return checked;
}

// The step task: the step's records (data first, then files, each file
// uploaded before its record), queued as one payload, and the queue sent on
// flush steps.
nb::object log_thread(kit::Call& c) {
    nb::handle self = c[SELF], step = c[1];
    nb::object payload;
    try {
        payload = step_payload(c, self, step, c[2], c[3]);
    } catch (...) {
        with_queue_lock(self, [&] { add_to(self, "steps_pending", -1); });
        throw;
    }
    with_queue_lock(self, [&] {
        add_to(self, "steps_pending", -1);
        if (!payload.is_none()) self.attr("batch_payloads").attr("append")(payload);
    });
    if (!payload.is_none() && is_flush_step(c, step)) self.attr("upload_log_batch")();
    return nb::none();
}

// A filter on urllib3's pool logger: its "Retrying (...) after connection
// broken by ...: <address>" line shows the request's address, query string
// included. For the requests of this client (their retry policy is a
// BoundedRetry) the address loses its query string; other records pass
// unchanged.
nb::object hide_query_in_retry_line(kit::Call& c) {
    nb::handle record = c[0];
    nb::object args = record.attr("args");
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 3) return nb::bool_(true);
    if (!nb::isinstance(args[0], c.global("BoundedRetry")) || !PyUnicode_Check(nb::object(args[2]).ptr()))
        return nb::bool_(true);
    nb::setattr(record, "args", nb::make_tuple(args[0], args[1], without_query(c, args[2])));
    return nb::bool_(true);
}

void define_logging_error(nb::module_& m) {
    nb::dict members;
    members["__init__"] = kit::method(
        m, kit::Spec("LoggingError.__init__", {"self", "message", "response"}, {nb::none()}), logging_error_init);
    members["__str__"] = kit::method(m, kit::Spec("LoggingError.__str__", {"self"}), logging_error_str);
    kit::make_class(m, "LoggingError", members, nb::make_tuple(nb::handle(PyExc_Exception)), LOGGING_ERROR_DOC);
}

void define_bounded_retry(nb::module_& m) {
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

void define_korvex_logger(nb::module_& m) {
    using kit::Spec;
    nb::dict members;
    members["__init__"] =
        kit::method(m, Spec("KorvexLogger.__init__", {"self", "korvex_api_key", "korvex_org_slug", "config"}), init);
    members["upload_file"] = kit::method(
        m, Spec("KorvexLogger.upload_file", {"self", "iteration_step", "file_path", "content_type"}), upload_file);
    members["set_user_context"] = kit::method(m, Spec("KorvexLogger.set_user_context", {"self", "user_id"}), set_user_context);
    members["set_job_context"] = kit::method(m, Spec("KorvexLogger.set_job_context", {"self", "job_id"}), set_job_context);
    members["create_request_session"] =
        kit::method(m, Spec("KorvexLogger.create_request_session", {"self", "korvex_api_key", "korvex_org_slug"}, {nb::none()}),
               create_request_session);
    members["upload_log_batch"] = kit::method(m, Spec("KorvexLogger.upload_log_batch", {"self"}), upload_log_batch);
    members["wait_for_completion"] = kit::method(m, Spec("KorvexLogger.wait_for_completion", {"self"}), wait_for_completion);
    members["finish"] = kit::method(m, Spec("KorvexLogger.finish", {"self", "error", "error_message"},
                                       {nb::bool_(false), nb::none()}),
                               finish);
    members["finish_at_exit"] = kit::method(m, Spec("KorvexLogger.finish_at_exit", {"self"}), finish_at_exit);
    members["log_thread_callback"] =
        kit::method(m, Spec("KorvexLogger.log_thread_callback", {"self", "future"}), log_thread_callback);
    members["log"] = kit::method(m, Spec("KorvexLogger.log", {"self", "step", "data_log", "file_log"}), log);
    members["log_thread"] = kit::method(m, Spec("KorvexLogger.log_thread", {"self", "step", "data_log", "file_log"}), log_thread);
    kit::make_class(m, "KorvexLogger", members);
}

}  // namespace

NB_MODULE(job_reporter, m) {
    kit::install(m);
    kit::import_as(m, "korvex.common_utils.console", "log", "print_log");
    kit::import_from(m, "korvex.common_utils.console", {"print_warning", "print_error"});
    kit::import_module(m, "monitoring", "korvex.common_utils.monitoring");
    kit::import_from(m, "korvex.env", {"get_env_value"});
    kit::import_from(m, "korvex", {"__version__"});
    kit::import_from(m, "concurrent.futures", {"ThreadPoolExecutor", "wait"});
    kit::import_module(m, "requests", "requests");
    kit::import_from(m, "requests.adapters", {"HTTPAdapter"});
    kit::import_from(m, "requests.exceptions", {"RequestException"});
    kit::import_from(m, "urllib3", {"Timeout"});
    kit::import_from(m, "urllib3.util.retry", {"Retry"});
    kit::import_from(m, "urllib3.exceptions", {"ProtocolError", "ConnectTimeoutError"});
    kit::import_module(m, "threading", "threading");
    kit::import_from(m, "urllib.parse", {"urlsplit"});
    kit::import_module(m, "weakref", "weakref");
    kit::import_module(m, "socket", "socket");
    kit::import_module(m, "re", "re");
    kit::import_module(m, "logging", "logging");
    kit::import_from(m, "time", {"monotonic", "sleep"});
    kit::import_from(m, "korvex.common_utils.user_id", {"get_user_id"});
    // The host's hook for the end of the main thread, which runs before it
    // waits for the pool's workers (and, being registered later than the
    // pool's own hook, before that one); the process exit hook where the
    // host has none.
    nb::object thread_exit_hook = kit::attribute_or_none(m.attr("threading"), nb::str("_register_atexit"));
    m.attr("register_exit_hook") =
        thread_exit_hook.is_none() ? nb::module_::import_("atexit").attr("register") : thread_exit_hook;

    m.attr("NUMBER_PRIORITY") = 3;
    m.attr("MAX_THREADS") = 100;
    m.attr("BATCH_STEP_INTERVAL") = 10;
    // Seconds to connect and to wait for an answer, per attempt: a stalled
    // service fails the request (and the retry policy tries again) instead
    // of holding a worker, and the exit, for ever.
    m.attr("REQUEST_TIMEOUT") = nb::make_tuple(10, 60);
    // Seconds, at most, of any one wait of the retry policy (a Retry-After
    // may ask for hours).
    m.attr("LONGEST_WAIT") = 60;

    kit::def(m, kit::Spec("pause", {"stop", "seconds"}), pause_until_stopped);

    define_logging_error(m);
    define_bounded_retry(m);
    define_korvex_logger(m);
    nb::object hide = kit::def(m, kit::Spec("hide_query_in_retry_line", {"record"}), hide_query_in_retry_line);
    m.attr("logging").attr("getLogger")("urllib3.connectionpool").attr("addFilter")(hide);
}
