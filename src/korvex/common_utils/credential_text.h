// Credentials inside the texts of an event: "name: value", "name=value",
// "'name': 'value'", a pair "('name', 'value')", "--name value",
// "--name=value", and "Authorization: Bearer value". One pass from left to
// right finds them, and no part of a text is read more than a few times
// whatever its shape ("a:a:a:...", "a=a=a=...", a hex dump), so that a
// text costs time in proportion to its length.
//
// Where a value stands is decided by its name: a secret name's value goes,
// an everyday name's only when it has the shape of a generated credential
// (credential_names.h). In a source line only literals are values; what
// follows a name there otherwise is code (a name, a call, an annotation,
// an operator) and stays.
#pragma once

#include "korvex/common_utils/credential_names.h"
#include "korvex/common_utils/unicode_marks.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scrubbing {

// Authorization schemes whose next word is the credential itself.
const char* const SCHEME_WORDS[] = {"bearer", "basic", "digest", "token"};

// Headers whose whole value is a credential, spelled as their parts joined.
const char* const CREDENTIAL_HEADERS[] = {"authorization", "proxyauthorization", "cookie", "setcookie"};

// A signed URL's query parameters that carry its signature or key id. The
// long ones name a credential wherever they stand; the short ones only in a
// query, as elsewhere they are words ("Signature=(x, y)", "sig=0.5").
const char* const SIGNATURE_NAMES[] = {"x-amz-signature", "x-amz-credential", "x-goog-signature", "x-goog-credential"};
const char* const SHORT_SIGNATURE_PARAMETERS[] = {"signature", "sig"};

// A PEM label ("RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY") is no longer.
const size_t LONGEST_PEM_LABEL = 64;

// What a name holds when it holds none ("password = None", a JSON
// "token": null, "Client(api_key=...)"): no secret, neither where it stands
// nor elsewhere, where these are everyday words of an event.
const char* const NO_VALUE_WORDS[] = {"None", "True", "False", "null", "true", "false", "...", "\xe2\x80\xa6"};

// A value to remove from every other text, as it stands: `escaped` when it
// is the body of a quoted text, escaped as a repr or a literal shows it.
struct Remembered {
    std::string text;
    bool escaped;
};

struct Findings {
    std::vector<std::pair<size_t, size_t>> removed;  // spans, left to right
    std::vector<Remembered> remembered;
};

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool is_quote(char c) { return c == '\'' || c == '"'; }
inline bool is_backslash(char c) { return c == '\\'; }
inline bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-' || is_non_ascii(c); }
inline bool is_identifier_char(char c) { return is_alnum(c) || c == '_' || c == '.' || is_non_ascii(c); }
inline bool is_string_prefix(char c) { return std::string_view("rRbBuUfF").find(c) != std::string_view::npos; }
inline bool ends_bare_value(char c) {
    return is_space(c) || std::string_view(",;&()[]{}'\"").find(c) != std::string_view::npos;
}

// ---- Code points outside ASCII ----
//
// Boundaries are Unicode's: a quote, bracket, space, dash or other
// punctuation outside ASCII stands between words as its ASCII kin do, and
// letters of another script glued before a name leave the name a word of
// its own ("\u8ba4\u8bc1Authorization"). Latin letters outside ASCII stay
// inside their word ("donn\u00e9es_password").

struct CodePoint {
    uint32_t value;
    size_t size;
};

// The code point whose UTF-8 starts at `i`; a byte that starts none stands
// for itself, as a letter would.
inline CodePoint code_point_at(std::string_view s, size_t i) {
    unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (size == 0 || i + size > s.size()) return {lead, 1};
    uint32_t value = size == 1 ? lead : lead & (0x7F >> size);
    for (size_t k = 1; k < size; ++k) {
        unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {lead, 1};
        value = (value << 6) | (c & 0x3F);
    }
    return {value, size};
}

// Where the code point that ends right before `i` starts.
inline size_t code_point_start_before(std::string_view s, size_t i, size_t from) {
    size_t start = i - 1;
    while (start > from && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return code_point_at(s, start).size == i - start ? start : i - 1;
}

inline Mark mark_of(uint32_t value) {
    const MarkRange* end = std::end(MARK_RANGES);
    const MarkRange* range = std::upper_bound(std::begin(MARK_RANGES), end, value,
                                              [](uint32_t v, const MarkRange& r) { return v < r.first; });
    return range != std::begin(MARK_RANGES) && value <= (range - 1)->last ? (range - 1)->mark : Mark::word;
}

// The mark of the code point outside ASCII that starts at `i`; word for
// ASCII and inside a code point.
inline Mark mark_at(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    return c >= 0xC0 ? mark_of(code_point_at(s, i).value) : Mark::word;
}

// A space, quote, bracket or stop outside ASCII: it ends a bare value.
inline bool ends_value_outside_ascii(std::string_view s, size_t i) {
    Mark mark = mark_at(s, i);
    return mark == Mark::space || mark == Mark::quote || mark == Mark::stop;
}

inline bool is_latin(uint32_t value) {
    return value < 0x370 || (value >= 0x1E00 && value <= 0x1EFF) || (value >= 0x2C60 && value <= 0x2C7F) ||
           (value >= 0xA720 && value <= 0xA7FF) || (value >= 0xAB30 && value <= 0xAB6F);
}

const uint32_t FULL_WIDTH_COLON = 0xFF1A;

inline bool is_line_separator(uint32_t value) { return value == 0x85 || value == 0x2028 || value == 0x2029; }

inline bool equals_lowered(std::string_view text, const char* word) {
    std::string_view w(word);
    if (text.size() != w.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (lowered(text[i]) != w[i]) return false;
    return true;
}

inline bool is_scheme_word(std::string_view word) {
    for (const char* scheme : SCHEME_WORDS)
        if (equals_lowered(word, scheme)) return true;
    return false;
}

// The credential of an authorization value ("Bearer abc" -> "abc").
inline std::optional<std::string_view> after_scheme(std::string_view value) {
    size_t end = 0;
    while (end < value.size() && is_letter(value[end])) ++end;
    if (end == value.size() || !is_blank(value[end]) || !is_scheme_word(value.substr(0, end))) return std::nullopt;
    while (end < value.size() && is_blank(value[end])) ++end;
    std::string_view token = value.substr(end);
    if (token.empty() || std::any_of(token.begin(), token.end(), is_space)) return std::nullopt;
    return token;
}

inline bool is_no_value_word(std::string_view text) {
    for (const char* word : NO_VALUE_WORDS)
        if (text == word) return true;
    return false;
}

// A value as it stands in a text: [start, end) and, for a quoted text, its
// body without quotes; `scheme` when an authorization scheme came before it.
// A bare value that an escape ends ("x\nQ7") in a text that is no repr may
// hold that escape: what goes with it runs on to `cut_end`, the end of
// that word.
struct Value {
    size_t start, end;
    std::string_view body;
    bool quoted = false, scheme = false, display = false;
    size_t cut_end = 0;
};

// The end of a scan from `from` for a stop character; a later scan that
// starts at or before that end, within the same range, finds the same
// end, so a text is read once however many scans start inside one run.
struct ScanEnd {
    size_t from = 1, end = 0, to = 0;
    bool covers(size_t start, size_t range_end) const { return range_end == to && start >= from && start <= end; }
};

// Where a scan from a header's value to the end of its line stopped, and
// what went with it, for every start in [from, end]: the header names of
// one line each stretch their value to the same end, which is read once.
struct LineEnd {
    size_t from = 1, end = 0, to = 0;
    size_t trimmed = 0, cut_end = 0;  // its end before trailing blanks; the end of a word an escape cut
    bool covers(size_t start, size_t range_end) const { return range_end == to && start >= from && start <= end; }
};

class TextScan {
  public:
    // `cut`: the SDK cut the text to its length limit, the "..." at its end
    // marking the cut.
    TextScan(const CredentialNames& names, std::string_view text, Findings& found, bool cut = false)
        : names_(names), s_(text), found_(found), repr_(opens_as_repr(text)),
          cut_at_(cut && text.size() >= 3 ? text.size() - 3 : std::string_view::npos) {}

    void text(size_t from, size_t to) {
        std::vector<std::pair<size_t, size_t>> keys = private_key_bodies(from, to);
        auto key = keys.begin();
        for (size_t i = from; i < to;) {
            if (key != keys.end() && i >= key->first) {
                i = std::max(i, key->second);
                ++key;
                continue;
            }
            if (std::optional<size_t> after = s_[i] == ':' ? after_url_password(i, to) : std::nullopt) {
                i = *after;
                continue;
            }
            if (mark_at(s_, i) != Mark::word) {
                i += code_point_at(s_, i).size;
                continue;
            }
            if (!is_name_char(s_[i]) || is_escape_letter(from, i)) {
                ++i;
                continue;
            }
            size_t end = name_end(i, to);
            std::optional<size_t> after = after_issued_credential_in(from, i, end, to);
            i = after ? *after : after_text_name(from, i, end, to);
        }
    }

    void source(size_t from, size_t to) {
        for (size_t i = from; i < to;) {
            char c = s_[i];
            if (c == '#') return text(i + 1, to);
            if (std::optional<Value> literal = string_literal(i, to)) {
                i = after_literal(*literal, to);
            } else if (is_letter(c) || c == '_' || is_non_ascii(c)) {
                size_t end = i;
                while (end < to && is_identifier_char(s_[end])) ++end;
                i = after_identifier(i, end, to);
            } else if (is_digit(c)) {
                while (i < to && is_identifier_char(s_[i])) ++i;
            } else {
                ++i;
            }
        }
    }

  private:
    const CredentialNames& names_;
    std::string_view s_;
    Findings& found_;
    // Whether the text is a repr, as Python shows a text or bytes: there an
    // escape is one, and ends a value.
    bool repr_;
    size_t cut_at_;
    ScanEnd word_end_, name_end_, at_end_, host_end_, quote_end_;
    LineEnd line_end_;
    FormMisses form_misses_;

    static bool opens_as_repr(std::string_view text) {
        size_t quote = !text.empty() && (text[0] == 'b' || text[0] == 'B') ? 1 : 0;
        return quote < text.size() && is_quote(text[quote]);
    }

    size_t skip(size_t i, size_t to, bool (*skipped)(char)) const {
        while (i < to && skipped(s_[i])) ++i;
        return i;
    }

    // Removes the value where it stands when its name's kind says so, and
    // remembers what must also go from every other text. False when the
    // value stays.
    bool take(NameKind kind, const Value& value) {
        if (value.quoted ? value.body.empty() : is_no_value_word(value.body)) return false;
        bool shaped = !value.display && has_credential_shape(value.body);
        std::optional<std::string_view> token = value.scheme ? std::optional(value.body) : after_scheme(value.body);
        bool token_goes = token && (kind == NameKind::secret || has_credential_shape(*token));
        if (kind == NameKind::everyday && !shaped && !token_goes) return false;
        found_.removed.emplace_back(value.start, std::max(value.end, value.cut_end));
        if (shaped || (kind == NameKind::secret && value.quoted && !value.display))
            found_.remembered.push_back({std::string(value.body), value.quoted});
        if (token_goes && !(shaped && *token == value.body))
            found_.remembered.push_back({std::string(*token), value.quoted});
        return true;
    }

    // ---- texts ----

    // The letter of "\n", "\r" or "\t" in a repr: an odd run of
    // backslashes before it. Such an escape separates words and ends values
    // as the character it stands for does ("'\npassword: x'").
    bool is_escape_letter(size_t from, size_t i) const {
        if (i == from || (s_[i] != 'n' && s_[i] != 'r' && s_[i] != 't')) return false;
        size_t run = 0;
        while (i - run > from && s_[i - run - 1] == '\\') ++run;
        return run % 2 == 1;
    }

    // Whether the backslashes [at, run_end) and what follows make such an
    // escape.
    bool escape_at(size_t at, size_t run_end, size_t to) const {
        char c = run_end < to ? s_[run_end] : '\0';
        return (run_end - at) % 2 == 1 && (c == 'n' || c == 'r' || c == 't');
    }

    // The bodies of private keys' PEM blocks in [from, to), left to right:
    // "-----BEGIN RSA PRIVATE KEY-----" ... "-----END RSA PRIVATE KEY-----",
    // wherever the BEGIN line stands (glued to a word, or to the END line of
    // the block before). A body runs to its END line or, cut short, to the
    // end. Each search goes on where the last one stopped.
    std::vector<std::pair<size_t, size_t>> private_key_bodies(size_t from, size_t to) {
        std::vector<std::pair<size_t, size_t>> bodies;
        std::string_view range = s_.substr(0, to), begin = "-----BEGIN ";
        for (size_t at = range.find(begin, from); at != std::string_view::npos; at = range.find(begin, at)) {
            size_t label_start = at + begin.size();
            std::string_view label_window = range.substr(label_start, LONGEST_PEM_LABEL);
            size_t label_end = label_window.find("-----");
            at = label_start;
            if (label_end == std::string_view::npos ||
                label_window.substr(0, label_end).find("PRIVATE KEY") == std::string_view::npos)
                continue;
            size_t body = label_start + label_end + 5, end = std::min(range.find("-----END", body), to);
            if (end > body) {
                bodies.emplace_back(body, end);
                found_.removed.emplace_back(body, end);
            }
            at = std::max(end, body);
        }
        return bodies;
    }

    // "scheme://user:password@host": the password goes where it stands;
    // scheme, user and host stay. The user's part runs to its ":"; the
    // password, which may hold "/", "#", "?" or a backslash, to the first
    // "@" before a space or a quote, and over any further "@" of the same
    // host's part ("p@ss@db"): a password is more often written unencoded
    // than an address names its port by a word, and a password shown is
    // worse than a host hidden. Userinfo stands only in the address's
    // authority: there is none before a port and the path after it
    // ("host:8000/users?email=a@b", "registry:5000/img@sha256:...") nor
    // before an IPv6 host ("[::1]:8080/..."). The scan goes on from the
    // user's part, which may hold a token itself. A password that the SDK's
    // length limit cut runs to the cut, and goes.
    std::optional<size_t> after_url_password(size_t i, size_t to) {
        if (i == 0 || !is_alnum(s_[i - 1]) || s_.substr(i, std::min<size_t>(3, to - i)) != "://")
            return std::nullopt;
        size_t colon = i + 3;
        if (colon < to && s_[colon] == '[') return std::nullopt;
        while (colon < to && !ends_url_part(s_[colon]) && s_[colon] != ':') ++colon;
        if (colon >= to || s_[colon] != ':' || is_port_then_path(colon + 1, to)) return std::nullopt;
        size_t at = password_end(colon + 1, to);
        if (cut_at_ != std::string_view::npos && to == s_.size() && at == to && at > colon + 1) {
            found_.removed.emplace_back(colon + 1, to);
            return to;
        }
        if (at >= to || s_[at] != '@' || at == colon + 1) return std::nullopt;
        found_.removed.emplace_back(colon + 1, last_at_of_host(at, to));
        return i + 3;
    }

    // Digits, then the path, query or fragment that ends the authority.
    bool is_port_then_path(size_t from, size_t to) const {
        size_t end = skip(from, to, is_digit);
        return end > from && end < to && (s_[end] == '/' || s_[end] == '?' || s_[end] == '#');
    }

    static bool ends_url_part(char c) {
        return is_space(c) || is_quote(c) || std::string_view("/?#@\\<>").find(c) != std::string_view::npos;
    }

    // The first "@", space or quote from `from` on.
    size_t password_end(size_t from, size_t to) {
        if (!at_end_.covers(from, to)) {
            size_t end = from;
            while (end < to && s_[end] != '@' && !is_space(s_[end]) && !is_quote(s_[end])) ++end;
            at_end_ = {from, end, to};
        }
        return at_end_.end;
    }

    // The last "@" of the host's part that starts after the "@" at `at`.
    size_t last_at_of_host(size_t at, size_t to) {
        if (host_end_.from != at + 1 || host_end_.to != to) {
            size_t last = at;
            for (size_t k = at + 1; k < to && (s_[k] == '@' || !ends_url_part(s_[k])); ++k)
                if (s_[k] == '@') last = k;
            host_end_ = {at + 1, last, to};
        }
        return host_end_.end;
    }

    // A credential in its issuer's form ("glpat-...", "AIza...", a JSON web
    // token, ...) that starts in the word [i, end), where a word may start
    // and inside it after "_", "-", "." or a byte outside ASCII ("run_hf_...",
    // "token-glpat-...", "“hf_...”", "トークンhf_..."), or after an escape
    // that stands for a character: an address's ("%3Dhf_...",
    // "Bearer%20eyJ..."), a repr's or a JSON text's ("\xa0AIza...",
    // "\u201chf_..."). The position after the first one, if the word holds
    // one.
    std::optional<size_t> after_issued_credential_in(size_t from, size_t i, size_t end, size_t to) {
        std::string_view range = s_.substr(0, to);
        size_t cut = to == s_.size() ? cut_at_ : std::string_view::npos;
        for (size_t k = i; k < end; ++k) {
            if (!is_letter(s_[k]) || !starts_glued_word(from, i, k)) continue;
            if (std::optional<IssuedCredential> found = issued_credential_at(range, k, cut, &form_misses_)) {
                found_.removed.emplace_back(found->start, found->end);
                return after_glued_credentials(range, *found, cut);
            }
        }
        return std::nullopt;
    }

    // The end of the credentials glued one after another from `found` on,
    // each found where the last one ends inside its prefix. A prefix in a
    // body that starts none ("eyJ" in a random body), or one whose
    // credential ends inside this one, is passed over: the next may.
    size_t after_glued_credentials(std::string_view range, IssuedCredential found, size_t cut) {
        size_t end = found.end;
        size_t from = std::max(found.last_part, found.start + 1);
        while (std::optional<size_t> next = glued_prefix_start(range, found, from)) {
            std::optional<IssuedCredential> glued = issued_credential_at(range, *next, cut, &form_misses_);
            if (!glued || glued->end <= end) {
                // Past the inner one whole: what it read is not read again.
                from = glued ? std::max(*next + 1, glued->end) : *next + 1;
                continue;
            }
            found = *glued;
            found_.removed.emplace_back(found.start, found.end);
            end = found.end;
            from = std::max(found.last_part, found.start + 1);
        }
        return end;
    }

    // Whether a credential may start at `k` of the word that starts at `i`.
    bool starts_glued_word(size_t from, size_t i, size_t k) const {
        if (k == from || !is_alnum(s_[k - 1]) || (k == i && is_escape_letter(from, k - 1))) return true;
        if (k >= from + 3 && s_[k - 3] == '%' && is_hex(s_[k - 2]) && is_hex(s_[k - 1])) return true;
        return after_character_escape(from, k);
    }

    // "\xa0", "\u201c", "\U0001f511" right before `k`, however deep the
    // text that holds it is escaped ("\\u201c" in the repr of a JSON text).
    bool after_character_escape(size_t from, size_t k) const {
        for (auto [letter, digits] : {std::pair{'x', 2}, std::pair{'u', 4}, std::pair{'U', 8}}) {
            size_t at = k - digits - 1;  // the escape's letter
            if (k >= from + digits + 2 && s_[at] == letter && s_[at - 1] == '\\' &&
                std::all_of(s_.begin() + at + 1, s_.begin() + k, is_hex))
                return true;
        }
        return false;
    }

    // "Authorization", "Cookie", "Set-Cookie": a header whose value is a
    // credential, as a whole name ("cookie_policy" is none).
    static bool is_credential_header(std::string_view word) {
        if (word.size() > std::string_view("proxy-authorization").size()) return false;
        std::string name = joined_parts(word);
        for (const char* header : CREDENTIAL_HEADERS)
            if (name == header) return true;
        return false;
    }

    // "Cookie: ...": the header's whole value, to the end of its line. A
    // repr's escape ends the line; in a text that is no repr, the rest of
    // the word it cuts goes with the value. A value starts where a run of
    // backslashes does, so every start within a line that was read finds
    // the same end.
    void extend_to_line_end(Value& value, size_t to) {
        if (!line_end_.covers(value.start, to)) {
            LineEnd line;
            size_t end = value.start;
            while (end < to && s_[end] != '\n' && s_[end] != '\r' && !is_quote(s_[end]) &&
                   mark_at(s_, end) != Mark::quote && !line_separator_at(end)) {
                if (s_[end] != '\\') {
                    ++end;
                    continue;
                }
                size_t run_end = skip(end, to, is_backslash);
                if (escape_at(end, run_end, to) && !repr_) line.cut_end = bare_word_end(end, to);
                if (escape_at(end, run_end, to) || (run_end < to && is_quote(s_[run_end]))) break;
                end = run_end;
            }
            line.trimmed = end;
            while (line.trimmed > value.start && is_blank(s_[line.trimmed - 1])) --line.trimmed;
            line.from = value.start;
            line.end = end;
            line.to = to;
            line_end_ = line;
        }
        value.cut_end = std::max(value.cut_end, line_end_.cut_end);
        value.end = std::max({value.end, value.start, line_end_.trimmed});
    }

    // U+0085, U+2028 or U+2029 at `i`: it ends a line as it starts one.
    bool line_separator_at(size_t i) const {
        return is_non_ascii(s_[i]) && is_line_separator(code_point_at(s_, i).value);
    }

    // Whether the name at `i` starts a line (the text's, a line break's or
    // a repr's escaped one), blanks aside, or follows a quote: where a
    // header stands as a header.
    bool starts_line(size_t from, size_t i) const {
        size_t k = i;
        for (;;) {
            while (k > from && is_blank(s_[k - 1])) --k;
            if (k == from || !is_non_ascii(s_[k - 1])) break;
            size_t start = code_point_start_before(s_, k, from);
            uint32_t before = code_point_at(s_, start).value;
            Mark mark = mark_of(before);
            if (mark == Mark::quote || is_line_separator(before)) return true;
            if (mark != Mark::space) break;
            k = start;
        }
        if (k == from) return true;
        char c = s_[k - 1];
        return c == '\n' || c == '\r' || is_quote(c) || ((c == 'n' || c == 'r') && is_escape_letter(from, k - 1));
    }

    // Whether a header's value starts in a header's own form: a token after
    // an authorization scheme ("Bearer abc"), or a parameter "name=" as its
    // first or second word ("sid=abc; lang=en", "AWS4-HMAC-SHA256
    // Credential=...").
    bool in_header_form(size_t start, size_t to, bool scheme) const {
        if (scheme) return true;
        for (size_t word = 0, k = start; word < 2; ++word) {
            size_t end = word_end(k, to);
            if (end == k || end >= to) return false;
            if (s_[end] == '=') return true;
            if (!is_blank(s_[end])) return false;
            k = skip(end, to, is_blank);
        }
        return false;
    }

    // Where the word that holds `from` ends: a scan that resumes inside a
    // word (after a credential found in it) reads none of it again, however
    // many credentials the word holds.
    size_t name_end(size_t from, size_t to) {
        if (name_end_.to == to && from >= name_end_.from && from < name_end_.end) return name_end_.end;
        name_end_ = {from, word_end(from, to), to};
        return name_end_.end;
    }

    // A word of name characters from `from` on ends at a mark outside ASCII,
    // and where an ASCII letter or digit follows a letter of a script other
    // than Latin.
    size_t word_end(size_t from, size_t to) const {
        size_t end = from;
        while (end < to && is_name_char(s_[end])) {
            if (!is_non_ascii(s_[end])) {
                if (end > from && is_alnum(s_[end]) && after_other_script(from, end)) break;
                ++end;
                continue;
            }
            if (mark_at(s_, end) != Mark::word) break;
            end += std::max<size_t>(1, std::min(code_point_at(s_, end).size, to - end));
        }
        return end;
    }

    bool after_other_script(size_t from, size_t i) const {
        if (!is_non_ascii(s_[i - 1])) return false;
        uint32_t before = code_point_at(s_, code_point_start_before(s_, i, from)).value;
        return !is_latin(before) && mark_of(before) == Mark::word;
    }

    // Where a bare word that holds `from` ends; a repr's escapes do not end it.
    size_t bare_word_end(size_t from, size_t to) {
        if (!word_end_.covers(from, to)) {
            size_t end = from;
            while (end < to && !ends_bare_value(s_[end])) ++end;
            word_end_ = {from, end, to};
        }
        return word_end_.end;
    }

    // A query's separators: "?", "&", ";" (that also ends "&amp;"), and
    // "\u0026" of a JSON text, whose letters the word then starts with.
    bool after_parameter_separator(size_t i, std::string_view& word) const {
        if (std::string_view("?&;").find(s_[i - 1]) != std::string_view::npos) return true;
        std::string_view escaped_ampersand = "u0026";
        if (s_[i - 1] != '\\' || word.substr(0, escaped_ampersand.size()) != escaped_ampersand) return false;
        word.remove_prefix(escaped_ampersand.size());
        return true;
    }

    // "?X-Amz-Signature=...", "&sig=...": a signed URL's signature.
    std::optional<size_t> after_signature(size_t from, size_t i, size_t end, size_t to) {
        if (i == from || end >= to || s_[end] != '=') return std::nullopt;
        std::string_view word = s_.substr(i, end - i);
        if (!after_parameter_separator(i, word)) return std::nullopt;
        bool signature = false;
        for (const char* parameter : SIGNATURE_NAMES) signature |= equals_lowered(word, parameter);
        for (const char* parameter : SHORT_SIGNATURE_PARAMETERS) signature |= equals_lowered(word, parameter);
        if (!signature) return std::nullopt;
        std::optional<Value> value = text_value(end + 1, to, false);
        if (!value || value->quoted) return std::nullopt;
        found_.removed.emplace_back(value->start, value->end);
        return value->end;
    }

    size_t after_text_name(size_t from, size_t i, size_t end, size_t to) {
        std::string_view word = s_.substr(i, end - i);
        if (std::optional<size_t> after = after_signature(from, i, end, to)) return *after;
        bool option = word.size() > 2 && word[0] == '-' && word[1] == '-' && word[2] != '-';
        std::optional<size_t> start = option ? option_value_start(end, to) : pair_value_start(from, i, end, to);
        if (!start) return end;
        bool header = is_credential_header(word);
        NameKind kind = header ? NameKind::secret : names_.kind(word);
        if (kind == NameKind::ordinary) return end;
        bool scheme = false;
        size_t value_start = skip_scheme(*start, to, scheme);
        // "Cookie: ..." takes its whole line where the header stands as one,
        // or where its value has a header's form; in prose ("No cookie: the
        // tracker answered 401") only a credential-shaped word goes.
        size_t separator = skip(end, to, is_blank);
        bool header_line = header && colon_size(separator, to) > 0;
        bool whole_line = header_line && (starts_line(from, i) || in_header_form(value_start, to, scheme));
        if (header_line && !whole_line) kind = NameKind::everyday;
        std::optional<Value> value = text_value(value_start, to, kind == NameKind::everyday && !scheme);
        if (!value) return end;
        value->scheme = scheme;
        if (!value->quoted && whole_line) extend_to_line_end(*value, to);
        return take(kind, *value) ? value->end : end;
    }

    // "--name value", "--name=value" and, in the repr of an argument list,
    // "'--name', 'value'" (its quotes escaped alike inside a quoted text);
    // the value may start with one "-", not two.
    std::optional<size_t> option_value_start(size_t end, size_t to) const {
        if (end >= to) return std::nullopt;
        size_t start;
        if (s_[end] == '=') {
            start = end + 1;
        } else if (is_blank(s_[end])) {
            start = skip(end, to, is_blank);
        } else if (is_quote(s_[end]) || is_backslash(s_[end])) {
            size_t quote = skip(end, to, is_backslash), escapes = quote - end;
            if (quote >= to || !is_quote(s_[quote])) return std::nullopt;
            size_t comma = skip(quote + 1, to, is_blank);
            if (comma >= to || s_[comma] != ',') return std::nullopt;
            start = skip(comma + 1, to, is_blank);
            if (!quote_escaped_at(start, to, s_[quote], escapes)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (start >= to || (s_[start] == '-' && start + 1 < to && s_[start + 1] == '-')) return std::nullopt;
        return start;
    }

    // "name: value", "name = value", "'name': 'value'", and a pair that
    // opens a tuple or a list, "('name', 'value')". "==", ":=" and "::" are
    // operators, not separators. Inside a quoted text the name's two quotes
    // stand escaped alike (`\"name\": ...`, `\\"name\\": ...`).
    std::optional<size_t> pair_value_start(size_t from, size_t i, size_t end, size_t to) const {
        size_t quote = skip(end, to, is_backslash), escapes = quote - end;
        bool quoted_name = quote < to && is_quote(s_[quote]) && i >= from + escapes + 1 && s_[i - 1] == s_[quote] &&
                           escaped_by(from, i - 1, escapes);
        size_t k = skip(quoted_name ? quote + 1 : end, to, is_blank);
        if (!quoted_name && in_quotes_outside_ascii(from, i, end, to))
            k = skip(end + code_point_at(s_, end).size, to, is_blank);
        if (k >= to) return std::nullopt;
        if (size_t colon = colon_size(k, to); colon > 1) return skip_spaces(k + colon, to);
        char separator = s_[k], next = k + 1 < to ? s_[k + 1] : '\0';
        bool pair_item = separator == ',' && quoted_name && opens_pair(from, i - 1 - escapes);
        bool name_separator = (separator == ':' || separator == '=') && next != '=' && next != ':';
        if (!pair_item && !name_separator) return std::nullopt;
        return skip_spaces(k + 1, to);
    }

    // ":" or a full-width colon at `k`: its size, 0 for neither.
    size_t colon_size(size_t k, size_t to) const {
        if (k >= to) return 0;
        if (s_[k] == ':') return 1;
        return code_point_at(s_.substr(0, to), k).value == FULL_WIDTH_COLON ? 3 : 0;
    }

    // A name between quotes outside ASCII ("\u201cpassword\u201d").
    bool in_quotes_outside_ascii(size_t from, size_t i, size_t end, size_t to) const {
        return i > from && end < to && mark_at(s_, end) == Mark::quote && is_non_ascii(s_[i - 1]) &&
               mark_at(s_, code_point_start_before(s_, i, from)) == Mark::quote;
    }

    // Spaces and the escapes of a repr that stand for them ("password:\t x",
    // "password:\r\n  x"); spaces outside ASCII too.
    size_t skip_spaces(size_t i, size_t to) const {
        for (;;) {
            i = skip(i, to, is_space);
            while (i < to && mark_at(s_, i) == Mark::space) i += code_point_at(s_, i).size;
            size_t run_end = skip(i, to, is_backslash);
            if (run_end == i || !escape_at(i, run_end, to)) return i;
            i = run_end + 1;
        }
    }

    // Whether exactly `escapes` backslashes stand before the quote at `quote`.
    bool escaped_by(size_t from, size_t quote, size_t escapes) const {
        size_t run = 0;
        while (run <= escapes && quote - run > from && s_[quote - run - 1] == '\\') ++run;
        return run == escapes;
    }

    bool opens_pair(size_t from, size_t quote) const {
        size_t k = quote;
        while (k > from && is_blank(s_[k - 1])) --k;
        return k > from && (s_[k - 1] == '(' || s_[k - 1] == '[');
    }

    size_t skip_scheme(size_t start, size_t to, bool& scheme) const {
        size_t end = start;
        while (end < to && is_letter(s_[end])) ++end;
        if (end == start || end >= to || !is_blank(s_[end]) || !is_scheme_word(s_.substr(start, end - start)))
            return start;
        size_t token = skip(end, to, is_blank);
        if (token >= to || ends_bare_value(s_[token])) return start;
        scheme = true;
        return token;
    }

    // A quoted text (possibly cut short by the SDK) or a bare word. A bare
    // word that a call or an index follows is code ("os.environ[...]").
    // `shaped_only`: the value counts only with a credential's shape, so a
    // bare word is given up at its first character that no credential has.
    std::optional<Value> text_value(size_t start, size_t to, bool shaped_only) {
        if (start >= to) return std::nullopt;
        if (std::optional<Value> quoted = quoted_text(start, to, shaped_only)) return quoted;
        if (mark_at(s_, start) == Mark::quote) return quoted_outside_ascii(start, to);
        size_t end = start, cut_end = 0;
        bool padding = false;
        for (; end < to && !ends_bare_value(s_[end]) && !ends_value_outside_ascii(s_, end); ++end) {
            if (s_[end] == '\\') {
                size_t run_end = skip(end, to, is_backslash);
                if (escape_at(end, run_end, to)) {
                    if (!shaped_only && !repr_) cut_end = bare_word_end(end, to);
                    break;
                }
                if (shaped_only) return std::nullopt;
                end = run_end - 1;
                continue;
            }
            if (!shaped_only) continue;
            padding |= s_[end] == '=';
            if (padding ? s_[end] != '=' : !is_token_char(s_[end])) return std::nullopt;
        }
        if (end == start || (end < to && (s_[end] == '(' || s_[end] == '['))) return std::nullopt;
        Value value{start, end, s_.substr(start, end - start)};
        value.cut_end = cut_end;
        return value;
    }

    // A quoted text of a repr or a message: "'...'", b"...", escapes
    // skipped; unclosed, it runs to the end. Inside a text that is itself
    // quoted (a JSON text in a JSON text, the repr of one) the quotes stand
    // escaped, `\"...\"` or `\\"...\\"`, and end at a quote escaped as the
    // opening one; quotes escaped deeper belong to texts nested in it.
    std::optional<Value> quoted_text(size_t start, size_t to, bool shaped_only) const {
        size_t open = start;
        while (open < to && open - start < 2 && is_string_prefix(s_[open])) ++open;
        size_t quote = skip(open, to, is_backslash);
        if (quote >= to || !is_quote(s_[quote])) return std::nullopt;
        size_t escapes = quote - open, close = quote + 1;
        if (escapes == 0) {
            while (close < to && s_[close] != s_[quote]) close += s_[close] == '\\' ? 2 : 1;
        } else {
            while (close < to && !closes_escaped(close, to, s_[quote], escapes)) {
                // No credential holds a backslash: given up here, a value
                // that counts only with that shape costs no more than its
                // own characters, however deep the texts nest.
                if (shaped_only && s_[close] == '\\') return std::nullopt;
                ++close;
            }
        }
        close = std::min(close, to);
        Value value{start, std::min(close + escapes + 1, to), s_.substr(quote + 1, close - quote - 1)};
        value.quoted = true;
        return value;
    }

    // A text between quotes or brackets outside ASCII ("\u201c...\u201d",
    // "\u300c...\u300d"): it ends at the next of them or at the line's end,
    // which every start inside one stretch finds alike, so it is read once.
    std::optional<Value> quoted_outside_ascii(size_t start, size_t to) {
        size_t body = start + code_point_at(s_, start).size;
        if (!quote_end_.covers(body, to)) {
            size_t close = body;
            while (close < to && s_[close] != '\n' && s_[close] != '\r' && mark_at(s_, close) != Mark::quote)
                ++close;
            quote_end_ = {body, close, to};
        }
        size_t close = std::min(quote_end_.end, to);
        size_t end = close < to && s_[close] != '\n' && s_[close] != '\r' ? close + code_point_at(s_, close).size : close;
        Value value{start, std::min(end, to), s_.substr(body, close - body)};
        value.quoted = true;
        return value;
    }

    // Whether `escapes` backslashes, no more, and then `quote` stand at `at`.
    bool quote_escaped_at(size_t at, size_t to, char quote, size_t escapes) const {
        size_t end = skip(at, to, is_backslash);
        return end - at == escapes && end < to && s_[end] == quote;
    }

    // The same, read once per run of backslashes: from its first one only.
    bool closes_escaped(size_t at, size_t to, char quote, size_t escapes) const {
        if (s_[at] != '\\' || (at > 0 && s_[at - 1] == '\\')) return false;
        return quote_escaped_at(at, to, quote, escapes);
    }

    // ---- source lines ----

    // A string literal, with its prefix and triple quotes; unclosed, it
    // runs to the end of the line.
    std::optional<Value> string_literal(size_t start, size_t to) const {
        if (start > 0 && is_identifier_char(s_[start - 1])) return std::nullopt;
        size_t open = start;
        while (open < to && open - start < 2 && is_string_prefix(s_[open])) ++open;
        if (open >= to || !is_quote(s_[open])) return std::nullopt;
        std::string_view quote = s_.substr(open, 1);
        if (s_.substr(open, 3) == std::string(3, s_[open])) quote = s_.substr(open, 3);
        size_t body = open + quote.size(), close = body;
        while (close < to && s_.substr(close, quote.size()) != quote) close += s_[close] == '\\' ? 2 : 1;
        close = std::min(close, to);
        Value value{start, std::min(close + quote.size(), to), s_.substr(body, close - body)};
        value.quoted = true;
        return value;
    }

    // A string literal that names a value ("'Authorization': '...'", a
    // pair "('--token', '...')", an item set "environ['HF_TOKEN'] = '...'");
    // any other literal's body is a text.
    size_t after_literal(const Value& literal, size_t to) {
        std::string_view name = literal.body;
        if (!name.empty() && std::all_of(name.begin(), name.end(), is_name_char)) {
            size_t k = skip(literal.end, to, is_blank);
            bool item_set = k < to && s_[k] == ']';
            if (item_set) k = skip(k + 1, to, is_blank);
            char next = k + 1 < to ? s_[k + 1] : '\0';
            bool separator = k < to && (item_set ? s_[k] == '=' && next != '='
                                                 : s_[k] == ',' || (s_[k] == ':' && next != '='));
            NameKind kind = separator ? names_.kind(name) : NameKind::ordinary;
            if (kind != NameKind::ordinary) {
                std::optional<Value> value = literal_value(skip(k + 1, to, is_blank), to);
                if (value && take(kind, *value)) return value->end;
            }
        }
        size_t body = static_cast<size_t>(literal.body.data() - s_.data());
        text(body, body + literal.body.size());
        return literal.end;
    }

    // "name = <literal>", "name: <literal>", "name: <annotation> = <literal>".
    size_t after_identifier(size_t i, size_t end, size_t to) {
        size_t k = skip(end, to, is_blank);
        if (k + 1 >= to || s_[k + 1] == '=' || (s_[k] != '=' && s_[k] != ':')) return end;
        size_t start = skip(k + 1, to, is_blank);
        if (s_[k] == ':' && !literal_value(start, to)) {
            size_t annotation_end = skip_annotation(start, to);
            if (annotation_end == start || annotation_end + 1 >= to || s_[annotation_end] != '=' ||
                s_[annotation_end + 1] == '=')
                return end;
            start = skip(annotation_end + 1, to, is_blank);
        }
        NameKind kind = names_.kind(s_.substr(i, end - i));
        if (kind == NameKind::ordinary) return end;
        std::optional<Value> value = literal_value(start, to);
        return value && take(kind, *value) ? value->end : end;
    }

    // "str", "Optional[Dict[str, str]]", "str | None": commas only inside
    // brackets, where they do not end the annotation.
    size_t skip_annotation(size_t start, size_t to) const {
        size_t end = start, depth = 0;
        for (; end < to; ++end) {
            char c = s_[end];
            if (c == '[') {
                ++depth;
            } else if (c == ']' && depth > 0) {
                --depth;
            } else if (!is_identifier_char(c) && c != ' ' && c != '|' && !(c == ',' && depth > 0)) {
                break;
            }
        }
        return depth == 0 ? end : start;
    }

    // A string, a number, or a flat display of them ("(1, 'a')"); None,
    // True and False are names.
    std::optional<Value> literal_value(size_t start, size_t to) const {
        if (start >= to) return std::nullopt;
        if (std::optional<Value> literal = string_literal(start, to)) return literal;
        if (std::optional<Value> number = number_literal(start, to)) return number;
        char c = s_[start];
        if (c == '(' || c == '[' || c == '{') return flat_display(start, to);
        return std::nullopt;
    }

    std::optional<Value> number_literal(size_t start, size_t to) const {
        size_t digits = start < to && s_[start] == '-' ? start + 1 : start;
        if (digits >= to || !is_digit(s_[digits])) return std::nullopt;
        size_t end = digits;
        while (end < to && is_identifier_char(s_[end])) ++end;
        return Value{start, end, s_.substr(start, end - start)};
    }

    std::optional<Value> flat_display(size_t start, size_t to) const {
        char close = s_[start] == '(' ? ')' : s_[start] == '[' ? ']' : '}';
        for (size_t i = skip(start + 1, to, is_blank); i < to; i = skip(i, to, is_blank)) {
            if (s_[i] == close) {
                Value value{start, i + 1, s_.substr(start, i + 1 - start)};
                value.display = true;
                return value;
            }
            if (s_[i] == ',' || s_[i] == ':') {
                ++i;
            } else if (std::optional<Value> item = string_literal(i, to)) {
                i = item->end;
            } else if (std::optional<Value> number = number_literal(i, to)) {
                i = number->end;
            } else if (is_letter(s_[i])) {
                size_t end = i;
                while (end < to && is_identifier_char(s_[end])) ++end;
                std::string_view word = s_.substr(i, end - i);
                if (word != "None" && word != "True" && word != "False") return std::nullopt;
                i = end;
            } else {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
};

// A text with its percent escapes decoded, to any depth ("%253D" -> "%3D"
// -> "="), and where each decoded byte stood: [starts[i], ends[i]) of the
// original text.
struct PercentDecoded {
    std::string text;
    std::vector<uint32_t> starts, ends;
};

inline bool has_percent_escape(std::string_view text) {
    for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1))
        if (at + 2 < text.size() && is_hex(text[at + 1]) && is_hex(text[at + 2])) return true;
    return false;
}

inline int hex_value(char c) { return is_digit(c) ? c - '0' : lowered(c) - 'a' + 10; }

// One pass: each byte joins the decoded text, and wherever its last three
// bytes then read "%XX" they become the byte they stand for, which may in
// turn end another escape. Each such step shortens the text, so the pass
// costs time in proportion to the text's length, however deep it nests.
inline PercentDecoded percent_decoded(std::string_view text) {
    PercentDecoded out;
    out.text.reserve(text.size());
    out.starts.reserve(text.size());
    out.ends.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out.text += text[i];
        out.starts.push_back(static_cast<uint32_t>(i));
        out.ends.push_back(static_cast<uint32_t>(i + 1));
        for (size_t n = out.text.size(); n >= 3 && out.text[n - 3] == '%' && is_hex(out.text[n - 2]) &&
                                         is_hex(out.text[n - 1]);
             n = out.text.size()) {
            char byte = static_cast<char>(hex_value(out.text[n - 2]) * 16 + hex_value(out.text[n - 1]));
            uint32_t start = out.starts[n - 3], end = out.ends[n - 1];
            out.text.resize(n - 2);
            out.starts.resize(n - 2);
            out.ends.resize(n - 2);
            out.text[n - 3] = byte;
            out.starts[n - 3] = start;
            out.ends[n - 3] = end;
        }
    }
    return out;
}

// The text with each removed span replaced by `filtered`; spans that
// overlap go as one.
inline std::string with_removed(std::string_view text, const Findings& found, std::string_view filtered) {
    std::vector<std::pair<size_t, size_t>> spans = found.removed;
    std::sort(spans.begin(), spans.end());
    std::string out;
    size_t done = 0;
    bool open = false;
    for (auto [start, end] : spans) {
        if (open && start < done) {
            done = std::max(done, end);
            continue;
        }
        out.append(text.substr(done, start - done));
        out.append(filtered);
        done = end;
        open = true;
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace scrubbing
