#include "lan/peer/mapped_text.h"

#include <QStringEncoder>

#include <algorithm>
#include <new>

#include <sys/mman.h>

namespace kr {

MappedText::MappedText(QStringView text)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    // Pages are committed as the text is written: what is reserved for the
    // longest encoding and not written costs nothing.
    _mapped = std::max<size_t>(size_t(encoder.requiredSpace(text.size())), 1);
    void *mapped = ::mmap(nullptr, _mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    _data = static_cast<char *>(mapped);
    _size = size_t(encoder.appendToBuffer(_data, text) - _data);
}

MappedText::~MappedText()
{
    ::munmap(_data, _mapped);
}

} // namespace kr
