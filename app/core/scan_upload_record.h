#pragma once
// One stored scan as the backend's offline check-in sync carries it: a row of
// scan_events (column name -> stored value, plus "capture_envelope_json" for
// a scan with sealed guest details) becomes one element of the request's
// "scans". The foreground sync and the background drain both build it here.

#include "core/json.h"

#include <string>

namespace kr {

// The upload record of a stored row: the row's device id (this station's
// when it has none) and its capture time in upload form, then toBackendScan.
Json toUploadScan(const Json &row, const std::string &deviceId);

// Checks a completed row and writes its record. FormatError (or TypeError
// for a value of the wrong kind) when the row cannot be sent: guest
// confirmation that is not an object, "Encrypted guest details are
// missing.", admission times that break the row's contract, an unknown
// contract version or a time that does not parse. Nothing is written anywhere.
Json toBackendScan(const Json &row);

// A stored time in upload form: UTC with milliseconds (and microseconds when
// not zero) and "Z". Null for null, an empty text or a value that is no
// text; FormatError for a text that is not a time.
Json normalizeUploadTimestamp(const Json &value);

} // namespace kr
