# A plain program (no benchmark library): it measures whole runs of the index
# mode in child processes and prints a table.
add_executable(index_bench ${CMAKE_CURRENT_SOURCE_DIR}/index_bench.cc)
target_link_libraries(index_bench PRIVATE vellmoor_index vellmoor_proc vellmoor_testsupport)
set_target_properties(index_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
