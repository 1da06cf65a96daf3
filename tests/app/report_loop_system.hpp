#pragma once
// A closed report loop, generated: a source feeds stimuli to the JORV engine "cortex", whose state
// reaches the transformer engine "narrator" on its embedding input; the report contract "summary" reads
// cortex.state, and its proposal return steers cortex.advice one nanosecond after each delivery. The
// narrator's model is the tiny byte-vocabulary shape with a context long enough for the report prompt,
// bound to the byte tokenizer it ships with. The contract asks for full stability, so the first report
// after the feedback changed the state is uncertain and ends the loop.

#include <map>
#include <string>
#include <vector>

#include "system_files.hpp"
#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Orchestration::Testing {

// The narrator's model spec: "tokens" in, "logits" and "embedding" out, a "context" embedding input.
Quelna::TransformerSpec reportLoopModelSpec();

// "system.quelna" of the loop.
std::string reportLoopSystemText();

// The narrator's declaration, checkpoint, configuration and tokenizer, the source's configuration, and
// an empty configuration for the cortex, whose stand-in reads none.
std::map<std::string, std::vector<ComponentFile>> reportLoopComponents();

}  // namespace Trelvik::Core::Orchestration::Testing
