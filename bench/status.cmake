vellmoor_bench(status_bench SOURCES status_bench.cc LIBS vellmoor_status)
