/*
 * Speaks the server side of WebSocket framing over an already upgraded TLS connection, turning
 * bytes into text messages and back. A readyRead signal or a zero timer enters one loop, which
 * takes a frame's header, then its payload in pieces, until bytes run out, reading is paused or a
 * close frame has gone either way. The header and payload steps share the current frame, the
 * growing message and its size limit, so a frame may arrive over many calls. Protocol errors and
 * oversized messages end in a close frame with a code, and the connection's end is signalled once.
 */
#include "lan/host/master_host_socket.h"

#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace kr {
namespace {

enum Opcode : int { continuationFrame = 0x0, textFrame = 0x1, binaryFrame = 0x2, closeFrame = 0x8, pingFrame = 0x9,
                    pongFrame = 0xa };

enum CloseCode : int { protocolError = 1002, unsupportedData = 1003, noStatus = 1005, invalidText = 1007,
                       tooBig = 1009 };

// A flood of small messages gives the loop back after this many.
constexpr int maxMessagesPerRead = 64;

bool isControl(int opcode)
{
    // Control opcodes are those with the top bit of the four-bit field set, so 0xb to 0xf count
    // too; readFrame refuses these as unknown.
    return opcode >= closeFrame;
}

// `offset` is how many bytes of this frame were unmasked before, so a payload taken in pieces
// keeps its place in the key: after 5 bytes the next piece starts with mask[1].
void unmask(char *data, size_t size, const std::array<unsigned char, 4> &mask, uint64_t offset)
{
    for (size_t i = 0; i < size; ++i)
        data[i] = char(static_cast<unsigned char>(data[i]) ^ mask[(offset + i) % 4]);
}

// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        // Only the second byte's range depends on the lead. E0 80 is refused as overlong (below
        // A0), ED A0 as a surrogate (above 9F), F4 90 as beyond U+10FFFF (above 8F).
        int extra = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        // The length test must come first, as it keeps p[1] and the loop below inside the text: a
        // lead E2 with 2 bytes left has extra = 2 and is refused as cut short.
        if (end - p <= extra || p[1] < low || p[1] > high)
            return false;
        for (int i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xbf)
                return false;
        }
        p += extra + 1;
    }
    return true;
}

} // namespace

HostWebSocket::HostWebSocket(QSslSocket *transport, QObject *parent) : QObject(parent), _transport(transport)
{
    transport->setParent(this);
    connect(transport, &QIODevice::readyRead, this, &HostWebSocket::readFrames);
    connect(transport, &QAbstractSocket::disconnected, this, &HostWebSocket::onDisconnected);
    // An error that leaves the connection up is no end. When an error and the disconnected signal
    // both report the end, onDisconnected tells it only once.
    connect(transport, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (!_transport || _transport->state() != QAbstractSocket::ConnectedState)
            onDisconnected();
    });
    if (transport->state() != QAbstractSocket::ConnectedState) {
        // Told once the caller has had the chance to listen.
        QTimer::singleShot(0, this, &HostWebSocket::onDisconnected);
        return;
    }
    scheduleRead();
}

HostWebSocket::~HostWebSocket()
{
    if (_transport) {
        // Unhooked before the abort, which would otherwise signal back into an object being
        // destroyed.
        QObject::disconnect(_transport, nullptr, this, nullptr);
        _transport->abort();
    }
}

bool HostWebSocket::isConnected() const
{
    return _transport && !_ended && _transport->state() == QAbstractSocket::ConnectedState;
}

bool HostWebSocket::isOpen() const
{
    return isConnected() && !_closeSent && !_closeReceived;
}

QHostAddress HostWebSocket::peerAddress() const
{
    return _transport ? _transport->peerAddress() : QHostAddress();
}

quint16 HostWebSocket::peerPort() const
{
    return _transport ? _transport->peerPort() : 0;
}

qint64 HostWebSocket::bytesToWrite() const
{
    // Counts both the plain bytes still to be encrypted and the encrypted ones not yet written to
    // the socket.
    return _transport ? _transport->bytesToWrite() + _transport->encryptedBytesToWrite() : 0;
}

void HostWebSocket::sendTextMessage(QByteArrayView utf8)
{
    if (!isOpen())
        return;
    qsizetype offset = 0;
    // The body runs at least once, so an empty message still goes out as one final text frame. A
    // message of 1048577 bytes becomes a text frame and a continuation of 524288 each, then a
    // final continuation of 1 byte.
    do {
        const qsizetype length = std::min(outgoingFrameBytes, utf8.size() - offset);
        writeFrame(offset == 0 ? textFrame : continuationFrame, utf8.sliced(offset, length),
                   offset + length == utf8.size());
        offset += length;
    } while (offset < utf8.size());
}

// The length takes 1, 3 or 9 bytes, high byte first, so the header is at most 10 bytes: 300 is
// written as 126, 0x01, 0x2c. Callers make sure the transport is still there.
void HostWebSocket::writeFrame(int opcode, QByteArrayView payload, bool final)
{
    const auto length = uint64_t(payload.size());
    QByteArray frame;
    frame.reserve(payload.size() + 10);
    frame.append(char((final ? 0x80 : 0) | opcode));
    // A server's frames go unmasked.
    if (length < 126) {
        frame.append(char(length));
    } else if (length <= 0xffff) {
        frame.append(char(126)).append(char(length >> 8)).append(char(length & 0xff));
    } else {
        frame.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((length >> shift) & 0xff));
    }
    frame.append(payload);
    _transport->write(frame);
}

void HostWebSocket::sendClose(int code)
{
    _closeSent = true;
    // 1005 only stands for "no code given" and may not be sent, so it becomes a close frame with
    // an empty payload.
    if (code == noStatus) {
        writeFrame(closeFrame, {}, true);
        return;
    }
    const char payload[2] = {char(code >> 8), char(code & 0xff)};
    writeFrame(closeFrame, QByteArrayView(payload, 2), true);
}

void HostWebSocket::close(int code)
{
    if (!isConnected())
        return;
    if (!_closeSent && !_closeReceived) {
        _closeCode = code;
        sendClose(code);
    }
    // The server ends the connection; the close frame goes out before.
    _transport->disconnectFromHost();
}

void HostWebSocket::abort()
{
    if (_transport)
        _transport->abort();
    // Called directly because a transport that is gone or already unconnected gives no signal of
    // its own.
    onDisconnected();
}

void HostWebSocket::fail(int code)
{
    // The half-read frame and message are dropped first; the close frame sent next also keeps
    // readFrames from taking anything more.
    _frame.reset();
    _inMessage = false;
    _message = std::string();
    close(code);
}

void HostWebSocket::onDisconnected()
{
    if (_ended)
        return;
    // Set before the signal, so a slot that calls abort() does not cause a second one.
    _ended = true;
    Q_EMIT disconnected();
}

void HostWebSocket::pauseReading()
{
    if (_paused)
        return;
    _paused = true;
    if (_transport)
        _transport->setReadBufferSize(pausedBufferBytes);
}

void HostWebSocket::resumeReading()
{
    if (!_paused)
        return;
    _paused = false;
    // For Qt a read buffer size of 0 means no limit.
    if (_transport)
        _transport->setReadBufferSize(0);
    // What waits in the buffer brings no new signal.
    scheduleRead();
}

void HostWebSocket::scheduleRead()
{
    if (_readScheduled)
        return;
    _readScheduled = true;
    QTimer::singleShot(0, this, &HostWebSocket::readFrames);
}

void HostWebSocket::readFrames()
{
    _readScheduled = false;
    // A slot that receives a message may delete this socket, so `self` is tested before any member
    // is touched again.
    const QPointer<HostWebSocket> self(this);
    int messages = 0;
    while (self && !_paused && isConnected() && !_closeSent && !_closeReceived) {
        const bool wasInMessage = _inMessage;
        const Read read = readFrame();
        if (!self || read != Read::more)
            return;
        // A message was just told: after a run of them the loop goes first.
        if (wasInMessage && !_inMessage && ++messages >= maxMessagesPerRead) {
            scheduleRead();
            return;
        }
    }
}

std::optional<HostWebSocket::FrameHead> HostWebSocket::takeHead()
{
    unsigned char bytes[14];
    // Peeked, not read: an incomplete header stays in the buffer and is parsed again from its
    // start when more arrives. 14 bytes is the longest header: 2, 8 of length and 4 of mask.
    const qint64 available = _transport->peek(reinterpret_cast<char *>(bytes), sizeof bytes);
    if (available < 2)
        return std::nullopt;
    FrameHead head;
    head.final = (bytes[0] & 0x80) != 0;
    head.opcode = bytes[0] & 0x0f;
    const bool masked = (bytes[1] & 0x80) != 0;
    const int shortLength = bytes[1] & 0x7f;
    const int lengthBytes = shortLength == 127 ? 8 : shortLength == 126 ? 2 : 0;
    const int size = 2 + lengthBytes + 4;
    // No extension is agreed, so the reserved bits are 0; every frame of a
    // client is masked.
    if ((bytes[0] & 0x70) != 0 || !masked) {
        fail(protocolError);
        return std::nullopt;
    }
    if (available < size)
        return std::nullopt;
    head.length = uint64_t(shortLength);
    if (lengthBytes > 0) {
        head.length = 0;
        for (int i = 0; i < lengthBytes; ++i)
            head.length = (head.length << 8) | bytes[2 + i];
    }
    std::memcpy(head.mask.data(), bytes + 2 + lengthBytes, 4);
    _transport->skip(size);
    return head;
}

HostWebSocket::Read HostWebSocket::readFrame()
{
    if (!_frame) {
        auto head = takeHead();
        // No header means either too few bytes or a connection that takeHead just failed; the
        // connection's state tells which.
        if (!head)
            return isConnected() && !_closeSent ? Read::wait : Read::stop;
        const int opcode = head->opcode;
        const bool known = opcode == continuationFrame || opcode == textFrame || opcode == binaryFrame ||
                           opcode == closeFrame || opcode == pingFrame || opcode == pongFrame;
        // Control frames may come between the frames of a message; a data
        // frame continues one exactly when one is in progress.
        if (!known || (head->length >> 63) != 0 || (isControl(opcode) && (!head->final || head->length > 125)) ||
            (!isControl(opcode) && (opcode == continuationFrame) != _inMessage)) {
            fail(protocolError);
            return Read::stop;
        }
        if (opcode == binaryFrame) {
            fail(unsupportedData);
            return Read::stop;
        }
        if (opcode == textFrame) {
            _inMessage = true;
            _judged = false;
            _message.clear();
            _messageDeclared = 0;
            // Fixed when the message starts, so a new maximum set meanwhile applies from the next
            // message on.
            _messageLimit = _maxMessageBytes;
        }
        if (!isControl(opcode)) {
            // Announced lengths are summed before the payload is read. With a limit of 65536, a
            // frame of 40000 followed by one of 30000 is refused at the second header.
            _messageDeclared += head->length;
            if (_messageDeclared > _messageLimit) {
                fail(tooBig);
                return Read::stop;
            }
        }
        // Kept until the payload is complete, so that the next call goes on with it instead of
        // parsing payload as a header.
        _frame = *head;
        _frameRead = 0;
    }
    return isControl(_frame->opcode) ? takeControl() : takePayload();
}

HostWebSocket::Read HostWebSocket::takeControl()
{
    const auto length = qint64(_frame->length);
    // A control frame is taken whole; readFrame has already held its length to 125 bytes.
    if (_transport->bytesAvailable() < length)
        return Read::wait;
    QByteArray payload = _transport->read(length);
    unmask(payload.data(), size_t(payload.size()), _frame->mask, 0);
    const int opcode = _frame->opcode;
    _frame.reset();
    if (opcode == pingFrame) {
        writeFrame(pongFrame, payload, true);
        return Read::more;
    }
    if (opcode == pongFrame)
        return Read::more;
    // A close: its code is answered, and the connection ends.
    if (payload.size() == 1 || (payload.size() > 2 && !isUtf8(std::string_view(payload.constData() + 2, size_t(payload.size() - 2))))) {
        fail(protocolError);
        return Read::stop;
    }
    // The code is sent high byte first: 0x03 0xe8 is 1000. An empty payload counts as 1005 and is
    // answered with an empty close frame.
    const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                                         : int(noStatus);
    _closeReceived = true;
    if (!_closeSent) {
        _closeCode = code;
        sendClose(code);
    }
    _transport->disconnectFromHost();
    return Read::stop;
}

HostWebSocket::Read HostWebSocket::takePayload()
{
    // Until the judge has spoken, no more than 512 bytes of the message are taken, across frames
    // if need be: after a non-final frame of 100 bytes, 412 more are wanted.
    const uint64_t remaining = _frame->length - _frameRead;
    uint64_t wanted = remaining;
    // The first bytes come on their own, to be judged before the rest.
    if (!_judged)
        wanted = std::min<uint64_t>(wanted, uint64_t(judgedBytes) - std::min<uint64_t>(judgedBytes, _message.size()));
    const auto available = uint64_t(std::max<qint64>(0, _transport->bytesAvailable()));
    const uint64_t taking = std::min(wanted, available);
    if (taking > 0) {
        const size_t at = _message.size();
        _message.resize(at + size_t(taking));
        const qint64 read = _transport->read(_message.data() + at, qint64(taking));
        _message.resize(at + size_t(std::max<qint64>(0, read)));
        unmask(_message.data() + at, _message.size() - at, _frame->mask, _frameRead);
        _frameRead += _message.size() - at;
    }
    const bool frameDone = _frameRead == _frame->length;
    if (!_judged && (_message.size() >= size_t(judgedBytes) || (frameDone && _frame->final))) {
        _judged = true;
        if (_judge)
            _messageLimit = std::min<uint64_t>(_messageLimit, _judge(QByteArrayView(_message.data(), qsizetype(_message.size()))));
        // Checked again because the judge may have lowered the limit below what the headers
        // announced; it can't raise it.
        if (_messageDeclared > _messageLimit) {
            fail(tooBig);
            return Read::stop;
        }
        // Reserved only now, so that an announced length alone allots no memory.
        _message.reserve(size_t(_messageDeclared));
    }
    if (!frameDone)
        return taking > 0 ? Read::more : Read::wait;
    const bool final = _frame->final;
    _frame.reset();
    if (!final)
        return Read::more;
    _inMessage = false;
    std::string message = std::exchange(_message, std::string());
    // Checked over the whole message, since a character may be split between two frames.
    if (!isUtf8(message)) {
        fail(invalidText);
        return Read::stop;
    }
    Q_EMIT textMessageReceived(message);
    return Read::more;
}

} // namespace kr
