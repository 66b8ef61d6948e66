#pragma once
// KVR ticket codes: twelve Crockford Base32 symbols, optionally followed by a
// mod-37 check symbol, written in any case and with blanks or hyphens between
// symbols. The canonical twelve-symbol form is what is hashed as the payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

enum class KvrParseStatus { ok, notKvr, badCheckSymbol, unsupportedVersion };

class KvrTid {
public:
    KvrTid(int kind, std::string code) : _kind(kind), _code(std::move(code)) {}

    // The value of the first symbol.
    int kind() const { return _kind; }
    // The twelve symbols in canonical form, without the check symbol.
    const std::string &code() const { return _code; }
    // "Guest", "Vendor", "Staff", else "Kind <n>".
    std::string kindLabel() const;

    bool operator==(const KvrTid &) const = default;

private:
    int _kind;
    std::string _code;
};

class KvrParseResult {
public:
    explicit KvrParseResult(KvrParseStatus status) : _status(status) {}
    explicit KvrParseResult(KvrTid tid) : _status(KvrParseStatus::ok), _tid(std::move(tid)) {}

    KvrParseStatus status() const { return _status; }
    // Set only when the status is ok.
    const std::optional<KvrTid> &tid() const { return _tid; }

    bool operator==(const KvrParseResult &) const = default;

private:
    KvrParseStatus _status;
    std::optional<KvrTid> _tid;
};

KvrParseResult parseKvr(std::string_view text);

} // namespace kr
