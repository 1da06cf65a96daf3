/*
 * Reads neuron declarations and the smaller rules that neuron and scope bodies draw on, such as
 * statement blocks, decays, event handlers and clamps. parseNeuron opens the body and hands each
 * item to parseNeuronItem, which picks the rule from the next word and stores the result in the
 * same NeuronDecl. The rules advance one shared token position, so each must be called with its
 * own first token still unread. Values go through parseExpression, parseCall and parseLiteral.
 */
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "language/move_append.hpp"
#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {

namespace {

// The numeric dynamics parameters of a neuron, matched by their whole text.
constexpr std::array<std::string_view, 12> kNeuronParameters{
    "tau_m",
    "tau_a",
    "threshold",
    "refractory",
    "hazard",
    "stochastic_scale",
    "hazard_beta",
    "explicit_memory",
    "coincidence_gain",
    "adaptation_increment",
    "adaptation_clearance",
    "clearance_modulator",
};

// `==` is not among them, so `a == b;` is refused as a statement.
bool isAssignmentOperator(TokenKind kind) {
    switch (kind) {
        case TokenKind::Assign:
        case TokenKind::PlusAssign:
        case TokenKind::MinusAssign:
        case TokenKind::StarAssign:
        case TokenKind::SlashAssign:
            return true;
        default:
            return false;
    }
}

}  // namespace

NeuronDecl Parser::parseNeuron() {
    expectKeyword("neuron");
    NeuronDecl neuron;
    neuron.name = expectIdentifier("nazev neuronu");
    expect(TokenKind::LBrace, "'{'");
    parseBlockItems([&] { parseNeuronItem(neuron); });
    return neuron;
}

// Input, output, emit, fire-when and on-fire replace an earlier one; states, decays and parameters
// accumulate.
void Parser::parseNeuronItem(NeuronDecl& neuron) {
    // checkKeyword leaves the word unread for rules that start with expectKeyword themselves,
    // while match consumes it where the rest is parsed in place. Swapping one for the other would
    // make the parser look for a keyword twice or not step over it at all.
    if (checkKeyword("state")) {
        moveAppend(neuron.states, parseStateBlock());
    } else if (checkKeyword("input")) {
        neuron.input = parseInput();
    } else if (match("output")) {
        neuron.output = parseStatementBlock();
    } else if (match("emit")) {
        neuron.emit = parseExpression();
        expect(TokenKind::Semicolon, "';'");
    } else if (match("fire")) {
        expectKeyword("when");
        neuron.fireWhen = parseExpression();
        expect(TokenKind::Semicolon, "';'");
    } else if (checkKeyword("decay")) {
        neuron.decays.push_back(parseDecay());
    } else if (match("on")) {
        expectKeyword("fire");
        neuron.onFire = parseStatementBlock();
    } else if (check(TokenKind::Identifier) && std::find(kNeuronParameters.begin(), kNeuronParameters.end(),
                                                         peek().text) != kNeuronParameters.end()) {
        // The parameter name is still unread, because parseRuntime2Field takes it as the field
        // name and records its line, which declareNeuron later uses for the implied requirements.
        neuron.fields.push_back(parseRuntime2Field());
    } else {
        fail("neznamy prvek tela neuronu");
    }
}

std::vector<NeuronGroupDecl> Parser::parseNeurons() {
    expectKeyword("neurons");
    return parseBracedList([&] { return parseNeuronGroup(); });
}

// A group is written `g: T[100];`, `g: T[n];` or `g: T[vocab_file "path"];`, and the form decides
// which one of count, countParameter and vocabFile is set.
NeuronGroupDecl Parser::parseNeuronGroup() {
    NeuronGroupDecl group;
    group.name = expectIdentifier("nazev skupiny");
    expect(TokenKind::Colon, "':'");
    group.type = expectIdentifier("typ neuronu");
    expect(TokenKind::LBracket, "'['");
    // Must be tested before the plain identifier, or the word would be taken for a parameter name
    // and the path after it would fail at the ']'.
    if (match("vocab_file")) {
        if (!check(TokenKind::String)) {
            fail("ocekavana cesta (retezec) ve 'vocab_file'");
        }
        group.vocabFile = advance().text;
    } else if (check(TokenKind::Identifier)) {
        group.countParameter = advance().text;
    } else {
        group.count = expectInteger("pocet neuronu (nebo vocab_file \"...\" / <parametr>)");
    }
    expect(TokenKind::RBracket, "']'");
    expect(TokenKind::Semicolon, "';'");
    return group;
}

std::vector<StateVarDecl> Parser::parseStateBlock() {
    expectKeyword("state");
    return parseBracedList([&] { return parseTypedVariable("nazev stavove promenne"); });
}

StateVarDecl Parser::parseTypedVariable(std::string_view nameWhat) {
    StateVarDecl variable;
    variable.name = expectIdentifier(nameWhat);
    expect(TokenKind::Colon, "':'");
    variable.type = parseTypeName();
    if (matchKind(TokenKind::Assign)) {
        // The initial value has to be a literal, so an expression or a leading minus is refused.
        // Without '=' the field keeps its default.
        variable.initial = parseLiteral();
    }
    expect(TokenKind::Semicolon, "';'");
    return variable;
}

InputDecl Parser::parseInput() {
    expectKeyword("input");
    InputDecl input;
    // Two tokens are needed to tell `input x = max;` from `input max;`, as both start with an
    // identifier.
    if (check(TokenKind::Identifier) && peekNext().kind == TokenKind::Assign) {
        input.name = advance().text;
        advance();
    }
    if (match("sum")) {
        expect(TokenKind::LParen, "'('");
        expectKeyword("weighted");
        expect(TokenKind::RParen, "')'");
        input.mode = InputMode::WeightedSum;
    } else if (match("max")) {
        input.mode = InputMode::Max;
    } else if (match("average")) {
        input.mode = InputMode::Average;
    } else {
        // A word outside the three built-in modes is kept by name, and whether such a mode exists
        // is not checked here.
        input.mode = InputMode::Named;
        input.modeName = expectIdentifier("nazev vstupniho modu");
    }
    expect(TokenKind::Semicolon, "';'");
    return input;
}

std::vector<Statement> Parser::parseStatementBlock() {
    return parseBracedList([&] { return parseStatement(); });
}

Statement Parser::parseStatement() {
    Statement statement;
    // A name directly followed by '(' is a call; otherwise the statement must be an assignment to
    // an endpoint.
    if (check(TokenKind::Identifier) && peekNext().kind == TokenKind::LParen) {
        statement.kind = StatementKind::Call;
        std::string callee = advance().text;
        statement.call = parseCall(std::move(callee));
    } else {
        statement.kind = StatementKind::Assignment;
        statement.target = parseEndpoint();
        if (!isAssignmentOperator(peek().kind)) {
            fail("ocekavan operator prirazeni (= += -= *= /=)");
        }
        // The operator is kept as its text, such as `+=`, and is not expanded into a plain
        // assignment.
        statement.op = advance().text;
        statement.value = parseExpression();
    }
    expect(TokenKind::Semicolon, "';'");
    return statement;
}

// No ';' is read here, unlike in parseClamp; the declaration ends with what parseByAmount reads.
DecayDecl Parser::parseDecay() {
    expectKeyword("decay");
    DecayDecl decay;
    decay.target = parseEndpoint();
    decay.amount = parseByAmount();
    return decay;
}

// For handlers in scope bodies; the `on fire` of a neuron is read by parseNeuronItem instead.
OnEventDecl Parser::parseOnEvent() {
    expectKeyword("on");
    OnEventDecl handler;
    handler.event = expectIdentifier("nazev udalosti");
    handler.statements = parseStatementBlock();
    return handler;
}

ClampDecl Parser::parseClamp() {
    expectKeyword("clamp");
    ClampDecl clamp;
    clamp.target = parseEndpoint();
    expectKeyword("to");
    clamp.channel = expectIdentifier("kanal klampu");
    if (match("when")) {
        clamp.condition = parseExpression();
    }
    expect(TokenKind::Semicolon, "';'");
    return clamp;
}

FlowType Parser::parseFlowType() {
    if (match("signal")) {
        return FlowType::Signal;
    }
    if (match("event")) {
        return FlowType::Event;
    }
    if (match("state")) {
        return FlowType::State;
    }
    fail("ocekavan typ toku (signal|event|state)");
}

}  // namespace Trelvik::Core::Quelna
