/*
 * Reads JSON text through nlohmann's event-driven parser and gives checked, typed access to the
 * values. Reading first scans the text for nesting that is too deep, then feeds the parser's
 * events to a handler that builds the document, builds it while handing chosen array elements to a
 * callback, or only checks it; all three stop at a member name repeated within one object. Access
 * by key goes through one lookup that counts a null member as absent: the required forms then
 * throw, the optional ones return nothing, and both throw when a present value has the wrong type.
 * Broken text is reported as FormatError, a value of the wrong type as TypeError.
 */
#include "core/json.h"
#include "core/json_elements.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace kr::json {
namespace {

// Names the type that was found but not the value. Being noreturn, it lets a caller such as asInt
// end on it without a return.
[[noreturn]] void typeFailure(std::string_view key, std::string_view expected, const Json &got)
{
    throw TypeError("Expected " + std::string(expected) + " for '" + std::string(key) + "', got " +
                    std::string(got.type_name()));
}

// A null member counts as missing, because find reports it so. The reference points into the
// object and must not outlive it.
const Json &required(const Json &object, std::string_view key, std::string_view expected)
{
    const Json *value = find(object, key);
    if (!value)
        throw TypeError("Missing " + std::string(expected) + " '" + std::string(key) + "'");
    return *value;
}

// Writing, comparing and copying values recurse once per level: a text from
// outside nested a hundred thousand levels deep would overflow the stack.
constexpr int maxDepth = 512;

// Uses a loop and a counter, so the scan itself cannot overflow the stack, and it must run before
// any handler builds a value. 512 open brackets pass; the 513th throws.
void checkDepth(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string, while in \\" the second backslash is skipped and the quote does end it.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                throw FormatError("Invalid JSON: nested deeper than " + std::to_string(maxDepth) + " levels");
        } else if (c == ']' || c == '}') {
            // The kind of bracket is not matched here; the parser refuses a wrong or stray closer
            // at that point, so a count below zero does no harm.
            --depth;
        }
    }
}

// Builds a document as nlohmann's builder does, except that a member named
// twice in one object stops the reading: the builder would keep the last
// value where other readers kept the first, so no reader takes such a text.
class DomBuilder {
    using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    // Both the builder and _root refer to the caller's value, which must outlive this object.
    explicit DomBuilder(Json &root) : _root(root), _builder(root) {}

    bool null() { return _builder.null(); }
    bool boolean(bool value) { return _builder.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return _builder.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return _builder.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &text)
    {
        return _builder.number_float(value, text);
    }
    bool string(Json::string_t &value) { return _builder.string(value); }
    bool binary(Json::binary_t &value) { return _builder.binary(value); }
    // The builder has to add the container before opened() runs, since opened() looks it up in its
    // parent.
    bool start_object(std::size_t size) { return opened(_builder.start_object(size)); }
    bool start_array(std::size_t size) { return opened(_builder.start_array(size)); }
    bool end_object()
    {
        // Popped in step with the builder, so that the next key is checked against the enclosing
        // object.
        _open.pop_back();
        return _builder.end_object();
    }
    bool end_array()
    {
        _open.pop_back();
        return _builder.end_array();
    }
    // The builder adds the member's place to the object; an object that does
    // not grow held the name already.
    bool key(Json::string_t &name)
    {
        // For {"a":1,"a":2} the first key grows the object from 0 to 1 members; the second leaves
        // it at 1, so the name is kept for the message and false stops the parser.
        Json &object = *_open.back();
        const auto before = object.size();
        _builder.key(name);
        if (object.size() != before)
            return true;
        _repeated = name;
        return false;
    }
    // The builder throws here instead of returning false, so syntax errors leave the parser as
    // Json::exception and a false result is left to mean a repeated name.
    bool parse_error(std::size_t position, const std::string &token, const nlohmann::detail::exception &error)
    {
        return _builder.parse_error(position, token, error);
    }

    const std::optional<std::string> &repeated() const { return _repeated; }

private:
    // The container just opened is the document itself, or the newest value
    // of the one it is in (a member's name is always new there).
    bool opened(bool ok)
    {
        // Taking back() as the newest member needs a Json whose objects keep insertion order. The
        // stored pointers stay valid because a container gains values only while it is the
        // innermost open one, so no ancestor moves its children while one of them is open.
        _open.push_back(_open.empty() ? &_root : &_open.back()->back());
        return ok;
    }

    Json &_root;
    Builder _builder;
    std::vector<Json *> _open;
    std::optional<std::string> _repeated;
};

// A reading that a builder stopped: only a repeated member does.
[[noreturn]] void stopped(const std::optional<std::string> &repeated)
{
    // The name goes through dump so that quotes and control characters in it appear escaped.
    throw FormatError("Invalid JSON: the member " + (repeated ? dump(Json(*repeated)) : std::string("?")) +
                      " is repeated");
}

// Whether a text would parse, with nothing built: the names of the objects
// open at the moment, each object's from its start in `_names`.
class Checker : public nlohmann::json_sax<Json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override
    {
        // Remembers where this object's names begin. In {"a":{"b":1},"c":2} the inner object
        // starts at slot 1 and puts "b" there.
        _starts.push_back(_used);
        return true;
    }
    bool end_object() override
    {
        // Drops the closed object's names by moving the end back; in the example above "c" then
        // overwrites "b" in slot 1.
        _used = _starts.back();
        _starts.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool key(string_t &name) override
    {
        // Only the innermost object's names are compared, so the same name may appear at different
        // levels. The scan is linear, so the cost for one object grows with the square of its
        // member count.
        for (size_t i = _starts.back(); i < _used; ++i)
            if (_names[i] == name)
                return false;
        // The names' buffers are kept for the next objects.
        if (_used == _names.size())
            _names.push_back(name);
        else
            _names[_used] = name;
        ++_used;
        return true;
    }
    // Returning false instead of throwing lets readable() answer a syntax error with a plain
    // false.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    std::vector<std::string> _names;
    // Slots below this hold names of open objects; those from it onwards are spare buffers.
    size_t _used = 0;
    std::vector<size_t> _starts;
};

// Builds the document as the plain parse does, except for the elements of the
// arrays at `paths`: each of those is built on its own and handed over whole.
class ElementReader {

public:
    // The paths and the callback are held by reference and must live until the parse ends.
    ElementReader(Json &root, const std::vector<std::vector<std::string>> &paths, const ElementSink &take)
        : _document(root), _paths(paths), _take(take)
    {
        for (const auto &path : paths)
            _longestPath = std::max(_longestPath, path.size());
        // Keys are stored by the depth of the object they are in, which starts at 1, so slot 0
        // stays unused and one extra slot is needed.
        _keys.resize(_longestPath + 1);
    }

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &) { return scalar(value); }
    bool string(Json::string_t &value) { return scalar(std::move(value)); }
    bool binary(Json::binary_t &value) { return scalar(std::move(value)); }
    bool start_object(std::size_t size) { return open(false, size); }
    bool start_array(std::size_t size) { return open(true, size); }
    bool end_object() { return close(false); }
    bool end_array() { return close(true); }

    // Keys inside an element go to its own builder and leave _keys alone, so the path to the array
    // still matches for the next element. Keys deeper than the longest path are not stored, as no
    // path could use them.
    bool key(Json::string_t &key)
    {
        if (_element)
            return _element->key(key);
        // The key names the value one level below the object it is in.
        if (_open.size() <= _longestPath)
            _keys[_open.size()] = key;
        return _document.key(key);
    }

    bool parse_error(std::size_t position, const std::string &token, const nlohmann::detail::exception &error)
    {
        return _document.parse_error(position, token, error);
    }

    const std::optional<std::string> &repeated() const
    {
        // An element stopped by a repeated name is still set, because only close() resets it, so
        // its builder is asked first.
        return _element && _element->repeated() ? _element->repeated() : _document.repeated();
    }

private:
    // The path the next value of the document is an element of, if any.
    std::optional<size_t> pathHere() const
    {
        const size_t depth = _open.size();
        // Only a value directly inside an array can be an element; the root value and object
        // members never are.
        if (depth == 0 || !_open.back())
            return std::nullopt;
        // For the path data, items in {"data":{"items":[7]}}, the open containers at 7 are object,
        // object, array: depth 3 is path length 2 plus 1, and _keys[1] and _keys[2] hold the two
        // names. An empty path matches the elements of a root array. If a path is listed twice,
        // the first index gets them all.
        for (size_t p = 0; p < _paths.size(); ++p) {
            const auto &path = _paths[p];
            if (depth != path.size() + 1)
                continue;
            bool match = true;
            // The containers above the array must be objects. An array takes no keys, so beneath
            // one the slot could still hold a name left by an earlier sibling.
            for (size_t d = 0; d < path.size() && match; ++d)
                match = !_open[d] && _keys[d + 1] == path[d];
            if (match)
                return p;
        }
        return std::nullopt;
    }

    template <class Value>
    bool scalar(Value &&value)
    {
        if (_element)
            return forward(std::forward<Value>(value));
        // A plain element is handed over at once and never reaches the document, where its array
        // stays empty.
        if (const auto path = pathHere()) {
            _take(*path, Json(std::forward<Value>(value)));
            return true;
        }
        return forwardTo(_document, std::forward<Value>(value));
    }

    template <class Value>
    bool forward(Value &&value)
    {
        return forwardTo(*_element, std::forward<Value>(value));
    }

    template <class Value>
    static bool forwardTo(DomBuilder &builder, Value &&value)
    {
        using V = std::decay_t<Value>;
        // Chooses the builder's event by the value's type; decay removes the reference that lvalue
        // arguments bring. The float's source text is passed empty because the builder stores only
        // the number.
        if constexpr (std::is_same_v<V, std::nullptr_t>)
            return builder.null();
        else if constexpr (std::is_same_v<V, bool>)
            return builder.boolean(value);
        else if constexpr (std::is_same_v<V, Json::number_integer_t>)
            return builder.number_integer(value);
        else if constexpr (std::is_same_v<V, Json::number_unsigned_t>)
            return builder.number_unsigned(value);
        else if constexpr (std::is_same_v<V, Json::number_float_t>)
            return builder.number_float(value, Json::string_t());
        else if constexpr (std::is_same_v<V, Json::string_t>)
            return builder.string(value);
        else
            return builder.binary(value);
    }

    // pathHere() has to be asked before the new container is pushed, since it judges the place the
    // container will stand in. Within an element only _elementDepth is counted and _open stays as
    // it was.
    bool open(bool array, std::size_t size)
    {
        if (!_element) {
            if (const auto path = pathHere()) {
                // The value was moved away with the previous element, so it is made null again
                // before a new builder takes a reference to it.
                _elementValue = Json();
                _element.emplace(_elementValue);
                _elementPath = *path;
                _elementDepth = 0;
            }
        }
        if (_element) {
            ++_elementDepth;
            return array ? _element->start_array(size) : _element->start_object(size);
        }
        _open.push_back(array);
        return array ? _document.start_array(size) : _document.start_object(size);
    }

    bool close(bool array)
    {
        if (_element) {
            const bool ok = array ? _element->end_array() : _element->end_object();
            // For the element {"a":[1]} the depth goes 1, 2, 1, 0, and only the last step hands it
            // over. The builder is dropped first because it refers to the value that is then moved
            // out.
            if (--_elementDepth == 0) {
                _element.reset();
                _take(_elementPath, std::move(_elementValue));
            }
            return ok;
        }
        _open.pop_back();
        return array ? _document.end_array() : _document.end_object();
    }

    DomBuilder _document;
    const std::vector<std::vector<std::string>> &_paths;
    const ElementSink &_take;
    size_t _longestPath = 0;
    // Whether each container open in the document is an array, outermost first.
    std::vector<bool> _open;
    std::vector<std::string> _keys;
    // The element being built, apart from the document.
    Json _elementValue;
    // Set only between the opening and closing of an element that is an object or array; while
    // set, it receives every event except a parse error.
    std::optional<DomBuilder> _element;
    size_t _elementPath = 0;
    size_t _elementDepth = 0;
};

} // namespace

// Compact output on one line. Invalid UTF-8 is replaced instead of throwing, so this can also be
// used while building error messages.
std::string dump(const Json &value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The whole text must be one value: empty text or anything but whitespace after the value is a
// FormatError.
Json parse(std::string_view text)
{
    checkDepth(text);
    Json root;
    DomBuilder builder(root);
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &builder))
            stopped(builder.repeated());
    } catch (const Json::exception &e) {
        throw FormatError(std::string("Invalid JSON: ") + e.what());
    }
    return root;
}

// Applies the same depth limit and repeated-name rule as parse; a change to either rule must be
// made for both.
bool readable(std::string_view text)
{
    try {
        checkDepth(text);
    } catch (const FormatError &) {
        return false;
    }
    Checker checker;
    return Json::sax_parse(text.begin(), text.end(), &checker);
}

// The callback gets the index into paths and the element, in text order. Elements are handed over
// before the rest of the text is checked, so a caller must be ready to discard them if this
// throws.
Json parse(std::string_view text, const std::vector<std::vector<std::string>> &paths, const ElementSink &take)
{
    checkDepth(text);
    Json root;
    ElementReader reader(root, paths, take);
    // The callback runs inside this block too, so a Json::exception it throws also comes out as a
    // FormatError.
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &reader))
            stopped(reader.repeated());
    } catch (const Json::exception &e) {
        throw FormatError(std::string("Invalid JSON: ") + e.what());
    }
    return root;
}

// Well-formed text such as [1] or null is refused with FormatError, the same type as broken text.
Json parseObject(std::string_view text)
{
    Json value = parse(text);
    if (!value.is_object())
        throw FormatError("Expected a JSON object");
    return value;
}

// A value that is not an object throws even if the caller treats the key as optional. The pointer
// is valid only while the object lives unchanged.
const Json *find(const Json &object, std::string_view key)
{
    if (!object.is_object())
        throw TypeError("Expected an object, got " + std::string(object.type_name()));
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::string asString(const Json &value, std::string_view what)
{
    if (!value.is_string())
        typeFailure(what, "text", value);
    return value.get<std::string>();
}

int64_t asInt(const Json &value, std::string_view what)
{
    // Non-negative integers are read as unsigned; above the signed range they
    // would wrap to negative values.
    if (value.is_number_unsigned()) {
        // 9223372036854775807 passes; 9223372036854775808 throws.
        if (value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
            return int64_t(value.get<uint64_t>());
        throw TypeError("Expected a 64-bit integer for '" + std::string(what) + "', got " + dump(value));
    }
    // is_number_integer() is also true for unsigned values, so the unsigned case has to come
    // first. A float such as 1.0 is refused.
    if (value.is_number_integer())
        return value.get<int64_t>();
    typeFailure(what, "an integer", value);
}

// Rounds towards zero: 2.9 gives 2 and -2.9 gives -2. Anything but a float follows the rules of
// asInt.
int64_t asTruncatedInt(const Json &value, std::string_view what)
{
    if (!value.is_number_float())
        return asInt(value, what);
    const double truncated = std::trunc(value.get<double>());
    // 2^63 is exactly representable; every double below it and at or above
    // -2^63 converts without overflow. NaN fails both tests.
    constexpr double limit = 9223372036854775808.0;
    // Written as a negated range so that NaN is refused as well.
    if (!(truncated >= -limit && truncated < limit))
        throw TypeError("Expected a 64-bit integer for '" + std::string(what) + "', got " + dump(value));
    return int64_t(truncated);
}

Timestamp asTimestamp(const Json &value, std::string_view what)
{
    return Timestamp::parse(asString(value, what));
}

// Empty text is accepted; only an absent or null member is missing.
std::string requireString(const Json &object, std::string_view key)
{
    return asString(required(object, key, "text"), key);
}

// No conversion: 0, 1 and "true" are refused.
bool requireBool(const Json &object, std::string_view key)
{
    const Json &value = required(object, key, "boolean");
    if (!value.is_boolean())
        typeFailure(key, "a boolean", value);
    return value.get<bool>();
}

int64_t requireInt(const Json &object, std::string_view key)
{
    return asInt(required(object, key, "integer"), key);
}

// Integers are accepted too, but beyond 2^53 a double may not hold them exactly.
double requireNumber(const Json &object, std::string_view key)
{
    const Json &value = required(object, key, "number");
    if (!value.is_number())
        typeFailure(key, "a number", value);
    return value.get<double>();
}

Timestamp requireTimestamp(const Json &object, std::string_view key)
{
    return asTimestamp(required(object, key, "date"), key);
}

const Json &requireObject(const Json &object, std::string_view key)
{
    const Json &value = required(object, key, "object");
    if (!value.is_object())
        typeFailure(key, "an object", value);
    return value;
}

const Json &requireArray(const Json &object, std::string_view key)
{
    const Json &value = required(object, key, "list");
    if (!value.is_array())
        typeFailure(key, "a list", value);
    return value;
}

// Empty means absent or null. A wrong type still throws, so bad data is not mistaken for missing
// data.
std::optional<std::string> optString(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    return asString(*value, key);
}

std::optional<bool> optBool(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean())
        typeFailure(key, "a boolean", *value);
    return value->get<bool>();
}

std::optional<int64_t> optInt(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    return asInt(*value, key);
}

// Unlike optInt, accepts a fraction or a whole float such as 3.0.
std::optional<int64_t> optTruncatedInt(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    return asTruncatedInt(*value, key);
}

std::optional<double> optNumber(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        typeFailure(key, "a number", *value);
    return value->get<double>();
}

std::optional<Timestamp> optTimestamp(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (!value)
        return std::nullopt;
    return asTimestamp(*value, key);
}

const Json *optObject(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (value && !value->is_object())
        typeFailure(key, "an object", *value);
    return value;
}

const Json *optArray(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (value && !value->is_array())
        typeFailure(key, "a list", *value);
    return value;
}

// Compares by meaning: 1 equals 1.0 and member order does not matter. A null member still differs
// from an absent one, unlike in find. Recurses once per level, which the depth limit bounds for
// parsed values.
bool sameValue(const Json &a, const Json &b)
{
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float())
            return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            // A negative number read as unsigned would wrap, making -1 equal to
            // 18446744073709551615, so a negative side settles the answer first.
            if ((a.is_number_integer() && !a.is_number_unsigned() && a.get<int64_t>() < 0) ||
                (b.is_number_integer() && !b.is_number_unsigned() && b.get<int64_t>() < 0))
                return false;
            return a.get<uint64_t>() == b.get<uint64_t>();
        }
        return a.get<int64_t>() == b.get<int64_t>();
    }
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        // With equal sizes and unique names, finding each member of a in b is enough; b cannot
        // hold an extra one.
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !sameValue(it.value(), *other))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        // Unlike object members, array elements must match in order.
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i]))
                return false;
        return true;
    }
    // Numbers, objects and arrays have returned by now, and both sides have the same type, so the
    // library's own comparison serves for text, booleans and null.
    return a == b;
}

} // namespace kr::json
