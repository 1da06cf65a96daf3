#pragma once
// A closed report loop, generated: a source feeds stimuli to the JORV engine "cortex", whose state
// reaches the transformer engine "narrator" on its embedding input; the report contract "summary" reads
// cortex.state, and its proposal return steers cortex.advice a given delay after each delivery. The
// narrator's model is the tiny byte-vocabulary shape with a context long enough for the report prompt,
// bound to the byte tokenizer it ships with. The contract asks for full stability, so the first report
// after the feedback changed the state is uncertain and ends the loop.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "system_files.hpp"
#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Orchestration::Testing {

// The narrator's model spec: "tokens" in, "logits" and "embedding" out, a "context" embedding input.
Quelna::TransformerSpec reportLoopModelSpec();

// A real JORV engine takes input only on its 1 ms steps, so the shipped loop steers a step after each
// delivery, and its proposals live long enough to arrive.
inline constexpr std::int64_t kReportLoopJorvStepNs = 1000000;
inline constexpr const char* kReportLoopJorvSteerDelay = "1000000 ns";
inline constexpr const char* kReportLoopJorvTtl = "10 ms";

// "system.quelna" of the loop; the steering connection's delay and the proposals' lifetime are given.
std::string reportLoopSystemText(const std::string& steerDelay = "1 ns", const std::string& ttl = "1 us");

// The narrator's declaration, checkpoint, configuration and tokenizer, the source's configuration, and
// the cortex's components: by default an empty configuration, which an in-process stand-in reads none of.
std::map<std::string, std::vector<ComponentFile>> reportLoopComponents(
    const std::vector<ComponentFile>& cortex = {{"configuration", "cortex.json", "{}\n"}});

// A real JORV cortex for the loop: sensors take the stimuli, advisors the advice, and the spike counts
// of all its neurons are the state. The stimuli stay below threshold, so the state holds still until the
// advice makes advisors fire.
std::vector<ComponentFile> reportLoopJorvCortex();

// "input.jsonl" of the shipped example: two sub-threshold stimuli a step apart.
std::string reportLoopExampleInput();

}  // namespace Trelvik::Core::Orchestration::Testing
