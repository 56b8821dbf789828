// fs-verity on ext4: files sealed on mkfs.ext4 -O verity images (filled by mke2fs -d) on
// RAM disks, their digests held to Debian's fsverity tool, their storage to debugfs and
// e2fsck -fn, their pages checked on every read, signatures from fsverity sign and OpenSSL
// held to the ".fs-verity" keyring.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "ext4_ioctl_fixture.h"
#include "../ext4_internal.h"
#include "../ext4_verity.h"
#include "../../verity/fsverity_private.h"

#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/key.h>
#include <ombri/pagemap.h>
#include <ombri/ratelimit.h>
#include "../ext4_extents.h"
#include <uapi/ombri/fsverity.h>

#include <fstream>

using namespace ext4_test;

namespace {

void verity_up()
{
	// Every case hears every message: the virtual clock never ends an interval.
	ratelimit_state_init(&fsverity_msg_ratelimit, 5 * HZ, 10);
	static bool up;
	if (!up) {
		key_init();
		ASSERT_EQ(fsverity_init(), 0);
		up = true;
	}
}

std::string hex(const u8 *p, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x", p[i]);
		s += b;
	}
	return s;
}

// A file's bytes, each file of the test its own pattern.
std::string bytes_of(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	seeded g(seed);
	for (size_t i = 0; i < n; i += 8) {
		u64 v = g();
		for (size_t j = 0; j < 8 && i + j < n; j++)
			s[i + j] = (char)(v >> (8 * j));
	}
	return s;
}

void spill_text(const std::string &path, const std::string &data)
{
	std::ofstream f(path, std::ios::binary);
	f.write(data.data(), (std::streamsize)data.size());
}

// A verity volume holding the given files (name, bytes), made by mke2fs -d.
std::string verity_image(const std::string &name, const std::map<std::string, std::string> &files,
			 const std::string &size = "128M", const std::string &opts = "-O verity")
{
	std::string dir = ext4_scratch(name + "-d");
	sh("rm -rf " + dir + " && mkdir -p " + dir);
	for (auto &[n, data] : files)
		spill_text(dir + "/" + n, data);
	std::string img = ext4_scratch(name + ".img");
	shell_result r = sh("mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0 " + opts + " -d " + dir + " " + img + " " + size +
			    " 2>&1");
	EXPECT_EQ(r.status, 0) << r.out;
	return img;
}

struct enable_req {
	unsigned alg = FS_VERITY_HASH_ALG_SHA256;
	unsigned block_size = 4096;
	std::string salt;
	std::string sig;
	u32 reserved1 = 0;
	u64 reserved2 = 0;
	u32 version = 1;
};

long enable(user_memory &um, struct file *f, const enable_req &r)
{
	um.reset();
	auto arg = um.alloc<struct fsverity_enable_arg>();
	auto salt = um.alloc<char>(r.salt.size() + 1);
	auto sig = um.alloc<char>(r.sig.size() + 1);
	memcpy(salt.k, r.salt.data(), r.salt.size());
	memcpy(sig.k, r.sig.data(), r.sig.size());
	memset(arg.k, 0, sizeof(*arg.k));
	arg.k->version = r.version;
	arg.k->hash_algorithm = r.alg;
	arg.k->block_size = r.block_size;
	arg.k->salt_size = (u32)r.salt.size();
	arg.k->salt_ptr = (u64)(uintptr_t)salt.u;
	arg.k->sig_size = (u32)r.sig.size();
	arg.k->sig_ptr = (u64)(uintptr_t)sig.u;
	arg.k->__reserved1 = r.reserved1;
	arg.k->__reserved2[10] = r.reserved2;
	return f->f_op->unlocked_ioctl(f, FS_IOC_ENABLE_VERITY, (unsigned long)arg.u);
}

// The measurement as "algorithm-number:hex", or the error.
std::string measure(user_memory &um, struct file *f, unsigned capacity = 64)
{
	um.reset();
	auto d = um.alloc<u8>(4 + capacity);
	struct fsverity_digest head = {0, (u16)capacity};
	memcpy(d.k, &head, sizeof(head));
	long r = f->f_op->unlocked_ioctl(f, FS_IOC_MEASURE_VERITY, (unsigned long)d.u);
	if (r)
		return "error " + std::to_string(r);
	memcpy(&head, d.k, sizeof(head));
	return std::to_string(head.digest_algorithm) + ":" + std::to_string(head.digest_size) + ":" +
	       hex(d.k + 4, head.digest_size);
}

// What Debian's fsverity prints for the same bytes, in measure()'s form.
std::string peer_digest(const std::string &path, unsigned alg, const std::string &salt_hex)
{
	std::string cmd = "fsverity digest --compact --block-size=4096 --hash-alg=" +
			  std::string(alg == 1 ? "sha256" : "sha512") + (salt_hex.empty() ? "" : " --salt=" + salt_hex) +
			  " " + path;
	shell_result r = sh(cmd + " 2>&1");
	EXPECT_EQ(r.status, 0) << cmd << ": " << r.out;
	std::string d = r.out.substr(0, r.out.find_first_of(" \n"));
	return std::to_string(alg) + ":" + std::to_string(alg == 1 ? 32 : 64) + ":" + d;
}

// The Merkle tree fsverity digest builds for a file (SHA-256, no salt).
std::vector<uint8_t> peer_tree(const std::string &path)
{
	std::string out = path + ".tree";
	shell_result r = sh("fsverity digest --hash-alg=sha256 --block-size=4096 --out-merkle-tree=" + out + " " + path + " 2>&1");
	EXPECT_EQ(r.status, 0) << r.out;
	return slurp(out);
}

// The descriptor as ext4 keeps it, through the volume's own operations.
std::string descriptor_of(struct inode *inode)
{
	int n = ext4_verity_ops.get_verity_descriptor(inode, nullptr, 0);
	if (n < 0)
		return "error " + std::to_string(n);
	std::string d((size_t)n, '\0');
	EXPECT_EQ(ext4_verity_ops.get_verity_descriptor(inode, d.data(), d.size()), n);
	return d;
}

std::string tree_block(struct inode *inode, pgoff_t i)
{
	struct page *p = ext4_verity_ops.read_merkle_tree_page(inode, i, 0);
	if (IS_ERR(p))
		return "error " + std::to_string(PTR_ERR(p));
	std::string s((const char *)page_address(p), PAGE_SIZE);
	put_page(p);
	return s;
}

// debugfs's physical block for a file's logical block (0 for a hole).
u64 bmap(const std::string &img, const std::string &file, u64 lblk)
{
	std::string out = debugfs(img, "bmap /" + file + " " + std::to_string(lblk));
	return out.empty() ? 0 : std::stoull(out);
}

std::string stat_line(const std::string &img, const std::string &file, const std::string &key)
{
	std::string out = debugfs(img, "stat /" + file);
	size_t at = out.find(key);
	return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

} // namespace

// Geometry and measurement: the empty and one-block files have no tree, 129 blocks make two
// level-0 blocks under one level-1 block stored first, the measurement is fsverity's, and
// the enable arguments' refusals.
TEST(Ext4Verity, GeometryMeasurementAndRefusals)
{
	std::map<std::string, std::string> files = {{"empty", ""},
						     {"one", bytes_of(4096, 1)},
						     {"t129", bytes_of(129 * 4096, 2)},
						     {"busy", bytes_of(5000, 3)},
						     {"args", bytes_of(10000, 4)}};
	std::string img = verity_image("geometry", files);
	std::string dir = ext4_scratch("geometry-d");
	auto tree_bytes = peer_tree(dir + "/t129");
	std::string one_sha = sh("sha256sum " + dir + "/one").out.substr(0, 64);
	run([&] {
		verity_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);

		// Empty: no levels, a zero root, the descriptor at offset 0.
		struct file *f = fm.open("empty", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(measure(um, f), "error " + std::to_string(-ENODATA));
		EXPECT_EQ(enable(um, f, {}), 0);
		EXPECT_EQ(measure(um, f), peer_digest(dir + "/empty", 1, ""));
		struct fsverity_info *vi = fsverity_get_info(file_inode(f));
		ASSERT_NE(vi, nullptr);
		EXPECT_EQ(vi->tree_params.num_levels, 0u);
		EXPECT_EQ(vi->tree_params.tree_size, 0u);
		EXPECT_EQ(hex(vi->root_hash, 32), std::string(64, '0'));
		EXPECT_EQ(enable(um, f, {}), -EEXIST);
		fput(f);

		// One block: no levels, the root is that block's hash.
		f = fm.open("one", O_RDONLY);
		EXPECT_EQ(enable(um, f, {}), 0);
		vi = fsverity_get_info(file_inode(f));
		EXPECT_EQ(vi->tree_params.num_levels, 0u);
		EXPECT_EQ(hex(vi->root_hash, 32), one_sha);
		EXPECT_EQ(measure(um, f), peer_digest(dir + "/one", 1, ""));
		// digest_size 16 is too small for SHA-256, 32 is enough.
		EXPECT_EQ(measure(um, f, 16), "error " + std::to_string(-EOVERFLOW));
		EXPECT_EQ(measure(um, f, 31), "error " + std::to_string(-EOVERFLOW));
		EXPECT_EQ(measure(um, f, 32), peer_digest(dir + "/one", 1, ""));
		fput(f);

		// 129 blocks: level 0 holds 2 blocks, level 1 one, stored level 1 first.
		f = fm.open("t129", O_RDONLY);
		EXPECT_EQ(enable(um, f, {}), 0);
		vi = fsverity_get_info(file_inode(f));
		EXPECT_EQ(vi->tree_params.num_levels, 2u);
		EXPECT_EQ(vi->tree_params.level0_blocks, 2ul);
		EXPECT_EQ(vi->tree_params.level_start[1], 0u);
		EXPECT_EQ(vi->tree_params.level_start[0], 1u);
		EXPECT_EQ(vi->tree_params.tree_size, 3u * 4096);
		ASSERT_EQ(tree_bytes.size(), 3u * 4096);
		for (pgoff_t i = 0; i < 3; i++)
			EXPECT_TRUE(tree_block(file_inode(f), i) ==
				    std::string((const char *)tree_bytes.data() + i * 4096, 4096))
				<< "tree block " << i;
		EXPECT_EQ(measure(um, f), peer_digest(dir + "/t129", 1, ""));
		EXPECT_EQ(fm.read("t129", 1 << 20), files["t129"]);
		fput(f);

		// Open for writing elsewhere: -ETXTBSY; a second enable while one runs: -EBUSY.
		struct file *w = fm.open("busy", O_RDWR);
		f = fm.open("busy", O_RDONLY);
		EXPECT_EQ(enable(um, f, {}), -ETXTBSY);
		fput(w);
		flush_delayed_fput();
		ext4_set_inode_state(file_inode(f), EXT4_STATE_VERITY_BUILDING);
		EXPECT_EQ(enable(um, f, {}), -EBUSY);
		ext4_clear_inode_state(file_inode(f), EXT4_STATE_VERITY_BUILDING);
		EXPECT_FALSE(IS_VERITY(file_inode(f)));
		fput(f);

		// Argument refusals, each with the file left as it was.
		f = fm.open("args", O_RDONLY);
		struct {
			const char *what;
			enable_req r;
			long want;
		} refusals[] = {
			{"block size 1024", {.block_size = 1024}, -EINVAL},
			{"block size 8192", {.block_size = 8192}, -EINVAL},
			{"version 2", {.version = 2}, -EINVAL},
			{"reserved1", {.reserved1 = 1}, -EINVAL},
			{"reserved2", {.reserved2 = 1}, -EINVAL},
			{"salt of 33 bytes", {.salt = std::string(33, 's')}, -EMSGSIZE},
			{"signature past the descriptor", {.sig = std::string(16129, 'x')}, -EMSGSIZE},
			{"hash algorithm 0", {.alg = 0}, -EINVAL},
			{"hash algorithm 3", {.alg = 3}, -EINVAL},
		};
		for (auto &c : refusals) {
			SCOPED_TRACE(c.what);
			EXPECT_EQ(enable(um, f, c.r), c.want);
			EXPECT_FALSE(IS_VERITY(file_inode(f)));
		}
		// The last salt that fits.
		enable_req salted;
		salted.salt = std::string(32, 's');
		EXPECT_EQ(enable(um, f, salted), 0);
		EXPECT_EQ(measure(um, f), peer_digest(dir + "/args", 1, hex((const u8 *)salted.salt.data(), 32)));
		fput(f);
		flush_delayed_fput();
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}

namespace {

// A 256-byte descriptor for a file of `size` bytes, fields as given.
std::string make_desc(u64 size, void (*edit)(struct fsverity_desc_record *) = nullptr, size_t total = 256)
{
	std::string d(total < 256 ? 256 : total, '\0');
	auto *rec = (struct fsverity_desc_record *)d.data();
	rec->version = 1;
	rec->hash_algorithm = FS_VERITY_HASH_ALG_SHA256;
	rec->log_blocksize = 12;
	rec->data_size = size;
	if (edit)
		edit(rec);
	d.resize(total);
	return d;
}

// Stores a descriptor through the volume's own operations, as an enable would after
// building the tree; the inode then carries the flag but no verification state.
int store_desc(struct file *f, const std::string &desc, u64 tree_size = 0)
{
	struct inode *inode = file_inode(f);
	inode_lock(inode);
	int err = ext4_verity_ops.begin_enable_verity(f);
	if (!err)
		err = ext4_verity_ops.end_enable_verity(f, desc.data(), desc.size(), tree_size);
	inode_unlock(inode);
	return err;
}

u64 pblock_of(struct inode *inode, u32 lblk)
{
	struct ext4_map_blocks map = {};
	map.m_lblk = lblk;
	map.m_len = 1;
	EXPECT_EQ(ext4_map_blocks(nullptr, inode, &map, 0), 1);
	return map.m_pblk;
}

ssize_t read_at(struct file *f, loff_t pos, std::string *out, size_t n = 4096)
{
	std::string buf(n, '\0');
	ssize_t r = kernel_read(f, buf.data(), n, &pos);
	if (r >= 0)
		*out = buf.substr(0, (size_t)r);
	return r;
}

} // namespace

// Storage past the data: where the tree and the descriptor's size land, an aborted enable
// that leaves nothing behind, the block-map refusal, the size check at open and truncation.
TEST(Ext4Verity, StoragePastTheData)
{
	std::map<std::string, std::string> files = {{"zero", ""},
						     {"t65537", bytes_of(65537, 5)},
						     {"edge", bytes_of(100, 6)},
						     {"abort", bytes_of(70000, 7)},
						     {"wrongsize", bytes_of(5000, 8)},
						     {"trunc", bytes_of(5000, 9)}};
	std::string img = verity_image("storage", files);
	std::string dir = ext4_scratch("storage-d");
	std::string before = stat_line(img, "abort", "Blockcount");
	auto tree_bytes = peer_tree(dir + "/t65537");
	const std::string t65537_digest = peer_digest(dir + "/t65537", 1, "");
	const std::string desc4094 = make_desc(100, nullptr, 4094);
	run([&] {
		verity_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (const char *n : {"zero", "t65537", "wrongsize", "trunc"}) {
			struct file *f = fm.open(n, O_RDONLY);
			EXPECT_EQ(enable(um, f, {}), 0) << n;
			if (std::string(n) == "t65537") {
				EXPECT_EQ(measure(um, f), t65537_digest);
				// Bytes past the size in the last block, as another writer may leave
				// them: the page still reads, and checks, zero-padded.
				struct inode *inode = file_inode(f);
				u64 last = pblock_of(inode, 16);
				invalidate_inode_pages2(inode->i_mapping);
				block b = fm.mi.disk.read(last);
				memset(b.data() + 1, 0xA5, 4095);
				fm.mi.disk.write(last, b);
				std::string got;
				EXPECT_EQ(read_at(f, 65536, &got), 1);
				EXPECT_EQ(got, files["t65537"].substr(65536));
				EXPECT_TRUE(fm.read("t65537", 1 << 20) == files["t65537"]);
			}
			if (std::string(n) == "zero")
				EXPECT_EQ(ext4_verity_metadata_start(file_inode(f)), 0);
			if (std::string(n) == "t65537") {
				EXPECT_EQ(ext4_verity_metadata_start(file_inode(f)), 131072);
				ASSERT_EQ(tree_bytes.size(), 4096u);
				EXPECT_TRUE(tree_block(file_inode(f), 0) == std::string(tree_bytes.begin(), tree_bytes.end()));
			}
			fput(f);
		}
		// A descriptor ending 2 bytes before a block boundary: its size goes to the last 4
		// bytes of the next block.
		struct file *f = fm.open("edge", O_RDONLY);
		EXPECT_EQ(store_desc(f, desc4094), 0);
		EXPECT_TRUE(IS_VERITY(file_inode(f)));
		EXPECT_TRUE(descriptor_of(file_inode(f)) == desc4094);
		fput(f);

		// fs-verity gives up: 0, and nothing of the attempt stays.
		f = fm.open("abort", O_RDONLY);
		struct inode *inode = file_inode(f);
		inode_lock(inode);
		EXPECT_EQ(ext4_verity_ops.begin_enable_verity(f), 0);
		EXPECT_FALSE(list_empty(&EXT4_I(inode)->i_orphan_link));
		inode_unlock(inode);
		std::string block(4096, 'T');
		EXPECT_EQ(ext4_verity_ops.write_merkle_tree_block(inode, block.data(), 0, 12), 0);
		EXPECT_EQ(tree_block(inode, 0), block);
		inode_lock(inode);
		EXPECT_EQ(ext4_verity_ops.end_enable_verity(f, nullptr, 0, 4096), 0);
		inode_unlock(inode);
		EXPECT_TRUE(list_empty(&EXT4_I(inode)->i_orphan_link));
		EXPECT_FALSE(IS_VERITY(inode));
		EXPECT_FALSE(ext4_test_inode_state(inode, EXT4_STATE_VERITY_BUILDING));
		fput(f);

		// Truncation and writers are refused.
		EXPECT_EQ(fm.set_size("trunc", 10), -EPERM);
		EXPECT_EQ(fm.set_size("trunc", 5000), -EPERM);
		EXPECT_EQ(PTR_ERR(fm.open("trunc", O_RDWR)), -EPERM);
		EXPECT_EQ(PTR_ERR(fm.open("trunc", O_WRONLY)), -EPERM);
		EXPECT_EQ(fm.read("trunc"), files["trunc"]);
		flush_delayed_fput();
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	EXPECT_NE(bmap(img, "zero", 0), 0u);   // the descriptor at offset 0
	EXPECT_EQ(bmap(img, "t65537", 31), 0u); // nothing between the data and 128 KiB
	EXPECT_NE(bmap(img, "t65537", 32), 0u); // the tree at 131072
	EXPECT_NE(bmap(img, "t65537", 33), 0u); // the descriptor after it
	EXPECT_EQ(bmap(img, "t65537", 34), 0u);
	EXPECT_NE(bmap(img, "edge", 16), 0u);   // the descriptor at 64 KiB
	EXPECT_NE(bmap(img, "edge", 17), 0u);   // its size field in the next block
	EXPECT_EQ(stat_line(img, "abort", "Blockcount"), before);
	EXPECT_EQ(bmap(img, "abort", 32), 0u);
	EXPECT_EQ(sh("dumpe2fs -h " + img + " 2>/dev/null | grep -c 'First orphan inode'").out, "0\n");
	for (const char *n : {"zero", "t65537", "trunc"}) {
		std::string out = ext4_scratch("storage-dump");
		sh("rm -f " + out);
		debugfs(img, std::string("dump /") + n + " " + out);
		auto got = slurp(out);
		EXPECT_TRUE(std::string(got.begin(), got.end()) == files[n]) << n;
	}

	// A data size that is not the inode's is refused at open.
	ASSERT_EQ(sh("debugfs -w -R 'sif /wrongsize size 4999' " + img + " 2>&1").status, 0);
	run([&] {
		verity_up();
		rcu_log log;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		EXPECT_EQ(PTR_ERR(fm.open("wrongsize", O_RDONLY)), -EINVAL);
		EXPECT_TRUE(said(log, "fs-verity (ram")) << joined(log);
		EXPECT_TRUE(said(log, "Wrong data_size: 5000 (desc) != 4999 (inode)")) << joined(log);
		EXPECT_EQ(fm.read("t65537", 1 << 20), files["t65537"]);
		flush_delayed_fput();
		fm.finish();
	});

	// A block-mapped file is refused.
	std::string bdir = ext4_scratch("blockmap-d"), bimg = ext4_scratch("blockmap.img");
	shell_result made = sh("rm -rf " + bdir + " && mkdir " + bdir + " && head -c 9000 /dev/urandom > " + bdir +
			       "/bm && mkfs.ext4 -q -F -b 4096 -O ^extents,^64bit -d " + bdir + " " + bimg +
			       " 64M && tune2fs -O extents,verity " + bimg + " 2>&1");
	ASSERT_EQ(made.status, 0) << made.out;
	run([&] {
		verity_up();
		user_memory um;
		rcu_log log;
		files_mount fm(bimg);
		ASSERT_EQ(fm.m.err, 0);
		struct file *f = fm.open("bm", O_RDONLY);
		EXPECT_EQ(enable(um, f, {}), -EOPNOTSUPP);
		EXPECT_TRUE(said(log, "verity is only allowed on extent-based files")) << joined(log);
		EXPECT_FALSE(IS_VERITY(file_inode(f)));
		fput(f);
		flush_delayed_fput();
		fm.finish();
	});
	EXPECT_TRUE(e2fsck_clean(bimg, &report)) << report;
}

// Every read is checked: a changed data block fails its page alone, a hole inside the file
// is checked like data, reads past the size check nothing, and require_signatures refuses
// unsigned files.
TEST(Ext4Verity, PagesAreCheckedAsTheyAreRead)
{
	std::map<std::string, std::string> files = {{"data", bytes_of(40 * 4096, 10)}, {"plain", bytes_of(6000, 11)}};
	std::string img = verity_image("verify", files);
	std::string dir = ext4_scratch("verify-d");
	// Blocks 1 to 18 of a 20-block file are a hole.
	ASSERT_EQ(sh("python3 -c \"f=open('" + dir + "/holes','wb'); f.write(b'a'*4096); f.seek(19*4096); f.write(b'z'*4096)\"" +
		     " && mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0 -O verity -d " + dir + " " + img + " 128M")
			  .status,
		  0);
	files["holes"] = std::string(4096, 'a') + std::string(18 * 4096, '\0') + std::string(4096, 'z');
	EXPECT_EQ(bmap(img, "holes", 5), 0u);
	run([&] {
		verity_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (const char *n : {"data", "holes", "plain"}) {
			struct file *f = fm.open(n, O_RDONLY);
			EXPECT_EQ(enable(um, f, {}), 0) << n;
			fput(f);
		}
		EXPECT_EQ(fm.read("holes"), files["holes"]);
		EXPECT_EQ(fm.read("data"), files["data"]);

		// One data block changed on the disk once the cache is gone.
		struct file *f = fm.open("data", O_RDONLY);
		struct inode *inode = file_inode(f);
		u64 pblk = pblock_of(inode, 7);
		invalidate_inode_pages2(inode->i_mapping);
		block changed = fm.mi.disk.read(pblk);
		changed[100] ^= 1;
		fm.mi.disk.write(pblk, changed);
		{
			rcu_log log;
			std::string got;
			EXPECT_EQ(read_at(f, 7 * 4096, &got), -EIO);
			EXPECT_TRUE(said(log, "FILE CORRUPTED! index=7, level=-1, want_hash=sha256:")) << joined(log);
			EXPECT_TRUE(said(log, "real_hash=sha256:")) << joined(log);
			for (loff_t page : {0, 6, 8, 39}) {
				EXPECT_EQ(read_at(f, page * 4096, &got), 4096) << page;
				EXPECT_TRUE(got == files["data"].substr((size_t)page * 4096, 4096)) << page;
			}
			// Still refused on the next try: the page was never marked up to date.
			EXPECT_EQ(read_at(f, 7 * 4096 + 10, &got, 10), -EIO);
		}
		fput(f);

		// The level-0 tree block of the file with holes changed: the hole's page fails too,
		// and a read past the size, which checks nothing, still returns nothing.
		f = fm.open("holes", O_RDONLY);
		inode = file_inode(f);
		u64 tree_pblk = pblock_of(inode, (u32)(ext4_verity_metadata_start(inode) >> 12));
		invalidate_inode_pages2(inode->i_mapping);
		changed = fm.mi.disk.read(tree_pblk);
		changed[5 * 32] ^= 0x80;
		fm.mi.disk.write(tree_pblk, changed);
		{
			// (A capture ends when it is first read.)
			rcu_log log;
			std::string got = "x";
			EXPECT_EQ(read_at(f, 20 * 4096, &got), 0);
			EXPECT_EQ(got, "");
			EXPECT_FALSE(said(log, "FILE CORRUPTED")) << joined(log);
		}
		{
			rcu_log log;
			std::string got;
			EXPECT_EQ(read_at(f, 5 * 4096, &got), -EIO);
			EXPECT_TRUE(said(log, "FILE CORRUPTED! index=5, level=0")) << joined(log);
		}
		fput(f);
		// Put the tree block back for e2fsck's sake (it does not read it anyway).
		changed[5 * 32] ^= 0x80;
		fm.mi.disk.write(tree_pblk, changed);
		flush_delayed_fput();
		fm.finish();
	});

	// An unsigned file with signatures required.
	run([&] {
		verity_up();
		rcu_log log;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		fsverity_require_signatures = 1;
		EXPECT_EQ(PTR_ERR(fm.open("plain", O_RDONLY)), -EPERM);
		EXPECT_TRUE(said(log, "require_signatures=1, rejecting unsigned file!")) << joined(log);
		fsverity_require_signatures = 0;
		EXPECT_EQ(fm.read("plain"), files["plain"]);
		flush_delayed_fput();
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}

// Descriptors out of range are refused at open, each with its message.
TEST(Ext4Verity, BadDescriptorsAreRefusedAtOpen)
{
	struct bad {
		const char *what;
		std::string desc;
		long err;
		const char *message;
	} cases[] = {
		{"version", make_desc(5000, [](struct fsverity_desc_record *r) { r->version = 2; }), -EINVAL,
		 "Unrecognized descriptor version: 2"},
		{"hash algorithm", make_desc(5000, [](struct fsverity_desc_record *r) { r->hash_algorithm = 7; }), -EINVAL,
		 "Unknown hash algorithm number: 7"},
		{"log_blocksize", make_desc(5000, [](struct fsverity_desc_record *r) { r->log_blocksize = 10; }), -EINVAL,
		 "Unsupported log_blocksize: 10"},
		{"salt size", make_desc(5000, [](struct fsverity_desc_record *r) { r->salt_size = 33; }), -EINVAL,
		 "Invalid salt_size: 33"},
		{"reserved", make_desc(5000, [](struct fsverity_desc_record *r) { r->__reserved[143] = 1; }), -EINVAL,
		 "Reserved bits set in descriptor"},
		{"signature size", make_desc(5000, [](struct fsverity_desc_record *r) { r->sig_size = 5; }, 260), -EBADMSG,
		 "Signature overflows verity descriptor"},
		{"short", make_desc(5000, nullptr, 255), -EINVAL, "Unrecognized descriptor size: 255 bytes"},
		{"too large", make_desc(5000, nullptr, 16385), -EMSGSIZE, "Verity descriptor is too large (16385 bytes)"},
		{"malformed signature", make_desc(5000, [](struct fsverity_desc_record *r) { r->sig_size = 4; }, 260),
		 -EBADMSG, "Malformed file signature"},
	};
	std::map<std::string, std::string> files;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		files["bad" + std::to_string(i)] = bytes_of(5000, (unsigned)(20 + i));
	files["rootless"] = bytes_of(3000, 40);
	std::string img = verity_image("bad", files);
	run([&] {
		verity_up();
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
			SCOPED_TRACE(cases[i].what);
			std::string name = "bad" + std::to_string(i);
			struct file *f = fm.open(name, O_RDONLY);
			ASSERT_EQ(store_desc(f, cases[i].desc), 0);
			fput(f);
			flush_delayed_fput();
			verity_up();
			rcu_log log;
			EXPECT_EQ(PTR_ERR(fm.open(name, O_RDONLY)), cases[i].err);
			EXPECT_TRUE(said(log, cases[i].message)) << joined(log);
		}
		// A well-formed descriptor with the wrong root: the open works, the read does not.
		struct file *f = fm.open("rootless", O_RDONLY);
		ASSERT_EQ(store_desc(f, make_desc(3000, [](struct fsverity_desc_record *r) { r->root_hash[0] = 1; })), 0);
		fput(f);
		flush_delayed_fput();
		rcu_log log;
		EXPECT_EQ(fm.read("rootless"), vfs_test::error_text(-EIO));
		EXPECT_TRUE(said(log, "FILE CORRUPTED! index=0, level=-1")) << joined(log);
		flush_delayed_fput();
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}

// The real peer: files of every size class, with and without salt, under both hashes,
// measured by the guest and by fsverity digest over the same bytes; then signatures made
// by fsverity sign with an OpenSSL key, refused until the certificate is in ".fs-verity"
// and refused with a flipped byte; the volume clean for e2fsck and every file as debugfs
// dumps it.
TEST(Ext4Verity, DigestsAndSignaturesMatchFsverityUtils)
{
	struct variant {
		size_t size;
		unsigned alg;
		size_t salt;
	};
	std::vector<variant> variants;
	for (size_t size : {(size_t)0, (size_t)1, (size_t)4095, (size_t)4096, (size_t)4097, (size_t)129 * 4096,
			    (size_t)1 << 20})
		for (unsigned alg : {1u, 2u})
			for (size_t salt : {(size_t)0, (size_t)16, (size_t)32})
				variants.push_back({size, alg, salt});
	variants.push_back({((size_t)64 << 20) + 1, 1, 0});
	variants.push_back({((size_t)64 << 20) + 1, 2, 32});
	std::map<std::string, std::string> files;
	// The simulated machine has 64 MiB: the long files are zero but for their ends, which
	// the RAM disk keeps no pages for.
	for (size_t i = 0; i < variants.size(); i++) {
		size_t n = variants[i].size;
		std::string data = n > (8u << 20) ? bytes_of(65536, (unsigned)(100 + i)) + std::string(n - 65536 - 4097, '\0') +
							  bytes_of(4097, (unsigned)(300 + i))
						  : bytes_of(n, (unsigned)(100 + i));
		files["f" + std::to_string(i)] = data;
	}
	files["signed"] = bytes_of(20000, 200);
	files["flipped"] = bytes_of(30000, 201);
	std::string img = verity_image("peer", files, "200M");
	std::string dir = ext4_scratch("peer-d");
	auto salt_of = [](size_t n, size_t i) {
		std::string s;
		for (size_t j = 0; j < n; j++)
			s += (char)(0x30 + ((i + j) % 64));
		return s;
	};
	std::vector<std::string> peer(variants.size());
	for (size_t i = 0; i < variants.size(); i++) {
		std::string salt = salt_of(variants[i].salt, i);
		peer[i] = peer_digest(dir + "/f" + std::to_string(i), variants[i].alg, hex((const u8 *)salt.data(), salt.size()));
	}
	// A key and certificate of OpenSSL's making, and fsverity sign's signatures.
	std::string k = ext4_scratch("peer-key.pem"), c = ext4_scratch("peer-cert.pem"), der = ext4_scratch("peer-cert.der");
	std::string sig = ext4_scratch("peer-signed.sig"), sig2 = ext4_scratch("peer-flipped.sig");
	shell_result keys = sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + k + " -out " + c +
			       " -subj /CN=ombri-verity-test -days 3650 2>&1 && openssl x509 -in " + c + " -outform der -out " +
			       der + " && fsverity sign " + dir + "/signed " + sig + " --key=" + k + " --cert=" + c +
			       " --hash-alg=sha256 --block-size=4096 && fsverity sign " + dir + "/flipped " + sig2 +
			       " --key=" + k + " --cert=" + c + " --hash-alg=sha256 --block-size=4096 2>&1");
	ASSERT_EQ(keys.status, 0) << keys.out;
	auto sig_bytes = slurp(sig), sig2_bytes = slurp(sig2), cert = slurp(der);
	std::string signed_peer = peer_digest(dir + "/signed", 1, "");
	run([&] {
		verity_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (size_t i = 0; i < variants.size(); i++) {
			SCOPED_TRACE("f" + std::to_string(i) + " size " + std::to_string(variants[i].size) + " alg " +
				     std::to_string(variants[i].alg) + " salt " + std::to_string(variants[i].salt));
			struct file *f = fm.open("f" + std::to_string(i), O_RDONLY);
			ASSERT_FALSE(IS_ERR(f));
			enable_req r;
			r.alg = variants[i].alg;
			r.salt = salt_of(variants[i].salt, i);
			EXPECT_EQ(enable(um, f, r), 0);
			EXPECT_EQ(measure(um, f), peer[i]);
			fput(f);
			flush_delayed_fput();
		}
		// Signed: refused until the certificate is in the keyring.
		enable_req r;
		r.sig = std::string(sig_bytes.begin(), sig_bytes.end());
		struct file *f = fm.open("signed", O_RDONLY);
		{
			rcu_log log;
			EXPECT_EQ(enable(um, f, r), -ENOKEY);
			EXPECT_TRUE(said(log, "File's signing cert isn't in the fs-verity keyring")) << joined(log);
		}
		EXPECT_FALSE(IS_VERITY(file_inode(f)));
		key_ref_t kr = key_create_or_update(make_key_ref(fsverity_keyring, true), "asymmetric", nullptr,
						    cert.data(), cert.size(), KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
						    KEY_ALLOC_NOT_IN_QUOTA);
		ASSERT_FALSE(IS_ERR(kr)) << PTR_ERR(kr);
		key_put(key_ref_to_ptr(kr));
		EXPECT_EQ(enable(um, f, r), 0);
		EXPECT_EQ(measure(um, f), signed_peer);
		fput(f);
		// A flipped byte in the signature itself.
		r.sig = std::string(sig2_bytes.begin(), sig2_bytes.end());
		r.sig[r.sig.size() - 1] ^= 1;
		f = fm.open("flipped", O_RDONLY);
		{
			rcu_log log;
			EXPECT_EQ(enable(um, f, r), -EKEYREJECTED);
			EXPECT_TRUE(said(log, "Incorrect file signature")) << joined(log);
		}
		EXPECT_FALSE(IS_VERITY(file_inode(f)));
		fput(f);
		flush_delayed_fput();
		fm.finish();
	});
	// Signed files open again after a remount, their signature checked from the disk.
	run([&] {
		verity_up();
		user_memory um;
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		fsverity_require_signatures = 1;
		struct file *f = fm.open("signed", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		EXPECT_EQ(measure(um, f), signed_peer);
		fput(f);
		EXPECT_EQ(PTR_ERR(fm.open("f3", O_RDONLY)), -EPERM);
		fsverity_require_signatures = 0;
		flush_delayed_fput();
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	std::string out = ext4_scratch("peer-dump");
	for (auto &[name, data] : files) {
		sh("rm -f " + out);
		debugfs(img, "dump /" + name + " " + out);
		auto got = slurp(out);
		EXPECT_TRUE(got.size() == data.size() && std::string(got.begin(), got.end()) == data) << name;
	}
}

// A cut while the tree is being built: the inode is on the orphan list on the disk, and the
// next mount truncates it to its size, its data intact.
TEST(Ext4Verity, CutWhileBuildingIsTruncatedAtTheNextMount)
{
	std::map<std::string, std::string> files = {{"cut", bytes_of(300000, 50)}};
	std::string img = verity_image("cut", files);
	std::string before = stat_line(img, "cut", "Blockcount");
	std::string cut = ext4_scratch("cut-after.img");
	run([&] {
		verity_up();
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		struct file *f = fm.open("cut", O_RDONLY);
		struct inode *inode = file_inode(f);
		inode_lock(inode);
		ASSERT_EQ(ext4_verity_ops.begin_enable_verity(f), 0);
		inode_unlock(inode);
		std::string block(4096, 'T');
		for (u64 i = 0; i < 3; i++)
			EXPECT_EQ(ext4_verity_ops.write_merkle_tree_block(inode, block.data(), i, 12), 0);
		// The tree's first block, 320 KiB in, is mapped past the size.
		EXPECT_NE(pblock_of(inode, 80), 0u);
		ASSERT_EQ(jbd2_journal_force_commit(EXT4_SB(fm.sb())->journal), 0);
		// The disk as a power cut leaves it.
		spill(cut, disk_to_image(slurp(img), fm.mi.disk));
		inode_lock(inode);
		EXPECT_EQ(ext4_verity_ops.end_enable_verity(f, nullptr, 0, 3 * 4096), 0);
		inode_unlock(inode);
		fput(f);
		flush_delayed_fput();
		fm.finish();
	});
	EXPECT_NE(sh("dumpe2fs -h " + cut + " 2>/dev/null | grep -c 'needs_recovery\\|First orphan inode'").out, "0\n");
	run([&] {
		verity_up();
		rcu_log log;
		files_mount fm(cut);
		ASSERT_EQ(fm.m.err, 0);
		EXPECT_TRUE(said(log, "1 truncate cleaned up")) << joined(log);
		EXPECT_EQ(fm.read("cut", 1 << 20), files["cut"]);
		flush_delayed_fput();
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(cut, &report)) << report;
	EXPECT_EQ(bmap(cut, "cut", 80), 0u);
	EXPECT_EQ(stat_line(cut, "cut", "Blockcount"), before);
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
}
