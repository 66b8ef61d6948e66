/*
 * Writes a ticket list once as a single JSON text and remembers where each page's tickets lie in
 * it, so the whole list and its pages are served from the same string. The constructor does all
 * the serializing of tickets, pageData joins the header with one stored range, and manifestPageOf
 * reads the page member back from received data.
 */
#include "lan/manifest_wire_text.h"

#include "core/errors.h"
#include "lan/session_protocol.h"

namespace kr {

ManifestWireText::ManifestWireText(const OfflineManifest &manifest, size_t pageBytes)
{
    // The header's text without its closing brace, then the tickets.
    _text = json::dump(manifestWireHeader(manifest));
    // Reopens the header object so that members can follow; the leading commas added later rely on
    // the header having at least one member.
    _text.pop_back();
    _headerEnd = _text.size();
    _text += ",\"tickets\":[";
    const auto &tickets = manifest.tickets();
    _ticketCount = tickets.size();
    Page page{_text.size(), _text.size()};
    for (size_t i = 0; i < tickets.size(); ++i) {
        if (page.end > page.begin) {
            // A page closes once it has reached the limit, so it can exceed it by part of a
            // ticket. With a limit of 100 and tickets of 60 bytes, two make 121 and the third
            // starts a new page.
            if (page.end - page.begin >= pageBytes) {
                _pages.push_back(page);
                // The added 1 skips the comma written next, which belongs to neither page.
                page = Page{_text.size() + 1, _text.size() + 1};
            }
            _text += ',';
        }
        _text += json::dump(ticketWire(tickets[i]));
        page.end = _text.size();
    }
    // Runs for an empty list too, so there is at least one page.
    _pages.push_back(page);
    _text += "]}";
}

std::string ManifestWireText::pageData(size_t index) const
{
    // Throws std::out_of_range for an index that is not below pageCount().
    const Page &page = _pages.at(index);
    Json info = Json::object();
    info["index"] = int64_t(index);
    info["count"] = int64_t(_pages.size());
    info["ticket_count"] = int64_t(_ticketCount);
    std::string data;
    data.reserve(_headerEnd + (page.end - page.begin) + 96);
    data.append(_text, 0, _headerEnd);
    data += ",\"page\":";
    data += json::dump(info);
    data += ",\"tickets\":[";
    data.append(_text, page.begin, page.end - page.begin);
    data += "]}";
    return data;
}

std::optional<ManifestPage> manifestPageOf(const Json &data)
{
    if (!data.is_object())
        return std::nullopt;
    const auto found = data.find("page");
    if (found == data.end())
        return std::nullopt;
    const Json &page = *found;
    const auto count = [&page](const char *key) -> size_t {
        const auto value = page.is_object() ? page.find(key) : page.end();
        if (value == page.end() || !value->is_number_integer() || value->get<int64_t>() < 0)
            throw FormatError("A manifest page does not say which page it is.");
        return size_t(value->get<int64_t>());
    };
    ManifestPage read{count("index"), count("count"), count("ticket_count")};
    if (read.count == 0 || read.index >= read.count)
        throw FormatError("A manifest page does not say which page it is.");
    return read;
}

} // namespace kr
