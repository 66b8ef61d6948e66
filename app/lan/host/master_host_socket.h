#pragma once
// One WebSocket of the host's port, from its upgrade on: the frames of RFC 6455
// read from and written to the TLS connection here, so that the host sees each
// frame's header (its mask, its length) and a message's first bytes before it
// takes the rest in, and can stop reading from a client while what it took
// waits (the client's sends then wait in TCP). Text messages only.

#include <QByteArrayView>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QSslSocket;

namespace kr {

class HostWebSocket : public QObject {
    Q_OBJECT
public:
    // What a message's judge sees of it before the rest is read: enough for
    // the envelope's kind, session and term.
    static constexpr qsizetype judgedBytes = 512;
    // The host writes a long message in frames of this size, as stations do.
    static constexpr qsizetype outgoingFrameBytes = 512 * 1024;
    // While reading is paused the connection buffers no more than this; the
    // rest waits in the kernel and then at the client.
    static constexpr qint64 pausedBufferBytes = 64 * 1024;

    // The size a message may reach, judged from its first bytes (the first
    // `judgedBytes`, or its whole first frame when that is shorter).
    using MessageJudge = std::function<quint64(QByteArrayView firstBytes)>;

    // Takes over an upgraded connection (the 101 already written): it becomes
    // this socket's child, and what it holds already is read once the loop runs.
    explicit HostWebSocket(QSslSocket *transport, QObject *parent = nullptr);
    ~HostWebSocket() override;

    // Open until a close frame went either way or the connection ended.
    bool isOpen() const;
    bool isConnected() const;
    QHostAddress peerAddress() const;
    quint16 peerPort() const;
    // The code of the first close frame, sent or received; 1006 without one.
    int closeCode() const { return _closeCode; }

    // One text message, in frames of outgoingFrameBytes; nothing once closed.
    void sendTextMessage(QByteArrayView utf8);
    // What was written and is not yet on its way.
    qint64 bytesToWrite() const;
    // Sends a close frame with `code` and ends the connection once it is out.
    void close(int code = 1000);
    void abort();

    // Without a judge a message may reach `maxMessageBytes`; never more.
    void setMessageJudge(MessageJudge judge) { _judge = std::move(judge); }
    void setMaxMessageBytes(quint64 bytes) { _maxMessageBytes = bytes; }
    // Stops taking frames until resumed; whatever arrives meanwhile stays
    // with the connection and then with the client.
    void pauseReading();
    void resumeReading();
    bool isReadingPaused() const { return _paused; }

Q_SIGNALS:
    void textMessageReceived(const std::string &message);
    // Once, when the connection has ended.
    void disconnected();

private:
    struct FrameHead {
        bool final = false;
        int opcode = 0;
        uint64_t length = 0;
        std::array<unsigned char, 4> mask{};
    };
    enum class Read { more, wait, stop };

    void readFrames();
    void scheduleRead();
    Read readFrame();
    // Reads a frame header from the buffered bytes; none while incomplete,
    // and a failed connection for a header no client may send.
    std::optional<FrameHead> takeHead();
    Read takeControl();
    Read takePayload();
    void fail(int code);
    void writeFrame(int opcode, QByteArrayView payload, bool final);
    void sendClose(int code);
    void onDisconnected();

    QPointer<QSslSocket> _transport;
    MessageJudge _judge;
    // Until its owner says otherwise.
    uint64_t _maxMessageBytes = 64 * 1024;
    std::optional<FrameHead> _frame;
    uint64_t _frameRead = 0;
    // The text message being received, the lengths its frames announced so
    // far, and the size it may reach.
    std::string _message;
    bool _inMessage = false;
    uint64_t _messageDeclared = 0;
    uint64_t _messageLimit = 0;
    bool _judged = false;
    bool _paused = false;
    bool _readScheduled = false;
    bool _closeSent = false;
    bool _closeReceived = false;
    bool _ended = false;
    int _closeCode = 1006;
};

} // namespace kr
