// Mixer query costs on the kernel model: MXDM_GETLINEINFO (one line-state request to the
// kernel per call) and MXDM_GETCONTROLDETAILS (one value read per call), in microseconds
// per call.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "host/host.h"
#include "kernel/kernel.h"
#include "platform/sim/sim.h"
#include "bench/bench_support.h"

namespace {

using bench::TheDriver;

void BM_GetLineInfo(benchmark::State& state) {
    TheDriver();
    MIXERLINEW line = {};
    for (auto _ : state) {
        line.cbStruct = sizeof(line);
        line.dwLineID = 2;  // the wave source
        if (mxdMessage(0, MXDM_GETLINEINFO, 0, reinterpret_cast<DWORD_PTR>(&line),
                       MIXER_GETLINEINFOF_LINEID) != MMSYSERR_NOERROR) {
            state.SkipWithError("MXDM_GETLINEINFO failed");
            break;
        }
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_GetLineInfo)->Unit(benchmark::kMicrosecond);

void BM_GetControlDetails(benchmark::State& state) {
    TheDriver();
    LONG values[2];
    MIXERCONTROLDETAILS details = {};
    details.cbStruct = sizeof(details);
    details.dwControlID = static_cast<DWORD>(state.range(0));
    details.cChannels = 2;
    details.cbDetails = sizeof(LONG);
    details.paDetails = values;
    for (auto _ : state) {
        if (mxdMessage(0, MXDM_GETCONTROLDETAILS, 0, reinterpret_cast<DWORD_PTR>(&details),
                       MIXER_GETCONTROLDETAILSF_VALUE) != MMSYSERR_NOERROR) {
            state.SkipWithError("MXDM_GETCONTROLDETAILS failed");
            break;
        }
        benchmark::DoNotOptimize(values);
    }
}
// Master volume (kept by the mixer) and wave volume (a slot shared with the wave device).
BENCHMARK(BM_GetControlDetails)->Arg(0)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
