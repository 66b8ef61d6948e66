#pragma once
// A frame's text as UTF-8 in memory mapped for it alone. A long list's pages
// arrive on the loop and are read, one after the other, on the link's list
// thread, which lags behind them: held as the socket's strings they would
// pile up in the loop's heap, and the reader's free of the last of them
// would hand the whole stretch back to the system at once, holding that
// heap (and so the loop) the while. Mapped apart, each page is made on the
// loop and unmapped on the reader, and touches no thread's heap.

#include <QStringView>

#include <cstddef>
#include <string_view>

namespace kr {

class MappedText {
public:
    explicit MappedText(QStringView text);
    ~MappedText();
    MappedText(const MappedText &) = delete;
    MappedText &operator=(const MappedText &) = delete;

    std::string_view view() const { return {_data, _size}; }

private:
    char *_data = nullptr;
    size_t _size = 0;
    size_t _mapped = 0;
};

} // namespace kr
