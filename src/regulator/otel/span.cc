#include "regulator/otel/span.h"

namespace kest::regulator::otel {

// Placeholder until span ingestion lands.
Result<std::vector<LLMEvent>> parse_span(std::string_view) {
  return Error{"span ingestion is not supported yet at line 1 column 1"};
}

}  // namespace kest::regulator::otel
