// korvex.common_utils.monitoring: the one link to the error-monitoring
// service. Release builds start korvex's own client once, at import, when a
// client address is configured; development builds ("0.0.0") never touch the
// SDK. The calls report to korvex's own client only, never to the
// process-wide SDK: an application that runs its own monitoring keeps its
// user, its tags and its events to itself, and none of its data (its command
// line, what its event processors add) reaches korvex's events.
#include "kit/kit.h"
#include "korvex/common_utils/secret_scrubber.h"

#include <string>

namespace {

// The client address is a deployment setting, never built in.
const char* const DSN_VARIABLE = "KORVEX_SENTRY_DSN";

// korvex's own keys whose values never leave the process in an event, and
// the standard header that carries credentials; the SDK's list of credential
// words adds the common ones (password, secret, token, ...).
const char* const SECRET_KEYS[] = {"korvex_api_key", "wandb_api_key", "x-api-key", "api_key", "authorization"};

// Short words of credential names, as their last part ("db_pass",
// "redis_pw"); inside a name or in a dotted path they are words of model
// code ("conv_pw", "blocks.5.0.conv_pw"). Alone, "pass" is a verb ("tests
// pass: 3 of 4"), "pw" still a password.
const char* const LAST_PART_WORDS[] = {"pass", "pw"};
const char* const VERBS_ALONE[] = {"pass"};

// Words that make a secret name even inside a part of it ("PGPASSWORD",
// "MYSQL_ROOT_PASSWORD", "ssh_passphrase").
const char* const INSIDE_WORDS[] = {"password", "passwd", "passphrase"};

// Credential words that are everyday words in model code: a dict's key, a
// tokenizer's token, a training session, an identity layer. A name whose
// only credential words are these ("key", "token_ids", "HF_TOKEN") is an
// everyday name; the compounds below name a credential outright and count
// as secrets.
const char* const EVERYDAY_WORDS[] = {"key", "token", "session", "sid", "sso", "auth", "identity"};
const char* const CREDENTIAL_COMPOUNDS[] = {"access_token", "auth_token", "refresh_token", "session_token",
                                            "api_token",    "access_key", "auth_key",      "session_key",
                                            "private_key",  "sessionid"};

// korvex's own client; a scope that holds only that client, under which
// every event is built with korvex's options; the call that hands an event
// to the client under that scope; and the fields korvex sets on each of its
// events ("user", "contexts", "tags"), each a dict that is replaced, never
// changed, so that an event may take it while another thread sets a tag.
// Client, scope and call are null when korvex started no client.
struct Reporter {
    nb::object client, scope, capture;
    nb::dict fields;
};

bool production(const kit::Call& call) { return kit::truthy(call.global("IS_PRODUCTION")); }

bool reporting(const kit::Call& call, const Reporter& reporter) {
    return production(call) && reporter.client.is_valid();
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

template <size_t N>
bool is_listed(std::string_view word, const char* const (&words)[N]) {
    for (const char* listed : words)
        if (word == listed) return true;
    return false;
}

scrubbing::CredentialNames credential_names() {
    scrubbing::CredentialNames names;
    for (const char* word : SECRET_KEYS) names.add(word, false);
    for (const char* word : CREDENTIAL_COMPOUNDS) names.add(word, false);
    for (const char* word : INSIDE_WORDS) names.add_inside(word);
    for (const char* word : LAST_PART_WORDS) names.add_last(word, !is_listed(word, VERBS_ALONE));
    for (const char* name : scrubbing::SIGNATURE_NAMES) names.add_whole(name);
    for (nb::handle word : sdk_credential_words()) {
        std::string spelled = nb::cast<std::string>(word);
        names.add(spelled, is_listed(spelled, EVERYDAY_WORDS));
    }
    return names;
}

// The length to which korvex's client cuts a text before its hook sees it
// (sentry-sdk 2.0: 1024 bytes; later versions: none, 0 here). korvex sets
// no limit of its own, so the SDK's default is the client's.
size_t sdk_text_limit(nb::handle sentry_sdk) {
    nb::object limit = sentry_sdk.attr("consts").attr("DEFAULT_OPTIONS").attr("get")("max_value_length");
    return limit.is_none() ? 0 : nb::cast<size_t>(limit);
}

// The client's last look at an event before it leaves the process: the
// credentials go, then korvex's own fields join it, so that no rule of the
// scrubber ever touches them. `text_limit` is the length to which the
// event's texts may have been cut on their way here.
nb::object before_send_hook(nb::module_& m, nb::dict fields, size_t text_limit) {
    scrubbing::CredentialNames names = credential_names();
    return kit::make_function(m.attr("__dict__"), kit::Spec("scrub_secrets", {"event", "hint"}),
                              [names, text_limit, fields](kit::Call& c) {
                                  scrubbing::Scrubber(names, text_limit).scrub(c[0]);
                                  if (PyDict_Check(c[0].ptr()))
                                      for (auto [field, value] : fields)
                                          c[0][field] = kit::checked(PyDict_Copy(value.ptr()));
                                  return c[0];
                              });
}

// The issuers' credential forms that the scrubber knows, as data: each
// form's prefix, the characters of its alphabet, its shortest body, the run
// of letters and digits it must hold, its parts, their separator and heads,
// whether its prefix stays, its longest body (0: no bound, else its
// separators included) and whether that body must look random. Read by tests and benches, so that every
// form is tried in every context without being listed twice.
nb::tuple credential_formats() {
    nb::list formats;
    for (const scrubbing::TokenFormat& form : scrubbing::TOKEN_FORMATS) {
        std::string alphabet;
        for (char c = 0x21; c < 0x7F; ++c)
            if (scrubbing::in_alphabet(c, form.alphabet)) alphabet += c;
        nb::dict row;
        row["prefix"] = nb::str(form.prefix);
        row["alphabet"] = nb::str(alphabet.c_str());
        row["shortest"] = form.shortest;
        row["random_run"] = form.random_run;
        row["parts"] = form.parts;
        row["separator"] = nb::str(std::string(form.separator ? 1 : 0, form.separator).c_str());
        row["heads"] = nb::make_tuple(nb::str(form.heads[0]), nb::str(form.heads[1]));
        row["keeps_prefix"] = form.keeps_prefix;
        row["longest"] = form.longest;
        row["random_body"] = form.body == scrubbing::Body::random;
        formats.append(row);
    }
    return nb::tuple(formats);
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

// A call of korvex's client, run in an empty context. The thread that the
// client's transport starts to send korvex's events then takes none of the
// application's scopes with it, and the application's own monitoring cannot
// record korvex's uploads among its breadcrumbs (sentry-sdk 2.0 hands a new
// thread the very scopes of the thread that starts it).
nb::object in_empty_context() { return nb::module_::import_("contextvars").attr("Context")().attr("run"); }

// The variables of an event's frames belong to the user's program, not to
// korvex (its modules leave no Python frames): korvex's client collects
// none, so no user `__repr__` runs in its reports and nothing of them
// leaves. sentry-sdk 2 turns them off with `include_local_variables`, 3
// with its data-collection settings.
void without_frame_variables(nb::handle sentry_sdk, nb::dict options) {
    nb::object known = sentry_sdk.attr("consts").attr("DEFAULT_OPTIONS");
    if (kit::truthy(known.attr("__contains__")("include_local_variables"))) {
        options["include_local_variables"] = false;
        return;
    }
    nb::dict collection;
    collection["stack_frame_variables"] = false;
    options["data_collection"] = collection;
}

// Hands an event to the client with korvex's scope as the current one. What
// the client adds to an event itself (sentry-sdk 3 attaches the stack of a
// message's thread, its frames built with the options of the current
// scope's client) is then built with korvex's options, never with the
// application's or the SDK's defaults.
nb::object capture_under(nb::module_& m, nb::object client, nb::object scope) {
    return kit::make_function(
        m.attr("__dict__"), kit::Spec("capture_under_own_scope", {"event", "hint"}), [client, scope](kit::Call& c) {
            nb::object use_scope = c.global("sentry_sdk").attr("scope").attr("use_scope");
            return kit::with_context(use_scope(scope),
                                     [&] { return client.attr("capture_event")(c[0], nb::arg("hint") = c[1]); });
        });
}

// A child forked while korvex's events wait in its client's queue holds a
// copy of them, which the child's first send (or its exit's flush) would
// send again: the child's client gets a new transport, and the events
// pending at the fork leave from the parent only.
void new_transport_in_forked_children(nb::module_& m, nb::object client) {
    nb::object os = nb::module_::import_("os");
    if (!nb::hasattr(os, "register_at_fork")) return;
    nb::object make_transport = nb::module_::import_("sentry_sdk.transport").attr("make_transport");
    nb::object renew = kit::make_function(m.attr("__dict__"), kit::Spec("new_transport_after_fork"),
                                          [client, make_transport](kit::Call&) {
                                              if (!client.attr("transport").is_none())
                                                  nb::setattr(client, "transport",
                                                              make_transport(client.attr("options")));
                                              return nb::none();
                                          });
    os.attr("register_at_fork")(nb::arg("after_in_child") = renew);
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
    nb::dict options, fields;
    options["dsn"] = dsn;
    options["release"] = release;
    options["before_send"] = before_send_hook(m, fields, sdk_text_limit(sentry_sdk));
    options["default_integrations"] = false;
    without_frame_variables(sentry_sdk, options);
    nb::object client = sentry_sdk.attr("Client")(**options);
    nb::module_::import_("atexit").attr("register")(in_empty_context(), client.attr("flush"));
    new_transport_in_forked_children(m, client);
    nb::object scope = sentry_sdk.attr("Scope")();
    scope.attr("set_client")(client);
    return {client, scope, capture_under(m, client, scope), fields};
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

// Hands an event to korvex's client with no scope applied to it: a scope
// would run the process-wide event and error processors, the
// application's among them (its deduplication would mark the exception and
// drop the other side's report of it; its command line and its own data
// would join korvex's event). korvex's user, job and tags join it as it
// leaves (before_send_hook).
void send(const Reporter& reporter, nb::dict event, nb::handle hint) {
    in_empty_context()(reporter.capture, event, hint);
}

// sentry-sdk 2 builds an exception's event from the options it is given
// (without them, with every frame's variables); 3 from the current client's.
bool takes_client_options(nb::handle build) {
    nb::object parameters = nb::module_::import_("inspect").attr("signature")(build).attr("parameters");
    return kit::truthy(parameters.attr("__contains__")("client_options"));
}

// The event is built under korvex's client, so that its options, not the
// application's, decide what a frame carries.
nb::object capture_exception(const kit::Call& c, const Reporter& reporter) {
    nb::object sentry_sdk = c.global("sentry_sdk");
    nb::object build = sentry_sdk.attr("utils").attr("event_from_exception");
    nb::object built = kit::with_context(sentry_sdk.attr("scope").attr("use_scope")(reporter.scope), [&] {
        return takes_client_options(build) ? build(c[0], nb::arg("client_options") = reporter.client.attr("options"))
                                           : build(c[0]);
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
    // The client's last look at its events, also for texts that leave the
    // process elsewhere (a failed run's message to the job service).
    m.attr("scrub_secrets") = before_send_hook(m, nb::dict(), 0);
    m.attr("credential_formats") = credential_formats();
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
        if (reporting(c, reporter)) in_empty_context()(reporter.client.attr("flush"));
        return nb::none();
    });
}
