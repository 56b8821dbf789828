// Copies that may meet an unmapped address: debuggers, tracers and the crash paths read
// memory they cannot vouch for. Each runs with page faults disabled, so a bad address takes
// the copy's fixup and fails at once instead of sleeping in the fault handler or oopsing,
// and each sets the address limit for its side and puts the caller's back.
#include <ombri/uaccess.h>

namespace {

// The address limit for one copy, restored at the end of the block; page faults stay
// disabled for as long.
class fault_free_access {
public:
	explicit fault_free_access(u64 limit) : saved_(current->thread_info.addr_limit)
	{
		current->thread_info.addr_limit = limit;
		pagefault_disable();
	}
	~fault_free_access()
	{
		pagefault_enable();
		current->thread_info.addr_limit = saved_;
	}
	fault_free_access(const fault_free_access &) = delete;
	fault_free_access &operator=(const fault_free_access &) = delete;

private:
	u64 saved_;
};

} // namespace

long probe_kernel_read(void *dst, const void *src, size_t size)
{
	__check_object_size(dst, size, false);
	fault_free_access access(KERNEL_DS);
	return raw_copy_from_user(dst, src, size) ? -EFAULT : 0;
}

long probe_kernel_write(void *dst, const void *src, size_t size)
{
	__check_object_size(src, size, true);
	fault_free_access access(KERNEL_DS);
	return raw_copy_to_user(dst, src, size) ? -EFAULT : 0;
}

long probe_user_read(void *dst, const void __user *src, size_t size)
{
	__check_object_size(dst, size, false);
	fault_free_access access(USER_DS);
	if (!access_ok(src, size))
		return -EFAULT;
	return raw_copy_from_user(dst, (const void *)user_untag((unsigned long)src), size) ? -EFAULT : 0;
}

long probe_user_write(void __user *dst, const void *src, size_t size)
{
	__check_object_size(src, size, true);
	fault_free_access access(USER_DS);
	if (!access_ok(dst, size))
		return -EFAULT;
	return raw_copy_to_user((void *)user_untag((unsigned long)dst), src, size) ? -EFAULT : 0;
}

long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count)
{
	if (count <= 0)
		return 0;
	const char *src = static_cast<const char *>(unsafe_addr);
	long done = 0;
	bool faulted = false;
	{
		fault_free_access access(KERNEL_DS);
		// Byte by byte: a string may end just before an unmapped page.
		do {
			faulted = raw_copy_from_user(dst + done, src + done, 1) != 0;
			done++;
		} while (!faulted && dst[done - 1] && done < count);
	}
	// Always terminated: a full buffer loses its last character.
	dst[done - 1] = '\0';
	return faulted ? -EFAULT : done;
}

long strncpy_from_unsafe_user(char *dst, const void __user *unsafe_addr, long count)
{
	if (count <= 0)
		return 0;
	long ret;
	{
		fault_free_access access(USER_DS);
		ret = strncpy_from_user(dst, static_cast<const char __user *>(unsafe_addr), count);
	}
	if (ret >= count) {
		ret = count;
		dst[ret - 1] = '\0';
	} else if (ret > 0) {
		// With its terminator.
		ret++;
	}
	return ret;
}

long strnlen_unsafe_user(const void __user *unsafe_addr, long count)
{
	fault_free_access access(USER_DS);
	return strnlen_user(static_cast<const char __user *>(unsafe_addr), count);
}
