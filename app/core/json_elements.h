#pragma once
// The JSON codec's readings that do not keep a whole document: one whose long
// lists are taken element by element, and a check that text would parse
// (defined with the rest of the codec).

#include "core/json.h"

#include <functional>
#include <string>
#include <vector>

namespace kr::json {

// Parses text as parse() does, except that each element of an array found at
// one of `paths` (member names from the top object down) goes to `take`, with
// the index of its path, as soon as it is read, and is not kept: those arrays
// come back empty. A long list is then never whole in the document.
using ElementSink = std::function<void(size_t path, Json &&element)>;
Json parse(std::string_view text, const std::vector<std::vector<std::string>> &paths, const ElementSink &take);

// Whether parse() takes the text; nothing is built.
bool readable(std::string_view text);

} // namespace kr::json
