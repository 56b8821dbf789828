// The 32-bit SCSI generic request as a 32-bit caller hands it in: the input is the caller's
// user memory (the request, its scatter list and whatever its pointers reach), the first
// byte places the caller's stack pointer and so the scratch space. The driver
// behind it reads back the widened record and checks what the translation promised; user
// addresses outside the input fault.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/sched.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/scsi_ioctl.h>
#include "../../arch/arm64/include/asm/boot.h"
#include "../../fs/compat_ioctl_internal.h"

namespace {

constexpr unsigned long kBase = 0x10000;
constexpr size_t kWindow = 1 << 16;

unsigned long scratch_top;

long driver_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	if (cmd != SG_IO)
		return 0;
	// Another interface's record is passed as the caller's own.
	if (arg == kBase)
		return 0;
	// What the translation built must lie in its scratch block, under the stack pointer.
	FUZZ_CHECK(arg >= kBase && arg + 88 <= scratch_top);
	unsigned char hdr[88];
	FUZZ_CHECK(copy_from_user(hdr, (void __user *)arg, sizeof(hdr)) == 0);
	u16 count;
	memcpy(&count, hdr + 10, 2);
	u64 dxferp;
	memcpy(&dxferp, hdr + 16, 8);
	if (count)
		FUZZ_CHECK(dxferp == arg + 88 && dxferp + 16UL * count <= scratch_top);
	else
		FUZZ_CHECK(dxferp <= 0xffffffffULL);
	return 0;
}
const struct file_operations driver_fops = {.unlocked_ioctl = driver_ioctl};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::boot_slab();
	if (size < 1)
		return 0;
	static std::vector<unsigned char> mem(kWindow);
	std::fill(mem.begin(), mem.end(), 0);
	memcpy(mem.data(), data + 1, size - 1 < kWindow ? size - 1 : kWindow);
	host_user_window(kBase, mem.data(), kWindow);
	// The stack pointer somewhere in the upper half of the window.
	scratch_top = kBase + kWindow / 2 + ((unsigned long)data[0] << 7);
	// The fuzzing thread entered from no user space: give its frame a place to live.
	alignas(16) static unsigned char stack[THREAD_SIZE];
	if (!current->stack)
		current->stack = stack;
	current_pt_regs()->regs[13] = scratch_top;
	static struct file file;
	file.f_op = &driver_fops;
	// The request sits at the start of the caller's memory.
	long ret = compat_sg_io(&file, (u32)kBase);
	FUZZ_CHECK(ret == 0 || ret == -EFAULT || ret == -EINVAL);
	return 0;
}
