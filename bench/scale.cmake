# A plain program (no Google Benchmark): the real executable with a large INBOX
# on the test Dovecot, step by step, beside a plain client's floors. Without
# arguments it makes a quick run, so that `make bench` stays short.
add_executable(scale_bench ${CMAKE_CURRENT_SOURCE_DIR}/scale_bench.cc)
target_link_libraries(scale_bench PRIVATE vellmoor_benchsupport vellmoor_daemon_testfixture fmt::fmt)
add_dependencies(scale_bench vellmoor)
set_target_properties(scale_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
