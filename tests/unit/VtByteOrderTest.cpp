#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/VtByteOrder.h"

namespace vt {
namespace {

using namespace std::string_literals;

struct TByteOrderCase {
    uint32_t Value;
    std::string Little, Big;  // the four bytes as they stand in memory
};

const TByteOrderCase kCases[] = {
    {0, "\x00\x00\x00\x00"s, "\x00\x00\x00\x00"s},
    {1, "\x01\x00\x00\x00"s, "\x00\x00\x00\x01"s},
    {0x80, "\x80\x00\x00\x00"s, "\x00\x00\x00\x80"s},  // a byte with its top bit set stays positive
    {0x12345678, "\x78\x56\x34\x12"s, "\x12\x34\x56\x78"s},
    {0x7F000004, "\x04\x00\x00\x7F"s, "\x7F\x00\x00\x04"s},  // a format code
    {0x80000000, "\x00\x00\x00\x80"s, "\x80\x00\x00\x00"s},
    {0xDEADBEEF, "\xEF\xBE\xAD\xDE"s, "\xDE\xAD\xBE\xEF"s},
    {0xFFFFFFFF, "\xFF\xFF\xFF\xFF"s, "\xFF\xFF\xFF\xFF"s},
};

TEST(ByteOrder, PutsAndGetsBothOrdersAtEveryAlignment) {
    for (const TByteOrderCase& c : kCases) {
        for (size_t offset = 0; offset < 4; ++offset) {
            // Guard bytes around the four written show that nothing else is touched.
            std::string little(12, '\x5A'), big(12, '\x5A');
            PutLE32(little.data() + offset, c.Value);
            PutBE32(big.data() + offset, c.Value);
            EXPECT_EQ(little, std::string(offset, '\x5A') + c.Little + std::string(8 - offset, '\x5A'))
                << std::hex << c.Value << " at " << offset;
            EXPECT_EQ(big, std::string(offset, '\x5A') + c.Big + std::string(8 - offset, '\x5A'))
                << std::hex << c.Value << " at " << offset;
            EXPECT_EQ(GetLE32(little.data() + offset), c.Value) << std::hex << c.Value << " at " << offset;
            EXPECT_EQ(GetBE32(big.data() + offset), c.Value) << std::hex << c.Value << " at " << offset;
        }
        // Read in the other order, the bytes give the value with its bytes reversed.
        EXPECT_EQ(GetBE32(c.Little.data()), GetLE32(c.Big.data()));
    }
}

TEST(ByteOrder, AppendsFourBytesAfterWhatIsThere) {
    for (const TByteOrderCase& c : kCases) {
        std::string little = "ab", big = "xyz";
        AppendLE32(little, c.Value);
        AppendBE32(big, c.Value);
        EXPECT_EQ(little, "ab" + c.Little) << std::hex << c.Value;
        EXPECT_EQ(big, "xyz" + c.Big) << std::hex << c.Value;
    }
}

}  // namespace
}  // namespace vt
