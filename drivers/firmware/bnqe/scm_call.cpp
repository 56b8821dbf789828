// The secure-world call transport: a call descriptor is encoded for the calling convention
// the firmware speaks (the SMC calling convention with 64-bit or 32-bit calls, or the older
// command buffer in memory), issued, resumed while the firmware reports it interrupted,
// retried while busy, and its status turned into an error number.
#include <ombri/arm-smccc.h>
#include <ombri/bnqe_scm.h>
#include <ombri/delay.h>
#include <ombri/dma-mapping.h>
#include <ombri/errno.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/unaligned.h>
#define TRACE_EVENT_CREATE
#include <trace/events/scm.h>

namespace {

constexpr unsigned int mode_atomic = 1, mode_noretry = 2;
constexpr long status_interrupted = 1, status_busy = -12;
// Busy retries after the first issue, and the pause between them.
constexpr int max_busy_retries = 21;
constexpr unsigned int busy_sleep_ms = 30;
// Arguments beyond the fourth travel in a buffer of seven entries.
constexpr unsigned int reg_args = 4, ext_entries = 7, ext_size = 56;
constexpr u32 resume_fn = 1;
// The legacy command buffer and its atomic identifier's flags.
constexpr size_t legacy_buf_size = 4096;
constexpr u32 legacy_register_class = 0x200, legacy_irqs_masked = 0x20;

int convention = BNQE_SCM_CONV_UNKNOWN;
bool queried;
DEFINE_SPINLOCK(query_lock);
DEFINE_MUTEX(scm_lock);

int status_to_errno(unsigned long word0)
{
	int status = (int)(u32)word0;
	switch (status) {
	case 0:
		return 0;
	case -1:
		return -EIO;
	case -4:
		return -EOPNOTSUPP;
	case -5:
		return -ENOMEM;
	case -12:
		return -EBUSY;
	}
	return -EINVAL;
}

u32 smccc_fnid(const struct bnqe_scm_call_desc *desc, bool atomic)
{
	u32 id = atomic ? 1U << 31 : 0;
	if (convention != BNQE_SCM_CONV_ARM_32)
		id |= 1U << 30;
	return id | ((desc->owner & 0x3f) << 24) | ((desc->service & 0xff) << 8) | (desc->command & 0xff);
}

// One issue, resumed with the firmware's token for as long as it reports the call
// interrupted.
void issue_with_resume(const u64 w[8], struct arm_smccc_res *res)
{
	bool tracing = trace_scm_call_enabled();
	u64 start = tracing ? ktime_get_ns() : 0;
	struct arm_smccc_quirk quirk = {ARM_SMCCC_QUIRK_RESUME_A6, {0}};
	__arm_smccc_smc(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], res, &quirk);
	while ((long)res->a0 == status_interrupted)
		__arm_smccc_smc(resume_fn, w[1], w[2], w[3], w[4], w[5], quirk.state.a6, w[7], res, &quirk);
	if (tracing) {
		const unsigned long ret[4] = {res->a0, res->a1, res->a2, res->a3};
		trace_scm_call(w, ret, (s64)((ktime_get_ns() - start) / 1000));
	}
}

int scm_smccc_call(struct device *dev, struct bnqe_scm_call_desc *desc, unsigned int mode)
{
	const bool atomic = mode & mode_atomic;
	const unsigned int n = desc->arginfo & 0xf;
	u64 w[8] = {smccc_fnid(desc, atomic), desc->arginfo, desc->args[0], desc->args[1], desc->args[2], desc->args[3],
		    0, 0};
	memset(desc->results, 0, sizeof(desc->results));

	void *ext = nullptr;
	dma_addr_t ext_phys = 0;
	if (n > reg_args) {
		if (!dev)
			return -EPROBE_DEFER;
		ext = kzalloc(ext_size, atomic ? GFP_ATOMIC : GFP_NOIO);
		if (!ext)
			return -ENOMEM;
		for (unsigned int i = 0; i < ext_entries; i++) {
			if (convention == BNQE_SCM_CONV_ARM_32)
				put_unaligned_le32((u32)desc->args[reg_args - 1 + i], (u8 *)ext + 4 * i);
			else
				put_unaligned_le64(desc->args[reg_args - 1 + i], (u8 *)ext + 8 * i);
		}
		ext_phys = dma_map_single(dev, ext, ext_size, DMA_TO_DEVICE);
		if (dma_mapping_error(dev, ext_phys)) {
			kfree(ext);
			return -ENOMEM;
		}
		w[5] = ext_phys;
	}

	struct arm_smccc_res res;
	if (atomic) {
		issue_with_resume(w, &res);
	} else {
		for (int retries = 0;; retries++) {
			mutex_lock(&scm_lock);
			issue_with_resume(w, &res);
			mutex_unlock(&scm_lock);
			if ((int)(u32)res.a0 != status_busy || (mode & mode_noretry) || retries >= max_busy_retries)
				break;
			msleep(busy_sleep_ms);
		}
	}

	if (ext) {
		dma_unmap_single(dev, ext_phys, ext_size, DMA_TO_DEVICE);
		kfree(ext);
	}
	desc->results[0] = res.a1;
	desc->results[1] = res.a2;
	desc->results[2] = res.a3;
	return status_to_errno(res.a0);
}

// The command buffer: a header, the arguments, and the response header the firmware fills.
struct legacy_command {
	__le32 len;
	__le32 buf_offset;
	__le32 resp_hdr_offset;
	__le32 id;
};
struct legacy_response {
	__le32 len;
	__le32 buf_offset;
	__le32 is_complete;
};

int scm_legacy_call(struct device *dev, struct bnqe_scm_call_desc *desc)
{
	if (!dev)
		return -EPROBE_DEFER;
	const u32 n = desc->arginfo & 0xf;
	const size_t cmd_len = sizeof(struct legacy_command) + 4 * n + 2 * sizeof(struct legacy_response);
	u8 *buf = (u8 *)kzalloc(legacy_buf_size, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	struct legacy_command *cmd = (struct legacy_command *)buf;
	const u32 resp_off = (u32)sizeof(*cmd) + 4 * n;
	cmd->len = cpu_to_le32((u32)cmd_len);
	cmd->buf_offset = cpu_to_le32((u32)sizeof(*cmd));
	cmd->resp_hdr_offset = cpu_to_le32(resp_off);
	cmd->id = cpu_to_le32((desc->service << 10) | (desc->command & 0x3ff));
	// The count may say up to fifteen; only the descriptor's ten values exist, and the
	// slots past them stay zero.
	for (u32 i = 0; i < n && i < BNQE_SCM_MAX_ARGS; i++)
		put_unaligned_le32((u32)desc->args[i], buf + sizeof(*cmd) + 4 * i);

	dma_addr_t phys = dma_map_single(dev, buf, cmd_len, DMA_BIDIRECTIONAL);
	if (dma_mapping_error(dev, phys)) {
		kfree(buf);
		return -ENOMEM;
	}
	u64 context = 0;
	struct arm_smccc_res res;
	mutex_lock(&scm_lock);
	do {
		arm_smccc_smc(1, (unsigned long)&context, phys, 0, 0, 0, 0, 0, &res);
	} while ((long)res.a0 == status_interrupted);
	mutex_unlock(&scm_lock);

	int ret = 0;
	if (res.a0) {
		ret = status_to_errno(res.a0);
	} else {
		struct legacy_response *rsp = (struct legacy_response *)(buf + resp_off);
		do {
			dma_sync_single_for_cpu(dev, phys + resp_off, sizeof(*rsp), DMA_FROM_DEVICE);
		} while (!READ_ONCE(rsp->is_complete));
		const u32 res_off = resp_off + le32_to_cpu(rsp->buf_offset);
		// A result offset past the buffer would have the caches of other memory
		// invalidated and other memory read: it reads as zeros instead.
		if ((u64)res_off + 12 <= legacy_buf_size) {
			dma_sync_single_for_cpu(dev, phys + res_off, 12, DMA_FROM_DEVICE);
			for (int i = 0; i < BNQE_SCM_MAX_RESULTS; i++)
				desc->results[i] = get_unaligned_le32(buf + res_off + 4 * i);
		}
	}
	dma_unmap_single(dev, phys, cmd_len, DMA_BIDIRECTIONAL);
	kfree(buf);
	return ret;
}

int scm_legacy_call_atomic(struct bnqe_scm_call_desc *desc)
{
	const u32 n = desc->arginfo & 0xf;
	const u32 id = (desc->service << 22) | ((desc->command & 0x3ff) << 12) | legacy_register_class |
		       legacy_irqs_masked | n;
	u64 a[5];
	for (u32 i = 0; i < 5; i++)
		a[i] = i < n ? desc->args[i] : 0;
	u64 context = 0;
	struct arm_smccc_res res;
	arm_smccc_smc(id, (unsigned long)&context, a[0], a[1], a[2], a[3], a[4], 0, &res);
	desc->results[0] = res.a1;
	desc->results[1] = res.a2;
	desc->results[2] = res.a3;
	return (int)res.a0;
}

bool query_answers(void)
{
	struct bnqe_scm_call_desc desc = {};
	desc.service = 6;
	desc.command = 1;
	desc.arginfo = BNQE_SCM_ARGS(1);
	desc.args[0] = 0x02000601;
	desc.owner = BNQE_SCM_OWNER_SIP;
	return !scm_smccc_call(nullptr, &desc, mode_atomic) && desc.results[0] == 1;
}

int scm_dispatch(struct device *dev, struct bnqe_scm_call_desc *desc, unsigned int mode)
{
	if (!READ_ONCE(queried))
		bnqe_scm_query_convention();
	switch (convention) {
	case BNQE_SCM_CONV_ARM_32:
	case BNQE_SCM_CONV_ARM_64:
		return scm_smccc_call(dev, desc, mode);
	case BNQE_SCM_CONV_LEGACY:
		return (mode & mode_atomic) ? scm_legacy_call_atomic(desc) : scm_legacy_call(dev, desc);
	}
	pr_err("Unknown current SCM calling convention.\n");
	return -EINVAL;
}

} // namespace

void bnqe_scm_query_convention(void)
{
	unsigned long flags;
	spin_lock_irqsave(&query_lock, flags);
	if (queried) {
		spin_unlock_irqrestore(&query_lock, flags);
		return;
	}
	convention = BNQE_SCM_CONV_ARM_64;
	if (!query_answers()) {
		convention = BNQE_SCM_CONV_ARM_32;
		if (!query_answers())
			convention = BNQE_SCM_CONV_LEGACY;
	}
	smp_store_release(&queried, true);
	spin_unlock_irqrestore(&query_lock, flags);
}

int bnqe_scm_convention(void) { return convention; }

int bnqe_scm_issue(struct device *dev, struct bnqe_scm_call_desc *desc) { return scm_dispatch(dev, desc, 0); }

int bnqe_scm_issue_noretry(struct device *dev, struct bnqe_scm_call_desc *desc)
{
	return scm_dispatch(dev, desc, mode_noretry);
}

int bnqe_scm_issue_atomic(struct device *dev, struct bnqe_scm_call_desc *desc)
{
	return scm_dispatch(dev, desc, mode_atomic);
}
