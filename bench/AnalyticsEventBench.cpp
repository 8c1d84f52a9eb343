// What a caller pays to make an analytics event on its own thread, piece by piece: the clock, the
// event's UUID, and whole custom and predefined events with a few attributes. Baselines in the
// same run: copying a 36-character string (the least any UUID text costs), one getrandom(2)
// call (what every UUID cost before the generator kept per-thread state) and building the
// caller's three-attribute JSON object on its own.
//
// Run from a Release tree: build/bench/orvane_analytics_event_bench
// Each figure is the median of 15 repetitions, with its spread (stddev, cv).
#include <benchmark/benchmark.h>
#include <sys/random.h>

#include <string>

#include "kits/analytics/INSCustomEvent.h"
#include "kits/analytics/INSPredefinedEvent.h"
#include "kits/host/HSTDataEncoding.h"
#include "platform/runtime/Clock.h"

namespace {

void configure(benchmark::internal::Benchmark* b) {
    b->Repetitions(15)->ReportAggregatesOnly(true);
}

void BM_BaselineCopy36CharacterString(benchmark::State& state) {
    const std::string uuid(36, 'A');
    for (auto _ : state) {
        std::string copy = uuid;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_BaselineCopy36CharacterString)->Apply(configure);

void BM_BaselineGetrandom16Bytes(benchmark::State& state) {
    unsigned char bytes[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(::getrandom(bytes, sizeof bytes, 0));
    }
}
BENCHMARK(BM_BaselineGetrandom16Bytes)->Apply(configure);

void BM_KitsClockWallNow(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(platform::Clock::current()->wallNow());
}
BENCHMARK(BM_KitsClockWallNow)->Apply(configure);

void BM_GenerateUUIDString(benchmark::State& state) {
    for (auto _ : state) {
        std::string uuid = HSTGenerateUUIDString();
        benchmark::DoNotOptimize(uuid.data());
    }
}
BENCHMARK(BM_GenerateUUIDString)->Apply(configure);

// What the caller's own attribute dictionary costs before any event is made.
void BM_BaselineThreeAttributeJson(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json attributes = {{"ear", "left"}, {"band", 3}, {"level", 40}};
        benchmark::DoNotOptimize(&attributes);
    }
}
BENCHMARK(BM_BaselineThreeAttributeJson)->Apply(configure);

void BM_CustomEventWithThreeAttributes(benchmark::State& state) {
    for (auto _ : state) {
        INSCustomEvent event("session_started", {{"ear", "left"}, {"band", 3}, {"level", 40}});
        benchmark::DoNotOptimize(&event);
    }
}
BENCHMARK(BM_CustomEventWithThreeAttributes)->Apply(configure);

void BM_PurchaseEvent(benchmark::State& state) {
    const INSDecimalNumber price = *INSDecimalNumber::fromString("1.99");
    for (auto _ : state) {
        auto event = INSPredefinedEvent::purchaseEventWithPrice(price, "EUR", true, "Session pack",
                                                                "pack", "p-10", nullptr);
        benchmark::DoNotOptimize(event.get());
    }
}
BENCHMARK(BM_PurchaseEvent)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
