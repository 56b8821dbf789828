// Delay calibration: the skipped paths and their one-time report, and the measurement
// converging on a clock whose ticks per jiffy the test knows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../calibrate.h"
#include <ombri/delay.h>

extern "C" int lpj_setup(char *str);

namespace {

// Each report scenario runs in a child process: the "printed" flag and the per-CPU value
// are boot-once state.
void report_and_exit()
{
	fprintf(stderr, "lpj %lu\n", loops_per_jiffy);
	exit(0);
}

TEST(CalibrateDeathTest, PresetValueSkipsMeasurement)
{
	EXPECT_EXIT(
		{
			char arg[] = "4800000";
			lpj_setup(arg);
			calibrate_delay();
			report_and_exit();
		},
		testing::ExitedWithCode(0),
		"Calibrating delay loop \\(skipped\\) preset value\\.\\. 2400\\.00 BogoMIPS \\(lpj=4800000\\)\n.*lpj 4800000\n");
}

TEST(CalibrateDeathTest, TimerFrequencyValueOnlyFirstTime)
{
	// 19.2 MHz at 250 Hz. The second call finds this CPU calibrated already and stays
	// quiet, even though a preset value has appeared since.
	EXPECT_EXIT(
		{
			lpj_fine = 76800;
			calibrate_delay();
			preset_lpj = 1000;
			calibrate_delay();
			report_and_exit();
		},
		testing::ExitedWithCode(0),
		"timer frequency\\.\\. 38\\.40 BogoMIPS \\(lpj=76800\\)\n[^\n]*lpj 76800\n$");
}

TEST(Calibrate, PresetIsParsedInAnyBase)
{
	char hex[] = "0x1000", dec[] = "123";
	EXPECT_EQ(lpj_setup(hex), 1);
	EXPECT_EQ(preset_lpj, 0x1000UL);
	EXPECT_EQ(lpj_setup(dec), 1);
	EXPECT_EQ(preset_lpj, 123UL);
	preset_lpj = 0;
}

// A clock whose jiffy is a known number of delay loops; reading it costs a few loops, as
// reading the real counter does.
unsigned long fake_counter, fake_per_jiffy;
unsigned long fake_jiffies()
{
	fake_counter += 3;
	return fake_counter / fake_per_jiffy;
}
void fake_delay(unsigned long loops) { fake_counter += loops; }
const struct delay_clock fake_clock = {fake_jiffies, fake_delay};

TEST(Calibrate, MeasurementConvergesBelowOneJiffy)
{
	for (unsigned long per_jiffy : {5000UL, 76800UL, 123457UL, 250000UL, 4800000UL, 40000000UL}) {
		SCOPED_TRACE(per_jiffy);
		fake_per_jiffy = per_jiffy;
		fake_counter = per_jiffy / 3;
		unsigned long lpj = calibrate_delay_converge(&fake_clock);
		// A delay of lpj from a jiffy edge must not reach the next one, and the
		// approximation stops within a couple of its final steps of the truth.
		EXPECT_LT(lpj, per_jiffy);
		EXPECT_GE(lpj, per_jiffy - per_jiffy / 64);
	}
}

} // namespace
