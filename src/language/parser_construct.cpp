/*
 * Turns the text of a construct or a controller into its record. Both offer each body item first
 * to parseComponentItem, which handles the kinds they share and returns false without consuming a
 * token when none fits. The caller then tries its own items and fails if those do not match
 * either. The two differ in the ports their interface accepts, in the learning ban of a construct
 * and in the training block of a controller. Names are stored as written and not looked up here,
 * so items may refer to ones that come later.
 */
#include <string>
#include <utility>
#include <vector>

#include "language/move_append.hpp"
#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {

namespace {

// The match is exact. The error text in parseControllerPort lists the same three words, so a new
// kind has to be added in both places.
bool isControlKind(std::string_view kind) {
    return kind == "gate" || kind == "select" || kind == "polarization";
}

}  // namespace

ConstructDecl Parser::parseConstruct() {
    expectKeyword("construct");
    ConstructDecl construct;
    construct.name = expectIdentifier("nazev constructu");
    expect(TokenKind::LBrace, "'{'");
    parseBlockItems([&] {
        // The return matters: the shared item is already consumed, and going on would test the
        // next item's first token against the words below.
        if (parseComponentItem(construct)) {
            return;
        }
        if (match("interface")) {
            moveAppend(construct.ports, parseBracedList([&] { return parseConstructPort(); }));
        } else if (matchProperty("learning")) {
            expectKeyword("forbidden");
            // This item takes its own semicolon because interface blocks in the same body have
            // none, so the loop cannot demand one after every item.
            expect(TokenKind::Semicolon, "';'");
            construct.learningForbidden = true;
        } else {
            fail("neznamy prvek tela constructu (parameter|interface|expose|neurons|connect|use|learning)");
        }
    });
    return construct;
}

// Starts from the training defaults of a fresh record; a training block overwrites what it names.
ControllerDecl Parser::parseController() {
    expectKeyword("controller");
    ControllerDecl controller;
    controller.name = expectIdentifier("nazev controlleru");
    expect(TokenKind::LBrace, "'{'");
    parseBlockItems([&] {
        if (parseComponentItem(controller)) {
            return;
        }
        if (match("interface")) {
            moveAppend(controller.ports, parseBracedList([&] { return parseControllerPort(); }));
        } else if (match("training")) {
            expect(TokenKind::LBrace, "'{'");
            // Entries go straight into the controller, so a second training block continues from
            // the values the first one left.
            parseBlockItems([&] { parseTrainingProperty(controller); });
        } else {
            fail("neznamy prvek tela controlleru");
        }
    });
    return controller;
}

// Works for any record that has the five member lists used below. It looks with checkKeyword and
// leaves the word in place, because the functions that read these items expect their own keyword
// again; using match here would make parseParameter, for example, fail on the parameter name. A
// false result promises that the cursor has not moved, which the callers rely on to try their own
// words.
template <typename Component>
bool Parser::parseComponentItem(Component& component) {
    if (checkKeyword("parameter")) {
        component.parameters.push_back(parseParameter());
    } else if (checkKeyword("expose")) {
        moveAppend(component.exposes, parseExposeBlock());
    } else if (checkKeyword("neurons")) {
        moveAppend(component.groups, parseNeurons());
    } else if (checkKeyword("connect")) {
        component.connects.push_back(parseConnect());
    } else if (checkKeyword("use")) {
        component.uses.push_back(parseUse());
    } else {
        return false;
    }
    return true;
}

ParameterDecl Parser::parseParameter() {
    expectKeyword("parameter");
    ParameterDecl parameter;
    parameter.name = expectIdentifier("nazev parametru");
    expect(TokenKind::Colon, "':'");
    parameter.type = parseTypeName();
    // The default is optional: without '=' the field stays as a fresh record has it, and the
    // semicolon must follow the type directly.
    if (matchKind(TokenKind::Assign)) {
        parameter.defaultValue = parseLiteral();
    }
    expect(TokenKind::Semicolon, "';'");
    return parameter;
}

std::vector<ExposeDecl> Parser::parseExposeBlock() {
    expectKeyword("expose");
    return parseBracedList([&] { return parseExpose(); });
}

ExposeDecl Parser::parseExpose() {
    ExposeDecl expose;
    expose.group = expectIdentifier("vnitrni skupina");
    // Both "group -> port;" and "group[EXPR] -> port;" are accepted. Without brackets the index
    // keeps the state of a fresh record.
    if (matchKind(TokenKind::LBracket)) {
        expose.index = parseExpression();
        expect(TokenKind::RBracket, "']'");
    }
    expect(TokenKind::Arrow, "'->'");
    expose.port = expectIdentifier("port");
    expect(TokenKind::Semicolon, "';'");
    return expose;
}

// A construct port has no width, no top count and no control kind.
PortDecl Parser::parseConstructPort() {
    PortDecl port;
    if (match("input")) {
        port.direction = PortRole::Input;
    } else if (match("output")) {
        port.direction = PortRole::Output;
    } else {
        fail("ocekavano 'input' nebo 'output' v interface");
    }
    port.name = expectIdentifier("nazev portu");
    expect(TokenKind::Semicolon, "';'");
    return port;
}

// Width and top count are read on every controller port; the analyzer judges where they make sense.
PortDecl Parser::parseControllerPort() {
    PortDecl port;
    if (match("observe")) {
        port.direction = PortRole::Observe;
    } else if (match("control")) {
        port.direction = PortRole::Control;
        port.controlKind = expectIdentifier("typ control portu (gate|select|polarization)");
        // Any identifier gets through expectIdentifier, so the closed set of kinds is enforced
        // here.
        if (!isControlKind(port.controlKind)) {
            fail("podporovane control porty: gate/select/polarization");
        }
    } else {
        fail("ocekavano observe nebo control v interface controlleru");
    }
    port.name = expectIdentifier("nazev portu");
    // Both suffixes are optional but their order is fixed. "control select s[4] top 2;" gives
    // width 4 and topK 2, while "s top 2 [4]" fails at the bracket, where the semicolon is due.
    if (matchKind(TokenKind::LBracket)) {
        port.width = expectInteger("sirka portu");
        expect(TokenKind::RBracket, "']'");
    }
    if (match("top")) {
        port.topK = expectInteger("pocet aktivnich select vetvi");
    }
    expect(TokenKind::Semicolon, "';'");
    return port;
}

// PROPERTY ':' VALUE, with a bracketed dimension after a target and a second word after owns. The
// property name is judged only once the whole entry is read.
void Parser::parseTrainingProperty(ControllerDecl& controller) {
    const std::string property = expectIdentifier("training property");
    expect(TokenKind::Colon, "':'");
    std::string value = expectIdentifier("training value");
    // Stays 0 unless a bracket follows the target. Name and dimension are stored together, so
    // "target: x;" after "target: x[8];" sets the dimension back to 0.
    std::int64_t targetDim = 0;
    // The property test must come first, because matchKind consumes the bracket. For other
    // properties it has to stay in place so that the semicolon check rejects it.
    if (property == "target" && matchKind(TokenKind::LBracket)) {
        targetDim = expectInteger("rozmer training targetu");
        expect(TokenKind::RBracket, "']'");
    }
    // The second word is optional and is joined with one space, so "owns: a b;" is stored as "a
    // b". A third word fails at the semicolon.
    if (property == "owns" && check(TokenKind::Identifier)) {
        value += ' ';
        value += expectIdentifier("ownership value");
    }
    expect(TokenKind::Semicolon, "';'");
    if (property == "objective") {
        controller.objective = std::move(value);
    } else if (property == "target") {
        controller.target = std::move(value);
        controller.targetDim = targetDim;
    } else if (property == "loss") {
        controller.loss = std::move(value);
    } else if (property == "owns") {
        controller.owns = std::move(value);
    } else if (property == "reset") {
        controller.reset = std::move(value);
    } else {
        // The entry has been consumed by now and fail quotes the token after it, so the message
        // has to carry the property name itself.
        fail("neznama training property controlleru '" + property + "'");
    }
}

}  // namespace Trelvik::Core::Quelna
