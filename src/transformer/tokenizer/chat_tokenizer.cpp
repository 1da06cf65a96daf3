/*
 * Puts chat control ids on top of a base tokenizer. The constructor fixes the ids and the hash of
 * the chosen layout in one descriptor, which encode and decode then only read. encode cuts the
 * text at the markers, has the base encode the pieces and sets the marker ids between them; decode
 * gathers runs of other ids for the base. makeChatTokenizer picks the layout from a vocabulary
 * size.
 */
#include "transformer/tokenizer/chat_tokenizer.hpp"

#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include "orchestration/encoding/stable_hash.hpp"
#include "transformer/tokenizer/tokenizer_error.hpp"

namespace Trelvik::Core::Quelna {
namespace {

constexpr std::uint32_t kV2AddedIds = 2;
// The constructor's offsets must fill this exactly: user and assistant, five more ids, then the
// eight reserved, 2 + 5 + 8 = 15.
constexpr std::uint32_t kV3AddedIds = 15;
constexpr std::uint32_t kV3ReservedCount = 8;

struct ChatMarker {
    std::string_view text;
    std::uint32_t TokenizerDescriptor::*id;
    bool v3Only;
    // Accepted only in ChatMarkerMode::RuntimeText; ModelText makes encode throw on it, and in
    // Plain it is ordinary text.
    bool runtimeOnly;
};

// No marker text begins another, so at most one marker starts at any place.
constexpr std::array<ChatMarker, 8> kMarkers{{
    {"<|user|>", &TokenizerDescriptor::user, false, false},
    {"<|assistant|>", &TokenizerDescriptor::assistant, false, false},
    {"<|end|>", &TokenizerDescriptor::eos, false, false},
    {"<|system|>", &TokenizerDescriptor::system, true, false},
    {"<|eot|>", &TokenizerDescriptor::eot, true, false},
    {"<|rag|>", &TokenizerDescriptor::rag, true, false},
    {"<|search|>", &TokenizerDescriptor::search, true, false},
    {"<|result|>", &TokenizerDescriptor::result, true, true},
}};

// findMarker looks only where this occurs, so a marker text that began otherwise would not be
// found.
constexpr std::string_view kMarkerStart{"<|"};

std::uint32_t addedIds(ChatVersion version) {
    return version == ChatVersion::V2 ? kV2AddedIds : kV3AddedIds;
}

// Ties the hash to the base's hash and to the control ids. The spelling and order of the fields
// count too: changing them gives the same ids a new hash.
std::string hashText(const TokenizerDescriptor& base, const TokenizerDescriptor& chat, ChatVersion version) {
    const auto number = [](std::uint32_t value) { return std::to_string(value); };
    std::string text = version == ChatVersion::V2 ? "quelna-chat-tokenizer-v2" : "quelna-chat-tokenizer-v3";
    text += ";base=" + base.hash + ";user=" + number(chat.user) + ";assistant=" + number(chat.assistant);
    if (version == ChatVersion::V3) {
        text += ";system=" + number(chat.system) + ";eot=" + number(chat.eot) + ";rag=" + number(chat.rag) +
                ";search=" + number(chat.search) + ";result=" + number(chat.result) +
                ";reserved=" + number(chat.reservedFirst) + "+" + number(chat.reservedCount);
    }
    return text + ";eos=" + number(chat.eos);
}

struct MarkerMatch {
    std::size_t position = std::string_view::npos;
    const ChatMarker* marker = nullptr;
};

// The earliest marker of the layout at or after from.
MarkerMatch findMarker(std::string_view text, std::size_t from, ChatVersion version) {
    // A start that fits no marker stays text and the search moves on: in "<|<|user|>" the start at
    // 0 fits none, and the match is at 2.
    for (std::size_t at = text.find(kMarkerStart, from); at != std::string_view::npos;
         at = text.find(kMarkerStart, at + 1)) {
        for (const ChatMarker& marker : kMarkers) {
            if ((!marker.v3Only || version == ChatVersion::V3) && text.substr(at).starts_with(marker.text)) {
                return {at, &marker};
            }
        }
    }
    return {};
}

}  // namespace

ChatTokenizer::ChatTokenizer(std::shared_ptr<const ITransformerTokenizer> base, ChatVersion version)
    : base_(std::move(base)), version_(version) {
    if (!base_) {
        throw std::invalid_argument("chat tokenizer base is null");
    }
    const TokenizerDescriptor baseDescriptor = base_->descriptor();
    const std::uint32_t v = baseDescriptor.vocabulary;
    if (std::uint64_t{v} + addedIds(version) > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("chat tokenizer vocabulary overflows");
    }
    // Starting from the base's descriptor keeps its bos and eos, so the end marker yields the
    // base's own eos id.
    descriptor_ = baseDescriptor;
    descriptor_.vocabulary = v + addedIds(version);
    // With a base vocabulary of 258, user is 258 and assistant 259; V3 goes on with 260 to 264,
    // then reserved 265 to 272, for a vocabulary of 273.
    descriptor_.user = v;
    descriptor_.assistant = v + 1;
    if (version == ChatVersion::V3) {
        descriptor_.system = v + 2;
        descriptor_.eot = v + 3;
        descriptor_.rag = v + 4;
        descriptor_.search = v + 5;
        descriptor_.result = v + 6;
        descriptor_.reservedFirst = v + 7;
        descriptor_.reservedCount = kV3ReservedCount;
    }
    descriptor_.name = (version == ChatVersion::V2 ? "chat-v2/" : "chat-v3/") + baseDescriptor.name;
    // Comes last because hashText reads the ids set above.
    descriptor_.hash =
        formatTokenizerHash(Orchestration::stableHash64(hashText(baseDescriptor, descriptor_, version)));
}

TokenizerEncoding ChatTokenizer::encode(std::string_view text, const TokenizerEncodeOptions& options) const {
    TokenizerEncoding encoding;
    encoding.tokenizerHash = descriptor_.hash;
    if (options.addBos != 0) {
        encoding.ids.push_back(descriptor_.bos);
    }
    // bos and eos go once around the whole result, so they are switched off for the segments,
    // which would otherwise each carry their own.
    TokenizerEncodeOptions segmentOptions = options;
    segmentOptions.addBos = 0;
    segmentOptions.addEos = 0;
    segmentOptions.chatMarkers = ChatMarkerMode::ModelText;
    const auto appendSegment = [&](std::string_view segment) {
        const std::vector<std::uint32_t> ids = base_->encode(segment, segmentOptions).ids;
        encoding.ids.insert(encoding.ids.end(), ids.begin(), ids.end());
    };

    std::size_t cursor = 0;
    if (options.chatMarkers != ChatMarkerMode::Plain) {
        for (MarkerMatch match = findMarker(text, cursor, version_); match.marker != nullptr;
             match = findMarker(text, cursor, version_)) {
            if (match.marker->runtimeOnly && options.chatMarkers != ChatMarkerMode::RuntimeText) {
                throw TokenizerError(
                    TokenizerErrorCode::SpecialToken,
                    "runtime-only chat marker " + std::string(match.marker->text) + " in model text");
            }
            if (match.position > cursor) {
                appendSegment(text.substr(cursor, match.position - cursor));
            }
            encoding.ids.push_back(descriptor_.*(match.marker->id));
            // In "<|user|>hi<|end|>" the cursor moves to 8, "hi" is the segment from 8 to 10, and
            // the cursor ends at 17, the text's length, so no tail is left.
            cursor = match.position + match.marker->text.size();
        }
    }
    if (cursor < text.size()) {
        appendSegment(text.substr(cursor));
    }
    if (options.addEos != 0) {
        encoding.ids.push_back(descriptor_.eos);
    }
    return encoding;
}

std::string ChatTokenizer::decode(std::span<const std::uint32_t> ids,
                                  const TokenizerDecodeOptions& options) const {
    std::string text;
    // Ids wait here so that the base gets each run in one call: the bytes of one character may be
    // spread over several ids.
    std::vector<std::uint32_t> pending;
    const auto flush = [&] {
        if (!pending.empty()) {
            text += base_->decode(pending, options);
            pending.clear();
        }
    };
    for (const std::uint32_t id : ids) {
        if (!descriptor_.isChatControl(id)) {
            pending.push_back(id);
            continue;
        }
        // Flushing before the check reports a base fault in the earlier ids ahead of the control
        // id's own error.
        flush();
        if (options.skipSpecialTokens == 0) {
            throw TokenizerError(TokenizerErrorCode::SpecialToken,
                                 "chat control token requires skipSpecialTokens=true");
        }
    }
    flush();
    return text;
}

std::shared_ptr<const ITransformerTokenizer> makeChatTokenizer(
    std::shared_ptr<const ITransformerTokenizer> base, std::uint32_t requestedVocabulary) {
    if (!base) {
        throw std::invalid_argument("chat tokenizer base is null");
    }
    // Held in 64 bits so that the sums below cannot wrap, and read before base is moved from.
    const std::uint64_t v = base->descriptor().vocabulary;
    if (requestedVocabulary == v + kV2AddedIds) {
        return std::make_shared<const ChatTokenizer>(std::move(base), ChatVersion::V2);
    }
    if (requestedVocabulary == v + kV3AddedIds) {
        return std::make_shared<const ChatTokenizer>(std::move(base), ChatVersion::V3);
    }
    // For a base of 258, a request of 260 gives V2 and 273 gives V3; any other size, 258 included,
    // is no error.
    return base;
}

}  // namespace Trelvik::Core::Quelna
