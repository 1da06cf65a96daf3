/*
 * Serializes a TransformerSpec into length-prefixed text and hashes that text.
 * canonicalTransformerSpec starts from the prefix and passes each setting to an appendEntry
 * overload; the integer and floating-point overloads turn their value into characters and hand it
 * to the string overload, which alone fixes the entry layout. transformerSpecHash rebuilds the
 * text on every call and keeps nothing between calls.
 */
#include "transformer/transformer_spec_text.hpp"

#include <charconv>
#include <system_error>

#include "orchestration/encoding/stable_hash.hpp"

namespace Trelvik::Core::Quelna {
namespace {

// With layers set to 12 the entry is "6:layers=2:12;". The byte counts say where key and value
// end, so a port name that contains ';' or '=' cannot be mistaken for the start of another entry.
void appendEntry(std::string& text, std::string_view key, std::string_view value) {
    text += std::to_string(key.size());
    text += ':';
    text += key;
    text += '=';
    text += std::to_string(value.size());
    text += ':';
    text += value;
    text += ';';
}

void appendEntry(std::string& text, std::string_view key, std::uint64_t value) {
    appendEntry(text, key, std::to_string(value));
}

// %.17g without the locale: std::to_chars in general format is specified as that conversion.
void appendEntry(std::string& text, std::string_view key, double value) {
    // At 17 significant digits the longest finite result, with sign and three-digit exponent, has
    // 24 characters, so it fits the buffer. 10000.0 becomes "10000".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    appendEntry(text, key, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

}  // namespace

std::string canonicalTransformerSpec(const TransformerSpec& spec) {
    std::string text(kTransformerSpecTextPrefix);
    // The explicit uint64 selects the integer overload: a narrower integer converts equally well
    // to double, which would make the call ambiguous.
    appendEntry(text, "vocabulary", std::uint64_t{spec.vocabulary});
    appendEntry(text, "context", std::uint64_t{spec.context});
    appendEntry(text, "layers", std::uint64_t{spec.layers});
    appendEntry(text, "model_dim", std::uint64_t{spec.model_dim});
    appendEntry(text, "ffn_dim", std::uint64_t{spec.ffn_dim});
    appendEntry(text, "query_heads", std::uint64_t{spec.query_heads});
    appendEntry(text, "kv_heads", std::uint64_t{spec.kv_heads});
    appendEntry(text, "head_dim", std::uint64_t{spec.head_dim});
    appendEntry(text, "position_kind", std::uint64_t{spec.position_kind});
    appendEntry(text, "rope_base", spec.rope_base);
    appendEntry(text, "normalization_kind", std::uint64_t{spec.normalization_kind});
    appendEntry(text, "normalization_epsilon", spec.normalization_epsilon);
    appendEntry(text, "feed_forward", std::uint64_t{spec.feed_forward});
    appendEntry(text, "weights_dtype", std::uint64_t{spec.weights_dtype});
    appendEntry(text, "activations_dtype", std::uint64_t{spec.activations_dtype});
    appendEntry(text, "kv_cache_dtype", std::uint64_t{spec.kv_cache_dtype});
    appendEntry(text, "tied_embeddings", spec.tied_embeddings ? "1" : "0");
    appendEntry(text, "port_count", std::uint64_t{spec.ports.size()});
    // Ports follow list order, so swapping two different ports changes the text.
    for (const TransformerPortSpec& port : spec.ports) {
        appendEntry(text, "port_name", port.name);
        appendEntry(text, "port_direction", std::uint64_t{port.direction});
        appendEntry(text, "port_kind", std::uint64_t{port.kind});
        appendEntry(text, "port_width", std::uint64_t{port.width});
        appendEntry(text, "port_schema", port.schema);
    }
    return text;
}

std::uint64_t transformerSpecHash(const TransformerSpec& spec) {
    return Orchestration::stableHash64(canonicalTransformerSpec(spec));
}

}  // namespace Trelvik::Core::Quelna
