// Access control lists on the host: which lists are valid, the access check for owners,
// named users, groups and others, inheritance from a directory's default list, chmod's
// rewrite, the xattr value format, and the two handlers with the permission check on a
// library file system whose get_acl and set_acl keep the lists in memory.
#include "vfs_fixture.h"
#include "../../kernel/tests/cred_fixture.h"

#include <map>
#include <string>
#include <vector>

#include <ombri/cred.h>
#include <ombri/fs_struct.h>
#include <ombri/namei.h>
#include <ombri/posix_acl.h>
#include <ombri/posix_acl_xattr.h>
#include <ombri/xattr.h>

using namespace vfs_test;

namespace {

// Drives the ACL code from small tables of tag, permission and id. make_acl builds a list from a
// table, and entries_of with text turns a list back into a string, so that lists are compared, and
// printed on failure, as text. Some tests call the list functions directly; others go through
// acl_fs, whose inode operations memacl_get and memacl_set keep lists in the global acl_store.
// Tests that switch to another user with become go back to uid 0 before they set up the next step.
struct entry {
	short tag;
	unsigned short perm;
	unsigned int id = (unsigned int)ACL_UNDEFINED_ID;
};

// Keeps the entries in the order given and checks nothing, so that invalid lists can be built too.
// The caller owns the reference and releases it.
struct posix_acl *make_acl(const std::vector<entry> &es)
{
	struct posix_acl *acl = posix_acl_alloc((int)es.size(), GFP_KERNEL);
	for (size_t i = 0; i < es.size(); i++) {
		acl->a_entries[i].e_tag = es[i].tag;
		acl->a_entries[i].e_perm = es[i].perm;
		// Group entries are written through e_uid as well, which relies on e_uid and e_gid sharing
		// storage; entries_of reads them back through e_gid.
		acl->a_entries[i].e_uid = KUIDT_INIT(es[i].id);
	}
	return acl;
}

// A null list gives an empty vector. Ids of entries that are neither named users nor named groups
// are replaced by ACL_UNDEFINED_ID, so whatever the list holds there cannot upset a comparison.
std::vector<entry> entries_of(const struct posix_acl *acl)
{
	std::vector<entry> v;
	for (unsigned int i = 0; acl && i < acl->a_count; i++) {
		const struct posix_acl_entry &e = acl->a_entries[i];
		bool named = e.e_tag == ACL_USER || e.e_tag == ACL_GROUP;
		v.push_back({e.e_tag, e.e_perm, named ? __kuid_val(e.e_uid) : (unsigned int)ACL_UNDEFINED_ID});
	}
	return v;
}

// For example {UO, 6} and {U, 7, 1000} become "1:6 2:7:1000 ".
std::string text(const std::vector<entry> &v)
{
	std::string s;
	for (const entry &e : v) {
		s += std::to_string(e.tag) + ":" + std::to_string(e.perm);
		if (e.id != (unsigned int)ACL_UNDEFINED_ID)
			s += ":" + std::to_string(e.id);
		s += " ";
	}
	return s;
}

constexpr short UO = ACL_USER_OBJ, U = ACL_USER, GO = ACL_GROUP_OBJ, G = ACL_GROUP, M = ACL_MASK, O = ACL_OTHER;

TEST(PosixAcl, Validity)
{
	struct row {
		const char *what;
		std::vector<entry> es;
		int want;
	};
	// Taken together the rows ask for owner, named users, group, named groups, mask, other, in
	// that order, with the mask required once there is a named entry. Order counts between tags
	// but not between ids: users 7 then 5 pass, while 5, 7, 5 fails although the twins are not
	// neighbours.
	const row rows[] = {
		{"owner, group and other alone", {{UO, 6}, {GO, 4}, {O, 4}}, 0},
		{"a named user without a mask", {{UO, 6}, {U, 6, 5}, {GO, 4}, {O, 4}}, -EINVAL},
		{"a named user with a mask", {{UO, 6}, {U, 6, 5}, {GO, 4}, {M, 6}, {O, 4}}, 0},
		{"a mask without named entries", {{UO, 6}, {GO, 4}, {M, 4}, {O, 4}}, 0},
		{"a named group without a mask", {{UO, 6}, {GO, 4}, {G, 4, 3}, {O, 4}}, -EINVAL},
		{"a named group with a mask", {{UO, 6}, {GO, 4}, {G, 4, 3}, {M, 4}, {O, 4}}, 0},
		{"group before owner", {{GO, 4}, {UO, 6}, {O, 4}}, -EINVAL},
		{"a named user after the group", {{UO, 6}, {GO, 4}, {U, 6, 5}, {M, 6}, {O, 4}}, -EINVAL},
		{"two others", {{UO, 6}, {GO, 4}, {O, 4}, {O, 4}}, -EINVAL},
		{"no other", {{UO, 6}, {GO, 4}}, -EINVAL},
		{"no owner", {{GO, 4}, {O, 4}}, -EINVAL},
		{"two owners", {{UO, 6}, {UO, 6}, {GO, 4}, {O, 4}}, -EINVAL},
		{"the same user twice", {{UO, 6}, {U, 6, 5}, {U, 4, 5}, {GO, 4}, {M, 6}, {O, 4}}, -EINVAL},
		{"the same user twice, apart", {{UO, 6}, {U, 6, 5}, {U, 4, 7}, {U, 4, 5}, {GO, 4}, {M, 6}, {O, 4}}, -EINVAL},
		{"users out of id order", {{UO, 6}, {U, 6, 7}, {U, 4, 5}, {GO, 4}, {M, 6}, {O, 4}}, 0},
		{"the same group twice", {{UO, 6}, {GO, 4}, {G, 4, 3}, {G, 4, 3}, {M, 4}, {O, 4}}, -EINVAL},
		{"a user and a group of one id", {{UO, 6}, {U, 6, 5}, {GO, 4}, {G, 4, 5}, {M, 6}, {O, 4}}, 0},
		{"a named user without an id", {{UO, 6}, {U, 6}, {GO, 4}, {M, 6}, {O, 4}}, -EINVAL},
		{"a permission bit past execute", {{UO, 8}, {GO, 4}, {O, 4}}, -EINVAL},
		{"an unknown tag", {{UO, 6}, {0x40, 4}, {GO, 4}, {O, 4}}, -EINVAL},
		{"empty", {}, -EINVAL},
	};
	run_in_task([&] {
		for (const row &r : rows) {
			struct posix_acl *acl = make_acl(r.es);
			EXPECT_EQ(posix_acl_valid(&init_user_ns, acl), r.want) << r.what;
			posix_acl_release(acl);
		}
	});
}

// A file of owner 10 and group 100 with the given list, asked by a caller of uid, gid and
// supplementary groups.
int check(const std::vector<entry> &es, uid_t uid, gid_t gid, std::vector<gid_t> groups, int want)
{
	cred_test::boot_once();
	cred_test::become(uid, gid);
	struct group_info *gi = groups_alloc((int)groups.size());
	for (size_t i = 0; i < groups.size(); i++)
		gi->gid[i] = KGIDT_INIT(groups[i]);
	// Group membership is looked up by binary search, so the array must be sorted before it is
	// installed.
	groups_sort(gi);
	EXPECT_EQ(set_current_groups(gi), 0);
	// The credentials hold a reference of their own by now; this drops the one from groups_alloc.
	put_group_info(gi);
	struct inode inode = {};
	inode.i_uid = KUIDT_INIT(10);
	inode.i_gid = KGIDT_INIT(100);
	struct posix_acl *acl = make_acl(es);
	// The answer is kept in a variable so that the list is released and the caller is root again
	// before it is returned.
	int ret = posix_acl_permission(&inode, acl, want);
	posix_acl_release(acl);
	cred_test::become(0, 0);
	return ret;
}

TEST(PosixAcl, Permission)
{
	run_in_task([] {
		// User 1000 holds 7, but the mask leaves 7 & 4 = 4, so only reading passes. Uid 10 owns
		// the file and is judged by 6 without the mask. Uid 2000 matches no entry and falls to
		// other, which has 0.
		const std::vector<entry> named = {{UO, 6}, {U, 7, 1000}, {GO, 4}, {M, 4}, {O, 0}};
		EXPECT_EQ(check(named, 1000, 1000, {}, MAY_READ), 0);
		EXPECT_EQ(check(named, 1000, 1000, {}, MAY_WRITE), -EACCES) << "the mask r-- limits a named rwx user";
		EXPECT_EQ(check(named, 1000, 1000, {}, MAY_EXEC), -EACCES);
		EXPECT_EQ(check(named, 10, 10, {}, MAY_READ | MAY_WRITE), 0) << "no mask for the owner";
		EXPECT_EQ(check(named, 10, 10, {}, MAY_EXEC), -EACCES) << "the owner's entry decides alone";
		EXPECT_EQ(check(named, 2000, 2000, {}, MAY_READ), -EACCES);

		// Group 100 (the file's) lacks write; group 200's entry has it; other has it too.
		const std::vector<entry> groups = {{UO, 6}, {GO, 4}, {G, 6, 200}, {M, 6}, {O, 6}};
		EXPECT_EQ(check(groups, 2000, 100, {}, MAY_WRITE), -EACCES)
			<< "a matching group entry that lacks the bits denies, whatever other grants";
		EXPECT_EQ(check(groups, 2000, 100, {}, MAY_READ), 0);
		EXPECT_EQ(check(groups, 2000, 100, {200}, MAY_WRITE), 0) << "another matching group entry grants";
		EXPECT_EQ(check(groups, 2000, 300, {}, MAY_WRITE), 0) << "no group matches: other decides";
		// In group 100 the caller gets 6 & 4 = 4 and may not write; in group 300 it falls to
		// other, whose 6 is not masked.
		const std::vector<entry> masked = {{UO, 6}, {GO, 6}, {G, 6, 200}, {M, 4}, {O, 6}};
		EXPECT_EQ(check(masked, 2000, 100, {}, MAY_WRITE), -EACCES) << "the mask holds for the file's group";
		EXPECT_EQ(check(masked, 2000, 300, {}, MAY_WRITE), 0) << "not for other";
		// The caller is neither the owner nor in group 100, so the walk runs off the end of the
		// list without a decision.
		EXPECT_EQ(check({{UO, 6}, {GO, 4}}, 2000, 300, {}, MAY_READ), -EIO) << "no entry for other";
		// Here other would grant reading, but the unknown tag stands before it and ends the walk
		// with an error.
		EXPECT_EQ(check({{UO, 6}, {0x40, 4}, {O, 4}}, 2000, 300, {}, MAY_READ), -EIO);
	});
}

TEST(PosixAcl, ModeEquivalence)
{
	run_in_task([] {
		// The type and the set-user-ID bit are there to show that only the nine permission bits
		// are replaced: 6, 4 and 1 give 0641.
		umode_t mode = S_IFREG | S_ISUID | 0777;
		struct posix_acl *acl = make_acl({{UO, 6}, {GO, 4}, {O, 1}});
		EXPECT_EQ(posix_acl_equiv_mode(acl, &mode), 0);
		EXPECT_EQ(mode, S_IFREG | S_ISUID | 0641);
		posix_acl_release(acl);
		acl = make_acl({{UO, 7}, {U, 7, 5}, {GO, 4}, {M, 5}, {O, 0}});
		// A result of 1 says that the list holds more than a mode can express. The mode is updated
		// all the same, from owner 7, mask 5 and other 0.
		EXPECT_EQ(posix_acl_equiv_mode(acl, &mode), 1);
		EXPECT_EQ(mode, S_IFREG | S_ISUID | 0750) << "the mask stands for the group bits";
		posix_acl_release(acl);
		acl = posix_acl_from_mode(0751, GFP_KERNEL);
		EXPECT_EQ(text(entries_of(acl)), text({{UO, 7}, {GO, 5}, {O, 1}}));
		posix_acl_release(acl);
	});
}

// ---- a file system whose lists live in memory ----

std::map<std::pair<const struct inode *, int>, struct posix_acl *> acl_store;

// The store keeps its own reference and the caller gets another to release. Null means that no
// list is stored.
struct posix_acl *memacl_get(struct inode *inode, int type)
{
	auto it = acl_store.find({inode, type});
	return it == acl_store.end() ? nullptr : posix_acl_dup(it->second);
}

int memacl_set(struct inode *inode, struct posix_acl *acl, int type)
{
	// An access list and the mode must agree. posix_acl_update_mode works out the new mode and
	// sets acl to null when the mode alone says everything, in which case null is what gets stored
	// below. The inode's mode changes only after the call has succeeded.
	if (type == ACL_TYPE_ACCESS && acl) {
		umode_t mode;
		int error = posix_acl_update_mode(inode, &mode, &acl);
		if (error)
			return error;
		inode->i_mode = mode;
	}
	// The first use of a key creates a null slot, and a removed list leaves one, so the release
	// and the dup here both have to cope with null.
	struct posix_acl *&slot = acl_store[{inode, type}];
	posix_acl_release(slot);
	slot = posix_acl_dup(acl);
	// The inode's cached list has to follow the store, or later checks would be answered from the
	// old one.
	set_cached_acl(inode, type, acl);
	return 0;
}

const struct inode_operations memacl_iops = {.get_acl = memacl_get, .set_acl = memacl_set};
const struct xattr_handler *const memacl_handlers[] = {&posix_acl_access_xattr_handler,
						       &posix_acl_default_xattr_handler, nullptr};

struct acl_fs {
	libtest fs;
	acl_fs()
	{
		fs.sb->s_flags |= SB_POSIXACL;
		fs.sb->s_xattr = (const void *const *)memacl_handlers;
	}
	~acl_fs()
	{
		// The keys are inode addresses. Emptying the store here keeps a later file system, whose
		// inodes may land on the same addresses, from finding these lists. The body runs before
		// the member fs is destroyed.
		for (auto &kv : acl_store)
			posix_acl_release(kv.second);
		acl_store.clear();
	}
	struct dentry *add(const char *name, umode_t mode)
	{
		struct dentry *d = fs.add(fs.root, name, mode);
		d->d_inode->i_op = &memacl_iops;
		d->d_inode->i_opflags |= IOP_XATTR;
		return d;
	}
};

// An inode that never keeps its lists (an overlay's, whose lists are the real inode's)
// sees a change made below it at its next check; a caching one keeps the list it read.
TEST(PosixAcl, ListsNotCachedAreReadAtEveryCheck)
{
	run_in_task([] {
		cred_test::boot_once();
		acl_fs afs;
		for (bool cached : {true, false}) {
			SCOPED_TRACE(cached ? "cached" : "not cached");
			struct dentry *d = afs.add(cached ? "cached" : "uncached", S_IFREG | 0640);
			struct inode *f = d->d_inode;
			// The marker must be set before the first store: set_cached_acl leaves it in place, as
			// the check of i_acl below confirms, so this inode never holds a list.
			if (!cached)
				f->i_acl = f->i_default_acl = (struct posix_acl *)ACL_DONT_CACHE;
			struct posix_acl *grant = make_acl({{UO, 6}, {U, 6, 1000}, {GO, 4}, {M, 6}, {O, 0}});
			ASSERT_EQ(memacl_set(f, grant, ACL_TYPE_ACCESS), 0);
			posix_acl_release(grant);
			EXPECT_EQ(f->i_acl == ACL_DONT_CACHE, !cached);
			cred_test::become(1000, 1000);
			EXPECT_EQ(inode_permission(f, MAY_WRITE), 0);
			cred_test::become(0, 0);
			// The stored list loses its named entry behind the inode's back.
			struct posix_acl *&slot = acl_store[{f, ACL_TYPE_ACCESS}];
			posix_acl_release(slot);
			// The store takes over the reference from make_acl, so it is not released here.
			// set_cached_acl is not called either, which leaves a caching inode with the first
			// list.
			slot = make_acl({{UO, 6}, {GO, 4}, {M, 6}, {O, 0}});
			cred_test::become(1000, 1000);
			// The first list gives user 1000 6 & 6, which allows writing. The new one has no entry
			// for that user, who falls to other with 0.
			EXPECT_EQ(inode_permission(f, MAY_WRITE), cached ? 0 : -EACCES);
			cred_test::become(0, 0);
			// Forgetting drops a list that was kept but must not clear the marker, or the inode
			// would start caching from its next check.
			forget_all_cached_acls(f);
			EXPECT_EQ(f->i_acl == ACL_DONT_CACHE, !cached);
		}
	});
}

TEST(PosixAcl, InheritanceFromTheDefaultList)
{
	run_in_task([] {
		acl_fs afs;
		struct inode *dir = afs.add("d", S_IFDIR | 0755)->d_inode;
		struct posix_acl *def = make_acl({{UO, 7}, {GO, 5}, {O, 5}});
		ASSERT_EQ(set_posix_acl(dir, ACL_TYPE_DEFAULT, def), 0);
		posix_acl_release(def);

		struct posix_acl *dacl, *acl;
		// Each class keeps the bits that both sides allow: 0666 against 7, 5, 5 gives 0644.
		umode_t mode = S_IFREG | 0666;
		ASSERT_EQ(posix_acl_create(dir, &mode, &dacl, &acl), 0);
		EXPECT_EQ(acl, nullptr) << "the three base entries: the mode says everything";
		EXPECT_EQ(dacl, nullptr) << "a file keeps no default list";
		EXPECT_EQ(mode, S_IFREG | 0644);

		def = make_acl({{UO, 7}, {U, 7, 5}, {GO, 5}, {M, 7}, {O, 0}});
		ASSERT_EQ(set_posix_acl(dir, ACL_TYPE_DEFAULT, def), 0);
		posix_acl_release(def);
		// Owner is 7 & 6 = 6 and other 0. With a mask in the list the group bits go to the mask, 7
		// & 4 = 4, and the group entry stays 5.
		mode = S_IFREG | 0640;
		ASSERT_EQ(posix_acl_create(dir, &mode, &dacl, &acl), 0);
		ASSERT_NE(acl, nullptr) << "a named entry: the file gets an access list";
		EXPECT_EQ(text(entries_of(acl)), text({{UO, 6}, {U, 7, 5}, {GO, 5}, {M, 4}, {O, 0}}));
		EXPECT_EQ(mode, S_IFREG | 0640);
		posix_acl_release(acl);
		// The mode becomes owner 7, mask 7, other 0. Both lists come back with a reference for the
		// caller to release.
		mode = S_IFDIR | 0777;
		ASSERT_EQ(posix_acl_create(dir, &mode, &dacl, &acl), 0);
		ASSERT_NE(dacl, nullptr) << "a directory inherits the default list itself";
		EXPECT_EQ(text(entries_of(dacl)), text({{UO, 7}, {U, 7, 5}, {GO, 5}, {M, 7}, {O, 0}}));
		EXPECT_EQ(mode, S_IFDIR | 0770);
		posix_acl_release(acl);
		posix_acl_release(dacl);

		// No default list: the umask applies.
		struct inode *plain = afs.add("p", S_IFDIR | 0755)->d_inode;
		int saved = current->fs->umask;
		current->fs->umask = 027;
		mode = S_IFREG | 0666;
		ASSERT_EQ(posix_acl_create(plain, &mode, &dacl, &acl), 0);
		EXPECT_EQ(mode, S_IFREG | 0640);
		EXPECT_EQ(acl, nullptr);
		current->fs->umask = saved;
		// This uses dir, which still has its default list, so it is the link type and not a
		// missing list that leaves the mode alone.
		mode = S_IFLNK | 0777;
		ASSERT_EQ(posix_acl_create(dir, &mode, &dacl, &acl), 0);
		EXPECT_EQ(mode, S_IFLNK | 0777) << "a symbolic link takes nothing";
	});
}

TEST(PosixAcl, ChmodRewritesTheAccessList)
{
	run_in_task([] {
		acl_fs afs;
		struct inode *f = afs.add("f", S_IFREG | 0644)->d_inode;
		struct posix_acl *acl = make_acl({{UO, 6}, {U, 7, 5}, {GO, 4}, {M, 7}, {O, 4}});
		ASSERT_EQ(set_posix_acl(f, ACL_TYPE_ACCESS, acl), 0);
		posix_acl_release(acl);
		// posix_acl_chmod is called directly, so the test sets the inode's mode itself first. From
		// 0751 the owner entry takes 7, the mask 5 and other 1; the named user's 7 and the group's
		// 4 stay as they were.
		f->i_mode = S_IFREG | 0751;
		ASSERT_EQ(posix_acl_chmod(f, 0751), 0);
		acl = get_acl(f, ACL_TYPE_ACCESS);
		EXPECT_EQ(text(entries_of(acl)), text({{UO, 7}, {U, 7, 5}, {GO, 4}, {M, 5}, {O, 1}}))
			<< "the mask, not the group entry, takes the group bits";
		posix_acl_release(acl);
		// Setting a default list on a file, and removing it.
		acl = make_acl({{UO, 6}, {GO, 4}, {O, 4}});
		// The list itself is valid, so the refusal comes from the inode not being a directory.
		// Removing a default list that was never there succeeds.
		EXPECT_EQ(set_posix_acl(f, ACL_TYPE_DEFAULT, acl), -EACCES);
		EXPECT_EQ(set_posix_acl(f, ACL_TYPE_DEFAULT, nullptr), 0);
		// Not the owner, without CAP_FOWNER.
		f->i_uid = KUIDT_INIT(77);
		{
			// The capability is missing only inside this block. The next call has it again and so
			// gets as far as the validity check, which fails for a named user without a mask.
			cred_test::without_capability no_fowner(CAP_FOWNER);
			EXPECT_EQ(set_posix_acl(f, ACL_TYPE_ACCESS, acl), -EPERM);
		}
		posix_acl_release(acl);
		acl = make_acl({{UO, 6}, {U, 6, 5}, {GO, 4}, {O, 4}});
		EXPECT_EQ(set_posix_acl(f, ACL_TYPE_ACCESS, acl), -EINVAL) << "an invalid list";
		posix_acl_release(acl);
	});
}

TEST(PosixAcl, XattrFormat)
{
	run_in_task([] {
		struct posix_acl *acl = make_acl({{UO, 6}, {U, 7, 1000}, {GO, 4}, {M, 6}, {O, 0}});
		// A null buffer asks for the size alone: 4 bytes of header and 8 for each of five entries,
		// 44 in all. A buffer of 43 is then one byte short.
		EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0), 4 + 8 * 5);
		unsigned char buf[64];
		memset(buf, 0xAA, sizeof(buf));
		EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, buf, 43), -ERANGE);
		EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, buf, 44), 44);
		// Fields are little-endian: two bytes of tag, two of permissions, four of id. Id 1000 is
		// 0x3e8, stored as e8 03 00 00, and entries without an id carry all ones.
		const unsigned char want[44] = {
			2, 0, 0, 0,                                 // version
			1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,         // user::rw-
			2, 0, 7, 0, 0xe8, 0x03, 0, 0,               // user:1000:rwx
			4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,         // group::r--
			0x10, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,      // mask::rw-
			0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,      // other::---
		};
		EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
		// The fill byte just past the value shows that nothing was written beyond 44 bytes.
		EXPECT_EQ(buf[44], 0xAA);
		posix_acl_release(acl);

		struct posix_acl *back = posix_acl_from_xattr(&init_user_ns, want, sizeof(want));
		ASSERT_FALSE(IS_ERR_OR_NULL(back));
		EXPECT_EQ(text(entries_of(back)), text({{UO, 6}, {U, 7, 1000}, {GO, 4}, {M, 6}, {O, 0}}));
		posix_acl_release(back);

		// The length is right for one entry, so only the version can be the cause of the refusal.
		unsigned char v1[12] = {1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0};
		EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, v1, sizeof(v1)), ERR_PTR(-EOPNOTSUPP));
		// A value must be 4 bytes plus a multiple of 8: 11 and 13 cut an entry, and 3 does not
		// even hold the header.
		EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, want, 11), ERR_PTR(-EINVAL));
		EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, want, 13), ERR_PTR(-EINVAL));
		EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, want, 3), ERR_PTR(-EINVAL));
		EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, want, 4), nullptr) << "a header alone: no list";
		EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, nullptr, 0), nullptr);
		unsigned char bad[12] = {2, 0, 0, 0, 0x40, 0, 6, 0, 0, 0, 0, 0};
		EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, bad, sizeof(bad)), ERR_PTR(-EINVAL)) << "unknown tag";
		unsigned char noid[12] = {2, 0, 0, 0, 2, 0, 6, 0, 0xff, 0xff, 0xff, 0xff};
		EXPECT_EQ(posix_acl_from_xattr(&init_user_ns, noid, sizeof(noid)), ERR_PTR(-EINVAL)) << "a user without an id";
	});
}

// Through the handlers and the permission check: the access list decides for a named
// user, and chmod-equivalent lists are stored as the mode alone.
TEST(PosixAcl, HandlersAndPermissionCheck)
{
	run_in_task([] {
		cred_test::boot_once();
		acl_fs afs;
		struct dentry *d = afs.add("f", S_IFREG | 0640);
		struct inode *f = d->d_inode;
		// The list gives owner 6, user 1000 6, group 4, mask 6 and other 0, so storing it turns
		// the mode from 0640 into 0660.
		const unsigned char value[44] = {
			2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 6, 0, 0xe8, 0x03, 0, 0,
			4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff, 0x10, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,
			0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
		};
		cred_test::become(1000, 1000);
		EXPECT_EQ(inode_permission(f, MAY_WRITE), -EACCES) << "no list yet: other has nothing";
		cred_test::become(0, 0);
		ASSERT_EQ(vfs_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, value, sizeof(value), 0), 0);
		EXPECT_EQ(f->i_mode, S_IFREG | 0660) << "the mask shows as the group bits";
		unsigned char back[64];
		EXPECT_EQ(vfs_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, back, sizeof(back)), 44);
		EXPECT_EQ(memcmp(back, value, 44), 0);
		EXPECT_EQ(vfs_getxattr(d, XATTR_NAME_POSIX_ACL_DEFAULT, back, sizeof(back)), -ENODATA);
		cred_test::become(1000, 1000);
		EXPECT_EQ(inode_permission(f, MAY_WRITE), 0) << "the named entry grants";
		EXPECT_EQ(inode_permission(f, MAY_EXEC), -EACCES);
		cred_test::become(0, 0);
		EXPECT_EQ(vfs_setxattr(d, XATTR_NAME_POSIX_ACL_DEFAULT, value, sizeof(value), 0), -EACCES)
			<< "a default list on a file";
		EXPECT_EQ(vfs_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, value, 11, 0), -EINVAL);
		// A list the mode can say is kept as the mode alone.
		const unsigned char base[28] = {2, 0, 0, 0, 1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff, 4, 0, 5, 0,
						0xff, 0xff, 0xff, 0xff, 0x20, 0, 1, 0, 0xff, 0xff, 0xff, 0xff};
		// Owner 7, group 5 and other 1 fit in the mode 0751. memacl_set therefore stores null, and
		// reading the attribute back finds no data.
		ASSERT_EQ(vfs_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, base, sizeof(base), 0), 0);
		EXPECT_EQ(f->i_mode, S_IFREG | 0751);
		EXPECT_EQ(vfs_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, back, sizeof(back)), -ENODATA);
		cred_test::become(1000, 1000);
		// The named entry went with the old list, so user 1000 is judged by other, whose 1 allows
		// only execution.
		EXPECT_EQ(inode_permission(f, MAY_WRITE), -EACCES);
		cred_test::become(0, 0);
	});
}

} // namespace
