# A plain program (no Google Benchmark): latencies are single events, printed
# as percentiles.
add_executable(notify_bench ${CMAKE_CURRENT_SOURCE_DIR}/notify_bench.cc)
target_link_libraries(notify_bench PRIVATE vellmoor_notify vellmoor_testsupport fmt::fmt)
set_target_properties(notify_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
