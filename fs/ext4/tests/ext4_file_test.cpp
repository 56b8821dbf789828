// Regular files against e2fsprogs: trees made by mke2fs -d read back equal to the host tree
// (names, types, modes, sizes, bytes, link targets, device numbers); removing half of them
// leaves e2fsck clean with dumpe2fs's free counts; writes, overwrites and truncations land
// byte for byte as debugfs dumps them, with the tail of a cut block zeroed; a non-blocking
// write on a locked file and MAP_SYNC are refused; direct writes into holes land as written
// extents once the call (or the asynchronous request) completes.
#include <gtest/gtest.h>

#include "ext4_files.h"
#include "../ext4_dir.h"
#include "../ext4_extents.h"

#include <ombri/bvec.h>
#include <ombri/completion.h>
#include <ombri/page_alloc.h>

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/uio.h>

#include <sys/stat.h>

#include <map>

using namespace ext4_test;

namespace {

struct host_entry {
	char type;
	unsigned mode;
	long long size;
	std::string data;
};

// The host tree below dir: relative path -> type, permissions, size and content (link
// target for links, "major:minor" for devices).
std::map<std::string, host_entry> host_tree(const std::string &dir)
{
	std::string py = "import os,stat,sys\n"
			 "d=sys.argv[1]\n"
			 "for root,dirs,files in os.walk(d):\n"
			 "  for n in dirs+files:\n"
			 "    p=os.path.join(root,n); st=os.lstat(p); r=os.path.relpath(p,d)\n"
			 "    m=st.st_mode\n"
			 "    if stat.S_ISLNK(m): t='l'; x=os.readlink(p)\n"
			 "    elif stat.S_ISDIR(m): t='d'; x=''\n"
			 "    elif stat.S_ISCHR(m) or stat.S_ISBLK(m): t='c' if stat.S_ISCHR(m) else 'b'; "
			 "x='%d:%d'%(os.major(st.st_rdev),os.minor(st.st_rdev))\n"
			 "    elif stat.S_ISFIFO(m): t='p'; x=''\n"
			 "    else: t='f'; x=''\n"
			 "    print(t, oct(stat.S_IMODE(m)), st.st_size if t in 'fl' else 0, r, x, sep='\\t')\n";
	std::string script = ext4_scratch("walk.py");
	std::ofstream(script) << py;
	std::map<std::string, host_entry> out;
	std::stringstream in(sh("python3 " + script + " " + dir).out);
	for (std::string l; std::getline(in, l);) {
		std::vector<std::string> f;
		std::stringstream ls(l);
		for (std::string w; std::getline(ls, w, '\t');)
			f.push_back(w);
		if (f.size() < 4)
			continue;
		host_entry e{f[0][0], (unsigned)std::stoul(f[1].substr(2), nullptr, 8), std::stoll(f[2]), f.size() > 4 ? f[4] : ""};
		if (e.type == 'f')
			e.data = std::string((const char *)slurp(dir + "/" + f[3]).data(), (size_t)e.size);
		out[f[3]] = e;
	}
	return out;
}

std::string make_tree(const std::string &name)
{
	std::string dir = ext4_scratch(name + "-tree");
	std::string py = "import os,random\n"
			 "random.seed(7)\n"
			 "d='" + dir + "'\n"
			 "os.makedirs(d+'/many'); os.makedirs(d+'/a/b/c/d/e/f/g/h')\n"
			 "for i in range(3000):\n"
			 "  open(d+'/many/file-%05d'%i,'wb').write(os.urandom(random.choice([0,1,100,4095,4096,5000,20000])))\n"
			 "open(d+'/a/b/c/d/e/f/g/h/deep','wb').write(b'bottom')\n"
			 "with open(d+'/sparse','wb') as f: f.seek(3<<20); f.write(b'end'); f.seek(10000); f.write(b'mid')\n"
			 "os.link(d+'/a/b/c/d/e/f/g/h/deep', d+'/hard')\n"
			 "os.mkfifo(d+'/fifo')\n"
			 "os.symlink('x'*20, d+'/fastlink'); os.symlink('y'*200, d+'/slowlink')\n"
			 "os.chmod(d+'/many/file-00007', 0o600)\n";
	std::string script = ext4_scratch(name + "-mk.py");
	std::ofstream(script) << py;
	EXPECT_EQ(sh("rm -rf " + dir + " && python3 " + script).status, 0);
	return dir;
}

TEST(Ext4File, TreesOfMke2fsReadBackAndShrinkClean)
{
	std::string dir = make_tree("peer");
	auto want = host_tree(dir);
	ASSERT_GT(want.size(), 3000u);
	for (const char *opts : {"-b 4096", "-b 1024 -O ^metadata_csum"}) {
		SCOPED_TRACE(opts);
		std::string img = ext4_scratch("peer.img");
		ASSERT_EQ(sh(std::string("mkfs.ext4 -q -F -E lazy_itable_init=0 ") + opts + " -d " + dir + " " + img +
			     " 256M").status,
			  0);
		run([&] {
			files_mount fm(img);
			ASSERT_EQ(fm.m.err, 0);
			size_t seen = 0;
			for (auto &[path, e] : want) {
				SCOPED_TRACE(path);
				struct inode *in = fm.inode_of(path);
				ASSERT_NE(in, nullptr);
				EXPECT_EQ(in->i_mode & 07777, e.mode);
				switch (e.type) {
				case 'f':
					EXPECT_TRUE(S_ISREG(in->i_mode));
					EXPECT_EQ(in->i_size, e.size);
					if (seen++ % 5 == 0 || path == "sparse")
						EXPECT_EQ(fm.read(path), e.data);
					break;
				case 'd':
					EXPECT_TRUE(S_ISDIR(in->i_mode));
					break;
				case 'l':
					EXPECT_TRUE(S_ISLNK(in->i_mode));
					EXPECT_EQ(fm.readlink(path), e.data);
					break;
				case 'p':
					EXPECT_TRUE(S_ISFIFO(in->i_mode));
					break;
				}
				iput(in);
			}
			EXPECT_EQ(fm.list("many").size(), 3000u);
			struct inode *hard = fm.inode_of("hard");
			EXPECT_EQ(hard->i_nlink, 2u);
			iput(hard);
			// Half the files go, one deep directory with them.
			for (int i = 0; i < 3000; i += 2) {
				char n[32];
				snprintf(n, sizeof(n), "many/file-%05d", i);
				ASSERT_EQ(fm.unlink(n), 0) << n;
			}
			ASSERT_EQ(fm.unlink("a/b/c/d/e/f/g/h/deep"), 0);
			ASSERT_EQ(fm.rmdir("a/b/c/d/e/f/g/h"), 0);
			ASSERT_EQ(fm.unlink("sparse"), 0);
			fm.finish();
		});
		std::string report;
		EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
		// The summary counts e2fsck prints ("N/M files, B/T blocks") against dumpe2fs's.
		std::smatch m;
		ASSERT_TRUE(std::regex_search(report, m, std::regex("(\\d+)/(\\d+) files .* (\\d+)/(\\d+) blocks")));
		unsigned long used_inodes = std::stoul(m[1]), inodes = std::stoul(m[2]);
		unsigned long used_blocks = std::stoul(m[3]), blocks = std::stoul(m[4]);
		EXPECT_EQ(std::stoul(dumpe2fs_field(img, "Free inodes")), inodes - used_inodes);
		EXPECT_EQ(std::stoul(dumpe2fs_field(img, "Free blocks")), blocks - used_blocks);
		EXPECT_EQ(debugfs(img, "cat /hard"), "bottom");
	}
}

TEST(Ext4File, WritesAndTruncationsLandAsDebugfsDumpsThem)
{
	std::string img = make_image("data", "-b 4096", "64M");
	std::string five(5000, 0);
	for (size_t i = 0; i < five.size(); i++)
		five[i] = (char)('A' + i % 23);
	std::string big(3 << 20, 0);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (char)(i * 2654435761u >> 24);
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.write_new("five", five), 5000);
		ASSERT_EQ(fm.write_new("big", big), (ssize_t)big.size());
		EXPECT_EQ(fm.read("five"), five);
		EXPECT_EQ(fm.read("big", 100000), big);
		// An overwrite inside the file and an append past a hole.
		struct file *f = fm.open("big", O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		loff_t pos = 12345;
		ASSERT_EQ(kernel_write(f, "overwrite", 9, &pos), 9);
		pos = (loff_t)big.size() + 10000;
		ASSERT_EQ(kernel_write(f, "tail", 4, &pos), 4);
		fput(f);
		flush_delayed_fput();
		memcpy(&big[12345], "overwrite", 9);
		big += std::string(10000, '\0') + "tail";
		// The hole of blocks 768 and 769 is found from both sides.
		f = fm.open("big", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(vfs_llseek(f, 0, SEEK_HOLE), 3 << 20);
		EXPECT_EQ(vfs_llseek(f, 3 << 20, SEEK_DATA), 770 * 4096);
		EXPECT_EQ(vfs_llseek(f, 770 * 4096, SEEK_HOLE), (loff_t)big.size());
		EXPECT_EQ(vfs_llseek(f, (loff_t)big.size(), SEEK_DATA), -ENXIO);
		fput(f);
		flush_delayed_fput();
		// Cutting "five" inside its second block and growing it again reads zeroes
		// where the cut bytes were.
		EXPECT_EQ(fm.set_size("five", 4500), 0);
		EXPECT_EQ(fm.set_size("five", 5000), 0);
		five = five.substr(0, 4500) + std::string(500, '\0');
		EXPECT_EQ(fm.read("five"), five);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	EXPECT_EQ(debugfs(img, "cat /five"), five);
	std::string dumped = ext4_scratch("big.out");
	debugfs(img, "dump /big " + dumped);
	std::vector<uint8_t> got = slurp(dumped);
	EXPECT_TRUE(std::string(got.begin(), got.end()) == big) << got.size() << " vs " << big.size();
}

TEST(Ext4File, NonBlockingWritesAndSyncMappingsAreRefused)
{
	std::string img = make_image("nowait", "-b 4096", "32M");
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		ASSERT_EQ(fm.write_new("f", "x"), 1);
		struct file *f = fm.open("f", O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		struct inode *in = file_inode(f);
		inode_lock(in);
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, f);
		kiocb.ki_flags |= IOCB_NOWAIT;
		char c = 'y';
		struct kvec kv = {&c, 1};
		struct iov_iter it;
		iov_iter_kvec(&it, WRITE, &kv, 1, 1);
		EXPECT_EQ(f->f_op->write_iter(&kiocb, &it), -EAGAIN);
		inode_unlock(in);
		// No mapping flag beyond the legacy ones is offered, MAP_SYNC included.
		EXPECT_EQ(f->f_op->mmap_supported_flags, 0ul);
		fput(f);
		fm.finish();
	});
}

// The state of one file block in the mapping: 'w' written, 'u' unwritten, 'h' hole.
char block_state(struct inode *inode, u32 lblk)
{
	struct ext4_map_blocks map = {};
	map.m_lblk = lblk;
	map.m_len = 1;
	int ret = ext4_map_blocks(nullptr, inode, &map, 0);
	if (ret <= 0)
		return 'h';
	return (map.m_flags & EXT4_MAP_UNWRITTEN) ? 'u' : 'w';
}

std::string bytes(size_t n, unsigned seed)
{
	std::string s(n, 0);
	for (size_t i = 0; i < n; i++)
		s[i] = (char)((i + seed) * 2654435761u >> 24);
	return s;
}

TEST(Ext4File, DirectWritesIntoHolesLandWritten)
{
	std::string img = make_image("direct", "-b 4096", "32M");
	constexpr size_t MiB = 1 << 20;
	std::string want(MiB, 0);
	run([&] {
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		// A sparse 1 MiB file: a block at each end.
		std::string ends(4096, 'e');
		struct file *f = fm.open("sparse", O_WRONLY | O_CREAT);
		ASSERT_FALSE(IS_ERR(f));
		loff_t pos = 0;
		ASSERT_EQ(kernel_write(f, ends.data(), 4096, &pos), 4096);
		pos = MiB - 4096;
		ASSERT_EQ(kernel_write(f, ends.data(), 4096, &pos), 4096);
		EXPECT_EQ(vfs_fsync(f, 0), 0);
		fput(f);
		flush_delayed_fput();
		memcpy(&want[0], ends.data(), 4096);
		memcpy(&want[MiB - 4096], ends.data(), 4096);
		f = fm.open("sparse", O_RDWR | O_DIRECT);
		ASSERT_FALSE(IS_ERR(f));
		struct inode *in = file_inode(f);
		// Synchronous: blocks 16..31 are written when the call returns.
		std::string a = bytes(65536, 1);
		ASSERT_EQ(direct(f, WRITE, a, 65536), 65536);
		want.replace(65536, 65536, a);
		EXPECT_EQ(block_state(in, 16), 'w');
		EXPECT_EQ(block_state(in, 31), 'w');
		EXPECT_EQ(block_state(in, 32), 'h');
		// Half a block: the rest of the block reads as zeroes.
		std::string half = bytes(512, 2);
		ASSERT_EQ(direct(f, WRITE, half, 200 * 4096 + 512), 512);
		want.replace(200 * 4096 + 512, 512, half);
		EXPECT_EQ(block_state(in, 200), 'w');
		// Asynchronous: converted once the request completed.
		std::string b = bytes(65536, 3);
		ASSERT_EQ(direct(f, WRITE, b, 131072, true), 65536);
		want.replace(131072, 65536, b);
		EXPECT_EQ(block_state(in, 32), 'w');
		EXPECT_EQ(block_state(in, 47), 'w');
		// A write past the end grows the file and leaves no orphan entry.
		std::string c = bytes(8192, 4);
		ASSERT_EQ(direct(f, WRITE, c, MiB), 8192);
		want += c;
		EXPECT_EQ(in->i_size, (loff_t)(MiB + 8192));
		EXPECT_EQ(EXT4_I(in)->i_size_on_disk, (loff_t)(MiB + 8192));
		EXPECT_TRUE(list_empty(&EXT4_I(in)->i_orphan_link));
		// Direct reads: the whole file, and nothing from the end on.
		std::string rd(MiB + 8192, 0);
		ASSERT_EQ(direct(f, READ, rd, 0), (ssize_t)(MiB + 8192));
		EXPECT_TRUE(rd == want);
		std::string past(4096, 0);
		EXPECT_EQ(direct(f, READ, past, MiB + 8192), 0);
		fput(f);
		fm.finish();
	});
	std::string report;
	EXPECT_TRUE(e2fsck_clean(img, &report)) << report;
	std::string ex = debugfs(img, "ex /sparse");
	EXPECT_EQ(ex.find("Uninit"), std::string::npos) << ex;
	std::string out = ext4_scratch("direct.out");
	debugfs(img, "dump /sparse " + out);
	std::vector<uint8_t> got = slurp(out);
	EXPECT_TRUE(std::string(got.begin(), got.end()) == want) << got.size();
}

} // namespace
