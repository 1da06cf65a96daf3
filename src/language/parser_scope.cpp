/*
 * Parses the five container declarations, brain, network, module, circuit and population, with one
 * shared template. parseScope reads the head and feeds the body item by item to parseScopeItem,
 * which decides at compile time, from the members of the record, which items are possible. An item
 * the record has no place for falls through to false, and parseScope turns that into the scope's
 * own error. The remaining rules read single items, such as use, bind or output, and return
 * records for parseScopeItem to store.
 */
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "language/move_append.hpp"
#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {

// The keyword given here must be the one under which parseTopLevelItem lists the rule, since
// parseScope expects it again.
BrainDecl Parser::parseBrain() {
    return parseScope<BrainDecl>("brain", "nazev mozku", "neznamy prvek tela mozku");
}

NetworkDecl Parser::parseNetwork() {
    return parseScope<NetworkDecl>("network", "nazev site", "neznamy prvek tela site");
}

ModuleDecl Parser::parseModule() {
    return parseScope<ModuleDecl>("module", "nazev modulu", "neznamy prvek tela modulu");
}

CircuitDecl Parser::parseCircuit() {
    return parseScope<CircuitDecl>("circuit", "nazev circuitu", "neznamy prvek tela circuitu");
}

PopulationDecl Parser::parsePopulation() {
    return parseScope<PopulationDecl>("population", "nazev populace", "neznamy prvek tela populace");
}

template <typename Scope>
Scope Parser::parseScope(std::string_view keyword, std::string_view nameWhat, std::string_view unknownItem) {
    expectKeyword(keyword);
    Scope scope;
    scope.name = expectIdentifier(nameWhat);
    expect(TokenKind::LBrace, "'{'");
    // A false result means that no token was consumed, so the failure is raised at the unknown
    // word itself.
    parseBlockItems([&] {
        if (!parseScopeItem(scope)) {
            fail(unknownItem);
        }
    });
    return scope;
}

// Which item a scope accepts follows from its record: an item is parsed only where its list exists.
// bind and control belong to the network, the one scope with polarization controls.
template <typename Scope>
bool Parser::parseScopeItem(Scope& scope) {
    // Inside a template, a requires expression on a missing member is just false, and the branch
    // is then not instantiated; that is why scope.uses may be named for a record without it.
    if constexpr (requires { scope.uses; }) {
        if (checkKeyword("use")) {
            scope.uses.push_back(parseUse());
            return true;
        }
    }
    // These two have no member test, so a record used as Scope must have connects and growths.
    if (checkKeyword("connect")) {
        scope.connects.push_back(parseConnect());
        return true;
    }
    if (checkKeyword("growth")) {
        scope.growths.push_back(parseGrowth());
        return true;
    }
    if constexpr (requires { scope.polarizationControls; }) {
        if (checkKeyword("bind")) {
            // A bind is stored as an ordinary connection, in the same list as connect.
            scope.connects.push_back(parseBind());
            return true;
        }
        if (checkKeyword("control")) {
            // `control` starts two different items, told apart by the word after it. checkKeyword
            // consumes nothing, so both rules still find `control` as their first token.
            if (peekNext().kind == TokenKind::Identifier && peekNext().text == "polarization") {
                scope.polarizationControls.push_back(parseControlPolarization());
            } else {
                scope.connects.push_back(parseControl());
            }
            return true;
        }
    }
    if constexpr (requires { scope.competes; }) {
        if (checkKeyword("compete")) {
            scope.competes.push_back(parseCompete());
            return true;
        }
    }
    if constexpr (requires { scope.outputs; }) {
        if (checkKeyword("output")) {
            scope.outputs.push_back(parseOutput());
            return true;
        }
    }
    if constexpr (requires { scope.groups; }) {
        if (checkKeyword("neurons")) {
            // One `neurons` block yields a list, so its groups are added to those of earlier
            // blocks.
            moveAppend(scope.groups, parseNeurons());
            return true;
        }
    }
    if constexpr (requires { scope.ignitions; }) {
        if (checkKeyword("ignition")) {
            scope.ignitions.push_back(parseIgnition());
            return true;
        }
    }
    if constexpr (requires { scope.memories; }) {
        if (checkKeyword("memory")) {
            scope.memories.push_back(parseMemory());
            return true;
        }
    }
    if constexpr (requires { scope.learnings; }) {
        if (checkKeyword("learning")) {
            scope.learnings.push_back(parseLearning());
            return true;
        }
    }
    if constexpr (requires { scope.focuses; }) {
        if (checkKeyword("focus")) {
            scope.focuses.push_back(parseFocus());
            return true;
        }
    }
    if constexpr (requires { scope.polarize; }) {
        if (checkKeyword("polarize")) {
            // Holds a single value: a second `polarize` replaces the first, where the other items
            // add up.
            scope.polarize = parsePolarize();
            return true;
        }
    }
    if constexpr (requires { scope.handlers; }) {
        if (checkKeyword("on")) {
            scope.handlers.push_back(parseOnEvent());
            return true;
        }
    }
    if constexpr (requires { scope.clamps; }) {
        if (checkKeyword("clamp")) {
            scope.clamps.push_back(parseClamp());
            return true;
        }
    }
    if constexpr (requires { scope.decays; }) {
        if (checkKeyword("decay")) {
            scope.decays.push_back(parseDecay());
            return true;
        }
    }
    // publishes stands for both lists: a record that has it must have subscribes too.
    if constexpr (requires { scope.publishes; }) {
        if (checkKeyword("publish")) {
            scope.publishes.push_back(parsePublish());
            return true;
        }
        if (checkKeyword("subscribe")) {
            moveAppend(scope.subscribes, parseSubscribe());
            return true;
        }
    }
    return false;
}

UseDecl Parser::parseUse() {
    expectKeyword("use");
    UseDecl use;
    use.level = parseUseLevel();
    use.type = expectIdentifier("typ instance");
    // The list is optional, and leaving it out has the same result as `()`: no arguments.
    if (matchKind(TokenKind::LParen)) {
        use.arguments = parseParamBindings();
    }
    expectKeyword("as");
    use.name = expectIdentifier("nazev instance");
    expect(TokenKind::Semicolon, "';'");
    return use;
}

// The level words are tested in this order, which is not the order of their codes.
UseLevel Parser::parseUseLevel() {
    struct LevelWord {
        std::string_view word;
        UseLevel level;
    };
    static constexpr std::array<LevelWord, 7> kLevels{{
        {"neuron", UseLevel::Neuron},
        {"population", UseLevel::Population},
        {"circuit", UseLevel::Circuit},
        {"construct", UseLevel::Construct},
        {"controller", UseLevel::Controller},
        {"module", UseLevel::Module},
        {"network", UseLevel::Network},
    }};
    for (const LevelWord& level : kLevels) {
        // match consumes the word on a hit, so the type name is next when parseUse goes on.
        if (match(level.word)) {
            return level.level;
        }
    }
    fail("ocekavana uroven use (neuron|population|circuit|construct|controller|module|network)");
}

// After the '(': NAME '=' EXPR, separated by ',', up to and including the ')'; may be empty.
std::vector<ParamBinding> Parser::parseParamBindings() {
    std::vector<ParamBinding> bindings;
    // The test comes first because `()` is valid; after a comma, though, a name must follow, so
    // `(a = 1,)` fails. Repeated names are both kept, in source order.
    if (!check(TokenKind::RParen)) {
        do {
            ParamBinding binding;
            binding.name = expectIdentifier("jmeno parametru");
            expect(TokenKind::Assign, "'='");
            binding.value = parseExpression();
            bindings.push_back(std::move(binding));
        } while (matchKind(TokenKind::Comma));
    }
    expect(TokenKind::RParen, "')'");
    return bindings;
}

ConnectDecl Parser::parseBind() {
    expectKeyword("bind");
    ConnectDecl bind;
    bind.from = parseEndpoint();
    expect(TokenKind::Arrow, "'->'");
    bind.to = parseEndpoint();
    // The syntax has no place for a pattern, so the one-to-one pattern is filled in here.
    bind.pattern = "one_to_one";
    expect(TokenKind::Semicolon, "';'");
    return bind;
}

PublishDecl Parser::parsePublish() {
    expectKeyword("publish");
    PublishDecl publish;
    publish.channel = expectIdentifier("kanal");
    expect(TokenKind::Colon, "':'");
    publish.flow = parseFlowType();
    expect(TokenKind::Semicolon, "';'");
    return publish;
}

std::vector<std::string> Parser::parseSubscribe() {
    expectKeyword("subscribe");
    // Each entry is a channel name with its own ';', so `subscribe { a; b; }` returns `a` and `b`.
    return parseBracedList([&] {
        std::string channel = expectIdentifier("odebirany kanal");
        expect(TokenKind::Semicolon, "';'");
        return channel;
    });
}

OutputDecl Parser::parseOutput() {
    expectKeyword("output");
    OutputDecl output;
    output.type = expectIdentifier("typ vystupu (signal|text|...)");
    expectKeyword("from");
    output.from = parseEndpoint();
    expectKeyword("as");
    output.name = expectIdentifier("jmeno vystupu");
    // The head ends either with ';' or with a block of keys; after the block no ';' is read here.
    if (!matchKind(TokenKind::LBrace)) {
        expect(TokenKind::Semicolon, "';'");
        return output;
    }
    parseBlockItems([&] { parseOutputKey(output); });
    return output;
}

// vocab appends; vocab_file and loss replace.
void Parser::parseOutputKey(OutputDecl& output) {
    if (matchProperty("vocab")) {
        do {
            // Checked for each entry, so a trailing comma fails. With "a", "b" under one vocab key
            // and "c" under a second, the list holds three entries.
            if (!check(TokenKind::String)) {
                fail("ocekavan retezcovy literal ve 'vocab'");
            }
            output.vocab.push_back(advance().text);
        } while (matchKind(TokenKind::Comma));
    } else if (matchProperty("vocab_file")) {
        if (!check(TokenKind::String)) {
            fail("ocekavana cesta (retezec) ve 'vocab_file'");
        }
        output.vocabFile = advance().text;
    } else if (matchProperty("loss")) {
        // An identifier is enough; whether the loss is a known one is not checked here.
        output.loss = expectIdentifier("loss funkce");
    } else {
        fail("neznamy klic v output bloku (ocekavano 'vocab', 'vocab_file' nebo 'loss')");
    }
    // The three keys share this ';', so a new branch must stop in front of it.
    expect(TokenKind::Semicolon, "';'");
}

}  // namespace Trelvik::Core::Quelna
