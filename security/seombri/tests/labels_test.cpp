// SEOmbri's superblock and inode labels on libtest mounts: inodes made before the first
// load labelled when it comes, the context options (the eater, conflicts, a second set-up
// of one superblock, options before the load), per-path rules with process numbers
// dropped, new inodes by transition, and the options a mount shows.
#include <regex>

#include "hooks_fixture.h"
#include <ombri/xattr.h>

namespace {

using namespace seombri_test;

// Test types that mount like libtest under the names the labelling rules look at.
struct file_system_type proc_named_type = {
	.name = "proc", .init_fs_context = vfs_test::libtest_init_fs_context, .kill_sb = kill_litter_super};
struct file_system_type trans_type = {
	.name = "trans_test", .init_fs_context = vfs_test::libtest_init_fs_context, .kill_sb = kill_litter_super};

// mnt is either a mount or an error pointer, so it goes through IS_ERR or PTR_ERR before use; log
// is what was printed during the mount.
struct mount_result {
	struct vfsmount *mnt;
	std::string log;
};

mount_result mount_with(struct file_system_type *type, const char *options)
{
	// Options are taken apart in place, so they are passed in a writable copy. A null options
	// reaches the mount as null, not as an empty string.
	char buf[512] = {};
	if (options)
		snprintf(buf, sizeof(buf), "%s", options);
	mount_result r{};
	r.log = vfs_test::captured([&] { r.mnt = vfs_kern_mount(type, 0, type->name, options ? buf : nullptr); });
	return r;
}

// Makes a named inode below parent. Number, mode and directory operations are set before d_add,
// which gives the inode to the dentry and makes it visible under its name. The caller owns the
// dentry returned and drops it with dput before letting the mount go.
struct dentry *add(struct dentry *parent, const char *name, umode_t mode)
{
	struct dentry *d = d_alloc_name(parent, name);
	EXPECT_NE(d, nullptr);
	struct inode *inode = new_inode(parent->d_sb);
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	if (S_ISDIR(mode)) {
		inode->i_op = &simple_dir_inode_operations;
		set_nlink(inode, 2);
	}
	d_add(d, inode);
	return d;
}

// The module's part of the options a mount shows.
std::string shown(struct super_block *sb)
{
	struct seq_file sf = {};
	char buf[256] = {};
	sf.buf = buf;
	sf.size = sizeof(buf);
	EXPECT_EQ(security_sb_show_options(&sf, sb), 0);
	return std::string(buf, sf.count);
}

std::string label_of(struct inode *inode) { return context(inode_label_current(inode)->sid); }

// Lets the tests here share one load: each calls load_labels() and the first to get there loads. A
// failed load leaves loaded false, because ASSERT_EQ returns from that function at once.
bool loaded;
void load_labels()
{
	if (!loaded) {
		ASSERT_EQ(load("labels"), 0);
		loaded = true;
	}
}

TEST_F(Hooks, InodesBeforeTheFirstLoadAreLabelledWhenItComes)
{
	// The case needs a program in which no policy has been loaded, so it stands above the tests
	// that call load_labels().
	ASSERT_FALSE(seombri_state.initialized) << "this case must run first";
	run_as_task([&] {
		// Options need a policy to name their contexts.
		mount_result bad = mount_with(&vfs_test::libtest_fs_type, "context=system_u:system_r:ctx_t");
		EXPECT_EQ(PTR_ERR(bad.mnt), -EINVAL);
		EXPECT_NE(bad.log.find("SEOmbri: Unable to set superblock options before the security server is "
				       "initialized\n"),
			  std::string::npos)
			<< bad.log;
		mount_result m = mount_with(&vfs_test::libtest_fs_type, nullptr);
		ASSERT_FALSE(IS_ERR(m.mnt)) << m.log;
		struct dentry *f = add(m.mnt->mnt_root, "early", S_IFREG | 0644);
		struct seombri_inode_label *isec = seombri_inode(d_inode(f));
		// The superblock has no set-up yet, so asking for a label cannot give one: the inode goes
		// on a list and is marked stale. isec is kept across the load to see the same record
		// finished.
		seombri_inode_label_compute(d_inode(f), f);
		EXPECT_EQ(isec->label_state, LABEL_STALE) << "parked until the superblock is set up";
		EXPECT_FALSE(list_empty(&isec->list));
		load_labels();
		EXPECT_EQ(isec->label_state, LABEL_DONE);
		EXPECT_TRUE(list_empty(&isec->list));
		EXPECT_EQ(context(isec->sid), "system_u:system_r:lib_t");
		EXPECT_TRUE(seombri_sb(m.mnt->mnt_sb)->flags & SB_INITIALIZED);
		dput(f);
		mntput(m.mnt);
	});
}

TEST(SeombriOptions, TheEaterTakesOurOptionsAndLeavesTheRest)
{
	booted();
	// Null means the option was not recorded, "" that it was given with no value. rest is what
	// must be left in the buffer: our options go together with their comma, so size=3 and mode=1
	// close up. A comma inside quotes belongs to the value, and the quotes are dropped. A name
	// counts only in full and with its =, so contextual=1 and a bare context stay.
	struct {
		const char *in;
		int rc;
		const char *context, *fscontext, *defcontext, *rootcontext, *rest;
	} cases[] = {
		{"context=a", 0, "a", nullptr, nullptr, nullptr, ""},
		{"size=3,context=\"a,b\",mode=1", 0, "a,b", nullptr, nullptr, nullptr, "size=3,mode=1"},
		{"fscontext=f,rootcontext=r,defcontext=d", 0, nullptr, "f", "d", "r", ""},
		{"seclabel,ro", 0, nullptr, nullptr, nullptr, nullptr, "ro"},
		{"contextual=1,context", 0, nullptr, nullptr, nullptr, nullptr, "contextual=1,context"},
		{"context=", 0, "", nullptr, nullptr, nullptr, ""},
		{",,x", 0, nullptr, nullptr, nullptr, nullptr, ",,x"},
		{"", 0, nullptr, nullptr, nullptr, nullptr, ""},
		{"context=a,defcontext=b", -EINVAL, nullptr, nullptr, nullptr, nullptr, nullptr},
		{"defcontext=a,context=b", -EINVAL, nullptr, nullptr, nullptr, nullptr, nullptr},
		{"context=a,context=a", -EINVAL, nullptr, nullptr, nullptr, nullptr, nullptr},
		{"fscontext=a,fscontext=b", -EINVAL, nullptr, nullptr, nullptr, nullptr, nullptr},
		{"rootcontext=a,x,rootcontext=b", -EINVAL, nullptr, nullptr, nullptr, nullptr, nullptr},
	};
	auto same = [](const char *want, const char *got) {
		// Nothing wanted means null got, so an option recorded though not given fails too.
		return want ? (got && !strcmp(want, got)) : got == nullptr;
	};
	for (auto &c : cases) {
		char buf[128];
		snprintf(buf, sizeof(buf), "%s", c.in);
		void *opts = nullptr;
		// The eater edits buf itself and makes the record in opts, which may stay null when there
		// was nothing to record; hence the tests of o below.
		std::string log = vfs_test::captured([&] { EXPECT_EQ(seombri_sb_eat_lsm_opts(buf, &opts), c.rc) << c.in; });
		if (c.rc) {
			EXPECT_EQ(opts, nullptr) << c.in << ": the record is freed on refusal";
			EXPECT_EQ(log, "SEOmbri:  duplicate or incompatible mount options\n") << c.in;
			continue;
		}
		auto *o = (struct seombri_mount_opts *)opts;
		EXPECT_STREQ(buf, c.rest) << c.in;
		EXPECT_TRUE(same(c.context, o ? o->context : nullptr)) << c.in;
		EXPECT_TRUE(same(c.fscontext, o ? o->fscontext : nullptr)) << c.in;
		EXPECT_TRUE(same(c.defcontext, o ? o->defcontext : nullptr)) << c.in;
		EXPECT_TRUE(same(c.rootcontext, o ? o->rootcontext : nullptr)) << c.in;
		seombri_free_mnt_opts(opts);
	}
}

TEST_F(Hooks, ContextMountsAndASecondSetUpOfOneSuperblock)
{
	run_as_task([&] {
		load_labels();
		mount_result m = mount_with(&vfs_test::libtest_fs_type, "context=system_u:system_r:ctx_t");
		ASSERT_FALSE(IS_ERR(m.mnt)) << m.log;
		struct super_block *sb = m.mnt->mnt_sb;
		struct dentry *f = add(m.mnt->mnt_root, "f", S_IFREG | 0644);
		EXPECT_EQ(label_of(d_inode(f)), "system_u:system_r:ctx_t");
		EXPECT_EQ(label_of(d_inode(m.mnt->mnt_root)), "system_u:system_r:ctx_t") << "the root context follows";
		EXPECT_EQ(shown(sb), ",context=system_u:system_r:ctx_t") << "per-path labels are not settable";
		// The same options again are the same settings; another context is not.
		auto again = [&](const char *text) {
			// Parses the text and applies it directly to the superblock that is already set up, as
			// a second mount of it would. The record is freed here whatever the result, so
			// seombri_set_mnt_opts() leaves its ownership with the caller.
			char buf[128];
			snprintf(buf, sizeof(buf), "%s", text);
			void *opts = nullptr;
			EXPECT_EQ(seombri_sb_eat_lsm_opts(buf, &opts), 0);
			int rc;
			std::string log = vfs_test::captured([&] { rc = seombri_set_mnt_opts(sb, opts, 0, nullptr); });
			seombri_free_mnt_opts(opts);
			return std::make_pair(rc, log);
		};
		EXPECT_EQ(again("context=system_u:system_r:ctx_t").first, 0);
		auto r = again("context=system_u:system_r:def_t");
		EXPECT_EQ(r.first, -EINVAL);
		EXPECT_EQ(r.second, "SEOmbri: mount invalid.  Same superblock, different security settings for (dev " +
					    std::string(sb->s_id) + ", type libtest)\n");
		r = again("fscontext=system_u:system_r:ctx_t");
		EXPECT_EQ(r.first, -EINVAL) << "an option the first set-up did not have";
		EXPECT_EQ(seombri_set_mnt_opts(sb, nullptr, 0, nullptr), -EINVAL)
			<< "no options against recorded ones";
		// This fails while the context is turned into a SID, before a comparison with the recorded
		// settings, hence the other message.
		r = again("context=system_u:system_r:no_such_t");
		EXPECT_EQ(r.first, -EINVAL);
		EXPECT_NE(r.second.find("SEOmbri: security_context_str_to_sid(system_u:system_r:no_such_t) failed for "
					"(dev "),
			  std::string::npos)
			<< r.second;
		dput(f);
		mntput(m.mnt);

		// A file system labelled by per-path rules takes no default context.
		mount_result d = mount_with(&vfs_test::libtest_fs_type, "defcontext=system_u:system_r:def_t");
		EXPECT_EQ(PTR_ERR(d.mnt), -EINVAL);
		EXPECT_NE(d.log.find("SEOmbri: defcontext option is invalid for this filesystem type\n"),
			  std::string::npos)
			<< d.log;
		// Refused while the options are parsed, so the message is the eater's and not the one
		// about the file system type.
		mount_result both = mount_with(&vfs_test::libtest_fs_type,
					       "context=system_u:system_r:ctx_t,defcontext=system_u:system_r:def_t");
		EXPECT_EQ(PTR_ERR(both.mnt), -EINVAL);
		EXPECT_NE(both.log.find("SEOmbri:  duplicate or incompatible mount options\n"), std::string::npos)
			<< both.log;
	});
}

TEST_F(Hooks, ProcPathsDropTheirProcessNumbers)
{
	run_as_task([&] {
		load_labels();
		mount_result m = mount_with(&proc_named_type, nullptr);
		ASSERT_FALSE(IS_ERR(m.mnt)) << m.log;
		// /123/status and /status must get one label, which shows that the number is gone before
		// the rules are searched. stat is there because its name is the start of status.
		struct dentry *pid = add(m.mnt->mnt_root, "123", S_IFDIR | 0555);
		struct dentry *status = add(pid, "status", S_IFREG | 0444);
		struct dentry *other = add(pid, "stat", S_IFREG | 0444);
		struct dentry *top = add(m.mnt->mnt_root, "status", S_IFREG | 0444);
		EXPECT_EQ(label_of(d_inode(status)), "system_u:system_r:status_t");
		EXPECT_EQ(label_of(d_inode(top)), "system_u:system_r:status_t");
		EXPECT_EQ(label_of(d_inode(other)), "system_u:system_r:proc_t") << "/stat is not /status";
		EXPECT_EQ(label_of(d_inode(pid)), "system_u:system_r:proc_t");
		EXPECT_EQ(shown(m.mnt->mnt_sb), "");
		for (struct dentry *d : {top, other, status, pid})
			dput(d);
		mntput(m.mnt);
	});
}

TEST_F(Hooks, NewInodesTakeTheTransitionAndShowSeclabel)
{
	run_as_task([&] {
		load_labels();
		mount_result m = mount_with(&trans_type, nullptr);
		ASSERT_FALSE(IS_ERR(m.mnt)) << m.log;
		struct super_block *sb = m.mnt->mnt_sb;
		EXPECT_EQ(seombri_sb(sb)->behavior, LABEL_BY_TRANSITION);
		EXPECT_TRUE(seombri_sb(sb)->flags & MNT_SECLABEL);
		// The creator (kernel_t) and the file system (tmp_t) give new_t by the rule.
		struct inode *dir = d_inode(m.mnt->mnt_root);
		struct inode *inode = new_inode(sb);
		inode->i_mode = S_IFREG | 0600;
		const char *name = nullptr;
		void *value = nullptr;
		size_t len = 0;
		struct qstr q = QSTR_INIT("n", 1);
		struct security_hook_list *hp;
		// Stays -1 if no hook on the list belongs to the module, so the check after the loop fails
		// instead of passing unasked.
		int rc = -1;
		// The list is walked by hand to call this module's hook alone and see the name, value and
		// length it hands back.
		hlist_for_each_entry(hp, &security_hook_heads.inode_init_security, list)
			if (!strcmp(hp->lsm, "seombri"))
				rc = hp->hook.inode_init_security(inode, dir, &q, &name, &value, &len);
		EXPECT_EQ(rc, 0);
		EXPECT_STREQ(name, "seombri");
		// 23 characters and the NUL: the explicit length of 24 makes the comparison cover the NUL
		// too.
		EXPECT_EQ(std::string((char *)value, len), std::string("system_u:object_r:new_t\0", 24));
		kfree(value);
		EXPECT_EQ(seombri_inode(inode)->label_state, LABEL_DONE);
		EXPECT_EQ(context(seombri_inode(inode)->sid), "system_u:object_r:new_t") << "objects take object_r";
		iput(inode);
		EXPECT_EQ(shown(sb), ",seclabel");
		mntput(m.mnt);

		mount_result c = mount_with(&trans_type, "rootcontext=system_u:system_r:ctx_t");
		ASSERT_FALSE(IS_ERR(c.mnt)) << c.log;
		EXPECT_EQ(shown(c.mnt->mnt_sb), ",rootcontext=system_u:system_r:ctx_t,seclabel");
		mntput(c.mnt);
	});
}

TEST_F(Hooks, TheLabelAttributeIsGuarded)
{
	run_as_task([&] {
		load_labels();
		mount_result m = mount_with(&trans_type, nullptr);
		ASSERT_FALSE(IS_ERR(m.mnt)) << m.log;
		struct dentry *f = add(m.mnt->mnt_root, "f", S_IFREG | 0644);
		struct inode *inode = d_inode(f);
		EXPECT_EQ(label_of(inode), "system_u:object_r:new_t");
		records();
		// No unlabelled state to go back to, whoever asks.
		EXPECT_EQ(security_inode_removexattr(f, XATTR_NAME_SEOMBRI), -EACCES);
		// The name's 17 bytes, copied only when they fit.
		char buf[32];
		// Filled with x so that the first call, one byte too small, can be seen to write nothing
		// while it still returns the 17 bytes needed.
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(security_inode_listsecurity(inode, buf, 16), 17);
		EXPECT_EQ(buf[0], 'x');
		EXPECT_EQ(security_inode_listsecurity(inode, buf, 17), 17);
		EXPECT_EQ(std::string(buf, 17), std::string("security.seombri\0", 17));
		EXPECT_EQ(security_inode_copy_up_xattr(XATTR_NAME_SEOMBRI), 1);
		EXPECT_EQ(security_inode_copy_up_xattr("security.other"), -EOPNOTSUPP);
		struct cred *c = nullptr;
		// Given a null credential, the hook makes one and hands it over. Its new_file_sid carries
		// the label of f, so a file created under it is labelled like the original. It is not
		// installed here, so abort_creds() releases it.
		EXPECT_EQ(security_inode_copy_up(f, &c), 0);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(context(seombri_cred(c)->new_file_sid), "system_u:object_r:new_t");
		abort_creds(c);

		// An invalid context needs MAC-admin: without it one record and -EINVAL.
		const char bad[] = "system_u:object_r:no_such_t";
		{
			cred_test::without_capability no_admin(CAP_MAC_ADMIN);
			EXPECT_EQ(security_inode_setxattr(f, XATTR_NAME_SEOMBRI, bad, sizeof(bad) - 1, 0), -EINVAL);
		}
		auto recs = records();
		ASSERT_EQ(recs.size(), 1u);
		EXPECT_EQ(recs[0].type, AUDIT_SEOMBRI_ERR);
		EXPECT_EQ(recs[0].text, "op=setxattr invalid_context=\"system_u:object_r:no_such_t\"");
		// With it the context is kept as given.
		EXPECT_EQ(security_inode_setxattr(f, XATTR_NAME_SEOMBRI, bad, sizeof(bad) - 1, 0), 0);
		// The first call decides whether the change is allowed; this one, which follows once the
		// value is stored, puts the new SID on the inode.
		security_inode_post_setxattr(f, XATTR_NAME_SEOMBRI, bad, sizeof(bad) - 1, 0);
		EXPECT_EQ(seombri_inode(inode)->label_state, LABEL_DONE);
		char *ctx = nullptr;
		u32 len = 0;
		// The forced lookup returns the text as it was set; the plain one would answer with the
		// unlabeled context for a type the policy lacks.
		ASSERT_EQ(security_sid_to_string_force(&seombri_state, seombri_inode(inode)->sid, &ctx, &len), 0);
		EXPECT_STREQ(ctx, bad);
		kfree(ctx);
		void *shown_ctx = nullptr;
		// The length counts the NUL, 28 for 27 characters, though the value was set without one.
		int n = security_inode_getsecurity(inode, "seombri", &shown_ctx, true);
		EXPECT_EQ(n, (int)sizeof(bad)) << "MAC-admin sees the context as it was set";
		if (n > 0)
			EXPECT_STREQ((char *)shown_ctx, bad);
		kfree(shown_ctx);
		EXPECT_TRUE(records().empty());
		dput(f);
		mntput(m.mnt);
	});
}

} // namespace
