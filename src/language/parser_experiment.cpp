/*
 * Reads sources, events, stimuli and experiments, including an experiment's branches,
 * interventions and parameter sweep. Each function fills a fresh record in source order and passes
 * nested lists to a function for one element. Times of segments, forks and interventions go
 * through parseDuration and become whole nanoseconds, whereas sweep values remain doubles. The one
 * piece of state kept between calls is linspacePoints_, the running total that parseLinspace
 * checks before it allocates.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "language/duration_units.hpp"
#include "language/move_append.hpp"
#include "language/parser.hpp"

namespace Trelvik::Core::Quelna {

namespace {

// Every linspace point is stored, so the points a source may ask for are bounded: per axis, and over the
// whole source, since one short axis line can ask for a million points.
constexpr std::int64_t kMaxLinspacePoints = 1'000'000;
constexpr std::int64_t kMaxSourceLinspacePoints = 10'000'000;

}  // namespace

SourceDecl Parser::parseSource() {
    expectKeyword("source");
    SourceDecl source;
    source.name = expectIdentifier("nazev zdroje");
    expect(TokenKind::LBrace, "'{'");
    parseBlockItems([&] { parseSourceItem(source); });
    return source;
}

void Parser::parseSourceItem(SourceDecl& source) {
    // publish and subscribe are only looked at, which leaves the keyword to the functions that
    // read them. The kind item is consumed here and so takes its own semicolon.
    if (checkKeyword("publish")) {
        source.publishes.push_back(parsePublish());
    } else if (checkKeyword("subscribe")) {
        moveAppend(source.subscribes, parseSubscribe());
    } else if (matchProperty("kind")) {
        if (match("external")) {
            source.kind = SourceKind::External;
        } else if (match("internal")) {
            source.kind = SourceKind::Internal;
        } else {
            fail("kind musi byt external|internal");
        }
        expect(TokenKind::Semicolon, "';'");
    } else {
        fail("neznamy prvek zdroje (kind|publish|subscribe)");
    }
}

EventDecl Parser::parseEvent() {
    expectKeyword("event");
    EventDecl event;
    event.name = expectIdentifier("nazev udalosti");
    expectKeyword("when");
    event.condition = parseExpression();
    // Whatever parseExpression leaves unread before the semicolon fails here.
    expect(TokenKind::Semicolon, "';'");
    return event;
}

// Order, overlap and gaps of the segments are the analyzer's to judge.
StimulusDecl Parser::parseStimulus() {
    expectKeyword("stimulus");
    StimulusDecl stimulus;
    stimulus.name = expectIdentifier("nazev stimulu");
    stimulus.segments = parseBracedList([&] { return parseStimulusSegment(); });
    return stimulus;
}

StimulusSegment Parser::parseStimulusSegment() {
    StimulusSegment segment;
    segment.name = expectIdentifier("nazev segmentu");
    expectKeyword("from");
    // Both bounds need a unit and may be negative. "from 100 ms to 0.5 s;" gives 100000000 and
    // 500000000.
    segment.start = parseDuration("zacatek segmentu");
    expectKeyword("to");
    segment.end = parseDuration("konec segmentu");
    expect(TokenKind::Semicolon, "';'");
    return segment;
}

ExperimentDecl Parser::parseExperiment() {
    expectKeyword("experiment");
    ExperimentDecl experiment;
    experiment.name = expectIdentifier("nazev experimentu");
    expect(TokenKind::LBrace, "'{'");
    parseBlockItems([&] { parseExperimentItem(experiment); });
    return experiment;
}

// Single values overwrite; branches, controls and metrics append; the blocks take no ';'.
void Parser::parseExperimentItem(ExperimentDecl& experiment) {
    // The block items return early to stay clear of the semicolon expected at the end of the
    // function. A new block item has to do the same, while a new single value belongs in the chain
    // below.
    if (match("sweep")) {
        experiment.sweep = parseSweep();
        return;
    }
    if (match("branches")) {
        moveAppend(experiment.branches, parseBracedList([&] { return parseBranch(); }));
        return;
    }
    if (match("controls")) {
        moveAppend(experiment.controls, parseBracedList([&] { return parseControlMatch(); }));
        return;
    }
    if (match("metrics")) {
        expect(TokenKind::LBrace, "'{'");
        parseBlockItems([&] {
            experiment.metrics.push_back(expectIdentifier("nazev metriky"));
            expect(TokenKind::Semicolon, "';'");
        });
        return;
    }
    if (matchProperty("hypothesis")) {
        experiment.hypothesis = expectIdentifier("hypoteza");
    } else if (matchProperty("theory")) {
        experiment.theory = parseStringLiteral("verze teorie");
    } else if (matchProperty("seed")) {
        experiment.seed = expectInteger("seed");
    } else if (matchProperty("stimulus")) {
        experiment.stimulus = expectIdentifier("nazev stimulu");
    } else if (match("fork")) {
        // "fork at" is a two-word phrase without a colon, unlike the other single values in this
        // chain.
        expectKeyword("at");
        experiment.forkAt = parseDuration("cas forku");
    } else if (matchProperty("trials")) {
        experiment.trials = expectInteger("pocet trialu");
    } else if (matchProperty("prediction")) {
        experiment.prediction = parseStringLiteral("ocekavany vysledek");
    } else if (matchProperty("null")) {
        experiment.nullResult = parseStringLiteral("nulovy vysledek");
    } else if (matchProperty("falsification")) {
        experiment.falsification = parseStringLiteral("falsifikacni kriterium");
    } else {
        fail(
            "neznama vlastnost experiment (hypothesis|theory|seed|stimulus|fork at|trials|sweep|branches|"
            "controls|metrics|prediction|null|falsification)");
    }
    expect(TokenKind::Semicolon, "';'");
}

// match STATISTIC tolerance NUMBER percent ';' — kept as a fraction.
ControlMatch Parser::parseControlMatch() {
    expectKeyword("match");
    ControlMatch control;
    control.statistic = expectIdentifier("kontrolovana statistika");
    expectKeyword("tolerance");
    // "tolerance 5 percent" stores 5 / 100 = 0.05. A negative number is read as well and is not
    // judged here.
    control.tolerance = parseNumber("tolerance") / 100.0;
    expectKeyword("percent");
    expect(TokenKind::Semicolon, "';'");
    return control;
}

BranchDecl Parser::parseBranch() {
    BranchDecl branch;
    branch.name = expectIdentifier("nazev vetve");
    branch.interventions = parseBracedList([&] { return parseIntervention(); });
    return branch;
}

InterventionDecl Parser::parseIntervention() {
    InterventionDecl intervention;
    intervention.name = expectIdentifier("nazev zasahu");
    expect(TokenKind::LParen, "'('");
    // An empty list skips the loop, and after a comma the condition is tested again, so "name(a,
    // )" is accepted too. The End test lets unfinished input fail below with the missing ')'
    // rather than with a missing argument.
    while (!check(TokenKind::RParen) && !check(TokenKind::End)) {
        parseInterventionArgument(intervention);
        if (!matchKind(TokenKind::Comma)) {
            break;
        }
    }
    expect(TokenKind::RParen, "')'");
    parseInterventionTiming(intervention);
    expect(TokenKind::Semicolon, "';'");
    return intervention;
}

// A number (a later one replaces an earlier one) or a dotted name, kept as one string.
void Parser::parseInterventionArgument(InterventionDecl& intervention) {
    // The minus has to be tested too, because the sign is its own token; otherwise "-0.5" would go
    // to the name path and fail.
    if (check(TokenKind::Number) || check(TokenKind::Minus)) {
        intervention.value = parseNumber("hodnota zasahu");
        // Separates a written value from none at all: "f(0)" sets the flag, "f(a)" does not.
        intervention.hasValue = true;
        return;
    }
    std::string argument = expectIdentifier("argument zasahu");
    // "a.b" becomes the single string "a.b", whereas parseEndpoint would return two segments.
    while (matchKind(TokenKind::Dot)) {
        argument += '.';
        argument += expectIdentifier("cast kvalifikovaneho argumentu zasahu");
    }
    intervention.arguments.push_back(std::move(argument));
}

void Parser::parseInterventionTiming(InterventionDecl& intervention) {
    // Timing is optional. "at 50 ms" sets only start, to 50000000; "from ... to ..." sets both
    // fields; with neither word both keep the state of a fresh record. The order of start and end
    // is not checked here.
    if (match("at")) {
        intervention.start = parseDuration("cas zasahu");
    } else if (match("from")) {
        intervention.start = parseDuration("zacatek zasahu");
        expectKeyword("to");
        intervention.end = parseDuration("konec zasahu");
    }
}

SweepDecl Parser::parseSweep() {
    SweepDecl sweep;
    // Tells a written count from a missing one, so "seeds: 0" counts as given. The test waits
    // until the block has been read because seeds may follow the axes.
    bool seedsGiven = false;
    expect(TokenKind::LBrace, "'{'");
    parseBlockItems([&] {
        std::string name = expectIdentifier("parametr sweepu");
        expect(TokenKind::Colon, "':'");
        // "seeds" is reserved for the count, so no axis can have that name.
        if (name == "seeds") {
            sweep.seeds = expectInteger("pocet seedu");
            seedsGiven = true;
        } else {
            SweepAxis axis;
            // The values must be read before the name is moved, because parseAxisValues views the
            // same string for its error messages.
            axis.values = parseAxisValues(name);
            axis.name = std::move(name);
            // Axes keep their source order. A repeated name adds another axis, while a repeated
            // seeds entry replaces the count.
            sweep.axes.push_back(std::move(axis));
        }
        expect(TokenKind::Semicolon, "';'");
    });
    if (!seedsGiven) {
        fail("sweep musi deklarovat 'seeds'");
    }
    return sweep;
}

std::vector<double> Parser::parseAxisValues(std::string_view axis) {
    // An axis is either a linspace call or a bracketed list kept in the order written, duplicates
    // included. "[]" gives no values, and a trailing comma is accepted. List elements may carry a
    // time unit; linspace bounds may not, so "linspace(0 ms, ..." fails at the unit, where the
    // comma is due.
    if (match("linspace")) {
        return parseLinspace();
    }
    std::vector<double> values;
    expect(TokenKind::LBracket, "'['");
    while (!check(TokenKind::RBracket) && !check(TokenKind::End)) {
        values.push_back(parseAxisElement(axis));
        if (!matchKind(TokenKind::Comma)) {
            break;
        }
    }
    expect(TokenKind::RBracket, "']'");
    return values;
}

// Point i is i * (to - from) / (n - 1) + from, in that order, so the first point is exactly `from`.
std::vector<double> Parser::parseLinspace() {
    expect(TokenKind::LParen, "'('");
    const double from = parseNumber("linspace od");
    expect(TokenKind::Comma, "','");
    const double to = parseNumber("linspace do");
    expect(TokenKind::Comma, "','");
    // Kept before the cursor moves on, so that the three checks below report the position of the
    // count itself.
    const Token& countToken = peek();
    const std::int64_t count = expectInteger("linspace pocet");
    // With one point, count - 1 would be zero and the spacing would divide by it.
    if (count < 2) {
        failAt(countToken, "linspace potrebuje aspon 2 body");
    }
    if (count > kMaxLinspacePoints) {
        failAt(countToken, "linspace smi mit nejvyse " + std::to_string(kMaxLinspacePoints) + " bodu");
    }
    // Compares the count with what is left of the total. After 9,500,000 points, an axis of
    // 600,000 fails because 500,000 remain. All limits are tested before the vector reserves
    // memory.
    if (count > kMaxSourceLinspacePoints - linspacePoints_) {
        failAt(countToken, "linspace osy zdroje maji dohromady vice nez " +
                               std::to_string(kMaxSourceLinspacePoints) + " bodu");
    }
    // The total belongs to the parser and is not reset here, so it spans all sweeps this parser
    // reads. Points of a sweep that a later one replaces stay counted.
    linspacePoints_ += count;
    expect(TokenKind::RParen, "')'");
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(count));
    // linspace(0, 1, 5) has span 1 and 4 intervals, which gives 0, 0.25, 0.5, 0.75 and 1. With
    // other bounds rounding can leave the last point slightly off the upper bound.
    const double span = to - from;
    const auto intervals = static_cast<double>(count - 1);
    for (std::int64_t i = 0; i < count; ++i) {
        values.push_back(static_cast<double>(i) * span / intervals + from);
    }
    return values;
}

// [-] NUMBER [ns|us|ms|s]: the signed value scaled by its unit.
double Parser::parseAxisElement(std::string_view axis) {
    // Unlike in parseDuration the unit is optional, and the result is not checked for range or
    // whole nanoseconds. "2 ms" gives 2000000, "0.5" stays 0.5 and "0.5 ns" is accepted. Elements
    // with and without a unit may share a list, so "[1, 1 us]" becomes 1 and 1000.
    const bool negative = matchKind(TokenKind::Minus);
    if (!check(TokenKind::Number)) {
        fail("ocekavana hodnota osy (" + std::string(axis) + ")");
    }
    double value = advance().number;
    for (const DurationUnit& unit : kDurationUnits) {
        if (match(unit.word)) {
            value *= unit.nanoseconds;
            break;
        }
    }
    return negative ? -value : value;
}

}  // namespace Trelvik::Core::Quelna
