// Images made by e2fsprogs on the RAM disks: shell commands, whole files in and out,
// the non-zero blocks of an image onto a disk and back, the journal inode's block map from
// debugfs, and a journal opened over a test inode with that map.
#pragma once

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "jbd2_fixture.h"

#include <ombri/fs.h>

namespace jbd2_test {

struct shell_result {
	int status;
	std::string out;
};

inline shell_result sh(const std::string &cmd)
{
	shell_result r{-1, ""};
	FILE *f = popen((cmd + " 2>&1").c_str(), "r");
	if (!f)
		return r;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		r.out.append(buf, n);
	int st = pclose(f);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

inline std::string scratch(const std::string &name)
{
	return "/dev/shm/ombri-jbd2-" + std::to_string(getpid()) + "-" + name;
}

inline std::vector<uint8_t> slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void spill(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// The non-zero blocks of an image onto the disk (the rest of a RAM disk reads as zero).
inline void image_to_disk(const std::vector<uint8_t> &img, ramdisk &disk)
{
	block zero(kBlock, 0);
	for (size_t b = 0; b * kBlock < img.size(); b++) {
		block blk(img.begin() + (long)(b * kBlock), img.begin() + (long)((b + 1) * kBlock));
		if (blk != zero)
			disk.write(b, blk);
	}
}

// The image with every block the disk holds a page for, as the device has it now.
inline std::vector<uint8_t> disk_to_image(std::vector<uint8_t> img, ramdisk &disk)
{
	struct brd_device *brd = (struct brd_device *)disk.bdev->bd_disk->private_data;
	void *found[64];
	unsigned long pos = 0;
	for (;;) {
		unsigned got = radix_tree_gang_lookup(&brd->brd_pages, found, pos, 64);
		if (!got)
			break;
		for (unsigned i = 0; i < got; i++) {
			unsigned long idx = ((struct page *)found[i])->index;
			if ((idx + 1) * kBlock <= img.size()) {
				block b = disk.read(idx);
				std::copy(b.begin(), b.end(), img.begin() + (long)(idx * kBlock));
			}
			pos = idx + 1;
		}
	}
	return img;
}

// (logical, physical, count) runs of the journal inode, from debugfs's "EXTENTS:" line.
struct run_of_blocks {
	uint64_t logical, physical, count;
};
inline std::vector<run_of_blocks> journal_extents(const std::string &image)
{
	shell_result r = sh("debugfs -R 'stat <8>' " + image);
	std::vector<run_of_blocks> runs;
	std::regex one(R"(\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?)");
	size_t at = r.out.find("EXTENTS:");
	std::string list = at == std::string::npos ? "" : r.out.substr(at);
	for (std::sregex_iterator it(list.begin(), list.end(), one), end; it != end; ++it) {
		uint64_t l0 = std::stoull((*it)[1]), l1 = (*it)[2].matched ? std::stoull((*it)[2]) : l0;
		runs.push_back({l0, std::stoull((*it)[3]), l1 - l0 + 1});
	}
	return runs;
}

inline std::vector<run_of_blocks> g_runs;
inline sector_t test_bmap(struct address_space *, sector_t block)
{
	for (const run_of_blocks &r : g_runs)
		if (block >= r.logical && block < r.logical + r.count)
			return r.physical + (block - r.logical);
	return 0;
}
inline const struct address_space_operations journal_inode_aops = {.bmap = test_bmap};

// Two free blocks of the file system, from debugfs's search from a goal.
inline std::vector<uint64_t> free_blocks(const std::string &image, uint64_t goal)
{
	shell_result r = sh("debugfs -R 'ffb 2 " + std::to_string(goal) + "' " + image);
	std::smatch m;
	std::regex re(R"(Free blocks found: (\d+) (\d+))");
	if (!std::regex_search(r.out, m, re))
		return {};
	return {std::stoull(m[1]), std::stoull(m[2])};
}

inline uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Block 0 with the ext4 superblock's volume name changed and its checksum made again.
inline block renamed_superblock(block b0, const char *name)
{
	uint8_t *es = &b0[1024];
	EXPECT_EQ(le32(es + 1020), crc32c_of(~0U, es, 1020)) << "the image's own checksum is the formula's";
	memset(es + 0x78, 0, 16);
	memcpy(es + 0x78, name, strlen(name));
	uint32_t c = crc32c_of(~0U, es, 1020);
	for (int i = 0; i < 4; i++)
		es[1020 + i] = (uint8_t)(c >> (8 * i));
	return b0;
}

// A journal over the test tree's inode 8 with the block map above, on the disk.
struct inode_journal {
	vfs_test::libtest fs;
	struct inode *inode = nullptr;
	journal_t *j = nullptr;
	inode_journal(ramdisk &disk, uint64_t blocks, unsigned blocksize = kBlock)
	{
		fs.sb->s_bdev = disk.bdev;
		fs.sb->s_blocksize = blocksize;
		fs.sb->s_blocksize_bits = (unsigned char)__builtin_ctz(blocksize);
		inode = new_inode(fs.sb);
		inode->i_ino = 8;
		inode->i_size = (loff_t)(blocks * blocksize);
		inode->i_mapping->a_ops = &journal_inode_aops;
		j = jbd2_journal_init_inode(inode);
		// A journal that cannot be opened leaves the inode to the tree.
		if (!j)
			iput(inode);
	}
	~inode_journal()
	{
		if (j)
			jbd2_journal_destroy(j);
		fs.sb->s_bdev = nullptr;
	}
};

} // namespace jbd2_test
