#pragma once
// A temporary application-support directory, removed when the test ends.

#include <QString>
#include <QTemporaryDir>

namespace kr::test {

class TempAppDir {
public:
    TempAppDir() { _dir.setAutoRemove(true); }
    QString path() const { return _dir.path(); }
    QString filePath(const QString &name) const { return _dir.filePath(name); }
    bool isValid() const { return _dir.isValid(); }

private:
    QTemporaryDir _dir;
};

} // namespace kr::test
