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
#include <uapi/ombri/fsverity.h>

#include <fstream>

using namespace ext4_test;

namespace {

void verity_up()
{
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
	std::string peer_tree = ext4_scratch("geometry-tree");
	ASSERT_EQ(sh("fsverity digest --hash-alg=sha256 --block-size=4096 --out-merkle-tree=" + peer_tree + " " + dir +
		     "/t129 >/dev/null 2>&1")
			  .status,
		  0);
	auto tree_bytes = slurp(peer_tree);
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
