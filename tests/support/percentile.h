#pragma once
// The value below which a share `p` (0 to 1) of the measurements lie, the
// nearest one taken; 0 without measurements. For benchmark figures.

#include <algorithm>
#include <vector>

namespace kr::test {

inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

} // namespace kr::test
