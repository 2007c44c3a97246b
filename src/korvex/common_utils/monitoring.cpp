// korvex.common_utils.monitoring: the one link to the error-monitoring
// service. Release builds initialise the SDK once, at import, when a client
// address is configured; development builds ("0.0.0") never touch the SDK.
#include "kit/kit.h"

namespace {

// The client address is a deployment setting, never built in.
const char* const DSN_VARIABLE = "KORVEX_SENTRY_DSN";

// Keys whose values never leave the process in an event.
const char* const SECRET_KEYS[] = {"korvex_api_key", "wandb_api_key", "x-api-key", "api_key"};

bool production(const kit::Call& call) { return kit::truthy(call.global("IS_PRODUCTION")); }

nb::object sdk(const kit::Call& call, const char* name) { return call.global("sentry_sdk").attr(name); }

const char* const FILTERED = "[Filtered]";

bool is_secret_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string lowered = nb::cast<std::string>(nb::str(key).attr("lower")());
    for (const char* secret : SECRET_KEYS)
        if (lowered == secret) return true;
    return false;
}

// Replaces, in place and at any depth, the value of every secret key.
void scrub(nb::handle value) {
    if (PyDict_Check(value.ptr())) {
        nb::dict d = nb::borrow<nb::dict>(value);
        for (nb::handle key : nb::list(d.keys())) {
            if (is_secret_key(key)) d[key] = FILTERED;
            else scrub(d[key]);
        }
    } else if (PyList_Check(value.ptr())) {
        for (nb::handle item : nb::borrow<nb::list>(value)) scrub(item);
    }
}

// The SDK's last look at an event before it leaves the process.
nb::object scrubbing_hook(nb::module_& m) {
    return kit::make_function(m.attr("__dict__"), kit::Spec("scrub_secrets", {"event", "hint"}),
                              [](kit::Call& c) {
                                  scrub(c[0]);
                                  return c[0];
                              });
}

// Initialises the SDK when an address is configured. A malformed address
// leaves monitoring off with a warning instead of failing every import.
void start_client(nb::module_& m, nb::handle version) {
    nb::object dsn = nb::module_::import_("os").attr("environ").attr("get")(DSN_VARIABLE);
    if (dsn.is_none() || !kit::truthy(dsn)) return;
    nb::object release = nb::str("korvex@") + nb::str(version);
    nb::object sentry_sdk = m.attr("sentry_sdk");
    try {
        sentry_sdk.attr("init")(nb::arg("dsn") = dsn, nb::arg("release") = release,
                                nb::arg("before_send") = scrubbing_hook(m));
    } catch (nb::python_error& error) {
        if (!error.matches(nb::module_::import_("sentry_sdk.utils").attr("BadDsn"))) throw;
        nb::module_::import_("warnings").attr("warn")(
            nb::str("Error monitoring is off: the address in {} is malformed ({}).")
                .format(DSN_VARIABLE, error.value()));
    }
}

nb::dict with_id(nb::handle id) {
    nb::dict d;
    d["id"] = id;
    return d;
}

}  // namespace

NB_MODULE(monitoring, m) {
    kit::install(m);
    kit::import_module(m, "sentry_sdk", "sentry_sdk");
    kit::import_from(m, "typing", {"Literal"});
    nb::object version = kit::import_as(m, "korvex", "__version__", "__version__");

    m.attr("Tag") = m.attr("Literal")[nb::make_tuple("mode", "modality")];
    bool is_production = kit::compare(version, nb::str("0.0.0"), Py_NE);
    m.attr("IS_PRODUCTION") = is_production;
    if (is_production) start_client(m, version);

    kit::def(m, kit::Spec("set_user", {"user_id"}), [](kit::Call& c) {
        kit::expect_str(c[0], "user_id");
        if (production(c)) sdk(c, "set_user")(with_id(c[0]));
        return nb::none();
    });
    kit::def(m, kit::Spec("set_job_context", {"job_id"}), [](kit::Call& c) {
        kit::expect_str(c[0], "job_id");
        if (production(c)) sdk(c, "set_context")("job", with_id(c[0]));
        return nb::none();
    });
    kit::def(m, kit::Spec("set_tag", {"key", "value"}), [](kit::Call& c) {
        kit::expect_str(c[1], "value");
        if (production(c)) sdk(c, "set_tag")(c[0], c[1]);
        return nb::none();
    });
    kit::def(m, kit::Spec("capture_exception", {"exception"}), [](kit::Call& c) {
        kit::expect_instance(c[0], PyExc_Exception, "exception");
        if (production(c)) sdk(c, "capture_exception")(c[0]);
        return nb::none();
    });
    kit::def(m, kit::Spec("capture_message", {"message", "level"}, {nb::str("info")}), [](kit::Call& c) {
        kit::expect_str(c[0], "message");
        kit::expect_str(c[1], "level");
        if (production(c)) sdk(c, "capture_message")(c[0], nb::arg("level") = c[1]);
        return nb::none();
    });
    kit::def(m, kit::Spec("drain"), [](kit::Call& c) {
        if (production(c)) sdk(c, "flush")();
        return nb::none();
    });
}
