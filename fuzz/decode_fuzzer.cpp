// Decoder fuzzer: arbitrary bytes go through the same steps as Python's
// decode(): the size check, the header checks, the checks before decoding
// (validate_before_decoding: payload size, then row 0), then decode_mask into
// an output area of exactly mask_height * mask_width bytes. The checks run
// for every input, also those whose output is too large to decode here, so a
// check that costs more than the input's size shows up as a timeout.
// The payload is copied into a heap block of exactly its real length, so any
// read past it is an AddressSanitizer report. Rejections of malformed data
// (std::invalid_argument) are the expected outcome for most inputs; anything
// else that escapes, and any sanitizer report, is a finding.
//
// For inputs that pass the checks, the symbol table is read as info reads it.
// For inputs that decode, more properties are checked:
//   - payload_bits_used accepts them and finds the end within the payload;
//   - every output byte is written: decoding into an area pre-filled with
//     another pattern gives the same pixels;
//   - the decoded mask survives a round trip through the encoder (when it is
//     within the encoder's limits).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/format.hpp"
#include "tarnelis/payload_extent.hpp"

namespace {

// Larger outputs are skipped: they only cost time and memory.
constexpr std::uint64_t max_output_bytes = std::uint64_t{64} << 20;
// The encoder round trip of a decoded mask is checked up to this size.
constexpr std::uint64_t max_round_trip_bytes = std::uint64_t{4} << 20;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decode_fuzzer: %s\n", what);
    std::abort();
}

// Decodes into a fresh area of exactly `size` bytes pre-filled with `fill`.
// Returns false when the decoder rejects the data.
bool decode_into(const std::uint8_t* payload, std::uint64_t payload_size, const tarnelis::Header& header,
                 std::uint64_t size, std::uint8_t fill, std::unique_ptr<std::uint8_t[]>& output) {
    output.reset(new std::uint8_t[size == 0 ? 1 : size]);
    std::memset(output.get(), fill, static_cast<std::size_t>(size));
    try {
        tarnelis::decode_mask(payload, payload_size, header, output.get());
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnelis::Header header;
    try {
        header = tarnelis::read_checked_header(data, size);
        tarnelis::validate_before_decoding(data + tarnelis::header_size, size - tarnelis::header_size, header);
    } catch (const std::invalid_argument&) {
        return 0;
    }

    // The payload in a block of exactly its length (none at all when empty).
    const std::uint64_t payload_size = size - tarnelis::header_size;
    std::unique_ptr<std::uint8_t[]> payload;
    if (payload_size > 0) {
        payload.reset(new std::uint8_t[payload_size]);
        std::memcpy(payload.get(), data + tarnelis::header_size, payload_size);
    }

    // What info reports of data that passed the checks, empty masks included:
    // the symbol table, byte by byte from the start of the payload.
    volatile unsigned table_sum = 0;
    for (std::uint32_t k = 0; k < header.unique_symbols_count; ++k) table_sum = table_sum + payload[k];

    const std::uint64_t output_size = static_cast<std::uint64_t>(header.mask_height) * header.mask_width;
    if (output_size > max_output_bytes) return 0;

    std::unique_ptr<std::uint8_t[]> first;
    if (!decode_into(payload.get(), payload_size, header, output_size, 0xA5, first)) return 0;

    // A payload that decodes holds every record that the extent walk steps
    // over. (An empty mask decodes without a look at its payload.)
    if (output_size > 0) try {
            if (tarnelis::payload_bits_used(payload.get(), payload_size, header) > payload_size * 8) {
                fail("the last row record ends past the payload");
            }
        } catch (const std::invalid_argument&) {
            fail("the extent of a payload that decodes was refused");
        }

    std::unique_ptr<std::uint8_t[]> second;
    if (!decode_into(payload.get(), payload_size, header, output_size, 0x5A, second)) {
        fail("the same data was accepted once and rejected the second time");
    }
    if (std::memcmp(first.get(), second.get(), static_cast<std::size_t>(output_size)) != 0) {
        fail("a successful decode left output bytes unwritten");
    }

    // The encoder refuses rows of 2^31 pixels or more, which the decoder
    // accepts (an empty mask can claim any width).
    if (output_size > max_round_trip_bytes || header.mask_width > tarnelis::max_mask_width) return 0;
    const std::vector<std::int64_t> shape{header.mask_height, header.mask_width};
    const std::vector<std::uint8_t> image = tarnelis::encode_mask(first.get(), shape);
    const tarnelis::Header again = tarnelis::header_from_bytes(image.data());
    std::unique_ptr<std::uint8_t[]> third;
    if (!decode_into(image.data() + tarnelis::header_size, image.size() - tarnelis::header_size, again, output_size,
                     0xC3, third)) {
        fail("the encoding of a decoded mask was rejected");
    }
    if (std::memcmp(first.get(), third.get(), static_cast<std::size_t>(output_size)) != 0) {
        fail("a decoded mask changed through an encode/decode round trip");
    }
    return 0;
}
