// An HTML tokenizer that builds no tree: start tags, end tags and text in page order, as the HTML tokenizer
// produces them (tag and attribute names without regard to case, character references decoded, comments and
// declarations skipped, the content of script, style, title and the like taken as text).
//
// Time and memory grow linearly with the page, however deeply its elements nest or however badly they are
// formed: there is no stack of open elements, no recursion, no error list, and a tag's attributes are read
// from the page only when asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace flasher_core::html {

// The attributes of one start tag, read from the page on request.
class Attributes {
public:
    // `raw`: the tag's text after its name, up to its closing ">".
    explicit Attributes(std::string_view raw) : raw_(raw) {}
    // The value of the last attribute of that name (given in lower case); none when it is absent.
    std::optional<std::string> last(std::string_view name) const;

private:
    std::string_view raw_;
};

class TokenSink {
public:
    virtual ~TokenSink() = default;
    virtual void start_tag(std::string_view name, const Attributes &attributes) = 0; // name in lower case
    virtual void end_tag(std::string_view name) = 0;                                 // name in lower case
    // Consecutive text may arrive in several pieces.
    virtual void text(std::string_view piece) = 0;
};

// `page` is UTF-8, its line ends already turned into "\n". A tag cut off by the end of the page is dropped, as
// the HTML tokenizer does.
void tokenize(std::string_view page, TokenSink &sink);

// The character reference at the start of `input` (just after its "&"): its text and how many bytes of
// `input` it takes; nothing taken when it is no reference. `in_attribute` keeps the rule of attribute
// values: a name without ";" followed by "=", a letter or a digit stays as written.
struct DecodedReference {
    std::string text;
    std::size_t consumed = 0;
};
DecodedReference decode_reference(std::string_view input, bool in_attribute);

} // namespace flasher_core::html
