// The job client's steps: a step task builds the step's payload (its files
// uploaded first), queues it, and sends the queue on flush steps; a batch
// that fails returns to the queue, so that nothing is lost while the
// service is away, and what is not delivered can be counted at any time.
#pragma once

#include "korvex/common_utils/job_transport.h"
#include "korvex/common_utils/step_workers.h"

#include <utility>
#include <vector>

namespace job_reporting {

const char* const RECORD_TYPES[] = {"IMAGE", "STRING", "NUMBER", "VEGA"};
const char* const WAITING = "Waiting for logging to complete...";
const char* const STEP_FAILED = "Error logging to server: ";
const char* const UPLOAD_ADDRESS_REFUSED = "Failed to get upload URL";
const char* const FILE_UPLOAD_REFUSED = "Failed to upload file";
const char* const BATCH_REFUSED = "Failed to upload batch log";
const char* const JOB_ENDED = ": the job has ended (finish was called)";
const char* const JOB_ENDED_AT_EXIT = ": the job has ended (the process is exiting)";
const char* const OTHER_PROCESS = ": the job belongs to the process that started it, not to this forked child";
const char* const CUT_OFF = " was cut off by finishing before its files were uploaded; the next finish sends it";
const char* const FILE_LEFT_OUT = " was not uploaded and is left out of the step's records: ";
const char* const KEPT_BYTES_GONE = "the image's bytes kept for its upload are gone (their copy was removed)";
const char* const REFUSED_FOR_GOOD = "The job service refused, for good, the records of ";
const char* const LEFT_OUT = "; they are left out of the job";
const char* const UPLOADED_FILE_DOC =
    "A file of a step that finishing cut off, uploaded before the cut: the step's next run reuses its key.";
const char* const FILE_TO_UPLOAD_DOC =
    "What a step's upload needs of a korvex image record: its path, content type, caption, priority and the "
    "bytes it wrote (`written`), without its pixels.";

// The queue lock guards every read and write of `batch_payloads` and the
// counts of what is on its way. It is a C++ mutex (job_waits.h), held only
// for list and set operations of the C API that make no Python object and
// run no Python code: no request is made, and no signal handler can run,
// while it is held.
struct QueueLock : Monitor {
    // Steps handed over but not yet queued, and queued payloads taken by a
    // batch whose answer is awaited: with the queue, what is not delivered.
    Py_ssize_t steps_pending = 0;
    Py_ssize_t payloads_sending = 0;
};

inline QueueLock& queue_lock(nb::handle self) { return monitor_in<QueueLock>(self.attr("batch_lock")); }

template <class F>
inline void with_queue_lock(nb::handle self, F&& body) {
    QueueLock& lock = queue_lock(self);
    std::lock_guard<std::mutex> hold(lock.mutex);
    body(lock);
}

// Adds `delta` to a count; call under the queue lock. Never below zero: a
// step task run directly, not through `log`, was not counted.
inline void add_to(Py_ssize_t& count, Py_ssize_t delta) { count = std::max<Py_ssize_t>(count + delta, 0); }

inline void expect_done(int status) {
    if (status != 0) throw nb::python_error();
}

inline nb::dict log_record(nb::handle name, nb::handle type, nb::handle value, nb::handle priority) {
    nb::dict record;
    record["name"] = name;
    record["type"] = type;
    record["value"] = value;
    record["priority"] = priority;
    return record;
}

inline bool is_record_type(nb::handle content_type) {
    for (const char* type : RECORD_TYPES)
        if (content_type.equal(nb::str(type))) return true;
    return false;
}

inline bool is_flush_step(const kit::Call& c, nb::handle step) {
    if (step.equal(nb::int_(1))) return true;
    nb::object rest = nb::steal(PyNumber_Remainder(step.ptr(), c.global("BATCH_STEP_INTERVAL").ptr()));
    if (!rest.is_valid()) throw nb::python_error();
    return rest.equal(nb::int_(0));
}

// The part of `text` after the last `separator` (all of it when there is none).
inline nb::object last_part(nb::handle text, const char* separator) {
    return text.attr("rpartition")(separator)[2];
}

// Uploads a file: the bytes `content` when given (what the record wrote,
// kept since it was logged: a later write of the same name leaves them as
// they are), else the file at `file_path` as it is now.
inline nb::object upload_file(kit::Call& c) {
    nb::handle self = c[SELF], step = c[1], file_path = c[2], content_type = c[3], content = c[4];
    nb::object entity_name = last_part(file_path, "/");
    nb::object extension = last_part(entity_name, ".");

    nb::dict body;
    body["job_id"] = self.attr("job_id");
    body["step"] = step;
    body["entity_name"] = entity_name;
    body["content_type"] = kit::text(content_type) + nb::str("/") + kit::text(extension);
    nb::object address_url = kit::text(self.attr("base_url")) + nb::str(UPLOAD_ADDRESS_PATH);
    nb::object response = retrying_broken_answers(c, self, "POST", address_url,
                                                  [&] { return post(c, self, UPLOAD_ADDRESS_PATH, body); });
    if (!answer_ok(response)) raise_logging_error(c, UPLOAD_ADDRESS_REFUSED, response);
    nb::object answer = response.attr("json")();
    nb::object upload_url = answer["upload_url"];
    nb::object upload_key = answer["key"];

    // A signed upload address elsewhere needs no key: the service's headers
    // stay on the service's own origin.
    nb::object headers = on_service_origin(c, self, upload_url) ? nb::object(nb::none())
                                                                 : nb::object(without_service_headers());
    auto put = [&](nb::handle body) {
        return as_client_request(c, [&] {
            return self.attr("session").attr("put")(upload_url, nb::arg("data") = body, nb::arg("headers") = headers,
                                                    nb::arg("timeout") = request_timeout(c, self));
        });
    };
    nb::object uploaded = retrying_broken_answers(c, self, "PUT", upload_url, [&] {
        expect_not_stopped(c, self);
        if (!content.is_none()) return put(content);  // every attempt sends the same bytes
        nb::object file = c.global("open")(file_path, "rb");
        return kit::with_context(file, [&] { return put(file); });
    });
    if (!answer_ok(uploaded)) raise_logging_error(c, FILE_UPLOAD_REFUSED, uploaded);
    return upload_key;
}

// `unanswered` holds the ids of queued payloads whose last send went out
// without an answer; call under the queue lock.
inline void mark_unanswered(nb::handle self, nb::handle payloads, bool unanswered) {
    nb::object ids = self.attr("unanswered");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(payloads.ptr()); ++i) {
        nb::object id = nb::steal(PyLong_FromVoidPtr(PyList_GET_ITEM(payloads.ptr(), i)));
        if (!id.is_valid()) throw nb::python_error();
        if (unanswered) expect_done(PySet_Add(ids.ptr(), id.ptr()));
        else if (PySet_Discard(ids.ptr(), id.ptr()) < 0) throw nb::python_error();
    }
}

// Settles payloads taken from the queue: those in `back` return to it,
// behind the payloads queued meanwhile; `count` are no longer on their way.
inline void settle(nb::handle self, nb::handle back, Py_ssize_t count) {
    with_queue_lock(self, [&](QueueLock& lock) {
        nb::object queue = self.attr("batch_payloads");
        Py_ssize_t end = PyList_GET_SIZE(queue.ptr());
        if (PyList_GET_SIZE(back.ptr()) != 0) expect_done(PyList_SetSlice(queue.ptr(), end, end, back.ptr()));
        add_to(lock.payloads_sending, -count);
    });
}

// Settles payloads whose send failed: back to the queue, marked when the
// request went out and no answer came.
inline void settle_failed(nb::handle self, nb::handle back, Py_ssize_t count, bool went_out) {
    // A send that did not go out leaves the marks of earlier sends as they are.
    if (went_out) with_queue_lock(self, [&](QueueLock&) { mark_unanswered(self, back, true); });
    settle(self, back, count);
}

// Settles payloads the service took or refused for good: they are gone.
inline void settle_done(nb::handle self, nb::handle done) {
    with_queue_lock(self, [&](QueueLock&) { mark_unanswered(self, done, false); });
    nb::list none_back;
    settle(self, none_back, nb::len(done));
}

inline nb::object send_batch(const kit::Call& c, nb::handle self, nb::handle payloads) {
    nb::dict body;
    body["job_id"] = self.attr("job_id");
    body["batch"] = payloads;
    return post(c, self, RECORD_BATCH_PATH, body);
}

// Sends a batch; on failure, returns the error (as an object: settling it
// takes the queue lock, kit/errors.h) and whether the request went out.
inline nb::object send_or_failure(const kit::Call& c, nb::handle self, nb::handle payloads, nb::object& response,
                                  bool& went_out) {
    try {
        response = send_batch(c, self, payloads);
        return nb::none();
    } catch (nb::python_error& e) {
        went_out = sent_without_answer(c, e);  // reads the error only: no wait, no Python code
        return nb::borrow(e.value());
    }
}

// One warning for the payloads the service refused for good, naming each
// one's step and the answer.
inline void warn_refused(const kit::Call& c, const std::vector<std::pair<nb::object, nb::object>>& refused) {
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
inline void narrow_down(const kit::Call& c, nb::handle self, nb::list payloads) {
    std::vector<std::pair<nb::object, nb::object>> refused;
    Py_ssize_t count = nb::len(payloads);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object payload = payloads[i];
        nb::object rest = payloads.attr("__getitem__")(nb::slice(nb::int_(i), nb::none(), nb::none()));
        nb::object response;
        nb::list alone;
        alone.append(payload);
        bool went_out = false;
        nb::object failure = send_or_failure(c, self, alone, response, went_out);
        if (!failure.is_none()) {
            settle_failed(self, rest, count - i, went_out);
            warn_refused(c, refused);
            kit::rethrow(failure);
        }
        if (!answer_ok(response) && !refused_for_good(response)) {
            settle(self, rest, count - i);
            warn_refused(c, refused);
            raise_logging_error(c, BATCH_REFUSED, response);
        }
        if (!answer_ok(response)) refused.emplace_back(payload["step"], nb::object(response));
        settle_done(self, alone);
    }
    warn_refused(c, refused);
}

// Takes the whole queue and sends it as one batch. A batch that is refused
// for a while, or whose request fails, goes back behind the payloads queued
// meanwhile, so an outage loses nothing; the error then propagates. A batch
// refused for good costs only the payloads the service refuses.
inline nb::object upload_log_batch(kit::Call& c) {
    nb::handle self = c[SELF];
    // The queue is taken whole: the client keeps a new, empty list, made
    // before the lock is taken.
    nb::list emptied;
    nb::list to_send;
    with_queue_lock(self, [&](QueueLock& lock) {
        to_send = nb::borrow<nb::list>(self.attr("batch_payloads"));
        nb::setattr(self, "batch_payloads", emptied);
        add_to(lock.payloads_sending, PyList_GET_SIZE(to_send.ptr()));
    });
    Py_ssize_t sent = to_send.size();
    if (sent == 0) return nb::none();

    nb::object response;
    bool went_out = false;
    nb::object failure = send_or_failure(c, self, to_send, response, went_out);
    if (!failure.is_none()) {
        settle_failed(self, to_send, sent, went_out);
        kit::rethrow(failure);
    }
    if (answer_ok(response)) {
        settle_done(self, to_send);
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
    settle_done(self, to_send);
    warn_refused(c, {{to_send[0]["step"], response}});
    return nb::none();
}

inline nb::object wait_for_completion(kit::Call& c) {
    nb::handle self = c[SELF];
    print_log(c, nb::str(WAITING));
    nb::object futures = self.attr("futures");
    wait_for_tasks(futures, std::nullopt);
    futures.attr("clear")();
    return nb::none();
}

// How many handed-over steps have not reached the service: still being
// built or waiting for a worker, queued, or in a batch still unanswered.
inline Py_ssize_t undelivered_steps(nb::handle self) {
    Py_ssize_t count = 0;
    with_queue_lock(self, [&](QueueLock& lock) {
        count = lock.steps_pending + PyList_GET_SIZE(self.attr("batch_payloads").ptr()) + lock.payloads_sending;
    });
    return count;
}

// Of the steps not delivered, those the service may have taken all the
// same: queued again after a send that went out without an answer, or in
// a request still unanswered.
inline Py_ssize_t unanswered_steps(nb::handle self) {
    Py_ssize_t count = 0;
    with_queue_lock(self, [&](QueueLock& lock) {
        nb::object ids = self.attr("unanswered"), queue = self.attr("batch_payloads");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queue.ptr()); ++i) {
            nb::object id = nb::steal(PyLong_FromVoidPtr(PyList_GET_ITEM(queue.ptr(), i)));
            if (!id.is_valid()) throw nb::python_error();
            int found = PySet_Contains(ids.ptr(), id.ptr());
            if (found < 0) throw nb::python_error();
            count += found;
        }
        count += lock.payloads_sending;
    });
    return count;
}

// A forked child inherits the client, but the job stays its parent's: the
// child never sends, finishes or waits for it (the pool's workers and the
// requests under way exist in the parent only).
inline bool in_owner_process(const kit::Call& c, nb::handle self) {
    return self.attr("owner_pid").equal(c.global("os").attr("getpid")());
}

inline nb::object log_thread_callback(kit::Call& c) {
    nb::handle future = c[1];
    // Steps that finish gave up on, or cut off, are counted in its error.
    if (kit::truthy(future.attr("cancelled")())) return nb::none();
    nb::object failure = kit::failure_of([&] { future.attr("result")(); });
    if (nb::isinstance(failure, c.global("StepCutOff"))) return nb::none();
    // A step task done for good never runs again: its step's records (the
    // images' pixels) are not kept until finish.
    nb::setattr(future, "step_arguments", nb::none());
    if (failure.is_none()) return nb::none();
    if (!nb::isinstance(failure, PyExc_Exception)) kit::rethrow(failure);
    print_log(c, nb::str(STEP_FAILED) + without_query(c, kit::text(failure)));
    return nb::none();
}

// A step logged once finishing started (in a call of `finish`, or at exit).
[[noreturn]] inline void refuse_step(const kit::Call& c, nb::handle self, nb::handle step) {
    bool at_exit = kit::truthy(self.attr("finishing").attr("at_exit"));
    kit::raise_instance(
        c.global("LoggingError")(joined("Cannot log step ", step) + nb::str(at_exit ? JOB_ENDED_AT_EXIT : JOB_ENDED)));
}

// The step's file log as its task keeps it: each korvex image record (one
// that keeps the bytes it wrote, `written`) is replaced by what its upload
// needs, so that a step waiting for its upload (a slow service, an outage)
// holds the image's bytes within the memory bound, or its hidden file,
// never its pixel arrays. Other files pass as they are.
inline nb::object files_to_upload(const kit::Call& c, nb::handle file_log) {
    if (!PyDict_Check(file_log.ptr())) return nb::borrow(file_log);
    nb::object uploaded = c.global("UploadedFile"), to_upload = c.global("FileToUpload");
    auto slim = [&](nb::handle file) -> nb::object {
        if (nb::isinstance(file, uploaded) || nb::isinstance(file, to_upload) || !nb::hasattr(file, "written"))
            return nb::borrow(file);
        return to_upload(nb::arg("path") = file.attr("path"), nb::arg("content_type") = file.attr("content_type"),
                         nb::arg("caption") = file.attr("caption"), nb::arg("priority") = file.attr("priority"),
                         nb::arg("written") = file.attr("written"));
    };
    nb::dict slimmed;
    for (nb::handle item : file_log.attr("items")()) {
        nb::object value = item[1];
        if (!PyList_Check(value.ptr())) {
            slimmed[item[0]] = slim(value);
            continue;
        }
        nb::list files;
        for (nb::handle file : value) files.append(slim(file));
        slimmed[item[0]] = files;
    }
    return slimmed;
}

inline nb::object log(kit::Call& c) {
    nb::handle self = c[SELF], step = c[1];
    if (!in_owner_process(c, self))
        kit::raise_instance(c.global("LoggingError")(joined("Cannot log step ", step) + nb::str(OTHER_PROCESS)));
    if (kit::truthy(self.attr("finish_tried"))) refuse_step(c, self, step);
    nb::object file_log = files_to_upload(c, c[3]);
    with_queue_lock(self, [&](QueueLock& lock) { add_to(lock.steps_pending, 1); });
    nb::object future;
    nb::object refused = kit::failure_of(
        [&] { future = self.attr("thread_pool").attr("submit")(self.attr("log_thread"), step, c[2], file_log); });
    if (!refused.is_none()) {
        with_queue_lock(self, [&](QueueLock& lock) { add_to(lock.steps_pending, -1); });
        // Only finishing shuts the pool (another thread's, or the exit's):
        // it did since the check above.
        if (nb::isinstance(refused, PyExc_RuntimeError)) refuse_step(c, self, step);
        kit::rethrow(refused);
    }
    // The step's arguments stay with its task: a finish that ran out of time
    // drops the tasks not yet started, and a later finish runs them again.
    nb::setattr(future, "step_arguments", nb::make_tuple(step, c[2], file_log));
    future.attr("add_done_callback")(self.attr("log_thread_callback"));
    self.attr("futures").attr("append")(future);
    return nb::none();
}

// The step's data records, in `data_log` order.
inline nb::list data_records(const kit::Call& c, nb::handle data_log) {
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
inline void warn_file_left_out(const kit::Call& c, nb::handle step, nb::handle path, nb::handle error) {
    nb::object message = joined("The file ", path) + joined(" of step ", step) + nb::str(FILE_LEFT_OUT) +
                         without_query(c, kit::text(error));
    c.global("print_warning")(message);
}

// Whether an upload failed because finishing stopped the client's work
// (out of time, or interrupted) rather than for a reason of its own: a
// file refused for good, or unreadable, is not cut off.
inline bool cut_off_by_finishing(const kit::Call& c, nb::handle self, nb::handle error) {
    if (!out_of_time(c, self)) return false;
    if (nb::isinstance(error, c.global("RequestException"))) return true;
    if (!nb::isinstance(error, c.global("LoggingError"))) return false;
    nb::object response = error.attr("response");
    return !response.is_none() && !refused_for_good(response);
}

// A file of a cut-off step that was uploaded before the cut, with its key.
inline nb::object uploaded_file(const kit::Call& c, nb::handle file, nb::handle key) {
    return c.global("UploadedFile")(nb::arg("path") = file.attr("path"), nb::arg("content_type") = file.attr("content_type"),
                                    nb::arg("caption") = file.attr("caption"), nb::arg("priority") = file.attr("priority"),
                                    nb::arg("upload_key") = key);
}

// The file log a cut-off step runs again with. The files settled before
// the cut (the first ones of the step, their keys in `settled`, None for a
// file left out) keep their outcome: an uploaded file keeps its key, and
// one left out stays out, unannounced. The others are tried anew.
inline nb::dict file_log_to_resume(const kit::Call& c, nb::handle file_log, const std::vector<nb::object>& settled) {
    nb::dict resumed;
    size_t index = 0;
    for (nb::handle item : file_log.attr("items")()) {
        nb::object name = item[0], value = item[1];
        bool is_list = PyList_Check(value.ptr());
        nb::list kept;
        for (nb::handle file : is_list ? value : nb::object(nb::make_tuple(value))) {
            if (index >= settled.size()) kept.append(file);
            else if (!settled[index].is_none()) kept.append(uploaded_file(c, file, settled[index]));
            ++index;
        }
        if (is_list) resumed[name] = kept;
        else if (nb::len(kept) != 0) resumed[name] = kept[0];
    }
    return resumed;
}

// The next finish runs the step again from where the cut came.
[[noreturn]] inline void raise_cut_off(const kit::Call& c, nb::handle step, nb::handle data_log, nb::handle file_log,
                                       const std::vector<nb::object>& settled, nb::handle error) {
    nb::object cut = c.global("StepCutOff")(joined("step ", step) + nb::str(CUT_OFF));
    nb::setattr(cut, "__cause__", error);
    nb::setattr(cut, "step_arguments", nb::make_tuple(step, data_log, file_log_to_resume(c, file_log, settled)));
    kit::raise_instance(cut);
}

// What a step task that finishing dropped runs with again: a task cut off
// resumes where it stopped, one never started starts afresh.
inline nb::object arguments_to_run_again(const kit::Call& c, nb::handle future) {
    if (!kit::truthy(future.attr("cancelled")())) {
        nb::object error = future.attr("exception")();
        if (nb::isinstance(error, c.global("StepCutOff")) && nb::hasattr(error, "step_arguments"))
            return error.attr("step_arguments");
    }
    return future.attr("step_arguments");
}

// The step's payload, or None when it makes no record. Every record is
// planned and checked for JSON first, so a value JSON cannot carry fails the
// step before any of its files is uploaded. A file that cannot be uploaded
// is reported once and left out; the step's other records still go. The
// file is not tried again: its requests have used up their retries, and a
// later record for the step would reach the service out of its step. An
// upload that finishing cut off failed for no reason of its own: the step
// waits for the next finish, which runs it again from that upload on.
inline nb::object step_payload(const kit::Call& c, nb::handle self, nb::handle step, nb::handle data_log,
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
    std::vector<nb::object> settled;  // each file's key so far, None for one left out
    for (size_t j = 0; j < files.size(); ++j) {
        nb::object record = records[data_count + j], path = files[j].attr("path");
        nb::object key;
        if (nb::isinstance(files[j], c.global("UploadedFile"))) {
            key = files[j].attr("upload_key");
        } else {
            // A korvex image record keeps the bytes it wrote; they are given
            // up once the upload is done, or the file left out.
            nb::object written = kit::attribute_or_none(files[j], nb::str("written"));
            nb::object content = written.is_none() ? nb::object(nb::none()) : nb::object(written.attr("read")());
            // Kept bytes that are gone (their copy on disk was removed) are
            // not replaced by whatever the path holds now: another image's.
            nb::object failure =
                !written.is_none() && content.is_none()
                    ? nb::object(nb::handle(PyExc_FileNotFoundError)(nb::str(KEPT_BYTES_GONE)))
                    : kit::failure_of([&] {
                          key = self.attr("upload_file")(step, path, files[j].attr("content_type"), content);
                      });
            if (!failure.is_none()) {
                if (!nb::isinstance(failure, PyExc_Exception)) kit::rethrow(failure);
                if (cut_off_by_finishing(c, self, failure)) raise_cut_off(c, step, data_log, file_log, settled, failure);
                warn_file_left_out(c, step, path, failure);
                if (!written.is_none()) written.attr("release")();
                settled.push_back(nb::none());
                continue;
            }
            if (!written.is_none()) written.attr("release")();
        }
        settled.push_back(key);
        record["value"]["key"] = key;
        sent.append(record);
    }
    if (sent.size() == 0) return nb::none();
    checked["payload"]["data"] = sent;
    return checked;
}

// The step tasks' pool (step_workers.h), its workers named as the client's.
const char* const STEP_WORKER_PREFIX = "korvex-step";

inline nb::object new_step_pool(const kit::Call& c) {
    return c.global("StepPool")(c.global("MAX_THREADS"), STEP_WORKER_PREFIX);
}

// The step task: the step's records (data first, then files, each file
// uploaded before its record), queued as one payload, and the queue sent on
// flush steps.
inline nb::object log_thread(kit::Call& c) {
    nb::handle self = c[SELF], step = c[1];
    nb::object payload = kit::on_failure([&] { return step_payload(c, self, step, c[2], c[3]); },
                                         [&](nb::handle error) {
        // A step cut off stays pending, counted as not delivered, until the
        // next finish runs its task again.
        if (!nb::isinstance(error, c.global("StepCutOff")))
            with_queue_lock(self, [&](QueueLock& lock) { add_to(lock.steps_pending, -1); });
    });
    with_queue_lock(self, [&](QueueLock& lock) {
        add_to(lock.steps_pending, -1);
        if (!payload.is_none()) expect_done(PyList_Append(self.attr("batch_payloads").ptr(), payload.ptr()));
    });
    if (!payload.is_none() && is_flush_step(c, step)) self.attr("upload_log_batch")();
    return nb::none();
}

// The hidden files in which korvex image records keep their bytes past the
// memory bound (run_ledger) can no longer be uploaded once the exit's
// finishing is over: they are removed, whatever still holds the records.
inline void remove_held_image_files(const kit::Call& c) {
    nb::object ledger = c.global("sys").attr("modules").attr("get")("korvex.common_utils.run_ledger");
    if (ledger.is_none()) return;
    nb::object failure = kit::failure_of([&] { ledger.attr("remove_held_files")(); });
    if (!failure.is_none() && !nb::isinstance(failure, PyExc_Exception)) kit::rethrow(failure);
}

inline void define_uploaded_file(nb::module_& m) {
    kit::make_class(m, "UploadedFile", nb::dict(), nb::make_tuple(m.attr("SimpleNamespace")), UPLOADED_FILE_DOC);
    kit::make_class(m, "FileToUpload", nb::dict(), nb::make_tuple(m.attr("SimpleNamespace")), FILE_TO_UPLOAD_DOC);
}

}  // namespace job_reporting
