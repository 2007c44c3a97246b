// korvex.common_utils.console: the one channel for user messages (info lines,
// warnings, errors) and the process-wide logging and warnings set-up.
#include "kit/kit.h"

namespace {

const char* const PRINT_WARNING_DOC =
    "Show a warning and send it to error monitoring.\n"
    "\n"
    "message: the text, printed and sent to monitoring.\n"
    "level: the severity reported to monitoring, default \"warning\".\n";

const char* const CONFIGURE_LOGGING_DOC =
    "Set up the process's logging for korvex's messages; call it once, first.\n"
    "\n"
    "Configures the root logger through logging.basicConfig (a root logger that\n"
    "already has handlers keeps them) at the level of the `log_level` setting\n"
    "(.env, a level name in any case; default INFO) with the format\n"
    "\"LEVEL: message\", so that korvex's progress lines appear. When the\n"
    "`suppress_warnings` setting is true (the default), it also ignores the\n"
    "warnings of the tensorflow and torch modules, prints the other warnings in\n"
    "korvex's short format, and quiets TensorFlow's native log\n"
    "(TF_CPP_MIN_LOG_LEVEL=2). A `log_level` that is no level name raises\n"
    "ValueError naming the setting when the level is applied (not when the root\n"
    "logger already has handlers).\n";

const char* const PRINT_ERROR_DOC =
    "Report an exception to error monitoring and log it at error level.\n"
    "\n"
    "e: the exception.\n"
    "message: a custom text to log, else the exception's own text (default None).\n"
    "exit: default False; when true, the process exits with status 2.\n";

const char* const LOG_FORMAT = "%(levelname)s: %(message)s";
const char* const UNKNOWN_LOG_LEVEL =
    "Setting 'log_level' must be a logging level name such as DEBUG, INFO, WARNING or ERROR, in any case, "
    "not {!r}.";

nb::object log_message(kit::Call& c) {
    kit::expect_str(c[0], "message");
    c.global("logging").attr("info")(c[0]);
    return nb::none();
}

// A compiled function has no frame, so `warnings.warn` would attribute the
// warning to the caller's line, where a filter on module="korvex" never
// matches. The warning is issued as this module's own, with the module's
// registry, so the host's "default" action still shows each text once.
void warn_as_this_module(const kit::Call& c, nb::handle message) {
    nb::dict globals = nb::borrow<nb::dict>(c.globals);
    nb::object registry = globals.attr("setdefault")("__warningregistry__", nb::dict());
    c.global("warnings").attr("warn_explicit")(message, nb::handle(PyExc_UserWarning), c.global("__file__"), 0,
                                               nb::arg("module") = c.global("__name__"),
                                               nb::arg("registry") = registry);
}

nb::object print_warning(kit::Call& c) {
    kit::expect_str(c[0], "message");
    c.global("monitoring").attr("capture_message")(c[0], c[1]);
    warn_as_this_module(c, c[0]);
    return nb::none();
}

nb::object print_error(kit::Call& c) {
    nb::handle error = c[0], message = c[1], exit = c[2];
    kit::expect_instance(error, PyExc_Exception, "e");
    kit::expect_str(message, "message", /*none_ok=*/true);
    nb::object error_message =
        (!message.is_none() && kit::truthy(message)) ? nb::borrow(message) : nb::object(nb::str(error));
    c.global("monitoring").attr("capture_exception")(error);
    c.global("logging").attr("error")(error_message);
    if (kit::truthy(exit)) c.global("sys").attr("exit")(2);
    return nb::none();
}

nb::object simple_warning_format(kit::Call& c) {
    return nb::str("\n\nWARNING: ") + nb::str(c[0]) + nb::str("\n\n");
}

// The `log_level` setting as a name that logging knows: as written, else in
// upper case (a .env may well say "debug" or "Warning"). basicConfig leaves
// a root logger that has handlers as it is, so the level is only checked
// when it will be applied.
nb::object log_level_name(const kit::Call& c) {
    nb::object logging = c.global("logging");
    nb::object written = c.global("get_env_str")("log_level");
    if (kit::truthy(logging.attr("root").attr("handlers"))) return written;
    for (nb::object name : {written, written.attr("upper")()})
        if (PyLong_Check(logging.attr("getLevelName")(name).ptr())) return name;
    kit::raise_instance(nb::handle(PyExc_ValueError)(nb::str(UNKNOWN_LOG_LEVEL).format(written)));
}

nb::object configure_logging(kit::Call& c) {
    c.global("logging").attr("basicConfig")(nb::arg("level") = log_level_name(c), nb::arg("format") = LOG_FORMAT);
    if (!kit::truthy(c.global("get_env_bool")("suppress_warnings"))) return nb::none();
    nb::object warnings = c.global("warnings");
    nb::setattr(warnings, "formatwarning", c.global("simple_warning_format"));
    warnings.attr("filterwarnings")("ignore", nb::arg("module") = "tensorflow");
    warnings.attr("filterwarnings")("ignore", nb::arg("module") = "torch");
    c.global("os").attr("environ")["TF_CPP_MIN_LOG_LEVEL"] = "2";
    return nb::none();
}

}  // namespace

NB_MODULE(console, m) {
    kit::install(m);
    kit::import_module(m, "monitoring", "korvex.common_utils.monitoring");
    kit::import_module(m, "logging", "logging");
    kit::import_module(m, "os", "os");
    kit::import_from(m, "typing", {"Optional"});
    kit::import_module(m, "warnings", "warnings");
    kit::import_module(m, "sys", "sys");
    kit::import_from(m, "korvex.env", {"get_env_bool", "get_env_str"});

    kit::def(m, kit::Spec("log", {"message"}), log_message);
    kit::def(m, kit::Spec("print_warning", {"message", "level"}, {nb::str("warning")}), print_warning,
             PRINT_WARNING_DOC);
    kit::def(m, kit::Spec("print_error", {"e", "message", "exit"}, {nb::none(), nb::bool_(false)}),
             print_error, PRINT_ERROR_DOC);
    kit::def(m, kit::Spec("simple_warning_format", {"message", "category", "filename", "lineno", "line"},
                          {nb::none()}),
             simple_warning_format);
    kit::def(m, kit::Spec("configure_logging"), configure_logging, CONFIGURE_LOGGING_DOC);
}
