// korvex.env: the settings, built-in defaults overlaid by a `.env` file that
// is read when the module is first imported.
#include "kit/kit.h"

namespace {

const char* const GET_ENV_VALUE_DOC =
    "Return the setting `key` as stored, or None when no setting has that key.\n"
    "\n"
    "key: the setting's name (exactly a str).\n"
    "safe: default True. When true, a key that the .env file defines but the\n"
    "    built-in defaults lack raises KeyError instead of being read.\n"
    "A key that the .env file writes without \"=\" and a value raises ValueError.\n";

enum { KEY, SAFE };

kit::Spec getter_spec(const char* name) { return kit::Spec(name, {"key", "safe"}, {nb::bool_(true)}); }

// Raises `type` with the text before + key + after. Joined as Python text,
// so any key the getters accept (even one UTF-8 cannot encode) is named.
[[noreturn]] void raise_naming_key(PyObject* type, const char* before, nb::handle key, const char* after) {
    kit::raise_instance(nb::handle(type)(nb::str(before) + nb::borrow<nb::str>(key) + nb::str(after)));
}

const char* const NO_VALUE = "Key '{key}' in .env has no value: write it as {key}=<value>.";

const char* const NOT_UTF8 =
    "The .env file {} is not UTF-8 text. Settings are read from the first .env found from the working "
    "folder upward: save this one as UTF-8, or work from a folder with a .env of its own.";

// A line of the file without "=" gives its key None, which no getter could
// tell from an unset key (get_env_str would give the text "None").
void refuse_key_without_value(kit::Call& call, nb::handle key) {
    nb::dict settings = nb::borrow<nb::dict>(call.global("env_config"));
    if (!settings.contains(key) || !settings[key].is_none()) return;
    kit::raise_instance(nb::handle(PyExc_ValueError)(nb::str(NO_VALUE).format(nb::arg("key") = key)));
}

// The guard and the lookup shared by every getter.
nb::object get_env_value(kit::Call& call) {
    nb::handle key = call[KEY];
    kit::expect_str(key, "key");
    if (kit::truthy(call[SAFE])) {
        nb::dict local = nb::borrow<nb::dict>(call.global("local_env_config"));
        nb::dict defaults = nb::borrow<nb::dict>(call.global("default_env_config"));
        if (local.contains(key) && !defaults.contains(key))
            raise_naming_key(PyExc_KeyError, "Key '", key,
                             "' found in .env but not in default config. This could result in "
                             "issues in the packaged library.");
    }
    refuse_key_without_value(call, key);
    return call.global("env_config").attr("get")(key);
}

// The converting getters read through the module's own get_env_value.
nb::object lookup(kit::Call& call) {
    nb::handle key = call[KEY];
    kit::expect_str(key, "key");
    return call.global("get_env_value")(key, call[SAFE]);
}

nb::object get_env_bool(kit::Call& call) {
    nb::object value = lookup(call);
    if (PyBool_Check(value.ptr())) return value;
    if (value.equal(nb::str("True"))) return nb::bool_(true);
    if (value.equal(nb::str("False"))) return nb::bool_(false);
    raise_naming_key(PyExc_ValueError, "Value for key '", call[KEY], "' must be 'True' or 'False'.");
}

nb::object convert_with(kit::Call& call, PyTypeObject* type) {
    return nb::borrow((PyObject*)type)(lookup(call));
}

// Names `path` as a .env that is not UTF-8 text; `cause` is the decode
// error, or None when the text decoded but cannot be UTF-8.
[[noreturn]] void raise_not_utf8(nb::handle path, nb::handle cause) {
    nb::object error = nb::handle(PyExc_ValueError)(nb::str(NOT_UTF8).format(path));
    nb::setattr(error, "__cause__", cause);
    kit::raise_instance(error);
}

// UTF-16 without a byte order mark, when all ASCII, decodes as UTF-8 with a
// NUL after each character; no UTF-8 text file holds a NUL.
bool holds_nul(nb::handle path) {
    nb::object content = nb::module_::import_("pathlib").attr("Path")(path).attr("read_bytes")();
    return kit::truthy(content.attr("__contains__")(nb::bytes("\0", 1)));
}

// The .env file is looked for from the working directory upward, where a
// user keeps it beside the script they run; so the file found may be another
// tool's, in a parent folder and in another encoding.
nb::object read_dotenv() {
    nb::module_ dotenv = nb::module_::import_("dotenv");
    nb::object path = dotenv.attr("find_dotenv")(nb::arg("usecwd") = true);
    nb::object values;
    nb::object not_utf8 = kit::failure_of([&] { values = dotenv.attr("dotenv_values")(path); });
    if (!not_utf8.is_none()) {
        if (!PyObject_TypeCheck(not_utf8.ptr(), (PyTypeObject*)PyExc_UnicodeDecodeError)) kit::rethrow(not_utf8);
        raise_not_utf8(path, not_utf8);
    }
    if (kit::truthy(path) && holds_nul(path)) raise_not_utf8(path, nb::none());
    return values;
}

}  // namespace

NB_MODULE(env, m) {
    kit::install(m);
    kit::import_from(m, "dotenv", {"dotenv_values"});
    kit::import_from(m, "typing", {"Any"});

    nb::dict defaults;
    defaults["korvex_api_url_base"] = "https://app.korvex.ai/api";
    defaults["log_level"] = "INFO";
    defaults["suppress_warnings"] = true;
    defaults["job_finish_timeout"] = 300;  // seconds
    m.attr("default_env_config") = defaults;
    m.attr("local_env_config") = read_dotenv();
    nb::dict merged = nb::borrow<nb::dict>(defaults.attr("copy")());
    merged.attr("update")(read_dotenv());
    m.attr("env_config") = merged;

    kit::def(m, getter_spec("get_env_value"), get_env_value, GET_ENV_VALUE_DOC);
    kit::def(m, getter_spec("get_env_bool"), get_env_bool);
    kit::def(m, getter_spec("get_env_str"), [](kit::Call& c) { return convert_with(c, &PyUnicode_Type); });
    kit::def(m, getter_spec("get_env_int"), [](kit::Call& c) { return convert_with(c, &PyLong_Type); });
    kit::def(m, getter_spec("get_env_float"), [](kit::Call& c) { return convert_with(c, &PyFloat_Type); });
}
