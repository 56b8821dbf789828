// The built Image against the boot protocol: the arm64 header a boot loader reads and the
// PE/COFF header UEFI firmware reads, and llvm-readobj's reading of the same file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Compares a built image, byte by byte at fixed header offsets, with values computed from the
// symbols of the ELF file it belongs to. SetUp reads the image into memory and runs llvm-nm for
// the symbol addresses; rel() turns those into offsets from _text, which the header tests expect
// to find in the fields. A last test has llvm-readobj parse the same file, as a check independent
// of the offsets written here. The files come from OMBRI_IMAGE_DIR, or build/image if it is unset,
// and must be built beforehand.
std::string image_dir() { return std::getenv("OMBRI_IMAGE_DIR") ? std::getenv("OMBRI_IMAGE_DIR") : "build/image"; }

// A file that cannot be opened gives an empty vector, which the size check in SetUp turns into a
// failure.
std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f), {}};
}

// Returns the command's standard output and ignores its exit status. A command that fails shows up
// as missing text, so callers have to check what they got.
std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

// memcpy allows offsets that are not aligned for T. The bytes are taken in host order, so the
// little-endian fields need a little-endian host. There is no bounds check: SetUp's minimum of
// 0x1000 bytes covers the headers read here.
template <typename T> T get(const std::vector<uint8_t> &d, size_t off)
{
	T v;
	std::memcpy(&v, d.data() + off, sizeof(T));
	return v;
}

// Link addresses of the symbols the header refers to.
std::map<std::string, uint64_t> symbols(const std::string &elf)
{
	std::map<std::string, uint64_t> m;
	std::string out = run("llvm-nm-14 " + elf);
	size_t pos = 0;
	while (pos < out.size()) {
		size_t nl = out.find('\n', pos);
		std::string line = out.substr(pos, nl - pos);
		pos = nl == std::string::npos ? out.size() : nl + 1;
		char name[256];
		unsigned long long addr;
		char type;
		// Undefined symbols are listed without an address, match fewer than three items and are
		// skipped. Of several symbols with one name, the last listed wins.
		if (sscanf(line.c_str(), "%llx %c %255s", &addr, &type, name) == 3)
			m[name] = addr;
	}
	return m;
}

class ImageHeader : public ::testing::TestWithParam<const char *> {
protected:
	void SetUp() override
	{
		image = read_file(image_dir() + "/" + GetParam());
		ASSERT_GE(image.size(), 0x1000u) << "build the image first";
		// Any parameter other than "Image" is paired with the test ELF, so a further image needs
		// its own case here.
		std::string elf = std::string(GetParam()) == "Image" ? "ombri.elf" : "ombri-test.elf";
		sym = symbols(image_dir() + "/" + elf);
		ASSERT_TRUE(sym.count("_text") && sym.count("_end"));
	}
	std::vector<uint8_t> image;
	std::map<std::string, uint64_t> sym;
	// at() throws for a symbol that is absent, so a renamed symbol fails the test instead of
	// reading as 0.
	uint64_t rel(const char *name) { return sym.at(name) - sym.at("_text"); }
};

TEST_P(ImageHeader, Arm64Header)
{
	// Stored little-endian, this word is the bytes 4D 5A 00 91: an instruction at the image's
	// start that also begins with the MZ mark.
	EXPECT_EQ(get<uint32_t>(image, 0x00), 0x91005A4Du);
	EXPECT_EQ(image[0], 'M');
	EXPECT_EQ(image[1], 'Z');
	// code1: B image_primary_entry, relative to offset 4.
	uint32_t b = get<uint32_t>(image, 0x04);
	EXPECT_EQ(b >> 26, 0x05u);
	// Shifting left by 38 puts the sign bit of the 26-bit field in bit 63; shifting back by only
	// 36 extends the sign and multiplies by 4. A field of 0x3ff gives 0xffc, hence a target of
	// 0x1000.
	int64_t imm = (int64_t)(b & 0x03ffffff) << 38 >> 36;
	EXPECT_EQ(4 + imm, (int64_t)rel("image_primary_entry"));
	EXPECT_EQ(get<uint64_t>(image, 0x08), 0x80000u);
	// The size up to _end is more than the file holds when there is zero-filled data after _edata,
	// so a loader learns how much memory to keep free.
	EXPECT_EQ(get<uint64_t>(image, 0x10), rel("_end"));
	// 0xA is binary 1010: bit 0 clear for little-endian, bits 1-2 equal to 1 for 4K pages, and bit
	// 3 set for placement anywhere in physical memory.
	EXPECT_EQ(get<uint64_t>(image, 0x18), 0xAu);
	EXPECT_EQ(get<uint64_t>(image, 0x20), 0u);
	EXPECT_EQ(get<uint64_t>(image, 0x28), 0u);
	EXPECT_EQ(get<uint64_t>(image, 0x30), 0u);
	EXPECT_EQ(get<uint32_t>(image, 0x38), 0x644D5241u);
	EXPECT_EQ(get<uint32_t>(image, 0x3C), 0x40u);
	EXPECT_EQ(sym.at("_text"), 0xFFFFFFC010080000u);
}

TEST_P(ImageHeader, PeCoffHeader)
{
	// The signature takes 4 bytes and the COFF header 20, which puts the optional header at 0x58.
	// Its size of 0xA0 is 112 fixed bytes plus six directories of 8.
	const size_t pe = 0x40, opt = pe + 24;
	EXPECT_EQ(0, std::memcmp(image.data() + pe, "PE\0\0", 4));
	EXPECT_EQ(get<uint16_t>(image, pe + 4), 0xAA64);
	EXPECT_EQ(get<uint16_t>(image, pe + 6), 2);
	EXPECT_EQ(get<uint32_t>(image, pe + 8), 0u);
	EXPECT_EQ(get<uint32_t>(image, pe + 12), 0u);
	EXPECT_EQ(get<uint32_t>(image, pe + 16), 0u);
	EXPECT_EQ(get<uint16_t>(image, pe + 20), 0xA0);
	EXPECT_EQ(get<uint16_t>(image, pe + 22), 0x206);

	uint64_t initdata = rel("__initdata_begin");
	EXPECT_EQ(get<uint16_t>(image, opt), 0x20B);
	EXPECT_EQ(image[opt + 2], 0x02);
	EXPECT_EQ(image[opt + 3], 0x14);
	EXPECT_EQ(get<uint32_t>(image, opt + 4), initdata - 0x1000);     // SizeOfCode
	EXPECT_EQ(get<uint32_t>(image, opt + 8), rel("_end") - initdata); // SizeOfInitializedData
	EXPECT_EQ(get<uint32_t>(image, opt + 12), 0u);
	EXPECT_EQ(get<uint32_t>(image, opt + 16), rel("stub_pe_entry"));
	EXPECT_EQ(get<uint32_t>(image, opt + 20), 0x1000u);
	EXPECT_EQ(get<uint64_t>(image, opt + 24), 0u);                   // ImageBase
	EXPECT_EQ(get<uint32_t>(image, opt + 32), 0x1000u);              // SectionAlignment
	EXPECT_EQ(get<uint32_t>(image, opt + 36), 0x200u);               // FileAlignment
	for (size_t off = 40; off < 56; off += 2)
		EXPECT_EQ(get<uint16_t>(image, opt + off), 0) << off;
	EXPECT_EQ(get<uint32_t>(image, opt + 56), rel("_end"));          // SizeOfImage
	EXPECT_EQ(get<uint32_t>(image, opt + 60), 0x1000u);              // SizeOfHeaders
	EXPECT_EQ(get<uint32_t>(image, opt + 64), 0u);                   // CheckSum
	EXPECT_EQ(get<uint16_t>(image, opt + 68), 10);                   // EFI application
	EXPECT_EQ(get<uint16_t>(image, opt + 70), 0);
	for (size_t off = 72; off < 104; off += 8)
		EXPECT_EQ(get<uint64_t>(image, opt + off), 0u) << off;
	EXPECT_EQ(get<uint32_t>(image, opt + 104), 0u);                  // LoaderFlags
	EXPECT_EQ(get<uint32_t>(image, opt + 108), 6u);                  // data directories
	for (size_t off = 112; off < 160; off += 8)
		EXPECT_EQ(get<uint64_t>(image, opt + off), 0u) << off;

	const size_t sec = opt + 0xA0;
	struct {
		const char *name;
		uint64_t vsize, va, raw, ptr;
		uint32_t flags;
	} want[] = {
		{".text", initdata - 0x1000, 0x1000, initdata - 0x1000, 0x1000, 0x60000020},
		{".data", rel("_end") - initdata, initdata, rel("_edata") - initdata, initdata, 0xC0000040},
	};
	for (int i = 0; i < 2; i++) {
		size_t s = sec + 40 * i;
		SCOPED_TRACE(want[i].name);
		// The extra byte compares the terminator too, so a longer name with the same beginning
		// does not pass.
		EXPECT_EQ(0, std::memcmp(image.data() + s, want[i].name, std::strlen(want[i].name) + 1));
		EXPECT_EQ(get<uint32_t>(image, s + 8), want[i].vsize);
		EXPECT_EQ(get<uint32_t>(image, s + 12), want[i].va);
		EXPECT_EQ(get<uint32_t>(image, s + 16), want[i].raw);
		EXPECT_EQ(get<uint32_t>(image, s + 20), want[i].ptr);
		EXPECT_EQ(get<uint32_t>(image, s + 36), want[i].flags);
		EXPECT_EQ(want[i].raw % 0x200, 0u) << "raw sizes are multiples of FileAlignment";
	}
	// File offsets equal image-relative addresses: the file holds everything up to _edata.
	EXPECT_EQ(image.size(), rel("_edata"));
}

TEST_P(ImageHeader, ReadobjAgrees)
{
	// Error output is merged in so that a tool that is missing or rejects the file explains itself
	// in the failure message.
	std::string out = run("llvm-readobj-14 --file-headers --sections " + image_dir() + "/" + GetParam() + " 2>&1");
	auto has = [&](const std::string &s) { return out.find(s) != std::string::npos; };
	EXPECT_TRUE(has("Format: COFF-ARM64")) << out;
	EXPECT_TRUE(has("Machine: IMAGE_FILE_MACHINE_ARM64 (0xAA64)")) << out;
	EXPECT_TRUE(has("SectionCount: 2")) << out;
	EXPECT_TRUE(has("Magic: 0x20B")) << out;
	EXPECT_TRUE(has("Subsystem: IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)")) << out;
	EXPECT_TRUE(has("SectionAlignment: 4096")) << out;
	EXPECT_TRUE(has("FileAlignment: 512")) << out;
	char line[128];
	snprintf(line, sizeof(line), "AddressOfEntryPoint: 0x%llX", (unsigned long long)rel("stub_pe_entry"));
	EXPECT_TRUE(has(line)) << line << "\n" << out;
	snprintf(line, sizeof(line), "SizeOfImage: %llu", (unsigned long long)rel("_end"));
	EXPECT_TRUE(has(line)) << line << "\n" << out;
	EXPECT_TRUE(has("Name: .text")) << out;
	EXPECT_TRUE(has("Name: .data")) << out;
	snprintf(line, sizeof(line), "VirtualAddress: 0x%llX", (unsigned long long)rel("__initdata_begin"));
	EXPECT_TRUE(has(line)) << line << "\n" << out;
	EXPECT_TRUE(has("IMAGE_SCN_CNT_CODE (0x20)")) << out;
	EXPECT_TRUE(has("IMAGE_SCN_CNT_INITIALIZED_DATA (0x40)")) << out;
	EXPECT_TRUE(has("IMAGE_SCN_MEM_WRITE (0x80000000)")) << out;
}

INSTANTIATE_TEST_SUITE_P(Images, ImageHeader, ::testing::Values("Image", "Image-test"));

} // namespace
