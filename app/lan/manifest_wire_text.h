#pragma once
// A list's wire form, written once per list version off the main thread and
// served from then on. It is the whole ManifestWire data as compact JSON
// (the text json::dump(manifestWire(list)) gives), which a peer that takes no
// pages gets in one "manifest" message, and the same tickets cut into pages
// of about `pageBytes`. A peer that announces the pages capability gets a
// list of several pages as one "manifest" message a page: the list's header,
// "page" {"index", "count", "ticket_count"}, and that page's tickets. A list
// of one page goes as the plain ManifestWire to every peer.

#include "core/json.h"
#include "core/offline_manifest.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class ManifestWireText {
public:
    // A page fits one frame of a station's socket (512 KiB) with its header.
    static constexpr size_t defaultPageBytes = 480 * 1024;

    // Writes the wire form on the calling thread: a long list takes seconds,
    // so a worker's.
    explicit ManifestWireText(const OfflineManifest &manifest, size_t pageBytes = defaultPageBytes);

    // The whole ManifestWire data.
    const std::string &data() const { return _text; }
    size_t pageCount() const { return _pages.size(); }
    size_t ticketCount() const { return _ticketCount; }
    // The data of page `index` of a list of several pages.
    std::string pageData(size_t index) const;

private:
    struct Page {
        size_t begin = 0; // of its first ticket's text
        size_t end = 0;   // past its last ticket's text
    };
    std::string _text;
    size_t _headerEnd = 0; // past the last header member
    std::vector<Page> _pages;
    size_t _ticketCount = 0;
};

// The "page" of a "manifest" message: which of how many pages it is, and how
// many tickets the whole list holds.
struct ManifestPage {
    size_t index = 0;
    size_t count = 1;
    size_t ticketCount = 0;
};
// None when the data has no "page"; a FormatError when it has one that does
// not read (index not below count, a count of 0, or numbers that are no
// counts).
std::optional<ManifestPage> manifestPageOf(const Json &data);

} // namespace kr
