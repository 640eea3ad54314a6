# A plain program (no Google Benchmark): the real executable against the test
# Dovecot, with latencies printed as percentiles.
add_executable(daemon_bench ${CMAKE_CURRENT_SOURCE_DIR}/daemon_bench.cc)
target_link_libraries(daemon_bench PRIVATE vellmoor_benchsupport vellmoor_daemon_testfixture fmt::fmt)
add_dependencies(daemon_bench vellmoor)
set_target_properties(daemon_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
