// What the monitoring scrubber knows of credentials without Python: which
// names name one, and which values have the shape of a generated credential.
// Texts are UTF-8; letters outside ASCII count as letters of a word.
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace scrubbing {

inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return is_upper(c) || is_lower(c); }
inline bool is_alnum(char c) { return is_letter(c) || is_digit(c); }
inline bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
inline char lowered(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The next part of a name from `from` on, as [start, end); empty at the
// end. A name splits at "_", "-", ".", case changes and letter/digit
// boundaries ("apiKey2" -> api, Key, 2; "APIKey" -> API, Key;
// "Authorization" is one part).
inline std::pair<size_t, size_t> next_part(std::string_view name, size_t from) {
    auto separates = [](char c) { return c == '_' || c == '-' || c == '.'; };
    size_t start = from;
    while (start < name.size() && separates(name[start])) ++start;
    size_t end = start + (start < name.size());
    for (; end < name.size() && !separates(name[end]); ++end) {
        char before = name[end - 1], c = name[end], after = end + 1 < name.size() ? name[end + 1] : '\0';
        // "aK" starts a word, and so does "Ke" after a capital ("APIKey").
        bool after_capitals = is_upper(before) && is_lower(after);
        bool word_start = is_upper(c) && (is_lower(before) || is_digit(before) || after_capitals);
        if (word_start || is_digit(c) != is_digit(before)) break;
    }
    return {start, end};
}

// A name's parts, joined in lower case ("x-api-key" -> "xapikey").
inline std::string joined_parts(std::string_view name) {
    std::string out;
    for (auto part = next_part(name, 0); part.first < part.second; part = next_part(name, part.second))
        for (size_t i = part.first; i < part.second; ++i) out += lowered(name[i]);
    return out;
}

// A secret name's value goes where it stands and from every other text; a
// weak name's ("db_pass", "redis_pw") goes where it stands, and elsewhere,
// as an everyday name's, only with a credential's shape: its short words
// name model code as well ("forward_pass", "conv_pw"), whose values are
// words of the rest of the event.
enum class NameKind { ordinary, everyday, weak, secret };

// Credential words, spelled as a name's parts joined ("x-api-key" ->
// "xapikey"). A name is a credential name when a word makes up the whole
// name or a whole run of its parts ("db_password", "wandb_api_key",
// "apiKey", "password2"); a word merely inside a part ("monkey", "author")
// does not count. Everyday words ("key", "token", "session") are words of
// model code as well; a name whose only credential words are everyday ones
// is an everyday name. A few words name a credential even inside a part
// ("PGPASSWORD", "dbpassword"): see add_inside; short ones only as the
// last part of a name that is no dotted path ("redis_pw", "db_pass"): see
// add_last; and a few only as a whole name ("X-Amz-Signature"): see
// add_whole.
class CredentialNames {
  public:
    // A word that makes a secret name wherever a part holds it.
    void add_inside(std::string_view word) { inside_.push_back(joined_parts(word)); }

    // A word that makes a weak name as the name's last part, unless the
    // name is a dotted path: elsewhere it is a word of model code (the
    // module "blocks.5.0.conv_pw", a pointwise convolution, and its
    // weight "blocks.5.0.conv_pw.weight"). A name of that word alone counts
    // unless `alone_too` is false ("tests pass: 3 of 4").
    void add_last(std::string_view word, bool alone_too) {
        last_.insert(joined_parts(word));
        if (!alone_too) not_alone_.insert(joined_parts(word));
    }

    // A name that is a secret one as a whole, however its parts are joined
    // ("X-Amz-Signature", "x_amz_signature"), and no longer one with more
    // parts.
    void add_whole(std::string_view name) {
        whole_.insert(joined_parts(name));
        longest_whole_ = std::max(longest_whole_, name.size());
    }

    void add(std::string_view word, bool everyday) {
        std::string spelled = joined_parts(word);
        if (spelled.empty()) return;
        (everyday ? everyday_ : secret_).insert(spelled);
        for (size_t size = 1; size <= spelled.size(); ++size) beginnings_.insert(spelled.substr(0, size));
    }

    // A run of parts stops growing once it begins no word, so that the cost
    // grows with the name's length, not its square. "pwd" on its own names
    // the working folder (the shell's PWD, a script's pwd = os.getcwd()),
    // whose removal would hide every path of a report.
    NameKind kind(std::string_view name) const {
        if (is_whole_name(name)) return NameKind::secret;
        NameKind kind = NameKind::ordinary;
        std::string part, run;  // lowered: the part at hand, and a run of parts from it
        size_t parts = 0;
        for (auto first = next_part(name, 0); first.first < first.second; first = next_part(name, first.second)) {
            ++parts;
            part.clear();
            for (size_t i = first.first; i < first.second; ++i) part += lowered(name[i]);
            if (holds_inside_word(part)) return is_folder(name) ? NameKind::ordinary : NameKind::secret;
            run.clear();
            for (auto last = first; last.first < last.second; last = next_part(name, last.second)) {
                for (size_t i = last.first; i < last.second; ++i) run += lowered(name[i]);
                if (!beginnings_.count(run)) break;
                if (secret_.count(run)) return is_folder(name) ? NameKind::ordinary : NameKind::secret;
                if (everyday_.count(run)) kind = NameKind::everyday;
            }
        }
        // `part` is now the name's last part.
        if (parts != 0 && name.find('.') == std::string_view::npos && last_.count(part) &&
            !(parts == 1 && not_alone_.count(part)))
            return NameKind::weak;
        return kind;
    }

  private:
    std::unordered_set<std::string> secret_, everyday_, beginnings_, last_, not_alone_, whole_;
    std::vector<std::string> inside_;
    size_t longest_whole_ = 0;

    // A name longer than twice the longest holds more than one of them, so
    // its parts are not joined for nothing.
    bool is_whole_name(std::string_view name) const {
        return name.size() <= 2 * longest_whole_ && whole_.count(joined_parts(name));
    }

    // `part` lowered.
    bool holds_inside_word(const std::string& part) const {
        for (const std::string& word : inside_)
            if (part.find(word) != std::string::npos) return true;
        return false;
    }

    static bool is_folder(std::string_view name) { return joined_parts(name) == "pwd"; }
};

// ---- The shape of a generated credential ----------------------------------
//
// A value has the shape of a generated credential when it is one word of 16
// characters or more, of letters, digits and "-_.~+/%" ("=" only as
// padding at its end), and
//  1. it is a JSON web token ("eyJ", then a dot), or a credential in its
//     issuer's form (TOKEN_FORMATS); or
//  2. it holds 32 or more hexadecimal digits, with letters and digits, in one
//     run or in groups joined by "-" (API keys, UUIDs); or
//  3. it looks random: mixing cases, it is not made of words (see
//     made_of_words) or digits stand between letters twice in its runs that
//     mix cases; in one case, a run of 16 letters and digits without
//     separators holds digits in 3 groups, or twice between letters.
// Paths ("/opt/...", "~/...", "./...") never have the shape.
// Words, numbers, model names, state-dict keys and identifiers are made of
// words and numbers, so they never have it.

const size_t SHORTEST_SHAPED = 16;

inline bool is_token_char(char c) {
    return is_alnum(c) || std::string_view("-_.~+/%").find(c) != std::string_view::npos;
}
inline bool is_hex(char c) { return is_digit(c) || (lowered(c) >= 'a' && lowered(c) <= 'f'); }
inline bool is_vowel(char c) { return std::string_view("aeiouy").find(lowered(c)) != std::string_view::npos; }

struct Mix {
    bool lower = false, upper = false, digit = false;
};

inline Mix mix_of(std::string_view word) {
    Mix mix;
    for (char c : word) {
        mix.lower |= is_lower(c);
        mix.upper |= is_upper(c);
        mix.digit |= is_digit(c);
    }
    return mix;
}

// Groups of digits with a letter right before and right after ("in1k").
inline size_t digits_between_letters(std::string_view word) {
    size_t count = 0;
    for (size_t i = 1; i < word.size(); ++i) {
        if (!is_digit(word[i]) || is_digit(word[i - 1])) continue;
        size_t end = i;
        while (end < word.size() && is_digit(word[end])) ++end;
        if (is_letter(word[i - 1]) && end < word.size() && is_letter(word[end])) ++count;
    }
    return count;
}

inline size_t digit_groups(std::string_view word) {
    size_t count = 0;
    for (size_t i = 0; i < word.size(); ++i)
        if (is_digit(word[i]) && (i == 0 || !is_digit(word[i - 1]))) ++count;
    return count;
}

// Where a new piece of a word starts: at a digit after a letter or the
// reverse, at a capital after a lower-case letter, and at the capital that
// heads a word after capitals ("HTTPServer" -> HTTP, Server).
inline bool starts_piece(std::string_view word, size_t i) {
    char before = word[i - 1], c = word[i];
    bool capital_heads_word = is_upper(before) && is_upper(c) && i + 1 < word.size() && is_lower(word[i + 1]);
    return is_digit(c) != is_digit(before) || (is_lower(before) && is_upper(c)) || capital_heads_word;
}

// Words ("Adaptive", "pool", "HTTP"), numbers and single letters ("V2B0",
// "2d"). A piece of letters with a lower-case one and no vowel is no word
// ("Hpsk", "dx"), unless it is two letters that end a name's word before a
// separator, a number or the end ("ConvNeXt_Base", "ResNeXt101"), or the
// whole of a name between separators (an operation's "batchnorm/Rsqrt").
inline bool made_of_words(std::string_view word) {
    for (size_t i = 0; i < word.size();) {
        if (!is_alnum(word[i])) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < word.size() && is_alnum(word[end]) && !starts_piece(word, end)) ++end;
        std::string_view piece = word.substr(i, end - i);
        bool ends_word = end == word.size() || !is_letter(word[end]);
        bool whole_name = (i == 0 || !is_alnum(word[i - 1])) && (end == word.size() || !is_alnum(word[end]));
        if (piece.size() >= 2 && mix_of(piece).lower && !std::any_of(piece.begin(), piece.end(), is_vowel) &&
            !(piece.size() == 2 && ends_word) && !whole_name)
            return false;
        i = end;
    }
    return true;
}

// ---- Credentials in their issuers' forms ---------------------------------
//
// A prefix, then the credential's body: one part or several joined by a
// separator, each of one alphabet, each but the last starting as the form
// says; the body holds `shortest` characters at least and, where its issuer
// fixes its length, `longest` at most. A body that must look random holds
// a digit or both cases (a word after the prefix is no credential), and,
// for the forms that say little more than their prefix, a run of
// `random_run` letters and digits. A form that names its service in its
// prefix ("hooks.slack.com/services/") keeps the prefix where it stands.

enum class Alphabet { alnum, lower_alnum, upper_digits, alnum_dash, alnum_underscore, base64url };

// Whether a body in one case without a digit counts: not where a word may
// follow the prefix ("sk-learn"), and where the prefix with a fixed length
// of capitals says enough (AWS key ids: "AKIA" and 16 capitals, which no
// prose holds).
enum class Body { random, any };

struct TokenFormat {
    const char* prefix;
    Alphabet alphabet;
    size_t shortest;
    size_t random_run;
    size_t parts;
    char separator;
    const char* heads[2];  // what the first two parts start with, after the prefix
    bool keeps_prefix;
    size_t longest;  // 0: no bound
    Body body;
};

inline constexpr TokenFormat one_part(const char* prefix, Alphabet alphabet, size_t shortest, size_t random_run = 0) {
    return {prefix, alphabet, shortest, random_run, 1, 0, {"", ""}, false, 0, Body::random};
}

// A form whose body has exactly `length` characters, in `parts` parts.
// (A body longer than that is none, unless a "-" or "_" or another
// credential's prefix follows the length, while a later one that starts
// inside it might fit: its last part is read no further than that length,
// and a miss in a run read so far covers its own start alone. No
// credential of a form of several parts may start inside the run of its
// first part, as none does inside a run of letters and digits, and the dot
// of "SG." ends that run.)
inline constexpr TokenFormat exactly(const char* prefix, Alphabet alphabet, size_t length, Body body = Body::random,
                                     size_t parts = 1, char separator = 0) {
    return {prefix, alphabet, length, 0, parts, separator, {"", ""}, false, length, body};
}

const TokenFormat TOKEN_FORMATS[] = {
    one_part("hf_", Alphabet::alnum, 16),
    one_part("ghp_", Alphabet::alnum, 16),
    one_part("gho_", Alphabet::alnum, 16),
    one_part("ghu_", Alphabet::alnum, 16),
    one_part("ghs_", Alphabet::alnum, 16),
    one_part("ghr_", Alphabet::alnum, 16),
    one_part("github_pat_", Alphabet::alnum_underscore, 16, 16),
    // GitLab: personal, project and group access tokens, deploy, runner,
    // CI job, pipeline trigger, feed, incoming mail, agent, OAuth
    // application, SCIM and feature flag client tokens.
    one_part("glpat-", Alphabet::base64url, 20),
    one_part("gldt-", Alphabet::base64url, 20),
    one_part("glrt-", Alphabet::base64url, 20),
    one_part("glcbt-", Alphabet::base64url, 20),
    one_part("glptt-", Alphabet::base64url, 20),
    one_part("glft-", Alphabet::base64url, 20),
    one_part("glimt-", Alphabet::base64url, 20),
    one_part("glagent-", Alphabet::base64url, 20),
    one_part("gloas-", Alphabet::base64url, 20),
    one_part("glsoat-", Alphabet::base64url, 20),
    one_part("glffct-", Alphabet::base64url, 20),
    one_part("sk-proj-", Alphabet::base64url, 32),
    one_part("sk-svcacct-", Alphabet::base64url, 32),
    one_part("sk-admin-", Alphabet::base64url, 32),
    one_part("sk-ant-", Alphabet::base64url, 32),
    one_part("sk-", Alphabet::base64url, 16, 16),
    one_part("sk_live_", Alphabet::alnum, 24),
    one_part("rk_live_", Alphabet::alnum, 24),
    one_part("sk_test_", Alphabet::alnum, 24),
    one_part("rk_test_", Alphabet::alnum, 24),
    one_part("xoxb-", Alphabet::alnum_dash, 16, 16),
    one_part("xoxp-", Alphabet::alnum_dash, 16, 16),
    one_part("xoxa-", Alphabet::alnum_dash, 16, 16),
    one_part("xoxr-", Alphabet::alnum_dash, 16, 16),
    one_part("xoxs-", Alphabet::alnum_dash, 16, 16),
    // Slack app-level: a digit, the app's id, a number, 64 hex digits.
    one_part("xapp-", Alphabet::alnum_dash, 64, 32),
    exactly("AKIA", Alphabet::upper_digits, 16, Body::any),
    exactly("ASIA", Alphabet::upper_digits, 16, Body::any),
    one_part("AIza", Alphabet::base64url, 35),
    one_part("GOCSPX-", Alphabet::base64url, 28),
    one_part("pypi-AgE", Alphabet::base64url, 50),
    one_part("npm_", Alphabet::alnum, 36),
    exactly("r8_", Alphabet::alnum, 37),                                // Replicate
    exactly("gsk_", Alphabet::alnum, 52),                               // Groq
    exactly("dapi", Alphabet::lower_alnum, 32),                         // Databricks
    exactly("lsv2_pt_", Alphabet::lower_alnum, 43, Body::random, 2, '_'),  // LangSmith: 32 and 10 hex digits
    exactly("lsv2_sk_", Alphabet::lower_alnum, 43, Body::random, 2, '_'),
    one_part("pcsk_", Alphabet::alnum_underscore, 48, 32),              // Pinecone: a key id, "_", the secret
    exactly("pplx-", Alphabet::alnum, 48),                              // Perplexity
    one_part("tvly-", Alphabet::alnum_dash, 32, 32),                    // Tavily ("tvly-dev-..." too)
    exactly("SG.", Alphabet::base64url, 66, Body::random, 2, '.'),      // SendGrid: 22, ".", 43
    // A JSON web token: header and claims, both JSON objects, and the
    // signature (none for an unsigned token).
    {"eyJ", Alphabet::base64url, 16, 0, 3, '.', {"", "eyJ"}, false, 0, Body::any},
    // A Slack incoming webhook's path: workspace, channel, secret.
    {"hooks.slack.com/services/", Alphabet::alnum, 20, 0, 3, '/', {"T", "B"}, true, 0, Body::any},
};

inline bool in_alphabet(char c, Alphabet alphabet) {
    switch (alphabet) {
        case Alphabet::alnum:
            return is_alnum(c);
        case Alphabet::lower_alnum:
            return is_lower(c) || is_digit(c);
        case Alphabet::upper_digits:
            return is_upper(c) || is_digit(c);
        case Alphabet::alnum_dash:
            return is_alnum(c) || c == '-';
        case Alphabet::alnum_underscore:
            return is_alnum(c) || c == '_';
        case Alphabet::base64url:
            return is_alnum(c) || c == '-' || c == '_';
    }
    return false;
}

// A credential of one form found in a text: [start, end) goes, the token
// ends at `end`.
struct IssuedCredential {
    size_t start, end;
    size_t last_part = 0;  // where its last part starts
    // Where a credential glued after it starts, when its fixed length ended
    // it before a letter or digit ("AKIA<16>AKIA<16>"); 0: none.
    size_t glued_next = 0;
};

// Whether some form's prefix starts at `at`.
inline bool prefix_at(std::string_view text, size_t at) {
    for (const TokenFormat& form : TOKEN_FORMATS)
        if (text[at] == form.prefix[0] && text.substr(at, std::string_view(form.prefix).size()) == form.prefix)
            return true;
    return false;
}

// Where a form's body that held no credential started, and where the run
// of its alphabet from there ended, in a text of `size` bytes. A later body
// of the same form that starts inside that run ends it at the same place,
// with the same parts after it, and holds less: no credential either. So
// a run is read once per form however many prefixes stand glued in it
// ("sk-sk-sk-...", "glpat-glpat-...").
struct FormMiss {
    size_t from = 1, end = 0, size = 0;
    bool covers(size_t body, size_t text_size) const { return text_size == size && body >= from && body <= end; }
};
using FormMisses = std::array<FormMiss, std::size(TOKEN_FORMATS)>;

// The credential of `form` whose body starts at `body` (what goes starts
// at `gone`); `first_run_end` is where its first part's alphabet ended. It
// ends where its last part's alphabet does, and no letter or digit may
// follow it. Where the SDK cut the text (at `cut`, its "..." mark), a
// credential whose body runs into the cut goes whatever its length.
inline std::optional<IssuedCredential> issued_body(std::string_view text, size_t gone, size_t body,
                                                   const TokenFormat& form, size_t cut, size_t& first_run_end) {
    size_t end = body, last_part = body, glued_next = 0;
    // A last part longer than a fixed length is read no further than one
    // character past it, so that glued chains of them cost their length.
    size_t fixed_end = form.longest ? body + form.longest : text.size();
    for (size_t part = 0; part < form.parts; ++part) {
        size_t k = end;
        last_part = k;
        if (part > 0) {
            if (k >= text.size() || text[k] != form.separator) return std::nullopt;
            ++k;
        }
        std::string_view head(part < 2 ? form.heads[part] : "");
        if (text.substr(k, head.size()) != head) return std::nullopt;
        size_t run = k + head.size();
        size_t bound = part + 1 == form.parts ? std::max(fixed_end + 1, run) : text.size();
        while (run < text.size() && run < bound && in_alphabet(text[run], form.alphabet)) ++run;
        // A run read no further than a fixed length may hold a credential
        // that starts inside it and fits: a miss covers its start alone.
        bool read_to_bound = run == bound && run < text.size() && in_alphabet(text[run], form.alphabet);
        if (part == 0) first_run_end = read_to_bound ? body : run;
        if (run == cut && run > body) return IssuedCredential{gone, text.size(), last_part};
        if (run == k && part > 0 && part + 1 == form.parts) break;  // an empty last part: its separator stays
        end = run;
    }
    // A fixed-length body may run on: past a "-" or "_" of its alphabet
    // into a word of its own ("SG.<22>.<43>_old.txt"), or into another
    // credential glued after it, in its alphabet or not ("AKIA<16>hf_...").
    bool runs_on = end > fixed_end || (end == fixed_end && end < text.size() && is_alnum(text[end]));
    if (form.longest && runs_on && fixed_end > last_part) {
        if (!is_alnum(text[fixed_end]))
            end = fixed_end;
        else if (prefix_at(text, fixed_end))
            end = glued_next = fixed_end;
    }
    if (!glued_next && end < text.size() && is_alnum(text[end])) return std::nullopt;
    std::string_view rest = text.substr(body, end - body);
    if (rest.size() < form.shortest || (form.longest != 0 && rest.size() > form.longest)) return std::nullopt;
    if (form.body == Body::random) {
        Mix mix = mix_of(rest);
        size_t run = 0, longest = 0;
        for (char c : rest) {
            run = is_alnum(c) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        if ((!mix.digit && !(mix.lower && mix.upper)) || longest < form.random_run) return std::nullopt;
    }
    return IssuedCredential{gone, end, last_part, glued_next};
}

// The credential of `form` that starts at `i` of `text`, if one does;
// `miss`, when given, remembers where the form last found none.
inline std::optional<IssuedCredential> issued_at(std::string_view text, size_t i, const TokenFormat& form,
                                                 size_t cut = std::string_view::npos, FormMiss* miss = nullptr) {
    std::string_view prefix(form.prefix);
    if (text.substr(i, prefix.size()) != prefix) return std::nullopt;
    size_t body = i + prefix.size(), first_run_end = body;
    if (miss && miss->covers(body, text.size())) return std::nullopt;
    std::optional<IssuedCredential> found =
        issued_body(text, form.keeps_prefix ? body : i, body, form, cut, first_run_end);
    if (!found && miss) *miss = {body, first_run_end, text.size()};
    return found;
}

// The credential in its issuer's form that starts at `i`, of the first form
// that fits.
inline std::optional<IssuedCredential> issued_credential_at(std::string_view text, size_t i,
                                                            size_t cut = std::string_view::npos,
                                                            FormMisses* misses = nullptr) {
    for (size_t form = 0; form < std::size(TOKEN_FORMATS); ++form)
        if (text[i] == TOKEN_FORMATS[form].prefix[0])
            if (std::optional<IssuedCredential> found =
                    issued_at(text, i, TOKEN_FORMATS[form], cut, misses ? &(*misses)[form] : nullptr))
                return found;
    return std::nullopt;
}

// Where a prefix starts, from `from` on, inside the last part of a
// credential found in `text`: its run of the form's alphabet may have taken
// the head of another that follows it glued, with nothing between them
// ("hf_<body>hf" then "_<body>", a JSON web token's signature then
// "eyJ..."), or its fixed length ended it in a run that goes on into
// another. The scan resumes after each prefix it returns, so each part is
// read here once more at most.
inline std::optional<size_t> glued_prefix_start(std::string_view text, const IssuedCredential& found, size_t from) {
    static const std::array<bool, 256> starts_prefix = [] {
        std::array<bool, 256> starts{};
        for (const TokenFormat& form : TOKEN_FORMATS) starts[static_cast<unsigned char>(form.prefix[0])] = true;
        return starts;
    }();
    size_t last = found.glued_next ? found.glued_next + 1 : found.end;
    for (size_t at = from; at < last; ++at)
        if (starts_prefix[static_cast<unsigned char>(text[at])] && prefix_at(text, at)) return at;
    return std::nullopt;
}

// Whether a whole word is a credential in its issuer's form.
inline bool is_issued_credential(std::string_view word) {
    if (word.empty()) return false;
    std::optional<IssuedCredential> found = issued_credential_at(word, 0);
    return found && found->end == word.size();
}

inline bool is_web_token(std::string_view word) {
    if (word.substr(0, 3) != "eyJ" || word.find('.') == std::string_view::npos) return false;
    auto base64url_or_dot = [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; };
    return std::all_of(word.begin(), word.end(), base64url_or_dot);
}

inline bool is_hex_key(std::string_view word) {
    size_t digits = 0;
    for (size_t i = 0; i < word.size(); ++i) {
        if (is_hex(word[i])) {
            ++digits;
        } else if (word[i] != '-' || i == 0 || i + 1 == word.size() || word[i - 1] == '-') {
            return false;
        }
    }
    Mix mix = mix_of(word);
    return digits >= 32 && mix.digit && (mix.lower || mix.upper);
}

// "/opt/data", "~/.cache/x", "./runs/1": a folder first, named in words or
// in one case, then another "/" (a base64 text may start with "/" too).
inline bool is_path(std::string_view word) {
    size_t first = 0;
    for (std::string_view start : {"/", "~/", "./", "../"})
        if (word.substr(0, start.size()) == start) first = start.size();
    size_t end = word.find('/', first);
    if (first == 0 || end == std::string_view::npos || end == first) return false;
    std::string_view folder = word.substr(first, end - first);
    Mix mix = mix_of(folder);
    bool named = made_of_words(folder) || !(mix.lower && mix.upper);
    return named && folder.find_first_of("+=%") == std::string_view::npos;
}

// A run of 16 letters and digits in one case whose digits are spread like
// a random text's ("k3x9q0mz...").
inline bool has_random_run(std::string_view word) {
    size_t start = 0;
    for (size_t i = 0; i <= word.size(); ++i) {
        if (i < word.size() && is_alnum(word[i])) continue;
        std::string_view run = word.substr(start, i - start);
        if (run.size() >= SHORTEST_SHAPED && (digit_groups(run) >= 3 || digits_between_letters(run) >= 2))
            return true;
        start = i + 1;
    }
    return false;
}

// Digits between letters in the runs of letters and digits that mix cases:
// an identifier's digits stand in runs of one case ("IMAGENET1K_SWAG_E2E").
inline size_t mixed_runs_digits_between_letters(std::string_view word) {
    size_t count = 0, start = 0;
    for (size_t i = 0; i <= word.size(); ++i) {
        if (i < word.size() && is_alnum(word[i])) continue;
        std::string_view run = word.substr(start, i - start);
        Mix mix = mix_of(run);
        if (mix.lower && mix.upper) count += digits_between_letters(run);
        start = i + 1;
    }
    return count;
}

inline bool has_credential_shape(std::string_view value) {
    size_t end = value.size();
    while (end > 0 && value[end - 1] == '=') --end;
    std::string_view word = value.substr(0, end);
    if (value.size() < SHORTEST_SHAPED || word.empty() || !std::all_of(word.begin(), word.end(), is_token_char))
        return false;
    if (is_web_token(word) || is_issued_credential(word) || is_hex_key(word)) return true;
    if (is_path(word)) return false;
    Mix mix = mix_of(word);
    if (mix.lower && mix.upper) return !made_of_words(word) || mixed_runs_digits_between_letters(word) >= 2;
    if (mix.digit && (mix.lower || mix.upper)) return has_random_run(word);
    return false;
}

}  // namespace scrubbing
