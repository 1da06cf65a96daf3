#include <array>
#include <string>
#include <utility>

#include "language/nesting_limit.hpp"
#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {

namespace {

// The generic runtime-2 block kinds with the capability each implies; the requirement's feature is the
// kind word itself. An empty capability implies nothing.
struct Runtime2Kind {
    std::string_view keyword;
    std::string_view impliedCapability;
};

// The size must match the number of rows: with too few, std::array fills the rest with empty
// keywords. Words are compared whole, so `workspace` and `workspace_observer` do not clash
// whatever their order.
constexpr std::array<Runtime2Kind, 24> kRuntime2Kinds{{
    {"zavk_levelized", ""},
    {"zavk_v2", ""},
    {"retriever", ""},
    {"rag_collection", ""},
    {"transformer", ""},
    {"synapse", "realtime_delay"},
    {"oscillator", "oscillator"},
    {"phase_modulation", "oscillator"},
    {"learning_gate", "stdp"},
    {"homeostasis", "stdp"},
    {"prediction", "prediction"},
    {"modality", "multimodal"},
    {"field", "relational_field"},
    {"route", "virtualized_route"},
    {"loop", "virtualized_route"},
    {"lineage", "virtualized_route"},
    {"availability", "clearance_homeostasis"},
    {"outcome_eligibility", "prediction"},
    {"counterfactual_readout", "virtualized_route"},
    {"temporal_bank", "prediction"},
    {"workspace_observer", "recorder"},
    {"workspace", "event_driven"},
    {"recorder", "recorder"},
    {"actuator", "realtime"},
}};

// zavk_levelized is the older spelling of zavk_v2.
constexpr std::string_view kLevelizedSpelling = "zavk_levelized";
constexpr std::string_view kLevelizedKind = "zavk_v2";

const std::string& fieldTooDeepMessage() {
    static const std::string message =
        "pole runtime 2 je prilis hluboko vnorene (nejvyse " + std::to_string(kMaxNestingDepth) + " urovni)";
    return message;
}

// End is included so that an unfinished field stops at the end of the input instead of looping;
// parseRuntime2Field then reports the missing ';'.
bool endsRuntime2Values(TokenKind kind) {
    return kind == TokenKind::Semicolon || kind == TokenKind::LBrace || kind == TokenKind::RBrace ||
           kind == TokenKind::End;
}

// Copies both views into owned strings. The values go in by position, so they depend on the member
// order of CapabilityRequirement.
CapabilityRequirement impliedRequirement(std::string_view feature, std::string_view capability,
                                         std::int32_t line) {
    return CapabilityRequirement{std::string(feature), std::string(capability), line, 1};
}

}  // namespace

Program Parser::parseProgram() {
    Program program;
    // Both pragmas only here and in this order: anywhere else they are unknown declarations.
    if (checkKeyword("quelna")) {
        parseVersionPragma(program);
    }
    if (checkKeyword("runtime")) {
        parseRuntimePragma(program);
    }
    // Each pass consumes a declaration or fails, which is what lets the loop end.
    while (!check(TokenKind::End)) {
        parseTopLevelItem(program);
    }
    return program;
}

// Wraps a rule and its target list into the one signature the table needs. For `population`, Rule
// is parsePopulation and List is Program::populations, so the parsed record is appended to
// program.populations.
template <auto Rule, auto List>
void Parser::declare(Program& program) {
    (program.*List).push_back((this->*Rule)());
}

void Parser::parseTopLevelItem(Program& program) {
    struct Declaration {
        std::string_view keyword;
        void (Parser::*parse)(Program&);
    };
    // `neuron`, `plasticity` and `seed` have their own methods because they do more than append a
    // record: the first two may add requirements and the third overwrites a single value.
    static constexpr std::array<Declaration, 17> kDeclarations{{
        {"requires", &Parser::parseRequires},
        {"neuron", &Parser::declareNeuron},
        {"population", &Parser::declare<&Parser::parsePopulation, &Program::populations>},
        {"circuit", &Parser::declare<&Parser::parseCircuit, &Program::circuits>},
        {"construct", &Parser::declare<&Parser::parseConstruct, &Program::constructs>},
        {"controller", &Parser::declare<&Parser::parseController, &Program::controllers>},
        {"module", &Parser::declare<&Parser::parseModule, &Program::modules>},
        {"network", &Parser::declare<&Parser::parseNetwork, &Program::networks>},
        {"brain", &Parser::declare<&Parser::parseBrain, &Program::brains>},
        {"plasticity", &Parser::declarePlasticity},
        {"competition", &Parser::declare<&Parser::parseCompetition, &Program::competitions>},
        {"source", &Parser::declare<&Parser::parseSource, &Program::sources>},
        {"seed", &Parser::declareSeed},
        {"chemistry", &Parser::declare<&Parser::parseChemistry, &Program::chemistries>},
        {"event", &Parser::declare<&Parser::parseEvent, &Program::events>},
        {"stimulus", &Parser::declare<&Parser::parseStimulus, &Program::stimuli>},
        {"experiment", &Parser::declare<&Parser::parseExperiment, &Program::experiments>},
    }};
    if (check(TokenKind::Identifier)) {
        // The keyword stays unread, since rules such as parseNeuron expect it again as their first
        // token.
        for (const Declaration& declaration : kDeclarations) {
            if (peek().text == declaration.keyword) {
                (this->*declaration.parse)(program);
                return;
            }
        }
        for (const Runtime2Kind& kind : kRuntime2Kinds) {
            if (peek().text == kind.keyword) {
                declareRuntime2Construct(program, kind.keyword, kind.impliedCapability);
                return;
            }
        }
    }
    fail("neocekavana deklarace na nejvyssi urovni");
}

// The implied requirement, if any, comes before the block it stems from.
void Parser::declareRuntime2Construct(Program& program, std::string_view kind,
                                      std::string_view impliedCapability) {
    if (!impliedCapability.empty()) {
        // Needs the line of the keyword, which is the current token until the block is parsed.
        program.requirements.push_back(impliedRequirement(kind, impliedCapability, peek().line));
    }
    Runtime2Construct construct = parseRuntime2Construct(kind);
    // Renamed after parsing, because parseRuntime2Construct expects the keyword as it stands in
    // the source.
    if (construct.kind == kLevelizedSpelling) {
        construct.kind = kLevelizedKind;
    }
    program.runtimeConstructs.push_back(std::move(construct));
}

void Parser::parseVersionPragma(Program& program) {
    expectKeyword("quelna");
    if (!check(TokenKind::String)) {
        fail("ocekavan retezec verze za 'quelna'");
    }
    program.version = advance().text;
    expect(TokenKind::Semicolon, "';'");
}

void Parser::parseRuntimePragma(Program& program) {
    const std::int32_t line = peek().line;
    expectKeyword("runtime");
    if (!check(TokenKind::String)) {
        fail("ocekavan retezec runtime za 'runtime'");
    }
    program.runtime = advance().text;
    program.runtimeLine = line;
    expect(TokenKind::Semicolon, "';'");
}

void Parser::parseRequires(Program& program) {
    CapabilityRequirement requirement;
    // Marks a requirement written out in the source; implied ones name the construct they come
    // from.
    requirement.feature = "requires";
    requirement.line = peek().line;
    expectKeyword("requires");
    expectKeyword("capability");
    requirement.capability = expectIdentifier("nazev capability");
    if (match("version")) {
        requirement.version = expectInteger("verze capability");
    }
    expect(TokenKind::Semicolon, "';'");
    program.requirements.push_back(std::move(requirement));
}

std::int64_t Parser::parseSeed() {
    expectKeyword("seed");
    const std::int64_t value = expectInteger("seed");
    expect(TokenKind::Semicolon, "';'");
    return value;
}

void Parser::declareSeed(Program& program) {
    // An integer token is never negative.
    program.seed = static_cast<std::uint64_t>(parseSeed());
}

// The requirements are derived from the whole declaration: dynamics from its first numeric parameter,
// then one per clearance_modulator parameter.
void Parser::declareNeuron(Program& program) {
    NeuronDecl neuron = parseNeuron();
    if (!neuron.fields.empty()) {
        program.requirements.push_back(
            impliedRequirement("neuron dynamics", "event_driven", neuron.fields.front().line));
    }
    for (const Runtime2Field& field : neuron.fields) {
        if (field.name == "clearance_modulator") {
            program.requirements.push_back(
                impliedRequirement("clearance_modulator", "clearance_homeostasis", field.line));
        }
    }
    program.neurons.push_back(std::move(neuron));
}

// One requirement covers the whole rule, however many fields it has; a rule without fields implies
// none.
void Parser::declarePlasticity(Program& program) {
    PlasticityDecl plasticity = parsePlasticity();
    if (!plasticity.fields.empty()) {
        program.requirements.push_back(
            impliedRequirement("plasticity rule", "stdp", plasticity.fields.front().line));
    }
    program.plasticities.push_back(std::move(plasticity));
}

Runtime2Construct Parser::parseRuntime2Construct(std::string_view kind) {
    Runtime2Construct construct;
    construct.kind = std::string(kind);
    construct.line = peek().line;
    expectKeyword(kind);
    construct.name = expectIdentifier("nazev konstruktu runtime 2");
    expect(TokenKind::LBrace, "'{'");
    construct.fields = parseRuntime2Fields();
    expect(TokenKind::RBrace, "'}'");
    matchKind(TokenKind::Semicolon);
    return construct;
}

std::vector<Runtime2Field> Parser::parseRuntime2Fields() {
    std::vector<Runtime2Field> fields;
    // The '}' is left for the caller. At the end of the input the loop stops as well, and the
    // caller's expect then fails on the missing brace.
    while (!check(TokenKind::RBrace) && !check(TokenKind::End)) {
        fields.push_back(parseRuntime2Field());
    }
    return fields;
}

// A field is a name, any number of values, and then either ';' or a block of child fields. `gate a
// b { c 1; }` gives the name `gate`, the values `a` and `b`, and one child `c` with the value `1`.
Runtime2Field Parser::parseRuntime2Field() {
    Runtime2Field field;
    field.line = peek().line;
    field.name = expectIdentifier("nazev pole runtime 2");
    while (!endsRuntime2Values(peek().kind)) {
        // Whatever the token kind, just its text is kept, so a string and a word with the same
        // text look alike afterwards.
        field.values.push_back(advance().text);
    }
    if (!check(TokenKind::LBrace)) {
        expect(TokenKind::Semicolon, "';'");
        return field;
    }
    // Counted only for fields with a block, as flat ones do not recurse. It must stand before
    // parseRuntime2Fields to stop deep input in time.
    const NestingLevel level(*this, fieldTooDeepMessage());
    advance();
    field.children = parseRuntime2Fields();
    expect(TokenKind::RBrace, "'}'");
    matchKind(TokenKind::Semicolon);
    return field;
}

}  // namespace Trelvik::Core::Quelna
