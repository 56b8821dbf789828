// The constraint engine of power-management QoS: frequency constraints and the system-wide
// "cpu_dma_latency" class through its character device.
#include "../../../drivers/char/tests/chardev_fixture.h"
#include "../qos_internal.h"

#include <cstring>

#include <ombri/pm_qos.h>

namespace {

struct counting_notifier {
	struct notifier_block nb = {};
	int calls = 0;
	unsigned long last = 0;
	counting_notifier()
	{
		nb.notifier_call = [](struct notifier_block *nb, unsigned long value, void *) {
			auto *self = reinterpret_cast<counting_notifier *>(nb);
			self->calls++;
			self->last = value;
			return 0;
		};
	}
};

TEST(FreqQos, MaxIsTheSmallestRequest)
{
	chardev_test::run([](cred_test::user_memory &) {
		struct freq_constraints qos;
		freq_constraints_init(&qos);
		EXPECT_EQ(freq_qos_read_value(&qos, FREQ_QOS_MAX), S32_MAX);
		EXPECT_EQ(freq_qos_read_value(&qos, FREQ_QOS_MIN), 0);
		EXPECT_EQ(freq_qos_read_value(nullptr, FREQ_QOS_MAX), S32_MAX);
		counting_notifier max_n, min_n;
		ASSERT_EQ(freq_qos_add_notifier(&qos, FREQ_QOS_MAX, &max_n.nb), 0);
		ASSERT_EQ(freq_qos_add_notifier(&qos, FREQ_QOS_MIN, &min_n.nb), 0);
		struct freq_qos_request a = {}, b = {}, lo = {};
		EXPECT_EQ(freq_qos_add_request(&qos, &a, FREQ_QOS_MAX, 1200000), 1);
		EXPECT_EQ(freq_qos_add_request(&qos, &b, FREQ_QOS_MAX, 1800000), 0);
		EXPECT_EQ(freq_qos_read_value(&qos, FREQ_QOS_MAX), 1200000);
		EXPECT_EQ(max_n.calls, 1);
		// The same value again touches nothing.
		EXPECT_EQ(freq_qos_update_request(&b, 1800000), 0);
		EXPECT_EQ(max_n.calls, 1);
		EXPECT_EQ(freq_qos_remove_request(&a), 1);
		EXPECT_EQ(freq_qos_read_value(&qos, FREQ_QOS_MAX), 1800000);
		EXPECT_EQ(max_n.calls, 2);
		EXPECT_EQ(max_n.last, 1800000u);
		EXPECT_FALSE(freq_qos_request_active(&a));
		// Minimum requests take the largest, on their own chain.
		EXPECT_EQ(freq_qos_add_request(&qos, &lo, FREQ_QOS_MIN, 300000), 1);
		EXPECT_EQ(freq_qos_read_value(&qos, FREQ_QOS_MIN), 300000);
		EXPECT_EQ(min_n.calls, 1);
		EXPECT_EQ(max_n.calls, 2);
		// Refusals.
		struct freq_qos_request bad = {};
		EXPECT_EQ(freq_qos_add_request(nullptr, &bad, FREQ_QOS_MAX, 1), -EINVAL);
		EXPECT_EQ(freq_qos_add_request(&qos, &bad, (enum freq_qos_req_type)3, 1), -EINVAL);
		EXPECT_FALSE(freq_qos_request_active(&bad));
		EXPECT_EQ(freq_qos_remove_request(&b), 1);
		EXPECT_EQ(freq_qos_remove_request(&lo), 1);
		EXPECT_EQ(freq_qos_read_value(&qos, FREQ_QOS_MAX), S32_MAX);
	});
}

TEST(CpuDmaLatency, TheDevice)
{
	chardev_test::run([](cred_test::user_memory &) {
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(pm_qos_power_init(), 0);
		}
		struct miscdevice *misc = pm_qos_power_miscdev(PM_QOS_CPU_DMA_LATENCY);
		ASSERT_NE(misc->this_device, nullptr);
		EXPECT_STREQ(dev_name(misc->this_device), "cpu_dma_latency");
		chardev_test::nodes n;
		dev_t devt = misc->this_device->devt;
		EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);

		struct file *f = n.open(devt);
		ASSERT_FALSE(IS_ERR(f));
		s32 value = 0;
		loff_t pos = 0;
		EXPECT_EQ(kernel_read(f, &value, 4, &pos), 4);
		EXPECT_EQ(value, 2000000000);
		// Exactly four bytes are the number itself; other lengths are hexadecimal text.
		struct {
			const char *text;
			size_t len;
			long ret;
			s32 after;
		} writes[] = {
			{"3e8", 3, 3, 1000},
			// Four bytes of text are a number too: "3e8\n" read as a little-endian s32.
			{"3e8\n", 4, 4, 0x0a386533},
			{"zz", 2, -EINVAL, 0x0a386533},
			{"10", 2, 2, 16},
			{"-1", 2, 2, 2000000000},
		};
		for (auto &w : writes) {
			pos = 0;
			EXPECT_EQ(kernel_write(f, w.text, w.len, &pos), w.ret) << w.text;
			EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), w.after) << w.text;
		}
		s32 raw = 250;
		pos = 0;
		EXPECT_EQ(kernel_write(f, &raw, 4, &pos), 4);
		EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 250);
		// A second opener's default does not lift the first one's limit.
		struct file *g = n.open(devt);
		ASSERT_FALSE(IS_ERR(g));
		value = 0;
		pos = 0;
		EXPECT_EQ(kernel_read(g, &value, 4, &pos), 4);
		EXPECT_EQ(value, 250);
		fput(g);
		fput(f);
		flush_delayed_fput();
		// The only request gone, the default is back.
		EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);

		// Another minor does not reach the class.
		struct inode other = {};
		other.i_rdev = MKDEV(MISC_MAJOR, MINOR(devt) + 1);
		struct file dummy = {};
		EXPECT_EQ(misc->fops->open(&other, &dummy), -EPERM);
	});
}

} // namespace
