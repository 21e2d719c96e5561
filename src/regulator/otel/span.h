// Reads one OpenTelemetry GenAI span, given as JSON text in the SDK's
// dictionary form, into the ordered list of events it carries. A pure
// function: any thread, no state.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "regulator/event.h"

namespace kest::regulator::otel {

// Malformed JSON (or anything but whitespace after the document) fails with
// the reader's description ending " at line <L> column <C>" (without the
// "OTel span JSON parse failed: " prefix). A well-formed document never
// fails; what it does not carry yields fewer events.
base::Result<std::vector<LLMEvent>> parse_span(std::string_view json);

}  // namespace kest::regulator::otel
