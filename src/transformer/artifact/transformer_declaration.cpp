/*
 * Looks up one `transformer` construct in a parsed program and fills a TransformerSpec from its
 * fields. Control runs one way: version and runtime, lookup by name, field names, dimensions,
 * choices, optional blocks, ports in source order, then the spec rules over the finished whole.
 * The name check has to precede the reads, because a lookup takes the first field of a name and
 * would pass over a second one. The same small readers serve the construct's fields and its nested
 * blocks. Pointers and references passed between the helpers point into the program and hold only
 * while it lives.
 */
#include "transformer/artifact/transformer_declaration.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "declaration/lexer.hpp"
#include "language/parser.hpp"
#include "transformer/transformer_spec_validation.hpp"

namespace Trelvik::Core::Quelna {
namespace {

using Names = std::initializer_list<std::string_view>;

// Being [[noreturn]], this may stand as the last statement of a function that returns a value, as
// in parseTransformerDType, and lets code after a failed check rely on that check.
[[noreturn]] void fail(const std::string& message) {
    throw std::invalid_argument(message);
}

bool contains(Names names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Walks the fields in source order and compares each with the later ones only, so a repeat is
// reported at its first occurrence: for a, b, a the walk stops at the first a. A name in
// `repeatable` must be in `allowed` too, or it is refused as unknown.
void checkFieldNames(const std::vector<Runtime2Field>& fields, Names allowed, Names repeatable) {
    for (auto field = fields.begin(); field != fields.end(); ++field) {
        if (!contains(allowed, field->name)) {
            fail("transformer: unknown field '" + field->name + "'");
        }
        // For the last field std::next gives end(), an empty range, and `again` is false.
        const bool again = std::any_of(std::next(field), fields.end(),
                                       [&](const Runtime2Field& later) { return later.name == field->name; });
        if (again && !contains(repeatable, field->name)) {
            fail("transformer: duplicate field '" + field->name + "'");
        }
    }
}

// Gives the first match, or null for an absent field, which is how optional blocks are told from
// required fields. The pointer goes into `fields`, so the vector must outlive it.
const Runtime2Field* findTransformerField(const std::vector<Runtime2Field>& fields, std::string_view name) {
    const auto found =
        std::find_if(fields.begin(), fields.end(), [&](const Runtime2Field& field) { return field.name == name; });
    return found == fields.end() ? nullptr : &*found;
}

const Runtime2Field& requireTransformerField(const std::vector<Runtime2Field>& fields, std::string_view name) {
    const Runtime2Field* field = findTransformerField(fields, name);
    if (field == nullptr) {
        fail("transformer: missing field '" + std::string(name) + "'");
    }
    return *field;
}

// A field with no value, with several values or with a nested block is refused, so front() has
// exactly one value to return.
const std::string& singleFieldValue(const Runtime2Field& field) {
    if (field.values.size() != 1 || !field.children.empty()) {
        fail("transformer: field '" + field.name + "' requires one value");
    }
    return field.values.front();
}

std::uint32_t parsePositiveU32(const std::vector<Runtime2Field>& fields, std::string_view name) {
    const Runtime2Field& field = requireTransformerField(fields, name);
    const std::string& text = singleFieldValue(field);
    std::size_t consumed = 0;
    // The base is fixed at 10, so "010" reads as 10. Text without leading digits, or a value
    // beyond 64 bits, makes stoull throw before the checks below are reached.
    const unsigned long long value = std::stoull(text, &consumed, 10);
    // The unsigned conversion wraps a negative text around (so "-18446744073709551615" would read as
    // 1); a minus sign is refused here instead.
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    const bool negative = first != std::string::npos && text[first] == '-';
    // `consumed` catches trailing text: "12x" stops after 2 of 3 characters. The upper bound keeps
    // the cast below from cutting bits off: 4294967295 passes, while 4294967296 would become 0.
    if (negative || consumed != text.size() || value == 0 || value > 0xFFFFFFFFULL) {
        fail("transformer: field '" + field.name + "' must be a positive uint32");
    }
    return static_cast<std::uint32_t>(value);
}

// Takes the forms std::stod takes, so "1e6" gives 1000000, while "1e-5x" is refused because only 4
// of its 5 characters are consumed. Neither sign nor range is judged here.
double parseTransformerNumber(const Runtime2Field& field) {
    const std::string& text = singleFieldValue(field);
    std::size_t consumed = 0;
    const double value = std::stod(text, &consumed);
    if (consumed != text.size()) {
        fail("transformer: invalid number in '" + field.name + "'");
    }
    return value;
}

// Matches the spelling exactly, so "FP16" is unknown. The enumerator is stored as its number, the
// form the spec's dtype fields take.
std::uint8_t parseTransformerDType(const Runtime2Field& field) {
    const std::string& text = singleFieldValue(field);
    if (text == "fp32") {
        return static_cast<std::uint8_t>(TransformerDType::Fp32);
    }
    if (text == "fp16") {
        return static_cast<std::uint8_t>(TransformerDType::Fp16);
    }
    if (text == "bf16") {
        return static_cast<std::uint8_t>(TransformerDType::Bf16);
    }
    fail("transformer: unknown dtype '" + text + "'");
}

// The direction comes from the caller, which knows whether the field was an `input` or an
// `output`; the block itself cannot state one. All four children are required and none may repeat.
// `schema` is stored as written, without being interpreted here.
TransformerPortSpec readTransformerPort(const Runtime2Field& field, TransformerPortDirection direction) {
    checkFieldNames(field.children, {"name", "kind", "width", "schema"}, {});
    TransformerPortSpec port;
    port.direction = static_cast<std::uint8_t>(direction);
    port.name = singleFieldValue(requireTransformerField(field.children, "name"));
    port.width = parsePositiveU32(field.children, "width");
    port.schema = singleFieldValue(requireTransformerField(field.children, "schema"));
    const std::string& kind = singleFieldValue(requireTransformerField(field.children, "kind"));
    if (kind == "token_ids") {
        port.kind = static_cast<std::uint8_t>(TransformerPortKind::TokenIds);
    } else if (kind == "embedding") {
        port.kind = static_cast<std::uint8_t>(TransformerPortKind::Embedding);
    } else if (kind == "logits") {
        port.kind = static_cast<std::uint8_t>(TransformerPortKind::Logits);
    } else {
        fail("transformer: unknown port kind '" + kind + "'");
    }
    return port;
}

// A present block's "kind" must be `expectedKind`; returns its number field.
double readKindBlock(const Runtime2Field& block, std::string_view numberField, std::string_view expectedKind,
                     const std::string& kindMessage) {
    // The allowed number name is the caller's own, so a position block accepts `base` but refuses
    // `epsilon` as unknown. The kind is compared before the number is parsed, so a wrong kind is
    // the fault reported when both are bad.
    checkFieldNames(block.children, {"kind", numberField}, {});
    if (singleFieldValue(requireTransformerField(block.children, "kind")) != expectedKind) {
        fail(kindMessage);
    }
    return parseTransformerNumber(requireTransformerField(block.children, numberField));
}

// Goes on scanning after a match, since stopping there would hide a second declaration of the same
// name. A construct of another kind may share the name without counting as a duplicate.
const Runtime2Construct& findConstruct(const Program& program, const std::string& name) {
    const Runtime2Construct* match = nullptr;
    for (const Runtime2Construct& construct : program.runtimeConstructs) {
        if (construct.kind != "transformer" || construct.name != name) {
            continue;
        }
        if (match != nullptr) {
            fail("duplicate transformer declaration '" + name + "'");
        }
        match = &construct;
    }
    if (match == nullptr) {
        fail("transformer declaration not found: " + name);
    }
    return *match;
}

// Every dimension is required and has no default. Each is judged alone as a positive uint32; how
// they relate to one another is not looked at here.
void readDimensions(const std::vector<Runtime2Field>& fields, TransformerSpec& spec) {
    spec.vocabulary = parsePositiveU32(fields, "vocabulary");
    spec.context = parsePositiveU32(fields, "context");
    spec.layers = parsePositiveU32(fields, "layers");
    spec.model_dim = parsePositiveU32(fields, "model_dim");
    spec.ffn_dim = parsePositiveU32(fields, "ffn_dim");
    spec.query_heads = parsePositiveU32(fields, "query_heads");
    spec.kv_heads = parsePositiveU32(fields, "kv_heads");
    spec.head_dim = parsePositiveU32(fields, "head_dim");
}

void readChoices(const std::vector<Runtime2Field>& fields, TransformerSpec& spec) {
    const std::string& feedForward = singleFieldValue(requireTransformerField(fields, "feed_forward"));
    if (feedForward == "swiglu") {
        spec.feed_forward = static_cast<std::uint8_t>(TransformerFeedForward::SwiGlu);
    } else if (feedForward == "gelu") {
        spec.feed_forward = static_cast<std::uint8_t>(TransformerFeedForward::Gelu);
    } else {
        fail("transformer: unknown feed_forward '" + feedForward + "'");
    }
    const std::string& tied = singleFieldValue(requireTransformerField(fields, "tied_embeddings"));
    // Without this check any other word, such as "yes", would silently read as false.
    if (tied != "true" && tied != "false") {
        fail("transformer: tied_embeddings must be true or false");
    }
    spec.tied_embeddings = tied == "true";
}

// An absent block leaves the spec's initial values in place. A present block must be complete: a
// precision block that gives only `weights` fails on the missing `activations`.
void readBlocks(const std::vector<Runtime2Field>& fields, TransformerSpec& spec) {
    if (const Runtime2Field* position = findTransformerField(fields, "position")) {
        spec.rope_base = readKindBlock(*position, "base", "rope", "transformer: only rope position is supported");
    }
    if (const Runtime2Field* normalization = findTransformerField(fields, "normalization")) {
        spec.normalization_epsilon =
            readKindBlock(*normalization, "epsilon", "rmsnorm", "transformer: only rmsnorm is supported");
    }
    if (const Runtime2Field* precision = findTransformerField(fields, "precision")) {
        checkFieldNames(precision->children, {"weights", "activations", "kv_cache"}, {});
        spec.weights_dtype = parseTransformerDType(requireTransformerField(precision->children, "weights"));
        spec.activations_dtype = parseTransformerDType(requireTransformerField(precision->children, "activations"));
        spec.kv_cache_dtype = parseTransformerDType(requireTransformerField(precision->children, "kv_cache"));
    }
}

}  // namespace

Runtime::RuntimeKind effectiveRuntimeKind(const Program& program) {
    return program.runtime ? Runtime::runtimeKindFromName(*program.runtime) : Runtime::RuntimeKind::Sync;
}

TransformerSpec parseTransformerFields(const Program& program, const std::string& name) {
    if (program.version != "3.0") {
        fail("transformer declaration requires quelna \"3.0\"");
    }
    if (effectiveRuntimeKind(program) != Runtime::RuntimeKind::Transformer) {
        fail("transformer declaration requires runtime \"transformer\"");
    }
    const std::vector<Runtime2Field>& fields = findConstruct(program, name).fields;
    // Only `input` and `output` may repeat, one field for each port; a second `layers` ends the
    // read here.
    checkFieldNames(fields,
                    {"vocabulary", "context", "layers", "model_dim", "ffn_dim", "query_heads", "kv_heads",
                     "head_dim", "feed_forward", "tied_embeddings", "position", "normalization", "precision",
                     "input", "output"},
                    {"input", "output"});

    TransformerSpec spec;
    readDimensions(fields, spec);
    readChoices(fields, spec);
    readBlocks(fields, spec);
    // Iterates over the fields instead of looking them up by name, because the ports may be many
    // and their order in the spec has to follow the source, inputs and outputs mixed as written.
    for (const Runtime2Field& field : fields) {
        if (field.name == "input") {
            spec.ports.push_back(readTransformerPort(field, TransformerPortDirection::Input));
        } else if (field.name == "output") {
            spec.ports.push_back(readTransformerPort(field, TransformerPortDirection::Output));
        }
    }

    // Runs once all fields are in, so a rule can look at several of them together. Each finding is
    // appended in the form field=message; after the transformer's name.
    const std::vector<TransformerSpecIssue> issues = validateTransformerSpec(spec);
    if (issues.empty()) {
        return spec;
    }
    std::string message = "invalid transformer '" + name + "':";
    for (const TransformerSpecIssue& issue : issues) {
        message += " " + issue.field + "=" + issue.message + ";";
    }
    fail(message);
}

TransformerSpec readTransformerDeclaration(std::string_view source, const std::string& name) {
    Lexer lexer{std::string(source)};
    Parser parser(lexer.tokenize());
    // A program returned by value lives until the end of this full expression, so the references
    // parseTransformerFields takes into it stay valid throughout the call.
    return parseTransformerFields(parser.parseProgram(), name);
}

}  // namespace Trelvik::Core::Quelna
