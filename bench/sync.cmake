# A plain program (no Google Benchmark): whole synchronisations are too long
# and stateful for repeated iterations.
add_executable(sync_bench ${CMAKE_CURRENT_SOURCE_DIR}/sync_bench.cc)
target_link_libraries(sync_bench PRIVATE vellmoor_sync vellmoor_testsupport fmt::fmt)
set_target_properties(sync_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
