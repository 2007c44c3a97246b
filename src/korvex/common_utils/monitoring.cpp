// korvex.common_utils.monitoring: the one link to the error-monitoring
// service. Release builds start korvex's own client once, at import, when a
// client address is configured; development builds ("0.0.0") never touch the
// SDK. The calls report to korvex's own client and scope only, never to the
// process-wide SDK: an application that runs its own monitoring keeps its
// user, its tags and its events to itself.
#include "kit/kit.h"

namespace {

// The client address is a deployment setting, never built in.
const char* const DSN_VARIABLE = "KORVEX_SENTRY_DSN";

// Keys whose values never leave the process in an event.
const char* const SECRET_KEYS[] = {"korvex_api_key", "wandb_api_key", "x-api-key", "api_key"};

const char* const FILTERED = "[Filtered]";

// A remembered secret value is also removed from every other text of the
// event; shorter values would wipe ordinary words.
const size_t SHORTEST_REMEMBERED_SECRET = 4;

// korvex's own client and the scope that holds its user, job and tags; both
// null when korvex started no client.
struct Reporter {
    nb::object client, scope;
};

bool production(const kit::Call& call) { return kit::truthy(call.global("IS_PRODUCTION")); }

bool reporting(const kit::Call& call, const Reporter& reporter) {
    return production(call) && reporter.client.is_valid();
}

bool is_secret_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string lowered = nb::cast<std::string>(nb::str(key).attr("lower")());
    for (const char* secret : SECRET_KEYS)
        if (lowered == secret) return true;
    return false;
}

// A secret key and its value inside a text: a repr of what the SDK did not
// serialise ("{'korvex_api_key': 'k'}", "Settings(api_key='k')"), a header
// ("x-api-key: k"). Group 1 is the key with its separator, group 2 the value.
nb::object secret_in_text_pattern() {
    nb::object re = nb::module_::import_("re");
    std::string keys;
    for (const char* secret : SECRET_KEYS)
        keys += (keys.empty() ? "" : "|") + nb::cast<std::string>(re.attr("escape")(secret));
    std::string key = R"((?<![\w-])(?:)" + keys + R"()['"]?\s*[:=]\s*)";
    // A quoted text (possibly cut short by the SDK) or a bare word.
    std::string value = R"(b?'(?:[^'\\]|\\.)*'?|b?"(?:[^"\\]|\\.)*"?|[^\s,;&)\]}'"]+)";
    return re.attr("compile")("(" + key + ")(" + value + ")", re.attr("IGNORECASE"));
}

// Removes every secret value from an event, in place and at any depth: the
// values of secret keys, secret keys and values inside texts, and then any
// other copy of a value met on the way.
class Scrubber {
  public:
    explicit Scrubber(nb::handle pattern) : pattern_(nb::borrow(pattern)) {}

    void scrub(nb::handle event) {
        walk(event);
        if (nb::len(found_) > 0) remove_copies(event);
    }

  private:
    nb::object pattern_;
    nb::set found_;

    void remember(nb::handle value) {
        if (!PyUnicode_Check(value.ptr())) return;
        nb::str text = nb::borrow<nb::str>(value);
        if (kit::truthy(text.attr("startswith")(nb::make_tuple("b'", "b\""))))
            text = nb::borrow<nb::str>(text.attr("removeprefix")("b"));
        text = nb::borrow<nb::str>(text.attr("strip")("'\""));
        if (nb::len(text) < SHORTEST_REMEMBERED_SECRET) return;
        for (const char* word : {"None", "True", "False", FILTERED})
            if (kit::equals_text(text, word)) return;
        found_.add(text);
    }

    nb::object scrub_text(nb::handle text) {
        for (nb::handle match : pattern_.attr("finditer")(text)) remember(match.attr("group")(2));
        return pattern_.attr("sub")("\\1" + std::string(FILTERED), text);
    }

    nb::object visit(nb::handle value) {
        if (PyUnicode_Check(value.ptr())) return scrub_text(value);
        walk(value);
        return nb::borrow(value);
    }

    void walk(nb::handle value) {
        if (PyDict_Check(value.ptr())) {
            nb::dict d = nb::borrow<nb::dict>(value);
            for (nb::handle key : nb::list(d.keys())) {
                if (is_secret_key(key)) {
                    remember(d[key]);
                    d[key] = FILTERED;
                } else {
                    d[key] = visit(d[key]);
                }
            }
        } else if (PyList_Check(value.ptr())) {
            nb::list l = nb::borrow<nb::list>(value);
            for (size_t i = 0; i < nb::len(l); ++i) l[i] = visit(l[i]);
        }
    }

    nb::object without_copies(nb::handle value) {
        if (!PyUnicode_Check(value.ptr())) {
            remove_copies(value);
            return nb::borrow(value);
        }
        nb::object text = nb::borrow(value);
        for (nb::handle secret : found_) text = text.attr("replace")(secret, FILTERED);
        return text;
    }

    void remove_copies(nb::handle value) {
        if (PyDict_Check(value.ptr())) {
            nb::dict d = nb::borrow<nb::dict>(value);
            for (nb::handle key : nb::list(d.keys())) d[key] = without_copies(d[key]);
        } else if (PyList_Check(value.ptr())) {
            nb::list l = nb::borrow<nb::list>(value);
            for (size_t i = 0; i < nb::len(l); ++i) l[i] = without_copies(l[i]);
        }
    }
};

// The client's last look at an event before it leaves the process.
nb::object scrubbing_hook(nb::module_& m) {
    nb::object pattern = secret_in_text_pattern();
    return kit::make_function(m.attr("__dict__"), kit::Spec("scrub_secrets", {"event", "hint"}),
                              [pattern](kit::Call& c) {
                                  Scrubber(pattern).scrub(c[0]);
                                  return c[0];
                              });
}

// A malformed address leaves monitoring off with a warning instead of
// failing every import: the SDK refuses some forms itself, and urllib others
// (a port that is no number or out of range, a broken IPv6 address).
bool valid_address(nb::handle sentry_sdk, nb::handle dsn) {
    try {
        sentry_sdk.attr("utils").attr("Dsn")(dsn);
        return true;
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        nb::module_::import_("warnings").attr("warn")(
            nb::str("Error monitoring is off: the address in {} is malformed ({}).")
                .format(DSN_VARIABLE, error.value()));
        return false;
    }
}

// Starts korvex's own client when an address is configured. It installs no
// integration (those hook the whole process: exceptions, logging, threads),
// and it is flushed at exit, so that an error reported just before the
// process ends still leaves.
Reporter start_client(nb::module_& m, nb::handle version) {
    nb::object dsn = nb::module_::import_("os").attr("environ").attr("get")(DSN_VARIABLE);
    if (dsn.is_none() || !kit::truthy(dsn)) return {};
    nb::object sentry_sdk = m.attr("sentry_sdk");
    if (!valid_address(sentry_sdk, dsn)) return {};
    nb::object release = nb::str("korvex@") + nb::str(version);
    nb::object client = sentry_sdk.attr("Client")(
        nb::arg("dsn") = dsn, nb::arg("release") = release, nb::arg("before_send") = scrubbing_hook(m),
        nb::arg("default_integrations") = false);
    nb::module_::import_("atexit").attr("register")(client.attr("flush"));
    return {client, sentry_sdk.attr("Scope")()};
}

nb::dict with_id(nb::handle id) {
    nb::dict d;
    d["id"] = id;
    return d;
}

nb::object capture_exception(const kit::Call& c, const Reporter& reporter) {
    nb::object built = c.global("sentry_sdk").attr("utils").attr("event_from_exception")(c[0]);
    auto parts = kit::unpack(built, 2);
    reporter.client.attr("capture_event")(parts[0], nb::arg("hint") = parts[1],
                                          nb::arg("scope") = reporter.scope);
    return nb::none();
}

nb::object capture_message(const kit::Call& c, const Reporter& reporter) {
    nb::dict event;
    event["message"] = c[0];
    event["level"] = c[1];
    reporter.client.attr("capture_event")(event, nb::arg("scope") = reporter.scope);
    return nb::none();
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
    Reporter reporter = is_production ? start_client(m, version) : Reporter{};

    kit::def(m, kit::Spec("set_user", {"user_id"}), [reporter](kit::Call& c) {
        kit::expect_str(c[0], "user_id");
        // Not the scope's set_user, which also rewrites the user of the
        // process-wide session.
        if (reporting(c, reporter)) reporter.scope.attr("update_from_kwargs")(nb::arg("user") = with_id(c[0]));
        return nb::none();
    });
    kit::def(m, kit::Spec("set_job_context", {"job_id"}), [reporter](kit::Call& c) {
        kit::expect_str(c[0], "job_id");
        if (reporting(c, reporter)) reporter.scope.attr("set_context")("job", with_id(c[0]));
        return nb::none();
    });
    kit::def(m, kit::Spec("set_tag", {"key", "value"}), [reporter](kit::Call& c) {
        kit::expect_str(c[1], "value");
        if (reporting(c, reporter)) reporter.scope.attr("set_tag")(c[0], c[1]);
        return nb::none();
    });
    kit::def(m, kit::Spec("capture_exception", {"exception"}), [reporter](kit::Call& c) {
        kit::expect_instance(c[0], PyExc_Exception, "exception");
        return reporting(c, reporter) ? capture_exception(c, reporter) : nb::none();
    });
    kit::def(m, kit::Spec("capture_message", {"message", "level"}, {nb::str("info")}), [reporter](kit::Call& c) {
        kit::expect_str(c[0], "message");
        kit::expect_str(c[1], "level");
        return reporting(c, reporter) ? capture_message(c, reporter) : nb::none();
    });
    kit::def(m, kit::Spec("drain"), [reporter](kit::Call& c) {
        if (reporting(c, reporter)) reporter.client.attr("flush")();
        return nb::none();
    });
}
