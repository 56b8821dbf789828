// The system-sleep phases' trace events as user space reads them from "trace_pipe": each
// phase bracketed by "suspend_resume" begin and end, and every callback by
// "device_pm_callback_start" with the source's label, the old-style bus methods under
// "legacy bus " and prepare and complete with an empty one (the device's driver string is
// its bus's name, having no driver).
#include "pm_fixture.h"
#include "../../../../kernel/trace/tests/trace_core_fixture.h"

#include <ombri/pm.h>
#include <trace/events/power.h>

using namespace pm_test;
using devmodel_test::test_bus;
using trace_core_test::tracefs_mount;

namespace {

// The lines of the given events a cycle of phases left, each "event: text".
std::vector<std::string> lines_of(tracefs_mount &m, const std::string &device, std::function<void()> fn)
{
	m.drain();
	for (const char *e : {"device_pm_callback_start", "suspend_resume"})
		EXPECT_GT(m.write("set_event", std::string("power:") + e), 0) << e;
	fn();
	for (const char *e : {"device_pm_callback_start", "suspend_resume"})
		EXPECT_GT(m.write("set_event", std::string("!power:") + e), 0) << e;
	std::string out = m.drain();
	std::vector<std::string> lines;
	for (size_t at = 0; at < out.size();) {
		size_t end = out.find('\n', at);
		std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
		at = end == std::string::npos ? out.size() : end + 1;
		for (const char *e : {"device_pm_callback_start: ", "suspend_resume: "}) {
			size_t tag = line.find(e);
			if (tag == std::string::npos)
				continue;
			std::string text = line.substr(tag);
			// Only our device's callbacks, and every phase bracket.
			if (text.find("suspend_resume") == 0 || text.find(" " + device + ",") != std::string::npos)
				lines.push_back(text);
		}
	}
	return lines;
}

TEST(SleepTrace, PhasesAndLabels)
{
	run([] {
		trace_core_test::core_up();
		tracefs_mount m;
		test_bus bus("tracelegacy");
		bus.bus.suspend = [](struct device *, int) { return 0; };
		bus.bus.resume = [](struct device *) { return 0; };
		struct device *dev = devmodel_test::new_device(&bus.bus, "tr-legacy", nullptr);
		ASSERT_EQ(device_add(dev), 0);
		std::vector<std::string> lines = lines_of(m, "tr-legacy", [] {
			ASSERT_EQ(dpm_suspend_start(PMSG_SUSPEND), 0);
			dpm_resume_end(PMSG_RESUME);
		});
		std::vector<std::string> want = {
			"suspend_resume: dpm_prepare[2] begin",
			"device_pm_callback_start: tracelegacy tr-legacy, parent: none, [suspend]",
			"suspend_resume: dpm_prepare[2] end",
			"suspend_resume: dpm_suspend[2] begin",
			"device_pm_callback_start: tracelegacy tr-legacy, parent: none, legacy bus [suspend]",
			"suspend_resume: dpm_suspend[2] end",
			"suspend_resume: dpm_resume[16] begin",
			"device_pm_callback_start: tracelegacy tr-legacy, parent: none, legacy bus [resume]",
			"suspend_resume: dpm_resume[16] end",
			"suspend_resume: dpm_complete[16] begin",
			"device_pm_callback_start: tracelegacy tr-legacy, parent: none, [resume]",
			"suspend_resume: dpm_complete[16] end",
		};
		EXPECT_EQ(lines, want);
		device_unregister(dev);
	});
}

} // namespace
