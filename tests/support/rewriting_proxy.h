#pragma once
// An HTTP proxy on 127.0.0.1 in front of the local backend that can change
// what the backend answered before the station sees it: the Date header,
// the status, the body. It stands for a wrong clock on the backend's side,
// a middlebox that dates replies, or a backend that lists what it should
// not. Each connection carries one request; the proxy closes it after the
// reply.

#include "core/timestamp.h"

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <string>

namespace kr::test {

// The three forms an HTTP date may take.
enum class HttpDateForm { imfFixdate, rfc850, asctime };
// `time` written in `form`, to the second.
QByteArray httpDateIn(HttpDateForm form, const Timestamp &time);

class RewritingProxy : public QObject {
    Q_OBJECT
public:
    // One reply of the backend on its way back; a rewrite may change any of it.
    struct Reply {
        QByteArray method;
        // As requested, without the query.
        std::string path;
        int status = 0;
        // The Date header's value; empty leaves the header out.
        QByteArray date;
        QByteArray body;
    };
    using Rewrite = std::function<void(Reply &)>;

    explicit RewritingProxy(QUrl upstream, QObject *parent = nullptr);
    ~RewritingProxy() override;

    // Returns the port, 0 on failure.
    quint16 listen();
    QUrl baseUrl() const;
    // Every reply from now on goes through `rewrite`; an empty one passes
    // them unchanged.
    void setRewrite(Rewrite rewrite) { _rewrite = std::move(rewrite); }
    int repliesRelayed() const { return _relayed; }

private:
    void serve(QTcpSocket *client);

    QUrl _upstream;
    QTcpServer _server;
    Rewrite _rewrite;
    int _relayed = 0;
};

} // namespace kr::test
