// Host tests of block-I/O control groups: the cgroup core booted with the real I/O
// controller in its slot, the block core and the punt workqueue up, and a small policy of
// the tests' own. The policy keeps one number per group, set through its file "io.conf"
// ("MAJ:MIN value", parsed by the block layer's configuration helpers), and can be told to
// refuse its data for the groups of one cgroup level, which makes a group's creation fail
// there as an allocation failure would.
#pragma once

#include "../../kernel/cgroup/tests/cgroup_fixture.h"
#include "memdisk_fixture.h"

#include <atomic>
#include <string>

#include <ombri/backing-dev.h>
#include <ombri/blk-cgroup.h>
#include <ombri/ctype.h>
#include <ombri/iocontext.h>
#include <ombri/kstrtox.h>
#include <ombri/string.h>

namespace blkcg_test {

using namespace cgroup_test;

struct conf_pd {
	struct blkg_policy_data pd;
	int value;
};

// The cgroup level whose groups get no data (-1: none).
inline std::atomic<int> refuse_level{-1};

struct blkcg_policy conf_policy_of();
inline struct blkcg_policy conf_policy = conf_policy_of();

inline struct blkg_policy_data *conf_pd_alloc(gfp_t gfp, struct request_queue *q, struct blkcg *blkcg)
{
	if (blkcg->css.cgroup && blkcg->css.cgroup->level == refuse_level)
		return nullptr;
	auto *d = static_cast<conf_pd *>(kzalloc(sizeof(conf_pd), gfp));
	return d ? &d->pd : nullptr;
}

inline void conf_pd_free(struct blkg_policy_data *pd) { kfree(container_of(pd, conf_pd, pd)); }

inline int conf_value(struct blkcg_gq *blkg)
{
	struct blkg_policy_data *pd = blkg ? blkg_to_pd(blkg, &conf_policy) : nullptr;
	return pd ? container_of(pd, conf_pd, pd)->value : -1;
}

// "MAJ:MIN value" as the policies' files take it.
inline ssize_t conf_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct blkg_conf_ctx ctx;
	int ret = blkg_conf_prep(css_to_blkcg(of_css(of)), &conf_policy, buf, &ctx);
	if (ret)
		return ret;
	int v;
	if (kstrtoint(skip_spaces(ctx.body), 0, &v))
		ret = -EINVAL;
	else
		container_of(blkg_to_pd(ctx.blkg, &conf_policy), conf_pd, pd)->value = v;
	blkg_conf_finish(&ctx);
	return ret ? ret : (ssize_t)nbytes;
}

inline struct cftype conf_files[2] = {
	[] {
		struct cftype c = {};
		memcpy(c.name, "conf", 5);
		c.write = conf_write;
		return c;
	}(),
	{},
};

inline struct blkcg_policy conf_policy_of()
{
	struct blkcg_policy p = {};
	p.dfl_cftypes = conf_files;
	p.pd_alloc_fn = conf_pd_alloc;
	p.pd_free_fn = conf_pd_free;
	return p;
}

// The cgroup core with the I/O controller, the block core and blkcg_init, once.
inline void boot()
{
	static bool up;
	if (up)
		return;
	up = true;
	with_io_controller = true;
	cgroup_test::boot();
	block_test::run([] {
		// Groups are named after their disk's writeback device in "stat".
		if (!bdi_class)
			ASSERT_EQ(bdi_class_init(), 0);
		ASSERT_EQ(default_bdi_init(), 0);
		ASSERT_EQ(iocontext_init(), 0);
		ASSERT_EQ(blkcg_init(), 0);
	});
}

// A body in a kernel task that may move between groups, with the block core up.
inline void run(std::function<void()> fn)
{
	boot();
	block_test::run([fn = std::move(fn)] {
		movable();
		fn();
	});
}

inline struct blkcg *blkcg_of(const std::string &path)
{
	struct cgroup *c = group(path);
	return c && c->subsys[io_cgrp_id] ? css_to_blkcg(c->subsys[io_cgrp_id]) : nullptr;
}

// "MAJ:MIN" of a disk's whole device.
inline std::string devno(block_test::memdisk &d)
{
	return std::to_string(d.disk->major) + ":" + std::to_string(d.disk->first_minor);
}

} // namespace blkcg_test
