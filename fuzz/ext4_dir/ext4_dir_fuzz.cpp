// A directory of up to four blocks from the input on a 1 MiB volume (1 KiB blocks, no journal,
// metadata checksums) on a RAM disk. The first byte chooses: bit 0 recomputes the blocks'
// checksums (leaf tails and index tails) so that the input reaches the walks behind them,
// bit 1 sets the directory's index flag. Then readdir in hash order (64-bit cookies) and
// again from a 32-bit file, 64 look-ups of names from the input and of the names listed, one
// insertion (a hard link to a file elsewhere) and one deletion (of a listed name), each in a
// handle. Every answer is a result or a damage error; nothing is leaked; no block outside
// the directory's own (and any it grows by) changes but the metadata of the allocation.
#include <cstring>

#include "../../fs/ext4/tests/ext4_fixture.h"
#include "../../fs/ext4/ext4_dir.h"
#include "../../fs/ext4/ext4_extents.h"
#include "bdev_settle.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/slab.h>

using namespace ext4_test;

namespace {

constexpr size_t kImage = 1024 * 1024;
constexpr unsigned kBs = 1024;
ramdisk *disk;
std::vector<uint8_t> pristine;
unsigned long dir_ino, file_ino, sentinel_ino;
u64 dir_blocks[4], sentinel_blocks[4];

bool allowed(long e)
{
	return e == -EFSCORRUPTED || e == -EFSBADCRC || e == -ENOSPC || e == -ENOMEM || e == -EIO || e == -EEXIST ||
	       e == -ENOENT || e == -EINVAL || e == -EROFS || e == -EOPNOTSUPP || e == -EMLINK;
}

u32 word(const uint8_t *&p, const uint8_t *end)
{
	u32 v = 0;
	for (int i = 0; i < 4 && p < end; i++)
		v |= (u32)*p++ << (8 * i);
	return v;
}

struct names {
	struct dir_context ctx;
	std::vector<std::string> got;
};

int list_into(struct file *f, names *n)
{
	n->ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned) -> int {
		auto *nn = container_of(ctx, names, ctx);
		if (nn->got.size() >= 512)
			return -EINVAL;
		nn->got.emplace_back(name, (size_t)len);
		return 0;
	};
	int err = 0;
	f->f_pos = 0;
	for (int guard = 0; guard < 64; guard++) {
		loff_t before = f->f_pos;
		n->ctx.pos = f->f_pos;
		err = f->f_op->iterate_shared(f, &n->ctx);
		f->f_pos = n->ctx.pos;
		if (err < 0 || f->f_pos == before || n->got.size() >= 512)
			break;
	}
	return err;
}

using fuzz::lenient;
using fuzz::strict;
using fuzz::unwatched;
using fuzz::watch_mode;

bool one_input(const uint8_t *data, size_t size, watch_mode mode = strict)
{
	bool watched = mode != unwatched;
	const uint8_t *p = data, *end = data + size;
	uint8_t opts = size ? *p++ : 0;
	std::vector<uint8_t> img = pristine;
	for (int i = 0; i < 4 && p < end; i++) {
		size_t n = std::min<size_t>(kBs, (size_t)(end - p));
		memcpy(img.data() + dir_blocks[i] * kBs, p, n);
		p += n;
	}
	for (size_t b = 0; b * kBlock < img.size(); b++)
		disk->io(REQ_OP_WRITE, b, img.data() + b * kBlock);
	invalidate_bdev(disk->bdev);

	int threads_before = READ_ONCE(nr_threads);
	fuzz::heap_watch *watch = watched ? new fuzz::heap_watch : nullptr;
	{
		mount_of m(disk->bdev, 0, "errors=continue");
		FUZZ_CHECK_MSG(m.err == 0, "mount returned %d", m.err);
		struct inode *dir = ext4_iget(m.sb, dir_ino, EXT4_IGET_NORMAL);
		FUZZ_CHECK(!IS_ERR(dir));
		struct inode *file = ext4_iget(m.sb, file_ino, EXT4_IGET_NORMAL);
		FUZZ_CHECK(!IS_ERR(file));
		if (opts & 2)
			EXT4_I(dir)->i_flag_bits |= EXT4_INDEX_FL;
		else
			EXT4_I(dir)->i_flag_bits &= ~(unsigned long)EXT4_INDEX_FL;
		if (opts & 1) {
			handle_t *h = ext4_journal_start(dir, EXT4_HT_MISC, 8);
			for (u32 b = 0; b < 4; b++) {
				struct buffer_head *bh = ext4_read_block(nullptr, dir, b, 0);
				if (IS_ERR_OR_NULL(bh))
					continue;
				auto *de = (struct ext4_dirent *)bh->b_data;
				bool index = (opts & 2) && (b == 0 || le16_to_cpu(de->rec_len) == kBs);
				if (index)
					ext4_handle_dirty_dx_node(h, dir, bh);
				else
					ext4_handle_dirty_dirblock(h, dir, bh);
				clear_buffer_verified(bh);
				brelse(bh);
			}
			ext4_journal_stop(h);
		}
		// The directory file, read in both cookie widths.
		struct dentry *dd = d_obtain_alias(igrab(dir));
		FUZZ_CHECK(!IS_ERR(dd));
		std::vector<std::string> listed;
		for (unsigned mode : {(unsigned)FMODE_64BITHASH, (unsigned)FMODE_32BITHASH}) {
			struct file *f = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
			f->f_inode = dir;
			f->f_mapping = dir->i_mapping;
			f->f_op = dir->i_fop;
			f->f_mode = FMODE_READ | mode;
			f->f_path.dentry = dd;
			FUZZ_CHECK(f->f_op->open(dir, f) == 0);
			names n;
			inode_lock_shared(dir);
			int e = list_into(f, &n);
			inode_unlock_shared(dir);
			FUZZ_CHECK_MSG(e == 0 || allowed(e), "readdir returned %d", e);
			f->f_op->release(dir, f);
			kfree(f);
			if (listed.empty())
				listed = n.got;
		}
		inode_lock(dir);
		// Look-ups of input names and of listed ones.
		for (int i = 0; i < 64; i++) {
			std::string name;
			if (i % 2 && !listed.empty()) {
				name = listed[word(p, end) % listed.size()];
			} else {
				unsigned len = 1 + (word(p, end) % 24);
				for (unsigned k = 0; k < len; k++)
					name += (char)('a' + (p < end ? *p++ : k) % 26);
			}
			struct qstr q = QSTR_INIT(name.data(), (unsigned)name.size());
			struct ext4_dirent *de;
			struct buffer_head *bh = ext4_find_name(dir, &q, &de);
			FUZZ_CHECK_MSG(!IS_ERR(bh) || allowed(PTR_ERR(bh)), "look-up returned %ld", PTR_ERR(bh));
			if (!IS_ERR_OR_NULL(bh)) {
				FUZZ_CHECK((char *)de >= bh->b_data && (char *)de + 8 <= bh->b_data + kBs);
				brelse(bh);
			}
		}
		// One insertion and one deletion, in handles.
		if (!(EXT4_SB(m.sb)->mount_flags & EXT4_MF_FS_ABORTED)) {
			handle_t *h = ext4_journal_start(dir, EXT4_HT_MISC, 64);
			FUZZ_CHECK(!IS_ERR(h));
			std::string nn = "added-" + std::to_string(word(p, end) % 100000);
			struct qstr q = QSTR_INIT(nn.data(), (unsigned)nn.size());
			int e = ext4_add_name(h, dir, &q, file);
			FUZZ_CHECK_MSG(e == 0 || allowed(e), "insertion returned %d", e);
			if (!listed.empty()) {
				std::string victim = listed[word(p, end) % listed.size()];
				struct qstr vq = QSTR_INIT(victim.data(), (unsigned)victim.size());
				struct ext4_dirent *de;
				struct buffer_head *bh = ext4_find_name(dir, &vq, &de);
				if (!IS_ERR_OR_NULL(bh)) {
					e = ext4_delete_entry(h, dir, de, bh);
					FUZZ_CHECK_MSG(e == 0 || allowed(e), "deletion returned %d", e);
					brelse(bh);
				}
			}
			ext4_journal_stop(h);
		}
		inode_unlock(dir);
		dput(dd);
		iput(file);
		iput(dir);
		m.unmount();
	}
	// The sentinel file's blocks are nobody's to write.
	std::vector<uint8_t> after(kBlock);
	for (u64 b : sentinel_blocks) {
		u64 byte = b * kBs;
		disk->io(REQ_OP_READ, byte / kBlock, after.data());
		FUZZ_CHECK_MSG(!memcmp(after.data() + byte % kBlock, pristine.data() + byte, kBs),
			       "block %llu outside the directory changed", (unsigned long long)b);
	}
	return fuzz::settle_block_input(disk->bdev, threads_before, watch, mode == strict);
}

unsigned long ino_of(const std::string &img, const std::string &path)
{
	return strtoul(sh("debugfs -R 'stat " + path + "' " + img + " 2>/dev/null | grep -o 'Inode: [0-9]*' | cut -d' ' -f2").out.c_str(),
		       nullptr, 10);
}
u64 block_of(const std::string &img, unsigned long ino, int i)
{
	std::string out = sh("debugfs -R 'bmap <" + std::to_string(ino) + "> " + std::to_string(i) + "' " + img +
			     " 2>/dev/null | grep -v '^debugfs '").out;
	return strtoull(out.c_str(), nullptr, 10);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	ramdisk_kib = kImage / 1024;
	// The volume: /d of four blocks of names (links to one file, which the insertion links
	// again), and a sentinel file.
	std::string dir = ext4_scratch("fuzz-dir-d"), img = ext4_scratch("fuzz-dir");
	sh("rm -rf " + dir + " && mkdir -p " + dir + "/d && touch " + dir + "/file && yes s | head -c 4096 > " + dir +
	   "/sentinel && for i in $(seq 1 120); do ln " + dir + "/file " + dir + "/d/name-of-entry-number-$i; done");
	sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -O ^has_journal,metadata_csum,dir_index -d " + dir + " " +
	   img + " 1M");
	pristine = slurp(img);
	pristine.resize(kImage);
	dir_ino = ino_of(img, "/d");
	file_ino = ino_of(img, "/file");
	sentinel_ino = ino_of(img, "/sentinel");
	for (int i = 0; i < 4; i++) {
		dir_blocks[i] = block_of(img, dir_ino, i);
		sentinel_blocks[i] = block_of(img, sentinel_ino, i);
		FUZZ_CHECK_MSG(dir_blocks[i] > 0 && dir_blocks[i] < kImage / kBs, "no directory block %d", i);
		FUZZ_CHECK_MSG(sentinel_blocks[i] > 0, "no sentinel block %d", i);
	}
	run([&] {
		disk = new ramdisk;
		for (size_t b = 0; b * kBlock < pristine.size(); b++)
			disk->io(REQ_OP_WRITE, b, pristine.data() + b * kBlock);
		{
			mount_of m(disk->bdev, 0, nullptr);
			FUZZ_CHECK_MSG(m.err == 0, "first mount returned %d", m.err);
		}
		// What stays for the process is made by unwatched runs of the volume as it is
		// and of the seeds.
		std::vector<uint8_t> own(pristine.begin() + (long)(dir_blocks[0] * kBs),
					 pristine.begin() + (long)(dir_blocks[0] * kBs + kBs));
		own.insert(own.begin(), 3);
		one_input(own.data(), own.size(), unwatched);
		fuzz::for_each_seed(*argc, *argv, 1, 4097, [](std::vector<uint8_t> &bytes) {
			one_input(bytes.data(), bytes.size(), unwatched);
		});
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4097)
		return -1;
	fuzz::judged_block_runs(run, [&](watch_mode mode) { return one_input(data, size, mode); });
	return 0;
}
