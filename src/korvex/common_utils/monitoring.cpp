// korvex.common_utils.monitoring: the one link to the error-monitoring
// service. Release builds start korvex's own client once, at import, when a
// client address is configured; development builds ("0.0.0") never touch the
// SDK. The calls report to korvex's own client only, never to the
// process-wide SDK: an application that runs its own monitoring keeps its
// user, its tags and its events to itself, and none of its data (its command
// line, what its event processors add) reaches korvex's events.
#include "kit/kit.h"

namespace {

// The client address is a deployment setting, never built in.
const char* const DSN_VARIABLE = "KORVEX_SENTRY_DSN";

// korvex's own keys whose values never leave the process in an event; the
// SDK's list of credential words adds the common ones (password, token,
// auth, ...).
const char* const SECRET_KEYS[] = {"korvex_api_key", "wandb_api_key", "x-api-key", "api_key"};

const char* const FILTERED = "[Filtered]";

// A remembered secret value is also removed from every other text of the
// event; shorter values would wipe ordinary words.
const size_t SHORTEST_REMEMBERED_SECRET = 4;

// korvex's own client; a scope that holds only that client, under which an
// exception's event is built with korvex's options; and the fields korvex
// sets on each of its events ("user", "contexts", "tags"), each a dict that
// is replaced, never changed, so that an event may take it while another
// thread sets a tag. Client and scope are null when korvex started no
// client.
struct Reporter {
    nb::object client, scope;
    nb::dict fields;
};

bool production(const kit::Call& call) { return kit::truthy(call.global("IS_PRODUCTION")); }

bool reporting(const kit::Call& call, const Reporter& reporter) {
    return production(call) && reporter.client.is_valid();
}

// A key in the words' spelling: lower case, "-" as "_".
nb::str spelled(nb::handle key) {
    return nb::borrow<nb::str>(nb::str(key).attr("lower")().attr("replace")("-", "_"));
}

// The SDK's own list of credential words: sentry-sdk 3 keeps it with its
// data-collection settings, 2 with its EventScrubber.
nb::list sdk_credential_words() {
    try {
        return nb::list(nb::module_::import_("sentry_sdk.data_collection").attr("_SENSITIVE_DENYLIST"));
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
    }
    return nb::list(nb::module_::import_("sentry_sdk.scrubber").attr("DEFAULT_DENYLIST"));
}

// korvex's keys and the SDK's credential words, spelled alike. A key is
// secret when it holds one of them ("apiKey", "api_token", "db-password").
nb::list credential_words() {
    nb::list words;
    for (const char* secret : SECRET_KEYS) words.append(spelled(nb::str(secret)));
    for (nb::handle word : sdk_credential_words()) words.append(spelled(word));
    return words;
}

// A secret key and its value inside a text: a repr of what the SDK did not
// serialise ("{'korvex_api_key': 'k'}", "Settings(api_key='k')", a pair
// "('x-api-key', 'k')"), a header ("Authorization: Bearer k"), a source line,
// a query string. Group 1 is the key with its separator and any
// authorisation scheme, group 2 the value.
nb::object secret_in_text_pattern(nb::handle words) {
    nb::object re = nb::module_::import_("re");
    std::string alternatives;
    for (nb::handle word : words) {
        std::string escaped = nb::cast<std::string>(re.attr("escape")(word).attr("replace")("_", "[-_]"));
        alternatives += (alternatives.empty() ? "" : "|") + escaped;
    }
    // A whole word that holds a credential word. The look-ahead finds the
    // credential word once per word start, so that a long word costs time in
    // proportion to its length, however often it repeats a credential word.
    std::string key = R"((?<![\w.-])(?=[\w.-]*?(?:)" + alternatives + R"())[\w.-]+)";
    std::string separator = R"((?:['"]?\s*[:=]\s*|['"]\s*,\s*)(?:(?:bearer|basic|digest|token)\s+)?)";
    // A quoted text (possibly cut short by the SDK) or a bare word.
    std::string value = R"(b?'(?:[^'\\]|\\.)*'?|b?"(?:[^"\\]|\\.)*"?|[^\s,;&)\]}'"]+)";
    return re.attr("compile")("(" + key + separator + ")(" + value + ")", re.attr("IGNORECASE"));
}

// What the scrubber recognises, made once per client.
struct Secrets {
    nb::list words;
    nb::object in_text;
    nb::object is_key_shaped;  // one word of letters, digits, "_", "-", "."
};

bool is_secret_key(const Secrets& secrets, nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    nb::str lowered = spelled(key);
    for (nb::handle word : secrets.words) {
        int found = PySequence_Contains(lowered.ptr(), word.ptr());
        if (found < 0) throw nb::python_error();
        if (found) return true;
    }
    return false;
}

// A pair whose first item names a secret: a header or a form field as a
// tuple, which the SDK sends as a list of the items' reprs. Only a
// key-shaped first item counts, not any text that holds a word.
bool is_secret_pair(const Secrets& secrets, nb::handle value) {
    if (!PyList_Check(value.ptr()) || nb::len(value) != 2 || !PyUnicode_Check(value[0].ptr())) return false;
    nb::object key = value[0].attr("strip")("'\"");
    return is_secret_key(secrets, key) && !secrets.is_key_shaped(key).is_none();
}

// Removes every secret value from an event, in place and at any depth: the
// values of secret keys, secret keys and values inside texts, and then any
// other copy of a value met on the way.
class Scrubber {
  public:
    explicit Scrubber(const Secrets& secrets) : secrets_(secrets) {}

    void scrub(nb::handle event) {
        walk(event);
        if (nb::len(found_) > 0) remove_copies(event);
    }

  private:
    const Secrets& secrets_;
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

    // Every text inside a secret value: a tuple's items, a dict's values.
    void remember_all(nb::handle value) {
        if (PyDict_Check(value.ptr())) {
            for (nb::handle item : nb::borrow<nb::dict>(value).values()) remember_all(item);
        } else if (PyList_Check(value.ptr())) {
            for (nb::handle item : value) remember_all(item);
        } else {
            remember(value);
        }
    }

    nb::object scrub_text(nb::handle text) {
        nb::handle pattern = secrets_.in_text;
        for (nb::handle match : pattern.attr("finditer")(text)) remember(match.attr("group")(2));
        return pattern.attr("sub")("\\1" + std::string(FILTERED), text);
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
                if (is_secret_key(secrets_, key)) {
                    remember_all(d[key]);
                    d[key] = FILTERED;
                } else {
                    d[key] = visit(d[key]);
                }
            }
        } else if (is_secret_pair(secrets_, value)) {
            nb::list pair = nb::borrow<nb::list>(value);
            remember_all(pair[1]);
            pair[1] = FILTERED;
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
    nb::list words = credential_words();
    nb::object key_shape = nb::module_::import_("re").attr("compile")(R"([\w.-]+)");
    Secrets secrets{words, secret_in_text_pattern(words), key_shape.attr("fullmatch")};
    return kit::make_function(m.attr("__dict__"), kit::Spec("scrub_secrets", {"event", "hint"}),
                              [secrets](kit::Call& c) {
                                  Scrubber(secrets).scrub(c[0]);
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
    nb::object scope = sentry_sdk.attr("Scope")();
    scope.attr("set_client")(client);
    return {client, scope, nb::dict()};
}

nb::dict with_id(nb::handle id) {
    nb::dict d;
    d["id"] = id;
    return d;
}

// Sets one of korvex's event fields to a new dict: the old one with `key`
// set to `value`.
void set_field(const Reporter& reporter, const char* field, nb::handle key, nb::handle value) {
    nb::object old = reporter.fields.attr("get")(field);
    nb::dict updated = old.is_none() ? nb::dict() : nb::borrow<nb::dict>(kit::checked(PyDict_Copy(old.ptr())));
    updated[key] = value;
    reporter.fields[field] = updated;
}

// Hands an event to korvex's client with no scope: a scope would run the
// process-wide event and error processors, the application's among them
// (its deduplication would mark the exception and drop the other side's
// report of it; its command line and its own data would join korvex's
// event). korvex's user, job and tags are set here instead.
void send(const Reporter& reporter, nb::dict event, nb::handle hint) {
    for (auto [field, value] : reporter.fields) event[field] = kit::checked(PyDict_Copy(value.ptr()));
    reporter.client.attr("capture_event")(event, nb::arg("hint") = hint);
}

// The event is built under korvex's client, so that its options, not the
// application's, decide what a frame carries.
nb::object capture_exception(const kit::Call& c, const Reporter& reporter) {
    nb::object sentry_sdk = c.global("sentry_sdk");
    nb::object built = kit::with_context(sentry_sdk.attr("scope").attr("use_scope")(reporter.scope), [&] {
        return sentry_sdk.attr("utils").attr("event_from_exception")(c[0]);
    });
    auto parts = kit::unpack(built, 2);
    send(reporter, nb::borrow<nb::dict>(parts[0]), parts[1]);
    return nb::none();
}

nb::object capture_message(const kit::Call& c, const Reporter& reporter) {
    nb::dict event;
    event["message"] = c[0];
    event["level"] = c[1];
    send(reporter, event, nb::none());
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
        if (reporting(c, reporter)) reporter.fields["user"] = with_id(c[0]);
        return nb::none();
    });
    kit::def(m, kit::Spec("set_job_context", {"job_id"}), [reporter](kit::Call& c) {
        kit::expect_str(c[0], "job_id");
        if (reporting(c, reporter)) set_field(reporter, "contexts", nb::str("job"), with_id(c[0]));
        return nb::none();
    });
    kit::def(m, kit::Spec("set_tag", {"key", "value"}), [reporter](kit::Call& c) {
        kit::expect_str(c[1], "value");
        if (reporting(c, reporter)) set_field(reporter, "tags", c[0], c[1]);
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
