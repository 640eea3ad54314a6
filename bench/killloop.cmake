# A plain program (no Google Benchmark), run by hand: the real executable
# against the test Dovecot, killed at random moments, and both sides counted
# by content afterwards. `make bench` leaves it out (it runs for long).
add_executable(killloop_bench ${CMAKE_CURRENT_SOURCE_DIR}/killloop_bench.cc)
target_link_libraries(killloop_bench PRIVATE vellmoor_benchsupport vellmoor_daemon_testfixture vellmoor_imapclient fmt::fmt)
add_dependencies(killloop_bench vellmoor)
set_target_properties(killloop_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
