#pragma once
// QCOMPARE for kr::Json values: compares the compact texts, so key order counts
// and a failure prints both values.

#include "core/json.h"

#include <QString>
#include <QTest>

#define KR_COMPARE_JSON(actual, expected)                                                  \
    QCOMPARE(QString::fromStdString(kr::json::dump(kr::Json(actual))),                     \
             QString::fromStdString(kr::json::dump(kr::Json(expected))))
