#pragma once

// Thread switches and CPU time of the whole process (every thread, an
// in-process server's too) per iteration, as counters of a run: where wall
// time suffers from a loaded machine, these show what a call costs.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace qvn::bench {

class ProcessUsage {
 public:
  ProcessUsage() { ::getrusage(RUSAGE_SELF, &start_); }

  void report(benchmark::State& state) const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    const auto switches = static_cast<double>(end.ru_nvcsw + end.ru_nivcsw - start_.ru_nvcsw -
                                              start_.ru_nivcsw);
    const double cpu = micros(end.ru_utime) + micros(end.ru_stime) - micros(start_.ru_utime) -
                       micros(start_.ru_stime);
    state.counters["switches"] = benchmark::Counter(switches, benchmark::Counter::kAvgIterations);
    state.counters["cpu_us"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  }

 private:
  static double micros(const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
  }

  rusage start_{};
};

}  // namespace qvn::bench
