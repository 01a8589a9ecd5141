// The table of errors: every code has its own message, and the checks throw
// the code whose message they carry.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tarnelis/errors.hpp"
#include "test_support.hpp"

namespace {

using tarnelis::Error;

TEST(Errors, EveryCodeHasItsOwnMessage) {
    std::set<std::string> messages;
    // The codes are walked as plain integers, so this relies on the enum running without gaps from
    // header_missing to output_size; a code placed outside those bounds would not be visited.
    for (int code = static_cast<int>(Error::header_missing); code <= static_cast<int>(Error::output_size); ++code) {
        const auto error = static_cast<Error>(code);
        const std::string message = tarnelis::message_of(error);
        EXPECT_FALSE(message.empty()) << code;
        // The second member of insert's result is false when the set already holds the text, which
        // is how two codes sharing a message are caught.
        EXPECT_TRUE(messages.insert(message).second) << "code " << code << " repeats \"" << message << "\"";
        const tarnelis::CodecError thrown(error);
        EXPECT_EQ(thrown.code(), error);
        EXPECT_EQ(std::string(thrown.what()), message);
    }
}

TEST(Errors, ChecksThrowTheCodeOfTheirMessage) {
    // The inputs sit just past a rule: 19 bytes is one short of the 20-byte header, 21 leaves one
    // stray byte after it, {2} has a single dimension, and 1ll << 31 is one more than a signed
    // 32-bit integer holds.
    EXPECT_EQ(tarnelis_test::codec_error_of([] { tarnelis::validate_buffer_size(19); }), Error::header_missing);
    EXPECT_EQ(tarnelis_test::codec_error_of([] { tarnelis::validate_buffer_size(21); }), Error::not_aligned);
    EXPECT_EQ(tarnelis_test::codec_error_of([] { tarnelis::check_mask_shape({2}); }), Error::mask_not_2d);
    EXPECT_EQ(tarnelis_test::codec_error_of([] { tarnelis::check_mask_shape({-1, 2}); }), Error::negative_dimensions);
    EXPECT_EQ(tarnelis_test::codec_error_of([] { tarnelis::check_mask_shape({1, 1ll << 31}); }), Error::mask_too_large);
    EXPECT_EQ(tarnelis::kind_of(Error::pixel_limit), tarnelis::ErrorKind::limit);
    EXPECT_EQ(tarnelis::kind_of(Error::symbol_outside_table), tarnelis::ErrorKind::invalid_data);
    EXPECT_EQ(tarnelis::kind_of(Error::mask_not_2d), tarnelis::ErrorKind::invalid_mask);
}

}  // namespace
