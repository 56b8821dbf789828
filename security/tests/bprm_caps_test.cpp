// The capability rules of an exec, run on a program file of the dirtest file system with
// "security.capability" values written as a disk holds them: root's privilege, set-user-ID
// root, file capabilities with and without the effective flag, malformed and foreign
// values, the ambient set, and a set-id exec held back under no-new-privileges or a tracer
// that could not have claimed the privilege.
#include "../../fs/tests/dirtest_fs.h"

#include <string>

#include <ombri/binfmts.h>
#include <ombri/byteorder.h>
#include <ombri/capability.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/namei.h>
#include <ombri/xattr.h>
#include <uapi/ombri/securebits.h>

using namespace vfs_test;
using dirtest::mounted;

namespace {

constexpr u32 kBit(int cap) { return 1u << cap; }

// The attribute's bytes: revision and flags, then permitted and inheritable words.
std::string caps_value(u32 magic, u32 permitted, u32 inheritable, int words, u32 rootid = 0)
{
	std::string v;
	auto put = [&v](u32 w) {
		__le32 le = cpu_to_le32(w);
		v.append(reinterpret_cast<const char *>(&le), sizeof(le));
	};
	put(magic);
	for (int i = 0; i < words; i++) {
		put(i == 0 ? permitted : 0);
		put(i == 0 ? inheritable : 0);
	}
	if ((magic & VFS_CAP_REVISION_MASK) == VFS_CAP_REVISION_3)
		put(rootid);
	return v;
}

struct exec_case {
	const char *what;
	uid_t caller;             // uid and euid of the caller, with root's capabilities for 0
	int setuid_owner;         // -1: a plain program; else its set-user-ID owner
	std::string xattr;        // "security.capability", empty for none
	u32 ambient;              // the caller's ambient set (kept in its permitted and inheritable)
	int unsafe;
	bool untrusted_tracer;    // traced by a tracer without CAP_SYS_PTRACE
	int ret;
	u32 permitted, effective; // word 0 of the new sets; ~0u: every capability
	uid_t euid;
	bool elevated;
};

u32 word0(const kernel_cap_t &c) { return c.cap[0]; }

// A program file on its own mount, held by its path as an exec holds its file (the rules
// read only where it lies and its attribute).
struct program {
	mounted m;
	struct file file = {};
	explicit program(const char *dir) : m(dir)
	{
		EXPECT_EQ(sys_mknodat(AT_FDCWD, m.p("prog"), S_IFREG | 0755, 0), 0);
		EXPECT_EQ(kern_path((m.where + "/prog").c_str(), 0, &file.f_path), 0);
		file.f_inode = file.f_path.dentry->d_inode;
	}
	~program()
	{
		cred_test::become(0, 0);
		__vfs_removexattr(file.f_path.dentry, XATTR_NAME_CAPS);
		path_put(&file.f_path);
	}
	// Its "security.capability", none for an empty value.
	void set_caps(const std::string &value)
	{
		__vfs_removexattr(file.f_path.dentry, XATTR_NAME_CAPS);
		if (!value.empty())
			EXPECT_EQ(__vfs_setxattr(file.f_path.dentry, file.f_inode, XATTR_NAME_CAPS, value.data(), value.size(), 0),
				  0);
	}
	// An exec of it by the caller, as prepare_binprm leaves it for the rules.
	struct ombri_binprm exec(int setuid_owner = -1, int unsafe = 0)
	{
		struct ombri_binprm bprm = {};
		bprm.file = &file;
		bprm.filename = "prog";
		bprm.unsafe = unsafe;
		bprm.cred = prepare_creds();
		EXPECT_NE(bprm.cred, nullptr);
		if (setuid_owner >= 0)
			bprm.cred->euid = KUIDT_INIT(setuid_owner);
		return bprm;
	}
};

} // namespace

TEST(BprmCaps, ExecRulesTable)
{
	const u32 v2_eff = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
	const exec_case cases[] = {
		{"root runs a plain program", 0, -1, "", 0, 0, false, 0, ~0u, ~0u, 0, false},
		{"a user runs a plain program", 1000, -1, "", 0, 0, false, 0, 0, 0, 1000, false},
		{"set-user-ID root", 1000, 0, "", 0, 0, false, 0, ~0u, ~0u, 0, true},
		{"set-user-ID root without new privileges", 1000, 0, "", 0, LSM_UNSAFE_NO_NEW_PRIVS, false, 0, 0, 0, 1000,
		 true},
		{"set-user-ID root under an untrusted tracer", 1000, 0, "", 0, LSM_UNSAFE_PTRACE, true, 0, 0, 0, 1000, true},
		{"set-user-ID root under a trusted tracer", 1000, 0, "", 0, LSM_UNSAFE_PTRACE, false, 0, ~0u, ~0u, 0, true},
		{"file capabilities, effective", 1000, -1, caps_value(v2_eff, kBit(CAP_NET_RAW), 0, 2), 0, 0, false, 0,
		 kBit(CAP_NET_RAW), kBit(CAP_NET_RAW), 1000, true},
		{"file capabilities, not effective", 1000, -1, caps_value(VFS_CAP_REVISION_2, kBit(CAP_NET_RAW), 0, 2), 0,
		 0, false, 0, kBit(CAP_NET_RAW), 0, 1000, true},
		{"revision 1", 1000, -1, caps_value(VFS_CAP_REVISION_1, kBit(CAP_KILL), 0, 1), 0, 0, false, 0,
		 kBit(CAP_KILL), 0, 1000, true},
		{"another root's revision 3", 1000, -1, caps_value(VFS_CAP_REVISION_3, kBit(CAP_KILL), 0, 2, 1000), 0, 0,
		 false, 0, 0, 0, 1000, false},
		{"our root's revision 3", 1000, -1, caps_value(VFS_CAP_REVISION_3, kBit(CAP_KILL), 0, 2, 0), 0, 0, false, 0,
		 kBit(CAP_KILL), 0, 1000, true},
		{"a revision 2 value one word short", 1000, -1, caps_value(VFS_CAP_REVISION_2, kBit(CAP_KILL), 0, 1), 0, 0,
		 false, -EINVAL, 0, 0, 1000, false},
		{"an unknown revision", 1000, -1, caps_value(0x04000000, kBit(CAP_KILL), 0, 2), 0, 0, false, -EINVAL, 0, 0,
		 1000, false},
		{"the ambient set carries over", 1000, -1, "", kBit(CAP_NET_BIND_SERVICE), 0, false, 0,
		 kBit(CAP_NET_BIND_SERVICE), kBit(CAP_NET_BIND_SERVICE), 1000, false},
		{"file capabilities drop the ambient set", 1000, -1, caps_value(VFS_CAP_REVISION_2, kBit(CAP_KILL), 0, 2),
		 kBit(CAP_NET_BIND_SERVICE), 0, false, 0, kBit(CAP_KILL), 0, 1000, true},
	};
	run_in_task([&] {
		program prog("bprmcaps");
		for (const exec_case &c : cases) {
			cred_test::become(c.caller, c.caller);
			if (c.ambient) {
				struct cred *cr = prepare_creds();
				cr->cap_permitted.cap[0] |= c.ambient;
				cr->cap_inheritable.cap[0] |= c.ambient;
				cr->cap_ambient.cap[0] = c.ambient;
				commit_creds(cr);
			}
			prog.set_caps(c.xattr);
			struct ombri_binprm bprm = prog.exec(c.setuid_owner, c.unsafe);
			struct cred *tracer = nullptr;
			if (c.unsafe & LSM_UNSAFE_PTRACE) {
				tracer = prepare_creds();
				tracer->cap_effective = c.untrusted_tracer ? cap_empty_set() : cap_full_set();
				current->ptracer_cred = tracer;
			}
			std::string log = captured([&] { EXPECT_EQ(cap_bprm_set_creds(&bprm), c.ret) << c.what; });
			current->ptracer_cred = nullptr;
			if (tracer)
				abort_creds(tracer);
			const struct cred *n = bprm.cred;
			u32 full = cap_full_set().cap[0];
			EXPECT_EQ(word0(n->cap_permitted), c.permitted == ~0u ? full : c.permitted) << c.what;
			if (c.ret == 0) {
				EXPECT_EQ(word0(n->cap_effective), c.effective == ~0u ? full : c.effective) << c.what;
				EXPECT_EQ(n->euid.val, c.euid) << c.what;
				// The saved and file-system ids follow the effective one.
				EXPECT_EQ(n->suid.val, c.euid) << c.what;
				EXPECT_EQ(n->fsuid.val, c.euid) << c.what;
				EXPECT_EQ((bool)bprm.cap_elevated, c.elevated) << c.what;
			}
			if (c.ret == -EINVAL)
				EXPECT_NE(log.find("Invalid argument reading file caps for prog"), std::string::npos) << c.what << log;
			abort_creds(bprm.cred);
		}
	});
}

// A set-user-ID-root program that also carries file capabilities gets only those, with one
// warning per boot; SECURE_NOROOT takes root's privilege away from root itself.
TEST(BprmCaps, SetuidRootWithFileCapsAndNoRoot)
{
	run_in_task([&] {
		program prog("bprmroot");
		prog.set_caps(caps_value(VFS_CAP_REVISION_2, kBit(CAP_KILL), 0, 2));
		const char *warning = "warning: `prog' has both setuid-root and effective capabilities. Therefore not "
				      "raising all capabilities.";
		for (int round = 0; round < 2; round++) {
			cred_test::become(1000, 1000);
			struct ombri_binprm bprm = prog.exec(0);
			std::string log = captured([&] { EXPECT_EQ(cap_bprm_set_creds(&bprm), 0); });
			EXPECT_EQ(word0(bprm.cred->cap_permitted), kBit(CAP_KILL));
			EXPECT_EQ(count_of(log, warning), round == 0 ? 1u : 0u) << log;
			abort_creds(bprm.cred);
		}
		prog.set_caps("");

		cred_test::become(0, 0);
		struct cred *cr = prepare_creds();
		cr->securebits |= issecure_mask(SECURE_NOROOT);
		commit_creds(cr);
		struct ombri_binprm bprm = prog.exec();
		EXPECT_EQ(cap_bprm_set_creds(&bprm), 0);
		EXPECT_TRUE(cap_isclear(bprm.cred->cap_permitted));
		EXPECT_TRUE(cap_isclear(bprm.cred->cap_effective));
		abort_creds(bprm.cred);
	});
}

// A program that needs its file capabilities effective refuses to run without all of them:
// one the bounding set has dropped fails the exec with -EPERM and nothing permitted; the same
// file without the effective flag runs with what is left.
TEST(BprmCaps, EffectiveFileCapsOutsideTheBoundingSet)
{
	run_in_task([&] {
		program prog("bprmbset");
		const u32 wanted = kBit(CAP_NET_RAW) | kBit(CAP_KILL);
		for (u32 magic : {(u32)(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE), (u32)VFS_CAP_REVISION_2}) {
			prog.set_caps(caps_value(magic, wanted, 0, 2));
			cred_test::become(1000, 1000);
			struct cred *cr = prepare_creds();
			cap_lower(cr->cap_bset, CAP_NET_RAW);
			commit_creds(cr);
			struct ombri_binprm bprm = prog.exec();
			bool effective = magic & VFS_CAP_FLAGS_EFFECTIVE;
			EXPECT_EQ(cap_bprm_set_creds(&bprm), effective ? -EPERM : 0) << magic;
			EXPECT_EQ(word0(bprm.cred->cap_permitted), effective ? 0u : kBit(CAP_KILL)) << magic;
			abort_creds(bprm.cred);
		}
	});
}

// "security.capability" as a caller reads it through the capability module: a revision-3
// value for root id 0 is the revision-2 value it stands for (effective flag kept), another
// root's value is shown as it is, root id -1 cannot be shown, and a malformed value is
// refused. A write by someone else takes the value away.
TEST(BprmCaps, AttributeAsTheCallerReadsIt)
{
	run_in_task([&] {
		program prog("capread");
		struct inode *inode = prog.file.f_inode;
		const u32 rev3e = VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE;
		struct {
			std::string stored;
			int ret;
			std::string shown;
		} cases[] = {
			{caps_value(rev3e, kBit(CAP_NET_RAW), kBit(CAP_KILL), 2, 0), 20,
			 caps_value(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, kBit(CAP_NET_RAW), kBit(CAP_KILL), 2)},
			{caps_value(VFS_CAP_REVISION_3, kBit(CAP_NET_RAW), 0, 2, 0), 20,
			 caps_value(VFS_CAP_REVISION_2, kBit(CAP_NET_RAW), 0, 2)},
			{caps_value(VFS_CAP_REVISION_3, kBit(CAP_NET_RAW), 0, 2, 1000), 24,
			 caps_value(VFS_CAP_REVISION_3, kBit(CAP_NET_RAW), 0, 2, 1000)},
			{caps_value(VFS_CAP_REVISION_3, kBit(CAP_NET_RAW), 0, 2, 0xffffffff), -EOVERFLOW, ""},
			{caps_value(VFS_CAP_REVISION_2, kBit(CAP_KILL), 0, 2), 20, caps_value(VFS_CAP_REVISION_2, kBit(CAP_KILL), 0, 2)},
			// A revision-2 header on 24 bytes, a revision-1 value: neither is served.
			{caps_value(VFS_CAP_REVISION_2, 0, 0, 2) + std::string(4, '\0'), -EINVAL, ""},
			{caps_value(VFS_CAP_REVISION_1, kBit(CAP_KILL), 0, 1), -EINVAL, ""},
		};
		for (const auto &c : cases) {
			prog.set_caps(c.stored);
			void *buffer = nullptr;
			EXPECT_EQ(security_inode_getsecurity(inode, "capability", &buffer, true), c.ret) << c.stored.size();
			if (c.ret > 0) {
				ASSERT_NE(buffer, nullptr);
				EXPECT_EQ(std::string(static_cast<char *>(buffer), (size_t)c.ret), c.shown);
			}
			kfree(buffer);
			// Without alloc only the size comes back.
			buffer = nullptr;
			EXPECT_EQ(security_inode_getsecurity(inode, "capability", &buffer, false), c.ret);
			EXPECT_EQ(buffer, nullptr);
		}
		EXPECT_EQ(security_inode_getsecurity(inode, "other", nullptr, false), -EOPNOTSUPP);

		prog.set_caps(caps_value(VFS_CAP_REVISION_2, kBit(CAP_KILL), 0, 2));
		EXPECT_EQ(security_inode_need_killpriv(prog.file.f_path.dentry), 1);
		EXPECT_EQ(security_inode_killpriv(prog.file.f_path.dentry), 0);
		EXPECT_EQ(security_inode_need_killpriv(prog.file.f_path.dentry), 0);
		EXPECT_EQ(security_inode_killpriv(prog.file.f_path.dentry), -ENODATA) << "nothing left to remove";
	});
}

// A value about to be stored: checked for its form and for the writer's right to give file
// capabilities, and stored as revision 3 unless an administrator wrote revision 2.
TEST(BprmCaps, StoredValuesAreCheckedAndConverted)
{
	run_in_task([&] {
		program prog("capconv");
		struct dentry *d = prog.file.f_path.dentry;
		const u32 rev2e = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
		struct {
			std::string in;
			int ret;
			std::string out;
		} cases[] = {
			{caps_value(rev2e, kBit(CAP_NET_RAW), 0, 2), 20, caps_value(rev2e, kBit(CAP_NET_RAW), 0, 2)},
			{caps_value(VFS_CAP_REVISION_3, kBit(CAP_KILL), 1, 2, 0), 24,
			 caps_value(VFS_CAP_REVISION_3, kBit(CAP_KILL), 1, 2, 0)},
			{caps_value(VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE, kBit(CAP_KILL), 0, 2, 1000), 24,
			 caps_value(VFS_CAP_REVISION_3 | VFS_CAP_FLAGS_EFFECTIVE, kBit(CAP_KILL), 0, 2, 1000)},
			{caps_value(VFS_CAP_REVISION_3, kBit(CAP_KILL), 0, 2, 0xffffffff), -EINVAL, ""},
			{caps_value(VFS_CAP_REVISION_1, kBit(CAP_KILL), 0, 1), -EINVAL, ""},
			{caps_value(VFS_CAP_REVISION_2, kBit(CAP_KILL), 0, 2).substr(0, 19), -EINVAL, ""},
			{caps_value(VFS_CAP_REVISION_3, kBit(CAP_KILL), 0, 2, 0).substr(0, 20), -EINVAL, ""},
		};
		for (const auto &c : cases) {
			void *value = kmalloc(c.in.size(), GFP_KERNEL);
			memcpy(value, c.in.data(), c.in.size());
			int ret = cap_convert_nscap(d, &value, c.in.size());
			EXPECT_EQ(ret, c.ret) << c.in.size();
			if (ret > 0)
				EXPECT_EQ(std::string(static_cast<char *>(value), (size_t)ret), c.out);
			kfree(value);
		}
		void *none = nullptr;
		EXPECT_EQ(cap_convert_nscap(d, &none, 20), -EINVAL);

		// Without CAP_SETFCAP no value is taken, well-formed or not.
		cred_test::without_capability no_setfcap(CAP_SETFCAP);
		std::string v = caps_value(rev2e, kBit(CAP_NET_RAW), 0, 2);
		void *value = kmalloc(v.size(), GFP_KERNEL);
		memcpy(value, v.data(), v.size());
		EXPECT_EQ(cap_convert_nscap(d, &value, v.size()), -EPERM);
		kfree(value);
	});
}
