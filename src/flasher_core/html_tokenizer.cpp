/*
 * Splits an HTML page into text runs, start tags and end tags for a TokenSink, and decodes
 * character references in text and attribute values. tokenize builds a Tokenizer that walks the
 * page once with a single cursor. It gathers text, with references decoded, in a buffer that is
 * flushed to the sink before each tag and at the end. Start tags pass their lowered name and the
 * raw attribute text; Attributes::last later rescans that text with the same scan_attributes
 * routine and decodes only the value it picks. After raw-text elements the content up to the
 * matching end tag is taken as text: undecoded after script, style and the like, decoded after
 * title and textarea, and after plaintext the whole rest of the page.
 */
#include "flasher_core/html_tokenizer.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace flasher_core::html {

namespace {

struct NamedReference {
    std::string_view name;
    std::string_view text;
};

// decode_named searches this list with std::lower_bound, so the entries must stay ordered by name
// under string_view's comparison.
constexpr NamedReference NAMED_REFERENCES[] = {
#include "flasher_core/html_entities.inc"
};

// "CounterClockwiseContourIntegral;", the longest name of the list.
constexpr std::size_t LONGEST_REFERENCE_NAME = 32;
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr char32_t LAST_CODE_POINT = 0x10FFFF;

// Numeric references to 0x80-0x9F name the characters of Windows-1252, as pages written in it meant them.
constexpr std::array<char32_t, 32> C1_AS_WINDOWS_1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Elements whose content is text up to their own end tag; in the second group references are decoded.
constexpr std::string_view RAW_TEXT_ELEMENTS[] = {"script", "style", "xmp", "iframe", "noembed", "noframes", "noscript"};
constexpr std::string_view ESCAPABLE_RAW_TEXT_ELEMENTS[] = {"title", "textarea"};

// These classifiers test ASCII only, with no locale; a byte of a multibyte UTF-8 sequence is never
// a letter, digit or space.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strings of different lengths never compare equal, so a mere prefix does not match.
bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowered(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Encodes one code point in 1 to 4 bytes; its caller has already replaced surrogates and values
// past 0x10FFFF. Example: 0xE9 gives 0xC3 (0xC0 | 233 >> 6) then 0xA9 (0x80 | 0x29).
void append_utf8(std::string &out, char32_t cp)
{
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

// Called only on characters already checked as digits of the current base; hex letters map without
// regard to case, so 'B' and 'b' both give 11.
int digit_value(char c)
{
    if (is_digit(c))
        return c - '0';
    return lower(c) - 'a' + 10;
}

// `input` starts with "#".
DecodedReference decode_numeric(std::string_view input)
{
    // Skips the "#"; an "x" or "X" right after it selects hexadecimal.
    std::size_t i = 1;
    const bool hex = i < input.size() && (input[i] == 'x' || input[i] == 'X');
    if (hex)
        ++i;
    const std::size_t first_digit = i;
    // Because of the cap below, value is at most 0x110000 before each step, so value * 16 + 15
    // stays well inside 32 bits however many digits follow.
    std::uint32_t value = 0;
    while (i < input.size() && (hex ? is_hex_digit(input[i]) : is_digit(input[i]))) {
        // Past the last code point the value stays just above it: any longer number is as wrong.
        value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit_value(input[i])),
                                        LAST_CODE_POINT + 1);
        ++i;
    }
    // With no digit, as in "&#;" or "&#x;", nothing is consumed and the caller keeps the "&" as
    // text.
    if (i == first_digit)
        return {};
    // A closing ";" is optional and counts in `consumed` when present.
    if (i < input.size() && input[i] == ';')
        ++i;
    char32_t cp = value;
    // Zero, values past 0x10FFFF and surrogate halves become U+FFFD; 0x80-0x9F go through the
    // table, so "#150" takes entry 150 - 128 = 22.
    if (cp == 0 || cp > LAST_CODE_POINT || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = REPLACEMENT_CHARACTER;
    else if (cp >= 0x80 && cp <= 0x9F)
        cp = C1_AS_WINDOWS_1252[cp - 0x80];
    DecodedReference decoded;
    append_utf8(decoded.text, cp);
    // `consumed` counts from the "#": "#x41;" consumes 5 characters and gives "A".
    decoded.consumed = i;
    return decoded;
}

// The longest name of the list that starts `input`.
DecodedReference decode_named(std::string_view input, bool in_attribute)
{
    // The candidate name is the run of ASCII letters and digits, capped at LONGEST_REFERENCE_NAME,
    // plus a following ";" when there is one.
    std::size_t run = 0;
    while (run < input.size() && run < LONGEST_REFERENCE_NAME && is_alnum(input[run]))
        ++run;
    if (run == 0)
        return {};
    const std::size_t candidate = run + (run < input.size() && input[run] == ';' ? 1 : 0);
    // Tries the candidate and then each shorter prefix, so the longest listed name wins: if "not"
    // were listed and "notit;" not, "&notit;" would decode "not" and leave "it;" as text.
    for (std::size_t length = candidate; length > 0; --length) {
        const std::string_view name = input.substr(0, length);
        const auto *found = std::lower_bound(std::begin(NAMED_REFERENCES), std::end(NAMED_REFERENCES), name,
                                             [](const NamedReference &r, std::string_view n) { return r.name < n; });
        if (found == std::end(NAMED_REFERENCES) || found->name != name)
            continue;
        // Inside an attribute, a match without ";" that is followed by "=", a letter or a digit
        // stays undecoded, as in "a&copy=1"; no shorter prefix is tried then.
        if (in_attribute && name.back() != ';' && length < input.size()
            && (input[length] == '=' || is_alnum(input[length])))
            return {};
        return {std::string(found->text), length};
    }
    return {};
}

// Text with its references decoded.
void append_decoded(std::string &out, std::string_view raw, bool in_attribute)
{
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const std::size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(pos));
            return;
        }
        out.append(raw.substr(pos, amp - pos));
        const DecodedReference reference = decode_reference(raw.substr(amp + 1), in_attribute);
        // An unmatched "&" is copied and scanning resumes right after it, so in "&&amp;" the first
        // "&" stays literal and the second starts a reference.
        if (reference.consumed == 0) {
            out += '&';
            pos = amp + 1;
        } else {
            out += reference.text;
            pos = amp + 1 + reference.consumed;
        }
    }
}

// Walks the attributes of a tag from `pos` (just after its name) to its ">", calling
// visit(raw name, raw value) for each. Returns the position of the ">", or npos when the page ends
// first.
template <typename Visit>
std::size_t scan_attributes(std::string_view in, std::size_t pos, Visit &&visit)
{
    for (;;) {
        // Spaces and stray "/" between attributes are skipped, so the "/" of a self-closing tag is
        // never read as a name.
        while (pos < in.size() && (is_space(in[pos]) || in[pos] == '/'))
            ++pos;
        if (pos >= in.size())
            return std::string_view::npos;
        if (in[pos] == '>')
            return pos;
        // An attribute name runs to a space, "/", ">" or "="; a leading "=" belongs to it.
        const std::size_t name_start = pos++;
        while (pos < in.size() && !is_space(in[pos]) && in[pos] != '/' && in[pos] != '>' && in[pos] != '=')
            ++pos;
        const std::string_view name = in.substr(name_start, pos - name_start);
        std::size_t after_name = pos;
        while (after_name < in.size() && is_space(in[after_name]))
            ++after_name;
        // When no "=" follows the name, spaces allowed between, the attribute gets an empty value
        // and scanning goes on from the next non-space.
        if (after_name >= in.size() || in[after_name] != '=') {
            visit(name, std::string_view{});
            pos = after_name;
            continue;
        }
        pos = after_name + 1;
        while (pos < in.size() && is_space(in[pos]))
            ++pos;
        // An "=" at the very end of the page, like an unclosed quote below, returns npos: the tag
        // never closes.
        if (pos >= in.size())
            return std::string_view::npos;
        // A quoted value runs to the same quote character and may hold spaces, ">" and the other
        // kind of quote.
        if (in[pos] == '"' || in[pos] == '\'') {
            const std::size_t close = in.find(in[pos], pos + 1);
            if (close == std::string_view::npos)
                return std::string_view::npos;
            visit(name, in.substr(pos + 1, close - pos - 1));
            pos = close + 1;
        } else {
            // An unquoted value ends only at a space or ">", so a "/" inside it, as in href=a/b,
            // is kept.
            const std::size_t value_start = pos;
            while (pos < in.size() && !is_space(in[pos]) && in[pos] != '>')
                ++pos;
            visit(name, in.substr(value_start, pos - value_start));
        }
    }
}

// Holds the page, the cursor pos_ and the pending text_; every step below starts at pos_ and
// leaves it past what it consumed, so run always moves forward.
class Tokenizer {
public:
    Tokenizer(std::string_view in, TokenSink &sink) : in_(in), sink_(sink) {}

    void run()
    {
        while (pos_ < in_.size()) {
            // Only "<" and "&" need handling; everything between them goes into text_ unchanged.
            const std::size_t next = in_.find_first_of("<&", pos_);
            if (next == std::string_view::npos) {
                text_.append(in_.substr(pos_));
                break;
            }
            text_.append(in_.substr(pos_, next - pos_));
            pos_ = next;
            if (in_[pos_] == '&')
                reference_in_text();
            else
                markup();
        }
        flush_text();
    }

private:
    // Returns '\0' past the end, which matches none of the characters the look-ahead checks test
    // for, so they need no bounds test.
    char at(std::size_t i) const { return i < in_.size() ? in_[i] : '\0'; }

    // Runs before each tag reaches the sink and once at the end, so text and tags keep page order
    // and no empty text token is ever sent.
    void flush_text()
    {
        if (!text_.empty())
            sink_.text(text_);
        text_.clear();
    }

    void reference_in_text()
    {
        // Outside attributes a name without ";" is decoded even before "=" or a letter, unlike in
        // Attributes::last.
        const DecodedReference reference = decode_reference(in_.substr(pos_ + 1), false);
        if (reference.consumed == 0) {
            text_ += '&';
            ++pos_;
        } else {
            text_ += reference.text;
            pos_ += 1 + reference.consumed;
        }
    }

    // At a "<".
    void markup()
    {
        // A letter after "<" opens a start tag, and "/" plus a letter an end tag. "!--" opens a
        // comment; any other "!", or a "?", opens a bogus comment. Anything else leaves "<" as
        // text, as in "a < b".
        const char c1 = at(pos_ + 1);
        if (is_alpha(c1)) {
            start_tag();
        } else if (c1 == '/') {
            const char c2 = at(pos_ + 2);
            if (is_alpha(c2)) {
                end_tag();
            } else if (c2 == '>') {
                pos_ += 3; // "</>" is nothing
            } else if (pos_ + 2 >= in_.size()) {
                text_ += "</";
                pos_ = in_.size();
            } else {
                bogus_comment(pos_ + 2);
            }
        } else if (c1 == '!') {
            // c1 being '!' means pos_ + 2 is at most the page size, so this substr never starts
            // past the end.
            if (in_.substr(pos_ + 2, 2) == "--")
                comment(pos_ + 4);
            else
                bogus_comment(pos_ + 2); // a document type, CDATA outside foreign content, anything else
        } else if (c1 == '?') {
            bogus_comment(pos_ + 1);
        } else {
            text_ += '<';
            ++pos_;
        }
    }

    // Drops everything up to and including the next ">", or the rest of the page when none
    // follows; nothing reaches the sink.
    void bogus_comment(std::size_t from)
    {
        const std::size_t close = in_.find('>', from);
        pos_ = close == std::string_view::npos ? in_.size() : close + 1;
    }

    // After "<!--": ends at "-->" or "--!>"; "<!-->" and "<!--->" end at once.
    void comment(std::size_t from)
    {
        if (at(from) == '>') {
            pos_ = from + 1;
            return;
        }
        if (at(from) == '-' && at(from + 1) == '>') {
            pos_ = from + 2;
            return;
        }
        // A "--" followed by neither ">" nor "!>" does not end the comment, and the search
        // restarts one character later, so "--->" is still found; an unterminated comment swallows
        // the rest of the page.
        for (std::size_t p = from;;) {
            const std::size_t dashes = in_.find("--", p);
            if (dashes == std::string_view::npos) {
                pos_ = in_.size();
                return;
            }
            if (at(dashes + 2) == '>') {
                pos_ = dashes + 3;
                return;
            }
            if (at(dashes + 2) == '!' && at(dashes + 3) == '>') {
                pos_ = dashes + 4;
                return;
            }
            p = dashes + 1;
        }
    }

    // A tag name runs from `from` to a space, "/" or ">".
    std::size_t name_end(std::size_t from) const
    {
        std::size_t p = from;
        while (p < in_.size() && !is_space(in_[p]) && in_[p] != '/' && in_[p] != '>')
            ++p;
        return p;
    }

    void start_tag()
    {
        const std::size_t name_start = pos_ + 1;
        const std::size_t after_name = name_end(name_start);
        // This attribute scan only finds the ">" that closes the tag; values are decoded later, on
        // demand, by Attributes::last.
        const std::size_t close = scan_attributes(in_, after_name, [](std::string_view, std::string_view) {});
        // An unclosed tag drops the rest of the page; run still flushes the text before it.
        if (close == std::string_view::npos) {
            pos_ = in_.size();
            return;
        }
        // The lowered name is what the sink receives and what the element checks below test, so
        // "<SCRIPT>" also switches to raw text.
        const std::string name = lowered(in_.substr(name_start, after_name - name_start));
        flush_text();
        sink_.start_tag(name, Attributes(in_.substr(after_name, close - after_name)));
        pos_ = close + 1;
        // plaintext has no end tag: the rest of the page becomes text.
        if (name == "plaintext") {
            text_.append(in_.substr(pos_));
            pos_ = in_.size();
        } else if (std::find(std::begin(RAW_TEXT_ELEMENTS), std::end(RAW_TEXT_ELEMENTS), name)
                   != std::end(RAW_TEXT_ELEMENTS)) {
            raw_text_until_end_of(name, false);
        } else if (std::find(std::begin(ESCAPABLE_RAW_TEXT_ELEMENTS), std::end(ESCAPABLE_RAW_TEXT_ELEMENTS), name)
                   != std::end(ESCAPABLE_RAW_TEXT_ELEMENTS)) {
            raw_text_until_end_of(name, true);
        }
    }

    // Text up to "</name" followed by a space, "/" or ">", or to the end of the page.
    void raw_text_until_end_of(std::string_view name, bool decode)
    {
        std::size_t end = pos_;
        for (;;) {
            end = in_.find("</", end);
            if (end == std::string_view::npos) {
                end = in_.size();
                break;
            }
            // The end tag must match the name in any case and be followed by a space, "/" or ">";
            // "</scripts>" does not end a script, nor does "</script" at the very end of the page,
            // where at() gives '\0'.
            const char after = at(end + 2 + name.size());
            if (equal_ignoring_case(in_.substr(end + 2, name.size()), name)
                && (is_space(after) || after == '/' || after == '>'))
                break;
            end += 2;
        }
        if (decode)
            append_decoded(text_, in_.substr(pos_, end - pos_), false);
        else
            text_.append(in_.substr(pos_, end - pos_));
        // pos_ stops at the "</" so that run's next step reads the end tag itself through markup.
        pos_ = end;
    }

    void end_tag()
    {
        const std::size_t name_start = pos_ + 2;
        const std::size_t after_name = name_end(name_start);
        // An end tag's attributes mean nothing, but its ">" is found the same way.
        const std::size_t close = scan_attributes(in_, after_name, [](std::string_view, std::string_view) {});
        if (close == std::string_view::npos) {
            pos_ = in_.size();
            return;
        }
        flush_text();
        sink_.end_tag(lowered(in_.substr(name_start, after_name - name_start)));
        pos_ = close + 1;
    }

    std::string_view in_;
    TokenSink &sink_;
    std::size_t pos_ = 0;
    std::string text_;
};

} // namespace

// Dispatches on the first character after "&": "#" leads to a numeric reference, anything else to
// a named one; empty input consumes nothing.
DecodedReference decode_reference(std::string_view input, bool in_attribute)
{
    if (input.empty())
        return {};
    if (input.front() == '#')
        return decode_numeric(input);
    return decode_named(input, in_attribute);
}

// Rescans the raw attribute text kept from the tag; when a name repeats, the last occurrence wins,
// and only that value is decoded, under attribute rules.
std::optional<std::string> Attributes::last(std::string_view name) const
{
    std::optional<std::string_view> raw_value;
    scan_attributes(raw_, 0, [&](std::string_view n, std::string_view value) {
        if (equal_ignoring_case(n, name))
            raw_value = value;
    });
    if (!raw_value)
        return std::nullopt;
    std::string value;
    append_decoded(value, *raw_value, true);
    return value;
}

void tokenize(std::string_view page, TokenSink &sink)
{
    // The Tokenizer lives only for this call and calls the sink synchronously as it walks the
    // page.
    Tokenizer(page, sink).run();
}

} // namespace flasher_core::html
