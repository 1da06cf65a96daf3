/*
 * Reads the behaviour blocks (focus, growth, ignition, memory, learning, polarize) and the two
 * control statements into declaration records. A block function starts from a fresh record and
 * hands parseBehaviourBlock a lambda that reads one item into it, while the shared function takes
 * the keyword, the opening brace and the semicolon after the item. Item functions choose a branch
 * by consuming its leading word, so once a word has matched, the rest of that item must follow.
 * Mismatches end in fail, which throws, so a half-read record is not returned.
 */
#include <string>
#include <utility>

#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {

// Each block has its own separator after an item's word (colon, equals sign or none); a repeated item
// replaces the earlier value, except protect, which appends.
template <typename ParseItem>
void Parser::parseBehaviourBlock(std::string_view keyword, ParseItem parseItem) {
    expectKeyword(keyword);
    expect(TokenKind::LBrace, "'{'");
    parseBlockItems([&] {
        parseItem();
        // The semicolon is taken here for all behaviour items, so an item function must stop right
        // after its value. One that consumed the semicolon itself would make this line fail on the
        // next token.
        expect(TokenKind::Semicolon, "';'");
    });
}

FocusDecl Parser::parseFocus() {
    FocusDecl focus;
    parseBehaviourBlock("focus", [&] { parseFocusItem(focus); });
    return focus;
}

void Parser::parseFocusItem(FocusDecl& focus) {
    // matchProperty takes the word and its colon in one step. In "release after: 5" the colon
    // follows the second word, so that branch reads it separately.
    if (matchProperty("mode")) {
        parseFocusMode(focus);
    } else if (matchProperty("until")) {
        focus.until = parseExpression();
    } else if (matchProperty("max_steps")) {
        focus.maxSteps = expectInteger("max_steps");
    } else if (match("suppress")) {
        expectKeyword("others");
        expectKeyword("by");
        focus.suppressOthersBy = parseExpression();
    } else if (match("preempt")) {
        expectKeyword("when");
        focus.preemptWhen = parseExpression();
    } else if (match("release")) {
        expectKeyword("after");
        expect(TokenKind::Colon, "':'");
        focus.releaseAfter = expectInteger("release after");
    } else {
        // No branch has consumed anything at this point, so the error quotes the unknown word
        // itself.
        fail("neznamy focus prikaz");
    }
}

void Parser::parseFocusMode(FocusDecl& focus) {
    // Only the poisson form writes poissonRate. A later "mode: sync" changes the mode and leaves
    // an earlier rate in the record, so the rate has meaning only while mode is Poisson.
    if (match("sync")) {
        focus.mode = FocusMode::Sync;
    } else if (match("async")) {
        focus.mode = FocusMode::Async;
    } else if (match("poisson")) {
        expect(TokenKind::LParen, "'('");
        // No sign: a '-' is a token of its own and fails here.
        if (!check(TokenKind::Number)) {
            fail("ocekavano cislo v poisson(...)");
        }
        // advance returns the current token whatever its kind, so the Number check has to come
        // before it.
        focus.poissonRate = advance().number;
        expect(TokenKind::RParen, "')'");
        focus.mode = FocusMode::Poisson;
    } else {
        fail("neznamy rezim (sync|async|poisson)");
    }
}

GrowthDecl Parser::parseGrowth() {
    GrowthDecl growth;
    parseBehaviourBlock("growth", [&] { parseGrowthItem(growth); });
    return growth;
}

// "when" takes no colon; "rate", "weight" and "delay" take one; the limits take none.
void Parser::parseGrowthItem(GrowthDecl& growth) {
    // The first word is gone before the second is known, so the inner chains need their own fail:
    // the outer branches cannot be tried again on "prune" or "grow".
    if (match("prune")) {
        if (match("when")) {
            growth.pruneWhen = parseExpression();
        } else if (matchProperty("rate")) {
            growth.pruneRate = parseExpression();
        } else {
            fail("prune when|rate");
        }
    } else if (match("grow")) {
        if (match("when")) {
            growth.growWhen = parseExpression();
        } else if (matchProperty("rate")) {
            growth.growRate = parseExpression();
        } else if (matchProperty("weight")) {
            growth.growWeight = parseExpression();
        } else if (matchProperty("delay")) {
            growth.growDelay = expectInteger("grow delay");
        } else {
            fail("grow when|rate|weight|delay");
        }
    } else if (match("adjacent")) {
        expectKeyword("layers");
        expectKeyword("only");
        // The phrase can only switch the flag on; leaving it out keeps the value of a fresh
        // record.
        growth.adjacentLayersOnly = true;
    } else if (match("protect")) {
        // "sensory" is a reserved word here: "protect sensory" sets the flag, while any other
        // identifier joins the list. A group with that name therefore cannot be listed. Duplicates
        // stay, so protecting the same group twice stores it twice.
        if (match("sensory")) {
            growth.sensoryProtected = true;
        } else {
            growth.protectedGroups.push_back(expectIdentifier("chranena skupina"));
        }
    } else if (match("max_degree")) {
        growth.maxDegree = expectInteger("max_degree");
    } else if (match("max_synapses")) {
        growth.maxSynapses = expectInteger("max_synapses");
    } else if (match("min_synapses")) {
        // The limits are not compared with each other here, because items come in any order and
        // either one may be absent.
        growth.minSynapses = expectInteger("min_synapses");
    } else {
        fail("neznamy growth prikaz");
    }
}

IgnitionDecl Parser::parseIgnition() {
    IgnitionDecl ignition;
    parseBehaviourBlock("ignition", [&] { parseIgnitionItem(ignition); });
    return ignition;
}

void Parser::parseIgnitionItem(IgnitionDecl& ignition) {
    // These items use match and then expect '=', since matchProperty would insist on a colon.
    if (match("score")) {
        expect(TokenKind::Assign, "'='");
        ignition.score = parseExpression();
    } else if (match("threshold")) {
        expect(TokenKind::Assign, "'='");
        ignition.threshold = parseExpression();
    } else if (match("window")) {
        expect(TokenKind::Assign, "'='");
        // Only an integer literal fits: in "window = 2 + 3" the 2 is taken, and the block then
        // fails at the '+', where it wants the semicolon.
        ignition.window = expectInteger("window");
    } else if (match("fire")) {
        expectKeyword("when");
        ignition.fireWhen = parseExpression();
    } else {
        fail("neznamy ignition prikaz (score|threshold|window|fire when)");
    }
}

MemoryDecl Parser::parseMemory() {
    MemoryDecl memory;
    parseBehaviourBlock("memory", [&] { parseMemoryItem(memory); });
    return memory;
}

void Parser::parseMemoryItem(MemoryDecl& memory) {
    if (matchProperty("type")) {
        // Any identifier passes; the word is stored without being compared with a list of types.
        // The learning rule is treated the same way.
        memory.type = expectIdentifier("typ pameti");
    } else if (matchProperty("capacity")) {
        memory.capacity = expectInteger("capacity");
    } else if (matchProperty("decay")) {
        memory.decay = parseExpression();
    } else {
        fail("neznamy memory prikaz (type|capacity|decay)");
    }
}

LearningDecl Parser::parseLearning() {
    LearningDecl learning;
    parseBehaviourBlock("learning", [&] { parseLearningItem(learning); });
    return learning;
}

void Parser::parseLearningItem(LearningDecl& learning) {
    if (matchProperty("rule")) {
        learning.rule = expectIdentifier("pravidlo uceni");
    } else if (matchProperty("rate")) {
        learning.rate = parseExpression();
    } else if (matchProperty("enabled")) {
        learning.enabled = parseExpression();
    } else {
        fail("neznamy learning prikaz (rule|rate|enabled)");
    }
}

PolarizeDecl Parser::parsePolarize() {
    PolarizeDecl polarize;
    parseBehaviourBlock("polarize", [&] { parsePolarizeItem(polarize); });
    return polarize;
}

void Parser::parsePolarizeItem(PolarizeDecl& polarize) {
    if (matchProperty("alpha")) {
        polarize.alpha = parseExpression();
    } else if (matchProperty("eta")) {
        polarize.eta = parseExpression();
    } else if (matchProperty("mu")) {
        polarize.mu = parseExpression();
    } else if (matchProperty("dim")) {
        // The dimension must be an integer literal, while the other three items accept a full
        // expression.
        polarize.dim = expectInteger("dim");
    } else {
        fail("neznamy polarize prikaz (alpha|eta|mu|dim)");
    }
}

// Reads "control TARGET with SOURCE;" into an ordinary connection record. The target is written
// first, so "control a.b with c.d;" gives to = [a, b] and from = [c, d]; swapping the two reads
// would reverse the connection.
ConnectDecl Parser::parseControl() {
    expectKeyword("control");
    ConnectDecl control;
    control.to = parseEndpoint();
    expectKeyword("with");
    control.from = parseEndpoint();
    // The statement has no place for a pattern, so the record gets a fixed one.
    control.pattern = "full";
    expect(TokenKind::Semicolon, "';'");
    return control;
}

// Both control forms begin with the same keyword, so the caller must choose before calling either:
// parseControl would read "polarization" as an endpoint name and then fail at "of". Unlike
// parseControl, this function does not expect a semicolon itself after the amount.
PolarizationControlDecl Parser::parseControlPolarization() {
    expectKeyword("control");
    expectKeyword("polarization");
    expectKeyword("of");
    PolarizationControlDecl control;
    control.target = parseEndpoint();
    expectKeyword("with");
    control.source = parseEndpoint();
    control.amount = parseByAmount();
    return control;
}

}  // namespace Trelvik::Core::Quelna
