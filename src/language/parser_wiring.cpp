/*
 * Turns the tokens of connect, adapter, plasticity, competition, compete and chemistry
 * declarations into syntax-tree records by recursive descent. A declaration method checks its
 * leading keyword, then hands its block to parseBlockItems with a callback that reads one item
 * into a local record, which is returned by value. The state they share is the parser's token
 * cursor: check and peek look ahead, while a successful match or expect moves it on. An item
 * method must therefore consume its own terminator, or the next item starts at the wrong token.
 * Names stay plain text here and are not looked up.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {

namespace {

// The JORV engine keeps a synaptic delay in 32 signed bits.
constexpr std::int64_t kMaxDelay = 2147483647;

// The learning parameters of a plasticity declaration, each a runtime-2 field.
constexpr std::array<std::string_view, 6> kPlasticityParameters{
    "rule", "tau_pre", "tau_post", "a_plus", "a_minus", "polarity",
};

}  // namespace

// The short form ends at ';' and leaves the properties at their defaults; the block form is chosen
// by a '{' after the target.
ConnectDecl Parser::parseConnect() {
    expectKeyword("connect");
    ConnectDecl connect;
    connect.from = parseEndpoint();
    expect(TokenKind::Arrow, "'->'");
    connect.to = parseEndpoint();
    if (!matchKind(TokenKind::LBrace)) {
        expect(TokenKind::Semicolon, "';'");
        return connect;
    }
    parseBlockItems([&] { parseConnectProperty(connect); });
    // The ';' after the closing brace is optional, so the result is not tested.
    matchKind(TokenKind::Semicolon);
    return connect;
}

// A repeated property replaces the earlier value.
void Parser::parseConnectProperty(ConnectDecl& connect) {
    // An adapter closes with its own '}', so this branch returns before the ';' that the other
    // properties need.
    if (checkKeyword("adapter")) {
        connect.adapter = parseAdapter();
        return;
    }
    if (matchProperty("pattern")) {
        connect.pattern = expectIdentifier("vzor");
    } else if (matchProperty("weight")) {
        connect.weight = parseExpression();
    } else if (matchProperty("delay")) {
        // The literal is taken before expectInteger moves past it, so that a range error points at
        // the number and not at the token after it.
        const Token& literal = peek();
        const std::int64_t delay = expectInteger("delay");
        // 2147483647 passes and 2147483648 is refused. The comparison runs on the 64-bit value,
        // before any narrowing could wrap it.
        if (delay > kMaxDelay) {
            failAt(literal, "delay je mimo rozsah (nejvyse 2147483647)");
        }
        connect.delay = delay;
    } else if (matchProperty("plasticity")) {
        connect.plasticity = expectIdentifier("plasticita");
    } else if (matchProperty("synapse")) {
        connect.synapse = expectIdentifier("typ synapse");
    } else if (matchProperty("gate")) {
        connect.gate = parseEndpoint();
    } else {
        fail("neznama vlastnost connect (pattern|weight|delay|plasticity|synapse|gate|adapter)");
    }
    expect(TokenKind::Semicolon, "';'");
}

LowRankAdapterDecl Parser::parseAdapter() {
    expectKeyword("adapter");
    if (expectIdentifier("typ adapteru") != "low_rank") {
        fail("podporovan je pouze adapter low_rank");
    }
    expectKeyword("as");
    LowRankAdapterDecl adapter;
    adapter.name = expectIdentifier("jmeno adapteru");
    expect(TokenKind::LBrace, "'{'");
    parseBlockItems([&] { parseAdapterParameter(adapter); });
    return adapter;
}

// A repeated parameter overwrites the earlier one. The rank is not compared with group sizes here,
// since those exist only once the topology is built; connectScope makes that check.
void Parser::parseAdapterParameter(LowRankAdapterDecl& adapter) {
    if (matchProperty("rank")) {
        adapter.rank = expectInteger("rank");
    } else if (matchProperty("alpha")) {
        adapter.alpha = parseNumber("alpha");
    } else if (matchProperty("activation")) {
        adapter.activation = expectIdentifier("aktivace adapteru");
    } else if (matchProperty("learning")) {
        adapter.learning = expectIdentifier("uceni adapteru");
    } else if (matchProperty("init_a")) {
        adapter.initA = expectIdentifier("inicializace A");
    } else if (matchProperty("init_b")) {
        adapter.initB = expectIdentifier("inicializace B");
    } else {
        fail("neznamy parametr low_rank adapteru");
    }
    expect(TokenKind::Semicolon, "';'");
}

PlasticityDecl Parser::parsePlasticity() {
    expectKeyword("plasticity");
    PlasticityDecl plasticity;
    plasticity.name = expectIdentifier("nazev plasticity");
    expect(TokenKind::LBrace, "'{'");
    parseBlockItems([&] { parsePlasticityItem(plasticity); });
    return plasticity;
}

// Rules, limits and parameter fields accumulate in source order, so a repeated parameter is kept
// as a second field instead of replacing the first.
void Parser::parsePlasticityItem(PlasticityDecl& plasticity) {
    if (match("when")) {
        PlasticityRule rule;
        rule.condition = parseExpression();
        rule.statements = parseStatementBlock();
        plasticity.rules.push_back(std::move(rule));
    } else if (match("limit")) {
        PlasticityLimit limit;
        limit.variable = expectIdentifier("promenna limitu");
        expectKeyword("between");
        limit.low = parseNumber("dolni mez");
        expectKeyword("and");
        limit.high = parseNumber("horni mez");
        expect(TokenKind::Semicolon, "';'");
        plasticity.limits.push_back(std::move(limit));
    } else if (check(TokenKind::Identifier) &&
               std::find(kPlasticityParameters.begin(), kPlasticityParameters.end(), peek().text) !=
                   kPlasticityParameters.end()) {
        // The name has only been peeked at, so parseRuntime2Field still finds it as the start of
        // the field and reads on through the terminator. The token kind is tested as well as the
        // text because a string token carries its text without quotes and could equal a parameter
        // name.
        plasticity.fields.push_back(parseRuntime2Field());
    } else {
        fail("neznamy prvek plasticity (when|limit|rule|tau_pre|tau_post|a_plus|a_minus|polarity)");
    }
}

CompetitionDecl Parser::parseCompetition() {
    expectKeyword("competition");
    CompetitionDecl competition;
    competition.name = expectIdentifier("nazev competition");
    expect(TokenKind::LBrace, "'{'");
    // The participants come first.
    expectKeyword("participants");
    expect(TokenKind::LBrace, "'{'");
    // This reads the inner participants block to its end; the second parseBlockItems call then
    // continues with the rest of the outer block.
    parseBlockItems([&] {
        competition.participants.push_back(expectIdentifier("ucastnik"));
        expect(TokenKind::Semicolon, "';'");
    });
    parseBlockItems([&] { parseCompetitionItem(competition); });
    return competition;
}

// A repeated winner, every or selector item overwrites the earlier one, while the actions of
// several 'on winner' blocks are joined in source order.
void Parser::parseCompetitionItem(CompetitionDecl& competition) {
    if (match("winner")) {
        expectKeyword("takes");
        competition.winner = parseWinnerCriterion();
        expect(TokenKind::Semicolon, "';'");
    } else if (match("on")) {
        expectKeyword("winner");
        expect(TokenKind::LBrace, "'{'");
        parseBlockItems([&] { competition.onWinner.push_back(parseWinnerAction()); });
    } else if (match("every")) {
        competition.everyTicks = expectInteger("pocet ticku");
        expectKeyword("ticks");
        expect(TokenKind::Semicolon, "';'");
    } else if (matchProperty("selector")) {
        if (match("emergent")) {
            competition.selector = CompetitionSelector::Emergent;
        } else if (match("argmax")) {
            competition.selector = CompetitionSelector::Argmax;
        } else {
            fail("selector musi byt 'emergent' nebo 'argmax'");
        }
        expect(TokenKind::Semicolon, "';'");
    } else {
        fail("neznamy prvek competition (winner|on winner|every|selector)");
    }
}

WinnerRule Parser::parseWinnerCriterion() {
    WinnerRule rule;
    // checkKeyword leaves the word unread, so it is still there for advance below, whose text
    // tells max from min. For example, 'max(x)' gives kind Max with expression x, and a bare 'x'
    // gives kind Named with criterion x.
    const bool extreme = checkKeyword("max") || checkKeyword("min");
    if (!extreme) {
        rule.kind = WinnerRuleKind::Named;
        rule.criterion = expectIdentifier("vitezne kriterium");
        return rule;
    }
    rule.kind = advance().text == "max" ? WinnerRuleKind::Max : WinnerRuleKind::Min;
    expect(TokenKind::LParen, "'('");
    rule.expression = parseExpression();
    expect(TokenKind::RParen, "')'");
    return rule;
}

WinnerAction Parser::parseWinnerAction() {
    WinnerAction action;
    if (match("boost")) {
        action.kind = WinnerActionKind::Boost;
        action.target = expectIdentifier("cil boost");
        action.amount = parseByAmount();
    } else if (match("suppress")) {
        // 'others' is tried before an identifier, so after suppress that word means the whole rest
        // of the group and leaves the target unset.
        if (match("others")) {
            action.kind = WinnerActionKind::SuppressOthers;
        } else {
            action.kind = WinnerActionKind::Suppress;
            action.target = expectIdentifier("cil suppress");
        }
        action.amount = parseByAmount();
    } else {
        // Anything that starts with neither boost nor suppress goes to parseStatement, which also
        // has to report unknown input.
        action.kind = WinnerActionKind::Statement;
        action.statement = parseStatement();
    }
    return action;
}

// The closing ';' is consumed here, which is why the boost and suppress branches do not expect one
// themselves.
ExprPtr Parser::parseByAmount() {
    expectKeyword("by");
    ExprPtr amount = parseExpression();
    expect(TokenKind::Semicolon, "';'");
    return amount;
}

CompeteDecl Parser::parseCompete() {
    expectKeyword("compete");
    CompeteDecl compete;
    compete.competition = expectIdentifier("nazev competition");
    // Without an 'every' clause everyTicks keeps its default from CompeteDecl.
    if (match("every")) {
        compete.everyTicks = expectInteger("pocet ticku");
        expectKeyword("ticks");
    }
    expect(TokenKind::Semicolon, "';'");
    return compete;
}

ChemistryDecl Parser::parseChemistry() {
    expectKeyword("chemistry");
    return parseBracedList([&] { return parseTypedVariable("nazev neuromodulatoru"); });
}

}  // namespace Trelvik::Core::Quelna
