/*
 * Resolves test QML names to local file URLs under KR_TESTS_UI_DIR.
 */
#include "support/showcase_model.h"

#include <QDir>

namespace kr::test {

QUrl testQmlFile(const QString &name)
{
    return QUrl::fromLocalFile(QDir(QStringLiteral(KR_TESTS_UI_DIR)).filePath(name));
}

} // namespace kr::test
