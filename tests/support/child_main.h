#pragma once
// The main of a test program that its own tests also start as child processes
// (stations, attackers): started with a child's flag first, it runs that
// child; otherwise it runs the tests, as QTEST_GUILESS_MAIN.

#include <QCoreApplication>
#include <QTest>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

namespace kr::test {

using ChildMain = int (*)(int argc, char **argv);

inline std::optional<int> runChildMode(int argc, char **argv,
                                       std::initializer_list<std::pair<std::string_view, ChildMain>> children)
{
    if (argc > 1) {
        for (const auto &[flag, child] : children) {
            if (std::string_view(argv[1]) == flag)
                return child(argc, argv);
        }
    }
    return std::nullopt;
}

} // namespace kr::test

// KR_TEST_MAIN_WITH_CHILDREN(TestObject, {"--station", runSessionStation}, ...)
#define KR_TEST_MAIN_WITH_CHILDREN(TestObject, ...)                                                              \
    int main(int argc, char **argv)                                                                             \
    {                                                                                                           \
        if (const auto childExit = kr::test::runChildMode(argc, argv, {__VA_ARGS__}))                           \
            return *childExit;                                                                                  \
        QCoreApplication app(argc, argv);                                                                       \
        TestObject test;                                                                                        \
        QTEST_SET_MAIN_SOURCE_PATH                                                                              \
        return QTest::qExec(&test, argc, argv);                                                                 \
    }
