#pragma once
// Runs the process out of file descriptors for a while: the soft limit is
// lowered to a little above the descriptors in use and every one left is
// opened, so the next socket, file or accepted connection fails with
// "Too many open files" until the hog frees them and restores the limit.

#include <QString>

#include <sys/resource.h>

#include <vector>

namespace kr::test {

class DescriptorHog {
public:
    // Empty when the process can be run out of descriptors here (the
    // sanitizers cannot: they probe memory through a pipe).
    static QString whyNot();

    DescriptorHog();
    ~DescriptorHog() { release(); }
    DescriptorHog(const DescriptorHog &) = delete;
    DescriptorHog &operator=(const DescriptorHog &) = delete;

    // Whether no descriptor is left to open.
    bool exhausted() const { return _exhausted; }
    // Closes what it holds and restores the limit.
    void release();

private:
    rlimit _saved{};
    bool _lowered = false;
    bool _exhausted = false;
    std::vector<int> _held;
};

} // namespace kr::test
