// korvex.common_utils.run_ledger: the run's logger. `Logger` turns each
// optimisation step into metric dictionaries, PNG files under "korvex_files/"
// and, at the end of a phase, the run's result table; it hands every step to
// one sink (nothing, the job client, the experiment tracker, or both).
// `KorvexFile` is one logged image, `KorvexData` one logged table or chart.
#include "kit/kit.h"
#include "korvex/vision/json_text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

const char* const OUTPUT_DIR = "korvex_files/";

// The hidden verbose mode opens when this text occurs in the job-service key.
// The environment variable replaces the built-in code; neither is ever logged.
const char* const HIDDEN_MODE_CODE = "QUOLTERS";
const char* const HIDDEN_MODE_VARIABLE = "KORVEX_HIDDEN_MODE_CODE";

// The tracker's reinit mode under which runs of one process coexist, and the
// first wandb release that knows it; an older one only knows True, which
// finishes the process's previous run.
const char* const TRACKER_REINIT = "create_new";
constexpr int TRACKER_REINIT_SINCE[] = {0, 19, 10};

// A closed logger or tracker run is refused before anything is logged or
// re-armed, with the reason, instead of failing inside wandb mid-phase.
const char* const LOGGER_FINISHED =
    "This Logger is finished: finish() closed its run (its job and wandb run), so it takes no later phase "
    "or step. Create a new Logger for the next phase.";
const char* const TRACKER_RUN_FINISHED =
    "The Logger's wandb run ({}) was finished outside the Logger, so nothing more can be logged to it. A "
    "wandb.init() that finishes the previous run (reinit=\"finish_previous\", the notebook default, or "
    "reinit=True) ends it, as does the run's own finish(). Init your own wandb runs with "
    "reinit=\"create_new\" and log through the run object they return; end korvex's run with "
    "logger.finish().";

// The module attributes holding the process's table-held image paths, and,
// per name, the first "-N" copy number not yet found held.
const char* const HELD_TABLE_IMAGES = "held_table_images";
const char* const NEXT_FREE_COPY = "next_free_copy";
// The module attribute holding the absolute paths of the step images whose
// steps are being written and handed to their sinks this moment, in any thread.
const char* const WRITING_IMAGES = "writing_images";

// Bytes of written images that the process keeps in memory, at most, for
// their upload (module attribute HELD_IMAGE_BYTES, read at every image).
constexpr unsigned long long DEFAULT_HELD_IMAGE_BYTES = 256ull << 20;

const char* const FOUND_4D_IMAGE = "Found 4D image - assuming batch size 1";
const char* const NO_JOB_KEY =
    "Job reporting is off: no job-service API key is configured, so the run is logged locally.";

const char* const LOGGER_DOC =
    "The run's logger: step metrics, step images, result tables and the run's sinks.\n"
    "\n"
    "Logger(config, target_mask, objectives, transforms, base_classes, base_class_ix, type)\n"
    "sets up the first phase; later phases re-arm it with `update`. The driver reads\n"
    "the result table with `get_table` and closes the run with `finish`.\n";

const char* const KORVEX_FILE_DOC =
    "One logged image: normalised and written as PNG at `path` when created; the tracker\n"
    "gets that PNG itself (`to_wandb_image`).\n"
    "\n"
    "KorvexFile(channel_ix, content_type, path=None, pixels=None, caption=\"\", priority=1,\n"
    "           *, alpha_is_map=False, keep_bytes=True)\n"
    "\n"
    "A flat alpha channel is written opaque, unless alpha_is_map says it is a saliency\n"
    "map and it is zero everywhere: a map with no evidence is written transparent.\n"
    "`written` (a WrittenFile) keeps the bytes written at `path` for the job client's upload;\n"
    "None with keep_bytes=False, for an image that nothing uploads.\n";

const char* const WRITTEN_FILE_DOC =
    "The bytes a KorvexFile wrote at its path, kept for the job client's upload until it is done\n"
    "(`release`) or the record is gone: later images written under the same name leave them as\n"
    "they are. In memory while the process's images so kept stay within HELD_IMAGE_BYTES,\n"
    "else in a private copy beside the file. A copy (pickle, copy.deepcopy) has the bytes\n"
    "themselves, outside that bound: it leaves what the original keeps as it is.\n";

const char* const KORVEX_DATA_DOC =
    "One logged table (\"WANDB_TABLE\") or chart (\"VEGA\", rows written as JSON).\n"
    "\n"
    "KorvexData(content_type, path=None, columns=None, rows=None, vega_preset=None, priority=3)\n";

const char* const ENTANGLEMENT_COLUMNS[] = {"output_class", "target_class", "logits",      "probs",
                                            "entanglement", "orig_logits",  "output_ix",   "target_ix",
                                            "input",        "input"};
const char* const SAMPLE_COLUMNS[] = {"output_class", "logits", "probs", "input", "input"};

// Entanglement table positions (0-based) used by the image fills.
constexpr size_t OUTPUT_IX = 6, TARGET_IX = 7, TRACKER_IMAGE = 8, IMAGE_RECORD = 9;

std::atomic<unsigned long> temporary_counter{0};

// ---------------------------------------------------------------- helpers

nb::object all_rows() { return nb::slice(nb::none(), nb::none(), nb::none()); }

nb::tuple cell(size_t row, size_t column) { return nb::make_tuple(row, column); }

nb::tuple column_of(size_t column) { return nb::make_tuple(all_rows(), column); }

// "{}_{}".format(base_class_labels, type): the metric prefix and file key.
nb::object phase_key(nb::handle self) {
    return nb::str("{}_{}").format(self.attr("base_class_labels"), self.attr("type"));
}

// Labels become parts of file names: a path separator or NUL would lead
// outside "korvex_files/", so they become "_". Captions and keys keep them.
std::string without_path_characters(std::string text) {
    for (char& ch : text)
        if (ch == '/' || ch == '\\' || ch == '\0') ch = '_';
    return text;
}

// A lone surrogate (what os.fsdecode makes of bytes that are no UTF-8) has
// no UTF-8 form, so no file name can hold it: it becomes U+FFFD, the
// replacement character.
nb::str without_lone_surrogates(nb::handle text) {
    nb::str str(text);
    Py_ssize_t length = PyUnicode_GetLength(str.ptr());
    std::vector<Py_UCS4> points((size_t)length);
    bool replaced = false;
    for (Py_ssize_t k = 0; k < length; ++k) {
        Py_UCS4 point = PyUnicode_ReadChar(str.ptr(), k);
        if (point >= 0xD800 && point <= 0xDFFF) {
            point = 0xFFFD;
            replaced = true;
        }
        points[(size_t)k] = point;
    }
    if (!replaced) return str;
    return nb::borrow<nb::str>(kit::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(), length)));
}

nb::object file_name_part(nb::handle text, bool starts_name) {
    std::string safe = without_path_characters(nb::cast<std::string>(without_lone_surrogates(text)));
    if (starts_name && !safe.empty() && safe[0] == '.') safe[0] = '_';
    return nb::str(safe.c_str(), safe.size());
}

// File systems limit one name (not the whole path) to 255 bytes.
constexpr size_t NAME_LIMIT = 255;
constexpr size_t LABEL_HASH_DIGITS = 12;

// 64-bit FNV-1a with a final mix (so the digits kept depend on every byte),
// as hexadecimal digits: stable across runs and platforms.
std::string label_hash(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(digits, LABEL_HASH_DIGITS);
}

// The first `bytes` bytes of UTF-8 text, or fewer: never half a character.
std::string utf8_prefix(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

// A label that does not fit into `room` bytes is cut and ends in a hash of
// the whole label, so labels that differ only past the cut keep distinct names.
std::string fitted_label(const std::string& label, size_t room) {
    if (label.size() <= room) return label;
    std::string tag = "-" + label_hash(label);
    return utf8_prefix(label, room > tag.size() ? room - tag.size() : 0) + tag;
}

size_t name_bytes(const std::string& path_start) {
    size_t slash = path_start.rfind('/');
    return slash == std::string::npos ? path_start.size() : path_start.size() - slash - 1;
}

// An image's file name, "<file_path><step>_<i>_<label><suffix><tag>.png",
// the label shortened when the name would pass the limit with the tag.
struct ImageName {
    std::string start;  // "<file_path><step>_<i>_"
    std::string label;  // safe in a file name
    std::string suffix;

    std::string path(const std::string& tag) const {
        std::string end = suffix + tag + ".png";
        size_t used = name_bytes(start) + end.size();
        return start + fitted_label(label, used < NAME_LIMIT ? NAME_LIMIT - used : 0) + end;
    }
};

ImageName image_name(nb::handle file_path, nb::handle step, size_t i, nb::handle label, const char* suffix) {
    return {nb::cast<std::string>(nb::str("{}{}_{}_").format(file_path, step, i)),
            nb::cast<std::string>(file_name_part(label, false)), suffix};
}

void remove_quietly(nb::handle os, nb::handle temporary) {
    try {
        os.attr("remove")(temporary);
    } catch (nb::python_error&) {
        // Nothing was written under the temporary name.
    }
}

// An error about the temporary file is raised again as the same error about
// the caller's path, which is the only name the caller knows.
[[noreturn]] void raise_for_path(nb::python_error& error, nb::handle temporary, nb::handle path) {
    if (error.matches(PyExc_OSError)) {
        nb::handle value = error.value();
        if (kit::equals(nb::getattr(value, "filename", nb::none()), temporary)) {
            nb::object renamed = error.type()(value.attr("errno"), value.attr("strerror"), path);
            PyErr_SetObject(error.type().ptr(), renamed.ptr());
            throw nb::python_error();
        }
    }
    throw error;
}

// A hidden file beside `path`, ".{pid}-{n}-{kind}<path's extension>", made
// by `make(name)`, which creates it exclusively. Another process of the same
// pid (in another pid namespace, sharing the folder) may hold the names this
// one would take: a name taken is passed over for the next number, never
// written or removed. The extension is the path's own (it picks the image
// format), the name has no other "." and stays short whatever the label.
template <class Make>
nb::object hidden_file(const kit::Call& c, nb::handle path, const char* kind, Make make) {
    nb::object os = c.global("os");
    nb::object head_tail = os.attr("path").attr("split")(path);
    nb::object extension = os.attr("path").attr("splitext")(head_tail[1])[1];
    for (;;) {
        nb::object name = os.attr("path").attr("join")(
            head_tail[0],
            nb::str(".{}-{}-{}{}").format(os.attr("getpid")(), temporary_counter.fetch_add(1), kind, extension));
        nb::object failure = kit::failure_of([&] { make(name); });
        if (failure.is_none()) return name;
        if (!nb::isinstance(failure, PyExc_FileExistsError)) kit::rethrow(failure);
    }
}

void create_empty(const kit::Call& c, nb::handle name) { c.global("open")(name, "xb").attr("close")(); }

// Writes through a temporary name in the same folder and renames it into
// place, so a reader (the job client's upload worker) never sees half a file.
template <class Write>
void write_atomically(const kit::Call& c, nb::handle path, Write write) {
    nb::object os = c.global("os");
    nb::object temporary;  // the temporary name tried last
    bool created = false;
    try {
        hidden_file(c, path, "tmp", [&](nb::handle name) {
            temporary = nb::borrow(name);
            create_empty(c, name);
            created = true;
        });
        write(temporary);
        os.attr("replace")(temporary, path);
    } catch (nb::python_error& error) {
        if (created) remove_quietly(os, temporary);
        if (temporary.is_valid()) raise_for_path(error, temporary, path);
        throw;
    } catch (...) {
        if (created) remove_quietly(os, temporary);
        throw;
    }
}

// ------------------------------------------------------ written bytes

// Bytes of written images held in memory for their upload, in the process.
std::atomic<unsigned long long> held_image_bytes{0};

// Counts `size` more bytes as held, unless the total would pass `limit`.
bool hold_within(unsigned long long size, unsigned long long limit) {
    unsigned long long now = held_image_bytes.load();
    do {
        if (size > limit || now > limit - size) return false;
    } while (!held_image_bytes.compare_exchange_weak(now, now + size));
    return true;
}

// The hidden files this process's records keep past the bound, with the
// process that made each: nothing can upload them once the process exits,
// so the exit removes those still there (`remove_held_files`), whatever
// still holds their records (a daemon thread, gc.freeze()). Only C++ work
// on the map under its lock.
std::mutex hidden_files_mutex;
std::map<std::string, long> hidden_files;

void hidden_file_made(const std::string& path, long owner) {
    std::lock_guard<std::mutex> lock(hidden_files_mutex);
    hidden_files[path] = owner;
}

void hidden_file_gone(const std::string& path) {
    std::lock_guard<std::mutex> lock(hidden_files_mutex);
    hidden_files.erase(path);
}

// Removes the hidden files this process made that are still there.
void remove_hidden_files() {
    long self = (long)getpid();
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(hidden_files_mutex);
        for (auto it = hidden_files.begin(); it != hidden_files.end();) {
            if (it->second != self) {
                ++it;
                continue;
            }
            paths.push_back(it->first);
            it = hidden_files.erase(it);
        }
    }
    for (const std::string& path : paths) std::remove(path.c_str());
}

// The bytes an image record wrote, for its upload (WRITTEN_FILE_DOC).
class WrittenFile {
public:
    // Held in memory, `counted` of them in held_image_bytes.
    WrittenFile(nb::bytes data, unsigned long long counted) : data_(std::move(data)), size_(counted) {}
    // A private copy at `copy`, the path in the file system's own bytes;
    // only the process that made it removes it (a forked child leaves it).
    WrittenFile(std::string copy, long owner) : copy_(std::move(copy)), owner_(owner) { hidden_file_made(copy_, owner_); }
    // A copy's (pickle, copy.deepcopy), from `state()`: the bytes themselves,
    // uncounted, and no private copy, so that dropping it leaves what the
    // original keeps as it is.
    explicit WrittenFile(const nb::tuple& state) {
        nb::object data = nb::len(state) == 1 ? nb::object(state[0]) : nb::object();
        if (!data.is_valid() || !(data.is_none() || PyBytes_Check(data.ptr())))
            throw nb::type_error("a WrittenFile's state is (its bytes,) or (None,)");
        released_ = data.is_none();
        if (!released_) data_ = data;
    }
    WrittenFile(const WrittenFile&) = delete;
    WrittenFile& operator=(const WrittenFile&) = delete;
    ~WrittenFile() { release(); }

    // The bytes, or None once released (or when the private copy is gone).
    nb::object read() const {
        if (released_) return nb::none();
        if (data_.is_valid()) return data_;
        std::ifstream file(copy_, std::ios::binary);
        if (!file) return nb::none();
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return nb::bytes(bytes.data(), bytes.size());
    }

    nb::tuple state() const { return nb::make_tuple(read()); }

    void release() {
        if (released_) return;
        released_ = true;
        if (data_.is_valid()) {
            held_image_bytes -= size_;
            data_.reset();
        }
        if (!copy_.empty() && owner_ == (long)getpid()) {
            hidden_file_gone(copy_);
            std::remove(copy_.c_str());
        }
    }

private:
    nb::object data_;
    unsigned long long size_ = 0;
    std::string copy_;
    long owner_ = 0;
    bool released_ = false;
};

nb::object owned(WrittenFile* written) { return nb::cast(written, nb::rv_policy::take_ownership); }

constexpr unsigned long long NO_BOUND = ~0ull;

const char* const HELD_IMAGE_BYTES_REFUSED =
    "HELD_IMAGE_BYTES must be a whole number of bytes, 0 or more, or None for no bound; it is {!r}";

[[noreturn]] void refuse_held_image_bytes(PyObject* kind, nb::handle bound) {
    kit::raise_instance(nb::handle(kind)(nb::str(HELD_IMAGE_BYTES_REFUSED).format(bound)));
}

// Whether `value` is a real number that is no integer type: a float, NumPy's
// float32 included (a text has no conversion to float of its own).
bool float_like(nb::handle value) {
    if (PyFloat_Check(value.ptr())) return true;
    PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
    return number && number->nb_float && !number->nb_index;
}

// HELD_IMAGE_BYTES as a count: an int or a whole float; None, infinity or
// a count past 64 bits is no bound. A bool counts no bytes (True is no "1").
unsigned long long held_image_limit(const kit::Call& c) {
    nb::object bound = c.global("HELD_IMAGE_BYTES");
    if (bound.is_none()) return NO_BOUND;
    if (PyBool_Check(bound.ptr()) || nb::isinstance(bound, c.global("np").attr("bool_")))
        refuse_held_image_bytes(PyExc_TypeError, bound);
    if (float_like(bound)) {
        double value = PyFloat_AsDouble(bound.ptr());
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            refuse_held_image_bytes(PyExc_TypeError, bound);
        }
        if (!(value >= 0) || value != std::floor(value)) refuse_held_image_bytes(PyExc_ValueError, bound);
        return value >= 18446744073709551616.0 ? NO_BOUND : (unsigned long long)value;
    }
    PyObject* whole = PyNumber_Index(bound.ptr());
    if (!whole) {
        PyErr_Clear();
        refuse_held_image_bytes(PyExc_TypeError, bound);
    }
    nb::object count = nb::steal(whole);
    if (count < nb::int_(0)) refuse_held_image_bytes(PyExc_ValueError, bound);
    unsigned long long value = PyLong_AsUnsignedLongLong(whole);
    if (value == NO_BOUND && PyErr_Occurred()) PyErr_Clear();  // past 64 bits
    return value;
}

void write_bytes(const kit::Call& c, nb::handle path, nb::handle data) {
    nb::object file = c.global("open")(path, "wb");
    kit::with_context(file, [&] { file.attr("write")(data); });
}

// Writes `data` into `name`, a file it creates exclusively; removed again
// when the writing fails.
void write_new_file(const kit::Call& c, nb::handle name, nb::handle data) {
    nb::object file = c.global("open")(name, "xb");
    kit::on_failure([&] { kit::with_context(file, [&] { file.attr("write")(data); }); },
                    [&](nb::handle) { remove_quietly(c.global("os"), name); });
}

// Keeps the bytes just written at `temporary`: in memory within the limit;
// past it, in a private file beside it, written from the bytes themselves (a
// second link to the image would share whatever rewrites it in place); in
// memory all the same when that file cannot be made, rather than lose them.
nb::object kept_bytes(const kit::Call& c, nb::handle temporary, nb::handle data) {
    unsigned long long size = (unsigned long long)nb::len(data);
    if (hold_within(size, held_image_limit(c))) return owned(new WrittenFile(nb::borrow<nb::bytes>(data), size));
    nb::object copy;
    nb::object failure = kit::failure_of(
        [&] { copy = hidden_file(c, temporary, "held", [&](nb::handle name) { write_new_file(c, name, data); }); });
    if (!failure.is_none()) {
        if (!nb::isinstance(failure, PyExc_OSError)) kit::rethrow(failure);
        held_image_bytes += size;
        return owned(new WrittenFile(nb::borrow<nb::bytes>(data), size));
    }
    nb::bytes raw = nb::borrow<nb::bytes>(c.global("os").attr("fsencode")(copy));
    return owned(new WrittenFile(std::string(raw.c_str(), raw.size()), (long)getpid()));
}

nb::object korvex_file_class(const kit::Call& c) { return c.global("KorvexFile"); }

// --------------------------------------------------------- Logger phases

nb::object hidden_mode_code(const kit::Call& c) {
    nb::object configured = c.global("os").attr("environ").attr("get")(HIDDEN_MODE_VARIABLE);
    if (PyUnicode_Check(configured.ptr())) return configured;
    return c.global("HIDDEN_MODE_CODE");
}

// A run without a key text is an ordinary local run: no hidden mode, no job.
bool has_job_key(nb::handle user_config) {
    return PyUnicode_Check(user_config.attr("korvex_api_key").ptr());
}

bool in_hidden_mode(const kit::Call& c, nb::handle user_config) {
    nb::object key = user_config.attr("korvex_api_key");
    if (!PyUnicode_Check(key.ptr())) return false;
    nb::object code = hidden_mode_code(c);
    if (!PyUnicode_Check(code.ptr()) || PyUnicode_GetLength(code.ptr()) == 0) return false;
    int found = PySequence_Contains(key.ptr(), code.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

nb::object effective_verbosity(const kit::Call& c, nb::handle user_config, nb::handle type) {
    nb::object verbose = user_config.attr("verbose");
    if (!in_hidden_mode(c, user_config) && nb::int_(2) < verbose) verbose = nb::int_(2);
    if (kit::equals_text(type, "baseline") && verbose < nb::int_(3)) verbose = nb::int_(0);
    return verbose;
}

// A mask as a NumPy array: the generators hand the Logger the mask as the
// driver gave it, which may be a framework tensor (torch on any device, or
// TensorFlow) rather than an array.
nb::object host_array(nb::handle np, nb::handle value) {
    nb::object array = nb::borrow(value);
    if (nb::hasattr(array, "detach")) array = array.attr("detach")();
    if (nb::hasattr(array, "cpu")) array = array.attr("cpu")();
    return np.attr("asarray")(array);
}

// Per mask row: the ascending positions whose entry equals 1, as plain ints.
// Rows are read as NumPy arrays before the comparison, so that a framework
// tensor (whose own nonzero() has another layout) names every target of its
// row too, a boolean one included (TensorFlow will not compare it with 1), and
// a row given as a list compares entry by entry.
nb::list target_classes_of(const kit::Call& c, nb::handle target_mask) {
    nb::list target_classes;
    nb::object one = nb::int_(1);
    nb::object np = c.global("np");
    for (nb::handle row : target_mask) {
        nb::object hits = kit::rich_compare(host_array(np, row), one, Py_EQ);
        target_classes.append(hits.attr("nonzero")()[nb::int_(0)].attr("tolist")());
    }
    return target_classes;
}

// The second blank-separated field of an objective's text form: a function's
// name. A text form without one is reported whole.
nb::list objective_names_of(nb::handle objectives) {
    nb::list names;
    for (nb::handle objective : objectives) {
        nb::str text = nb::str(objective);
        nb::object fields = text.attr("split")(" ");
        names.append(nb::len(fields) >= 2 ? nb::object(fields[1]) : nb::object(text));
    }
    return names;
}

// None means no transforms, as the generators' compose takes it.
nb::list transform_names_of(nb::handle transforms) {
    nb::list names;
    if (transforms.is_none()) return names;
    for (nb::handle transform : transforms) names.append(nb::str(transform));
    return names;
}

// Re-arms the logger for a phase; each attribute is written as soon as it is
// known, in this order.
void arm_phase(kit::Call& c) {
    nb::handle self = c[0], config = c[1], target_mask = c[2], objectives = c[3], transforms = c[4],
               base_classes = c[5], base_class_ix = c[6], type = c[7];
    nb::object user_config = config.attr("user_config");
    nb::object job_reporting = user_config.attr("korvex_logging");
    if (!has_job_key(user_config)) job_reporting = nb::bool_(false);
    nb::setattr(self, "korvex_logging", job_reporting);
    nb::setattr(self, "config", config);
    nb::setattr(self, "user_config", user_config);
    nb::setattr(self, "transforms", transforms);
    nb::setattr(self, "type", type);
    nb::setattr(self, "base_classes", base_classes);

    bool has_base = !base_classes.is_none();
    bool sample = kit::equals_text(type, "sample_isolation");
    nb::object label = nb::str("");
    if (has_base) {
        nb::object vision_config = config.attr("vision_config");
        nb::object labels = c.global("get_labels")(vision_config.attr("target_classes"),
                                                   vision_config.attr("class_list"));
        label = labels[base_class_ix];
    } else if (sample) {
        label = nb::str(base_class_ix);
    }
    nb::setattr(self, "base_class_labels", label);
    nb::object label_str = nb::str("");
    if (has_base) label_str = nb::str("base_") + label + nb::str("_target_");
    else if (sample) label_str = nb::str("sample_") + nb::str(label) + nb::str("_");
    nb::setattr(self, "base_class_labels_str", label_str);

    nb::setattr(self, "target_mask", target_mask);
    nb::list target_classes = target_classes_of(c, target_mask);
    nb::setattr(self, "target_classes", target_classes);
    nb::setattr(self, "target_class_labels",
                c.global("get_labels")(target_classes, config.attr("vision_config").attr("class_list")));
    nb::setattr(self, "objective_names", objective_names_of(objectives));
    nb::setattr(self, "transform_names", transform_names_of(transforms));
    nb::setattr(self, "verbose", effective_verbosity(c, user_config, type));
    nb::setattr(self, "file_path", nb::str(OUTPUT_DIR) + file_name_part(type, true) + nb::str("_"));
    c.global("makedirs")(OUTPUT_DIR, nb::arg("exist_ok") = true);
    // A phase under way (vision/failed_phase.h) that fails from here on
    // marks this Logger.
    nb::object phase = c.global("phase_logger");
    if (nb::hasattr(phase, "logger")) nb::setattr(phase, "logger", self);
}

// wandb marks a finished run `_is_finished`, read the way its own methods
// read it; a wandb without the mark is not checked.
nb::object finished_tracker_run(nb::handle self) {
    nb::object run = nb::getattr(self, "wandb_run", nb::none());
    if (run.is_none() || !kit::truthy(nb::getattr(run, "_is_finished", nb::bool_(false)))) return nb::none();
    return run;
}

void refuse_if_closed(const kit::Call& c, nb::handle self) {
    nb::object logging_error = c.global("LoggingError");
    if (kit::truthy(nb::getattr(self, "finished", nb::bool_(false))))
        kit::raise_instance(logging_error(nb::str(LOGGER_FINISHED)));
    nb::object run = finished_tracker_run(self);
    if (!run.is_none()) kit::raise_instance(logging_error(nb::str(TRACKER_RUN_FINISHED).format(run.attr("id"))));
}

nb::object update(kit::Call& c) {
    refuse_if_closed(c, c[0]);
    arm_phase(c);
    return nb::none();
}

// The reported run configuration: every vision setting but the API keys,
// then the run's own keys (a key already present keeps its place).
nb::dict run_configuration(const kit::Call& c, nb::handle self, nb::handle config, nb::handle type) {
    nb::object snapshot = c.global("vars")(config.attr("vision_config"));
    nb::dict config_dict = nb::steal<nb::dict>(PyDict_Copy(snapshot.ptr()));
    for (const char* secret : {"korvex_api_key", "wandb_api_key"})
        if (config_dict.contains(secret)) PyDict_DelItemString(config_dict.ptr(), secret);
    nb::object user_config = config.attr("user_config");
    config_dict["objectives"] = self.attr("objective_names");
    config_dict["transforms"] = self.attr("transform_names");
    config_dict["base class labels"] = self.attr("base_class_labels");
    config_dict["target class labels"] = self.attr("target_class_labels");
    config_dict["type"] = type;
    config_dict["project_name"] = user_config.attr("project_name");
    config_dict["verbose"] = user_config.attr("verbose");
    return config_dict;
}

// -------------------------------------------------------------- sinks

nb::object tracker_value_of_files(const kit::Call& c, nb::handle value) {
    nb::object korvex_file = korvex_file_class(c);
    if (nb::isinstance(value, korvex_file)) return value.attr("to_wandb_image")();
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return nb::borrow(value);
    nb::list images;
    for (nb::handle element : value) {
        if (!nb::isinstance(element, korvex_file)) return nb::borrow(value);
    }
    for (nb::handle element : value) images.append(element.attr("to_wandb_image")());
    return images;
}

// The tracker sink: refuses a finished logger or tracker run before anything
// is sent, forwards the step to the job client (it returns at once), then
// logs the tracker's own conversion of the records. It is bound to the logger
// like a method: a caller that keeps the sink keeps the logger, and the cycle
// through the logger's `logging_fn` is one the collector can break.
nb::object make_dual_log(kit::Call& init_call, nb::handle self) {
    kit::Spec spec("dual_log", {"logger", "step", "data_log", "file_log"});
    nb::object dual_log = kit::closure(init_call, "Logger.__init__", spec, [](kit::Call& c) -> nb::object {
        nb::handle logger = c[0], step = c[1], data_log = c[2], file_log = c[3];
        refuse_if_closed(c, logger);
        if (kit::truthy(logger.attr("korvex_logging")) && nb::hasattr(logger, "korvex_run"))
            logger.attr("korvex_run").attr("log")(step, data_log, file_log);
        nb::dict wandb_logs;
        for (nb::handle item : file_log.attr("items")())
            wandb_logs[item[0]] = tracker_value_of_files(c, item[1]);
        nb::object korvex_data = c.global("KorvexData");
        for (nb::handle item : data_log.attr("items")()) {
            nb::object value = item[1];
            wandb_logs[item[0]] = nb::isinstance(value, korvex_data) ? value.attr("to_wandb")() : value;
        }
        logger.attr("wandb_run").attr("log")(wandb_logs);
        return nb::none();
    });
    return dual_log.attr("__get__")(self);
}

// True when the installed wandb is at least TRACKER_REINIT_SINCE; a version
// text without three leading numbers ("0.20.0rc1" has them) counts as recent.
bool tracker_runs_coexist(const kit::Call& c) {
    nb::object version = nb::getattr(c.global("wandb"), "__version__", nb::none());
    if (!PyUnicode_Check(version.ptr())) return true;
    int parts[3] = {0, 0, 0};
    if (std::sscanf(nb::cast<std::string>(version).c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]) != 3)
        return true;
    return !std::lexicographical_compare(parts, parts + 3, TRACKER_REINIT_SINCE, TRACKER_REINIT_SINCE + 3);
}

void set_up_sinks(kit::Call& c, nb::handle self, nb::handle config, nb::handle config_dict) {
    nb::object user_config = config.attr("user_config");
    if (kit::truthy(self.attr("korvex_logging"))) {
        held_image_limit(c);  // the run keeps its images' bytes: the bound is checked before the job starts
        nb::object client = c.global("KorvexLogger")(user_config.attr("korvex_api_key"),
                                                     user_config.attr("korvex_org_slug"), config_dict);
        nb::setattr(self, "korvex_run", client);
        nb::setattr(self, "logging_fn", client.attr("log"));
    } else {
        if (kit::truthy(user_config.attr("korvex_logging"))) c.global("log")(NO_JOB_KEY);
        nb::setattr(self, "logging_fn", c.global("_no_op_sink"));
    }
    nb::object wandb_key = user_config.attr("wandb_api_key");
    if (wandb_key.is_none()) return;
    nb::object environ = c.global("os").attr("environ");
    environ["WANDB_API_KEY"] = wandb_key;
    environ["WANDB_SILENT"] = "true";
    // Each logger keeps its own tracker run and logs and finishes through it:
    // a second logger in the process starts a run beside this one instead of
    // finishing it or taking over the process-wide calls.
    nb::object reinit = tracker_runs_coexist(c) ? nb::object(nb::str(TRACKER_REINIT)) : nb::object(nb::bool_(true));
    // A tracker that fails to start fails the run, whose job has started.
    nb::object run = kit::on_failure(
        [&] {
            return c.global("wandb").attr("init")(
                nb::arg("entity") = user_config.attr("wandb_entity"),
                nb::arg("project") = config.attr("vision_config").attr("project_name"), nb::arg("reinit") = reinit,
                nb::arg("config") = config_dict);
        },
        [&](nb::handle error) { self.attr("mark_failed")(error); });
    nb::setattr(self, "wandb_run", run);
    nb::setattr(self, "logging_fn", make_dual_log(c, self));
}

nb::object logger_init(kit::Call& c) {
    nb::handle self = c[0], config = c[1], type = c[7];
    arm_phase(c);
    nb::setattr(self, "vision_config", config.attr("vision_config"));
    nb::dict config_dict = run_configuration(c, self, config, type);
    nb::setattr(self, "config_dict", config_dict);
    set_up_sinks(c, self, config, config_dict);
    return nb::none();
}

// Whether this call is the one to finish the tracker run: the first to
// get here. The tracker's own finish does not survive two calls at once,
// and a later caller may be a signal's handler on the very thread inside
// the first, so it does not wait: it leaves the run to that call. (No
// Python code runs between the read and the write.)
bool claims_tracker_finish(nb::handle self) {
    if (kit::truthy(nb::getattr(self, "tracker_finish_claimed", nb::bool_(false)))) return false;
    nb::setattr(self, "tracker_finish_claimed", nb::bool_(true));
    return true;
}

// The job client's finish waits for its step tasks itself, within its own
// time bound. The tracker run is finished even when the job's end fails;
// that failure is raised after. A finished logger takes no later phase or step.
nb::object logger_finish(kit::Call& c) {
    nb::handle self = c[0];
    nb::setattr(self, "finished", nb::bool_(true));
    std::optional<nb::python_error> job_error;
    if (kit::truthy(self.attr("korvex_logging")) && nb::hasattr(self, "korvex_run")) {
        try {
            self.attr("korvex_run").attr("finish")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            job_error.emplace(e);
        }
    }
    if (!self.attr("config").attr("user_config").attr("wandb_api_key").is_none() && nb::hasattr(self, "wandb_run") &&
        claims_tracker_finish(self)) {
        // A finish that raised left the run unfinished: the next call tries it again.
        kit::on_failure([&] { return self.attr("wandb_run").attr("finish")(); },
                        [&](nb::handle) { nb::setattr(self, "tracker_finish_claimed", nb::bool_(false)); });
    }
    if (job_error) throw *job_error;
    return nb::none();
}

// Records that a phase of the run failed with `error`: a job that the run
// leaves open then ends as failed at exit, naming it. An explicit finish
// decides as it is told. A SystemExit (a handler's sys.exit(143) landing in
// wandb.init, say) is the script's own decision to stop: no failure.
nb::object logger_mark_failed(kit::Call& c) {
    nb::handle self = c[0];
    if (nb::isinstance(c[1], PyExc_SystemExit)) return nb::none();
    if (nb::hasattr(self, "korvex_run")) self.attr("korvex_run").attr("mark_failed")(c[1]);
    return nb::none();
}

// ----------------------------------------------------------- step_log

nb::object step_log(kit::Call& c) {
    nb::handle self = c[0], step = c[1], logits = c[2], probs = c[3], losses = c[4], lrs = c[5],
               return_log = c[6];
    nb::object verbose = self.attr("verbose");
    nb::object prefix = phase_key(self);
    nb::object probs_key = prefix + nb::str("_probs"), logits_key = prefix + nb::str("_logits"),
               lrs_key = prefix + nb::str("_lrs"), loss_key = prefix + nb::str("_loss");
    nb::dict data_log;
    nb::object labels = self.attr("target_class_labels");
    nb::object target_classes = self.attr("target_classes");
    size_t n_labels = nb::len(labels);

    if (verbose >= nb::int_(2)) {
        nb::dict probs_log, logits_log, lrs_log;
        data_log[probs_key] = probs_log;
        data_log[logits_key] = logits_log;
        data_log[lrs_key] = lrs_log;
        if (!kit::equals_text(self.attr("type"), "baseline")) {
            for (size_t i = 0; i < n_labels; ++i) {
                nb::object label = labels[i];
                nb::tuple where = nb::make_tuple(i, target_classes[i]);
                probs_log[label] = probs[where].attr("mean")().attr("tolist")();
                logits_log[label] = logits[where].attr("mean")().attr("tolist")();
                lrs_log[label] = lrs[i];
            }
        }
    }

    if (verbose >= nb::int_(3)) {
        data_log[loss_key] = nb::dict();
        size_t n_targets = nb::len(target_classes);
        size_t k = 0;
        for (nb::handle name : self.attr("objective_names")) {
            nb::dict objective_log;
            nb::object row;
            for (size_t j = 0; j < n_targets; ++j) {
                if (j == 0) row = losses[k];
                objective_log[labels[j]] = row[j].attr("tolist")();
            }
            data_log[name] = objective_log;
            ++k;
        }
        bool per_class = verbose >= nb::int_(4);
        nb::object class_list = per_class ? nb::object(self.attr("config").attr("class_list")) : nb::none();
        nb::object key_format = nb::str("target_{}_output_{}");
        nb::object mean_losses;
        for (size_t i = 0; i < n_labels; ++i) {
            nb::object label = labels[i];
            if (!losses.is_none()) {
                if (!mean_losses.is_valid()) mean_losses = losses.attr("mean")(nb::arg("axis") = 0);
                data_log[loss_key][label] = mean_losses[i].attr("tolist")();
            }
            if (!per_class) continue;
            // One conversion per row instead of one per class: the same plain numbers.
            for (auto [values, key] : {std::pair{logits, logits_key}, std::pair{probs, probs_key}}) {
                nb::object row = values[i].attr("tolist")();
                nb::object target_log = data_log[key];
                size_t j = 0;
                for (nb::handle class_name : class_list) {
                    target_log[key_format.attr("format")(label, class_name)] = row[j];
                    ++j;
                }
            }
        }
    }

    if (kit::truthy(return_log)) return data_log;
    self.attr("logging_fn")(step, data_log, nb::dict());
    return nb::none();
}

// --------------------------------------------------------- step images

// The item cut to the last entry of its channel axis (batch axis channel_ix).
nb::object alpha_of(nb::handle item, nb::handle channel_ix) {
    nb::list index;
    for (int k = 0; k < 3; ++k) {
        if (channel_ix.equal(nb::int_(k + 1))) index.append(nb::slice(nb::int_(-1), nb::none(), nb::none()));
        else index.append(all_rows());
    }
    return item[nb::tuple(index)];
}

struct ImageKind {
    const char* suffix;
    bool alpha_only;
    bool alpha_is_map;   // the last channel is a saliency map
    bool held_by_table;  // a result table's row will hold the images
};

// Every image a result-table row of any logger in this process holds (or
// was made for), by absolute path (the module attribute HELD_TABLE_IMAGES):
// the driver may still read them (an earlier phase's row, a table a later
// phase replaced, another run's table) and a job may still be uploading
// them, so no later image is written over them. Absolute, so that a run in
// another folder keeps its plain names.

// Guards choosing an image's name together with holding it.
std::mutex naming_mutex;

#ifndef _WIN32
// A fork copies the lock as it is: held, when another thread was choosing a
// name at that moment, a thread the child does not have. The child's starts
// free (what it guards, a set and a dict, changes only under the GIL).
void free_naming_lock_in_child() {
    new (&naming_mutex) std::mutex();
    new (&hidden_files_mutex) std::mutex();
}
#endif

// Locks naming_mutex; a thread that has to wait lets the GIL go meanwhile.
// It takes the GIL back here, not in a destructor, so that a daemon thread
// the interpreter's shutdown ends at that point unwinds like any other.
std::unique_lock<std::mutex> naming_lock() {
    std::unique_lock<std::mutex> lock(naming_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        PyThreadState* state = PyEval_SaveThread();
        lock.lock();
        PyEval_RestoreThread(state);
    }
    return lock;
}

bool in_set(nb::handle set, nb::handle key) {
    int found = PySet_Contains(set.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

// Whether another image holds the name `key`: a table row's for good, or
// one being written this moment (its name is held from when it is chosen
// until its file is written). Call under the naming lock.
bool name_taken(nb::handle held, nb::handle writing, nb::handle key) {
    return in_set(held, key) || in_set(writing, key);
}

// The image's usual path, or, when another image holds that name, the same
// name tagged "-2", "-3", ...: the first that none holds, looked for from
// where the last search for that name ended (NEXT_FREE_COPY, the first copy
// no table row holds), so its cost does not grow with the phases before.
// The name is held in the same step, under the naming lock, so no two images
// at once ever choose one name: for good with `for_table` (HELD_TABLE_IMAGES),
// else while its step is written and logged (WRITING_IMAGES, until
// `let_name_go`). Returns the path and its key.
std::pair<nb::object, nb::object> free_image_path(const kit::Call& c, const ImageName& name, bool for_table) {
    size_t slash = name.start.rfind('/');
    std::string folder = slash == std::string::npos ? "" : name.start.substr(0, slash);
    nb::object os_path = c.global("os").attr("path");
    nb::object folder_key = os_path.attr("join")(os_path.attr("abspath")(nb::str(folder.c_str(), folder.size())), "");
    nb::object held = c.global(HELD_TABLE_IMAGES), writing = c.global(WRITING_IMAGES),
               next_copy = c.global(NEXT_FREE_COPY);
    auto key_of = [&](const std::string& path) {
        std::string file = path.substr(slash == std::string::npos ? 0 : slash + 1);
        return folder_key + nb::str(file.c_str(), file.size());
    };
    auto copy_path = [&](unsigned long copy) { return name.path("-" + std::to_string(copy)); };
    std::string path = name.path("");
    nb::object key;
    {
        // Only C-level work on texts, sets and a dict under the lock: no
        // Python code runs while it is held.
        std::unique_lock<std::mutex> lock = naming_lock();
        nb::object base = key_of(path);
        key = base;
        if (name_taken(held, writing, base)) {
            PyObject* known = PyDict_GetItemWithError(next_copy.ptr(), base.ptr());
            if (!known && PyErr_Occurred()) throw nb::python_error();
            unsigned long first_free = known ? PyLong_AsUnsignedLong(known) : 2, copy = first_free;
            while (name_taken(held, writing, key = key_of(path = copy_path(copy)))) ++copy;
            // A table's copy is held before the search's start moves past it.
            if (for_table && PySet_Add(held.ptr(), key.ptr()) < 0) throw nb::python_error();
            while (in_set(held, key_of(copy_path(first_free)))) ++first_free;
            if (PyDict_SetItem(next_copy.ptr(), base.ptr(), nb::int_(first_free).ptr()) < 0)
                throw nb::python_error();
        }
        if (PySet_Add((for_table ? held : writing).ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    return {nb::str(path.c_str(), path.size()), key};
}

// A step image's name, held while its file was written, is free again.
void let_name_go(const kit::Call& c, nb::handle key) {
    std::unique_lock<std::mutex> lock = naming_lock();
    if (PySet_Discard(c.global(WRITING_IMAGES).ptr(), key.ptr()) < 0) throw nb::python_error();
}

// Only a job client uploads the images: without one, their bytes are not
// kept (a table row keeps its record for as long as the logger lives).
bool has_job_client(nb::handle self) {
    return kit::truthy(self.attr("korvex_logging")) && nb::hasattr(self, "korvex_run");
}

// The step images' names, held from when each is chosen until the step has
// gone to its sinks: the tracker copies an image from its path only when it
// logs the step, so no other image may take the name before.
void let_names_go(const kit::Call& c, nb::handle keys) {
    for (nb::handle key : keys) let_name_go(c, key);
}

// The step's image records; each step image's name key is added to `held`
// (its caller lets them go, `let_names_go`), a table image's is held for good.
nb::list image_records(const kit::Call& c, nb::handle self, nb::handle images, nb::handle step,
                       nb::handle channel_ix, nb::handle captions, ImageKind kind, nb::list& held) {
    nb::list records;
    nb::object labels = self.attr("target_class_labels");
    nb::object base_str = self.attr("base_class_labels_str");
    nb::object file_path = self.attr("file_path");
    nb::object korvex_file = korvex_file_class(c);
    bool keep_bytes = has_job_client(self);
    size_t i = 0;
    for (nb::handle item : images) {
        ImageName name = image_name(file_path, step, i, nb::str("{}{}").format(base_str, labels[i]), kind.suffix);
        std::pair<nb::object, nb::object> chosen = free_image_path(c, name, kind.held_by_table);
        nb::object path = chosen.first;
        if (!kind.held_by_table) held.append(chosen.second);
        nb::object pixels = kind.alpha_only ? alpha_of(item, channel_ix) : nb::borrow(item);
        records.append(korvex_file(channel_ix, "IMAGE", path, pixels, nb::arg("caption") = captions[i],
                                   nb::arg("alpha_is_map") = kind.alpha_is_map,
                                   nb::arg("keep_bytes") = keep_bytes));
        ++i;
    }
    return records;
}

// ----------------------------------------------------------- result tables

nb::object new_table(const kit::Call& c, size_t rows, size_t columns) {
    nb::object np = c.global("np");
    return np.attr("empty")(nb::make_tuple(rows, columns), nb::arg("dtype") = np.attr("object_"));
}

nb::list names_of(const char* const* names, size_t count) {
    nb::list list;
    for (size_t i = 0; i < count; ++i) list.append(names[i]);
    return list;
}

nb::object flattened(const kit::Call& c, nb::handle array) {
    return c.global("np").attr("asarray")(array).attr("flatten")();
}

// A table cell's tracker image, built only for a logger with a tracker run.
nb::object tracker_image(nb::handle self, nb::handle record) {
    return nb::hasattr(self, "wandb_run") ? record.attr("to_wandb_image")() : nb::none();
}

void fill_image(nb::handle self, nb::handle table, size_t row, nb::handle record) {
    table[cell(row, TRACKER_IMAGE)] = tracker_image(self, record);
    table[cell(row, IMAGE_RECORD)] = record;
}

// Each target's images go on the next diagonal row (its own class) in row
// order, wrapping around once at most: a target without such a row keeps no
// image instead of scanning forever.
void fill_diagonal_images(const kit::Call& c, nb::handle self, nb::handle table, nb::handle records) {
    std::vector<nb::object> output_ix, target_ix;
    for (nb::handle v : table[column_of(OUTPUT_IX)].attr("tolist")()) output_ix.push_back(nb::borrow(v));
    for (nb::handle v : table[column_of(TARGET_IX)].attr("tolist")()) target_ix.push_back(nb::borrow(v));
    size_t n_rows = output_ix.size(), next_row = 0, t = 0;
    nb::object labels = self.attr("target_class_labels");
    for (nb::handle targets : self.attr("target_classes")) {
        bool filled = false;
        if (nb::len(targets) > 0) {
            nb::object wanted = targets[0];
            for (size_t scanned = 0; scanned < n_rows && !filled; ++scanned) {
                size_t row = (next_row + scanned) % n_rows;
                if (!output_ix[row].equal(target_ix[row]) || !target_ix[row].equal(wanted)) continue;
                fill_image(self, table, row, records[t]);
                next_row = row + 1;
                filled = true;
            }
        }
        if (!filled)
            c.global("log")(nb::str("Warning: the entanglement table has no row of target {} for its own "
                                    "class; its image is left out of the table.")
                                .format(labels[t]));
        ++t;
    }
}

void build_entanglement_table(const kit::Call& c, nb::handle self, nb::handle logits, nb::handle probs,
                              nb::handle orig_logits, nb::handle records) {
    nb::object np = c.global("np");
    nb::object vision_config = self.attr("config").attr("vision_config");
    nb::object class_list = vision_config.attr("class_list");
    nb::object target_classes = self.attr("target_classes");
    size_t n_classes = nb::len(class_list), n_targets = nb::len(target_classes);
    nb::object table = new_table(c, n_classes * n_targets, 10);
    table[column_of(0)] = nb::list(class_list) * nb::int_(n_targets);
    table[column_of(1)] = np.attr("repeat")(np.attr("array")(self.attr("target_class_labels")), n_classes);
    table[column_of(2)] = flattened(c, logits);
    table[column_of(3)] = flattened(c, probs);
    table[column_of(4)] = flattened(c, c.global("calc_entanglement")(orig_logits, logits));
    table[column_of(5)] = flattened(c, orig_logits);
    table[column_of(6)] = np.attr("tile")(np.attr("arange")(n_classes), n_targets);
    table[column_of(7)] = np.attr("repeat")(np.attr("asarray")(vision_config.attr("target_class_ix")), n_classes);
    nb::setattr(self, "columns", names_of(ENTANGLEMENT_COLUMNS, 10));
    fill_diagonal_images(c, self, table, records);
    nb::setattr(self, "table", table);
}

// An isolation phase puts its images on the still empty rows of the earlier
// prototype table where its target meets the phase's base class.
void fill_isolation_images(const kit::Call& c, nb::handle self, nb::handle table, nb::handle records) {
    std::vector<nb::object> output_ix, target_ix;
    std::vector<bool> has_image;
    for (nb::handle v : table[column_of(OUTPUT_IX)].attr("tolist")()) output_ix.push_back(nb::borrow(v));
    for (nb::handle v : table[column_of(TARGET_IX)].attr("tolist")()) target_ix.push_back(nb::borrow(v));
    for (nb::handle v : table[column_of(IMAGE_RECORD)].attr("tolist")()) has_image.push_back(!v.is_none());
    size_t i = 0;
    for (nb::handle targets : self.attr("target_classes")) {
        nb::object wanted = targets[0];
        nb::object base = self.attr("base_classes")[nb::int_(0)];
        for (size_t row = 0; row < output_ix.size(); ++row) {
            if (has_image[row] || !output_ix[row].equal(wanted) || !target_ix[row].equal(base)) continue;
            fill_image(self, table, row, records[i]);
            has_image[row] = true;
        }
        ++i;
    }
}

void build_sample_table(const kit::Call& c, nb::handle self, nb::handle logits, nb::handle probs,
                        nb::handle records) {
    nb::object np = c.global("np");
    size_t n_targets = nb::len(nb::object(self.attr("target_classes")));
    nb::object table = new_table(c, n_targets, 5);
    nb::object mask = host_array(np, self.attr("target_mask")).attr("astype")(c.global("bool"));
    table[column_of(0)] = self.attr("target_class_labels");
    table[column_of(1)] = np.attr("asarray")(logits)[mask].attr("flatten")();
    table[column_of(2)] = np.attr("asarray")(probs)[mask].attr("flatten")();
    for (size_t j = 0; j < n_targets; ++j) {
        nb::object record = records[j];
        table[cell(j, 3)] = tracker_image(self, record);
        table[cell(j, 4)] = record;
    }
    nb::setattr(self, "columns", names_of(SAMPLE_COLUMNS, 5));
    nb::setattr(self, "table", table);
}

bool has_table(nb::handle self) { return !nb::getattr(self, "table", nb::none()).is_none(); }

nb::object without_last(nb::handle sequence, int count) {
    return sequence[nb::slice(nb::none(), nb::int_(-count), nb::none())];
}

nb::object table_without_last(nb::handle table, int count) {
    return table[nb::make_tuple(all_rows(), nb::slice(nb::none(), nb::int_(-count), nb::none()))];
}

bool makes_table(nb::handle type) {
    return kit::equals_text(type, "prototype") || kit::equals_text(type, "isolation") ||
           kit::equals_text(type, "sample_isolation");
}

// The final call's table work, between the images and the hand-over.
void table_step(const kit::Call& c, nb::handle self, nb::handle logits, nb::handle probs,
                nb::handle orig_logits, nb::handle file_log, nb::handle data_log, nb::handle key) {
    nb::object type = self.attr("type");
    bool prototype = kit::equals_text(type, "prototype"), isolation = kit::equals_text(type, "isolation"),
         sample = kit::equals_text(type, "sample_isolation");
    if (!makes_table(type)) return;  // baseline, feature_isolation: no table
    nb::object records = file_log[key];
    if (prototype) build_entanglement_table(c, self, logits, probs, orig_logits, records);
    else if (sample) build_sample_table(c, self, logits, probs, records);
    else if (has_table(self)) fill_isolation_images(c, self, self.attr("table"), records);
    if (!has_table(self)) return;

    nb::object korvex_data = c.global("KorvexData");
    nb::object table = self.attr("table"), columns = self.attr("columns"), path = self.attr("file_path");
    data_log["wandb_table"] = korvex_data("WANDB_TABLE", nb::arg("path") = path,
                                          nb::arg("columns") = without_last(columns, 1),
                                          nb::arg("rows") = table_without_last(table, 1));
    if (prototype)
        data_log["prototype_entanglement"] =
            korvex_data("VEGA", nb::arg("path") = path, nb::arg("columns") = without_last(columns, 2),
                        nb::arg("rows") = table_without_last(table, 2),
                        nb::arg("vega_preset") = "prototype_entanglement");
}

nb::object verbose_log(kit::Call& c) {
    nb::handle self = c[0], step = c[1], logits = c[2], probs = c[3], losses = c[4], lrs = c[5],
               transformed_input = c[6], post_proc = c[7], post_proc_alpha_collapsed = c[8],
               orig_logits = c[9], final = c[10];
    bool alpha_is_map = kit::truthy(c[11]);
    nb::object verbose = self.attr("verbose");
    if (verbose <= nb::int_(0)) return nb::none();
    nb::object data_log =
        self.attr("step_log")(step, logits, probs, losses, lrs, nb::arg("return_log") = true);
    nb::dict file_log;
    nb::object vision_config = self.attr("config").attr("vision_config");
    nb::object captions =
        c.global("get_labels")(self.attr("target_classes"), vision_config.attr("class_list"), probs);
    nb::object channel_ix = vision_config.attr("channel_ix");
    bool use_alpha = kit::truthy(vision_config.attr("use_alpha"));
    nb::object key = phase_key(self);
    // The plain images of a table kind's final call go into its table.
    bool table_images = kit::truthy(final) && makes_table(self.attr("type"));
    nb::list held_names;
    auto log_images = [&](nb::handle images, const char* suffix, bool alpha_only) {
        bool held = table_images && suffix[0] == '\0';
        file_log[key + nb::str(suffix)] = image_records(c, self, images, step, channel_ix, captions,
                                                        ImageKind{suffix, alpha_only, alpha_is_map, held}, held_names);
    };
    auto log_step = [&] {
        log_images(post_proc, "", false);
        if (use_alpha) log_images(post_proc, "_alpha", true);
        if (verbose >= nb::int_(3)) {
            if (use_alpha) log_images(post_proc_alpha_collapsed, "_collapsed", false);
            log_images(transformed_input, "_transformed", false);
        }
        if (kit::truthy(final)) table_step(c, self, logits, probs, orig_logits, file_log, data_log, key);
        self.attr("logging_fn")(step, data_log, file_log);
    };
    kit::on_failure(log_step, [&](nb::handle) { let_names_go(c, held_names); });
    let_names_go(c, held_names);
    return nb::none();
}

// The result table for the driver: image records replaced by their paths.
nb::object get_table(kit::Call& c) {
    nb::handle self = c[0];
    nb::object type = self.attr("type");
    std::vector<size_t> keep;
    if (kit::equals_text(type, "prototype") || kit::equals_text(type, "isolation")) keep = {0, 1, 2, 3, 4, 9};
    else if (kit::equals_text(type, "sample_isolation")) keep = {0, 1, 2, 4};
    if (keep.empty() || !has_table(self)) return nb::make_tuple(nb::none(), nb::none());
    nb::object columns = self.attr("columns");
    nb::list names, positions;
    for (size_t k : keep) {
        names.append(columns[k]);
        positions.append(k);
    }
    nb::object table = self.attr("table")[nb::make_tuple(all_rows(), positions)];
    size_t last = keep.size() - 1, n_rows = nb::len(table);
    for (size_t row = 0; row < n_rows; ++row) {
        nb::object record = table[cell(row, last)];
        if (!record.is_none()) table[cell(row, last)] = record.attr("path");
    }
    return nb::make_tuple(names, table);
}

// ------------------------------------------------------------ KorvexFile

nb::object stored_path(nb::handle path) {
    if (path.is_none() || !kit::truthy(path)) return nb::str("");
    return nb::borrow(path);
}

// The base name of a path, cut before its first ".".
nb::object name_of(nb::handle path) {
    nb::object tail = path.attr("rsplit")("/", 1)[-1];
    return tail.attr("split")(".")[0];
}

// The image as H x W or H x W x N (N = 2, 3, 4), channels last, in 0..1.
// Works on a floating-point copy, so the caller's array is never written.
// `alpha_is_map`: the alpha channel is a saliency map, so a flat map of zeros
// (no evidence) stays transparent instead of showing the image opaque.
nb::object normalised_pixels(const kit::Call& c, nb::handle pixels, nb::handle channel_ix, bool alpha_is_map) {
    nb::object np = c.global("np");
    nb::object image = np.attr("asarray")(pixels);
    if (nb::cast<int>(image.attr("ndim")) == 4) {
        c.global("log")(FOUND_4D_IMAGE);
        image = image[nb::int_(0)];
    }
    nb::object dtype = image.attr("dtype");
    if (!kit::truthy(np.attr("issubdtype")(dtype, np.attr("floating")))) dtype = np.attr("float64");
    // float16 tops out at 65504: an image spanning more has a span of
    // infinity there, so it is scaled in float32 at least.
    dtype = np.attr("promote_types")(dtype, np.attr("float32"));
    image = np.attr("array")(image, nb::arg("dtype") = dtype);
    if ((channel_ix - nb::int_(1)).equal(nb::int_(0))) image = image.attr("transpose")(1, 2, 0);

    nb::object every = nb::ellipsis();
    size_t channels = nb::cast<size_t>(image.attr("shape")[-1]);
    if (channels > 4) {
        c.global("log")(nb::str("Found image with {} channels. Hiding extra channels...").format(channels));
        image[nb::make_tuple(every, 3)] = image[nb::make_tuple(every, -1)];
        image = image[nb::make_tuple(every, nb::slice(nb::none(), nb::int_(4), nb::none()))];
        channels = 4;
    }
    nb::object normalise = c.global("normalise");
    // Grey + alpha and colour + alpha: the last channel is alpha.
    if (channels == 2 || channels == 4) {
        long last = (long)channels - 1;
        nb::tuple colour = nb::make_tuple(every, nb::slice(nb::none(), nb::int_(last), nb::none()));
        nb::tuple alpha = nb::make_tuple(every, last);
        image[colour] = normalise(image[colour]);
        bool evidence = !alpha_is_map || kit::compare(np.attr("max")(image[alpha]), nb::int_(0), Py_GT);
        image[alpha] = normalise(image[alpha]);
        // A flat alpha normalises to zeros: show the image opaque, not
        // invisible, unless it is a saliency map with no evidence anywhere.
        if (kit::equals(image[alpha].attr("mean")(), nb::int_(0))) image[alpha] = evidence ? 1 : 0;
    } else {
        image = normalise(image);
    }
    if (channels == 1) image = image[nb::make_tuple(every, 0)];
    return image;
}

// The 8-bit pixels, as the PNG and the tracker get them.
nb::object eight_bit(nb::handle pixels) { return (pixels * nb::int_(255)).attr("astype")("uint8"); }

// Pillow's format for the path's extension, as its `save` picks it, or None
// when Pillow knows none.
nb::object image_format(const kit::Call& c, nb::handle path) {
    nb::object extension = c.global("os").attr("path").attr("splitext")(path)[1].attr("lower")();
    return c.global("Image").attr("registered_extensions")().attr("get")(extension);
}

// Writes the image at `path`, encoded once in memory: the same bytes go to
// the file and, with `keep`, to what keeps them for the upload, which is
// returned (None without `keep`, and for a path Pillow knows no format of:
// saving fails there as Pillow fails).
nb::object write_image(const kit::Call& c, nb::handle pixels, nb::handle path, bool keep) {
    nb::object picture = c.global("Image").attr("fromarray")(eight_bit(pixels));
    if (!kit::truthy(path)) {
        picture.attr("save")(path);  // fails as Pillow fails for a missing path
        return nb::none();
    }
    nb::object format = image_format(c, path);
    if (format.is_none()) {
        write_atomically(c, path, [&](nb::handle temporary) { picture.attr("save")(temporary); });
        return nb::none();
    }
    nb::object buffer = c.global("io").attr("BytesIO")();
    picture.attr("save")(buffer, nb::arg("format") = format);
    nb::object data = buffer.attr("getvalue")();
    nb::object written;
    write_atomically(c, path, [&](nb::handle temporary) {
        write_bytes(c, temporary, data);
        if (keep) written = kept_bytes(c, temporary, data);
    });
    return written.is_valid() ? written : nb::none();
}

nb::object korvex_file_init(kit::Call& c) {
    nb::handle self = c[0], channel_ix = c[1], content_type = c[2], pixels = c[4];
    nb::object path = stored_path(c[3]);
    nb::setattr(self, "content_type", content_type);
    nb::setattr(self, "path", path);
    nb::setattr(self, "name", name_of(path));
    nb::setattr(self, "pixels", pixels);
    nb::setattr(self, "caption", c[5]);
    nb::setattr(self, "priority", c[6]);
    nb::setattr(self, "written", nb::none());
    if (!kit::equals_text(content_type, "IMAGE")) return nb::none();
    nb::object image = normalised_pixels(c, pixels, channel_ix, kit::truthy(c[7]));
    nb::setattr(self, "pixels", image);
    nb::setattr(self, "written", write_image(c, image, path, kit::truthy(c[8])));
    return nb::none();
}

// The tracker gets the PNG the record wrote, as it is: one encode per image,
// and the tracker's copy is the local file's.
nb::object to_wandb_image(kit::Call& c) {
    nb::handle self = c[0];
    if (!kit::equals_text(self.attr("content_type"), "IMAGE")) return nb::none();
    return c.global("wandb").attr("Image")(self.attr("path"), nb::arg("caption") = self.attr("caption"));
}

// ------------------------------------------------------------ KorvexData

// One dictionary per row: column name -> the row's entry at that position.
nb::list row_values(nb::handle columns, nb::handle rows) {
    nb::list values;
    for (nb::handle row : rows) {
        nb::dict value;
        size_t k = 0;
        for (nb::handle column : columns) value[column] = row[k++];
        values.append(value);
    }
    return values;
}

void write_json(const kit::Call& c, nb::handle values, nb::handle path) {
    nb::object text = json_text::dumps(c.global("json"), values);  // fails before any file exists
    write_atomically(c, path, [&](nb::handle temporary) {
        nb::object file = c.global("open")(temporary, "w", nb::arg("encoding") = "ascii");
        kit::with_context(file, [&] { file.attr("write")(text); });
    });
}

nb::object korvex_data_init(kit::Call& c) {
    nb::handle self = c[0], content_type = c[1], path = c[2], columns = c[3], rows = c[4],
               vega_preset = c[5];
    nb::setattr(self, "content_type", content_type);
    nb::setattr(self, "columns", columns);
    nb::setattr(self, "rows", rows.is_none() ? nb::none() : rows.attr("tolist")());
    nb::object stored = stored_path(path);
    nb::setattr(self, "path", stored);
    if (kit::equals_text(content_type, "VEGA")) {
        nb::list values = row_values(columns, rows);
        nb::setattr(self, "vega_values", values);
        write_json(c, values, stored + vega_preset + nb::str(".json"));
    }
    const char* chart = kit::equals_text(vega_preset, "prototype_entanglement") ? "entanglement_chart"
                        : kit::equals_text(vega_preset, "entanglement_matrix")  ? "entanglement_matrix"
                        : kit::equals_text(vega_preset, "entanglement_graph")   ? "entanglement_graph"
                                                                       : nullptr;
    if (chart) nb::setattr(self, "data", c.global(chart)(self.attr("vega_values")));
    nb::setattr(self, "priority", c[6]);
    return nb::none();
}

nb::object to_wandb(kit::Call& c) {
    nb::handle self = c[0];
    if (kit::equals_text(self.attr("content_type"), "VEGA")) return nb::none();
    nb::object columns = self.attr("columns"), rows = self.attr("rows");
    if (columns.is_none() || rows.is_none()) return nb::none();
    nb::list data;
    for (nb::handle row : rows) data.append(nb::list(row));
    return c.global("wandb").attr("Table")(nb::arg("columns") = columns, nb::arg("data") = data);
}

// ------------------------------------------------------------- classes

nb::dict methods(nb::module_& m, const char* class_name,
                 std::initializer_list<std::pair<kit::Spec, kit::Body>> specs) {
    nb::dict members;
    for (const auto& [spec, body] : specs) {
        kit::Spec qualified = spec;
        qualified.qualname = std::string(class_name) + "." + spec.qualname;
        members[qualified.name().c_str()] = kit::method(m, qualified, body);
    }
    return members;
}

void define_logger(nb::module_& m) {
    std::vector<std::string> phase = {"self", "config", "target_mask", "objectives", "transforms",
                                      "base_classes", "base_class_ix", "type"};
    nb::dict members = methods(
        m, "Logger",
        {
            {kit::Spec("__init__", phase), logger_init},
            {kit::Spec("update", phase), update},
            {kit::Spec("step_log", {"self", "step", "logits", "probs", "losses", "lrs", "return_log"},
                       {nb::bool_(false)}),
             step_log},
            {kit::Spec("verbose_log",
                       {"self", "step", "logits", "probs", "losses", "lrs", "transformed_input", "post_proc",
                        "post_proc_alpha_collapsed", "orig_logits", "final"},
                       {nb::bool_(false)})
                 .keyword_only("alpha_is_map", nb::bool_(false)),
             verbose_log},
            {kit::Spec("get_table", {"self"}), get_table},
            {kit::Spec("finish", {"self"}), logger_finish},
            {kit::Spec("mark_failed", {"self", "error"}), logger_mark_failed},
        });
    kit::make_class(m, "Logger", members, nb::tuple(), LOGGER_DOC);
}

void define_korvex_file(nb::module_& m) {
    nb::dict members = methods(
        m, "KorvexFile",
        {
            {kit::Spec("__init__", {"self", "channel_ix", "content_type", "path", "pixels", "caption", "priority"},
                       {nb::none(), nb::none(), nb::str(""), nb::int_(1)})
                 .keyword_only("alpha_is_map", nb::bool_(false))
                 .keyword_only("keep_bytes", nb::bool_(true)),
             korvex_file_init},
            {kit::Spec("to_wandb_image", {"self"}), to_wandb_image},
        });
    kit::make_class(m, "KorvexFile", members, nb::tuple(), KORVEX_FILE_DOC);
}

void define_korvex_data(nb::module_& m) {
    nb::dict members = methods(
        m, "KorvexData",
        {
            {kit::Spec("__init__", {"self", "content_type", "path", "columns", "rows", "vega_preset", "priority"},
                       {nb::none(), nb::none(), nb::none(), nb::none(), nb::int_(3)}),
             korvex_data_init},
            {kit::Spec("to_wandb", {"self"}), to_wandb},
            {kit::Spec("to_st", {"self", "entity", "project"}), [](kit::Call&) { return nb::none(); }},
        });
    kit::make_class(m, "KorvexData", members, nb::tuple(), KORVEX_DATA_DOC);
}

}  // namespace

NB_MODULE(run_ledger, m) {
    kit::install(m);
    kit::import_module(m, "copy", "copy");
    kit::import_module(m, "os", "os");
    kit::import_module(m, "json", "json");
    kit::import_module(m, "io", "io");
    kit::import_from(m, "os", {"makedirs"});
    kit::import_module(m, "Image", "PIL.Image");  // from PIL import Image
    kit::import_module(m, "wandb", "wandb");
    kit::import_from(m, "korvex.common_utils.job_reporter", {"KorvexLogger", "LoggingError"});
    kit::import_from(m, "korvex.common_utils.utils", {"get_labels", "normalise", "calc_entanglement"});
    kit::import_from(m, "korvex.vision.chart_specs",
                     {"entanglement_chart", "entanglement_matrix", "entanglement_graph"});
    nb::object np = kit::import_module(m, "np", "numpy");
    kit::import_from(m, "korvex.common_utils.console", {"log"});

    // Arrays convert to text in full from here on, in the whole process.
    np.attr("set_printoptions")(nb::arg("threshold") = np.attr("inf"));

    m.attr("HIDDEN_MODE_CODE") = HIDDEN_MODE_CODE;
    m.attr(HELD_TABLE_IMAGES) = kit::checked(PySet_New(nullptr));
    m.attr(NEXT_FREE_COPY) = nb::dict();
    m.attr(WRITING_IMAGES) = kit::checked(PySet_New(nullptr));
    // A forked child has none of the threads that were writing those images.
    if (nb::hasattr(m.attr("os"), "register_at_fork"))
        m.attr("os").attr("register_at_fork")(nb::arg("after_in_child") = m.attr(WRITING_IMAGES).attr("clear"));
#ifndef _WIN32
    pthread_atfork(nullptr, nullptr, free_naming_lock_in_child);
#endif
    m.attr("HELD_IMAGE_BYTES") = kit::checked(PyLong_FromUnsignedLongLong(DEFAULT_HELD_IMAGE_BYTES));
    nb::class_<WrittenFile>(m, "WrittenFile", WRITTEN_FILE_DOC)
        .def("read", &WrittenFile::read, "The bytes, or None once released.")
        .def("release", &WrittenFile::release, "Gives the bytes up: their upload is done.")
        .def(nb::init<const nb::tuple&>(), "A copy's, of the state `(bytes,)`, or `(None,)` once released.")
        .def("__reduce__", [](nb::handle self) {
            return nb::make_tuple(self.type(), nb::make_tuple(nb::cast<WrittenFile&>(self).state()));
        });
    kit::def(m, kit::Spec("remove_held_files", {}),
             [](kit::Call&) {
                 remove_hidden_files();
                 return nb::none();
             },
             "Removes the hidden files in which this process's image records keep their bytes: nothing uploads "
             "them any more (the process is exiting).");
    // The job client's exit hook calls remove_held_files once its finishing
    // is over; without a client, the exit does it here.
    kit::def(m, kit::Spec("remove_held_files_at_exit", {}),
             [](kit::Call& c) {
                 if (!kit::truthy(nb::module_::import_("korvex.common_utils.job_reporter").attr("exit_hook_registered")))
                     remove_hidden_files();
                 return nb::none();
             },
             "The exit's removal of the hidden files, left to the job client's exit hook when one is registered.");
    nb::module_::import_("atexit").attr("register")(m.attr("remove_held_files_at_exit"));
    kit::def(m, kit::Spec("held_image_bytes", {}),
             [](kit::Call&) { return nb::object(kit::checked(PyLong_FromUnsignedLongLong(held_image_bytes.load()))); },
             "Bytes of written images the process holds in memory for their upload.");
    // Per thread, while a phase runs on it, the Logger it armed (`logger`,
    // None before it arms one).
    m.attr("phase_logger") = nb::module_::import_("threading").attr("local")();
    nb::setattr(m, "_no_op_sink",
                kit::make_function(m.attr("__dict__"),
                                   kit::Spec("Logger.__init__.<locals>.<lambda>", {"s", "d", "f"}),
                                   [](kit::Call&) { return nb::none(); }));
    define_logger(m);
    define_korvex_file(m);
    define_korvex_data(m);
}
