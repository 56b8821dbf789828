// The initramfs unpacker over archives made here: what each kind of member becomes, hard-link
// sets as cpio writes them, names at and past their limits, damaged and cut input, and the
// messages for archives the kernel does not take.
#include <gtest/gtest.h>

#include "initramfs_fixture.h"

namespace {

using namespace initramfs_test;

TEST(InitramfsUnpack, MembersBecomeWhatTheHeaderSays)
{
	in_fresh_root([] {
		archive a;
		a.add({.name = "etc", .mode = 040750, .uid = 5, .gid = 6, .mtime = 1000000})
			.add({.name = "etc/motd", .mode = 0100640, .body = "hello, world\n", .uid = 7, .gid = 8,
			      .mtime = 2000000})
			.add({.name = "etc/link", .mode = 0120777, .body = "motd", .mtime = 3000000})
			.add({.name = "etc/null", .mode = 020666, .mtime = 4000000, .rdevmajor = 1, .rdevminor = 3})
			.add({.name = "etc/fifo", .mode = 010600})
			// A member of another type under the same name replaces the earlier one.
			.add({.name = "etc/fifo", .mode = 040700})
			.trailer();
		EXPECT_EQ(unpack(a.bytes()), "");

		entry dir = look("/etc");
		EXPECT_EQ(dir.mode, 040750);
		EXPECT_EQ(dir.uid, 5u);
		EXPECT_EQ(dir.gid, 6u);
		// Set after everything inside it was made.
		EXPECT_EQ(dir.mtime, 1000000);

		entry motd = look("/etc/motd");
		EXPECT_EQ(motd.mode, 0100640);
		EXPECT_EQ(motd.size, 13);
		EXPECT_EQ(motd.uid, 7u);
		EXPECT_EQ(motd.mtime, 2000000);
		EXPECT_EQ(contents("/etc/motd"), "hello, world\n");

		EXPECT_EQ(look("/etc/link").mode & S_IFMT, S_IFLNK);
		EXPECT_EQ(look("/etc/link").size, 4);
		EXPECT_EQ(look("/etc/link").mtime, 3000000);
		EXPECT_EQ(contents("/etc/link"), "hello, world\n");

		entry null = look("/etc/null");
		EXPECT_EQ(null.mode, 020666);
		EXPECT_EQ(null.rdev, MKDEV(1, 3));
		EXPECT_EQ(null.mtime, 4000000);

		EXPECT_EQ(look("/etc/fifo").mode, 040700);
		EXPECT_EQ(lowest_free_fd(), 0);
	});
}

// cpio writes a linked set's body once, with its last name; the names before it come with
// empty bodies.
TEST(InitramfsUnpack, LinkedSetIsOneInodeWithTheWholeBody)
{
	in_fresh_root([] {
		archive a;
		a.add({.name = "a", .mode = 0100755, .ino = 42, .nlink = 3})
			.add({.name = "b", .mode = 0100755, .ino = 42, .nlink = 3})
			.add({.name = "c", .mode = 0100755, .body = "the body", .ino = 42, .nlink = 3})
			.trailer();
		EXPECT_EQ(unpack(a.bytes()), "");
		entry sa = look("/a"), sb = look("/b"), sc = look("/c");
		EXPECT_EQ(sa.mode, 0100755);
		EXPECT_EQ(sa.ino, sb.ino);
		EXPECT_EQ(sa.ino, sc.ino);
		EXPECT_EQ(sa.nlink, 3u);
		for (const char *n : {"/a", "/b", "/c"})
			EXPECT_EQ(contents(n), "the body") << n;
	});
}

TEST(InitramfsUnpack, LinkSetEdges)
{
	// A member named twice in its own set keeps its body: the removal before linking must
	// not take the only copy.
	in_fresh_root([] {
		archive a;
		a.add({.name = "x", .mode = 0100644, .body = "kept", .ino = 9, .nlink = 2})
			.add({.name = "x", .mode = 0100644, .ino = 9, .nlink = 2})
			.trailer();
		EXPECT_EQ(unpack(a.bytes()), "");
		EXPECT_EQ(contents("/x"), "kept");
	});
	// A link that cannot be made (the first name is a directory by now) is written as a
	// file of its own.
	in_fresh_root([] {
		archive a;
		a.add({.name = "x", .mode = 0100644, .ino = 5, .nlink = 2})
			.add({.name = "x", .mode = 040755})
			.add({.name = "y", .mode = 0100644, .body = "data", .ino = 5, .nlink = 2})
			.trailer();
		EXPECT_EQ(unpack(a.bytes()), "");
		EXPECT_EQ(look("/x").mode, 040755);
		EXPECT_EQ(contents("/y"), "data");
	});
	// Links never cross unpack calls, also when the first stopped on an error before its
	// trailer; nor archives (the trailer empties the table).
	in_fresh_root([] {
		archive first;
		first.add({.name = "p", .mode = 0100644, .body = "p", .ino = 7, .nlink = 2}).raw("070709" + std::string(104, '0'));
		EXPECT_EQ(unpack(first.bytes()), "no cpio magic");
		archive second;
		second.add({.name = "q", .mode = 0100644, .body = "q", .ino = 7, .nlink = 2})
			.trailer()
			.add({.name = "r", .mode = 0100644, .body = "r", .ino = 7, .nlink = 2})
			.trailer();
		EXPECT_EQ(unpack(second.bytes()), "");
		EXPECT_NE(look("/p").ino, look("/q").ino);
		EXPECT_NE(look("/q").ino, look("/r").ino);
		EXPECT_EQ(contents("/p"), "p");
		EXPECT_EQ(contents("/q"), "q");
		EXPECT_EQ(contents("/r"), "r");
	});
}

TEST(InitramfsUnpack, NameLimits)
{
	in_fresh_root([] {
		// 4,095 bytes of name and its zero: the longest taken. "./" keeps each component short.
		std::string longest;
		while (longest.size() < 4092)
			longest += "./";
		longest += "big";
		ASSERT_EQ(longest.size() + 1, 4096u);
		std::string too_long = longest + "x";
		archive a;
		a.add({.name = too_long, .body = "skipped"})
			.add({.name = longest, .body = "made"})
			// A name whose last byte is not its zero is skipped: it would be read past.
			.add({.name = "abcd", .body = "never", .namesize = 4})
			.add({.name = "empty", .body = "never", .namesize = 0})
			.add({.name = "after", .body = "after"})
			.trailer();
		EXPECT_EQ(unpack(a.bytes()), "");
		EXPECT_EQ(contents("/big"), "made");
		EXPECT_EQ(look("/bigx").mode, 0u);
		EXPECT_EQ(look("/abcd").mode, 0u);
		EXPECT_EQ(look("/abc").mode, 0u);
		EXPECT_EQ(contents("/after"), "after");
	});
}

// A symbolic link's target: up to 4,096 bytes reach the file system (which takes 4,095), one
// more is skipped by the unpacker with the rest of its member.
TEST(InitramfsUnpack, SymlinkTargetLimit)
{
	in_fresh_root([] {
		std::string target(4095, 'a');
		archive a;
		a.add({.name = "t4095", .mode = 0120777, .body = target})
			.add({.name = "t4096", .mode = 0120777, .body = target + "a"})
			.add({.name = "t4097", .mode = 0120777, .body = target + "aa"})
			.add({.name = "after", .body = "after"})
			.trailer();
		EXPECT_EQ(unpack(a.bytes()), "");
		EXPECT_EQ(look("/t4095").mode, 0120777);
		EXPECT_EQ(look("/t4095").size, 4095);
		EXPECT_EQ(look("/t4096").mode, 0u);
		EXPECT_EQ(look("/t4097").mode, 0u);
		EXPECT_EQ(contents("/after"), "after");
	});
}

TEST(InitramfsUnpack, InputCutInsideAFileIsReportedAndClosed)
{
	in_fresh_root([] {
		archive a;
		a.add({.name = "whole", .body = "1234"}).add({.name = "cut", .body = std::string(100, 'z')});
		std::string region = a.bytes().substr(0, a.bytes().size() - 60);
		EXPECT_EQ(unpack(region), "archive ends inside a file");
		EXPECT_EQ(contents("/whole"), "1234");
		// Nothing stays open for the first program to inherit as its input.
		EXPECT_EQ(lowest_free_fd(), 0);
		// The next unpack starts clean.
		archive b;
		b.add({.name = "next", .body = "n"}).trailer();
		EXPECT_EQ(unpack(b.bytes()), "");
		EXPECT_EQ(contents("/next"), "n");
	});
}

TEST(InitramfsUnpack, ArchivesFollowEachOtherInARegion)
{
	in_fresh_root([] {
		archive one, two, three;
		one.add({.name = "d", .mode = 040755, .mtime = 77}).add({.name = "d/one", .body = "1"}).trailer();
		two.add({.name = "d/two", .body = "2"}).trailer();
		three.add({.name = "d/three", .body = "3"}).trailer();
		// Zero runs between archives keep them on 4-byte boundaries; gzip ends anywhere, so
		// what follows it counts again from its end.
		std::string region = one.bytes() + std::string(12, '\0') + gzipped(two.bytes()) +
				     std::string(8, '\0') + three.bytes() + std::string(100, '\0');
		EXPECT_EQ(unpack(region), "");
		EXPECT_EQ(contents("/d/one"), "1");
		EXPECT_EQ(contents("/d/two"), "2");
		EXPECT_EQ(contents("/d/three"), "3");
		EXPECT_EQ(look("/d").mtime, 77);
	});
}

// gzip counts its 8-byte trailer as consumed even when the input stops inside it; the
// unpacker must not step past the region's end.
TEST(InitramfsUnpack, GzipTrailerCutOff)
{
	in_fresh_root([] {
		archive a;
		a.add({.name = "f", .body = "body"}).trailer();
		std::string gz = gzipped(a.bytes());
		EXPECT_EQ(unpack(gz.substr(0, gz.size() - 5)), "");
		EXPECT_EQ(contents("/f"), "body");
	});
}

TEST(InitramfsUnpack, Refusals)
{
	archive good;
	good.add({.name = "f", .body = "x"}).trailer();
	archive odc, crc;
	odc.add({.name = "f", .magic = "070707"});
	crc.add({.name = "f", .magic = "070702"});
	std::string gz = gzipped(good.bytes());
	struct row {
		const char *what;
		std::string region;
		const char *message;
	} rows[] = {
		{"odc", odc.bytes(), "incorrect cpio method used: use -H newc option"},
		{"crc", crc.bytes(), "no cpio magic"},
		{"misaligned after trailer", good.bytes() + std::string(3, '\0') + "0707", "broken padding"},
		{"bzip2", "BZh91AY&SY", "compression method bzip2 not configured"},
		{"xz", "\xfd" "7zXZ\0\0", "compression method xz not configured"},
		{"lzma", std::string("\x5d\0\0\x80\0", 5), "compression method lzma not configured"},
		{"lzo", "\x89LZO\0", "compression method lzo not configured"},
		{"zstd", "\x28\xb5\x2f\xfd", "invalid magic at start of compressed archive"},
		{"one stray byte", "x", "invalid magic at start of compressed archive"},
		{"junk inside gzip", gzipped(good.bytes() + "junk"), "junk within compressed archive"},
		// Cut inside a file's body: the file is closed as well.
		{"gzip ends mid-file", gzipped(archive().add({.name = "f", .body = "xxxxxxxx"}).bytes().substr(0, 116)),
		 "junk at the end of compressed archive"},
		// The decompressor's own message comes first; the unpacker's is kept for a failure
		// that says nothing.
		{"cut gzip", gz.substr(0, gz.size() / 2), "read error"},
	};
	for (const row &r : rows) {
		in_fresh_root([&] {
			EXPECT_EQ(unpack(r.region), r.message) << r.what;
			EXPECT_EQ(lowest_free_fd(), 0) << r.what;
		});
	}
}

} // namespace

namespace {

using namespace initramfs_test;

std::string fixture(const std::string &name)
{
	const char *dir = std::getenv("OMBRI_BINARY_DIR");
	std::string path = std::string(dir ? dir : ".") + "/initramfs-fixtures/" + name;
	FILE *f = fopen(path.c_str(), "rb");
	EXPECT_NE(f, nullptr) << path;
	if (!f)
		return "";
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

// The tree the fixtures were packed from, as /init would see it.
void expect_tree()
{
	entry prog = look("/bin/prog"), prog2 = look("/bin/prog2"), prog3 = look("/bin/prog3");
	EXPECT_EQ(prog.mode, 0100755);
	EXPECT_EQ(prog.nlink, 3u);
	EXPECT_EQ(prog.ino, prog2.ino);
	EXPECT_EQ(prog.ino, prog3.ino);
	for (const char *n : {"/bin/prog", "/bin/prog2", "/bin/prog3", "/bin/sh"})
		EXPECT_EQ(contents(n), "a program body\n") << n;
	EXPECT_EQ(look("/bin/sh").mode, 0120777);
	EXPECT_EQ(look("/dev/null").mode, 020666);
	EXPECT_EQ(look("/dev/null").rdev, MKDEV(1, 3));
	EXPECT_EQ(look("/dev/kmsg").mode, 020644);
	EXPECT_EQ(look("/dev/kmsg").rdev, MKDEV(1, 11));
}

TEST(InitramfsRealTools, TakenArchives)
{
	std::string plain = fixture("tree.newc.none"), gz = fixture("tree.newc.gzip");
	struct row {
		const char *what;
		std::string region;
	} rows[] = {
		{"plain", plain},
		{"gzip", gz},
		{"lz4 -l", fixture("tree.newc.lz4")},
		// A boot loader's concatenation: gzip, zeros, then a plain archive.
		{"gzip + zeros + plain", gz + std::string(16, '\0') + plain},
	};
	for (const row &r : rows) {
		in_fresh_root([&] {
			EXPECT_EQ(unpack(r.region), "") << r.what;
			expect_tree();
			EXPECT_EQ(lowest_free_fd(), 0) << r.what;
		});
	}
}

TEST(InitramfsRealTools, RefusedArchives)
{
	std::string gz = fixture("tree.newc.gzip"), crc = fixture("tree.crc.none");
	struct row {
		const char *what;
		std::string region;
		const char *message;
	} rows[] = {
		{"-H odc", fixture("tree.odc.none"), "incorrect cpio method used: use -H newc option"},
		{"-H crc", crc, "no cpio magic"},
		{"xz", fixture("tree.newc.xz"), "compression method xz not configured"},
		{"zstd", fixture("tree.newc.zstd"), "invalid magic at start of compressed archive"},
		{"lz4 frame", fixture("tree.newc.lz4-frame"), "invalid magic at start of compressed archive"},
		{"cut gzip", gz.substr(0, gz.size() - 40), "read error"},
	};
	for (const row &r : rows) {
		in_fresh_root([&] {
			EXPECT_EQ(unpack(r.region), r.message) << r.what;
			EXPECT_EQ(lowest_free_fd(), 0) << r.what;
		});
	}
	// Such a region is kept whole for the RAM-disk path.
	in_fresh_root([&] {
		std::vector<char> copy(crc.begin(), crc.end());
		initramfs_save_initrd(copy.data(), (long)copy.size());
		EXPECT_EQ(contents("/initrd.image"), crc);
		EXPECT_EQ(look("/initrd.image").mode, 0100700);
		EXPECT_EQ(lowest_free_fd(), 0);
	});
}

// What the image carries for a boot without a boot loader's archive.
TEST(InitramfsUnpack, BuiltInArchive)
{
	in_fresh_root([] {
		const auto &b = initramfs_builtin.bytes;
		EXPECT_EQ(unpack(std::string((const char *)b, sizeof(b))), "");
		EXPECT_EQ(look("/dev").mode, 040755);
		EXPECT_EQ(look("/dev/console").mode, 020600);
		EXPECT_EQ(look("/dev/console").rdev, MKDEV(5, 1));
		EXPECT_EQ(look("/root").mode, 040700);
		// The trailer, then zeros to the end.
		std::string text((const char *)b, sizeof(b));
		size_t end = text.find("TRAILER!!!");
		ASSERT_NE(end, std::string::npos);
		EXPECT_EQ(end, 466u);
		EXPECT_EQ(text.find_first_not_of('\0', end + 11), std::string::npos);
	});
}

// Directories go with what they hold, however deep, so no part of a refused archive stays
// beside /initrd.image.
TEST(InitramfsUnpack, CleanRootEmptiesTheWholeTree)
{
	in_fresh_root([] {
		archive a;
		a.add({.name = "d", .mode = 040755})
			.add({.name = "d/sub", .mode = 040700})
			.add({.name = "d/sub/file", .body = "y"})
			.add({.name = "d/link", .mode = 0120777, .body = "sub"})
			.add({.name = "f", .body = "x"})
			.add({.name = "l", .mode = 0120777, .body = "f"})
			.add({.name = "n", .mode = 010644});
		// A chain deeper than a recursive walk would want on a kernel stack.
		std::string deep = "deep";
		for (int i = 0; i < 600; i++) {
			a.add({.name = deep, .mode = 040755});
			deep += "/x";
		}
		a.add({.name = deep + "/leaf", .body = "z"});
		// More names in one directory than one batch of entries holds.
		for (int i = 0; i < 300; i++)
			a.add({.name = "d/many" + std::to_string(i), .body = "m"});
		a.trailer();
		EXPECT_EQ(unpack(a.bytes()), "");
		ASSERT_NE(look("/d/sub/file").mode, 0u);
		initramfs_clean_root();
		for (const char *n : {"/d", "/f", "/l", "/n", "/deep"})
			EXPECT_EQ(look(n).mode, 0u) << n;
	});
}

} // namespace
