// Removes credentials from a monitoring event, in place and at any depth,
// by where each value comes from:
// - in data (variables, dict values, keyword arguments, argument lists),
//   the value of every credential name goes where it stands;
// - in texts, credential_text.h decides;
// - a value held in data under a secret name (4 characters or more), a
//   value under an everyday name or found in a text that has the shape of a
//   generated credential, and the token after an authorization scheme also
//   go from every other text of the event, in every spelling: raw, and
//   escaped as a repr shows it, once or twice.
// The SDK's own fields (event_id, level, platform, ...) and the names of
// the code (a frame's file, module and function, an exception's type and
// module) are never rewritten.
#pragma once

#include "kit/kit.h"
#include "korvex/common_utils/credential_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scrubbing {

const char* const FILTERED = "[Filtered]";

// A secret's value of this length or more, held in data, is also removed
// from every other text of the event (where it stands, a shorter value is
// removed all the same).
const size_t SHORTEST_REMEMBERED_SECRET = 4;

// The most bytes of secrets' spellings remembered for one event. An event
// that holds more (a dump of many keys) keeps the memory and time of its
// scrubbing bounded: past this, every word shaped like a generated
// credential goes from its texts instead, and copies of the secrets without
// that shape that came past it are not looked for.
const size_t REMEMBERED_BYTES_BUDGET = 1 << 20;

// The most UTF-8 bytes of one text that korvex scrubs and sends: the
// service takes no event larger than 1 MiB, so a longer text could never
// arrive whole. It is cut to this before its scrubbing, and marked as the
// SDK marks its own cuts, so that no text holds the caller for long.
const size_t TEXT_BUDGET = 1 << 20;

const char* const SDK_FIELDS[] = {"event_id", "level", "platform", "timestamp", "sdk", "release", "environment"};

// A frame's source lines, where only literals are values.
const char* const SOURCE_FIELDS[] = {"context_line", "pre_context", "post_context"};

// Names of the code that a frame and an exception carry: no text of the
// user's, and no secret's copy rewrites them ("test_db_settings.py" stays
// whole when "test" was a password).
const char* const FRAME_CODE_FIELDS[] = {"filename", "abs_path", "module", "function", "package"};
const char* const EXCEPTION_CODE_FIELDS[] = {"type", "module"};

// The mark that the SDK leaves where it cut a text to its length limit.
const char* const CUT_MARK = "...";

// A text's UTF-8 bytes and back; lone surrogates (a file name decoded with
// surrogateescape) pass through unchanged.
inline std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) return std::string(data, static_cast<size_t>(size));
    PyErr_Clear();
    nb::object bytes = kit::checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

inline nb::object from_utf8(const std::string& text) {
    return kit::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

template <size_t N>
bool is_one_of(nb::handle key, const char* const (&names)[N]) {
    if (!PyUnicode_Check(key.ptr())) return false;
    for (const char* name : names)
        if (kit::equals_text(key, name)) return true;
    return false;
}

// The text cut to the budget at a character's start, the cut marked.
inline std::string within_budget(std::string text, std::string_view mark) {
    size_t keep = TEXT_BUDGET - mark.size();
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    text += mark;
    return text;
}

inline size_t characters(std::string_view text) {
    size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

inline void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text that a repr's or a literal's body spells ("a\\b" -> "a\b").
inline std::string unescaped(std::string_view body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            out += body[i];
            continue;
        }
        char c = body[++i];
        size_t hex_digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
        if (hex_digits && i + hex_digits < body.size() &&
            std::all_of(body.begin() + i + 1, body.begin() + i + 1 + hex_digits, is_hex)) {
            std::string digits(body.substr(i + 1, hex_digits));
            append_code_point(out, static_cast<uint32_t>(std::stoul(digits, nullptr, 16)));
            i += hex_digits;
            continue;
        }
        const char* plain = "\\'\"ntr0";
        const char* meant = "\\'\"\n\t\r\0";
        const char* found = std::char_traits<char>::find(plain, 7, c);
        if (found) {
            out += meant[found - plain];
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

// A text as the body of its repr shows it: backslashes doubled, control
// characters escaped; quotes as they stand.
inline std::string escaped(std::string_view raw) {
    std::string out;
    for (char c : raw) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c >= 0 && c < 0x20) || c == 0x7F) {
            const char* digits = "0123456789abcdef";
            out += "\\x";
            out += digits[(c >> 4) & 0xF];
            out += digits[c & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

inline std::string replaced(std::string text, char quote) {
    std::string out;
    for (char c : text) {
        if (c == quote) out += '\\';
        out += c;
    }
    return out;
}

// Every spelling of a secret that an event shows: raw, and escaped once or
// twice (the repr of a text, the repr of a text that holds a repr), each
// with its quotes as they stand or escaped.
inline std::set<std::string> spellings(const std::string& raw) {
    std::set<std::string> out;
    std::string once = escaped(raw), twice = escaped(once);
    for (const std::string& spelling : {raw, once, twice}) {
        out.insert(spelling);
        out.insert(replaced(spelling, '\''));
        out.insert(replaced(spelling, '"'));
    }
    return out;
}

// The secrets found in one event, to be removed wherever they appear again.
// All of them are looked for in one pass over a text, through a trie of the
// secrets whose failure links say where a partial match goes on, so that an
// event with many secrets of many lengths still costs time in proportion to
// its texts' length plus the secrets' own.
class SecretCopies {
  public:
    bool full() const { return spelled_bytes_ >= REMEMBERED_BYTES_BUDGET; }

    // From now on, every word shaped like a generated credential goes too.
    void overflow() { overflowed_ = true; }

    void add(const std::string& secret) {
        spelled_bytes_ += secret.size();
        uint32_t state = 0;
        for (unsigned char c : secret) {
            std::optional<uint32_t> next = child(state, c);
            state = next ? *next : added_child(state, c);
        }
        nodes_[state].longest = static_cast<uint32_t>(secret.size());
        linked_ = false;
    }

    bool empty() const { return nodes_.size() == 1 && !overflowed_; }

    // The text with every copy of a secret replaced; copies that overlap or
    // hold one another go as one. Nothing when it holds none.
    std::optional<std::string> without_copies(const std::string& text) {
        link();
        std::vector<std::pair<size_t, size_t>> spans;  // [start, end), by end
        uint32_t state = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            state = step(state, static_cast<unsigned char>(text[i]));
            if (size_t length = nodes_[state].longest) add_span(spans, i + 1 - length, i + 1);
        }
        if (overflowed_) add_shaped_words(spans, text);
        if (spans.empty()) return std::nullopt;
        std::string out;
        size_t done = 0;
        for (auto [from, to] : spans) {
            out.append(text, done, from - done);
            out += FILTERED;
            done = to;
        }
        out.append(text, done, std::string::npos);
        return out;
    }

  private:
    static constexpr uint32_t NONE = 0;  // the root is no node's child

    // A trie node: `longest` is the longest secret that ends the text
    // spelled to here; children are chained from `first_child` (secrets
    // share few beginnings, so most nodes have one child), the root's
    // indexed by byte.
    struct Node {
        uint32_t failure = 0, longest = 0, first_child = NONE, next_sibling = NONE;
        unsigned char byte = 0;
    };
    std::vector<Node> nodes_{Node{}};
    std::vector<uint32_t> root_children_ = std::vector<uint32_t>(256, NONE);
    bool linked_ = true, overflowed_ = false;
    size_t spelled_bytes_ = 0;

    std::optional<uint32_t> child(uint32_t state, unsigned char c) const {
        uint32_t found = state == 0 ? root_children_[c] : nodes_[state].first_child;
        if (state != 0)
            while (found != NONE && nodes_[found].byte != c) found = nodes_[found].next_sibling;
        return found == NONE ? std::nullopt : std::optional(found);
    }

    uint32_t added_child(uint32_t state, unsigned char c) {
        Node node;
        node.byte = c;
        node.next_sibling = nodes_[state].first_child;
        nodes_.push_back(node);
        uint32_t added = static_cast<uint32_t>(nodes_.size() - 1);
        nodes_[state].first_child = added;
        if (state == 0) root_children_[c] = added;
        return added;
    }

    uint32_t step(uint32_t state, unsigned char c) const {
        for (;;) {
            if (std::optional<uint32_t> next = child(state, c)) return *next;
            if (state == 0) return 0;
            state = nodes_[state].failure;
        }
    }

    // Failure links, breadth first: a node's link is the longest proper
    // suffix of its text that the trie spells.
    void link() {
        if (linked_) return;
        std::vector<uint32_t> queue;
        for (uint32_t to = nodes_[0].first_child; to != NONE; to = nodes_[to].next_sibling) {
            nodes_[to].failure = 0;
            queue.push_back(to);
        }
        for (size_t next = 0; next < queue.size(); ++next) {
            uint32_t from = queue[next];
            for (uint32_t to = nodes_[from].first_child; to != NONE; to = nodes_[to].next_sibling) {
                nodes_[to].failure = step(nodes_[from].failure, nodes_[to].byte);
                nodes_[to].longest = std::max(nodes_[to].longest, nodes_[nodes_[to].failure].longest);
                queue.push_back(to);
            }
        }
        linked_ = true;
    }

    // Words of token characters ("=" as padding) shaped like a generated
    // credential, merged into the spans found so far, kept by their end.
    static void add_shaped_words(std::vector<std::pair<size_t, size_t>>& spans, std::string_view text) {
        std::vector<std::pair<size_t, size_t>> found = spans;
        for (size_t i = 0; i < text.size();) {
            if (!is_token_char(text[i])) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < text.size() && is_token_char(text[end])) ++end;
            while (end < text.size() && text[end] == '=') ++end;
            if (has_credential_shape(text.substr(i, end - i))) found.emplace_back(i, end);
            i = end;
        }
        std::sort(found.begin(), found.end());
        spans.clear();
        for (auto [from, to] : found) {
            if (!spans.empty() && from < spans.back().second) {
                spans.back().second = std::max(spans.back().second, to);
            } else {
                spans.emplace_back(from, to);
            }
        }
    }

    // Spans come by their end; one that starts inside or before the last
    // ones takes them in.
    static void add_span(std::vector<std::pair<size_t, size_t>>& spans, size_t from, size_t to) {
        while (!spans.empty() && from < spans.back().second) {
            from = std::min(from, spans.back().first);
            spans.pop_back();
        }
        spans.emplace_back(from, to);
    }
};

// A text item as the SDK sends it: the repr of a text or of a bytearray,
// its body escaped.
inline Remembered unquoted(std::string_view item) {
    std::string_view wrapper = "bytearray(";
    if (item.substr(0, wrapper.size()) == wrapper && item.size() > wrapper.size() + 1 && item.back() == ')')
        item = item.substr(wrapper.size(), item.size() - wrapper.size() - 1);
    size_t open = item.size() > 1 && (item[0] == 'b' || item[0] == 'u' || item[0] == 'r') ? 1 : 0;
    if (open >= item.size() || !is_quote(item[open])) return {std::string(item), false};
    std::string_view body = item.substr(open + 1);
    if (!body.empty() && body.back() == item[open]) body.remove_suffix(1);
    return {std::string(body), true};
}

inline bool is_key_shaped(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_name_char);
}

// Where a value stands in an event, as far as the scrubber cares: a frame,
// an exception, the lists that hold them and the event's "exception"
// entry, or anywhere else. `place_of` gives the place of what a holder
// holds under `key` (a list's items: any key).
enum class Place { other, frame_list, frame, exception_entry, exception_list, exception };

inline Place place_of(Place holder, nb::handle key) {
    if (holder == Place::frame_list) return Place::frame;
    if (holder == Place::exception_list) return Place::exception;
    if (!PyUnicode_Check(key.ptr())) return Place::other;
    if (kit::equals_text(key, "frames")) return Place::frame_list;
    if (kit::equals_text(key, "exception")) return Place::exception_entry;
    if (holder == Place::exception_entry && kit::equals_text(key, "values")) return Place::exception_list;
    return Place::other;
}

inline bool is_code_name(Place place, nb::handle key) {
    return (place == Place::frame && is_one_of(key, FRAME_CODE_FIELDS)) ||
           (place == Place::exception && is_one_of(key, EXCEPTION_CODE_FIELDS));
}

class Scrubber {
  public:
    // `text_limit`: the length, in UTF-8 bytes, to which the SDK cuts a
    // text (0: none).
    explicit Scrubber(const CredentialNames& names, size_t text_limit = 0) : names_(names), text_limit_(text_limit) {}

    void scrub(nb::handle event) {
        if (!PyDict_Check(event.ptr())) return walk(event, false, Place::other);
        walk_dict(nb::borrow<nb::dict>(event), true, Place::other);
        if (!found_.empty()) remove_copies(event, true, Place::other);
    }

  private:
    const CredentialNames& names_;
    size_t text_limit_;
    SecretCopies found_;

    // Whether the SDK cut the text: it ends in the cut's mark and is as long
    // as the limit, in UTF-8 bytes within the few of a character cut in
    // half, or in characters where it holds a lone surrogate (one that no
    // UTF-8 encodes, which the SDK cuts by its characters).
    bool was_cut(const std::string& text, size_t characters) const {
        std::string_view mark(CUT_MARK);
        bool limit_long = (text.size() <= text_limit_ && text.size() + 7 > text_limit_) || characters == text_limit_;
        return text_limit_ && limit_long && text.size() >= mark.size() &&
               text.compare(text.size() - mark.size(), mark.size(), mark) == 0;
    }

    NameKind kind_of_key(nb::handle key) const {
        return PyUnicode_Check(key.ptr()) ? names_.kind(utf8(key)) : NameKind::ordinary;
    }

    void remember(const Remembered& value) {
        // A value longer than the budget has no whole copy in a text.
        if (value.text.size() > TEXT_BUDGET) return;
        std::string raw = value.escaped ? unescaped(value.text) : value.text;
        if (characters(raw) < SHORTEST_REMEMBERED_SECRET || raw == FILTERED || is_no_value_word(raw)) return;
        if (found_.full()) return found_.overflow();
        for (const std::string& spelling : spellings(raw)) found_.add(spelling);
    }

    // A text held in data under a credential name: a secret's value goes
    // everywhere, an everyday name's when it has a credential's shape; the
    // token of an authorization value too.
    void remember_held(NameKind kind, nb::handle value) {
        if (!PyUnicode_Check(value.ptr())) return;
        Remembered held = unquoted(utf8(value));
        if (kind == NameKind::secret || has_credential_shape(held.text)) remember(held);
        if (std::optional<std::string_view> token = after_scheme(held.text))
            if (kind == NameKind::secret || has_credential_shape(*token)) remember({std::string(*token), held.escaped});
    }

    // Every text inside a credential's value: a tuple's items, a dict's values.
    void remember_all(NameKind kind, nb::handle value) {
        if (PyDict_Check(value.ptr())) {
            for (nb::handle item : nb::borrow<nb::dict>(value).values()) remember_all(kind, item);
        } else if (PyList_Check(value.ptr())) {
            for (nb::handle item : value) remember_all(kind, item);
        } else {
            remember_held(kind, value);
        }
    }

    nb::object filtered(NameKind kind, nb::handle value) {
        remember_all(kind, value);
        return nb::str(FILTERED);
    }

    nb::object scrub_text(nb::handle text, bool source) {
        std::string s = utf8(text);
        bool over_budget = s.size() > TEXT_BUDGET;
        bool cut = over_budget || was_cut(s, static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
        if (over_budget) s = within_budget(std::move(s), CUT_MARK);
        Findings found;
        TextScan scan(names_, s, found, cut);
        source ? scan.source(0, s.size()) : scan.text(0, s.size());
        if (has_percent_escape(s)) add_decoded_findings(s, source, cut, found);
        for (const Remembered& value : found.remembered) remember(value);
        if (found.removed.empty()) return over_budget ? from_utf8(s) : nb::borrow(text);
        // "[Filtered]" is longer than a short value: many of them may take
        // the text past the budget again (so may a secret's copies, below).
        std::string scrubbed = with_removed(s, found, FILTERED);
        return from_utf8(scrubbed.size() > TEXT_BUDGET ? within_budget(std::move(scrubbed), CUT_MARK) : scrubbed);
    }

    // A text's percent-encoded stretches (an address inside an address's
    // query, a callback, a form body) are read as they decode, to any depth,
    // by the same rules; what they find goes in its encoded form, so that
    // an address inside an address loses what it loses in plain text.
    void add_decoded_findings(const std::string& s, bool source, bool cut, Findings& found) {
        PercentDecoded decoded = percent_decoded(s);
        Findings inner;
        TextScan scan(names_, decoded.text, inner, cut);
        source ? scan.source(0, decoded.text.size()) : scan.text(0, decoded.text.size());
        for (auto [start, end] : inner.removed)
            if (start < end) found.removed.emplace_back(decoded.starts[start], decoded.ends[end - 1]);
        for (Remembered& value : inner.remembered) found.remembered.push_back(std::move(value));
    }

    nb::object visit(nb::handle value, bool source, Place place) {
        if (PyUnicode_Check(value.ptr())) return scrub_text(value, source);
        walk(value, source, place);
        return nb::borrow(value);
    }

    void walk(nb::handle value, bool source, Place place) {
        if (PyDict_Check(value.ptr())) {
            walk_dict(nb::borrow<nb::dict>(value), false, place);
        } else if (PyList_Check(value.ptr())) {
            walk_list(nb::borrow<nb::list>(value), source, place);
        }
    }

    void walk_dict(nb::dict d, bool event, Place place) {
        for (nb::handle key : nb::list(d.keys())) {
            if ((event && is_one_of(key, SDK_FIELDS)) || is_code_name(place, key)) continue;
            NameKind kind = kind_of_key(key);
            d[key] = kind == NameKind::ordinary ? visit(d[key], is_one_of(key, SOURCE_FIELDS), place_of(place, key))
                                                : filtered(kind, d[key]);
        }
    }

    // The kind of name that a list item stands for: the first item of a
    // pair (a header or a form field as a tuple) or a command-line option
    // ("--api-key") followed by its value. Only a key-shaped item counts,
    // not any text that holds a word.
    NameKind kind_of_item(nb::handle item) const {
        if (!PyUnicode_Check(item.ptr())) return NameKind::ordinary;
        Remembered key = unquoted(utf8(item));
        return is_key_shaped(key.text) ? names_.kind(key.text) : NameKind::ordinary;
    }

    static bool is_option(nb::handle item) {
        return PyUnicode_Check(item.ptr()) && unquoted(utf8(item)).text.rfind("--", 0) == 0;
    }

    // A pair whose first item names a credential, and a command line's
    // options, lose the values that follow their names; source lines are
    // lines, not pairs.
    void walk_list(nb::list l, bool source, Place place) {
        size_t size = nb::len(l);
        Place items = place_of(place, nb::none());
        for (size_t i = 0; i < size; ++i) {
            bool names_next = !source && i + 1 < size && (size == 2 || is_option(l[i]));
            NameKind kind = names_next ? kind_of_item(l[i]) : NameKind::ordinary;
            l[i] = visit(l[i], source, items);
            if (kind != NameKind::ordinary) {
                ++i;
                l[i] = filtered(kind, l[i]);
            }
        }
    }

    nb::object without_copies(nb::handle value, Place place) {
        if (!PyUnicode_Check(value.ptr())) {
            remove_copies(value, false, place);
            return nb::borrow(value);
        }
        std::optional<std::string> scrubbed = found_.without_copies(utf8(value));
        if (!scrubbed) return nb::borrow(value);
        return from_utf8(scrubbed->size() > TEXT_BUDGET ? within_budget(std::move(*scrubbed), CUT_MARK) : *scrubbed);
    }

    void remove_copies(nb::handle value, bool event, Place place) {
        if (PyDict_Check(value.ptr())) {
            nb::dict d = nb::borrow<nb::dict>(value);
            for (nb::handle key : nb::list(d.keys()))
                if (!(event && is_one_of(key, SDK_FIELDS)) && !is_code_name(place, key))
                    d[key] = without_copies(d[key], place_of(place, key));
        } else if (PyList_Check(value.ptr())) {
            nb::list l = nb::borrow<nb::list>(value);
            Place items = place_of(place, nb::none());
            for (size_t i = 0; i < nb::len(l); ++i) l[i] = without_copies(l[i], items);
        }
    }
};

}  // namespace scrubbing
