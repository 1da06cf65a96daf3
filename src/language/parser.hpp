#pragma once
// The circuit-language parser: a hand-written recursive descent over the tokens of one source, building
// a Program in one pass. It checks syntax only; names, value ranges and consistency are the analyzer's.
// The first syntax error throws QuelnaError at the offending token, its message ending in
// " (u '<token>')" ("<konec>" at the end of input); nothing of the parse survives it.
//
// The parser owns its tokens and serves one parse. The cursor only moves forward and never passes the
// End token that closes the vector, so every test at the end of input sees End again. Nesting that
// leads to recursion is held to kMaxNestingDepth levels.
//
// The grammar is spread over one source file per family: parser_core.cpp (cursor, expectations,
// numbers, durations, endpoints), parser_expressions.cpp, parser_program.cpp (top level, requirements,
// runtime-2 blocks), parser_neuron.cpp, parser_wiring.cpp (connections, plasticity, competition,
// chemistry), parser_scope.cpp (the five scopes and their shared items), parser_behaviour.cpp,
// parser_construct.cpp (constructs and controllers) and parser_experiment.cpp (sources, events,
// stimuli, experiments, sweeps).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "declaration/token.hpp"
#include "language/expr.hpp"
#include "language/program.hpp"

namespace Trelvik::Core::Quelna {

class Parser {
public:
    // `tokens` must end with the single End token that Lexer::tokenize appends; std::invalid_argument
    // "parser tokens must end with the end-of-input token" otherwise.
    explicit Parser(std::vector<Token> tokens);

    // Program grammar. parseProgram reads from the first token to End and leaves the cursor on End.
    Program parseProgram();
    void parseVersionPragma(Program& program);
    void parseRuntimePragma(Program& program);
    void parseRequires(Program& program);
    std::int64_t parseSeed();
    Runtime2Construct parseRuntime2Construct(std::string_view kind);
    Runtime2Field parseRuntime2Field();
    // Fields up to, not including, the closing '}' (or End).
    std::vector<Runtime2Field> parseRuntime2Fields();

    // Neuron grammar.
    NeuronDecl parseNeuron();
    std::vector<NeuronGroupDecl> parseNeurons();
    std::vector<StateVarDecl> parseStateBlock();
    InputDecl parseInput();
    std::vector<Statement> parseStatementBlock();
    Statement parseStatement();
    DecayDecl parseDecay();
    OnEventDecl parseOnEvent();
    ClampDecl parseClamp();
    FlowType parseFlowType();

    // Connection, plasticity, competition and chemistry grammar.
    ConnectDecl parseConnect();
    PlasticityDecl parsePlasticity();
    CompetitionDecl parseCompetition();
    CompeteDecl parseCompete();
    ChemistryDecl parseChemistry();

    // Scope grammar: the five scopes and the items they share.
    BrainDecl parseBrain();
    NetworkDecl parseNetwork();
    ModuleDecl parseModule();
    CircuitDecl parseCircuit();
    PopulationDecl parsePopulation();
    UseDecl parseUse();
    ConnectDecl parseBind();
    PublishDecl parsePublish();
    std::vector<std::string> parseSubscribe();
    OutputDecl parseOutput();

    // Behaviour blocks and the network's control items.
    FocusDecl parseFocus();
    GrowthDecl parseGrowth();
    IgnitionDecl parseIgnition();
    MemoryDecl parseMemory();
    LearningDecl parseLearning();
    PolarizeDecl parsePolarize();
    // The controlled end becomes `to`, the controlling end `from`, with pattern "full".
    ConnectDecl parseControl();
    PolarizationControlDecl parseControlPolarization();

    // Constructs and controllers.
    ConstructDecl parseConstruct();
    ControllerDecl parseController();

    // Sources, events, stimuli and experiments.
    SourceDecl parseSource();
    EventDecl parseEvent();
    StimulusDecl parseStimulus();
    ExperimentDecl parseExperiment();
    // The cursor stands on the sweep's '{' (the experiment consumed the word "sweep"). Every linspace
    // point is stored, so a linspace count is held to 1,000,000, and all the linspace axes of one parse
    // to 10,000,000 points together.
    SweepDecl parseSweep();

    // Expressions: and/or (left, one level), one comparison, + -, * /, one prefix - or not, primaries.
    ExprPtr parseExpression();
    // The cursor stands on the callee's '('.
    ExprPtr parseCall(std::string name);
    // A number, a string, true or false; never a leading '-'.
    ExprPtr parseLiteral();

    // Cursor and tests; none of them throws, and a false answer never moves the cursor.
    const Token& peek() const noexcept;
    // The current token; the cursor then moves on unless it stands on End.
    const Token& advance() noexcept;
    bool check(TokenKind kind) const noexcept;
    bool checkKeyword(std::string_view word) const noexcept;
    bool match(std::string_view word) noexcept;
    bool matchKind(TokenKind kind) noexcept;

    // Expectations: each consumes the accepted token or fails. `what` of expect is the quoted token
    // spelling, such as "';'".
    void expect(TokenKind kind, std::string_view what);
    void expectKeyword(std::string_view word);
    std::string expectIdentifier(std::string_view what);
    // Numbers are never signed tokens, so a negative integer is an error wherever one is expected.
    std::int64_t expectInteger(std::string_view what);
    double parseNumber(std::string_view what);
    std::string parseStringLiteral(std::string_view what);
    std::string parseTypeName();
    // [-] NUMBER UNIT with unit ns, us, ms or s: signed 64-bit nanoseconds, whole and in range.
    std::int64_t parseDuration(std::string_view what);
    // NAME ('.' NAME)...: never empty.
    std::vector<std::string> parseEndpoint();

    // Throws QuelnaError at the current token.
    [[noreturn]] void fail(std::string_view message) const;

private:
    // One open level of recursive nesting; opening one beyond kMaxNestingDepth fails at the current
    // token with `message`.
    class NestingLevel {
    public:
        NestingLevel(Parser& parser, std::string_view message);
        NestingLevel(const NestingLevel&) = delete;
        NestingLevel& operator=(const NestingLevel&) = delete;
        ~NestingLevel();

    private:
        Parser& parser_;
    };

    // An expression node with the height of its tree (a leaf is 1).
    struct Subtree {
        ExprPtr expr;
        std::int32_t height = 1;
    };

    Subtree parseLogical();
    Subtree parseComparison();
    Subtree parseAdditive();
    Subtree parseMultiplicative();
    Subtree parseUnary();
    Subtree parsePrimary();
    Subtree parseCallTree(std::string name);
    Subtree parseName(std::string first);
    // The Binary node `op` over both; fails at `op` when the tree grows beyond kMaxNestingDepth.
    Subtree combine(const Token& op, Subtree left, Subtree right) const;

    // The top-level dispatch; each declare* parses one declaration and files it in the program, after
    // the requirements it implies.
    void parseTopLevelItem(Program& program);
    void declareSeed(Program& program);
    void declareNeuron(Program& program);
    void declarePlasticity(Program& program);
    // Parses one declaration with `Rule` and appends it to the program's list `List`.
    template <auto Rule, auto List>
    void declare(Program& program);
    void declareRuntime2Construct(Program& program, std::string_view kind,
                                  std::string_view impliedCapability);

    void parseNeuronItem(NeuronDecl& neuron);
    NeuronGroupDecl parseNeuronGroup();
    // NAME ':' TYPE ['=' LITERAL] ';', the entry of state and chemistry blocks.
    StateVarDecl parseTypedVariable(std::string_view nameWhat);

    void parseConnectProperty(ConnectDecl& connect);
    LowRankAdapterDecl parseAdapter();
    void parseAdapterParameter(LowRankAdapterDecl& adapter);
    void parsePlasticityItem(PlasticityDecl& plasticity);
    void parseCompetitionItem(CompetitionDecl& competition);
    WinnerRule parseWinnerCriterion();
    WinnerAction parseWinnerAction();
    // keyword "by", an expression, ';'.
    ExprPtr parseByAmount();

    // One scope: keyword, name, then a body of the items the scope accepts. A scope accepts an item
    // exactly when its record holds the list the item is filed in; `unknownItem` fails every other item.
    template <typename Scope>
    Scope parseScope(std::string_view keyword, std::string_view nameWhat, std::string_view unknownItem);
    // False, with the cursor unmoved, when the current token starts no item `scope` accepts.
    template <typename Scope>
    bool parseScopeItem(Scope& scope);
    UseLevel parseUseLevel();
    std::vector<ParamBinding> parseParamBindings();
    void parseOutputKey(OutputDecl& output);

    // A behaviour block: `keyword` '{', items each followed by ';', '}'.
    template <typename ParseItem>
    void parseBehaviourBlock(std::string_view keyword, ParseItem parseItem);
    void parseFocusItem(FocusDecl& focus);
    void parseFocusMode(FocusDecl& focus);
    void parseGrowthItem(GrowthDecl& growth);
    void parseIgnitionItem(IgnitionDecl& ignition);
    void parseMemoryItem(MemoryDecl& memory);
    void parseLearningItem(LearningDecl& learning);
    void parsePolarizeItem(PolarizeDecl& polarize);

    // The items constructs and controllers share (parameter, expose, neurons, connect, use); false, with
    // the cursor unmoved, for any other item.
    template <typename Component>
    bool parseComponentItem(Component& component);
    ParameterDecl parseParameter();
    std::vector<ExposeDecl> parseExposeBlock();
    ExposeDecl parseExpose();
    PortDecl parseConstructPort();
    PortDecl parseControllerPort();
    void parseTrainingProperty(ControllerDecl& controller);

    void parseSourceItem(SourceDecl& source);
    StimulusSegment parseStimulusSegment();
    void parseExperimentItem(ExperimentDecl& experiment);
    ControlMatch parseControlMatch();
    BranchDecl parseBranch();
    InterventionDecl parseIntervention();
    void parseInterventionArgument(InterventionDecl& intervention);
    void parseInterventionTiming(InterventionDecl& intervention);
    std::vector<double> parseAxisValues(std::string_view axis);
    std::vector<double> parseLinspace();
    double parseAxisElement(std::string_view axis);

    // `word` ':' — the head of a property; false, with the cursor unmoved, when `word` is not there.
    bool matchProperty(std::string_view word);
    // The token after the current one (End when there is none).
    const Token& peekNext() const noexcept;
    [[noreturn]] void failAt(const Token& token, std::string_view message) const;

    // Runs `parseItem` while the current token is neither '}' nor End, then expects '}', so an unclosed
    // block fails at the end of input.
    template <typename ParseItem>
    void parseBlockItems(ParseItem parseItem) {
        while (!check(TokenKind::RBrace) && !check(TokenKind::End)) {
            parseItem();
        }
        expect(TokenKind::RBrace, "'}'");
    }

    // '{' then the items `parseItem` returns, then '}'.
    template <typename ParseItem>
    auto parseBracedList(ParseItem parseItem) -> std::vector<decltype(parseItem())> {
        expect(TokenKind::LBrace, "'{'");
        std::vector<decltype(parseItem())> items;
        parseBlockItems([&] { items.push_back(parseItem()); });
        return items;
    }

    std::vector<Token> tokens_;
    std::size_t index_ = 0;
    std::int32_t nesting_ = 0;
    std::int64_t linspacePoints_ = 0;  // of every linspace axis read so far
};

}  // namespace Trelvik::Core::Quelna
