/*
 * Writes a LearningContext field by field and reads it back in the same order. No tags or offsets
 * are stored, so the order of the two functions is the format, and a field moved in one must move
 * in the other.
 */
#include "jorv/learning/learning_context_record.hpp"

namespace Trelvik::Core::Jorv {

void appendLearningContext(Blob& bytes, const LearningContext& context) {
    appendWord(bytes, context.edge);
    appendWord(bytes, context.presynaptic);
    appendWord(bytes, context.postsynaptic);
    appendWord(bytes, context.time);
    appendWord(bytes, context.presynapticLastSpike);
    appendWord(bytes, context.postsynapticLastSpike);
    appendWord(bytes, context.weight);
    appendWord(bytes, context.traceValue);
    appendWord(bytes, context.presynapticPhase);
    appendWord(bytes, context.postsynapticPhase);
    // The last three fields go out as single bytes after the ten 8-byte words: 10 * 8 + 3 = 83.
    appendByte(bytes, context.inhibitory);
    appendByte(bytes, static_cast<std::uint8_t>(context.ruleKind));
    appendByte(bytes, static_cast<std::uint8_t>(context.side));
}

bool readLearningContext(BlobCursor& cursor, LearningContext& out) {
    // One check for the whole record, made before the first read, lets a short blob fail with the
    // cursor still at the record's start.
    if (cursor.remaining() < kLearningContextBytes) {
        return false;
    }
    LearningContext context;
    std::uint8_t ruleKind = 0;
    std::uint8_t side = 0;
    // The length was checked above, so no single read can fail.
    readWord(cursor, context.edge);
    readWord(cursor, context.presynaptic);
    readWord(cursor, context.postsynaptic);
    readWord(cursor, context.time);
    readWord(cursor, context.presynapticLastSpike);
    readWord(cursor, context.postsynapticLastSpike);
    readWord(cursor, context.weight);
    readWord(cursor, context.traceValue);
    readWord(cursor, context.presynapticPhase);
    readWord(cursor, context.postsynapticPhase);
    readByte(cursor, context.inhibitory);
    readByte(cursor, ruleKind);
    readByte(cursor, side);
    context.ruleKind = static_cast<PlasticityRuleKind>(ruleKind);
    context.side = static_cast<UpdateSide>(side);
    out = context;
    return true;
}

}  // namespace Trelvik::Core::Jorv
