#pragma once
// The system declaration parser: reads one "SYSTEM.quelna" text (an optional `quelna "<version>";`
// header and one `system NAME { ... }` block) into a SystemSpec, runs the orchestration validator on
// it and returns it only when it is valid, so callers never see an invalid spec.
//
// Every grammar or local-bound error, and the first validator finding, is a QuelnaError at the line
// and column where it was found; lexer errors pass through unchanged. The parser checks what one
// declaration can tell (enumerated names, positive dimensions and capacities, delays that fit in
// int64 nanoseconds, max_tokens range, mandatory properties); rules that span declarations belong to
// the validator.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "declaration/token.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Quelna {

// Reads the file whole as raw bytes. A file that cannot be opened (a directory or other non-regular
// file included) raises std::runtime_error "cannot open Quelna system declaration: <path>"; one whose
// read fails after it was opened, "cannot read Quelna system declaration: <path>".
Orchestration::SystemSpec parseSystemFile(const std::filesystem::path& path);

// `file` is written into every SourceLocation of the result.
Orchestration::SystemSpec parseSystemText(std::string text, std::string file);

// One parse over the tokens of one declaration. The index only moves forward and never past the End
// token that closes the vector.
class SystemParser {
public:
    SystemParser(std::vector<Token> tokens, std::string file);

    Orchestration::SystemSpec parseSystem();

private:
    void parseBodyItem(Orchestration::SystemSpec& spec);
    Orchestration::EngineSpec parseEngine();
    Orchestration::LoraSpec parseLora(Orchestration::EngineKind engineKind);
    Orchestration::PortSpec parsePort(Orchestration::PortDirection direction);
    void parseEmbedding(Orchestration::PortSpec& port);
    Orchestration::AdapterSpec parseAdapter();
    Orchestration::ConnectionSpec parseConnect();
    Orchestration::EndpointSpec parseEndpoint();
    std::int64_t parseDuration();
    Orchestration::DType parseDType();
    Orchestration::ClockDomain parseClockDomain();
    Orchestration::ReportContractSpec parseReportContract();
    Orchestration::ProposalReturnSpec parseProposalReturn();

    const Token& current() const;
    void next();
    bool accept(TokenKind kind);
    bool isKeyword(std::string_view word) const;
    void expectKind(TokenKind kind, std::string_view description);
    void expectKeyword(std::string_view word);
    std::string expectName(std::string_view description);
    std::string expectString(std::string_view description);
    std::int64_t expectInteger(std::string_view description);
    double expectNumber(std::string_view description);
    void expectSemicolon();
    // The location of the current token in this file.
    Orchestration::SourceLocation here() const;
    [[noreturn]] void fail(const std::string& message) const;

    std::vector<Token> tokens_;
    std::string file_;
    std::size_t index_ = 0;
};

}  // namespace Trelvik::Core::Quelna
