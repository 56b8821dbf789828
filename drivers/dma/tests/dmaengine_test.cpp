// The DMA engine core over providers of the test's own: memcpy channels on virtual
// channels, completed as the engine's interrupt would complete them; a slave provider with
// a filter map and a device-tree controller; a router in front of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../of/tests/of_fixture.h"
#include "../../base/tests/devmodel_fixture.h"
#include "../../../kernel/tests/pinned_task.h"
#include "../virt-dma.h"

#include <ombri/completion.h>
#include <ombri/dmaengine.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/of.h>
#include <ombri/of_dma.h>
#include <ombri/of_fdt.h>
#include <ombri/percpu.h>
#include <ombri/slab.h>
#include <ombri/softirq.h>

namespace {

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa". An empty text gives 0 for the messages looked up here.
size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
		n++;
	return n;
}

// The engine's own device, registered so that the channels' class devices sit below it.
struct engine_dev {
	struct device dev = {};
	// The device points at this member, so an engine_dev must stay where it was built.
	u64 mask = ~0ULL;
	explicit engine_dev(const char *name, struct device_node *np = nullptr)
	{
		dev.init_name = name;
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = ~0ULL;
		// Marks the device coherent, so its DMA needs no cache maintenance.
		dev.dma_coherent = true;
		dev.of_node = np;
		// The enclosing object owns the memory, so the last put has nothing to free.
		dev.release = [](struct device *) {};
		EXPECT_EQ(device_register(&dev), 0);
	}
	// A provider built on this device must be unregistered before the object goes away.
	~engine_dev() { device_unregister(&dev); }
};

// A memcpy engine with virtual channels: issued descriptors wait until the test plays the
// engine's interrupt, which copies them and completes them; the tasklet runs callbacks.
struct memcpy_engine {
	// Embeds the virtual descriptor, through which desc_free and interrupt() find the whole record
	// again.
	struct memcpy_desc {
		struct virt_dma_desc vd;
		void *dst;
		const void *src;
		size_t len;
	};
	// Declared first, so the device is registered before the constructor body runs and is
	// unregistered after it in destruction.
	engine_dev edev;
	struct dma_device dma = {};
	struct virt_dma_chan vc[2] = {};
	// Static because desc_free is a lambda without captures and cannot see the engine. The count
	// spans all engines, so a test sets it to 0 before relying on it.
	static inline int frees;

	// Builds the provider but does not register it, which lets a test spoil a field first. At most
	// 2 channels, the size of vc.
	explicit memcpy_engine(unsigned int nchan = 2, const char *name = "memcpy-engine") : edev(name)
	{
		// The list must be ready before vchan_init links the channels into it below.
		INIT_LIST_HEAD(&dma.channels);
		dma.dev = &edev.dev;
		dma_cap_set(DMA_MEMCPY, &dma.cap_mask);
		// The operations are lambdas without captures, so that they convert to the plain function
		// pointers of dma_device.
		dma.device_prep_dma_memcpy = [](struct dma_chan *chan, dma_addr_t dst, dma_addr_t src, size_t len,
						unsigned long flags) -> struct dma_async_tx_descriptor * {
			auto *d = (memcpy_desc *)kzalloc(sizeof(memcpy_desc), GFP_NOWAIT);
			if (!d)
				return nullptr;
			d->dst = phys_to_virt(dst);
			d->src = phys_to_virt(src);
			d->len = len;
			return vchan_tx_prep(to_virt_chan(chan), &d->vd, flags);
		};
		dma.device_tx_status = [](struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *st) {
			return dma_cookie_status(chan, cookie, st);
		};
		// Only moves descriptors to the issued list. No data is copied until the test calls
		// interrupt(), which lets it look at the state in between.
		dma.device_issue_pending = [](struct dma_chan *chan) {
			struct virt_dma_chan *v = to_virt_chan(chan);
			unsigned long flags;
			spin_lock_irqsave(&v->lock, flags);
			vchan_issue_pending(v);
			spin_unlock_irqrestore(&v->lock, flags);
		};
		dma.device_free_chan_resources = [](struct dma_chan *chan) { vchan_free_chan_resources(to_virt_chan(chan)); };
		// desc_free is set here because vchan_free_chan_resources and the tasklet release
		// descriptors through it.
		for (unsigned int i = 0; i < nchan; i++) {
			vc[i].desc_free = [](struct virt_dma_desc *vd) {
				frees++;
				kfree(container_of(vd, memcpy_desc, vd));
			};
			vchan_init(&vc[i], &dma);
		}
	}
	// The engine's completion interrupt for one channel: every issued descriptor is done.
	void interrupt(unsigned int i)
	{
		// Interrupts go off before irq_enter, as they would be in a real handler, and this also
		// lets the plain spin_lock below be enough.
		local_irq_disable();
		irq_enter();
		spin_lock(&vc[i].lock);
		for (struct virt_dma_desc *vd; (vd = vchan_next_desc(&vc[i]));) {
			// Taken off the issued list before completion; otherwise the loop would be given this
			// descriptor again.
			list_del(&vd->node);
			auto *d = container_of(vd, memcpy_desc, vd);
			memcpy(d->dst, d->src, d->len);
			this_cpu_ptr(vc[i].chan.local)->memcpy_count++;
			this_cpu_ptr(vc[i].chan.local)->bytes_transferred += d->len;
			vchan_cookie_complete(vd);
		}
		// The lock is dropped before irq_exit, where the softirq runs the tasklet that takes the
		// same lock. Callbacks have therefore run by the time interrupt() returns.
		spin_unlock(&vc[i].lock);
		irq_exit();
		local_irq_enable();
	}
};

// A slave engine: channels are found by a filter over a board map, or by the controller's
// node and the channel index.
struct slave_engine {
	engine_dev edev;
	struct dma_device dma = {};
	struct dma_chan chan[2] = {};
	// The values are channel numbers, reached through the map below: "rx" points at 1 and "tx" at
	// 0. The order is crossed, so a request that ignored the map and took the first channel would
	// be noticed.
	int params[2] = {0, 1};
	struct dma_slave_map map[2] = {{"uart-client", "rx", &params[1]}, {"uart-client", "tx", &params[0]}};
	// Counts channel resources taken and given back over all slave engines; equal totals mean no
	// channel was leaked.
	static inline int allocs, frees;

	explicit slave_engine(struct device_node *np) : edev("slave-engine", np)
	{
		INIT_LIST_HEAD(&dma.channels);
		dma.dev = &edev.dev;
		dma_cap_set(DMA_SLAVE, &dma.cap_mask);
		dma.directions = 1u << DMA_MEM_TO_DEV | 1u << DMA_DEV_TO_MEM;
		// The same filter serves each map entry; its parameter is the int that the entry points
		// at.
		dma.filter.fn = [](struct dma_chan *c, void *param) { return c->chan_id == *(int *)param; };
		dma.filter.map = map;
		dma.filter.mapcnt = 2;
		// Present so that a slave provider is complete; it prepares nothing, since these tests
		// request channels but send no data on them.
		dma.device_prep_slave_sg = [](struct dma_chan *, struct scatterlist *, unsigned int, enum dma_transfer_direction,
					      unsigned long, void *) -> struct dma_async_tx_descriptor * { return nullptr; };
		// Reports a transfer that never ends, which the timeout test builds on.
		dma.device_tx_status = [](struct dma_chan *, dma_cookie_t, struct dma_tx_state *) { return DMA_IN_PROGRESS; };
		dma.device_issue_pending = [](struct dma_chan *) {};
		dma.device_alloc_chan_resources = [](struct dma_chan *) {
			allocs++;
			return 0;
		};
		dma.device_free_chan_resources = [](struct dma_chan *) { frees++; };
		// These are plain channels without virt-dma, so they are linked by hand, in index order.
		for (struct dma_chan &c : chan)
			list_add_tail(&c.device_node, &dma.channels);
	}
};

// Wraps each test body in the device-model fixture and does the engine's setup ahead of the first
// one.
void run(std::function<void()> fn)
{
	devmodel_test::run([fn = std::move(fn)] {
		// The class, the channel table and the tree are set up once in the process, however many
		// tests run.
		static bool up;
		if (!up) {
			up = true;
			// The tasklets of the virtual channels run from the softirq at interrupt exit.
			softirq_init();
			ASSERT_EQ(dma_channel_table_init(), 0);
			ASSERT_EQ(dma_bus_init(), 0);
			// Static because the unflattened nodes keep pointing into the blob for names and
			// property values.
			static std::vector<char> blob = of_test::load_dtb("dmaengine");
			struct device_node *root;
			ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
			// Makes this tree the one that of_find_node_by_path searches.
			of_root = root;
		}
		fn();
	});
}

TEST(DmaEngine, RegistrationChecksTheProvider)
{
	run([] {
		// Each row breaks one rule of a one-channel memcpy provider.
		const struct {
			const char *what;
			void (*spoil)(memcpy_engine &);
			int rc;
			const char *message;
		} rows[] = {
			{"memcpy without its preparation",
			 [](memcpy_engine &e) { e.dma.device_prep_dma_memcpy = nullptr; }, -EIO,
			 "Device claims capability DMA_MEMCPY, but op is not defined"},
			{"cyclic without its preparation", [](memcpy_engine &e) { dma_cap_set(DMA_CYCLIC, &e.dma.cap_mask); },
			 -EIO, "Device claims capability DMA_CYCLIC, but op is not defined"},
			{"no status", [](memcpy_engine &e) { e.dma.device_tx_status = nullptr; }, -EIO,
			 "Device tx_status is not defined"},
			{"no issue", [](memcpy_engine &e) { e.dma.device_issue_pending = nullptr; }, -EIO,
			 "Device issue_pending is not defined"},
			{"no channels", [](memcpy_engine &e) { INIT_LIST_HEAD(&e.dma.channels); }, -ENODEV,
			 "dma_async_device_register: device has no channels!"},
			{"no device", [](memcpy_engine &e) { e.dma.dev = nullptr; }, -EIO, "dmaengine: DMAdevice must have dev"},
		};
		for (const auto &row : rows) {
			SCOPED_TRACE(row.what);
			// A fresh engine for each row, so one row's damage cannot carry into the next.
			memcpy_engine e(1);
			// Applied between construction and registration, so that registration sees exactly one
			// broken rule.
			row.spoil(e);
			int rc = 0;
			std::string log = devmodel_test::captured([&] { rc = dma_async_device_register(&e.dma); });
			EXPECT_EQ(rc, row.rc);
			EXPECT_NE(log.find(row.message), std::string::npos) << log;
			sysfs_mount fs;
			// A refused provider must leave no class device behind.
			EXPECT_EQ(fs.list("class/dma"), std::vector<std::string>{});
		}
		// Nothing of the failures is left: the next provider is number 0.
		memcpy_engine ok(1);
		ASSERT_EQ(dma_async_device_register(&ok.dma), 0);
		// The number 0 shows that the failed attempts gave their ids back.
		EXPECT_STREQ(dma_chan_name(&ok.vc[0].chan), "dma0chan0");
		dma_async_device_unregister(&ok.dma);
		// A null provider is refused with -ENODEV, unlike the -EIO for a missing operation.
		EXPECT_EQ(dma_async_device_register(nullptr), -ENODEV);
	});
}

TEST(DmaEngine, ChannelsAreClassDevicesThatOutliveTheirProvider)
{
	run([] {
		// On the heap, so that the test decides when the engines go: after unregistration and
		// after the last look at the class device.
		auto *a = new memcpy_engine(2, "engine-a");
		auto *b = new memcpy_engine(1, "engine-b");
		ASSERT_EQ(dma_async_device_register(&a->dma), 0);
		ASSERT_EQ(dma_async_device_register(&b->dma), 0);
		{
			sysfs_mount fs;
			std::vector<std::string> listed = fs.list("class/dma");
			// Compared as a set, since the order of a directory listing is not part of the check.
			std::set<std::string> names(listed.begin(), listed.end());
			EXPECT_EQ(names, (std::set<std::string>{"dma0chan0", "dma0chan1", "dma1chan0"}));
			EXPECT_EQ(fs.read("class/dma/dma0chan1/in_use"), "0\n");
		}
		dma_cap_mask_t mask;
		dma_cap_zero(&mask);
		dma_cap_set(DMA_MEMCPY, &mask);
		struct dma_chan *chan = dma_request_chan_by_mask(&mask);
		ASSERT_FALSE(IS_ERR(chan));
		// Both engines can copy memory; the first channel of the one registered first is chosen.
		EXPECT_EQ(chan, &a->vc[0].chan);
		// This extra reference keeps the class device alive past the provider's unregistration,
		// for the reads further down.
		struct device *cdev = get_device(&chan->dev->device);
		{
			sysfs_mount fs;
			EXPECT_EQ(fs.read("class/dma/dma0chan0/in_use"), "1\n");
			EXPECT_EQ(fs.read("class/dma/dma0chan0/memcpy_count"), "0\n");
		}
		// Released twice over: the count is wrong, said once per boot.
		std::string log = devmodel_test::captured([&] {
			// Raises the count to 2 by hand, so that the release finds a value other than the 1 it
			// expects.
			chan->client_count++;
			dma_release_channel(chan);
			chan = dma_request_chan_by_mask(&mask);
			chan->client_count++;
			dma_release_channel(chan);
		});
		// Two wrong releases, one message.
		EXPECT_EQ(count_of(log, "chan reference count 2 != 1"), 1u) << log;
		dma_async_device_unregister(&a->dma);
		// The files of a channel that is gone answer -ENODEV, whoever still holds them.
		char *page = (char *)alloc_pages_exact(PAGE_SIZE, GFP_KERNEL);
		// Walks both null-terminated arrays, groups and their attributes, and calls each show
		// function directly with the device held above.
		for (const struct attribute_group *const *g = cdev->class_->dev_groups; *g; g++)
			for (struct attribute **at = (*g)->attrs; *at; at++) {
				auto *da = container_of(*at, struct device_attribute, attr);
				EXPECT_EQ(da->show(cdev, da, page), -ENODEV) << (*at)->name;
			}
		free_pages_exact(page, PAGE_SIZE);
		// Gives back the reference from get_device once the reads are done.
		put_device(cdev);
		dma_async_device_unregister(&b->dma);
		delete a;
		delete b;
	});
}

TEST(DmaEngine, RequestsByMaskNameAndMap)
{
	run([] {
		dma_cap_mask_t memcpy_mask, slave_mask;
		dma_cap_zero(&memcpy_mask);
		dma_cap_set(DMA_MEMCPY, &memcpy_mask);
		dma_cap_zero(&slave_mask);
		dma_cap_set(DMA_SLAVE, &slave_mask);
		// Nothing registered: the provider may still come.
		EXPECT_EQ(PTR_ERR(dma_request_chan_by_mask(&memcpy_mask)), -EPROBE_DEFER);
		// A request without a mask can never be met, so it fails for good and asks for no retry.
		EXPECT_EQ(PTR_ERR(dma_request_chan_by_mask(nullptr)), -ENODEV);

		struct device_node *dmac = of_find_node_by_path("/dma-controller@1000");
		ASSERT_NE(dmac, nullptr);
		auto *s = new slave_engine(dmac);
		ASSERT_EQ(dma_async_device_register(&s->dma), 0);
		// The data is the dma_device itself, which is what of_dma_xlate_by_chan_id casts it back
		// to.
		ASSERT_EQ(of_dma_controller_register(dmac, of_dma_xlate_by_chan_id, &s->dma), 0);
		// Registered, but none that copies memory.
		EXPECT_EQ(PTR_ERR(dma_request_chan_by_mask(&memcpy_mask)), -ENODEV);

		// The device tree: a name the node lacks, a controller not registered, and two
		// entries of one name tried from a different start each time.
		struct device client = {};
		client.init_name = "dt-client";
		const struct {
			const char *node, *name;
			long err;
		} misses[] = {{"/client-other", "tx", -ENODEV}, {"/client-absent", "tx", -EPROBE_DEFER}};
		// The first node has dma entries but not the name "tx", a permanent miss; the second names
		// a controller with no record, so a retry may help.
		for (const auto &m : misses) {
			client.of_node = of_find_node_by_path(m.node);
			ASSERT_NE(client.of_node, nullptr);
			EXPECT_EQ(PTR_ERR(dma_request_chan(&client, m.name)), m.err) << m.node;
		}
		client.of_node = of_find_node_by_path("/client-twice");
		struct dma_chan *first = dma_request_chan(&client, "tx");
		ASSERT_FALSE(IS_ERR(first));
		// Released before the next request, so the first channel is free again and only the
		// rotating start can make the second answer differ.
		dma_release_channel(first);
		struct dma_chan *second = dma_request_chan(&client, "tx");
		ASSERT_FALSE(IS_ERR(second));
		EXPECT_NE(first, second);
		// While one is held the other entry is the one handed out.
		struct dma_chan *third = dma_request_chan(&client, "tx");
		ASSERT_FALSE(IS_ERR(third));
		// Second is still held here, so it cannot be handed out again.
		EXPECT_NE(third, second);
		dma_release_channel(second);
		dma_release_channel(third);
		// With each device-tree channel released, the provider is no longer marked private.
		EXPECT_FALSE(dma_has_cap(DMA_PRIVATE, &s->dma.cap_mask));

		// No node: the provider's map names the client and its channel.
		struct device board = {};
		// The device is not registered, so init_name serves as its name, and it must equal the
		// client name in the slave engine's map.
		board.init_name = "uart-client";
		struct dma_chan *rx = dma_request_chan(&board, "rx");
		ASSERT_FALSE(IS_ERR(rx));
		// "rx" leads through the map to params[1], which is 1.
		EXPECT_EQ(rx->chan_id, 1);
		struct dma_chan *tx = dma_request_chan(&board, "tx");
		ASSERT_FALSE(IS_ERR(tx));
		EXPECT_EQ(tx->chan_id, 0);
		// Both taken: the map's match fails as the search did; a name no map has waits.
		EXPECT_EQ(PTR_ERR(dma_request_chan(&board, "rx")), -EPROBE_DEFER);
		EXPECT_EQ(PTR_ERR(dma_request_chan(&board, "other")), -EPROBE_DEFER);
		// One for each of the two channels held, rx and tx; the releases below bring it back to 0.
		EXPECT_EQ(s->dma.privatecnt, 2u);
		dma_release_channel(rx);
		dma_release_channel(tx);
		EXPECT_EQ(s->dma.privatecnt, 0u);
		// Also covers the device-tree requests above, as the counters run over the whole test.
		EXPECT_EQ(slave_engine::allocs, slave_engine::frees);

		struct dma_slave_caps caps;
		EXPECT_EQ(dma_get_slave_caps(&s->chan[0], &caps), 0);
		EXPECT_EQ(caps.directions, s->dma.directions);
		// A null result pointer is refused, not written through.
		EXPECT_EQ(dma_get_slave_caps(&s->chan[0], nullptr), -EINVAL);

		// The record goes first, because its data points at the dma_device that is unregistered
		// and deleted next.
		of_dma_controller_free(dmac);
		dma_async_device_unregister(&s->dma);
		delete s;
	});
}

TEST(DmaEngine, RouterRouteIsFreedWhenTheChannelIsDropped)
{
	run([] {
		struct device_node *dmac = of_find_node_by_path("/dma-controller@1000");
		struct device_node *rnode = of_find_node_by_path("/dma-router@3000");
		auto *s = new slave_engine(dmac);
		ASSERT_EQ(dma_async_device_register(&s->dma), 0);
		ASSERT_EQ(of_dma_controller_register(dmac, of_dma_xlate_by_chan_id, &s->dma), 0);
		// Static, as are the router and its device, because the callbacks capture nothing and can
		// reach only statics.
		static int route = 0, freed = 0;
		static struct device_node *target;
		target = dmac;
		static engine_dev rdev("router");
		// route_free checks that it gets back the very pointer the allocation returned.
		static struct dma_router router = {&rdev.dev, [](struct device *dev, void *data) {
							   EXPECT_EQ(data, &route);
							   freed++;
						   }};
		ASSERT_EQ(of_dma_router_register(rnode,
						 [](struct of_phandle_args *spec, struct of_dma *) -> void * {
							 // Request 7 of the router is channel 1 of the controller.
							 EXPECT_EQ(spec->args[0], 7u);
							 // The translation puts this node once it has its channel, so a
							 // reference must be taken here to keep the count balanced.
							 spec->np = of_node_get(target);
							 spec->args[0] = 1;
							 return &route;
						 },
						 &router),
			  0);
		struct device client = {};
		client.init_name = "routed";
		client.of_node = of_find_node_by_path("/client-routed");
		struct dma_chan *chan = dma_request_chan(&client, "tx");
		ASSERT_FALSE(IS_ERR(chan));
		// The client asked the router for 7, and the rewrite made it channel 1 of the controller.
		EXPECT_EQ(chan, &s->chan[1]);
		EXPECT_EQ(chan->router, &router);
		// The route stays in use for as long as the client holds the channel.
		EXPECT_EQ(freed, 0);
		dma_release_channel(chan);
		EXPECT_EQ(freed, 1);
		// Cleared on release, so a later client of this channel does not free the route again.
		EXPECT_EQ(chan->router, nullptr);
		// Without the controller behind it the route is given back and the client waits.
		of_dma_controller_free(dmac);
		// The route is allocated, no controller is found for the rewritten node, and the
		// translation frees the route at once. That makes the second free, after the one by the
		// release above.
		EXPECT_EQ(PTR_ERR(dma_request_chan(&client, "tx")), -EPROBE_DEFER);
		EXPECT_EQ(freed, 2);
		// The router's record sits in the same list as controllers, so the same call removes it.
		of_dma_controller_free(rnode);
		dma_async_device_unregister(&s->dma);
		delete s;
	});
}

// Carries one lookup to a task bound to a CPU and brings the answer back. It lives on the test's
// stack, so the test must wait for done before it goes.
struct find_on_cpu {
	struct completion done;
	struct dma_chan *got;
	static int fn(void *p)
	{
		auto *f = (find_on_cpu *)p;
		f->got = dma_find_channel(DMA_MEMCPY);
		complete(&f->done);
		return 0;
	}
};

TEST(DmaEngine, PublicChannelsSpreadOverTheCpus)
{
	run([] {
		auto *e = new memcpy_engine(2);
		ASSERT_EQ(dma_async_device_register(&e->dma), 0);
		// Registration alone does not publish channels: without a public user there is nothing to
		// find.
		EXPECT_EQ(dma_find_channel(DMA_MEMCPY), nullptr);
		dmaengine_get();
		// The public user holds a reference on each channel, not only on those a CPU is given.
		EXPECT_EQ(e->vc[0].chan.client_count, 1);
		EXPECT_EQ(e->vc[1].chan.client_count, 1);
		// Two channels over four CPUs alternate by CPU number.
		struct dma_chan *expect[4] = {&e->vc[0].chan, &e->vc[1].chan, &e->vc[0].chan, &e->vc[1].chan};
		for (unsigned int cpu = 0; cpu < 4; cpu++) {
			find_on_cpu f;
			init_completion(&f.done);
			struct task_struct *t = pinned_task(find_on_cpu::fn, &f, cpu, "dmafind/%u");
			ASSERT_NE(t, nullptr);
			wake_up_process(t);
			// Keeps f alive until the task has stored its result, and orders that store before the
			// check.
			wait_for_completion(&f.done);
			EXPECT_EQ(f.got, expect[cpu]) << "cpu " << cpu;
		}
		// A provider of several channels, one of them public, offers none privately.
		dma_cap_mask_t mask;
		dma_cap_zero(&mask);
		dma_cap_set(DMA_MEMCPY, &mask);
		EXPECT_EQ(dma_request_channel(mask, nullptr, nullptr), nullptr);
		{
			sysfs_mount fs;
			// The count held for public use shows in sysfs like a private client's.
			EXPECT_EQ(fs.read("class/dma/dma0chan1/in_use"), "1\n");
		}
		// A second public user is a second reference; the last put frees the channels.
		dmaengine_get();
		EXPECT_EQ(e->vc[0].chan.client_count, 2);
		dmaengine_put();
		memcpy_engine::frees = 0;
		dmaengine_put();
		EXPECT_EQ(e->vc[0].chan.client_count, 0);
		EXPECT_EQ(e->vc[1].chan.client_count, 0);
		// The same request that failed above succeeds once the public references are gone.
		struct dma_chan *chan = dma_request_channel(mask, nullptr, nullptr);
		ASSERT_EQ(chan, &e->vc[0].chan);
		dma_release_channel(chan);
		dma_async_device_unregister(&e->dma);
		delete e;
	});
}

// One copy's completion, seen from the callback.
struct copy_seen {
	// Collects the indices in the order the callbacks ran; static, so the test clears it before
	// use.
	static inline std::vector<int> order;
	static inline bool in_tasklet = true;
	int index;
	static void done(void *p)
	{
		// A single callback outside softirq leaves this false.
		in_tasklet &= in_softirq() != 0;
		order.push_back(((copy_seen *)p)->index);
	}
};

TEST(DmaEngine, MemcpyThroughAVirtualChannel)
{
	run([] {
		auto *e = new memcpy_engine(2);
		ASSERT_EQ(dma_async_device_register(&e->dma), 0);
		dma_cap_mask_t mask;
		dma_cap_zero(&mask);
		dma_cap_set(DMA_MEMCPY, &mask);
		struct dma_chan *chan = dma_request_channel(mask, nullptr, nullptr);
		ASSERT_NE(chan, nullptr);
		constexpr int n = 64, size = 4096;
		auto *src = (uint8_t *)alloc_pages_exact(n * size, GFP_KERNEL);
		auto *dst = (uint8_t *)alloc_pages_exact(n * size, GFP_KERNEL);
		// 7 * 4096 is a multiple of 256, so the page number is added to make each page differ from
		// its neighbour.
		for (int i = 0; i < n * size; i++)
			src[i] = (uint8_t)(i * 7 + i / 4096);
		memset(dst, 0, n * size);
		// On the stack, which is enough because interrupt() runs the callbacks before this body
		// ends.
		copy_seen seen[n];
		copy_seen::order.clear();
		dma_cookie_t last = 0;
		for (int i = 0; i < n; i++) {
			struct dma_async_tx_descriptor *tx = dmaengine_prep_dma_memcpy(
				chan, virt_to_phys(dst + i * size), virt_to_phys(src + i * size), size, DMA_PREP_INTERRUPT);
			// The assertion ends the body at once, so a failed preparation is not submitted.
			ASSERT_NE(tx, nullptr);
			seen[i].index = i;
			tx->callback = copy_seen::done;
			tx->callback_param = &seen[i];
			dma_cookie_t c = dmaengine_submit(tx);
			// Cookies run from 2: vchan_init leaves 1 as the last one used.
			EXPECT_EQ(c, 2 + i);
			last = c;
		}
		// The last cookie is 2 + 63 = 65, while the completed one is still 1 and the last used is
		// 65, so it lies among those outstanding.
		EXPECT_EQ(dma_async_is_complete(last, chan->completed_cookie, chan->cookie), DMA_IN_PROGRESS);
		// Submitting alone leaves descriptors off the issued list, and interrupt() would find
		// nothing to copy without this call.
		dma_async_issue_pending(chan);
		e->interrupt(0);
		// Returns at its first poll, since the interrupt has already completed the cookie.
		EXPECT_EQ(dma_sync_wait(chan, last), DMA_COMPLETE);
		std::vector<int> in_order(n);
		for (int i = 0; i < n; i++)
			in_order[i] = i;
		// Descriptors are issued, completed and called back first in, first out, so the indices
		// come back as 0 to 63.
		EXPECT_EQ(copy_seen::order, in_order);
		EXPECT_TRUE(copy_seen::in_tasklet);
		EXPECT_EQ(memcmp(src, dst, n * size), 0);
		{
			sysfs_mount fs;
			EXPECT_EQ(fs.read("class/dma/dma0chan0/memcpy_count"), "64\n");
			// 64 copies of 4096 bytes each.
			EXPECT_EQ(fs.read("class/dma/dma0chan0/bytes_transferred"), "262144\n");
		}
		free_pages_exact(src, n * size);
		free_pages_exact(dst, n * size);
		dma_release_channel(chan);
		dma_async_device_unregister(&e->dma);
		delete e;
	});
}

TEST(DmaEngine, VirtualChannelCookiesAndReusableDescriptors)
{
	run([] {
		memcpy_engine e(1);
		ASSERT_EQ(dma_async_device_register(&e.dma), 0);
		struct virt_dma_chan *vc = &e.vc[0];
		// The starting value on which the cookie numbers in these tests rest.
		ASSERT_EQ(vc->chan.cookie, 1);
		auto prep = [&](unsigned long flags) {
			// The length is 0, so the engine's own address can serve as source and target without
			// a byte being moved.
			return e.dma.device_prep_dma_memcpy(&vc->chan, virt_to_phys(&e), virt_to_phys(&e), 0, flags);
		};
		// The largest cookie, then 1 again.
		vc->chan.cookie = 0x7ffffffe;
		struct dma_async_tx_descriptor *a = prep(0), *b = prep(0);
		EXPECT_EQ(dmaengine_submit(a), 0x7fffffff);
		// One more than 0x7fffffff does not fit a positive cookie, and negative values are errors,
		// so counting starts again at 1.
		EXPECT_EQ(dmaengine_submit(b), 1);
		// From there on cookies count up as usual.
		EXPECT_EQ(dmaengine_submit(prep(0)), 2);
		// A reusable descriptor goes back to the allocated list, others are freed.
		struct dma_async_tx_descriptor *keep = prep(DMA_CTRL_REUSE);
		dmaengine_submit(keep);
		// vchan_issue_pending must be called with the channel's lock held, as the lists are shared
		// with the interrupt.
		spin_lock_irq(&vc->lock);
		vchan_issue_pending(vc);
		spin_unlock_irq(&vc->lock);
		memcpy_engine::frees = 0;
		e.interrupt(0);
		// Four descriptors complete: the three prepared with no flags are freed and the reusable
		// one is kept.
		EXPECT_EQ(memcpy_engine::frees, 3);
		ASSERT_FALSE(list_empty(&vc->desc_allocated));
		EXPECT_EQ(list_first_entry(&vc->desc_allocated, struct virt_dma_desc, node), to_virt_desc(keep));
		// Cookie 1 belonged to b, which has completed, so it is no longer found among the issued
		// ones.
		EXPECT_EQ(vchan_find_desc(vc, 1), nullptr);
		vchan_free_chan_resources(vc);
		// Freeing the channel's resources takes the kept descriptor as well, which makes four.
		EXPECT_EQ(memcpy_engine::frees, 4);
		EXPECT_TRUE(list_empty(&vc->desc_allocated));
		dma_async_device_unregister(&e.dma);
	});
}

TEST(DmaEngine, SyncWaitGivesUpAfterFiveSeconds)
{
	run([] {
		slave_engine s(nullptr);
		// Static so that the status lambda, which captures nothing, can count in it.
		static unsigned long polls;
		polls = 0;
		// Each poll of a transfer that never ends lets one tick pass.
		s.dma.device_tx_status = [](struct dma_chan *, dma_cookie_t, struct dma_tx_state *) {
			polls++;
			__atomic_add_fetch(&jiffies_64, 1, __ATOMIC_RELAXED);
			return DMA_IN_PROGRESS;
		};
		ASSERT_EQ(dma_async_device_register(&s.dma), 0);
		enum dma_status st = DMA_COMPLETE;
		std::string log = devmodel_test::captured([&] { st = dma_sync_wait(&s.chan[0], 5); });
		EXPECT_EQ(st, DMA_ERROR);
		// One tick for each poll, so five seconds at 250 ticks a second make 1250 polls.
		EXPECT_EQ(polls, 1250u);
		EXPECT_NE(log.find("dma_sync_wait: timeout!"), std::string::npos) << log;
		// With no descriptor there is nothing to wait for, which counts as complete.
		EXPECT_EQ(dma_wait_for_async_tx(nullptr), DMA_COMPLETE);
		dma_async_device_unregister(&s.dma);
	});
}

TEST(DmaEngine, UnmapRecordsHoldTwoAddresses)
{
	run([] {
		engine_dev d("unmap-dev");
		// Asks for room for two addresses, the most this record can hold.
		struct dmaengine_unmap_data *u = dmaengine_get_unmap_data(&d.dev, 2, GFP_KERNEL);
		ASSERT_NE(u, nullptr);
		EXPECT_EQ(u->map_cnt, 2);
		EXPECT_EQ(u->dev, &d.dev);
		// No address has been mapped yet, so the put below has nothing to unmap.
		EXPECT_EQ(u->to_cnt + u->from_cnt + u->bidi_cnt, 0);
		dmaengine_unmap_put(u);
		// Putting null does nothing, so callers need no check of their own.
		dmaengine_unmap_put(nullptr);
		// Three would be written past the record's end.
		std::string log = devmodel_test::captured([&] {
			EXPECT_EQ(dmaengine_get_unmap_data(&d.dev, 3, GFP_KERNEL), nullptr);
			EXPECT_EQ(dmaengine_get_unmap_data(&d.dev, 3, GFP_KERNEL), nullptr);
		});
		// Both oversized requests return null, but the warning is printed only for the first.
		EXPECT_EQ(count_of(log, "WARNING:"), 1u) << log;
	});
}

} // namespace
