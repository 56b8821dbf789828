// The "power" and "rpm" events as user space reads them: fired on the simulated machine and
// read back from "trace_pipe", with their format files.
#include <gtest/gtest.h>

#include <string>

#include "trace_core_fixture.h"

#include <ombri/device.h>
#include <ombri/device/driver.h>
#include <trace/events/power.h>
#include <trace/events/rpm.h>

using trace_core_test::tracefs_mount;
using vfs_test::run_in_task;

namespace {

// The text of the one line the fired event left, after "name: ".
std::string line_of(tracefs_mount &m, const std::string &event, void (*fire)())
{
	// Lines left by earlier events are thrown away first, and the event is enabled just around
	// fire(), so the next drain holds what fire() caused.
	m.drain();
	EXPECT_GT(m.write("set_event", "power:" + event), 0) << event;
	fire();
	EXPECT_GT(m.write("set_event", "!power:" + event), 0) << event;
	std::string out = m.drain();
	// The tag ends with a colon and a space, so the result starts at the event's own text and
	// stops before the newline.
	std::string tag = event + ": ";
	size_t at = out.find(tag);
	// A missing event returns the whole output, which cannot equal the expected text and so shows
	// up in the failure message.
	if (at == std::string::npos)
		return "missing: " + out;
	size_t end = out.find('\n', at);
	return out.substr(at + tag.size(), end - at - tag.size());
}

struct device_driver test_driver;

void fire_pm_start()
{
	// Static storage starts zeroed, so the fields not set here are null. The missing parent prints
	// as the first "none" and the null second argument as the other one.
	static struct device dev;
	test_driver.name = "demo-drv";
	dev.init_name = "demo0";
	dev.driver = &test_driver;
	dev.parent = nullptr;
	trace_device_pm_callback_start(&dev, nullptr, 0x0002);
}

} // namespace

TEST(PowerEvents, LinesAndFormats)
{
	run_in_task([] {
		tracefs_mount m;
		// The exit state is -1 kept in a u32 field, so it prints as 4294967295, the largest 32-bit
		// value.
		EXPECT_EQ(line_of(m, "cpu_idle", [] { trace_cpu_idle(PWR_EVENT_EXIT, 1); }),
			  "state=4294967295 cpu_id=1");
		EXPECT_EQ(line_of(m, "cpu_frequency", [] { trace_cpu_frequency(1800000, 2); }),
			  "state=1800000 cpu_id=2");
		EXPECT_EQ(line_of(m, "device_pm_callback_start", fire_pm_start),
			  "demo-drv demo0, parent: none, none [suspend]");
		// T is the sum of the three counts: 10 + 20 + 30 = 60.
		EXPECT_EQ(line_of(m, "cache_hwmon_meas", [] { trace_cache_hwmon_meas("l3", 10, 20, 30, 55, 1000); }),
			  "dev=l3 H=10 M=20 L=30 T=60 busy_pct=55 period=1000");
		// A null name must print as "(null)" and not be followed.
		EXPECT_EQ(line_of(m, "wakeup_source_activate", [] { trace_wakeup_source_activate(nullptr, 3); }),
			  "(null) state=0x3");
		EXPECT_EQ(line_of(m, "pm_qos_add_request", [] { trace_pm_qos_add_request(PM_QOS_CPU_DMA_LATENCY, 20); }),
			  "pm_qos_class=CPU_DMA_LATENCY value=20");
		EXPECT_EQ(line_of(m, "pm_qos_update_target",
				  [] { trace_pm_qos_update_target(PM_QOS_UPDATE_REQ, 10, 255); }),
			  "action=UPDATE_REQ prev_value=10 curr_value=255");
		// The same numbers as for the target above, but flags print in hexadecimal: 10 becomes 0xa
		// and 255 becomes 0xff.
		EXPECT_EQ(line_of(m, "pm_qos_update_flags", [] { trace_pm_qos_update_flags(PM_QOS_REMOVE_REQ, 10, 255); }),
			  "action=REMOVE_REQ prev_value=0xa curr_value=0xff");
		EXPECT_EQ(line_of(m, "suspend_resume", [] { trace_suspend_resume("machine_suspend", 3, true); }),
			  "machine_suspend[3] begin");
		EXPECT_EQ(line_of(m, "clock_set_rate", [] { trace_clock_set_rate("uart", 19200000, 0); }),
			  "uart state=19200000 cpu_id=0");
		EXPECT_EQ(line_of(m, "dev_pm_qos_add_request",
				  [] { trace_dev_pm_qos_add_request("mmc0", DEV_PM_QOS_FLAGS, 1); }),
			  "device=mmc0 type=DEV_PM_QOS_FLAGS new_value=1");
		EXPECT_EQ(line_of(m, "sugov_next_freq", [] { trace_sugov_next_freq(3, 512, 1024, 1200000); }),
			  "cpu=3 util=512 max=1024 freq=1200000");

		// The format shows the casts of the unsigned fields.
		std::string fmt = m.read("events/power/cpu_idle/format");
		// The field starts at offset 8, right after the common header of each record.
		EXPECT_NE(fmt.find("\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"), std::string::npos) << fmt;
		EXPECT_NE(fmt.find("print fmt: \"state=%lu cpu_id=%lu\", (unsigned long)REC->state, "
				   "(unsigned long)REC->cpu_id\n"),
			  std::string::npos)
			<< fmt;
		EXPECT_NE(m.read("events/power/pm_qos_update_flags/format").find("prev_value=0x%x"), std::string::npos);

		// rpm: the return address as a symbol with its offset.
		m.drain();
		// line_of() puts "power:" before the event name, so this event of another subsystem is
		// switched on and off by hand.
		ASSERT_GT(m.write("set_event", "rpm:rpm_return_int"), 0);
		static struct device dev;
		dev.init_name = "demo1";
		trace_rpm_return_int(&dev, (unsigned long)&trace_core_create_files + 4, -16);
		// An empty event name after the colon switches off the whole subsystem.
		ASSERT_GT(m.write("set_event", "!rpm:"), 0);
		std::string out = m.drain();
		// The host has no symbol table, so the address stays a number here; the image names it.
		EXPECT_NE(out.find(":demo1 ret=-16\n"), std::string::npos) << out;
		// The format keeps the %pS conversion and its pointer cast, so a reader knows that ip is a
		// code address.
		EXPECT_NE(m.read("events/rpm/rpm_return_int/format").find("print fmt: \"%pS:%s ret=%d\", (void *)REC->ip"),
			  std::string::npos);
	});
}
