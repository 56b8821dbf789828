// The RTC time library against the host C library: rtc_time64_to_tm against gmtime_r and
// rtc_tm_to_time64 against timegm over the same 1,000,000 timestamps spread over 1970-2099.
// Before the runs every result is compared with the C library's, so a fast wrong answer
// cannot pass as a figure.
#include "bench_table.h"
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

// The C library's side, compiled before the kernel's headers rename its names.
namespace host {
struct fields {
	int sec, min, hour, mday, mon, year, wday, yday;
};
inline void gmtime_of(long long t, fields *f)
{
	time_t tt = (time_t)t;
	struct tm r;
	gmtime_r(&tt, &r);
	*f = {r.tm_sec, r.tm_min, r.tm_hour, r.tm_mday, r.tm_mon, r.tm_year, r.tm_wday, r.tm_yday};
}
inline long long timegm_of(const fields &f)
{
	struct tm r = {};
	r.tm_sec = f.sec;
	r.tm_min = f.min;
	r.tm_hour = f.hour;
	r.tm_mday = f.mday;
	r.tm_mon = f.mon;
	r.tm_year = f.year;
	return (long long)timegm(&r);
}
// The whole struct tm per call, as a caller of the C library keeps it.
inline void gmtime_loop(const std::vector<long long> &v)
{
	for (long long t : v) {
		time_t tt = (time_t)t;
		struct tm r;
		gmtime_r(&tt, &r);
		benchmark::DoNotOptimize(r);
	}
}
inline void timegm_loop(std::vector<struct tm> &tms)
{
	for (auto &r : tms)
		benchmark::DoNotOptimize(timegm(&r));
}
inline std::vector<struct tm> *tms_of(const std::vector<long long> &v)
{
	auto *out = new std::vector<struct tm>(v.size());
	for (size_t i = 0; i < v.size(); i++) {
		time_t tt = (time_t)v[i];
		gmtime_r(&tt, &(*out)[i]);
	}
	return out;
}
inline void tms_loop(void *p) { timegm_loop(*static_cast<std::vector<struct tm> *>(p)); }
[[noreturn]] inline void fail(long long t)
{
	fprintf(stderr, "rtc_time bench: %lld converts differently\n", t);
	abort();
}
} // namespace host

#include <ombri/rtc.h>

namespace {

constexpr size_t N = 1000000;
constexpr s64 END_2099 = 4102444799LL;

const std::vector<long long> &stamps()
{
	static std::vector<long long> v;
	if (v.empty()) {
		v.reserve(N);
		u64 x = 0x9e3779b97f4a7c15ULL;
		for (size_t i = 0; i < N; i++) {
			x ^= x << 13;
			x ^= x >> 7;
			x ^= x << 17;
			v.push_back((long long)(x % (u64)(END_2099 + 1)));
		}
		// Every result is held to the C library's.
		for (long long t : v) {
			host::fields ref;
			host::gmtime_of(t, &ref);
			struct rtc_time ours;
			rtc_time64_to_tm(t, &ours);
			if (ours.tm_sec != ref.sec || ours.tm_min != ref.min || ours.tm_hour != ref.hour ||
			    ours.tm_mday != ref.mday || ours.tm_mon != ref.mon || ours.tm_year != ref.year ||
			    ours.tm_wday != ref.wday || ours.tm_yday != ref.yday + 1 ||
			    rtc_tm_to_time64(&ours) != (s64)host::timegm_of(ref) || rtc_tm_to_time64(&ours) != t)
				host::fail(t);
		}
	}
	return v;
}

void BM_rtc_time64_to_tm(benchmark::State &state)
{
	const auto &v = stamps();
	for (auto _ : state)
		for (long long t : v) {
			struct rtc_time out;
			rtc_time64_to_tm(t, &out);
			benchmark::DoNotOptimize(out);
		}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)N);
}
BENCHMARK(BM_rtc_time64_to_tm)->Unit(benchmark::kMillisecond);

void BM_gmtime_r(benchmark::State &state)
{
	const auto &v = stamps();
	for (auto _ : state)
		host::gmtime_loop(v);
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)N);
}
BENCHMARK(BM_gmtime_r)->Unit(benchmark::kMillisecond);

void BM_rtc_tm_to_time64(benchmark::State &state)
{
	const auto &v = stamps();
	std::vector<struct rtc_time> tms(N);
	for (size_t i = 0; i < N; i++)
		rtc_time64_to_tm(v[i], &tms[i]);
	for (auto _ : state)
		for (auto &one : tms)
			benchmark::DoNotOptimize(rtc_tm_to_time64(&one));
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)N);
}
BENCHMARK(BM_rtc_tm_to_time64)->Unit(benchmark::kMillisecond);

void BM_timegm(benchmark::State &state)
{
	const auto &v = stamps();
	static void *tms = host::tms_of(v);
	for (auto _ : state)
		host::tms_loop(tms);
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)N);
}
BENCHMARK(BM_timegm)->Unit(benchmark::kMillisecond);

const std::vector<bench_table::row> rows = {
	{"rtc_time64_to_tm x1e6 (gmtime_r)", "BM_rtc_time64_to_tm", "BM_gmtime_r", bench_table::clock_kind::cpu},
	{"rtc_tm_to_time64 x1e6 (timegm)", "BM_rtc_tm_to_time64", "BM_timegm", bench_table::clock_kind::cpu},
};

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
