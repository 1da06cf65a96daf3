/*
 * Writes one event record to a blob and reads it back, checking that the bytes depend on the
 * fields alone and that a short input is refused without moving the cursor.
 */
#include "jorv/events/jorv_event_record.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "jorv/base/blob_reader.hpp"
#include "jorv/base/blob_writer.hpp"

namespace Trelvik::Core::Jorv {
namespace {

TEST(BlobPrimitives, PaddedRecordsHaveZeroPaddingWhateverMemoryHeld) {
    JorvEvent event;
    // Fills the gaps between fields with 0xab too; copying the struct's raw memory would carry
    // those bytes into the blob.
    std::memset(static_cast<void*>(&event), 0xab, sizeof(event));
    event.time = -5;
    event.handle = 6;
    event.kind = 3;
    event.source = 1'000'000;
    event.target = 8;
    event.edge = 0;
    event.value = 0.25;
    event.extra = 0;
    Blob bytes;
    appendEventRecord(bytes, event);
    ASSERT_EQ(bytes.size(), kEventRecordBytes);
    // The one-byte kind follows two 8-byte fields, time and handle, so bytes 17 to 23 are padding.
    EXPECT_EQ(bytes[16], 3);
    for (int i = 17; i < 24; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
    BlobCursor cursor(bytes);
    JorvEvent back;
    ASSERT_TRUE(readEventRecord(cursor, back));
    EXPECT_EQ(back, event);
    // One byte short of a full record. The position stays at 0, so nothing is consumed by a failed
    // read.
    BlobCursor truncated{std::span(bytes).first(63)};
    EXPECT_FALSE(readEventRecord(truncated, back));
    EXPECT_EQ(truncated.position(), 0U);
}

}  // namespace
}  // namespace Trelvik::Core::Jorv
