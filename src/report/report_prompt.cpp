/*
 * Turns a contract's committed inputs into one canonical text and offers it as a string, as token
 * ids or as raw bytes. All three forms go through canonicalReportPrompt, which first lets
 * checkEvidence refuse a set that is not exactly the declared one, then sorts pointers to the
 * inputs and writes one line per input. The caller's order can therefore change which error is
 * raised first, but not the text. No state is kept between calls.
 */
#include "report/report_prompt.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/canonical_ir.hpp"
#include "report/report_prompt_format.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

namespace Format = ReportPromptFormat;
using Endpoint = std::pair<std::string_view, std::string_view>;

// Equal count, membership in the allowlist and no repeats together prove that each declared
// endpoint appears once. With A.x and B.y declared, the inputs A.x and A.x pass the count and the
// allowlist but fail at the second insertion. Both sets hold views into the contract and the
// inputs, which outlive the call.
void checkEvidence(const ReportContractSpec& contract, std::span<const CommittedReportInput> inputs) {
    if (inputs.empty() || inputs.size() != contract.inputs.size()) {
        throw std::invalid_argument("report prompt requires every declared input exactly once");
    }
    std::set<Endpoint> allowed;
    for (const EndpointSpec& declared : contract.inputs) {
        allowed.emplace(declared.engine, declared.port);
    }
    std::set<Endpoint> seen;
    for (const CommittedReportInput& input : inputs) {
        if (input.contract != contract.id || input.bytes.empty()) {
            throw std::invalid_argument("report prompt contains foreign or empty evidence");
        }
        const Endpoint endpoint{input.engine, input.port};
        if (!allowed.contains(endpoint)) {
            throw std::invalid_argument("report prompt contains an endpoint outside the contract allowlist");
        }
        if (!seen.insert(endpoint).second) {
            throw std::invalid_argument("report prompt contains a duplicate endpoint");
        }
        // A descriptor that yields no byte size is refused like a mismatch.
        const auto byteSize = tensorByteSize(input.shape, input.dtype);
        if (!byteSize || *byteSize != input.bytes.size()) {
            throw std::invalid_argument("report prompt evidence size does not match its tensor descriptor");
        }
    }
}

template <typename Integer>
void appendDecimal(std::string& out, Integer value) {
    // 24 characters hold any 64-bit value, the longest taking 20 with its sign, so the error code
    // of to_chars is not checked.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

void appendInputLine(std::string& out, const CommittedReportInput& input) {
    out.append(Format::kInput).append(input.engine).append(1, Format::kEndpointSeparator).append(input.port);
    out.append(Format::kTime);
    appendDecimal(out, input.time);
    out.append(Format::kDtype);
    appendDecimal(out, static_cast<unsigned>(input.dtype));
    out.append(Format::kShape);
    // The separator goes only between extents: {2,3} gives 2,3 and an empty shape leaves nothing
    // after the equals sign.
    for (std::size_t i = 0; i < input.shape.size(); ++i) {
        if (i != 0) {
            out.push_back(Format::kExtentSeparator);
        }
        appendDecimal(out, input.shape[i]);
    }
    out.append(Format::kHash);
    appendDecimal(out, input.payloadHash);
    out.append(Format::kBytes);
    appendLowerHex(out, input.bytes);
    out.push_back(Format::kLineEnd);
}

}  // namespace

// A strict order, as std::sort needs. Inside one checked prompt no two inputs share an endpoint,
// so the message id cannot decide there.
bool compareReportInputs(const CommittedReportInput& a, const CommittedReportInput& b) {
    return std::tie(a.time, a.engine, a.port, a.messageId.producerEpoch, a.messageId.counter) <
           std::tie(b.time, b.engine, b.port, b.messageId.producerEpoch, b.messageId.counter);
}

std::string canonicalReportPrompt(const ReportContractSpec& contract,
                                  std::span<const CommittedReportInput> inputs) {
    checkEvidence(contract, inputs);
    std::vector<const CommittedReportInput*> ordered;
    std::size_t payloadBytes = 0;
    for (const CommittedReportInput& input : inputs) {
        ordered.push_back(&input);
        payloadBytes += input.bytes.size();
    }
    // Sorting pointers leaves the caller's span untouched and copies no payload.
    std::sort(ordered.begin(), ordered.end(),
              [](const CommittedReportInput* a, const CommittedReportInput* b) {
                  return compareReportInputs(*a, *b);
              });

    std::string text;
    // An estimate that saves regrowth, not a limit: two hex digits per payload byte and 128
    // characters for each line. Two inputs of 8 bytes give 2*16 + 128*3 = 416 plus the id length.
    text.reserve(2 * payloadBytes + 128 * (inputs.size() + 1) + contract.id.size());
    text.append(Format::kHeader).push_back(Format::kLineEnd);
    text.append(Format::kContract).append(contract.id).push_back(Format::kLineEnd);
    for (const CommittedReportInput* input : ordered) {
        appendInputLine(text, *input);
    }
    return text;
}

std::vector<std::uint32_t> encodeReportPrompt(const ReportContractSpec& contract,
                                              std::span<const CommittedReportInput> inputs,
                                              const Quelna::ITransformerTokenizer& tokenizer) {
    const Quelna::TokenizerEncodeOptions options{.addBos = 0,
                                                 .addEos = 0,
                                                 .normalization = 0,
                                                 .invalidUtf8 = Quelna::InvalidUtf8Policy::Preserve,
                                                 .chatMarkers = Quelna::ChatMarkerMode::ModelText};
    return tokenizer.encode(canonicalReportPrompt(contract, inputs), options).ids;
}

std::vector<std::uint8_t> reportPromptBytes(const ReportContractSpec& contract,
                                            const ReportSnapshot& snapshot) {
    // The snapshot's contract name is not read here; its inputs pass the same checks, and raise
    // the same exceptions, as a direct call.
    const std::string text = canonicalReportPrompt(contract, snapshot.inputs);
    return {text.begin(), text.end()};
}

}  // namespace Trelvik::Core::Orchestration
