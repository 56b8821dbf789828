// seombrifs through its files: the load and its record and notices, enforce and its input
// rules, the transaction files, the booleans across a reload that renumbers them, the class,
// capability and initial-context nodes, the policy image and the status record.
#include <regex>

#include "hooks_fixture.h"
#include <uapi/ombri/seombri_netlink.h>

// Each test mounts this type inside the kernel and drives its files from a task set up by
// run_as_task. The state behind the files, seombri_state, outlives the mounts: the policy loaded
// by the first test is the one the later tests query, so their order matters, and tests that
// change the mode or the booleans put them back before they end.
extern "C" struct file_system_type seombri_fs_type;

namespace {

using namespace seombri_test;

// Owns one mount for the length of a test body. A failed mount is recorded but does not stop the
// test, so the destructor must not hand an error pointer to mntput.
struct seombrifs {
	struct vfsmount *mnt = vfs_kern_mount(&seombri_fs_type, 0, "seombrifs", nullptr);
	seombrifs() { EXPECT_FALSE(IS_ERR(mnt)); }
	~seombrifs()
	{
		if (!IS_ERR(mnt))
			mntput(mnt);
	}
	// Walks from the mount's root one component at a time: "class/file/index" gives "class", then
	// "file", then "index". d_hash_and_lookup consults only the dentry cache, so a node is found
	// only if its dentry is already there. Returns a referenced dentry that the caller must dput,
	// or null.
	struct dentry *lookup(const char *path)
	{
		struct dentry *d = dget(mnt->mnt_root);
		std::string rest = path;
		while (!rest.empty()) {
			size_t slash = rest.find('/');
			// With no slash left, slash is npos and substr takes the whole remainder as the last
			// component.
			std::string part = rest.substr(0, slash);
			rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
			struct qstr q = QSTR_INIT(part.c_str(), (unsigned)part.size());
			struct dentry *next = d_hash_and_lookup(d, &q);
			// The parent's reference is dropped even when the lookup failed; a child that was
			// found holds a reference of its own.
			dput(d);
			if (IS_ERR_OR_NULL(next))
				return nullptr;
			d = next;
		}
		return d;
	}
	// Returns a file the caller must fput, or an ERR_PTR. The opened file holds its own reference
	// on the dentry, so the one from lookup is dropped either way.
	struct file *open(const char *name, int flags)
	{
		struct dentry *d = lookup(name);
		EXPECT_NE(d, nullptr) << name;
		if (!d)
			return (struct file *)ERR_PTR(-ENOENT);
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, flags, current_cred());
		dput(d);
		return f;
	}
	// Opens, writes once and closes, so the file's handler gets the whole buffer as one request.
	// The result is the byte count or a negative errno, and a failed open looks the same to the
	// caller as a refused write.
	ssize_t write(const char *name, const void *data, size_t len, loff_t pos = 0)
	{
		struct file *f = open(name, O_WRONLY);
		if (IS_ERR(f))
			return PTR_ERR(f);
		ssize_t rc = kernel_write(f, data, len, &pos);
		fput(f);
		return rc;
	}
	ssize_t write(const char *name, const std::string &text, loff_t pos = 0)
	{
		return write(name, text.data(), text.size(), pos);
	}
	// A single read of at most 4096 bytes. Errors come back as text, such as "<-22>" for -EINVAL,
	// and the string is built from the length, so a trailing NUL in an answer is kept and must be
	// part of the expected value.
	std::string read(const char *name)
	{
		struct file *f = open(name, O_RDONLY);
		if (IS_ERR(f))
			return "<" + std::to_string(PTR_ERR(f)) + ">";
		char buf[4096];
		loff_t pos = 0;
		ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
		fput(f);
		return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, (size_t)n);
	}
	// A request and its answer on one open transaction file.
	std::string ask(const char *name, const std::string &request, ssize_t *wrote = nullptr)
	{
		// Request and answer must share one open file, which a write followed by a separate read,
		// each opening the file anew, would not do.
		struct file *f = open(name, O_RDWR);
		if (IS_ERR(f))
			return "<open>";
		loff_t pos = 0;
		ssize_t w = kernel_write(f, request.data(), request.size(), &pos);
		if (wrote)
			*wrote = w;
		std::string out;
		if (w > 0) {
			char buf[4096];
			// The write moved pos past the request; reading from there would miss the start of the
			// answer.
			pos = 0;
			ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
			out = n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, (size_t)n);
		} else {
			out = "<" + std::to_string(w) + ">";
		}
		fput(f);
		return out;
	}
};

std::vector<char> image_of(const char *name) { return policy_test::image(name); }

TEST_F(Hooks, FirstLoadThroughTheLoadFile)
{
	ASSERT_FALSE(seombri_state.initialized) << "this case must run first";
	// The "0" expected from enforce below depends on this.
	seombri_state.enforcing = false;
	run_as_task([&] {
		seombrifs fs;
		EXPECT_EQ(fs.read("enforce"), "0");
		EXPECT_EQ(fs.read("policyvers"), "31");
		std::vector<char> img = image_of("seombrifs");
		ssize_t rc;
		std::string log = vfs_test::captured([&] { rc = fs.write("load", img.data(), img.size()); });
		EXPECT_EQ(rc, (ssize_t)img.size());
		for (const char *cap : {"network_peer_controls=0", "open_perms=1", "extended_socket_class=0",
					"always_check_network=0", "cgroup_seclabel=0", "nnp_nosuid_transition=0"})
			EXPECT_NE(log.find(std::string("SEOmbri:  policy capability ") + cap + "\n"), std::string::npos)
				<< log;
		// Searches the records instead of expecting exactly one, since the load may leave others.
		// 4294967295 is (u32)-1, an unset login uid and session.
		bool found = false;
		for (auto &r : records())
			if (r.type == AUDIT_MAC_POLICY_LOAD) {
				EXPECT_EQ(r.text, "auid=4294967295 ses=4294967295 lsm=seombri res=1");
				found = true;
			}
		EXPECT_TRUE(found);
		EXPECT_EQ(fs.read("mls"), "0");
		EXPECT_EQ(fs.read("policy_capabilities/open_perms"), "1");
		EXPECT_EQ(fs.read("policy_capabilities/cgroup_seclabel"), "0");
		// Writing at an offset, or nothing the server reads, is refused.
		EXPECT_EQ(fs.write("load", img.data(), img.size(), 1), -EINVAL);
		log = vfs_test::captured([&] { rc = fs.write("load", "junk", 4); });
		EXPECT_EQ(rc, -EINVAL);
		EXPECT_NE(log.find("SEOmbri: failed to load policy\n"), std::string::npos) << log;
	});
}

TEST_F(Hooks, EnforceInputRules)
{
	run_as_task([&] {
		seombrifs fs;
		seombri_state.enforcing = false;
		// records() hands over what has gathered and empties the list, so calling it bare discards
		// earlier records and later checks see only new ones.
		records();
		EXPECT_EQ(fs.write("enforce", std::string(4096, '0')), -ENOMEM);
		// The 4095 zeros parse to 0, the current mode, so this accepted write leaves no record
		// either.
		EXPECT_EQ(fs.write("enforce", std::string(4095, '0')), 4095) << "a page less one is parsed";
		EXPECT_EQ(fs.write("enforce", std::string("1"), 1), -EINVAL);
		EXPECT_EQ(fs.write("enforce", "x"), -EINVAL);
		EXPECT_TRUE(records().empty());
		EXPECT_EQ(fs.write("enforce", "1\n"), 2);
		auto recs = records();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(recs[0].type, AUDIT_MAC_STATUS);
		EXPECT_EQ(recs[0].text, "enforcing=1 old_enforcing=0 auid=4294967295 ses=4294967295 enabled=1 "
					"old-enabled=1 lsm=seombri res=1");
		EXPECT_EQ(fs.read("enforce"), "1");
		// The current value again: no check, no record.
		EXPECT_EQ(fs.write("enforce", "1\n"), 2);
		// Any non-zero number means enforcing, so 7 equals the current mode 1; the result is the
		// one byte written, not the value.
		EXPECT_EQ(fs.write("enforce", "7"), 1);
		EXPECT_TRUE(records().empty());
		EXPECT_EQ(fs.write("disable", "1"), -EINVAL);
		EXPECT_EQ(fs.write("checkreqprot", "1"), 1);
		EXPECT_EQ(fs.read("checkreqprot"), "1");
		EXPECT_EQ(fs.write("checkreqprot", "0"), 1);
		// Back to permissive for the tests that follow, with the record of the switch thrown away.
		EXPECT_EQ(fs.write("enforce", "0"), 1);
		records();
	});
}

TEST_F(Hooks, TransactionFiles)
{
	run_as_task([&] {
		seombrifs fs;
		const std::string user = "system_u:system_r:user_t", file = "system_u:system_r:file_t";
		EXPECT_EQ(fs.ask("context", user), user + std::string(1, '\0'));
		ssize_t wrote = 0;
		// The refusal comes from the write itself, so ask never reads and returns the write's
		// error.
		EXPECT_EQ(fs.ask("context", "system_u:system_r:no_such_t", &wrote), "<-22>");
		// open and read of file_t files: bits 18 and 1.
		std::string av = fs.ask("access", user + " " + file + " 7");
		// 0x40000 for bit 18 plus 0x2 for bit 1 gives 40002. The fifth field is matched as any
		// number because its value is not fixed.
		EXPECT_TRUE(std::regex_match(av, std::regex("40002 ffffffff 0 ffffffff [0-9]+ 0"))) << av;
		EXPECT_EQ(fs.ask("access", user + " " + file), "<-22>") << "three fields";
		// The name's escapes decode to the rule's "my file".
		EXPECT_EQ(fs.ask("create", user + " " + file + " 7 my%20file"),
			  "system_u:object_r:other_t" + std::string(1, '\0'));
		EXPECT_EQ(fs.ask("create", user + " " + file + " 7 my+file"),
			  "system_u:object_r:other_t" + std::string(1, '\0'));
		// A name that the rule does not match falls back to the default type, file_t.
		EXPECT_EQ(fs.ask("create", user + " " + file + " 7 myfile"), "system_u:object_r:file_t" + std::string(1, '\0'));
		// An escape cut short, and below one with digits that are not hexadecimal, fail the whole
		// request.
		EXPECT_EQ(fs.ask("create", user + " " + file + " 7 my%2"), "<-22>");
		EXPECT_EQ(fs.ask("create", user + " " + file + " 7 my%zzfile"), "<-22>");
		EXPECT_EQ(fs.ask("create", user + " " + file), "<-22>");
		EXPECT_EQ(fs.ask("member", user + " " + file + " 7"), "system_u:object_r:file_t" + std::string(1, '\0'));
		EXPECT_EQ(fs.ask("relabel", user + " " + file + " 7"), "system_u:object_r:file_t" + std::string(1, '\0'));
		EXPECT_EQ(fs.write("validatetrans", user + " " + file + " 7"), -EINVAL) << "three fields";
	});
}

TEST_F(Hooks, BooleansAcrossAReloadThatRenumbersThem)
{
	run_as_task([&] {
		seombrifs fs;
		// Each boolean reads as its active value, then its pending one.
		EXPECT_EQ(fs.read("booleans/b_one"), "0 0");
		EXPECT_EQ(fs.read("booleans/b_two"), "1 1");
		EXPECT_EQ(fs.write("booleans/b_one", "1"), 1);
		EXPECT_EQ(fs.read("booleans/b_one"), "0 1") << "pending until committed";
		EXPECT_EQ(fs.write("commit_pending_bools", "1"), 1);
		EXPECT_EQ(fs.read("booleans/b_one"), "1 1");
		records();
		// A file kept open across a reload that puts another boolean at its index.
		struct file *held = fs.open("booleans/b_one", O_RDONLY);
		ASSERT_FALSE(IS_ERR(held));
		std::vector<char> img = image_of("seombrifs-reload");
		EXPECT_EQ(fs.write("load", img.data(), img.size()), (ssize_t)img.size());
		char buf[16];
		loff_t pos = 0;
		// The open file still stands for b_one at its old index, where the new policy has another
		// name, so the read is refused instead of reporting the wrong boolean.
		EXPECT_EQ(kernel_read(held, buf, sizeof(buf), &pos), -EINVAL);
		fput(held);
		// The final fput may be deferred; this runs the release now.
		flush_delayed_fput();
		EXPECT_EQ(fs.read("booleans/b_one"), "1 1") << "the value of a kept name survives";
		// Values survive a load by name, so b_one has to be cleared and committed before the first
		// image is loaded again; otherwise it would stay 1.
		EXPECT_EQ(fs.write("booleans/b_one", "0"), 1);
		EXPECT_EQ(fs.write("commit_pending_bools", "1"), 1);
		img = image_of("seombrifs");
		EXPECT_EQ(fs.write("load", img.data(), img.size()), (ssize_t)img.size());
		records();
	});
}

TEST_F(Hooks, NodesOfThePolicyAndTheServer)
{
	run_as_task([&] {
		seombrifs fs;
		// The inode numbers are fixed, with 16 unused in this table.
		struct {
			const char *name;
			unsigned long ino;
		} fixed[] = {
			{"load", 3},	     {"enforce", 4},	 {"context", 5},	{"access", 6},
			{"create", 7},	     {"relabel", 8},	 {"user", 9},		{"policyvers", 10},
			{"commit_pending_bools", 11}, {"mls", 12}, {"disable", 13},	{"member", 14},
			{"checkreqprot", 15}, {"reject_unknown", 17}, {"deny_unknown", 18}, {"status", 19},
			{"policy", 20},	     {"validatetrans", 21},
		};
		for (auto &f : fixed) {
			struct dentry *d = fs.lookup(f.name);
			ASSERT_NE(d, nullptr) << f.name;
			EXPECT_EQ(d_inode(d)->i_ino, f.ino) << f.name;
			dput(d);
		}
		EXPECT_EQ(fs.read("initial_contexts/kernel"), "system_u:system_r:kernel_t" + std::string(1, '\0'));
		EXPECT_EQ(fs.read("initial_contexts/devnull"), "system_u:system_r:file_t" + std::string(1, '\0'));
		// The policy's own numbers: file is its seventh class, read the second permission.
		EXPECT_EQ(fs.read("class/file/index"), "7");
		EXPECT_EQ(fs.read("class/file/perms/read"), "2");
		EXPECT_EQ(fs.read("class/file/perms/ioctl"), "1");
		std::string stats = fs.read("avc/cache_stats");
		// rfind with position 0 can match only at the start, which makes this a prefix test.
		EXPECT_EQ(stats.rfind("lookups hits misses allocations reclaims frees\n", 0), 0u) << stats;
		size_t lines = 0;
		for (char ch : stats)
			lines += ch == '\n';
		EXPECT_EQ(lines, 1u + num_possible_cpus()) << "one line per possible CPU: " << stats;
		EXPECT_EQ(fs.read("avc/cache_threshold"), "512");
		EXPECT_EQ(fs.read("reject_unknown"), "0");
		EXPECT_EQ(fs.read("deny_unknown"), "1");
		// The status record: version 1, an even sequence.
		std::string st = fs.read("status");
		ASSERT_EQ(st.size(), 20u);
		u32 w[5];
		// Five 32-bit words make up the 20 bytes; they are copied out because the string's buffer
		// need not be aligned for u32. An odd sequence would mean an update was under way.
		memcpy(w, st.data(), 20);
		EXPECT_EQ(w[0], 1u);
		EXPECT_EQ(w[1] % 2, 0u);
		// The policy image: one reader at a time, and it decodes to the loaded model.
		struct file *p1 = fs.open("policy", O_RDONLY);
		ASSERT_FALSE(IS_ERR(p1));
		EXPECT_EQ(PTR_ERR(fs.open("policy", O_RDONLY)), -EBUSY);
		// One read has to bring the whole image, so the buffer is 1 MiB, far above the 4096 bytes
		// that read() takes.
		std::vector<char> out(1 << 20);
		loff_t pos = 0;
		ssize_t n = kernel_read(p1, out.data(), out.size(), &pos);
		fput(p1);
		// Without this the release of p1 could still be pending, and the open of p2 below would
		// get -EBUSY.
		flush_delayed_fput();
		ASSERT_GT(n, 0);
		std::string path = std::string(testing::TempDir()) + "seombrifs-emitted.bin";
		FILE *f = fopen(path.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		fwrite(out.data(), 1, (size_t)n, f);
		fclose(f);
		// Without OMBRI_SOURCE_DIR the tool is looked for relative to the working directory, two
		// levels up.
		const char *src = getenv("OMBRI_SOURCE_DIR");
		std::string cmd = std::string("python3 ") + (src ? src : "../..") + "/tools/seombri_policy.py compare " +
				  policy_test::policy_dir() + "seombrifs.bin " + path;
		EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
		struct file *p2 = fs.open("policy", O_RDONLY);
		EXPECT_FALSE(IS_ERR(p2)) << "the first reader closed";
		if (!IS_ERR(p2))
			fput(p2);
	});
}

} // namespace
