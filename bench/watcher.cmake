# A plain program: latency percentiles and start-up figures, not a Google
# Benchmark loop.
add_executable(watcher_bench ${CMAKE_CURRENT_SOURCE_DIR}/watcher_bench.cc)
target_link_libraries(watcher_bench PRIVATE vellmoor_watcher vellmoor_ready vellmoor_conc)
set_target_properties(watcher_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
