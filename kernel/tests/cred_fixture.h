// Credentials for host tests: the test's task gets a credential record of its own, with the
// ids and capabilities a case asks for, and gives it back at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/uaccess.h>
#include <asm/host.h>
#include <ombri/cred.h>
#include <ombri/sched_user.h>
#include <uapi/ombri/capability.h>

namespace cred_test {

// A user pointer with the kernel's view of the same bytes beside it.
template <typename T> struct uptr {
	T *u;
	T *k;
	T *operator->() const { return k; }
	T &operator*() const { return *k; }
	T &operator[](size_t i) const { return k[i]; }
	operator T *() const { return u; }
};

// User memory for system calls: a window of user addresses over a zeroed buffer, handed
// out front to back; everything outside it faults.
class user_memory {
public:
	static constexpr unsigned long BASE = 0x100000;
	user_memory() : mem_(1 << 20) { host_user_window(BASE, mem_.data(), mem_.size()); }
	template <typename T> uptr<T> alloc(size_t n = 1)
	{
		next_ = (next_ + 15) & ~15UL;
		unsigned long off = next_;
		next_ += sizeof(T) * n;
		EXPECT_LE(next_, mem_.size());
		return {(T *)(BASE + off), (T *)(mem_.data() + off)};
	}
	// A user string holding s.
	uptr<char> str(const char *s)
	{
		auto p = alloc<char>(strlen(s) + 1);
		memcpy(p.k, s, strlen(s) + 1);
		return p;
	}
	// Hands the window out again from its start (what was handed out before is dead).
	void reset() { next_ = 0; }
	// The first address past the window: it faults.
	template <typename T> T *end() const { return (T *)(BASE + mem_.size()); }

private:
	std::vector<unsigned char> mem_;
	unsigned long next_ = 0;
};

inline void boot_once()
{
	static bool done;
	if (!done) {
		// A test that started the scheduler has the credential cache already.
		if (!scheduler_started)
			cred_init();
		host_security_boot();
		user_accounting_init();
		done = true;
	}
}

// Installs a copy of the current record with the given ids (all of uid's kind set to uid,
// all of gid's to gid) and, for root, every capability, otherwise none.
inline void become(uid_t uid, gid_t gid)
{
	struct cred *new_ = prepare_creds();
	ASSERT_NE(new_, nullptr);
	new_->uid = new_->euid = new_->suid = new_->fsuid = KUIDT_INIT(uid);
	new_->gid = new_->egid = new_->sgid = new_->fsgid = KGIDT_INIT(gid);
	struct user_struct *u = alloc_uid(new_->uid);
	ASSERT_NE(u, nullptr);
	free_uid(new_->user);
	new_->user = u;
	kernel_cap_t caps = uid == 0 ? cap_full_set() : cap_empty_set();
	new_->cap_permitted = new_->cap_effective = caps;
	new_->cap_inheritable = new_->cap_ambient = cap_empty_set();
	new_->securebits = 0;
	commit_creds(new_);
}

// For a block: the task acts with a copy of its record that lacks one capability. The copy
// lives on the stack and is never published beyond the task, so no reference is taken.
class without_capability {
public:
	explicit without_capability(int cap)
		: saved_real_(current->real_cred), saved_(current->cred), mine_(*current->cred)
	{
		// The capability module answers the checks.
		host_security_boot();
		cap_lower(mine_.cap_effective, cap);
		current->real_cred = current->cred = &mine_;
	}
	~without_capability()
	{
		current->real_cred = saved_real_;
		current->cred = saved_;
	}

private:
	const struct cred *saved_real_, *saved_;
	struct cred mine_;
};

class Creds : public ::testing::Test {
protected:
	user_memory um;

	void SetUp() override
	{
		boot_once();
		// The task's two pointers hold references of their own, so commits balance.
		current->real_cred = get_cred(&init_cred);
		current->cred = get_cred(&init_cred);
		current->flags &= ~(PF_SUPERPRIV | PF_NPROC_EXCEEDED);
		become(0, 0);
	}
	void TearDown() override
	{
		exit_creds(current);
		current->real_cred = current->cred = &init_cred;
	}
};

} // namespace cred_test
