// korvex.common_utils.monitoring: the one link to the error-monitoring
// service. Release builds start korvex's own client once, at import, when a
// client address is configured; development builds ("0.0.0") never touch the
// SDK. The calls report to korvex's own client only, never to the
// process-wide SDK: an application that runs its own monitoring keeps its
// user, its tags and its events to itself, and none of its data (its command
// line, what its event processors add) reaches korvex's events.
#include "kit/kit.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// The client address is a deployment setting, never built in.
const char* const DSN_VARIABLE = "KORVEX_SENTRY_DSN";

// korvex's own keys whose values never leave the process in an event, and
// the standard header that carries credentials; the SDK's list of credential
// words adds the common ones (password, secret, token, ...).
const char* const SECRET_KEYS[] = {"korvex_api_key", "wandb_api_key", "x-api-key", "api_key", "authorization"};

// Credential words that are everyday words in model code: a dict's key, a
// tokenizer's token, a training session, an identity layer. A name whose
// only credential words are these ("key", "token_ids", "session_count")
// loses its own value where it stands, and nothing else; the compounds
// below name a credential outright and count as secrets.
const char* const EVERYDAY_WORDS[] = {"key", "token", "session", "sid", "sso", "auth", "identity"};
const char* const CREDENTIAL_COMPOUNDS[] = {"access_token", "auth_token",  "refresh_token", "session_token",
                                            "api_token",    "access_key",  "auth_key",      "session_key"};

const char* const FILTERED = "[Filtered]";

// A secret's value of this length or more is also removed from every other
// text of the event (where it stands, a shorter value is removed all the same).
const size_t SHORTEST_REMEMBERED_SECRET = 4;

// What a credential name holds when it holds none ("password = None" in a
// source line, a JSON "token": null, an empty default): no secret, neither where it stands
// nor elsewhere, where these are everyday words of an event.
const char* const NO_VALUE_WORDS[] = {"None", "True", "False", "null", "true", "false", "", "''", "\"\""};

bool is_no_value(nb::handle text) {
    for (const char* word : NO_VALUE_WORDS)
        if (kit::equals_text(text, word)) return true;
    return false;
}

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

// A text's UTF-8 bytes and back; lone surrogates (a file name decoded with
// surrogateescape) pass through unchanged.
std::string utf8(nb::handle text) {
    nb::object bytes = kit::checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

nb::object from_utf8(const std::string& text) {
    return kit::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The parts of a name, in lower case: split at "_", "-", "." and case
// changes ("apiKey" -> api, key; "APIKey" -> api, key; "Authorization" is
// one part). Letters outside ASCII stay inside their part.
std::vector<std::string> name_parts(const std::string& name) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '_' || c == '-' || c == '.') {
            if (!parts.back().empty()) parts.emplace_back();
            continue;
        }
        if (is_ascii_upper(c) && i > 0 && !parts.back().empty()) {
            // "aK" starts a word, and so does "Ke" after a capital ("APIKey").
            char before = name[i - 1], after = i + 1 < name.size() ? name[i + 1] : '\0';
            bool after_capitals = is_ascii_upper(before) && after >= 'a' && after <= 'z';
            if (is_ascii_lower_or_digit(before) || after_capitals) parts.emplace_back();
        }
        parts.back() += is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (parts.back().empty()) parts.pop_back();
    return parts;
}

// A word as the names' parts spell it, joined: "x-api-key" -> "xapikey".
std::string joined(const std::string& word) {
    std::string out;
    for (const std::string& part : name_parts(word)) out += part;
    return out;
}

enum class NameKind { ordinary, everyday, secret };

// What the scrubber recognises, made once per client.
struct Secrets {
    std::unordered_set<std::string> secret_words, everyday_words;
    size_t longest_word = 0;
    nb::object in_text;        // see secret_in_text_pattern
    nb::object is_key_shaped;  // one word of letters, digits, "_", "-", "."
};

// A name is a credential name when a credential word makes up the whole
// name or a whole run of its parts ("db_password", "wandb_api_key",
// "apiKey"); a word merely inside a part ("monkey", "author", "inside",
// "missing_keys") does not count. Runs are compared joined, so that "apikey"
// and "api_key" meet. Runs longer than the longest word are never tried:
// the cost grows with the name's length, not its square.
NameKind kind_of_name(const Secrets& secrets, const std::string& name) {
    std::vector<std::string> parts = name_parts(name);
    NameKind kind = NameKind::ordinary;
    for (size_t first = 0; first < parts.size(); ++first) {
        std::string run;
        for (size_t last = first; last < parts.size(); ++last) {
            run += parts[last];
            if (run.size() > secrets.longest_word) break;
            if (secrets.secret_words.count(run)) return NameKind::secret;
            if (secrets.everyday_words.count(run)) kind = NameKind::everyday;
        }
    }
    return kind;
}

// The shell's working-directory variables, which every environment holds:
// "pwd" is a credential word, but in these names it is a folder, whose
// removal from every path of the report would hide where the error was.
const char* const SHELL_FOLDER_NAMES[] = {"PWD", "OLDPWD"};

NameKind kind_of_key(const Secrets& secrets, nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return NameKind::ordinary;
    for (const char* name : SHELL_FOLDER_NAMES)
        if (kit::equals_text(key, name)) return NameKind::ordinary;
    return kind_of_name(secrets, utf8(key));
}

// A secret key and its value inside a text: a repr of what the SDK did not
// serialise ("{'korvex_api_key': 'k'}", "Settings(api_key='k')", a pair
// "('x-api-key', 'k')"), a header ("Authorization: Bearer k"), a source line,
// a query string, a command line ("--wandb-api-key k", "--db-password=k").
// Group "key" is the key, "value" its value; whether the key names a
// secret is decided by its parts, after the match.
nb::object secret_in_text_pattern() {
    // A command-line option takes its value after blanks or "=", unless the
    // next word is another option.
    std::string option = R"((?P<option>--[\w.-]+)(?:\s+|=)(?!-))";
    std::string separator = R"((?:['"]?\s*[:=]\s*|['"]\s*,\s*)(?:(?:bearer|basic|digest|token)\s+)?)";
    std::string key = R"((?P<key>[\w.-]+))" + separator;
    // A quoted text (possibly cut short by the SDK) or a bare word. A bare
    // word that a call or an index follows is code in a source line
    // ("api_key = os.environ[...]", "token = get_token()"), not a value (the
    // look-ahead and back-reference keep the word whole).
    std::string bare = R"((?=(?P<bare>[^\s,;&()\[\]{}'"]+))(?P=bare)(?![(\[]))";
    std::string value = R"((?P<value>b?'(?:[^'\\]|\\.)*'?|b?"(?:[^"\\]|\\.)*"?|)" + bare + ")";
    nb::object re = nb::module_::import_("re");
    return re.attr("compile")(R"((?<![\w.-])(?:)" + option + "|" + key + ")" + value, re.attr("IGNORECASE"));
}

Secrets make_secrets() {
    Secrets secrets;
    std::unordered_set<std::string> everyday;
    for (const char* word : EVERYDAY_WORDS) everyday.insert(word);
    auto add = [&](const std::string& word) {
        std::string spelled = joined(word);
        if (spelled.empty()) return;
        (everyday.count(spelled) ? secrets.everyday_words : secrets.secret_words).insert(spelled);
        secrets.longest_word = std::max(secrets.longest_word, spelled.size());
    };
    for (const char* word : SECRET_KEYS) add(word);
    for (const char* word : CREDENTIAL_COMPOUNDS) add(word);
    for (nb::handle word : sdk_credential_words()) add(nb::cast<std::string>(word));
    secrets.in_text = secret_in_text_pattern();
    secrets.is_key_shaped = nb::module_::import_("re").attr("compile")(R"([\w.-]+)").attr("fullmatch");
    return secrets;
}

// A text item as the SDK sends it: the repr of a text, without its quotes.
nb::object unquoted(nb::handle item) {
    nb::str text = nb::borrow<nb::str>(item);
    if (kit::truthy(text.attr("startswith")(nb::make_tuple("b'", "b\""))))
        text = nb::borrow<nb::str>(text.attr("removeprefix")("b"));
    return text.attr("strip")("'\"");
}

// The kind of name that a list item stands for: the first item of a pair (a
// header or a form field as a tuple) or a command-line option ("--api-key")
// followed by its value. Only a key-shaped item counts, not any text that
// holds a word.
NameKind kind_of_item(const Secrets& secrets, nb::handle item) {
    if (!PyUnicode_Check(item.ptr())) return NameKind::ordinary;
    nb::object key = unquoted(item);
    if (secrets.is_key_shaped(key).is_none()) return NameKind::ordinary;
    return kind_of_key(secrets, key);
}

bool is_option(nb::handle item) {
    return PyUnicode_Check(item.ptr()) && kit::truthy(unquoted(item).attr("startswith")("--"));
}

// The secrets found in one event, to be removed wherever they appear again.
// Texts are searched once per distinct secret length with a rolling hash,
// so that an event with many secrets still costs time in proportion to its
// texts' length, not to that length times the number of secrets.
class SecretCopies {
  public:
    void add(const std::string& secret) {
        if (by_length_[secret.size()].insert(secret).second) hashes_[secret.size()].insert(hash(secret));
    }

    bool empty() const { return by_length_.empty(); }

    // The text with every copy of a secret replaced, the leftmost and then
    // the longest first; the text itself when it holds none.
    std::optional<std::string> without_copies(const std::string& text) const {
        std::vector<size_t> longest_at(text.size(), 0);
        bool found = false;
        for (const auto& [length, hashes] : hashes_) found |= mark(text, length, hashes, longest_at);
        if (!found) return std::nullopt;
        std::string out;
        for (size_t i = 0; i < text.size();) {
            if (longest_at[i] > 0) {
                out += FILTERED;
                i += longest_at[i];
            } else {
                out += text[i++];
            }
        }
        return out;
    }

  private:
    static constexpr uint64_t BASE = 1099511628211ULL;
    std::map<size_t, std::unordered_set<std::string>> by_length_;
    std::map<size_t, std::unordered_set<uint64_t>> hashes_;

    static uint64_t hash(std::string_view text) {
        uint64_t h = 0;
        for (unsigned char c : text) h = h * BASE + c;
        return h;
    }

    // Marks where a secret of `length` starts in `text`.
    bool mark(const std::string& text, size_t length, const std::unordered_set<uint64_t>& hashes,
              std::vector<size_t>& longest_at) const {
        if (text.size() < length) return false;
        uint64_t top = 1;  // BASE to the power length - 1: the leaving byte's weight
        for (size_t i = 1; i < length; ++i) top *= BASE;
        const auto& secrets = by_length_.at(length);
        uint64_t h = hash(std::string_view(text).substr(0, length));
        bool found = false;
        for (size_t start = 0;; ++start) {
            if (hashes.count(h) && secrets.count(text.substr(start, length))) {
                longest_at[start] = std::max(longest_at[start], length);
                found = true;
            }
            if (start + length >= text.size()) return found;
            auto leaving = static_cast<unsigned char>(text[start]), entering = static_cast<unsigned char>(text[start + length]);
            h = (h - leaving * top) * BASE + entering;
        }
    }
};

// Removes credentials from an event, in place and at any depth. The value of
// a credential name goes where it stands; the values of secrets (not of
// everyday words) also go from every other text of the event, and so do
// secret keys and values found inside texts.
class Scrubber {
  public:
    explicit Scrubber(const Secrets& secrets) : secrets_(secrets) {}

    void scrub(nb::handle event) {
        walk(event);
        if (!found_.empty()) remove_copies(event);
    }

  private:
    const Secrets& secrets_;
    SecretCopies found_;

    void remember(nb::handle value) {
        if (!PyUnicode_Check(value.ptr())) return;
        nb::object text = unquoted(value);
        if (nb::len(text) < SHORTEST_REMEMBERED_SECRET || kit::equals_text(text, FILTERED) || is_no_value(text))
            return;
        found_.add(utf8(text));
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

    // The value of a credential name, replaced; a secret's remembered first.
    nb::object filtered(NameKind kind, nb::handle value) {
        if (kind == NameKind::secret) remember_all(value);
        return nb::str(FILTERED);
    }

    // Each match of a key and its value; the value goes when the key names
    // a secret. After a key that names none the search goes on right after
    // the key, so that its would-be value may still start a pair.
    nb::object scrub_text(nb::handle text) {
        nb::object search = secrets_.in_text.attr("search");
        nb::list pieces;
        Py_ssize_t length = static_cast<Py_ssize_t>(nb::len(text)), done = 0, from = 0;
        while (from < length) {
            nb::object match = search(text, from);
            if (match.is_none()) break;
            nb::object option = match.attr("group")("option");
            nb::object key = option.is_none() ? match.attr("group")("key") : option;
            if (kind_of_key(secrets_, key) != NameKind::secret || is_no_value(match.attr("group")("value"))) {
                from = nb::cast<Py_ssize_t>(match.attr("end")(option.is_none() ? "key" : "option"));
                continue;
            }
            remember(match.attr("group")("value"));
            Py_ssize_t start = nb::cast<Py_ssize_t>(match.attr("start")("value"));
            pieces.append(text[nb::slice(done, start)]);
            pieces.append(FILTERED);
            done = from = nb::cast<Py_ssize_t>(match.attr("end")());
        }
        if (done == 0) return nb::borrow(text);
        pieces.append(text[nb::slice(done, length)]);
        return nb::str("").attr("join")(pieces);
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
                NameKind kind = kind_of_key(secrets_, key);
                d[key] = kind == NameKind::ordinary ? visit(d[key]) : filtered(kind, d[key]);
            }
        } else if (PyList_Check(value.ptr())) {
            walk_list(nb::borrow<nb::list>(value));
        }
    }

    // A pair whose first item names a credential, and a command line's
    // options, lose the values that follow their names.
    void walk_list(nb::list l) {
        size_t size = nb::len(l);
        for (size_t i = 0; i < size; ++i) {
            bool names_next = i + 1 < size && (size == 2 || is_option(l[i]));
            NameKind kind = names_next ? kind_of_item(secrets_, l[i]) : NameKind::ordinary;
            l[i] = visit(l[i]);
            if (kind != NameKind::ordinary) {
                ++i;
                l[i] = filtered(kind, l[i]);
            }
        }
    }

    nb::object without_copies(nb::handle value) {
        if (!PyUnicode_Check(value.ptr())) {
            remove_copies(value);
            return nb::borrow(value);
        }
        std::optional<std::string> scrubbed = found_.without_copies(utf8(value));
        return scrubbed ? from_utf8(*scrubbed) : nb::borrow(value);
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
    Secrets secrets = make_secrets();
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

// A call of korvex's client, run in an empty context. The thread that the
// client's transport starts to send korvex's events then takes none of the
// application's scopes with it, and the application's own monitoring cannot
// record korvex's uploads among its breadcrumbs (sentry-sdk 2.0 hands a new
// thread the very scopes of the thread that starts it).
nb::object in_empty_context() { return nb::module_::import_("contextvars").attr("Context")().attr("run"); }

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
    nb::module_::import_("atexit").attr("register")(in_empty_context(), client.attr("flush"));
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
    in_empty_context()(reporter.client.attr("capture_event"), event, nb::arg("hint") = hint);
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
        if (reporting(c, reporter)) in_empty_context()(reporter.client.attr("flush"));
        return nb::none();
    });
}
