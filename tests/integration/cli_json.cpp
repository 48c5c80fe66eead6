/*
 * Reads a text that must be exactly one flat JSON object, whose values are strings, numbers,
 * booleans or null; nested objects and arrays are refused. ParseJsonObject clears the result, lets
 * a Reader walk the text once from left to right, and then requires that only whitespace is left.
 * The reading methods share one position and one error text, and a false return travels straight
 * up to the caller. Keys are kept in document order beside the lookup by name, and numbers stay as
 * written.
 */
#include "integration/cli_json.h"

#include <cstdint>

namespace cli_test {
namespace {

// Keeps position_ at or below text_.size(), which the methods rely on when they index or compare
// from it. The text is held by reference and must outlive the Reader.
class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    bool Object(JsonObject* object);
    bool AtEnd()
    {
        SkipSpace();
        return position_ == text_.size();
    }
    // The offset is where reading stopped, not where the faulty token began: {"a" 1} gives
    // "expected ':' at offset 5", as the space has been skipped.
    std::string Error() const { return error_ + " at offset " + std::to_string(position_); }

private:
    // Returns false so that callers can fail in one expression. A later call replaces the reason,
    // as when Escape turns HexQuad's message into "bad escape".
    bool Fail(const std::string& reason)
    {
        error_ = reason;
        return false;
    }
    void SkipSpace()
    {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                            text_[position_] == '\n' || text_[position_] == '\r')) {
            ++position_;
        }
    }
    bool Take(char expected)
    {
        SkipSpace();
        if (position_ < text_.size() && text_[position_] == expected) {
            ++position_;
            return true;
        }
        return Fail(std::string("expected '") + expected + "'");
    }
    // Unlike Take, a mismatch records no error and a match is not consumed, though leading
    // whitespace is.
    bool Peek(char expected)
    {
        SkipSpace();
        return position_ < text_.size() && text_[position_] == expected;
    }
    // A text that ends early compares unequal, so no length check is needed. What follows the word
    // is not examined: in "truex" the x is left for Object to refuse.
    bool Literal(const char* word)
    {
        const std::string expected = word;
        if (text_.compare(position_, expected.size(), expected) != 0) {
            return Fail("expected " + expected);
        }
        position_ += expected.size();
        return true;
    }
    bool Digits()
    {
        const std::size_t start = position_;
        while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
            ++position_;
        }
        return position_ > start || Fail("expected a digit");
    }
    bool HexQuad(uint32_t* value);
    bool Escape(std::string* out);
    bool String(std::string* out);
    bool Number(std::string* out);
    bool Value(JsonValue* value);

    const std::string& text_;
    std::size_t position_ = 0;
    std::string error_;
};

// Expects a code point up to 0x10FFFF that is no surrogate, which Escape ensures. For example,
// 0xE9 takes the two-byte form and becomes C3 A9.
void AppendUtf8(uint32_t codePoint, std::string* out)
{
    if (codePoint < 0x80) {
        *out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        *out += static_cast<char>(0xC0 | (codePoint >> 6));
        *out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        *out += static_cast<char>(0xE0 | (codePoint >> 12));
        *out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (codePoint >> 18));
        *out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

bool Reader::HexQuad(uint32_t* value)
{
    *value = 0;
    // The position moves only past valid digits, so a failure leaves it on the offending
    // character. The digits 00e9 build up 0, 0, 14 and then 14 * 16 + 9 = 233.
    for (int i = 0; i < 4; ++i, ++position_) {
        const char c = position_ < text_.size() ? text_[position_] : '\0';
        const int digit = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
        if (digit < 0) {
            return Fail("bad \\u escape");
        }
        *value = *value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
}

bool Reader::Escape(std::string* out)
{
    // The two strings are parallel: n is at index 5 of the first, and the line feed it stands for
    // is at index 5 of the second.
    static const std::string kSimple = "\"\\/bfnrt";
    static const std::string kDecoded = "\"\\/\b\f\n\r\t";
    // At the end of the text c becomes NUL, which is in neither kSimple nor equal to 'u', so a
    // trailing backslash fails as a bad escape.
    const char c = position_ < text_.size() ? text_[position_++] : '\0';
    if (kSimple.find(c) != std::string::npos) {
        *out += kDecoded[kSimple.find(c)];
        return true;
    }
    uint32_t unit = 0;
    if (c != 'u' || !HexQuad(&unit)) {
        return Fail("bad escape");
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return Fail("lone low surrogate");
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        uint32_t low = 0;
        if (!Literal("\\u") || !HexQuad(&low) || low < 0xDC00 || low > 0xDFFF) {
            return Fail("high surrogate without its low half");
        }
        // Each half carries ten bits above the 0x10000 base: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(unit, out);
    return true;
}

// The length of the well-formed UTF-8 character at text[at] beyond ASCII,
// after the table of RFC 3629 §4; 0 when it is ill-formed.
std::size_t Utf8Length(const std::string& text, std::size_t at)
{
    struct Form {
        unsigned char leadLow, leadHigh, secondLow, secondHigh;
        std::size_t length;
    };
    // The lead ranges do not overlap, so the first match decides. The narrower second-byte ranges
    // shut out overlong forms, surrogates and values above 0x10FFFF: E0 80 80 fails because 80 is
    // below A0.
    static const Form kForms[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    // Past the end this yields 0, which is below every lower bound, so a truncated character is
    // ill-formed without a separate check.
    const auto byte = [&text](std::size_t index) {
        return index < text.size() ? static_cast<unsigned char>(text[index]) : 0;
    };
    for (const Form& form : kForms) {
        if (byte(at) < form.leadLow || byte(at) > form.leadHigh) {
            continue;
        }
        if (byte(at + 1) < form.secondLow || byte(at + 1) > form.secondHigh) {
            return 0;
        }
        for (std::size_t index = 2; index < form.length; ++index) {
            if (byte(at + index) < 0x80 || byte(at + index) > 0xBF) {
                return 0;
            }
        }
        return form.length;
    }
    return 0;
}

bool Reader::String(std::string* out)
{
    if (!Take('"')) {
        return false;
    }
    while (position_ < text_.size()) {
        const unsigned char c = static_cast<unsigned char>(text_[position_++]);
        if (c == '"') {
            return true;
        }
        if (c < 0x20) {
            return Fail("raw control byte in a string");
        }
        if (c >= 0x80) {
            const std::size_t length = Utf8Length(text_, position_ - 1);
            if (length == 0) {
                return Fail("ill-formed UTF-8 in a string");
            }
            // The position is already one past the lead byte, hence the step back for the copy and
            // the advance by length - 1.
            out->append(text_, position_ - 1, length);
            position_ += length - 1;
            continue;
        }
        if (c == '\\') {
            if (!Escape(out)) {
                return false;
            }
        } else {
            *out += static_cast<char>(c);
        }
    }
    return Fail("unterminated string");
}

bool Reader::Number(std::string* out)
{
    const std::size_t start = position_;
    if (position_ < text_.size() && text_[position_] == '-') {
        ++position_;
    }
    // A leading 0 ends the integer part, so in 01 the 1 is left over and Object fails where it
    // expects a comma or a brace.
    if (position_ < text_.size() && text_[position_] == '0') {
        ++position_;
    } else if (!Digits()) {
        return false;
    }
    if (position_ < text_.size() && text_[position_] == '.') {
        ++position_;
        if (!Digits()) {
            return false;
        }
    }
    if (position_ < text_.size() && (text_[position_] == 'e' || text_[position_] == 'E')) {
        ++position_;
        if (position_ < text_.size() && (text_[position_] == '+' || text_[position_] == '-')) {
            ++position_;
        }
        if (!Digits()) {
            return false;
        }
    }
    *out = text_.substr(start, position_ - start);
    return true;
}

// The first character alone picks the kind. The kind may be set before the rest proves wrong, but
// Object drops the value on failure.
bool Reader::Value(JsonValue* value)
{
    SkipSpace();
    const char c = position_ < text_.size() ? text_[position_] : '\0';
    if (c == '"') {
        value->kind = JsonValue::Kind::kString;
        return String(&value->text);
    }
    if (c == 't' || c == 'f') {
        value->kind = JsonValue::Kind::kBool;
        value->boolean = c == 't';
        return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
        value->kind = JsonValue::Kind::kNull;
        return Literal("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        value->kind = JsonValue::Kind::kNumber;
        return Number(&value->text);
    }
    return Fail("expected a string, number, true, false or null");
}

bool Reader::Object(JsonObject* object)
{
    if (!Take('{')) {
        return false;
    }
    // The empty object is settled before the loop, since each round demands a key; that also
    // refuses a trailing comma, as in {"a":1,}.
    if (Peek('}')) {
        return Take('}');
    }
    do {
        std::string key;
        JsonValue value;
        if (!String(&key) || !Take(':') || !Value(&value)) {
            return false;
        }
        if (!object->members.emplace(key, value).second) {
            return Fail("duplicate key " + key);
        }
        object->keys.push_back(key);
    } while (Peek(',') && Take(','));
    return Take('}');
}

}  // namespace

// The error is written only on failure, and the object may then hold the members read up to that
// point.
bool ParseJsonObject(const std::string& text, JsonObject* object, std::string* error)
{
    *object = JsonObject{};
    Reader reader(text);
    if (!reader.Object(object)) {
        *error = reader.Error();
        return false;
    }
    // Object stops after its closing brace, so this is what refuses {} {}.
    if (!reader.AtEnd()) {
        *error = "text after the object";
        return false;
    }
    return true;
}

}  // namespace cli_test
