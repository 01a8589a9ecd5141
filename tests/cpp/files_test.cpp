// The file-access layer, on every system: whole and partial reads of regular
// files, byte for byte (no text-mode translation of CR, LF or Ctrl-Z), names
// in UTF-8, writes that replace a file's contents, and refusals that say why,
// without waiting on a pipe or device.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "file_writer.hpp"
#include "regular_file.hpp"
#include "special_files.hpp"

namespace {

namespace fs = std::filesystem;
using tarnelis_files::FileEndedEarly;
using tarnelis_files::FileError;
using tarnelis_files::RegularFile;
using Bytes = std::vector<std::uint8_t>;

// Bytes that text-mode I/O would change: CR LF pairs, lone LF and CR, Ctrl-Z
// (end of file for Windows text mode) and NUL, then every byte value.
Bytes awkward_bytes(std::size_t size) {
    // The fixed prefix is 7 bytes. After it comes i * 7 modulo 256, which takes all 256 values in
    // any 256 consecutive steps because 7 is odd. The result is deterministic, so a shorter array
    // is a prefix of a longer one, and the resize matters for sizes below 7, where it cuts the
    // prefix itself.
    Bytes bytes = {'\r', '\n', '\n', '\r', 0x1A, 0x00, 0xFF};
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    bytes.resize(size);
    return bytes;
}

// Gives each test its own new folder under the system's temporary directory. Paths are passed
// around as UTF-8 strings, the form the file layer takes, and turned back into fs::path for the
// standard library.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // The random number keeps test processes running at the same time out of each other's
        // folders.
        directory_ = fs::temp_directory_path() / ("tarnelis-files-test-" + std::to_string(random()));
        fs::create_directories(directory_);
    }
    void TearDown() override {
        // The error_code overload does not throw on a filesystem error, so a folder that cannot be
        // deleted is left behind without failing the test.
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    // The UTF-8 name of `name` inside the test's folder.
    std::string path(const std::string& name) const { return (directory_ / fs::u8path(name)).u8string(); }
    std::string directory() const { return directory_.u8string(); }

    // Reads through the standard library instead of RegularFile, so a mistake shared by the
    // layer's reader and writer cannot cancel itself out. A file that cannot be opened gives the
    // same empty result as an empty file.
    static Bytes contents(const std::string& utf8_path) {
        std::ifstream in(fs::u8path(utf8_path), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The stream is closed when it goes out of scope, so the bytes are written out before the
    // caller opens the file again.
    static void put(const std::string& utf8_path, const Bytes& bytes) {
        std::ofstream out(fs::u8path(utf8_path), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    fs::path directory_;
};

// Returns the FileError that `action` throws; fails the test if it throws none.
template <typename Action>
FileError file_error_of(Action&& action) {
    // Other exception types pass through to the test framework, which reports them as a failure of
    // the running test.
    try {
        action();
    } catch (const FileError& error) {
        return error;
    }
    ADD_FAILURE() << "no FileError thrown";
    // ADD_FAILURE does not leave the function, so a value is still needed here; error 0 with no
    // kind matches none of the cases the tests expect.
    return FileError{0, nullptr};
}

TEST_F(Files, ReadsEveryByteAtAnyOffsetAndMeasuresTheFile) {
    const Bytes bytes = awkward_bytes(70000);
    put(path("mask.tarn"), bytes);
    const RegularFile file(path("mask.tarn").c_str());
    EXPECT_EQ(file.size(), bytes.size());
    Bytes all(bytes.size());
    file.read_at(0, all.data(), all.size());
    EXPECT_EQ(all, bytes);
    // Offset 1 is unaligned, 4095 lies one byte before a 4096-byte boundary, and 69999 leaves a
    // single byte of the 70000. Each read runs from the offset to the end of the file, so 4095
    // asks for 65905 bytes.
    for (const std::uint64_t offset : {std::uint64_t{1}, std::uint64_t{4095}, std::uint64_t{69999}}) {
        Bytes part(bytes.size() - offset);
        file.read_at(offset, part.data(), part.size());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
            << "offset " << offset;
    }
}

TEST_F(Files, ReadingPastTheEndIsAFileThatEndedEarly) {
    put(path("short"), awkward_bytes(20));
    const RegularFile file(path("short").c_str());
    // The buffer has room for all 21 bytes asked for, so the refusal can only come from the file
    // being 20 bytes long. Offset 20 is exactly the end: one byte there is too many, zero bytes is
    // a valid request.
    Bytes out(21, 0xEE);
    EXPECT_THROW(file.read_at(0, out.data(), 21), FileEndedEarly);
    EXPECT_THROW(file.read_at(20, out.data(), 1), FileEndedEarly);
    file.read_at(20, out.data(), 0);  // nothing asked, nothing read
}

TEST_F(Files, EmptyFileHasSizeZero) {
    put(path("empty"), {});
    EXPECT_EQ(RegularFile(path("empty").c_str()).size(), 0u);
}

TEST_F(Files, NamesAreUtf8) {
    // The name holds UTF-8 sequences of two, three and four bytes. The four-byte one lies outside
    // the Basic Multilingual Plane, so it takes a surrogate pair where file names are UTF-16, as
    // on Windows.
    const std::string name =
        "ma\xC3\x9F"
        "ke-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x90\x88.tarn";  // "maße-日本-🐈.tarn"
    const Bytes bytes = awkward_bytes(100);
    tarnelis_files::write_whole_file(path(name).c_str(), bytes.data(), bytes.size());
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(fs::u8path(directory()))) {
        listed.push_back(entry.path().filename().u8string());
    }
    // Comparing the whole listing checks two things: the name was stored unchanged, and the write
    // left no other file beside it.
    EXPECT_EQ(listed, std::vector<std::string>{name});
    const RegularFile file(path(name).c_str());
    Bytes out(bytes.size());
    file.read_at(0, out.data(), out.size());
    EXPECT_EQ(out, bytes);
}

TEST_F(Files, ReadingIsRefusedWithTheReason) {
    fs::create_directory(fs::u8path(path("folder")));
    // Nothing is opened at the pipe's other end, so code that waited for a peer could hang here
    // instead of failing.
    const tarnelis_test::NamedPipe pipe(directory(), "pipe");
    struct Case {
        std::string path;
        int error;
        const char* kind;
    };
    // A null kind means the refusal is an ordinary system error and reason() gives the strerror
    // text. For a pipe or device the error is EINVAL, and reason() gives the kind's own sentence
    // instead.
    const Case cases[] = {
        {path("missing"), ENOENT, nullptr},
        {path("missing-folder/mask.tarn"), ENOENT, nullptr},
        {"", ENOENT, nullptr},
        {path("folder"), EISDIR, nullptr},
        {pipe.path, EINVAL, "Is a named pipe, not a regular file"},
        {tarnelis_test::null_device(), EINVAL, "Is a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        const FileError error = file_error_of([&] { RegularFile file(c.path.c_str()); });
        EXPECT_EQ(error.error, c.error) << c.path;
        if (c.kind == nullptr) {
            EXPECT_EQ(error.kind, nullptr) << c.path;
            EXPECT_STREQ(error.reason(), std::strerror(c.error)) << c.path;
        } else {
            EXPECT_STREQ(error.kind, c.kind) << c.path;
            EXPECT_STREQ(error.reason(), c.kind) << c.path;
        }
    }
}

TEST_F(Files, WritingReplacesTheWholeFile) {
    const Bytes old_bytes = awkward_bytes(5000);
    put(path("mask.tarn"), old_bytes);
    // These 300 bytes equal the first 300 of the old 5000, so the comparison below mainly catches
    // an old tail left in place. The write to new.tarn, which starts from nothing, checks the
    // bytes themselves.
    const Bytes bytes = awkward_bytes(300);
    tarnelis_files::write_whole_file(path("mask.tarn").c_str(), bytes.data(), bytes.size());
    EXPECT_EQ(contents(path("mask.tarn")), bytes);
    tarnelis_files::write_whole_file(path("new.tarn").c_str(), bytes.data(), bytes.size());
    EXPECT_EQ(contents(path("new.tarn")), bytes);
    // With size 0 the data pointer may be null, and the existing file must still be emptied, not
    // left as it was.
    tarnelis_files::write_whole_file(path("mask.tarn").c_str(), nullptr, 0);
    EXPECT_EQ(contents(path("mask.tarn")), Bytes{});
}

TEST_F(Files, WritingToADeviceWritesInPlace) {
    const Bytes bytes = awkward_bytes(1000);
    // The null device keeps nothing to read back, so the test passes when the call returns without
    // throwing.
    tarnelis_files::write_whole_file(tarnelis_test::null_device(), bytes.data(), bytes.size());
}

TEST_F(Files, WritingIsRefusedWithTheReason) {
    fs::create_directory(fs::u8path(path("folder")));
    const tarnelis_test::NamedPipe pipe(directory(), "pipe");
    struct Case {
        std::string path;
        int error;
        const char* kind;
    };
    // A missing file is no refusal here, unlike for reading, since writing creates it; a missing
    // parent folder still is one. The null device is left out because writing to it is allowed.
    const Case cases[] = {
        {path("missing-folder/mask.tarn"), ENOENT, nullptr},
        {path("folder"), EISDIR, nullptr},
        {pipe.path, EINVAL, "Is a named pipe, not a regular file"},
    };
    const Bytes bytes = awkward_bytes(10);
    for (const Case& c : cases) {
        const FileError error =
            file_error_of([&] { tarnelis_files::write_whole_file(c.path.c_str(), bytes.data(), bytes.size()); });
        EXPECT_EQ(error.error, c.error) << c.path;
        if (c.kind == nullptr) {
            EXPECT_EQ(error.kind, nullptr) << c.path;
        } else {
            EXPECT_STREQ(error.kind, c.kind) << c.path;
        }
    }
}

}  // namespace
