// The agent's thumbnail frame against its byte layout, read here field by
// field at the fixed offsets (big-endian), not with the writer's own code.

#include <gtest/gtest.h>

#include <fstream>

#include "kiv/sim_agent/thumbnail_frame.hpp"

namespace kiv::sim_agent {
namespace {

// Reads a big-endian number by shifting in one byte at a time: bytes 01 02 give 1, then 1 * 256 +
// 2 = 258. The size must not exceed 8, or the top bytes are shifted out. Reading past the end
// throws through at().
std::uint64_t be(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> file_bytes(const std::string& name) {
    std::ifstream in(std::string(KIV_SIM_AGENT_TEST_DATA) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ThumbnailFrame, FieldsSitAtTheirOffsets) {
    struct Case {
        std::uint64_t taken_at;
        ThumbSize size;
        Picture picture;
    };
    // The first time has eight different bytes, so any swapped pair shows up; the last sets every
    // bit. The sizes put the limit of 1920 on either side, and 0x1234 % 1921 is 818, which needs
    // both bytes of the width field.
    const std::vector<Case> cases = {
        {0x0102030405060708ull, {1920, 1}, filler_picture(PictureFormat::jpeg, 3)},
        {1'765'000'000'123ull, {480, 300}, filler_picture(PictureFormat::png, 1000)},
        {1, {1, 1920}, filler_picture(PictureFormat::webp, max_picture_size)},
        {0xFFFFFFFFFFFFFFFFull, {0x1234 % 1921, 0x0102}, Picture{PictureFormat::jpeg, file_bytes("tiny.jpg")}},
    };
    for (const auto& c : cases) {
        const auto frame = make_thumbnail_frame(c.taken_at, c.size, c.picture);
        // The header is 2 single bytes, 8 for the time, 2 + 2 for the sides and 1 for the format,
        // 15 in all. This must stop the test on a mismatch, because the lines below index the
        // frame unchecked.
        ASSERT_EQ(frame.size(), 15 + c.picture.bytes.size());
        EXPECT_EQ(frame[0], 0x54);
        EXPECT_EQ(frame[1], 1);
        EXPECT_EQ(be(frame, 2, 8), c.taken_at);
        EXPECT_EQ(be(frame, 10, 2), c.size.width);
        EXPECT_EQ(be(frame, 12, 2), c.size.height);
        EXPECT_EQ(frame[14], static_cast<std::uint8_t>(c.picture.format));
        EXPECT_TRUE(std::equal(c.picture.bytes.begin(), c.picture.bytes.end(), frame.begin() + 15));
    }
    // The biggest picture makes the biggest frame the hub takes.
    EXPECT_EQ(make_thumbnail_frame(0, {1, 1}, filler_picture(PictureFormat::png, max_picture_size)).size(), 262'159u);
}

TEST(ThumbnailFrame, FillerStartsWithItsFormatsSignature) {
    struct Case {
        PictureFormat format;
        std::size_t size;
        std::vector<std::uint8_t> head;
        std::size_t head_at;
    };
    // The sizes 3, 8 and 12 are the shortest that hold each signature whole. WebP needs two rows
    // because its marks stand apart, at offsets 0 and 8; the four bytes between them are not
    // compared.
    const std::vector<Case> cases = {
        {PictureFormat::jpeg, 3, {0xFF, 0xD8, 0xFF}, 0},
        {PictureFormat::jpeg, 5000, {0xFF, 0xD8, 0xFF}, 0},
        {PictureFormat::png, 8, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 0},
        {PictureFormat::webp, 12, {'R', 'I', 'F', 'F'}, 0},
        {PictureFormat::webp, 12, {'W', 'E', 'B', 'P'}, 8},
        {PictureFormat::webp, 262'144, {'W', 'E', 'B', 'P'}, 8},
    };
    for (const auto& c : cases) {
        const Picture picture = filler_picture(c.format, c.size);
        EXPECT_EQ(picture.format, c.format);
        ASSERT_EQ(picture.bytes.size(), c.size);
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), picture.bytes.begin() + static_cast<long>(c.head_at)));
        // Closes the loop: the detector must recognise what the filler wrote, even at the shortest
        // size.
        EXPECT_EQ(picture_format_of(picture.bytes), c.format);
    }
}

TEST(ThumbnailFrame, RealPicturesAreKnownByTheirBytes) {
    struct Case {
        std::string file;
        std::optional<PictureFormat> format;
        std::string error;
    };
    const auto folder = std::filesystem::path(::testing::TempDir()) / ("pictures-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        // The unnamed stream creates the file and closes it at the end of the statement, leaving
        // it empty.
        std::ofstream(folder / "empty.png");
        std::ofstream(folder / "text.jpg") << "not a picture at all";
        // The enclosing block closes this stream, so all bytes are on disk before the file is
        // loaded.
        std::ofstream big(folder / "big.png", std::ios::binary);
        // One byte over the limit, 262145, with a valid PNG start, so the size is the only reason
        // to refuse it.
        const auto png = filler_picture(PictureFormat::png, max_picture_size + 1).bytes;
        big.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    const std::string data = KIV_SIM_AGENT_TEST_DATA;
    const std::vector<Case> cases = {
        {data + "/tiny.jpg", PictureFormat::jpeg, ""},
        {data + "/tiny.png", PictureFormat::png, ""},
        {data + "/tiny.webp", PictureFormat::webp, ""},
        {(folder / "empty.png").string(), std::nullopt, "the picture file is empty"},
        {(folder / "text.jpg").string(), std::nullopt, "the picture is not a JPEG, PNG or WebP file"},
        {(folder / "big.png").string(), std::nullopt, "the picture is larger than 262144 bytes"},
        {(folder / "missing.png").string(), std::nullopt, "could not read the picture " + (folder / "missing.png").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto picture = load_picture(c.file);
        // Once both sides agree on having a value, the format can be dereferenced below without
        // another check.
        ASSERT_EQ(picture.has_value(), c.format.has_value());
        if (picture) {
            EXPECT_EQ(picture->format, *c.format);
            // The helper looks in the test data folder by bare name, so the directory is cut off.
            // That works because the accepted cases all lie in that folder.
            EXPECT_EQ(picture->bytes, file_bytes(std::filesystem::path(c.file).filename().string()));
        } else {
            EXPECT_EQ(picture.error().full_text(), c.error);
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(ThumbnailFrame, SidesFollowTheAskedWidth) {
    // The height is five eighths of the width: 480 * 5 / 8 = 300. Width 1 would give 0.625, yet
    // neither side may fall below 1. Width 4000 is first held to 1920, which gives 1200.
    EXPECT_EQ(thumb_size_for_width(480), (ThumbSize{480, 300}));
    EXPECT_EQ(thumb_size_for_width(1280), (ThumbSize{1280, 800}));
    EXPECT_EQ(thumb_size_for_width(1), (ThumbSize{1, 1}));
    EXPECT_EQ(thumb_size_for_width(0), (ThumbSize{1, 1}));
    EXPECT_EQ(thumb_size_for_width(4000), (ThumbSize{1920, 1200}));
}

}  // namespace
}  // namespace kiv::sim_agent
