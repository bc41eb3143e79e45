/*
 * Builds small Windows executables in memory, writes them to a scratch folder and checks what
 * FileVersionInfo::create makes of them. The builders nest: the put and align helpers write raw
 * little-endian bytes, block() makes one resource node, versionResource() assembles the nodes into
 * a tree, and peImage() wraps that tree in headers and a section. The tests then read back the
 * values that went in, leave parts out, or damage the finished image by cutting it or overwriting
 * one field.
 */
#include "base/file_version_info.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test/scratch_dir.h"

namespace base {

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// Stores the low 16 bits of the value in little-endian order. The vector grows when needed, so
// passing its current size as the offset appends, while a smaller offset overwrites in place.
void put16(Bytes* bytes, size_t offset, uint32_t value)
{
    if (bytes->size() < offset + 2)
        bytes->resize(offset + 2);
    (*bytes)[offset] = static_cast<uint8_t>(value);
    (*bytes)[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(Bytes* bytes, size_t offset, uint32_t value)
{
    put16(bytes, offset, value & 0xFFFF);
    put16(bytes, offset + 2, value >> 16);
}

// Pads with zeros to the next multiple of four: a size of 30 becomes 32, and 32 stays as it is.
void align4(Bytes* bytes)
{
    bytes->resize((bytes->size() + 3) & ~size_t{3});
}

// One block of a version resource: header, key, value, children.
Bytes block(const std::u16string& key, const Bytes& value, uint16_t value_length, uint16_t type,
            const std::vector<Bytes>& children = {})
{
    // The six header bytes are reserved first and filled last, because the block's length is known
    // once the value and children are in. The FileVersion block, for example, has 6 header bytes,
    // 22 of key and 2 of terminator, which makes 30; padding brings it to 32, and 32 bytes of text
    // end it at 64.
    Bytes out(6);
    for (char16_t c : key)
        put16(&out, out.size(), c);
    put16(&out, out.size(), 0);
    align4(&out);
    out.insert(out.end(), value.begin(), value.end());
    for (const Bytes& child : children)
    {
        // Padding goes before each child and not after the last one, so a block's own length
        // counts no trailing padding.
        align4(&out);
        out.insert(out.end(), child.begin(), child.end());
    }
    put16(&out, 0, static_cast<uint32_t>(out.size()));
    put16(&out, 2, value_length);
    put16(&out, 4, type);
    return out;
}

// Either part can be left out, so that the tests can tell the optional fixed block from the
// required translation table. The string table is present in both cases.
Bytes versionResource(bool with_fixed_info, bool with_translation)
{
    Bytes fixed;
    if (with_fixed_info)
    {
        // Thirteen 32-bit fields make 52 bytes. The third and fourth hold the file version, two
        // 16-bit numbers each with the more significant one in the high half: 10.0 and 19045.3803.
        const uint32_t fields[13] = {0xFEEF04BD,
                                     0x00010000,
                                     (10u << 16) | 0,
                                     (19045u << 16) | 3803,
                                     (10u << 16) | 0,
                                     0,
                                     0x3F,
                                     0,
                                     0x40004,
                                     2,
                                     0,
                                     0,
                                     0};
        for (uint32_t field : fields)
            put32(&fixed, fixed.size(), field);
    }

    Bytes text_value;
    for (char16_t c : std::u16string(u"10.0.19045.3803"))
        put16(&text_value, text_value.size(), c);
    put16(&text_value, text_value.size(), 0);
    // The length 16 counts UTF-16 units, not bytes: 15 characters and the terminator. Binary
    // values such as the translation below give their length in bytes instead.
    const Bytes string_table =
        block(u"040904b0", {}, 0, 1, {block(u"FileVersion", text_value, 16, 1)});
    const Bytes string_file_info = block(u"StringFileInfo", {}, 0, 1, {string_table});

    std::vector<Bytes> children = {string_file_info};
    if (with_translation)
    {
        Bytes translation;
        put16(&translation, 0, 0x0409);
        put16(&translation, 2, 1200);
        children.push_back(
            block(u"VarFileInfo", {}, 0, 1, {block(u"Translation", translation, 4, 0)}));
    }
    // Without fixed information the value is empty and its length is 0, so the children follow
    // straight after the padded key.
    return block(u"VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), 0, children);
}

// A minimal 64-bit PE image whose only section holds a resource tree with one
// version resource.
Bytes peImage(const Bytes& resource)
{
    // These offsets fix the whole layout: the COFF header starts at 0x44, the optional header at
    // 0x58 and the section header at 0x148, all below the section data at 0x200. The corruption
    // table in the last test repeats these numbers, so both must change together.
    constexpr uint32_t kPeOffset = 0x40;
    constexpr uint32_t kOptionalSize = 240;
    constexpr uint32_t kSectionRva = 0x1000;
    constexpr uint32_t kSectionOffset = 0x200;

    Bytes image(kSectionOffset);
    put16(&image, 0, 0x5A4D);
    put32(&image, 0x3C, kPeOffset);
    put32(&image, kPeOffset, 0x00004550);
    const uint32_t coff = kPeOffset + 4;
    put16(&image, coff, 0x8664);
    put16(&image, coff + 2, 1);
    put16(&image, coff + 16, kOptionalSize);
    const uint32_t optional = coff + 20;
    put16(&image, optional, 0x20B);
    // The number of data directories; the resource directory is the one with index 2, so it needs
    // a count of at least 3.
    put32(&image, optional + 108, 16);

    // The tree: type 16 -> name 1 -> language 0x409 -> data entry.
    Bytes tree(0x58);
    // Each directory is a 16-byte header, whose last two bytes count the entries with numeric ids,
    // followed by 8-byte entries. The high bit of an entry's offset marks another directory;
    // without it the offset leads to a data entry. Offsets count from the start of the tree.
    put16(&tree, 0x00 + 14, 1);
    put32(&tree, 0x10, 16);
    put32(&tree, 0x14, 0x80000000 | 0x18);
    put16(&tree, 0x18 + 14, 1);
    put32(&tree, 0x28, 1);
    put32(&tree, 0x2C, 0x80000000 | 0x30);
    put16(&tree, 0x30 + 14, 1);
    put32(&tree, 0x40, 0x409);
    put32(&tree, 0x44, 0x48);
    // Unlike the offsets above, this is an address in the loaded image. 0x1058 lies 0x58 into the
    // section, which is byte 0x258 of the file, where the resource begins.
    put32(&tree, 0x48, kSectionRva + 0x58);
    put32(&tree, 0x4C, static_cast<uint32_t>(resource.size()));
    tree.insert(tree.end(), resource.begin(), resource.end());
    const uint32_t section_size = static_cast<uint32_t>(tree.size());

    // Each directory slot has 8 bytes, address then size, so slot 2 starts 16 bytes into the table
    // at optional + 112.
    put32(&image, optional + 112 + 2 * 8, kSectionRva);
    put32(&image, optional + 112 + 2 * 8 + 4, section_size);

    const uint32_t section = optional + kOptionalSize;
    const char name[8] = ".rsrc";
    for (int i = 0; i < 8; ++i)
        image[section + i] = static_cast<uint8_t>(name[i]);
    put32(&image, section + 8, section_size);
    put32(&image, section + 12, kSectionRva);
    put32(&image, section + 16, section_size);
    put32(&image, section + 20, kSectionOffset);

    image.insert(image.end(), tree.begin(), tree.end());
    return image;
}

// Gives each test a scratch folder and stops the test at once if the folder could not be made.
class FileVersionInfoTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

    fs::path write(const std::string& name, const Bytes& bytes)
    {
        const fs::path path = folder_ / name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the path is returned and the file is opened for reading.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    test::ScratchDir scratch_;
    // Must stay declared after scratch_, since members are initialised in declaration order and
    // this one reads the other's path.
    const fs::path folder_ = scratch_.path();
};

TEST_F(FileVersionInfoTest, ReadsTranslationAndFixedInfo)
{
    std::unique_ptr<FileVersionInfo> info =
        FileVersionInfo::create(write("kernel32.dll", peImage(versionResource(true, true))));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->language(), 0x0409);
    EXPECT_EQ(info->codePage(), 1200);
    ASSERT_NE(info->fixedFileInfo(), nullptr);
    EXPECT_EQ(info->fixedFileInfo()->signature, win::kFixedFileInfoSignature);
    EXPECT_EQ(info->fixedFileInfo()->file_version_ms >> 16, 10u);
    EXPECT_EQ(info->fixedFileInfo()->file_version_ls >> 16, 19045u);
    EXPECT_EQ(info->fixedFileInfo()->file_version_ls & 0xFFFF, 3803u);

    // Text values are counted in UTF-16 units; keys match without regard to case.
    const void* value = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(win::verQueryValue(info->data().data(), static_cast<uint32_t>(info->data().size()),
                                   u"\\stringfileinfo\\040904B0\\FileVersion", &value, &length));
    EXPECT_EQ(length, 16u);
    // Building the string from the bare pointer relies on the terminator, which the length of 16
    // includes.
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"10.0.19045.3803");
    EXPECT_FALSE(win::verQueryValue(info->data().data(), static_cast<uint32_t>(info->data().size()),
                                    u"\\VarFileInfo\\Missing", &value, &length));
}

TEST_F(FileVersionInfoTest, MissingPartsAndForeignFiles)
{
    // Without fixed information the object exists, without translations not.
    std::unique_ptr<FileVersionInfo> info =
        FileVersionInfo::create(write("no-fixed.dll", peImage(versionResource(false, true))));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->fixedFileInfo(), nullptr);
    EXPECT_EQ(FileVersionInfo::create(write("no-var.dll", peImage(versionResource(true, false)))),
              nullptr);

    EXPECT_EQ(FileVersionInfo::create(folder_ / "missing.dll"), nullptr);
    EXPECT_EQ(FileVersionInfo::create(write("empty.dll", {})), nullptr);
    // An ELF executable has no version resource.
    EXPECT_EQ(FileVersionInfo::create("/proc/self/exe"), nullptr);
}

TEST_F(FileVersionInfoTest, CorruptImagesAreRefusedSafely)
{
    const Bytes good = peImage(versionResource(true, true));

    // Every truncation of the image is refused, never read past its end.
    for (size_t size = 0; size < good.size(); size += 7)
    {
        // Lengths run 0, 7, 14 and so on and stay below the full size, so the cuts fall in the
        // headers, the tree and the resource in turn.
        const Bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(size));
        EXPECT_EQ(FileVersionInfo::create(write("cut.dll", cut)), nullptr) << size;
    }

    // Single corrupted fields: huge offsets, a self-referencing tree, a block
    // longer than the resource.
    const struct
    {
        const char* name;
        size_t offset;
        int width;
        uint32_t value;
    } kCorruptions[] = {
        {"DOS signature", 0x00, 16, 0x5A4E},
        {"PE header offset", 0x3C, 32, 0xFFFFFFF0},
        {"optional header kind", 0x58, 16, 0x0107},
        {"optional header too small", 0x54, 16, 100},
        {"resource rva", 0x58 + 112 + 16, 32, 0xFFFFFF00},
        {"section raw data pointer", 0x58 + 240 + 20, 32, 0xFFFFFF00},
        {"directory loops to itself", 0x200 + 0x14, 32, 0x80000000},
        {"subdirectory past the end", 0x200 + 0x2C, 32, 0x8FFFFFFF},
        {"data entry past the end", 0x200 + 0x44, 32, 0x7FFFFFFF},
        {"data size past the end", 0x200 + 0x4C, 32, 0x7FFFFFFF},
        {"root block length", 0x200 + 0x58, 16, 0xFFFF},
        {"value longer than its block", 0x200 + 0x58 + 2, 16, 0x4000},
    };
    for (const auto& corruption : kCorruptions)
    {
        // Each case starts from a fresh copy, so a failure points to one field. The offsets lie
        // inside the image, so the value replaces bytes and does not lengthen it.
        Bytes bad = good;
        if (corruption.width == 16)
            put16(&bad, corruption.offset, corruption.value);
        else
            put32(&bad, corruption.offset, corruption.value);
        EXPECT_EQ(FileVersionInfo::create(write("bad.dll", bad)), nullptr) << corruption.name;
    }
}

} // namespace

} // namespace base
