// korvex.common_utils.job_reporter: the run's client of the job service.
//
// `KorvexLogger` opens a job, hands every logged step to a pool worker that
// uploads the step's files and queues its records, sends the queue in one
// batch on step 1 and every BATCH_STEP_INTERVAL-th step, and ends the job in
// `finish` (called by the run, or by the exit hook when the run did not:
// one `atexit` hook for every job left open, which the interpreter runs
// after its threads' own exit hooks and after it has waited for the user's
// threads).
// While the service answers, every step gets there; once finishing starts,
// the setting job_finish_timeout bounds how long the client keeps trying,
// and so how long the process takes to exit after the user's script ends.
//
// Threads: step tasks run these C++ bodies on the client's own pool workers
// (step_workers.h: daemon threads, which take steps at any time, also
// while the interpreter joins the user's threads at exit), under the GIL.
// No Python lock is taken here: the queue lock, the pool, the tasks and the
// stop event are C++ mutexes and condition variables, waited on with the
// GIL released (job_waits.h), so that a signal's handler that interrupts a
// call anywhere finds them whole and may call the client again. Finishing
// that runs out of time, or is interrupted, stops the workers: their waits
// end at the client's stop event and their connections are shut. A daemon
// thread (the user's, or a worker of the client's whose finish gave up) may
// still be inside a call here when the interpreter shuts down and ends it:
// no C++ frame holds a caught error then, only objects (kit/errors.h), so
// the process never aborts.
//
// The client's parts stand beside this file: job_transport.h (the session,
// its retry policy and its connections), step_queue.h (step tasks and the
// batch queue) and job_finishing.h (finish, the exit hook, and finishing's
// own state, the client's `finishing`). This file builds the client and
// binds the module.
#include "kit/kit.h"
#include "korvex/common_utils/job_finishing.h"

#include <cmath>
#include <optional>
#include <string>

namespace job_reporting {

const char* const LOGGING_ERROR_DOC = "Raised when logging to remote server fails.";
const char* const STEP_CUT_OFF_DOC =
    "A step task that finishing cut off (out of time, or interrupted) before its files were uploaded; "
    "the next finish runs it again.";
const char* const RUN_STARTED = "Run started. View the report at: ";
const char* const START_REFUSED = "Failed to start job";
const char* const START_UNREACHABLE = "Could not reach the job service at ";
const char* const START_UNREACHABLE_HINT =
    " to start the job (its address is the setting korvex_api_url_base): ";
const char* const BAD_FINISH_TIMEOUT =
    "The setting job_finish_timeout must be a number of seconds above 0 (inf for no limit), not ";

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
    // The job is this process's; a forked child leaves it alone.
    nb::setattr(self, "owner_pid", c.global("os").attr("getpid")());
    nb::setattr(self, "job_id", nb::none());
    nb::setattr(self, "user_id", nb::none());
    nb::setattr(self, "finished", nb::bool_(false));
    nb::setattr(self, "thread_pool", new_step_pool(c));
    nb::setattr(self, "futures", nb::list());
    nb::setattr(self, "batch_payloads", nb::list());
    nb::setattr(self, "batch_lock", capsule_of(new QueueLock()));
    nb::setattr(self, "unanswered", nb::set());
    nb::setattr(self, "finish_tried", nb::bool_(false));
    nb::setattr(self, "finishing", new_finishing_state(c));
    nb::setattr(self, "finish_deadline", nb::none());
    nb::setattr(self, "stop_event", c.global("StopEvent")());
    nb::setattr(self, "connections", c.global("weakref").attr("WeakSet")());
    // How the run failed, when a phase of it did (`mark_failed`); and the
    // error the interpreter last reported as uncaught before this client,
    // which says nothing of this run.
    nb::setattr(self, "run_failure", nb::none());
    nb::setattr(self, "error_at_start", uncaught_error(c));
    nb::setattr(self, "session", self.attr("create_request_session")(api_key, org_slug));
    nb::setattr(self, "user_id", c.global("get_user_id")());
    self.attr("set_user_context")(self.attr("user_id"));
    // Ended at exit, once the user's threads have ended (job_finishing.h).
    join_open_clients(c, self);

    nb::dict body;
    body["config"] = json_safe(config);
    nb::object response;
    nb::object failure = kit::failure_of([&] { response = post(c, self, JOB_START_PATH, body); });
    if (!failure.is_none()) {
        if (!nb::isinstance(failure, c.global("RequestException"))) kit::rethrow(failure);
        nb::object error = c.global("LoggingError")(nb::str(START_UNREACHABLE) + kit::text(self.attr("base_url")) +
                                                    nb::str(START_UNREACHABLE_HINT) + kit::text(failure));
        nb::setattr(error, "__cause__", failure);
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

void define_logging_error(nb::module_& m) {
    nb::dict members;
    members["__init__"] = kit::method(
        m, kit::Spec("LoggingError.__init__", {"self", "message", "response"}, {nb::none()}), logging_error_init);
    members["__str__"] = kit::method(m, kit::Spec("LoggingError.__str__", {"self"}), logging_error_str);
    kit::make_class(m, "LoggingError", members, nb::make_tuple(nb::handle(PyExc_Exception)), LOGGING_ERROR_DOC);
}

void define_korvex_logger(nb::module_& m) {
    using kit::Spec;
    nb::dict members;
    members["__init__"] =
        kit::method(m, Spec("KorvexLogger.__init__", {"self", "korvex_api_key", "korvex_org_slug", "config"}), init);
    members["upload_file"] = kit::method(
        m, Spec("KorvexLogger.upload_file", {"self", "iteration_step", "file_path", "content_type", "content"},
                {nb::none()}),
        upload_file);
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
    members["mark_failed"] = kit::method(m, Spec("KorvexLogger.mark_failed", {"self", "error"}), mark_failed);
    members["log_thread_callback"] =
        kit::method(m, Spec("KorvexLogger.log_thread_callback", {"self", "future"}), log_thread_callback);
    members["log"] = kit::method(m, Spec("KorvexLogger.log", {"self", "step", "data_log", "file_log"}), log);
    members["log_thread"] = kit::method(m, Spec("KorvexLogger.log_thread", {"self", "step", "data_log", "file_log"}), log_thread);
    kit::make_class(m, "KorvexLogger", members);
}

}  // namespace job_reporting

NB_MODULE(job_reporter, m) {
    kit::install(m);
    kit::import_as(m, "korvex.common_utils.console", "log", "print_log");
    kit::import_from(m, "korvex.common_utils.console", {"print_warning", "print_error"});
    kit::import_module(m, "monitoring", "korvex.common_utils.monitoring");
    kit::import_from(m, "korvex.env", {"get_env_value"});
    kit::import_from(m, "korvex", {"__version__"});
    kit::import_from(m, "concurrent.futures", {"CancelledError"});
    kit::import_from(m, "_thread", {"start_new_thread", "get_ident"});
    kit::import_from(m, "traceback", {"format_exception_only"});
    kit::import_from(m, "functools", {"partial"});
    kit::import_module(m, "requests", "requests");
    kit::import_from(m, "requests.adapters", {"HTTPAdapter"});
    kit::import_from(m, "requests.exceptions", {"RequestException"});
    kit::import_from(m, "urllib3", {"Timeout"});
    kit::import_from(m, "urllib3.util.retry", {"Retry"});
    kit::import_from(m, "urllib3.exceptions", {"ProtocolError", "ConnectTimeoutError", "ReadTimeoutError", "MaxRetryError",
                                                    "ProxyError"});
    kit::import_module(m, "threading", "threading");
    kit::import_module(m, "queue", "queue");
    // Marks, per thread, a request of the job client under way (for the log filter).
    m.attr("client_requests") = m.attr("threading").attr("local")();
    kit::import_from(m, "urllib.parse", {"urlsplit"});
    kit::import_module(m, "weakref", "weakref");
    kit::import_module(m, "socket", "socket");
    kit::import_module(m, "os", "os");
    kit::import_module(m, "sys", "sys");
    kit::import_module(m, "signal", "signal");
    kit::import_module(m, "re", "re");
    kit::import_module(m, "logging", "logging");
    kit::import_from(m, "time", {"monotonic", "sleep"});
    kit::import_from(m, "korvex.common_utils.user_id", {"get_user_id"});
    kit::import_from(m, "types", {"SimpleNamespace"});
    // The process exit hook: the host runs it after joining the user's
    // threads. It ends the clients whose job is open, which it holds until
    // their job has ended.
    m.attr("register_exit_hook") = nb::module_::import_("atexit").attr("register");
    m.attr("exit_hook_registered") = false;
    m.attr("open_clients") = nb::set();
    m.attr("queued_pool_classes") = nb::dict();
    // A Ctrl-C that ended the interpreter's wait for the script's threads,
    // and the unraisable-error hook watched for it (job_finishing.h).
    m.attr("wait_for_threads_interrupted") = nb::none();
    m.attr("unraisablehook_watched") = nb::none();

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

    using namespace job_reporting;
    kit::def(m, kit::Spec("pause", {"stop", "seconds"}), pause_until_stopped);

    define_logging_error(m);
    kit::make_class(m, "StepCutOff", nb::dict(), nb::make_tuple(nb::handle(PyExc_Exception)), STEP_CUT_OFF_DOC);
    define_uploaded_file(m);
    define_bounded_retry(m);
    define_finishing_state(m);
    define_stop_event(m);
    define_connection_queue(m);
    define_step_pool(m);
    kit::def(m, kit::Spec("end_open_jobs"), end_open_jobs);
    kit::def(m, kit::Spec("watch_the_wait_for_threads"), watch_the_wait_for_threads);
    define_korvex_logger(m);
    kit::def(m, kit::Spec("hide_query_in_client_lines", {"record"}), hide_query_in_client_lines);
    filter_urllib3_loggers(m.attr("__dict__"));
}
