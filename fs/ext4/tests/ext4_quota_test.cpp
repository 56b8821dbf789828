// Quota on ext4 volumes made by mkfs.ext4 with the quota and project features and filled by
// mke2fs -d with files of several owners: the usage our mount reads agrees with debugfs,
// the changes a mount makes keep e2fsck's recount in agreement with the quota inodes, limits
// stop writes, and bad quota inodes and options are refused as they should be.
#include "ext4_files.h"

#include "../../../kernel/tests/cred_fixture.h"

#include <sstream>

#include <ombri/quotaops.h>

extern "C" int quota_v2_register_formats(void);

using namespace ext4_test;

namespace {

void quota_core_up()
{
	dquot_cache_init();
	quota_v2_register_formats();
}

struct row {
	uint32_t id;
	uint64_t space, bsoft, bhard, inodes, isoft, ihard;
};

// `debugfs -R "lq <type>"`: one row per id.
std::vector<row> lq(const std::string &img, const char *type)
{
	std::vector<row> rows;
	std::istringstream in(debugfs(img, std::string("lq ") + type));
	for (std::string line; std::getline(in, line);) {
		row r;
		if (sscanf(line.c_str(), "%u %lu %lu %lu %lu %lu %lu", &r.id, &r.space, &r.bsoft, &r.bhard, &r.inodes, &r.isoft,
			   &r.ihard) == 7)
			rows.push_back(r);
	}
	return rows;
}

// A volume with files of users 0, 1000 and 1001 and groups 0, 100 and 200, whose quota
// inodes e2fsck has brought up to date after mke2fs -d filled it.
std::string owners_image(const std::string &name, const std::string &features = "quota,project")
{
	std::string dir = ext4_scratch(name + "-d"), img = ext4_scratch(name);
	shell_result r = sh("rm -rf " + dir + " && mkdir -p " + dir + "/sub && head -c 5000 /dev/zero > " + dir +
			    "/a && head -c 70000 /dev/zero > " + dir + "/b && echo hi > " + dir + "/sub/c && head -c 300000 /dev/zero > " +
			    dir + "/big && chown 1000:100 " + dir + "/a " + dir + "/big && chown 1001:200 " + dir + "/b " + dir +
			    "/sub && chown 1000:200 " + dir + "/sub/c");
	EXPECT_EQ(r.status, 0) << r.out;
	r = sh("mkfs.ext4 -q -F -E lazy_itable_init=0,quotatype=usrquota:grpquota:prjquota -I 256 -O " + features +
	       " -d " + dir + " " + img + " 32M && e2fsck -fy " + img + " >/dev/null 2>&1; e2fsck -fn " + img);
	EXPECT_EQ(r.status, 0) << r.out;
	return img;
}

TEST(Ext4Quota, UsageOfEveryIdAgreesWithDebugfs)
{
	std::string img = owners_image("usage");
	std::vector<row> rows[MAXQUOTAS] = {lq(img, "user"), lq(img, "group"), lq(img, "project")};
	ASSERT_EQ(rows[USRQUOTA].size(), 3u);
	ASSERT_EQ(rows[GRPQUOTA].size(), 3u);
	run([&] {
		quota_core_up();
		files_mount fm(img);
		ASSERT_EQ(fm.m.err, 0);
		for (int type = 0; type < MAXQUOTAS; type++) {
			EXPECT_TRUE(sb_has_quota_usage_enabled(fm.sb(), type)) << type;
			EXPECT_FALSE(sb_has_quota_limits_enabled(fm.sb(), type)) << "no limit option given";
			for (const row &r : rows[type]) {
				struct qc_dqblk d = {};
				ASSERT_EQ(fm.sb()->s_qcop->get_dqblk(fm.sb(), make_kqid(nullptr, type, r.id), &d), 0);
				EXPECT_EQ(d.d_space, r.space) << type << " id " << r.id;
				EXPECT_EQ(d.d_ino_count, r.inodes) << type << " id " << r.id;
			}
			// The next id in use walks the tree the host tools wrote.
			std::vector<uint32_t> ids;
			struct kqid q = make_kqid(nullptr, type, 0);
			struct qc_dqblk d;
			while (fm.sb()->s_qcop->get_nextdqblk(fm.sb(), &q, &d) == 0) {
				ids.push_back(q.id);
				if (++q.id == 0)
					break;
			}
			std::vector<uint32_t> want;
			for (const row &r : rows[type])
				want.push_back(r.id);
			EXPECT_EQ(ids, want) << type;
		}
		fm.finish();
	});
	std::string out;
	EXPECT_TRUE(e2fsck_clean(img, &out)) << out;
}

TEST(Ext4Quota, MountChangesKeepQuotaInodesInStepWithE2fsck)
{
	std::string img = owners_image("changes");
	run([&] {
		quota_core_up();
		files_mount fm(img, "usrquota,grpquota,prjquota");
		ASSERT_EQ(fm.m.err, 0);
		struct super_block *sb = fm.sb();
		EXPECT_TRUE(sb_has_quota_limits_enabled(sb, USRQUOTA));
		struct qc_dqblk lim = {};
		lim.d_fieldmask = QC_SPC_SOFT | QC_SPC_HARD | QC_INO_SOFT | QC_INO_HARD;
		lim.d_spc_softlimit = 512 << 10;
		lim.d_spc_hardlimit = 1 << 20;
		lim.d_ino_softlimit = 50;
		lim.d_ino_hardlimit = 100;
		ASSERT_EQ(sb->s_qcop->set_dqblk(sb, make_kqid(nullptr, USRQUOTA, 1000), &lim), 0);
		lim.d_spc_hardlimit = 2 << 20;
		ASSERT_EQ(sb->s_qcop->set_dqblk(sb, make_kqid(nullptr, GRPQUOTA, 300), &lim), 0);
		// New files, a chown of an old one to a new owner, a deletion.
		ASSERT_EQ(fm.write_new("new1", std::string(40000, 'x')), 40000);
		ASSERT_EQ(fm.mkdir("dir2"), 0);
		ASSERT_EQ(fm.write_new("dir2/new2", std::string(9000, 'y')), 9000);
		{
			struct inode *b = fm.inode_of("b");
			ASSERT_NE(b, nullptr);
			struct iattr ia = {};
			ia.ia_valid = ATTR_UID | ATTR_GID;
			ia.ia_uid = KUIDT_INIT(1002);
			ia.ia_gid = KGIDT_INIT(300);
			struct path p;
			ASSERT_EQ(vfs_path_lookup(fm.mnt->mnt_root, fm.mnt, "b", 0, &p), 0);
			inode_lock(b);
			EXPECT_EQ(notify_change(p.dentry, &ia, nullptr), 0);
			inode_unlock(b);
			path_put(&p);
			iput(b);
		}
		ASSERT_EQ(fm.unlink("a"), 0);
		fm.finish();
	});
	std::string out;
	EXPECT_TRUE(e2fsck_clean(img, &out)) << out;
	bool seen = false;
	for (const row &r : lq(img, "user")) {
		if (r.id == 1000) {
			seen = true;
			EXPECT_EQ(r.bsoft, 512u);
			EXPECT_EQ(r.bhard, 1024u);
			EXPECT_EQ(r.isoft, 50u);
			EXPECT_EQ(r.ihard, 100u);
		}
		if (r.id == 1001)
			EXPECT_EQ(r.inodes, 1u) << "1001 keeps only the directory";
	}
	EXPECT_TRUE(seen);
	bool group300 = false;
	for (const row &r : lq(img, "group"))
		if (r.id == 300) {
			group300 = true;
			EXPECT_EQ(r.inodes, 1u);
			EXPECT_EQ(r.bhard, 2048u);
		}
	EXPECT_TRUE(group300);
}

TEST(Ext4Quota, HardLimitStopsAWriteOfItsOwner)
{
	std::string img = owners_image("limit");
	run([&] {
		quota_core_up();
		files_mount fm(img, "usrquota");
		ASSERT_EQ(fm.m.err, 0);
		struct super_block *sb = fm.sb();
		struct qc_dqblk lim = {};
		lim.d_fieldmask = QC_SPC_HARD;
		lim.d_spc_hardlimit = 1 << 20;
		ASSERT_EQ(sb->s_qcop->set_dqblk(sb, make_kqid(nullptr, USRQUOTA, 1000), &lim), 0);
		cred_test::boot_once();
		cred_test::become(1000, 100);
		// The owner's own file, emptied: what else 1000 owns stays charged.
		struct file *f = fm.open("a", O_WRONLY | O_TRUNC);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		struct qc_dqblk before = {};
		ASSERT_EQ(sb->s_qcop->get_dqblk(sb, make_kqid(nullptr, USRQUOTA, 1000), &before), 0);
		std::string chunk(64 << 10, 'q');
		loff_t pos = 0;
		ssize_t total = 0, r = 0;
		for (int i = 0; i < 32; i++) {
			r = kernel_write(f, chunk.data(), chunk.size(), &pos);
			if (r <= 0)
				break;
			total += r;
		}
		fput(f);
		flush_delayed_fput();
		cred_test::become(0, 0);
		EXPECT_EQ(r, -EDQUOT);
		// Stopped at the limit, within the last page the write could not reserve whole.
		EXPECT_LE((u64)total, (1u << 20) - before.d_space);
		EXPECT_GT((u64)total + 4096, (1u << 20) - before.d_space);
		struct qc_dqblk after = {};
		ASSERT_EQ(sb->s_qcop->get_dqblk(sb, make_kqid(nullptr, USRQUOTA, 1000), &after), 0);
		EXPECT_LE(after.d_space, 1u << 20);
		fm.finish();
	});
	std::string out;
	EXPECT_TRUE(e2fsck_clean(img, &out)) << out;
}

TEST(Ext4Quota, ReadOnlyRemountSuspendsAndWritableOneResumes)
{
	std::string img = owners_image("remount");
	run([&] {
		quota_core_up();
		files_mount fm(img, "usrquota");
		ASSERT_EQ(fm.m.err, 0);
		struct super_block *sb = fm.sb();
		struct qc_dqblk lim = {};
		lim.d_fieldmask = QC_SPC_HARD;
		lim.d_spc_hardlimit = 3 << 20;
		ASSERT_EQ(sb->s_qcop->set_dqblk(sb, make_kqid(nullptr, USRQUOTA, 1000), &lim), 0);
		ASSERT_EQ(fm.m.remount(SB_RDONLY, "usrquota"), 0);
		EXPECT_TRUE(sb_has_quota_suspended(sb, USRQUOTA));
		EXPECT_FALSE(sb_has_quota_active(sb, USRQUOTA));
		ASSERT_EQ(fm.m.remount(0, "usrquota"), 0);
		EXPECT_TRUE(sb_has_quota_active(sb, USRQUOTA));
		EXPECT_TRUE(sb_has_quota_limits_enabled(sb, USRQUOTA));
		struct qc_dqblk d = {};
		ASSERT_EQ(sb->s_qcop->get_dqblk(sb, make_kqid(nullptr, USRQUOTA, 1000), &d), 0);
		EXPECT_EQ(d.d_spc_hardlimit, 3u << 20) << "read back from the quota inode";
		ASSERT_EQ(fm.write_new("after", std::string(5000, 'z')), 5000);
		fm.finish();
	});
	std::string out;
	EXPECT_TRUE(e2fsck_clean(img, &out)) << out;
}

TEST(Ext4Quota, BadQuotaInodeNumberFailsTheMount)
{
	std::string img = owners_image("badinum");
	patch_super(img, [](struct ext4_disk_super *es) { es->s_group_quota_inode = cpu_to_le32(5); });
	run([&] {
		quota_core_up();
		mounted_image mi(img);
		rcu_log log;
		mount_of m(mi.disk.bdev, 0, nullptr);
		EXPECT_EQ(m.err, -EUCLEAN);
		std::string prefix = "EXT4-fs error (device " + mi.disk.name() + "): ext4_quota_enable:";
		bool inum = false;
		for (const std::string &l : log.lines())
			inum |= l.rfind(prefix, 0) == 0 && l.find("Bad quota inum: 5, type: 1") != std::string::npos;
		EXPECT_TRUE(inum);
		bool warned = false;
		for (const std::string &l : log.lines())
			warned |= l.find("Failed to enable quota tracking (type=1, err=-117, ino=5). Please run e2fsck to fix.") !=
				  std::string::npos;
		EXPECT_TRUE(warned);
	});
}

// A journalled user quota file in the root, an empty v2 file of revision 1 (header and
// root block) that the mount turns on: what the mount charges lands in it.
TEST(Ext4Quota, JournalledQuotaFileNamedAtMountKeepsUsage)
{
	std::string dir = ext4_scratch("jq-d"), img = ext4_scratch("jq");
	ASSERT_EQ(sh("rm -rf " + dir + " && mkdir -p " + dir + " && python3 -c \"import struct\n"
		     "f = bytearray(2048)\n"
		     "struct.pack_into('<8I', f, 0, 0xd9c01f11, 1, 604800, 604800, 0, 2, 0, 0)\n"
		     "open('" + dir + "/aquota.user', 'wb').write(f)\" && chmod 600 " + dir + "/aquota.user").status,
		  0);
	ASSERT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -I 256 -d " + dir + " " + img + " 16M").status, 0);
	std::string file;
	run([&] {
		quota_core_up();
		files_mount fm(img, "usrjquota=aquota.user,jqfmt=vfsv1,usrquota");
		ASSERT_EQ(fm.m.err, 0);
		struct super_block *sb = fm.sb();
		ASSERT_TRUE(sb_has_quota_active(sb, USRQUOTA));
		EXPECT_FALSE(sb_dqopt(sb)->flags & DQUOT_QUOTA_SYS_FILE);
		ASSERT_EQ(fm.write_new("data", std::string(20000, 'd')), 20000);
		struct qc_dqblk d = {};
		ASSERT_EQ(sb->s_qcop->get_dqblk(sb, make_kqid(nullptr, USRQUOTA, 0), &d), 0);
		EXPECT_GE(d.d_space, 20000u);
		EXPECT_EQ(sb->s_qcop->quota_sync(sb, USRQUOTA), 0);
		fm.finish();
	});
	std::string out;
	EXPECT_TRUE(e2fsck_clean(img, &out)) << out;
	// Id 0's entry in the file: the tree's first branch and data block, 72-byte entries.
	std::string dump = ext4_scratch("jq-dump");
	ASSERT_EQ(sh("debugfs -R 'dump /aquota.user " + dump + "' " + img + " 2>/dev/null").status, 0);
	std::vector<uint8_t> f = slurp(dump);
	ASSERT_GE(f.size(), 6u * 1024);
	uint64_t inodes = 0, space = 0;
	memcpy(&inodes, f.data() + 5 * 1024 + 16 + 24, 8);
	memcpy(&space, f.data() + 5 * 1024 + 16 + 48, 8);
	// The file starts from what it held (an empty file: nothing counted before), so only
	// what the mount made is in it.
	EXPECT_EQ(inodes, 1u);
	EXPECT_GE(space, 20000u);
}

TEST(Ext4Quota, JournalledQuotaNameOptions)
{
	std::string img = make_image("jqnames", "-I 256", "16M");
	struct {
		const char *opts;
		int err;
		const char *line;
	} cases[] = {
		{"usrjquota=aquota.user,usrjquota=other", -EINVAL, "user quota file already specified"},
		{"usrjquota=aquota.user,usrjquota=aquota.user", 0, nullptr},
		{"grpjquota=dir/aquota.group", -EINVAL, "quotafile must be on filesystem root"},
	};
	run([&] {
		quota_core_up();
		for (auto &c : cases) {
			SCOPED_TRACE(c.opts);
			mounted_image mi(img);
			rcu_log log;
			mount_of m(mi.disk.bdev, 0, c.opts);
			EXPECT_EQ(m.err, c.err);
			m.unmount();
			if (c.line)
				EXPECT_TRUE(log.has("EXT4-fs (" + mi.disk.name() + "): " + c.line)) << c.line;
		}
	});
}

} // namespace
