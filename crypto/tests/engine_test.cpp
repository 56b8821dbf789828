// The crypto engine with a driver of the test on the driver model's test bus: a skcipher
// whose transform context begins with the engine operations, a do_one_request that hands
// the request to a kernel worker which finalises it (or keeps it, to play hung hardware),
// and a prepare_request that fails on command. The stop's naps run on the virtual clock.
#include <gtest/gtest.h>

#include <mutex>

#include "../../drivers/base/tests/devmodel_fixture.h"
#include "crypto_fixture.h"

#include <ombri/completion.h>
#include <ombri/crypto/engine.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/workqueue.h>

using namespace crypto_test;

namespace {

// What the fake hardware does and saw.
struct fake_hw {
	struct crypto_engine *engine = nullptr;
	std::atomic<int> fail_prepare{0};   // the next prepare_request's result
	std::atomic<bool> hang{false};      // do_one_request keeps its request
	std::atomic<int> prepares{0}, unprepares{0}, do_ones{0}, hw_prepares{0}, hw_unprepares{0};
	std::atomic<struct skcipher_request *> in_flight{nullptr};
	struct work_struct finish;
	// (request number, completion result), in order.
	std::mutex lock;
	std::vector<std::pair<int, int>> completions;

	size_t completed()
	{
		std::lock_guard<std::mutex> g(lock);
		return completions.size();
	}
	std::vector<std::pair<int, int>> seen()
	{
		std::lock_guard<std::mutex> g(lock);
		return completions;
	}
};
fake_hw hw;

int prepare_request(struct crypto_engine *engine, void *areq)
{
	hw.prepares++;
	return hw.fail_prepare.exchange(0);
}
int unprepare_request(struct crypto_engine *engine, void *areq)
{
	hw.unprepares++;
	return 0;
}
int do_one_request(struct crypto_engine *engine, void *areq)
{
	hw.do_ones++;
	auto *req = container_of((struct crypto_async_request *)areq, struct skcipher_request, base);
	hw.in_flight = req;
	if (!hw.hang)
		schedule_work(&hw.finish);
	return 0;
}
// The "completion interrupt": a kernel worker finalises the request on the hardware.
void finish_work(struct work_struct *)
{
	struct skcipher_request *req = hw.in_flight.exchange(nullptr);
	if (req)
		crypto_finalize_skcipher_request(hw.engine, req, 0);
}
int prepare_hw(struct crypto_engine *) { return hw.hw_prepares++, 0; }
int unprepare_hw(struct crypto_engine *) { return hw.hw_unprepares++, 0; }

void request_done(struct crypto_async_request *req, int err)
{
	std::lock_guard<std::mutex> g(hw.lock);
	hw.completions.emplace_back((int)(intptr_t)req->data, err);
}

struct skcipher_alg engine_alg;
int engine_tfm_init(struct crypto_skcipher *tfm)
{
	auto *ctx = (struct crypto_engine_ctx *)crypto_skcipher_ctx(tfm);
	ctx->op.prepare_request = prepare_request;
	ctx->op.unprepare_request = unprepare_request;
	ctx->op.do_one_request = do_one_request;
	return 0;
}
int engine_setkey(struct crypto_skcipher *, const u8 *, unsigned int) { return 0; }
int engine_crypt(struct skcipher_request *req) { return crypto_transfer_skcipher_request_to_engine(hw.engine, req); }

// The driver's device, its algorithm and transform, made once per process.
struct engine_machine {
	struct device *dev = nullptr;
	struct crypto_skcipher *tfm = nullptr;
	engine_machine()
	{
		machine_up();
		static devmodel_test::test_bus *bus;
		devmodel_test::run([&] {
			bus = new devmodel_test::test_bus("cryptohw");
			dev = devmodel_test::new_device(&bus->bus, "hwcrypto0", "none");
			ASSERT_EQ(device_add(dev), 0);
		});
		INIT_WORK(&hw.finish, finish_work);
		engine_alg.setkey = engine_setkey;
		engine_alg.encrypt = engine_crypt;
		engine_alg.decrypt = engine_crypt;
		engine_alg.init = engine_tfm_init;
		crypto_copy_name(engine_alg.base.cra_name, "engine-test");
		crypto_copy_name(engine_alg.base.cra_driver_name, "engine-test-hw");
		engine_alg.base.cra_priority = 100;
		engine_alg.base.cra_blocksize = 1;
		engine_alg.base.cra_flags = CRYPTO_ALG_ASYNC;
		engine_alg.base.cra_ctxsize = sizeof(struct crypto_engine_ctx);
		run_task([&] {
			ASSERT_EQ(crypto_register_skcipher(&engine_alg), 0);
			tfm = crypto_alloc_skcipher("engine-test", 0, 0);
			ASSERT_FALSE(IS_ERR(tfm));
		});
	}
};

engine_machine &machine()
{
	static engine_machine m;
	return m;
}

// A request numbered n (its completion says which).
struct request {
	struct skcipher_request req = {};
	request(int n, u32 flags = 0)
	{
		skcipher_request_set_tfm(&req, machine().tfm);
		skcipher_request_set_callback(&req, flags, request_done, (void *)(intptr_t)n);
	}
};

struct Engine : testing::Test {
	void SetUp() override
	{
		machine();
		std::lock_guard<std::mutex> g(hw.lock);
		hw.completions.clear();
		hw.fail_prepare = 0;
		hw.hang = false;
		hw.prepares = hw.unprepares = hw.do_ones = hw.hw_prepares = hw.hw_unprepares = 0;
	}
	// A started engine of the device, with the hardware callbacks counted.
	void make_engine(bool rt = false)
	{
		run_task([&] {
			hw.engine = crypto_engine_alloc_init(machine().dev, rt);
			ASSERT_NE(hw.engine, nullptr);
			hw.engine->prepare_crypt_hardware = prepare_hw;
			hw.engine->unprepare_crypt_hardware = unprepare_hw;
			ASSERT_EQ(crypto_engine_start(hw.engine), 0);
		});
	}
	void TearDown() override
	{
		if (hw.engine)
			run_task([] { EXPECT_EQ(crypto_engine_exit(hw.engine), 0); });
		hw.engine = nullptr;
	}
};

// A work item that keeps the engine's worker until released.
struct worker_hold {
	struct kthread_work work;
	struct completion release;
	std::atomic<bool> running{false};
	static void hold(struct kthread_work *w)
	{
		auto *self = container_of(w, worker_hold, work);
		self->running = true;
		wait_for_completion(&self->release);
	}
	worker_hold()
	{
		work = KTHREAD_WORK_INIT(work, hold);
		init_completion(&release);
		run_task([&] { kthread_queue_work(hw.engine->kworker, &work); });
		EXPECT_TRUE(wait_until([&] { return running.load(); }));
	}
	void let_go()
	{
		run_task([&] { complete(&release); });
	}
};

TEST_F(Engine, TheQueueHoldsTenThenRefusesOrBacklogs)
{
	make_engine();
	EXPECT_STREQ(hw.engine->name, "hwcrypto0-engine");
	std::vector<std::unique_ptr<request>> reqs;
	for (int n = 1; n <= 12; n++)
		reqs.push_back(std::make_unique<request>(n, n == 12 ? CRYPTO_TFM_REQ_MAY_BACKLOG : 0));
	worker_hold held;
	std::vector<int> results;
	run_task([&] {
		for (auto &r : reqs)
			results.push_back(crypto_skcipher_encrypt(&r->req));
	});
	// Ten queue; the eleventh may not backlog and is refused; the twelfth is backlogged.
	std::vector<int> want(10, -EINPROGRESS);
	want.push_back(-ENOSPC);
	want.push_back(-EBUSY);
	EXPECT_EQ(results, want);
	held.let_go();
	ASSERT_TRUE(wait_until([] { return hw.completed() >= 12; }));
	// When the first leaves the queue the backlogged one gets its place (-EINPROGRESS);
	// every queued one then completes in order, the backlogged one last.
	std::vector<std::pair<int, int>> order = {{12, -EINPROGRESS}};
	for (int n = 1; n <= 10; n++)
		order.emplace_back(n, 0);
	order.emplace_back(12, 0);
	EXPECT_EQ(hw.seen(), order);
	EXPECT_EQ(hw.do_ones, 11);
	EXPECT_EQ(hw.unprepares, 11);
	// The hardware was prepared once for the busy period and unprepared when it ran dry.
	EXPECT_TRUE(wait_until([] { return hw.hw_unprepares.load() == 1; }));
	EXPECT_EQ(hw.hw_prepares, 1);
}

TEST_F(Engine, AFailedPrepareFinalisesWithoutUnprepare)
{
	make_engine();
	request failing(1), fine(2);
	struct skcipher_request *first = &failing.req, *second = &fine.req;
	hw.fail_prepare = -EIO;
	std::string log = devmodel_test::captured([&] {
		run_task([&] { EXPECT_EQ(crypto_skcipher_encrypt(first), -EINPROGRESS); });
		ASSERT_TRUE(wait_until([] { return hw.completed() >= 1; }));
	});
	EXPECT_NE(log.find("failed to prepare request: -5"), std::string::npos) << log;
	EXPECT_EQ(hw.seen(), (std::vector<std::pair<int, int>>{{1, -EIO}}));
	EXPECT_EQ(hw.do_ones, 0);
	EXPECT_EQ(hw.unprepares, 0);
	// The pump goes on: the next request is prepared, done and unprepared.
	run_task([&] { EXPECT_EQ(crypto_skcipher_encrypt(second), -EINPROGRESS); });
	ASSERT_TRUE(wait_until([] { return hw.completed() >= 2; }));
	EXPECT_EQ(hw.seen().back(), std::make_pair(2, 0));
	EXPECT_EQ(hw.prepares, 2);
	EXPECT_EQ(hw.unprepares, 1);
}

TEST_F(Engine, AStoppedEngineRefusesTransfers)
{
	request r(1);
	struct skcipher_request *req = &r.req;
	run_task([&] {
		hw.engine = crypto_engine_alloc_init(machine().dev, false);
		ASSERT_NE(hw.engine, nullptr);
		// Not started yet.
		EXPECT_EQ(crypto_skcipher_encrypt(req), -ESHUTDOWN);
		EXPECT_EQ(crypto_engine_start(hw.engine), 0);
		EXPECT_EQ(crypto_engine_start(hw.engine), -EBUSY);
		EXPECT_EQ(crypto_engine_stop(hw.engine), 0);
		EXPECT_EQ(crypto_skcipher_encrypt(req), -ESHUTDOWN);
	});
	EXPECT_EQ(hw.completed(), 0u);
	run_task([] { EXPECT_EQ(crypto_engine_alloc_init(nullptr, false), nullptr); });
}

TEST_F(Engine, StopWaitsTenSecondsForHungHardware)
{
	make_engine();
	// Idle: at once, without a tick passing.
	unsigned long start = jiffies;
	run_task([] { EXPECT_EQ(crypto_engine_stop(hw.engine), 0); });
	EXPECT_EQ(jiffies, start);
	run_task([] { EXPECT_EQ(crypto_engine_start(hw.engine), 0); });

	hw.hang = true;
	request r(1);
	struct skcipher_request *req = &r.req;
	run_task([&] { EXPECT_EQ(crypto_skcipher_encrypt(req), -EINPROGRESS); });
	ASSERT_TRUE(wait_until([] { return hw.in_flight.load() != nullptr; }));
	int ret = 0;
	std::string log = devmodel_test::captured([&] {
		sim_task t;
		start = jiffies;
		t.start(1, [&] { ret = crypto_engine_stop(hw.engine); });
		// One jiffy at a time, each once the stopper sleeps again, so that every nap is
		// exactly its own length.
		while (!t.done() && jiffies - start < 4000) {
			wait_until([&] {
				struct task_struct *p = t.task();
				return t.done() || (p->state == TASK_UNINTERRUPTIBLE && !READ_ONCE(p->on_rq) &&
						    !READ_ONCE(p->on_cpu));
			});
			if (t.done())
				break;
			jiffy_passes();
		}
		ASSERT_TRUE(t.finish());
	});
	EXPECT_EQ(ret, -EBUSY);
	// 500 naps of 20 ms: 5 jiffies each at 250 Hz, and the one a sleep adds to be sure.
	EXPECT_EQ(jiffies - start, 500u * 6);
	EXPECT_NE(log.find("could not stop engine"), std::string::npos) << log;
	// Once the hardware answers the engine stops.
	hw.hang = false;
	run_task([] { finish_work(nullptr); });
	ASSERT_TRUE(wait_until([] { return hw.completed() >= 1; }));
	EXPECT_TRUE(wait_until([] { return !hw.engine->busy; }));
}

TEST_F(Engine, ARealTimeEngineRunsItsPumpFifoAtFifty)
{
	std::string log = devmodel_test::captured([&] { make_engine(true); });
	EXPECT_NE(log.find("will run requests pump with realtime priority"), std::string::npos) << log;
	struct task_struct *worker = hw.engine->kworker->task;
	EXPECT_EQ(worker->policy, (unsigned int)SCHED_FIFO);
	EXPECT_EQ(worker->rt_priority, 50);
	EXPECT_STREQ(worker->comm, "hwcrypto0-engin");
}

} // namespace
