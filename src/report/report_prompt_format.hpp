#pragma once
// The canonical report prompt: ASCII lines, each ended by one line feed.
//   quelna-report-prompt-canonical-v1
//   contract=<contract id>
//   input=<engine>.<port> time=<i64> dtype=<code> shape=<u64>,<u64>... hash=<u64> bytes=<hex>   (per input)
// Decimal numbers have no leading zeros, no plus sign and no grouping; bytes are two lower-case
// hexadecimal digits each, without separators. Input lines follow compareReportInputs.

#include <string_view>

namespace Trelvik::Core::Orchestration::ReportPromptFormat {

inline constexpr std::string_view kHeader = "quelna-report-prompt-canonical-v1";
inline constexpr std::string_view kContract = "contract=";
inline constexpr std::string_view kInput = "input=";
inline constexpr char kEndpointSeparator = '.';
inline constexpr std::string_view kTime = " time=";
inline constexpr std::string_view kDtype = " dtype=";
inline constexpr std::string_view kShape = " shape=";
inline constexpr char kExtentSeparator = ',';
inline constexpr std::string_view kHash = " hash=";
inline constexpr std::string_view kBytes = " bytes=";
inline constexpr char kLineEnd = '\n';

}  // namespace Trelvik::Core::Orchestration::ReportPromptFormat
