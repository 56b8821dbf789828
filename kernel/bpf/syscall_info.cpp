// Ids and what they lead to: the program id walk, programs reopened by id, the information
// records of programs and maps with the sanitised instruction dump, and the query of what
// program another task's descriptor is attached through.
#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <ombri/bpf_verifier.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/percpu.h>
#include <ombri/perf_event.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/sched_user.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <ombri/uidgid.h>
#include <uapi/ombri/capability.h>

#include "bpf_prog_services.h"
#include "syscall_internal.h"

static_assert(sizeof(struct bpf_prog_info) == 208, "bpf_prog_info is 208 bytes");
static_assert(__builtin_offsetof(struct bpf_prog_info, netns_dev) == 88, "bpf_prog_info layout");
static_assert(__builtin_offsetof(struct bpf_prog_info, nr_jited_ksyms) == 104, "bpf_prog_info layout");
static_assert(__builtin_offsetof(struct bpf_prog_info, btf_id) == 128, "bpf_prog_info layout");
static_assert(__builtin_offsetof(struct bpf_prog_info, nr_jited_line_info) == 168, "bpf_prog_info layout");
static_assert(__builtin_offsetof(struct bpf_prog_info, prog_tags) == 184, "bpf_prog_info layout");
static_assert(__builtin_offsetof(struct bpf_prog_info, run_cnt) == 200, "bpf_prog_info layout");
static_assert(sizeof(struct bpf_map_info) == 80, "bpf_map_info is 80 bytes");
static_assert(__builtin_offsetof(struct bpf_map_info, netns_dev) == 48, "bpf_map_info layout");
static_assert(__builtin_offsetof(struct bpf_map_info, btf_value_type_id) == 72, "bpf_map_info layout");

using namespace bpf_sys;

namespace {

// The code the internal opcodes had in the loader's program.
constexpr u8 kTailCallCode = BPF_JMP | BPF_TAIL_CALL;
constexpr u8 kCallArgsCode = BPF_JMP | BPF_CALL_ARGS;

const struct bpf_map *map_of_imm(const struct bpf_prog *prog, u64 imm, u32 *off, bool *direct)
{
	for (u32 i = 0; i < prog->aux->used_map_cnt; i++) {
		const struct bpf_map *map = prog->aux->used_maps[i];
		if (imm == (u64)(unsigned long)map) {
			*off = 0;
			*direct = false;
			return map;
		}
		if (map->ops->map_direct_value_meta && !map->ops->map_direct_value_meta(map, imm, off)) {
			*direct = true;
			return map;
		}
	}
	return nullptr;
}

} // namespace

namespace bpf_sys {

// The translated program as a loader may see it: internal opcodes turned back into helper
// calls, map addresses into the ids of their maps, and helper addresses hidden unless raw
// addresses may be shown.
struct bpf_insn *insn_dump_prepare(const struct bpf_prog *prog, const struct cred *f_cred)
{
	bool raw = kallsyms_show_value(f_cred);
	auto *insns = (struct bpf_insn *)kmemdup(prog->insnsi, bpf_prog_insn_size(prog), GFP_USER);
	if (!insns)
		return nullptr;
	for (u32 i = 0; i < prog->len; i++) {
		struct bpf_insn *insn = &insns[i];
		if (insn->code == kTailCallCode) {
			insn->code = BPF_JMP | BPF_CALL;
			insn->imm = BPF_FUNC_tail_call;
			continue;
		}
		if (insn->code == kCallArgsCode)
			insn->code = BPF_JMP | BPF_CALL;
		if (insn->code == (BPF_JMP | BPF_CALL)) {
			if (!raw && insn->src_reg != BPF_PSEUDO_CALL)
				insn->imm = 0;
			continue;
		}
		if (insn->code != (BPF_LD | BPF_IMM | BPF_DW) || i + 1 >= prog->len)
			continue;
		u64 imm = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32);
		u32 off = 0;
		bool direct = false;
		const struct bpf_map *map = map_of_imm(prog, imm, &off, &direct);
		if (map) {
			insn[0].src_reg = direct ? BPF_PSEUDO_MAP_VALUE : BPF_PSEUDO_MAP_FD;
			insn[0].imm = (s32)map->id;
			insn[1].imm = direct ? (s32)off : 0;
		}
		i++;
	}
	return insns;
}

} // namespace bpf_sys

namespace {


u32 nr_funcs(const struct bpf_prog *prog) { return prog->aux->func_cnt ? prog->aux->func_cnt : 1; }
const struct bpf_prog *func_at(const struct bpf_prog *prog, u32 i)
{
	return prog->aux->func_cnt ? prog->aux->func[i] : prog;
}

int prog_info_fill(struct file *file, struct bpf_prog *prog, const union bpf_attr *attr,
		   union bpf_attr __user *uattr)
{
	auto *uinfo = (struct bpf_prog_info __user *)u64_to_uptr(attr->info.info);
	struct bpf_prog_info info;
	u32 info_len = attr->info.info_len;
	int err = bpf_check_uarg_tail_zero(uinfo, sizeof(info), info_len);
	if (err)
		return err;
	info_len = min_t(u32, sizeof(info), info_len);
	memset(&info, 0, sizeof(info));
	if (copy_from_user(&info, uinfo, info_len))
		return -EFAULT;

	if ((info.nr_func_info || info.func_info_rec_size) && info.func_info_rec_size != sizeof(struct bpf_func_info))
		return -EINVAL;
	if ((info.nr_line_info || info.line_info_rec_size) && info.line_info_rec_size != sizeof(struct bpf_line_info))
		return -EINVAL;
	if ((info.nr_jited_line_info || info.jited_line_info_rec_size) && info.jited_line_info_rec_size != sizeof(u64))
		return -EINVAL;

	info.type = prog->type;
	info.id = prog->aux->id;
	info.load_time = prog->aux->load_time;
	info.created_by_uid = from_kuid_munged(current_user_ns(), prog->aux->user->uid);
	memcpy(info.tag, prog->tag, sizeof(prog->tag));
	memcpy(info.name, prog->aux->name, sizeof(prog->aux->name));

	u32 ulen = info.nr_map_ids;
	info.nr_map_ids = prog->aux->used_map_cnt;
	ulen = min_t(u32, info.nr_map_ids, ulen);
	if (ulen) {
		auto *user_map_ids = (u32 __user *)u64_to_uptr(info.map_ids);
		for (u32 i = 0; i < ulen; i++)
			if (put_user(prog->aux->used_maps[i]->id, &user_map_ids[i]))
				return -EFAULT;
	}
	int cpu;
	for_each_possible_cpu(cpu) {
		const struct bpf_prog_stats *st = per_cpu_ptr(prog->aux->stats, cpu);
		info.run_time_ns += READ_ONCE(st->nsecs);
		info.run_cnt += READ_ONCE(st->cnt);
	}

	if (!capable(CAP_SYS_ADMIN)) {
		info.jited_prog_len = 0;
		info.xlated_prog_len = 0;
		info.nr_jited_ksyms = 0;
		info.nr_jited_func_lens = 0;
		info.nr_func_info = 0;
		info.nr_line_info = 0;
		info.nr_jited_line_info = 0;
		goto done;
	}

	{
		bool raw = kallsyms_show_value(file->f_cred);
		ulen = info.xlated_prog_len;
		info.xlated_prog_len = bpf_prog_insn_size(prog);
		if (info.xlated_prog_len && ulen) {
			if (!raw) {
				info.xlated_prog_insns = 0;
			} else {
				struct bpf_insn *insns = insn_dump_prepare(prog, file->f_cred);
				if (!insns)
					return -ENOMEM;
				ulen = min_t(u32, info.xlated_prog_len, ulen);
				bool fault = copy_to_user(u64_to_uptr(info.xlated_prog_insns), insns, ulen);
				kfree(insns);
				if (fault)
					return -EFAULT;
			}
		}

		// Device-bound programs cannot be loaded here (no network device exists).
		ulen = info.jited_prog_len;
		u32 total = 0;
		for (u32 i = 0; i < nr_funcs(prog); i++)
			total += func_at(prog, i)->jited_len;
		info.jited_prog_len = total;
		if (info.jited_prog_len && ulen) {
			if (!raw) {
				info.jited_prog_insns = 0;
			} else {
				auto *ubuf = (u8 __user *)u64_to_uptr(info.jited_prog_insns);
				ulen = min_t(u32, info.jited_prog_len, ulen);
				for (u32 i = 0; i < nr_funcs(prog) && ulen; i++) {
					const struct bpf_prog *f = func_at(prog, i);
					u32 len = min_t(u32, f->jited_len, ulen);
					if (copy_to_user(ubuf, (const void *)f->bpf_func, len))
						return -EFAULT;
					ubuf += len;
					ulen -= len;
				}
			}
		}

		ulen = info.nr_jited_ksyms;
		info.nr_jited_ksyms = nr_funcs(prog);
		if (ulen) {
			if (!raw) {
				info.jited_ksyms = 0;
			} else {
				auto *uk = (u64 __user *)u64_to_uptr(info.jited_ksyms);
				ulen = min_t(u32, info.nr_jited_ksyms, ulen);
				for (u32 i = 0; i < ulen; i++)
					if (put_user((u64)(unsigned long)func_at(prog, i)->bpf_func, &uk[i]))
						return -EFAULT;
			}
		}
		ulen = info.nr_jited_func_lens;
		info.nr_jited_func_lens = nr_funcs(prog);
		if (ulen) {
			if (!raw) {
				info.jited_func_lens = 0;
			} else {
				auto *ul = (u32 __user *)u64_to_uptr(info.jited_func_lens);
				ulen = min_t(u32, info.nr_jited_func_lens, ulen);
				for (u32 i = 0; i < ulen; i++)
					if (put_user(func_at(prog, i)->jited_len, &ul[i]))
						return -EFAULT;
			}
		}

		info.btf_id = prog->aux->btf ? btf_id(prog->aux->btf) : 0;
		ulen = info.nr_func_info;
		info.nr_func_info = prog->aux->func_info_cnt;
		if (info.nr_func_info && ulen) {
			u32 n = min_t(u32, info.nr_func_info, ulen) * info.func_info_rec_size;
			if (copy_to_user(u64_to_uptr(info.func_info), prog->aux->func_info, n))
				return -EFAULT;
		}
		ulen = info.nr_line_info;
		info.nr_line_info = prog->aux->nr_linfo;
		if (info.nr_line_info && ulen) {
			u32 n = min_t(u32, info.nr_line_info, ulen) * info.line_info_rec_size;
			if (copy_to_user(u64_to_uptr(info.line_info), prog->aux->linfo, n))
				return -EFAULT;
		}
		ulen = info.nr_jited_line_info;
		info.nr_jited_line_info = prog->aux->jited_linfo ? prog->aux->nr_linfo : 0;
		if (info.nr_jited_line_info && ulen) {
			if (!raw) {
				info.jited_line_info = 0;
			} else {
				auto *ul = (u64 __user *)u64_to_uptr(info.jited_line_info);
				ulen = min_t(u32, info.nr_jited_line_info, ulen);
				for (u32 i = 0; i < ulen; i++)
					if (put_user((u64)(unsigned long)prog->aux->jited_linfo[i], &ul[i]))
						return -EFAULT;
			}
		}
		ulen = info.nr_prog_tags;
		info.nr_prog_tags = nr_funcs(prog);
		if (ulen) {
			auto *ut = (u8 __user *)u64_to_uptr(info.prog_tags);
			ulen = min_t(u32, info.nr_prog_tags, ulen);
			for (u32 i = 0; i < ulen; i++)
				if (copy_to_user(ut + i * BPF_TAG_SIZE, func_at(prog, i)->tag, BPF_TAG_SIZE))
					return -EFAULT;
		}
	}

done:
	if (copy_to_user(uinfo, &info, info_len) || put_user(info_len, &uattr->info.info_len))
		return -EFAULT;
	return 0;
}

} // namespace

namespace bpf_sys {

int prog_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	return next_id(attr, uattr, &prog_idr, &prog_idr_lock);
}

int prog_fd_by_id(const union bpf_attr *attr)
{
	if (attr_tail_set(attr, 4))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	spin_lock_bh(&prog_idr_lock);
	auto *prog = (struct bpf_prog *)idr_find(&prog_idr, attr->prog_id);
	prog = prog ? prog_inc_not_zero_locked(prog) : (struct bpf_prog *)ERR_PTR(-ENOENT);
	spin_unlock_bh(&prog_idr_lock);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int fd = bpf_prog_new_fd(prog);
	if (fd < 0)
		bpf_prog_put(prog);
	return fd;
}

int obj_info(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	if (attr_tail_set(attr, 16))
		return -EINVAL;
	struct fd f = fdget(attr->info.bpf_fd);
	if (!f.file)
		return -EBADFD;
	int err;
	if (f.file->f_op == &prog_fops)
		err = prog_info_fill(f.file, (struct bpf_prog *)f.file->private_data, attr, uattr);
	else if (f.file->f_op == &bpf_map_fops)
		err = map_info_fill((struct bpf_map *)f.file->private_data, attr, uattr);
	else if (btf_is_file(f.file)) {
		err = bpf_check_uarg_tail_zero(u64_to_uptr(attr->info.info), sizeof(struct bpf_btf_info),
					       attr->info.info_len);
		if (!err)
			err = btf_get_info_by_fd((const struct btf *)f.file->private_data, attr, uattr);
	} else
		err = -EINVAL;
	fdput(f);
	return err;
}

int task_fd_query_copy(const union bpf_attr *attr, union bpf_attr __user *uattr, u32 prog_id, u32 fd_type,
		       const char *buf, u64 probe_offset, u64 probe_addr)
{
	char __user *ubuf = (char __user *)u64_to_uptr(attr->task_fd_query.buf);
	u32 input_len = attr->task_fd_query.buf_len;
	u32 len = buf ? (u32)strlen(buf) : 0;
	int err = 0;
	if (put_user(len, &uattr->task_fd_query.buf_len))
		return -EFAULT;
	if (input_len && ubuf) {
		if (!len) {
			char zero = 0;
			if (copy_to_user(ubuf, &zero, 1))
				return -EFAULT;
		} else if (input_len >= len + 1) {
			if (copy_to_user(ubuf, buf, len + 1))
				return -EFAULT;
		} else {
			// Cut to the room, still ended by a NUL; the caller learns the full length.
			err = -ENOSPC;
			char zero = 0;
			if (copy_to_user(ubuf, buf, input_len - 1) || copy_to_user(ubuf + input_len - 1, &zero, 1))
				return -EFAULT;
		}
	}
	if (put_user(prog_id, &uattr->task_fd_query.prog_id) || put_user(fd_type, &uattr->task_fd_query.fd_type) ||
	    put_user(probe_offset, &uattr->task_fd_query.probe_offset) ||
	    put_user(probe_addr, &uattr->task_fd_query.probe_addr))
		return -EFAULT;
	return err;
}

int task_fd_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	if (attr_tail_set(attr, 48))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (attr->task_fd_query.flags)
		return -EINVAL;
	struct task_struct *task = find_get_task_by_vpid((pid_t)attr->task_fd_query.pid);
	if (!task)
		return -ENOENT;
	struct files_struct *files = get_files_struct(task);
	put_task_struct(task);
	if (!files)
		return -ENOENT;
	spin_lock(&files->file_lock);
	struct file *file = __fcheck_files(files, attr->task_fd_query.fd);
	if (file)
		get_file(file);
	spin_unlock(&files->file_lock);
	put_files_struct(files);
	if (!file)
		return -EBADF;
	int err = -ENOTSUPP;
	struct perf_event *event = perf_get_event(file);
	if (file->f_op == &raw_tp_fops) {
		auto *raw_tp = static_cast<struct bpf_raw_tracepoint *>(file->private_data);
		err = task_fd_query_copy(attr, uattr, raw_tp->prog->aux->id, BPF_FD_TYPE_RAW_TRACEPOINT,
					 raw_tp->btp->tp->name, 0, 0);
	} else if (!IS_ERR(event)) {
		u32 prog_id, fd_type;
		const char *buf;
		u64 probe_offset, probe_addr;
		err = bpf_get_perf_event_info(event, &prog_id, &fd_type, &buf, &probe_offset, &probe_addr);
		if (!err)
			err = task_fd_query_copy(attr, uattr, prog_id, fd_type, buf, probe_offset, probe_addr);
	}
	fput(file);
	return err;
}

} // namespace bpf_sys
